#include "ades/CAdESObj.h"

#include <ctime>
#include <fstream>
#include <istream>
#include <ostream>

#include "asn1/TimeStamp.h"
#include "core/AtomicFile.h"
#include "core/errorlist.h"
#include "pkcs11/PKCS11Obj.h"
#include "primitives/MiscObj.h"
#include "pubkey/RSAObj.h"

namespace kelm {
namespace {

TDigestAlg CertHash(TX509HashFunction H) {
  switch (H) {
    case TX509HashFunction::sha256:
      return TDigestAlg::SHA256;
    case TX509HashFunction::sha384:
      return TDigestAlg::SHA384;
    case TX509HashFunction::sha512:
      return TDigestAlg::SHA512;
    default:
      throw EPalvex("Hash function not supported!");
  }
}

TRSAhashfunction RsaHash(TDigestAlg H) {
  return H == TDigestAlg::SHA256   ? TRSAhashfunction::sha256
         : H == TDigestAlg::SHA384 ? TRSAhashfunction::sha384
                                   : TRSAhashfunction::sha512;
}

bool IsRsa(TSignAlgo A) {
  return A == TSignAlgo::sa_sha256rsa || A == TSignAlgo::sa_sha384rsa ||
         A == TSignAlgo::sa_sha512rsa;
}

std::string_view StripZeros(std::string_view S) {
  while (!S.empty() && S[0] == '\0') {
    S.remove_prefix(1);
  }
  return S;
}

bool IsEc(TSignAlgo A) {
  return A == TSignAlgo::sa_sha256ec || A == TSignAlgo::sa_sha384ec || A == TSignAlgo::sa_sha512ec;
}

// The signature's family follows the signer's own key, its hash the certificate's hash. The
// certificate's signatureAlgorithm is how its issuer signed it: an EC key under an RSA CA (or the
// reverse) would otherwise be declared with the wrong algorithm, which no verifier accepts
// (RFC 5652 §5.3 signatureAlgorithm identifies the signer's algorithm).
TSignAlgo SigningAlgorithm(const TX509Certificate& Cert) {
  TSignAlgo a = Cert.signatureAlgorithm();
  bool ecKey = !Cert.ecCurve().empty();
  TX509HashFunction h = Cert.hashFunction();
  if (ecKey && (IsRsa(a) || a == TSignAlgo::sa_rsapss)) {
    return h == TX509HashFunction::sha384   ? TSignAlgo::sa_sha384ec
           : h == TX509HashFunction::sha512 ? TSignAlgo::sa_sha512ec
                                            : TSignAlgo::sa_sha256ec;
  }
  if (!ecKey && IsEc(a)) {
    return h == TX509HashFunction::sha384   ? TSignAlgo::sa_sha384rsa
           : h == TX509HashFunction::sha512 ? TSignAlgo::sa_sha512rsa
                                            : TSignAlgo::sa_sha256rsa;
  }
  return a;
}

}  // namespace

TCAdES::TCAdES() = default;
TCAdES::TCAdES(bool ForPAdES) : FForPAdES(ForPAdES) {}
TCAdES::TCAdES(const std::string& KeyFilePath, const std::string& CertPath, bool ForPAdES)
    : TAdES(KeyFilePath, CertPath), FForPAdES(ForPAdES) {}
TCAdES::TCAdES(std::unique_ptr<TX509Certificate> Cert, bool ForPAdES)
    : TAdES(std::move(Cert)), FForPAdES(ForPAdES) {}
TCAdES::~TCAdES() = default;

std::string TCAdES::CertificateBytes() {
  TX509Certificate& cert = Certificate();
  if (!cert.CrtRaw().empty()) {
    return cert.CrtRaw();
  }
  const std::string& s = cert.CrtStr();
  if (s.empty()) {
    throw Exception("HashCertificate: no certificate assigned in CAdES");
  }
  std::string raw;
  if (s[0] == '\x30') {
    raw = s;
  } else if (s[0] == '3') {
    if (s.size() < 2 || s[1] != '0') {
      throw Exception("HashCertificate: inconsistent certificate format in CAdES");
    }
    raw = TConvert::ToCharString(s);
  } else if (s[0] == 'M') {
    TConvert c;
    raw = TConvert::ToCharString(c.Base64ToHexa(s));
  } else {
    throw Exception("HashCertificate: unknown certificate format in CAdES");
  }
  cert.SetCrtRaw(raw);
  return raw;
}

TCmsSigner TCAdES::PrepareSigner() {
  SetProgress(0);
  if (!FCert) {
    throw EPalvex("Certificate not present");
  }
  if (PKCS11Param().isToken) {
    LoadTokenCertificate(false);
  }
  TX509Certificate& cert = Certificate();
  if (cert.SubjectCommonName().empty()) {
    cert.Decode();
  }
  // A PKCS#12 source may leave the decrypted key in the certificate's key components only.
  bool haveKey = !cert.KeyStr().empty() || !cert.RSA().privateExponent().empty() ||
                 !cert.ECC().PrivateKey().empty();
  if (!PKCS11Param().isToken && !haveKey) {
    throw EPalvex("Private key not present");
  }
  TCmsSigner s;
  s.Hash = CertHash(cert.hashFunction());
  SetProgress(10);
  SetProgress(20);
  if (cert.CrtStr().empty()) {
    throw Exception("No certificate loaded");
  }
  SetProgress(30);
  SetProgress(40);
  s.CertDer = CertificateBytes();
  // RFC 5652 §10.2.4: the signer is named by the issuer Name exactly as the certificate encodes it.
  s.IssuerNameDer = cert.IssuerNameDer();
  s.SerialMagnitude = TConvert::ToCharString(cert.serialNumber());
  s.SignatureAlgorithm =
      cms::SignatureAlgorithmId(SigningAlgorithm(cert), s.Hash, cert.PSSParam().SaltLen);
  if (!cert.PolicyInformation().empty()) {
    s.Policies = TConvert::ToCharString(cert.PolicyInformation());
  }
  s.ForPAdES = FForPAdES;
  s.SigningTime = std::time(nullptr);
  if (!FTsaUrl.empty()) {
    // RFC 3161 Appendix A: the imprint is a digest of the signature value octets.
    std::string url = FTsaUrl;
    s.TimeStamp = [url](const std::string& SignatureValue) {
      std::string digest = TDigest::Hash(TDigestAlg::SHA512, SignatureValue);
      return TConvert::Base64ToChar(Pkcs7TimeStamp(digest, url));
    };
  }
  s.Sign = [this](const std::string& Attrs) {
    std::string v = SignAttributes(Attrs);
    SetProgress(70);
    return v;
  };
  return s;
}

std::string TCAdES::SignOnTokenAs(TSignAlgo Algo, const std::string& SignedAttrs) {
  // The mechanism follows the signer's key (SigningAlgorithm), not the issuer's algorithm that the
  // token would read from the certificate. The session is logged out whatever happens.
  if (PKCS11Obj() == nullptr) {
    LoadTokenCertificate(false);
  }
  TPKCS11& token = *PKCS11Obj();
  const TX509Certificate& cert = Certificate();
  TTokenKeyInfo key;
  key.SignatureAlgorithm = Algo;
  key.BitSize = cert.BitSizeEncryptionAlgorithm();
  key.HashFunction = cert.hashFunction();
  key.PSSSaltLen = static_cast<uint32_t>(cert.PSSParam().SaltLen);
  token.Login(PKCS11Param().PIN);
  std::string value;
  try {
    const int32_t index = token.PrivateKeyIndexFromID(token.GetObjectID(PKCS11Param().CertIndex));
    if (index < 0) {
      throw EPalvex("This is not a private key index in PKCS11 DLL [20]!");
    }
    token.SetoutputFormat(TConvertType::hexa);
    token.SetcurrentObjectIndex(index);
    value = TConvert::ToCharString(token.SignWithPrivateKey(SignedAttrs, key));
  } catch (...) {
    try {
      token.Logout();
    } catch (...) {
    }
    throw;
  }
  token.Logout();
  return value;
}

std::string TCAdES::SignAttributes(const std::string& SignedAttrs) {
  TX509Certificate& cert = Certificate();
  TSignAlgo algo = SigningAlgorithm(cert);
  std::string value;
  if (PKCS11Param().isToken) {
    // The token hashes and signs with the key that carries the certificate's CKA_ID.
    value = SignOnTokenAs(algo, SignedAttrs);
  } else if (IsRsa(algo) || algo == TSignAlgo::sa_rsapss) {
    int32_t bits = cert.BitSizeEncryptionAlgorithm();
    if (bits != 2048 && bits != 3072 && bits != 4096) {
      throw EPalvex("RSA Key Length not supported");
    }
    TRSAEncSign own;
    bool fromText = !cert.KeyStr().empty();
    TRSAEncSign& rsa = fromText ? own : cert.RSA();
    if (fromText) {
      own.SetKeyLength(bits);
    }
    if (algo == TSignAlgo::sa_rsapss) {
      rsa.SethashFunction(RsaHash(CertHash(cert.hashFunction())));
      rsa.SetsignType(TRSASignType::pss);
      rsa.SetpssSaltLen(cert.PSSParam().SaltLen);
    } else {
      rsa.SethashFunction(algo == TSignAlgo::sa_sha256rsa   ? TRSAhashfunction::sha256
                          : algo == TSignAlgo::sa_sha384rsa ? TRSAhashfunction::sha384
                                                            : TRSAhashfunction::sha512);
      rsa.SetsignType(TRSASignType::spkcs1_5);
    }
    if (fromText) {
      LoadRSAPrivateKey(cert.KeyStr(), rsa);
    }
    // A key file that belongs to another certificate would give a signature no verifier accepts.
    std::string modulus(rsa.modulus().rbegin(), rsa.modulus().rend());
    if (StripZeros(modulus) != StripZeros(cert.PublicKeyModulus())) {
      throw EPalvex("The private key does not belong to the certificate");
    }
    rsa.SetUnicode(TUnicode::noUni);
    rsa.SetinputFormat(TConvertType::raw);
    rsa.SetoutputFormat(TConvertType::raw);
    value = rsa.Sign(SignedAttrs);
  } else if (IsEc(algo)) {
    LoadECCPrivateKey(cert.KeyStr());  // throws: software EC keys are not supported
  } else {
    throw EPalvex("Unsupported signature algorithm! (" + SignAlgoName(algo) + ")");
  }
  if (IsEc(algo)) {
    return cms::EcdsaSignatureValue(value);
  }
  return value;
}

void TCAdES::GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath,
                               const std::string& AdditionalData) {
  if (FilePath == OutputFilePath || SameFile(FilePath, OutputFilePath)) {
    throw EPalvex("Please select an output file different from input file");
  }
  if (!std::ifstream(FilePath, std::ios::binary)) {
    throw Exception("Cannot open file " + FilePath);
  }
  TCmsSigner s = PrepareSigner();
  cms::SignFile(s, FilePath, OutputFilePath, Packaging() == TPackaging::enveloping, AdditionalData);
  SetProgress(80);
  SetProgress(100);
}

std::string TCAdES::GenerateSignature(std::istream& InStream, std::ostream& OutStream,
                                      const std::string& AdditionalData) {
  TCmsSigner s = PrepareSigner();
  std::string der = cms::SignStream(s, InStream, OutStream, Packaging() == TPackaging::enveloping,
                                    AdditionalData);
  SetProgress(80);
  std::string hex = TConvert::ToHexString(der);
  SetProgress(100);
  return hex;
}

std::string TCAdES::SignDetached(std::string_view Content, std::string_view AdditionalData) {
  TDigest d(PrepareDetached());
  d.Update(Content);
  d.Update(AdditionalData);
  return SignDigest(d.Final());
}

TDigestAlg TCAdES::PrepareDetached() {
  FPrepared = std::make_unique<TCmsSigner>(PrepareSigner());
  return FPrepared->Hash;
}

std::string TCAdES::SignDigest(const std::string& MessageDigest) {
  if (!FPrepared) {
    PrepareDetached();
  }
  TCmsParts p = cms::BuildSignedData(*FPrepared, MessageDigest, false, 0);
  SetProgress(80);
  SetProgress(100);
  return p.Prefix + p.Suffix;
}

}  // namespace kelm
