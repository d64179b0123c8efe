// TASN1's private-key writers: PKCS#1, SEC 1, PKCS#8 and encrypted PKCS#8 structures.
#include "asn1/Asn1Core.h"

#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/AESModes.h"
#include "primitives/PBKDF2.h"
#include "primitives/RandomCore.h"

namespace kelm {

void TASN1::InitKeyAndIV(std::string& Salt, std::string& IV) {
  Salt = TRandomCore::GetRandomString(16);
  IV = TRandomCore::GetRandomString(16);
}

// The version is 0, followed by eight integers in the RSAPrivateKey order of RFC 8017: modulus,
// both exponents, both primes, both CRT exponents and the coefficient.
std::string TASN1::BuildRSAPrivateKey(const TRSAPrivateKey& Key) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddSmallInt(0);
    for (const std::string* n :
         {&Key.modulus, &Key.publicExponent, &Key.privateExponent, &Key.prime1, &Key.prime2,
          &Key.exponent1, &Key.exponent2, &Key.coefficient}) {
      // Each field's bytes are reversed before AddUnsigned takes them as the magnitude. The copy
      // holds private key material, so it is wiped as soon as it has been encoded.
      std::string magnitude = Reversed(*n);
      s.AddUnsigned(magnitude);
      SecureWipe(magnitude);
    }
  });
  return b.Take();
}

std::string TASN1::BuildECPrivateKey(const std::string& PrivateKey, const std::string& PublicKey) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    // The SEC 1 ECPrivateKey version is 1. The [0] parameters field is never written, so the curve
    // has to be known from elsewhere, such as the AlgorithmIdentifier of the PKCS#8 wrapper.
    s.AddSmallInt(1).AddOctetString(PrivateKey);
    s.Nest(der::Context(1, true), [&](TDerBuilder& p) { p.Add(der::kBitString, PublicKey); });
  });
  return b.Take();
}

std::string TASN1::BuildPrivateKeyInfo(const std::string& AlgorithmIdentifier,
                                       const std::string& PrivateKey) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    // AlgorithmIdentifier is added as raw bytes, so it must already be a complete DER element. The
    // key is wrapped in an OCTET STRING behind version 0.
    s.AddSmallInt(0).AddRaw(AlgorithmIdentifier).AddOctetString(PrivateKey);
  });
  return b.Take();
}

std::string TASN1::BuildEncryptedPrivateKeyInfo(const std::string& Salt, int32_t Iterations,
                                                const std::string& IV,
                                                const std::string& Ciphertext) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& epki) {
    epki.Sequence([&](TDerBuilder& alg) {
      alg.AddOid(oid::kPbes2).Sequence([&](TDerBuilder& params) {
        params.Sequence([&](TDerBuilder& kdf) {
          kdf.AddOid(oid::kPbkdf2).Sequence([&](TDerBuilder& p) {
            // No keyLength INTEGER follows the iteration count, so a reader takes the key size
            // from AES-256-CBC, which is 32 bytes.
            p.AddOctetString(Salt).AddSmallInt(Iterations);
            p.Sequence([](TDerBuilder& prf) { prf.AddOid(oid::kHmacSha256).AddNull(); });
          });
        });
        params.Sequence([&](TDerBuilder& enc) { enc.AddOid(oid::kAes256Cbc).AddOctetString(IV); });
      });
    });
    epki.AddOctetString(Ciphertext);
  });
  return b.Take();
}

std::string TASN1::GenerateKDFKey(const std::string& Password, const std::string& Salt,
                                  int32_t Iterations, int32_t OutputSizeBits,
                                  int32_t HashSizeBits) {
  // The bit count must be a positive whole number of bytes. For example, 256 gives a 32-byte key,
  // while 12 or 0 throws.
  if (OutputSizeBits <= 0 || OutputSizeBits % 8 != 0) {
    throw EPalvex("The PBKDF2 output length must be a multiple of 8!");
  }
  return PBKDF2(THashFunction::hsha2, HashSizeBits, Password, Salt, Iterations,
                static_cast<size_t>(OutputSizeBits / 8));
}

std::string TASN1::DecryptPrivateKeyInfo(const std::string& Key, const std::string& IV,
                                         const std::string& EncryptedKeyInfo) {
  // RFC 8018 §6.2.2 with B.2.2 (AES-CBC-Pad): the padding is PKCS#7.
  std::string plain;
  // The key size in bits comes from Key.size(), so a 32-byte key selects AES-256. A failed unpad
  // or other error code becomes an exception through CheckCode.
  CheckCode(TAESModes(TAESType::atCBC)
                .DecryptBinaryBuffer(EncryptedKeyInfo, plain, Key, static_cast<int>(Key.size() * 8),
                                     false, IV, true, TAESType::atCBC));
  return plain;
}

std::string TASN1::EncryptPrivateKeyInfo(const std::string& Key, const std::string& IV,
                                         const std::string& PrivateKeyInfo) {
  std::string encrypted;
  // This uses the same mode and padding as DecryptPrivateKeyInfo, so the ciphertext it writes
  // decodes there with the same key and IV.
  CheckCode(TAESModes(TAESType::atCBC)
                .EncryptBinaryBuffer(PrivateKeyInfo, encrypted, Key,
                                     static_cast<int>(Key.size() * 8), false, IV, true,
                                     TAESType::atCBC));
  return encrypted;
}

}  // namespace kelm
