/*
 * Reads tag-length-value elements from a borrowed byte view and builds DER by encoding each
 * element's body before its header. Every length is checked against what remains, and any
 * violation throws EPalvex through Fail. A reader consumes its view front to back: Next, Expect
 * and the typed reads advance it, Enter returns a reader over one element's contents, and
 * ExpectEnd confirms nothing is left. OID text is converted both ways through base-128
 * subidentifiers. The builder's INTEGER encoders emit the minimal two's-complement forms that the
 * readers decode.
 */
#include "core/DerReader.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "core/errorlist.h"

namespace kelm {

namespace {

// Nesting of indefinite-length elements that we follow before giving up; real files use a few.
constexpr int kMaxDepth = 64;

}  // namespace

void TDerReader::Fail(const std::string& Why) {
  throw EPalvex("Malformed DER: " + Why);
}

// Depth grows only through indefinite lengths, because definite lengths are skipped without
// recursion.
TDerElement TDerReader::ReadElement(std::string_view& In, int Depth) const {
  if (Depth > kMaxDepth) {
    Fail("nesting too deep");
  }
  // Every element needs at least an identifier octet and a length octet.
  if (In.size() < 2) {
    Fail(In.empty() ? "unexpected end of data" : "truncated element header");
  }
  const uint8_t tag = static_cast<uint8_t>(In[0]);
  if ((tag & 0x1F) == 0x1F) {
    Fail("high tag numbers are not used by these formats");
  }
  const uint8_t first = static_cast<uint8_t>(In[1]);
  size_t headerLen = 2;
  size_t len = 0;
  if (first < 0x80) {
    // Short form: "02 01 05" gives len 1, Contents "05" and a Whole of three octets.
    len = first;
  } else if (first == 0x80) {
    // Indefinite length (X.690 §8.1.3.6): BER only, constructed only, ends with 00 00.
    if (!FAllowIndefinite || (tag & der::kConstructed) == 0) {
      Fail("indefinite length");
    }
    std::string_view rest = In.substr(2);
    // Each child, including a nested indefinite one, is skipped whole, so a 00 00 pair inside a
    // child is never taken as this element's end. Running out of data makes the child read fail.
    while (true) {
      if (rest.size() >= 2 && rest[0] == 0 && rest[1] == 0) {
        // The terminator's offset from In's start, minus the two header octets, is the contents
        // length; Whole adds the header and the two terminator octets.
        size_t contentsLen = static_cast<size_t>(rest.data() - In.data()) - 2;
        TDerElement e{tag, In.substr(2, contentsLen), In.substr(0, contentsLen + 4)};
        In.remove_prefix(contentsLen + 4);
        return e;
      }
      ReadElement(rest, Depth + 1);
    }
  } else {
    const size_t count = first & 0x7F;
    // Allowing more octets than a size_t holds could overflow len; 0x7F is the count X.690
    // reserves.
    if (count > sizeof(size_t) || count == 0x7F) {
      Fail("length too large");
    }
    if (In.size() < 2 + count) {
      Fail("truncated length");
    }
    // The length is big-endian: "30 82 01 00" has count 2, len 256 and headerLen 4.
    for (size_t i = 0; i < count; i++) {
      len = (len << 8) | static_cast<uint8_t>(In[2 + i]);
    }
    headerLen = 2 + count;
  }
  // Subtracting instead of adding cannot overflow, because the checks above already ensure
  // In.size() >= headerLen.
  if (len > In.size() - headerLen) {
    Fail("element longer than the data that holds it");
  }
  TDerElement e{tag, In.substr(headerLen, len), In.substr(0, headerLen + len)};
  In.remove_prefix(headerLen + len);
  return e;
}

uint8_t TDerReader::PeekTag() const {
  if (FData.empty()) {
    Fail("unexpected end of data");
  }
  return static_cast<uint8_t>(FData[0]);
}

TDerElement TDerReader::Next() {
  return ReadElement(FData, 0);
}

TDerElement TDerReader::Expect(uint8_t Tag, const char* What) {
  if (FData.empty()) {
    Fail(std::string(What) + " missing");
  }
  if (PeekTag() != Tag) {
    char buf[64];
    // PeekTag is read again only for the message; nothing has been consumed.
    snprintf(buf, sizeof buf, ": expected tag %02X, found %02X", Tag, PeekTag());
    Fail(std::string(What) + buf);
  }
  return Next();
}

TDerReader TDerReader::Enter(uint8_t Tag, const char* What) {
  // The new reader views only this element's contents and keeps the indefinite-length setting,
  // while this reader has already moved past the element.
  return TDerReader(Expect(Tag, What).Contents, FAllowIndefinite);
}

bool TDerReader::Optional(uint8_t Tag, TDerElement& Out) {
  // PeekIs is false at the end of data, so a missing optional element at the end does not throw.
  if (!PeekIs(Tag)) {
    return false;
  }
  Out = Next();
  return true;
}

std::string TDerReader::ReadUnsigned(const char* What) {
  std::string_view c = Expect(der::kInteger, What).Contents;
  if (c.empty()) {
    Fail(std::string(What) + ": empty INTEGER");
  }
  // INTEGER is two's complement, so a set top bit in the first octet means a negative value.
  if (static_cast<uint8_t>(c[0]) & 0x80) {
    Fail(std::string(What) + ": negative INTEGER");
  }
  size_t i = 0;
  // "02 02 00 80" yields the single octet 80, and "02 01 00" yields the empty string.
  while (i < c.size() && c[i] == 0) {
    i++;
  }
  return std::string(c.substr(i));
}

int64_t TDerReader::ReadSmallInt(const char* What) {
  std::string_view c = Expect(der::kInteger, What).Contents;
  if (c.empty() || c.size() > 8) {
    Fail(std::string(What) + ": INTEGER out of range");
  }
  // Sign-extend from the first octet (X.690 §8.3.3).
  uint64_t v = (static_cast<uint8_t>(c[0]) & 0x80) ? ~uint64_t{0} : 0;
  // Each shift pushes sign-extension bits out on the left: contents FF 7F give 0x...FF7F, which is
  // -129.
  for (char ch : c) {
    v = (v << 8) | static_cast<uint8_t>(ch);
  }
  return static_cast<int64_t>(v);
}

std::string TDerReader::ReadOid(const char* What) {
  return DecodeOid(Expect(der::kOid, What).Contents);
}

std::string TDerReader::ReadBitStringOctets(const char* What) {
  std::string_view c = Expect(der::kBitString, What).Contents;
  // The first contents octet counts the unused bits in the last octet; only whole octets are
  // accepted.
  if (c.empty() || c[0] != 0) {
    Fail(std::string(What) + ": BIT STRING with unused bits");
  }
  return std::string(c.substr(1));
}

std::string TDerReader::ReadOctetString(const char* What) {
  return std::string(Expect(der::kOctetString, What).Contents);
}

void TDerReader::ExpectEnd(const char* What) const {
  if (!FData.empty()) {
    Fail(std::string(What) + ": unexpected data after the last element");
  }
}

std::string DecodeOid(std::string_view Contents) {
  if (Contents.empty()) {
    TDerReader::Fail("empty OBJECT IDENTIFIER");
  }
  std::string out;
  uint64_t value = 0;
  bool first = true;
  bool inArc = false;
  for (char ch : Contents) {
    uint8_t b = static_cast<uint8_t>(ch);
    // A subidentifier must be minimal, so its first octet cannot be a bare 80.
    if (!inArc && b == 0x80) {
      TDerReader::Fail("OBJECT IDENTIFIER arc with a leading 80 octet");
    }
    // The check comes before the shift so that no bits of an arc are lost.
    if (value > (std::numeric_limits<uint64_t>::max() >> 7)) {
      TDerReader::Fail("OBJECT IDENTIFIER arc too large");
    }
    value = (value << 7) | (b & 0x7F);
    inArc = (b & 0x80) != 0;
    if (inArc) {
      continue;
    }
    if (first) {
      // X.690 §8.19.4: the first subidentifier packs the first two arcs.
      uint64_t a = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = std::to_string(a);
      out += '.';
      out += std::to_string(value - 40 * a);
      first = false;
    } else {
      out += '.';
      out += std::to_string(value);
    }
    value = 0;
  }
  // An encoding that ends on an octet with the continuation bit set leaves the last subidentifier
  // incomplete.
  if (inArc) {
    TDerReader::Fail("truncated OBJECT IDENTIFIER");
  }
  return out;
}

std::string EncodeOid(const std::string& Dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  while (pos <= Dotted.size()) {
    size_t end = Dotted.find('.', pos);
    if (end == std::string::npos) {
      end = Dotted.size();
    }
    // An empty arc, as in "1..2" or a trailing dot, is rejected. Nineteen decimal digits stay
    // below 2^64, so v cannot overflow.
    if (end == pos || end - pos > 19) {
      throw EPalvex("Invalid OID: '" + Dotted + "'");
    }
    uint64_t v = 0;
    for (size_t i = pos; i < end; i++) {
      if (Dotted[i] < '0' || Dotted[i] > '9') {
        throw EPalvex("Invalid OID: '" + Dotted + "'");
      }
      v = v * 10 + static_cast<uint64_t>(Dotted[i] - '0');
    }
    arcs.push_back(v);
    pos = end + 1;
  }
  // Requires at least two arcs, a first arc of 0, 1 or 2, and a second arc below 40 under 0 or 1.
  // The last bound keeps arcs[0] * 40 + arcs[1] within 64 bits.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
      arcs[1] > std::numeric_limits<uint64_t>::max() - 80) {
    throw EPalvex("Invalid OID: '" + Dotted + "'");
  }
  std::string out;
  auto put = [&out](uint64_t v) {
    // Ten seven-bit groups cover any 64-bit value.
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    // Groups are emitted most significant first, with the continuation bit on all but the last, so
    // 840 becomes 86 48.
    while (n > 0) {
      n--;
      out.push_back(static_cast<char>(tmp[n] | (n > 0 ? 0x80 : 0)));
    }
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); i++) {
    put(arcs[i]);
  }
  return out;
}

