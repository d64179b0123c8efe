// TX509Certificate: new key files and self-signed certificates.
#include "x509/X509Obj.h"

#include <ctime>
#include <filesystem>
#include <functional>

#include "asn1/Asn1Core.h"
#include "core/AtomicFile.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/errorlist.h"
#include "x509/X509Detail.h"

namespace kelm {

using x509_detail::RsaKey;

namespace {

// A self-signed certificate (RFC 5280 §4.1) of Info over Spki, signed by Sign with AlgorithmId.
std::string SelfSignedPem(const CERTINFSTRUCT& Info, const std::string& Spki,
                          const std::string& AlgorithmId,
                          const std::function<std::string(const std::string&)>& Sign) {
  // The same encoded Name is placed below as both issuer and subject, which is what makes the
  // certificate self-signed.
  const std::string name = BuildName(Info);
  TDerBuilder tbs;
  tbs.Sequence([&](TDerBuilder& t) {
    // Version is [0] EXPLICIT INTEGER 2, the RFC 5280 encoding of v3, which the extensions at the
    // end of the structure require.
    t.Nest(der::Context(0, true), [](TDerBuilder& v) { v.AddSmallInt(2); });
    t.AddUnsigned(NewSerialNumber());
    // The algorithm inside the signed part must equal the outer one; both come from the same
    // AlgorithmId string, which is also handed to SignedStructure below.
    t.AddRaw(AlgorithmId).AddRaw(name);
    // Validity starts at the current clock time and spans Info.ValidityDays.
    t.AddRaw(BuildValidity(std::time(nullptr), Info.ValidityDays));
    // RFC 5280 fixes this order: subject, subjectPublicKeyInfo, then the extensions, which are
    // derived from both Info and Spki.
    t.AddRaw(name).AddRaw(Spki).AddRaw(SelfSignedExtensions(Info, Spki));
  });
  // Sign receives exactly the DER of the to-be-signed SEQUENCE, and those same bytes are wrapped
  // with the algorithm and the signature; any change to tbs between the two would break the
  // signature.
  const std::string der = SignedStructure(tbs.Bytes(), AlgorithmId, Sign(tbs.Bytes()));
  return ToPem("CERTIFICATE", der);
}

// The scheme of an RSA certificate: PKCS#1 v1.5 with SHA-256, or PSS with the record's hash
// (SHA-256 unless a SHA-2 hash is named) and salt length.
void RsaScheme(const CERTINFSTRUCT& Info, TX509HashFunction& Hash, int32_t& SaltLen) {
  // Defaults cover PKCS#1 v1.5: SHA-256 and salt 0, whatever hash the record names. A record
  // asking for SHA-512 without PSS still signs with SHA-256.
  Hash = TX509HashFunction::sha256;
  SaltLen = 0;
  if (Info.algOpt == TSignFamily::rsaPss) {
    // Only SHA-384 and SHA-512 override the default; a PSS record naming any other hash gets
    // SHA-256.
    if (Info.hshfct == TX509HashFunction::sha384 || Info.hshfct == TX509HashFunction::sha512) {
      Hash = Info.hshfct;
    }
    SaltLen = PssSaltLength(Info.saltLen);
  }
}

// A common name as a file name in RootCAPath: separators, control characters and a leading dot
// become "_", so that the copy stays in that folder and is not hidden.
std::string FileNameOf(std::string Name) {
  // Example: "../ca" becomes "_._ca". The leading dot and the slash are replaced and the second
  // dot is kept; characters such as ":" or spaces pass through unchanged.
  for (size_t i = 0; i < Name.size(); i++) {
    const uint8_t c = static_cast<uint8_t>(Name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || (i == 0 && c == '.')) {
      Name[i] = '_';
    }
  }
  return Name;
}

// Writes what a writer built when its code is 0 and passes the code on; the text is wiped
// however the write ends (it may hold a private key).
int32_t WriteBuilt(int32_t Code, const std::string& Path, std::string& Pem, TFileAccess Access,
                   TReplace Replace) {
  try {
    // A nonzero code means the writer refused. Nothing is written, and the code is returned to the
    // caller unchanged.
    if (Code == 0) {
      AtomicWriteFile(Path, Pem, Access, Replace);
    }
  } catch (...) {
    SecureWipe(Pem);
    throw;
  }
  // The text is wiped on success as well, so the caller's Pem must not be used after this call,
  // whether or not a file was written.
  SecureWipe(Pem);
  return Code;
}

}  // namespace

CERTINFSTRUCT TX509Certificate::CertificateInformation() const {
  CERTINFSTRUCT info;
  info.CountryName = FSubjectCountryName;
  info.StateName = FSubjectStateName;
  info.LocalityName = FSubjectLocalityName;
  info.OrganizationName = FSubjectOrganizationName;
  info.OrganizationUnitName = FSubjectOrganizationalUnitName;
  info.CommonName = FSubjectCommonName;
  // AlternativeNames points into this object's FExt. The returned record is valid only while this
  // object lives, and it sees the names as they are when it is read.
  info.AlternativeNames = &FExt.SubjectAltName;
  info.keySizeBits = FBitSizeEncryptionAlgorithm;
  info.algOpt = FFamily;
  info.hshfct = FhashFunction;
  info.saltLen = FPSSParam.SaltLen;
  info.CA = FExt.isCA;
  info.ValidityDays = FValidityDays;
  return info;
}

void TX509Certificate::GenerateSelfSigned(const std::string& kfp) {
  // The key path is stored before generation, so it stays set even if generation then throws.
  FKeyFilePath = kfp;
  GenerateSelfSigned();
}

void TX509Certificate::GenerateSelfSigned() {
  if (FKeyFilePath.empty()) {
    throw EPalvex("The private key file path is empty!");
  }
  if (FCrtFilePath.empty()) {
    throw EPalvex("The certificate file path is empty!");
  }
  // Only zero is refused here; other sizes are checked per family below.
  if (FBitSizeEncryptionAlgorithm == 0) {
    throw EPalvex("The bit size encryption algorithm cannot be zero!");
  }
  if (FSubjectCommonName.empty()) {
    throw EPalvex("The common name is a mandatory field!");
  }
  const CERTINFSTRUCT info = CertificateInformation();
  // Every file is built before the first one is written: a refusal leaves nothing behind.
  std::string keyPem, publicPem, certPem;
  int32_t rc = 0;
  if (FFamily == TSignFamily::ecdsa) {
    // Curve choice: 521 gives P-521 and 256 gives P-256; any other value, 384 or for example 2048,
    // gives P-384. SelfSignedCertificatePem accepts only 256, 384 or 521 in info.keySizeBits, so a
    // size like 2048 ends in the exception below with nothing written.
    FEcc->SetECCType(FBitSizeEncryptionAlgorithm == 521   ? TECCType::p521
                     : FBitSizeEncryptionAlgorithm == 256 ? TECCType::p256
                                                          : TECCType::p384);
    // Raw output makes PublicKey() and PrivateKey() plain octet strings, the form whose lengths
    // SelfSignedCertificatePem checks.
    FEcc->SetOutputFormat(TConvertType::raw);
    FEcc->GenerateKeys();
    rc = EcPrivateKeyPem(info.keySizeBits, FEcc->PublicKey(), FEcc->PrivateKey(), true, keyPem);
    if (rc == 0) {
      rc = SelfSignedCertificatePem(info, FEcc->PrivateKey(), FEcc->PublicKey(), certPem);
    }
  } else {
    const int32_t bits = FBitSizeEncryptionAlgorithm;
    // A size of 1024 passes here and a key is generated. SelfSignedCertificatePem then refuses
    // sizes under 2048, so the request ends in the exception below before any file is written.
    if (bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096) {
      throw Exception("RSA key size not supported");
    }
    FRsa->SetKeyLength(bits);
    std::string dp, dq, qinv, p, q;
    // The CRT values come back in these locals; they are copied into key and wiped right after.
    FRsa->GenerateX509Keys(dp, dq, qinv, p, q);
    TRSAPrivateKey key = RsaKey(FRsa->modulus(), FRsa->publicExponent(), FRsa->privateExponent(), p,
                                q, dp, dq, qinv);
    for (std::string* v : {&dp, &dq, &qinv, &p, &q}) {
      SecureWipe(*v);
    }
    // No password pointer is passed here, whereas GenerateEncryptedKeyFile passes one.
    rc = RsaPrivateKeyPem(info.keySizeBits, key, nullptr, keyPem);
    key.Wipe();
    if (rc == 0) {
      // Only the RSA branch fills publicPem. For ECDSA it stays empty, and no ".pub" file is
      // written.
      rc = RsaPublicKeyPem(info.keySizeBits, FRsa->modulus(), FRsa->publicExponent(), publicPem);
    }
    if (rc == 0) {
      // Passing FRsa's own modulus and private exponent makes SelfSignedCertificatePem sign with
      // FRsa, which holds the primes.
      rc = SelfSignedCertificatePem(info, FRsa->modulus(), FRsa->privateExponent(),
                                    FRsa->publicExponent(), certPem);
    }
  }
  // Only keyPem holds secret material, so it is the only text wiped; publicPem and certPem are
  // left as they are.
  if (rc != 0) {
    SecureWipe(keyPem);
    throw EPalvex("Fail to generate self signed certificate, error number " + std::to_string(rc));
  }
  try {
    const std::filesystem::path rootCA(FRootCAPath);
    std::error_code ec;
    // create_directory makes a single level. This overload reports failure as filesystem_error,
    // which is caught below.
    if (!std::filesystem::is_directory(rootCA, ec)) {
      std::filesystem::create_directory(rootCA);
    }
    // Files are written in this order: key, public key, certificate, then the copy in FRootCAPath.
    // An exception partway leaves the files already written in place.
    WritePrivateKeyFile(FKeyFilePath, keyPem);
    if (!publicPem.empty()) {
      AtomicWriteFile(FKeyFilePath + ".pub", publicPem);
    }
    AtomicWriteFile(FCrtFilePath, certPem);
    // The copy is named after the common name through FileNameOf, so "../ca" is written as
    // "_._ca.crt" inside FRootCAPath.
    AtomicWriteFile((rootCA / (FileNameOf(FSubjectCommonName) + ".crt")).string(), certPem);
  } catch (const std::filesystem::filesystem_error& e) {
    SecureWipe(keyPem);
    throw Exception("Cannot create the folder " + FRootCAPath + ": " + e.code().message());
  } catch (...) {
    SecureWipe(keyPem);
    throw;
  }
  SecureWipe(keyPem);
}

int32_t TX509Certificate::GenerateKeyFile(int32_t keySizeBits, const std::string& modulus,
                                          const std::string& publicExponent,
                                          const std::string& privateExponent,
                                          const std::string& prime1, const std::string& prime2,
                                          const std::string& dp, const std::string& dq,
                                          const std::string& qinv,
                                          const std::string& KeyFilePathChar) {
  // The numbers are assembled, encoded to PEM with no password and the key copy wiped before the
  // write. The code from RsaPrivateKeyPem is returned, and it is 0 when the file was written.
  TRSAPrivateKey key =
      RsaKey(modulus, publicExponent, privateExponent, prime1, prime2, dp, dq, qinv);
  std::string pem;
  const int32_t rc = RsaPrivateKeyPem(keySizeBits, key, nullptr, pem);
  key.Wipe();
  // Private key files are owner-only; FReplace decides whether an existing file may be replaced.
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::OwnerOnly, FReplace);
}

