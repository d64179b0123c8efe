// ConstantTimeCheck: the code that handles secrets, run with its secret inputs marked by CtSecret,
// so that valgrind's memcheck reports every branch and every memory address that depends on them
// (scripts/check-constant-time.sh builds it with KELM_CT_CHECK and runs it under valgrind).
// The product lifts the mark only from what the algorithm publishes; what these tests compare
// afterwards is declassified here first, so that the comparisons themselves report nothing.
//
// The Control suite does what the product must never do; under valgrind each of its tests must
// be reported, which shows that the check sees such code at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/errorlist.h"
#include "primitives/AESCore.h"
#include "primitives/AESModes.h"
#include "primitives/DESCore.h"
#include "primitives/HashObj.h"
#include "primitives/RC2Core.h"
#include "pubkey/BaseCore.h"
#include "pubkey/ECCObj.h"
#include "pubkey/ECDSAp256.h"
#include "pubkey/ECDSAp384.h"
#include "pubkey/ECDSAp521.h"
#include "pubkey/RSAObj.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::TVectorCase;
using test::TVectorFile;

std::string Secret(std::string S) {
  CtSecret(S.data(), S.size());
  return S;
}

std::string Public(std::string S) {
  CtDeclassify(S.data(), S.size());
  return S;
}

const TVectorCase& FirstCase(const TVectorFile& File, const std::string& Section) {
  for (const TVectorCase& c : File.Cases()) {
    if (c.Section() == Section) {
      return c;
    }
  }
  throw std::runtime_error("no [" + Section + "] in the vectors");
}

// ---- RSA: the private operation, on the CRT form and on d alone ------------------------------

// Little-endian, Len octets, from the big-endian hexadecimal of the vectors.
std::string KeyNumber(const TVectorCase& Key, const char* Name, size_t Len) {
  std::string be = Key.Bytes(Name);
  be.erase(0, be.find_first_not_of('\0'));
  return Reversed(std::string(Len - be.size(), '\0') + be);
}

// As the signer loads a key file: the numbers in raw octets.
void LoadKey(TRSAEncSign& Rsa, const TVectorCase& Key, bool Crt) {
  Rsa.SetKeyLength(2048);
  Rsa.SetinputFormat(TConvertType::raw);
  Rsa.Setmodulus(KeyNumber(Key, "N", 256));
  Rsa.SetpublicExponent(KeyNumber(Key, "E", 3));
  Rsa.SetprivateExponent(Secret(KeyNumber(Key, "D", 256)));
  if (Crt) {
    Rsa.SetPrime1(Secret(KeyNumber(Key, "P", 128)));
    Rsa.SetPrime2(Secret(KeyNumber(Key, "Q", 128)));
    Rsa.SetExponent1(Secret(KeyNumber(Key, "DP", 128)));
    Rsa.SetExponent2(Secret(KeyNumber(Key, "DQ", 128)));
    Rsa.SetCoefficient(Secret(KeyNumber(Key, "QInv", 128)));
  }
}