std::string TDerBuilder::Header(uint8_t Tag, size_t Len) {
  std::string h(1, static_cast<char>(Tag));
  // Lengths below 128 use the short form. Longer ones use 0x80|count followed by the minimal
  // big-endian octets, so 300 gives 82 01 2C.
  if (Len < 0x80) {
    h.push_back(static_cast<char>(Len));
    return h;
  }
  uint8_t tmp[sizeof(size_t)];
  int n = 0;
  while (Len != 0) {
    tmp[n++] = static_cast<uint8_t>(Len & 0xFF);
    Len >>= 8;
  }
  h.push_back(static_cast<char>(0x80 | n));
  while (n > 0) {
    h.push_back(static_cast<char>(tmp[--n]));
  }
  return h;
}

TDerBuilder& TDerBuilder::Add(uint8_t Tag, std::string_view Contents) {
  FOut += Header(Tag, Contents.size());
  FOut += Contents;
  return *this;
}

TDerBuilder& TDerBuilder::AddRaw(std::string_view Encoded) {
  // Encoded is appended unchecked, so it must already be a complete element.
  FOut += Encoded;
  return *this;
}

TDerBuilder& TDerBuilder::Nest(uint8_t Tag, const std::function<void(TDerBuilder&)>& Body) {
  // The body is built into its own buffer so that its length is known before the header is
  // written.
  TDerBuilder inner;
  Body(inner);
  return Add(Tag, inner.FOut);
}

