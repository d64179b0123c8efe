// SHA-3 and SHAKE throughput on a 16 KiB buffer, ours beside OpenSSL's EVP.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "primitives/SHA3Core.h"

namespace {

// 16 KiB of 0xA5 bytes, built once on first call and shared by both sides.
const std::string& Input() {
  static const std::string data(16 * 1024, '\xA5');
  return data;
}

void Ours(benchmark::State& State, bool Shake, int Size) {
  kelm::TSHA3Core sha3;
  // SHAKE output is fixed at 32 bytes. Otherwise Size/8 bytes are used, e.g. 256 gives 32 and 512
  // gives 64.
  std::string out(Shake ? 32 : Size / 8, '\0');
  for (auto _ : State) {
    if (Shake) {
      sha3.BufferHashXOF(Input(), 0, Size, out);
    } else {
      sha3.BufferHash(Input(), Size, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // iterations() is cast to int64_t before the multiplication, so the product is computed in 64
  // bits.
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * Input().size());
}

void OpenSsl(benchmark::State& State, const EVP_MD* Md, size_t OutLen) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // 64 bytes holds the largest output requested here, SHA3-512's.
  unsigned char out[64];
  for (auto _ : State) {
    EVP_DigestInit_ex(ctx, Md, nullptr);
    EVP_DigestUpdate(ctx, Input().data(), Input().size());
    // Extendable-output digests need EVP_DigestFinalXOF with an explicit length. Fixed digests use
    // EVP_DigestFinal_ex, where the null length pointer skips reporting the size.
    if (EVP_MD_get_flags(Md) & EVP_MD_FLAG_XOF) {
      EVP_DigestFinalXOF(ctx, out, OutLen);
    } else {
      EVP_DigestFinal_ex(ctx, out, nullptr);
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * Input().size());
}

void Sha3_256Ours(benchmark::State& S) {
  Ours(S, false, 256);
}
void Sha3_256OpenSsl(benchmark::State& S) {
  OpenSsl(S, EVP_sha3_256(), 32);
}
void Sha3_512Ours(benchmark::State& S) {
  Ours(S, false, 512);
}
void Sha3_512OpenSsl(benchmark::State& S) {
  OpenSsl(S, EVP_sha3_512(), 64);
}
// Version 256 selects SHAKE128.
void Shake128Ours(benchmark::State& S) {
  Ours(S, true, 256);
}
void Shake128OpenSsl(benchmark::State& S) {
  // 32 bytes of SHAKE128 output, the same length as our side produces.
  OpenSsl(S, EVP_shake128(), 32);
}

}  // namespace

BENCHMARK(Sha3_256Ours)->Name("SHA3-256/16KiB/ours");
BENCHMARK(Sha3_256OpenSsl)->Name("SHA3-256/16KiB/openssl");
BENCHMARK(Sha3_512Ours)->Name("SHA3-512/16KiB/ours");
BENCHMARK(Sha3_512OpenSsl)->Name("SHA3-512/16KiB/openssl");
BENCHMARK(Shake128Ours)->Name("SHAKE128/16KiB/ours");
BENCHMARK(Shake128OpenSsl)->Name("SHAKE128/16KiB/openssl");
