// XAdESTemplate: the layouts line by line, and the engine's signatures checked by xmlsec1 for every
// layout, packaging and key kind (signed here with OpenSSL as the reference signer, so that a
// failure points at the layout and its digests, not at our public-key code).
#include "ades/XAdESTemplate.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "ades/XAdESObj.h"
#include "ades/XAdESTestKit.h"
#include "xml/XmlCanon.h"
#include "asn1/TimeStamp.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"
#include "primitives/MiscObj.h"
#include "pubkey/ECCObj.h"
#include "pubkey/RSAObj.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::TTempDir;
using namespace xadestest;

std::vector<std::string> Split(const std::string& S, char Sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(S);
  while (std::getline(in, cur, Sep)) {
    out.push_back(cur);
  }
  return out;
}

// OpenSSL signs the canonical SignedInfo with the key file (ECDSA: r || s, XML Signature 1.1).
std::string OpenSslSign(const std::string& KeyFile, TSignatureMethod Method,
                        const std::string& Data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(KeyFile.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    throw std::runtime_error("cannot read " + KeyFile);
  }
  const EVP_MD* md = EVP_sha256();
  switch (Method) {
    case TSignatureMethod::rsasha1:
      md = EVP_sha1();
      break;
    case TSignatureMethod::rsasha384:
    case TSignatureMethod::ecdsasha384:
      md = EVP_sha384();
      break;
    case TSignatureMethod::rsasha512:
    case TSignatureMethod::ecdsasha512:
      md = EVP_sha512();
      break;
    default:
      break;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get());
  size_t len = 0;
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(Data.data()),
                 Data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<uint8_t*>(sig.data()), &len,
                 reinterpret_cast<const uint8_t*>(Data.data()), Data.size());
  sig.resize(len);
  if (!IsEcdsa(Method)) {
    return sig;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(sig.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(d2i_ECDSA_SIG(nullptr, &p, len),
                                                           ECDSA_SIG_free);
  int bits = EVP_PKEY_get_bits(key.get());
  size_t n = (static_cast<size_t>(bits) + 7) / 8;
  std::string out(2 * n, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), reinterpret_cast<uint8_t*>(out.data()),
               static_cast<int>(n));
  BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), reinterpret_cast<uint8_t*>(out.data() + n),
               static_cast<int>(n));
  return out;
}

// Our own RSA and EC components sign from the same key files.
std::string OwnSign(const std::string& KeyFile, TSignatureMethod Method, const std::string& Data) {
  if (IsEcdsa(Method)) {
    TECCEncSign ecc;
    ecc.FromPrivateKeyFile(KeyFile);
    ecc.SetOutputFormat(TConvertType::raw);
    return ecc.Sign(Data).substr(1);  // 04 || r || s: XML Signature carries r || s
  }
  TRSAEncSign rsa;
  rsa.FromPrivateKeyFile(KeyFile);
  rsa.SetsignType(TRSASignType::spkcs1_5);
  rsa.SetinputFormat(TConvertType::raw);
  rsa.SetoutputFormat(TConvertType::raw);
  switch (Method) {
    case TSignatureMethod::rsasha1:
      rsa.SethashFunction(TRSAhashfunction::sha1);
      break;
    case TSignatureMethod::rsasha384:
      rsa.SethashFunction(TRSAhashfunction::sha384);
      break;
    case TSignatureMethod::rsasha512:
      rsa.SethashFunction(TRSAhashfunction::sha512);
      break;
    default:
      rsa.SethashFunction(TRSAhashfunction::sha256);
      break;
  }
  return rsa.Sign(Data);
}

struct TKey {
  const char* Name;
  TSignatureMethod Method;
  TDigestMethod Kdm;
};
const TKey kKeys[] = {
    {"rsa-sha1", TSignatureMethod::rsasha1, TDigestMethod::sha1},
    {"rsa-sha256", TSignatureMethod::rsasha256, TDigestMethod::sha256},
    {"rsa-sha384", TSignatureMethod::rsasha384, TDigestMethod::sha384},
    {"rsa-sha512", TSignatureMethod::rsasha512, TDigestMethod::sha512},
    {"ec-p256", TSignatureMethod::ecdsasha256, TDigestMethod::sha256},
    {"ec-p384", TSignatureMethod::ecdsasha384, TDigestMethod::sha384},
    {"ec-p521", TSignatureMethod::ecdsasha512, TDigestMethod::sha512},
};

