// CMS SignedData writer: structures checked against openssl (cms -verify, asn1parse) with
// certificates made at test time; signatures made by OpenSSL so that a fault shows in the
// structure, not in our RSA.
#include "cms/CmsCore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "cms/CmsTestKit.h"
#include "core/DerReader.h"
#include "core/errorlist.h"
#include "support/VectorFile.h"
#include "x509/X509Obj.h"

namespace kelm {
namespace {
using test::OpenSslSign;
using test::Pki;
using test::Run;

// One signing configuration: the name is also the file stem of its certificate and key in the test
// PKI, and Hash must be the hash that Algo signs with.
struct TCase {
  const char* Name;
  TDigestAlg Hash;
  TSignAlgo Algo;
};
// Three PKCS#1 v1.5 cases and one PSS case; the tests below pick by index, so kCases[0] is SHA-256
// and kCases[1] is SHA-384.
const TCase kCases[] = {
    {"rsa2048-sha256", TDigestAlg::SHA256, TSignAlgo::sa_sha256rsa},
    {"rsa3072-sha384", TDigestAlg::SHA384, TSignAlgo::sa_sha384rsa},
    {"rsa4096-sha512", TDigestAlg::SHA512, TSignAlgo::sa_sha512rsa},
    {"rsapss-sha256", TDigestAlg::SHA256, TSignAlgo::sa_rsapss},
};

// Builds a signer from the PKI files of C. The certificate supplies the issuer Name octets and the
// serial, and the callback hands each message to OpenSSL with the matching key, so a failure
// points at the CMS structure.
TCmsSigner Signer(const TCase& C, bool ForPAdES) {
  TX509Certificate cert;
  // The certificate is only a source of fields here, so its own signature is not checked.
  cert.SetCheckSignature(false);
  cert.SetInputFormat(TConvertType::raw);
  cert.SetCrtRaw(test::ReadFileBytes(Pki().Path(std::string(C.Name) + ".der")));
  cert.Decode();
  TCmsSigner s;
  s.Hash = C.Hash;
  s.CertDer = cert.CrtRaw();
  s.IssuerNameDer = cert.IssuerNameDer();
  // The serial comes back as hexadecimal text, while the signer wants the magnitude octets.
  s.SerialMagnitude = test::HexDecode(cert.serialNumber());
  bool pss = C.Algo == TSignAlgo::sa_rsapss;
  // 32 is the PSS salt length, the same value given to OpenSslSign below, so for PSS the
  // parameters written into the structure match the signature OpenSSL makes.
  s.SignatureAlgorithm = cms::SignatureAlgorithmId(C.Algo, C.Hash, 32);
  s.ForPAdES = ForPAdES;
  s.SigningTime = std::time(nullptr);
  std::string key = Pki().Path(std::string(C.Name) + ".key");
  TDigestAlg h = C.Hash;
  // key, h and pss are captured by value because the callback outlives C and this frame.
  s.Sign = [key, h, pss](const std::string& m) { return OpenSslSign(key, h, pss, 32, m); };
  return s;
}

// BuildSignedData gets the content's digest and length, never the content, and returns what goes
// before and after it. The content is spliced in only for the enveloping form, so a detached
// signature is Prefix + Suffix.
std::string Sign(const TCmsSigner& S, const std::string& Content, bool Enveloping) {
  auto parts = cms::BuildSignedData(S, TDigest::Hash(S.Hash, Content), Enveloping, Content.size());
  return parts.Prefix + (Enveloping ? Content : std::string()) + parts.Suffix;
}

// True only when openssl cms -verify exits 0 against the test CA and writes out exactly Content.
// -binary keeps the bytes unchanged, and the detached form needs the data passed with -content.
bool OpensslVerifies(const std::string& Sig, const std::string& Content, bool Detached) {
  test::TTempDir d;
  test::WriteFileBytes(d.File("sig.p7s"), Sig);
  test::WriteFileBytes(d.File("data"), Content);
  std::string cmd = "openssl cms -verify -inform DER -binary -in " + d.File("sig.p7s") +
                    " -CAfile " + Pki().Path("ca.pem") + " -out " + d.File("out") +
                    (Detached ? " -content " + d.File("data") : std::string()) + " 2>&1";
  int st = 0;
  std::string out = Run(cmd, &st);
  if (st != 0) {
    return false;
  }
  return test::ReadFileBytes(d.File("out")) == Content;
}

std::string Asn1Parse(const std::string& Der) {
  test::TTempDir d;
  test::WriteFileBytes(d.File("x.der"), Der);
  return Run("openssl asn1parse -inform DER -in " + d.File("x.der") + " 2>&1");
}

// Lines of an asn1parse dump that name exactly this OID.
size_t CountOid(const std::string& Dump, const std::string& Name) {
  size_t n = 0;
  std::string key = ":" + Name;
  // A match of ":" + Name counts only when the name ends there, at the end of the dump, a space or
  // a newline. For Name "sha256", a line of ":sha256WithRSAEncryption" is skipped because 'W'
  // follows.
  for (size_t p = Dump.find(key); p != std::string::npos; p = Dump.find(key, p + 1)) {
    size_t e = p + key.size();
    n += e == Dump.size() || Dump[e] == ' ' || Dump[e] == '\n';
  }
  return n;
}

// Covers all 16 combinations of the four cases, PAdES or not, and enveloping or detached, and
// checks that one flipped content bit breaks verification.
TEST(CmsCore, EveryFormVerifiesWithOpensslAndAChangedByteFails) {
  std::string content = test::PseudoRandomBytes(5000, 7);
  for (const auto& c : kCases) {
    for (bool pades : {false, true}) {
      for (bool enveloping : {false, true}) {
        SCOPED_TRACE(std::string(c.Name) + (pades ? " pades" : "") + (enveloping ? " env" : ""));
        std::string sig = Sign(Signer(c, pades), content, enveloping);
        EXPECT_TRUE(OpensslVerifies(sig, content, !enveloping));
        std::string changed = content;
        changed[1234] ^= 1;
        if (enveloping) {
          std::string bad = sig;
          // Sign concatenates Prefix, content and Suffix, so the content sits as one run inside
          // the signature. Finding its first 64 octets gives the offset, and at + 1234 is
          // content[1234].
          size_t at = bad.find(content.substr(0, 64));
          ASSERT_NE(at, std::string::npos);
          bad[at + 1234] ^= 1;
          // changed is passed as the expected output, so the output comparison matches and only
          // the signature check can make this fail.
          EXPECT_FALSE(OpensslVerifies(bad, changed, false));
        } else {
          // The detached signature is unchanged; only the data handed to -content differs.
          EXPECT_FALSE(OpensslVerifies(sig, changed, true));
        }
      }
    }
  }
}

TEST(CmsCore, SignedAttributesAndOuterForms) {
  // SHA-384 is not the default hash of ESSCertIDv2, so its OID is written there as well and the
  // count below reaches 3.
  const TCase& c = kCases[1];  // SHA-384
  std::string content = "hello";
  for (bool pades : {false, true}) {
    std::string sig = Sign(Signer(c, pades), content, false);
    std::string dump = Asn1Parse(sig);
    EXPECT_NE(dump.find(":contentType"), std::string::npos);
    EXPECT_NE(dump.find(":messageDigest"), std::string::npos);
    EXPECT_NE(dump.find("signingCertificateV2"), std::string::npos) << dump;
    // signingTime appears only in the non-PAdES form.
    EXPECT_EQ(dump.find(":signingTime") != std::string::npos, !pades);
    // SHA-384 everywhere: digestAlgorithms, message digest, ESSCertIDv2's hash algorithm.
    EXPECT_EQ(CountOid(dump, "sha384"), 3u) << dump;
    if (pades) {
      // DER throughout (ISO 32000-1 §12.8.3.3.1): no indefinite length anywhere, and OpenSSL's
      // DER encoder writes the structure it decoded back byte for byte.
      EXPECT_EQ(dump.find("l=inf"), std::string::npos) << dump;
      EXPECT_EQ(test::DerReencoded(sig), sig);
      EXPECT_NE(sig.find(test::HexDecode("300b06092a864886f70d010701")), std::string::npos);
    } else {
      // Outside PAdES the outer SEQUENCE has indefinite length, so the signature starts with 30 80
      // and ends in end-of-contents octets.
      EXPECT_EQ(sig.substr(0, 2), std::string("\x30\x80", 2));
      EXPECT_EQ(sig.substr(sig.size() - 6), std::string(6, '\0'));
      // The detached encapContentInfo: 30 80, id-data, 00 00.
      EXPECT_NE(sig.find(test::HexDecode("308006092a864886f70d0107010000")), std::string::npos);
    }
  }
  // ESSCertIDv2 leaves out the default hash algorithm (RFC 5035 §4).
  std::string dump256 = Asn1Parse(Sign(Signer(kCases[0], true), content, false));
  // With SHA-256 only two OIDs remain, because the ESSCertIDv2 hash algorithm is left out.
  EXPECT_EQ(CountOid(dump256, "sha256"), 2u) << dump256;
}

TEST(CmsCore, SignerIdentifierCopiesTheIssuerNameAsEncoded) {
  TCmsSigner s = Signer(kCases[0], true);
  std::string sig = Sign(s, "x", false);
  // IssuerAndSerialNumber: the certificate's own issuer Name (with e-mail, locality, state and
  // serial number, in the CA's order) and the INTEGER with its leading 00.
  TDerBuilder sid;
  // Building IssuerAndSerialNumber from the same fields that Signer took lets the search prove the
  // issuer Name went into the signature exactly as the certificate holds it.
  sid.Sequence([&](TDerBuilder& b) { b.AddRaw(s.IssuerNameDer).AddUnsigned(s.SerialMagnitude); });
  EXPECT_NE(sig.find(sid.Bytes()), std::string::npos);
  // The serial of the test PKI starts with 0x8A, whose high bit forces the leading 00 of the DER
  // INTEGER checked next.
  EXPECT_EQ(static_cast<uint8_t>(s.SerialMagnitude[0]), 0x8A);
  EXPECT_NE(sig.find(std::string("\x02\x07\x00\x8A", 4)), std::string::npos);
  // IssuerSerial of ESSCertIDv2 wraps the same Name in a directoryName.
  TDerBuilder gn;
  // 0xA4 is the [4] tag of directoryName in GeneralName.
  gn.Sequence(
      [&](TDerBuilder& b) { b.Nest(0xA4, [&](TDerBuilder& n) { n.AddRaw(s.IssuerNameDer); }); });
  EXPECT_NE(sig.find(gn.Bytes()), std::string::npos);
}

TEST(CmsCore, AlgorithmIdentifiersAndLengths) {
  EXPECT_EQ(
      test::HexEncode(cms::SignatureAlgorithmId(TSignAlgo::sa_rsapss, TDigestAlg::SHA256, 32)),
      "304606092a864886f70d01010a3039a00f300d06096086480165030402010500a11c301a06092a864886f7"
      "0d010108300d06096086480165030402010500a203020120a303020101");
  EXPECT_EQ(
      test::HexEncode(cms::SignatureAlgorithmId(TSignAlgo::sa_sha384ec, TDigestAlg::SHA384, 0)),
      "300c06082a8648ce3d0403030500");
  // Both unsupported cases must throw EPalvex with these exact messages; returning normally fails
  // through ADD_FAILURE.
  try {
    cms::SignatureAlgorithmId(TSignAlgo::sa_sha224rsa, TDigestAlg::SHA256, 0);
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unsupported signature algorithm! (" + SignAlgoName(TSignAlgo::sa_sha224rsa) + ")");
  }
  try {
    cms::DigestAlgorithmId(TDigestAlg::SHA1);
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "Hash function not supported!");
  }
  // The encapsulated OCTET STRING header follows X.690 §8.1.3: 127 short, 128 long form.
  TCmsSigner s = Signer(kCases[0], false);
  for (auto [len, header] : {std::pair<size_t, std::string>{127, "047f"}, {128, "048180"}}) {
    // Only the length argument decides the OCTET STRING header, since the content itself is never
    // passed, so Prefix must end with the header for len.
    auto parts = cms::BuildSignedData(s, std::string(32, 'd'), true, len);
    EXPECT_EQ(test::HexEncode(parts.Prefix.substr(parts.Prefix.size() - header.size() / 2)),
              header);
    EXPECT_NE(parts.Prefix.find(test::HexDecode("a0802480")), std::string::npos);
  }
  // A token's r || s: minimal INTEGERs, a 00 before a high bit, leading zero octets dropped.
  EXPECT_EQ(test::HexEncode(cms::EcdsaSignatureValue(test::HexDecode("0001ff"
                                                                     "80aa01"))),
            "300a020201ff02040080aa01");
  // Three octets cannot split into two halves of equal length, so this throws.
  EXPECT_THROW(cms::EcdsaSignatureValue("abc"), EPalvex);
  // 0x7FFFFFFF, the largest signed 32-bit time, still takes the two-digit-year UTCTime form (tag
  // 17), while a time in 2100 needs GeneralizedTime (tag 18).
  EXPECT_EQ(test::HexEncode(cms::SigningTimeValue(0x7FFFFFFF)), test::HexEncode("\x17\x0d"
                                                                                "380119031407Z"));
  EXPECT_EQ(cms::SigningTimeValue(4102444800).substr(0, 2), std::string("\x18\x0f"));  // 2100
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

TEST(CmsCore, FilesAreStreamedAndAppearOnlyWhenComplete) {
  test::TTempDir d;
  // About 3 MiB, so the content spans several read chunks; the extra 17 octets keep the size off a
  // power of two.
  std::string content = test::PseudoRandomBytes(3 * (1 << 20) + 17, 9);  // several read chunks
  test::WriteFileBytes(d.File("in.bin"), content);
  TCmsSigner s = Signer(kCases[0], false);
  for (bool enveloping : {false, true}) {
    // One signer serves both packagings, and the second run replaces out.p7s.
    cms::SignFile(s, d.File("in.bin"), d.File("out.p7s"), enveloping, {});
    std::string sig = test::ReadFileBytes(d.File("out.p7s"));
    EXPECT_TRUE(OpensslVerifies(sig, content, !enveloping));
    std::istringstream in(content);
    std::ostringstream out;
    // SignStream both writes the signature to out and returns it, and the two must agree.
    std::string streamed = cms::SignStream(s, in, out, enveloping, {});
    EXPECT_EQ(out.str(), streamed);
    EXPECT_TRUE(OpensslVerifies(streamed, content, !enveloping));
  }
  // AdditionalData joins the digest, not the content.
  cms::SignFile(s, d.File("in.bin"), d.File("extra.p7s"), true, "abc");
  EXPECT_FALSE(OpensslVerifies(test::ReadFileBytes(d.File("extra.p7s")), content, false));
  // A detached signature over content + "abc" does verify against the joined data.
  EXPECT_TRUE(OpensslVerifies(Sign(s, content + "abc", false), content + "abc", true));

  // Failures leave an earlier output untouched and no stray file.
  test::WriteFileBytes(d.File("keep.p7s"), "earlier");
  TCmsSigner failing = s;
  // A callback that throws makes signing fail after the output file has been named.
  failing.Sign = [](const std::string&) -> std::string {
    throw EPalvex("RSA Key Length not supported");
  };
  EXPECT_THROW(cms::SignFile(failing, d.File("in.bin"), d.File("keep.p7s"), true, {}), EPalvex);
  // A missing input and a missing output folder both throw the general Exception.
  EXPECT_THROW(cms::SignFile(s, d.File("missing.bin"), d.File("keep.p7s"), false, {}), Exception);
  EXPECT_THROW(cms::SignFile(s, d.File("in.bin"), d.File("no/such/dir/out.p7s"), false, {}),
               Exception);
  // None of the three failures touched the existing output.
  EXPECT_EQ(test::ReadFileBytes(d.File("keep.p7s")), "earlier");
  // Counting the entries shows that no temporary file was left beside the outputs.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.Path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 4u);  // in.bin, out.p7s, extra.p7s, keep.p7s: nothing half-written
}

}  // namespace
}  // namespace kelm
