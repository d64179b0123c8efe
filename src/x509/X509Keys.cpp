// TX509Certificate's own key: the key files it loads into the RSA and EC components, and the
// signatures made and checked with them.
#include "x509/X509Obj.h"

#include "asn1/Asn1Core.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/Secret.h"
#include "core/errorlist.h"
#include "x509/X509Detail.h"

namespace kelm {

using x509_detail::RsaHash;

void TX509Certificate::LoadKeyText(const std::string& Path, TPemKeyKind Kind) {
  if (Kind == TPemKeyKind::ECPrivateKey) {
    ECCExtractPrivateKey(FKeyStr);
    return;
  }
  if (Kind != TPemKeyKind::EncryptedPrivateKey) {
    // A password given for a key stored in the clear has nothing to decrypt.
    TSecret saved = std::move(FPassword);
    try {
      RSAExtractPrivateKey(FKeyStr);
    } catch (...) {
      FPassword = std::move(saved);
      throw;
    }
    FPassword = std::move(saved);
    return;
  }
  if (FPassword.empty()) {
    throw EPalvex("The key file " + Path + " is encrypted: a password is needed");
  }
  try {
    // The decrypted text replaces the encrypted one: readers of the key text after this one (the
    // CMS signer) need no password.
    FKeyStr = RSAExtractPrivateKey(FKeyStr);
  } catch (const EPalvex& e) {
    if (e.Code() == 0 && std::string_view(e.what()) == kWrongKeyPassword) {
      throw EPalvex("The key file " + Path + " cannot be decrypted: the password is wrong");
    }
    throw;
  }
}

namespace {

// Loads an EC private key (big-endian scalar) into the EC component.
void LoadEcPrivateKey(TECCEncSign& Ecc, TECCType Type, const std::string& Key) {
  Ecc.SetECCType(Type);
  Ecc.SetOutputFormat(TConvertType::raw);
  Ecc.SetPrivateKey(Key);
}

}  // namespace

TSecret TX509Certificate::RSAExtractPrivateKey(const std::string& KeyStr) {
  TASN1 asn;
  asn.SetPassword(FPassword);
  TSecret keyText = asn.ExtractRSAPrivateKey(KeyStr);
  const TECPrivateKey& ec = asn.ECKeySet();
  switch (asn.SignatureAlgorithm()) {
    case TSignAlgo::sa_sha256ec:
      LoadEcPrivateKey(*FEcc, TECCType::p256, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_sha384ec:
      LoadEcPrivateKey(*FEcc, TECCType::p384, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_sha512ec:
      LoadEcPrivateKey(*FEcc, TECCType::p521, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_x25519:
      LoadEcPrivateKey(*FEcc, TECCType::ex25519, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_x448:
      LoadEcPrivateKey(*FEcc, TECCType::ex448, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_ed25519:
      LoadEcPrivateKey(*FEcc, TECCType::cc25519, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_ed448:
      LoadEcPrivateKey(*FEcc, TECCType::cc448, ec.PrivateKey);
      return keyText;
    default:
      break;
  }
  if (!FEcc->PublicKey().empty()) {
    return keyText;
  }
  const TRSAPrivateKey& k = asn.RSAKeySet();
  const size_t count = k.modulus.size();
  int32_t bits = count == 128   ? 1024
                 : count == 256 ? 2048
                 : count == 384 ? 3072
                 : count == 512 ? 4096
                                : 0;
  if (bits == 0) {
    throw EPalvex("RSA key length not supported: " + std::to_string(count));
  }
  FRsa->SetinputFormat(TConvertType::raw);
  FRsa->SetKeyLength(bits);
  // The numbers are least significant octet first; the private exponent is written on the
  // modulus' length, as the component requires (a d with a leading zero octet is still a key).
  std::string d = k.privateExponent;
  if (d.size() < count) {
    d.append(count - d.size(), '\0');
  }
  FRsa->Setmodulus(k.modulus);
  FRsa->SetpublicExponent(k.publicExponent);
  FRsa->SetprivateExponent(d);
  SecureWipe(d.data(), d.size());
  FRsa->SetPrime1(k.prime1);
  FRsa->SetPrime2(k.prime2);
  FRsa->SetExponent1(k.exponent1);
  FRsa->SetExponent2(k.exponent2);
  FRsa->SetCoefficient(k.coefficient);
  FPSSParam.SaltLen = k.saltLength;
  FPSSParam.MGFType = k.MGFType;
  return keyText;
}

void TX509Certificate::ECCExtractPrivateKey(const std::string& KeyStr) {
  TASN1 asn;
  asn.ExtractSEC1PrivateKey(KeyStr);
  const TECPrivateKey& ec = asn.ECKeySet();
  LoadEcPrivateKey(*FEcc, ec.ECCType, ec.PrivateKey);
  if (!ec.PublicKey.empty()) {
    FEcc->SetPublicKey(ec.PublicKey);
  }
}

std::string TX509Certificate::SignWithRSA(const std::string& m) {
  FRsa->SetinputFormat(FInputFormat);
  FRsa->SetoutputFormat(FOutputFormat);
  TRSAhashfunction hash;
  if (!RsaHash(FhashFunction, hash)) {
    throw EPalvex(
        "The hash function value shall be 0 (sha1), 1 (sha256), 2 (sha384) or 3 (sha512)");
  }
  FRsa->SethashFunction(hash);
  return FRsa->Sign(m);
}

int32_t TX509Certificate::VerifyWithRSA(const std::string& m, const std::string& s) {
  FRsa->SetinputFormat(FInputFormat);
  FRsa->SetoutputFormat(FOutputFormat);
  try {
    return FRsa->Verify(m, s);
  } catch (const EPalvex& e) {
    if (e.Code() != 0) {
      return e.Code();
    }
    throw;
  }
}

void TX509Certificate::FromPrivateKeyFile(const std::string& FilePath) {
  FRsa->Setpasswd(FPassword);
  FRsa->FromPrivateKeyFile(FilePath);
  FPublicKeyModulus = Reversed(FRsa->modulus());
  FExponent = Reversed(FRsa->publicExponent());
}

std::string TX509Certificate::SignWithEC(const std::string& m) {
  FEcc->SetOutputFormat(FInputFormat);
  return FEcc->Sign(m);
}

int32_t TX509Certificate::VerifyWithEC(const std::string& m, const std::string& s) {
  FEcc->SetOutputFormat(FInputFormat);
  return FEcc->Verify(m, s);
}

void TX509Certificate::RSASign() {
  throw EPalvex("This method is deprecated. Use SignWithRSA");
}

bool TX509Certificate::PrivateKeyMatchesCertificate() {
  if (FKeyIsRsa) {
    if (FRsa->privateExponent().empty()) {
      return false;
    }
    // Proof of possession: a signature by the loaded key that the certificate's key verifies. A
    // copy signs, so that the component keeps its settings; Decode may have put the
    // certificate's modulus beside another key's private exponent, which then cannot sign.
    TRSAEncSign probe;
    const std::string message = "key check";
    try {
      probe.SetinputFormat(TConvertType::raw);
      probe.SetKeyLength(FRsa->KeyLengthNum());
      probe.Setmodulus(FRsa->modulus());
      probe.SetpublicExponent(FRsa->publicExponent());
      probe.SetprivateExponent(FRsa->privateExponent());
      probe.SetPrime1(FRsa->Prime1());
      probe.SetPrime2(FRsa->Prime2());
      probe.SetExponent1(FRsa->Exponent1());
      probe.SetExponent2(FRsa->Exponent2());
      probe.SetCoefficient(FRsa->Coefficient());
      const std::string signature =
          RsaSignature(probe, TSignFamily::rsaPkcs1, TX509HashFunction::sha256, 0, message);
      return RsaSignatureValid(FPublicKeyModulus, FExponent, TSignFamily::rsaPkcs1,
                               TX509HashFunction::sha256, 0, message, signature);
    } catch (const Exception&) {
      return false;
    }
  }
  if (FKeyIsEc && !FEcc->PrivateKey().empty() &&
      (FECCType == TECCType::p256 || FECCType == TECCType::p384 || FECCType == TECCType::p521)) {
    // The key's own curve: Decode sets the component's type from the signature algorithm.
    FEcc->SetECCType(FECCType);
    FEcc->SetOutputFormat(TConvertType::raw);
    try {
      return FEcc->GeneratePublicKey() == FPublicKey;
    } catch (const EPalvex&) {
      return false;  // a scalar of another curve
    }
  }
  return false;
}

}  // namespace kelm