int32_t TX509Certificate::GenerateKeyFile(int32_t keySizeBits, const std::string& PublicKey,
                                          const std::string& PrivateKey,
                                          const std::string& KeyFilePathChar) {
  std::string pem;
  // The flag comes from the object's current family, whereas GenerateSelfSigned always passes
  // true.
  const int32_t rc =
      EcPrivateKeyPem(keySizeBits, PublicKey, PrivateKey, FFamily == TSignFamily::ecdsa, pem);
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::OwnerOnly, FReplace);
}

int32_t TX509Certificate::GenerateEncryptedKeyFile(
    int32_t keySizeBits, const std::string& modulus, const std::string& publicExponent,
    const std::string& privateExponent, const std::string& prime1, const std::string& prime2,
    const std::string& dp, const std::string& dq, const std::string& qinv,
    const std::string& password, const std::string& KeyFilePathChar) {
  TRSAPrivateKey key =
      RsaKey(modulus, publicExponent, privateExponent, prime1, prime2, dp, dq, qinv);
  std::string pem;
  // The only difference from GenerateKeyFile is the password handed to RsaPrivateKeyPem.
  const int32_t rc = RsaPrivateKeyPem(keySizeBits, key, &password, pem);
  key.Wipe();
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::OwnerOnly, FReplace);
}

