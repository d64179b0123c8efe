// SignatureCheck: signatures made by OpenSSL with the keys of the CMS test PKI verify under each
// scheme and hash, and a changed message, signature or key does not; the algorithm and key
// readers' defaults and refusals.
#include "x509/SignatureCheck.h"

#include <openssl/ecdsa.h>

#include <gtest/gtest.h>

#include "cms/CmsTestKit.h"
#include "core/errorlist.h"
#include "support/VectorFile.h"
#include "x509/CertChain.h"

namespace kelm {
namespace {

using test::Pki;

TPublicKey KeyOf(const std::string& Name) {
  std::string der = test::ReadFileBytes(Pki().Path(Name + ".der"));
  return ReadPublicKey(ReadCertInfo(der).Spki);
}

TEST(SignatureCheck, VerifiesWhatOpenSslSigns) {
  const std::string msg = test::PseudoRandomBytes(3000, 9);
  struct TCase {
    const char* Key;
    TSignatureScheme Scheme;
    TDigestAlg Hash;
  };
  const TCase cases[] = {
      {"rsa1024-sha256", TSignatureScheme::pkcs1v15, TDigestAlg::SHA256},
      {"rsa2048-sha256", TSignatureScheme::pkcs1v15, TDigestAlg::SHA256},
      {"rsa3072-sha384", TSignatureScheme::pkcs1v15, TDigestAlg::SHA384},
      {"rsa4096-sha512", TSignatureScheme::pkcs1v15, TDigestAlg::SHA512},
      {"rsa2048-sha256", TSignatureScheme::pss, TDigestAlg::SHA256},
      {"rsa3072-sha384", TSignatureScheme::pss, TDigestAlg::SHA512},
      {"ec256-sha256", TSignatureScheme::ecdsa, TDigestAlg::SHA256},
      {"ec256-sha256", TSignatureScheme::ecdsa, TDigestAlg::SHA512},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + " " + std::to_string(static_cast<int>(c.Scheme)) + " " +
                 DigestName(c.Hash));
    TPublicKey key = KeyOf(c.Key);
    TSignatureAlgorithm alg{c.Scheme, c.Hash, 0};
    // OpenSSL's ECDSA signature is the DER Ecdsa-Sig-Value.
    alg.SaltLength = c.Scheme == TSignatureScheme::pss ? 32 : 0;
    const std::string sig = test::OpenSslSign(Pki().Path(std::string(c.Key) + ".key"), c.Hash,
                                              c.Scheme == TSignatureScheme::pss, 32, msg);
    EXPECT_TRUE(VerifySignature(key, alg, msg, sig));
    std::string changed = msg;
    changed[77] ^= 1;
    EXPECT_FALSE(VerifySignature(key, alg, changed, sig));
    std::string badSig = sig;
    badSig[badSig.size() / 2] ^= 1;
    EXPECT_FALSE(VerifySignature(key, alg, msg, badSig));
    EXPECT_FALSE(VerifySignature(
        KeyOf(c.Scheme == TSignatureScheme::ecdsa ? "rsa2048-sha256" : "rsa2048-ecca"), alg, msg,
        sig));
    if (c.Scheme == TSignatureScheme::ecdsa) {
      // XML Signature's r || s form of the same signature.
      const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      std::string rs(64, '\0');
      BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(rs.data()), 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
      ECDSA_SIG_free(s);
      EXPECT_TRUE(VerifySignature(key, alg, msg, rs, TEcdsaEncoding::concatenated));
      EXPECT_FALSE(VerifySignature(key, alg, msg, rs.substr(1), TEcdsaEncoding::concatenated));
    }
  }
}

TEST(SignatureCheck, ReadsAlgorithmIdentifiers) {
  struct TCase {
    const char* Der;
    TSignatureScheme Scheme;
    TDigestAlg Hash;
    int32_t Salt;
  };
  const TCase cases[] = {
      // sha384WithRSAEncryption, NULL
      {"300d06092a864886f70d01010c0500", TSignatureScheme::pkcs1v15, TDigestAlg::SHA384, 0},
      // ecdsa-with-SHA256, no parameters
      {"300a06082a8648ce3d040302", TSignatureScheme::ecdsa, TDigestAlg::SHA256, 0},
      // RSASSA-PSS with every parameter at its default: SHA-1, salt 20
      {"300d06092a864886f70d01010a3000", TSignatureScheme::pss, TDigestAlg::SHA1, 20},
      // RSASSA-PSS, SHA-256, MGF1-SHA-256, salt 32
      {"304106092a864886f70d01010a3034a00f300d06096086480165030402010500a11c301a06092a864886f70d"
       "010108300d06096086480165030402010500a203020120",
       TSignatureScheme::pss, TDigestAlg::SHA256, 32},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Der);
    TSignatureAlgorithm a = ReadSignatureAlgorithm(test::HexDecode(c.Der));
    EXPECT_EQ(a.Scheme, c.Scheme);
    EXPECT_EQ(a.Hash, c.Hash);
    EXPECT_EQ(a.SaltLength, c.Salt);
  }
  // rsaEncryption names the key only: CMS gives the hash separately.
  const std::string rsaEncryption = test::HexDecode("300d06092a864886f70d0101010500");
  EXPECT_EQ(ReadSignatureAlgorithm(rsaEncryption, TDigestAlg::SHA512).Hash, TDigestAlg::SHA512);
  EXPECT_THROW(ReadSignatureAlgorithm(rsaEncryption), EPalvex);
  // MD5 with RSA, and RSASSA-PSS with MGF1 over another hash than the message's.
  EXPECT_THROW(ReadSignatureAlgorithm(test::HexDecode("300d06092a864886f70d0101040500")), EPalvex);
  EXPECT_THROW(ReadSignatureAlgorithm(test::HexDecode(
                   "303606092a864886f70d01010a3029a00f300d06096086480165030402010500a11630140609"
                   "2a864886f70d01010830070605"
                   "2b0e03021a")),
               EPalvex);
  // secp256k1 is not one of our curves.
  EXPECT_THROW(ReadPublicKey(test::HexDecode("3056301006072a8648ce3d020106052b8104000a034200" +
                                             std::string("04") + std::string(128, '0'))),
               EPalvex);
}

}  // namespace
}  // namespace kelm
