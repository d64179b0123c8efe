// PdfTestKit: small PDFs written by hand for the PDF tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelm::test {

// A PDF of the objects given (each "<n> 0 obj ... endobj\n"), numbered below Size, with a classic
// cross-reference table (absent numbers free) and a trailer of Size and /Root 1 0 R.
inline std::string PdfWithTable(const std::string& Objects, uint64_t Size) {
  std::string pdf = "%PDF-1.4\n" + Objects;
  std::string table = "xref\n0 " + std::to_string(Size) + "\n0000000000 65535 f\r\n";
  for (uint64_t n = 1; n < Size; ++n) {
    std::string header = "\n";
    header += std::to_string(n) + " 0 obj";
    size_t at = pdf.find(header);
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu %s\r\n", at == std::string::npos ? 0 : at + 1,
                  at == std::string::npos ? "00000 f" : "00000 n");
    table += entry;
  }
  return pdf + table + "trailer\n<< /Size " + std::to_string(Size) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(pdf.size()) + "\n%%EOF\n";
}

}  // namespace kelm::test
