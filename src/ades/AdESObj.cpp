/*
 * TAdES keeps one certificate object, FCert, which is never null in this code, and gathers signing
 * material into it from a key file, a PKCS#12 file or a PKCS#11 token. ChooseSigningAlgorithm
 * derives the scheme and digest from the certificate's key and an optional digest override, and
 * the free functions translate that choice between TSignatureMethod, TSignatureAlgorithm and
 * TSignAlgo. The SignWith methods sign with a software key and then verify the result under the
 * certificate's public key before returning it. Token use shares the session fields FPKCS11Obj,
 * FTokenLoggedIn, FTokenReady and FTokenKeyIndex: LoadTokenCertificate selects the certificate and
 * SignOnToken, which calls it first, logs in and signs.
 */
#include "ades/AdESObj.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "ades/XAdESTemplate.h"
#include "asn1/Asn1Core.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/errorlist.h"
#include "pkcs11/PKCS11Obj.h"
#include "pkcs11/TokenCertificates.h"
#include "primitives/MiscObj.h"
#include "pubkey/ECCObj.h"
#include "pubkey/RSAObj.h"
#include "x509/CertChain.h"

namespace kelm {

namespace {

// SHA-256 and every digest not listed here map to sha256.
TX509HashFunction X509HashOf(TDigestAlg Hash) {
  switch (Hash) {
    case TDigestAlg::SHA1:
      return TX509HashFunction::sha1;
    case TDigestAlg::SHA384:
      return TX509HashFunction::sha384;
    case TDigestAlg::SHA512:
      return TX509HashFunction::sha512;
    default:
      return TX509HashFunction::sha256;
  }
}

}  // namespace

// The name is looked up by the enumerator's numeric value, so Value must lie in 0 to 6 and the
// array must follow the enum's order.
std::string SignatureMethodName(TSignatureMethod Value) {
  static const char* const kNames[] = {"rsa-sha1",     "rsa-sha256",   "rsa-sha384",  "rsa-sha512",
                                       "ecdsa-sha256", "ecdsa-sha384", "ecdsa-sha512"};
  return kNames[static_cast<size_t>(Value)];
}

// rsasha256 and any unlisted value take the default; the salt length is always 0 here.
TSignatureAlgorithm SchemeOfMethod(TSignatureMethod Method) {
  switch (Method) {
    case TSignatureMethod::rsasha1:
      return {TSignatureScheme::pkcs1v15, TDigestAlg::SHA1, 0};
    case TSignatureMethod::rsasha384:
      return {TSignatureScheme::pkcs1v15, TDigestAlg::SHA384, 0};
    case TSignatureMethod::rsasha512:
      return {TSignatureScheme::pkcs1v15, TDigestAlg::SHA512, 0};
    case TSignatureMethod::ecdsasha256:
      return {TSignatureScheme::ecdsa, TDigestAlg::SHA256, 0};
    case TSignatureMethod::ecdsasha384:
      return {TSignatureScheme::ecdsa, TDigestAlg::SHA384, 0};
    case TSignatureMethod::ecdsasha512:
      return {TSignatureScheme::ecdsa, TDigestAlg::SHA512, 0};
    default:
      return {TSignatureScheme::pkcs1v15, TDigestAlg::SHA256, 0};
  }
}

// PSS counts as the RSA family, so PSS with SHA-384 gives rsasha384; a scheme with no matching
// method, such as ECDSA with SHA-1, falls back to rsasha256.
TSignatureMethod MethodOfScheme(const TSignatureAlgorithm& Scheme) {
  for (TSignatureMethod m :
       {TSignatureMethod::rsasha1, TSignatureMethod::rsasha256, TSignatureMethod::rsasha384,
        TSignatureMethod::rsasha512, TSignatureMethod::ecdsasha256, TSignatureMethod::ecdsasha384,
        TSignatureMethod::ecdsasha512}) {
    TSignatureAlgorithm a = SchemeOfMethod(m);
    bool rsa = Scheme.Scheme != TSignatureScheme::ecdsa;
    if (a.Hash == Scheme.Hash && (a.Scheme == TSignatureScheme::ecdsa) != rsa) {
      return m;
    }
  }
  return TSignatureMethod::rsasha256;
}

// PSS maps to sa_rsapss whatever the hash.
TSignAlgo SignAlgoOfScheme(const TSignatureAlgorithm& Scheme) {
  if (Scheme.Scheme == TSignatureScheme::pss) {
    return TSignAlgo::sa_rsapss;
  }
  const bool ec = Scheme.Scheme == TSignatureScheme::ecdsa;
  switch (Scheme.Hash) {
    case TDigestAlg::SHA1:
      return ec ? TSignAlgo::sa_sha1ec : TSignAlgo::sa_sha1rsa;
    case TDigestAlg::SHA384:
      return ec ? TSignAlgo::sa_sha384ec : TSignAlgo::sa_sha384rsa;
    case TDigestAlg::SHA512:
      return ec ? TSignAlgo::sa_sha512ec : TSignAlgo::sa_sha512rsa;
    default:
      return ec ? TSignAlgo::sa_sha256ec : TSignAlgo::sa_sha256rsa;
  }
}

TAdES::TAdES() : FCert(std::make_unique<TX509Certificate>()) {}

// Decoding here means an unreadable certificate file makes the constructor throw.
TAdES::TAdES(const std::string& KeyFilePath, const std::string& CertPath)
    : FCert(std::make_unique<TX509Certificate>()) {
  FCert->SetKeyFilePath(KeyFilePath);
  FCert->SetCrtFilePath(CertPath);
  FCert->Decode();
}

// A null certificate is replaced by an empty one, keeping FCert non-null.
TAdES::TAdES(std::unique_ptr<TX509Certificate> Cert)
    : FCert(Cert ? std::move(Cert) : std::make_unique<TX509Certificate>()) {}

// The token is logged out on destruction if a logged-in session is still held.
TAdES::~TAdES() {
  CloseTokenSession();
}

// The password, file paths, PKCS#11 parameters and digest override are kept; only the certificate,
// the callback, the PKCS#12 flag, both chains and the token session are reset.
void TAdES::Recreate() {
  CloseTokenSession();
  FCert = std::make_unique<TX509Certificate>();
  FOnChange = nullptr;
  FIsPKCS12 = false;
  FChain.clear();
  FTokenChain.clear();
}

void TAdES::SetCertificate(std::unique_ptr<TX509Certificate> Value) {
  FCert = Value ? std::move(Value) : std::make_unique<TX509Certificate>();
}

// The password must reach the certificate before the path, because setting the path is what reads
// the key, possibly an encrypted one.
void TAdES::SetKeyFilePath(const std::string& Value) {
  FCert->SetPassword(FPassword);
  FCert->SetKeyFilePath(Value);
  FKeyFilePath = Value;
}

// FCertFilePath is recorded only after Decode succeeds, so a failing file leaves the previous path
// in place.
void TAdES::SetCertFilePath(const std::string& Value) {
  FCert->SetCrtFilePath(Value);
  FCert->SetInputFormat(TConvertType::raw);
  FCert->SetCheckSignature(false);
  FCert->Decode();
  FCertFilePath = Value;
}

void TAdES::SetCertificateDer(const std::string& Der, const std::string& Path) {
  FCert->SetCrtRaw(Der);
  FCert->SetInputFormat(TConvertType::raw);
  FCert->SetCheckSignature(false);
  FCert->Decode();
  FCertFilePath = Path;
}

// The callback fires only on a real change of value.
void TAdES::SetProgress(int32_t Value) {
  if (Value == FProgress) {
    return;
  }
  FProgress = Value;
  if (FOnChange) {
    FOnChange(*this);
  }
}

// An empty optional is accepted and means the digest follows the certificate in
// ChooseSigningAlgorithm.
void TAdES::SetSignatureDigest(std::optional<TDigestMethod> Value) {
  if (Value == TDigestMethod::sha1) {
    throw EPalvex("The signature digest must be SHA-256, SHA-384 or SHA-512");
  }
  FSignatureDigest = Value;
}

// EC is chosen only when both the curve name and the public key are present; otherwise an RSA
// modulus is required, and a SHA-1 certificate hash becomes SHA-256 through the default case. The
// override then replaces the hash, so a P-384 certificate with a SHA-512 override signs ECDSA with
// SHA-512; PSS is used only when allowed and the certificate itself is PSS-signed.
TSignatureAlgorithm TAdES::ChooseSigningAlgorithm(bool AllowPss) const {
  const TX509Certificate& cert = *FCert;
  const bool ec = !cert.ecCurve().empty() && !cert.PublicKey().empty();
  TSignatureAlgorithm a;
  if (ec) {
    switch (cert.ECCType()) {
      case TECCType::p256:
        a.Hash = TDigestAlg::SHA256;
        break;
      case TECCType::p384:
        a.Hash = TDigestAlg::SHA384;
        break;
      case TECCType::p521:
        a.Hash = TDigestAlg::SHA512;
        break;
      default:
        std::string message = "The certificate's key is on the elliptic curve ";
        message += cert.ecCurve();
        message += ", which is not supported; keys on P-256, P-384 and P-521 can sign";
        throw EPalvex(message);
    }
  } else if (cert.PublicKeyModulus().empty()) {
    throw EPalvex("Signature algorithm not supported (" + SignAlgoName(cert.signatureAlgorithm()) +
                  ")");
  } else {
    switch (cert.hashFunction()) {
      case TX509HashFunction::sha384:
        a.Hash = TDigestAlg::SHA384;
        break;
      case TX509HashFunction::sha512:
        a.Hash = TDigestAlg::SHA512;
        break;
      default:
        a.Hash = TDigestAlg::SHA256;
        break;
    }
  }
  if (FSignatureDigest) {
    a.Hash = DigestAlgOf(*FSignatureDigest);
  }
  if (ec) {
    a.Scheme = TSignatureScheme::ecdsa;
  } else if (AllowPss && cert.signatureAlgorithm() == TSignAlgo::sa_rsapss) {
    a.Scheme = TSignatureScheme::pss;
    a.SaltLength = PssSaltLength(a.Hash);
  } else {
    a.Scheme = TSignatureScheme::pkcs1v15;
  }
  return a;
}

int32_t TAdES::PssSaltLength(TDigestAlg Hash) const {
  // The certificate shows the salt its issuer used with its own key. It is kept when it goes with
  // the same hash and fits this key (RFC 8017 §9.1.1: emLen >= hLen + sLen + 2); otherwise, as
  // with OpenSSL's default of the longest salt the issuer's key allows, the salt is as long as the
  // digest (RFC 4055 §3.1).
  const int32_t hLen = static_cast<int32_t>(TDigest(Hash).DigestSize());
  // This is ceil((modBits - 1) / 8): a 2048-bit key gives (2048 + 6) / 8 = 256, so with SHA-256 a
  // certificate salt of 222 fits (32 + 222 + 2 = 256) but 223 does not and yields 32.
  const int32_t emLen = (FCert->BitSizeEncryptionAlgorithm() + 6) / 8;
  const int32_t own = FCert->PSSParam().SaltLen;
  if (own > 0 && X509HashOf(Hash) == FCert->hashFunction() && hLen + own + 2 <= emLen) {
    return own;
  }
  return hLen;
}

void TAdES::RequireSoftwareKey() {
  auto held = [this] {
    return !FCert->RSA().privateExponent().empty() || !FCert->ECC().PrivateKey().empty();
  };
  // A key already loaded, RSA or EC, is used as it is.
  if (held()) {
    return;
  }
  // The key is read through the certificate object's key reader (RSA and EC, PKCS#8 and SEC 1),
  // which leaves the certificate's own public key in place for the match check.
  if (FKeyFilePath.empty()) {
    throw EPalvex("Private key not present");
  }
  FCert->SetPassword(FPassword);
  FCert->SetKeyFilePath(FKeyFilePath);
  // Setting the path is what loads the key, so it is checked again afterwards.
  if (!held()) {
    throw EPalvex("Private key not present");
  }
}

void TAdES::LoadCertAndKeyFromPKCS12(const std::string& FilePath, const std::string& Password) {
  // The flag is set before decoding, so it stays true even when the file fails to decode.
  FIsPKCS12 = true;
  FCert->DecodeCertAndKeyFromPFX(FilePath, Password);
  // The file's other certificates are what its maker chose to send along (openssl pkcs12 -export
  // -certfile, -chain): kept, a root included when the file holds one.
  FChain = ChainCertificates(FCert->CrtRaw(), FCert->Pfx().Certificates, true, true);
}

// The token's chain is added only in token mode, and the path is rebuilt from the candidates on
// each call.
std::vector<std::string> TAdES::SigningChain() const {
  std::vector<std::string> candidates = FChain;
  if (FPKCS11param.isToken) {
    candidates.insert(candidates.end(), FTokenChain.begin(), FTokenChain.end());
  }
  return ChainCertificates(FCert->CrtRaw(), candidates, true, true);
}

std::string TAdES::GetFileMIMEType(const std::string& AfileName) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".pdf", "application/pdf"},
      {".xml", "text/xml"},
      {".txt", "text/plain"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".json", "application/json"},
      {".zip", "application/zip"},
      {".doc", "application/msword"},
      {".xls", "application/vnd.ms-excel"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".csv", "text/csv"},
      {".p7s", "application/pkcs7-signature"},
      {".p7m", "application/pkcs7-mime"},
  };
  // Only the last extension counts, compared after lowercasing: "A.PDF" gives application/pdf,
  // while "x.tar.gz" and a name without extension give application/octet-stream.
  std::string ext = std::filesystem::path(AfileName).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (ext == e) {
      return type;
    }
  }
  return "application/octet-stream";
}

