#include "pdf/PdfUpdate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/errorlist.h"

namespace kelm::pdf {
namespace {

// Object numbers and offsets are read as decimal; more than 15 digits is not a real PDF.
constexpr uint64_t kMaxObjectNumber = 999999999999999;

[[noreturn]] void NotSupported() {
  throw EPalvex("PDF format or version not supported");
}

std::string Dec(uint64_t v) {
  return std::to_string(v);
}

// A classic table's offset field (ISO 32000-1 §7.5.4): ten digits.
std::string Ten(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%010llu", static_cast<unsigned long long>(v));
  return buf;
}

std::string Compress(const std::string& Rows) {
  uLongf len = compressBound(Rows.size());
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                reinterpret_cast<const Bytef*>(Rows.data()), Rows.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw Exception("Compression of the cross-reference stream failed");
  }
  out.resize(len);
  return out;
}

// One entry of the new section: the free head (type 0) or an object in use at Offset (type 1).
struct TRow {
  uint64_t Num = 0;
  uint8_t Type = 1;
  uint64_t Offset = 0;
  uint32_t Gen = 0;
};

// The rows in subsections of consecutive numbers. Changed objects (numbered below Objects) and
// new ones never share a subsection; the free head shares one only in a classic table, where it
// opens the subsection of object 1.
std::vector<std::vector<TRow>> Subsections(std::vector<TRow> Rows, uint64_t Objects,
                                           TXrefForm Form) {
  std::sort(Rows.begin(), Rows.end(), [](const TRow& x, const TRow& y) { return x.Num < y.Num; });
  std::vector<std::vector<TRow>> out;
  for (const TRow& r : Rows) {
    bool joins = false;
    if (!out.empty()) {
      const uint64_t prev = out.back().back().Num;
      joins = r.Num == prev + 1 && (prev < Objects) == (r.Num < Objects) &&
              (prev != 0 || Form == TXrefForm::table);
    }
    if (!joins) {
      out.emplace_back();
    }
    out.back().push_back(r);
  }
  return out;
}

// The cross-reference stream's rows (ISO 32000-1 §7.5.8.3) with the narrowest offset field that
// holds the largest offset, and a generation field only when a generation is not 0.
struct TStreamRows {
  int Width = 1;
  int GenWidth = 0;
  std::string Index;  // the /Index value's numbers
  std::string Data;   // compressed
};

TStreamRows StreamRows(const std::vector<std::vector<TRow>>& Subs) {
  TStreamRows s;
  uint64_t maxOffset = 0;
  for (const auto& sub : Subs) {
    for (const TRow& r : sub) {
      maxOffset = std::max(maxOffset, r.Offset);
      if (r.Gen != 0) {
        s.GenWidth = 2;
      }
    }
  }
  while (s.Width < 8 && (maxOffset >> (8 * s.Width)) != 0) {
    ++s.Width;
  }
  std::string rows;
  for (const auto& sub : Subs) {
    if (!s.Index.empty()) {
      s.Index += ' ';
    }
    s.Index += Dec(sub.front().Num);
    s.Index += ' ';
    s.Index += Dec(sub.size());
    for (const TRow& r : sub) {
      rows += static_cast<char>(r.Type);
      for (int i = s.Width - 1; i >= 0; --i) {
        rows += static_cast<char>((r.Offset >> (8 * i)) & 0xFF);
      }
      for (int i = s.GenWidth - 1; i >= 0; --i) {
        rows += static_cast<char>((r.Gen >> (8 * i)) & 0xFF);
      }
    }
  }
  s.Data = Compress(rows);
  return s;
}

std::string ObjectHeader(const TPdfUpdateObject& O) {
  return Dec(O.Num) + " " + Dec(O.Gen) + " obj\n";
}

}  // namespace

TPdfUpdateBase ReadUpdateBase(const TPdfReader& Reader, uint64_t Size) {
  TPdfUpdateBase b;
  const TPdfObject& t = Reader.Trailer();
  const TPdfObject* root = t.Get("Root");
  if (root == nullptr || !root->Is(TPdfKind::ref)) {
    throw EPalvex(std::string(kDamagedPdf) + "its trailer has no /Root");
  }
  b.TrailerRoot = WritePdfObject(*root);
  const TPdfObject* info = t.Get("Info");
  if (info != nullptr && !info->Is(TPdfKind::null)) {
    b.TrailerInfo = WritePdfObject(*info);
  }
  // The first identifier stays as written; the second is the revision's own.
  const TPdfObject* id = t.Get("ID");
  if (id != nullptr && id->Is(TPdfKind::array) && id->Items.size() == 2 &&
      id->Items[0].Is(TPdfKind::string) && id->Items[1].Is(TPdfKind::string)) {
    b.TrailerId = id->Items[0].Raw;
  }
  b.Size = Size;
  b.Objects = Reader.Size();
  b.Prev = Reader.StartXref();
  b.Form = Reader.LastForm();
  b.Origin = Reader.Origin();
  return b;
}