TEST(RsaPrivate, SignsAndDecryptsWithAMarkedKey) {
  TVectorFile file("pubkey/rsa.vec");
  const TVectorCase& key = FirstCase(file, "Key");
  for (bool crt : {true, false}) {
    SCOPED_TRACE(crt ? "CRT" : "d alone");
    TRSAEncSign rsa;
    LoadKey(rsa, key, crt);
    for (const TVectorCase& c : file.Cases()) {
      if (c.Section() == "Signature" && c.Text("Hash") == "sha256") {
        const bool pss = c.Text("Scheme") == "pss";
        rsa.SetsignType(pss ? TRSASignType::pss : TRSASignType::spkcs1_5);
        // Hexadecimal, as the signer asks.
        rsa.SetoutputFormat(TConvertType::hexa);
        const std::string msg = c.Bytes("Msg");
        // The signature comes out public: comparing it must not be reported.
        const std::string sig = rsa.Sign(msg);
        if (!pss) {
          EXPECT_EQ(test::HexDecode(sig), c.Bytes("Sig")) << c.Where();
        }
        EXPECT_EQ(rsa.Verify(msg, sig), 0) << c.Where();
      } else if (c.Section() == "Decrypt" && crt) {
        rsa.SetencType(c.Text("Scheme") == "oaep" ? TRSAEncType::oaep : TRSAEncType::epkcs1_5);
        rsa.SetoutputFormat(TConvertType::raw);  // the plaintext stays secret
        EXPECT_EQ(Public(rsa.Decrypt(c.Bytes("Ct"))), c.Bytes("Pt")) << c.Where();
        // A ciphertext that decrypts to bad padding: one verdict, the same refusal.
        std::string bad = c.Bytes("Ct");
        bad[1] ^= 1;
        EXPECT_THROW(rsa.Decrypt(bad), EPalvex) << c.Where();
      }
    }
  }
}

// ---- ECDSA: key generation, public-key derivation and signing ---------------------------------

struct TCurveCase {
  TECCType Type;
  const char* Section;
  TECDSAEngine* (*Engine)();
};

template <class E>
TECDSAEngine* Engine() {
  static E engine;
  return &engine;
}

TEST(Ecdsa, GeneratesDerivesAndSignsWithMarkedScalars) {
  TVectorFile file("pubkey/ecdsa.vec");
  const TCurveCase curves[] = {{TECCType::p256, "P256-KeyPair", Engine<TECDSAp256>},
                               {TECCType::p384, "P384-KeyPair", Engine<TECDSAp384>},
                               {TECCType::p521, "P521-KeyPair", Engine<TECDSAp521>}};
  const std::string msg = "a document to sign";
  for (const TCurveCase& curve : curves) {
    SCOPED_TRACE(curve.Section);
    // Key generation: the engine marks the scalar it draws and publishes the point.
    TECCEncSign fresh(curve.Type);
    fresh.SetOutputFormat(TConvertType::raw);
    fresh.GenerateKeys();
    std::string derived;
    ASSERT_EQ(curve.Engine()->GeneratePublicKey(derived, fresh.PrivateKey()), 0);
    EXPECT_EQ(derived, fresh.PublicKey());
    EXPECT_EQ(fresh.Verify(msg, fresh.Sign(msg)), 0);

    // A known key pair: derivation from the marked scalar, then signing as the signer does.
    const TVectorCase& pair = FirstCase(file, curve.Section);
    const std::string priv = Secret(pair.Bytes("PrivateKey"));
    ASSERT_EQ(curve.Engine()->GeneratePublicKey(derived, priv), 0);
    EXPECT_EQ(derived, pair.Bytes("PublicKey"));
    TECCEncSign known(curve.Type);
    known.SetOutputFormat(TConvertType::raw);
    known.SetPrivateKey(priv);
    known.SetPublicKey(pair.Bytes("PublicKey"));
    const std::string sig = known.Sign(msg);
    EXPECT_EQ(known.Verify(msg, sig), 0);
  }
}

// ---- AES: key schedule, block cipher and modes -------------------------------------------------