// Positions are 1-based with the tag at position 1; Index receives the position of the first
// content octet. For 30 82 01 23 the length is 0x0123 = 291 and Index is 5; for 30 05 it is 5 and
// Index 3. A position past the buffer, a length form above 0x85 or a value above INT32_MAX throws.
int32_t TAdES::GetASNObjectLength(const std::string& Buffer, int32_t& Index) {
  auto at = [&](size_t Position) -> uint32_t {
    if (Position < 1 || Position > Buffer.size()) {
      throw EPalvex("Unsupported byte length");
    }
    return static_cast<uint8_t>(Buffer[Position - 1]);
  };
  const uint32_t first = at(2);
  if (first < 0x80) {
    Index = 3;
    return static_cast<int32_t>(first);
  }
  size_t from, count;
  switch (first) {
    case 0x80:
    // 0x80 is read like 0x81, taking the next octet as the length.
    case 0x81:
      from = 3, count = 1;
      break;
    case 0x82:
      from = 3, count = 2;
      break;
    case 0x83:
      from = 3, count = 3;
      break;
    case 0x84:
      from = 3, count = 4;
      break;
    case 0x85:
      // The first of five length octets is skipped, as the structure is never that long.
      from = 4, count = 4;
      break;
    default:
      throw EPalvex("Unsupported byte length");
  }
  uint64_t length = 0;
  for (size_t i = 0; i < count; i++) {
    length = (length << 8) | at(from + i);
  }
  if (length > INT32_MAX) {
    throw EPalvex("Unsupported byte length");
  }
  Index = static_cast<int32_t>(from + count);
  return static_cast<int32_t>(length);
}

