// Two modular exponentiations at once with AVX-512 IFMA, of 1024-bit moduli (RSA-2048's CRT halves)
// or 1536-bit ones (RSA-3072's), compiled with -mavx512f -mavx512ifma and called only after the
// dispatcher has seen the feature. Numbers are held as 20 or 30 limbs of 52 bits in three or four
// 8-lane vectors; multiplication is Gueron and Krasnov's almost Montgomery multiplication (AMM,
// R = 2^(52 limbs), results below 2N since 4N < R), and the two independent exponentiations of an
// RSA-CRT private operation are interleaved so that one hides the other's latency.
//
// Secret: the bases, the exponents and the moduli (RSA primes). Every step runs the same
// instructions and memory accesses whatever their values: fixed 5-bit windows, the table read by
// a full masked scan, normalisation and the final subtraction without branches.
// GCC 12 reports its own _mm512_undefined_* placeholders inside the intrinsics as uninitialised
// (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#include "core/ConstantTime.h"
#include "pubkey/BaseCore_Kernel.h"

namespace kelm::mp::kernel {

namespace {

constexpr uint64_t kMask52 = (uint64_t(1) << 52) - 1;
constexpr int kWindow = 5;
constexpr int kEntries = 1 << kWindow;

// The shape of one size: Words 64-bit words of the modulus, Limbs 52-bit limbs, Vectors 8-lane
// vectors (the lanes past Limbs stay zero).
template <int Words>
struct TShape {
  static constexpr int kBits = 64 * Words;
  static constexpr int kLimbs = (kBits + 51) / 52;
  static constexpr int kVectors = (kLimbs + 7) / 8;
  static constexpr int kLanes = 8 * kVectors;
  struct alignas(64) TNum {
    uint64_t l[kLanes];
  };
  struct TCtx {
    TNum N;
    uint64_t K0;  // -N^-1 mod 2^52
  };
};

// Words 64-bit limbs <-> 52-bit limbs.
template <int Words>
void To52(typename TShape<Words>::TNum& out, const uint64_t* in) {
  std::memset(&out, 0, sizeof(out));
  for (int i = 0; i < TShape<Words>::kLimbs; ++i) {
    int bit = 52 * i;
    int w = bit / 64, s = bit % 64;
    uint64_t v = w < Words ? in[w] >> s : 0;
    if (s > 12 && w + 1 < Words) {
      v |= in[w + 1] << (64 - s);
    }
    out.l[i] = v & kMask52;
  }
}

template <int Words>
void From52(uint64_t* out, const typename TShape<Words>::TNum& in) {
  std::memset(out, 0, Words * sizeof(uint64_t));
  for (int i = 0; i < TShape<Words>::kLimbs; ++i) {
    int bit = 52 * i;
    int w = bit / 64, s = bit % 64;
    if (w < Words) {
      out[w] |= in.l[i] << s;
    }
    if (s > 12 && w + 1 < Words) {
      out[w + 1] |= in.l[i] >> (64 - s);
    }
  }
}

// r_x := a_x b_x 2^-(52 limbs) mod N_x (almost: below 2 N_x) for x = 0, 1; limbs of r normalised.
// A lane takes four products below 2^52 per step, so it stays below 2^60 over 30 steps.
template <int Words>
void AmmX2(typename TShape<Words>::TNum* r, const typename TShape<Words>::TNum* a,
           const typename TShape<Words>::TNum* b, const typename TShape<Words>::TCtx* ctx) {
  constexpr int V = TShape<Words>::kVectors;
  constexpr int L = TShape<Words>::kLimbs;
  __m512i acc[2][V], av[2][V], nv[2][V];
  const __m512i zero = _mm512_setzero_si512();
  for (int x = 0; x < 2; ++x) {
    for (int k = 0; k < V; ++k) {
      acc[x][k] = zero;
      av[x][k] = _mm512_load_si512(&a[x].l[8 * k]);
      nv[x][k] = _mm512_load_si512(&ctx[x].N.l[8 * k]);
    }
  }
  for (int i = 0; i < L; ++i) {
    for (int x = 0; x < 2; ++x) {
      const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b[x].l[i]));
      for (int k = 0; k < V; ++k) {
        acc[x][k] = _mm512_madd52lo_epu64(acc[x][k], av[x][k], bi);
      }
      const uint64_t t =
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(acc[x][0])));
      const uint64_t m = (t * ctx[x].K0) & kMask52;
      const __m512i mi = _mm512_set1_epi64(static_cast<long long>(m));
      for (int k = 0; k < V; ++k) {
        acc[x][k] = _mm512_madd52lo_epu64(acc[x][k], nv[x][k], mi);
      }
      // Lane 0 is now a multiple of 2^52: drop it, carrying its high bits into the next limb.
      const uint64_t carry = (t + ((m * ctx[x].N.l[0]) & kMask52)) >> 52;
      for (int k = 0; k + 1 < V; ++k) {
        acc[x][k] = _mm512_alignr_epi64(acc[x][k + 1], acc[x][k], 1);
      }
      acc[x][V - 1] = _mm512_alignr_epi64(zero, acc[x][V - 1], 1);
      acc[x][0] = _mm512_mask_add_epi64(acc[x][0], 1, acc[x][0],
                                        _mm512_set1_epi64(static_cast<long long>(carry)));
      for (int k = 0; k < V; ++k) {
        acc[x][k] = _mm512_madd52hi_epu64(acc[x][k], av[x][k], bi);
        acc[x][k] = _mm512_madd52hi_epu64(acc[x][k], nv[x][k], mi);
      }
    }
  }
  for (int x = 0; x < 2; ++x) {
    alignas(64) uint64_t buf[8 * V];
    for (int k = 0; k < V; ++k) {
      _mm512_store_si512(&buf[8 * k], acc[x][k]);
    }
    uint64_t c = 0;
    for (int j = 0; j < L; ++j) {
      uint64_t v = buf[j] + c;
      r[x].l[j] = v & kMask52;
      c = v >> 52;
    }
    for (int j = L; j < 8 * V; ++j) {
      r[x].l[j] = 0;
    }
  }
}

