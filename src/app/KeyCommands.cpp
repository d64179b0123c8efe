#include "app/KeyCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "core/ConstantTime.h"
#include "core/errorlist.h"
#include "x509/X509CSR.h"
#include "x509/X509Obj.h"

namespace kelm::cli {

namespace {

namespace fs = std::filesystem;

// A key lost by a slip of the command line cannot be made again: no command here replaces a file.
constexpr const char* kForceText =
    "\n"
    "An existing file of the output's name is kept and the command fails; --force replaces it\n"
    "(the new file takes its place only when complete). \"--out -\" writes to standard output.\n";

const std::string kKeygenUsage =
    std::string() +
    "Usage:\n"
    "  kelmsign keygen --algorithm rsa-2048|rsa-3072|rsa-4096|p-256|p-384|p-521 --out KEY\n"
    "                  [--encrypt [--password-file FILE | --password-env VAR | --password-stdin]]\n"
    "                  [--force]\n"
    "\n"
    "Makes a new private key and writes it to KEY as PKCS#8 PEM, readable by you only. With\n"
    "--encrypt the key is protected by a password (PBES2, PBKDF2-HMAC-SHA-256, AES-256-CBC);\n"
    "without a password option it is asked twice on the terminal.\n" +
    kForceText;

const std::string kSelfSignedUsage =
    std::string() +
    "Usage:\n"
    "  kelmsign self-signed --key KEY [--password-file FILE | --password-env VAR |\n"
    "                       --password-stdin] --subject DN [--email ADDR]... [--days N] [--ca]\n"
    "                       --out CERT [--force]\n"
    "\n"
    "Writes a self-signed certificate for the key in KEY. DN is an RFC 4514 string over C, ST, L,\n"
    "O, OU and CN, for example \"C=ES,O=Example,CN=Ana\"; each --email adds an alternative name.\n"
    "The certificate is valid for N days (default one year); --ca makes it a certificate\n"
    "authority that `kelmsign issue` can issue under. The password option carries the key\n"
    "file's password; an encrypted key without one asks on the terminal.\n" +
    kForceText;

const std::string kRequestUsage =
    std::string() +
    "Usage:\n"
    "  kelmsign request --key KEY [--password-file FILE | --password-env VAR | --password-stdin]\n"
    "                   --subject DN [--email ADDR]... --out REQ [--force]\n"
    "\n"
    "Writes a PKCS#10 certificate request for the key in KEY, signed by it. DN and --email are\n"
    "those of self-signed.\n" +
    kForceText;

const std::string kIssueUsage =
    std::string() +
    "Usage:\n"
    "  kelmsign issue --ca-cert CERT --ca-key KEY [--password-file FILE | --password-env VAR |\n"
    "                 --password-stdin] --request REQ [--days N] --out CERT [--force]\n"
    "\n"
    "Issues a certificate for the request REQ under the certificate authority CERT and its key\n"
    "KEY, valid for N days (default one year), and writes it to CERT. The password option carries\n"
    "the authority key's password.\n" +
    kForceText;

const char kEncryptedKeyLine[] = "-----BEGIN ENCRYPTED PRIVATE KEY-----";

struct TAlgorithm {
  const char* Name;
  bool Ec;
  int32_t Bits;
  TECCType Curve;
};

const TAlgorithm kAlgorithms[] = {
    {"rsa-2048", false, 2048, TECCType::notSupported},
    {"rsa-3072", false, 3072, TECCType::notSupported},
    {"rsa-4096", false, 4096, TECCType::notSupported},
    {"p-256", true, 256, TECCType::p256},
    {"p-384", true, 384, TECCType::p384},
    {"p-521", true, 521, TECCType::p521},
};

std::vector<std::string> WithSecretOptions(std::vector<std::string> Valued) {
  Valued.insert(Valued.end(), kSecretOptions.begin(), kSecretOptions.end());
  return Valued;
}

bool HasSecretOption(const TOptions& Options) {
  return Options.Has("--password-file") || Options.Has("--password-env") ||
         Options.Has("--password-stdin");
}

// The password of a key file: the password option, else a question on the terminal when the
// file is encrypted, else none.
TSecret KeyPassword(const TOptions& Options, const std::string& KeyPath) {
  if (std::optional<TSecret> given = ReadSecret(Options)) {
    return *given;
  }
  std::ifstream in(KeyPath, std::ios::binary);
  std::string first;
  std::getline(in, first);
  if (!first.empty() && first.back() == '\r') {
    first.pop_back();
  }
  if (first != kEncryptedKeyLine) {
    return TSecret();
  }
  if (!isatty(STDIN_FILENO)) {
    throw Exception("The key file " + KeyPath +
                    " is encrypted: give its password with --password-file, --password-env or "
                    "--password-stdin");
  }
  return AskHidden("Password for " + KeyPath);
}

int32_t Days(const TOptions& Options) {
  if (!Options.Has("--days")) {
    return 0;
  }
  const std::string v = Options.Get("--days");
  int32_t days = 0;
  bool ok = !v.empty() && v.size() <= 5;
  for (char c : v) {
    ok = ok && std::isdigit(static_cast<unsigned char>(c));
    days = days * 10 + (c - '0');
  }
  // A hundred years: RFC 5280 §4.1.2.5 dates go to 9999, but no test certificate needs more.
  if (!ok || days < 1 || days > 36500) {
    throw TUsageError{"invalid value for --days: " + v + " (1 to 36500)"};
  }
  return days;
}

std::vector<std::string> Emails(const TOptions& Options) {
  std::vector<std::string> emails = Options.GetAll("--email");
  for (const std::string& e : emails) {
    // An rfc822Name is an IA5String (RFC 5280 §4.2.1.6): ASCII, local part @ domain.
    const size_t at = e.find('@');
    bool ok = at != std::string::npos && at > 0 && at + 1 < e.size();
    for (char c : e) {
      ok = ok && c > 0x20 && c < 0x7F;
    }
    if (!ok) {
      throw TUsageError{"invalid e-mail address: " + e};
    }
  }
  return emails;
}

// Loads the key file into C; the key's kind and size, or Exception when there is none this
// program can use.
TAlgorithm LoadKey(TX509Certificate& C, const std::string& Path, const std::string& Password) {
  std::error_code ec;
  if (!fs::is_regular_file(Path, ec)) {
    throw EPalvex("The private key file does not exist");
  }
  C.SetPassword(Password);
  if (Password.empty()) {
    C.SetKeyFilePath(Path);
  } else {
    // A wrong password shows only as a padding or structure failure of what it decrypts.
    try {
      C.SetKeyFilePath(Path);
    } catch (const Exception& e) {
      throw Exception("Cannot decrypt the key file " + Path + ": wrong password or damaged file (" +
                      e.what() + ")");
    }
  }
  const char* unsupported =
      "Unsupported key: RSA keys of 2048, 3072 or 4096 bits and EC keys on P-256, P-384 or P-521 "
      "are supported";
  if (!C.ECC().PrivateKey().empty()) {
    for (const TAlgorithm& a : kAlgorithms) {
      if (a.Ec && a.Curve == C.ECC().ECCType()) {
        return a;
      }
    }
    throw Exception(unsupported);
  }
  if (C.RSA().privateExponent().empty()) {
    throw Exception("This is not a private key file");
  }
  for (const TAlgorithm& a : kAlgorithms) {
    if (!a.Ec && a.Bits == C.RSA().KeyLengthNum()) {
      return a;
    }
  }
  throw Exception(unsupported);
}

std::string Trim(const std::string& S) {
  const size_t a = S.find_first_not_of(' ');
  if (a == std::string::npos) {
    return std::string();
  }
  return S.substr(a, S.find_last_not_of(' ') - a + 1);
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return C >= 'a' && C <= 'f' ? C - 'a' + 10 : -1;
}

// One attribute value of an RFC 4514 string (§2.4, §3): escapes undone, unescaped spaces at
// either end dropped.
std::string Unescape(const std::string& Raw, const std::string& Dn) {
  const TUsageError malformed{"malformed --subject: " + Dn};
  size_t from = Raw.find_first_not_of(' ');
  if (from == std::string::npos) {
    return std::string();
  }
  size_t to = Raw.size();
  while (to > from && Raw[to - 1] == ' ' && !(to >= 2 && Raw[to - 2] == '\\')) {
    to--;
  }
  std::string out;
  for (size_t i = from; i < to; i++) {
    const char c = Raw[i];
    if (c == '+') {
      throw TUsageError{"multi-valued RDNs are not supported in --subject: " + Dn};
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= to) {
      throw malformed;
    }
    const char n = Raw[i + 1];
    if (i + 2 < to && HexValue(n) >= 0 && HexValue(Raw[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(n) * 16 + HexValue(Raw[i + 2]));
      i += 2;
    } else if (std::string_view(",+\"\\<>;= #").find(n) != std::string_view::npos) {
      out += n;
      i += 1;
    } else {
      throw malformed;
    }
  }
  return out;
}

// The RDNs of an RFC 4514 string, split at the commas that are not escaped.
std::vector<std::string> SplitRdns(const std::string& Dn) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < Dn.size(); i++) {
    if (Dn[i] == '\\' && i + 1 < Dn.size()) {
      parts.back() += Dn.substr(i, 2);
      i++;
    } else if (Dn[i] == ',') {
      parts.emplace_back();
    } else {
      parts.back() += Dn[i];
    }
  }
  return parts;
}

// Where a command writes: the file --out names, or with "--out -" a scratch file copied to
// standard output once complete (the line saying it is done then goes to standard error). An
// existing file is replaced only with --force: one that exists now is refused before any work
// (an RSA-4096 key takes seconds), and one that appears meanwhile at the final rename.
class TOutput {
 public:
  explicit TOutput(const TOptions& Options) : FName(Options.Required("--out")) {
    if (FName == kStandardStream) {
      FScratch.emplace(".pem");
      return;
    }
    if (Options.Has("--force")) {
      return;
    }
    struct stat st {};
    if (lstat(FName.c_str(), &st) == 0) {
      throw EFileExists(FName);
    }
    FReplace = TReplace::Refuse;
  }
  // The path the writers are given.
  const std::string& Path() const { return FScratch ? FScratch->Path() : FName; }
  // The output in messages.
  std::string Name() const { return FScratch ? "standard output" : FName; }
  TReplace Replace() const { return FReplace; }
  // Ends the progress bar, copies a scratch file out and says Done.
  void Finish(TProgressBar& Bar, const std::string& Done) const {
    Bar.Finish();
    if (FScratch) {
      FScratch->DrainToStdout();
      std::cerr << Done << " standard output\n";
    } else {
      std::cout << Done << " " << FName << "\n";
    }
  }