// The result is the DER length as uppercase hex text: 127 gives "7F", 0 gives "00", and 300 =
// 0x012C gives "82012C". The octet count is at most 8, so it is always one digit after the "8".
std::string TAdES::DerLengthHex(uint64_t Count) {
  static const char* kHex = "0123456789ABCDEF";
  auto hexByte = [](uint8_t b) { return std::string{kHex[b >> 4], kHex[b & 15]}; };
  if (Count < 0x80) {
    return hexByte(static_cast<uint8_t>(Count));
  }
  std::string bytes;
  for (uint64_t v = Count; v != 0; v >>= 8) {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
  }
  std::string out = "8";
  out += std::to_string(bytes.size());
  for (char b : bytes) {
    out += hexByte(static_cast<uint8_t>(b));
  }
  return out;
}

std::string TAdES::ReadFileBytes(const std::string& Path) {
  std::string bytes;
  if (!ReadWholeFile(Path, bytes)) {
    // A read failure gives the same empty result as an empty file.
    return "";
  }
  return bytes;
}

// The method follows the issuer's signature algorithm recorded in the certificate; PSS and any
// other algorithm throw.
void TAdES::ChooseSignatureMethod() {
  switch (FCert->signatureAlgorithm()) {
    case TSignAlgo::sa_sha1rsa:
      FSignatureMethod = TSignatureMethod::rsasha1;
      break;
    case TSignAlgo::sa_sha256rsa:
      FSignatureMethod = TSignatureMethod::rsasha256;
      break;
    case TSignAlgo::sa_sha384rsa:
      FSignatureMethod = TSignatureMethod::rsasha384;
      break;
    case TSignAlgo::sa_sha512rsa:
      FSignatureMethod = TSignatureMethod::rsasha512;
      break;
    case TSignAlgo::sa_sha256ec:
      FSignatureMethod = TSignatureMethod::ecdsasha256;
      break;
    case TSignAlgo::sa_sha384ec:
      FSignatureMethod = TSignatureMethod::ecdsasha384;
      break;
    case TSignAlgo::sa_sha512ec:
      FSignatureMethod = TSignatureMethod::ecdsasha512;
      break;
    default:
      throw EPalvex("Signature algorithm not supported (" +
                    SignAlgoName(FCert->signatureAlgorithm()) + ")");
  }
}

