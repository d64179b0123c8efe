// XmlCanon: Canonical XML 1.0 and Exclusive XML Canonicalization 1.0 (both without comments
// unless asked), over our own well-formedness-checking XML reader, and TXmlCanon, the line-list
// component the XML signer drives.
//
// The canonical form is computed from the parsed document, not by rewriting text, so it equals
// what any conformant verifier computes whatever the document's layout. Input must be UTF-8;
// malformed XML throws Exception("Malformed XML: ... (line N)"). Nothing is kept between calls
// but TXmlCanon's properties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/CryptBase.h"

namespace kelm {

struct TXmlNamespace {
  std::string Prefix;  // empty for the default namespace
  std::string Uri;
  bool operator==(const TXmlNamespace&) const = default;
};

struct TC14NOptions {
  bool Exclusive = false;
  bool WithComments = false;
  // Exclusive only: prefixes rendered as Canonical XML would ("#default" for the default one).
  std::vector<std::string> InclusivePrefixes;
  // Namespaces in scope around the input, from ancestors that are not part of it: the input is
  // then canonicalized as a document subset that stands where those declarations are in force.
  std::vector<TXmlNamespace> Context;
  // Only the element whose Id attribute (Id, ID or id) has this value, with its descendants.
  std::string OnlyId;
  // The element whose Id attribute has this value is left out with its descendants (the
  // enveloped-signature transform of XML Signature §6.6.4).
  std::string ExcludeId;
  // The same selections by position: the offset of an element's "<" in the text as canonicalized
  // (after the byte-order mark, with every line end read as LF: TXmlDocument::Text()).
  size_t OnlyAt = std::string::npos;
  std::vector<size_t> ExcludeAt;
  // xml:* attributes in scope from ancestors outside the input, as (qualified name, value): the
  // apex inherits them in Canonical XML (C14N 1.0 §2.4).
  std::vector<std::pair<std::string, std::string>> ContextXmlAttributes;
};

// Canonical form of Xml as UTF-8 octets.
std::string CanonicalizeXml(std::string_view Xml, const TC14NOptions& Options = {});

// Receives a canonical form in pieces, in order: a digest over a large document then never holds
// the canonical form whole.
using TCanonSink = std::function<void(std::string_view)>;
void CanonicalizeXml(std::string_view Xml, const TC14NOptions& Options, const TCanonSink& Sink);

// Where the document element stands in the text, for placing a signature inside it.
struct TXmlRootInfo {
  size_t StartTagBegin = 0;  // offset of "<" of the document element's start tag
  size_t StartTagEnd = 0;    // offset of its closing ">" (of "/>" for an empty element: of "/")
  size_t EndTagBegin = 0;    // offset of "</" of its end tag (StartTagEnd for an empty element)
  bool Empty = false;        // written as an empty-element tag
  std::string Name;
  // Namespace declarations in scope at the document element (its own), in document order.
  std::vector<TXmlNamespace> Namespaces;
  // Its xml:* attributes, as (qualified name, value).
  std::vector<std::pair<std::string, std::string>> XmlAttributes;
  // The elements of the expanded name LocateRoot was asked to mark that lie inside no other one,
  // in document order. Their offsets are in the text as the parser reads it (TXmlDocument::Text():
  // no byte-order mark, line ends read as LF).
  struct TMarked {
    size_t Begin = 0;        // its "<"
    size_t End = 0;          // just past its end tag
    bool RootChild = false;  // a child of the document element
  };
  std::vector<TMarked> Marked;
};

// Parses the whole document (throws as CanonicalizeXml) and locates its document element, and
// the elements named MarkLocal in the namespace MarkNamespace when MarkLocal is given.
TXmlRootInfo LocateRoot(std::string_view Xml, std::string_view MarkNamespace = {},
                        std::string_view MarkLocal = {});

// Offsets into the text as the parser reads it (no byte-order mark, every line end read as LF:
// TXmlDocument::Text()), changed in place into offsets into Xml as given.
void MapToGivenOffsets(std::string_view Xml, std::span<size_t* const> Offsets);

// A name and a piece of text as a TXmlDocument keeps them: pointer and length into its text, or
// into its own store for what the text does not hold as such (values with references resolved),
// so that a document of many small elements costs little more than its text. Packed to 12 octets:
// an element record is then 72.
#pragma pack(push, 4)
class TXmlView {
 public:
  TXmlView() = default;
  explicit TXmlView(std::string_view S) : FData(S.data()), FSize(static_cast<uint32_t>(S.size())) {}
  operator std::string_view() const { return {FData, FSize}; }
  std::string_view View() const { return {FData, FSize}; }

