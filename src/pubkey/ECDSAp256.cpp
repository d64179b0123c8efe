/*
 * Supplies the P-256 domain parameters to the generic curve code and builds the TECDSAp256 engine
 * on them. TP256 gathers the limb count, sizes, both moduli, the field types and B, Gx and Gy in
 * Montgomery form modulo P, and Ops() wraps it in the one operations table every TECDSAp256 uses.
 */
#include "pubkey/ECDSAp256.h"

#include "pubkey/P256Field.h"

namespace kelm {
namespace {

// FIPS 186-4 §D.1.2 domain parameters.
struct TP256 {
  static constexpr size_t N = 4;
  static constexpr size_t Bytes = 32;
  static constexpr size_t Bits = 256;
  static constexpr ecc::TModulus<N> P =
      ecc::MakeModulus<N>("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  static constexpr ecc::TModulus<N> Order =
      ecc::MakeModulus<N>("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  using Fp = ecc::TMont4Field<P>;
  using Fn = ecc::TMont4Field<Order>;
  static constexpr ecc::TLimbs<N> B = ecc::ToMontConst(
      ecc::HexToLimbs<N>("5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B"), P.M);
  static constexpr ecc::TLimbs<N> Gx = ecc::ToMontConst(
      ecc::HexToLimbs<N>("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"), P.M);
  static constexpr ecc::TLimbs<N> Gy = ecc::ToMontConst(
      ecc::HexToLimbs<N>("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"), P.M);
};

const ecc::TCurveOps& Ops() {
  // A function-local static: built on the first call, with thread-safe initialization guaranteed
  // by C++, and then shared by every engine instance.
  static const ecc::TCurveImpl<TP256> ops;
  return ops;
}

}  // namespace

TECDSAp256::TECDSAp256() : TECDSAEngine(Ops(), 256, "TECDSAp256") {}

}  // namespace kelm