int32_t TX509Certificate::GenerateEncryptedKeyFile(TECCType ECType, const std::string& PublicKey,
                                                   const std::string& PrivateKey,
                                                   const std::string& password,
                                                   const std::string& KeyFilePathChar) {
  std::string pem;
  const int32_t rc = EcEncryptedPrivateKeyPem(ECType, PublicKey, PrivateKey, password, pem);
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::OwnerOnly, FReplace);
}

int32_t TX509Certificate::GeneratePublicKeyFile(int32_t keySizeBits, const std::string& modulus,
                                                const std::string& publicExponent,
                                                const std::string& KeyFilePathChar) {
  std::string pem;
  const int32_t rc = RsaPublicKeyPem(keySizeBits, modulus, publicExponent, pem);
  // A public key is written with shared access, unlike the private key files.
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::Shared, FReplace);
}

int32_t TX509Certificate::SelfSignedCertificatePem(const CERTINFSTRUCT& Info,
                                                   const std::string& Modulus,
                                                   const std::string& PrivateExponent,
                                                   const std::string& PublicExponent,
                                                   std::string& Pem) {
  // 256 octets is 2048 bits, the smallest size accepted; the public exponent only needs to be
  // present.
  if (Modulus.size() < 256 || PublicExponent.empty() || PrivateExponent.size() < 256) {
    return kErrKeyNumber;
  }
  // The record's declared size is checked here on its own, and the modulus length is checked
  // below; the two need not be equal.
  if (Info.keySizeBits < 2048) {
    return kErrKeySize;
  }
  // The size comes from the octet count: 256, 384 or 512 octets give 2048, 3072 or 4096 bits. A
  // 257-octet modulus with a leading zero gives 2056 and is refused.
  const int32_t bits = static_cast<int32_t>(Modulus.size() * 8);
  if (bits != 2048 && bits != 3072 && bits != 4096) {
    return kErrKeySize;
  }
  TX509HashFunction hash;
  int32_t saltLen;
  RsaScheme(Info, hash, saltLen);
  // Every family other than rsaPss, ecdsa included, signs as PKCS#1 v1.5 here.
  const TSignFamily family =
      Info.algOpt == TSignFamily::rsaPss ? TSignFamily::rsaPss : TSignFamily::rsaPkcs1;
  // The generated key in the RSA component carries its primes (faster, and each signature is
  // checked); numbers from elsewhere sign through a component of their own.
  TRSAEncSign own;
  TRSAEncSign* rsa = FRsa.get();
  // When the numbers differ from FRsa's key, a local component built from the modulus and
  // exponents alone signs instead. That component lives until return, which the lambda below
  // relies on because it captures rsa.
  if (FRsa->modulus() != Modulus || FRsa->privateExponent() != PrivateExponent) {
    own.SetinputFormat(TConvertType::raw);
    own.SetKeyLength(bits);
    own.Setmodulus(Modulus);
    own.SetpublicExponent(PublicExponent);
    own.SetprivateExponent(PrivateExponent);
    rsa = &own;
  }
  // The modulus and exponent go to RsaPublicKeyInfo in reversed octet order, while the signing
  // component is set with them unchanged.
  Pem = SelfSignedPem(
      Info, RsaPublicKeyInfo(Reversed(Modulus), Reversed(PublicExponent)),
      SignatureAlgorithmIdentifier(family, hash, saltLen),
      [&](const std::string& Tbs) { return RsaSignature(*rsa, family, hash, saltLen, Tbs); });
  return 0;
}

