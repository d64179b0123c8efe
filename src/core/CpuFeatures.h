// CpuFeatures: the one place that knows which instruction-set extensions this CPU offers.
//
// Detection runs once. The environment variable KELM_CPU_DISABLE (a comma-separated list of
// feature names, or "all") turns features off; only tests and benchmarks set it, so that every
// path runs on one machine. Each algorithm asks CpuHas() at its single dispatch point and falls
// through to its portable code.
#pragma once

#include <cstdint>
#include <string>

namespace kelm {

enum class TCpuFeature : uint32_t {
  SSSE3 = 1u << 0,
  SSE41 = 1u << 1,
  AVX2 = 1u << 2,
  BMI2 = 1u << 3,
  ADX = 1u << 4,
  SHANI = 1u << 5,
  AESNI = 1u << 6,
  PCLMUL = 1u << 7,
  AVX512IFMA = 1u << 8,  // with AVX512F and the OS saving the ZMM state
};

// Features detected and not disabled.
bool CpuHas(TCpuFeature Feature);
uint32_t CpuFeatureMask();
// Names of the enabled features, e.g. "ssse3,sse4.1,avx2,sha,aes,pclmul".
std::string CpuFeatureNames();

// Tests only: restricts the features in use to Allowed & detected (all bits set restores them).
void SetCpuFeatureLimit(uint32_t Allowed);

}  // namespace kelm
