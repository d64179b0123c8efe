// TCAdES: end-to-end signatures with our RSA over PEM keys and certificates made by openssl at test
// time, verified by openssl cms; the signer's checks and messages; output files that appear only
// when complete.
#include "ades/CAdESObj.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "cms/CmsTestKit.h"
#include "ades/XAdESTestKit.h"
#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {
using test::Pki;
using test::Run;

// Runs `openssl cms -verify` against the test PKI's ca.pem and trusts only its exit status, with
// the output discarded and stderr merged into stdout. For a detached signature the content file
// goes in with `-content`. For an enveloping one the content is inside the signature and
// ContentPath is not used.
bool Verifies(const std::string& SigPath, const std::string& ContentPath, bool Detached) {
  int st = 0;
  std::string out =
      Run("openssl cms -verify -inform DER -binary -in '" + SigPath + "' -CAfile '" +
              Pki().Path("ca.pem") + "' -out /dev/null" +
              (Detached ? " -content '" + ContentPath + "'" : std::string()) + " 2>&1",
          &st);
  return st == 0;
}

// Each call returns a fresh signer, so packaging, digest and callbacks set in one case do not
// carry into the next. Name picks a PEM pair from the test PKI: "rsa2048-sha256" gives
// rsa2048-sha256.key and rsa2048-sha256.pem.
std::unique_ptr<TCAdES> Signer(const std::string& Name) {
  auto s = std::make_unique<TCAdES>();
  s->SetKeyFilePath(Pki().Path(Name + ".key"));
  s->SetCertFilePath(Pki().Path(Name + ".pem"));
  return s;
}

