/*
 * Checks the XML canonicalizer against libxml2's C14N output, used as the reference, for every
 * file in the c14n test data directory under each combination of inclusive or exclusive mode and
 * with or without comments. It also covers subsets chosen by Id or by offset, the
 * enveloped-signature exclusion, and a SignedInfo built from lines with its declarations given as
 * context. For TXmlDocument it checks the element tree, the texts copied aside and the output
 * streamed in pieces. The remaining tests cover rejection of malformed input, LocateRoot offsets
 * and their mapping back to the text as given, and the TXmlCanon line helpers.
 */
#include "xml/XmlCanon.h"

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
  // NOENT substitutes entity references and DTDATTR adds default attributes from the DTD, so the
  // reference sees expanded values; NONET keeps the parser off the network.
  xmlDocPtr doc = xmlReadMemory(Xml.data(), static_cast<int>(Xml.size()), "doc.xml", nullptr,
                                XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET);
  EXPECT_NE(doc, nullptr);
  // EXPECT_NE only records the failure, so this early return avoids dereferencing a null document;
  // the empty result then also fails the caller's comparison.
  if (doc == nullptr) {
    return "";
  }
  xmlXPathObjectPtr nodes = nullptr;
  xmlXPathContextPtr ctx = nullptr;
  // An empty OnlyId leaves nodes null, and a null node set makes libxml2 canonicalize the whole
  // document.
  if (!OnlyId.empty()) {
    ctx = xmlXPathNewContext(doc);
    // Selects every node, attribute and namespace node that has an ancestor-or-self element whose
    // Id, ID or id equals OnlyId; the id is placed between single quotes as it stands.
    std::string expr = "(//. | //@* | //namespace::*)[ancestor-or-self::*[@Id='" + OnlyId +
                       "' or @ID='" + OnlyId + "' or @id='" + OnlyId + "']]";
    nodes = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
  }
  xmlChar* out = nullptr;
  // The null argument is the inclusive-namespace prefix list; the return value is the byte count
  // of out, or negative on failure.
  int n = xmlC14NDocDumpMemory(doc, nodes != nullptr ? nodes->nodesetval : nullptr,
                               Exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0, nullptr,
                               WithComments ? 1 : 0, &out);
  // A negative count yields the marker "<failed>", so the caller's comparison reports a mismatch
  // instead of reading out.
  std::string result = n >= 0 ? std::string(reinterpret_cast<char*>(out), n) : "<failed>";
  xmlFree(out);
  // The node set and the context are freed before the document they point into.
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
  // Requiring at least seven files keeps an empty or misplaced directory from passing with no
  // comparisons.
  EXPECT_GE(files, 7);
}

