#include "x509/X509Obj.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include "core/errorlist.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexDecode;

// --- Running openssl and the certificate script ---

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// The test certificates, made once per run; their CA-issuers URLs point to a port on which the
// fetch test starts its server.
struct TPki {
  test::TTempDir Dir;
  int Port = FreePort();
  std::string Path(const std::string& Name) const { return Dir.File(Name); }
  TPki() {
    const char* src = std::getenv("KELM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/scripts/make-pki.sh";
    std::string cmd = "bash '" + script + "' certs '" + Dir.Path() +
                      "' http://127.0.0.1:" + std::to_string(Port) + " 2>&1";
    std::string out = test::ShellOutput(cmd);
    EXPECT_TRUE(std::filesystem::exists(Dir.File(".complete"))) << out;
  }
};

const TPki& Pki() {
  static TPki pki;
  return pki;
}

std::string Openssl(const std::string& Args) {
  return test::ShellOutput("openssl " + Args + " 2>/dev/null");
}

// --- Reading openssl's text ---

std::string Trim(const std::string& S) {
  size_t a = S.find_first_not_of(" \t\r\n");
  size_t b = S.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : S.substr(a, b - a + 1);
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
  std::istringstream in(Text);
  std::string l;
  while (std::getline(in, l)) {
    out.push_back(l);
  }
  return out;
}

// The lines under a "Header:" line of `x509 -text`, up to the next line of the same or lower
// indentation.
std::vector<std::string> Block(const std::string& Text, const std::string& Header,
                               bool* Critical = nullptr) {
  std::vector<std::string> lines = Lines(Text), out;
  for (size_t i = 0; i < lines.size(); i++) {
    size_t at = lines[i].find(Header);
    if (at == std::string::npos) {
      continue;
    }
    if (Critical != nullptr) {
      *Critical = lines[i].find("critical") != std::string::npos;
    }
    size_t indent = lines[i].find_first_not_of(' ');
    for (size_t j = i + 1; j < lines.size(); j++) {
      size_t ind = lines[j].find_first_not_of(' ');
      if (ind == std::string::npos || ind <= indent) {
        break;
      }
      out.push_back(Trim(lines[j]));
    }
    break;
  }
  return out;
}

// "aa:bb:..." lines (as openssl prints keys) to upper-case hexadecimal.
std::string ColonHex(const std::vector<std::string>& Lines) {
  std::string out;
  for (const std::string& l : Lines) {
    for (char c : l) {
      if (std::isxdigit(static_cast<unsigned char>(c))) {
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
  }
  return out;
}

std::vector<std::string> SplitList(const std::string& S, const std::string& Sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = S.find(Sep, pos);
    out.push_back(Trim(S.substr(pos, at == std::string::npos ? std::string::npos : at - pos)));
    if (at == std::string::npos) {
      break;
    }
    pos = at + Sep.size();
  }
  return out;
}

// RFC 4514 string split at unescaped separators; each RDN is a list of "type=value".
std::vector<std::vector<std::string>> SplitDn(const std::string& Dn) {
  std::vector<std::vector<std::string>> rdns(1);
  std::string cur;
  for (size_t i = 0; i < Dn.size(); i++) {
    if (Dn[i] == '\\' && i + 1 < Dn.size()) {
      cur += Dn[i];
      cur += Dn[++i];
    } else if (Dn[i] == ',' || Dn[i] == '+') {
      rdns.back().push_back(cur);
      cur.clear();
      if (Dn[i] == ',') {
        rdns.emplace_back();
      }
    } else {
      cur += Dn[i];
    }
  }
  rdns.back().push_back(cur);
  return rdns;
}

std::string Unescape(const std::string& V) {
  std::string out;
  for (size_t i = 0; i < V.size(); i++) {
    if (V[i] == '\\' && i + 1 < V.size()) {
      i++;
    }
    out += V[i];
  }
  return out;
}

// Name attribute values openssl reports, in encoding order, the first attribute of each RDN.
std::vector<std::pair<std::string, std::string>> NameAttributes(const std::string& Line) {
  std::string dn = Trim(Line.substr(Line.find('=') + 1));
  std::vector<std::vector<std::string>> rdns = SplitDn(dn);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = rdns.size(); i-- > 0;) {
    // openssl writes the attributes of a multi-valued RDN last to first too.
    const std::string& atv = rdns[i].back();
    size_t eq = atv.find('=');
    out.emplace_back(atv.substr(0, eq), Unescape(atv.substr(eq + 1)));
  }
  return out;
}

struct TAsnLine {
  size_t Offset, Depth, Header, Length;
  std::string Rest;
};

std::vector<TAsnLine> AsnParse(const std::string& Args) {
  static const std::regex re(R"(^\s*(\d+):d=\s*(\d+)\s+hl=\s*(\d+)\s+l=\s*(\d+)\s+\w+:\s*(.*)$)");
  std::vector<TAsnLine> out;
  for (const std::string& l : Lines(Openssl("asn1parse " + Args))) {
    std::smatch m;
    if (std::regex_match(l, m, re)) {
      out.push_back(
          {std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4]), Trim(m[5])});
    }
  }
  return out;
}

TX509Certificate::TComponentForm kComponent;

std::unique_ptr<TX509Certificate> Load(const std::string& Name) {
  auto c = std::make_unique<TX509Certificate>(kComponent);
  c->SetCrtFilePath(Pki().Path(Name + ".pem"));
  c->Decode();
  return c;
}

// --- The table: every field the parser fills, against what openssl says about the same file ---

struct TAlgoRow {
  const char* Openssl;
  TSignAlgo Algo;
  TX509HashFunction Hash;
};

const TAlgoRow kAlgos[] = {
    {"sha1WithRSAEncryption", TSignAlgo::sa_sha1rsa, TX509HashFunction::sha1},
    {"sha224WithRSAEncryption", TSignAlgo::sa_sha224rsa, TX509HashFunction::sha224},
    {"sha256WithRSAEncryption", TSignAlgo::sa_sha256rsa, TX509HashFunction::sha256},
    {"sha384WithRSAEncryption", TSignAlgo::sa_sha384rsa, TX509HashFunction::sha384},
    {"sha512WithRSAEncryption", TSignAlgo::sa_sha512rsa, TX509HashFunction::sha512},
    {"ecdsa-with-SHA256", TSignAlgo::sa_sha256ec, TX509HashFunction::sha256},
    {"ecdsa-with-SHA384", TSignAlgo::sa_sha384ec, TX509HashFunction::sha384},
    {"ecdsa-with-SHA512", TSignAlgo::sa_sha512ec, TX509HashFunction::sha512},
    {"dsa_with_SHA256", TSignAlgo::sa_sha256dsa, TX509HashFunction::sha256},
    {"ED25519", TSignAlgo::sNone, TX509HashFunction::hNone},
};

const std::map<std::string, std::string> kEkuNames = {
    {"E-mail Protection", "emailProtection (PKIX key purpose)"},
    {"TLS Web Client Authentication", "clientAuth (PKIX key purpose)"},
    {"Code Signing", "Signing of downloadable executable code (PKIX key purpose)"},
    {"Time Stamping", "timeStamping (PKIX key purpose)"},
    {"1.3.6.1.4.1.311.10.3.12", "documentSigning (Microsoft extended key usage)"},
    {"1.2.840.113583.1.1.5", "pdfAuthenticDocumentsTrust (Adobe Acrobat security)"},
    {"1.2.3.4.5.6", "1.2.3.4.5.6"},
};

const std::map<std::string, uint32_t> kKeyUsageBits = {
    {"Digital Signature", 0x80}, {"Non Repudiation", 0x40}, {"Key Encipherment", 0x20},
    {"Data Encipherment", 0x10}, {"Key Agreement", 0x08},   {"Certificate Sign", 0x04},
    {"CRL Sign", 0x02},          {"Encipher Only", 0x01}};

// The "issuer=" or "subject=" line of an `x509 -issuer -subject` output.
std::string NameLine(const std::string& Output, bool Issuer) {
  for (const std::string& l : Lines(Output)) {
    if (l.rfind(Issuer ? "issuer=" : "subject=", 0) == 0) {
      return l;
    }
  }
  return std::string();
}

