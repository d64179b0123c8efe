/*
 * GoogleTest cases for the TAdES signer base. They cover the DER length helpers and
 * signing-algorithm choice driven by vector files, progress notification and MIME types, and
 * matching keys to certificates. They also cover loading PKCS#12 files and a raw RSA key, and a
 * PKCS#11 token with no certificate. Several tests shell out to openssl or to scripts/make-pki.sh
 * in a temporary directory, so they need those tools, the KELM_SOURCE_DIR variable and the SoftHSM
 * library at the path given.
 */
#include "ades/AdESObj.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cms/CmsTestKit.h"
#include "core/DerReader.h"
#include "core/errorlist.h"
#include "pubkey/RSAObj.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

// Exposes the helpers the signers use.
class TTestSigner : public TAdES {
 public:
  using TAdES::ChooseDigestMethod;
  using TAdES::ChooseSignatureMethod;
  using TAdES::ChooseSigningAlgorithm;
  using TAdES::LoadRSAPrivateKey;
  using TAdES::LoadTokenCertificate;
  using TAdES::SignWithECKey;
  using TAdES::SignWithRSAKey;
};

// Each vector case either checks DerLengthHex or calls GetASNObjectLength on Buffer. A negative
// Length marks a buffer that must throw EPalvex. Otherwise the returned length and the advanced
// index are both compared.
TEST(TAdES, LengthHelpers) {
  test::TVectorFile("ades/adesbase.vec").ForEach([](const test::TVectorCase& c) {
    if (c.Section() == "DerLengthHex") {
      EXPECT_EQ(TAdES::DerLengthHex(static_cast<uint64_t>(c.Int("Count"))), c.Text("Hex"));
      return;
    }
    std::string buffer = c.Bytes("Buffer");
    int32_t index = 0;
    if (c.Int("Length") < 0) {
      c.Int("Index");
      EXPECT_THROW(TAdES::GetASNObjectLength(buffer, index), EPalvex);
      return;
    }
    EXPECT_EQ(TAdES::GetASNObjectLength(buffer, index), c.Int("Length"));
    EXPECT_EQ(index, c.Int("Index"));
  });
}

// Setting the same progress twice notifies only once, so three calls give two notifications. The
// extension test ignores case and the directory part. Reading a missing file gives an empty result
// rather than an exception.
TEST(TAdES, ProgressAndMimeTypes) {
  TAdES signer;
  int calls = 0;
  signer.SetOnChange([&](TAdES&) { calls++; });
  signer.SetProgress(20);
  signer.SetProgress(20);
  signer.SetProgress(40);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(TAdES::GetFileMIMEType("/a/b/Invoice.PDF"), "application/pdf");
  EXPECT_EQ(TAdES::GetFileMIMEType("x.xml"), "text/xml");
  EXPECT_EQ(TAdES::GetFileMIMEType("noextension"), "application/octet-stream");
  EXPECT_EQ(TAdES::ReadFileBytes("/nonexistent/file"), "");
}

// An empty Digest leaves the signer's default in place. The expected hash width is DigestSize()
// times 8, so a 32-octet digest is checked as 256.
TEST(TAdES, SigningAlgorithmFollowsKeyAndDigest) {
  test::TVectorFile("ades/signing-algorithm.vec").ForEach([](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    TTestSigner s;
    s.SetCertFilePath(test::Pki().Path(c.Text("Cert") + ".pem"));
    const std::string digest = c.Text("Digest");
    if (!digest.empty()) {
      s.SetSignatureDigest(digest == "sha256"   ? TDigestMethod::sha256
                           : digest == "sha384" ? TDigestMethod::sha384
                                                : TDigestMethod::sha512);
    }
    const TSignatureAlgorithm a = s.ChooseSigningAlgorithm(c.Int("AllowPss") != 0);
    EXPECT_EQ(SignAlgoName(SignAlgoOfScheme(a)), c.Text("Algorithm"));
    EXPECT_EQ(static_cast<int64_t>(TDigest(a.Hash).DigestSize() * 8), c.Int("Hash"));
  });
}

