/*
 * Tests TAESModes, the block-cipher modes built on the AES core: ECB, CBC, OFB, CTR, CBC with
 * ciphertext stealing, GCM and CMAC, over buffers, streams and files. Results are checked against
 * vector files and against OpenSSL; the helpers here compute the same modes through OpenSSL's EVP
 * and MAC interfaces. Buffer methods take the key, its size in bits, the IV and the mode per call.
 * The stream and file methods use the mode, IV mode, padding and endianness held by the object.
 * Most methods return 0 or a negative code, which the ErrorCodes table pins down.
 */
#include "primitives/AESModes.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/CpuFeatures.h"
#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::ForEachCpuPath;
using test::HexEncode;
using test::PseudoRandomBytes;

const uint8_t* U8(const std::string& S) {
  return reinterpret_cast<const uint8_t*>(S.data());
}

// Any name other than the five listed, GCM included, falls through to atGCM.
TAESType ModeOf(const std::string& Name) {
  if (Name == "ECB")
    return TAESType::atECB;
  if (Name == "CBC")
    return TAESType::atCBC;
  if (Name == "OFB")
    return TAESType::atOFB;
  if (Name == "CTR")
    return TAESType::atCTR;
  if (Name == "CTS")
    return TAESType::atCTS;
  return TAESType::atGCM;
}

// OpenSSL reference for the confidentiality modes. Cts selects CBC-CS3.
std::string Evp(const std::string& Mode, const std::string& Key, const std::string& Iv,
                const std::string& In, bool Encrypt, bool Padding) {
  // Builds OpenSSL's cipher name from the key size: a 24-octet key in CBC gives "AES-192-CBC", and
  // in CTS "AES-192-CBC-CTS".
  const std::string name = "AES-" + std::to_string(Key.size() * 8) + "-" +
                           (Mode == "CTS" ? std::string("CBC-CTS") : Mode);
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EXPECT_NE(c, nullptr) << name;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Both slots start as the end marker, so the list stays empty unless CTS fills the first slot.
  OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
  char cs3[] = "CS3";
  if (Mode == "CTS") {
    // Selects the CS3 variant of OpenSSL's CTS, the one atCTS is compared against.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, cs3, 0);
  }
  EXPECT_EQ(
      EVP_CipherInit_ex2(ctx, c, U8(Key), Iv.empty() ? nullptr : U8(Iv), Encrypt ? 1 : 0, params),
      1);
  EVP_CIPHER_CTX_set_padding(ctx, Padding ? 1 : 0);
  // 32 spare octets cover the extra block that padded encryption adds.
  std::string out(In.size() + 32, '\0');
  int len = 0, fin = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, U8(In),
                             static_cast<int>(In.size())),
            1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + len, &fin), 1);
  // Cuts the output to the octets that Update and Final actually wrote.
  out.resize(static_cast<size_t>(len + fin));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

std::string EvpGcm(const std::string& Key, const std::string& Iv, const std::string& Aad,
                   const std::string& In, std::string& Tag) {
  const std::string name = "AES-" + std::to_string(Key.size() * 8) + "-GCM";
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The IV length is set between two init calls: the first picks the cipher, the ctrl sets a
  // non-default IV length, and the second supplies key and IV.
  EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(Iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, U8(Key), U8(Iv));
  int len = 0;
  if (!Aad.empty()) {
    // A null output buffer makes Update authenticate the AAD without encrypting it.
    EVP_EncryptUpdate(ctx, nullptr, &len, U8(Aad), static_cast<int>(Aad.size()));
  }
  std::string out(In.size(), '\0');
  EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, U8(In),
                    static_cast<int>(In.size()));
  // GCM writes no octets at Final; Final completes the tag, which is then read at its full 16
  // octets.
  EVP_EncryptFinal_ex(ctx, nullptr, &len);
  Tag.resize(16);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, Tag.data());
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

std::string EvpCmac(const std::string& Key, const std::string& In) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  const std::string name = "AES-" + std::to_string(Key.size() * 8) + "-CBC";
  // CMAC is keyed by naming the CBC cipher of matching size, for example "AES-128-CBC" for a
  // 16-octet key.
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(name.c_str()), 0),
      OSSL_PARAM_END};
  EVP_MAC_init(ctx, U8(Key), Key.size(), params);
  EVP_MAC_update(ctx, U8(In), In.size());
  std::string out(16, '\0');
  size_t len = 0;
  EVP_MAC_final(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, 16);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// Runs first, while the process is small: a 256 MiB file through CBC both ways must not grow