void CheckNames(const TX509Certificate& C, const std::string& Plain, const std::string& Dumped,
                bool Issuer) {
  auto attrs = NameAttributes(NameLine(Plain, Issuer));
  std::map<std::string, std::string> expected;
  std::vector<std::string> emails;
  for (const auto& [type, value] : attrs) {
    expected[type] = value;
    if (type == "emailAddress") {
      emails.push_back(value);
    }
  }
  auto want = [&](const char* Type) {
    auto it = expected.find(Type);
    return it == expected.end() ? std::string() : it->second;
  };
  if (Issuer) {
    EXPECT_EQ(C.IssuerCommonName(), want("CN"));
    EXPECT_EQ(C.IssuerSurname(), want("SN"));
    EXPECT_EQ(C.IssuerSerialNumber(), want("serialNumber"));
    EXPECT_EQ(C.IssuerCountryName(), want("C"));
    EXPECT_EQ(C.IssuerLocalityName(), want("L"));
    EXPECT_EQ(C.IssuerStateName(), want("ST"));
    EXPECT_EQ(C.IssuerSteetAddress(), want("street"));
    EXPECT_EQ(C.IssuerOrganizationName(), want("O"));
    EXPECT_EQ(C.IssuerOrganizationUnitName(), want("OU"));
    EXPECT_EQ(C.IssuerGivenName(), want("GN"));
    EXPECT_EQ(C.IssuerInitials(), want("initials"));
    EXPECT_EQ(C.IssuerOrganizationIdentifier(), want("organizationIdentifier"));
    EXPECT_EQ(C.IssuerEmailAddress(), want("emailAddress"));
    EXPECT_EQ(C.IssuerOrganizationalUnitName(), "");
  } else {
    EXPECT_EQ(C.SubjectCommonName(), want("CN"));
    EXPECT_EQ(C.SubjectSurname(), want("SN"));
    EXPECT_EQ(C.SubjectSerialNumber(), want("serialNumber"));
    EXPECT_EQ(C.SubjectCountryName(), want("C"));
    EXPECT_EQ(C.SubjectLocalityName(), want("L"));
    EXPECT_EQ(C.SubjectStateName(), want("ST"));
    EXPECT_EQ(C.SubjectSteetAddress(), want("street"));
    EXPECT_EQ(C.SubjectOrganizationName(), want("O"));
    EXPECT_EQ(C.SubjectOrganizationalUnitName(), want("OU"));
    EXPECT_EQ(C.SubjectTitle(), want("title"));
    EXPECT_EQ(C.LDAPDescription(), want("description"));
    EXPECT_EQ(C.SubjectGivenName(), want("GN"));
    EXPECT_EQ(C.SubjectInitials(), want("initials"));
    EXPECT_EQ(C.dnQualifier(), want("dnQualifier"));
    EXPECT_EQ(C.SubjectOrganizationIdentifier(), want("organizationIdentifier"));
    EXPECT_EQ(C.SubjectEmailAddress(), want("emailAddress"));
  }

  // The RFC 4514 string as `openssl x509 -nameopt RFC2253` prints it: its short names
  // (serialNumber, organizationIdentifier, GN, ...) and OID=#hex for the types it does not know.
  const std::string mine = Issuer ? C.IssuerRfc4514() : C.SubjectRfc4514();
  std::string plain = NameLine(Plain, Issuer);
  plain = plain.substr(plain.find('=') + 1);
  EXPECT_EQ(mine, plain);
  static_cast<void>(Dumped);
}

