/*
 * Checks the 32-bit-word big-integer class against vector files, hand-built edge cases and
 * OpenSSL's BIGNUM, and also checks the 64-bit-limb Montgomery engine. FromBE and ToBE convert
 * between minimal big-endian byte strings and the class's word records, so results compare byte
 * for byte with BnBytes. BnFrom and Bn give owned BIGNUMs. RandomValue gives values of an exact
 * byte length with an optional odd low bit. The cross-check runs inside ForEachCpuPath and covers
 * multiplication, division, modular exponentiation in two variants, GCD, inverse, Barrett
 * reduction, paired constant-time exponentiation and double-length reduction.
 */
#include "pubkey/BaseCore.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexDecode;
using test::HexEncode;
using test::PseudoRandomBytes;

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Big-endian bytes <-> records.
IB32 FromBE(const std::string& be) {
  TBase32 B;
  IB32 r;
  // BytesToIB32 takes little-endian bytes, so the big-endian input is reversed first.
  std::vector<uint8_t> le(be.rbegin(), be.rend());
  B.BytesToIB32(le, r);
  return r;
}

std::string ToBE(const IB32& a) {
  TBase32 B;
  // Four bytes per significant word. The buffer is then trimmed of high zero bytes so the result
  // is minimal, like BN_bn2bin's output.
  std::vector<uint8_t> le(4 * B.RealLength(a));
  B.IB32ToBytes(a, le);
  while (!le.empty() && le.back() == 0) {
    le.pop_back();
  }
  return std::string(le.rbegin(), le.rend());
}

Bn BnFrom(const std::string& be) {
  // BN_bin2bn allocates a new BIGNUM here, and the unique_ptr frees it with BN_free.
  return Bn(
      BN_bin2bn(reinterpret_cast<const uint8_t*>(be.data()), static_cast<int>(be.size()), nullptr));
}

