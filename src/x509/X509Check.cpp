// TX509Certificate: the certificate's signature checked with the issuer's key (or its own).
#include "x509/X509Obj.h"

#include "core/Bytes.h"
#include "core/errorlist.h"
#include "x509/X509Detail.h"

namespace kelm {

using x509_detail::IsEcdsaAlgo;
using x509_detail::IsRsaAlgo;
using x509_detail::RsaHash;

void TX509Certificate::LoadOwnKey() {
  if (!FIsSelfSigned) {
    return;
  }
  if (FKeyIsRsa && FBitSizeEncryptionAlgorithm > 1536) {
    LoadRsaKey(FPublicKeyModulus, FExponent);
  }
  if (FKeyIsEc &&
      (FECCType == TECCType::p256 || FECCType == TECCType::p384 || FECCType == TECCType::p521)) {
    FEcc->SetOutputFormat(TConvertType::raw);
    // The key's own curve, so that a key signed with another curve's hash still loads.
    FEcc->SetECCType(FECCType);
    FEcc->SetPublicKey(FPublicKey);
  }
}

void TX509Certificate::LoadRsaKey(const std::string& Modulus, const std::string& Exponent) {
  int32_t bits = 0;
  switch (Modulus.size()) {
    case 256:
      bits = 2048;
      break;
    case 384:
      bits = 3072;
      break;
    case 512:
      bits = 4096;
      break;
    default:
      return;
  }
  // The component keeps its numbers least significant octet first.
  FRsa->SetinputFormat(TConvertType::raw);
  FRsa->SetKeyLength(bits);
  FRsa->Setmodulus(Reversed(Modulus));
  FRsa->SetpublicExponent(Reversed(Exponent));
}

void TX509Certificate::VerifySignature(const std::string& SignedData) {
  const bool pss = FsignatureAlgorithm == TSignAlgo::sa_rsapss;
  if (IsRsaAlgo(FsignatureAlgorithm) || pss) {
    TRSAhashfunction hash;
    const bool hashKnown = RsaHash(FhashFunction, hash);
    if (!FRsa->publicExponent().empty() && FCheckSignature && FRsa->KeyLength() != 1024) {
      int32_t rc = -1;
      if (hashKnown) {
        FRsa->SetUnicode(TUnicode::noUni);
        FRsa->SethashFunction(hash);
        FRsa->SetMGFhash(hash);
        FRsa->SetinputFormat(TConvertType::raw);
        FRsa->SetoutputFormat(TConvertType::raw);
        FRsa->SetsignType(pss ? TRSASignType::pss : TRSASignType::spkcs1_5);
        // RFC 4055 §3.1: the salt length defaults to 20.
        FRsa->SetpssSaltLen(FPSSParam.SaltLen != 0 ? FPSSParam.SaltLen : 20);
        // RFC 8017 §8.2.2: the signature is an integer of the modulus' length.
        const size_t k = static_cast<size_t>(FRsa->KeyLengthNum()) / 8;
        std::string sig = FSignatureValue;
        if (sig.size() < k) {
          sig.insert(0, k - sig.size(), '\0');
        }
        try {
          rc = FRsa->Verify(SignedData, sig);
        } catch (const EPalvex& e) {
          // The component reports a failed check as an exception with the engine's code.
          rc = e.Code() != 0 ? e.Code() : -1;
        }
      }
      FIsSignatureValid = rc == 0;
      FSignatureMessage = rc == 0 ? "The RSA certificate signature is valid"
                                  : "The RSA certificate signature is NOT valid";
    } else {
      FIsSignatureValid = false;
      FSignatureMessage = "The RSA certificate signature CANNOT be verified (trust chain missing)";
    }
  } else if (IsEcdsaAlgo(FsignatureAlgorithm)) {
    const TECCType type = FEcc->ECCType();
    if (!FEcc->PublicKey().empty() && type != TECCType::cc25519 && type != TECCType::cc448 &&
        type != TECCType::notSupported) {
      int32_t rc = -1;
      try {
        FEcc->SetOutputFormat(TConvertType::raw);
        rc = FEcc->Verify(SignedData, FSignatureValue);
      } catch (const EPalvex&) {
        // A signature the engine cannot even read (r or s out of range) is a bad signature.
        rc = -1;
      }
      FIsSignatureValid = rc == 0;
      FSignatureMessage = rc == 0 ? "The ECDSA certificate signature is valid"
                                  : "The ECDSA certificate signature is NOT valid";
    } else {
      FIsSignatureValid = false;
      FSignatureMessage =
          "The ECDSA certificate signature CANNOT be verified (trust chain missing)";
    }
  }
}

}  // namespace kelm
