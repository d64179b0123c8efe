// ECDSA key generation, sign and verify on P-256, P-384 and P-521: our engines beside OpenSSL, both
// working on the same precomputed digest.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>

#include "pubkey/ECDSAp256.h"
#include "pubkey/ECDSAp384.h"
#include "pubkey/ECDSAp521.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kelm {
namespace {

// One fixture per engine holds our key pair and signature plus an OpenSSL EC_KEY loaded with the
// same private and public key. Both libraries therefore sign and verify under one key.
template <class TEngine>
struct TFixture {
  // The digest is DigestLen bytes of 0x5A: 32, 48 and 64 for P-256, P-384 and P-521 in the
  // registrations below.
  TFixture(int Nid, size_t DigestLen) : Digest(DigestLen, '\x5A') {
    engine.GenerateKeys(Pub, Priv);
    engine.SignDigest(Digest, Priv, Sig);
    Key = EC_KEY_new_by_curve_name(Nid);
    // BN_bin2bn reads Priv as a big-endian integer, so the engine's private key bytes are taken in
    // that order.
    BIGNUM* d = BN_bin2bn(reinterpret_cast<const uint8_t*>(Priv.data()), int(Priv.size()), nullptr);
    EC_KEY_set_private_key(Key, d);
    EC_POINT* q = EC_POINT_new(EC_KEY_get0_group(Key));
    // Pub must be in the octet encoding that EC_POINT_oct2point accepts for this curve's group.
    EC_POINT_oct2point(EC_KEY_get0_group(Key), q, reinterpret_cast<const uint8_t*>(Pub.data()),
                       Pub.size(), nullptr);
    // EC_KEY_set_public_key keeps its own copy of the point, which is why q can be freed on the
    // next line.
    EC_KEY_set_public_key(Key, q);
    EC_POINT_free(q);
    BN_free(d);
    // OpenSSL's own signature is kept for VerifyOpenSSL, while Sig from our engine is used by
    // VerifyOurs. Each verifier checks its own library's output.
    OsslSig =
        ECDSA_do_sign(reinterpret_cast<const uint8_t*>(Digest.data()), int(Digest.size()), Key);
  }
  ~TFixture() {
    ECDSA_SIG_free(OsslSig);
    EC_KEY_free(Key);
  }
  TEngine engine;
  std::string Digest, Pub, Priv, Sig;
  EC_KEY* Key;
  ECDSA_SIG* OsslSig;
};

// The function-local static is built on the first call and then shared by all six benchmarks with
// the same template arguments, so setup runs once per curve.
template <class TEngine, int Nid, size_t DigestLen>
TFixture<TEngine>& Fixture() {
  static TFixture<TEngine> f(Nid, DigestLen);
  return f;
}

template <class TEngine, int Nid, size_t DigestLen>
void SignOurs(benchmark::State& State) {
  auto& f = Fixture<TEngine, Nid, DigestLen>();
  std::string sig;
  for (auto _ : State) {
    // A nonzero return means failure. SkipWithError marks the run as errored instead of reporting
    // a time.
    if (f.engine.SignDigest(f.Digest, f.Priv, sig) != 0) {
      State.SkipWithError("sign failed");
    }
    benchmark::DoNotOptimize(sig);
  }
}

template <class TEngine, int Nid, size_t DigestLen>
void SignOpenSSL(benchmark::State& State) {
  auto& f = Fixture<TEngine, Nid, DigestLen>();
  for (auto _ : State) {
    ECDSA_SIG* sig = ECDSA_do_sign(reinterpret_cast<const uint8_t*>(f.Digest.data()),
                                   int(f.Digest.size()), f.Key);
    benchmark::DoNotOptimize(sig);
    ECDSA_SIG_free(sig);
  }
}

template <class TEngine, int Nid, size_t DigestLen>
void VerifyOurs(benchmark::State& State) {
  auto& f = Fixture<TEngine, Nid, DigestLen>();
  for (auto _ : State) {
    if (f.engine.VerifyDigest(f.Digest, f.Pub, f.Sig) != 0) {
      State.SkipWithError("verify failed");
    }
  }
}

template <class TEngine, int Nid, size_t DigestLen>
void VerifyOpenSSL(benchmark::State& State) {
  auto& f = Fixture<TEngine, Nid, DigestLen>();
  for (auto _ : State) {
    if (ECDSA_do_verify(reinterpret_cast<const uint8_t*>(f.Digest.data()), int(f.Digest.size()),
                        f.OsslSig, f.Key) != 1) {
      State.SkipWithError("verify failed");
    }
  }
}

template <class TEngine, int Nid, size_t DigestLen>
void KeygenOurs(benchmark::State& State) {
  // Only the fixture's engine is used here. Fresh pub and priv strings receive each new key pair.
  auto& f = Fixture<TEngine, Nid, DigestLen>();
  std::string pub, priv;
  for (auto _ : State) {
    if (f.engine.GenerateKeys(pub, priv) != 0) {
      State.SkipWithError("key generation failed");
    }
    benchmark::DoNotOptimize(pub);
  }
}

// TEngine and DigestLen are unused here and only Nid matters. The template shape matches the
// others so the macro can register all six uniformly.
template <class TEngine, int Nid, size_t DigestLen>
void KeygenOpenSSL(benchmark::State& State) {
  for (auto _ : State) {
    EC_KEY* k = EC_KEY_new_by_curve_name(Nid);
    if (EC_KEY_generate_key(k) != 1) {
      State.SkipWithError("key generation failed");
    }
    EC_KEY_free(k);
  }
}

// Expands to six registrations per curve. Label is joined into each name by string-literal
// concatenation, e.g. "ECDSA-P256/sign/ours".
#define KELM_ECDSA_BENCH(Label, Engine, Nid, Len)                                     \
  BENCHMARK(KeygenOurs<Engine, Nid, Len>)->Name("ECDSA-" Label "/keygen/ours");       \
  BENCHMARK(KeygenOpenSSL<Engine, Nid, Len>)->Name("ECDSA-" Label "/keygen/openssl"); \
  BENCHMARK(SignOurs<Engine, Nid, Len>)->Name("ECDSA-" Label "/sign/ours");           \
  BENCHMARK(SignOpenSSL<Engine, Nid, Len>)->Name("ECDSA-" Label "/sign/openssl");     \
  BENCHMARK(VerifyOurs<Engine, Nid, Len>)->Name("ECDSA-" Label "/verify/ours");       \
  BENCHMARK(VerifyOpenSSL<Engine, Nid, Len>)->Name("ECDSA-" Label "/verify/openssl");

KELM_ECDSA_BENCH("P256", TCP256, NID_X9_62_prime256v1, 32)
KELM_ECDSA_BENCH("P384", TCP384, NID_secp384r1, 48)
KELM_ECDSA_BENCH("P521", TCP521, NID_secp521r1, 64)

}  // namespace
}  // namespace kelm
