/*
 * Supplies the P-384 domain parameters to the generic curve code and builds the TECDSAp384 engine
 * on them. Values take six 64-bit limbs, both moduli use the generic TMontField, and B, Gx and Gy
 * are converted to Montgomery form at compile time by ToMontConst; Ops() wraps TP384 in the one
 * operations table every TECDSAp384 shares.
 */
#include "pubkey/ECDSAp384.h"

namespace kelm {
namespace {

// FIPS 186-4 §D.1.2 domain parameters.
struct TP384 {
  static constexpr size_t N = 6;
  static constexpr size_t Bytes = 48;
  static constexpr size_t Bits = 384;
  static constexpr ecc::TModulus<N> P = ecc::MakeModulus<N>(
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFF"
      "FFFF");
  static constexpr ecc::TModulus<N> Order = ecc::MakeModulus<N>(
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC5"
      "2973");
  using Fn = ecc::TMontField<N, Order>;
  using Fp = ecc::TMontField<N, P>;
  // ToMontConst is given P.M, so B, Gx and Gy are field elements modulo the prime P, not modulo
  // Order.
  static constexpr ecc::TLimbs<N> B =
      ecc::ToMontConst(ecc::HexToLimbs<N>("B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F"
                                          "5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF"),
                       P.M);
  static constexpr ecc::TLimbs<N> Gx =
      ecc::ToMontConst(ecc::HexToLimbs<N>("AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E0"
                                          "82542A385502F25DBF55296C3A545E3872760AB7"),
                       P.M);
  static constexpr ecc::TLimbs<N> Gy =
      ecc::ToMontConst(ecc::HexToLimbs<N>("3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113"
                                          "B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F"),
                       P.M);
};

const ecc::TCurveOps& Ops() {
  // One TCurveImpl, created on the first call and shared by every TECDSAp384.
  static const ecc::TCurveImpl<TP384> ops;
  return ops;
}

}  // namespace

TECDSAp384::TECDSAp384() : TECDSAEngine(Ops(), 384, "TECDSAp384") {}

}  // namespace kelm
