// RSA sign, verify and key generation, ours beside OpenSSL's libcrypto on the same keys.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "pubkey/RSACore.h"

namespace {

using namespace kelm;

// BN_bn2binpad writes big-endian, zero-padded on the left to Len bytes, and the result is reversed
// to little-endian. For example, e = 65537 with Len 3 is 01 00 01 either way, while a leading zero
// of n becomes its last byte.
std::string BnLE(const BIGNUM* b, size_t Len) {
  std::string be(Len, '\0');
  BN_bn2binpad(b, reinterpret_cast<uint8_t*>(be.data()), static_cast<int>(Len));
  return std::string(be.rbegin(), be.rend());
}

struct TBenchKey {
  EVP_PKEY* Pkey = nullptr;
  std::string n, e, d, p, q, dP, dQ, qInv;
};

// Keys are cached per size in a static map, so each size is generated once on first use.
// References returned stay valid because std::map never moves its elements on insertion.
const TBenchKey& KeyOf(int Bits) {
  static std::map<int, TBenchKey> keys;
  auto it = keys.find(Bits);
  if (it != keys.end()) {
    return it->second;
  }
  TBenchKey k;
  k.Pkey = EVP_RSA_gen(Bits);
  // Fetches one named parameter as a BIGNUM, converts it to fixed-length little-endian bytes, and
  // clears and frees the BIGNUM.
  auto get = [&](const char* name, size_t len) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k.Pkey, name, &b);
    std::string out = BnLE(b, len);
    BN_clear_free(b);
    return out;
  };
  // nb is the modulus length in bytes and hb half of it for the CRT parts, e.g. 2048 bits gives
  // 256 and 128.
  size_t nb = Bits / 8, hb = Bits / 16;
  k.n = get(OSSL_PKEY_PARAM_RSA_N, nb);
  // Three bytes hold the public exponent, enough for 65537, the value EVP_RSA_gen uses.
  k.e = get(OSSL_PKEY_PARAM_RSA_E, 3);
  k.d = get(OSSL_PKEY_PARAM_RSA_D, nb);
  k.p = get(OSSL_PKEY_PARAM_RSA_FACTOR1, hb);
  k.q = get(OSSL_PKEY_PARAM_RSA_FACTOR2, hb);
  k.dP = get(OSSL_PKEY_PARAM_RSA_EXPONENT1, hb);
  k.dQ = get(OSSL_PKEY_PARAM_RSA_EXPONENT2, hb);
  k.qInv = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, hb);
  // Stores a copy of k in the map and returns a reference to the stored element, not to the local.
  return keys[Bits] = k;
}

const std::string kMessage = "The quick brown fox jumps over the lazy dog";

void SignOurs(benchmark::State& state, int Bits) {
  int bits = Bits;
  const TBenchKey& k = KeyOf(bits);
  // key is passed to UseKey by address, and it lives as long as core does, to the end of this
  // function.
  TRSAKey key(k.n, k.e, k.d, k.p, k.q, k.dP, k.dQ, k.qInv);
  TRSACore core;
  core.UseKey(&key);
  std::string sig;
  for (auto _ : state) {
    if (core.PKCSSignature(kMessage, sig, k.n, k.d, bits, true, TRSAHash::rsha256) != 0) {
      state.SkipWithError("sign failed");
    }
    benchmark::DoNotOptimize(sig);
  }
}

void SignOpenSSL(benchmark::State& state, int Bits) {
  const TBenchKey& k = KeyOf(Bits);
  // The buffer is sized to EVP_PKEY_get_size, the modulus length in bytes.
  std::string sig(EVP_PKEY_get_size(k.Pkey), '\0');
  for (auto _ : state) {
    // A new context per iteration puts digest and signing setup inside the timed loop.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // len is reset every iteration because EVP_DigestSign overwrites it with the length actually
    // written.
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k.Pkey);
    EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(sig.data()), &len,
                   reinterpret_cast<const uint8_t*>(kMessage.data()), kMessage.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}