TDigestMethod TAdES::ChooseDigestMethod() {
  // The method is set first, so an unsupported algorithm throws before any digest is returned;
  // SHA-1 certificates give sha1 here even though SetSignatureDigest refuses it.
  ChooseSignatureMethod();
  switch (FCert->signatureAlgorithm()) {
    case TSignAlgo::sa_sha1rsa:
      return TDigestMethod::sha1;
    case TSignAlgo::sa_sha384rsa:
    case TSignAlgo::sa_sha384ec:
      return TDigestMethod::sha384;
    case TSignAlgo::sa_sha512rsa:
    case TSignAlgo::sa_sha512ec:
      return TDigestMethod::sha512;
    default:
      return TDigestMethod::sha256;
  }
}

namespace {

// A little-endian number without its most significant zero octets.
std::string_view TrimmedLE(const std::string& LittleEndian) {
  // An all-zero number yields an empty view; the view points into the argument and must be used
  // within its lifetime.
  size_t n = LittleEndian.size();
  while (n > 0 && LittleEndian[n - 1] == '\0') {
    n--;
  }
  return std::string_view(LittleEndian.data(), n);
}

}  // namespace

bool TAdES::SignerChecksAgainstCertificate(TRSAEncSign& Rsa) {
  // The CRT form checks s^e = m under the key's own n and e before it returns s: when these are
  // the certificate's, that check is the verification under the certificate's key, and the
  // modulus' Montgomery form need not be built again for each signature.
  if (!Rsa.ChecksEachSignature()) {
    return false;
  }
  const std::string& modulus = FCert->PublicKeyModulus();
  const std::string& exponent = FCert->Exponent();
  // The certificate's values are reversed into the component's little-endian order, and trimming
  // makes leading zero octets irrelevant on either side.
  return TrimmedLE(Rsa.modulus()) == TrimmedLE(std::string(modulus.rbegin(), modulus.rend())) &&
         TrimmedLE(Rsa.publicExponent()) ==
             TrimmedLE(std::string(exponent.rbegin(), exponent.rend()));
}