TEST(CanonicalizeXml, SubsetsWhereTheyStand) {
  std::string xml = test::ReadFileBytes(test::TestDataPath("ades/c14n/signed-fragment.xml"));
  std::string ns = test::ReadFileBytes(test::TestDataPath("ades/c14n/namespaces.xml"));
  for (bool exclusive : {false, true}) {
    // Each Id here is compared in both modes; with OnlyId set, only the element carrying it and
    // its descendants are canonicalized.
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
  // The 16 added characters are the length of "</ds:SignedInfo>", so end falls just past the end
  // tag.
  size_t end = doc.find("</ds:SignedInfo>") + 16;
  TXmlCanon canon;
  // The first line is the start tag written out; the second is the file's text from 24 characters
  // after begin through the end tag.
  canon.list() = {"<ds:SignedInfo Id=\"si\">", doc.substr(begin + 24, end - begin - 24)};
  // These are the declarations in force where SignedInfo stands in the file, passed as context so
  // its rendering matches the in-place subset.
  std::string got = canon.Canonicalize({"xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"",
                                        "xmlns=\"urn:doc\"", "xmlns:ext=\"urn:ext\""});
  EXPECT_EQ(got, Reference(doc, false, "si"));
  // Canonicalize consumes the lines, leaving the list empty.
  EXPECT_TRUE(canon.list().empty());
}

TEST(CanonicalizeXml, EnvelopedSignatureTransform) {
  std::string doc = test::ReadFileBytes(test::TestDataPath("ades/c14n/signed-fragment.xml"));
  TC14NOptions options;
  options.ExcludeId = "sig";
  std::string without = doc;
  size_t from = without.find("<ds:Signature");
  // The 15 added characters are the length of "</ds:Signature>", so the erase removes the whole
  // element including its end tag.
  size_t to = without.find("</ds:Signature>") + 15;
  without.erase(from, to - from);
  EXPECT_EQ(CanonicalizeXml(doc, options), CanonicalizeXml(without));
}

// TXmlDocument: the elements the parser met, and each of them canonicalized on its own text with
// its context equals the same element selected in the whole document (and libxml2's subset).
TEST(TXmlDocument, ElementsCanonicalizeWhereTheyStand) {
  std::string dir = test::TestDataPath("ades/c14n");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::string xml = test::ReadFileBytes(entry.path().string());
    TXmlDocument doc(xml);
    ASSERT_FALSE(doc.Elements().empty());
    for (uint32_t i = 0; i < doc.Elements().size(); i++) {
      const TXmlElement& e = doc.Element(i);
      // Begin is the offset of an element's '<' and End is one past the '>' of its end, a
      // half-open range in the parser's text.
      ASSERT_EQ(doc.Text()[e.Begin], '<');
      ASSERT_EQ(doc.Text()[e.End - 1], '>');
      for (bool exclusive : {false, true}) {
        TC14NOptions options;
        options.Exclusive = exclusive;
        TC14NOptions whole = options;
        // OnlyAt selects the subset by the start tag's offset, which avoids any ambiguity from
        // duplicate Ids.
        whole.OnlyAt = e.Begin;
        std::string own = doc.CanonicalizeElement(i, options);
        EXPECT_EQ(own, CanonicalizeXml(doc.Text(), whole)) << i << " exclusive=" << exclusive;
        const std::optional<std::string> id(doc.Attribute(i, "Id"));
        // Compared with libxml2 only when the Id is unique, since the reference XPath takes every
        // element with that Id.
        if (id && doc.WithId(*id).size() == 1) {
          EXPECT_EQ(own, Reference(xml, exclusive, *id)) << *id;
        }
      }
    }
  }
  // What the tree records.
  TXmlDocument doc(
      "\xEF\xBB\xBF<r xmlns='urn:r' xmlns:p='urn:p'>\r\n <p:a Id='x' k=\"v&amp;w\">t"
      "<![CDATA[<c>]]>&#65;</p:a><b/>\r</r>");
  // The BOM and CR LF are not elements; the three are r, p:a and b, in document order.
  ASSERT_EQ(doc.Elements().size(), 3u);
  // CR LF and a lone CR are both read as LF, so the parser's text holds no CR.
  EXPECT_EQ(doc.Text().find('\r'), std::string::npos);
  EXPECT_TRUE(doc.Is(1, "urn:p", "a"));
  EXPECT_TRUE(doc.Is(2, "urn:r", "b"));
  EXPECT_EQ(doc.Children(0), (std::vector<uint32_t>{1, 2}));
  // Element text joins character data, CDATA content and the reference &#65;: "t" + "<c>" + "A".
  EXPECT_EQ(doc.Element(1).Text(), "t<c>A");
  EXPECT_EQ(*doc.Attribute(1, "k"), "v&w");
  EXPECT_EQ(doc.WithId("x"), std::vector<uint32_t>{1});
  // The two declarations on r are in force at b.
  EXPECT_EQ(doc.InScope(2).size(), 2u);
  EXPECT_TRUE(doc.Within(2, 0));
  // b follows a as a sibling, so it lies within r but not within a.
  EXPECT_FALSE(doc.Within(2, 1));
  // The same element left out by position and by Id.
  TC14NOptions byId, byPosition;
  byId.ExcludeId = "x";
  byPosition.ExcludeAt = {doc.Element(1).Begin};
  EXPECT_EQ(CanonicalizeXml(doc.Text(), byId), CanonicalizeXml(doc.Text(), byPosition));
}

