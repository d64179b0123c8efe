#include "pdf/PdfSignatures.h"

#include <algorithm>
#include <cstring>

#include "core/errorlist.h"

namespace kelm::pdf {
namespace {

constexpr size_t npos = std::string_view::npos;
// Offsets and lengths of a real file have far fewer digits; more would overflow.
constexpr size_t kMaxDigits = 15;

size_t Find(std::string_view S, std::string_view Pat, size_t From = 0) {
  if (From > S.size()) {
    return npos;
  }
  const void* r = memmem(S.data() + From, S.size() - From, Pat.data(), Pat.size());
  return r == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(r) - S.data());
}

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}
// PDF white-space characters (ISO 32000-1 §7.2.2).
bool IsWhite(char C) {
  return C == ' ' || C == '\n' || C == '\r' || C == '\t' || C == '\f' || C == '\0';
}
int HexValue(char C) {
  if (IsDigit(C)) {
    return C - '0';
  }
  if (C >= 'A' && C <= 'F') {
    return C - 'A' + 10;
  }
  if (C >= 'a' && C <= 'f') {
    return C - 'a' + 10;
  }
  return -1;
}

[[noreturn]] void Fail(const std::string& Message) {
  throw EPalvex(Message);
}
[[noreturn]] void BadRange() {
  Fail("Incorrect Byte Range for signature");
}
[[noreturn]] void BadHashRange() {
  Fail("Incorrect hash range in PDF file");
}

// A decimal number at P; P moves past it. False when there is none or it is too long.
bool Number(std::string_view S, size_t& P, uint64_t& Out) {
  size_t start = P;
  Out = 0;
  while (P < S.size() && IsDigit(S[P])) {
    if (P - start == kMaxDigits) {
      return false;
    }
    Out = Out * 10 + static_cast<uint64_t>(S[P] - '0');
    P++;
  }
  return P > start;
}