void VerifyOurs(benchmark::State& state, int Bits) {
  int bits = Bits;
  const TBenchKey& k = KeyOf(bits);
  TRSAKey key(k.n, k.e, k.d, k.p, k.q, k.dP, k.dQ, k.qInv);
  TRSACore core;
  core.UseKey(&key);
  std::string sig;
  // The signature is made once before the loop, so only verification is timed.
  core.PKCSSignature(kMessage, sig, k.n, k.d, bits, true, TRSAHash::rsha256);
  for (auto _ : state) {
    if (core.PKCSVerification(kMessage, sig, k.n, k.e, bits, true, TRSAHash::rsha256) != 0) {
      state.SkipWithError("verify failed");
    }
  }
}

void VerifyOpenSSL(benchmark::State& state, int Bits) {
  const TBenchKey& k = KeyOf(Bits);
  std::string sig(EVP_PKEY_get_size(k.Pkey), '\0');
  // After signing, len holds the actual signature length, which is then passed to
  // EVP_DigestVerify.
  size_t len = sig.size();
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(sctx, nullptr, EVP_sha256(), nullptr, k.Pkey);
  EVP_DigestSign(sctx, reinterpret_cast<uint8_t*>(sig.data()), &len,
                 reinterpret_cast<const uint8_t*>(kMessage.data()), kMessage.size());
  EVP_MD_CTX_free(sctx);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k.Pkey);
    int ok = EVP_DigestVerify(ctx, reinterpret_cast<const uint8_t*>(sig.data()), len,
                              reinterpret_cast<const uint8_t*>(kMessage.data()), kMessage.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) {
      state.SkipWithError("verify failed");
    }
  }
}

void KeygenOurs(benchmark::State& state, int Bits) {
  TRSACore core;
  std::string n, e, d, p, q, dp, dq, qi;
  for (auto _ : state) {
    // The output strings are overwritten on every pass.
    core.GenerateKeysX509(Bits, n, e, d, p, q, dp, dq, qi);
  }
}

void KeygenOpenSSL(benchmark::State& state, int Bits) {
  for (auto _ : state) {
    EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(Bits));
    EVP_PKEY_free(k);
  }
}

// Names carry no argument suffix so that scripts/bench-ratios.py pairs ours with openssl.
const bool kRegistered = [] {
  using Fn = void (*)(benchmark::State&, int);
  // Each entry becomes two registrations under one base name: our function and the OpenSSL one,
  // for the same key size.
  struct TEntry {
    const char* Op;
    Fn Ours, Theirs;
    int Bits;
  };
  // Signing is measured at 2048, 3072 and 4096 bits, and verification at 2048 and 4096.
  for (const TEntry& e :
       {TEntry{"sign", SignOurs, SignOpenSSL, 2048}, TEntry{"sign", SignOurs, SignOpenSSL, 3072},
        TEntry{"sign", SignOurs, SignOpenSSL, 4096},
        TEntry{"verify", VerifyOurs, VerifyOpenSSL, 2048},
        TEntry{"verify", VerifyOurs, VerifyOpenSSL, 4096}}) {
    // For example, e.Bits 3072 with "sign" gives "RSA-3072/sign", then "/ours" and "/openssl" are
    // appended.
    std::string base = "RSA-" + std::to_string(e.Bits) + "/" + e.Op;
    benchmark::RegisterBenchmark((base + "/ours").c_str(), e.Ours, e.Bits)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((base + "/openssl").c_str(), e.Theirs, e.Bits)
        ->Unit(benchmark::kMicrosecond);
  }
  // Key generation time varies widely with the primes drawn: run with --benchmark_repetitions
  // to compare medians (per-benchmark Iterations/Repetitions would rename the runs so that they
  // no longer pair).
  for (int bits : {2048, 4096}) {
    // Key generation is registered only for 2048 and 4096 bits, reported in milliseconds.
    const std::string base = "RSA-" + std::to_string(bits) + "/keygen";
    benchmark::RegisterBenchmark((base + "/ours").c_str(), KeygenOurs, bits)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "/openssl").c_str(), KeygenOpenSSL, bits)
        ->Unit(benchmark::kMillisecond);
  }
  // kRegistered is a namespace-scope constant whose initializer runs this lambda during static
  // initialisation, so registration happens before main.
  return true;
}();

}  // namespace