void TAdES::CheckRSASignature(const std::string& Message, const std::string& Signature) {
  // The signature must verify under the certificate's own key: decoding a certificate can replace
  // the component's modulus, so a key file of another certificate would otherwise yield a
  // signature nobody can verify, reported as success.
  if (SignerChecksAgainstCertificate(FCert->RSA())) {
    return;
  }
  const std::string& modulus = FCert->PublicKeyModulus();
  const size_t count = modulus.size();
  // Only the four listed modulus sizes get a key length; any other size gives 0.
  const int32_t bits = count == 128   ? 1024
                       : count == 256 ? 2048
                       : count == 384 ? 3072
                       : count == 512 ? 4096
                                      : 0;
  bool valid = false;
  // Any exception while building or running the check counts as a mismatch.
  try {
    TRSAEncSign check;
    check.SetKeyLength(bits);
    check.SetinputFormat(TConvertType::raw);
    // Base64 output matches the base64 signature that SignWithRSAKey(Message, MethodIndex)
    // produces.
    check.SetoutputFormat(TConvertType::base64);
    check.Setmodulus(std::string(modulus.rbegin(), modulus.rend()));
    check.SetpublicExponent(std::string(FCert->Exponent().rbegin(), FCert->Exponent().rend()));
    check.SetsignType(TRSASignType::spkcs1_5);
    check.SethashFunction(FCert->RSA().hashFunction());
    valid = check.Verify(Message, Signature) == 0;
  } catch (const Exception&) {
    valid = false;
  }
  if (!valid) {
    throw EPalvex("The private key does not belong to the certificate");
  }
}

std::string TAdES::SignWithRSAKey(const std::string& Message, int32_t MethodIndex) {
  // Indexes 1 to 3 choose the hash; any other index keeps the hash the certificate object already
  // has.
  switch (MethodIndex) {
    case 1:
      FCert->SethashFunction(TX509HashFunction::sha256);
      break;
    case 2:
      FCert->SethashFunction(TX509HashFunction::sha384);
      break;
    case 3:
      FCert->SethashFunction(TX509HashFunction::sha512);
      break;
    default:
      break;
  }
  if (FCert->RSA().privateExponent().empty()) {
    throw EPalvex("Private key not present");
  }
  FCert->SetRSASignType(TRSASignType::spkcs1_5);
  FCert->SetUnicode(TUnicode::noUni);
  FCert->SetInputFormat(TConvertType::raw);
  FCert->SetOutputFormat(TConvertType::base64);
  std::string signature = FCert->SignWithRSA(Message);
  CheckRSASignature(Message, signature);
  return signature;
}