TPdfUpdateText WriteUpdate(const TPdfUpdateBase& Base, const std::vector<TPdfUpdateObject>& Objects,
                           const std::string& NewId) {
  if (Base.Objects == 0 || Base.Objects > kMaxObjectNumber || Base.Origin > Base.Size ||
      Base.TrailerRoot.empty()) {
    NotSupported();
  }
  // Offsets count from the input's origin.
  const uint64_t at = Base.Size - Base.Origin;
  TPdfUpdateText u;
  std::string& T = u.Text;
  // One buffer for the whole update: a picture's stream of a megabyte is copied once.
  size_t bodies = 0;
  for (const TPdfUpdateObject& o : Objects) {
    bodies += o.Body.size() + 64;
  }
  T.reserve(bodies + 4096 + 32 * Objects.size());
  T = "\r\n";
  std::vector<TRow> rows{{0, 0, 0, 0}};
  uint64_t next = Base.Objects;
  for (const TPdfUpdateObject& o : Objects) {
    if (o.Num == 0 || o.Num > kMaxObjectNumber) {
      NotSupported();
    }
    u.Offsets.push_back(at + T.size());
    rows.push_back({o.Num, 1, u.Offsets.back(), o.Gen});
    next = std::max(next, o.Num + 1);
    T += ObjectHeader(o);
    T += o.Body;
    T += "endobj\n";
  }
  // The stream lists its own object (ISO 32000-1 §7.5.8.2), so /Size is one past its number.
  const uint64_t xrefNum = next, xrefOffset = at + T.size();
  u.Offsets.push_back(xrefOffset);
  rows.push_back({xrefNum, 1, xrefOffset, 0});
  const std::vector<std::vector<TRow>> streamSubs =
      Subsections(rows, Base.Objects, TXrefForm::stream);
  const TStreamRows s = StreamRows(streamSubs);
  const bool hasInfo = !Base.TrailerInfo.empty(), hasId = !Base.TrailerId.empty();
  const std::string id = hasId ? "[" + Base.TrailerId + "<" + NewId + ">]" : std::string();
  T += Dec(xrefNum) + " 0 obj\n<<\n/Length " + Dec(s.Data.size()) + "\n";
  if (hasInfo) {
    T += "/Info " + Base.TrailerInfo + "\n";
  }
  T += "/Root " + Base.TrailerRoot + "\n";
  if (hasId) {
    T += "/ID " + id;
  }
  T += "/Prev " + Dec(Base.Prev);
  T += "/Type /XRef\n/Size " + Dec(xrefNum + 1) + " /Index [" + s.Index + "]/W [1 " +
       std::to_string(s.Width) + " " + std::to_string(s.GenWidth) + "] /Filter /FlateDecode\n>>\n";
  T += "stream\r\n" + s.Data + "\r\nendstream\nendobj\n";
  if (Base.Form == TXrefForm::stream) {
    T += "startxref\n" + Dec(xrefOffset) + "\n%%EOF\n";
    return u;
  }
  const uint64_t tableAt = at + T.size();
  T += "xref\n";
  for (const auto& sub : Subsections(rows, Base.Objects, TXrefForm::table)) {
    T += Dec(sub.front().Num) + " " + Dec(sub.size()) + "\n";
    for (const TRow& r : sub) {
      if (r.Type == 0) {
        T += "0000000000 65535 f\r\n";
        continue;
      }
      char gen[8];
      std::snprintf(gen, sizeof gen, "%05u", static_cast<unsigned>(r.Gen % 100000));
      T += Ten(r.Offset) + " " + gen + " n\r\n";
    }
  }
  T += "trailer\n<<\n/Size " + Dec(xrefNum + 1) + "\n/Root " + Base.TrailerRoot + "\n";
  if (hasInfo) {
    T += "/Info " + Base.TrailerInfo + "\n";
  }
  if (hasId) {
    T += "/ID " + id;
  }
  T += "/Prev " + Dec(Base.Prev) + "\n>>\n";
  T += "startxref\n" + Dec(tableAt) + "\n%%EOF\n";
  return u;
}

