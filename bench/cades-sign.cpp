// kelm-cades-sign: the signers as a command, for the whole-command timings of
// scripts/bench-cades.sh and scripts/bench-pades.sh.
//   kelm-cades-sign detached|enveloping|pades CERT KEY.pem IN OUT
// CERT is a PEM certificate, KEY.pem its private key (not encrypted).
#include <cstdio>
#include <string>

#include "ades/CAdESObj.h"
#include "ades/PAdESObj.h"
#include "core/errorlist.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s detached|enveloping|pades CERT KEY.pem IN OUT\n", argv[0]);
    return 2;
  }
  try {
    std::string mode = argv[1];
    if (mode == "pades") {
      kelm::TPAdES signer;
      signer.SetKeyFilePath(argv[3]);
      signer.SetCertFilePath(argv[2]);
      signer.GenerateSignature(argv[4], argv[5]);
    } else {
      kelm::TCAdES signer;
      signer.SetKeyFilePath(argv[3]);
      signer.SetCertFilePath(argv[2]);
      signer.SetPackaging(mode == "enveloping" ? kelm::TPackaging::enveloping
                                               : kelm::TPackaging::detached);
      signer.GenerateSignature(argv[4], argv[5], "");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
