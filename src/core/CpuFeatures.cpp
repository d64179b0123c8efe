/*
 * Detects the CPU's instruction-set extensions once, from CPUID and the register state the OS has
 * enabled, and drops any that KELM_CPU_DISABLE names. The result is kept in a constant set at
 * static initialisation. Every query ANDs that constant with a runtime limit that tests may
 * narrow, so a limit can hide a feature but never add one the CPU lacks. The name table supplies
 * both the spellings KELM_CPU_DISABLE accepts and the order in which CpuFeatureNames() lists
 * features.
 */
#include "core/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kelm {

namespace {

struct TFeatureName {
  TCpuFeature Feature;
  const char* Name;
};

// Each entry pairs a feature with the name used to parse KELM_CPU_DISABLE and to list enabled
// features, in this order.
const TFeatureName kNames[] = {
    {TCpuFeature::SSSE3, "ssse3"},
    {TCpuFeature::SSE41, "sse4.1"},
    {TCpuFeature::AVX2, "avx2"},
    {TCpuFeature::BMI2, "bmi2"},
    {TCpuFeature::ADX, "adx"},
    {TCpuFeature::SHANI, "sha"},
    {TCpuFeature::AESNI, "aes"},
    {TCpuFeature::PCLMUL, "pclmul"},
    {TCpuFeature::AVX512IFMA, "avx512ifma"},
};

uint32_t Bit(TCpuFeature f) {
  return static_cast<uint32_t>(f);
}

uint32_t Detect() {
  uint32_t mask = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  // Without leaf 1 no bit can be read, so no feature is reported.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
    return 0;
  }
  if (c & (1u << 9))
    mask |= Bit(TCpuFeature::SSSE3);
  if (c & (1u << 19))
    mask |= Bit(TCpuFeature::SSE41);
  if (c & (1u << 25))
    mask |= Bit(TCpuFeature::AESNI);
  if (c & (1u << 1))
    mask |= Bit(TCpuFeature::PCLMUL);
  // AVX state must be enabled by the OS (OSXSAVE and XCR0 bits 1 and 2), not only present.
  bool osAvx = false, osAvx512 = false;
  if ((c & (1u << 27)) && (c & (1u << 28))) {
    uint32_t xcr0lo, xcr0hi;
    __asm__("xgetbv" : "=a"(xcr0lo), "=d"(xcr0hi) : "c"(0));
    osAvx = (xcr0lo & 6u) == 6u;
    // Opmask and both halves of the ZMM registers (XCR0 bits 5 to 7).
    osAvx512 = (xcr0lo & 0xE6u) == 0xE6u;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
    if (osAvx && (b & (1u << 5)))
      mask |= Bit(TCpuFeature::AVX2);
    if (b & (1u << 8))
      mask |= Bit(TCpuFeature::BMI2);
    if (b & (1u << 19))
      mask |= Bit(TCpuFeature::ADX);
    if (b & (1u << 29))
      mask |= Bit(TCpuFeature::SHANI);
    // IFMA is reported only with AVX512F also present and the ZMM state saved by the OS.
    if (osAvx512 && (b & (1u << 16)) && (b & (1u << 21)))
      mask |= Bit(TCpuFeature::AVX512IFMA);
  }
#endif
  return mask;
}

uint32_t Disabled() {
  const char* env = std::getenv("KELM_CPU_DISABLE");
  if (env == nullptr) {
    return 0;
  }
  std::string list = env;
  // "all" clears every bit, including bits beyond the known features.
  if (list == "all") {
    return ~0u;
  }
  uint32_t off = 0;
  size_t start = 0;
  // Using <= lets the item after the last comma be read; after it start becomes size()+1 and the
  // loop ends. Empty or unknown items match no name and are ignored: "avx2,sha" gives off = 4 | 32
  // = 36.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) {
      end = list.size();
    }
    std::string item = list.substr(start, end - start);
    for (const TFeatureName& n : kNames) {
      if (item == n.Name) {
        off |= Bit(n.Feature);
      }
    }
    start = end + 1;
  }
  return off;
}

// Evaluated once at static initialisation, so later changes to KELM_CPU_DISABLE have no effect.
const uint32_t kAvailable = Detect() & ~Disabled();
// All bits are set until a test narrows them, so the mask starts as exactly kAvailable; relaxed
// ordering suffices for this single value.
std::atomic<uint32_t> gLimit{~0u};

}  // namespace

uint32_t CpuFeatureMask() {
  return kAvailable & gLimit.load(std::memory_order_relaxed);
}

bool CpuHas(TCpuFeature Feature) {
  return (CpuFeatureMask() & Bit(Feature)) != 0;
}

std::string CpuFeatureNames() {
  std::string result;
  for (const TFeatureName& n : kNames) {
    if (CpuHas(n.Feature)) {
      if (!result.empty()) {
        result += ',';
      }
      result += n.Name;
    }
  }
  return result;
}

// The new limit replaces the old one instead of combining with it, so ~0u restores every available
// feature.
void SetCpuFeatureLimit(uint32_t Allowed) {
  gLimit.store(Allowed, std::memory_order_relaxed);
}

}  // namespace kelm