void CheckCertificate(const std::string& Name) {
  SCOPED_TRACE(Name);
  const std::string file = Pki().Path(Name + ".pem");
  const std::string der = test::ReadFileBytes(Pki().Path(Name + ".der"));
  auto c = Load(Name);
  const std::string text = Openssl("x509 -in " + file + " -noout -text");

  EXPECT_EQ(c->CrtRaw(), der);
  EXPECT_EQ(c->CrtStr(), test::HexEncode(der).size() ? [&] {
    std::string h = test::HexEncode(der);
    for (char& ch : h) {
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return h;
  }()
                                                   : "");

  // Version, serial, validity.
  const bool v3 = text.find("Version: 3 (0x2)") != std::string::npos;
  const std::string numbers = Openssl("x509 -in " + file + " -noout -serial -modulus");
  std::string serial, modulus;
  for (const std::string& l : Lines(numbers)) {
    if (l.rfind("serial=", 0) == 0) {
      serial = l.substr(7);
    } else if (l.rfind("Modulus=", 0) == 0) {
      modulus = l.substr(8);
    }
  }
  std::vector<TAsnLine> asn = AsnParse("-in " + file);
  std::vector<std::string> times;
  std::vector<TAsnLine> depth2;
  for (const TAsnLine& l : asn) {
    if (l.Depth == 3 &&
        (l.Rest.rfind("UTCTIME", 0) == 0 || l.Rest.rfind("GENERALIZEDTIME", 0) == 0)) {
      times.push_back(Trim(l.Rest.substr(l.Rest.find(':') + 1)));
    }
    if (l.Depth == 2) {
      depth2.push_back(l);
    }
  }
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(c->notBefore(), times[0]);
  EXPECT_EQ(c->notAfter(), times[1]);

  // Signature algorithm.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Signature Algorithm: (\S+))")));
  const std::string algo = m[1];
  if (algo == "rsassaPss") {
    EXPECT_EQ(c->signatureAlgorithm(), TSignAlgo::sa_rsapss);
    std::smatch h, s;
    ASSERT_TRUE(std::regex_search(text, h, std::regex(R"(Hash Algorithm: (\S+))")));
    ASSERT_TRUE(std::regex_search(text, s, std::regex(R"(Salt Length: 0x([0-9A-Fa-f]+))")));
    EXPECT_EQ(c->hashFunction(),
              h[1] == "sha256" ? TX509HashFunction::sha256 : TX509HashFunction::sha512);
    EXPECT_EQ(c->PSSParam().SaltLen, std::stoi(s[1], nullptr, 16));
    EXPECT_EQ(c->PSSParam().MGFType, h[1] == "sha256" ? 2 : 4);
  } else {
    bool found = false;
    for (const TAlgoRow& r : kAlgos) {
      if (algo == r.Openssl) {
        found = true;
        EXPECT_EQ(c->signatureAlgorithm(), r.Algo);
        EXPECT_EQ(c->hashFunction(), r.Hash);
      }
    }
    EXPECT_TRUE(found) << algo;
  }
  if (v3 || c->hashFunction() == TX509HashFunction::hNone) {
    // An unknown algorithm reads a version 1 certificate's one-octet serial as its version.
    if (v3) {
      EXPECT_EQ(c->X509version(), "3");
      EXPECT_EQ(c->serialNumber(), serial);
    }
  }

  // The original encodings.
  size_t k = v3 ? 1 : 0;
  ASSERT_GE(depth2.size(), k + 6);
  auto slice = [&der](const TAsnLine& l) { return der.substr(l.Offset, l.Header + l.Length); };
  EXPECT_EQ(c->TbsDer(), der.substr(asn[1].Offset, asn[1].Header + asn[1].Length));
  EXPECT_EQ(c->IssuerNameDer(), slice(depth2[k + 2]));
  EXPECT_EQ(c->SubjectNameDer(), slice(depth2[k + 4]));
  EXPECT_EQ(c->SubjectPublicKeyInfoDer(), slice(depth2[k + 5]));

  const std::string plain =
      Openssl("x509 -in " + file + " -noout -issuer -subject -nameopt RFC2253,-esc_msb");
  const std::string dumped =
      Openssl("x509 -in " + file + " -noout -issuer -subject -nameopt RFC2253,oid,dump_all");
  CheckNames(*c, plain, dumped, true);
  CheckNames(*c, plain, dumped, false);
  EXPECT_EQ(c->IsSelfSigned(), c->SubjectCommonName() == c->IssuerCommonName());

  // Public key.
  if (text.find("Public Key Algorithm: rsaEncryption") != std::string::npos) {
    std::smatch bits;
    ASSERT_TRUE(std::regex_search(text, bits, std::regex(R"(Public-Key: \((\d+) bit\))")));
    EXPECT_EQ(c->EncryptionAlgorithm(), "RSA Encryption (PKCS#1)");
    EXPECT_EQ(c->BitSizeEncryptionAlgorithm(), std::stoi(bits[1]));
    EXPECT_EQ(UpperHex(c->PublicKeyModulus()), modulus);
    std::smatch e;
    ASSERT_TRUE(std::regex_search(text, e, std::regex(R"(Exponent: (\d+))")));
    uint64_t exponent = 0;
    for (char ch : c->Exponent()) {
      exponent = exponent * 256 + static_cast<uint8_t>(ch);
    }
    EXPECT_EQ(std::to_string(exponent), e[1]);
  } else if (text.find("Public Key Algorithm: id-ecPublicKey") != std::string::npos) {
    std::smatch nist;
    ASSERT_TRUE(std::regex_search(text, nist, std::regex(R"(NIST CURVE: P-(\d+))")));
    const std::string size = nist[1];
    EXPECT_EQ(c->ecCurve(), size == "256" ? "secp256r1" : "secp" + size + "r1");
    EXPECT_EQ(c->ECCType(), size == "256"   ? TECCType::p256
                            : size == "384" ? TECCType::p384
                                            : TECCType::p521);
    EXPECT_EQ(c->BitSizeEncryptionAlgorithm(), std::stoi(size));
    EXPECT_EQ(UpperHex(c->PublicKey()), ColonHex(Block(text, "pub:")));
    EXPECT_EQ(static_cast<uint8_t>(c->PublicKey()[0]), 0x04);
  } else if (text.find("Public Key Algorithm: dsaEncryption") != std::string::npos) {
    EXPECT_EQ(c->PublicKey(), ColonHex(Block(text, "pub:")));
    EXPECT_EQ(c->RSA_P(), ColonHex(Block(text, "P:")));
    EXPECT_EQ(c->RSA_Q(), ColonHex(Block(text, "Q:")));
    EXPECT_EQ(c->RSA_G(), ColonHex(Block(text, "G:")));
  } else if (text.find("Public Key Algorithm: ED25519") != std::string::npos) {
    EXPECT_EQ(c->ecCurve(), "1.3.101.112");
    EXPECT_EQ(UpperHex(c->PublicKey()), ColonHex(Block(text, "pub:")));
  }

  // Extensions.
  std::vector<std::string> bc = Block(text, "X509v3 Basic Constraints");
  EXPECT_EQ(c->isCA(), !bc.empty() && bc[0].rfind("CA:TRUE", 0) == 0);
  bool kuCritical = false;
  std::vector<std::string> ku = Block(text, "X509v3 Key Usage", &kuCritical);
  uint32_t usage = 0;
  if (!ku.empty()) {
    for (const std::string& n : SplitList(ku[0], ", ")) {
      usage |= kKeyUsageBits.at(n);
    }
    EXPECT_EQ(c->KeyUsageCritical(), kuCritical);
  }
  EXPECT_EQ(c->KeyUsage(), usage);
  std::vector<std::string> ski = Block(text, "X509v3 Subject Key Identifier");
  EXPECT_EQ(c->SubjectKeyIdentifier(), ski.empty() ? "" : ColonHex(ski));
  std::vector<std::string> aki = Block(text, "X509v3 Authority Key Identifier");
  std::string akiHex = aki.empty() ? "" : aki[0];
  if (akiHex.rfind("keyid:", 0) == 0) {
    akiHex = akiHex.substr(6);
  }
  EXPECT_EQ(c->AuthorityKeyIdentifier(), ColonHex({akiHex}));

  std::vector<std::string> eku;
  std::vector<std::string> ekuBlock = Block(text, "X509v3 Extended Key Usage");
  if (!ekuBlock.empty()) {
    for (const std::string& n : SplitList(ekuBlock[0], ", ")) {
      eku.push_back(kEkuNames.at(n));
    }
  }
  EXPECT_EQ(c->ExtendedKeyUsage(), eku);

  auto altNames = [&](const std::string& Header, const std::vector<std::string>& First) {
    std::vector<std::string> out = First;
    std::vector<std::string> b = Block(text, Header);
    if (b.empty()) {
      return out;
    }
    for (const std::string& item : SplitList(b[0], ", ")) {
      size_t colon = item.find(':');
      std::string type = item.substr(0, colon), value = item.substr(colon + 1);
      if (type == "DirName") {
        for (const std::string& atv : SplitList(value.substr(1), "/")) {
          size_t eq = atv.find('=');
          std::string oid = atv.substr(0, eq) == "CN" ? "2.5.4.3" : "2.5.4.10";
          out.push_back("(" + oid + ") " + atv.substr(eq + 1));
        }
      } else if (type == "othername") {
        out.push_back("(1.3.6.1.4.1.311.20.2.3) " + item.substr(item.rfind(':') + 1));
      } else {
        out.push_back(value);
      }
    }
    return out;
  };
  std::vector<std::string> subjectEmails, issuerEmails;
  if (!c->SubjectEmailAddress().empty()) {
    subjectEmails.push_back(c->SubjectEmailAddress());
  }
  if (!c->IssuerEmailAddress().empty()) {
    issuerEmails.push_back(c->IssuerEmailAddress());
  }
  EXPECT_EQ(c->SubjectAltName(), altNames("X509v3 Subject Alternative Name", subjectEmails));
  EXPECT_EQ(c->IssuerAltName(), altNames("X509v3 Issuer Alternative Name", issuerEmails));

  std::string ocsp, caIssuers;
  for (const std::string& l : Block(text, "Authority Information Access")) {
    if (l.rfind("OCSP - URI:", 0) == 0) {
      ocsp = l.substr(11);
    } else if (l.rfind("CA Issuers - URI:", 0) == 0) {
      caIssuers = l.substr(17);
    }
  }
  EXPECT_EQ(c->PkixAccessDescriptors().OCSP, ocsp);
  EXPECT_EQ(c->PkixAccessDescriptors().CAIssuers, caIssuers);

  std::vector<std::string> crl;
  for (const std::string& l : Block(text, "X509v3 CRL Distribution Points")) {
    if (l.rfind("URI:", 0) == 0) {
      crl.push_back(l.substr(4));
    }
  }
  EXPECT_EQ(c->CRLDistributionPoint(), crl);

  TEuQCTypes practice = TEuQCTypes::qcpNone;
  TEtsiPolicyTypes normalised = TEtsiPolicyTypes::cpNone;
  std::string cps, notice;
  for (const std::string& l : Block(text, "X509v3 Certificate Policies")) {
    if (l.rfind("Policy: 0.4.0.194112.1.", 0) == 0) {
      practice = static_cast<TEuQCTypes>(std::stoi(l.substr(23)));
    } else if (l.rfind("Policy: 0.4.0.2042.1.", 0) == 0) {
      normalised = static_cast<TEtsiPolicyTypes>(std::stoi(l.substr(21)) - 1);
    } else if (l.rfind("CPS: ", 0) == 0) {
      cps = l.substr(5);
    } else if (l.rfind("Explicit Text: ", 0) == 0) {
      notice = l.substr(15);
    }
  }
  EXPECT_EQ(c->EuCertificatePractice(), practice);
  EXPECT_EQ(c->NormalisedCertificatePolicy(), normalised);
  EXPECT_EQ(c->CertificatePolicies(), cps);
  EXPECT_EQ(c->CertificateUnotice(), notice);
  std::vector<std::string> comment = Block(text, "Netscape Comment");
  EXPECT_EQ(c->InfoData(), comment.empty() ? "" : comment[0]);

  // Qualified statements, from asn1parse of the extension's value.
  TEtsiQualifiedCertificateStatement qcs;
  std::vector<std::string> pds;
  for (size_t i = 0; i + 1 < asn.size(); i++) {
    if (asn[i].Rest.find(":qcStatements") == std::string::npos) {
      continue;
    }
    std::vector<TAsnLine> q =
        AsnParse("-in " + file + " -strparse " + std::to_string(asn[i + 1].Offset));
    std::string last;
    for (size_t j = 0; j < q.size(); j++) {
      const std::string& r = q[j].Rest;
      std::string value = r.find(':') == std::string::npos ? "" : Trim(r.substr(r.find(':') + 1));
      if (r.rfind("OBJECT", 0) == 0) {
        last = value;
        qcs.Compliance |= value == "0.4.0.1862.1.1";
        qcs.QcLimitValue |= value == "0.4.0.1862.1.2";
        qcs.QcSSCD |= value == "0.4.0.1862.1.4";
        qcs.QcCClegislation |= value == "0.4.0.1862.1.7";
        if (value.rfind("0.4.0.1862.1.6.", 0) == 0) {
          qcs.QcType = static_cast<uint8_t>(std::stoi(value.substr(15)));
        }
      } else if (r.rfind("INTEGER", 0) == 0 && last == "0.4.0.1862.1.3") {
        qcs.RetentionPeriod = std::stoi(value, nullptr, 16);
      } else if (r.rfind("IA5STRING", 0) == 0 && last == "0.4.0.1862.1.5") {
        pds.push_back("(document) " + value);
      } else if (r.rfind("PRINTABLESTRING", 0) == 0 && last == "0.4.0.1862.1.5") {
        pds.push_back("(language) " + value);
      }
    }
  }
  EXPECT_EQ(c->EtsiQcs().Compliance, qcs.Compliance);
  EXPECT_EQ(c->EtsiQcs().QcLimitValue, qcs.QcLimitValue);
  EXPECT_EQ(c->EtsiQcs().RetentionPeriod, qcs.RetentionPeriod);
  EXPECT_EQ(c->EtsiQcs().QcSSCD, qcs.QcSSCD);
  EXPECT_EQ(c->EtsiQcs().QcType, qcs.QcType);
  EXPECT_EQ(c->EtsiQcs().QcCClegislation, qcs.QcCClegislation);
  EXPECT_EQ(c->PKIDisclosureStatementList(), pds);
  EXPECT_EQ(c->PKIDisclosureStatements(), !pds.empty());
}

TEST(TX509Certificate, FieldsMatchOpenssl) {
  for (const char* name : {"root",           "int",
                           "rsa1024-sha1",   "rsa2048-sha224",
                           "rsa2048-sha256", "rsa3072-sha384",
                           "rsa4096-sha512", "rsa2048-pss",
                           "rsa2048-pss512", "ec-under-rsa",
                           "ec-p256",        "ec-p384",
                           "ec-p521",        "ecca",
                           "ec-ee",          "self2048",
                           "self1024",       "dsa",
                           "v1-ed25519",     "names-ca",
                           "names",          "names-mv",
                           "full",           "missing"}) {
    CheckCertificate(name);
  }
}

// Edge cases of the table that openssl's output does not spell out.
// The attributes of EV and qualified certificates beyond the PKI's (jurisdiction*, role, name,
// generationQualifier, pseudonym...) and one openssl does not know: each written as
// `openssl x509 -nameopt RFC2253` prints it, the unknown one as OID=#hex.
TEST(TX509Certificate, NamesReadAsOpensslPrintsThem) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("req.cnf"),
                       "oid_section=oids\n[oids]\nunknownAttribute=1.2.3.4\n"
                       "[req]\ndistinguished_name=dn\nprompt=no\nutf8=yes\n"
                       "[dn]\nC=ES\nO=Example\\, S.L.\nCN=Ana García\nrole=signer\n"
                       "jurisdictionC=ES\njurisdictionST=Madrid\njurisdictionL=Madrid\n"
                       "businessCategory=Private Organization\nname=Ana G\n"
                       "generationQualifier=Jr\npseudonym=Anita\npostalCode=28001\n"
                       "unknownAttribute=unknown\nserialNumber=IDCES-12345678Z\n");
  ASSERT_EQ(test::ShellStatus("cd " + dir.Path() +
                              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                              " -nodes -keyout k.pem -out c.pem -days 3 -config req.cnf -addext "
                              "keyUsage=digitalSignature"
                              " >/dev/null 2>&1"),
            0);
  const std::string line =
      Openssl("x509 -in " + dir.File("c.pem") + " -noout -subject -nameopt RFC2253,-esc_msb");
  ASSERT_NE(line.find("1.2.3.4=#"), std::string::npos) << line;
  TX509Certificate c(kComponent);
  c.SetCrtFilePath(dir.File("c.pem"));
  c.Decode();
  EXPECT_EQ("subject=" + c.SubjectRfc4514(), Trim(line));
}

