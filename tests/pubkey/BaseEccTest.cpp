// The NIST curve engines against OpenSSL: point multiplication, ECDSA both ways, and refusals.
#include "pubkey/BaseEcc.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "pubkey/ECDSAp256.h"
#include "pubkey/ECDSAp384.h"
#include "pubkey/ECDSAp521.h"
#include "pubkey/P256Field.h"
#include "support/VectorFile.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kelm {
namespace {

using test::HexDecode;
using test::PseudoRandomBytes;

// One curve under test: the name that becomes the test-name suffix, the OpenSSL curve identifier
// the reference side is built from, and a factory that gives every test a fresh engine.
struct TCurveCase {
  const char* Name;
  int Nid;
  std::function<std::unique_ptr<TECDSAEngine>()> Make;
};

// Each entry is one instantiation of TCurveTest, so every TEST_P below runs once per curve.
const TCurveCase kCurves[] = {
    {"P256", NID_X9_62_prime256v1, [] { return std::make_unique<TCP256>(); }},
    {"P384", NID_secp384r1, [] { return std::make_unique<TCP384>(); }},
    {"P521", NID_secp521r1, [] { return std::make_unique<TCP521>(); }},
};

// Thin OpenSSL helpers (reference side only).
struct TOsslCurve {
  // Owns the group and the BN context for its whole lifetime; every helper below borrows both.
  explicit TOsslCurve(int Nid) : Group(EC_GROUP_new_by_curve_name(Nid)), Ctx(BN_CTX_new()) {}
  ~TOsslCurve() {
    EC_GROUP_free(Group);
    BN_CTX_free(Ctx);
  }
  // Field size in octets, rounded up from the degree in bits: for P-521, (521 + 7) / 8 = 66.
  // Scalars, coordinates, r and s are all left-padded to this length.
  size_t Bytes() const { return (EC_GROUP_get_degree(Group) + 7) / 8; }
  // The group order n as a big-endian string of Bytes() octets, the bound that the engines' scalar
  // and signature range checks are tested against.
  std::string Order() const {
    std::string out(Bytes(), '\0');
    BN_bn2binpad(EC_GROUP_get0_order(Group), reinterpret_cast<uint8_t*>(&out[0]), Bytes());
    return out;
  }
  // The field prime p, padded the same way; the test uses p - 1 as an accepted scalar above n, and
  // p itself as a refused scalar and an off-curve coordinate.
  std::string Prime() const {
    BIGNUM* p = BN_new();
    EC_GROUP_get_curve(Group, p, nullptr, nullptr, Ctx);
    std::string out(Bytes(), '\0');
    BN_bn2binpad(p, reinterpret_cast<uint8_t*>(&out[0]), Bytes());
    BN_free(p);
    return out;
  }
  // d * P (P empty: the base point); "" for the point at infinity.
  std::string Mul(const std::string& D, const std::string& P) const {
    // D is read as an unsigned big-endian number of any length, so OpenSSL's result for scalars at
    // or above n serves as the reference for the engine.
    BIGNUM* d = BN_bin2bn(reinterpret_cast<const uint8_t*>(D.data()), int(D.size()), nullptr);
    EC_POINT* r = EC_POINT_new(Group);
    // With no point, EC_POINT_mul computes d*G; otherwise the generator term is null and it
    // computes d*q.
    if (P.empty()) {
      EC_POINT_mul(Group, r, d, nullptr, nullptr, Ctx);
    } else {
      EC_POINT* q = Point(P);
      EC_POINT_mul(Group, r, nullptr, q, d, Ctx);
      EC_POINT_free(q);
    }
    std::string out = Encode(r);
    EC_POINT_free(r);
    BN_free(d);
    return out;
  }
  // The returned point is owned by the caller and must be released with EC_POINT_free.
  EC_POINT* Point(const std::string& Enc) const {
    EC_POINT* q = EC_POINT_new(Group);
    EC_POINT_oct2point(Group, q, reinterpret_cast<const uint8_t*>(Enc.data()), Enc.size(), Ctx);
    return q;
  }
  // Produces 04 || x || y in 1 + 2*Bytes() octets, the form the engines return, so the two sides
  // compare directly as hex.
  std::string Encode(const EC_POINT* P) const {
    if (EC_POINT_is_at_infinity(Group, P)) {
      return "";
    }
    std::string out(1 + 2 * Bytes(), '\0');
    EC_POINT_point2oct(Group, P, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<uint8_t*>(&out[0]),
                       out.size(), Ctx);
    return out;
  }
  // The private scalar is set only when given, so keys built for verification carry just the
  // public point. The caller frees the key.
  EC_KEY* Key(const std::string& Pub, const std::string& Priv = "") const {
    EC_KEY* k = EC_KEY_new();
    EC_KEY_set_group(k, Group);
    EC_POINT* q = Point(Pub);
    EC_KEY_set_public_key(k, q);
    EC_POINT_free(q);
    if (!Priv.empty()) {
      BIGNUM* d =
          BN_bin2bn(reinterpret_cast<const uint8_t*>(Priv.data()), int(Priv.size()), nullptr);
      EC_KEY_set_private_key(k, d);
      BN_free(d);
    }
    return k;
  }
  // 04 || r || s  <->  ECDSA_SIG.
  bool Verify(const std::string& Digest, const std::string& Pub, const std::string& Sig) const {
    // The leading octet is skipped; r is read from offset 1 and s from offset 1 + l, each l octets
    // long.
    const size_t l = Bytes();
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free below also releases them.
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const uint8_t*>(&Sig[1]), int(l), nullptr),
                   BN_bin2bn(reinterpret_cast<const uint8_t*>(&Sig[1 + l]), int(l), nullptr));
    EC_KEY* k = Key(Pub);
    // ECDSA_do_verify returns 1 only for a valid signature, and 0 or -1 otherwise, so only 1
    // counts.
    const int ok = ECDSA_do_verify(reinterpret_cast<const uint8_t*>(Digest.data()),
                                   int(Digest.size()), sig, k);
    EC_KEY_free(k);
    ECDSA_SIG_free(sig);
    return ok == 1;
  }
  // OpenSSL draws its own nonce, so this signature is one the engine did not produce.
  std::string Sign(const std::string& Digest, const std::string& Pub,
                   const std::string& Priv) const {
    EC_KEY* k = Key(Pub, Priv);
    ECDSA_SIG* sig =
        ECDSA_do_sign(reinterpret_cast<const uint8_t*>(Digest.data()), int(Digest.size()), k);
    const size_t l = Bytes();
    std::string out(1 + 2 * l, '\0');
    // The 0x04 leading octet matches the layout that Verify skips and the engine's own signatures
    // use.
    out[0] = 0x04;
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<uint8_t*>(&out[1]), int(l));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<uint8_t*>(&out[1 + l]), int(l));
    ECDSA_SIG_free(sig);
    EC_KEY_free(k);
    return out;
  }

  EC_GROUP* Group;
  BN_CTX* Ctx;
};