TPdfSignedUpdate WriteSignedUpdate(const TPdfUpdateBase& Base,
                                   std::vector<TPdfUpdateObject> Objects, size_t Signature,
                                   size_t HexDigits, const std::string& NewId) {
  if (Signature >= Objects.size()) {
    throw Exception("The update has no signature dictionary");
  }
  TPdfSignedUpdate r;
  r.ContentsHexDigits = HexDigits;
  const uint64_t at = Base.Size - std::min(Base.Origin, Base.Size);
  // What follows the byte range depends on the length of the byte range text, and the byte range
  // on the length of what follows it: rewrite both until the length no longer changes.
  // The objects are the caller's copy (a picture's megabytes moved, not copied); only the
  // signature dictionary's text changes from one writing to the next.
  std::vector<TPdfUpdateObject>& objects = Objects;
  const std::string body = Objects[Signature].Body;
  // A first guess of the byte range's length, from the octets before the placeholder and a tail
  // of a few kilobytes, so that the update (which may hold a picture of megabytes) is usually
  // written once.
  uint64_t before = Base.Size + 2;
  for (size_t i = 0; i <= Signature; ++i) {
    before += ObjectHeader(Objects[i]).size() + Objects[i].Body.size() + 7;
  }
  size_t brLen = ("/ByteRange [0 " + Dec(before) + " " + Dec(before + HexDigits + 2) + " " +
                  Dec(1000 + 100 * Objects.size()) + "]\n")
                     .size();
  for (;;) {
    objects[Signature].Body =
        body + std::string(HexDigits + 2, '0') + std::string(brLen, ' ') + ">>\n";
    TPdfUpdateText u = WriteUpdate(Base, objects, NewId);
    const size_t headEnd =
        u.Offsets[Signature] - at + ObjectHeader(Objects[Signature]).size() + body.size();
    std::string T = u.Text.substr(headEnd + HexDigits + 2 + brLen);
    r.A = Base.Size + headEnd;
    r.B = r.A + HexDigits + 2;
    // c counts the byte range text itself, whose digits count too: settle its own length first.
    uint64_t c = T.size();
    std::string br;
    for (;;) {
      br = "/ByteRange [0 " + Dec(r.A) + " " + Dec(r.B) + " " + Dec(c) + "]\n";
      if (T.size() + br.size() == c) {
        break;
      }
      c = T.size() + br.size();
    }
    if (br.size() == brLen) {
      u.Text.resize(headEnd);
      r.Head = std::move(u.Text);
      r.ByteRange = std::move(br);
      r.Tail = std::move(T);
      r.C = c;
      r.Offsets = std::move(u.Offsets);
      return r;
    }
    brLen = br.size();
  }
}

std::string ContentsText(const std::string& Cms, size_t HexDigits) {
  if (Cms.size() * 2 > HexDigits) {
    throw EPalvex("The signature is larger than the space reserved for it in the PDF");
  }
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  out.reserve(HexDigits + 2);
  out += '<';
  for (char c : Cms) {
    out += hexd[static_cast<uint8_t>(c) >> 4];
    out += hexd[static_cast<uint8_t>(c) & 15];
  }
  out.append(HexDigits - Cms.size() * 2, '0');
  out += '>';
  return out;
}

std::string PdfTextString(const std::string& Utf8) {
  // UTF-8 to code points; a malformed sequence becomes U+FFFD.
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < Utf8.size();) {
    uint8_t c = static_cast<uint8_t>(Utf8[i]);
    uint32_t cp = 0xFFFD;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > Utf8.size()) {
      ++i;
    } else {
      cp = n == 1 ? c : c & (0x7F >> n);
      bool ok = true;
      for (size_t j = 1; j < n; ++j) {
        uint8_t cc = static_cast<uint8_t>(Utf8[i + j]);
        ok = ok && (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
        n = 1;
      }
      i += n;
    }
    cps.push_back(cp);
  }
  // PDFDocEncoding where every character has an octet there (ISO 32000-2 §7.9.2.2): a literal
  // string with \, ( and ) escaped and the octets outside printable ASCII in octal, so that the
  // revision stays 7-bit text.
  std::string doc;
  for (uint32_t cp : cps) {
    int octet = -1;
    if (cp != 0 && cp < 0x100 && PdfDocCodePoint(static_cast<uint8_t>(cp)) == cp) {
      octet = static_cast<int>(cp);
    }
    for (int o = 0x18; o <= 0xA0 && octet < 0 && cp != 0; ++o) {
      if (PdfDocCodePoint(static_cast<uint8_t>(o)) == cp) {
        octet = o;
      }
    }
    if (octet < 0) {
      doc.clear();
      break;
    }
    doc += static_cast<char>(octet);
  }
  if (!doc.empty() || cps.empty()) {
    std::string out = "(";
    for (char ch : doc) {
      uint8_t c = static_cast<uint8_t>(ch);
      if (ch == '(' || ch == ')' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (ch == '\r') {
        out += "\\r";
      } else if (ch == '\n') {
        out += "\\n";
      } else if (c < 0x20 || c >= 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
      } else {
        out += ch;
      }
    }
    return out + ")";
  }
  std::string hex = "<FEFF";
  auto put16 = [&](uint32_t u) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", u);
    hex += buf;
  };
  for (uint32_t cp : cps) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put16(0xD800 | (cp >> 10));
      put16(0xDC00 | (cp & 0x3FF));
    } else {
      put16(cp);
    }
  }
  return hex + ">";
}

std::string PdfDate(std::time_t Utc) {
  std::tm t{};
  gmtime_r(&Utc, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d+00'00'", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

}  // namespace kelm::pdf