// Texts and values that are not one run of the document are copied aside: across many elements
// (the copies fill several chunks, one text grows past a chunk), after mixed content is dropped,
// and for a default attribute of the DTD, each element still reads its own.
TEST(TXmlDocument, TextsCopiedAsideStayTheirElements) {
  // The DTD gives e a default dflt whose reference makes its value "dA", which exists in no run of
  // the document.
  std::string xml = "<!DOCTYPE r [<!ATTLIST e dflt CDATA 'd&#65;'>]><r>";
  for (int i = 0; i < 4000; i++) {
    const std::string n = std::to_string(i);
    xml += "<m>x&amp;" + n + "<e v='a&lt;" + n + "'>t&#65;" + n + "<![CDATA[<" + n +
           ">]]></e>tail</m><p>plain " + n + "</p>";
  }
  // Each run of 100000 characters is meant to outgrow a single chunk of the copies.
  const std::string big(100000, 'z');
  xml += "<g>&amp;" + big + "<![CDATA[" + big + "]]></g></r>";
  TXmlDocument doc(xml);
  // The count is the root r, plus m, e and p for each of the 4000 iterations, plus g at the end.
  ASSERT_EQ(doc.Elements().size(), 1u + 3 * 4000 + 1);
  for (uint32_t i = 0; i < 4000; i++) {
    const std::string n = std::to_string(i);
    // In document order m comes first, e is nested in it, and p follows m as its sibling.
    const uint32_t m = 1 + 3 * i, e = m + 1, p = m + 2;
    // Mixed content is dropped, so m reads as empty even though it has its own character data.
    EXPECT_EQ(doc.Element(m).Text(), "") << n;  // it has a child
    EXPECT_EQ(doc.Element(e).QName(), "e");
    EXPECT_EQ(doc.Element(e).Text(), "tA" + n + "<" + n + ">");
    EXPECT_EQ(doc.Attribute(e, "v"), "a<" + n);
    EXPECT_EQ(doc.Attribute(e, "dflt"), "dA");
    EXPECT_EQ(doc.Element(p).Text(), "plain " + n);
  }
  EXPECT_EQ(doc.Element(doc.Elements().size() - 1).Text(), "&" + big + big);
  // The canonical form handed on in pieces is the one returned whole.
  for (bool exclusive : {false, true}) {
    TC14NOptions o;
    o.Exclusive = exclusive;
    std::string pieces;
    size_t count = 0;
    // The callback overload delivers the canonical form in pieces; concatenated, they must equal
    // the string overload's result.
    CanonicalizeXml(doc.Text(), o, [&](std::string_view S) {
      pieces.append(S);
      count++;
    });
    EXPECT_EQ(pieces, CanonicalizeXml(doc.Text(), o));
    // For a document this size the output arrives in more than one piece.
    EXPECT_GT(count, 1u);
  }
}

TEST(CanonicalizeXml, RefusesWhatIsNotXml) {
  // Cases include empty or non-XML text, unclosed, mismatched and overlapping tags, a duplicate
  // attribute, an unbound prefix, an undefined entity, &#0;, two roots, '<' in a value, invalid
  // bytes, a control character, a recursive entity, and entities that nest to an exponential
  // expansion.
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
  // Six hundred nested start tags with no end tags.
  std::string deep;
  for (int i = 0; i < 600; i++) {
    deep += "<a>";
  }
  EXPECT_THROW(CanonicalizeXml(deep), Exception);
  for (const char* xml : bad) {
    std::string copy(xml);
    EXPECT_THROW(CanonicalizeXml(copy), Exception) << xml;
  }
}