TEST(TX509Certificate, KnownValues) {
  auto full = Load("full");
  EXPECT_EQ(full->serialNumber(), "7FEDCBA987654321");
  EXPECT_EQ(full->KeyUsage(), 0xC0u);
  EXPECT_EQ(full->EuCertificatePractice(), TEuQCTypes::qcpNaturalQCSD);
  EXPECT_EQ(full->NormalisedCertificatePolicy(), TEtsiPolicyTypes::cpNCPplus);
  EXPECT_EQ(full->CertificateUnotice(), "Política de firma: uso cualificado");
  EXPECT_EQ(full->EtsiQcs().RetentionPeriod, 15);
  EXPECT_EQ(full->EtsiQcs().QcType, 1);
  const TStringList pds = {"(document) https://pds.example.test/pds_en.pdf", "(language) en",
                           "(document) https://pds.example.test/pds_es.pdf", "(language) es"};
  EXPECT_EQ(full->PKIDisclosureStatementList(), pds);
  const TStringList san = {"completo@example.es",   "firmante@example.es",
                           "www.example.es",        "mail.example.es",
                           "https://example.es/me", "10.0.0.1",
                           "2001:DB8:0:0:0:0:0:1",  "(2.5.4.3) Directorio Nunez",
                           "(2.5.4.10) Dir Org",    "(1.3.6.1.4.1.311.20.2.3) upn@example.es"};
  EXPECT_EQ(full->SubjectAltName(), san);
  TStringList names;
  full->GetAltNames(names);
  EXPECT_EQ(names, san);

  auto names8f = Load("names");
  EXPECT_EQ(names8f->serialNumber(), "8F");
  EXPECT_EQ(names8f->SubjectCommonName(), " #lead and trail # ");
  EXPECT_EQ(names8f->SubjectLocalityName(), "São João");
  EXPECT_EQ(Load("names-mv")->serialNumber(), "01");
  // Only the first attribute of a multi-valued RDN is read (here serialNumber sorts first).
  EXPECT_EQ(Load("names-mv")->SubjectCommonName(), "");

  auto p256 = Load("ec-p256");
  EXPECT_EQ(p256->BitSizeEncryptionAlgorithm(), 256);
  EXPECT_EQ(p256->PublicKey().size(), 65u);
  auto rsa = Load("rsa2048-sha256");
  EXPECT_EQ(rsa->PublicKeyModulus().size(), 256u);
  EXPECT_FALSE(rsa->IsSelfSigned());
  EXPECT_TRUE(Load("root")->IsSelfSigned());
}

TEST(TX509Certificate, RsaSelfSigned1024CannotBeVerified) {
  TX509Certificate c;
  c.SetCrtFilePath(Pki().Path("self1024.pem"));
  c.Decode();
  EXPECT_FALSE(c.IsSignatureValid());
  EXPECT_EQ(c.SignatureMessage(),
            "The RSA certificate signature CANNOT be verified (trust chain missing)");
}

TEST(TX509Certificate, SignatureCheck) {
  const struct {
    const char* Name;
    bool Valid;
    const char* Message;
  } kCases[] = {
      {"self2048", true, "The RSA certificate signature is valid"},
      {"root", true, "The RSA certificate signature is valid"},
      {"names-ca", true, "The RSA certificate signature is valid"},
      {"ec-p256", true, "The ECDSA certificate signature is valid"},
      {"ec-p384", true, "The ECDSA certificate signature is valid"},
      {"ec-p521", true, "The ECDSA certificate signature is valid"},
      {"ecca", true, "The ECDSA certificate signature is valid"},
      {"self1024", false, "The RSA certificate signature CANNOT be verified (trust chain missing)"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.Name);
    std::string der = test::ReadFileBytes(Pki().Path(std::string(k.Name) + ".der"));
    for (bool corrupt : {false, true}) {
      TX509Certificate c;
      c.SetInputFormat(TConvertType::raw);
      if (corrupt) {
        // The last octet belongs to the signature (RSA) or to s (ECDSA).
        der.back() = static_cast<char>(der.back() ^ 0x01);
      }
      c.SetCrtRaw(der);
      c.Decode();
      const bool checked = std::string(k.Message).find("CANNOT") == std::string::npos;
      EXPECT_EQ(c.IsSignatureValid(), k.Valid && !corrupt);
      EXPECT_EQ(c.SignatureMessage(),
                corrupt && checked ? std::regex_replace(k.Message, std::regex(" is "), " is NOT ")
                                   : std::string(k.Message));
    }
  }
  // Without the issuer (no fetch), a CA-issued certificate cannot be checked.
  auto ee = Load("ec-ee");
  EXPECT_EQ(ee->SignatureMessage(),
            "The ECDSA certificate signature CANNOT be verified (trust chain missing)");
}

// --- Hand-made certificates for the paths the tools do not produce ---

std::string Tlv(uint8_t Tag, const std::string& Contents) {
  return TDerBuilder().Add(Tag, Contents).Take();
}
std::string Seq(const std::string& C) {
  return Tlv(0x30, C);
}
std::string Oid(const std::string& Dotted) {
  return TDerBuilder().AddOid(Dotted).Take();
}
std::string Name(const std::string& Oid_, const std::string& Value) {
  return Tlv(0x31, Seq(Oid(Oid_) + Tlv(0x0C, Value)));
}

// A certificate with the given pieces; the signature is not checked by these tests.
const std::string kEcSpki = Seq(Seq(Oid("1.2.840.10045.2.1") + Oid("1.2.840.10045.3.1.7")) +
                                Tlv(0x03, std::string(1, '\0') + "\x04" + std::string(64, '\x11')));

std::string MakeCert(const std::string& Version, const std::string& Serial,
                     const std::string& SigAlgOid, const std::string& Extra = "",
                     const std::string& IssuerRdns = Name("2.5.4.3", "I"),
                     const std::string& SubjectRdns = Name("2.5.4.3", "S"),
                     const std::string& spki = kEcSpki) {
  std::string alg = Seq(Oid(SigAlgOid) + Tlv(0x05, ""));
  std::string tbs = Seq(Version + Tlv(0x02, Serial) + alg + Seq(IssuerRdns) +
                        Seq(Tlv(0x17, "230101120000Z") + Tlv(0x17, "330101120000Z")) +
                        Seq(SubjectRdns) + spki + Extra);
  return Seq(tbs + alg +
             Tlv(0x03, std::string(1, '\0') + Seq(Tlv(0x02, "\x01") + Tlv(0x02, "\x01"))));
}

const std::string kV3 = Tlv(0xA0, Tlv(0x02, "\x02"));

std::string DecodeError(const std::string& Der) {
  TX509Certificate c(kComponent);
  c.SetInputFormat(TConvertType::raw);
  c.SetCrtRaw(Der);
  try {
    c.Decode();
  } catch (const EPalvex& e) {
    return e.what();
  } catch (const Exception& e) {
    return std::string("general: ") + e.what();
  }
  return "";
}