std::string TAdES::SignWithRSAKey(const std::string& Message, const TSignatureAlgorithm& Algo) {
  TRSAEncSign& rsa = FCert->RSA();
  if (rsa.privateExponent().empty()) {
    // The message tells a missing key from an EC key held for what is an RSA signature.
    throw EPalvex(FCert->ECC().PrivateKey().empty()
                      ? "Private key not present"
                      : "The private key does not belong to the certificate");
  }
  const int32_t bits = FCert->BitSizeEncryptionAlgorithm();
  // Only 2048, 3072 and 4096-bit keys sign here, although the other checks also accept 1024-bit
  // moduli.
  if (bits != 2048 && bits != 3072 && bits != 4096) {
    throw EPalvex("RSA Key Length not supported");
  }
  const TRSASignType type =
      Algo.Scheme == TSignatureScheme::pss ? TRSASignType::pss : TRSASignType::spkcs1_5;
  const TRSAhashfunction hash = Algo.Hash == TDigestAlg::SHA1     ? TRSAhashfunction::sha1
                                : Algo.Hash == TDigestAlg::SHA384 ? TRSAhashfunction::sha384
                                : Algo.Hash == TDigestAlg::SHA512 ? TRSAhashfunction::sha512
                                                                  : TRSAhashfunction::sha256;
  const int32_t salt = Algo.SaltLength;
  // The same settings are applied to the signer and to the checker, so the verification uses the
  // very scheme, salt and hash of the signature.
  auto configure = [&](TRSAEncSign& R) {
    R.SetsignType(type);
    R.SetpssSaltLen(salt);
    R.SethashFunction(hash);
    R.SetUnicode(TUnicode::noUni);
    R.SetinputFormat(TConvertType::raw);
    R.SetoutputFormat(TConvertType::raw);
  };
  configure(rsa);
  std::string signature = rsa.Sign(Message);
  // The signature must verify under the certificate's own key: a key file that belongs to
  // another certificate would otherwise give a signature nobody can verify, reported as success.
  if (SignerChecksAgainstCertificate(rsa)) {
    return signature;
  }
  bool valid = false;
  try {
    TRSAEncSign check;
    check.SetKeyLength(bits);
    configure(check);
    const std::string& modulus = FCert->PublicKeyModulus();
    check.Setmodulus(std::string(modulus.rbegin(), modulus.rend()));
    check.SetpublicExponent(std::string(FCert->Exponent().rbegin(), FCert->Exponent().rend()));
    valid = check.Verify(Message, signature) == 0;
  } catch (const Exception&) {
    valid = false;
  }
  if (!valid) {
    throw EPalvex("The private key does not belong to the certificate");
  }
  return signature;
}

std::string TAdES::SignWithECKey(const std::string& Message) {
  const TECCType type = FCert->ECC().ECCType();
  // The hash follows the key's curve; an unknown curve gets SHA-256.
  return SignWithECKey(Message, type == TECCType::p384   ? TDigestAlg::SHA384
                                : type == TECCType::p521 ? TDigestAlg::SHA512
                                                         : TDigestAlg::SHA256);
}

std::string TAdES::SignWithECKey(const std::string& Message, TDigestAlg Hash) {
  TECCEncSign& ecc = FCert->ECC();
  if (ecc.PrivateKey().empty()) {
    throw EPalvex(FCert->RSA().privateExponent().empty()
                      ? "Private key not present"
                      : "The private key does not belong to the certificate");
  }
  ecc.SetOutputFormat(TConvertType::raw);
  // A key on another curve than the certificate's (the scalar's length tells) cannot match it.
  const size_t scalar = FCert->ECCType() == TECCType::p256   ? 32
                        : FCert->ECCType() == TECCType::p384 ? 48
                        : FCert->ECCType() == TECCType::p521 ? 66
                                                             : 0;
  // For an unknown curve the scalar is 0, so only the verification below decides.
  if (scalar != 0 && ecc.PrivateKey().size() != scalar) {
    throw EPalvex("The private key does not belong to the certificate");
  }
  const std::string digest = TDigest::Hash(Hash, Message);
  std::string signature = ecc.SignDigest(digest);
  // The signature must verify under the certificate's key: a key file that belongs to another
  // certificate would otherwise give a signature nobody can verify.
  TECCEncSign check(ecc.ECCType());
  check.SetOutputFormat(TConvertType::raw);
  check.SetUnicode(TUnicode::noUni);
  const std::string certKey = FCert->PublicKey();
  bool matches = false;
  try {
    check.SetPublicKey(certKey);
    // An empty certificate key never counts as a match, and the check verifies the same digest
    // that was signed.
    matches = !certKey.empty() && check.VerifyDigest(digest, signature) == 0;
  } catch (const Exception&) {
    matches = false;
  }
  if (!matches) {
    throw EPalvex("The private key does not belong to the certificate");
  }
  return signature;
}

