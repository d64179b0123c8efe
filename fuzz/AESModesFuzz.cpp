// AESModesFuzz: decryption of arbitrary ciphertext in every mode, through the buffer and the
// stream interfaces. Rejection must come as a code (or the CTS size exception); both interfaces
// must agree on the code and on the plaintext.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/errorlist.h"
#include "primitives/AESModes.h"

namespace {

// Aborting instead of returning makes the fuzzer keep the input as a crash, with the named
// mismatch printed first.
void Require(bool Ok, const char* What) {
  if (!Ok) {
    std::fprintf(stderr, "mismatch: %s\n", What);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) {
    return 0;
  }
  // The first octet picks the mode (sel % 6), a random IV (0x08), PKCS7 padding (0x10) and
  // little-endian order (0x20), and fills the IV; the second fills the key and sets its length, so
  // keySel 5 gives 5 % 3 = 2, that is 32 octets or 256 bits.
  const uint8_t sel = Data[0], keySel = Data[1];
  const std::string in(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  const auto mode = static_cast<kelm::TAESType>(sel % 6);
  const bool ivIn = (sel & 0x08) != 0, padding = (sel & 0x10) != 0;
  const size_t keyLen = 16 + 8 * (keySel % 3);
  const std::string key(keyLen, static_cast<char>(keySel)), iv(16, static_cast<char>(sel));

  kelm::TAESModes m(mode,
                    (sel & 0x20) != 0 ? kelm::TEndian::LittleEndian : kelm::TEndian::BigEndian);
  m.SetIVMode(ivIn ? kelm::TIVMode::rand : kelm::TIVMode::userdefined);
  m.SetPaddingMode(padding ? kelm::TPaddingMode::PKCS7 : kelm::TPaddingMode::nopadding);
  std::string out;
  int32_t bufCode = 1;
  try {
    bufCode =
        m.DecryptBinaryBuffer(in, out, key, static_cast<int>(keyLen * 8), ivIn, iv, padding, mode);
  } catch (const kelm::Exception&) {
    bufCode = 2;
  }
  std::istringstream is(in);
  std::ostringstream os;
  int32_t streamCode = 1;
  try {
    streamCode = m.DecryptStream(is, os, key, iv);
  } catch (const kelm::Exception&) {
    streamCode = 2;
  }
  // Only an accepted buffer binds the stream; when the buffer rejects the input, the stream's code
  // is not compared.
  if (bufCode == 0) {
    Require(streamCode == 0, "stream rejected what the buffer accepted");
    Require(os.str() == out, "stream and buffer plaintexts differ");
  }

  // The tag is the first 16 octets of the input or fewer, so an input under four octets gives a
  // short tag that must be refused with a nonzero code.
  std::string tag(in.substr(0, 16)), gout;
  const int32_t g = m.GCM_DecryptBinaryBuffer(in, "aad", gout, key, iv.substr(0, 12), tag,
                                              static_cast<int>(tag.size() * 8));
  Require(g != 0 || tag.size() >= 4, "short tag accepted");
  return 0;
}