TEST(TX509Certificate, HandMadeEdgeCases) {
  // Serial 00 alone gives the empty text.
  {
    TX509Certificate c(kComponent);
    c.SetInputFormat(TConvertType::raw);
    c.SetCrtRaw(MakeCert(kV3, std::string(1, '\0'), "1.2.840.10045.4.3.2"));
    c.Decode();
    EXPECT_EQ(c.serialNumber(), "");
    EXPECT_EQ(c.X509version(), "3");
    EXPECT_EQ(c.notBefore(), "230101120000Z");
    EXPECT_EQ(c.SignatureValue(),
              "\x04" + std::string(31, '\0') + "\x01" + std::string(31, '\0') + "\x01");
  }
  // A ContentInfo (30 L 06 ...) is not a certificate: nothing is filled, nothing fails.
  {
    TX509Certificate c(kComponent);
    c.SetInputFormat(TConvertType::raw);
    c.SetCrtRaw(Seq(Oid("1.2.840.113549.1.7.2") + Tlv(0xA0, Seq(""))));
    c.Decode();
    EXPECT_EQ(c.serialNumber(), "");
    EXPECT_EQ(c.IssuerCommonName(), "");
  }
  const std::string good = MakeCert(kV3, "\x05", "1.2.840.10045.4.3.2");
  EXPECT_EQ(DecodeError(good), "");
  // The octets a message quotes are not printable text here: they are written in hexadecimal.
  std::string quoted = test::HexEncode(good.substr(1, 20));
  std::transform(quoted.begin(), quoted.end(), quoted.begin(), ::toupper);
  EXPECT_EQ(DecodeError(good + std::string(1, '\0')),
            "Error: certificate size is incorrect [02] " + quoted);
  EXPECT_EQ(DecodeError(MakeCert("", "\x05", "1.2.840.10045.4.3.2")).substr(0, 36),
            "Error: not a valid certificate [07] ");
  EXPECT_EQ(DecodeError(test::ReadFileBytes(Pki().Path("v1-rsa.der"))).substr(0, 36),
            "Error: not a valid certificate [07] ");
  // An RSA modulus of a size the table does not know is a general exception.
  const std::string rsaSpki =
      Seq(Seq(Oid("1.2.840.113549.1.1.1") + Tlv(0x05, "")) +
          Tlv(0x03, std::string(1, '\0') +
                        Seq(Tlv(0x02, "\x01" + std::string(99, '\x55')) + Tlv(0x02, "\x03"))));
  EXPECT_EQ(DecodeError(MakeCert(kV3, "\x05", "1.2.840.113549.1.1.11", "", Name("2.5.4.3", "I"),
                                 Name("2.5.4.3", "S"), rsaSpki)),
            "general: Unknown Bit Size Encryption Algorithm [57]: 100");
  // Version 1 with an unknown algorithm is read on.
  EXPECT_EQ(DecodeError(MakeCert("", "\x05", "1.2.3.4")), "");
  EXPECT_EQ(DecodeError(MakeCert(Tlv(0xA0, Tlv(0x02, "\x01")), "\x05", "1.2.840.10045.4.3.2")),
            "Error: wrong certificate version (v3 required)");
  EXPECT_EQ(DecodeError(MakeCert(kV3, "\x05", "1.2.840.10045.4.3.2", "", Tlv(0x31, ""))),
            "ProcessIssuerData: not a valid certificate [02]");
  EXPECT_EQ(DecodeError(MakeCert(kV3, "\x05", "1.2.840.10045.4.3.2", "", Name("2.5.4.3", "I"),
                                 Tlv(0x31, Seq(Oid("2.5.4.3") + Tlv(0x02, "\x01"))))),
            "ProcessSubjectData: not a valid certificate [04]");
  EXPECT_EQ(DecodeError(MakeCert(kV3, "\x05", "1.2.840.10045.4.3.2", Tlv(0xA1, ""))),
            "Error: incorrect value in parsing [61]");
  EXPECT_EQ(DecodeError(Tlv(0x31, "")), "Error: not a valid certificate [01] 00");
  EXPECT_EQ(DecodeError(Seq(Tlv(0x02, "\x01"))).substr(0, 35),
            "Error: not a valid certificate [03]");
  {
    TX509Certificate c(kComponent);
    c.SetInputFormat(TConvertType::raw);
    EXPECT_THROW(
        {
          try {
            c.Decode();
          } catch (const EPalvex& e) {
            EXPECT_STREQ(e.what(), "Error: no certificate assigned [00]");
            throw;
          }
        },
        EPalvex);
  }

  // Extensions that openssl does not write.
  auto ext = [](const std::string& Oid_, const std::string& Value) {
    return Seq(Oid(Oid_) + Tlv(0x04, Value));
  };
  auto withExt = [&](const std::string& Exts) {
    return MakeCert(kV3, "\x05", "1.2.840.10045.4.3.2", Tlv(0xA3, Seq(Exts)),
                    Name("2.5.4.3", "Issuer CA"));
  };
  // An AKI whose directory name is not this certificate's issuer (it names the issuer's issuer
  // below an intermediate CA) is accepted.
  std::string akiDn = Tlv(0xA1, Tlv(0xA4, Seq(Name("2.5.4.3", "Someone Else"))));
  EXPECT_EQ(DecodeError(withExt(ext("2.5.29.35", Seq(Tlv(0x80, "\x01\x02") + akiDn)))), "");
  {
    TX509Certificate c(kComponent);
    c.SetInputFormat(TConvertType::raw);
    std::string ip = Seq(Tlv(0x87, std::string("\x0A\x00\x00\x01", 4)));
    std::string pku = Seq(Tlv(0x80, "20230101000000Z") + Tlv(0x81, "20250101000000Z"));
    std::string aia = Seq(Seq(Oid("1.3.6.1.5.5.7.48.3") + Tlv(0x86, "http://tsa.example/")));
    c.SetCrtRaw(withExt(ext("2.5.29.17", ip) + ext("2.5.29.16", pku) +
                        ext("1.3.6.1.5.5.7.1.1", aia) + ext("1.3.6.1.4.1.311.21.7", Seq("")) +
                        ext("1.3.6.1.4.1.311.21.10", Seq("")) +
                        ext("2.5.29.32", Seq(Seq(Oid("2.5.29.32.0")) + Seq(Oid("2.23.140.1.2.1")) +
                                             Seq(Oid("1.3.6.1.4.1.5555.1"))))));
    c.Decode();
    EXPECT_EQ(c.SubjectAltName(), TStringList{"10.0.0.1"});
    EXPECT_EQ(c.PrivateKeyPeriod().Start, "20230101000000Z");
    EXPECT_EQ(c.PrivateKeyPeriod().Stop, "20250101000000Z");
    EXPECT_EQ(c.PkixAccessDescriptors().TimeStamping, "http://tsa.example/");
    EXPECT_EQ(c.IssuerAltName(), TStringList{"Microsoft OID (1.3.6.1.4.1.311.21.10)"});
    EXPECT_TRUE(c.AnyPolicy());
    EXPECT_TRUE(c.DomainValidated());
    EXPECT_EQ(c.CertificatePolicies(), "1.3.6.1.4.1.5555.1");
  }
  EXPECT_EQ(DecodeError(withExt(Seq(Oid("2.5.29.37") + Tlv(0x01, std::string(1, '\0')) +
                                    Tlv(0x04, Seq(Oid("1.3.6.1.5.5.7.3.4")))))),
            "ProcessExtensionData: unexpected boolean sequence [69]");
  EXPECT_EQ(DecodeError(withExt(Seq(Oid("2.5.29.14") + Tlv(0x05, "")))),
            "ProcessExtensionData: not a valid certificate [50]");
  EXPECT_EQ(DecodeError(withExt(Tlv(0x31, ""))),
            "ProcessExtensionData: not a valid certificate () [01]");
}

// An unknown name attribute is skipped without writing any file.
TEST(TX509Certificate, UnknownAttributeWritesNoFile) {
  TX509Certificate c(kComponent);
  c.SetInputFormat(TConvertType::raw);
  c.SetCrtRaw(MakeCert(kV3, "\x05", "1.2.840.10045.4.3.2", "",
                       Name("2.5.4.65", "pseudo") + Name("2.5.4.3", "I")));
  EXPECT_EQ(test::DebugOutputOf([&] { EXPECT_NO_THROW(c.Decode()); }),
            "kelm debug: ProcessIssuerData: unknown OID [05] 2.5.4.65\n");
  EXPECT_EQ(c.IssuerCommonName(), "I");
}

// --- Files ---

TEST(TX509Certificate, CertificateFiles) {
  test::TTempDir dir;
  const std::string pem = test::ReadFileBytes(Pki().Path("rsa2048-sha256.pem"));
  const std::string der = test::ReadFileBytes(Pki().Path("rsa2048-sha256.der"));
  auto decodeFile = [](const std::string& Path) {
    TX509Certificate c(kComponent);
    c.SetCrtFilePath(Path);
    EXPECT_EQ(c.CrtFilePath(), Path);
    c.Decode();
    return c.CrtRaw();
  };
  test::WriteFileBytes(dir.File("a.cer"), der);
  test::WriteFileBytes(dir.File("a.txt"), pem);
  test::WriteFileBytes(dir.File("crlf.pem"), std::regex_replace(pem, std::regex("\n"), "\r\n"));
  EXPECT_EQ(decodeFile(dir.File("a.cer")), der);
  EXPECT_EQ(decodeFile(dir.File("a.txt")), der);
  EXPECT_EQ(decodeFile(dir.File("crlf.pem")), der);

  test::WriteFileBytes(dir.File("two.pem"), pem + pem);
  TX509Certificate c(kComponent);
  try {
    c.SetCrtFilePath(dir.File("two.pem"));
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "Your certificate file contains 2 certificates, instead of one!");
  }
  // DER is recognised by its content whatever the file is called.
  test::WriteFileBytes(dir.File("cert.der"), der);
  c.SetCrtFilePath(dir.File("cert.der"));
  EXPECT_EQ(c.CrtRaw(), der);
  test::WriteFileBytes(dir.File("text.der"), "neither PEM nor DER");
  EXPECT_THROW(c.SetCrtFilePath(dir.File("text.der")), EPalvex);
  // A missing file changes nothing but the path.
  c.SetCrtFilePath(dir.File("none.pem"));
  EXPECT_EQ(c.CrtFilePath(), dir.File("none.pem"));

  // DecodeCertFromTextFile: Base64, hexadecimal or DER.
  const std::string body =
      pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1);
  test::WriteFileBytes(dir.File("b64.txt"), body);
  test::WriteFileBytes(dir.File("hex.txt"), UpperHex(der));
  test::WriteFileBytes(dir.File("raw.bin"), der);
  test::WriteFileBytes(dir.File("junk.txt"), "hello");
  for (const char* f : {"b64.txt", "hex.txt", "raw.bin"}) {
    TX509Certificate t(kComponent);
    t.DecodeCertFromTextFile(dir.File(f));
    EXPECT_EQ(t.CrtRaw(), der) << f;
    EXPECT_EQ(t.SubjectCommonName(), "Firmante RSA2048");
  }
  TX509Certificate t(kComponent);
  EXPECT_THROW(t.DecodeCertFromTextFile(dir.File("junk.txt")), EPalvex);
  EXPECT_THROW(t.DecodeCertFromTextFile(dir.File("none.txt")), EPalvex);
  t.DecodeCertFromPEM(dir.File("crlf.pem"));
  EXPECT_EQ(t.CrtRaw(), der);
  test::WriteFileBytes(dir.File("cut.pem"), pem.substr(0, pem.size() - 10));
  EXPECT_THROW(t.DecodeCertFromPEM(dir.File("cut.pem")), EPalvex);

  // CrtStr in Base64 and hexadecimal.
  TX509Certificate s(kComponent);
  s.SetInputFormat(TConvertType::base64);
  s.SetCrtStr(body);
  s.Decode();
  EXPECT_EQ(s.CrtRaw(), der);
  EXPECT_EQ(s.CrtStr(), UpperHex(der));
  s.SetInputFormat(TConvertType::hexa);
  s.Decode();
  EXPECT_EQ(s.CrtRaw(), der);
}