// LocateRoot marks the outermost elements of one expanded name, whatever their prefix: not an
// element of that name in another namespace, not one inside a marked one. Offsets are in the
// parser's text (CR LF read as LF) and MapToGivenOffsets takes them back to the text as given.
TEST(LocateRoot, MarksOutermostElementsOfOneExpandedName) {
  const std::string ds = "http://www.w3.org/2000/09/xmldsig#";
  const std::string xml = "\xEF\xBB\xBF<r xmlns:d=\"" + ds + "\">\r\n" +
                          "  <a><d:Signature><Signature xmlns=\"" + ds +
                          "\"/></d:Signature></a>\r\n"
                          "  <Signature xmlns=\"urn:other\"/>\r\n"
                          "  <Signature xmlns=\"" +
                          ds + "\"></Signature>\r\n</r>\r\n";
  // Matches are by namespace and local name: the d:Signature in a is marked but the Signature
  // nested in it is not; the urn:other one is skipped; the last, a child of r, is marked.
  TXmlRootInfo root = LocateRoot(xml, ds, "Signature");
  ASSERT_EQ(root.Marked.size(), 2u);
  TXmlDocument doc(xml);
  const std::string& text = doc.Text();
  EXPECT_EQ(text.substr(root.Marked[0].Begin, 13), "<d:Signature>");
  // End lies one past the '>' of the 14-character "</d:Signature>".
  EXPECT_EQ(text.substr(0, root.Marked[0].End).rfind("</d:Signature>"), root.Marked[0].End - 14);
  // RootChild is false because the element's parent is a, not the root.
  EXPECT_FALSE(root.Marked[0].RootChild);
  EXPECT_EQ(text.substr(root.Marked[1].Begin, root.Marked[1].End - root.Marked[1].Begin),
            "<Signature xmlns=\"" + ds + "\"></Signature>");
  EXPECT_TRUE(root.Marked[1].RootChild);
  size_t end = root.Marked[1].End;
  size_t* const offsets[] = {&end};
  // Offsets are rewritten in place from the parser's text to the given octets, restoring the BOM
  // and the CRs, so end lands before "\r\n</r>\r\n".
  MapToGivenOffsets(xml, offsets);
  EXPECT_EQ(xml.substr(end), "\r\n</r>\r\n");
  // With no name given, nothing is marked.
  EXPECT_TRUE(LocateRoot(xml).Marked.empty());
}

TEST(TXmlCanon, LinesAndHelpers) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("a.xml"),
                       "\xEF\xBB\xBF<a>\r\n  <b/>\r<c xmlns:x=\"urn:x\"/>\n</a>");
  TXmlCanon canon;
  canon.SetfilePath(dir.File("a.xml"));
  // The file splits into four lines, at CR LF, CR and LF.
  EXPECT_EQ(canon.list().size(), 4u);
  EXPECT_EQ(TXmlCanon::GetNameSpaces(canon.list()), std::vector<std::string>{"xmlns:x=\"urn:x\""});
  // The BOM is dropped, line ends become LF, and empty elements are written as start-end pairs.
  EXPECT_EQ(canon.Canonicalize(), "<a>\n  <b></b>\n<c xmlns:x=\"urn:x\"></c>\n</a>");
  EXPECT_THROW(canon.SetfilePath(""), Exception);
  EXPECT_THROW(canon.SetfilePath(dir.File("missing.xml")), Exception);
  EXPECT_EQ(TXmlCanon::ToUtf8("&#169;"), "\xC2\xA9");
  // The decimal reference becomes UTF-8, but the hexadecimal one is left as written.
  EXPECT_EQ(TXmlCanon::ToUtf8("&#x20;"), "&#x20;");

  TXmlRootInfo root = LocateRoot(test::ReadFileBytes(dir.File("a.xml")));
  EXPECT_EQ(root.Name, "a");
  // Offsets here are in the file's bytes, so the 3-byte BOM puts the start tag at 3.
  EXPECT_EQ(root.StartTagBegin, 3u);
  std::string text = test::ReadFileBytes(dir.File("a.xml"));
  EXPECT_EQ(text.substr(root.EndTagBegin), "</a>");
  EXPECT_EQ(text[root.StartTagEnd], '>');
}

}  // namespace
}  // namespace kelm
