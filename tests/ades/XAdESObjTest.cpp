// TXAdES: the whole signer with its key sources (PEM files, PKCS#12), checked by xmlsec1, and its
// failures: no output file, an earlier file untouched.
#include "ades/XAdESObj.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>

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
// The identifiers of the document's Signature elements, in document order.
std::vector<std::string> SignatureIds(const std::string& Xml) {
  std::vector<std::string> ids;
  const std::string open = "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"";
  for (size_t at = Xml.find(open); at != std::string::npos; at = Xml.find(open, at + 1)) {
    size_t from = at + open.size();
    ids.push_back(Xml.substr(from, Xml.find('"', from) - from));
  }
  return ids;
}

// Before, once one Signature element is taken out of After; an empty text when After is not
// Before with exactly one element inserted.
std::string WithoutInsertedSignature(const std::string& Before, const std::string& After) {
  if (After.size() <= Before.size()) {
    return {};
  }
  const size_t added = After.size() - Before.size();
  size_t p = 0;
  while (p < Before.size() && Before[p] == After[p]) {
    p++;
  }
  for (size_t s = p + 1; s-- > 0 && s + 64 > p;) {
    std::string chunk = After.substr(s, added);
    if (chunk.rfind("<ds:Signature ", 0) == 0 && chunk.size() >= 15 &&
        chunk.compare(chunk.size() - 15, 15, "</ds:Signature>") == 0 &&
        After.substr(0, s) + After.substr(s + added) == Before) {
      return Before;
    }
  }
  return {};
}

// Co-signatures: a document signed three times in a row in each enveloped layout, with RSA and
// EC keys, the third time by the first signer again (whose identifier the document then holds
// already). Each later signature leaves every byte outside its own Signature element as it was,
// and
// after each step every signature verifies with xmlsec1 (each selected by its Id) and with our
// verifier.
TEST(XAdESObj, CoSignaturesKeepEverySignatureValid) {
  TLocalTsa tsa(Pki());
  ASSERT_FALSE(tsa.Url().empty());
  TTempDir tmp;
  struct TCase {
    const char* Name;
    std::array<TTemplate, 3> Templates;
    std::array<const char*, 2> Keys;  // the first signs first and third
  };
  const TCase cases[] = {
      {"basic",
       {TTemplate::xBasic, TTemplate::xBasic, TTemplate::xBasic},
       {"rsa-sha256", "ec-p384"}},
      {"polish",
       {TTemplate::xPlEnveloped, TTemplate::xPlEnveloped, TTemplate::xPlEnveloped},
       {"ec-p256", "rsa-sha512"}},
      {"spanish",
       {TTemplate::xSpEnveloped, TTemplate::xSpEnveloped, TTemplate::xSpEnveloped},
       {"rsa-sha256", "rsa-sha384"}},
      {"spbbb",
       {TTemplate::xSpEnvelopedV2, TTemplate::xSpEnvelopedV2, TTemplate::xSpEnvelopedV2},
       {"rsa-sha256", "ec-p521"}},
      {"spbbbts",
       {TTemplate::xSpEnvelopedTS, TTemplate::xSpEnvelopedTS, TTemplate::xSpEnvelopedTS},
       {"ec-p384", "rsa-sha256"}},
      {"mixed",
       {TTemplate::xBasic, TTemplate::xSpEnvelopedV2, TTemplate::xPlEnveloped},
       {"rsa-sha256", "ec-p256"}},
  };
  for (const TCase& c : cases) {
    std::unique_ptr<TXAdES> signers[] = {PemSigner(c.Keys[0]), PemSigner(c.Keys[1])};
    for (auto& x : signers) {
      x->SetPackaging(TPackaging::enveloped);
      x->SetTsaUrl(tsa.Url() + "/tsr");
    }
    std::string in = DataFile("invoice.xml");
    for (int step = 0; step < 3; step++) {
      SCOPED_TRACE(std::string(c.Name) + " signature " + std::to_string(step + 1));
      TXAdES& x = *signers[step % 2];
      x.SetTemplate(c.Templates[static_cast<size_t>(step)]);
      const std::string out = tmp.File(std::string(c.Name) + "-" + std::to_string(step) + ".xml");
      x.GenerateSignature(in, out);
      const std::string before = ReadFile(in), after = ReadFile(out);
      if (step > 0) {
        // (The first goes on a line of its own, with the indentation and line end that the
        // signatures' filters then keep.)
        EXPECT_EQ(WithoutInsertedSignature(before, after), before);
      }
      const std::vector<std::string> ids = SignatureIds(after);
      ASSERT_EQ(ids.size(), static_cast<size_t>(step + 1));
      for (const std::string& id : ids) {
        std::string cmd = VerifyCommand(out, "");
        cmd.insert(cmd.rfind(' '), " --node-id " + id);
        EXPECT_EQ(Shell(cmd), 0) << id << "\n" << Output(cmd);
      }
      TXAdES own;
      own.SetVerifyScope(TVerifyScope::vsExtended);
      EXPECT_EQ(own.VerifySignature(out), 0) << own.ErrorDetails();
      ASSERT_EQ(own.Reports().size(), ids.size());
      for (const TSignatureReport& r : own.Reports()) {
        EXPECT_EQ(r.Code, 0);
        EXPECT_TRUE(r.Failure.empty()) << r.Failure;
      }
      in = out;
    }
    // The third signature is the first signer's again, under an identifier of its own.
    const std::vector<std::string> ids = SignatureIds(ReadFile(in));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  }
}

