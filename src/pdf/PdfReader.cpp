/*
 * Reads a PDF's cross-reference data and its objects from a random-access input, fetching only the
 * octets each step needs. The constructor finds the last startxref, then follows the /Prev chain
 * of sections: classic tables, cross-reference streams, and the /XRefStm stream of a hybrid table.
 * The sections are kept newest first in FSections. Find asks the sections in that order. Object
 * then parses an indirect object at its offset, using a lexer over windows that grow, or takes it
 * from an object stream; only the last object stream decoded is kept in FObjStm. Stream data is
 * cut by /Length and inflated with zlib, with PNG predictors undone.
 */
#include "pdf/PdfReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <set>

namespace kelm::pdf {
namespace {

constexpr size_t npos = std::string_view::npos;
// The sections of one file, and the decoded rows they hold together.
constexpr size_t kMaxSections = 4096;
// Caps the decoded rows that ReadChain sums over all sections and hybrid streams, and the count of
// object numbers that ListedSince gathers.
constexpr size_t kMaxRowsTotal = 48u << 20;
// Bounds ParseValue's recursion. The top object is parsed at depth 0, so a value reached at depth
// 65 is refused.
constexpr int kMaxNesting = 64;
// Passed to ReadIndirect as Num so that any object number is accepted, as for a cross-reference
// stream whose number nothing else gives.
constexpr uint64_t kAnyNumber = UINT64_MAX;

// ISO 32000-1 §7.2.2: white-space and delimiter characters; everything else is regular.
bool IsWhite(uint8_t c) {
  // The six characters are NUL, tab, line feed, form feed, carriage return and space.
  return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}
bool IsDelimiter(uint8_t c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}
bool IsRegular(uint8_t c) {
  return !IsWhite(c) && !IsDelimiter(c);
}
// -1 marks a character that is not a hexadecimal digit. HexString rejects it, and Name then keeps
// a '#' as written.
int HexValue(uint8_t c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// Reports a structural fault. Unlike Unreadable, ReadChain and ReadSection never catch it, so it
// ends the reading at once.
[[noreturn]] void Damaged(const std::string& What) {
  throw EPalvex(std::string(kDamagedPdf) + What);
}
[[noreturn]] void Unreadable(const std::string& Why) {
  throw EPdfUnreadable(Why);
}

std::string NoSection(uint64_t Offset) {
  return "no cross-reference section starts at offset " + std::to_string(Offset) +
         ", where startxref or /Prev points";
}
std::string BadTable(uint64_t Pos) {
  return "the cross-reference table at offset " + std::to_string(Pos) + " is malformed";
}

// The lexer met the end of a window that does not reach the end of the input: the caller reads a
// larger window and parses again.
struct TNeedMore {};

// end means the lexer reached the end of a complete window with no token left.
enum class TTok {
  end,
  integer,
  real,
  name,
  string,
  arrayOpen,
  arrayClose,
  dictOpen,
  dictClose,
  keyword
};

// Begin and End are positions in the lexer's window, End just past the token. Int is set only for
// integer tokens.
struct TToken {
  TTok Kind = TTok::end;
  size_t Begin = 0, End = 0;
  std::string Text;  // name or string decoded, keyword as written
  int64_t Int = 0;
};

// Tokens of ISO 32000-1 §7.2 and §7.3 over a window of the input. Complete says whether the
// window reaches the end of the input; when it does not, running into its end throws TNeedMore.
class TLexer {
 public:
  TLexer(std::string_view S, size_t Pos, bool Complete) : FS(S), FP(Pos), FComplete(Complete) {}
  size_t Pos() const { return FP; }
  void SetPos(size_t P) { FP = P; }
  std::string_view Source() const { return FS; }

  // A comment runs from '%' to the next CR or LF. Reaching the window's end calls More, which
  // throws only for an incomplete window. A complete window returns with FP at its end, and Next
  // then yields TTok::end.
  void SkipSpace() {
    for (;;) {
      while (FP < FS.size() && IsWhite(Byte(FP))) {
        ++FP;
      }
      if (FP < FS.size() && FS[FP] == '%') {
        while (FP < FS.size() && FS[FP] != '\r' && FS[FP] != '\n') {
          ++FP;
        }
        continue;
      }
      if (FP >= FS.size()) {
        More();
      }
      return;
    }
  }

  // Each branch leaves FP just past the token, and that position becomes End.
  TToken Next() {
    SkipSpace();
    TToken t;
    t.Begin = FP;
    if (FP >= FS.size()) {
      t.End = FP;
      return t;
    }
    char c = FS[FP];
    switch (c) {
      case '[':
        t.Kind = TTok::arrayOpen;
        ++FP;
        break;
      case ']':
        t.Kind = TTok::arrayClose;
        ++FP;
        break;
      case '<':
        // When '<' is the window's last character, At asks for more. In a complete input it gives
        // 0, so a hexadecimal string is tried and fails as unterminated.
        if (At(FP + 1) == '<') {
          t.Kind = TTok::dictOpen;
          FP += 2;
        } else {
          HexString(t);
        }
        break;
      case '>':
        // A '>' that is the last octet of a complete input also counts as standing alone.
        if (At(FP + 1) != '>') {
          Damaged("a \">\" stands alone");
        }
        t.Kind = TTok::dictClose;
        FP += 2;
        break;
      case '(':
        LiteralString(t);
        break;
      case '/':
        Name(t);
        break;
      // These characters never begin an object. A ')' is legal only inside a literal string, where
      // LiteralString consumes it.
      case ')':
      case '{':
      case '}':
        Damaged(std::string("an object holds \"") + c + "\"");
      default:
        Regular(t);
    }
    t.End = FP;
    return t;
  }

 private:
  // Unsigned, so the character tests compare octets above 127 by their value.
  uint8_t Byte(size_t P) const { return static_cast<uint8_t>(FS[P]); }
  void More() const {
    if (!FComplete) {
      throw TNeedMore{};
    }
  }
  // The character at P; running past the window asks for more, past the input gives 0.
  char At(size_t P) const {
    if (P >= FS.size()) {
      More();
      return '\0';
    }
    return FS[P];
  }
  // More comes first, so a string cut by an incomplete window asks for a larger window before it
  // is called unterminated.
  [[noreturn]] void Unterminated(const char* What) const {
    More();
    Damaged(std::string(What) + " runs to the end of the file");
  }

  // White-space between digits is skipped, and each pair of digits gives one octet, high digit
  // first. For example "<4a 5>" gives 0x4A and then 0x50.
  void HexString(TToken& t) {
    t.Kind = TTok::string;
    ++FP;
    int high = -1;
    for (;;) {
      if (FP >= FS.size()) {
        Unterminated("a hexadecimal string");
      }
      uint8_t c = Byte(FP++);
      if (c == '>') {
        break;
      }
      if (IsWhite(c)) {
        continue;
      }
      int v = HexValue(c);
      if (v < 0) {
        Damaged("a hexadecimal string holds a character that is not a hexadecimal digit");
      }
      if (high < 0) {
        high = v;
      } else {
        t.Text += static_cast<char>(high << 4 | v);
        high = -1;
      }
    }
    if (high >= 0) {
      t.Text += static_cast<char>(high << 4);  // §7.3.4.3: a missing last digit is 0
    }
  }

  // Balanced parentheses need no escape: depth counts them, and only the ')' that brings depth to
  // 0 ends the string. Inner parentheses stay in Text, so "(a(b)c)" gives "a(b)c".
  void LiteralString(TToken& t) {
    t.Kind = TTok::string;
    ++FP;
    int depth = 1;
    for (;;) {
      if (FP >= FS.size()) {
        Unterminated("a string");
      }
      char c = FS[FP++];
      if (c == '\\') {
        if (FP >= FS.size()) {
          Unterminated("a string");
        }
        char e = FS[FP++];
        switch (e) {
          case 'n':
            t.Text += '\n';
            break;
          case 'r':
            t.Text += '\r';
            break;
          case 't':
            t.Text += '\t';
            break;
          case 'b':
            t.Text += '\b';
            break;
          case 'f':
            t.Text += '\f';
            break;
          // A backslash before an end-of-line (CR, LF or CR LF) continues the string on the next
          // line and adds nothing to it.
          case '\r':
            if (At(FP) == '\n') {
              ++FP;
            }
            break;
          case '\n':
            break;
          default:
            // An octal escape takes one to three digits. "\101" gives 65, and "\0053" gives octal
            // 5 followed by the character '3'. In a complete window, At returns 0 at the end,
            // which stops the digit loop.
            if (e >= '0' && e <= '7') {
              int v = e - '0';
              for (int i = 0; i < 2 && At(FP) >= '0' && At(FP) <= '7'; ++i) {
                v = v * 8 + (FS[FP++] - '0');
              }
              // Three octal digits can reach 511 (\777). Only the low 8 bits are kept, so \777
              // becomes 0xFF.
              t.Text += static_cast<char>(v & 0xFF);
            } else {
              t.Text += e;  // \( \) \\ and, as §7.3.4.2 says, any other character itself
            }
        }
      } else if (c == '(') {
        ++depth;
        t.Text += c;
      } else if (c == ')') {
        if (--depth == 0) {
          return;
        }
        t.Text += c;
      } else if (c == '\r') {
        t.Text += '\n';  // §7.3.4.2: an end-of-line in a string reads as one line feed
        if (At(FP) == '\n') {
          ++FP;
        }
      } else {
        t.Text += c;
      }
    }
  }

  // A name ends at the first white-space or delimiter, so "/Type/Page" yields two names. '#' and
  // two hexadecimal digits give one octet, so "/A#20B" reads as "A B". A '#' that is not followed
  // by two such digits is kept as written.
  void Name(TToken& t) {
    t.Kind = TTok::name;
    ++FP;
    while (FP < FS.size() && IsRegular(Byte(FP))) {
      uint8_t c = Byte(FP++);
      if (c == '#' && FP + 1 < FS.size() && HexValue(Byte(FP)) >= 0 &&
          HexValue(Byte(FP + 1)) >= 0) {
        t.Text += static_cast<char>(HexValue(Byte(FP)) << 4 | HexValue(Byte(FP + 1)));
        FP += 2;
      } else {
        t.Text += static_cast<char>(c);
      }
    }
    // A name that touches the window's end may go on beyond it.
    if (FP >= FS.size()) {
      More();
    }
  }

  // Only reached on a regular character, so w is never empty. Examples: "123" is an integer, "-.5"
  // is a real, and "+", "1.2.3" and "obj" are keywords.
  void Regular(TToken& t) {
    size_t b = FP;
    while (FP < FS.size() && IsRegular(Byte(FP))) {
      ++FP;
    }
    if (FP >= FS.size()) {
      More();
    }
    std::string_view w = FS.substr(b, FP - b);
    t.Text = std::string(w);
    // §7.3.3: [+-] digits [. digits], or [+-] . digits.
    size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
    // digits counts every digit, leading zeros too. A 19-digit "0000000000000000001" therefore
    // becomes a real.
    size_t digits = 0, dots = 0;
    for (size_t j = i; j < w.size(); ++j) {
      if (w[j] >= '0' && w[j] <= '9') {
        ++digits;
      } else if (w[j] == '.') {
        ++dots;
      } else {
        t.Kind = TTok::keyword;
        return;
      }
    }
    if (digits == 0 || dots > 1) {
      t.Kind = TTok::keyword;
      return;
    }
    // Integers that do not fit 64 bits are kept as written, like reals.
    t.Kind = dots == 0 && digits <= 18 ? TTok::integer : TTok::real;
    // Eighteen decimal digits stay below 2^63, so accumulating into v cannot overflow.
    if (t.Kind == TTok::integer) {
      int64_t v = 0;
      for (size_t j = i; j < w.size(); ++j) {
        v = v * 10 + (w[j] - '0');
      }
      // Text keeps the token as written. WritePdfObject writes an integer back from Raw, so its
      // spelling survives.
      t.Int = w[0] == '-' ? -v : v;
    }
  }

  std::string_view FS;
  size_t FP;
  bool FComplete;
};

bool IsKeyword(const TToken& T, std::string_view K) {
  return T.Kind == TTok::keyword && T.Text == K;
}

// Begin and End span the object's source text, including nested items, so callers can cut the
// exact text of a value out of the window.
TPdfObject ParseValue(TLexer& L, int Depth) {
  if (Depth > kMaxNesting) {
    Damaged("objects nest more than 64 deep");
  }
  TToken t = L.Next();
  TPdfObject o;
  o.Begin = t.Begin;
  std::string_view src = L.Source();
  switch (t.Kind) {
    case TTok::end:
      Damaged("an object is missing at the end of the file");
    // An integer may start a reference "n g R", so up to two more tokens are read ahead. "5 0 R"
    // becomes a ref with Int 5 and Gen 0. In "[1 2 3]" the third token is not R, so the lexer
    // rewinds to just after 1.
    case TTok::integer: {
      o.Kind = TPdfKind::integer;
      o.Int = t.Int;
      o.Raw = t.Text;
      // "n g R" (§7.3.10): two non-negative integers and R.
      size_t save = L.Pos();
      TToken g = L.Next();
      // The look-ahead can throw TNeedMore when an integer ends an incomplete window, and Windowed
      // then parses again with more octets.
      if (t.Int >= 0 && g.Kind == TTok::integer && g.Int >= 0 && g.Int <= 65535) {
        TToken r = L.Next();
        if (IsKeyword(r, "R")) {
          o.Kind = TPdfKind::ref;
          o.Gen = static_cast<uint32_t>(g.Int);
          o.Raw.clear();
          break;
        }
      }
      // Rewinds so that the tokens read ahead are parsed again as values of their own.
      L.SetPos(save);
      break;
    }
    case TTok::real:
      o.Kind = TPdfKind::real;
      o.Raw = t.Text;
      break;
    case TTok::name:
    case TTok::string:
      o.Kind = t.Kind == TTok::name ? TPdfKind::name : TPdfKind::string;
      o.Text = std::move(t.Text);
      // Raw keeps the original spelling, with escapes and #xx left as written, so that writing the
      // object reproduces it.
      o.Raw = std::string(src.substr(t.Begin, t.End - t.Begin));
      break;
    // Each token is peeked to look for ']' and then re-read by ParseValue, so references inside
    // arrays are recognised as whole values.
    case TTok::arrayOpen:
      o.Kind = TPdfKind::array;
      for (;;) {
        size_t save = L.Pos();
        TToken n = L.Next();
        if (n.Kind == TTok::arrayClose) {
          break;
        }
        if (n.Kind == TTok::end) {
          Damaged("an array runs to the end of the file");
        }
        L.SetPos(save);
        o.Items.push_back(ParseValue(L, Depth + 1));
      }
      break;
    // Keys and Items are parallel and in source order. A duplicate key is kept, and Get returns
    // the first one.
    case TTok::dictOpen:
      o.Kind = TPdfKind::dict;
      for (;;) {
        TToken k = L.Next();
        if (k.Kind == TTok::dictClose) {
          break;
        }
        // "<< /A >>" fails further on: the value of /A is parsed from ">>", which gives the error
        // for a dictionary closed that was not opened.
        if (k.Kind != TTok::name) {
          Damaged("a dictionary key is not a name");
        }
        TPdfObject key;
        key.Kind = TPdfKind::name;
        key.Begin = k.Begin;
        key.End = k.End;
        key.Raw = std::string(src.substr(k.Begin, k.End - k.Begin));
        key.Text = std::move(k.Text);
        o.Keys.push_back(std::move(key));
        o.Items.push_back(ParseValue(L, Depth + 1));
      }
      break;
    case TTok::keyword:
      if (t.Text == "true" || t.Text == "false") {
        o.Kind = TPdfKind::boolean;
        o.Int = t.Text == "true";
        break;
      }
      if (t.Text == "null") {
        break;
      }
      // The keyword is cut to 32 characters in the message.
      Damaged("an object holds the keyword \"" + t.Text.substr(0, 32) + "\"");
    case TTok::arrayClose:
    case TTok::dictClose:
      Damaged("an array or dictionary closes that was not opened");
  }
  o.End = L.Pos();
  return o;
}

// Parse(window, complete) over growing windows of the input from Pos until it no longer runs
// into the window's end.
template <class F>
auto Windowed(TPdfInput& In, uint64_t Pos, F&& Parse) {
  // The window grows eightfold from 4096 octets (4 KiB, 32 KiB, 256 KiB, 2 MiB, ...) up to
  // kMaxObjectText. A parse that still runs out at that size fails. Parse runs from scratch on
  // each attempt, so anything it writes out is overwritten by the last run.
  size_t len = 4096;
  for (;;) {
    std::string w = In.Read(Pos, len);
    // A short read means the input ended, so the window is complete.
    bool complete = w.size() < len || Pos + w.size() >= In.Size();
    try {
      return Parse(w, complete);
    } catch (const TNeedMore&) {
      if (len >= kMaxObjectText) {
        Damaged("an object is longer than 8 MiB");
      }
      // Capped so that the last attempt reads exactly kMaxObjectText octets.
      len = std::min(len * 8, kMaxObjectText);
    }
  }
}

// Every value of a number field of a stream dictionary (Length, N, First, ...).
int64_t NonNegative(const TPdfObject* O, const std::string& What) {
  // Fails on a missing value, a real such as 10.0, a reference or a negative number, reporting
  // What.
  if (O == nullptr || !O->Is(TPdfKind::integer) || O->Int < 0) {
    Damaged(What);
  }
  return O->Int;
}

// The output is checked against Bound after each 16 KiB chunk, so at most Bound plus one chunk is
// held before refusing. An empty input gives Z_BUF_ERROR with no input left and returns an empty
// string. Octets after the end of the zlib stream are ignored.
std::string Inflate(std::string_view In, size_t Bound) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    throw Exception("Cannot start decompression");
  }
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
  zs.avail_in = static_cast<uInt>(In.size());
  int ret = Z_OK;
  char buf[16384];
  while (ret != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // inflateEnd runs before throwing, so zlib's state is freed on each path out.
    if (out.size() > Bound) {
      inflateEnd(&zs);
      Damaged("a compressed stream inflates past " + std::to_string(Bound) + " bytes");
    }
    // Z_BUF_ERROR with input still left is not this case. It reaches the check below and is
    // reported as corrupt.
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) {
      break;  // a stream cut short: what it gave is judged by its reader
    }
    if (ret != Z_OK && ret != Z_STREAM_END) {
      inflateEnd(&zs);
      Damaged("a compressed stream is corrupt");
    }
  }
  inflateEnd(&zs);
  return out;
}