 private:
  std::string FName;
  std::optional<TScratchFile> FScratch;
  TReplace FReplace = TReplace::Allow;
};

// Runs a command whose refusal to replace a file names the option that overrides it.
template <int (*Run)(const std::vector<std::string>&)>
int KeepingFiles(const std::vector<std::string>& Args) {
  try {
    return Run(Args);
  } catch (const EFileExists& e) {
    throw Exception(e.Target() + " exists; add --force to replace it");
  }
}

int Keygen(const std::vector<std::string>& Args) {
  TOptions options(Args, WithSecretOptions({"--algorithm", "--out"}),
                   {"--encrypt", "--password-stdin", "--force"});
  const std::string name = options.Required("--algorithm");
  bool known = false;
  for (const TAlgorithm& a : kAlgorithms) {
    known = known || name == a.Name;
  }
  if (!known) {
    throw TUsageError{"invalid value for --algorithm: " + name};
  }
  const TOutput out(options);
  std::optional<TSecret> password;
  if (!options.Has("--encrypt")) {
    if (HasSecretOption(options)) {
      throw TUsageError{"a password option needs --encrypt"};
    }
  } else {
    password = ReadSecret(options);
    if (!password) {
      if (!isatty(STDIN_FILENO)) {
        throw TUsageError{"--encrypt needs a password option when no terminal is at hand"};
      }
      password = AskHidden("New password for " + out.Name());
      const TSecret again = AskHidden("The same password again");
      if (!CtEqual(password->Str(), again.Str())) {
        throw Exception("The passwords do not match");
      }
    }
    if (password->empty()) {
      throw Exception("The password is empty");
    }
  }
  TProgressBar bar;
  bar.Show(0);
  WriteNewKey(name, out.Path(), password, out.Replace());
  bar.Show(100);
  out.Finish(bar, "Key written to");
  return 0;
}

int SelfSigned(const std::vector<std::string>& Args) {
  TOptions options(Args, WithSecretOptions({"--key", "--subject", "--days", "--out"}),
                   {"--ca", "--password-stdin", "--force"}, {"--email"});
  const std::string key = options.Required("--key");
  CERTINFSTRUCT subject = ParseSubject(options.Required("--subject"));
  subject.ValidityDays = Days(options);
  subject.CA = options.Has("--ca");
  const std::vector<std::string> emails = Emails(options);
  const TOutput out(options);
  const TSecret password = KeyPassword(options, key);
  TProgressBar bar;
  bar.Show(0);
  WriteSelfSigned(key, password, subject, emails, out.Path(), out.Replace());
  bar.Show(100);
  out.Finish(bar, "Certificate written to");
  return 0;
}

int Request(const std::vector<std::string>& Args) {
  TOptions options(Args, WithSecretOptions({"--key", "--subject", "--out"}),
                   {"--password-stdin", "--force"}, {"--email"});
  const std::string key = options.Required("--key");
  const CERTINFSTRUCT subject = ParseSubject(options.Required("--subject"));
  const std::vector<std::string> emails = Emails(options);
  const TOutput out(options);
  TSecret password = KeyPassword(options, key);
  TProgressBar bar;
  bar.Show(0);
  TX509CSR request;
  {
    const TAlgorithm a = LoadKey(request, key, password);
    password.Wipe();
    request.SetsignatureAlgorithm(a.Ec ? TSignAlgo::sa_sha256ec : TSignAlgo::sa_sha256rsa);
    request.SetSubjectCountryName(subject.CountryName);
    request.SetSubjectStateName(subject.StateName);
    request.SetSubjectLocalityName(subject.LocalityName);
    request.SetSubjectOrganizationName(subject.OrganizationName);
    request.SetSubjectOrganizationalUnitName(subject.OrganizationUnitName);
    request.SetSubjectCommonName(subject.CommonName);
    request.SetSubjectAltName(emails);
    request.SetReplaceFiles(out.Replace() == TReplace::Allow);
    request.SetCsrFilePath(out.Path());
    request.WriteRequest();
  }
  bar.Show(100);
  out.Finish(bar, "Request written to");
  return 0;
}

int Issue(const std::vector<std::string>& Args) {
  TOptions options(Args,
                   WithSecretOptions({"--ca-cert", "--ca-key", "--request", "--days", "--out"}),
                   {"--password-stdin", "--force"});
  const std::string caCert = options.Required("--ca-cert");
  const std::string caKey = options.Required("--ca-key");
  const std::string request = options.Required("--request");
  const int32_t days = Days(options);
  const TOutput out(options);
  std::error_code ec;
  if (!fs::is_regular_file(caCert, ec)) {
    throw EPalvex("The certificate file does not exist");
  }
  if (!fs::is_regular_file(request, ec)) {
    throw Exception("The request file does not exist");
  }
  TSecret password = KeyPassword(options, caKey);
  TProgressBar bar;
  bar.Show(0);
  TX509Certificate ca(TX509Certificate::TComponentForm{});
  ca.SetCrtFilePath(caCert);
  LoadKey(ca, caKey, password);
  password.Wipe();
  ca.SetValidityDays(days);
  ca.SetReplaceFiles(out.Replace() == TReplace::Allow);
  ca.SignCSR(request, out.Path());
  bar.Show(100);
  out.Finish(bar, "Certificate written to");
  return 0;
}

}  // namespace

