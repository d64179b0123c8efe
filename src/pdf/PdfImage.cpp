/*
 * Turns a PNG or JPEG file into the data and dictionary entries of a PDF image XObject, a
 * TPdfImage, and provides Deflate for other streams. LoadPdfImage checks the file size, reads the
 * file and picks Png or Jpeg by the file's signature. Png first tries to pass the PNG's own zlib
 * data through unchanged behind a predictor, using PngAsItStands checked by InflatesTo. Otherwise
 * it decodes with libpng's simplified API and compresses the colour and the alpha as separate
 * streams through TDeflater. Jpeg reads only the frame header and passes the whole file as
 * DCTDecode data.
 */
#include "pdf/PdfImage.h"

#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <memory>

#include "core/Bytes.h"
#include "core/errorlist.h"

namespace kelm::pdf {
namespace {

[[noreturn]] void Refuse(const std::string& Path, const std::string& What) {
  throw EPalvex("The image " + Path + " " + What);
}

void CheckPixels(const std::string& Path, uint64_t W, uint64_t H) {
  if (W == 0 || H == 0) {
    Refuse(Path, "has no pixels");
  }
  // Both sides are 64-bit, so two 32-bit dimensions cannot wrap when multiplied.
  if (W * H > kMaxImagePixels) {
    Refuse(Path, "is too large: " + std::to_string(W) + " x " + std::to_string(H) +
                     " pixels (at most " + std::to_string(kMaxImagePixels / 1000000) +
                     " megapixels)");
  }
}

// A deflate stream fed in pieces, so that a decoded picture is compressed as it is split.
class TDeflater {
 public:
  TDeflater() {
    if (deflateInit(&FZ, Z_DEFAULT_COMPRESSION) != Z_OK) {
      throw Exception("Cannot start compression");
    }
  }
  ~TDeflater() { deflateEnd(&FZ); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
  // Can be called repeatedly with pieces of input. Last must be true only on the final call, which
  // finishes the stream. The loop continues while the 16 KiB buffer comes back full, and when
  // finishing until zlib reports Z_STREAM_END.
  void Add(const unsigned char* Data, size_t Size, bool Last) {
    FZ.next_in = const_cast<unsigned char*>(Data);
    FZ.avail_in = static_cast<uInt>(Size);
    int rc;
    do {
      unsigned char buf[16384];
      FZ.next_out = buf;
      FZ.avail_out = sizeof(buf);
      rc = deflate(&FZ, Last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        throw Exception("Cannot compress the image");
      }
      FOut.append(reinterpret_cast<const char*>(buf), sizeof(buf) - FZ.avail_out);
    } while (FZ.avail_out == 0 || (Last && rc != Z_STREAM_END));
  }
  std::string Take() { return std::move(FOut); }

 private:
  // Zero initialisation leaves zalloc and zfree null, so zlib uses its default allocator.
  z_stream FZ{};
  std::string FOut;
};

// No bounds check here; callers ensure At + 4 is within S.
uint32_t Be32(const std::string& S, size_t At) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    v = v << 8 | static_cast<unsigned char>(S[At + i]);
  }
  return v;
}

// An opaque, non-interlaced gray or RGB PNG as it stands: its zlib data with the PNG predictors
// is what /FlateDecode with /Predictor 15 reads (ISO 32000-1 §7.4.4.4), so it is not decoded and
// compressed again. False for the others (alpha, a palette, a transparent colour, interlacing).
bool PngAsItStands(const std::string& File, TPdfImage& Out) {
  // 33 octets hold the 8-octet signature and a whole IHDR chunk (4 length, 4 type, 13 data, 4
  // CRC). Width is at 16, height at 20, depth at 24, colour type at 25 and interlace at 28.
  if (File.size() < 33 || File.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  const auto depth = static_cast<unsigned char>(File[24]);
  const auto type = static_cast<unsigned char>(File[25]);
  const auto interlace = static_cast<unsigned char>(File[28]);
  // Colour type 0 is gray and 2 is RGB; only 8-bit samples are passed through.
  if ((type != 0 && type != 2) || interlace != 0 || depth != 8) {
    return false;
  }
  std::string data;
  // Each chunk is length, type, data and CRC, 12 + len octets. The length test is written as a
  // subtraction so it cannot overflow. IDAT data are joined in order, and CRCs are not checked.
  for (size_t at = 8; at + 12 <= File.size();) {
    const uint32_t len = Be32(File, at);
    if (len > File.size() - at - 12) {
      return false;
    }
    const std::string tag = File.substr(at + 4, 4);
    if (tag == "tRNS") {
      return false;
    }
    if (tag == "IDAT") {
      data.append(File, at + 8, len);
    }
    at += 12 + static_cast<size_t>(len);
  }
  const uint32_t w = Be32(File, 16), h = Be32(File, 20);
  const int colours = type == 2 ? 3 : 1;
  Out.Width = w;
  Out.Height = h;
  // /Predictor 15 reads the filter octet in front of each row; /Colors and /Columns give the row
  // length.
  Out.Entries = "/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                std::to_string(h) + " /ColorSpace " + (type == 2 ? "/DeviceRGB" : "/DeviceGray") +
                " /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " +
                std::to_string(colours) + " /BitsPerComponent 8 /Columns " + std::to_string(w) +
                " >>";
  Out.Data = std::move(data);
  return true;
}

// Whether Data inflates to exactly Size octets (a PNG's filtered rows), in a bounded buffer.
bool InflatesTo(const std::string& Data, uint64_t Size) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  z.avail_in = static_cast<uInt>(Data.size());
  uint64_t total = 0;
  int rc = Z_OK;
  // Output is counted and then discarded. Stopping once total exceeds Size keeps a large stream
  // from being inflated in full. Z_BUF_ERROR with no input left means the data ended early, and
  // any other error ends the loop because rc is no longer Z_OK.
  while (rc == Z_OK) {
    unsigned char buf[65536];
    z.next_out = buf;
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    total += sizeof(buf) - z.avail_out;
    if (total > Size || (rc == Z_BUF_ERROR && z.avail_in == 0)) {
      break;
    }
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && total == Size;
}

TPdfImage Png(const std::string& Path, const std::string& File) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // Frees the libpng image on every exit, including the throws from Refuse.
  struct TFree {
    png_image& I;
    ~TFree() { png_image_free(&I); }
  } free{img};
  if (png_image_begin_read_from_memory(&img, File.data(), File.size()) == 0) {
    Refuse(Path, std::string("is not a valid PNG (") + img.message + ")");
  }
  CheckPixels(Path, img.width, img.height);
  TPdfImage out;
  // Its rows as they stand when their data is whole (else libpng below says what is wrong).
  if (PngAsItStands(File, out) &&
      InflatesTo(out.Data, static_cast<uint64_t>(img.height) *
                               (1 + static_cast<uint64_t>(img.width) *
                                        PNG_IMAGE_SAMPLE_CHANNELS(img.format)))) {
    return out;
  }
  // Cleared because PngAsItStands may have filled it before InflatesTo rejected the data.
  out = TPdfImage();
  const bool color = (img.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Asks libpng for 8-bit gray or RGB, with alpha as the last channel when the file has it.
  img.format = (color ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY) | (alpha ? PNG_FORMAT_FLAG_ALPHA : 0);
  const size_t channels = PNG_IMAGE_SAMPLE_CHANNELS(img.format);
  const size_t stride = channels * img.width;
  std::unique_ptr<unsigned char[]> pixels(new unsigned char[stride * img.height]);
  if (png_image_finish_read(&img, nullptr, pixels.get(), static_cast<png_int_32>(stride),
                            nullptr) == 0) {
    Refuse(Path, std::string("is not a valid PNG (") + img.message + ")");
  }
  out.Width = img.width;
  out.Height = img.height;
  const std::string size =
      "/Width " + std::to_string(img.width) + " /Height " + std::to_string(img.height);
  out.Entries = "/Type /XObject /Subtype /Image " + size + " /ColorSpace " +
                (color ? "/DeviceRGB" : "/DeviceGray") +
                " /BitsPerComponent 8 /Filter /FlateDecode";
  TDeflater colour, mask;
  // The colour channels come first in each pixel, with alpha after them.
  const size_t keep = channels - (alpha ? 1 : 0);
  std::unique_ptr<unsigned char[]> c(new unsigned char[keep * img.width]);
  std::unique_ptr<unsigned char[]> a(new unsigned char[img.width]);
  // Each row is split into colour and alpha and compressed as it goes. The last row finishes both
  // streams.
  for (uint32_t y = 0; y < img.height; ++y) {
    const unsigned char* row = pixels.get() + y * stride;
    for (uint32_t x = 0; x < img.width; ++x) {
      for (size_t k = 0; k < keep; ++k) {
        c[x * keep + k] = row[x * channels + k];
      }
      if (alpha) {
        a[x] = row[x * channels + keep];
      }
    }
    const bool last = y + 1 == img.height;
    colour.Add(c.get(), keep * img.width, last);
    if (alpha) {
      mask.Add(a.get(), img.width, last);
    }
  }
  out.Data = colour.Take();
  // Without alpha the mask deflater receives no input and Take gives an empty string.
  out.Mask = mask.Take();
  return out;
}

// The frame header of a JPEG (ITU-T T.81 §B.2.2) and whether an Adobe marker says its CMYK
// samples are inverted.
TPdfImage Jpeg(const std::string& Path, std::string&& File) {
  const auto* d = reinterpret_cast<const unsigned char*>(File.data());
  const size_t n = File.size();
  uint32_t w = 0, h = 0, comps = 0, bits = 0;
  bool adobe = false;
  // The walk starts after the 2-octet SOI marker.
  for (size_t p = 2; p + 4 <= n;) {
    if (d[p] != 0xFF) {
      Refuse(Path, "is not a valid JPEG (a marker is missing)");
    }
    const unsigned char m = d[p + 1];
    if (m == 0xFF) {
      ++p;  // fill octet
      continue;
    }
    // The length includes its own two octets, so the next marker is at p + 2 + len.
    const size_t len = static_cast<size_t>(d[p + 2]) << 8 | d[p + 3];
    if (len < 2 || p + 2 + len > n) {
      Refuse(Path, "is not a valid JPEG (a segment runs past its end)");
    }
    const unsigned char* s = d + p + 4;
    // An APP14 segment whose identifier is "Adobe".
    if (m == 0xEE && len >= 7 && std::string(reinterpret_cast<const char*>(s), 5) == "Adobe") {
      adobe = true;
    }
    // Start-of-frame markers are C0 to CF except C4, C8 and CC. Their header is the precision, the
    // height, the width and the component count.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (len < 8) {
        Refuse(Path, "is not a valid JPEG (a short frame header)");
      }
      bits = s[0];
      h = static_cast<uint32_t>(s[1]) << 8 | s[2];
      w = static_cast<uint32_t>(s[3]) << 8 | s[4];
      comps = s[5];
      break;
    }
    // Reaching SOS or EOI before a frame header leaves comps at 0, which is refused below.
    if (m == 0xDA || m == 0xD9) {
      break;
    }
    p += 2 + len;
  }
  if (comps == 0) {
    Refuse(Path, "is not a valid JPEG (no frame header)");
  }
  CheckPixels(Path, w, h);
  if (bits != 8 || (comps != 1 && comps != 3 && comps != 4)) {
    Refuse(Path, "is a JPEG of " + std::to_string(comps) + " components of " +
                     std::to_string(bits) + " bits (8-bit gray, RGB or CMYK are supported)");
  }
  TPdfImage out;
  out.Width = w;
  out.Height = h;
  out.Entries = "/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                std::to_string(h) + " /ColorSpace " +
                (comps == 1   ? "/DeviceGray"
                 : comps == 3 ? "/DeviceRGB"
                              : "/DeviceCMYK") +
                " /BitsPerComponent 8 /Filter /DCTDecode";
  if (comps == 4 && adobe) {
    // Inverts each of the four components back.
    out.Entries += " /Decode [1 0 1 0 1 0 1 0]";
  }
  out.Data = std::move(File);
  return out;
}

}  // namespace

std::string Deflate(const std::string& Data) {
  TDeflater z;
  z.Add(reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), true);
  return z.Take();
}

TPdfImage LoadPdfImage(const std::string& Path) {
  struct stat st {};
  // The size is checked before reading, so an oversized file is refused without being loaded.
  if (stat(Path.c_str(), &st) != 0) {
    throw Exception("Cannot open file " + Path);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxImageFile) {
    Refuse(Path, "is too large: " + std::to_string(st.st_size) + " bytes (at most " +
                     std::to_string(kMaxImageFile >> 20) + " MiB)");
  }
  std::string file;
  if (!ReadWholeFile(Path, file)) {
    throw Exception("Cannot open file " + Path);
  }
  if (file.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    return Png(Path, file);
  }
  // SOI followed by the start of the next marker.
  if (file.size() > 3 && file.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    return Jpeg(Path, std::move(file));
  }
  Refuse(Path, "is neither a PNG nor a JPEG file");
}

}  // namespace kelm::pdf
