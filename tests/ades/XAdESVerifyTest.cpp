// XAdESVerify through TXAdES: our signatures of every layout and packaging (table
// ades/xadesverify.vec) with their codes, tampered ones, the component's refusals; signatures of
// other implementations; hostile documents; the relocation of a signature, checked again by us
// and by xmlsec1.
#include "ades/XAdESVerify.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "ades/XAdESObj.h"
#include "ades/XAdESTestKit.h"
#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using namespace xadestest;

// Maps the table's Template text to a template; any other name, an empty one included, gives
// xBasic.
TTemplate TemplateOf(const std::string& Name) {
  return Name == "spanish"   ? TTemplate::xSpEnveloped
         : Name == "spbbb"   ? TTemplate::xSpEnvelopedV2
         : Name == "spbbbts" ? TTemplate::xSpEnvelopedTS
         : Name == "polish"  ? TTemplate::xPlEnveloped
                             : TTemplate::xBasic;
}

// Anything but "detached" or "enveloping" gives enveloped packaging.
TPackaging PackagingOf(const std::string& Name) {
  return Name == "detached"     ? TPackaging::detached
         : Name == "enveloping" ? TPackaging::enveloping
                                : TPackaging::enveloped;
}

// "text:FROM|TO" or "value:NAME" (see the table's header).
void TamperWith(const std::string& Path, const std::string& How) {
  // The file is rewritten only at the end; an ASSERT returns from this void function, so a failed
  // search leaves the file as it was.
  std::string s = ReadFile(Path);
  if (How.rfind("text:", 0) == 0) {
    size_t bar = How.find('|');
    // "text:" is five characters, so from is what lies between it and the first '|', and to is the
    // rest; only the first occurrence of from is replaced. For example, "text:ab|cd" replaces the
    // first "ab" with "cd".
    std::string from = How.substr(5, bar - 5), to = How.substr(bar + 1);
    size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
  } else {
    // Skips the six characters of "value:". The leading colon makes only a prefixed name match;
    // for example, "value:DigestValue" looks for ":DigestValue" as in ds:DigestValue.
    const std::string name = ":" + How.substr(6);
    bool done = false;
    for (size_t p = s.find(name); p != std::string::npos && !done; p = s.find(name, p + 1)) {
      // open is the next '>' after the name and close the next '<' after that, so the text taken
      // is the content up to the first child or end tag.
      size_t open = s.find('>', p), close = s.find('<', open);
      // The name must be followed by a space or '>', so ":Digest" does not stop at ":DigestValue".
      if (s[p + name.size()] != ' ' && s[p + name.size()] != '>') {
        continue;
      }
      std::string text = s.substr(open + 1, close - open - 1);
      // Empty or whitespace-only content is passed over and the search moves to the next match.
      if (text.find_first_not_of(" \r\n\t") == std::string::npos) {
        continue;
      }
      // The change starts at the middle of the content and hits the first digit or letter found
      // there. A digit goes up by one, with 9 becoming 0, and a letter swaps case. For example,
      // with content "AbC=" the scan starts at offset 2 and 'C' becomes 'c'.
      for (size_t i = open + 1 + text.size() / 2; i < close; i++) {
        char& c = s[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
          c = c == '9' ? '0' : static_cast<char>(c + 1);
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
          c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                            : std::tolower(c));
        } else {
          // Other characters such as '+', '/' or '=' are skipped; only a real change sets done and
          // ends both loops.
          continue;
        }
        done = true;
        break;
      }
    }
    // Fails when no match had a digit or letter in the second half of its content; nothing is
    // written then.
    ASSERT_TRUE(done) << How;
  }
  WriteFile(Path, s);
}

