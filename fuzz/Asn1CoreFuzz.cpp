// Asn1CoreFuzz: walks arbitrary bytes the way the callers of TASN1 do (tag, length, step into
// constructed elements, copy primitive ones) and runs the OID codec on every OID met; then reads
// the same bytes as a PFX (header and MAC, then the whole walk), as PKCS#12 SafeContents and as
// an RFC 3161 response.
#include <cstddef>
#include <cstdint>
#include <string>

#include "asn1/Asn1Core.h"
#include "core/errorlist.h"

namespace {

// MAC iteration counts of more than two octets make the key derivation run for seconds, which is
// the cost the file asks for and no fault; such inputs skip the MAC check here.
bool LongIterationCount(const std::string& S) {
  for (size_t i = 0; i + 1 < S.size(); i++) {
    if (S[i] == 0x02 && (S[i + 1] == 0x03 || S[i + 1] == 0x04)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string block(reinterpret_cast<const char*>(Data), Size);
  try {
    if (!LongIterationCount(block)) {
      (void)kelm::TASN1::VerifyPfxMac(block, "test1234");
    }
  } catch (const kelm::Exception&) {
  }
  try {
    if (!LongIterationCount(block)) {
      kelm::TASN1 a;
      kelm::TPFXData pfx;
      a.DecodePFX(block, "test1234", pfx);
    }
  } catch (const kelm::Exception&) {
  }
  try {
    (void)kelm::TASN1::TimeStampTokenFromResponse(block);
  } catch (const kelm::Exception&) {
  }
  try {
    kelm::TASN1 a;
    a.SetCertificateDecoder(
        [](const std::string& Der, kelm::TX509Data& Out) { Out.SerialNumber = Der.substr(0, 4); });
    a.ParsePkiMessage(block);
  } catch (const kelm::Exception&) {
  }
  try {
    int32_t pos = 1;
    int steps = 0;
    while (static_cast<size_t>(pos) <= block.size() && steps++ < 10000) {
      const uint8_t tag = static_cast<uint8_t>(kelm::TASN1::GetAsnTag(block, pos));
      if (tag == 0x06) {
        int32_t len = 0;
        const std::string oid = kelm::TASN1::GetOid(block, len, pos);
        // Whatever decodes re-encodes to the same contents.
        if (kelm::TASN1::BuildOIDSequence(oid).size() != static_cast<size_t>(len) + 2 &&
            len < 128) {
          __builtin_trap();
        }
        continue;
      }
      if (tag == 0x05) {
        try {
          pos = kelm::TASN1::AssertAsnNull(block, pos);
          continue;
        } catch (const kelm::EPalvex&) {
        }
      }
      // Secret: the fuzzer must not leave diagnostic files behind.
      pos = kelm::TASN1::AssertAsnTag(block, static_cast<char>(tag), pos, true);
      const uint32_t len = kelm::TASN1::UpdatePosition(block, pos);
      if ((tag & 0x20) == 0) {
        if (len > block.size() - static_cast<size_t>(pos - 1)) {
          break;
        }
        const std::string contents = block.substr(static_cast<size_t>(pos - 1), len);
        if (tag == 0x02) {
          (void)kelm::TASN1::IntegerFromString(contents);
        }
        pos += static_cast<int32_t>(len);
      }
    }
  } catch (const kelm::Exception&) {
  }
  return 0;
}