// the peak resident set by more than 16 MiB.
TEST(TAESModes, FilesStreamInBoundedMemory) {
  if (!CpuHas(TCpuFeature::AESNI)) {
    GTEST_SKIP() << "memory use does not depend on the CPU path; the portable run skips the "
                    "256 MiB pass for time";
  }
  test::TTempDir dir;
  const std::string plain = dir.File("big.bin"), enc = dir.File("big.aes"),
                    dec = dir.File("big.out");
  // One pseudo-random MiB written 256 times builds the 256 MiB input without holding it all in
  // memory.
  const std::string piece = PseudoRandomBytes(1 << 20, 99);
  {
    std::ofstream f(plain, std::ios::binary);
    for (int i = 0; i < 256; i++) {
      f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  // ru_maxrss is in KiB on Linux, so the bound below is 16 × 1024 KiB.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  TAESModes m(TAESType::atCBC);
  const std::string key(32, 'k');
  ASSERT_EQ(m.EncryptFile(plain, enc, key, ""), 0);
  ASSERT_EQ(m.DecryptFile(enc, dec, key, ""), 0);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB";
  std::ifstream a(plain, std::ios::binary), b(dec, std::ios::binary);
  std::string x(1 << 20, '\0'), y(1 << 20, '\0');
  // Compares one MiB at a time, so the check itself stays within bounded memory.
  for (int i = 0; i < 256; i++) {
    a.read(x.data(), 1 << 20);
    b.read(y.data(), 1 << 20);
    ASSERT_EQ(x, y) << "MiB " << i;
  }
  // The decrypted file must end exactly where the plain one does.
  EXPECT_EQ(b.peek(), EOF);
}

TEST(TAESModes, Sp80038aAndCtsVectors) {
  test::TVectorFile file("primitives/aes_modes.vec");
  ForEachCpuPath([&](const std::string&) {
    file.ForEach([](const test::TVectorCase& c) {
      SCOPED_TRACE(c.Where());
      const TAESType mode = ModeOf(c.Text("Mode"));
      const std::string key = c.Bytes("Key"), iv = c.Bytes("IV"), pt = c.Bytes("Plaintext"),
                        ct = c.Bytes("Ciphertext");
      const int bits = static_cast<int>(key.size() * 8);
      TAESModes m;
      std::string out, back;
      // No IV in front and no padding, so the output must equal the published ciphertext octet for
      // octet.
      ASSERT_EQ(m.EncryptBinaryBuffer(pt, out, key, bits, false, iv, false, mode), 0);
      EXPECT_EQ(HexEncode(out), HexEncode(ct));
      ASSERT_EQ(m.DecryptBinaryBuffer(ct, back, key, bits, false, iv, false, mode), 0);
      EXPECT_EQ(HexEncode(back), HexEncode(pt));
      // The stream path, fed through a string stream.
      m.SetAType(mode);
      m.SetIVMode(TIVMode::userdefined);
      m.SetPaddingMode(TPaddingMode::nopadding);
      std::istringstream in(pt);
      std::ostringstream os;
      ASSERT_EQ(m.EncryptStream(in, os, key, iv), 0);
      EXPECT_EQ(HexEncode(os.str()), HexEncode(ct));
    });
  });
}

TEST(TAESModes, GcmAndCmacVectors) {
  test::TVectorFile file("primitives/aes_gcm.vec");
  ForEachCpuPath([&](const std::string&) {
    file.ForEach([](const test::TVectorCase& c) {
      SCOPED_TRACE(c.Where());
      const std::string key = c.Bytes("Key");
      TAESModes m;
      if (c.Section() == "CMAC") {
        const std::string msg = c.Bytes("Message"), tag = c.Bytes("Tag");
        std::string k1, k2, t;
        // The subkeys K1 and K2 depend on the key alone and are checked before the tag.
        ASSERT_EQ(TAESModes::SubkeyGenerationCMAC(key, k1, k2), 0);
        EXPECT_EQ(HexEncode(k1), HexEncode(c.Bytes("K1")));
        EXPECT_EQ(HexEncode(k2), HexEncode(c.Bytes("K2")));
        ASSERT_EQ(m.MAC_GenerationBinaryBuffer(msg, key, 128, t, 128), 0);
        EXPECT_EQ(HexEncode(t), HexEncode(tag));
        // A 64-bit check against the first 8 tag octets shows that verification accepts a
        // truncated tag.
        EXPECT_EQ(m.MAC_VerificationBinaryBuffer(msg, key, 128, tag.substr(0, 8), 64), 0);
        std::string bad = tag;
        bad[15] ^= 1;
        // Flipping the low bit of the last tag octet must give -205.
        EXPECT_EQ(m.MAC_VerificationString(msg, key, 128, bad, 128), -205);
        return;
      }
      const std::string iv = c.Bytes("IV"), aad = c.Bytes("AAD"), pt = c.Bytes("Plaintext"),
                        ct = c.Bytes("Ciphertext"), tag = c.Bytes("Tag");
      std::string out, t, back;
      ASSERT_EQ(m.GCM_EncryptBinaryBuffer(pt, aad, out, key, iv, t, 128), 0);
      EXPECT_EQ(HexEncode(out), HexEncode(ct));
      EXPECT_EQ(HexEncode(t), HexEncode(tag));
      ASSERT_EQ(m.GCM_DecryptBinaryBuffer(ct, aad, back, key, iv, tag, 128), 0);
      EXPECT_EQ(HexEncode(back), HexEncode(pt));
      // Truncated tags (SP 800-38D §5.2.1.2) and a tampered one.
      ASSERT_EQ(m.GCM_EncryptBinaryBuffer(pt, aad, out, key, iv, t, 96), 0);
      EXPECT_EQ(HexEncode(t), HexEncode(tag.substr(0, 12)));
      // A 32-bit tag made of the first 4 octets is accepted on decrypt.
      EXPECT_EQ(m.GCM_DecryptBinaryBuffer(ct, aad, back, key, iv, tag.substr(0, 4), 32), 0);
      std::string bad = tag;
      bad[0] ^= 0x80;
      // A tampered tag gives -200 and leaves the output empty, so no unverified plaintext comes
      // back.
      EXPECT_EQ(m.GCM_DecryptBinaryBuffer(ct, aad, back, key, iv, bad, 128), -200);
      EXPECT_TRUE(back.empty());
      // GHASH helper against the definition: H = E_K(0).
      std::string h, y;
      // Encrypting one zero block in ECB gives the hash subkey H; the IV is empty because ECB uses
      // none.
      ASSERT_EQ(
          m.EncryptBinaryBuffer(std::string(16, '\0'), h, key, static_cast<int>(key.size() * 8),
                                false, "", false, TAESType::atECB),
          0);
      // From a zero start, GHASH of one block X is X·H, so it must equal MultGCM of that block and
      // H.
      ASSERT_EQ(TAESModes::GHASH(h, std::string(16, '\x01'), y), 0);
      EXPECT_EQ(y, TAESModes::MultGCM(std::string(16, '\x01'), h));
    });
  });
}

// Every mode and key size against OpenSSL on every length from 0 to 300.
TEST(TAESModes, MatchesOpenSslOnEveryLength) {
  ForEachCpuPath([&](const std::string&) {
    for (size_t keyLen : {16u, 24u, 32u}) {
      const std::string key = PseudoRandomBytes(keyLen, static_cast<uint32_t>(keyLen) + 1);
      const std::string iv = PseudoRandomBytes(16, static_cast<uint32_t>(keyLen) + 2);
      const int bits = static_cast<int>(keyLen * 8);
      TAESModes m;
      // Lengths 0 to 300 cover empty input, every remainder modulo 16 and many whole blocks.
      for (size_t len = 0; len <= 300; len++) {
        SCOPED_TRACE("key " + std::to_string(keyLen) + " length " + std::to_string(len));
        const std::string pt = PseudoRandomBytes(len, static_cast<uint32_t>(len));
        std::string out, back;
        // PKCS #7 in ECB and CBC; the stream modes without padding (CTR on any length).
        for (const char* mode : {"ECB", "CBC"}) {
          ASSERT_EQ(m.EncryptBinaryBuffer(pt, out, key, bits, false, iv, true, ModeOf(mode)), 0);
          // For ECB an empty IV goes to OpenSSL, which then receives null.
          ASSERT_EQ(out, Evp(mode, key, mode[0] == 'E' ? "" : iv, pt, true, true)) << mode;
          ASSERT_EQ(m.DecryptBinaryBuffer(out, back, key, bits, false, iv, true, ModeOf(mode)), 0);
          ASSERT_EQ(back, pt);
        }
        if (len > 0) {
          ASSERT_EQ(m.EncryptCTRBuffer(pt, out, key, iv), 0);
          ASSERT_EQ(out, Evp("CTR", key, iv, pt, true, false));
          ASSERT_EQ(m.DecryptCTRBuffer(out, back, key, iv), 0);
          ASSERT_EQ(back, pt);
        }
        // OFB is compared only at non-empty whole-block lengths: 16, 32, up to 288.
        if (len > 0 && len % 16 == 0) {
          ASSERT_EQ(m.EncryptBinaryBuffer(pt, out, key, bits, false, iv, false, TAESType::atOFB),
                    0);
          ASSERT_EQ(out, Evp("OFB", key, iv, pt, true, false));
        }
        // CTS needs at least one full block; ErrorCodes shows that 15 octets are refused.
        if (len >= 16) {
          ASSERT_EQ(m.EncryptBinaryBuffer(pt, out, key, bits, false, iv, false, TAESType::atCTS),
                    0);
          ASSERT_EQ(out, Evp("CTS", key, iv, pt, true, false));
          ASSERT_EQ(m.DecryptBinaryBuffer(out, back, key, bits, false, iv, false, TAESType::atCTS),
                    0);
          ASSERT_EQ(back, pt);
        }
        // GCM with a 12-octet IV and with a longer one, additional data of varying length.
        for (size_t ivLen : {size_t{12}, 16 + len % 7}) {
          const std::string giv = PseudoRandomBytes(ivLen, static_cast<uint32_t>(len + ivLen));
          // The AAD length cycles through 0 to 36 as len grows.
          const std::string aad = PseudoRandomBytes(len % 37, 5);
          std::string tag, refTag;
          ASSERT_EQ(m.GCM_EncryptBinaryBuffer(pt, aad, out, key, giv, tag, 128), 0);
          ASSERT_EQ(out, EvpGcm(key, giv, aad, pt, refTag));
          ASSERT_EQ(HexEncode(tag), HexEncode(refTag));
          ASSERT_EQ(m.GCM_DecryptBinaryBuffer(out, aad, back, key, giv, tag, 128), 0);
          ASSERT_EQ(back, pt);
        }
        std::string t;
        ASSERT_EQ(m.MAC_GenerationBinaryBuffer(pt, key, bits, t, 128), 0);
        ASSERT_EQ(HexEncode(t), HexEncode(EvpCmac(key, pt)));
      }
    }
  });
}

// Multi-megabyte streams and files in every mode: chunk edges must not show in the output.
TEST(TAESModes, StreamsAndFilesMatchBuffers) {
  test::TTempDir dir;
  // Several chunks of 64 KiB and a ragged end; the portable run uses fewer chunks for time.
  const size_t len = (CpuHas(TCpuFeature::AESNI) ? (3u << 20) : (1u << 20)) + 77;
  const std::string pt = PseudoRandomBytes(len, 3);
  const std::string key = PseudoRandomBytes(32, 4), iv = PseudoRandomBytes(16, 5);
  test::WriteFileBytes(dir.File("in"), pt);
  for (TAESType mode : {TAESType::atECB, TAESType::atCBC, TAESType::atOFB, TAESType::atCTR,
                        TAESType::atCTS, TAESType::atGCM}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TAESModes m(mode);
    m.SetIVMode(TIVMode::userdefined);
    // The reference buffer uses no padding for CTS and GCM and padding for the rest. The stream
    // and file outputs must match it, which pins their padding choice too.
    const bool pad = mode != TAESType::atCTS && mode != TAESType::atGCM;
    std::string ref;
    ASSERT_EQ(m.EncryptBinaryBuffer(pt, ref, key, 256, false, iv, pad, mode), 0);
    // CBC is also checked against OpenSSL, so the reference is not merely consistent with itself.
    if (mode == TAESType::atCBC) {
      ASSERT_EQ(ref, Evp("CBC", key, iv, pt, true, true));
    }
    std::istringstream in(pt);
    std::ostringstream out;
    // Stream and file outputs must match the one-call buffer output octet for octet, so chunk
    // boundaries leave no trace.
    ASSERT_EQ(m.EncryptStream(in, out, key, iv), 0);
    ASSERT_EQ(out.str(), ref);
    ASSERT_EQ(m.EncryptFile(dir.File("in"), dir.File("enc"), key, iv), 0);
    ASSERT_EQ(test::ReadFileBytes(dir.File("enc")), ref);
    ASSERT_EQ(m.DecryptFile(dir.File("enc"), dir.File("dec"), key, iv), 0);
    ASSERT_EQ(test::ReadFileBytes(dir.File("dec")), pt);
    // With a random IV written in front.
    m.SetIVMode(TIVMode::rand);
    ASSERT_EQ(m.EncryptFile(dir.File("in"), dir.File("enc"), key, ""), 0);
    ASSERT_EQ(m.DecryptFile(dir.File("enc"), dir.File("dec"), key, ""), 0);
    ASSERT_EQ(test::ReadFileBytes(dir.File("dec")), pt);
  }
  // GCM over streams with additional data, against OpenSSL.
  TAESModes m;
  std::string tag, refTag;
  std::istringstream in(pt);
  std::ostringstream out;
  // GCM takes the first 12 octets of the 16-octet IV.
  ASSERT_EQ(m.EncryptAndGenerateFromStream(in, out, "header", key, iv.substr(0, 12), tag, 128), 0);
  ASSERT_EQ(out.str(), EvpGcm(key, iv.substr(0, 12), "header", pt, refTag));
  ASSERT_EQ(tag, refTag);
  std::istringstream cin(out.str());
  std::ostringstream pout;
  ASSERT_EQ(m.DecryptAndVerifyFromStream(cin, pout, "header", key, iv.substr(0, 12), tag, 128), 0);
  ASSERT_EQ(pout.str(), pt);
  std::istringstream cin2(out.str());
  std::ostringstream pout2;
  // Changed additional data must fail the tag check with -200, as a tampered tag does.
  EXPECT_EQ(m.DecryptAndVerifyFromStream(cin2, pout2, "other", key, iv.substr(0, 12), tag, 128),
            -200);
  // CMAC over a file and a stream.
  std::string t;
  // The file CMAC must equal OpenSSL's CMAC over the same bytes, and both the file and the stream
  // verifiers must accept it.
  ASSERT_EQ(m.MAC_GenerationFile(dir.File("in"), key, 256, t, 128), 0);
  EXPECT_EQ(t, EvpCmac(key, pt));
  EXPECT_EQ(m.MAC_VerificationFile(dir.File("in"), key, 256, t, 128), 0);
  std::istringstream min(pt);
  EXPECT_EQ(m.VerifyFromStream(min, key, 256, t, 128), 0);
}

// The codes of the error table, one row per case.
TEST(TAESModes, ErrorCodes) {
  TAESModes m;
  const std::string k16(16, 'k'), iv(16, 'i');
  std::string out, tag;
  const std::string block(16, 'b');
  struct TCase {
    const char* Name;
    int32_t Got;
    int32_t Want;
  };
  std::string ecb11;
  // A block whose padding octet is 0x11 and one whose padding octet is 0x00.
  std::string p11 = std::string(15, 'x') + '\x11', p00 = std::string(15, 'x') + '\0';
  std::string c11, c00, plain00;
  // Encrypted without padding, so decrypting with padding on reads the last octet as the padding
  // length: 0x11 (17) exceeds a block.
  ASSERT_EQ(m.EncryptBinaryBuffer(p11, c11, k16, 128, false, iv, false, TAESType::atCBC), 0);
  ASSERT_EQ(m.EncryptBinaryBuffer(p00, c00, k16, 128, false, iv, false, TAESType::atCBC), 0);
  // Each row calls its method once while the array is built and stores the code, so every call
  // runs even if an earlier row would fail.
  const TCase cases[] = {
      {"empty key", m.EncryptBinaryBuffer(block, out, "", 128, false, iv, true, TAESType::atCBC),
       -201},
      {"key shorter than its size",
       m.EncryptBinaryBuffer(block, out, k16, 256, false, iv, true, TAESType::atCBC), -201},
      {"key size 100",
       m.EncryptBinaryBuffer(block, out, k16, 100, false, iv, true, TAESType::atCBC), -206},
      {"missing IV", m.EncryptBinaryBuffer(block, out, k16, 128, false, "", true, TAESType::atCBC),
       -201},
      {"empty ciphertext",
       m.DecryptBinaryBuffer("", out, k16, 128, false, iv, true, TAESType::atCBC), -201},
      {"no padding, 17 octets",
       m.EncryptBinaryBuffer(std::string(17, 'p'), out, k16, 128, false, iv, false,
                             TAESType::atCBC),
       -211},
      {"ciphertext of 17 octets",
       m.DecryptBinaryBuffer(std::string(17, 'c'), out, k16, 128, false, iv, true, TAESType::atCBC),
       -207},
      {"IV in front, 8 octets",
       m.DecryptBinaryBuffer(std::string(8, 'c'), out, k16, 128, true, "", true, TAESType::atCBC),
       -212},
      {"padding octet 0x11",
       m.DecryptBinaryBuffer(c11, out, k16, 128, false, iv, true, TAESType::atCBC), -208},
      {"padding octet 0x00",
       m.DecryptBinaryBuffer(c00, plain00, k16, 128, false, iv, true, TAESType::atCBC), 0},
      {"GCM 160-bit tag", m.GCM_EncryptBinaryBuffer(block, "", out, k16, iv, tag, 160), -204},
      {"GCM 24-bit tag", m.GCM_EncryptBinaryBuffer(block, "", out, k16, iv, tag, 24), -204},
      {"GCM empty IV", m.GCM_EncryptBinaryBuffer(block, "", out, k16, "", tag, 128), -201},
      {"GCM empty tag", m.GCM_DecryptBinaryBuffer(block, "", out, k16, iv, "", 128), -201},
      {"CMAC 136-bit tag", m.MAC_GenerationBinaryBuffer(block, k16, 128, tag, 136), -204},
      {"file key of 20 octets", m.EncryptFile("/nonexistent", "/tmp/x", std::string(20, 'k'), ""),
       -201},
      {"missing input file", m.EncryptFile("/nonexistent/in", "/tmp/x", k16, ""), -203},
      {"CMAC on missing file", m.MAC_GenerationFile("/nonexistent/in", k16, 128, tag, 128), -203},
  };
  // A 16-octet key with size 256 gives -201 like an empty key, while size 100 gives -206. A
  // 20-octet file key gives -201 even with a missing file, so the key is checked before the file
  // (-203).
  for (const TCase& c : cases) {
    EXPECT_EQ(c.Got, c.Want) << c.Name;
  }
  EXPECT_EQ(plain00, p00);  // n = 0 removes nothing

  // CBC with PKCS #7 of one block gives two blocks, three with the random IV in front.
  ASSERT_EQ(m.EncryptBinaryBuffer(block, out, k16, 128, false, iv, true, TAESType::atCBC), 0);
  EXPECT_EQ(out.size(), 32u);
  ASSERT_EQ(m.EncryptBinaryBuffer(block, out, k16, 128, true, "", true, TAESType::atCBC), 0);
  EXPECT_EQ(out.size(), 48u);
  std::string back;
  // The IV-in-front decrypt takes its IV from the first block, so an empty IV argument is enough.
  ASSERT_EQ(m.DecryptBinaryBuffer(out, back, k16, 128, true, "", true, TAESType::atCBC), 0);
  EXPECT_EQ(back, block);

  // CTS: 17 octets in, 17 out; 15 octets is refused with the general exception.
  ASSERT_EQ(
      m.EncryptBinaryBuffer(std::string(17, 's'), out, k16, 128, false, iv, true, TAESType::atCTS),
      0);
  EXPECT_EQ(out.size(), 17u);
  // The 15-octet refusal is an exception, not a return code, and the catch order checks that it is
  // not an EPalvex.
  try {
    m.EncryptBinaryBuffer(std::string(15, 's'), out, k16, 128, false, iv, true, TAESType::atCTS);
    FAIL() << "no exception";
  } catch (const EPalvex&) {
    FAIL() << "must be the general exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "AES: Invalid input size for the CTS mode operation");
  }
  // The GCM and CMAC block helpers.
  EXPECT_EQ(TAESModes::PadBlock("ab"), std::string("ab\x80", 3) + std::string(13, '\0'));
  EXPECT_EQ(TAESModes::PadBlock(block), block);
  uint8_t counter[16];
  std::memset(counter, 0xFF, 16);
  TAESModes::Increment32(counter);  // only the last 32 bits count (SP 800-38D §6.2)
  // All ones wrap to zero in the low 32 bits, while the top 96 bits stay all ones.
  EXPECT_EQ(HexEncode(std::string(reinterpret_cast<char*>(counter), 16)),
            "ffffffffffffffffffffffff00000000");
  // Little-endian counters reverse the counter block before encryption.
  TAESModes le(TAESType::atCTR, TEndian::LittleEndian);
  std::string ctr(16, '\0'), ctrRev(16, '\0');
  ctr[15] = 1;
  ctrRev[0] = 1;
  ASSERT_EQ(le.EncryptCTRBuffer(block, out, k16, ctr), 0);
  ASSERT_EQ(m.EncryptCTRBuffer(block, back, k16, ctrRev), 0);
  // Only one block is encrypted, so equal outputs show that reversing ctr yields ctrRev.
  EXPECT_EQ(out, back);
}

}  // namespace
}  // namespace kelm
