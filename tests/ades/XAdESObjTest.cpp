// TXAdES: the whole signer with its key sources (PEM files, PKCS#12), checked by xmlsec1, and its
// failures: no output file, an earlier file untouched.
#include "ades/XAdESObj.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ades/XAdESTestKit.h"
#include "core/errorlist.h"

namespace kelm {
namespace {

using namespace xadestest;

const char* const kFacturaeRoot =
    "http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml:Facturae";

std::unique_ptr<TXAdES> PemSigner(const std::string& Name) {
  auto x = std::make_unique<TXAdES>();
  x->SetPassword("");
  x->SetKeyFilePath(Pki() + "/" + Name + ".key");
  x->SetCertFilePath(Pki() + "/" + Name + ".pem");
  return x;
}

std::string Message(const std::function<void()>& Body) {
  try {
    Body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Every key kind from PEM files, in the layouts and packagings that apply.
TEST(XAdESObj, PemKeysSignEveryLayoutVerifiably) {
  TTempDir tmp;
  std::string input = tmp.File("invoice.xml");
  WriteFile(input, ReadFile(DataFile("invoice.xml")));
  const char* keys[] = {"rsa-sha1", "rsa-sha256", "rsa-sha384", "rsa-sha512",
                        "ec-p256",  "ec-p384",    "ec-p521"};
  int n = 0;
  for (const char* key : keys) {
    std::unique_ptr<TXAdES> x = PemSigner(key);
    const std::pair<TTemplate, TPackaging> cases[] = {
        {TTemplate::xBasic, TPackaging::enveloped},
        {TTemplate::xBasic, TPackaging::detached},
        {TTemplate::xPlEnveloped, TPackaging::enveloping},
        {TTemplate::xSpEnvelopedV2, TPackaging::enveloped},
    };
    for (const auto& [t, p] : cases) {
      x->SetTemplate(t);
      x->SetPackaging(p);
      std::string out = tmp.File("out-" + std::to_string(n++) + ".xml");
      x->GenerateSignature(input, out);
      EXPECT_EQ(x->Progress(), 100);
      std::string root = t == TTemplate::xBasic && p == TPackaging::enveloped ? kFacturaeRoot : "";
      EXPECT_EQ(Shell(VerifyCommand(out, root)), 0) << key << " " << static_cast<int>(t) << "\n"
                                                    << Output(VerifyCommand(out, root));
    }
  }
  // The first Spanish layout forces RSA with SHA-1 on an RSA key.
  std::unique_ptr<TXAdES> x = PemSigner("rsa-sha512");
  x->SetTemplate(TTemplate::xSpEnveloped);
  x->SetPackaging(TPackaging::enveloped);
  x->SetRole(TRole::xThirdParty);
  x->GenerateSignature(input, tmp.File("s1.xml"));
  std::string s1 = ReadFile(tmp.File("s1.xml"));
  EXPECT_NE(s1.find("xmldsig#rsa-sha1\"/>"), std::string::npos);
  EXPECT_NE(s1.find("<xades:ClaimedRole>tercero</xades:ClaimedRole>"), std::string::npos);
  EXPECT_EQ(Shell(VerifyCommand(tmp.File("s1.xml"), "")), 0)
      << Output(VerifyCommand(tmp.File("s1.xml"), ""));
}

// Keys on a PKCS#11 token (SoftHSM2): an RSA key and a P-256 key, each alone on its token; the
// token offers only raw ECDSA, so the signer hashes locally for the EC key.
TEST(XAdESObj, TokenKeysVerify) {
  for (const char* kind : {"rsa", "ec"}) {
    TTempDir tok;
    ASSERT_EQ(Shell(test::SourceDir() + "/scripts/make-pki.sh token " + tok.Path() + " " + kind),
              0);
    setenv("SOFTHSM2_CONF", tok.File("softhsm2.conf").c_str(), 1);
    TXAdES x;
    x.PKCS11Param().isToken = true;
    x.PKCS11Param().DLLPath = "/usr/lib/softhsm/libsofthsm2.so";
    x.PKCS11Param().PIN = "1234";
    x.SetTemplate(TTemplate::xPlEnveloped);
    x.SetPackaging(TPackaging::enveloped);
    const std::string out = tok.File("signed.xml");
    x.GenerateSignature(DataFile("plain.xml"), out);
    std::string verify = VerifyCommand(out, "");
    const std::string pki = Pki();
    for (size_t at; (at = verify.find(pki + "/ca-rsa.pem")) != std::string::npos;) {
      verify.replace(at, pki.size() + 11, tok.File("ca.pem"));
    }
    for (size_t at; (at = verify.find(pki + "/ca-ec.pem")) != std::string::npos;) {
      verify.replace(at, pki.size() + 10, tok.File("ca-ec.pem"));
    }
    EXPECT_EQ(Shell(verify), 0) << kind << "\n" << Output(verify);
  }
}

TEST(XAdESObj, Pkcs12KeySourceVerifies) {
  TTempDir tmp;
  TXAdES x;
  x.LoadCertAndKeyFromPKCS12(Pki() + "/rsa-sha256.p12", "test");
  x.SetPackaging(TPackaging::enveloped);
  x.GenerateSignature(DataFile("plain.xml"), tmp.File("p12.xml"));
  EXPECT_EQ(Shell(VerifyCommand(tmp.File("p12.xml"), "invoice")), 0)
      << Output(VerifyCommand(tmp.File("p12.xml"), "invoice"));
}

// The identifier is kept between signatures; the digest and signature methods are chosen afresh
// for each one (a Spanish signature's SHA-1 does not stay behind).
TEST(XAdESObj, StateKeptBetweenSignatures) {
  TTempDir tmp;
  std::unique_ptr<TXAdES> x = PemSigner("rsa-sha256");
  x->SetPackaging(TPackaging::enveloped);
  x->GenerateSignature(DataFile("plain.xml"), tmp.File("a.xml"));
  std::string id = x->ID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(ReadFile(tmp.File("a.xml")).find("xmlenc#sha256"), std::string::npos);
  x->SetTemplate(TTemplate::xSpEnveloped);
  x->GenerateSignature(DataFile("plain.xml"), tmp.File("b.xml"));
  EXPECT_NE(ReadFile(tmp.File("b.xml")).find("xmldsig#rsa-sha1\"/>"), std::string::npos);
  x->SetTemplate(TTemplate::xBasic);
  x->GenerateSignature(DataFile("plain.xml"), tmp.File("c.xml"));
  EXPECT_EQ(x->ID(), id);
  std::string c = ReadFile(tmp.File("c.xml"));
  EXPECT_NE(c.find("Id=\"id-" + id + "\""), std::string::npos);
  EXPECT_NE(c.find("<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"),
            std::string::npos);
  EXPECT_EQ(c.find("xmldsig#sha1"), std::string::npos);
  EXPECT_NE(c.find("xmldsig-more#rsa-sha256\"/>"), std::string::npos);
  EXPECT_EQ(Shell(VerifyCommand(tmp.File("c.xml"), "invoice")), 0);
  EXPECT_FALSE(x->CanonicalizedSignedInfo().empty());
}

TEST(XAdESObj, TimeStampedLayoutUsesTheConfiguredAuthority) {
  TLocalTsa tsa(Pki());
  ASSERT_FALSE(tsa.Url().empty());
  TTempDir tmp;
  std::unique_ptr<TXAdES> x = PemSigner("ec-p384");
  EXPECT_EQ(x->TsaUrl(), std::string(kDefaultTsaUrl));
  x->SetTsaUrl(tsa.Url() + "/tsr");
  x->SetTemplate(TTemplate::xSpEnvelopedTS);
  x->SetPackaging(TPackaging::enveloped);
  x->GenerateSignature(DataFile("invoice.xml"), tmp.File("ts.xml"));
  std::string out = ReadFile(tmp.File("ts.xml"));
  EXPECT_NE(
      out.find(
          "<xades:EncapsulatedTimeStamp Encoding=\"http://uri.etsi.org/01903/v1.2.2#DER\">MII"),
      std::string::npos);
  EXPECT_EQ(Shell(VerifyCommand(tmp.File("ts.xml"), "")), 0);
  // A refusing authority: the failure surfaces and nothing is written.
  x->SetTsaUrl(tsa.Url() + "/reject");
  EXPECT_EQ(Message([&] {
              x->GenerateSignature(DataFile("invoice.xml"), tmp.File("no.xml"));
            }).rfind("Time-stamp not granted", 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(tmp.File("no.xml")));
}

// A detached signature names its file so that it resolves from the signature's folder: by name
// beside it, by a file: URI elsewhere; our verifier finds it either way without being told.
TEST(XAdESObj, DetachedReferencesResolveFromTheSignature) {
  TTempDir tmp;
  std::filesystem::create_directories(tmp.File("docs"));
  std::filesystem::create_directories(tmp.File("sigs"));
  const std::string doc = tmp.File("docs/factura 1.xml");
  WriteFile(doc, ReadFile(DataFile("plain.xml")));
  EXPECT_EQ(DetachedReference(doc, tmp.File("docs/sig.xml")), "factura 1.xml");
  EXPECT_EQ(DetachedReference(doc, tmp.File("sigs/sig.xml")), doc);
  std::unique_ptr<TXAdES> x = PemSigner("rsa-sha256");
  x->SetPackaging(TPackaging::detached);
  for (const char* out : {"docs/sig.xml", "sigs/sig.xml"}) {
    x->GenerateSignature(doc, tmp.File(out));
    const std::string signedXml = ReadFile(tmp.File(out));
    EXPECT_NE(signedXml.find(std::string(out) == "docs/sig.xml"
                                 ? "URI=\"factura%201.xml\""
                                 : "URI=\"file://" + tmp.File("docs/factura%201.xml") + "\""),
              std::string::npos)
        << out;
    TXAdES v;
    v.SetVerifyScope(TVerifyScope::vsExtended);
    EXPECT_EQ(v.VerifySignature(tmp.File(out)), 0) << out << " " << v.ErrorDetails();
    EXPECT_EQ(Shell(VerifyCommand(tmp.File(out), "") + " >/dev/null 2>&1"), 0) << out;
  }
}

// Bad input: the message, no output file, an earlier output untouched.
TEST(XAdESObj, FailuresLeaveNoOutput) {
  TTempDir tmp;
  const std::string out = tmp.File("out.xml");
  WriteFile(out, "earlier");
  std::unique_ptr<TXAdES> x = PemSigner("rsa-sha256");
  x->SetPackaging(TPackaging::enveloped);
  const std::pair<const char*, const char*> inputs[] = {
      {"latin1.xml", "Malformed XML: the text is not UTF-8"},  // Latin-1 without a declaration
      {"empty.xml", kEmptyFileMessage},
      {"notxml.txt", "Malformed XML"},
      {"does-not-exist.xml", "Invalid input file!"},
      {"corpus", "Invalid input file!"},  // a folder
  };
  for (const auto& [name, message] : inputs) {
    EXPECT_EQ(Message([&] { x->GenerateSignature(DataFile(name), out); }).rfind(message, 0), 0u)
        << name;
    EXPECT_EQ(ReadFile(out), "earlier") << name;
  }
  // A key that belongs to another certificate.
  TXAdES mismatched;
  mismatched.SetKeyFilePath(Pki() + "/rsa-sha384.key");
  mismatched.SetCertFilePath(Pki() + "/rsa-sha256.pem");
  EXPECT_EQ(Message([&] { mismatched.GenerateSignature(DataFile("plain.xml"), out); }),
            "The private key does not belong to the certificate");
  TXAdES ecMismatch;
  ecMismatch.SetKeyFilePath(Pki() + "/ec-p256.key");
  ecMismatch.SetCertFilePath(Pki() + "/rsa-sha256.pem");
  EXPECT_NE(Message([&] { ecMismatch.GenerateSignature(DataFile("plain.xml"), out); }),
            "(no exception)");
  // No key, a missing key file.
  TXAdES noKey;
  noKey.SetCertFilePath(Pki() + "/rsa-sha256.pem");
  EXPECT_EQ(Message([&] { noKey.GenerateSignature(DataFile("plain.xml"), out); }),
            "Private key not present");
  noKey.SetKeyFilePath(tmp.File("missing.key"));
  EXPECT_EQ(Message([&] { noKey.GenerateSignature(DataFile("plain.xml"), out); }),
            "Private key not present");
  EXPECT_EQ(ReadFile(out), "earlier");
  // A missing certificate file fails where it is set.
  TXAdES noCert;
  EXPECT_NE(Message([&] { noCert.SetCertFilePath(tmp.File("missing.pem")); }), "(no exception)");
  std::error_code ec;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path(), ec), {}), 1);
}

}  // namespace
}  // namespace kelm