TEST(Aes, ExpandsEncryptsAndDecryptsWithAMarkedKey) {
  TVectorFile file("primitives/aes_core.vec");
  for (const TVectorCase& c : file.Cases()) {
    if (c.Section() != "FIPS197-C") {
      continue;
    }
    SCOPED_TRACE(c.Where());
    TAESCore aes;
    ASSERT_EQ(aes.SetKey(Secret(c.Bytes("Key"))), 0);
    const std::string pt = Secret(c.Bytes("Plaintext"));
    uint8_t out[16], back[16];
    aes.Cipher(reinterpret_cast<const uint8_t*>(pt.data()), out);
    aes.InvCipher(out, back);
    EXPECT_EQ(Public(std::string(reinterpret_cast<char*>(out), 16)), c.Bytes("Ciphertext"));
    EXPECT_EQ(Public(std::string(reinterpret_cast<char*>(back), 16)), Public(pt));
    // Several blocks at once (the portable cipher works on four), in ECB, CBC and CTR.
    const std::string key = Secret(c.Bytes("Key")), many = Secret(std::string(80, 'x'));
    const int bits = static_cast<int>(8 * key.size());
    TAESModes modes;
    for (TAESType mode : {TAESType::atECB, TAESType::atCBC, TAESType::atCTR}) {
      std::string ct, rt;
      const std::string iv(16, '\x01');
      ASSERT_EQ(modes.EncryptBinaryBuffer(many, ct, key, bits, false, iv, false, mode), 0);
      ASSERT_EQ(modes.DecryptBinaryBuffer(Public(ct), rt, key, bits, false, iv, false, mode), 0);
      EXPECT_EQ(Public(rt), Public(many));
    }
  }
}

// ---- DES, triple DES and RC2: the ciphers of legacy PKCS#12 files ----------------------------

// Each cipher's first vectors with key and data marked: key schedule, encryption, decryption.
template <typename TCipher, typename TSetKey>
void BlocksWithAMarkedKey(const char* File, const char* Section, TSetKey SetKey) {
  TVectorFile file(File);
  const TVectorCase& c = FirstCase(file, Section);
  TCipher cipher;
  ASSERT_EQ(SetKey(cipher, c, Secret(c.Bytes("Key"))), 0);
  const std::string pt = Secret(c.Bytes("Plaintext").substr(0, 8));
  uint8_t out[8], back[8];
  cipher.EncryptBlock(reinterpret_cast<const uint8_t*>(pt.data()), out);
  cipher.DecryptBlock(out, back);
  EXPECT_EQ(Public(std::string(reinterpret_cast<char*>(out), 8)),
            c.Bytes("Ciphertext").substr(0, 8));
  EXPECT_EQ(Public(std::string(reinterpret_cast<char*>(back), 8)), Public(pt));
}

TEST(LegacyCiphers, EncryptAndDecryptWithAMarkedKey) {
  auto des = [](TDESCore& D, const TVectorCase&, const std::string& Key) { return D.SetKey(Key); };
  BlocksWithAMarkedKey<TDESCore>("primitives/des.vec", "TDEA", des);
  BlocksWithAMarkedKey<TDESCore>("primitives/des.vec", "DES", des);
  BlocksWithAMarkedKey<TRC2Core>("primitives/rc2.vec", "RC2",
                                 [](TRC2Core& R, const TVectorCase& C, const std::string& Key) {
                                   return R.SetKey(Key, static_cast<int>(C.Int("Bits")));
                                 });
}

// ---- MAC and tag comparisons ---------------------------------------------------------------