TXAdESRequest MakeRequest(const TKey& Key, TTemplate Template, TPackaging Packaging,
                          const std::string& FileName) {
  TXAdESRequest r;
  r.Template = Template;
  r.Packaging = Packaging;
  r.SignatureMethod = Key.Method;
  r.KeyInfoDigestMethod = Key.Kdm;
  r.DigestMethod = TDigestMethod::sha256;
  if (Template == TTemplate::xSpEnveloped) {
    r.SignatureMethod = TSignatureMethod::rsasha1;
    r.KeyInfoDigestMethod = TDigestMethod::sha1;
  }
  if (Template == TTemplate::xSpEnveloped || Template == TTemplate::xSpEnvelopedV2 ||
      Template == TTemplate::xSpEnvelopedTS) {
    r.DigestMethod = TDigestMethod::sha1;
  }
  r.Id = "0123456789ABCDEF0123456789ABCDEF";
  r.SigningTime = "2026-01-20T13:31:57Z";
  r.CertDer = ReadFile(Pki() + "/" + Key.Name + ".der");
  r.FileName = FileName;
  std::string keyFile = Pki() + "/" + Key.Name + ".key";
  TSignatureMethod method = r.SignatureMethod;
  r.Sign = [keyFile, method](const std::string& Data) {
    return OpenSslSign(keyFile, method, Data);
  };
  return r;
}

std::string SignFile(const std::string& Input, const TXAdESRequest& R) {
  return BuildXAdES(ReadFile(Input), R).Output;
}

TEST(XAdESTemplate, LayoutsLineByLine) {
  test::TVectorFile file("ades/xades/templates.vec");
  const std::pair<const char*, TXAdESLayout> layouts[] = {{"B", TXAdESLayout::B},
                                                          {"P", TXAdESLayout::P},
                                                          {"S1", TXAdESLayout::S1},
                                                          {"S3", TXAdESLayout::S3},
                                                          {"S4", TXAdESLayout::S4}};
  int seen = 0;
  file.ForEach([&](const test::TVectorCase& c) {
    for (const auto& [name, layout] : layouts) {
      if (c.Section() == name) {
        std::vector<std::string> want = Split(c.Text("Lines"), '|');
        std::vector<std::string> got = XAdESTemplateLines(layout);
        EXPECT_EQ(std::to_string(got.size()), c.Text("Count")) << name;
        ASSERT_EQ(got.size(), want.size()) << name;
        for (size_t i = 0; i < got.size(); i++) {
          EXPECT_EQ(got[i], want[i]) << name << " line " << i;
        }
        seen++;
      }
    }
  });
  EXPECT_EQ(seen, 5);
}

