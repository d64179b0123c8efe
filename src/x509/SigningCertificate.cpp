/*
 * Decides whether a DER certificate may sign at a given moment and, when it may not, builds a
 * readable explanation. SigningCertificateProblem decodes the certificate without checking its
 * signature. It parses notBefore and notAfter with ParseCertificateTime and compares them with
 * Now, then looks for digitalSignature or nonRepudiation in keyUsage. Both problems can appear in
 * one message, joined by "; it"; an empty result means none was found.
 */
#include "x509/SigningCertificate.h"

#include <cstdio>

#include "x509/X509Obj.h"

namespace kelm {

namespace {

// A UTCTime (YYMMDDHHMMSSZ, years 50-99 are 19xx: RFC 5280 §4.1.2.5.1) or GeneralizedTime
// (YYYYMMDDHHMMSSZ) as it stands in the certificate. False when it is neither.
bool ParseCertificateTime(const std::string& Text, std::time_t& Out) {
  // Length picks the form: 13 characters for UTCTime, 15 for GeneralizedTime; any other length, or
  // a last character other than Z, is rejected.
  const bool generalized = Text.size() == 15;
  if ((Text.size() != 13 && !generalized) || Text.back() != 'Z') {
    return false;
  }
  // Every character before the final Z must be a digit, so the std::stoi calls below only ever see
  // digits.
  for (size_t i = 0; i + 1 < Text.size(); ++i) {
    if (Text[i] < '0' || Text[i] > '9') {
      return false;
    }
  }
  auto num = [&](size_t At, size_t Len) { return std::stoi(Text.substr(At, Len)); };
  std::tm t{};
  size_t p = 0;
  if (generalized) {
    t.tm_year = num(0, 4) - 1900;
    p = 4;
  } else {
    int yy = num(0, 2);
    // tm_year counts from 1900: "49..." gives 149 (2049), "50..." gives 50 (1950).
    t.tm_year = yy >= 50 ? yy : yy + 100;
    p = 2;
  }
  t.tm_mon = num(p, 2) - 1;
  t.tm_mday = num(p + 2, 2);
  t.tm_hour = num(p + 4, 2);
  t.tm_min = num(p + 6, 2);
  t.tm_sec = num(p + 8, 2);
  // timegm reads the fields as UTC, matching the Z suffix.
  Out = timegm(&t);
  return true;
}

std::string Readable(std::time_t T) {
  std::tm t{};
  gmtime_r(&T, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &t);
  return buf;
}

// The usages named by the first octet of the keyUsage bits (RFC 5280 §4.2.1.3).
std::string UsageNames(uint32_t Bits) {
  static const char* const kNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                       "dataEncipherment", "keyAgreement",   "keyCertSign",
                                       "cRLSign",          "encipherOnly"};
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Bits are tested from the high end of the first octet, so 0x80 is kNames[0]
    // (digitalSignature) and 0x40 is kNames[1] (nonRepudiation).
    if ((Bits & (0x80u >> i)) != 0) {
      out += (out.empty() ? "" : ", ") + std::string(kNames[i]);
    }
  }
  return out.empty() ? "none of the first eight" : out;
}

}  // namespace

std::string SigningCertificateProblem(const std::string& CertDer, std::time_t Now) {
  TX509Certificate cert;
  cert.SetCheckSignature(false);
  cert.SetInputFormat(TConvertType::raw);
  cert.SetCrtRaw(CertDer);
  cert.Decode();
  const std::string who = "The certificate \"" + cert.SubjectCommonName() + "\"";
  std::string problem;
  std::time_t from = 0, to = 0;
  // An unreadable date replaces the validity message; the key usage check below runs either way.
  if (!ParseCertificateTime(cert.notBefore(), from) || !ParseCertificateTime(cert.notAfter(), to)) {
    problem = who + " has validity dates that cannot be read (" + cert.notBefore() + ", " +
              cert.notAfter() + ")";
  } else if (Now > to || Now < from) {
    problem = who + (Now > to ? " has expired" : " is not valid yet") + ": it is valid from " +
              Readable(from) + " to " + Readable(to);
  }
  const uint32_t kSigning = 0x80 | 0x40;  // digitalSignature, nonRepudiation
  // Only a keyUsage extension that is present can forbid signing; without one, the certificate
  // passes this check.
  if (cert.KeyUsagePresent() && (cert.KeyUsage() & kSigning) == 0) {
    problem += (problem.empty() ? who : "; it") + " may not sign: its key usage (" +
               UsageNames(cert.KeyUsage()) + ") has neither digitalSignature nor nonRepudiation";
  }
  return problem;
}

}  // namespace kelm