TDerBuilder& TDerBuilder::AddUnsigned(std::string_view Magnitude) {
  size_t i = 0;
  while (i < Magnitude.size() && Magnitude[i] == 0) {
    i++;
  }
  std::string c(Magnitude.substr(i));
  // Zero needs a single 00 octet, and a top bit set needs a 00 prefix to stay positive: 80 becomes
  // 00 80.
  if (c.empty() || (static_cast<uint8_t>(c[0]) & 0x80)) {
    c.insert(c.begin(), '\0');
  }
  return Add(der::kInteger, c);
}

TDerBuilder& TDerBuilder::AddSmallInt(int64_t Value) {
  std::string c;
  uint64_t v = static_cast<uint64_t>(Value);
  // All eight octets are written and then trimmed: -129 keeps FF 7F, 128 keeps 00 80 and 0 keeps
  // one 00.
  for (int shift = 56; shift >= 0; shift -= 8) {
    c.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  // Minimal two's complement (X.690 §8.3.2): drop redundant leading 00 or FF octets.
  while (c.size() > 1 &&
         ((c[0] == 0 && !(static_cast<uint8_t>(c[1]) & 0x80)) ||
          (static_cast<uint8_t>(c[0]) == 0xFF && (static_cast<uint8_t>(c[1]) & 0x80)))) {
    c.erase(c.begin());
  }
  return Add(der::kInteger, c);
}

TDerBuilder& TDerBuilder::AddOid(const std::string& Dotted) {
  return Add(der::kOid, EncodeOid(Dotted));
}

TDerBuilder& TDerBuilder::AddNull() {
  return Add(der::kNull, "");
}

TDerBuilder& TDerBuilder::AddBitString(std::string_view Octets) {
  // The leading 00 is the unused-bits octet that ReadBitStringOctets requires.
  std::string c(1, '\0');
  c += Octets;
  return Add(der::kBitString, c);
}

}  // namespace kelm