// out := entry Index of the table (all entries read).
template <int Words>
void Select(typename TShape<Words>::TNum& out, const typename TShape<Words>::TNum* table,
            uint64_t Index) {
  constexpr int V = TShape<Words>::kVectors;
  __m512i v[V];
  for (int k = 0; k < V; ++k) {
    v[k] = _mm512_setzero_si512();
  }
  const __m512i idx = _mm512_set1_epi64(static_cast<long long>(Index));
  for (int i = 0; i < kEntries; ++i) {
    __mmask8 hit = _mm512_cmpeq_epi64_mask(idx, _mm512_set1_epi64(i));
    for (int k = 0; k < V; ++k) {
      v[k] = _mm512_mask_mov_epi64(v[k], hit, _mm512_load_si512(&table[i].l[8 * k]));
    }
  }
  for (int k = 0; k < V; ++k) {
    _mm512_store_si512(&out.l[8 * k], v[k]);
  }
}

template <int Words>
uint64_t Window(const uint64_t* e, int pos) {
  uint64_t v = 0;
  for (int k = 0; k < kWindow; ++k) {
    int p = pos + k;
    if (p < 64 * Words) {
      v |= ((e[p / 64] >> (p % 64)) & 1) << k;
    }
  }
  return v;
}

template <int Words>
void DualPowCT(uint64_t* r[2], const uint64_t* const a[2], const uint64_t* const e[2],
               const uint64_t* const N[2], const uint64_t* const RR[2]) {
  using TNum = typename TShape<Words>::TNum;
  using TCtx = typename TShape<Words>::TCtx;
  TCtx ctx[2];
  TNum base[2], rr[2], one[2], acc[2], sel[2];
  alignas(64) static thread_local TNum table[2][kEntries];
  for (int x = 0; x < 2; ++x) {
    To52<Words>(ctx[x].N, N[x]);
    uint64_t inv = N[x][0];
    for (int i = 0; i < 5; ++i) {
      inv *= 2 - N[x][0] * inv;
    }
    ctx[x].K0 = (0 - inv) & kMask52;
    To52<Words>(base[x], a[x]);
    To52<Words>(rr[x], RR[x]);
    std::memset(&one[x], 0, sizeof(TNum));
    one[x].l[0] = 1;
  }
  // Montgomery forms (R = 2^(52 limbs)): T[0] = R mod N, T[1] = a R mod N, T[i] = T[i-1] T[1].
  TNum t0[2], t1[2];
  AmmX2<Words>(t0, rr, one, ctx);
  AmmX2<Words>(t1, base, rr, ctx);
  for (int x = 0; x < 2; ++x) {
    table[x][0] = t0[x];
    table[x][1] = t1[x];
  }
  for (int i = 2; i < kEntries; ++i) {
    TNum prev[2] = {table[0][i - 1], table[1][i - 1]}, out[2];
    AmmX2<Words>(out, prev, t1, ctx);
    table[0][i] = out[0];
    table[1][i] = out[1];
  }
  const int windows = (64 * Words + kWindow - 1) / kWindow;
  for (int x = 0; x < 2; ++x) {
    Select<Words>(acc[x], table[x], Window<Words>(e[x], (windows - 1) * kWindow));
  }
  for (int w = windows - 2; w >= 0; --w) {
    for (int s = 0; s < kWindow; ++s) {
      AmmX2<Words>(acc, acc, acc, ctx);
    }
    for (int x = 0; x < 2; ++x) {
      Select<Words>(sel[x], table[x], Window<Words>(e[x], w * kWindow));
    }
    AmmX2<Words>(acc, acc, sel, ctx);
  }
  TNum res[2];
  AmmX2<Words>(res, acc, one, ctx);
  for (int x = 0; x < 2; ++x) {
    // res <= N: one subtraction (kept only without a borrow) makes it canonical.
    uint64_t plain[Words], diff[Words];
    From52<Words>(plain, res[x]);
    unsigned __int128 borrow = 0;
    for (int i = 0; i < Words; ++i) {
      unsigned __int128 d = (unsigned __int128)plain[i] - N[x][i] - (uint64_t)borrow;
      diff[i] = static_cast<uint64_t>(d);
      borrow = (d >> 64) & 1;
    }
    uint64_t keep = CtValueBarrier((uint64_t)borrow - 1);
    for (int i = 0; i < Words; ++i) {
      r[x][i] = (diff[i] & keep) | (plain[i] & ~keep);
    }
    SecureWipe(plain, sizeof(plain));
    SecureWipe(diff, sizeof(diff));
  }
  SecureWipe(table, sizeof(table));
  SecureWipe(acc, sizeof(acc));
  SecureWipe(sel, sizeof(sel));
  SecureWipe(base, sizeof(base));
  SecureWipe(t1, sizeof(t1));
  SecureWipe(res, sizeof(res));
}

}  // namespace

void DualPowCT1024Ifma(uint64_t* r[2], const uint64_t* const a[2], const uint64_t* const e[2],
                       const uint64_t* const N[2], const uint64_t* const RR[2]) {
  DualPowCT<16>(r, a, e, N, RR);
}

void DualPowCT1536Ifma(uint64_t* r[2], const uint64_t* const a[2], const uint64_t* const e[2],
                       const uint64_t* const N[2], const uint64_t* const RR[2]) {
  DualPowCT<24>(r, a, e, N, RR);
}

}  // namespace kelm::mp::kernel