TEST(XAdESTemplate, LayoutChoiceAndAlgorithmIdentifiers) {
  EXPECT_EQ(ChooseLayout(TTemplate::xBasic, false), TXAdESLayout::B);
  EXPECT_EQ(ChooseLayout(TTemplate::xBasic, true), TXAdESLayout::P);
  EXPECT_EQ(ChooseLayout(TTemplate::xPlEnveloped, false), TXAdESLayout::B);
  EXPECT_EQ(ChooseLayout(TTemplate::xPlEnveloped, true), TXAdESLayout::P);
  EXPECT_EQ(ChooseLayout(TTemplate::xSpEnveloped, false), TXAdESLayout::S1);
  EXPECT_EQ(ChooseLayout(TTemplate::xSpEnvelopedV2, true), TXAdESLayout::S3);
  EXPECT_EQ(ChooseLayout(TTemplate::xSpEnvelopedTS, false), TXAdESLayout::S4);
  EXPECT_EQ(SignatureMethodUri(TSignatureMethod::rsasha1),
            "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
  EXPECT_EQ(SignatureMethodUri(TSignatureMethod::ecdsasha384),
            "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384");
  EXPECT_EQ(DigestMethodUri(TDigestMethod::sha384),
            "http://www.w3.org/2001/04/xmldsig-more#sha384");
  EXPECT_EQ(DigestMethodUri(TDigestMethod::sha512), "http://www.w3.org/2001/04/xmlenc#sha512");
  EXPECT_EQ(DigestMethodUri(TDigestMethod::sha1), "http://www.w3.org/2000/09/xmldsig#sha1");
}

TEST(XAdESTemplate, CertificateValuesFromTheIssuerAsEncoded) {
  std::string der = ReadFile(Pki() + "/rsa-sha256.der");
  TXAdESCertValues v = ReadXAdESCertValues(der);
  TTempDir tmp;
  std::string out = tmp.File("subject.txt");
  ASSERT_EQ(Shell("openssl x509 -inform DER -in " + Pki() +
                  "/rsa-sha256.der -noout -serial "
                  "-issuer -nameopt RFC2253 >" +
                  out),
            0);
  std::string text = ReadFile(out);
  // Serial 1002 (03EA); the issuer as openssl writes RFC 2253/4514.
  EXPECT_NE(text.find("serial=03EA"), std::string::npos);
  EXPECT_EQ(v.SerialDecimal, "1002");
  EXPECT_NE(text.find("issuer=" + v.IssuerName), std::string::npos) << text << v.IssuerName;
  EXPECT_EQ(v.Modulus.size(), 256u);
  EXPECT_EQ(v.Exponent, std::string("\x01\x00\x01", 3));
  // IssuerSerialV2 parses back to the certificate's issuer and serial.
  WriteFile(tmp.File("is.der"), v.IssuerSerialV2);
  ASSERT_EQ(
      Shell("openssl asn1parse -inform DER -in " + tmp.File("is.der") + " >" + tmp.File("is.txt")),
      0);
  std::string parsed = ReadFile(tmp.File("is.txt"));
  EXPECT_NE(parsed.find("cont [ 4 ]"), std::string::npos);
  EXPECT_NE(parsed.find(":03EA"), std::string::npos);
  EXPECT_NE(parsed.find("Kelm RSA Test CA"), std::string::npos);
}

// Every layout and packaging that applies, with every key kind, verifies with xmlsec1; one changed
// byte of the signed data makes it fail.
TEST(XAdESTemplate, EverySignatureVerifiesWithXmlsec) {
  TTempDir tmp;
  std::string input = tmp.File("invoice.xml");
  WriteFile(input, ReadFile(DataFile("invoice.xml")));
  struct TCase {
    TTemplate Template;
    TPackaging Packaging;
  };
  const TCase cases[] = {
      {TTemplate::xBasic, TPackaging::enveloped},
      {TTemplate::xBasic, TPackaging::detached},
      {TTemplate::xBasic, TPackaging::enveloping},
      {TTemplate::xPlEnveloped, TPackaging::enveloped},
      {TTemplate::xPlEnveloped, TPackaging::detached},
      {TTemplate::xPlEnveloped, TPackaging::enveloping},
      {TTemplate::xSpEnveloped, TPackaging::enveloped},
      {TTemplate::xSpEnvelopedV2, TPackaging::enveloped},
  };
  int n = 0;
  for (const TKey& key : kKeys) {
    for (const TCase& c : cases) {
      if (c.Template == TTemplate::xSpEnveloped && IsEcdsa(key.Method)) {
        continue;
      }
      std::string what = std::string(key.Name) + " template " +
                         std::to_string(static_cast<int>(c.Template)) + " packaging " +
                         std::to_string(static_cast<int>(c.Packaging));
      TXAdESRequest r = MakeRequest(key, c.Template, c.Packaging, "invoice.xml");
      std::string out = SignFile(input, r);
      std::string signedFile = tmp.File("signed-" + std::to_string(n++) + ".xml");
      WriteFile(signedFile, out);
      // No identifier to declare: the basic layout signs the whole document (URI="").
      const std::string root;
      EXPECT_EQ(Shell(VerifyCommand(signedFile, root)), 0)
          << what << "\n"
          << Output(VerifyCommand(signedFile, root));
      // One changed byte of the signed data.
      std::string tampered = out;
      if (c.Packaging == TPackaging::detached) {
        std::string doc = ReadFile(input);
        doc.replace(doc.find("121.00"), 6, "121.01");
        WriteFile(input, doc);
        EXPECT_NE(Shell(VerifyCommand(signedFile, root)), 0) << what;
        WriteFile(input, ReadFile(DataFile("invoice.xml")));
        continue;
      }
      size_t at = c.Packaging == TPackaging::enveloping ? tampered.find("\">PD94") + 6
                                                        : tampered.find("121.00") + 5;
      tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
      WriteFile(signedFile, tampered);
      EXPECT_NE(Shell(VerifyCommand(signedFile, root)), 0) << what;
    }
  }
}

// The same with our own RSA and ECDSA components as the signer.
TEST(XAdESTemplate, OwnKeysVerifyWithXmlsec) {
  TTempDir tmp;
  int n = 0;
  for (const TKey& key : kKeys) {
    for (TTemplate t : {TTemplate::xBasic, TTemplate::xSpEnvelopedV2}) {
      TXAdESRequest r = MakeRequest(key, t, TPackaging::enveloped, "");
      std::string keyFile = Pki() + "/" + key.Name + ".key";
      TSignatureMethod method = r.SignatureMethod;
      r.Sign = [keyFile, method](const std::string& Data) {
        return OwnSign(keyFile, method, Data);
      };
      std::string signedFile = tmp.File("own-" + std::to_string(n++) + ".xml");
      WriteFile(signedFile, SignFile(DataFile("invoice.xml"), r));
      EXPECT_EQ(Shell(VerifyCommand(signedFile, "")), 0) << key.Name << "\n"
                                                         << Output(VerifyCommand(signedFile, ""));
    }
  }
}

// Documents outside the pretty-printed line layout: one line, a root start tag over several
// lines, content after the root end tag, an empty root element, CR LF with a byte-order mark, and
// xml:* attributes on the document element (inherited by every signed element of the Signature).
TEST(XAdESTemplate, DocumentsOfAnyLayoutAreSignedSoundly) {
  TTempDir tmp;
  for (const char* name :
       {"oneline.xml", "trailing.xml", "empty-root.xml", "plain.xml", "xmllang.xml"}) {
    for (TTemplate t : {TTemplate::xBasic, TTemplate::xPlEnveloped, TTemplate::xSpEnvelopedV2}) {
      TXAdESRequest r = MakeRequest(kKeys[1], t, TPackaging::enveloped, name);
      std::string out = SignFile(DataFile(name), r);
      std::string signedFile = tmp.File(std::string("signed-") + name);
      WriteFile(signedFile, out);
      EXPECT_EQ(Shell(VerifyCommand(signedFile, "")), 0)
          << name << " " << static_cast<int>(t) << "\n"
          << out;
      EXPECT_EQ(out.substr(0, 3) == "\xEF\xBB\xBF",
                ReadFile(DataFile(name)).substr(0, 3) == "\xEF\xBB\xBF");
    }
  }
}

// The basic layout signs the document as it is: a schema that allows no identifier on the
// document element still validates the signed document (xmllint), a document element whose ID is
// not an XML name (a number) is signed, and so is a basic output again. Earlier signatures that
// named the document element by the ID the signer added still verify.
TEST(XAdESTemplate, BasicLayoutLeavesTheDocumentElementAsItIs) {
  TTempDir tmp;
  const std::string schema = "xmllint --noout --schema " + DataFile("plain.xsd") + " ";
  ASSERT_EQ(Shell(schema + DataFile("plain.xml")), 0);
  EXPECT_NE(Shell(schema + DataFile("legacy-basic-root-id.xml")), 0);
  for (const char* name : {"plain.xml", "root-id-number.xml"}) {
    std::string in = DataFile(name);
    for (int step = 0; step < 2; step++) {
      SCOPED_TRACE(std::string(name) + " signature " + std::to_string(step + 1));
      TXAdESRequest r =
          MakeRequest(kKeys[step == 0 ? 1 : 4], TTemplate::xBasic, TPackaging::enveloped, "");
      r.Id = step == 0 ? "0123456789ABCDEF0123456789ABCDEF" : "FEDCBA9876543210FEDCBA9876543210";
      const std::string out = SignFile(in, r);
      const std::string signedFile = tmp.File(std::to_string(step) + "-" + name);
      WriteFile(signedFile, out);
      EXPECT_EQ(out.find("ID=\"" + r.Id), std::string::npos);
      EXPECT_NE(out.find("-ref0\" URI=\"\">"), std::string::npos);
      if (std::string(name) == "plain.xml") {
        EXPECT_EQ(Shell(schema + signedFile), 0) << Output(schema + signedFile);
      }
      std::string cmd = VerifyCommand(signedFile, "");
      cmd.insert(cmd.rfind(' '), " --node-id id-" + r.Id);
      EXPECT_EQ(Shell(cmd), 0) << Output(cmd);
      TXAdES own;
      own.SetVerifyScope(TVerifyScope::vsExtended);
      EXPECT_EQ(own.VerifySignature(signedFile), 0) << own.ErrorDetails();
      EXPECT_EQ(own.Reports().size(), static_cast<size_t>(step + 1));
      in = signedFile;
    }
  }
  // Written by the earlier basic layout: <invoice ID="..."> and URI="#...".
  const std::string legacy = DataFile("legacy-basic-root-id.xml");
  ASSERT_NE(ReadFile(legacy).find("<invoice ID=\"00112233445566778899AABBCCDDEEFF\">"),
            std::string::npos);
  const std::string ds = "http://www.w3.org/2000/09/xmldsig#";
  EXPECT_EQ(Shell("xmlsec1 --verify --trusted-pem " + DataFile("golden/signer.pem") +
                  " --id-attr:ID invoice --id-attr:Id " + ds +
                  ":KeyInfo --id-attr:Id "
                  "http://uri.etsi.org/01903/v1.3.2#:SignedProperties " +
                  legacy),
            0);
  TXAdES own;
  own.SetVerifyScope(TVerifyScope::vsExtended);
  EXPECT_EQ(own.VerifySignature(legacy), 0) << own.ErrorDetails();
}

// ASCII text in the octets of a corpus document's encoding (UTF-16 by its file name).
std::string InEncodingOf(const std::string& File, const std::string& Ascii) {
  const bool le = File.find("utf16le") != std::string::npos;
  const bool be = File.find("utf16be") != std::string::npos;
  if (!le && !be) {
    return Ascii;
  }
  std::string out;
  for (char c : Ascii) {
    out += le ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

// The input comes back when the one inserted block, the Signature element with the indentation
// and line end around it, is taken out: every layout, the basic one too, leaves the document's
// own markup as it is.
void ExpectOnlyTheSignatureInserted(const std::string& File, const std::string& In,
                                    std::string Out) {
  const std::string open = InEncodingOf(File, "<ds:Signature ");
  const std::string close = InEncodingOf(File, "</ds:Signature>");
  size_t first = Out.find(open), last = Out.rfind(close);
  ASSERT_NE(first, std::string::npos) << File;
  ASSERT_NE(last, std::string::npos) << File;
  Out.erase(first, last + close.size() - first);
  // Around the element, at most an indentation before it and a line end after it, of the
  // document's own kind: its first line end.
  const size_t extra = Out.size() - In.size();
  bool found = false;
  for (size_t s = first >= extra ? first - extra : 0; s <= first && !found; s++) {
    if (Out.compare(0, s, In, 0, s) == 0 && Out.compare(s + extra, std::string::npos, In, s) == 0) {
      found = true;
      std::string around = Out.substr(s, extra);
      EXPECT_EQ(around.find_first_not_of(std::string(" \r\n\0", 4)), std::string::npos) << File;
      const std::string crlf = InEncodingOf(File, "\r\n");
      size_t firstEnd = In.find_first_of("\r\n");
      bool docCrlf = firstEnd != std::string::npos && In.compare(firstEnd, crlf.size(), crlf) == 0;
      EXPECT_EQ(around.empty() || around.find(crlf) != std::string::npos, around.empty() || docCrlf)
          << File;
    }
  }
  EXPECT_TRUE(found) << File;
}

// Documents as they come: every encoding, byte-order mark or none, CR LF, LF and mixed line ends,
// comments and processing instructions outside the root, an internal DTD subset, a root with an
// Id, a one-line Facturae invoice. Each signs in every packaging and layout that applies; xmlsec1
// and our own verifier accept every output, and an enveloped output is the input with only the
// Signature inserted.
TEST(XAdESTemplate, DocumentsInEveryEncodingAndLineEnd) {
  TTempDir tmp;
  const std::pair<const char*, const char*> docs[] = {
      {"utf8-bom-crlf.xml", "factura"},
      {"utf8-lf-doctype.xml", "factura"},
      {"mixed-ends.xml", "factura"},
      {"iso-8859-1.xml", "factura"},
      {"iso-8859-15.xml", "factura"},
      {"windows-1252.xml", "factura"},
      {"us-ascii.xml", "factura"},
      {"utf16le.xml", "factura"},
      {"utf16be.xml", "factura"},
      {"root-id.xml", "factura"},
      {"facturae-oneline.xml",
       "http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml:Facturae"}};
  struct TCase {
    TTemplate Template;
    TPackaging Packaging;
  };
  const TCase cases[] = {{TTemplate::xBasic, TPackaging::enveloped},
                         {TTemplate::xPlEnveloped, TPackaging::enveloped},
                         {TTemplate::xSpEnveloped, TPackaging::enveloped},
                         {TTemplate::xSpEnvelopedV2, TPackaging::enveloped},
                         {TTemplate::xBasic, TPackaging::detached},
                         {TTemplate::xBasic, TPackaging::enveloping},
                         {TTemplate::xPlEnveloped, TPackaging::detached},
                         {TTemplate::xPlEnveloped, TPackaging::enveloping}};
  for (const auto& [name, root] : docs) {
    const std::string input = tmp.File(name);
    const std::string in = ReadFile(DataFile(std::string("corpus/") + name));
    WriteFile(input, in);
    const bool hasId = std::string(name) == "root-id.xml";
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(name) + " template " + std::to_string(int(c.Template)) +
                   " packaging " + std::to_string(int(c.Packaging)));
      TXAdESRequest r = MakeRequest(kKeys[1], c.Template, c.Packaging, name);
      if (c.Template == TTemplate::xSpEnveloped) {
        r.SignatureMethod = TSignatureMethod::rsasha1;
      }
      std::string out = SignFile(input, r);
      const std::string signedFile = tmp.File("signed.xml");
      WriteFile(signedFile, out);
      // The basic layout names a document element by the identifier it has, and otherwise signs
      // the whole document (URI="") as the others do.
      const bool byId =
          hasId && c.Template == TTemplate::xBasic && c.Packaging == TPackaging::enveloped;
      const std::string cmd = VerifyCommand(signedFile, byId ? root : "", "Id");
      EXPECT_EQ(Shell(cmd + " >/dev/null 2>&1"), 0) << Output(cmd);
      TXAdES own;
      own.SetVerifyScope(TVerifyScope::vsExtended);
      own.SetPathToOriginalFile(input);
      EXPECT_EQ(own.VerifySignature(signedFile), 0) << own.ErrorDetails();
      if (c.Packaging == TPackaging::enveloped) {
        ExpectOnlyTheSignatureInserted(name, in, out);
        EXPECT_NE(out.find(InEncodingOf(name, byId ? "URI=\"#f-1\"" : "URI=\"\"")),
                  std::string::npos);
      }
    }
  }
}

// A Latin-1 document signed, then converted to UTF-8 by iconv and declared so, has the same
// canonical form: the signature still verifies.
TEST(XAdESTemplate, IconvRoundTripKeepsTheSignature) {
  TTempDir tmp;
  TXAdESRequest r = MakeRequest(kKeys[1], TTemplate::xPlEnveloped, TPackaging::enveloped, "");
  WriteFile(tmp.File("latin1.xml"), SignFile(DataFile("corpus/iso-8859-1.xml"), r));
  ASSERT_EQ(
      Shell("iconv -f ISO-8859-1 -t UTF-8 " + tmp.File("latin1.xml") +
            " | sed 's/encoding=\"ISO-8859-1\"/encoding=\"UTF-8\"/' >" + tmp.File("utf8.xml")),
      0);
  EXPECT_NE(ReadFile(tmp.File("utf8.xml")), ReadFile(tmp.File("latin1.xml")));
  EXPECT_EQ(Shell(VerifyCommand(tmp.File("utf8.xml"), "") + " >/dev/null 2>&1"), 0);
  TXAdES own;
  own.SetVerifyScope(TVerifyScope::vsExtended);
  EXPECT_EQ(own.VerifySignature(tmp.File("utf8.xml")), 0) << own.ErrorDetails();
}

// Documents whose octets lie about their encoding, or whose encoding we do not read: the
// malformed-XML message with its line, or the encoding named.
TEST(XAdESTemplate, EncodingsThatLieAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"lies-utf8.xml",
       "Malformed XML: the text is not UTF-8 or holds a character XML does not "
       "allow (line 3)"},
      {"truncated-utf16.xml",
       "Malformed XML: the UTF-16 text is cut off in the middle of a character (line 3)"},
      {"late-declaration.xml", "Malformed XML: misplaced XML declaration (line 2)"},
      {"bom-contradicts.xml",
       "Malformed XML: the byte-order mark says UTF-8 but the declaration says ISO-8859-1 (line "
       "1)"},
      {"unknown-encoding.xml", "The document's encoding \"EUC-JP\" is not supported"},
  };
  for (const auto& [name, message] : cases) {
    TXAdESRequest r = MakeRequest(kKeys[1], TTemplate::xPlEnveloped, TPackaging::enveloped, "");
    std::string got = "(no exception)";
    try {
      SignFile(DataFile(std::string("corpus/") + name), r);
    } catch (const Exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got.rfind(message, 0), 0u) << name << ": " << got;
  }
}

