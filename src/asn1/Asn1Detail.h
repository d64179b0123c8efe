// Asn1Detail: the reading helpers that the units of TASN1 share (Asn1Core, Asn1KeyFiles,
// Asn1PfxMac, Asn1Pfx, Asn1TimeStamp). Internal to the asn1 library. The readers throw EPalvex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "asn1/Asn1Core.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/errorlist.h"

namespace kelm::asn1_detail {

// Wipes a string holding key material when the scope ends, however it ends.
class TWipeOnExit {
 public:
  explicit TWipeOnExit(std::string& S) : FS(S) {}
  ~TWipeOnExit() { SecureWipe(FS); }
  TWipeOnExit(const TWipeOnExit&) = delete;
  TWipeOnExit& operator=(const TWipeOnExit&) = delete;

 private:
  std::string& FS;
};

// The DER behind key text in any of its forms; false when no form fits or the text does not
// decode.
bool DecodeKeyText(const std::string& KeyStr, std::string& Der);

// Throws the AssertAsnTag failure.
[[noreturn]] void TagMismatch();

// The next element, which must carry Tag; a different tag is the AssertAsnTag failure (without
// the diagnostic file: these structures hold key material).
TDerElement ExpectTag(TDerReader& R, uint8_t Tag);

// The outer SEQUENCE, whose length must cover the data exactly.
TDerReader EnterWhole(const std::string& Der, const char* SizeMessage);

// Runs Body and names the structure in the reader's generic failures.
template <typename F>
auto NameFailures(const char* Structure, F&& Body) -> decltype(Body()) {
  try {
    return Body();
  } catch (const EPalvex& e) {
    const std::string what = e.what();
    if (what.rfind("Malformed DER: ", 0) == 0) {
      throw EPalvex(std::string(Structure) + ": malformed " + what.substr(15));
    }
    throw;
  }
}

// CBC decryption with 8-octet blocks and the padding of RFC 8018 §6.1.1 removed. Throws EPalvex
// -1830 when the padding is wrong (a wrong password when the file carries no MAC).
template <typename TCipher>
std::string LegacyCbcDecrypt(const TCipher& Cipher, const std::string& IV, std::string_view Data) {
  constexpr size_t kBlock = TCipher::kBlockSize;
  if (Data.empty() || Data.size() % kBlock != 0 || IV.size() != kBlock) {
    throw EPalvex(-1830);
  }
  std::string out(Data.size(), '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(Data.data());
  auto* plain = reinterpret_cast<uint8_t*>(out.data());
  const auto* chain = reinterpret_cast<const uint8_t*>(IV.data());
  for (size_t i = 0; i < Data.size(); i += kBlock) {
    Cipher.DecryptBlock(in + i, plain + i);
    for (size_t k = 0; k < kBlock; k++) {
      plain[i + k] ^= chain[k];
    }
    chain = in + i;
  }
  // The padding check does not branch on each octet: a mismatch anywhere fails once.
  const uint8_t pad = plain[out.size() - 1];
  uint64_t bad = CtMaskZero(pad) | ~CtMaskLess(pad, kBlock + 1);
  for (size_t k = 1; k <= kBlock; k++) {
    const uint64_t inPad = CtMaskLess(k - 1, pad);
    bad |= inPad & CtMaskNonZero(plain[out.size() - k] ^ pad);
  }
  if (bad != 0) {
    SecureWipe(out);
    throw EPalvex(-1830);
  }
  out.resize(out.size() - pad);
  return out;
}

// The offending octet of a PFX message as two upper-case hexadecimal digits.
inline std::string OctetHex(std::string_view S, size_t At = 0) {
  return At < S.size() ? UpperHex(S.substr(At, 1)) : std::string();
}

// The parts of a PFX that its MAC and its walk read.
struct TPfxParts {
  std::string_view AuthSafeContents;   // ContentInfo contents: id-data, [0] { OCTET STRING }
  std::string_view AuthenticatedSafe;  // the octets the MAC covers
  std::string_view MacData;            // MacData contents; empty when absent
  bool HasMac = false;
};

// RFC 7292 §4: PFX ::= SEQUENCE { version INTEGER {v3(3)}, authSafe ContentInfo, macData MacData
// OPTIONAL }. BER indefinite lengths are followed.
TPfxParts ParsePfxHeader(std::string_view PfxDer);

// MacData ::= SEQUENCE { mac DigestInfo, macSalt OCTET STRING, iterations INTEGER DEFAULT 1 }
// (RFC 7292 §4), verified over the AuthenticatedSafe octets.
void CheckPfxMac(const TPfxParts& Parts, const std::string& Password, TPFXData& Pfx);

}  // namespace kelm::asn1_detail