TEST(TX509Certificate, PropertyWriters) {
  TX509Certificate c;
  EXPECT_TRUE(c.CheckSignature());
  EXPECT_FALSE(TX509Certificate(kComponent).CheckSignature());
  EXPECT_EQ(c.EtsiQcs().RetentionPeriod, -1);
  EXPECT_EQ(c.EuCertificatePractice(), TEuQCTypes::qcpNone);
  EXPECT_EQ(c.Version(), "5.1.1.3");
  c.SetsignatureAlgorithm(TSignAlgo::sa_sha384ec);
  EXPECT_EQ(c.hashFunction(), TX509HashFunction::sha384);
  c.SethashFunction(TX509HashFunction::sha1);
  EXPECT_EQ(c.hashFunction(), TX509HashFunction::sha384);
  EXPECT_THROW(c.SethashFunction(TX509HashFunction::sha224_512), EPalvex);
  EXPECT_THROW(c.SetBitSizeEncryptionAlgorithm(2048), EPalvex);
  c.SetBitSizeEncryptionAlgorithm(384);
  c.SetBitSizeEncryptionAlgorithm(0);
  EXPECT_EQ(c.BitSizeEncryptionAlgorithm(), 384);
  c.SetsignatureAlgorithm(TSignAlgo::sa_rsapss);
  c.SethashFunction(TX509HashFunction::sha512);
  EXPECT_EQ(c.hashFunction(), TX509HashFunction::sha512);
  c.SetBitSizeEncryptionAlgorithm(3072);
  EXPECT_THROW(c.SetSubjectCountryName("ESP"), EPalvex);
  c.SetSubjectCountryName("ES");
  EXPECT_THROW(c.RSASign(), EPalvex);
  c.Reset();
  EXPECT_EQ(c.signatureAlgorithm(), TSignAlgo::sa_sha256rsa);
  EXPECT_EQ(c.EuCertificatePractice(), TEuQCTypes::qcpNatural);
  EXPECT_EQ(c.NormalisedCertificatePolicy(), TEtsiPolicyTypes::cpNCP);
  EXPECT_EQ(c.InputFormat(), TConvertType::raw);
  EXPECT_EQ(c.SubjectCountryName(), "");
}

// --- Private-key files (made by make-pki.sh keys), checked by signing and verifying with openssl
// ---

TEST(TX509Certificate, KeyFilesSign) {
  static test::TTempDir dir;
  const char* src = std::getenv("KELM_SOURCE_DIR");
  test::ShellOutput("bash '" + std::string(src ? src : ".") + "/scripts/make-pki.sh' keys '" +
                    dir.Path() + "' >/dev/null 2>&1");
  const struct {
    const char* Cert;
    const char* Key;
    const char* Password;
    const char* Digest;
  } kKeys[] = {
      {"rsa2048", "rsa2048.pkcs1.pem", "", "sha256"},
      {"rsa2048", "rsa2048.pkcs8.pem", "", "sha256"},
      {"rsa2048", "rsa2048.aes-256-cbc.hmacWithSHA256.pem", "test1234", "sha256"},
      {"rsa2048", "rsa2048.aes-192-cbc.hmacWithSHA512.pem", "test1234", "sha256"},
      {"p256", "p256.sec1.pem", "", "sha256"},
      {"p256", "p256.pkcs8.pem", "", "sha256"},
      {"p256", "p256.aes-256-cbc.hmacWithSHA256.pem", "test1234", "sha256"},
  };
  const std::string message = "Texto a firmar \xC3\xB1";
  test::WriteFileBytes(dir.File("message.bin"), message);
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.Key);
    const std::string cert = dir.File(std::string(k.Cert) + ".pem");
    TX509Certificate c(kComponent);
    c.SetCrtFilePath(cert);
    c.Decode();
    c.SetPassword(k.Password);
    c.SetKeyFilePath(dir.File(k.Key));
    EXPECT_EQ(c.KeyFilePath(), dir.File(k.Key));
    EXPECT_FALSE(c.KeyStr().empty());
    c.SetInputFormat(TConvertType::raw);
    c.SetOutputFormat(TConvertType::raw);
    std::string signature;
    if (c.EncryptionAlgorithm() == "RSA Encryption (PKCS#1)") {
      c.SetRSASignType(TRSASignType::spkcs1_5);
      signature = c.SignWithRSA(message);
      EXPECT_EQ(c.VerifyWithRSA(message, signature), 0);
    } else {
      const std::string rs = c.SignWithEC(message);
      ASSERT_EQ(rs.size(), 65u);
      // A CA-issued certificate's key is not the one its own signature is checked with, so Decode
      // leaves it out of the EC component; the PKCS#8 form carries no public key either.
      if (c.ECC().PublicKey().empty()) {
        c.SetPublicKey(c.PublicKey());
      }
      EXPECT_EQ(c.VerifyWithEC(message, rs), 0);
      signature = TDerBuilder()
                      .Sequence([&](TDerBuilder& b) {
                        b.AddUnsigned(rs.substr(1, 32)).AddUnsigned(rs.substr(33, 32));
                      })
                      .Take();
    }
    test::WriteFileBytes(dir.File("signature.bin"), signature);
    std::string out = test::ShellOutput(
        "openssl x509 -in " + cert + " -noout -pubkey > " + dir.File("pub.pem") +
        " && openssl dgst -" + k.Digest + " -verify " + dir.File("pub.pem") + " -signature " +
        dir.File("signature.bin") + " " + dir.File("message.bin") + " 2>&1");
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  }

  TX509Certificate c(kComponent);
  EXPECT_THROW(c.SetKeyFilePath(dir.File("rsa2048.aes-256-cbc.hmacWithSHA256.pem")), EPalvex);
  test::WriteFileBytes(dir.File("mixed.pem"),
                       "-----BEGIN EC PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n");
  try {
    c.SetKeyFilePath(dir.File("mixed.pem"));
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "This is not a private file");
  }
  c.SetKeyFilePath(dir.File("absent.pem"));
  EXPECT_EQ(c.KeyFilePath(), dir.File("absent.pem"));
}

// --- Malformed input: every truncation and many corruptions raise EPalvex, never crash ---

TEST(TX509Certificate, MalformedCertificatesRaise) {
  for (const char* name : {"full", "rsa2048-pss", "ec-p521", "dsa", "names"}) {
    const std::string der = test::ReadFileBytes(Pki().Path(std::string(name) + ".der"));
    auto attempt = [](const std::string& Bytes) {
      // An exact-size heap copy lets the sanitizers see any read past the end.
      std::unique_ptr<char[]> exact(new char[Bytes.size()]);
      std::copy(Bytes.begin(), Bytes.end(), exact.get());
      TX509Certificate c(kComponent);
      c.SetInputFormat(TConvertType::raw);
      c.SetCrtRaw(std::string(exact.get(), Bytes.size()));
      try {
        c.Decode();
      } catch (const Exception&) {
      }
    };
    // Truncated at every offset, and the outer element re-wrapped around every truncation of
    // its contents so that the inner elements run short too.
    TDerReader outer(der);
    const std::string contents(outer.Next().Contents);
    for (size_t len = 0; len < der.size(); len++) {
      for (const std::string& cut :
           {der.substr(0, len), TDerBuilder().Add(0x30, contents.substr(0, len)).Take()}) {
        if (len >= contents.size() && cut.size() != len) {
          continue;
        }
        TX509Certificate c(kComponent);
        c.SetInputFormat(TConvertType::raw);
        c.SetCrtRaw(cut);
        EXPECT_THROW(c.Decode(), EPalvex) << name << " cut at " << len;
      }
    }
    std::string s = test::PseudoRandomBytes(der.size() * 3, 7);
    for (size_t i = 0; i < der.size(); i++) {
      std::string bad = der;
      bad[i] = static_cast<char>(bad[i] ^ (s[i] | 1));
      attempt(bad);
      bad = der;
      bad[i] = static_cast<char>(0x84);  // a long-form length that claims far too much
      attempt(bad);
      bad = der;
      bad[i] = static_cast<char>(0xFF);
      attempt(bad);
    }
  }
}

// --- The issuer fetch ---

// python3 -m http.server over the certificate folder, on the port the certificates name.
class TServer {
 public:
  explicit TServer(const std::string& Dir, int Port) : FLog(Dir + "/server.log") {
    FPid = fork();
    if (FPid == 0) {
      std::string port = std::to_string(Port);
      FILE* log = freopen(FLog.c_str(), "w", stderr);
      FILE* out = freopen("/dev/null", "w", stdout);
      (void)log;
      (void)out;
      execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
             "--directory", Dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; i++) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(Port));
      bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) {
        return;
      }
      usleep(50000);
    }
    ADD_FAILURE() << "the test HTTP server did not start";
  }
  ~TServer() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  // Request lines the server logged.
  size_t Requests() const {
    size_t n = 0;
    for (const std::string& l : Lines(test::ReadFileBytes(FLog))) {
      n += l.find("\"GET ") != std::string::npos;
    }
    return n;
  }

 private:
  std::string FLog;
  pid_t FPid = -1;
};

