// Bytes: the small byte-string helpers every layer needs (whole-file reading, byte order, hex,
// PEM blocks).
//
// ReadWholeFile reports failure by its result; the others throw nothing except on allocation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kelm {

// ReadWholeFile: the whole file at Path into Out; false when it cannot be opened, is a directory
// or a read fails. Key files pass through here: the octets go straight into Out (reserved at the
// file's size), with no stream buffer to leave a copy behind. A FIFO (a key handed over by a pipe)
// is read to its end.
bool ReadWholeFile(const std::string& Path, std::string& Out);

// Reversed: S with its bytes in the opposite order (big-endian magnitudes to the little-endian
// order some interfaces keep, and back).
std::string Reversed(std::string S);

// UpperHex: two upper-case hexadecimal digits per byte, no separators.
std::string UpperHex(std::string_view Bytes);

// AppendUtf8: the UTF-8 octets of the code point Cp, which the caller has checked (no surrogate,
// nothing beyond U+10FFFF). Inline: decoders call it once per character.
inline void AppendUtf8(std::string& Out, uint32_t Cp) {
  if (Cp < 0x80) {
    Out.push_back(static_cast<char>(Cp));
  } else if (Cp < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | (Cp >> 6)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  } else if (Cp < 0x10000) {
    Out.push_back(static_cast<char>(0xE0 | (Cp >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | (Cp >> 18)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 12) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  }
}

// The forms in which key, certificate and request text arrives, told apart by the first
// characters: the DER of a SEQUENCE starts with the octet 30, so its hexadecimal starts "30" and
// its Base64 starts "M" (the six bits 001100 of that octet).
enum class TKeyTextForm { Unknown, Base64, Hex, Der };
TKeyTextForm KeyTextForm(std::string_view Text);

// A PEM block (RFC 7468 §2): the Base64 text between its BEGIN and END boundaries without the
// white space around it, and the offset just past the END boundary. Closed is false when no END
// boundary follows (Body is then empty and Next the end of the text).
struct TPemBlock {
  std::string_view Body;
  size_t Next = 0;
  bool Closed = false;
  size_t Begin = 0;  // the offset of its BEGIN boundary
};

// FindPemBlock: the first block of Text at or after From labelled Label, or of any label when
// Label is empty; nullopt when none begins there. The block is found by its boundaries, never by
// letters that Base64 or the explanatory text before a block may also hold.
std::optional<TPemBlock> FindPemBlock(std::string_view Text, std::string_view Label,
                                      size_t From = 0);

// PemArmour: the first block of Text labelled one of Labels, from its BEGIN boundary to the end
// of its END boundary (or of the text when it has none), for the readers that take a file's
// armour line by line; Text itself when no such block begins in it. What openssl writes around a
// block is left out: explanatory text before it (RFC 7468 §5.2: the "Bag Attributes" of openssl
// pkcs12, the text form of openssl x509 -text and openssl ca) and blocks of other labels (the
// "EC PARAMETERS" before the key of openssl ecparam -genkey).
std::string_view PemArmour(std::string_view Text, std::initializer_list<std::string_view> Labels);

}  // namespace kelm