// Keys that do not belong to the certificate are refused before anything is signed.
TEST(TAdES, KeyMustMatchCertificate) {
  test::TTempDir dir;
  // The four openssl commands create two RSA pairs (a, b) and two P-256 pairs (c, d). Each is a
  // self-signed certificate with its key, and only the matching letters belong together.
  std::string cmd = "cd " + dir.Path() +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout a.key -out a.pem "
                    "-subj /CN=A -sha256 -days 10 2>/dev/null"
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout b.key -out b.pem "
                    "-subj /CN=B -sha256 -days 10 2>/dev/null"
                    " && openssl ecparam -name prime256v1 -out p.param"
                    " && openssl req -x509 -newkey ec:p.param -nodes -keyout c.key -out c.pem "
                    "-subj /CN=C -sha256 -days 10 2>/dev/null"
                    " && openssl req -x509 -newkey ec:p.param -nodes -keyout d.key -out d.pem "
                    "-subj /CN=D -sha256 -days 10 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  TTestSigner good;
  good.SetKeyFilePath(dir.File("a.key"));
  good.SetCertFilePath(dir.File("a.pem"));
  good.ChooseSignatureMethod();
  EXPECT_EQ(good.SignatureMethod(), TSignatureMethod::rsasha256);
  EXPECT_FALSE(good.SignWithRSAKey("message", 1).empty());

  TTestSigner mixed;
  mixed.SetKeyFilePath(dir.File("b.key"));
  mixed.SetCertFilePath(dir.File("a.pem"));
  // Key b with certificate a has to fail inside SignWithRSAKey with this exact message. If no
  // exception is thrown, FAIL() ends the test.
  try {
    mixed.SignWithRSAKey("message", 1);
    FAIL();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "The private key does not belong to the certificate");
  }

  TTestSigner ec;
  ec.SetKeyFilePath(dir.File("c.key"));
  ec.SetCertFilePath(dir.File("c.pem"));
  EXPECT_EQ(ec.ChooseDigestMethod(), TDigestMethod::sha256);
  EXPECT_EQ(ec.SignatureMethod(), TSignatureMethod::ecdsasha256);
  // The ECDSA signature over P-256 is expected to be 65 octets.
  EXPECT_EQ(ec.SignWithECKey("message").size(), 65u);

  TTestSigner ecMixed;
  ecMixed.SetKeyFilePath(dir.File("d.key"));
  ecMixed.SetCertFilePath(dir.File("c.pem"));
  EXPECT_THROW(ecMixed.SignWithECKey("message"), EPalvex);
}

