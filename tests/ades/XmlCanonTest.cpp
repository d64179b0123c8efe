/*
 * Tests CanonicalizeXml and TXmlCanon against libxml2's canonicalizer. The cases cover whole
 * documents in inclusive and exclusive mode, with and without comments, and subsets picked out by
 * an Id. They also cover a SignedInfo canonicalized as a fragment with the namespace declarations
 * of its place, the enveloped-signature exclusion, inputs that must be refused, and the line-based
 * helpers. Every expected text except the refusals and helpers comes from Reference, so it alone
 * decides what counts as correct.
 */
#include "ades/XmlCanon.h"

#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <filesystem>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

// libxml2's canonicalizer is the reference. Subsets use the standard node-set expression for an
// element and its descendants (XML Signature §4.4.3.3).
std::string Reference(const std::string& Xml, bool Exclusive, const std::string& OnlyId,
                      bool WithComments = false) {
  // NOENT substitutes entities, DTDATTR adds the DTD's default attributes and NONET forbids
  // network loads, so the reference sees the expanded document.
  xmlDocPtr doc = xmlReadMemory(Xml.data(), static_cast<int>(Xml.size()), "doc.xml", nullptr,
                                XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET);
  // EXPECT, not ASSERT, because the function returns a string; an unparsable input gives "", which
  // then fails the comparison.
  EXPECT_NE(doc, nullptr);
  if (doc == nullptr) {
    return "";
  }
  xmlXPathObjectPtr nodes = nullptr;
  xmlXPathContextPtr ctx = nullptr;
  if (!OnlyId.empty()) {
    ctx = xmlXPathNewContext(doc);
    // Selects every node, attribute and namespace node that has an ancestor-or-self element whose
    // Id, ID or id equals OnlyId.
    std::string expr = "(//. | //@* | //namespace::*)[ancestor-or-self::*[@Id='" + OnlyId +
                       "' or @ID='" + OnlyId + "' or @id='" + OnlyId + "']]";
    nodes = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
  }
  xmlChar* out = nullptr;
  // A null node set canonicalizes the whole document.
  int n = xmlC14NDocDumpMemory(doc, nodes != nullptr ? nodes->nodesetval : nullptr,
                               Exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0, nullptr,
                               WithComments ? 1 : 0, &out);
  // A negative length marks failure; "<failed>" then fails the comparison.
  std::string result = n >= 0 ? std::string(reinterpret_cast<char*>(out), n) : "<failed>";
  // Everything libxml2 allocated is freed, the document last, since the node set points into it.
  xmlFree(out);
  if (nodes != nullptr) {
    xmlXPathFreeObject(nodes);
  }
  if (ctx != nullptr) {
    xmlXPathFreeContext(ctx);
  }
  xmlFreeDoc(doc);
  return result;
}

TEST(CanonicalizeXml, AgreesWithLibxml2) {
  std::string dir = test::TestDataPath("ades/c14n");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string xml = test::ReadFileBytes(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    // Every file is checked in all four combinations of exclusive mode and comments.
    for (bool exclusive : {false, true}) {
      for (bool comments : {false, true}) {
        TC14NOptions options;
        options.Exclusive = exclusive;
        options.WithComments = comments;
        EXPECT_EQ(CanonicalizeXml(xml, options), Reference(xml, exclusive, "", comments))
            << "exclusive=" << exclusive << " comments=" << comments;
      }
    }
    files++;
  }
  // At least seven files must be found, so an emptied folder fails the test.
  EXPECT_GE(files, 7);
}

TEST(CanonicalizeXml, SubsetsWhereTheyStand) {
  std::string xml = test::ReadFileBytes(test::TestDataPath("ades/c14n/signed-fragment.xml"));
  std::string ns = test::ReadFileBytes(test::TestDataPath("ades/c14n/namespaces.xml"));
  for (bool exclusive : {false, true}) {
    // Each of these ids is canonicalized as a subset in both modes.
    for (const char* id : {"si", "kp", "sp", "sig"}) {
      TC14NOptions options;
      options.Exclusive = exclusive;
      options.OnlyId = id;
      EXPECT_EQ(CanonicalizeXml(xml, options), Reference(xml, exclusive, id))
          << id << " exclusive=" << exclusive;
    }
    TC14NOptions options;
    options.Exclusive = exclusive;
    options.OnlyId = "inner";  // inherits xml:lang from an ancestor in inclusive mode
    EXPECT_EQ(CanonicalizeXml(ns, options), Reference(ns, exclusive, "inner"));
  }
}