void TAdES::LoadRSAPrivateKey(const std::string& KeyText, TRSAEncSign& Rsa) {
  std::string der;
  // Base64 and hex texts are decoded to DER; any other form is taken as DER already.
  switch (KeyTextForm(KeyText)) {
    case TKeyTextForm::Base64:
      der = TConvert(TConvertType::base64).FormatToChar(KeyText);
      break;
    case TKeyTextForm::Hex:
      der = TConvert::ToCharString(KeyText);
      break;
    default:
      der = KeyText;
      break;
  }
  TASN1 asn;
  asn.ExtractRSAPrivateKey(der);
  // The decoded DER is wiped as soon as the key parts are extracted.
  SecureWipe(der);
  const TRSAPrivateKey& k = asn.RSAKeySet();
  const size_t count = k.modulus.size();
  // The key length comes from the modulus octet count, so a 256-octet modulus gives 2048 bits and
  // any unlisted size throws.
  const int32_t bits = count == 128   ? 1024
                       : count == 256 ? 2048
                       : count == 384 ? 3072
                       : count == 512 ? 4096
                                      : 0;
  if (bits == 0) {
    throw EPalvex("RSA key length not supported: " + std::to_string(count));
  }
  Rsa.SetinputFormat(TConvertType::raw);
  Rsa.SetoutputFormat(TConvertType::hexa);
  Rsa.SetKeyLength(bits);
  Rsa.Setmodulus(k.modulus);
  Rsa.SetpublicExponent(k.publicExponent);
  // The component takes the private exponent on the modulus' length (least significant octet
  // first): a d with a leading zero octet, about one key in 256, is still a key.
  std::string d = k.privateExponent;
  if (d.size() < count) {
    // Zeros appended to a little-endian value sit at the high end: a 255-octet d for a 256-octet
    // modulus becomes 256 octets without changing its value.
    d.append(count - d.size(), '\0');
  }
  Rsa.SetprivateExponent(d);
  SecureWipe(d);
  Rsa.SetPrime1(k.prime1);
  Rsa.SetPrime2(k.prime2);
  Rsa.SetExponent1(k.exponent1);
  Rsa.SetExponent2(k.exponent2);
  Rsa.SetCoefficient(k.coefficient);
}

// The current session is closed first; LoggedIn is ignored when Token is null.
void TAdES::AdoptTokenSession(std::unique_ptr<TPKCS11> Token, bool LoggedIn) {
  CloseTokenSession();
  FPKCS11Obj = std::move(Token);
  FTokenLoggedIn = FPKCS11Obj != nullptr && LoggedIn;
}

void TAdES::MoveTokenSessionTo(TAdES& Other) {
  // Moving to itself would close the session about to be moved, so it returns early.
  if (&Other == this) {
    return;
  }
  // The receiver's own session is logged out before it is replaced.
  Other.CloseTokenSession();
  Other.FPKCS11Obj = std::move(FPKCS11Obj);
  Other.FTokenLoggedIn = std::exchange(FTokenLoggedIn, false);
  Other.FTokenReady = std::exchange(FTokenReady, false);
  Other.FTokenKeyIndex = std::exchange(FTokenKeyIndex, -1);
  Other.FTokenCertID = std::move(FTokenCertID);
  Other.FTokenCertName = std::move(FTokenCertName);
  Other.FTokenChain = std::move(FTokenChain);
  // Moved-from strings and vectors are valid but unspecified, so they are cleared to leave this
  // object without token state.
  FTokenCertID.clear();
  FTokenCertName.clear();
  FTokenChain.clear();
}

void TAdES::CloseTokenSession() {
  // Logout runs only on a logged-in session, and its errors are swallowed so that closing never
  // throws, from the destructor included.
  if (FPKCS11Obj && FTokenLoggedIn) {
    try {
      FPKCS11Obj->Logout();
    } catch (...) {
    }
  }
  // The certificate identifier, name and chain survive the close; only the session state is reset.
  FTokenLoggedIn = false;
  FTokenReady = false;
  FTokenKeyIndex = -1;
  FPKCS11Obj.reset();
}

