/*
 * Lists a token's slots and certificates through the caller's TPKCS11 and picks the certificate a
 * signature uses. Slot and token texts come as fixed-width padded fields, which are trimmed. Each
 * certificate's DER value is decoded without checking its signature, so that it can show its
 * subject, issuer, validity and key usage. The search for a private key with the same CKA_ID runs
 * only for a logged-in session. ChooseTokenCertificate works on the list that
 * ListTokenCertificates returns, and the reference it gives points into that list.
 */
#include "pkcs11/TokenCertificates.h"

#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "x509/X509Obj.h"

namespace kelm {

namespace {

constexpr uint64_t kTokenInitialized = 0x400;  // CKF_TOKEN_INITIALIZED (PKCS#11 v2.40 §3.2)

// PKCS#11 text fields are fixed-width and blank-padded, so "Token A" followed by spaces comes back
// as "Token A"; NULs are trimmed as well.
std::string Trimmed(const unsigned char* Chars, size_t Len) {
  std::string s(reinterpret_cast<const char*>(Chars), Len);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) {
    s.pop_back();
  }
  return s;
}

bool AllDigits(const std::string& S) {
  for (char c : S) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// UTCTime YYMMDDhhmmssZ (RFC 5280 §4.1.2.5.1: 50 and above are 19YY) or GeneralizedTime
// YYYYMMDDhhmmssZ, as "YYYY-MM-DD hh:mm:ss UTC"; anything else as it is.
std::string ReadableTime(const std::string& T) {
  // A string without a trailing Z leaves digits empty, which fails the size check and is returned
  // unchanged.
  std::string digits = T.size() > 1 && T.back() == 'Z' ? T.substr(0, T.size() - 1) : "";
  if (digits.size() == 12 && AllDigits(digits)) {
    // A two-digit year of 49 becomes 2049 and one of 50 becomes 1950.
    digits = (digits.compare(0, 2, "50") >= 0 ? "19" : "20") + digits;
  }
  if (digits.size() != 14 || !AllDigits(digits)) {
    return T;
  }
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + " " +
         digits.substr(8, 2) + ":" + digits.substr(10, 2) + ":" + digits.substr(12, 2) + " UTC";
}

void Decode(TTokenCertificate& C) {
  TX509Certificate cert;
  // Only the fields are needed for listing, so the signature is not checked and the chain is not
  // consulted.
  cert.SetCheckSignature(false);
  cert.SetCrtRaw(C.Der);
  cert.SetInputFormat(TConvertType::raw);
  try {
    cert.Decode();
    C.Subject = cert.SubjectRfc4514();
    C.Issuer = cert.IssuerRfc4514();
    C.NotBefore = ReadableTime(cert.notBefore());
    C.NotAfter = ReadableTime(cert.notAfter());
    C.KeyUsage = cert.KeyUsage();
    C.Decoded = true;
  } catch (const Exception&) {
    // A certificate this reader cannot decode is still listed and may be chosen by its label.
    C.Decoded = false;
  }
}

bool HasKey(const TTokenCertificate& C) {
  return C.PrivateKey == TKeyPresence::present;
}

}  // namespace

std::vector<TTokenSlot> ListTokenSlots(TPKCS11& Token) {
  std::vector<TTokenSlot> slots;
  for (int32_t i = 0; i < Token.SlotCount(); i++) {
    TTokenSlot s;
    s.Index = i;
    const CK_SLOT_INFO slot = Token.GetSlotInfo(i);
    s.Description = Trimmed(slot.slotDescription, sizeof slot.slotDescription);
    const CK_TOKEN_INFO info = Token.GetTokenInfo(i);
    // Read from the token info flags; kept so that a caller can refuse to open a token that was
    // never initialised.
    s.Initialized = (info.flags & kTokenInitialized) != 0;
    s.Label = Trimmed(info.label, sizeof info.label);
    s.Manufacturer = Trimmed(info.manufacturerID, sizeof info.manufacturerID);
    s.Model = Trimmed(info.model, sizeof info.model);
    s.Serial = Trimmed(info.serialNumber, sizeof info.serialNumber);
    slots.push_back(std::move(s));
  }
  return slots;
}

std::vector<TTokenCertificate> ListTokenCertificates(TPKCS11& Token, bool LoggedIn) {
  std::vector<TTokenCertificate> certs;
  for (int32_t index : Token.CertificatesIndex()) {
    TTokenCertificate c;
    c.Index = index;
    c.Label = Token.GetObjectLabel(index);
    c.Id = Token.GetObjectID(index);
    c.Der = Token.ExtractCertificate(index);
    Decode(c);
    // When not logged in, private objects are hidden, so PrivateKey is left unknown instead of
    // being reported absent.
    if (LoggedIn) {
      c.PrivateKey =
          Token.PrivateKeyIndexFromID(c.Id) >= 0 ? TKeyPresence::present : TKeyPresence::absent;
    }
    certs.push_back(std::move(c));
  }
  return certs;
}

bool IsSigningCertificate(const TTokenCertificate& Cert) {
  // A KeyUsage of 0 means the extension is absent, which places no limit. Key usage 0x20
  // (keyEncipherment only) returns false, and an unknown key does not exclude a certificate.
  const bool usageAllows =
      Cert.KeyUsage == 0 ||
      (Cert.KeyUsage & (kKeyUsageDigitalSignature | kKeyUsageNonRepudiation)) != 0;
  return Cert.PrivateKey != TKeyPresence::absent && usageAllows;
}

const TTokenCertificate& ChooseTokenCertificate(const std::vector<TTokenCertificate>& Certs,
                                                const TTokenCertificateChoice& Choice) {
  if (Certs.empty()) {
    throw Exception("No certificate in token");
  }
  const TTokenCertificate* chosen = nullptr;
  if (!Choice.Label.empty() || !Choice.Id.empty()) {
    for (const TTokenCertificate& c : Certs) {
      // When both a label and an ID are given, a certificate must match both; the first match in
      // list order wins.
      if ((Choice.Label.empty() || c.Label == Choice.Label) &&
          (Choice.Id.empty() || c.Id == Choice.Id)) {
        chosen = &c;
        break;
      }
    }
    if (chosen == nullptr) {
      std::string what;
      if (!Choice.Label.empty()) {
        what = "the label \"" + Choice.Label + "\"";
      }
      if (!Choice.Id.empty()) {
        what += (what.empty() ? "the ID " : " and the ID ") + TConvert::ToHexString(Choice.Id);
      }
      throw Exception("No certificate on the token has " + what);
    }
  } else {
    // The chosen == nullptr guard keeps the first hit, and the second pass runs only when no
    // nonRepudiation certificate with a key was found.
    for (const TTokenCertificate& c : Certs) {
      if (chosen == nullptr && HasKey(c) && (c.KeyUsage & kKeyUsageNonRepudiation) != 0) {
        chosen = &c;
      }
    }
    for (const TTokenCertificate& c : Certs) {
      if (chosen == nullptr && HasKey(c)) {
        chosen = &c;
      }
    }
    if (chosen == nullptr) {
      chosen = &Certs.front();
    }
  }
  // Only absent throws; unknown passes, so a list read without logging in can still yield a
  // choice.
  if (chosen->PrivateKey == TKeyPresence::absent) {
    throw Exception("The token holds no private key for the certificate " +
                    DescribeTokenCertificate(*chosen));
  }
  // The reference points into Certs, so the vector must outlive its use.
  return *chosen;
}

std::string DescribeTokenCertificate(const TTokenCertificate& Cert) {
  std::string s = "\"" + Cert.Label + "\" (ID " + TConvert::ToHexString(Cert.Id) + ")";
  // Subject is empty when decoding failed, leaving just the label and ID.
  if (!Cert.Subject.empty()) {
    s += ", " + Cert.Subject;
  }
  return s;
}

std::string KeyUsageText(uint32_t KeyUsage) {
  static const char* const kNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                       "dataEncipherment", "keyAgreement",   "keyCertSign",
                                       "cRLSign",          "encipherOnly"};
  std::string s;
  for (int bit = 0; bit < 8; bit++) {
    // Loop bit 0 tests mask 0x80, matching the order of kNames, so 0x05 gives "keyCertSign,
    // encipherOnly"; decipherOnly, from the second octet, is never shown.
    if ((KeyUsage & (0x80u >> bit)) != 0) {
      s += (s.empty() ? "" : ", ") + std::string(kNames[bit]);
    }
  }
  return s.empty() ? "(none)" : s;
}

}  // namespace kelm
