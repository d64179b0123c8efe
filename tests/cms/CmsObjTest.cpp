// TCms and TCAdES.VerifySignature: signatures of our signer and of openssl cms (table
// ades/cmsverify.vec) with their codes, tampered signatures, the component's refusals and
// messages; the fields Decode records.
#include "cms/CmsObj.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ades/CAdESObj.h"
#include "cms/CmsTestKit.h"
#include "ades/XAdESTestKit.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"
#include "primitives/MiscObj.h"
#include "support/VectorFile.h"
#include "x509/CertChain.h"

namespace kelm {
namespace {

using test::Pki;
using test::Run;

// The XML signers' test PKI, whose CA names hold only the attribute types the component knows.
const std::string& XPki() {
  // The folder that holds the XML signers' keys and certificates.
  return xadestest::Pki();
}

// "NAME detached|enveloping": NAME of the CMS test PKI, or x:NAME of the XML one.
void SignOurs(const std::string& Spec, const std::string& In, const std::string& Out) {
  // The name is everything before the first space, or the whole Spec when there is none.
  std::string name = Spec.substr(0, Spec.find(' '));
  std::string dir = Pki().Dir.Path();
  // A leading "x:" selects the XML PKI and is stripped, so "x:rsa-sha256" reads rsa-sha256.key and
  // rsa-sha256.pem from XPki().
  if (name.rfind("x:", 0) == 0) {
    name = name.substr(2);
    dir = XPki();
  }
  TCAdES s;
  s.SetKeyFilePath(dir + "/" + name + ".key");
  s.SetCertFilePath(dir + "/" + name + ".pem");
  // Any Spec that mentions "enveloping" gives an enveloping signature; everything else is
  // detached.
  s.SetPackaging(Spec.find("enveloping") != std::string::npos ? TPackaging::enveloping
                                                              : TPackaging::detached);
  s.GenerateSignature(In, Out, "");
}

// Flips one octet of the part Tamper names inside the DER signature at Path.
void Tamper(const std::string& Path, const std::string& What) {
  std::string der = test::ReadFileBytes(Path);
  // The offsets below index raw DER, so PEM or hex output cannot be tampered here; 0x30 is the
  // SEQUENCE tag that starts a DER signature.
  if (der.empty() || der[0] != '\x30') {
    ADD_FAILURE() << "tampering needs a DER signature";
    return;
  }
  cms::TSignedData sd = cms::ReadSignedData(der, TVerifyScope::vsExtended);
  const cms::TSignerInfo& s = sd.Signers.front();
  // "signature" picks the signature value; any other What, "certificate" included, starts from the
  // signed attributes.
  std::string_view part = What == "signature" ? s.Signature : s.SignedAttrsContents;
  // The parsed views point into der, so data() minus der.data() is an offset. A part at 100 with
  // 300 octets gives 100 + 200 = 300, two thirds of the way in.
  size_t at = static_cast<size_t>(part.data() - der.data()) + part.size() * 2 / 3;
  if (What == "certificate") {
    // A letter of the subject's name: the key stays, the certificate's digest changes.
    at = der.find("Signer ", static_cast<size_t>(sd.Certificates.front().data() - der.data()));
  }
  // Flipping the lowest bit changes the octet whatever its value.
  der[at] = static_cast<char>(der[at] ^ 0x01);
  test::WriteFileBytes(Path, der);
}

TEST(CmsObj, VerifiesTheTable) {
  // 70000 octets from a fixed seed, the same for every row.
  const std::string content = test::PseudoRandomBytes(70000, 5);
  int n = 0;
  // Each row either signs with this component (Ours) or runs a shell command (Make), then states
  // the expected code or message.
  test::TVectorFile("ades/cmsverify.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    test::TTempDir dir;
    const std::string in = dir.File("in.bin"), sig = dir.File("sig.p7s");
    test::WriteFileBytes(in, content);
    if (c.Has("Ours")) {
      SignOurs(c.Text("Ours"), in, sig);
    } else {
      std::string cmd = c.Text("Make");
      // $XPKI is replaced before $PKI because "$XPKI" contains "$PKI"; the other order would leave
      // a stray X in front of the path.
      for (size_t p = cmd.find("$XPKI"); p != std::string::npos; p = cmd.find("$XPKI")) {
        cmd.replace(p, 5, XPki());
      }
      for (size_t p = cmd.find("$PKI"); p != std::string::npos; p = cmd.find("$PKI")) {
        cmd.replace(p, 4, Pki().Dir.Path());
      }
      int st = 0;
      // The command runs inside the row's temporary folder, so relative names such as sig.p7s land
      // beside in.bin.
      std::string out = test::Run("cd '" + dir.Path() + "' && " + cmd + " 2>&1", &st);
      ASSERT_EQ(st, 0) << out;
    }
    const std::string tamper = c.Has("Tamper") ? c.Text("Tamper") : "none";
    if (tamper == "content") {
      std::string changed = content;
      changed[1234] ^= 0x40;
      test::WriteFileBytes(in, changed);
      if (c.Text("Original") == "no") {
        // The content inside the signature changes.
        std::string der = test::ReadFileBytes(sig);
        // When the content travels inside the signature, the run that starts at content[1000]
        // locates it, and at + 234 is again content[1234].
        size_t at = der.find(content.substr(1000, 400));
        ASSERT_NE(at, std::string::npos);
        der[at + 234] ^= 0x40;
        test::WriteFileBytes(sig, der);
      }
    } else if (tamper != "none") {
      Tamper(sig, tamper);
    }
    TCAdES v;
    // Any Scope other than "component" means the extended scope.
    v.SetVerifyScope(c.Text("Scope") == "component" ? TVerifyScope::vsComponent
                                                    : TVerifyScope::vsExtended);
    if (c.Has("Packaging")) {
      v.SetPackaging(c.Text("Packaging") == "enveloping" ? TPackaging::enveloping
                                                         : TPackaging::detached);
    }
    // Only rows with Original "yes" pass the content file; the others pass an empty path.
    const std::string original = c.Text("Original") == "yes" ? in : "";
    std::vector<int32_t> progress;
    v.SetOnChange([&](TAdES& a) { progress.push_back(a.Progress()); });
    if (c.Has("Code")) {
      // -99 matches no expected code, so a throw caught by EXPECT_NO_THROW also fails the
      // comparison.
      int32_t code = -99;
      EXPECT_NO_THROW(code = v.VerifySignature(sig, original));
      EXPECT_EQ(code, c.Int("Code")) << v.ErrorDetails();
      // The error details are empty exactly when the code is 0.
      EXPECT_EQ(v.ErrorDetails().empty(), code == 0);
      // Every completed verification, valid or not, reports the same six progress steps, ending at
      // 100.
      EXPECT_EQ(progress, (std::vector<int32_t>{30, 40, 50, 60, 70, 100}));
    } else {
      // Rows without Code expect an exception; if none comes, message stays empty and the
      // comparison fails.
      std::string message;
      try {
        v.VerifySignature(sig, original);
      } catch (const Exception& e) {
        message = e.what();
      }
      if (c.Has("Error")) {
        EXPECT_EQ(message, c.Text("Error"));
      } else {
        // ErrorStart rows fix only the beginning of the message.
        EXPECT_EQ(message.rfind(c.Text("ErrorStart"), 0), 0u) << message;
      }
    }
    n++;
  });
  // Fails when the table is empty or was not read.
  EXPECT_GT(n, 0);
}

// What Decode records, and the PEM and hexadecimal forms of the same signature.
TEST(CmsObj, RecordsTheSignerAndReadsEveryForm) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("in.bin"), "signed text");
  SignOurs("x:rsa-sha256 detached", dir.File("in.bin"), dir.File("sig.p7s"));
  const std::string der = test::ReadFileBytes(dir.File("sig.p7s"));
  const std::string cert = test::ReadFileBytes(XPki() + "/rsa-sha256.der");

  TCms cms;
  cms.DecodeFromFile(dir.File("sig.p7s"));
  // The dotted OID of SHA-256, the hash the signer used.
  EXPECT_EQ(cms.HashAlgorithm(), "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(cms.Certificate(), cert);
  EXPECT_EQ(cms.SubjectCommonName(), "Firmante RSA sha256");
  EXPECT_EQ(cms.SignatureAlgorithm(), TSignAlgo::sa_sha256rsa);
  EXPECT_EQ(cms.BitSizeEncryptionAlgorithm(), 2048);
  // 512 is twice the 256 octets of a 2048-bit RSA signature.
  EXPECT_EQ(cms.SignatureValue().size(), 512u);
  EXPECT_EQ(cms.CertificateDigest(), TDigest::Hash(TDigestAlg::SHA256, cert));
  // MessageDigest is hexadecimal text, while CertificateDigest holds the raw digest octets.
  EXPECT_EQ(cms.MessageDigest(),
            TConvert::ToHexString(TDigest::Hash(TDigestAlg::SHA256, "signed text")));
  // The signed attributes keep the [0] tag (0xA0) they carry in SignerInfo.
  EXPECT_EQ(static_cast<uint8_t>(cms.SignedAttributes()[0]), 0xA0);
  EXPECT_EQ(cms.XDataSet().SubjectCommonName, cms.SubjectCommonName());
  EXPECT_EQ(cms.XDataSet().IssuerCommonName, "Kelm RSA Test CA");
  // 13 characters, the length of a UTCTime YYMMDDHHMMSSZ.
  EXPECT_EQ(cms.NotBefore().size(), 13u);

  // Wraps the same DER in PEM with Base64 lines of 64 characters.
  std::string pem = "-----BEGIN CMS-----\n";
  std::string b64 = TConvert::ToBase64String(der);
  for (size_t i = 0; i < b64.size(); i += 64) {
    pem += b64.substr(i, 64) + "\n";
  }
  pem += "-----END CMS-----\n";
  test::WriteFileBytes(dir.File("sig.pem"), pem);
  test::WriteFileBytes(dir.File("sig.hex"), TConvert::ToHexString(der) + "\n");
  for (const char* form : {"sig.pem", "sig.hex"}) {
    SCOPED_TRACE(form);
    TCAdES v;
    // Both textual forms must verify like the DER file.
    EXPECT_EQ(v.VerifySignature(dir.File(form), dir.File("in.bin")), 0);
  }

  // EPalvex is caught first so that the more specific error fails the test; the general Exception
  // must name the missing path.
  try {
    cms.DecodeFromFile(dir.File("missing.p7s"));
    ADD_FAILURE();
  } catch (const EPalvex&) {
    ADD_FAILURE() << "not the general exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "DecodeFromFile: Can't open " + dir.File("missing.p7s"));
  }
  // The inner block swallows EPalvex, so EXPECT_THROW passes only when the general Exception with
  // PP01 is rethrown; 0x31 starts a SET, not a SEQUENCE.
  EXPECT_THROW(
      {
        try {
          cms.PreProcess("\x31\x00");
        } catch (const EPalvex&) {
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "This is not a valid sequence [PP01]");
          throw;
        }
      },
      Exception);
  // An end entity's issuer is another organisation than its subject; the CA's is its own.
  EXPECT_TRUE(cms.PreProcess(cert));
  // The CA certificate, read from its PEM file.
  EXPECT_FALSE(cms.PreProcess(
      ReadPemCertificates(test::ReadFileBytes(XPki() + "/ca-rsa.pem"), "ca-rsa.pem").front()));
  // The table from code to text, with a fallback for unknown codes such as -7.
  EXPECT_EQ(TCAdES::VerifyError(0), "Valid Signature");
  EXPECT_EQ(TCAdES::VerifyError(-1), "The hash value of original file does not match!");
  EXPECT_EQ(TCAdES::VerifyError(-4), "Invalid signature!");
  EXPECT_EQ(TCAdES::VerifyError(-5), "The certificate digest does not match!");
  EXPECT_EQ(TCAdES::VerifyError(-7), "Unknown error code: -7");
}

}  // namespace
}  // namespace kelm