TEST(TX509Certificate, IssuerFetch) {
  std::optional<TServer> server(std::in_place, Pki().Dir.Path(), Pki().Port);
  // CheckSignature false: no request at all.
  Load("rsa2048-sha256");
  Load("missing");
  EXPECT_EQ(server->Requests(), 0u);

  // The end entity fetches the intermediate (DER), which fetches the root (PEM).
  TX509Certificate c;
  c.SetCrtFilePath(Pki().Path("rsa2048-sha256.pem"));
  c.Decode();
  EXPECT_EQ(server->Requests(), 2u);
  EXPECT_TRUE(c.IsSignatureValid());
  EXPECT_EQ(c.SignatureMessage(), "The RSA certificate signature is valid");

  TX509Certificate rsa3072;
  rsa3072.SetCrtFilePath(Pki().Path("rsa3072-sha384.pem"));
  rsa3072.Decode();
  EXPECT_TRUE(rsa3072.IsSignatureValid());
  EXPECT_EQ(server->Requests(), 4u);

  TX509Certificate m;
  m.SetCrtFilePath(Pki().Path("missing.pem"));
  try {
    m.Decode();
    ADD_FAILURE() << "no exception";
  } catch (const EPalvex& e) {
    ADD_FAILURE() << e.what();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "HTTP request failed [70]: 404");
  }
  server.reset();

  // A PEM issuer as `openssl pkcs12 -nokeys` prints it: text before the BEGIN line, holding an
  // "M" and an "END" that are not the boundaries.
  test::TTempDir served;
  std::filesystem::copy_file(Pki().Path("int.der"), served.File("int.der"));
  test::WriteFileBytes(served.File("root.pem"),
                       "Bag Attributes\n    friendlyName: My LEGEND root\nsubject=CN = Root\n" +
                           test::ReadFileBytes(Pki().Path("root.pem")));
  server.emplace(served.Path(), Pki().Port);
  TX509Certificate preamble;
  preamble.SetCrtFilePath(Pki().Path("rsa2048-sha256.pem"));
  preamble.Decode();
  EXPECT_TRUE(preamble.IsSignatureValid()) << preamble.SignatureMessage();
  EXPECT_EQ(server->Requests(), 2u);
}

// --- Key files and self-signed certificates, checked by openssl and read back ---

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

std::string FirstLine(const std::string& Path) {
  const std::string text = test::ReadFileBytes(Path);
  return text.substr(0, text.find('\n'));
}

// What a PEM key file holds, read from its DER (OpenSSL takes PKCS#8 under "RSA PRIVATE KEY"
// too, so its acceptance does not show a wrong label): PrivateKeyInfo { 0, AlgorithmIdentifier,
// OCTET STRING }, EncryptedPrivateKeyInfo { { PBES2, ... }, OCTET STRING }, or ECPrivateKey
// { 1, OCTET STRING, [0] curve, [1] key }.
std::string KeyContent(const std::string& Path) {
  const std::vector<std::string> lines = Lines(test::ReadFileBytes(Path));
  std::string body;
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    body += lines[i];
  }
  const std::string der = TConvert::Base64ToChar(body);
  TDerReader r(der);
  TDerReader seq = r.Enter(der::kSequence);
  if (seq.PeekIs(der::kSequence)) {
    TDerReader alg = seq.Enter(der::kSequence);
    seq.Expect(der::kOctetString);
    return seq.Empty() && alg.ReadOid() == "1.2.840.113549.1.5.13" ? "EncryptedPrivateKeyInfo"
                                                                   : "?";
  }
  const int64_t version = seq.ReadSmallInt();
  if (version == 0) {
    seq.Expect(der::kSequence);
    seq.Expect(der::kOctetString);
    return seq.Empty() ? "PrivateKeyInfo" : "?";
  }
  seq.Expect(der::kOctetString);
  seq.Expect(der::Context(0, true));
  seq.Expect(der::Context(1, true));
  return version == 1 && seq.Empty() ? "ECPrivateKey" : "?";
}

unsigned Mode(const std::string& Path) {
  return static_cast<unsigned>(std::filesystem::status(Path).permissions()) & 0777u;
}

