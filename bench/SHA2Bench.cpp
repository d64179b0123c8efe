// SHA-1 and SHA-2 digests and HMAC-SHA-256, ours beside OpenSSL's EVP interface.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "primitives/HashObj.h"

namespace {

using kelm::TDigestAlg;

// Constant 0x5A bytes. Content does not affect hashing speed, only Len does.
std::string Input(size_t Len) {
  return std::string(Len, '\x5a');
}

void Ours(benchmark::State& State, TDigestAlg Alg, size_t Len) {
  const std::string data = Input(Len);
  // One TDigest is reused across iterations, with Update then Final each time. The OpenSSL side
  // likewise reuses one context.
  kelm::TDigest d(Alg);
  // out is unused here; the digest is taken from the string Final returns.
  uint8_t out[64];
  for (auto _ : State) {
    d.Update(data);
    std::string r = d.Final();
    benchmark::DoNotOptimize(r.data());
  }
  (void)out;
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Len));
}

void OpenSsl(benchmark::State& State, const EVP_MD* Md, size_t Len) {
  const std::string data = Input(Len);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : State) {
    // Re-initialising at the top of each iteration gives every digest a fresh context state.
    EVP_DigestInit_ex(ctx, Md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    // outLen receives the digest size, e.g. 32 for SHA-256.
    EVP_DigestFinal_ex(ctx, out, &outLen);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Len));
}

void HmacOurs(benchmark::State& State) {
  const std::string key(32, 'k'), data = Input(64);
  for (auto _ : State) {
    // A 32-byte key and a 64-byte message. Throughput counts only the 64 message bytes, not the
    // key.
    std::string r = kelm::HmacDigest(TDigestAlg::SHA256, key, data);
    benchmark::DoNotOptimize(r.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * 64));
}

void HmacOpenSsl(benchmark::State& State) {
  const std::string key(32, 'k'), data = Input(64);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  for (auto _ : State) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &outLen);
    benchmark::DoNotOptimize(out);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * 64));
}

// Links a display name to both implementations. Md is a function pointer, called when the
// benchmark is registered.
struct TPair {
  const char* Name;
  TDigestAlg Alg;
  const EVP_MD* (*Md)();
};

const TPair kPairs[] = {
    {"SHA-1", TDigestAlg::SHA1, EVP_sha1},       {"SHA-224", TDigestAlg::SHA224, EVP_sha224},
    {"SHA-256", TDigestAlg::SHA256, EVP_sha256}, {"SHA-384", TDigestAlg::SHA384, EVP_sha384},
    {"SHA-512", TDigestAlg::SHA512, EVP_sha512},
};

int RegisterAll() {
  for (const TPair& p : kPairs) {
    // 64 bytes is one block for SHA-1, SHA-224 and SHA-256 and half a block for SHA-384 and
    // SHA-512, so it mainly measures per-call overhead. 16384 measures bulk speed.
    for (size_t len : {size_t{64}, size_t{16384}}) {
      std::string op = std::string(p.Name) + (len == 64 ? "/64B" : "/16KiB");
      benchmark::RegisterBenchmark((op + "/ours").c_str(), Ours, p.Alg, len);
      benchmark::RegisterBenchmark((op + "/openssl").c_str(), OpenSsl, p.Md(), len);
    }
  }
  benchmark::RegisterBenchmark("HMAC-SHA-256/64B/ours", HmacOurs);
  benchmark::RegisterBenchmark("HMAC-SHA-256/64B/openssl", HmacOpenSsl);
  return 0;
}

// Initialising this constant calls RegisterAll during static initialisation; the value 0 itself is
// never used.
const int kRegistered = RegisterAll();

}  // namespace