// PKCS#12 files written by OpenSSL 3 (also in the legacy form) load through the signer base and
// sign; the refusals carry their messages; our exporter's file loads back.
TEST(TAdES, PKCS12Sources) {
  test::TTempDir dir;
  // All four PKCS#12 files use the same key, certificate and password. They differ only in their
  // MAC: default, none, SHA-384, or the legacy form.
  std::string cmd =
      "cd " + dir.Path() +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout a.key -out a.pem -subj /CN=A -sha256 "
      "-days 10 2>/dev/null"
      " && openssl pkcs12 -export -inkey a.key -in a.pem -out default.p12 -passout pass:s3cret"
      " && openssl pkcs12 -export -inkey a.key -in a.pem -out nomac.p12 -nomac -passout pass:s3cret"
      " && openssl pkcs12 -export -inkey a.key -in a.pem -out sha384.p12 -macalg sha384 "
      "-passout pass:s3cret"
      " && openssl pkcs12 -export -inkey a.key -in a.pem -out legacy.p12 -legacy "
      "-passout pass:s3cret 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  for (const char* file : {"default.p12", "nomac.p12", "legacy.p12"}) {
    TTestSigner signer;
    signer.LoadCertAndKeyFromPKCS12(dir.File(file), "s3cret");
    EXPECT_TRUE(signer.IsPKCS12());
    EXPECT_EQ(signer.Certificate().SubjectCommonName(), "A");
    signer.ChooseSignatureMethod();
    EXPECT_FALSE(signer.SignWithRSAKey("message", 1).empty()) << file;
  }
  const std::pair<const char*, const char*> refusals[] = {
      {"sha384.p12", "Error: unknown OID (PFX2) [02] 2.16.840.1.101.3.4.2.2"},
  };
  for (const auto& [file, message] : refusals) {
    TTestSigner signer;
    try {
      signer.LoadCertAndKeyFromPKCS12(dir.File(file), "s3cret");
      ADD_FAILURE() << file;
    } catch (const EPalvex& e) {
      // Only the prefix of the message is compared, so anything appended after it does not matter.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(message).size()), message) << file;
    }
  }
  TTestSigner wrong;
  try {
    wrong.LoadCertAndKeyFromPKCS12(dir.File("default.p12"), "wrong");
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    // rfind with position 0 tests that the message starts with this text.
    EXPECT_EQ(std::string(e.what()).rfind("Error: invalid integrity hash [11]", 0), 0u) << e.what();
  }

  // The exporter hands the password to openssl through its environment.
  TX509Certificate cert;
  cert.SetKeyFilePath(dir.File("a.key"));
  cert.SetCrtFilePath(dir.File("a.pem"));
  // The non-ASCII password must survive both export and loading for the signature to succeed.
  cert.ExportToPFX(dir.File("exported.p12"), "pässword", "");
  TTestSigner back;
  back.LoadCertAndKeyFromPKCS12(dir.File("exported.p12"), "pässword");
  back.ChooseSignatureMethod();
  EXPECT_FALSE(back.SignWithRSAKey("message", 1).empty());
  TX509Certificate missing;
  EXPECT_THROW(missing.ExportToPFX(dir.File("x.p12"), "p", ""), EPalvex);
}

// A private exponent one octet shorter than the modulus (about one key in 256) still loads.
TEST(TAdES, ShortPrivateExponentLoads) {
  // The DER key is built by hand: version 0, a 256-octet modulus with its top bit set, exponent
  // 65537, a 255-octet private exponent and five 128-octet CRT values. The private exponent is
  // expected back as 256 octets, the length of the modulus.
  std::string n(256, '\xC3'), d(255, '\x5A');
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddSmallInt(0).AddUnsigned(n).AddUnsigned(std::string("\x01\x00\x01", 3)).AddUnsigned(d);
    for (int i = 0; i < 5; i++) {
      s.AddUnsigned(std::string(128, '\x11'));
    }
  });
  TRSAEncSign rsa;
  TTestSigner::LoadRSAPrivateKey(b.Take(), rsa);
  EXPECT_EQ(rsa.KeyLengthNum(), 2048);
  EXPECT_EQ(rsa.privateExponent().size(), 256u);
}

// A token that holds no certificate ends the signature before anything is signed.
TEST(TAdES, TokenWithoutCertificate) {
  test::TTempDir tok;
  std::string cmd = std::string(std::getenv("KELM_SOURCE_DIR")) + "/scripts/make-pki.sh token " +
                    tok.Path() + " empty >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The third argument 1 replaces any existing SOFTHSM2_CONF, so the SoftHSM library opens the
  // empty token just made.
  setenv("SOFTHSM2_CONF", tok.File("softhsm2.conf").c_str(), 1);
  TTestSigner signer;
  signer.PKCS11Param().isToken = true;
  signer.PKCS11Param().DLLPath = "/usr/lib/softhsm/libsofthsm2.so";
  try {
    signer.LoadTokenCertificate(false);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "No certificate in token");
  }
  // After the refusal the signer holds no PKCS#11 object.
  EXPECT_EQ(signer.PKCS11Obj(), nullptr);
}

}  // namespace
}  // namespace kelm