TEST(TX509Certificate, GenerateSelfSigned) {
  test::TTempDir dir;
  using A = TSignAlgo;
  using H = TX509HashFunction;
  const struct {
    const char* Name;
    A Algo;
    H Hash;
    int32_t Bits;
    bool Alt, CA;
    const char* Openssl;  // the signature algorithm as `x509 -text` names it
  } kCases[] = {
      {"rsa2048", A::sa_sha256rsa, H::sha256, 2048, false, false, "sha256WithRSAEncryption"},
      {"rsa2048-pss-ca", A::sa_rsapss, H::sha256, 2048, true, true, "rsassaPss"},
      {"rsa3072-ca", A::sa_sha256rsa, H::sha256, 3072, false, true, "sha256WithRSAEncryption"},
      {"rsa4096-pss512", A::sa_rsapss, H::sha512, 4096, true, false, "rsassaPss"},
      {"p256", A::sa_sha256ec, H::sha256, 256, false, false, "ecdsa-with-SHA256"},
      {"p256-ca", A::sa_sha256ec, H::sha256, 256, true, true, "ecdsa-with-SHA256"},
      {"p384", A::sa_sha384ec, H::sha384, 384, true, false, "ecdsa-with-SHA384"},
      {"p521-ca", A::sa_sha512ec, H::sha512, 521, false, true, "ecdsa-with-SHA512"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.Name);
    const std::string key = dir.File(std::string(k.Name) + ".key");
    const std::string cert = dir.File(std::string(k.Name) + ".pem");
    TX509Certificate c(kComponent);
    c.SetsignatureAlgorithm(k.Algo);
    c.SethashFunction(k.Hash);
    c.SetBitSizeEncryptionAlgorithm(k.Bits);
    c.SetSubjectCountryName("ES");
    c.SetSubjectOrganizationName("Kelm Test");
    c.SetSubjectCommonName(k.Name);
    if (k.Alt) {
      c.SetSubjectAltName({std::string(k.Name) + "@example.com"});
    }
    c.SetisCA(k.CA);
    c.SetRootCAPath(dir.File("RootCA") + "/");
    c.SetKeyFilePath(key);
    c.SetCrtFilePath(cert);
    const std::time_t before = std::time(nullptr);
    c.GenerateSelfSigned();

    EXPECT_EQ(Openssl("verify -CAfile " + cert + " " + cert), cert + ": OK\n");
    const std::string text = Openssl("x509 -noout -text -nameopt RFC2253 -in " + cert);
    EXPECT_TRUE(Contains(text, std::string("Signature Algorithm: ") + k.Openssl)) << text;
    EXPECT_TRUE(Contains(text, std::string("Subject: CN=") + k.Name + ",O=Kelm Test,C=ES"));
    EXPECT_EQ(Contains(text, std::string("email:") + k.Name + "@example.com"), k.Alt);
    EXPECT_EQ(Contains(text, "CA:TRUE"), k.CA);
    std::vector<std::string> extensions;
    for (const std::string& l : Lines(text)) {
      if (Contains(l, "X509v3 ") && !Contains(l, "X509v3 extensions")) {
        extensions.push_back(Trim(l.substr(0, l.find(':'))));
      }
    }
    std::vector<std::string> expected;
    if (k.Alt) {
      expected.push_back("X509v3 Subject Alternative Name");
    }
    if (k.CA) {
      expected.push_back("X509v3 Basic Constraints");
    }
    if (k.Alt || k.CA) {
      expected.insert(expected.end(), {"X509v3 Key Usage", "X509v3 Subject Key Identifier"});
      EXPECT_TRUE(Contains(text, k.CA ? "Digital Signature, Certificate Sign, CRL Sign"
                                      : "Digital Signature, Non Repudiation"));
    }
    EXPECT_EQ(extensions, expected);

    // Our decoder: self-signed, a valid signature, valid from now in UTC.
    TX509Certificate d(kComponent);
    d.SetCheckSignature(true);
    d.SetCrtFilePath(cert);
    d.Decode();
    EXPECT_TRUE(d.IsSelfSigned());
    EXPECT_TRUE(d.IsSignatureValid()) << d.SignatureMessage();
    std::tm t{};
    ASSERT_NE(strptime(d.notBefore().c_str(), "%y%m%d%H%M%SZ", &t), nullptr);
    EXPECT_LE(std::abs(static_cast<long>(timegm(&t) - before)), 60L) << d.notBefore();

    // The key file: its label names its content, only its owner reads it, openssl and we load
    // it, and it is the certificate's key.
    EXPECT_EQ(FirstLine(key), "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(KeyContent(key), "PrivateKeyInfo");
    EXPECT_EQ(Mode(key), 0600u);
    EXPECT_TRUE(Contains(Openssl("pkey -check -noout -in " + key), "valid")) << key;
    TX509Certificate r(kComponent);
    r.SetKeyFilePath(key);
    r.SetCrtFilePath(cert);
    r.Decode();
    EXPECT_TRUE(r.PrivateKeyMatchesCertificate());
    if (k.Bits > 521) {
      EXPECT_EQ(Openssl("pkey -pubin -in " + key + ".pub"),
                Openssl("x509 -pubkey -noout -in " + cert));
    } else {
      EXPECT_FALSE(std::filesystem::exists(key + ".pub"));
    }
    EXPECT_EQ(test::ReadFileBytes(dir.File("RootCA/" + std::string(k.Name) + ".crt")),
              test::ReadFileBytes(cert));
  }

  // The common name is required; nothing is written without it.
  TX509Certificate c(kComponent);
  c.SetsignatureAlgorithm(TSignAlgo::sa_sha256ec);
  c.SetBitSizeEncryptionAlgorithm(256);
  c.SetRootCAPath(dir.File("Other") + "/");
  c.SetKeyFilePath(dir.File("none.key"));
  c.SetCrtFilePath(dir.File("none.pem"));
  try {
    c.GenerateSelfSigned();
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "The common name is a mandatory field!");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.key")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("Other")));
}

// The writers' refusals: the code, and an earlier file of the name left as it was.
TEST(TX509Certificate, KeyFileWritersRefuse) {
  test::TTempDir dir;
  const std::string path = dir.File("out.pem");
  test::WriteFileBytes(path, "earlier");
  TX509Certificate c(kComponent);
  TRSAEncSign& rsa = c.RSA();
  std::string dp, dq, qi, p, q;
  rsa.GenerateX509Keys(dp, dq, qi, p, q);
  const std::string n = rsa.modulus(), e = rsa.publicExponent(), d = rsa.privateExponent();
  TECCEncSign& ecc = c.ECC();
  ecc.SetOutputFormat(TConvertType::raw);
  ecc.GenerateKeys();
  const std::string pub = ecc.PublicKey(), priv = ecc.PrivateKey();
  CERTINFSTRUCT rsaInfo;
  rsaInfo.CommonName = "x";
  rsaInfo.keySizeBits = 2048;
  CERTINFSTRUCT rsaSmall = rsaInfo;
  rsaSmall.keySizeBits = 1024;
  CERTINFSTRUCT ecInfo = rsaInfo;
  ecInfo.keySizeBits = 256;
  CERTINFSTRUCT ecOdd = rsaInfo;
  ecOdd.keySizeBits = 255;
  const struct {
    int32_t Code;
    std::function<int32_t()> Write;
  } kCases[] = {
      {-300, [&] { return c.GenerateKeyFile(1024, n, e, d, p, q, dp, dq, qi, path); }},
      {-370, [&] { return c.GenerateKeyFile(2048, n, e, d, p, "", dp, dq, qi, path); }},
      {-928, [&] { return c.GenerateKeyFile(255, pub, priv, path); }},
      {-929, [&] { return c.GenerateKeyFile(256, "", priv, path); }},
      {-320, [&] { return c.GenerateEncryptedKeyFile(2048, n, e, d, p, q, dp, dq, qi, "", path); }},
      {-300,
       [&] { return c.GenerateEncryptedKeyFile(1024, n, e, d, p, q, dp, dq, qi, "pw", path); }},
      {-950, [&] { return c.GenerateEncryptedKeyFile(TECCType::p256, pub, priv, "", path); }},
      {-952, [&] { return c.GenerateEncryptedKeyFile(TECCType::p256, pub, "", "pw", path); }},
      {-953, [&] { return c.GenerateEncryptedKeyFile(TECCType::cc25519, pub, priv, "pw", path); }},
      {-300, [&] { return c.GeneratePublicKeyFile(1024, n, e, path); }},
      {-370, [&] { return c.GeneratePublicKeyFile(2048, n, "", path); }},
      {-370, [&] { return c.GenerateSelfSignedCertificate(rsaInfo, path, n.substr(1), d, e); }},
      {-300, [&] { return c.GenerateSelfSignedCertificate(rsaSmall, path, n, d, e); }},
      {-929, [&] { return c.GenerateSelfSignedCertificate(ecInfo, path, priv, pub.substr(1)); }},
      {-928, [&] { return c.GenerateSelfSignedCertificate(ecOdd, path, priv, pub); }},
  };
  for (size_t i = 0; i < std::size(kCases); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kCases[i].Write(), kCases[i].Code);
    EXPECT_EQ(test::ReadFileBytes(path), "earlier");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// Encrypted key files and the SEC 1 form, read by openssl and by our reader.
TEST(TX509Certificate, KeyFilesReadBack) {
  test::TTempDir dir;
  TX509Certificate c(kComponent);
  TRSAEncSign& rsa = c.RSA();
  std::string dp, dq, qi, p, q;
  rsa.GenerateX509Keys(dp, dq, qi, p, q);
  ASSERT_EQ(
      c.GenerateEncryptedKeyFile(2048, rsa.modulus(), rsa.publicExponent(), rsa.privateExponent(),
                                 p, q, dp, dq, qi, "pw ñ", dir.File("rsa.key")),
      0);
  TECCEncSign& ecc = c.ECC();
  ecc.SetECCType(TECCType::p384);
  ecc.SetOutputFormat(TConvertType::raw);
  ecc.GenerateKeys();
  ASSERT_EQ(c.GenerateEncryptedKeyFile(TECCType::p384, ecc.PublicKey(), ecc.PrivateKey(), "pw ñ",
                                       dir.File("p384.key")),
            0);
  // Outside the ECDSA family the EC writer gives SEC 1, with its curve.
  ASSERT_EQ(c.GenerateKeyFile(384, ecc.PublicKey(), ecc.PrivateKey(), dir.File("sec1.key")), 0);
  const struct {
    const char* File;
    const char* Label;
    const char* Password;
  } kFiles[] = {{"rsa.key", "ENCRYPTED PRIVATE KEY", "pw ñ"},
                {"p384.key", "ENCRYPTED PRIVATE KEY", "pw ñ"},
                {"sec1.key", "EC PRIVATE KEY", ""}};
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.File);
    const std::string path = dir.File(f.File);
    EXPECT_EQ(FirstLine(path), std::string("-----BEGIN ") + f.Label + "-----");
    EXPECT_EQ(KeyContent(path), std::string(f.Label) == "EC PRIVATE KEY"
                                    ? "ECPrivateKey"
                                    : "EncryptedPrivateKeyInfo");
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_TRUE(Contains(
        Openssl("pkey -check -noout -passin 'pass:" + std::string(f.Password) + "' -in " + path),
        "valid"));
    TX509Certificate r(kComponent);
    r.SetPassword(f.Password);
    r.SetKeyFilePath(path);
    if (std::string(f.File) == "rsa.key") {
      EXPECT_EQ(r.RSA().modulus(), rsa.modulus());
      EXPECT_EQ(r.RSA().Prime1(), p);
    } else {
      EXPECT_EQ(r.ECC().PrivateKey(), ecc.PrivateKey());
    }
  }
}

// PKCS#12 from our own writer: openssl and our reader open it with the password.
TEST(TX509Certificate, ExportToPFX) {
  test::TTempDir dir;
  const std::string d = dir.Path();
  ASSERT_EQ(test::ShellOutput(
                "cd " + d + " && openssl genpkey -algorithm RSA -aes256 -pass pass:keypw " +
                "-out rsa.key 2>/dev/null && openssl req -x509 -key rsa.key -passin " +
                "pass:keypw -subj /CN=PfxRsa -days 30 -out rsa.pem 2>/dev/null && openssl " +
                "ecparam -name prime256v1 -genkey -noout -out ec.key && openssl req -x509 " +
                "-key ec.key -subj /CN=PfxEc -days 30 -out ec.pem 2>/dev/null && echo ok"),
            "ok\n");
  const std::string password = "pfx pw ñ";
  for (const char* name : {"rsa", "ec"}) {
    SCOPED_TRACE(name);
    const std::string pfx = dir.File(std::string(name) + ".p12");
    TX509Certificate c(kComponent);
    c.SetPassword(std::string(name) == "rsa" ? "keypw" : "");
    c.SetKeyFilePath(dir.File(std::string(name) + ".key"));
    c.SetCrtFilePath(dir.File(std::string(name) + ".pem"));
    c.ExportToPFX(pfx, password, "/nonexistent/openssl/folder");
    EXPECT_EQ(Mode(pfx), 0600u);
    const std::string info = test::ShellOutput(
        "openssl pkcs12 -info -noout -passin 'pass:" + password + "' -in " + pfx + " 2>&1");
    EXPECT_TRUE(Contains(info, "MAC: sha256, Iteration 100000")) << info;
    EXPECT_TRUE(Contains(info,
                         "PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration "
                         "100000, PRF hmacWithSHA256"));
    EXPECT_TRUE(Contains(info,
                         "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 100000, "
                         "PRF hmacWithSHA256"));
    // The key inside is the certificate's.
    EXPECT_EQ(test::ShellOutput("openssl pkcs12 -nodes -nocerts -passin 'pass:" + password +
                                "' -in " + pfx + " 2>/dev/null | openssl pkey -pubout"),
              Openssl("x509 -pubkey -noout -in " + dir.File(std::string(name) + ".pem")));
    TX509Certificate r(kComponent);
    r.DecodeCertFromPFX(pfx, password);
    r.SetCheckSignature(true);
    TX509Certificate original(kComponent);
    original.SetCrtFilePath(dir.File(std::string(name) + ".pem"));
    original.Decode();
    EXPECT_EQ(r.CrtRaw(), original.CrtRaw());
    EXPECT_TRUE(r.PrivateKeyMatchesCertificate());
  }
  // A key that is not the certificate's: refused, an earlier file kept.
  const std::string target = dir.File("mixed.p12");
  test::WriteFileBytes(target, "earlier");
  TX509Certificate c(kComponent);
  c.SetKeyFilePath(dir.File("ec.key"));
  c.SetCrtFilePath(dir.File("rsa.pem"));
  try {
    c.ExportToPFX(target, password, "");
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "The private key does not match the certificate");
  }
  EXPECT_EQ(test::ReadFileBytes(target), "earlier");
  TX509Certificate missing(kComponent);
  missing.SetKeyFilePath(dir.File("absent.key"));
  try {
    missing.ExportToPFX(target, password, "");
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "The private key file does not exist");
  }
}

}  // namespace
}  // namespace kelm