// Big-endian arithmetic on equal-length byte strings, for building edge scalars.
std::string AddSmall(std::string A, int Delta) {
  // Adds a small signed Delta at the last octet and moves the carry or borrow toward the front
  // until it clears. The length never changes, so overflow past the first octet is dropped.
  // Example: 00 FF + 1 gives 01 00, and 01 00 - 1 gives 00 FF.
  int carry = Delta;
  for (size_t i = A.size(); i-- > 0 && carry != 0;) {
    int v = uint8_t(A[i]) + carry;
    // For Delta in [-1, 2], v ranges from -1 to 257. Masking with 0xFF turns -1 into 0xFF and 256
    // into 0x00 while the carry moves on.
    carry = v < 0 ? -1 : (v > 255 ? 1 : 0);
    A[i] = char(uint8_t(v & 0xFF));
  }
  return A;
}

// One octet before a byte string (built by append: GCC 12 misreports "x" + std::string).
std::string Prefixed(char First, const std::string& Rest) {
  std::string out(1, First);
  out += Rest;
  return out;
}

// The 4-limb Montgomery field against the generic one on the same modulus, for the P-256 prime
// (its own reduction and inversion chain) and the group order: random elements plus the values
// next to 0, M and 2^256 where the carries and the final subtraction change.
constexpr ecc::TModulus<4> kP256 =
    ecc::MakeModulus<4>("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
constexpr ecc::TModulus<4> kN256 =
    ecc::MakeModulus<4>("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

// Mod is a reference template parameter, so each modulus instantiates its own field types; the
// fast field must agree bit for bit with the generic one on every operation.
template <const ecc::TModulus<4>& Mod>
void CheckMont4Field() {
  using Fast = ecc::TMont4Field<Mod>;
  using Generic = ecc::TMontField<4, Mod>;
  using FE = ecc::TLimbs<4>;
  // Limb 0 is the low limb: FE{1, 0, 0, 0} is 1 and FE{0, 0, 0, 1 << 63} is 2^255. M - 1 and M - 2
  // are formed by lowering only limb 0.
  const FE m = Mod.M;
  std::vector<FE> values = {FE{},
                            FE{1, 0, 0, 0},
                            FE{m[0] - 1, m[1], m[2], m[3]},
                            FE{m[0] - 2, m[1], m[2], m[3]},
                            FE{~0ull, 0, 0, 0},
                            FE{0, 0, 0, 1ull << 63},
                            FE{0, ~0ull, ~0ull, 0},
                            FE{~0ull, ~0ull, ~0ull, ~0ull}};
  // Fixed seeds make any failure reproducible. Every third value has the top 32 bits of its top
  // limb set.
  for (uint32_t seed = 0; seed < 200; seed++) {
    const std::string bytes = PseudoRandomBytes(32, seed);
    FE v = ecc::LimbsFromBytesBE<4>(reinterpret_cast<const uint8_t*>(bytes.data()), 32);
    if (seed % 3 == 0) {
      v[3] |= 0xFFFFFFFF00000000ull;  // often above M, reduced once by ToMont below
    }
    values.push_back(v);
  }
  std::vector<FE> mont;
  for (const FE& v : values) {
    FE a, b;
    Fast::ToMont(a, v);  // any 256-bit value, also those above M
    Generic::ToMont(b, v);
    ASSERT_EQ(a, b);
    // FromMont of the Montgomery form gives v mod M, so b ends as the reduced value in [0, M). The
    // second loop uses these values as elements.
    Fast::FromMont(a, b);
    Generic::FromMont(b, b);
    ASSERT_EQ(a, b);
    mont.push_back(b);  // below M: now used as elements
  }
  for (size_t i = 0; i < mont.size(); i++) {
    const FE& x = mont[i];
    // The partner index is (i*7 + 3) mod size. With 208 values, i = 0 pairs with index 3 (M - 2)
    // and i = 1 with index 10, mixing edge values with random ones.
    const FE& y = mont[(i * 7 + 3) % mont.size()];
    FE a, b;
    Fast::Mul(a, x, y);
    Generic::Mul(b, x, y);
    EXPECT_EQ(a, b) << "mul " << i;
    Fast::Sqr(a, x);
    Generic::Sqr(b, x);
    EXPECT_EQ(a, b) << "sqr " << i;
    Fast::Add(a, x, y);
    Generic::Add(b, x, y);
    EXPECT_EQ(a, b) << "add " << i;
    Fast::Sub(a, x, y);
    Generic::Sub(b, x, y);
    EXPECT_EQ(a, b) << "sub " << i;
    // Element 0 is zero, so Inv is also compared on zero, where the two fields only have to agree.
    Fast::Inv(a, x);
    Generic::Inv(b, x);
    EXPECT_EQ(a, b) << "inv " << i;
  }
}

TEST(Mont4FieldTest, MatchesGenericMontgomeryField) {
  CheckMont4Field<kP256>();
  CheckMont4Field<kN256>();
}

class TCurveTest : public ::testing::TestWithParam<TCurveCase> {};

TEST_P(TCurveTest, PointMultiplicationMatchesOpenSSL) {
  auto engine = GetParam().Make();
  TOsslCurve ossl(GetParam().Nid);
  const size_t l = ossl.Bytes();
  const std::string n = ossl.Order();
  // 0 and n give the point at infinity, where the engine must return kErrAffinifyInfinity. n + 1
  // and p - 1 exceed n, yet the engine must still match OpenSSL's reduced result.
  std::vector<std::string> scalars = {
      std::string(l, '\0'),  // 0
      AddSmall(std::string(l, '\0'), 1),
      AddSmall(std::string(l, '\0'), 2),
      AddSmall(n, -1),
      n,
      AddSmall(n, 1),
      AddSmall(ossl.Prime(), -1),  // above n for every curve here
  };
  // Long runs of ones, of zeros, and alternating windows.
  std::string ones(l, '\xFF'), runs(l, '\0'), alt(l, '\0');
  // Halving n's top octet keeps ones below n. For P-521, n's top octet holds a single bit, so this
  // octet becomes 0.
  ones[0] = char(uint8_t(n[0]) >> 1);
  for (size_t i = 0; i < l; i++) {
    runs[i] = (i / 8) % 2 ? '\xFF' : '\0';
    alt[i] = '\x0F';
  }
  runs[0] = 0;
  // Masking with n's top octet keeps alt within the bits n uses there.
  alt[0] = char(uint8_t(alt[0]) & uint8_t(n[0]));
  // Only the top octet set: every low comb window is zero and the first addition comes in a top
  // window, after the empty sum has been carried over.
  std::string high(l, '\0');
  // high is n with every lower octet cleared, so it never exceeds n.
  high[0] = n[0];
  scalars.insert(scalars.end(), {ones, runs, alt, high});
  for (uint32_t seed = 1; seed <= 24; seed++) {
    std::string d = PseudoRandomBytes(l, seed);
    // Random scalars are bounded in their top octet by n's; below that octet they are free.
    d[0] = char(uint8_t(d[0]) & uint8_t(n[0]));
    scalars.push_back(d);
  }
  // A variable point: a random multiple of G.
  const std::string q = ossl.Mul(PseudoRandomBytes(l - 1, 99), "");
  for (const std::string& d : scalars) {
    SCOPED_TRACE(test::HexEncode(d));
    // An empty base selects MultBasePoint and q selects MultPoint; Mul uses the same empty-string
    // convention for G.
    for (const std::string& base : {std::string(), q}) {
      const std::string want = ossl.Mul(d, base);
      std::string got;
      const int32_t rc =
          base.empty() ? engine->MultBasePoint(d, got) : engine->MultPoint(d, base, got);
      if (want.empty()) {
        EXPECT_EQ(rc, ecc::kErrAffinifyInfinity);
      } else {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(test::HexEncode(got), test::HexEncode(want));
      }
    }
  }
  // d0 * G + d1 * Q (the verification path) against OpenSSL, including cancelling sums.
  const std::string g = ossl.Mul(AddSmall(std::string(l, '\0'), 1), "");
  // Each scalar is paired with the next one, so the pair (0, 1) gives just q, and (n - 1, n) gives
  // (n - 1)G plus infinity.
  for (size_t i = 0; i + 1 < scalars.size(); i++) {
    const std::string& d0 = scalars[i];
    const std::string& d1 = scalars[i + 1];
    EC_POINT* a = ossl.Point(g);
    EC_POINT* b = ossl.Point(q);
    BIGNUM* b0 = BN_bin2bn(reinterpret_cast<const uint8_t*>(d0.data()), int(l), nullptr);
    BIGNUM* b1 = BN_bin2bn(reinterpret_cast<const uint8_t*>(d1.data()), int(l), nullptr);
    // With a null generator scalar, EC_POINT_mul computes b0 * a in place; the two products are
    // then added.
    EC_POINT_mul(ossl.Group, a, nullptr, a, b0, ossl.Ctx);
    EC_POINT_mul(ossl.Group, b, nullptr, b, b1, ossl.Ctx);
    EC_POINT_add(ossl.Group, a, a, b, ossl.Ctx);
    const std::string want = ossl.Encode(a);
    EC_POINT_free(a);
    EC_POINT_free(b);
    BN_free(b0);
    BN_free(b1);
    std::string got;
    const int32_t rc = engine->TwinMultPoint(d0, g, d1, q, got);
    if (want.empty()) {
      EXPECT_EQ(rc, ecc::kErrAffinifyInfinity);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(test::HexEncode(got), test::HexEncode(want));
    }
  }
  std::string sum;
  // Both inputs are G, so the twin multiplication must report the sum nG as infinity rather than
  // return coordinates.
  EXPECT_EQ(engine->TwinMultPoint(AddSmall(n, -1), g, AddSmall(std::string(l, '\0'), 1), g, sum),
            ecc::kErrAffinifyInfinity);  // (n-1)G + G
  // Jacobian (1, 1, 0) is the point at infinity; (x z^2, y z^3, z) is (x, y) for z = 2.
  const std::string one = AddSmall(std::string(l, '\0'), 1);
  EXPECT_EQ(engine->AffinifyPoint(one, one, std::string(l, '\0'), sum), ecc::kErrAffinifyInfinity);
  EXPECT_TRUE(engine->IsOnCurve(q));
  // Adding one to the encoding raises the last octet of y, moving the point off the curve.
  EXPECT_FALSE(engine->IsOnCurve(AddSmall(q, 1)));
  {
    BIGNUM* x = BN_bin2bn(reinterpret_cast<const uint8_t*>(&q[1]), int(l), nullptr);
    BIGNUM* y = BN_bin2bn(reinterpret_cast<const uint8_t*>(&q[1 + l]), int(l), nullptr);
    BIGNUM* p = BN_bin2bn(reinterpret_cast<const uint8_t*>(ossl.Prime().data()), int(l), nullptr);
    // Shifting by 2 and 3 bits multiplies by z^2 = 4 and z^3 = 8 mod p, giving Jacobian
    // coordinates of q for z = 2.
    BN_mod_lshift(x, x, 2, p, ossl.Ctx);
    BN_mod_lshift(y, y, 3, p, ossl.Ctx);
    std::string xs(l, '\0'), ys(l, '\0');
    BN_bn2binpad(x, reinterpret_cast<uint8_t*>(&xs[0]), int(l));
    BN_bn2binpad(y, reinterpret_cast<uint8_t*>(&ys[0]), int(l));
    BN_free(x);
    BN_free(y);
    BN_free(p);
    std::string aff;
    ASSERT_EQ(engine->AffinifyPoint(xs, ys, AddSmall(std::string(l, '\0'), 2), aff), 0);
    EXPECT_EQ(aff, q);
  }
  std::string out;
  // p - 1 was accepted above, while p is refused with kErrScalarTooLarge on both the base and
  // variable paths.
  EXPECT_EQ(engine->MultBasePoint(ossl.Prime(), out), ecc::kErrScalarTooLarge);
  EXPECT_EQ(engine->MultPoint(ossl.Prime(), q, out), ecc::kErrScalarTooLarge);
}

TEST_P(TCurveTest, SignaturesInteroperateWithOpenSSL) {
  auto engine = GetParam().Make();
  TOsslCurve ossl(GetParam().Nid);
  for (uint32_t i = 0; i < 20; i++) {
    std::string pub, priv;
    ASSERT_EQ(engine->GenerateKeys(pub, priv), 0);
    ASSERT_EQ(pub.size(), 1 + 2 * ossl.Bytes());
    ASSERT_EQ(priv.size(), ossl.Bytes());
    // The generated public key must equal priv * G as OpenSSL computes it.
    EXPECT_EQ(test::HexEncode(ossl.Mul(priv, "")), test::HexEncode(pub));
    std::string derived;
    ASSERT_EQ(engine->GeneratePublicKey(derived, priv), 0);
    EXPECT_EQ(derived, pub);
    // Digest lengths of every SHA-2 size, including longer than the order (truncated).
    for (size_t len : {20, 32, 48, 64}) {
      // The seed i*100 + len gives each key and length its own digest.
      const std::string digest = PseudoRandomBytes(len, i * 100 + uint32_t(len));
      std::string sig;
      ASSERT_EQ(engine->SignDigest(digest, priv, sig), 0);
      EXPECT_TRUE(ossl.Verify(digest, pub, sig)) << "ours in OpenSSL, digest " << len;
      EXPECT_EQ(engine->VerifyDigest(digest, pub, sig), 0);
      const std::string theirs = ossl.Sign(digest, pub, priv);
      EXPECT_EQ(engine->VerifyDigest(digest, pub, theirs), 0) << "OpenSSL in ours";
      std::string other = digest;
      // A single flipped bit must make OpenSSL's signature fail with kErrVerifyFailed
      // specifically, not with a format or range code.
      other[0] ^= 1;
      EXPECT_EQ(engine->VerifyDigest(other, pub, theirs), ecc::kErrVerifyFailed);
    }
  }
}

TEST_P(TCurveTest, RefusesBadKeysAndSignatures) {
  auto engine = GetParam().Make();
  TOsslCurve ossl(GetParam().Nid);
  const size_t l = ossl.Bytes();
  std::string pub, priv, sig;
  ASSERT_EQ(engine->GenerateKeys(pub, priv), 0);
  const std::string digest = PseudoRandomBytes(32, 7);
  ASSERT_EQ(engine->SignDigest(digest, priv, sig), 0);
  const std::string n = ossl.Order();
  const std::string zero(l, '\0');
  // withR replaces the l octets of r after the leading octet, and withS replaces the s octets
  // after them; the leading octet is kept.
  auto withR = [&](const std::string& r) { return sig.substr(0, 1) + r + sig.substr(1 + l); };
  auto withS = [&](const std::string& s) { return sig.substr(0, 1 + l) + s; };
  // r and s are each checked against [1, n - 1]: zero and n are range errors, while n - 1 is in
  // range but wrong. A 0x02 prefix or a missing octet is a format error, an all-zero point is at
  // infinity, and x = p is off the curve.
  struct {
    std::string Pub, Sig;
    int32_t Code;
  } cases[] = {
      {pub, sig, 0},
      {pub, withR(zero), ecc::kErrRNotInRange},
      {pub, withR(n), ecc::kErrRNotInRange},
      {pub, withS(zero), ecc::kErrSNotInRange},
      {pub, withS(n), ecc::kErrSNotInRange},
      {pub, withS(AddSmall(n, -1)), ecc::kErrVerifyFailed},
      {pub, withR(AddSmall(sig.substr(1, l), 1)), ecc::kErrVerifyFailed},
      {pub, Prefixed(0x02, sig.substr(1)), ecc::kErrPointFormat},
      {pub, sig.substr(1), ecc::kErrPointFormat},
      {Prefixed(0x02, pub.substr(1)), sig, ecc::kErrPointFormat},
      {pub.substr(0, pub.size() - 1), sig, ecc::kErrPointFormat},
      {Prefixed(0x04, zero + zero), sig, ecc::kErrKeyAtInfinity},
      {AddSmall(pub, 1), sig, ecc::kErrKeyNotOnCurve},
      {Prefixed(0x04, ossl.Prime() + pub.substr(1 + l)), sig, ecc::kErrKeyNotOnCurve},
      // Key checks come before signature checks.
      {AddSmall(pub, 1), withR(zero), ecc::kErrKeyNotOnCurve},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine->VerifyDigest(digest, c.Pub, c.Sig), c.Code)
        << test::HexEncode(c.Pub) << " " << test::HexEncode(c.Sig);
  }
  // Private keys outside [1, n-1] or of the wrong length are refused.
  for (const std::string& bad : {zero, n, AddSmall(n, 1), priv.substr(1)}) {
    // Zero, n, n + 1 and a key one octet short all return the same kErrScalarTooLarge, for signing
    // and for derivation alike.
    EXPECT_EQ(engine->SignDigest(digest, bad, sig), ecc::kErrScalarTooLarge);
    EXPECT_EQ(engine->GeneratePublicKey(pub, bad), ecc::kErrScalarTooLarge);
  }
}

// The generator names each instantiation after Name, so tests appear as
// Curves/TCurveTest.<test>/P256 and so on.
INSTANTIATE_TEST_SUITE_P(Curves, TCurveTest, ::testing::ValuesIn(kCurves),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace kelm