TEST(CanonicalizeXml, FragmentWithContextEqualsElementInPlace) {
  // The signer canonicalizes its own text for SignedInfo with the declarations in force where the
  // signature will stand: that must equal canonicalizing the element inside the finished document.
  std::string doc = test::ReadFileBytes(test::TestDataPath("ades/c14n/signed-fragment.xml"));
  size_t begin = doc.find("<ds:SignedInfo");
  // 16 is the length of "</ds:SignedInfo>", so end points just past the end tag.
  size_t end = doc.find("</ds:SignedInfo>") + 16;
  TXmlCanon canon;
  // The list gets a new SignedInfo start tag as its first line and, as its second, the document's
  // text after the first 24 characters of the element, through its end tag.
  canon.list() = {"<ds:SignedInfo Id=\"si\">", doc.substr(begin + 24, end - begin - 24)};
  // The declarations given are the ones in force where the signature stands; in inclusive mode
  // they must appear as if the element were in place.
  std::string got = canon.Canonicalize({"xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"",
                                        "xmlns=\"urn:doc\"", "xmlns:ext=\"urn:ext\""});
  EXPECT_EQ(got, Reference(doc, false, "si"));
  // Canonicalize empties the list it consumed.
  EXPECT_TRUE(canon.list().empty());
}

TEST(CanonicalizeXml, EnvelopedSignatureTransform) {
  std::string doc = test::ReadFileBytes(test::TestDataPath("ades/c14n/signed-fragment.xml"));
  TC14NOptions options;
  // ExcludeId removes the element with that id and all its content before canonicalizing.
  options.ExcludeId = "sig";
  std::string without = doc;
  size_t from = without.find("<ds:Signature");
  // 15 is the length of "</ds:Signature>", so the erase also removes the end tag.
  size_t to = without.find("</ds:Signature>") + 15;
  without.erase(from, to - from);
  EXPECT_EQ(CanonicalizeXml(doc, options), CanonicalizeXml(without));
}

TEST(CanonicalizeXml, RefusesWhatIsNotXml) {
  const char* bad[] = {
      "",
      "   ",
      "not xml",
      "<a>",
      "<a></b>",
      "<a b='1' b='2'/>",
      "<a><b></a></b>",
      "<p:a/>",
      "<a>&undefined;</a>",
      "<a>&#0;</a>",
      "<a/><b/>",
      "<a x='<'/>",
      "\xC3\x28<a/>",
      "<a>\xFF</a>",
      "<a>\x01</a>",
      "<!DOCTYPE a [<!ENTITY e \"&e;\">]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY a \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY b "
      "\"&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY c \"&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY d \"&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY e \"&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY f \"&g;&g;&g;&g;&g;&g;&g;&g;\">"
      "<!ENTITY g \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">]>"
      "<a>&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;</a>",
  };
  // Each input must throw Exception.
  for (const char* xml : bad) {
    std::string copy(xml);
    EXPECT_THROW(CanonicalizeXml(copy), Exception) << xml;
  }
}

TEST(TXmlCanon, LinesAndHelpers) {
  test::TTempDir dir;
  // A byte-order mark and all three kinds of line break: CR LF, a lone CR and a lone LF.
  test::WriteFileBytes(dir.File("a.xml"),
                       "\xEF\xBB\xBF<a>\r\n  <b/>\r<c xmlns:x=\"urn:x\"/>\n</a>");
  TXmlCanon canon;
  canon.SetfilePath(dir.File("a.xml"));
  // Each kind of line break ends a line, which gives four lines.
  EXPECT_EQ(canon.list().size(), 4u);
  EXPECT_EQ(TXmlCanon::GetNameSpaces(canon.list()), std::vector<std::string>{"xmlns:x=\"urn:x\""});
  // Line breaks become '\n', empty-element tags become start and end tags, and the byte-order mark
  // is dropped.
  EXPECT_EQ(canon.Canonicalize(), "<a>\n  <b></b>\n<c xmlns:x=\"urn:x\"></c>\n</a>");
  EXPECT_THROW(canon.SetfilePath(""), Exception);
  EXPECT_THROW(canon.SetfilePath(dir.File("missing.xml")), Exception);
  // A decimal character reference becomes its UTF-8 bytes (169 gives C2 A9); the hexadecimal form
  // is left as it is.
  EXPECT_EQ(TXmlCanon::ToUtf8("&#169;"), "\xC2\xA9");
  EXPECT_EQ(TXmlCanon::ToUtf8("&#x20;"), "&#x20;");

  TXmlRootInfo root = LocateRoot(test::ReadFileBytes(dir.File("a.xml")));
  EXPECT_EQ(root.Name, "a");
  // Offsets are into the raw text, so the start tag begins at 3, after the three byte-order mark
  // bytes.
  EXPECT_EQ(root.StartTagBegin, 3u);
  std::string text = test::ReadFileBytes(dir.File("a.xml"));
  EXPECT_EQ(text.substr(root.EndTagBegin), "</a>");
  EXPECT_EQ(text[root.StartTagEnd], '>');
}

}  // namespace
}  // namespace kelm