// Each case either signs Doc with Key, Template and Type, or takes a peer's Fixture. It may then
// tamper with the signature or the original and verifies the result. It expects either a Code, or
// an exception whose message equals Error or starts with ErrorStart.
TEST(XAdESVerify, VerifiesTheTable) {
  // One authority serves the whole table; every signature made here asks it for a time-stamp.
  TLocalTsa tsa(Pki());
  int n = 0;
  test::TVectorFile("ades/xadesverify.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    TTempDir dir;
    // Without a Doc the original path still needs a name, since extended scope is given that path.
    const std::string doc = c.Has("Doc") ? c.Text("Doc") : "unused.xml";
    const std::string in = dir.File(doc), out = dir.File("signed.xml");
    if (c.Has("Fixture")) {
      // For a fixture, nothing is written at in.
      WriteFile(out, ReadFile(DataFile("peer/" + c.Text("Fixture"))));
    } else {
      WriteFile(in, ReadFile(DataFile(doc)));
      TXAdES signer;
      signer.SetKeyFilePath(Pki() + "/" + c.Text("Key") + ".key");
      signer.SetCertFilePath(Pki() + "/" + c.Text("Key") + ".pem");
      signer.SetTemplate(TemplateOf(c.Text("Template")));
      signer.SetPackaging(PackagingOf(c.Text("Type")));
      signer.SetTsaUrl(tsa.Url());
      signer.GenerateSignature(in, out);
    }
    if (c.Has("Tamper")) {
      TamperWith(out, c.Text("Tamper"));
    }
    if (c.Has("TamperOriginal")) {
      TamperWith(in, c.Text("TamperOriginal"));
    }
    TXAdES v;
    // Component scope is given the folder as the original path; extended scope is given the
    // original file itself.
    const bool component = c.Text("Scope") == "component";
    v.SetVerifyScope(component ? TVerifyScope::vsComponent : TVerifyScope::vsExtended);
    v.SetPathToOriginalFile(component ? dir.Path() : in);
    std::vector<int32_t> progress;
    // Every change notice records the progress value, so the last recorded one can be checked.
    v.SetOnChange([&](TAdES& a) { progress.push_back(a.Progress()); });
    if (c.Has("Code")) {
      // If VerifySignature throws, -99 remains, so the case fails both through ADD_FAILURE and
      // through the code comparison.
      int32_t code = -99;
      try {
        code = v.VerifySignature(out);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(code, c.Int("Code")) << v.ErrorDetails();
      // Error details must be empty exactly when the code is 0.
      EXPECT_EQ(v.ErrorDetails().empty(), code == 0);
      if (c.Has("Details")) {
        EXPECT_EQ(v.ErrorDetails(), c.Text("Details"));
      }
      // The last progress value must reach 100 even when the code reports a failure.
      EXPECT_EQ(progress.back(), 100);
      if (code == 0) {
        // A valid signature yields exactly one report, whose subject must begin with "CN=".
        ASSERT_EQ(v.Reports().size(), 1u);
        EXPECT_EQ(v.Reports()[0].Subject.rfind("CN=", 0), 0u);
        EXPECT_TRUE(v.Reports()[0].SigningTime.has_value());
        EXPECT_FALSE(v.Reports()[0].SignatureAlgorithm.empty());
      }
      // For Facturae cases, the verifier must have recognised the layout as xSpEnveloped.
      if (c.Has("Facturae") && c.Text("Facturae") == "yes") {
        EXPECT_EQ(v.Template(), TTemplate::xSpEnveloped);
      }
    } else {
      // A case without Code must throw; if nothing is thrown, "(no exception)" is compared and the
      // case fails.
      std::string message = "(no exception)";
      try {
        v.VerifySignature(out);
      } catch (const std::exception& e) {
        message = e.what();
      }
      if (c.Has("Error")) {
        EXPECT_EQ(message, c.Text("Error"));
      } else {
        // ErrorStart matches only the start of the message, through rfind at 0.
        EXPECT_EQ(message.rfind(c.Text("ErrorStart"), 0), 0u) << message;
      }
    }
    n++;
  });
  // Keeps an empty or unread table from passing without a single case.
  EXPECT_GT(n, 0);
}

// Messages of the codes, and documents that are not signatures or that attack the reader.
TEST(XAdESVerify, RefusesWhatIsNoSignature) {
  // VerifyError turns a code into its message; a code it does not know gives "Unknown error code:
  // N".
  EXPECT_EQ(TXAdES::VerifyError(0), "Valid Signature");
  EXPECT_EQ(TXAdES::VerifyError(-2005),
            "The computed digest and the original one do not match! (code -2005)");
  EXPECT_EQ(TXAdES::VerifyError(-5),
            "The computed CertDigest digest does not match with the original one!");
  EXPECT_EQ(TXAdES::VerifyError(-2015), "Unknown error code: -2015");

  TTempDir dir;
  std::string deep;
  // 5000 nested start tags and no end tags; the expected refusal is for depth, not for the
  // unclosed elements.
  for (int i = 0; i < 5000; i++) {
    deep += "<a>";
  }
  struct TCase {
    const char* Name;
    std::string Xml;
    std::string Message;  // how it starts
  };
  // Each Message is a prefix of the expected text. In the expansion case each entity refers 16
  // times to the one before it, so u stands for 16^5 = 1,048,576 copies of x.
  const TCase cases[] = {
      {"empty", "", "No XML signature file can be loaded"},
      {"not XML", "%PDF-1.4\n", "Malformed XML: "},
      {"no signature", "<a><b/></a>", "No XML signature in the document"},
      {"entity expansion",
       "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">"
       "<!ENTITY y \"&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;\">"
       "<!ENTITY z \"&y;&y;&y;&y;&y;&y;&y;&y;&y;&y;&y;&y;&y;&y;&y;&y;\">"
       "<!ENTITY w \"&z;&z;&z;&z;&z;&z;&z;&z;&z;&z;&z;&z;&z;&z;&z;&z;\">"
       "<!ENTITY v \"&w;&w;&w;&w;&w;&w;&w;&w;&w;&w;&w;&w;&w;&w;&w;&w;\">"
       "<!ENTITY u \"&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;\">]><a>&u;</a>",
       "Malformed XML: entity expansion too large"},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
       "Malformed XML: reference to an undeclared entity"},
      {"deep nesting", deep, "Malformed XML: elements nested too deep"},
      // A plain XML signature without XAdES properties.
      {"plain XML signature",
       "<d><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
       "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
       "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
       "<ds:Reference URI=\"\"/><ds:Reference URI=\"#o\"/></ds:SignedInfo>"
       "<ds:SignatureValue>AA==</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>"
       "MAA=</ds:X509Certificate></ds:X509Data></ds:KeyInfo><ds:Object Id=\"o\"/></ds:Signature>"
       "</d>",
       "Invalid node children: certificate digest not found"},
  };
  // All cases rewrite the same in.xml, and each gets a new reader.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir.File("in.xml"), c.Xml);
    TXAdES v;
    v.SetVerifyScope(TVerifyScope::vsExtended);
    std::string message = "(no exception)";
    try {
      v.VerifySignature(dir.File("in.xml"));
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message.rfind(c.Message, 0), 0u) << message;
  }
}