TEST(CAdESObj, SignsFilesThatOpensslVerifies) {
  test::TTempDir d;
  // Every case below signs this same 70,000-byte file. It is rewritten only at the end, for the
  // tampering check.
  std::string content = test::PseudoRandomBytes(70000, 11);
  test::WriteFileBytes(d.File("in.bin"), content);
  // The algorithm follows the key; the digest the certificate's hash (SHA-1 and SHA-224 raised to
  // SHA-256) or, for an EC key, its curve.
  const std::pair<const char*, const char*> signers[] = {
      {"rsa2048-sha256", ":sha256WithRSAEncryption"},
      {"rsa3072-sha384", ":sha384WithRSAEncryption"},
      {"rsa4096-sha512", ":sha512WithRSAEncryption"},
      {"rsapss-sha256", ":rsassaPss"},
      {"rsapss-maxsalt", ":rsassaPss"},
      {"rsa2048-sha1", ":sha256WithRSAEncryption"},
      {"rsa2048-sha224", ":sha256WithRSAEncryption"},
      {"ec256-sha256", ":ecdsa-with-SHA256"},
      {"ec384-sha384", ":ecdsa-with-SHA384"},
      {"ec521-sha512", ":ecdsa-with-SHA512"},
  };
  // Ten signers in two packagings make twenty signatures, each one overwriting out.p7s before it
  // is verified and dumped.
  for (const auto& [name, algorithm] : signers) {
    for (TPackaging p : {TPackaging::detached, TPackaging::enveloping}) {
      SCOPED_TRACE(std::string(name) + (p == TPackaging::detached ? " detached" : " enveloping"));
      auto s = Signer(name);
      s->SetPackaging(p);
      std::vector<int> progress;
      // The expected sequence 10, 20, 30, 40, 70, 80, 100 is the same for every key and both
      // packagings, with no time-stamp authority set.
      s->SetOnChange([&](TAdES& a) { progress.push_back(a.Progress()); });
      s->GenerateSignature(d.File("in.bin"), d.File("out.p7s"), "");
      EXPECT_TRUE(Verifies(d.File("out.p7s"), d.File("in.bin"), p == TPackaging::detached));
      EXPECT_EQ(progress, (std::vector<int>{10, 20, 30, 40, 70, 80, 100}));
      // Each attribute is looked up as a substring of the dump. signingCertificateV2 has no
      // leading colon, so any prefix in the printed name still matches.
      std::string dump = test::Run("openssl asn1parse -inform DER -in '" + d.File("out.p7s") + "'");
      for (const char* attr :
           {":contentType", ":signingTime", ":messageDigest", "signingCertificateV2", algorithm}) {
        EXPECT_NE(dump.find(attr), std::string::npos) << attr;
      }
    }
  }
  // The digest asked for replaces the choice, for every key.
  for (const auto& [digest, name] :
       {std::pair{TDigestMethod::sha512, ":sha512WithRSAEncryption"},
        std::pair{TDigestMethod::sha384, ":sha384WithRSAEncryption"}}) {
    // The SHA-1 certificate would give sha256WithRSAEncryption in the table above. The explicit
    // digest overrides that: sha512 gives sha512WithRSAEncryption and sha384 gives
    // sha384WithRSAEncryption.
    auto s = Signer("rsa2048-sha1");
    s->SetSignatureDigest(digest);
    s->GenerateSignature(d.File("in.bin"), d.File("out.p7s"), "");
    EXPECT_TRUE(Verifies(d.File("out.p7s"), d.File("in.bin"), true));
    EXPECT_NE(test::Run("openssl asn1parse -inform DER -in '" + d.File("out.p7s") + "'").find(name),
              std::string::npos)
        << name;
  }
  {
    // An EC key also accepts a digest that differs from its curve's.
    auto s = Signer("ec256-sha256");
    s->SetSignatureDigest(TDigestMethod::sha512);
    s->GenerateSignature(d.File("in.bin"), d.File("out.p7s"), "");
    EXPECT_TRUE(Verifies(d.File("out.p7s"), d.File("in.bin"), true));
    // The setter itself rejects SHA-1 with EPalvex, before any signing.
    EXPECT_THROW(s->SetSignatureDigest(TDigestMethod::sha1), EPalvex);
  }
  // An RSA key in a certificate that an EC CA signed: PKCS#1 v1.5 with the certificate's SHA-384.
  {
    // This certificate chains to ecca.pem, not to ca.pem, so Verifies cannot be used and the CA
    // file is passed directly below.
    auto ecca = Signer("rsa2048-ecca");
    ecca->GenerateSignature(d.File("in.bin"), d.File("out.p7s"), "");
    int st = 0;
    std::string out = test::Run("openssl cms -verify -inform DER -binary -in '" +
                                    d.File("out.p7s") + "' -CAfile '" + Pki().Path("ecca.pem") +
                                    "' -content '" + d.File("in.bin") + "' -out /dev/null 2>&1",
                                &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(test::Run("openssl asn1parse -inform DER -in '" + d.File("out.p7s") + "'")
                  .find(":sha384WithRSAEncryption"),
              std::string::npos);
  }
  // A changed byte of the signed file makes the detached signature fail.
  auto s = Signer("rsa2048-sha256");
  // No packaging is set here, and the check hands the content over separately, as for a detached
  // signature.
  s->GenerateSignature(d.File("in.bin"), d.File("out.p7s"), "");
  // Flipping bit 0x20 of byte 100 changes the content's digest, so the signed messageDigest no
  // longer matches.
  content[100] ^= 0x20;
  test::WriteFileBytes(d.File("in.bin"), content);
  EXPECT_FALSE(Verifies(d.File("out.p7s"), d.File("in.bin"), true));
}

// CAdES-T: the signature value time-stamped by the local authority, in both packagings; the
// indefinite lengths of the detached file stay.
TEST(CAdESObj, TimeStampedSignatureIsCadesT) {
  // The authority runs over the XAdES test PKI. An empty URL means it did not start, and the test
  // stops there.
  xadestest::TLocalTsa tsa(xadestest::Pki());
  ASSERT_FALSE(tsa.Url().empty());
  test::TTempDir d;
  test::WriteFileBytes(d.File("in.bin"), test::PseudoRandomBytes(3000, 4));
  auto s = Signer("rsa2048-sha256");
  // A new signer has no authority, so it time-stamps nothing.
  EXPECT_EQ(s->TsaUrl(), "");
  s->SetTsaUrl(tsa.Url() + "/tsr");
  for (TPackaging p : {TPackaging::detached, TPackaging::enveloping}) {
    s->SetPackaging(p);
    s->GenerateSignature(d.File("in.bin"), d.File("out.p7s"), "");
    EXPECT_TRUE(Verifies(d.File("out.p7s"), d.File("in.bin"), p == TPackaging::detached));
    std::string cms = test::ReadFileBytes(d.File("out.p7s"));
    // Bytes 0x30 0x80 are a SEQUENCE of indefinite length. The time-stamp is added without
    // re-encoding the outer structure into a definite length.
    EXPECT_EQ(cms.substr(0, 2), std::string("\x30\x80", 2));
    std::string value;
    // SignatureTimeStamp returns the token and fills value with the signature value it should
    // cover. TimeStampVerifies returns an empty string on success.
    std::string token = test::SignatureTimeStamp(cms, &value);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(test::TimeStampVerifies(token, value, xadestest::Pki()), "");
  }
}

TEST(CAdESObj, StreamFormReturnsTheHexOfWhatItWrites) {
  auto s = Signer("rsa2048-sha256");
  std::istringstream in("abc");
  std::ostringstream out;
  std::string hex = s->GenerateSignature(in, out, "");
  // The returned hex, decoded back to bytes, is exactly what was written to the stream.
  EXPECT_EQ(TConvert::ToCharString(hex), out.str());
  // "3080" is the indefinite-length outer SEQUENCE of the default form.
  EXPECT_EQ(hex.substr(0, 4), "3080");
  s->SetForPAdES(true);
  std::istringstream in2("abc");
  std::ostringstream out2;
  // With SetForPAdES the outer SEQUENCE gets a definite length in two octets ("3082").
  EXPECT_EQ(s->GenerateSignature(in2, out2, "").substr(0, 4), "3082");
}

TEST(CAdESObj, ChecksAndMessages) {
  test::TTempDir d;
  test::WriteFileBytes(d.File("in.bin"), "data");
  test::WriteFileBytes(d.File("out.p7s"), "earlier");
  // The expected message must match e.what() in full. A call that does not throw is recorded as a
  // failure.
  auto expectMsg = [&](TCAdES& s, const std::string& In, const std::string& Out,
                       const std::string& Msg) {
    try {
      s.GenerateSignature(In, Out, "");
      ADD_FAILURE() << "no exception for " << Msg;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), Msg);
    }
  };
  auto s = Signer("rsa2048-sha256");
  expectMsg(*s, d.File("in.bin"), d.File("in.bin"),
            "Please select an output file different from input file");
  std::filesystem::create_hard_link(d.File("in.bin"), d.File("link.bin"));
  // A hard link is a different path to the same file and is refused in the same way.
  expectMsg(*s, d.File("in.bin"), d.File("link.bin"),
            "Please select an output file different from input file");
  // A 1024-bit RSA key is refused before signing.
  expectMsg(*Signer("rsa1024-sha256"), d.File("in.bin"), d.File("out.p7s"),
            "RSA Key Length not supported");
  // Only a certificate is set, no key path.
  TCAdES noKey;
  noKey.SetCertFilePath(Pki().Path("rsa2048-sha256.pem"));
  expectMsg(noKey, d.File("in.bin"), d.File("out.p7s"), "Private key not present");
  // A key that belongs to another certificate would give a signature nobody can verify.
  TCAdES mismatched;
  mismatched.SetKeyFilePath(Pki().Path("rsa3072-sha384.key"));
  mismatched.SetCertFilePath(Pki().Path("rsa2048-sha256.pem"));
  expectMsg(mismatched, d.File("in.bin"), d.File("out.p7s"),
            "The private key does not belong to the certificate");
  // The message names the missing path as given.
  expectMsg(*s, d.File("missing.bin"), d.File("out.p7s"),
            "Cannot open file " + d.File("missing.bin"));
  // Nothing was written over the earlier file.
  EXPECT_EQ(test::ReadFileBytes(d.File("out.p7s")), "earlier");
  // The link still reads "data", so the refused run did not truncate the input through its second
  // name.
  EXPECT_EQ(test::ReadFileBytes(d.File("link.bin")), "data");
}

