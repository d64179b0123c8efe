/*
 * Reads an XML document in one pass that checks well-formedness, resolves entity and character
 * references, applies DTD attribute defaults, tracks namespace scope, and writes Canonical XML
 * (inclusive or exclusive, with or without comments) of the whole document or of one selected
 * element. TCanonicalizer drives the parse: Element() reads each start tag into a TStartTag and
 * hands it through fixed steps, recursing through Content() for children. Output goes to a string
 * that Run returns, or after Stream to a sink in pieces. The same pass can instead fill a
 * TXmlDocument through TXmlTreeSink, which records elements, attributes, declarations and text as
 * views into the document's normalized text or into a chunked store. TXmlDocument answers queries
 * on that tree and canonicalizes one element by reparsing its slice with its ancestors' namespaces
 * and xml:* attributes as context; TXmlCanon reads a file as lines and canonicalizes their join.
 */
#include "xml/XmlCanon.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "core/Bytes.h"
#include "core/errorlist.h"

namespace kelm {

// Builds a TXmlDocument's elements as the parser meets them.
struct TXmlTreeSink {
  // Index 0 of FNamespaces is the empty name, so namespace 0 means "no namespace"; Intern returns
  // 0 for a null or empty URI to match it.
  explicit TXmlTreeSink(TXmlDocument& D) : Doc(D) { Doc.FNamespaces.push_back(""); }
  // Returns the index of Uri in Doc.FNamespaces, adding it the first time: Uris maps each URI to
  // its index and Last caches the latest one. Example: "urn:a" gets 1, then "urn:b" gets 2, and
  // "urn:a" again comes back as 1 from the map with nothing added.
  uint32_t Intern(const std::string* Uri) {
    if (Uri == nullptr || Uri->empty()) {
      return 0;
    }
    // Most elements are in the namespace of the one before.
    if (Last != 0 && *Uri == Doc.FNamespaces[Last]) {
      return Last;
    }
    // try_emplace offers the next free index; when the URI is already known, added is false and
    // it->second keeps the old index, so FNamespaces never holds a URI twice.
    auto [it, added] = Uris.try_emplace(*Uri, static_cast<uint32_t>(Doc.FNamespaces.size()));
    if (added) {
      Doc.FNamespaces.push_back(*Uri);
    }
    Last = it->second;
    return Last;
  }
  // Appends a record for the element whose "<" is at Begin, links it as the newest child of the
  // open element, and pushes it on Open; indexes are int32 with -1 meaning none.
  TXmlElement& Start(size_t Begin) {
    const auto index = static_cast<int32_t>(Doc.FElements.size());
    if (!Open.empty()) {
      // Only the text of elements without element children is kept (the values a signature
      // carries); mixed content and indentation around children would only cost memory.
      TXmlElement& parent = Doc.FElements[static_cast<size_t>(Open.back())];
      // The parent's joined text sits at the tail of the last chunk (Stored says so), so shrinking
      // that chunk by its length drops exactly it and the room is reused.
      if (Stored == Open.back()) {
        std::string& chunk = Doc.FStore.back();
        chunk.resize(chunk.size() - parent.Text().size());
        Stored = -1;
      }
      // The parent now has an element child, so its text is dropped; Text ignores any later text
      // for it because its LastChild entry is no longer -1.
      parent.Content = TXmlView();
    }
    // TXmlDocument's constructor reserves one record per "<", so this append does not move the
    // records and references held by callers stay valid.
    Doc.FElements.emplace_back();
    TXmlElement& e = Doc.FElements.back();
    e.Begin = Begin;
    if (!Open.empty()) {
      e.Parent = Open.back();
      // LastChild runs parallel to Open: for each open element, its most recent child or -1; the
      // new element becomes either the parent's FirstChild or the previous child's NextSibling.
      int32_t& last = LastChild.back();
      if (last < 0) {
        Doc.FElements[static_cast<size_t>(e.Parent)].FirstChild = index;
      } else {
        Doc.FElements[static_cast<size_t>(last)].NextSibling = index;
      }
      last = index;
    }
    // Open and LastChild are pushed here and popped together in End, so they always have the same
    // length.
    Open.push_back(index);
    LastChild.push_back(-1);
    return e;
  }
  // Marks where this element's attributes begin in FAttributes; Attribute then appends them, and
  // they stay contiguous because RecordInTree adds them all before any child starts.
  void Attributes(size_t Count) {
    Doc.FElements.back().AttributesBegin = static_cast<uint32_t>(Doc.FAttributes.size());
  }
  void Attribute(std::string_view QName, uint32_t Namespace, std::string_view Value) {
    // Name and value become views into the document text when they lie in it, else copies in the
    // store, such as a value whose references were expanded.
    Doc.FAttributes.push_back({Keep(QName), Namespace, Keep(Value)});
    Doc.FElements.back().AttributesCount++;
  }
  // Declarations are copied in document order into the shared list; InScope reads them back by
  // begin and count.
  void Declare(const std::vector<TXmlNamespace>& Declared) {
    TXmlElement& e = Doc.FElements.back();
    e.DeclarationsBegin = static_cast<uint32_t>(Doc.FDeclarations.size());
    e.DeclarationsCount = static_cast<uint32_t>(Declared.size());
    Doc.FDeclarations.insert(Doc.FDeclarations.end(), Declared.begin(), Declared.end());
  }
  // A DTD internal subset was seen; CanonicalizeElement then reparses the whole document so its
  // entities and defaults still apply.
  void InternalSubset() { Doc.FInternalSubset = true; }
  void Text(std::string_view T) {
    // Text is kept only for an open element that has no element child yet; empty pieces change
    // nothing.
    if (Open.empty() || LastChild.back() >= 0 || T.empty()) {
      return;
    }
    TXmlElement& e = Doc.FElements[static_cast<size_t>(Open.back())];
    const std::string_view now = e.Text();
    // A first piece lying in the document text becomes the content as a plain view, with no copy.
    // Example: "<a>123</a>" keeps a view of "123".
    if (now.empty() && InText(T)) {
      e.Content = Checked(T);
      return;
    }
    // Pieces that are not one run of the text are joined at the end of the store; the element's
    // text stays there, the last thing stored, until the element has a child or another starts.
    const size_t size = now.size() + T.size();
    // Three cases: the text is not at the store's end, so old text and piece go into a chunk with
    // room; it is there and the chunk has room, so the piece is appended in place; or it moves to
    // a fresh chunk. Example: "<a>x&amp;y</a>": "x" is a view, the expanded "&" is not in the
    // text, so "x&" is copied into the store; then "y" is appended in place, giving "x&y".
    if (Stored != Open.back()) {
      std::string& chunk = Room(size);
      chunk.append(now).append(T);
    } else if (std::string& last = Doc.FStore.back(); last.capacity() - last.size() >= T.size()) {
      last.append(T);
    } else {
      // The last chunk lacked room for T alone, so it lacks room for now plus T as well, and Room
      // always starts a new chunk here; the old chunk is therefore the second to last.
      std::string& chunk = Room(size);  // the text moves to a new chunk
      chunk.append(now).append(T);
      std::string& before = Doc.FStore[Doc.FStore.size() - 2];
      // The element's previous copy was the tail of the old chunk; trimming it gives that room
      // back.
      before.resize(before.size() - now.size());
    }
    const std::string& chunk = Doc.FStore.back();
    // The content is the last size octets of the chunk: the earlier text followed by the new
    // piece.
    e.Content = Checked(std::string_view(chunk).substr(chunk.size() - size));
    Stored = Open.back();
  }
  // After is the offset just past the end tag (or past "/>"), stored as the element's End before
  // it is closed.
  void End(size_t After) {
    Doc.FElements[static_cast<size_t>(Open.back())].End = After;
    Open.pop_back();
    LastChild.pop_back();
  }

  // std::less_equal gives a total order even for pointers into different objects, so this is a
  // defined test that S lies wholly inside the document's text.
  bool InText(std::string_view S) const {
    const std::string& t = Doc.FText;
    return !S.empty() && std::less_equal<const char*>()(t.data(), S.data()) &&
           std::less_equal<const char*>()(S.data() + S.size(), t.data() + t.size());
  }
  // Sizes above UINT32_MAX are refused before a view is made from them.
  static TXmlView Checked(std::string_view S) {
    if (S.size() > UINT32_MAX) {
      throw Exception("Malformed XML: a name or text of 4 GiB or more");
    }
    return TXmlView(S);
  }
  // A chunk of the store with room for Size more octets.
  std::string& Room(size_t Size) {
    if (Doc.FStore.empty() || Doc.FStore.back().capacity() - Doc.FStore.back().size() < Size) {
      Doc.FStore.emplace_back().reserve(std::max<size_t>(kChunk, Size));
    }
    return Doc.FStore.back();
  }
  // S itself when it lies in the text, else a copy in the store.
  TXmlView Keep(std::string_view S) {
    if (S.empty() || InText(S)) {
      return Checked(S);
    }
    std::string& chunk = Room(S.size());
    chunk.append(S);
    return Checked(std::string_view(chunk).substr(chunk.size() - S.size()));
  }