// Octets that are not XML sign detached (digested as they are, no transforms) and enveloping.
TEST(XAdESTemplate, NonXmlSignsDetachedAndEnveloping) {
  TTempDir tmp;
  const std::string input = tmp.File("notxml.txt");
  WriteFile(input, ReadFile(DataFile("notxml.txt")));
  for (TPackaging p : {TPackaging::detached, TPackaging::enveloping}) {
    TXAdESRequest r = MakeRequest(kKeys[1], TTemplate::xBasic, p, "notxml.txt");
    std::string out = SignFile(input, r);
    if (p == TPackaging::detached) {
      size_t ref = out.find("URI=\"notxml.txt\"");
      ASSERT_NE(ref, std::string::npos);
      EXPECT_LT(out.find("<ds:DigestMethod", ref), out.find("<ds:Transforms>", ref));
    }
    WriteFile(tmp.File("sig.xml"), out);
    EXPECT_EQ(Shell(VerifyCommand(tmp.File("sig.xml"), "") + " >/dev/null 2>&1"), 0)
        << Output(VerifyCommand(tmp.File("sig.xml"), ""));
    TXAdES own;
    own.SetVerifyScope(TVerifyScope::vsExtended);
    own.SetPathToOriginalFile(input);
    EXPECT_EQ(own.VerifySignature(tmp.File("sig.xml")), 0) << own.ErrorDetails();
  }
}