 private:
  const char* FData = nullptr;
  uint32_t FSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(TXmlView) == 12);

// The part of a qualified name after its prefix.
std::string_view LocalPart(std::string_view QName);

// One element of a TXmlDocument, and one of its attributes.
struct TXmlAttribute {
  TXmlView Name;
  uint32_t Namespace = 0;  // index into TXmlDocument::Namespaces() (0: none)
  TXmlView Content;        // normalized, references resolved
  std::string_view QName() const { return Name; }
  std::string_view Local() const { return LocalPart(Name); }
  std::string_view Value() const { return Content; }
};
struct TXmlElement {
  size_t Begin = 0, End = 0;  // offset of its "<", and just past its end tag
  TXmlView Name;
  uint32_t Namespace = 0;
  int32_t Parent = -1, FirstChild = -1, NextSibling = -1;
  // Its attributes (namespace declarations left out) and its own xmlns declarations.
  uint32_t AttributesBegin = 0, AttributesCount = 0, DeclarationsBegin = 0, DeclarationsCount = 0;
  // Its character data (CDATA and references included) when it has no element children.
  TXmlView Content;
  std::string_view QName() const { return Name; }
  std::string_view Local() const { return LocalPart(Name); }
  std::string_view Text() const { return Content; }
};
static_assert(sizeof(TXmlElement) <= 72 && sizeof(TXmlAttribute) <= 28);

// TXmlDocument: a document read by the canonicalizer's parser into elements, for finding
// elements, attributes and text, and for canonicalizing parts of it at positions that the
// parser itself reported. Throws Exception "Malformed XML: ..." as CanonicalizeXml.
class TXmlDocument {
 public:
  explicit TXmlDocument(std::string Xml);
  TXmlDocument(const TXmlDocument&) = delete;
  TXmlDocument& operator=(const TXmlDocument&) = delete;

  // The text the offsets refer to: without byte-order mark, line ends read as LF.
  const std::string& Text() const { return FText; }
  // In document order; element 0 is the document element.
  const std::vector<TXmlElement>& Elements() const { return FElements; }
  const TXmlElement& Element(uint32_t Index) const { return FElements[Index]; }
  // The namespace names met; 0 is "" (no namespace).
  const std::string& NamespaceUri(uint32_t Index) const { return FNamespaces[Index]; }
  bool Is(uint32_t Index, std::string_view Namespace, std::string_view Local) const;
  std::span<const TXmlAttribute> Attributes(uint32_t Index) const;
  // The value of an unprefixed attribute, nullopt when absent.
  std::optional<std::string_view> Attribute(uint32_t Index, std::string_view Local) const;
  // The element children of an element.
  std::vector<uint32_t> Children(uint32_t Index) const;
  // Whether Index lies inside Ancestor (or is it).
  bool Within(uint32_t Index, uint32_t Ancestor) const;
  // The namespace declarations in scope at an element, its own included.
  std::vector<TXmlNamespace> InScope(uint32_t Index) const;
  // The elements with an Id, ID or id attribute of this value.
  std::vector<uint32_t> WithId(std::string_view Value) const;
  // A DOCTYPE with an internal subset: entities and attribute defaults apply inside elements.
  bool HasInternalSubset() const { return FInternalSubset; }

  // Canonical form of the element Index with its descendants, as it stands in the document
  // (Options.OnlyAt is set here; ExcludeAt and the rest are taken as given).
  std::string CanonicalizeElement(uint32_t Index, TC14NOptions Options) const;
  void CanonicalizeElement(uint32_t Index, TC14NOptions Options, const TCanonSink& Sink) const;

 private:
  friend struct TXmlTreeSink;
  std::string CanonicalizeElement(uint32_t Index, TC14NOptions Options,
                                  const TCanonSink* Sink) const;
  std::string FText;
  std::vector<TXmlElement> FElements;
  std::vector<TXmlAttribute> FAttributes;
  std::vector<TXmlNamespace> FDeclarations;
  // What the elements and attributes hold that FText does not: chunks that never grow past the
  // capacity they were made with, so that views into them stay valid.
  std::deque<std::string> FStore;
  std::vector<std::string> FNamespaces;
  bool FInternalSubset = false;
};

class TXmlCanon : public TKelmCryptBase {
 public:
  // The working lines; Canonicalize reads them as one document joined with LF.
  std::vector<std::string>& list() { return FTs; }
  const std::string& filePath() const { return FFilePath; }
  // Loads the file as UTF-8 lines (a byte-order mark is skipped; CR, LF and CR LF end a line).
  // Throws Exception "TXmlCanon: No file loaded" for an empty path or an unreadable file.
  void SetfilePath(const std::string& Value);
  bool FullXMLFile() const { return FFullXMLFile; }
  void SetFullXMLFile(bool Value) { FFullXMLFile = Value; }
  // The current lines joined with LF.
  std::string Canon() const;

  // Canonical XML of the lines; afterwards the lines and the file path are cleared.
  std::string Canonicalize();
  // The lines are an element whose surroundings declare the namespaces of NsList (texts such as
  // xmlns:ds="http://www.w3.org/2000/09/xmldsig#"): the element is canonicalized where it stands.
  std::string Canonicalize(std::vector<std::string> NsList);

  // Every distinct namespace declaration (xmlns="..." or xmlns:p="...") of the lines, in order of
  // first appearance.
  static std::vector<std::string> GetNameSpaces(const std::vector<std::string>& List);
  // Our text is UTF-8 already: its octets are returned unchanged.
  static std::string FromUtf8(const std::string& S) { return S; }
  // A decimal character reference "&#NNN;" becomes the character it names, in UTF-8; any other
  // text is returned unchanged.
  static std::string ToUtf8(const std::string& S);

 private:
  std::vector<std::string> FTs;
  std::string FFilePath;
  bool FFullXMLFile = false;
};

// Reads a text file as lines: UTF-8 validated, byte-order mark skipped, split at CR, LF and CR LF.
// Throws Exception(Failure) when the file cannot be read or is not UTF-8.
std::vector<std::string> ReadUtf8Lines(const std::string& Path, const std::string& Failure);

}  // namespace kelm