void TAdES::LoadTokenCertificate(bool Release) {
  if (!FPKCS11param.isToken) {
    return;
  }
  // Once ready, the certificate is not read again unless Release asks for a read followed by a
  // close.
  if (FTokenReady && !Release) {
    return;
  }
  // A session handed over by AdoptTokenSession is used as it is (on its slot, with its login).
  if (FTokenReady || !FPKCS11Obj) {
    CloseTokenSession();
    FPKCS11Obj = std::make_unique<TPKCS11>(FPKCS11param.DLLPath);
    // With slot index 0 no session is opened on a particular slot here.
    if (FPKCS11param.SlotIndex != 0) {
      FPKCS11Obj->OpenSessionOnSlot(FPKCS11param.SlotIndex);
    }
  }
  TPKCS11& token = *FPKCS11Obj;
  try {
    const TTokenCertificateChoice choice{FPKCS11param.CertLabel, FPKCS11param.CertID};
    // Without a label or an identifier the rule looks at the private keys, which a token shows
    // only after the login; the session then stays logged in for the signature.
    if (choice.Label.empty() && choice.Id.empty() && !FPKCS11param.PIN.empty() && !FTokenLoggedIn) {
      token.Login(FPKCS11param.PIN);
      FTokenLoggedIn = true;
    }
    // The login state is passed on, so the listing can include what the token shows only after a
    // login.
    const std::vector<TTokenCertificate> certs = ListTokenCertificates(token, FTokenLoggedIn);
    const TTokenCertificate& chosen = ChooseTokenCertificate(certs, choice);
    token.SetcurrentObjectIndex(chosen.Index);
    FPKCS11param.CertIndex = chosen.Index;
    FTokenCertID = chosen.Id;
    FTokenCertName = DescribeTokenCertificate(chosen);
    // The certificate may have changed, so the cached key index no longer holds.
    FTokenKeyIndex = -1;
    // Cards keep their CA certificates as objects beside the signer's: the path upwards goes with
    // the signature, never unrelated certificates, and no self-signed root, which verifiers take
    // from their own trust store.
    std::vector<std::string> others;
    for (const TTokenCertificate& c : certs) {
      others.push_back(c.Der);
    }
    FTokenChain = ChainCertificates(chosen.Der, others, false, false);
    FCert->SetCrtRaw(chosen.Der);
    FCert->SetInputFormat(TConvertType::raw);
    FCert->SetCheckSignature(false);
    FCert->Decode();
  } catch (...) {
    CloseTokenSession();
    throw;
  }
  FTokenReady = true;
  // After a release FTokenReady is false again; the certificate stays in FCert and FTokenChain,
  // and the next call opens a new session.
  if (Release) {
    CloseTokenSession();
  }
}

std::string TAdES::SignOnToken(const std::string& Data, const TSignatureAlgorithm& Algo,
                               TConvertType Format) {
  // Without the release flag an existing ready session is reused as it is.
  LoadTokenCertificate(false);
  TPKCS11& token = *FPKCS11Obj;
  // The mechanism follows the signer's key and the chosen digest (TTokenKeyInfo), not the issuer's
  // algorithm that the token would read from the certificate.
  TTokenKeyInfo key;
  key.SignatureAlgorithm = SignAlgoOfScheme(Algo);
  key.BitSize = FCert->BitSizeEncryptionAlgorithm();
  key.HashFunction = X509HashOf(Algo.Hash);
  // Salt lengths are cast unsigned for the token; the non-PSS schemes carry 0.
  key.PSSSaltLen = static_cast<uint32_t>(Algo.SaltLength);
  std::string signature;
  try {
    // The key is found by the certificate's CKA_ID once the session is logged in: the login adds
    // the private objects to the list and may move every index, which then stay for the session.
    if (!FTokenLoggedIn) {
      token.Login(FPKCS11param.PIN);
      FTokenLoggedIn = true;
      FTokenKeyIndex = -1;
    }
    if (FTokenKeyIndex < 0) {
      // The index found is cached until the session is closed or a fresh login resets it.
      FTokenKeyIndex = token.PrivateKeyIndexFromID(FTokenCertID);
    }
    if (FTokenKeyIndex < 0) {
      // This refusal is thrown as the general Exception class, not EPalvex.
      throw Exception("The token holds no private key for the certificate " + FTokenCertName);
    }
    token.SetoutputFormat(Format);
    token.SetcurrentObjectIndex(FTokenKeyIndex);
    signature = token.SignWithPrivateKey(Data, key);
  } catch (...) {
    CloseTokenSession();
    throw;
  }
  return signature;
}

}  // namespace kelm
