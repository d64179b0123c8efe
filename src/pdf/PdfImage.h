// PdfImage: a picture for a signature's appearance as a PDF image XObject (ISO 32000-1 §8.9.5).
// An opaque 8-bit gray or RGB PNG keeps its compressed rows (/FlateDecode with the PNG predictors,
// §7.4.4.4) once they are seen to inflate to the picture's size; any other PNG is decoded by
// libpng into 8-bit samples and compressed again with zlib, its alpha channel becoming a soft mask
// (§11.6.5.3). A JPEG is passed through as /DCTDecode with the size and colour space its frame
// header gives (ITU-T T.81 §B.2.2).
//
// The size is read from the header before anything is decoded: a picture of more than
// kMaxImagePixels, or a file of more than kMaxImageFile octets, is refused. Failures throw
// EPalvex "The image <path> ..." saying what is wrong, or Exception "Cannot open file <path>".
#pragma once

#include <cstdint>
#include <string>

namespace kelm::pdf {

inline constexpr uint64_t kMaxImagePixels = 100'000'000;
inline constexpr uint64_t kMaxImageFile = 32u << 20;

struct TPdfImage {
  uint32_t Width = 0, Height = 0;
  std::string Entries;  // the image dictionary's entries but /Length and /SMask, as PDF text
  std::string Data;     // the stream's octets as its filter wants them
  std::string Mask;     // the alpha channel as a compressed 8-bit DeviceGray image; empty: opaque
};

TPdfImage LoadPdfImage(const std::string& Path);

// Data compressed with zlib at its default level (the /FlateDecode filter, ISO 32000-1 §7.4.4).
std::string Deflate(const std::string& Data);

}  // namespace kelm::pdf