std::string BnBytes(const BIGNUM* b) {
  std::string out(BN_num_bytes(b), '\0');
  BN_bn2bin(b, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Big-endian random value of Bytes bytes with a non-zero top byte; odd when asked.
std::string RandomValue(size_t Bytes, uint32_t Seed, bool Odd = false) {
  std::string v = PseudoRandomBytes(Bytes, Seed);
  // Setting the top bit fixes the length at exactly Bytes bytes. For example, 64 bytes gives a
  // 512-bit value, so a modulus spans all its words.
  v[0] = static_cast<char>(v[0] | 0x80);
  if (Odd) {
    // An odd low bit keeps moduli usable by the Montgomery routines.
    v.back() = static_cast<char>(v.back() | 1);
  }
  return v;
}

TEST(TBase32, KnownAnswersAndEdgeCases) {
  TBase32 B;
  test::TVectorFile("pubkey/basecore.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    IB32 r, q;
    if (c.Section() == "ExpMod") {
      IB32 a = FromBE(c.Bytes("A")), e = FromBE(c.Bytes("E")), m = FromBE(c.Bytes("M"));
      std::string want = c.Bytes("R");
      // Both exponentiation variants must give the same published result.
      ASSERT_EQ(B.ExpMod(a, e, m, r), 0);
      EXPECT_EQ(HexEncode(ToBE(r)), HexEncode(want));
      ASSERT_EQ(B.ExpModAlw(a, e, m, r), 0);
      EXPECT_EQ(HexEncode(ToBE(r)), HexEncode(want));
    } else if (c.Section() == "Code") {
      std::string op = c.Text("Op");
      IB32 a = FromBE(c.Bytes("A")), b = FromBE(c.Bytes("B"));
      // An unrecognised Op leaves code 0, so it passes only if the vector expects 0.
      int32_t code = 0;
      if (op == "IntegerDivision") {
        code = B.IntegerDivision(a, b, q, r);
      } else if (op == "InverseModulus") {
        code = B.InverseModulus(a, b, r);
      } else if (op == "ExpMod") {
        // Uses A as both base and exponent, with B as the modulus.
        code = B.ExpMod(a, a, b, r);
      } else if (op == "Decrement") {
        code = B.Decrement(a);
      }
      EXPECT_EQ(code, c.Int("Code"));
    }
  });

  // BytesToIB32 keeps one spare word when the byte count is a multiple of 4.
  IB32 one;
  B.BytesToIB32({1, 0, 0, 0}, one);
  // Four bytes give two words, one of them spare.
  EXPECT_EQ(one.length, 2u);
  std::vector<uint8_t> out(4, 0xEE);
  // The 0xEE fill shows every byte is overwritten with the value.
  B.IB32ToBytes(one, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 0, 0}));
  std::vector<uint8_t> tooSmall(0);
  IB32 big = FromBE(HexDecode("0102030405"));
  // A five-byte value cannot be written to an empty buffer, so IB32ToBytes throws instead of
  // writing.
  EXPECT_THROW(B.IB32ToBytes(big, tooSmall), Exception);

  // Comparison by magnitude ignores high zero words.
  IB32 wide;
  wide.tab[0] = 7;
  wide.length = 5;
  IB32 narrow;
  narrow.tab[0] = 7;
  narrow.length = 1;
  EXPECT_EQ(B.Comparison(wide, narrow), 0);

  // x < y gives q = 0 and r = x.
  IB32 q, r;
  IB32 x = FromBE(HexDecode("05")), y = FromBE(HexDecode("0100000000"));
  ASSERT_EQ(B.IntegerDivision(x, y, q, r), 0);
  EXPECT_TRUE(B.EqualZero(q));
  EXPECT_EQ(q.length, 1u);
  EXPECT_EQ(ToBE(r), HexDecode("05"));

  // Capacity of Multiply.
  IB32 a272, b272, a273;
  B.RandomBase(a272, 272);
  // Setting a bit in the top word makes each operand use all of its words.
  a272.tab[271] |= 1;
  B.RandomBase(b272, 272);
  b272.tab[271] |= 1;
  B.RandomBase(a273, 273);
  a273.tab[272] |= 1;
  EXPECT_NO_THROW(B.Multiply(a272, b272, r));
  // 272 words times 272 words fits exactly into 544 words. One more word in an operand overflows.
  EXPECT_EQ(r.length, 544u);
  try {
    B.Multiply(a273, b272, r);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "IB32 Overflow In Multiply (2)");
  }

  // Montgomery(x, R^2 mod m) then Montgomery(., 1) returns x, with the 32-bit m'.
  IB32 m = FromBE(RandomValue(64, 5, true)), rr, mont, back, unit;
  uint32_t k = B.RealLength(m);
  IB32 pow2;
  // k is m's length in 32-bit words (16 for 64 bytes), so pow2 = 2^(64k) = R^2 with R = 2^(32k).
  B.BitToOne(pow2, 64 * k);
  ASSERT_EQ(B.ClassicalModulus(pow2, m, rr), 0);
  int64_t u = B.InverseModulus(m.tab[0], uint64_t(1) << 32);
  // Both branches give -u mod 2^32, i.e. m' = -m^-1 mod 2^32 from the signed inverse u.
  uint32_t mprime = u <= 0 ? static_cast<uint32_t>(-u) : static_cast<uint32_t>((1ull << 32) - u);
  // A 60-byte value is below m, whose top bit is set at 64 bytes.
  IB32 xv = FromBE(RandomValue(60, 6));
  B.Montgomery(xv, rr, m, mprime, mont);
  B.FormatInt64(1, unit);
  // The first product is x*R mod m. Multiplying by 1 removes R and gives back x.
  B.Montgomery(mont, unit, m, mprime, back);
  EXPECT_EQ(B.Comparison(back, xv), 0);
}

TEST(TBase32, SignMagnitudeAndShifts) {
  TBase32 B;
  IB32 a, b, r;
  B.FormatInt64(5, a);
  B.FormatInt64(9, b);
  B.SubstractWithNeg(a, b, r);  // 5 - 9 = -4
  EXPECT_TRUE(r.negative);
  EXPECT_EQ(r.tab[0], 4u);
  B.SumIB32WithInt64(r, 10, r);  // -4 + 10 = 6
  EXPECT_FALSE(r.negative);
  EXPECT_EQ(r.tab[0], 6u);
  // ClassicalModulus of a negative value lands in [0, b).
  B.FormatInt64(-7, a);
  B.FormatInt64(5, b);
  // -7 mod 5 gives 3, not -2, and the sign is cleared.
  ASSERT_EQ(B.ClassicalModulus(a, b, r), 0);
  EXPECT_EQ(r.tab[0], 3u);
  EXPECT_FALSE(r.negative);

  IB32 v = FromBE(HexDecode("8000000000000001"));
  B.RightShiftNBits(v, 5, r);  // multiply by 32
  EXPECT_EQ(ToBE(r), HexDecode("100000000000000020"));
  B.LeftShiftNBits(r, 5, r);
  EXPECT_EQ(ToBE(r), HexDecode("8000000000000001"));
  IB32 w;
  w.tab[0] = 0x80000001u;
  w.length = 1;
  B.CircularRightShift(w, 1, r);  // rotate toward the most significant end
  EXPECT_EQ(r.tab[0], 0x00000003u);
  B.CircularLeftShift(w, 1, r);
  EXPECT_EQ(r.tab[0], 0xC0000000u);
  B.ReverseBits(w);
  // 0x80000001 reads the same bit-reversed, so only the round trip on a palindrome is checked.
  EXPECT_EQ(w.tab[0], 0x80000001u);
  EXPECT_EQ(B.RealNumberBits(v), 64u);
  EXPECT_EQ(B.ModulusLittleMod(v, 1000), static_cast<uint32_t>(0x8000000000000001ull % 1000));
  EXPECT_THROW(TBase32::IND_GAP_PQ(1536), Exception);
  EXPECT_EQ(TBase32::IND_GAP_PQ(2048), 28u);
}