// The digest asked for (SignatureDigest, kelmsign's --digest) governs every digest of the
// signature: the references, the signed properties, the certificate digest, and the signature
// method's; only the Facturae policy's published SHA-1 digest stays. The first Spanish layout
// fixes SHA-1 throughout. Basic and Polish claim the role asked for.
TEST(XAdESObj, DigestGovernsEveryDigestAndRoleIsClaimed) {
  TTempDir tmp;
  struct TCase {
    TTemplate Template;
    const char* Key;
    TDigestMethod Digest;
    TRole Role;
    const char* Claimed;
  };
  const TCase cases[] = {
      {TTemplate::xBasic, "rsa-sha256", TDigestMethod::sha384, TRole::xCustomer, "customer"},
      {TTemplate::xBasic, "ec-p256", TDigestMethod::sha512, TRole::xThirdParty, "third party"},
      {TTemplate::xPlEnveloped, "ec-p384", TDigestMethod::sha512, TRole::xCustomer, "customer"},
      {TTemplate::xPlEnveloped, "rsa-sha512", TDigestMethod::sha384, TRole::xSupplier, "supplier"},
      {TTemplate::xSpEnvelopedV2, "rsa-sha256", TDigestMethod::sha384, TRole::xCustomer,
       "receptor"},
      {TTemplate::xSpEnvelopedV2, "ec-p256", TDigestMethod::sha512, TRole::xSupplier, "emisor"},
      {TTemplate::xSpEnveloped, "rsa-sha256", TDigestMethod::sha512, TRole::xCustomer, "receptor"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + " template " + std::to_string(int(c.Template)));
    std::unique_ptr<TXAdES> x = PemSigner(c.Key);
    x->SetTemplate(c.Template);
    x->SetPackaging(TPackaging::enveloped);
    x->SetSignatureDigest(c.Digest);
    x->SetRole(c.Role);
    const std::string out = tmp.File("d-" + std::to_string(n++) + ".xml");
    x->GenerateSignature(DataFile("invoice.xml"), out);
    const std::string xml = ReadFile(out);
    const bool fixed = c.Template == TTemplate::xSpEnveloped;
    const std::string want = DigestMethodUri(fixed ? TDigestMethod::sha1 : c.Digest);
    const std::string sha1 = DigestMethodUri(TDigestMethod::sha1);
    const std::string tag = "<ds:DigestMethod Algorithm=\"";
    int digests = 0, policy = 0;
    for (size_t at = xml.find(tag); at != std::string::npos; at = xml.find(tag, at + 1)) {
      const size_t from = at + tag.size();
      const std::string uri = xml.substr(from, xml.find('"', from) - from);
      const size_t open = xml.rfind("<xades:SigPolicyHash>", at);
      const size_t close = xml.rfind("</xades:SigPolicyHash>", at);
      const bool inPolicy =
          open != std::string::npos && (close == std::string::npos || close < open);
      if (inPolicy) {
        EXPECT_EQ(uri, sha1);
        policy++;
      } else {
        EXPECT_EQ(uri, want);
        digests++;
      }
    }
    EXPECT_GE(digests, 3);
    EXPECT_EQ(policy, c.Template == TTemplate::xSpEnvelopedV2 || fixed ? 1 : 0);
    const std::string hash = fixed                               ? "sha1"
                             : c.Digest == TDigestMethod::sha384 ? "sha384"
                                                                 : "sha512";
    EXPECT_NE(xml.find("-" + hash + "\"/>"), std::string::npos);  // the SignatureMethod
    EXPECT_NE(xml.find(std::string("<xades:ClaimedRole>") + c.Claimed + "</xades:ClaimedRole>"),
              std::string::npos);
    EXPECT_EQ(Shell(VerifyCommand(out, "")), 0) << Output(VerifyCommand(out, ""));
    TXAdES own;
    own.SetVerifyScope(TVerifyScope::vsExtended);
    EXPECT_EQ(own.VerifySignature(out), 0) << own.ErrorDetails();
  }
}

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
    const std::string path = DataFile(name);  // clang 14 cannot capture a structured binding
    EXPECT_EQ(Message([&] { x->GenerateSignature(path, out); }).rfind(message, 0), 0u) << name;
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