// The PNG predictors (§7.4.4.4, RFC 2083 §6): each row starts with its filter type.
std::string UnpredictPng(const std::string& In, int64_t Colors, int64_t Bits, int64_t Columns) {
  // The limits keep Colors*Bits*Columns at most 32*16*2^24, which fits in int64_t and in the row
  // buffers.
  if (Colors < 1 || Colors > 32 ||
      (Bits != 1 && Bits != 2 && Bits != 4 && Bits != 8 && Bits != 16) || Columns < 1 ||
      Columns > (1 << 24)) {
    Damaged("a stream's predictor parameters are out of range");
  }
  // For example, a cross-reference stream with Colors 1, BitsPerComponent 8 and Columns 4 has 4
  // octets per row, and each row is stored with one filter-type octet before it.
  const size_t rowBytes = static_cast<size_t>((Colors * Bits * Columns + 7) / 8);
  // Bytes per whole pixel, at least 1. One 1-bit colour gives 0 and is raised to 1, as PNG does
  // for depths below a byte.
  const size_t bpp = std::max<size_t>(1, static_cast<size_t>(Colors * Bits / 8));
  // Each row is 1 + rowBytes octets, so with rowBytes 4 the input length must be a multiple of 5.
  if (In.size() % (rowBytes + 1) != 0) {
    Damaged("a predicted stream is not made of whole rows");
  }
  if (In.empty()) {
    return {};  // nothing to undo, and no row to allocate
  }
  std::string out;
  out.reserve(In.size() / (rowBytes + 1) * rowBytes);
  // prev starts as zeros, so the Up, Average and Paeth filters of the first row see a row of zeros
  // above it.
  std::string prev(rowBytes, '\0'), cur(rowBytes, '\0');
  for (size_t p = 0; p < In.size(); p += rowBytes + 1) {
    uint8_t type = static_cast<uint8_t>(In[p]);
    for (size_t i = 0; i < rowBytes; ++i) {
      int x = static_cast<uint8_t>(In[p + 1 + i]);
      // a and c are 0 for the first bpp octets of a row, which have no pixel to their left.
      int a = i >= bpp ? static_cast<uint8_t>(cur[i - bpp]) : 0;
      int b = static_cast<uint8_t>(prev[i]);
      int c = i >= bpp ? static_cast<uint8_t>(prev[i - bpp]) : 0;
      switch (type) {
        case 0:
          break;
        case 1:
          x += a;
          break;
        case 2:
          x += b;
          break;
        case 3:
          // Integer division floors the mean, as PNG requires.
          x += (a + b) / 2;
          break;
        case 4: {
          // Paeth picks whichever of a, b and c is nearest to a+b-c, preferring a, then b. With
          // a=10, b=20 and c=15, pa=5, pb=5 and pc=0, so c is added.
          int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          x += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          Damaged("a predicted stream names an unknown PNG filter type");
      }
      // Sums wrap modulo 256. cur is kept as the row above for the next row.
      cur[i] = static_cast<char>(x & 0xFF);
    }
    out += cur;
    prev.swap(cur);
  }
  return out;
}

// Reads up to 8 octets, the most /W allows, so the value fits. An empty field gives 0, and
// "\x01\x02" gives 258.
uint64_t BigEndian(std::string_view Bytes) {
  uint64_t v = 0;
  for (char c : Bytes) {
    v = v << 8 | static_cast<uint8_t>(c);
  }
  return v;
}

// Decimal digits of a fixed-width field of a classic table entry.
bool Digits(std::string_view S, uint64_t& Value) {
  // Called only with the 10-digit offset and the 5-digit generation, which cannot overflow. Any
  // non-digit fails.
  Value = 0;
  for (char c : S) {
    if (c < '0' || c > '9') {
      return false;
    }
    Value = Value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Restores the nesting depth of object lookups.
struct TDepth {
  int& D;
  // Counts nested lookups in FDepth, shared by StreamData (an indirect /Length) and Object (object
  // streams). When the ninth nested level is refused, the increment is undone here, because a
  // constructor that throws does not get its destructor run.
  explicit TDepth(int& Depth) : D(Depth) {
    if (++D > 8) {
      --D;
      Damaged("stream lengths refer to each other too deeply");
    }
  }
  ~TDepth() { --D; }
};

}  // namespace

// ---- inputs

std::string TPdfMemoryInput::Read(uint64_t Offset, size_t Length) {
  // An offset past the end gives an empty string, and substr shortens a Length that runs past the
  // end.
  if (Offset >= FData.size()) {
    return {};
  }
  return std::string(FData.substr(static_cast<size_t>(Offset), Length));
}

// The input reads as FBase followed by FAdded, and a read that crosses the join is stitched
// together. With a base of 100 octets, Read(95, 10) takes 5 octets from the base and the first 5
// of FAdded.
std::string TPdfJoinedInput::Read(uint64_t Offset, size_t Length) {
  const uint64_t base = FBase.Size();
  std::string out;
  if (Offset < base) {
    out = FBase.Read(Offset, static_cast<size_t>(std::min<uint64_t>(Length, base - Offset)));
  }
  // The offset into FAdded, which is 0 when the read starts in the base.
  const uint64_t at = std::max(Offset, base) - base;
  if (at < FAdded.size() && out.size() < Length) {
    out += std::string_view(FAdded).substr(static_cast<size_t>(at), Length - out.size());
  }
  return out;
}

// Each call rebuilds FCopy. The view returned points into FCopy, so it is valid only until the
// next call.
std::string_view TPdfJoinedInput::Whole() {
  FCopy = std::string(FBase.Whole()) + FAdded;
  return FCopy;
}

// Fd is -1 when open fails, and the destructor then closes nothing. O_CLOEXEC keeps the descriptor
// out of programs started by exec.
TReadOnlyFile::TReadOnlyFile(const std::string& Path)
    : Fd(open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {}

TReadOnlyFile::~TReadOnlyFile() {
  if (Fd >= 0) {
    close(Fd);
  }
}

TPdfFileInput::TPdfFileInput(int Fd, uint64_t Size, std::string Path)
    : FFd(Fd), FSize(Size), FPath(std::move(Path)) {}

TPdfFileInput::~TPdfFileInput() {
  // The mapping is made lazily by Whole and is unmapped with the same size it was mapped with.
  if (FMap != nullptr) {
    munmap(FMap, FSize);
  }
}

// pread may return fewer octets than asked, so it is called until Length octets have arrived.
std::string TPdfFileInput::Read(uint64_t Offset, size_t Length) {
  if (Offset >= FSize) {
    return {};
  }
  Length = static_cast<size_t>(std::min<uint64_t>(Length, FSize - Offset));
  std::string out(Length, '\0');
  size_t got = 0;
  while (got < Length) {
    ssize_t n = pread(FFd, out.data() + got, Length - got, static_cast<off_t>(Offset + got));
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw Exception("Cannot read file " + FPath);
    }
    // End of file earlier than FSize: the result is shortened to what was read.
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string_view TPdfFileInput::Whole() {
  // The file is mapped on the first call and reused afterwards. An empty file gives an empty view
  // without mapping, since mmap refuses a length of 0.
  if (FMap == nullptr && FSize > 0) {
    void* m = mmap(nullptr, FSize, PROT_READ, MAP_PRIVATE, FFd, 0);
    if (m == MAP_FAILED) {
      throw Exception("Cannot read file " + FPath);
    }
    FMap = m;
  }
  return FMap == nullptr ? std::string_view()
                         : std::string_view(static_cast<const char*>(FMap), FSize);
}

// The size is measured by seeking to the end. A stream that cannot seek or tell its position makes
// the constructor throw.
TPdfStreamInput::TPdfStreamInput(std::istream& In) : FIn(In) {
  // Clears eof or fail flags left by earlier use, which would make the seeks fail.
  FIn.clear();
  FIn.seekg(0, std::ios::end);
  std::streamoff end = FIn.tellg();
  FIn.seekg(0);
  if (!FIn || end < 0) {
    throw Exception("Cannot read the input stream");
  }
  FSize = static_cast<uint64_t>(end);
}

// Each call seeks before reading, so calls may come in any order.
std::string TPdfStreamInput::Read(uint64_t Offset, size_t Length) {
  if (Offset >= FSize) {
    return {};
  }
  Length = static_cast<size_t>(std::min<uint64_t>(Length, FSize - Offset));
  std::string out(Length, '\0');
  // A previous read that hit the end sets eof and fail, which would make this seekg do nothing.
  FIn.clear();
  FIn.seekg(static_cast<std::streamoff>(Offset));
  FIn.read(out.data(), static_cast<std::streamsize>(Length));
  if (FIn.bad()) {
    throw Exception("Cannot read the input stream");
  }
  // Only bad() is an error. A short read just shortens the result to gcount octets.
  out.resize(static_cast<size_t>(FIn.gcount()));
  return out;
}

std::string_view TPdfStreamInput::Whole() {
  // The whole stream is copied once, and later calls return the same copy.
  if (!FCopied) {
    FCopy = Read(0, static_cast<size_t>(FSize));
    FCopied = true;
  }
  return FCopy;
}

// ---- objects

const TPdfObject* TPdfObject::Get(std::string_view Key) const {
  // Linear search in which the first match wins. Keys are compared by their decoded Text, so
  // "/A#42" matches "AB". Non-dictionaries and absent keys give nullptr.
  if (Kind != TPdfKind::dict) {
    return nullptr;
  }
  for (size_t i = 0; i < Keys.size(); ++i) {
    if (Keys[i].Text == Key) {
      return &Items[i];
    }
  }
  return nullptr;
}

// Names, strings, reals and parsed integers are written from Raw, and references are rebuilt.
// Arrays and dictionaries are rejoined with single spaces, so "<</A 1 0 R/B[1 2]>>" is written as
// "<</A 1 0 R /B [1 2]>>".
std::string WritePdfObject(const TPdfObject& O) {
  switch (O.Kind) {
    case TPdfKind::null:
      return "null";
    case TPdfKind::boolean:
      return O.Int != 0 ? "true" : "false";
    case TPdfKind::integer:
      // An integer built in code has an empty Raw and is written from Int.
      return O.Raw.empty() ? std::to_string(O.Int) : O.Raw;
    case TPdfKind::real:
    case TPdfKind::name:
    case TPdfKind::string:
      return O.Raw;
    case TPdfKind::ref:
      return std::to_string(O.Int) + " " + std::to_string(O.Gen) + " R";
    case TPdfKind::array: {
      std::string s = "[";
      for (size_t i = 0; i < O.Items.size(); ++i) {
        if (i > 0) {
          s += ' ';
        }
        s += WritePdfObject(O.Items[i]);
      }
      return s + "]";
    }
    case TPdfKind::dict: {
      std::string s = "<<";
      // A key is written from its Raw spelling, so #xx escapes in it stay as they were read.
      for (size_t i = 0; i < O.Keys.size(); ++i) {
        if (i > 0) {
          s += ' ';
        }
        s += O.Keys[i].Raw;
        s += ' ';
        s += WritePdfObject(O.Items[i]);
      }
      return s + ">>";
    }
  }
  // Reached only for a Kind outside the enumerators.
  return "null";
}

// The lexer covers all of Text as complete, so TNeedMore cannot arise. Pos is moved past the
// object, so a caller can parse the next object from there.
TPdfObject ParsePdfObject(std::string_view Text, size_t& Pos) {
  TLexer L(Text, Pos, true);
  TPdfObject o = ParseValue(L, 0);
  Pos = L.Pos();
  return o;
}

// ---- the cross-reference chain

struct TPdfReader::TSection {
  uint64_t At = 0;  // input position of the section
  // A stream section's Trailer is the stream dictionary itself, taken from ReadXrefStream.
  TXrefForm Form = TXrefForm::table;
  TPdfObject Trailer;
  // One subsection: objects First to First+Count-1.
  struct TRange {
    uint64_t First = 0, Count = 0;
    uint64_t Pos = 0;     // table: file position of the first entry; stream: its row
    uint32_t Stride = 0;  // table: octets per entry
  };
  std::vector<TRange> Ranges;
  // The decoded rows of a cross-reference stream, each W[0]+W[1]+W[2] octets. Empty for a classic
  // table.
  std::string Rows;
  // The field widths from /W. W[0] of 0 means that every row has type 1.
  size_t W[3] = {0, 0, 0};
  std::unique_ptr<TSection> Hybrid;  // the /XRefStm stream of a classic trailer (§7.5.8.4)
};

struct TPdfReader::TObjStm {
  // The object number of the stream, which is the key ObjectStream compares against its cache.
  uint64_t Num = 0;
  std::string Data;
  std::vector<std::pair<uint64_t, uint64_t>> Objects;  // number, offset from Data's start
};

// FindStartXref must run first: it sets FOrigin and FStartXref, which ReadChain uses. A chain that
// cannot be read makes the constructor throw.
TPdfReader::TPdfReader(TPdfInput& Input) : FIn(Input) {
  FindStartXref();
  ReadChain();
}

TPdfReader::~TPdfReader() = default;

// The front section is the one startxref points at, the newest.
TXrefForm TPdfReader::LastForm() const {
  return FSections.front()->Form;
}

const TPdfObject& TPdfReader::Trailer() const {
  return FSections.front()->Trailer;
}

// The header is looked for in the first 1024 octets and startxref in the last 4096. rfind takes
// the last startxref, which belongs to the newest update.
void TPdfReader::FindStartXref() {
  // §7.5.2 and Annex H: the header may follow other bytes within the first kilobyte; readers
  // then count offsets from it.
  std::string head = FIn.Read(0, 1024);
  // With 10 octets before "%PDF-", FOrigin is 10, and every offset in the file is read 10 octets
  // further on.
  size_t h = head.find("%PDF-");
  FOrigin = h == npos ? 0 : h;
  // §7.5.5: the last startxref, near the end of the file.
  const uint64_t size = FIn.Size();
  const uint64_t from = size > 4096 ? size - 4096 : 0;
  std::string tail = FIn.Read(from, static_cast<size_t>(size - from));
  size_t k = tail.rfind("startxref");
  if (k == npos) {
    Unreadable("it has no startxref: the file may be cut short");
  }
  // Lexes from just after the 9 characters of "startxref", over a tail that reaches the end of the
  // input.
  TLexer L(tail, k + 9, true);
  TToken t = L.Next();
  if (t.Kind != TTok::integer || t.Int < 0) {
    Unreadable("its startxref is not followed by an offset");
  }
  FStartXref = static_cast<uint64_t>(t.Int);
}

// Only the first section decides between the two origins. The origin that reads it is kept for the
// rest of the chain and for every object offset.
void TPdfReader::ReadChain() {
  // The offsets count from the header; a file whose offsets are absolute although bytes precede
  // its header is read that way instead, and its update follows the same convention.
  const uint64_t header = FOrigin;
  std::unique_ptr<TSection> last;
  // When the header is at 0, the first attempt already uses origin 0 and a failure is rethrown at
  // once. Damaged errors are never retried.
  for (uint64_t origin : {header, uint64_t{0}}) {
    FOrigin = origin;
    try {
      last = ReadSection(FStartXref);
      break;
    } catch (const EPdfUnreadable&) {
      if (origin == 0) {
        throw;
      }
    }
  }
  // Starts with startxref, so a /Prev that points back to it is also caught as a loop. Only /Prev
  // offsets are recorded, not /XRefStm ones.
  std::set<uint64_t> seen{FStartXref};
  size_t rows = 0;
  // The walk goes newest to oldest, and the sections are pushed in that order. Find relies on this
  // so that a later update overrides older entries.
  for (std::unique_ptr<TSection> s = std::move(last); s;) {
    for (const TSection* part : {s.get(), s->Hybrid.get()}) {
      if (part == nullptr) {
        continue;
      }
      // Any section or hybrid stream with an /Encrypt entry stops the reading.
      if (part->Trailer.Get("Encrypt") != nullptr) {
        throw EPalvex(kEncryptedPdf);
      }
      rows += part->Rows.size();
    }
    if (rows > kMaxRowsTotal) {
      Damaged("its cross-reference streams hold more than 48 MiB");
    }
    // prev points into the TSection that s owns. Moving the unique_ptr into FSections does not
    // move that object, so prev stays valid.
    const TPdfObject* prev = s->Trailer.Get("Prev");
    FSections.push_back(std::move(s));
    if (prev == nullptr) {
      break;
    }
    uint64_t at = static_cast<uint64_t>(NonNegative(prev, "/Prev is not an offset"));
    if (!seen.insert(at).second) {
      Damaged("its cross-reference sections loop (/Prev)");
    }
    // Checked before the next section is read, so FSections never exceeds kMaxSections.
    if (FSections.size() >= kMaxSections) {
      Damaged("it has more than 4096 cross-reference sections");
    }
    s = ReadSection(at);
  }
}

// Offset is counted from FOrigin. The first 64 octets decide the form: "xref" then white-space is
// a classic table, and anything else must be an indirect dictionary with /Type /XRef followed by
// stream data.
std::unique_ptr<TPdfReader::TSection> TPdfReader::ReadSection(uint64_t Offset) {
  const uint64_t pos = FOrigin + Offset;
  if (pos >= FIn.Size()) {
    Unreadable("a cross-reference offset (" + std::to_string(Offset) +
               ") lies past the end of the file");
  }
  auto s = std::make_unique<TSection>();
  s->At = pos;
  std::string head = FIn.Read(pos, 64);
  size_t p = 0;
  while (p < head.size() && IsWhite(static_cast<uint8_t>(head[p]))) {
    ++p;
  }
  // The white-space requirement rejects a word such as "xrefs". compare with p equal to
  // head.size() gives a mismatch rather than throwing.
  if (head.compare(p, 4, "xref") == 0 && p + 4 < head.size() &&
      IsWhite(static_cast<uint8_t>(head[p + 4]))) {
    ReadTable(*s, pos + p + 4, Offset);
  } else {
    uint64_t dataPos = 0;
    TPdfObject dict;
    try {
      // Any object number is accepted here. A failure to find an object at this place is restated
      // as there being no section at Offset.
      dict = ReadIndirect(pos, kAnyNumber, nullptr, &dataPos);
    } catch (const EPdfUnreadable&) {
      Unreadable(NoSection(Offset));
    }
    const TPdfObject* type = dict.Get("Type");
    // dataPos 0 means no "stream" keyword followed the dictionary.
    if (type == nullptr || !type->IsName("XRef") || dataPos == 0) {
      Unreadable(NoSection(Offset));
    }
    ReadXrefStream(*s, dict, dataPos);
  }
  // FSize becomes the largest /Size in the chain, and ObjectStream checks the numbers in object
  // stream headers against it.
  const TPdfObject* size = s->Trailer.Get("Size");
  uint64_t n = static_cast<uint64_t>(NonNegative(size, "a trailer has no /Size"));
  FSize = std::max(FSize, n);
  // Every object a section lists is numbered below its /Size (§7.5.5, §7.5.8.2).
  for (const TSection* part : {s.get(), s->Hybrid.get()}) {
    if (part == nullptr) {
      continue;
    }
    uint64_t partSize =
        static_cast<uint64_t>(NonNegative(part->Trailer.Get("Size"), "a trailer has no /Size"));
    for (const auto& r : part->Ranges) {
      // Each range is checked against the /Size of its own part. /Size 6 with a subsection "0 7"
      // fails at object 6.
      if (r.Count > 0 && r.First + r.Count > partSize) {
        Damaged("object " + std::to_string(r.First + r.Count - 1) + " is numbered past /Size " +
                std::to_string(partSize));
      }
    }
  }
  // The /XRefStm stream is read as a section of its own and must be a cross-reference stream. Only
  // the table form reads /XRefStm, so this recursion goes one level deep.
  if (s->Form == TXrefForm::table) {
    if (const TPdfObject* stm = s->Trailer.Get("XRefStm")) {
      uint64_t at = static_cast<uint64_t>(NonNegative(stm, "/XRefStm is not an offset"));
      std::unique_ptr<TSection> hybrid = ReadSection(at);
      if (hybrid->Form != TXrefForm::stream) {
        Unreadable(NoSection(at));
      }
      s->Hybrid = std::move(hybrid);
    }
  }
  return s;
}

// Pos is just after "xref". Each pass reads a subsection header "first count" and skips its
// entries, until "trailer" is met.
void TPdfReader::ReadTable(TSection& S, uint64_t Pos, uint64_t Offset) {
  S.Form = TXrefForm::table;
  uint64_t p = Pos;
  const uint64_t size = FIn.Size();
  for (;;) {
    std::string w = FIn.Read(p, 512);
    // A 512-octet window is plenty for a header, so a header that runs out of it is taken as
    // malformed rather than read again.
    TLexer L(w, 0, p + w.size() >= size);
    TToken t;
    try {
      t = L.Next();
    } catch (const TNeedMore&) {
      Unreadable(BadTable(Offset));
    }
    if (IsKeyword(t, "trailer")) {
      // The trailer dictionary may be long, so it is parsed over growing windows.
      S.Trailer = Windowed(FIn, p + t.End, [](const std::string& W, bool Complete) {
        TLexer D(W, 0, Complete);
        return ParseValue(D, 0);
      });
      if (!S.Trailer.Is(TPdfKind::dict)) {
        Unreadable(BadTable(Offset));
      }
      return;
    }
    TToken c;
    try {
      c = L.Next();
    } catch (const TNeedMore&) {
      Unreadable(BadTable(Offset));
    }
    // A header that is not two non-negative integers, or a token other than "trailer", ends the
    // table as malformed.
    if (t.Kind != TTok::integer || c.Kind != TTok::integer || t.Int < 0 || c.Int < 0) {
      Unreadable(BadTable(Offset));
    }
    // The entries start on the next line: 20 octets each (§7.5.4), or 19 where a producer ends
    // them with a single end-of-line character.
    size_t e = c.End;
    // The entries begin after the white-space that ends the header line.
    while (e < w.size() && IsWhite(static_cast<uint8_t>(w[e]))) {
      ++e;
    }
    uint64_t first = p + e;
    uint32_t stride = 20;
    // Only the first entry is examined, and every entry of the subsection is taken to have the
    // same stride. An empty subsection keeps 20.
    if (c.Int > 0) {
      std::string entry = FIn.Read(first, 20);
      if (entry.size() < 19) {
        Unreadable(BadTable(Offset));
      }
      // Octets 0 to 17 hold the offset, generation and type, and octets 18 and 19 the end-of-line.
      // " \r", " \n", "\r\n", and a space at the end of the file give 20. "f\n0000..." has '\n' at
      // 18 and gives 19.
      if ((entry[18] == ' ' && (entry.size() < 20 || entry[19] == '\r' || entry[19] == '\n')) ||
          (entry[18] == '\r' && entry.size() == 20 && entry[19] == '\n')) {
        stride = 20;
      } else if (entry[18] == '\r' || entry[18] == '\n') {
        stride = 19;
      } else {
        Unreadable(BadTable(Offset));
      }
    }
    uint64_t count = static_cast<uint64_t>(c.Int);
    // The count must fit in the octets left after first at stride octets each, so first +
    // count*stride stays within the file.
    if (count > (size - std::min(size, first)) / stride) {
      Unreadable(BadTable(Offset));
    }
    S.Ranges.push_back({static_cast<uint64_t>(t.Int), count, first, stride});
    // The next header, or "trailer", follows directly after the last entry.
    p = first + count * stride;
    // More than 2^20 subsections is taken as malformed.
    if (S.Ranges.size() > (1u << 20)) {
      Unreadable(BadTable(Offset));
    }
  }
}

void TPdfReader::ReadXrefStream(TSection& S, const TPdfObject& Dict, uint64_t DataPos) {
  S.Form = TXrefForm::stream;
  S.Trailer = Dict;
  const uint64_t size =
      static_cast<uint64_t>(NonNegative(Dict.Get("Size"), "a cross-reference stream has no /Size"));
  const TPdfObject* w = Dict.Get("W");
  const std::string badW = "a cross-reference stream's /W is not three widths of 0 to 8 bytes";
  if (w == nullptr || !w->Is(TPdfKind::array) || w->Items.size() != 3) {
    Damaged(badW);
  }
  for (int i = 0; i < 3; ++i) {
    int64_t v = NonNegative(&w->Items[i], badW);
    if (v > 8) {
      Damaged(badW);
    }
    S.W[i] = static_cast<size_t>(v);
  }
  if (S.W[1] == 0) {
    Damaged(badW);
  }
  // At least 1, since W[1] is not 0, so the divisions below are safe.
  const size_t width = S.W[0] + S.W[1] + S.W[2];
  uint64_t rows = 0;
  if (const TPdfObject* index = Dict.Get("Index")) {
    if (!index->Is(TPdfKind::array) || index->Items.size() % 2 != 0) {
      Damaged("a cross-reference stream's /Index is not pairs of numbers");
    }
    for (size_t i = 0; i < index->Items.size(); i += 2) {
      uint64_t first = static_cast<uint64_t>(NonNegative(
          &index->Items[i], "a cross-reference stream's /Index is not pairs of numbers"));
      uint64_t count = static_cast<uint64_t>(NonNegative(
          &index->Items[i + 1], "a cross-reference stream's /Index is not pairs of numbers"));
      if (count > kMaxDecodedStream) {
        Damaged("a cross-reference stream lists more objects than it can hold");
      }
      // For a stream, Pos is the row of the range's first object. /Index [0 3 10 2] gives rows 0
      // and 3, and 5 rows in all.
      S.Ranges.push_back({first, count, rows, 0});
      rows += count;
    }
  } else {
    S.Ranges.push_back({0, size, 0, 0});
    rows = size;
  }
  // With /W [1 2 1] and 5 rows, the data must be 20 octets, checked below.
  if (rows > kMaxDecodedStream / width) {
    Damaged("a cross-reference stream lists more objects than it can hold");
  }
  // The bound allows one predictor octet per row before UnpredictPng removes it.
  S.Rows = StreamData(Dict, DataPos, static_cast<size_t>(rows * (width + 1)));
  // A stream that inflates short of its rows, or past them, is refused here.
  if (S.Rows.size() != rows * width) {
    Damaged("a cross-reference stream's /W does not match its data");
  }
}

// Found is set once Num lies in a range of S or of its hybrid stream, even when the entry is free.
// A free table entry is sent to the hybrid stream, which may hold the object compressed.
TPdfReader::TEntry TPdfReader::TableEntry(const TSection& S, uint64_t Num, bool& Found) {
  TEntry e;
  for (const auto& r : S.Ranges) {
    if (Num < r.First || Num - r.First >= r.Count) {
      continue;
    }
    Found = true;
    uint64_t i = Num - r.First;
    if (S.Form == TXrefForm::table) {
      // An entry reads "oooooooooo ggggg n": a 10-digit offset, a 5-digit generation, and 'n' for
      // in use or 'f' for free. The end-of-line is not read.
      std::string line = FIn.Read(r.Pos + i * r.Stride, 18);
      uint64_t off = 0, gen = 0;
      if (line.size() < 18 || !Digits(std::string_view(line).substr(0, 10), off) ||
          line[10] != ' ' || !Digits(std::string_view(line).substr(11, 5), gen) ||
          line[16] != ' ' || (line[17] != 'n' && line[17] != 'f')) {
        Unreadable("a cross-reference table entry for object " + std::to_string(Num) +
                   " is malformed");
      }
      e.Type = line[17] == 'n' ? 1 : 0;
      e.Field2 = off;
      e.Field3 = gen;
      if (e.Type == 0 && S.Hybrid) {
        // §7.5.8.4: a hybrid file's table leaves its compressed objects free for older readers;
        // its /XRefStm stream says where they are.
        bool inStream = false;
        TEntry h = TableEntry(*S.Hybrid, Num, inStream);
        if (inStream) {
          return h;
        }
      }
    } else {
      const size_t width = S.W[0] + S.W[1] + S.W[2];
      std::string_view row = std::string_view(S.Rows).substr((r.Pos + i) * width, width);
      // W[0] of 0 gives type 1. A zero width for the other fields gives 0, since BigEndian of an
      // empty field is 0.
      uint64_t type = S.W[0] == 0 ? 1 : BigEndian(row.substr(0, S.W[0]));
      // §7.5.8.3: other types refer to the null object.
      e.Type = type <= 2 ? static_cast<uint8_t>(type) : 0;
      e.Field2 = BigEndian(row.substr(S.W[0], S.W[1]));
      e.Field3 = BigEndian(row.substr(S.W[0] + S.W[1], S.W[2]));
    }
    return e;
  }
  // Num lies outside the table's ranges, so the hybrid stream may still list it.
  if (S.Hybrid) {
    return TableEntry(*S.Hybrid, Num, Found);
  }
  return e;
}

// The newest section that lists Num decides, even when it lists it as free. A number listed
// nowhere gives a default-constructed TEntry.
TPdfReader::TEntry TPdfReader::Find(uint64_t Num) {
  for (const auto& s : FSections) {
    bool found = false;
    TEntry e = TableEntry(*s, Num, found);
    if (found) {
      return e;
    }
  }
  return {};
}

// Expects "n g obj" at Pos, with n equal to Num unless Num is kAnyNumber. "n g obj endobj" leaves
// the object as constructed. *StreamPos becomes the absolute position of the stream data, or 0
// when no stream follows a dictionary. Windowed may run the lambda more than once, and the outputs
// of the last run are the ones kept.
TPdfObject TPdfReader::ReadIndirect(uint64_t Pos, uint64_t Num, std::string* Text,
                                    uint64_t* StreamPos) {
  return Windowed(FIn, Pos, [&](const std::string& W, bool Complete) {
    TLexer L(W, 0, Complete);
    TToken n = L.Next(), g = L.Next(), obj = L.Next();
    if (n.Kind != TTok::integer || n.Int < 0 || g.Kind != TTok::integer || !IsKeyword(obj, "obj") ||
        (Num != kAnyNumber && static_cast<uint64_t>(n.Int) != Num)) {
      Unreadable("object " + std::to_string(Num) +
                 " is not where the cross-reference data puts it");
    }
    // Peeks for "endobj" so that an empty object is not parsed as a value.
    size_t save = L.Pos();
    TPdfObject o;
    if (!IsKeyword(L.Next(), "endobj")) {
      L.SetPos(save);
      o = ParseValue(L, 0);
    }
    // The text is the value's source alone, without "n g obj" or what follows it.
    if (Text != nullptr) {
      *Text = W.substr(o.Begin, o.End - o.Begin);
    }
    if (StreamPos != nullptr) {
      *StreamPos = 0;
      TToken t = L.Next();
      // The stream keyword counts only after a dictionary.
      if (IsKeyword(t, "stream") && o.Is(TPdfKind::dict)) {
        // §7.3.8.1: "stream" ends with CR LF or LF (a lone CR is read too).
        size_t q = t.End;
        if (q < W.size() && W[q] == '\r') {
          ++q;
        }
        // The window ended right after "stream" or "stream\r", so a line feed may still follow
        // beyond it.
        if (q >= W.size() && !Complete) {
          throw TNeedMore{};
        }
        if (q < W.size() && W[q] == '\n') {
          ++q;
        }
        *StreamPos = Pos + q;
      }
    }
    return o;
  });
}

// Bound caps the decoded size. An indirect /Length such as "12 0 R" is read as object 12 under
// TDepth, since that lookup may itself need stream data. A one-element filter array is unwrapped,
// as is a parameters array, which gives its first element. Any other array is not a FlateDecode
// name and is refused below.
std::string TPdfReader::StreamData(const TPdfObject& Dict, uint64_t DataPos, size_t Bound) {
  const TPdfObject* len = Dict.Get("Length");
  TPdfObject resolved;
  if (len != nullptr && len->Is(TPdfKind::ref)) {
    TDepth depth(FDepth);
    resolved = Object(static_cast<uint64_t>(len->Int));
    len = &resolved;
  }
  uint64_t length = static_cast<uint64_t>(NonNegative(len, "a stream has no /Length"));
  if (length > kMaxDecodedStream) {
    Damaged("a stream needed to sign is longer than 16 MiB");
  }
  // Checks the undecoded length against the input's size before anything is read.
  if (DataPos + length > FIn.Size()) {
    Damaged("a stream runs past the end of the file");
  }
  std::string raw = FIn.Read(DataPos, static_cast<size_t>(length));
  const TPdfObject* filter = Dict.Get("Filter");
  const TPdfObject* parms = Dict.Get("DecodeParms");
  if (filter != nullptr && filter->Is(TPdfKind::array) && filter->Items.size() == 1) {
    filter = &filter->Items[0];
    if (parms != nullptr && parms->Is(TPdfKind::array)) {
      parms = parms->Items.empty() ? nullptr : &parms->Items[0];
    }
  }
  if (filter == nullptr) {
    // Unfiltered data longer than Bound is refused. Data that is shorter is returned as it is, and
    // the caller judges it, as ReadXrefStream does.
    if (raw.size() > Bound) {
      Damaged("a stream is longer than its contents can be");
    }
    return raw;
  }
  if (!filter->IsName("FlateDecode")) {
    throw EPalvex(
        "The PDF compresses its cross-reference data with a filter this signer does not "
        "read: " +
        WritePdfObject(*filter));
  }
  std::string data = Inflate(raw, Bound);
  if (parms == nullptr || !parms->Is(TPdfKind::dict)) {
    return data;
  }
  // A parameter that is absent or not an integer takes its default: Predictor 1, Colors 1,
  // BitsPerComponent 8, Columns 1.
  auto number = [&](const char* Key, int64_t Default) {
    const TPdfObject* v = parms->Get(Key);
    return v != nullptr && v->Is(TPdfKind::integer) ? v->Int : Default;
  };
  int64_t predictor = number("Predictor", 1);
  if (predictor == 1) {
    return data;
  }
  if (predictor < 10 || predictor > 15) {
    throw EPalvex("The PDF uses a predictor this signer does not read: " +
                  std::to_string(predictor));
  }
  // Predictors 10 to 15 all lead here, because each row's own first octet names its PNG filter.
  return UnpredictPng(data, number("Colors", 1), number("BitsPerComponent", 8),
                      number("Columns", 1));
}

// A one-entry cache keyed by Num. Decoding another stream replaces it, so the reference returned
// is valid only until ObjectStream is next called with another number.
const TPdfReader::TObjStm& TPdfReader::ObjectStream(uint64_t Num) {
  if (FObjStm && FObjStm->Num == Num) {
    return *FObjStm;
  }
  const std::string name = "object stream " + std::to_string(Num);
  TEntry e = Find(Num);
  // Type 2 means the stream is itself compressed, and a stream cannot sit in an object stream.
  if (e.Type == 2) {
    Damaged(name + " sits inside another object stream");
  }
  if (e.Type != 1) {
    Damaged(name + " is missing");
  }
  uint64_t dataPos = 0;
  TPdfObject dict = ReadIndirect(FOrigin + e.Field2, Num, nullptr, &dataPos);
  if (dataPos == 0) {
    Damaged(name + " is not a stream");
  }
  auto os = std::make_unique<TObjStm>();
  os->Num = Num;
  uint64_t n = static_cast<uint64_t>(NonNegative(dict.Get("N"), name + " has no /N"));
  uint64_t first = static_cast<uint64_t>(NonNegative(dict.Get("First"), name + " has no /First"));
  os->Data = StreamData(dict, dataPos, kMaxDecodedStream);
  // /First must lie within the data. More pairs than there are header octets cannot fit.
  if (first > os->Data.size() || n > first) {
    Damaged(name + " points outside itself");
  }
  // The lexer covers only the header, so its tokens cannot run into the objects after /First.
  TLexer L(std::string_view(os->Data).substr(0, static_cast<size_t>(first)), 0, true);
  for (uint64_t i = 0; i < n; ++i) {
    TToken num = L.Next(), off = L.Next();
    if (num.Kind != TTok::integer || off.Kind != TTok::integer || num.Int < 0 || off.Int < 0) {
      Damaged(name + " has a malformed header");
    }
    if (static_cast<uint64_t>(num.Int) >= FSize) {
      Damaged("object " + std::to_string(num.Int) + " is numbered past /Size " +
              std::to_string(FSize));
    }
    // Offsets count from /First and are stored counted from the start of Data. With /First 20, the
    // pair "7 15" puts object 7 at Data[35].
    if (static_cast<uint64_t>(off.Int) >= os->Data.size() - first) {
      Damaged(name + " points outside itself");
    }
    os->Objects.emplace_back(static_cast<uint64_t>(num.Int),
                             first + static_cast<uint64_t>(off.Int));
  }
  FObjStm = std::move(os);
  return *FObjStm;
}

// Absolute positions with the origin included, newest first. Hybrid streams are not listed.
std::vector<uint64_t> TPdfReader::SectionPositions() const {
  std::vector<uint64_t> out;
  for (const auto& s : FSections) {
    out.push_back(s->At);
  }
  return out;
}

// Sections and hybrid streams at or after Since contribute the numbers they list. Each number
// appears once, in ascending order, and is paired with whether Find now gives it a type other than
// free.
std::vector<std::pair<uint64_t, bool>> TPdfReader::ListedSince(uint64_t Since) {
  std::set<uint64_t> nums;
  for (const auto& s : FSections) {
    for (const TSection* part : {s.get(), s->Hybrid.get()}) {
      if (part == nullptr || part->At < Since) {
        continue;
      }
      for (const auto& r : part->Ranges) {
        for (uint64_t i = 0; i < r.Count && nums.size() < kMaxRowsTotal; ++i) {
          nums.insert(r.First + i);
        }
      }
    }
  }
  // Object 0 heads the free list and is never a real object.
  nums.erase(0);
  std::vector<std::pair<uint64_t, bool>> out;
  for (uint64_t n : nums) {
    // Find asks the whole chain, so a number listed since Since can still be answered by a newer
    // section.
    out.emplace_back(n, Find(n).Type != 0);
  }
  return out;
}

// Type 1 is parsed at its offset, and *Stream tells whether stream data follows it. Type 2 is
// parsed from the object stream Field2, and *Stream stays false. Any other type returns a default
// TPdfObject.
TPdfObject TPdfReader::Object(uint64_t Num, std::string* Text, bool* Stream) {
  TEntry e = Find(Num);
  if (Stream != nullptr) {
    *Stream = false;
  }
  if (e.Type == 1) {
    // Offsets in entries count from the header, as offsets in sections do.
    uint64_t pos = FOrigin + e.Field2;
    if (pos >= FIn.Size()) {
      Unreadable("object " + std::to_string(Num) + " lies past the end of the file");
    }
    if (Stream != nullptr) {
      uint64_t data = 0;
      TPdfObject o = ReadIndirect(pos, Num, Text, &data);
      *Stream = data != 0;
      return o;
    }
    return ReadIndirect(pos, Num, Text, nullptr);
  }
  if (e.Type == 2) {
    // An object stream listed as its own container would otherwise recurse through ObjectStream
    // and Find.
    if (e.Field2 == Num) {
      Damaged("object stream " + std::to_string(Num) + " contains itself");
    }
    // Decoding the object stream may resolve an indirect /Length, which calls Object again, so the
    // depth is counted here as well.
    TDepth depth(FDepth);
    const TObjStm& os = ObjectStream(e.Field2);
    // §7.5.8.3: the third field is the object's index in the stream; a producer that numbered
    // the index wrongly is read by the object's number instead.
    uint64_t at = 0;
    bool found = false;
    // The indexed slot is tried first. The linear search below runs only when that slot holds
    // another number.
    if (e.Field3 < os.Objects.size() && os.Objects[e.Field3].first == Num) {
      at = os.Objects[e.Field3].second;
      found = true;
    }
    for (size_t i = 0; !found && i < os.Objects.size(); ++i) {
      if (os.Objects[i].first == Num) {
        at = os.Objects[i].second;
        found = true;
      }
    }
    if (!found) {
      Damaged("object stream " + std::to_string(e.Field2) + " does not hold object " +
              std::to_string(Num));
    }
    size_t pos = static_cast<size_t>(at);
    // The parse starts at the object's offset, and Begin and End are positions in Data, so Text
    // can be cut from Data.
    TPdfObject o = ParsePdfObject(os.Data, pos);
    if (Text != nullptr) {
      *Text = os.Data.substr(o.Begin, o.End - o.Begin);
    }
    return o;
  }
  return {};
}

// A reference is looked up once. A reference that yields another reference is returned as it is.
TPdfObject TPdfReader::Resolve(const TPdfObject& O, std::string* Text) {
  if (O.Is(TPdfKind::ref)) {
    return Object(static_cast<uint64_t>(O.Int), Text);
  }
  // Cleared so that a direct value never leaves text from an earlier call in *Text.
  if (Text != nullptr) {
    Text->clear();
  }
  return O;
}

// A compressed or free entry leaves dataPos at 0 and is reported as not a stream.
std::string TPdfReader::StreamContents(uint64_t Num) {
  const std::string name = "object " + std::to_string(Num);
  TEntry e = Find(Num);
  uint64_t dataPos = 0;
  TPdfObject dict;
  if (e.Type == 1) {
    dict = ReadIndirect(FOrigin + e.Field2, Num, nullptr, &dataPos);
  }
  // Streams never sit inside object streams (ISO 32000-1 §7.5.7).
  if (dataPos == 0) {
    // Also reached when object Num is in use but is not followed by stream data.
    Damaged(name + " is not a stream");
  }
  return StreamData(dict, dataPos, kMaxDecodedStream);
}

// Maps one octet of PDFDocEncoding to a Unicode code point, with 0 for octets it leaves undefined.
uint32_t PdfDocCodePoint(uint8_t Octet) {
  // 0x18..0x1F are spacing accents, 0x80..0xA0 punctuation and letters of the Latin extensions;
  // the rest is ISO Latin-1 (0x7F and 0x9F, 0xAD undefined).
  static const uint16_t kLow[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
  static const uint16_t kHigh[33] = {
      0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
      0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
      0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0x0000, 0x20AC};
  // For example, 0x1A maps to kLow[2].
  if (Octet >= 0x18 && Octet <= 0x1F) {
    return kLow[Octet - 0x18];
  }
  // 0x85 maps to kHigh[5]. 0x9F lies in this range, so its result comes from the table, not from
  // the test below.
  if (Octet >= 0x80 && Octet <= 0xA0) {
    return kHigh[Octet - 0x80];
  }
  // Control characters other than tab, line feed and carriage return are undefined, along with
  // 0x7F and 0xAD.
  if (Octet == 0x7F || Octet == 0xAD ||
      (Octet < 0x20 && Octet != 0x09 && Octet != 0x0A && Octet != 0x0D)) {
    return 0;
  }
  return Octet;
}

}  // namespace kelm::pdf