  static constexpr size_t kChunk = 1 << 16;
  TXmlDocument& Doc;
  // Open is the stack of open elements' indexes; LastChild holds each one's latest child.
  std::vector<int32_t> Open, LastChild;
  std::unordered_map<std::string, uint32_t> Uris;
  uint32_t Last = 0;
  // Text may be appended in place only for this element; any other element's text would break the
  // tail trimming in Start and Text.
  int32_t Stored = -1;  // the element whose text is the last thing in the store
};

namespace {

// The URI bound to the reserved prefix xml; attributes with that prefix point their Uri at this
// string.
const std::string kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
// Bounds against entity-expansion bombs: far above what an invoice needs.
constexpr size_t kMaxEntityDepth = 16;
// 16 MiB of entity replacement text in total over one parse.
constexpr size_t kMaxExpansion = 16u << 20;
// Elements nest this deep at most: the parser recurses once per level.
constexpr size_t kMaxDepth = 512;

// The four characters of the XML S production; the input's CRs are already normalized, but
// references and raw checks still see them.
bool IsSpace(char C) {
  return C == ' ' || C == '\t' || C == '\n' || C == '\r';
}

// ASCII letters, '_' and ':', plus every octet from 0x80 up, so multibyte UTF-8 characters pass as
// name characters without being decoded.
bool IsNameStart(unsigned char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '_' || C == ':' || C >= 0x80;
}

bool IsNameChar(unsigned char C) {
  return IsNameStart(C) || (C >= '0' && C <= '9') || C == '-' || C == '.';
}

// XML 1.0 §2.2 Char production.
bool IsXmlChar(uint32_t Cp) {
  return Cp == 0x9 || Cp == 0xA || Cp == 0xD || (Cp >= 0x20 && Cp <= 0xD7FF) ||
         (Cp >= 0xE000 && Cp <= 0xFFFD) || (Cp >= 0x10000 && Cp <= 0x10FFFF);
}

// Offset of the first octet that is not well-formed UTF-8 or not an XML character, or npos.
size_t FirstBadUtf8(std::string_view S) {
  const auto* p = reinterpret_cast<const unsigned char*>(S.data());
  const size_t n = S.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      // ASCII control characters other than tab, LF and CR are not XML characters.
      if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) {
        return i;
      }
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut short by the end of the text.
    if (n - i < len) {
      return i;
    }
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) {
        return i;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms and surrogates are not UTF-8 (RFC 3629 §3).
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        !IsXmlChar(cp)) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// Canonical text escaping: runs without special characters are copied whole, and &, <, > and CR
// are replaced. A CR can only come from a character reference, the input's own CRs being
// normalized, and stays visible as &#xD;. Example: "a<b" becomes "a&lt;b".
void EscapeText(std::string& Out, std::string_view S) {
  size_t start = 0;
  for (size_t i = 0; i < S.size(); i++) {
    const char* rep;
    switch (S[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '\r':
        rep = "&#xD;";
        break;
      default:
        continue;
    }
    Out.append(S.data() + start, i - start);
    Out.append(rep);
    start = i + 1;
  }
  Out.append(S.data() + start, S.size() - start);
}

// Canonical attribute escaping: &, <, " and tab, LF, CR from references become references, so
// normalization cannot change them when the output is read again; ">" stays literal.
void EscapeAttr(std::string& Out, std::string_view S) {
  size_t start = 0;
  for (size_t i = 0; i < S.size(); i++) {
    const char* rep;
    switch (S[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '"':
        rep = "&quot;";
        break;
      case '\t':
        rep = "&#x9;";
        break;
      case '\n':
        rep = "&#xA;";
        break;
      case '\r':
        rep = "&#xD;";
        break;
      default:
        continue;
    }
    Out.append(S.data() + start, i - start);
    Out.append(rep);
    start = i + 1;
  }
  Out.append(S.data() + start, S.size() - start);
}

// An attribute while a start tag is read: Value owns the normalized value; QName, Prefix and Local
// view the input, FDefaultNames or the options; Uri stays null for unprefixed attributes and
// declarations.
struct TAttr {
  std::string_view QName;
  std::string Value;
  std::string_view Prefix, Local;
  const std::string* Uri = nullptr;
};

// A start tag as Element() reads it, handed from step to step.
struct TStartTag {
  size_t Begin = 0;  // offset of its "<"
  std::string_view QName, Prefix, Local;
  std::vector<TAttr> Attrs;             // as written, namespace declarations included
  std::vector<TXmlNamespace> Declared;  // its xmlns declarations, in document order
  size_t ScopeMark = 0;                 // the scope's size around the element
  size_t XmlAttrMark = 0;               // the inherited xml:* attributes' count around it
  bool Empty = false;                   // written as an empty-element tag
  bool Apex = false;                    // the first element output
};

// One attribute of an ATTLIST: Cdata is false for enumerated and tokenized types, whose values are
// then collapsed; HasDefault is set for a default or #FIXED value, which Value holds already
// normalized.
struct TAttlistDefault {
  std::string Attr;
  std::string Value;
  bool Cdata = true;
  bool HasDefault = false;
};

// One pass over the document: checks well-formedness, tracks namespaces and writes the canonical
// form of the part the options select.
class TCanonicalizer {
 public:
  // FSubset is set when an element is selected by Id or by offset. OnlyAt and ExcludeAt count in
  // the text after the BOM is removed and line ends normalized, the same positions every offset
  // here reports; MapToGivenOffsets turns them back into given offsets.
  TCanonicalizer(std::string_view Xml, const TC14NOptions& Options, TXmlTreeSink* Tree = nullptr)
      : FOptions(Options),
        FSubset(!Options.OnlyId.empty() || Options.OnlyAt != std::string::npos),
        FTree(Tree) {
    // A leading UTF-8 BOM is skipped.
    if (Xml.size() >= 3 && Xml.substr(0, 3) == "\xEF\xBB\xBF") {
      Xml.remove_prefix(3);
    }
    // The check runs before normalization, so FIn is set to the raw text for Fail to count lines
    // in.
    size_t bad = FirstBadUtf8(Xml);
    if (bad != std::string_view::npos) {
      FIn = Xml;
      Fail("the text is not UTF-8 or holds a character XML does not allow", bad);
    }
    // XML 1.0 §2.11: every CR LF and lone CR is read as LF.
    if (Xml.find('\r') != std::string_view::npos) {
      // Example: "a\r\nb\rc" becomes "a\nb\nc"; FIn then views FNormalized, which must live as
      // long as the canonicalizer.
      FNormalized.reserve(Xml.size());
      for (size_t i = 0; i < Xml.size(); i++) {
        if (Xml[i] == '\r') {
          FNormalized.push_back('\n');
          if (i + 1 < Xml.size() && Xml[i + 1] == '\n') {
            i++;
          }
        } else {
          FNormalized.push_back(Xml[i]);
        }
      }
      Xml = FNormalized;
    }
    FIn = Xml;
    // The tree's pass writes nothing; a streamed form is handed on in pieces of about kPiece.
    FOut.reserve(Tree != nullptr ? 0 : FSubset ? 4096 : Xml.size());
    // Context namespaces sit at the bottom of FScope; FContextSize marks them off so RecordRoot
    // reports only the document's own declarations.
    for (const TXmlNamespace& ns : Options.Context) {
      FScope.push_back(ns);
    }
    FContextSize = FScope.size();
    // "#default" in the inclusive prefix list names the default namespace, which is kept as the
    // empty prefix.
    for (const std::string& p : Options.InclusivePrefixes) {
      FInclusive.push_back(p == "#default" ? "" : p);
    }
    // Each context xml:* attribute is split by position. Example: "xml:lang" gives prefix "xml"
    // and local "lang".
    for (const auto& [qname, value] : Options.ContextXmlAttributes) {
      std::string_view q = qname;
      FXmlAttrs.push_back(
          {q, value, q.substr(0, 3), q.substr(std::min<size_t>(4, q.size())), &kXmlNamespace});
    }
  }

  // A subset run must have met its selected element; in streaming mode whatever is left after the
  // parse is handed on.
  std::string Run() {
    ParseDocument();
    if (FSubset && !FApexDone) {
      throw Exception(FOptions.OnlyId.empty()
                          ? "Malformed XML: no element at offset " + std::to_string(FOptions.OnlyAt)
                          : "Malformed XML: no element with Id \"" + FOptions.OnlyId + "\"");
    }
    if (FSink != nullptr) {
      Flush(0);
    }
    return std::move(FOut);
  }

  // Hands the output to Sink as it grows instead of returning it whole.
  void Stream(const TCanonSink& Sink) {
    FSink = &Sink;
    FOut.clear();
    FOut.shrink_to_fit();
    FOut.reserve(2 * kPiece);
  }

  TXmlRootInfo Root() const { return FRoot; }
  // Elements of this expanded name are recorded in the root information (Marked).
  void Mark(std::string_view Namespace, std::string_view Local) {
    FMarkNamespace = Namespace;
    FMarkLocal = Local;
  }

 private:
  [[noreturn]] void Fail(const std::string& Why, size_t At) const {
    size_t line = 1 + static_cast<size_t>(
                          std::count(FIn.begin(), FIn.begin() + std::min(At, FIn.size()), '\n'));
    throw Exception("Malformed XML: " + Why + " (line " + std::to_string(line) + ")");
  }
  [[noreturn]] void Fail(const std::string& Why) const { Fail(Why, FPos); }

  bool AtEnd() const { return FPos >= FIn.size(); }
  // compare clips the count at the text's end, so a match cut short there is false.
  bool Starts(std::string_view S) const { return FIn.compare(FPos, S.size(), S) == 0; }
  void Expect(std::string_view S) {
    if (!Starts(S)) {
      Fail("expected \"" + std::string(S) + "\"");
    }
    FPos += S.size();
  }
  bool SkipSpace() {
    size_t start = FPos;
    while (!AtEnd() && IsSpace(FIn[FPos])) {
      FPos++;
    }
    return FPos != start;
  }
  // Uses the loose octet classes above; fails when no name starts here.
  std::string_view Name() {
    size_t start = FPos;
    if (AtEnd() || !IsNameStart(static_cast<unsigned char>(FIn[FPos]))) {
      Fail("a name was expected");
    }
    while (!AtEnd() && IsNameChar(static_cast<unsigned char>(FIn[FPos]))) {
      FPos++;
    }
    return FIn.substr(start, FPos - start);
  }
  // The text up to Terminator, which is consumed.
  std::string_view Until(std::string_view Terminator, const char* What) {
    size_t end = FIn.find(Terminator, FPos);
    if (end == std::string_view::npos) {
      Fail(std::string("unterminated ") + What);
    }
    std::string_view s = FIn.substr(FPos, end - FPos);
    FPos = end + Terminator.size();
    return s;
  }
  // q lives only for this call, which is enough because Until only searches with it.
  std::string_view Quoted() {
    if (AtEnd() || (FIn[FPos] != '"' && FIn[FPos] != '\'')) {
      Fail("a quoted value was expected");
    }
    char q = FIn[FPos++];
    return Until(std::string_view(&q, 1), "quoted value");
  }

  // Output is written only when no tree is built, inside the apex and outside any excluded
  // element.
  bool InOutput() const { return FTree == nullptr && FOutputDepth != 0 && FExcludeDepth == 0; }

  void ParseDocument() {
    // The XML declaration is skipped only when "<?xml" is followed by white space, so
    // "<?xml-stylesheet" is read as a processing instruction; the declaration is never output.
    if (Starts("<?xml") && FIn.size() > 5 && IsSpace(FIn[5])) {
      FPos = 5;
      Until("?>", "XML declaration");
    }
    bool seenRoot = false, seenDoctype = false;
    while (true) {
      SkipSpace();
      if (AtEnd()) {
        break;
      }
      if (Starts("<!--")) {
        // Side -1 before the document element, 1 after it.
        Comment(seenRoot ? 1 : -1);
      } else if (Starts("<?")) {
        ProcessingInstruction(seenRoot ? 1 : -1);
      } else if (Starts("<!DOCTYPE")) {
        if (seenRoot || seenDoctype) {
          Fail("misplaced DOCTYPE");
        }
        seenDoctype = true;
        Doctype();
      } else if (Starts("<")) {
        if (seenRoot) {
          Fail("content after the document element");
        }
        seenRoot = true;
        Element();
      } else {
        Fail(seenRoot ? "content after the document element" : "text before the document element");
      }
    }
    if (!seenRoot) {
      Fail(FIn.empty() ? "the document is empty" : "no document element");
    }
  }

  // Side: -1 before the document element, 1 after it, 0 inside it.
  void Comment(int Side) {
    // Outside the document element, a comment is written only when the whole document is output,
    // and a line feed separates it from the element: after it when it comes before, before it when
    // it comes after. Example: "<!--a--><r/>" gives "<!--a-->\n<r></r>".
    FPos += 4;
    std::string_view text = Until("-->", "comment");
    if (FOptions.WithComments && (Side == 0 ? InOutput() : !FSubset)) {
      if (Side > 0) {
        FOut.push_back('\n');
      }
      FOut.append("<!--").append(text).append("-->");
      if (Side < 0) {
        FOut.push_back('\n');
      }
    }
  }

  // The target "xml" in any letter case is reserved; a target must be followed by white space or
  // "?>". Written as "<?target data?>" with one blank, the data without its leading white space.
  void ProcessingInstruction(int Side) {
    FPos += 2;
    std::string_view target = Name();
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l') {
      Fail("misplaced XML declaration");
    }
    std::string_view data;
    if (!Starts("?>")) {
      if (!SkipSpace()) {
        Fail("malformed processing instruction");
      }
    }
    data = Until("?>", "processing instruction");
    if (Side == 0 ? InOutput() : !FSubset) {
      if (Side > 0) {
        FOut.push_back('\n');
      }
      FOut.append("<?").append(target);
      if (!data.empty()) {
        FOut.push_back(' ');
        FOut.append(data);
      }
      FOut.append("?>");
      if (Side < 0) {
        FOut.push_back('\n');
      }
    }
  }

  // The DOCTYPE is never output: its name and external identifiers are skipped and only the
  // internal subset is read.
  void Doctype() {
    FPos += 9;
    SkipSpace();
    Name();
    SkipSpace();
    if (Starts("SYSTEM")) {
      FPos += 6;
      SkipSpace();
      Quoted();
    } else if (Starts("PUBLIC")) {
      FPos += 6;
      SkipSpace();
      Quoted();
      SkipSpace();
      Quoted();
    }
    SkipSpace();
    if (Starts("[")) {
      FPos++;
      InternalSubset();
      if (FTree != nullptr) {
        FTree->InternalSubset();
      }
    }
    SkipSpace();
    Expect(">");
  }

  // Reads declarations until "]": quoted general entities are kept, parameter entities and their
  // references are skipped, external entities only noted, ATTLISTs recorded, and any other
  // declaration skipped to its ">".
  void InternalSubset() {
    while (true) {
      SkipSpace();
      if (AtEnd()) {
        Fail("unterminated DOCTYPE");
      }
      if (Starts("]")) {
        FPos++;
        return;
      }
      if (Starts("<!--")) {
        FPos += 4;
        Until("-->", "comment");
      } else if (Starts("<?")) {
        FPos += 2;
        Until("?>", "processing instruction");
      } else if (Starts("<!ENTITY")) {
        FPos += 8;
        SkipSpace();
        bool parameter = Starts("%");
        if (parameter) {
          FPos++;
          SkipSpace();
        }
        std::string name(Name());
        SkipSpace();
        if (Starts("\"") || Starts("'")) {
          std::string_view value = Quoted();
          // The first declaration of an entity binds it and later ones are ignored (XML 1.0 §4.2).
          if (!parameter && FEntities.count(name) == 0) {
            FEntities[name] = std::string(value);
          }
        } else {
          // External entities are never fetched.
          FExternalEntities.push_back(name);
        }
        SkipDeclarationRest();
      } else if (Starts("<!ATTLIST")) {
        FPos += 9;
        Attlist();
      } else if (Starts("<!")) {
        FPos += 2;
        SkipDeclarationRest();
      } else if (Starts("%")) {
        FPos++;
        Name();
        Expect(";");
      } else {
        Fail("malformed DOCTYPE");
      }
    }
  }

  // Skips to the next ">" outside quotes, so a ">" inside a quoted literal does not end the
  // declaration.
  void SkipDeclarationRest() {
    while (true) {
      if (AtEnd()) {
        Fail("unterminated declaration");
      }
      char c = FIn[FPos];
      if (c == '>') {
        FPos++;
        return;
      }
      if (c == '"' || c == '\'') {
        Quoted();
      } else {
        FPos++;
      }
    }
  }

  // One ATTLIST can declare several attributes; each gets its type and default, and for each
  // element the first declaration of an attribute wins.
  void Attlist() {
    SkipSpace();
    std::string element(Name());
    while (true) {
      SkipSpace();
      if (Starts(">")) {
        FPos++;
        return;
      }
      TAttlistDefault def;
      def.Attr = std::string(Name());
      SkipSpace();
      // An enumerated type such as "(a|b)" is tokenized, so its values are collapsed.
      if (Starts("(")) {
        Until(")", "enumeration");
        def.Cdata = false;
      } else {
        std::string_view type = Name();
        def.Cdata = type == "CDATA";
        if (type == "NOTATION") {
          SkipSpace();
          Until(")", "enumeration");
        }
      }
      SkipSpace();
      if (Starts("#REQUIRED") || Starts("#IMPLIED")) {
        // Skips the 9 octets of "#REQUIRED" or the 8 of "#IMPLIED"; neither gives a default.
        FPos += Starts("#REQUIRED") ? 9 : 8;
      } else {
        if (Starts("#FIXED")) {
          FPos += 6;
          SkipSpace();
        }
        def.HasDefault = true;
        // The default is normalized as its type requires, so ApplyAttlistDefaults can insert it as
        // it is.
        def.Value = NormalizeAttr(Quoted(), def.Cdata, 0);
      }
      auto& list = FAttlists[element];
      bool known = std::any_of(list.begin(), list.end(),
                               [&](const TAttlistDefault& d) { return d.Attr == def.Attr; });
      if (!known) {
        list.push_back(std::move(def));
      }
    }
  }

  // Appends the replacement of the reference that starts at In[I] (after its "&") to Out and
  // moves I past its ";".
  void Reference(std::string_view In, size_t& I, std::string& Out, bool InAttr, size_t Depth) {
    size_t semi = In.find(';', I);
    if (semi == std::string_view::npos || semi == I) {
      Fail("malformed reference");
    }
    std::string_view ref = In.substr(I, semi - I);
    I = semi + 1;
    if (ref[0] == '#') {
      uint32_t cp = 0;
      bool hex = ref.size() > 1 && ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      // At most eight digits keep cp inside uint32_t (eight hex digits top out at FFFFFFFF).
      // Example: "&#x1F600;" gives cp 0x1F600, appended as four UTF-8 octets.
      if (digits.empty() || digits.size() > 8) {
        Fail("malformed character reference");
      }
      for (char c : digits) {
        int v = (c >= '0' && c <= '9')          ? c - '0'
                : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
        if (v < 0) {
          Fail("malformed character reference");
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (!IsXmlChar(cp)) {
        Fail("character reference to a character XML does not allow");
      }
      AppendUtf8(Out, cp);
      return;
    }
    if (ref == "lt") {
      Out.push_back('<');
    } else if (ref == "gt") {
      Out.push_back('>');
    } else if (ref == "amp") {
      Out.push_back('&');
    } else if (ref == "apos") {
      Out.push_back('\'');
    } else if (ref == "quot") {
      Out.push_back('"');
    } else {
      auto it = FEntities.find(std::string(ref));
      if (it == FEntities.end()) {
        Fail("reference to an undeclared entity \"" + std::string(ref) + "\"");
      }
      if (Depth >= kMaxEntityDepth) {
        Fail("entity nesting too deep");
      }
      // Replacement text containing "<" is refused, so entities never bring in elements.
      if (it->second.find('<') != std::string::npos) {
        Fail("entities with markup are not supported");
      }
      // FExpanded adds up every replacement over the whole parse, nested ones included. Example: a
      // 1000-octet entity referenced 20 000 times passes 16 777 216 and fails.
      FExpanded += it->second.size();
      if (FExpanded > kMaxExpansion) {
        Fail("entity expansion too large");
      }
      ExpandText(it->second, Out, InAttr, Depth + 1);
    }
  }

  // Character data with references resolved; in attributes every white-space character becomes a
  // blank (XML 1.0 §3.3.3), characters from references excepted.
  void ExpandText(std::string_view In, std::string& Out, bool InAttr, size_t Depth) {
    size_t i = 0;
    while (i < In.size()) {
      char c = In[i];
      if (c == '&') {
        i++;
        Reference(In, i, Out, InAttr, Depth);
      } else if (InAttr && (c == '\t' || c == '\n' || c == '\r')) {
        Out.push_back(' ');
        i++;
      } else if (InAttr && c == '<') {
        Fail("\"<\" in an attribute value");
      } else {
        Out.push_back(c);
        i++;
      }
    }
  }

  // When the raw value has no reference, tab, LF or "<", it is copied unchanged. Example: a
  // non-CDATA value "  a   b " becomes "a b".
  std::string NormalizeAttr(std::string_view Raw, bool Cdata, size_t Depth) {
    std::string value;
    if (Raw.find_first_of("&\t\n<") == std::string_view::npos) {
      value.assign(Raw);
    } else {
      value.reserve(Raw.size());
      ExpandText(Raw, value, true, Depth);
    }
    return Cdata ? value : Collapse(std::move(value));
  }

  // Tokenized attribute types (XML 1.0 §3.3.3): leading and trailing blanks dropped, runs of
  // blanks collapsed to one.
  static std::string Collapse(std::string Value) {
    std::string collapsed;
    for (char c : Value) {
      if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) {
        continue;
      }
      collapsed.push_back(c);
    }
    while (!collapsed.empty() && collapsed.back() == ' ') {
      collapsed.pop_back();
    }
    return collapsed;
  }

  // Searches FScope downward from Limit so the nearest declaration wins; Limit = Tag.ScopeMark
  // gives the parent's scope. The pointer is into FScope.
  const std::string* Lookup(std::string_view Prefix, size_t Limit) const {
    for (size_t i = Limit; i > 0; i--) {
      if (FScope[i - 1].Prefix == Prefix) {
        return &FScope[i - 1].Uri;
      }
    }
    return nullptr;
  }

  // The nearest declaration already written by an output ancestor or by this element.
  const std::string* LookupRendered(std::string_view Prefix) const {
    for (size_t i = FRendered.size(); i > 0; i--) {
      if (FRendered[i - 1].Prefix == Prefix) {
        return &FRendered[i - 1].Uri;
      }
    }
    return nullptr;
  }

  static void Split(std::string_view QName, std::string_view& Prefix, std::string_view& Local) {
    size_t colon = QName.find(':');
    if (colon == std::string_view::npos) {
      Prefix = {};
      Local = QName;
    } else {
      Prefix = QName.substr(0, colon);
      Local = QName.substr(colon + 1);
    }
  }

  static bool IsDeclaration(const TAttr& A) { return A.QName == "xmlns" || A.Prefix == "xmlns"; }

  // Only unprefixed Id, ID and id count, the names that selection and exclusion match.
  static bool IsId(const TAttr& A) {
    return A.Prefix.empty() && (A.Local == "Id" || A.Local == "ID" || A.Local == "id");
  }

  // Reads one element with its content, writing what the options select: a recipe over the
  // steps below, which hand the start tag on in a TStartTag.
  void Element() {
    // Order matters: defaults come before declarations so a defaulted xmlns attribute declares a
    // namespace, and declarations come before names are resolved.
    TStartTag tag;
    tag.Begin = FPos;
    tag.ScopeMark = FScope.size();
    tag.XmlAttrMark = FXmlAttrs.size();
    ReadStartTag(tag);
    ApplyAttlistDefaults(tag);
    DeclareNamespaces(tag);
    ResolveNames(tag);

    // Element and Content recurse into each other once per level, so this bound also bounds the
    // stack.
    FDepth++;
    if (FDepth > kMaxDepth) {
      Fail("elements nested too deep", tag.Begin);
    }
    if (FTree != nullptr) {
      RecordInTree(tag);
    }
    if (FDepth == 1) {
      RecordRoot(tag);
    }
    // The first field is the element's offset and End is filled in LeaveElement; the flag is true
    // for children of the document element (depth 2).
    if (FMarkDepth == 0 && !FMarkLocal.empty() && tag.Local == FMarkLocal) {
      const std::string* uri = Lookup(tag.Prefix, FScope.size());
      if (uri != nullptr && *uri == FMarkNamespace) {
        FMarkDepth = FDepth;
        FRoot.Marked.push_back({tag.Begin, 0, FDepth == 2});
      }
    }
    EnterSelection(tag);
    // Declarations this element writes are dropped in LeaveElement by cutting FRendered back to
    // this size.
    const size_t renderedMark = FRendered.size();
    if (InOutput()) {
      WriteStartTag(tag);
      if (tag.Empty) {
        // Canonical form writes an empty element as a start and end tag pair: "<a/>" becomes
        // "<a></a>".
        FOut.append("</").append(tag.QName).push_back('>');
      }
    }
    if (!tag.Empty) {
      Content();
      ReadEndTag(tag);
    } else {
      // For an empty document element, EndTagBegin equals StartTagEnd, so the range between them
      // is empty.
      if (FDepth == 1) {
        FRoot.EndTagBegin = FRoot.StartTagEnd;
      }
      if (FTree != nullptr) {
        FTree->End(FPos);
      }
    }
    LeaveElement(tag, renderedMark);
  }

  // The name and attributes of a start tag, up to and past its ">" or "/>"; values normalized as
  // CDATA (ApplyAttlistDefaults collapses the tokenized ones).
  void ReadStartTag(TStartTag& Tag) {
    // Duplicates are checked here by qualified name; duplicates by expanded name wait for
    // ResolveNames.
    FPos++;
    Tag.QName = Name();
    while (true) {
      bool space = SkipSpace();
      if (AtEnd()) {
        Fail("unterminated start tag");
      }
      if (Starts("/>")) {
        Tag.Empty = true;
        FPos += 2;
        return;
      }
      if (Starts(">")) {
        FPos++;
        return;
      }
      // Example: "<a b='1'c='2'>" fails here.
      if (!space) {
        Fail("white space is required between attributes");
      }
      TAttr a;
      a.QName = Name();
      SkipSpace();
      Expect("=");
      SkipSpace();
      a.Value = NormalizeAttr(Quoted(), true, 0);
      for (const TAttr& other : Tag.Attrs) {
        if (other.QName == a.QName) {
          Fail("attribute \"" + std::string(a.QName) + "\" given twice");
        }
      }
      Tag.Attrs.push_back(std::move(a));
    }
  }

  // What the DTD's ATTLIST declarations say of this element: tokenized values collapsed,
  // defaults added for attributes not given.
  void ApplyAttlistDefaults(TStartTag& Tag) {
    // FDefaultNames is a deque, whose push_back keeps earlier elements in place, so the QName
    // views of defaulted attributes stay valid.
    auto it = FAttlists.find(std::string(Tag.QName));
    if (it == FAttlists.end()) {
      return;
    }
    for (const TAttlistDefault& def : it->second) {
      auto given = std::find_if(Tag.Attrs.begin(), Tag.Attrs.end(),
                                [&](const TAttr& a) { return a.QName == def.Attr; });
      if (given != Tag.Attrs.end()) {
        if (!def.Cdata) {
          given->Value = Collapse(std::move(given->Value));
        }
      } else if (def.HasDefault) {
        TAttr a;
        FDefaultNames.push_back(def.Attr);
        a.QName = FDefaultNames.back();
        a.Value = def.Value;
        Tag.Attrs.push_back(std::move(a));
      }
    }
  }

  // Namespace declarations first: they are in scope for the element's own name and attributes.
  // Its xml:* attributes join those its descendants inherit.
  void DeclareNamespaces(TStartTag& Tag) {
    // Example: xmlns="u" declares the default namespace, xmlns:p="v" binds p, and xml:lang="en"
    // joins the inherited xml:* attributes.
    for (TAttr& a : Tag.Attrs) {
      Split(a.QName, a.Prefix, a.Local);
      if (a.QName == "xmlns") {
        Tag.Declared.push_back({"", a.Value});
      } else if (a.Prefix == "xmlns") {
        // An empty value for a prefixed declaration is an error; an empty default declaration
        // (xmlns="") is accepted and undeclares the default namespace.
        if (a.Value.empty()) {
          Fail("a namespace prefix cannot be undeclared in XML 1.0");
        }
        if (a.Local == "xmlns") {
          Fail("the prefix xmlns cannot be declared");
        }
        Tag.Declared.push_back({std::string(a.Local), a.Value});
      } else if (a.Prefix == "xml") {
        FXmlAttrs.push_back({a.QName, a.Value, a.Prefix, a.Local, &kXmlNamespace});
      }
    }
    FScope.insert(FScope.end(), Tag.Declared.begin(), Tag.Declared.end());
  }

  // Binds the element's and its attributes' prefixes; no two attributes may then share an
  // expanded name.
  void ResolveNames(TStartTag& Tag) {
    // The prefix xml needs no declaration; unprefixed attributes keep a null Uri (no namespace),
    // so they never clash with prefixed ones.
    Split(Tag.QName, Tag.Prefix, Tag.Local);
    if (!Tag.Prefix.empty() && Tag.Prefix != "xml" &&
        Lookup(Tag.Prefix, FScope.size()) == nullptr) {
      Fail("undeclared namespace prefix \"" + std::string(Tag.Prefix) + "\"", Tag.Begin);
    }
    std::vector<TAttr>& attrs = Tag.Attrs;
    for (TAttr& a : attrs) {
      if (IsDeclaration(a)) {
        continue;
      }
      if (a.Prefix == "xml") {
        a.Uri = &kXmlNamespace;
      } else if (!a.Prefix.empty()) {
        a.Uri = Lookup(a.Prefix, FScope.size());
        if (a.Uri == nullptr) {
          Fail("undeclared namespace prefix \"" + std::string(a.Prefix) + "\"", Tag.Begin);
        }
      }
    }
    for (size_t i = 0; i < attrs.size(); i++) {
      for (size_t j = i + 1; j < attrs.size(); j++) {
        if (attrs[i].Uri != nullptr && attrs[j].Uri != nullptr && *attrs[i].Uri == *attrs[j].Uri &&
            attrs[i].Local == attrs[j].Local && attrs[i].Prefix != "xmlns") {
          Fail("two attributes with the same expanded name", Tag.Begin);
        }
      }
    }
  }

  void RecordInTree(TStartTag& Tag) {
    // Start returns a reference to the new record, which TXmlDocument's reserve keeps in place
    // while Keep and Intern add to the store and the namespace list.
    TXmlElement& e = FTree->Start(Tag.Begin);
    e.Name = FTree->Keep(Tag.QName);
    const std::string* uri = Lookup(Tag.Prefix, FScope.size());
    // An unprefixed element takes the default namespace, or index 0 when none is in scope.
    e.Namespace = Tag.Prefix == "xml" ? FTree->Intern(&kXmlNamespace) : FTree->Intern(uri);
    FTree->Attributes(Tag.Attrs.size());
    for (TAttr& a : Tag.Attrs) {
      if (IsDeclaration(a)) {
        continue;
      }
      FTree->Attribute(a.QName, FTree->Intern(a.Uri), a.Value);
    }
    FTree->Declare(Tag.Declared);
  }

  // StartTagEnd is the offset of ">" or of the "/" in "/>"; Namespaces skips the context entries;
  // the xml:* attributes are only those on the document element itself, which come after its
  // XmlAttrMark.
  void RecordRoot(const TStartTag& Tag) {
    FRoot.StartTagBegin = Tag.Begin;
    FRoot.StartTagEnd = FPos - (Tag.Empty ? 2 : 1);
    FRoot.Empty = Tag.Empty;
    FRoot.Name = std::string(Tag.QName);
    FRoot.Namespaces.assign(FScope.begin() + static_cast<long>(FContextSize), FScope.end());
    for (size_t i = Tag.XmlAttrMark; i < FXmlAttrs.size(); i++) {
      FRoot.XmlAttributes.emplace_back(std::string(FXmlAttrs[i].QName), FXmlAttrs[i].Value);
    }
  }

  // Whether output stops here (an excluded element) or starts here (the apex of what is output).
  void EnterSelection(TStartTag& Tag) {
    // Exclusion begins at the outermost matching element. The apex is chosen once (FApexDone) and
    // only outside output: the document element when the whole document is output, else the
    // element whose "<" is at OnlyAt or that carries the OnlyId value.
    const auto hasId = [&](const std::string& Value) {
      return std::any_of(Tag.Attrs.begin(), Tag.Attrs.end(),
                         [&](const TAttr& a) { return IsId(a) && a.Value == Value; });
    };
    const bool excludedHere =
        FExcludeDepth == 0 && ((!FOptions.ExcludeId.empty() && hasId(FOptions.ExcludeId)) ||
                               std::find(FOptions.ExcludeAt.begin(), FOptions.ExcludeAt.end(),
                                         Tag.Begin) != FOptions.ExcludeAt.end());
    if (excludedHere) {
      FExcludeDepth = FDepth;
    }
    if (!FSubset && FDepth == 1) {
      FOutputDepth = 1;
      Tag.Apex = true;
    } else if (FSubset && !FApexDone && FOutputDepth == 0 &&
               (Tag.Begin == FOptions.OnlyAt ||
                (!FOptions.OnlyId.empty() && hasId(FOptions.OnlyId)))) {
      FOutputDepth = FDepth;
      Tag.Apex = true;
    }
  }

  // Past "</": the end tag must name the element.
  void ReadEndTag(const TStartTag& Tag) {
    // White space is allowed between the end tag's name and ">".
    FPos += 2;
    size_t endNameAt = FPos;
    std::string_view endName = Name();
    if (endName != Tag.QName) {
      Fail(
          "end tag </" + std::string(endName) + "> does not match <" + std::string(Tag.QName) + ">",
          endNameAt);
    }
    SkipSpace();
    Expect(">");
    if (FDepth == 1) {
      // EndTagBegin is the offset of "</".
      FRoot.EndTagBegin = endNameAt - 2;
    }
    if (FTree != nullptr) {
      FTree->End(FPos);
    }
    if (InOutput()) {
      FOut.append("</").append(Tag.QName).push_back('>');
    }
  }

  // Drops what the element put in scope and closes the selection it opened.
  void LeaveElement(const TStartTag& Tag, size_t RenderedMark) {
    // The depth fields are compared with this element's depth before FDepth drops.
    if (FMarkDepth == FDepth) {
      FRoot.Marked.back().End = FPos;
      FMarkDepth = 0;
    }
    if (FExcludeDepth == FDepth) {
      FExcludeDepth = 0;
    }
    // FApexDone stops a second element with the same Id, or the same offset, from starting output
    // again.
    if (FOutputDepth == FDepth && (FSubset || FDepth == 1)) {
      FOutputDepth = 0;
      FApexDone = true;
    }
    FRendered.resize(RenderedMark);
    FScope.resize(Tag.ScopeMark);
    FXmlAttrs.resize(Tag.XmlAttrMark);
    FDepth--;
  }

  void WriteStartTag(const TStartTag& Tag) {
    // Inclusive C14N writes every namespace in scope at the apex and only changed ones below it;
    // exclusive C14N writes those used. They are recorded in FRendered for descendants, and each
    // list comes out ordered by prefix, the default (empty) prefix first.
    std::vector<TXmlNamespace> render =
        !FOptions.Exclusive ? Tag.Apex ? NamespacesAtApex() : NamespacesChangedHere(Tag)
                            : NamespacesUtilized(Tag);
    FRendered.insert(FRendered.end(), render.begin(), render.end());
    std::vector<TAttr> inherited;
    std::vector<const TAttr*> sorted = SortedAttributes(Tag, inherited);
    FOut.push_back('<');
    FOut.append(Tag.QName);
    for (const TXmlNamespace& ns : render) {
      FOut.append(ns.Prefix.empty() ? " xmlns" : " xmlns:");
      FOut.append(ns.Prefix);
      FOut.append("=\"");
      EscapeAttr(FOut, ns.Uri);
      FOut.push_back('"');
    }
    for (const TAttr* a : sorted) {
      FOut.push_back(' ');
      FOut.append(a->QName);
      FOut.append("=\"");
      EscapeAttr(FOut, a->Value);
      FOut.push_back('"');
    }
    FOut.push_back('>');
  }

  // Canonical XML at the apex of the output: nothing above it is output, so every namespace in
  // scope is, those of the signer's context (Options.Context) included (C14N 1.0 §2.3).
  std::vector<TXmlNamespace> NamespacesAtApex() const {
    // The map keeps the last entry per prefix, the nearest since FScope runs outward to inward,
    // and orders by prefix; an empty URI means no default namespace and is not written.
    std::vector<TXmlNamespace> render;
    std::map<std::string, std::string> inScope;
    for (const TXmlNamespace& ns : FScope) {
      inScope[ns.Prefix] = ns.Uri;
    }
    for (auto& [p, u] : inScope) {
      if (!u.empty() && p != "xml") {
        render.push_back({p, u});
      }
    }
    return render;
  }

  // Canonical XML below the apex: only declarations that change what the parent (output too)
  // has in scope.
  std::vector<TXmlNamespace> NamespacesChangedHere(const TStartTag& Tag) const {
    std::vector<TXmlNamespace> render;
    for (const TXmlNamespace& ns : Tag.Declared) {
      if (ns.Prefix == "xml") {
        continue;
      }
      const std::string* parent = Lookup(ns.Prefix, Tag.ScopeMark);
      const std::string parentUri = parent != nullptr ? *parent : "";
      if (ns.Uri != parentUri) {
        render.push_back(ns);
      }
    }
    // A later declaration of the same prefix on this element wins.
    std::stable_sort(render.begin(), render.end(),
                     [](const auto& a, const auto& b) { return a.Prefix < b.Prefix; });
    render.erase(std::unique(render.begin(), render.end(),
                             [](const auto& a, const auto& b) { return a.Prefix == b.Prefix; }),
                 render.end());
    return render;
  }

  // Exclusive C14N §3: namespaces the element or its attributes use, plus the inclusive list,
  // each unless the nearest output ancestor already renders it.
  std::vector<TXmlNamespace> NamespacesUtilized(const TStartTag& Tag) const {
    // The element's own prefix always counts (empty meaning default), then prefixed attributes and
    // inclusive prefixes in scope. Each is written unless an output ancestor rendered the same
    // URI; xmlns="" is written only to undo a rendered default. Example: "<a:x
    // xmlns:a='u'><a:y/></a:x>" writes xmlns:a="u" on x and nothing on y.
    std::vector<TXmlNamespace> render;
    std::vector<std::string> utilized{std::string(Tag.Prefix)};
    for (const TAttr& a : Tag.Attrs) {
      if (!a.Prefix.empty() && a.Prefix != "xml" && a.Prefix != "xmlns") {
        utilized.emplace_back(a.Prefix);
      }
    }
    for (const std::string& p : FInclusive) {
      if (p.empty() || Lookup(p, FScope.size()) != nullptr) {
        utilized.push_back(p);
      }
    }
    std::sort(utilized.begin(), utilized.end());
    utilized.erase(std::unique(utilized.begin(), utilized.end()), utilized.end());
    for (const std::string& p : utilized) {
      if (p == "xml") {
        continue;
      }
      const std::string* uri = Lookup(p, FScope.size());
      const std::string value = uri != nullptr ? *uri : "";
      const std::string* rendered = LookupRendered(p);
      if (value.empty()) {
        if (p.empty() && rendered != nullptr && !rendered->empty()) {
          render.push_back({"", ""});
        }
      } else if (rendered == nullptr || *rendered != value) {
        render.push_back({p, value});
      }
    }
    return render;
  }

  // The attributes to write (declarations left out), in canonical order: by namespace name, then
  // local name. Inherited holds the xml:* attributes the apex takes from its ancestors; the
  // result points into it.
  std::vector<const TAttr*> SortedAttributes(const TStartTag& Tag,
                                             std::vector<TAttr>& Inherited) const {
    // Unprefixed attributes have no namespace and sort first, as the empty URI; then by URI and
    // local name. Example: b, a and then p:c with p bound to "urn:z" come out a, b, p:c.
    std::vector<const TAttr*> sorted;
    for (const TAttr& a : Tag.Attrs) {
      if (!IsDeclaration(a)) {
        sorted.push_back(&a);
      }
    }
    // Exclusive C14N does not inherit xml:* attributes.
    if (Tag.Apex && !FOptions.Exclusive) {
      InheritXmlAttributes(Tag, sorted, Inherited);
    }
    static const std::string kNoNamespace;
    std::sort(sorted.begin(), sorted.end(), [](const TAttr* a, const TAttr* b) {
      const std::string& ua = a->Uri != nullptr ? *a->Uri : kNoNamespace;
      const std::string& ub = b->Uri != nullptr ? *b->Uri : kNoNamespace;
      if (ua != ub) {
        return ua < ub;
      }
      return a->Local < b->Local;
    });
    return sorted;
  }

  // C14N 1.0 §2.4: the apex of a subset inherits xml:* attributes from its ancestors (those of
  // the document, or those the options give for a part canonicalized on its own), the nearest
  // of each name, unless it carries that attribute itself.
  void InheritXmlAttributes(const TStartTag& Tag, std::vector<const TAttr*>& Sorted,
                            std::vector<TAttr>& Inherited) const {
    // FXmlAttrs below XmlAttrMark holds the ancestors' xml:* attributes (and the context ones)
    // outermost first; walking back takes the nearest of each name. Example: an outer
    // xml:lang="en" and an inner xml:lang="de" give "de".
    for (size_t i = Tag.XmlAttrMark; i > 0; i--) {
      const TAttr& x = FXmlAttrs[i - 1];
      bool have = std::any_of(Sorted.begin(), Sorted.end(),
                              [&](const TAttr* a) { return a->QName == x.QName; }) ||
                  std::any_of(Inherited.begin(), Inherited.end(),
                              [&](const TAttr& a) { return a.QName == x.QName; });
      if (!have) {
        Inherited.push_back(x);
      }
    }
    // Pointers are taken only after Inherited stops growing, so no reallocation can move what they
    // point at.
    for (const TAttr& a : Inherited) {
      Sorted.push_back(&a);
    }
  }

  // Flush(0) at the end hands on whatever remains; Content passes kPiece so the sink gets pieces
  // of at least 64 KiB.
  void Flush(size_t AtLeast) {
    if (FOut.size() >= AtLeast && !FOut.empty()) {
      (*FSink)(FOut);
      FOut.clear();
    }
  }

  // Reads text runs up to the next "<" or "&", references, CDATA sections, comments, processing
  // instructions and child elements until "</". CDATA content is escaped as plain text, so
  // "<![CDATA[a<b]]>" gives "a&lt;b".
  void Content() {
    std::string expanded;
    while (true) {
      if (FSink != nullptr) {
        Flush(kPiece);
      }
      if (AtEnd()) {
        Fail("unterminated element");
      }
      // With no "<" or "&" left, the rest is text and the next turn fails as unterminated.
      size_t next = FIn.find_first_of("<&", FPos);
      if (next == std::string_view::npos) {
        next = FIn.size();
      }
      if (next > FPos) {
        std::string_view text = FIn.substr(FPos, next - FPos);
        if (text.find("]]>") != std::string_view::npos) {
          Fail("\"]]>\" in character data");
        }
        if (InOutput()) {
          EscapeText(FOut, text);
        }
        if (FTree != nullptr) {
          FTree->Text(text);
        }
        FPos = next;
        continue;
      }
      if (FIn[FPos] == '&') {
        size_t i = FPos + 1;
        expanded.clear();
        Reference(FIn, i, expanded, false, 0);
        FPos = i;
        if (InOutput()) {
          EscapeText(FOut, expanded);
        }
        if (FTree != nullptr) {
          FTree->Text(expanded);
        }
        continue;
      }
      if (Starts("</")) {
        return;
      }
      if (Starts("<!--")) {
        Comment(0);
      } else if (Starts("<![CDATA[")) {
        FPos += 9;
        std::string_view text = Until("]]>", "CDATA section");
        if (InOutput()) {
          EscapeText(FOut, text);
        }
        if (FTree != nullptr) {
          FTree->Text(text);
        }
      } else if (Starts("<?")) {
        ProcessingInstruction(0);
      } else if (Starts("<!")) {
        // Declarations such as DOCTYPE or ENTITY are not allowed inside an element.
        Fail("markup declaration inside an element");
      } else {
        Element();
      }
    }
  }

  // Held by reference: the options must outlive the canonicalizer, and the views in FMark... and
  // FXmlAttrs point into them.
  const TC14NOptions& FOptions;
  const bool FSubset;
  static constexpr size_t kPiece = 1 << 16;
  TXmlTreeSink* FTree;
  const TCanonSink* FSink = nullptr;
  // Views the caller's text or FNormalized.
  std::string_view FIn;
  std::string FNormalized;
  size_t FPos = 0;
  std::string FOut;
  // Context entries first, then each open element's declarations; LeaveElement cuts it back to
  // ScopeMark.
  std::vector<TXmlNamespace> FScope;
  size_t FContextSize = 0;
  std::vector<TXmlNamespace> FRendered;
  std::vector<TAttr> FXmlAttrs;
  std::vector<std::string> FInclusive;
  std::map<std::string, std::string> FEntities;
  // Only FEntities is searched by Reference, so a reference to one of these names fails as
  // undeclared.
  std::vector<std::string> FExternalEntities;
  std::map<std::string, std::vector<TAttlistDefault>> FAttlists;
  std::deque<std::string> FDefaultNames;
  size_t FExpanded = 0;
  size_t FDepth = 0;
  // Depth of the apex while inside it, 0 otherwise; FExcludeDepth works the same way for the
  // outermost excluded element.
  size_t FOutputDepth = 0;
  size_t FExcludeDepth = 0;
  bool FApexDone = false;
  TXmlRootInfo FRoot;
  std::string_view FMarkNamespace, FMarkLocal;
  // Depth of the open marked element, 0 when none is open.
  size_t FMarkDepth = 0;
};

}  // namespace

// Example: "ds:Signature" gives "Signature"; a name without a colon comes back whole.
std::string_view LocalPart(std::string_view QName) {
  const size_t colon = QName.find(':');
  return colon == std::string_view::npos ? QName : QName.substr(colon + 1);
}

std::string CanonicalizeXml(std::string_view Xml, const TC14NOptions& Options) {
  return TCanonicalizer(Xml, Options).Run();
}

// Stream must come before Run so the output goes to Sink in pieces.
void CanonicalizeXml(std::string_view Xml, const TC14NOptions& Options, const TCanonSink& Sink) {
  TCanonicalizer c(Xml, Options);
  c.Stream(Sink);
  c.Run();
}

void MapToGivenOffsets(std::string_view Xml, std::span<size_t* const> Offsets) {
  // Offsets from the canonicalizer count in the text without BOM and with normalized line ends;
  // without CRs only the BOM shifts them.
  const size_t bom = Xml.size() >= 3 && Xml.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  if (Xml.find('\r') == std::string_view::npos) {
    for (size_t* o : Offsets) {
      *o += bom;
    }
    return;
  }
  // Walk the given text keeping the offset it has after normalization.
  std::vector<size_t> wanted;
  for (size_t* o : Offsets) {
    wanted.push_back(*o);
  }
  std::vector<bool> mapped(Offsets.size(), false);
  size_t normalized = 0;
  // normalized counts the characters the normalized text has before i: a CR followed by LF adds
  // nothing, so the pair maps to one LF. Example: in "a\r\nb" the normalized offset 2 ("b") maps
  // to 3. The loop runs to i == size so an offset at the end maps too.
  for (size_t i = bom; i <= Xml.size(); i++) {
    for (size_t k = 0; k < Offsets.size(); k++) {
      if (!mapped[k] && wanted[k] == normalized) {
        *Offsets[k] = i;
        mapped[k] = true;
      }
    }
    if (i < Xml.size() && !(Xml[i] == '\r' && i + 1 < Xml.size() && Xml[i + 1] == '\n')) {
      normalized++;
    }
  }
}

TXmlRootInfo LocateRoot(std::string_view Xml, std::string_view MarkNamespace,
                        std::string_view MarkLocal) {
  // Default options canonicalize the whole document; only the root information gathered on the way
  // is used. Only the three tag offsets are mapped; Marked positions stay in normalized terms.
  TC14NOptions options;
  TCanonicalizer c(Xml, options);
  c.Mark(MarkNamespace, MarkLocal);
  c.Run();
  TXmlRootInfo info = c.Root();
  // Offsets refer to the text as given.
  size_t* const offsets[] = {&info.StartTagBegin, &info.StartTagEnd, &info.EndTagBegin};
  MapToGivenOffsets(Xml, offsets);
  return info;
}

// The BOM is dropped and line ends normalized as the canonicalizer does, so offsets in the tree
// and in CanonicalizeElement's reruns refer to one text.
TXmlDocument::TXmlDocument(std::string Xml) : FText(std::move(Xml)) {
  if (FText.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    FText.erase(0, 3);
  }
  // XML 1.0 §2.11, as the canonicalizer reads it: the offsets then hold for both.
  if (size_t cr = FText.find('\r'); cr != std::string::npos) {
    // Rewrites in place from the first CR, everything before being unchanged; out never passes i,
    // so writes land behind the reading position.
    size_t out = cr;
    for (size_t i = cr; i < FText.size(); i++) {
      if (FText[i] == '\r') {
        FText[out++] = '\n';
        if (i + 1 < FText.size() && FText[i + 1] == '\n') {
          i++;
        }
      } else {
        FText[out++] = FText[i];
      }
    }
    FText.resize(out);
  }
  // One element per "<" at most: reserving that many keeps the records from moving.
  FElements.reserve(static_cast<size_t>(std::count(FText.begin(), FText.end(), '<')) + 1);
  // Every attribute has an "=", so this bounds the attribute records too.
  FAttributes.reserve(static_cast<size_t>(std::count(FText.begin(), FText.end(), '=')) + 1);
  TXmlTreeSink sink(*this);
  TC14NOptions options;
  // With a tree sink InOutput is false, so this run only parses and records.
  TCanonicalizer(FText, options, &sink).Run();
}

bool TXmlDocument::Is(uint32_t Index, std::string_view Namespace, std::string_view Local) const {
  const TXmlElement& e = FElements[Index];
  // e.Namespace indexes FNamespaces, where 0 is the empty name for elements with no namespace.
  return e.Local() == Local && FNamespaces[e.Namespace] == Namespace;
}

std::span<const TXmlAttribute> TXmlDocument::Attributes(uint32_t Index) const {
  const TXmlElement& e = FElements[Index];
  return std::span<const TXmlAttribute>(FAttributes).subspan(e.AttributesBegin, e.AttributesCount);
}

std::optional<std::string_view> TXmlDocument::Attribute(uint32_t Index,
                                                        std::string_view Local) const {
  for (const TXmlAttribute& a : Attributes(Index)) {
    // Only attributes without a namespace match, by their whole qualified name.
    if (a.Namespace == 0 && a.QName() == Local) {
      return a.Value();
    }
  }
  return std::nullopt;
}

// Follows FirstChild and then NextSibling links, so children come in document order.
std::vector<uint32_t> TXmlDocument::Children(uint32_t Index) const {
  std::vector<uint32_t> out;
  for (int32_t c = FElements[Index].FirstChild; c >= 0;
       c = FElements[static_cast<size_t>(c)].NextSibling) {
    out.push_back(static_cast<uint32_t>(c));
  }
  return out;
}

bool TXmlDocument::Within(uint32_t Index, uint32_t Ancestor) const {
  const TXmlElement& a = FElements[Ancestor];
  const TXmlElement& e = FElements[Index];
  // By offsets: an element is within itself, and its descendants lie between its Begin and End.
  return e.Begin >= a.Begin && e.End <= a.End;
}

std::vector<TXmlNamespace> TXmlDocument::InScope(uint32_t Index) const {
  // Ancestors first, so that a nearer declaration of a prefix replaces a farther one.
  std::vector<uint32_t> chain;
  // Collects the element and its ancestors by Parent links up to the document element, whose
  // Parent is -1.
  for (int32_t i = static_cast<int32_t>(Index); i >= 0;
       i = FElements[static_cast<size_t>(i)].Parent) {
    chain.push_back(static_cast<uint32_t>(i));
  }
  std::vector<TXmlNamespace> scope;
  // Applied from the document element down. Example: an outer xmlns:a="u" and an inner xmlns:a="v"
  // leave one entry, a="v"; xmlns="" stays as an entry with an empty URI.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const TXmlElement& e = FElements[*it];
    for (uint32_t d = 0; d < e.DeclarationsCount; d++) {
      const TXmlNamespace& ns = FDeclarations[e.DeclarationsBegin + d];
      auto same = std::find_if(scope.begin(), scope.end(),
                               [&](const TXmlNamespace& x) { return x.Prefix == ns.Prefix; });
      if (same != scope.end()) {
        same->Uri = ns.Uri;
      } else {
        scope.push_back(ns);
      }
    }
  }
  return scope;
}

std::vector<uint32_t> TXmlDocument::WithId(std::string_view Value) const {
  std::vector<uint32_t> out;
  // Every element carrying an unprefixed Id, ID or id with this value, in document order; more
  // than one may match.
  for (uint32_t i = 0; i < FElements.size(); i++) {
    for (const TXmlAttribute& a : Attributes(i)) {
      if (a.Namespace == 0 && (a.QName() == "Id" || a.QName() == "ID" || a.QName() == "id") &&
          a.Value() == Value) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

std::string TXmlDocument::CanonicalizeElement(uint32_t Index, TC14NOptions Options) const {
  return CanonicalizeElement(Index, std::move(Options), nullptr);
}

void TXmlDocument::CanonicalizeElement(uint32_t Index, TC14NOptions Options,
                                       const TCanonSink& Sink) const {
  CanonicalizeElement(Index, std::move(Options), &Sink);
}

std::string TXmlDocument::CanonicalizeElement(uint32_t Index, TC14NOptions Options,
                                              const TCanonSink* Sink) const {
  // The lambda returns the canonical text, or an empty string after streaming it to Sink.
  const TXmlElement& e = FElements[Index];
  const auto run = [&](std::string_view Xml) {
    if (Sink == nullptr) {
      return CanonicalizeXml(Xml, Options);
    }
    CanonicalizeXml(Xml, Options, *Sink);
    return std::string();
  };
  // With a DTD internal subset the whole document is reparsed; OnlyAt = e.Begin works because
  // FText is normalized the same way the canonicalizer normalizes.
  if (FInternalSubset) {
    // Entities and attribute defaults of the DTD apply inside the element: the whole document
    // is read with the element selected.
    Options.OnlyAt = e.Begin;
    return run(FText);
  }
  // The element's own text, with what its ancestors contribute given as context: the same
  // result without reading the rest of the document again.
  if (e.Parent >= 0) {
    // The ancestors' namespaces follow the caller's context, so at the apex a document declaration
    // replaces a context entry with the same prefix.
    std::vector<TXmlNamespace> scope = InScope(static_cast<uint32_t>(e.Parent));
    Options.Context.insert(Options.Context.end(), scope.begin(), scope.end());
    // Walks from the parent outward and skips names already present, so the nearest ancestor's
    // xml:* value wins, and any the caller gave win over all of them.
    for (int32_t p = e.Parent; p >= 0; p = FElements[static_cast<size_t>(p)].Parent) {
      for (const TXmlAttribute& a : Attributes(static_cast<uint32_t>(p))) {
        bool xml = a.QName().substr(0, 4) == "xml:";
        bool nearer =
            std::any_of(Options.ContextXmlAttributes.begin(), Options.ContextXmlAttributes.end(),
                        [&](const auto& x) { return x.first == a.QName(); });
        if (xml && !nearer) {
          Options.ContextXmlAttributes.emplace_back(a.QName(), a.Value());
        }
      }
    }
  }
  std::vector<size_t> exclude;
  // Exclusions inside the element become offsets into its slice and the rest are dropped. Example:
  // Begin 100, End 500, ExcludeAt {150, 600} gives {50}.
  for (size_t at : Options.ExcludeAt) {
    if (at >= e.Begin && at < e.End) {
      exclude.push_back(at - e.Begin);
    }
  }
  Options.ExcludeAt = std::move(exclude);
  // With no selection, the slice's first element is the apex of a whole-document run.
  Options.OnlyAt = std::string::npos;
  Options.OnlyId.clear();
  return run(std::string_view(FText).substr(e.Begin, e.End - e.Begin));
}

// Throws Failure when the file can't be read or is not UTF-8 made of XML characters; splits at
// CRLF, CR or LF. A last line without a line end is kept, and a final line end adds no empty line:
// "a\r\nb\n" gives {"a", "b"}.
std::vector<std::string> ReadUtf8Lines(const std::string& Path, const std::string& Failure) {
  std::string text;
  if (!ReadWholeFile(Path, text)) {
    throw Exception(Failure);
  }
  std::string_view v = text;
  if (v.size() >= 3 && v.substr(0, 3) == "\xEF\xBB\xBF") {
    v.remove_prefix(3);
  }
  if (FirstBadUtf8(v) != std::string_view::npos) {
    throw Exception(Failure);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '\r' || v[i] == '\n') {
      lines.emplace_back(v.substr(start, i - start));
      if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') {
        i++;
      }
      start = i + 1;
    }
  }
  if (start < v.size()) {
    lines.emplace_back(v.substr(start));
  }
  return lines;
}

// An empty path or unreadable file throws; FFilePath is set only after the lines are read.
void TXmlCanon::SetfilePath(const std::string& Value) {
  if (Value.empty()) {
    throw Exception("TXmlCanon: No file loaded");
  }
  FTs = ReadUtf8Lines(Value, "TXmlCanon: No file loaded");
  FFilePath = Value;
}

// Joins the lines with LF, so every line end becomes LF and a final line end of the file is not
// restored.
std::string TXmlCanon::Canon() const {
  std::string out;
  for (size_t i = 0; i < FTs.size(); i++) {
    if (i > 0) {
      out.push_back('\n');
    }
    out += FTs[i];
  }
  return out;
}

std::string TXmlCanon::Canonicalize() {
  return Canonicalize({});
}

// Each entry reads as xmlns="uri" or xmlns:prefix="uri", the form GetNameSpaces returns. Example:
// 'xmlns:ds="urn:x"' has '=' at 8, giving prefix "ds" (offsets 6 to 8) and uri "urn:x" between the
// quotes. Entries not starting with "xmlns", without '=', or too short are skipped.
std::string TXmlCanon::Canonicalize(std::vector<std::string> NsList) {
  TC14NOptions options;
  for (const std::string& decl : NsList) {
    // xmlns="uri" or xmlns:prefix="uri"
    size_t eq = decl.find('=');
    if (decl.compare(0, 5, "xmlns") != 0 || eq == std::string::npos || decl.size() < eq + 3) {
      continue;
    }
    std::string prefix = eq > 6 ? decl.substr(6, eq - 6) : "";
    std::string uri = decl.substr(eq + 2, decl.size() - eq - 3);
    options.Context.push_back({prefix, uri});
  }
  std::string text = Canon();
  // The loaded lines are consumed: another call without a new file canonicalizes an empty text and
  // fails as an empty document.
  FTs.clear();
  FFilePath.clear();
  return CanonicalizeXml(text, options);
}

// For each "xmlns" in a line, takes the text through the second double quote after it; entries are
// kept once each, in the order first met. Example: '<a xmlns:p="u" xmlns="v">' gives 'xmlns:p="u"'
// and 'xmlns="v"'.
std::vector<std::string> TXmlCanon::GetNameSpaces(const std::vector<std::string>& List) {
  std::vector<std::string> result;
  for (const std::string& line : List) {
    size_t pos = 0;
    while ((pos = line.find("xmlns", pos)) != std::string::npos) {
      size_t q1 = line.find('"', pos);
      size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
      if (q2 == std::string::npos) {
        break;
      }
      std::string decl = line.substr(pos, q2 - pos + 1);
      if (std::find(result.begin(), result.end(), decl) == result.end()) {
        result.push_back(decl);
      }
      pos = q2 + 1;
    }
  }
  return result;
}

std::string TXmlCanon::ToUtf8(const std::string& S) {
  // Only a whole decimal character reference such as "&#233;" is converted; anything else comes
  // back as given.
  if (S.size() < 4 || S.compare(0, 2, "&#") != 0 || S.back() != ';') {
    return S;
  }
  uint32_t cp = 0;
  for (size_t i = 2; i + 1 < S.size(); i++) {
    // The bound is checked before each multiplication, so cp stays below 0x10FFFF * 10 + 9 and
    // cannot overflow.
    if (S[i] < '0' || S[i] > '9' || cp > 0x10FFFF) {
      return S;
    }
    cp = cp * 10 + static_cast<uint32_t>(S[i] - '0');
  }
  if (!IsXmlChar(cp)) {
    return S;
  }
  std::string out;
  AppendUtf8(out, cp);
  return out;
}

}  // namespace kelm
