/*
 * Writes a PKCS#12 file from a DER private key and certificate. BuildPfx puts two ContentInfos
 * into the AuthenticatedSafe: CertificateSafe encrypts the certificate's whole SafeContents, while
 * KeySafe leaves its SafeContents as plain id-data and shrouds only the key; both encrypt through
 * Pbes2Encrypt with one password and count, and both bags share a localKeyId. CertificateSafe
 * reads Pbes2Encrypt's output apart to reuse its pieces in an EncryptedData. The MAC is computed
 * last, over the encoded AuthenticatedSafe.
 */
#include "asn1/PfxWriter.h"

#include "asn1/Asn1Core.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "primitives/HashObj.h"
#include "primitives/RandomCore.h"

namespace kelm {

namespace {

// SafeBag (RFC 7292 §4.2) with its localKeyId attribute.
void AddBag(TDerBuilder& B, const char* BagId, const std::string& Value,
            const std::string& LocalKeyId) {
  // Value goes into [0] through AddRaw, so it must already be a complete DER element: the encoded
  // CertBag or an EncryptedPrivateKeyInfo.
  B.Sequence([&](TDerBuilder& bag) {
    bag.AddOid(BagId);
    bag.Nest(der::Context(0, true), [&](TDerBuilder& v) { v.AddRaw(Value); });
    bag.Nest(der::kSet, [&](TDerBuilder& attributes) {
      attributes.Sequence([&](TDerBuilder& a) {
        a.AddOid(oid::kLocalKeyId);
        a.Nest(der::kSet, [&](TDerBuilder& values) { values.AddOctetString(LocalKeyId); });
      });
    });
  });
}

// ContentInfo { id-encryptedData, [0] EncryptedData } (RFC 5652 §8) around the certificate's
// SafeContents.
std::string CertificateSafe(const std::string& CertificateDer, const std::string& LocalKeyId,
                            const std::string& Password, int32_t Iterations) {
  TDerBuilder certBag;
  certBag.Sequence([&](TDerBuilder& c) {
    c.AddOid(oid::kX509Certificate);
    c.Nest(der::Context(0, true), [&](TDerBuilder& v) { v.AddOctetString(CertificateDer); });
  });
  TDerBuilder safeContents;
  safeContents.Sequence(
      [&](TDerBuilder& s) { AddBag(s, oid::kCertBag, certBag.Bytes(), LocalKeyId); });
  // The encrypted structure holds the AlgorithmIdentifier and the ciphertext in that order.
  const std::string sealed = Pbes2Encrypt(safeContents.Bytes(), Password, Iterations);
  // algorithm keeps its tag and length (Whole) so it can be copied as is, while ciphertext is only
  // the OCTET STRING content, retagged below; both views point into sealed, which lives until the
  // function returns.
  TDerReader r(sealed);
  TDerReader parts = r.Enter(der::kSequence, "EncryptedPrivateKeyInfo");
  const std::string_view algorithm = parts.Expect(der::kSequence, "AlgorithmIdentifier").Whole;
  const std::string_view ciphertext = parts.Expect(der::kOctetString, "ciphertext").Contents;
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& ci) {
    ci.AddOid(oid::kIdEncryptedData);
    ci.Nest(der::Context(0, true), [&](TDerBuilder& e) {
      e.Sequence([&](TDerBuilder& data) {
        // EncryptedData version 0, then EncryptedContentInfo with the ciphertext under a primitive
        // implicit [0] in place of the OCTET STRING tag.
        data.AddSmallInt(0);
        data.Sequence([&](TDerBuilder& info) {
          info.AddOid(oid::kIdData).AddRaw(algorithm).Add(der::Context(0, false), ciphertext);
        });
      });
    });
  });
  return b.Take();
}

// ContentInfo { id-data, [0] OCTET STRING { SafeContents { pkcs8ShroudedKeyBag } } }.
std::string KeySafe(const std::string& PrivateKeyInfo, const std::string& LocalKeyId,
                    const std::string& Password, int32_t Iterations) {
  TDerBuilder safeContents;
  safeContents.Sequence([&](TDerBuilder& s) {
    AddBag(s, oid::kShroudedKeyBag, Pbes2Encrypt(PrivateKeyInfo, Password, Iterations), LocalKeyId);
  });
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& ci) {
    ci.AddOid(oid::kIdData);
    ci.Nest(der::Context(0, true), [&](TDerBuilder& c) { c.AddOctetString(safeContents.Bytes()); });
  });
  return b.Take();
}

}  // namespace

std::string Pbes2Encrypt(const std::string& Plain, const std::string& Password,
                         int32_t Iterations) {
  std::string salt, iv;
  TASN1::InitKeyAndIV(salt, iv);
  // The key is wiped whether encryption succeeds or throws; the catch-all rethrows the original
  // exception.
  std::string key = TASN1::GenerateKDFKey(Password, salt, Iterations, 256);
  std::string ciphertext;
  try {
    ciphertext = TASN1::EncryptPrivateKeyInfo(key, iv, Plain);
  } catch (...) {
    SecureWipe(key);
    throw;
  }
  SecureWipe(key);
  return TASN1::BuildEncryptedPrivateKeyInfo(salt, Iterations, iv, ciphertext);
}

std::string BuildPfx(const std::string& PrivateKeyInfo, const std::string& CertificateDer,
                     const std::string& Password, int32_t Iterations) {
  // The certificate's SHA-1 ties the key to it, as OpenSSL and Windows write localKeyId.
  const std::string localKeyId = TDigest::Hash(TDigestAlg::SHA1, CertificateDer);
  TDerBuilder authSafe;
  authSafe.Sequence([&](TDerBuilder& s) {
    s.AddRaw(CertificateSafe(CertificateDer, localKeyId, Password, Iterations));
    s.AddRaw(KeySafe(PrivateKeyInfo, localKeyId, Password, Iterations));
  });
  // A fresh 16-octet MAC salt each time; the 32-octet key matches the SHA-256 output, and the MAC
  // uses the same Iterations as PBKDF2.
  const std::string macSalt = TRandomCore::GetRandomString(16);
  std::string macKey = TASN1::HMacGenKey(3, 32, Password, macSalt, Iterations, TDigestAlg::SHA256);
  // The MAC covers authSafe.Bytes(), the same octets placed in the OCTET STRING below, which
  // ParsePfxHeader returns as AuthenticatedSafe and CheckPfxMac hashes again.
  const std::string mac = HmacDigest(TDigestAlg::SHA256, macKey, authSafe.Bytes());
  SecureWipe(macKey);
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& pfx) {
    pfx.AddSmallInt(3);
    pfx.Sequence([&](TDerBuilder& ci) {
      ci.AddOid(oid::kIdData);
      ci.Nest(der::Context(0, true), [&](TDerBuilder& c) { c.AddOctetString(authSafe.Bytes()); });
    });
    pfx.Sequence([&](TDerBuilder& macData) {
      macData.Sequence([&](TDerBuilder& digestInfo) {
        digestInfo.Sequence([](TDerBuilder& alg) { alg.AddOid(oid::kSha256).AddNull(); });
        digestInfo.AddOctetString(mac);
      });
      macData.AddOctetString(macSalt).AddSmallInt(Iterations);
    });
  });
  return b.Take();
}

}  // namespace kelm