TEST(XAdESTemplate, DetachedFileNamesBecomeUriReferences) {
  TTempDir tmp;
  std::string input = tmp.File("factura 1 & ñ.xml");
  WriteFile(input, ReadFile(DataFile("plain.xml")));
  TXAdESRequest r =
      MakeRequest(kKeys[1], TTemplate::xBasic, TPackaging::detached, "factura 1 & ñ.xml");
  std::string out = SignFile(input, r);
  EXPECT_NE(out.find("URI=\"factura%201%20%26%20%C3%B1.xml\""), std::string::npos);
  WriteFile(tmp.File("sig.xml"), out);
  EXPECT_EQ(Shell(VerifyCommand(tmp.File("sig.xml"), "")), 0) << out;
}

// The golden output: fixed identifier, time and key, so every line is fixed (RSA PKCS#1 v1.5 is
// deterministic). Checks the completed layout byte for byte, CR LF and byte-order mark included.
TEST(XAdESTemplate, GoldenOutputs) {
  const char* src = std::getenv("KELM_TEST_DATA");
  std::string dir = std::string(src ? src : "tests/data") + "/ades/xades/golden/";
  struct TGolden {
    const char* File;
    TTemplate Template;
    TPackaging Packaging;
  };
  const TGolden goldens[] = {
      {"basic-enveloped.xml", TTemplate::xBasic, TPackaging::enveloped},
      {"basic-detached.xml", TTemplate::xBasic, TPackaging::detached},
      {"basic-enveloping.xml", TTemplate::xBasic, TPackaging::enveloping},
      {"s1-enveloped.xml", TTemplate::xSpEnveloped, TPackaging::enveloped},
      {"s4-enveloped.xml", TTemplate::xSpEnvelopedTS, TPackaging::enveloped}};
  for (const TGolden& g : goldens) {
    TXAdESRequest r;
    r.Template = g.Template;
    r.Packaging = g.Packaging;
    r.Role = TRole::xCustomer;
    bool spanish = g.Template != TTemplate::xBasic;
    r.SignatureMethod = spanish && g.Template == TTemplate::xSpEnveloped
                            ? TSignatureMethod::rsasha1
                            : TSignatureMethod::rsasha256;
    r.DigestMethod = spanish ? TDigestMethod::sha1 : TDigestMethod::sha256;
    r.KeyInfoDigestMethod =
        g.Template == TTemplate::xSpEnveloped ? TDigestMethod::sha1 : TDigestMethod::sha256;
    r.Id = "00112233445566778899AABBCCDDEEFF";
    r.SigningTime = "2026-01-20T13:31:57Z";
    r.CertDer = ReadFile(dir + "signer.der");
    r.FileName = "plain.xml";
    TSignatureMethod method = r.SignatureMethod;
    r.Sign = [&dir, method](const std::string& Data) {
      return OpenSslSign(dir + "signer.key", method, Data);
    };
    r.TimeStamp = [](const std::string& Imprint) {
      EXPECT_EQ(Imprint.size(), 64u);
      return std::string("VE9LRU4=");
    };
    std::string out = SignFile(DataFile("plain.xml"), r);
    std::string want = ReadFile(dir + g.File);
    if (std::getenv("KELM_WRITE_GOLDEN") != nullptr) {
      WriteFile(dir + g.File, out);
      continue;
    }
    EXPECT_EQ(out, want) << g.File;
  }
}