CERTINFSTRUCT ParseSubject(const std::string& Dn) {
  CERTINFSTRUCT info;
  std::set<std::string> seen;
  for (const std::string& rdn : SplitRdns(Dn)) {
    size_t eq = std::string::npos;
    for (size_t i = 0; i < rdn.size(); i++) {
      if (rdn[i] == '\\') {
        i++;
      } else if (rdn[i] == '=') {
        eq = i;
        break;
      }
    }
    if (eq == std::string::npos) {
      throw TUsageError{"malformed --subject: " + Dn};
    }
    std::string type = Trim(rdn.substr(0, eq));
    for (char& c : type) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string value = Unescape(rdn.substr(eq + 1), Dn);
    std::string* field = type == "C"    ? &info.CountryName
                         : type == "ST" ? &info.StateName
                         : type == "L"  ? &info.LocalityName
                         : type == "O"  ? &info.OrganizationName
                         : type == "OU" ? &info.OrganizationUnitName
                         : type == "CN" ? &info.CommonName
                                        : nullptr;
    if (field == nullptr) {
      throw TUsageError{"unsupported attribute in --subject: " + type +
                        " (C, ST, L, O, OU and CN are written)"};
    }
    if (!seen.insert(type).second) {
      throw TUsageError{"attribute given twice in --subject: " + type};
    }
    if (value.empty()) {
      throw TUsageError{"empty value for " + type + " in --subject"};
    }
    *field = value;
  }
  if (!info.CountryName.empty() && info.CountryName.size() != 2) {
    throw TUsageError{"The country name must have only two characters"};
  }
  if (info.CommonName.empty()) {
    throw TUsageError{"The common name is a mandatory field!"};
  }
  return info;
}

