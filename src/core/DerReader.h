// DerReader: the one bounds-checked reader and the nesting builder through which all DER is read
// and written.
//
// TDerReader is a view over bytes it does not own: the caller keeps the bytes alive while the
// reader or any view taken from it is used. Every read is checked against what remains and throws
// EPalvex("Malformed DER: ...") on failure; no length arithmetic can overflow. Elements keep their
// original encoding (Whole) so that what is hashed or signed is never re-encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelm {

namespace der {
// Identifier octets of the universal and context tags our formats use (X.690 §8.1.2).
constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                  kNull = 0x05, kOid = 0x06, kUtf8String = 0x0C, kPrintableString = 0x13,
                  kT61String = 0x14, kIa5String = 0x16, kUtcTime = 0x17, kGeneralizedTime = 0x18,
                  kBmpString = 0x1E, kSequence = 0x30, kSet = 0x31;
constexpr uint8_t kConstructed = 0x20, kContextSpecific = 0x80;
constexpr uint8_t Context(uint8_t Number, bool Constructed) {
  return static_cast<uint8_t>(kContextSpecific | (Constructed ? kConstructed : 0) | Number);
}
}  // namespace der

struct TDerElement {
  uint8_t Tag = 0;
  std::string_view Contents;  // the contents octets (for indefinite length: without the EOC)
  std::string_view Whole;     // identifier, length and contents as encoded
};

class TDerReader {
 public:
  TDerReader() = default;
  explicit TDerReader(std::string_view Data, bool AllowIndefinite = false)
      : FData(Data), FAllowIndefinite(AllowIndefinite) {}

  bool Empty() const { return FData.empty(); }
  size_t Remaining() const { return FData.size(); }
  std::string_view Rest() const { return FData; }
  // Tag of the next element; throws when nothing remains.
  uint8_t PeekTag() const;
  bool PeekIs(uint8_t Tag) const { return !FData.empty() && PeekTag() == Tag; }

  TDerElement Next();
  // Next element, which must carry Tag (What names the structure in the error message).
  TDerElement Expect(uint8_t Tag, const char* What = "element");
  // Reader over the contents of the next element, which must carry Tag.
  TDerReader Enter(uint8_t Tag, const char* What = "element");
  // Reads the next element if it carries Tag; false (nothing consumed) otherwise.
  bool Optional(uint8_t Tag, TDerElement& Out);

  // INTEGER as unsigned big-endian magnitude with leading zero octets removed; throws on a
  // negative value. Zero gives the empty string.
  std::string ReadUnsigned(const char* What = "INTEGER");
  int64_t ReadSmallInt(const char* What = "INTEGER");
  std::string ReadOid(const char* What = "OBJECT IDENTIFIER");  // dotted text, "1.2.840.113549"
  // BIT STRING with no unused bits; returns the octets after the unused-bits octet.
  std::string ReadBitStringOctets(const char* What = "BIT STRING");
  std::string ReadOctetString(const char* What = "OCTET STRING");

  // Throws unless the reader is exhausted.
  void ExpectEnd(const char* What = "structure") const;
  [[noreturn]] static void Fail(const std::string& Why);

 private:
  TDerElement ReadElement(std::string_view& In, int Depth) const;
  std::string_view FData;
  bool FAllowIndefinite = false;
};

// Dotted OID text to contents octets (X.690 §8.19); throws EPalvex on a malformed text.
std::string EncodeOid(const std::string& Dotted);
// Contents octets to dotted text; throws EPalvex on a malformed encoding.
std::string DecodeOid(std::string_view Contents);

// Builds DER by nesting: lengths are computed here, never by hand.
class TDerBuilder {
 public:
  TDerBuilder& Add(uint8_t Tag, std::string_view Contents);
  TDerBuilder& AddRaw(std::string_view Encoded);  // an element already encoded
  TDerBuilder& Nest(uint8_t Tag, const std::function<void(TDerBuilder&)>& Body);
  TDerBuilder& Sequence(const std::function<void(TDerBuilder&)>& Body) {
    return Nest(der::kSequence, Body);
  }
  // INTEGER from an unsigned big-endian magnitude (a 00 octet is prefixed when needed).
  TDerBuilder& AddUnsigned(std::string_view Magnitude);
  TDerBuilder& AddSmallInt(int64_t Value);
  TDerBuilder& AddOid(const std::string& Dotted);
  TDerBuilder& AddNull();
  TDerBuilder& AddOctetString(std::string_view Octets) { return Add(der::kOctetString, Octets); }
  TDerBuilder& AddBitString(std::string_view Octets);  // no unused bits

  const std::string& Bytes() const { return FOut; }
  std::string Take() { return std::move(FOut); }

  // Identifier and length octets for Contents of length Len.
  static std::string Header(uint8_t Tag, size_t Len);

 private:
  std::string FOut;
};

}  // namespace kelm
