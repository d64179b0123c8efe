// AES throughput on 16 KiB messages, ours beside OpenSSL's EVP interface. Both sides set the key
// up in every iteration, as a call of our buffer interface does.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "primitives/AESModes.h"

namespace {

using kelm::TAESModes;
using kelm::TAESType;

// Every benchmark here processes this many bytes per iteration, and SetBytesProcessed multiplies
// the iteration count by it. 16 KiB is exactly 1024 AES blocks of 16 bytes, so the plaintext never
// needs padding.
constexpr size_t kLen = 16 * 1024;

// Views the string's bytes as uint8_t for OpenSSL's interfaces. The pointer is valid only while S
// lives and is not modified.
const uint8_t* U8(const std::string& S) {
  return reinterpret_cast<const uint8_t*>(S.data());
}

// Makes deterministic filler where byte i is Seed + 131*i kept to its low 8 bits. For example,
// Seed 3 gives 3, 134, 9 (265 mod 256), and so on. Different seeds keep key, IV and input apart
// while every run sees the same bytes.
std::string Bytes(size_t Len, uint8_t Seed) {
  std::string s(Len, '\0');
  for (size_t i = 0; i < Len; i++) {
    s[i] = static_cast<char>(Seed + i * 131);
  }
  return s;
}

// KeyLen is in bytes (16 or 32). The CTR branch ignores Encrypt and bits and takes its key size
// from key itself. The other modes receive bits explicitly.
void Ours(benchmark::State& State, size_t KeyLen, TAESType Mode, bool Encrypt) {
  const std::string key = Bytes(KeyLen, 1), iv = Bytes(16, 2), in = Bytes(kLen, 3);
  TAESModes m;
  std::string out;
  // This is the key size in bits, e.g. KeyLen 16 gives 128.
  const int bits = static_cast<int>(KeyLen * 8);
  for (auto _ : State) {
    // The return code is only kept from being optimised away and is not checked, so the loop times
    // the call whatever it returns.
    const int32_t code =
        Mode == TAESType::atCTR
            ? m.EncryptCTRBuffer(in, out, key, iv)
            : (Encrypt ? m.EncryptBinaryBuffer(in, out, key, bits, false, iv, false, Mode)
                       : m.DecryptBinaryBuffer(in, out, key, bits, false, iv, false, Mode));
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(out.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * kLen));
}

// Key length comes from the cipher, e.g. 16 for EVP_aes_128_cbc and 32 for EVP_aes_256_cbc, so one
// function serves both key sizes.
void Evp(benchmark::State& State, const EVP_CIPHER* Cipher, bool Encrypt) {
  const size_t keyLen = static_cast<size_t>(EVP_CIPHER_get_key_length(Cipher));
  const std::string key = Bytes(keyLen, 1), iv = Bytes(16, 2), in = Bytes(kLen, 3);
  // The output buffer has 32 bytes of room beyond the input for whatever EVP_CipherFinal_ex
  // appends after the Update output.
  std::string out(kLen + 32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : State) {
    int len = 0, fin = 0;
    // Key and IV are set up again every iteration, so key-schedule cost and a fresh chaining state
    // are part of each measurement, as on our side.
    EVP_CipherInit_ex(ctx, Cipher, nullptr, U8(key), U8(iv), Encrypt ? 1 : 0);
    // Padding is switched off, so all kLen bytes, a multiple of 16, go through Update and the
    // decrypt runs do not check padding on input that was never encrypted.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, U8(in),
                     static_cast<int>(kLen));
    // Final writes at out + len, just after what Update produced.
    EVP_CipherFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + len, &fin);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * kLen));
}

// GCM gets a 12-byte IV, empty additional data and a 128-bit tag, matching the OpenSSL side below.
void GcmOurs(benchmark::State& State) {
  const std::string key = Bytes(32, 1), iv = Bytes(12, 2), in = Bytes(kLen, 3);
  TAESModes m;
  std::string out, tag;
  for (auto _ : State) {
    benchmark::DoNotOptimize(m.GCM_EncryptBinaryBuffer(in, "", out, key, iv, tag, 128));
    benchmark::DoNotOptimize(out.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * kLen));
}

void GcmEvp(benchmark::State& State) {
  const std::string key = Bytes(32, 1), iv = Bytes(12, 2), in = Bytes(kLen, 3);
  // No slack is reserved because GCM output is exactly as long as the input.
  std::string out(kLen, '\0');
  uint8_t tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : State) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U8(key), U8(iv));
    EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, U8(in),
                      static_cast<int>(kLen));
    // Final finishes the tag computation. The 16-byte tag is then read with EVP_CTRL_GCM_GET_TAG,
    // matching our 128-bit tag.
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * kLen));
}

// Each ours/openssl pair shares a name apart from its last component, so the two results can be
// read side by side.
BENCHMARK_CAPTURE(Ours, x, 16, TAESType::atCBC, true)->Name("AES-128-CBC-encrypt/16KiB/ours");
BENCHMARK_CAPTURE(Evp, x, EVP_aes_128_cbc(), true)->Name("AES-128-CBC-encrypt/16KiB/openssl");
BENCHMARK_CAPTURE(Ours, x, 16, TAESType::atCBC, false)->Name("AES-128-CBC-decrypt/16KiB/ours");
BENCHMARK_CAPTURE(Evp, x, EVP_aes_128_cbc(), false)->Name("AES-128-CBC-decrypt/16KiB/openssl");
BENCHMARK_CAPTURE(Ours, x, 32, TAESType::atCBC, true)->Name("AES-256-CBC-encrypt/16KiB/ours");
BENCHMARK_CAPTURE(Evp, x, EVP_aes_256_cbc(), true)->Name("AES-256-CBC-encrypt/16KiB/openssl");
BENCHMARK_CAPTURE(Ours, x, 32, TAESType::atCBC, false)->Name("AES-256-CBC-decrypt/16KiB/ours");
BENCHMARK_CAPTURE(Evp, x, EVP_aes_256_cbc(), false)->Name("AES-256-CBC-decrypt/16KiB/openssl");
// CTR is registered in one direction only.
BENCHMARK_CAPTURE(Ours, x, 16, TAESType::atCTR, true)->Name("AES-128-CTR/16KiB/ours");
BENCHMARK_CAPTURE(Evp, x, EVP_aes_128_ctr(), true)->Name("AES-128-CTR/16KiB/openssl");
BENCHMARK(GcmOurs)->Name("AES-256-GCM/16KiB/ours");
BENCHMARK(GcmEvp)->Name("AES-256-GCM/16KiB/openssl");

}  // namespace