// A signature moved to another element of its document (one that declares no other namespace:
// inclusive canonicalization would render it in the signed properties) still verifies, for us
// and xmlsec1; wrappers inside the signed element change what was signed.
TEST(XAdESVerify, RelocatedSignatureStillVerifies) {
  TTempDir dir;
  WriteFile(dir.File("invoice.xml"), ReadFile(DataFile("invoice.xml")));
  TXAdES signer;
  signer.SetKeyFilePath(Pki() + "/rsa-sha256.key");
  signer.SetCertFilePath(Pki() + "/rsa-sha256.pem");
  signer.SetTemplate(TTemplate::xSpEnvelopedV2);
  signer.SetPackaging(TPackaging::enveloped);
  signer.GenerateSignature(dir.File("invoice.xml"), dir.File("signed.xml"));

  // Moves the signature into FileHeader with no wrappers and writes moved.xml; signed.xml stays as
  // it was for the later moves.
  signer.ChangeSignatureTagLocation(dir.File("signed.xml"), "<FileHeader>", {},
                                    dir.File("moved.xml"));
  const std::string moved = ReadFile(dir.File("moved.xml"));
  // The signature's start tag must lie between FileHeader's start and end tags.
  EXPECT_LT(moved.find("<ds:Signature "), moved.find("</FileHeader>"));
  EXPECT_GT(moved.find("<ds:Signature "), moved.find("<FileHeader"));
  TXAdES v;
  v.SetVerifyScope(TVerifyScope::vsExtended);
  EXPECT_EQ(v.VerifySignature(dir.File("moved.xml")), 0) << v.ErrorDetails();
  // No root Id attribute is declared to xmlsec1; on failure the command is run again to show its
  // output.
  EXPECT_EQ(Shell(VerifyCommand(dir.File("moved.xml"), "")), 0)
      << Output(VerifyCommand(dir.File("moved.xml"), ""));

  // Into wrappers inside the signed document: the document changed.
  signer.ChangeSignatureTagLocation(dir.File("signed.xml"), "Parties",
                                    {"<ext:Wrap xmlns:ext=\"urn:ext\" a=\"1\">", "<Inner>"},
                                    dir.File("wrapped.xml"));
  const std::string wrapped = ReadFile(dir.File("wrapped.xml"));
  // The wrappers open in order inside Parties and close in reverse order right after the
  // signature.
  EXPECT_NE(wrapped.find("</ds:Signature></Inner></ext:Wrap></Parties>"), std::string::npos);
  EXPECT_EQ(v.VerifySignature(dir.File("wrapped.xml")), -2004);

  // Failures leave no output.
  std::string message;
  // An absent parent element throws EPalvex, naming the element in the message.
  try {
    signer.ChangeSignatureTagLocation(dir.File("signed.xml"), "Missing", {}, dir.File("x.xml"));
  } catch (const EPalvex& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Cannot find the parent element Missing");
  // An unterminated wrapper tag is refused as well.
  EXPECT_THROW(signer.ChangeSignatureTagLocation(dir.File("signed.xml"), "Parties", {"<open"},
                                                 dir.File("x.xml")),
               EPalvex);
  // Neither failed move may have created x.xml.
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.xml")));
}

}  // namespace
}  // namespace kelm