TEST(CAdESObj, Pkcs12KeySource) {
  test::TTempDir d;
  int st = 0;
  // The key and certificate are exported as one PKCS#12 file, protected by the password s3cret.
  std::string out = test::Run("openssl pkcs12 -export -inkey '" + Pki().Path("rsa3072-sha384.key") +
                                  "' -in '" + Pki().Path("rsa3072-sha384.pem") +
                                  "' -passout pass:s3cret -out '" + d.File("k.p12") + "' 2>&1",
                              &st);
  ASSERT_EQ(st, 0) << out;
  test::WriteFileBytes(d.File("in.bin"), "pkcs12 signed");
  TCAdES s;
  // The key and certificate both come from the PKCS#12 file; no PEM paths are set.
  s.LoadCertAndKeyFromPKCS12(d.File("k.p12"), "s3cret");
  s.GenerateSignature(d.File("in.bin"), d.File("out.p7s"), "");
  EXPECT_TRUE(Verifies(d.File("out.p7s"), d.File("in.bin"), true));
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

// Token signatures through SoftHSM2: the token hashes and signs; an ECDSA r || s becomes an
// Ecdsa-Sig-Value.
TEST(CAdESObj, TokenSignaturesVerify) {
  const char* module = "/usr/lib/softhsm/libsofthsm2.so";
  if (!std::filesystem::exists(module)) {
    GTEST_SKIP() << "SoftHSM2 not installed";
  }
  // A token holding one key and its certificate from the test PKI (version 3 certificates).
  for (const char* kind : {"rsa2048-sha256", "ec256-sha256"}) {
    SCOPED_TRACE(kind);
    test::TTempDir d;
    std::string name = kind;
    int st = 0;
    // MakeToken writes the token and softhsm2.conf into d and reports its status in st.
    std::string out = test::MakeToken(d.Path(), module, Pki().Path(name + ".key"),
                                      Pki().Path(name + ".der"), &st);
    ASSERT_EQ(st, 0) << out;
    // SOFTHSM2_CONF is overwritten on each pass, so each kind signs with its own token.
    setenv("SOFTHSM2_CONF", d.File("softhsm2.conf").c_str(), 1);
    test::WriteFileBytes(d.File("in.bin"), "signed on a token");
    TCAdES s;
    s.PKCS11Param().isToken = true;
    s.PKCS11Param().DLLPath = module;
    s.PKCS11Param().PIN = "1234";
    s.SetPackaging(TPackaging::enveloping);
    // A signing error is recorded as a failure, and the verification of an output that was never
    // written is skipped.
    try {
      s.GenerateSignature(d.File("in.bin"), d.File("out.p7s"), "");
    } catch (const Exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    // The signature is enveloping, so no -content is given.
    out = test::Run("openssl cms -verify -inform DER -binary -in '" + d.File("out.p7s") +
                        "' -CAfile '" + Pki().Path("ca.pem") + "' -out /dev/null 2>&1",
                    &st);
    EXPECT_EQ(st, 0) << out;
  }
}

}  // namespace
}  // namespace kelm