TEST(MacCompare, ChecksTagsComputedUnderMarkedKeys) {
  const std::pair<const char*, TDigestAlg> hmacs[] = {{"HMAC-SHA-1", TDigestAlg::SHA1},
                                                      {"HMAC-SHA-256", TDigestAlg::SHA256},
                                                      {"HMAC-SHA-384", TDigestAlg::SHA384},
                                                      {"HMAC-SHA-512", TDigestAlg::SHA512}};
  TVectorFile hmac("primitives/hmac.vec");
  for (const auto& [section, alg] : hmacs) {
    const TVectorCase& c = FirstCase(hmac, section);
    const std::string mac = c.Bytes("Mac");
    std::string computed = HmacDigest(alg, Secret(c.Bytes("Key")), c.Bytes("Msg"));
    computed.resize(mac.size());
    EXPECT_TRUE(CtEqual(computed, mac)) << section;
    std::string wrong = mac;
    wrong.back() ^= 1;
    EXPECT_FALSE(CtEqual(computed, wrong)) << section;
  }
  const TVectorCase& sha256 = FirstCase(hmac, "HMAC-SHA-256");
  TSHA2Hash h;
  EXPECT_EQ(h.VerifyHMAC(sha256.Bytes("Msg"), Secret(sha256.Bytes("Key")), sha256.Bytes("Mac")), 0);

  TVectorFile aes("primitives/aes_gcm.vec");
  TAESModes modes;
  for (const TVectorCase& c : aes.Cases()) {
    SCOPED_TRACE(c.Where());
    const std::string key = Secret(c.Bytes("Key"));
    const int bits = static_cast<int>(8 * key.size());
    if (c.Section() == "CMAC") {
      c.Text("K1");
      c.Text("K2");
      std::string tag;
      ASSERT_EQ(modes.MAC_GenerationBinaryBuffer(c.Bytes("Message"), key, bits, tag, 128), 0);
      EXPECT_EQ(Public(tag), c.Bytes("Tag"));
      EXPECT_EQ(
          modes.MAC_VerificationBinaryBuffer(c.Bytes("Message"), key, bits, c.Bytes("Tag"), 128),
          0);
      continue;
    }
    const std::string iv = c.Bytes("IV"), aad = c.Bytes("AAD"), want = c.Bytes("Tag");
    const int tagBits = c.Has("TagBits") ? static_cast<int>(c.Int("TagBits")) : 128;
    std::string ct, tag, pt;
    ASSERT_EQ(
        modes.GCM_EncryptBinaryBuffer(Secret(c.Bytes("Plaintext")), aad, ct, key, iv, tag, tagBits),
        0);
    EXPECT_EQ(Public(ct), c.Bytes("Ciphertext"));
    EXPECT_EQ(Public(tag), want);
    ASSERT_EQ(modes.GCM_DecryptBinaryBuffer(ct, aad, pt, key, iv, want, tagBits), 0);
    EXPECT_EQ(Public(pt), Public(c.Bytes("Plaintext")));
    std::string wrong = want;
    wrong[0] ^= 1;
    EXPECT_EQ(modes.GCM_DecryptBinaryBuffer(ct, aad, pt, key, iv, wrong, tagBits), -200);
  }
}

// ---- Control: what must be reported ------------------------------------------------------------

// The comparison every MAC check must avoid: it stops at the first difference.
__attribute__((noinline)) bool EarlyExitEqual(const std::string& A, const std::string& B) {
  for (size_t i = 0; i < A.size(); i++) {
    if (A[i] != B[i]) {
      return false;
    }
  }
  return true;
}

TEST(Control, EarlyExitComparisonOfAMarkedTag) {
  const std::string tag = Secret(std::string(32, '\x5a'));
  EXPECT_TRUE(CtDeclassify(EarlyExitEqual(tag, std::string(32, '\x5a'))));
}

TEST(Control, SquareAndMultiplyOnAMarkedExponent) {
  TVectorFile file("pubkey/rsa.vec");
  const TVectorCase& key = FirstCase(file, "Key");
  const mp::TLimbs n = mp::FromBytesBE(key.Bytes("N"), 32);
  const std::string d = Secret(Reversed(key.Bytes("D")));
  const mp::TLimbs e =
      mp::FromBytesLE(reinterpret_cast<const uint8_t*>(d.data()), d.size(), n.size());
  mp::TMontgomery ctx(n);
  mp::TLimbs m(n.size(), 0), r(n.size());
  m[0] = 2;
  ctx.PowVar(r.data(), m.data(), e.data(), e.size());
  mp::TLimbs fixed(n.size());
  ctx.PowCT(fixed.data(), m.data(), e.data(), e.size());
  CtDeclassify(r.data(), r.size() * sizeof(uint64_t));
  CtDeclassify(fixed.data(), fixed.size() * sizeof(uint64_t));
  EXPECT_EQ(r, fixed);
}

}  // namespace
}  // namespace kelm
