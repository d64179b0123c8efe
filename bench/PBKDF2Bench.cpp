// PBKDF2 with 100 000 iterations and a 32-byte key, ours beside OpenSSL's PKCS5_PBKDF2_HMAC.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "primitives/PBKDF2.h"

namespace {

// This iteration count dominates the cost, which is why results are reported in milliseconds.
constexpr int kIterations = 100000;
const std::string kPassword = "correct horse battery staple";
const std::string kSalt = "0123456789abcdef";

// Bits picks the digest within the family: 256 with hsha2, 160 with hsha1. Both sides derive 32
// bytes, so for SHA-1 (20-byte output) PBKDF2 computes two blocks, i.e. 200 000 HMAC iterations
// per call.
void Ours(benchmark::State& State, kelm::THashFunction Hash, int32_t Bits) {
  for (auto _ : State) {
    std::string key = kelm::PBKDF2(Hash, Bits, kPassword, kSalt, kIterations, 32);
    benchmark::DoNotOptimize(key.data());
  }
}

void OpenSsl(benchmark::State& State, const EVP_MD* Md) {
  // 32 bytes, the same derived-key length as our side; the buffer is reused each iteration.
  unsigned char key[32];
  for (auto _ : State) {
    PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                      reinterpret_cast<const unsigned char*>(kSalt.data()),
                      static_cast<int>(kSalt.size()), kIterations, Md, sizeof(key), key);
    benchmark::DoNotOptimize(key);
  }
}

void Sha256Ours(benchmark::State& S) {
  Ours(S, kelm::THashFunction::hsha2, 256);
}
void Sha256OpenSsl(benchmark::State& S) {
  OpenSsl(S, EVP_sha256());
}
void Sha1Ours(benchmark::State& S) {
  Ours(S, kelm::THashFunction::hsha1, 160);
}
void Sha1OpenSsl(benchmark::State& S) {
  OpenSsl(S, EVP_sha1());
}

}  // namespace

BENCHMARK(Sha256Ours)->Name("PBKDF2-HMAC-SHA-256/100000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256OpenSsl)->Name("PBKDF2-HMAC-SHA-256/100000/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(Sha1Ours)->Name("PBKDF2-HMAC-SHA-1/100000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Sha1OpenSsl)->Name("PBKDF2-HMAC-SHA-1/100000/openssl")->Unit(benchmark::kMillisecond);