void WriteNewKey(const std::string& Algorithm, const std::string& Path,
                 const std::optional<TSecret>& Password, TReplace Replace) {
  const TAlgorithm* a = nullptr;
  for (const TAlgorithm& k : kAlgorithms) {
    if (Algorithm == k.Name) {
      a = &k;
    }
  }
  if (a == nullptr) {
    throw Exception("Unknown key algorithm: " + Algorithm);
  }
  TX509Certificate c(TX509Certificate::TComponentForm{});
  c.SetReplaceFiles(Replace == TReplace::Allow);
  int32_t rc = 0;
  if (a->Ec) {
    // The ECDSA family writes PKCS#8 (a SEC 1 key would be written otherwise).
    c.SetsignatureAlgorithm(TSignAlgo::sa_sha256ec);
    TECCEncSign& ecc = c.ECC();
    ecc.SetECCType(a->Curve);
    ecc.SetOutputFormat(TConvertType::raw);
    ecc.GenerateKeys();
    rc = Password ? c.GenerateEncryptedKeyFile(a->Curve, ecc.PublicKey(), ecc.PrivateKey(),
                                               *Password, Path)
                  : c.GenerateKeyFile(a->Bits, ecc.PublicKey(), ecc.PrivateKey(), Path);
  } else {
    TRSAEncSign& rsa = c.RSA();
    rsa.SetKeyLength(a->Bits);
    std::string dp, dq, qinv, p, q;
    rsa.GenerateX509Keys(dp, dq, qinv, p, q);
    rc = Password ? c.GenerateEncryptedKeyFile(a->Bits, rsa.modulus(), rsa.publicExponent(),
                                               rsa.privateExponent(), p, q, dp, dq, qinv, *Password,
                                               Path)
                  : c.GenerateKeyFile(a->Bits, rsa.modulus(), rsa.publicExponent(),
                                      rsa.privateExponent(), p, q, dp, dq, qinv, Path);
    for (std::string* s : {&dp, &dq, &qinv, &p, &q}) {
      SecureWipe(*s);
    }
  }
  if (rc != 0) {
    throw EPalvex("The key file was not written, error number " + std::to_string(rc));
  }
}