// Every operation against OpenSSL's BIGNUM on random values, on every CPU path.
TEST(TBase32, CrossCheckWithOpenSSL) {
  TBase32 B;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  test::ForEachCpuPath([&](const std::string&) {
    uint32_t seed = 100;
    for (size_t bytes : {8, 33, 128, 256, 384, 512}) {
      for (int rep = 0; rep < 3; ++rep) {
        // The divisor is about half the dividend's length, so quotients have several words.
        std::string sa = RandomValue(bytes, seed++), sb = RandomValue(bytes / 2 + 1, seed++);
        std::string sm = RandomValue(bytes, seed++, true);
        std::string se = RandomValue(bytes, seed++);
        std::string smEven = sm;
        // Clearing the low bit makes an even modulus for the exponentiation paths that cannot use
        // Montgomery.
        smEven.back() = static_cast<char>(smEven.back() & 0xFE);
        Bn a = BnFrom(sa), b = BnFrom(sb), m = BnFrom(sm), e = BnFrom(se), me = BnFrom(smEven);
        Bn want(BN_new()), want2(BN_new());
        IB32 ia = FromBE(sa), ib = FromBE(sb), im = FromBE(sm), ie = FromBE(se),
             ime = FromBE(smEven), r, q;

        BN_mul(want.get(), a.get(), b.get(), ctx.get());
        B.Multiply(ia, ib, r);
        EXPECT_EQ(ToBE(r), BnBytes(want.get())) << "mul " << bytes;

        BN_div(want.get(), want2.get(), a.get(), b.get(), ctx.get());
        ASSERT_EQ(B.IntegerDivision(ia, ib, q, r), 0);
        EXPECT_EQ(ToBE(q), BnBytes(want.get())) << "div " << bytes;
        EXPECT_EQ(ToBE(r), BnBytes(want2.get())) << "mod " << bytes;

        BN_mod_exp(want.get(), a.get(), e.get(), m.get(), ctx.get());
        ASSERT_EQ(B.ExpMod(ia, ie, im, r), 0);
        EXPECT_EQ(ToBE(r), BnBytes(want.get())) << "modexp " << bytes;
        ASSERT_EQ(B.ExpModAlw(ia, ie, im, r), 0);
        EXPECT_EQ(ToBE(r), BnBytes(want.get())) << "modexp ct " << bytes;

        if (bytes <= 128) {  // the even-modulus paths are long-division based and slow
          BN_mod_exp(want.get(), a.get(), e.get(), me.get(), ctx.get());
          ASSERT_EQ(B.ExpMod(ia, ie, ime, r), 0);
          EXPECT_EQ(ToBE(r), BnBytes(want.get())) << "modexp even " << bytes;
          ASSERT_EQ(B.ExpModAlw(ia, ie, ime, r), 0);
          EXPECT_EQ(ToBE(r), BnBytes(want.get())) << "modexp even ct " << bytes;
        }

        BN_gcd(want.get(), a.get(), m.get(), ctx.get());
        ASSERT_EQ(B.GCD(ia, im, r), 0);
        EXPECT_EQ(ToBE(r), BnBytes(want.get())) << "gcd " << bytes;

        // When OpenSSL finds no inverse (gcd > 1), InverseModulus must return -10.
        if (BN_mod_inverse(want.get(), a.get(), m.get(), ctx.get()) != nullptr) {
          ASSERT_EQ(B.InverseModulus(ia, im, r), 0);
          EXPECT_EQ(ToBE(r), BnBytes(want.get())) << "inverse " << bytes;
        } else {
          EXPECT_EQ(B.InverseModulus(ia, im, r), -10);
        }

        IB32 mu;
        ASSERT_EQ(B.ComputeBarrettMu(im, mu), 0);
        B.Multiply(ia, ia, q);  // below m^2 only when a < m; reduce a product of residues
        BN_mod(want.get(), a.get(), m.get(), ctx.get());
        // Reducing a mod m first keeps the square below m^2 for BarrettReduction.
        IB32 ared = FromBE(BnBytes(want.get())), sq;
        B.Multiply(ared, ared, sq);
        BN_mod_sqr(want2.get(), want.get(), m.get(), ctx.get());
        ASSERT_EQ(B.BarrettReduction(sq, im, mu, r), 0);
        EXPECT_EQ(ToBE(r), BnBytes(want2.get())) << "barrett " << bytes;
      }
    }

    // Paired exponentiation (the CRT halves of RSA-2048 and RSA-3072): bases 0, 1 and N - 1,
    // moduli of all-ones limbs (a carry out of every limb), all-ones exponents, random values.
    for (size_t bytes : {128, 192}) {
      // The engine uses 64-bit limbs, so 128 and 192 bytes give 16 and 24 limbs.
      const size_t limbs = bytes / 8;
      for (int rep = 0; rep < 6; ++rep) {
        std::string sn[2], sa[2], se[2];
        mp::TLimbs nl[2], al[2], el[2], rl[2];
        for (int x = 0; x < 2; ++x) {
          // Case 1 uses an all-0xff modulus. Every case uses odd moduli, and each half gets a
          // different seed.
          sn[x] = rep == 1 ? std::string(bytes, '\xff')
                           : RandomValue(bytes, 500 + 10 * rep + x + bytes, true);
          Bn nb = BnFrom(sn[x]), ab(BN_new());
          se[x] = RandomValue(bytes, 700 + 10 * rep + x + bytes);
          // Cases 0 and 1 use base N - 1 with an all-ones exponent. Case 2 uses base 0, case 3
          // base 1, and cases 4 and 5 a random base reduced mod N.
          if (rep == 0 || rep == 1) {
            BN_sub(ab.get(), nb.get(), BN_value_one());
            se[x] = std::string(bytes, '\xff');
          } else if (rep == 2) {
            BN_zero(ab.get());
          } else if (rep == 3) {
            BN_one(ab.get());
          } else {
            BN_mod(ab.get(), BnFrom(RandomValue(bytes, 600 + 10 * rep + x + bytes)).get(), nb.get(),
                   ctx.get());
          }
          sa[x] = BnBytes(ab.get());
          nl[x] = mp::FromBytesBE(sn[x], limbs);
          al[x] = mp::FromBytesBE(sa[x], limbs);
          el[x] = mp::FromBytesBE(se[x], limbs);
          rl[x].assign(limbs, 0);
        }
        mp::TMontgomery m0(nl[0]), m1(nl[1]);
        // Both exponentiations run in one call, each with its own Montgomery context and output
        // buffer.
        mp::PowCT2(m0, rl[0].data(), al[0].data(), el[0].data(), m1, rl[1].data(), al[1].data(),
                   el[1].data());
        for (int x = 0; x < 2; ++x) {
          Bn want(BN_new());
          BN_mod_exp(want.get(), BnFrom(sa[x]).get(), BnFrom(se[x]).get(), BnFrom(sn[x]).get(),
                     ctx.get());
          // ToBytesBE writes a fixed width, so OpenSSL's minimal result is left-padded with zeros
          // before comparing.
          EXPECT_EQ(mp::ToBytesBE(rl[x].data(), limbs, bytes),
                    std::string(bytes - BN_num_bytes(want.get()), '\0') + BnBytes(want.get()))
              << "paired modexp " << bytes << " case " << rep << " half " << x;
        }
      }
    }

    // The limb engine's reduction of a double-length value below N R.
    std::string sn = RandomValue(128, 77, true), sx = RandomValue(250, 78);
    // x is 250 bytes in 32 limbs. With N at least 2^1023 and R = 2^1024, x < 2^2000 stays below
    // N*R.
    mp::TLimbs n = mp::FromBytesBE(sn, 16), x = mp::FromBytesBE(sx, 32), out(16);
    mp::TMontgomery mont(n);
    mont.Reduce(out.data(), x.data(), 32);
    Bn want(BN_new());
    BN_mod(want.get(), BnFrom(sx).get(), BnFrom(sn).get(), ctx.get());
    // The expected value is the ordinary x mod N, padded to 128 bytes.
    EXPECT_EQ(mp::ToBytesBE(out.data(), 16, 128),
              std::string(128 - BN_num_bytes(want.get()), '\0') + BnBytes(want.get()));
  });
}

}  // namespace
}  // namespace kelm
