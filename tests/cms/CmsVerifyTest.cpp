// CmsVerify: the RFC 3161 token check over tokens of the local authority (tests/interop) and
// over SignedData that openssl makes around the same TSTInfo: signed by a certificate without the
// timeStamping key purpose, by two signers, or as plain data; each fails with its reason, and a
// good token fails for other data.
#include "cms/CmsVerify.h"

#include <gtest/gtest.h>

#include "ades/XAdESTestKit.h"
#include "asn1/TimeStamp.h"
#include "primitives/MiscObj.h"

namespace kelm {
namespace {

using xadestest::Pki;

TEST(CmsVerify, ChecksTimeStampTokens) {
  xadestest::TLocalTsa tsa(Pki());
  ASSERT_FALSE(tsa.Url().empty());
  const std::string digest = TDigest::Hash(TDigestAlg::SHA512, "the signature value");
  const std::string good = TConvert::Base64ToChar(Pkcs7TimeStamp(digest, tsa.Url()));
  const cms::TContentDigest imprinted = [&](TDigestAlg Alg) {
    return TDigest::Hash(Alg, "the signature value");
  };

  // The same TSTInfo in SignedData that openssl signs otherwise.
  test::TTempDir dir;
  xadestest::WriteFile(dir.File("token.der"), good);
  const std::string p = Pki();
  const std::string sign = "cd " + dir.Path() +
                           " && openssl cms -verify -noverify -binary -inform DER -in token.der "
                           "-out tst.der && openssl cms -sign -binary -nodetach -cades -in "
                           "tst.der -outform DER ";
  const std::string asTst = "-econtent_type 1.2.840.113549.1.9.16.1.4 ";
  ASSERT_EQ(xadestest::Shell(sign + asTst + "-signer " + p + "/rsa-sha256.pem -inkey " + p +
                             "/rsa-sha256.key -out other.der"),
            0);
  ASSERT_EQ(xadestest::Shell(sign + asTst + "-signer " + p + "/tsa.pem -inkey " + p +
                             "/tsa.key -signer " + p + "/rsa-sha256.pem -inkey " + p +
                             "/rsa-sha256.key -out two.der"),
            0);
  ASSERT_EQ(
      xadestest::Shell(sign + "-signer " + p + "/tsa.pem -inkey " + p + "/tsa.key -out data.der"),
      0);
  std::string flipped = good;
  flipped[flipped.size() - 10] ^= 1;  // the token's SignerInfo ends with the signature value

  struct TCase {
    const char* Name;
    std::string Token;
    bool ForOtherData;
    std::string Reason;  // empty: valid
  };
  const TCase cases[] = {
      {"good", good, false, ""},
      {"other data", good, true, "the token is for other data: its message imprint does not match"},
      {"changed signature", flipped, false, "the authority's signature does not verify"},
      {"not an authority", xadestest::ReadFile(dir.File("other.der")), false,
       "the certificate of CN=Firmante RSA sha256,O=Kelm Test,C=ES lacks the critical extended "
       "key usage timeStamping"},
      {"two signers", xadestest::ReadFile(dir.File("two.der")), false,
       "the token has 2 signers, where the authority's alone belongs"},
      {"plain data", xadestest::ReadFile(dir.File("data.der")), false,
       "the token does not carry a TSTInfo"},
      {"not DER", "\x30\x05\x06\x03", false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TTimeStampReport r =
        cms::VerifyTimeStampToken(c.Token, c.ForOtherData ? cms::TContentDigest([](TDigestAlg Alg) {
                                    return TDigest::Hash(Alg, "another signature value");
                                  })
                                                          : imprinted);
    if (std::string(c.Name) == "not DER") {
      EXPECT_FALSE(r.Valid);
      EXPECT_EQ(r.Reason.rfind("the token cannot be read: ", 0), 0u) << r.Reason;
      continue;
    }
    EXPECT_EQ(r.Valid, c.Reason.empty()) << r.Reason;
    EXPECT_EQ(r.Reason, c.Reason);
    if (c.Reason.empty()) {
      EXPECT_EQ(r.Authority, "CN=Kelm Test TSA,O=Kelm Test,C=ES");
      ASSERT_TRUE(r.GenTime.has_value());
      EXPECT_LE(*r.GenTime, std::time(nullptr));
      EXPECT_FALSE(r.AuthorityCertificate.empty());
    }
  }
}

}  // namespace
}  // namespace kelm
