// Bytes: the small byte-string helpers every layer needs (whole-file reading, byte order, hex).
//
// ReadWholeFile reports failure by its result; the others throw nothing except on allocation.
#pragma once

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

// The forms in which key, certificate and request text arrives, told apart by the first
// characters: the DER of a SEQUENCE starts with the octet 30, so its hexadecimal starts "30" and
// its Base64 starts "M" (the six bits 001100 of that octet).
enum class TKeyTextForm { Unknown, Base64, Hex, Der };
TKeyTextForm KeyTextForm(std::string_view Text);

}  // namespace kelm