// Time-stamped signatures: the token comes from a local authority, covers the SHA-512 of the
// SignatureValue element as exclusive C14N writes it, and the signature still verifies.
TEST(XAdESTemplate, TimeStampedLayoutCarriesAVerifiableToken) {
  TLocalTsa tsa(Pki());
  ASSERT_FALSE(tsa.Url().empty());
  TTempDir tmp;
  // The time-stamped layout, and B-T: any other layout asked for a time-stamp.
  const std::pair<TKey, TTemplate> cases[] = {{kKeys[1], TTemplate::xSpEnvelopedTS},
                                              {kKeys[5], TTemplate::xSpEnvelopedTS},
                                              {kKeys[1], TTemplate::xBasic},
                                              {kKeys[5], TTemplate::xPlEnveloped}};
  for (const auto& [key, tmpl] : cases) {
    TXAdESRequest r = MakeRequest(key, tmpl, TPackaging::enveloped, "");
    r.AddTimeStamp = true;
    r.TimeStamp = [&tsa](const std::string& Imprint) {
      return Pkcs7TimeStamp(Imprint, tsa.Url() + "/tsr");
    };
    std::string out = SignFile(DataFile("plain.xml"), r);
    WriteFile(tmp.File("signed.xml"), out);
    const std::string root = tmpl == TTemplate::xBasic ? "invoice" : "";
    EXPECT_EQ(Shell(VerifyCommand(tmp.File("signed.xml"), root)), 0)
        << Output(VerifyCommand(tmp.File("signed.xml"), root));
    EXPECT_NE(out.find("<xades:SignatureTimeStamp>"), std::string::npos);
    // "<ds:SignatureValue " + the ds declaration + the rest of the element's line.
    const std::string open = "<ds:SignatureValue ";
    size_t at = out.find(open);
    ASSERT_NE(at, std::string::npos);
    std::string element = out.substr(at, out.find("\r\n", at) - at);
    std::string imprintText =
        open + "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" " + element.substr(open.size());
    std::string imprint = TDigest::Hash(TDigestAlg::SHA512, imprintText);
    const std::string tag = "DER\">";
    size_t tokenAt = out.find(tag, out.find("<xades:EncapsulatedTimeStamp")) + tag.size();
    std::string token =
        TConvert::Base64ToChar(out.substr(tokenAt, out.find('<', tokenAt) - tokenAt));
    WriteFile(tmp.File("token.der"), token);
    EXPECT_EQ(Shell("openssl ts -verify -token_in -in " + tmp.File("token.der") + " -digest " +
                    test::HexEncode(imprint) + " -CAfile " + Pki() + "/ca-rsa.pem -untrusted " +
                    Pki() + "/tsa.pem"),
              0)
        << key.Name;
  }
}

