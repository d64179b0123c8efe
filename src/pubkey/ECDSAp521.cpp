/*
 * Supplies the P-521 domain parameters to the generic curve code and builds the TECDSAp521 engine
 * on them. Values take nine 64-bit limbs; the order uses the generic Montgomery field and the
 * prime a dedicated field type, so B, Gx and Gy stay plain values, and Ops() wraps TP521 in the
 * one table every TECDSAp521 shares.
 */
#include "pubkey/ECDSAp521.h"

namespace kelm {
namespace {

// FIPS 186-4 §D.1.2 domain parameters.
struct TP521 {
  // Nine limbs hold 576 bits, the smallest multiple of 64 above 521; Bytes is 66 because 521 bits
  // round up to 66 bytes.
  static constexpr size_t N = 9;
  static constexpr size_t Bytes = 66;
  static constexpr size_t Bits = 521;
  static constexpr ecc::TModulus<N> P = ecc::MakeModulus<N>(
      "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  static constexpr ecc::TModulus<N> Order = ecc::MakeModulus<N>(
      "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F"
      "709A5D03BB5C9B8899C47AEBB6FB71E91386409");
  // p = 2^521 - 1 gets its own reduction; B, Gx and Gy are plain values for it.
  using Fn = ecc::TMontField<N, Order>;
  using Fp = ecc::TMersenne521Field<P>;
  static constexpr ecc::TLimbs<N> B = ecc::HexToLimbs<N>(
      "51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E15619395"
      "1EC7E937B1652C0BD3BB1BF073573DF883D2C34F1EF451FD46B503F00");
  static constexpr ecc::TLimbs<N> Gx = ecc::HexToLimbs<N>(
      "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5"
      "E77EFE75928FE1DC127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66");
  static constexpr ecc::TLimbs<N> Gy = ecc::HexToLimbs<N>(
      "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE7"
      "2995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650");
};

const ecc::TCurveOps& Ops() {
  static const ecc::TCurveImpl<TP521> ops;
  return ops;
}

}  // namespace

TECDSAp521::TECDSAp521() : TECDSAEngine(Ops(), 512, "TECDSAp521") {}

}  // namespace kelm