void WriteSelfSigned(const std::string& KeyPath, const std::string& Password, CERTINFSTRUCT Subject,
                     const std::vector<std::string>& Emails, const std::string& CertPath,
                     TReplace Replace) {
  TX509Certificate c(TX509Certificate::TComponentForm{});
  c.SetReplaceFiles(Replace == TReplace::Allow);
  const TAlgorithm a = LoadKey(c, KeyPath, Password);
  Subject.AlternativeNames = &Emails;
  Subject.keySizeBits = a.Bits;
  int32_t rc = 0;
  if (a.Ec) {
    Subject.algOpt = TSignFamily::ecdsa;
    TECCEncSign& ecc = c.ECC();
    ecc.SetOutputFormat(TConvertType::raw);
    const std::string point = ecc.GeneratePublicKey();
    rc = c.GenerateSelfSignedCertificate(Subject, CertPath, ecc.PrivateKey(), point);
  } else {
    Subject.algOpt = TSignFamily::rsaPkcs1;
    const TRSAEncSign& rsa = c.RSA();
    rc = c.GenerateSelfSignedCertificate(Subject, CertPath, rsa.modulus(), rsa.privateExponent(),
                                         rsa.publicExponent());
  }
  if (rc != 0) {
    throw EPalvex("Fail to generate self signed certificate, error number " + std::to_string(rc));
  }
}

const TCommand kKeygenCommand = {"keygen", kKeygenUsage.c_str(), KeepingFiles<Keygen>};
const TCommand kSelfSignedCommand = {"self-signed", kSelfSignedUsage.c_str(),
                                     KeepingFiles<SelfSigned>};
const TCommand kRequestCommand = {"request", kRequestUsage.c_str(), KeepingFiles<Request>};
const TCommand kIssueCommand = {"issue", kIssueUsage.c_str(), KeepingFiles<Issue>};

}  // namespace kelm::cli
