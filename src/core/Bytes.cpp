/*
 * Implements the byte helpers: ReadWholeFile reads by descriptor straight into the caller's
 * string, and FindPemBlock finds PEM blocks by searching for their boundary text. PemArmour calls
 * FindPemBlock once per label and keeps the earliest block.
 */
#include "core/Bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/ConstantTime.h"

namespace kelm {

bool ReadWholeFile(const std::string& Path, std::string& Out) {
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  // A directory is refused; a FIFO or other non-regular file is still read, just without the
  // reserve, since its st_size does not give its length.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return false;
  }
  Out.clear();
  if (S_ISREG(st.st_mode)) {
    Out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 14];
  ssize_t n;
  // Ends at end of file (n == 0, the success result) or at a failing read; EINTR retries.
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno != EINTR) {
      break;
    }
    if (n > 0) {
      Out.append(buf, static_cast<size_t>(n));
    }
  }
  // The stack buffer held the file's last octets, possibly key material.
  SecureWipe(buf, sizeof buf);
  close(fd);
  return n == 0;
}

std::string Reversed(std::string S) {
  std::reverse(S.begin(), S.end());
  return S;
}

std::string UpperHex(std::string_view Bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Bytes.size() * 2);
  for (char c : Bytes) {
    out += kHex[static_cast<uint8_t>(c) >> 4];
    out += kHex[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

TKeyTextForm KeyTextForm(std::string_view Text) {
  if (Text.empty()) {
    return TKeyTextForm::Unknown;
  }
  if (Text[0] == 'M') {
    return TKeyTextForm::Base64;
  }
  if (Text.size() >= 2 && Text[0] == '3' && Text[1] == '0') {
    return TKeyTextForm::Hex;
  }
  // The octet 0x30 is the character '0', while hexadecimal text begins with '3' (0x33), so the two
  // tests cannot both match.
  if (static_cast<uint8_t>(Text[0]) == 0x30) {
    return TKeyTextForm::Der;
  }
  return TKeyTextForm::Unknown;
}

std::optional<TPemBlock> FindPemBlock(std::string_view Text, std::string_view Label, size_t From) {
  // A boundary is "-----BEGIN LABEL-----" or "-----END LABEL-----"; without a label, whatever
  // stands before the next five dashes.
  const std::string suffix = Label.empty() ? std::string() : std::string(Label) + "-----";
  auto pastBoundary = [&](size_t At, const std::string& Start) {
    size_t past = At + Start.size();
    if (Label.empty()) {
      const size_t dashes = Text.find("-----", past);
      // With no label, the boundary runs to the next five dashes, e.g. past "-----BEGIN
      // CERTIFICATE-----"; with none, to the end of the text.
      past = dashes == std::string_view::npos ? Text.size() : dashes + 5;
    }
    return past;
  };
  const std::string begin = "-----BEGIN " + suffix;
  const size_t at = Text.find(begin, From);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t body = pastBoundary(at, begin);
  const std::string end = "-----END " + suffix;
  const size_t stop = Text.find(end, body);
  if (stop == std::string_view::npos) {
    // An unclosed block keeps its BEGIN offset, so PemArmour can still return it through to the
    // end of the text.
    return TPemBlock{{}, Text.size(), false, at};
  }
  std::string_view inside = Text.substr(body, stop - body);
  const size_t first = inside.find_first_not_of(" \t\r\n");
  // A body of white space only becomes an empty view.
  inside = first == std::string_view::npos
               ? std::string_view()
               : inside.substr(first, inside.find_last_not_of(" \t\r\n") - first + 1);
  return TPemBlock{inside, pastBoundary(stop, end), true, at};
}

std::string_view PemArmour(std::string_view Text, std::initializer_list<std::string_view> Labels) {
  std::optional<TPemBlock> first;
  for (std::string_view label : Labels) {
    const std::optional<TPemBlock> b = FindPemBlock(Text, label);
    // The earliest BEGIN wins whatever the order of Labels; on a tie the label listed first stays.
    if (b && (!first || b->Begin < first->Begin)) {
      first = b;
    }
  }
  return first ? Text.substr(first->Begin, first->Next - first->Begin) : Text;
}

}  // namespace kelm