// The gap [a, b) the range leaves must be the /Contents string "<...>": its octets.
std::string ContentsOf(std::string_view Pdf, const std::array<uint64_t, 4>& R) {
  const uint64_t a = R[1], b = R[2];
  if (R[0] != 0 || a == 0 || b < a + 2 || b > Pdf.size() || R[3] > Pdf.size() - b) {
    BadHashRange();
  }
  if (Pdf[a] != '<' || Pdf[b - 1] != '>') {
    BadHashRange();
  }
  std::string octets;
  octets.reserve((b - a) / 2);
  int high = -1;
  for (uint64_t i = a + 1; i + 1 < b; i++) {
    const char c = Pdf[i];
    if (IsWhite(c)) {
      continue;
    }
    int v = HexValue(c);
    if (v < 0) {
      Fail("The /Contents of the signature at offset " + std::to_string(a) +
           " is not a hexadecimal string");
    }
    if (high < 0) {
      high = v;
    } else {
      octets.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  // ISO 32000-1 §7.3.4.3: a final odd digit stands for its octet with a low 0.
  if (high >= 0) {
    octets.push_back(static_cast<char>(high * 16));
  }
  if (octets.empty() || octets[0] != '\x30') {
    Fail("Incorrect ASN1 sequence in PDF file");
  }
  return octets;
}

// D:YYYYMMDDHHmmSSOHH'mm' (ISO 32000-1 §7.9.4); the fields after the year are optional.
std::optional<std::time_t> PdfDate(std::string_view S) {
  if (S.substr(0, 2) == "D:") {
    S.remove_prefix(2);
  }
  int f[6] = {0, 1, 1, 0, 0, 0};
  const int width[6] = {4, 2, 2, 2, 2, 2};
  size_t p = 0;
  for (int i = 0; i < 6; i++) {
    if (p + width[i] > S.size() || !IsDigit(S[p])) {
      if (i == 0) {
        return std::nullopt;
      }
      break;
    }
    int v = 0;
    for (int k = 0; k < width[i]; k++) {
      if (!IsDigit(S[p + k])) {
        return std::nullopt;
      }
      v = v * 10 + (S[p + k] - '0');
    }
    f[i] = v;
    p += width[i];
  }
  if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60) {
    return std::nullopt;
  }
  std::tm t{};
  t.tm_year = f[0] - 1900;
  t.tm_mon = f[1] - 1;
  t.tm_mday = f[2];
  t.tm_hour = f[3];
  t.tm_min = f[4];
  t.tm_sec = f[5];
  std::time_t utc = timegm(&t);
  if (p < S.size() && (S[p] == '+' || S[p] == '-')) {
    const int sign = S[p] == '+' ? 1 : -1;
    int hh = 0, mm = 0;
    if (p + 3 <= S.size() && IsDigit(S[p + 1]) && IsDigit(S[p + 2])) {
      hh = (S[p + 1] - '0') * 10 + (S[p + 2] - '0');
      size_t q = p + 3;
      if (q < S.size() && S[q] == '\'') {
        q++;
      }
      if (q + 2 <= S.size() && IsDigit(S[q]) && IsDigit(S[q + 1])) {
        mm = (S[q] - '0') * 10 + (S[q + 1] - '0');
      }
    }
    utc -= sign * (hh * 3600 + mm * 60);
  }
  return utc;
}

// The indirect object around a position: from the "obj" keyword of its header to its "endobj".
// Positions are asked in increasing order, so both searches move forward only and the whole file
// is scanned once however many signatures it holds.
class TObjectFinder {
 public:
  explicit TObjectFinder(std::string_view Pdf) : FPdf(Pdf) {}
  std::pair<size_t, size_t> Around(size_t Pos) {
    while (FNextObj != npos && FNextObj < Pos) {
      if (FNextObj < 3 || FPdf.compare(FNextObj - 3, 3, "end") != 0) {
        FBegin = FNextObj;
      }
      FNextObj = Find(FPdf, "obj", FNextObj + 3);
    }
    if (FEnd == npos || FEnd < Pos) {
      FEnd = Find(FPdf, "endobj", Pos);
      if (FEnd == npos) {
        FEnd = FPdf.size();
      }
    }
    return {FBegin, FEnd};
  }

 private:
  std::string_view FPdf;
  size_t FNextObj = Find(FPdf, "obj");
  size_t FBegin = 0;
  size_t FEnd = npos;
};

// A signature dictionary holds a few keys around its /Contents: /M is looked for this far.
constexpr size_t kDictionaryWindow = 1 << 20;
// More signatures than this in one file is not a real document.
constexpr size_t kMaxSignatures = 500;

// Whether the dictionary in [Begin, End) is a document time-stamp: /SubFilter /ETSI.RFC3161
// (ISO 32000-2 §12.8.5), whose /Contents is an RFC 3161 token over the byte range.
bool DocumentTimeStampIn(std::string_view Pdf, size_t Begin, size_t End) {
  std::string_view obj = Pdf.substr(Begin, std::min(End - Begin, kDictionaryWindow));
  constexpr std::string_view kName = "/ETSI.RFC3161";
  for (size_t k = Find(obj, "/SubFilter"); k != npos; k = Find(obj, "/SubFilter", k + 10)) {
    size_t p = k + 10;
    while (p < obj.size() && IsWhite(obj[p])) {
      p++;
    }
    const size_t after = p + kName.size();
    if (obj.substr(p, kName.size()) == kName &&
        (after == obj.size() || IsWhite(obj[after]) || obj[after] == '/' || obj[after] == '>')) {
      return true;
    }
  }
  return false;
}

// The /M of the dictionary in [Begin, End): a literal string after the key.
std::optional<std::time_t> SigningTimeIn(std::string_view Pdf, size_t Begin, size_t End) {
  std::string_view obj = Pdf.substr(Begin, std::min(End - Begin, kDictionaryWindow));
  for (size_t k = Find(obj, "/M"); k != npos; k = Find(obj, "/M", k + 2)) {
    size_t p = k + 2;
    if (p < obj.size() && !IsWhite(obj[p]) && obj[p] != '(') {
      continue;  // a longer name (/MDP, ...)
    }
    while (p < obj.size() && IsWhite(obj[p])) {
      p++;
    }
    if (p < obj.size() && obj[p] == '(') {
      size_t close = obj.find(')', p);
      if (close != npos) {
        return PdfDate(obj.substr(p + 1, close - p - 1));
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

TPdfSignature FirstSignature(std::string_view Pdf) {
  size_t key = Find(Pdf, "/ByteRange");
  if (key == npos) {
    BadRange();
  }
  size_t lineEnd = Pdf.find_first_of("\r\n", key);
  if (lineEnd == npos) {
    lineEnd = Pdf.size();
  }
  const size_t window = std::min(lineEnd, key + 41);
  size_t open = Pdf.substr(0, window).find('[', key);
  if (open == npos) {
    BadRange();
  }
  size_t p = open + 1;
  if (p < Pdf.size() && Pdf[p] == ' ') {
    p++;
  }
  if (p >= Pdf.size() || Pdf[p] != '0') {
    Fail("Incorrect PDF format");
  }
  p++;
  TPdfSignature s;
  for (int i = 1; i <= 3; i++) {
    if (p >= lineEnd || Pdf[p] != ' ') {
      BadRange();
    }
    p++;
    if (!Number(Pdf, p, s.ByteRange[i]) || p > lineEnd) {
      BadRange();
    }
  }
  if (p >= lineEnd || Pdf[p] != ']') {
    BadRange();
  }
  if (s.ByteRange[2] > Pdf.size() || s.ByteRange[3] > Pdf.size() - s.ByteRange[2]) {
    BadHashRange();
  }
  // The component reads [0 a b c]: the array's four numbers are 0, a, b, c.
  s.Cms = ContentsOf(Pdf, s.ByteRange);
  s.CoversWholeFile = s.ByteRange[2] + s.ByteRange[3] == Pdf.size();
  auto [begin, end] = TObjectFinder(Pdf).Around(key);
  s.SigningTime = SigningTimeIn(Pdf, begin, end);
  return s;
}

std::vector<TPdfSignature> FindSignatures(std::string_view Pdf) {
  std::vector<TPdfSignature> out;
  std::vector<size_t> objects;  // the object each signature's /ByteRange stands in
  TObjectFinder finder(Pdf);
  for (size_t key = Find(Pdf, "/ByteRange"); key != npos; key = Find(Pdf, "/ByteRange", key + 1)) {
    size_t p = key + 10;
    if (p < Pdf.size() && !IsWhite(Pdf[p]) && Pdf[p] != '[') {
      continue;  // a longer name
    }
    while (p < Pdf.size() && IsWhite(Pdf[p])) {
      p++;
    }
    if (p >= Pdf.size() || Pdf[p] != '[') {
      BadRange();
    }
    p++;
    TPdfSignature s;
    for (uint64_t& v : s.ByteRange) {
      while (p < Pdf.size() && IsWhite(Pdf[p])) {
        p++;
      }
      if (!Number(Pdf, p, v)) {
        BadRange();
      }
    }
    while (p < Pdf.size() && IsWhite(Pdf[p])) {
      p++;
    }
    if (p >= Pdf.size() || Pdf[p] != ']') {
      BadRange();
    }
    auto [begin, end] = finder.Around(key);
    bool again = false;
    for (size_t i = 0; i < out.size(); i++) {
      if (out[i].ByteRange == s.ByteRange) {
        again = true;  // the dictionary written again by a later revision
      } else if (objects[i] == begin) {
        Fail("Several /ByteRange keys in the signature dictionary at offset " +
             std::to_string(begin));
      }
    }
    if (again) {
      continue;
    }
    if (out.size() == kMaxSignatures) {
      Fail("More than " + std::to_string(kMaxSignatures) + " signatures in the PDF file");
    }
    s.Cms = ContentsOf(Pdf, s.ByteRange);
    // The range must leave out exactly this dictionary's /Contents value.
    size_t q = s.ByteRange[1];
    while (q > 0 && IsWhite(Pdf[q - 1])) {
      q--;
    }
    if (q < 9 || Pdf.compare(q - 9, 9, "/Contents") != 0) {
      Fail("The byte range of the signature at offset " + std::to_string(key) +
           " does not leave out its /Contents");
    }
    s.CoversWholeFile = s.ByteRange[2] + s.ByteRange[3] == Pdf.size();
    s.SigningTime = SigningTimeIn(Pdf, begin, end);
    s.DocumentTimeStamp = DocumentTimeStampIn(Pdf, begin, end);
    out.push_back(std::move(s));
    objects.push_back(begin);
  }
  if (out.empty()) {
    Fail("No signature in the PDF file");
  }
  std::sort(out.begin(), out.end(), [](const TPdfSignature& A, const TPdfSignature& B) {
    return A.ByteRange[1] < B.ByteRange[1];
  });
  return out;
}

}  // namespace kelm::pdf