int32_t TX509Certificate::SelfSignedCertificatePem(const CERTINFSTRUCT& Info,
                                                   const std::string& PrivateKey,
                                                   const std::string& PublicKey, std::string& Pem) {
  const size_t n = PublicKey.size();
  // 65, 97 and 133 are 1 + 2×32, 1 + 2×48 and 1 + 2×66, the lengths of an uncompressed point on
  // P-256, P-384 and P-521.
  if ((n != 65 && n != 97 && n != 133) || PrivateKey.empty()) {
    return kErrEcKey;
  }
  const int32_t bits = Info.keySizeBits;
  if (bits != 256 && bits != 384 && bits != 521) {
    return kErrEcSize;
  }
  const TECCType curve = CurveOfSize(bits);
  const size_t scalar = bits == 256 ? 32 : bits == 384 ? 48 : 66;
  // The point must match the declared size. keySizeBits 384 needs scalar 48 and a 97-octet point,
  // so a 65-octet point with 384 is refused.
  if (n != 2 * scalar + 1) {
    return kErrEcKey;
  }
  // RFC 5480 §4: the curve's own hash (SHA-256, SHA-384, SHA-512), as the engine signs.
  const TX509HashFunction hash = bits == 256   ? TX509HashFunction::sha256
                                 : bits == 384 ? TX509HashFunction::sha384
                                               : TX509HashFunction::sha512;
  TECCEncSign ecc(curve);
  ecc.SetOutputFormat(TConvertType::raw);
  std::string priv = PrivateKey;
  // The private scalar is brought to exactly scalar octets: extra leading zeros are stripped and a
  // short value is left-padded. For example, a 31-octet P-256 key gains one zero; a longer value
  // without leading zeros is left as it is.
  while (priv.size() > scalar && priv[0] == 0) {
    priv.erase(0, 1);
  }
  if (priv.size() < scalar) {
    priv.insert(0, scalar - priv.size(), '\0');
  }
  // Only an EPalvex from SetPrivateKey becomes kErrEcKey, and the copy is wiped on both paths.
  try {
    ecc.SetPrivateKey(priv);
  } catch (const EPalvex&) {
    SecureWipe(priv);
    return kErrEcKey;
  }
  SecureWipe(priv);
  // ECDSA identifiers carry no salt, hence 0.
  Pem = SelfSignedPem(Info, EcPublicKeyInfo(curve, PublicKey),
                      SignatureAlgorithmIdentifier(TSignFamily::ecdsa, hash, 0),
                      [&](const std::string& Tbs) { return EcdsaSignature(ecc, Tbs); });
  return 0;
}

int32_t TX509Certificate::GenerateSelfSignedCertificate(const CERTINFSTRUCT& information,
                                                        const std::string& CertFilePathChar,
                                                        const std::string& modulus,
                                                        const std::string& privateExponent,
                                                        const std::string& publicExponent) {
  std::string pem;
  const int32_t rc =
      SelfSignedCertificatePem(information, modulus, privateExponent, publicExponent, pem);
  // Certificates are written with shared access, and only when SelfSignedCertificatePem returned
  // 0.
  return WriteBuilt(rc, CertFilePathChar, pem, TFileAccess::Shared, FReplace);
}

int32_t TX509Certificate::GenerateSelfSignedCertificate(const CERTINFSTRUCT& information,
                                                        const std::string& CertFilePathChar,
                                                        const std::string& PrivateKey,
                                                        const std::string& PublicKey) {
  std::string pem;
  const int32_t rc = SelfSignedCertificatePem(information, PrivateKey, PublicKey, pem);
  return WriteBuilt(rc, CertFilePathChar, pem, TFileAccess::Shared, FReplace);
}

}  // namespace kelm
