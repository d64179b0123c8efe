// extend-pdf LEVEL IN OUT TSA_URL [ROOT.der ...]: a test-only driver of ExtendPdfFile, for the
// timings of scripts/bench-extend.sh until the command line offers it. LEVEL: b-t, b-lt, b-lta.
// Exit 0 when done, 1 with "extend-pdf: <message>" when it failed, 2 on a usage error.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "ades/PAdESExtend.h"

int main(int argc, char** argv) {
  using kelm::TExtendLevel;
  if (argc < 5) {
    std::cerr << "usage: extend-pdf b-t|b-lt|b-lta IN OUT TSA_URL [ROOT.der ...]\n";
    return 2;
  }
  const std::string level = argv[1];
  kelm::TExtendRequest request;
  request.Level = level == "b-t"    ? TExtendLevel::bT
                  : level == "b-lt" ? TExtendLevel::bLT
                                    : TExtendLevel::bLTA;
  request.TsaUrl = argv[4];
  for (int i = 5; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    request.Roots.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
  }
  try {
    kelm::ExtendPdfFile(argv[2], argv[3], request);
  } catch (const std::exception& e) {
    std::cerr << "extend-pdf: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