TEST(XAdESTemplate, RefusedCombinationsAndBadDocuments) {
  TXAdESRequest r = MakeRequest(kKeys[4], TTemplate::xSpEnveloped, TPackaging::enveloped, "");
  try {
    SignFile(DataFile("plain.xml"), r);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "The spanish layout signs with RSA only (its fixed lines name rsa-sha1), and the "
                 "certificate's key is not an RSA key: the other layouts sign with EC keys too");
  }
  r = MakeRequest(kKeys[1], TTemplate::xSpEnvelopedV2, TPackaging::detached, "plain.xml");
  EXPECT_THROW(SignFile(DataFile("plain.xml"), r), Exception);
  // One message for an empty file whatever the packaging; enveloped packaging needs XML, the
  // others sign any octets.
  for (TPackaging p : {TPackaging::enveloped, TPackaging::detached, TPackaging::enveloping}) {
    r = MakeRequest(kKeys[1], TTemplate::xBasic, p, "empty.xml");
    try {
      BuildXAdES("", r);
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), kEmptyFileMessage);
    }
  }
  r = MakeRequest(kKeys[1], TTemplate::xBasic, TPackaging::enveloped, "notxml.txt");
  try {
    SignFile(DataFile("notxml.txt"), r);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Malformed XML", 0), 0u) << e.what();
  }
  r = MakeRequest(kKeys[1], TTemplate::xBasic, TPackaging::enveloped, "");
  r.CertDer.clear();
  try {
    SignFile(DataFile("plain.xml"), r);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Raw certificate content not assigned [05]");
  }
}

}  // namespace
}  // namespace kelm
