#include "pubkey/RSACore.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexDecode;

std::string Rev(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

// A key as the engine takes it: little-endian octet strings, n and d of k octets.
struct TKey {
  int Bits = 0;
  std::string n, e, d, p, q, dP, dQ, qInv;
};

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

std::string BnLE(const BIGNUM* b, size_t Len) {
  std::string be(Len, '\0');
  BN_bn2binpad(b, reinterpret_cast<uint8_t*>(be.data()), static_cast<int>(Len));
  return Rev(be);
}

TKey NumbersOf(EVP_PKEY* k, int Bits) {
  TKey out;
  out.Bits = Bits;
  auto get = [&](const char* name, size_t len) {
    BIGNUM* b = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &b), 1) << name;
    std::string v = BnLE(b, len);
    BN_clear_free(b);
    return v;
  };
  size_t nb = Bits / 8, hb = Bits / 16;
  out.n = get(OSSL_PKEY_PARAM_RSA_N, nb);
  out.e = get(OSSL_PKEY_PARAM_RSA_E, 3);
  out.d = get(OSSL_PKEY_PARAM_RSA_D, nb);
  out.p = get(OSSL_PKEY_PARAM_RSA_FACTOR1, hb);
  out.q = get(OSSL_PKEY_PARAM_RSA_FACTOR2, hb);
  out.dP = get(OSSL_PKEY_PARAM_RSA_EXPONENT1, hb);
  out.dQ = get(OSSL_PKEY_PARAM_RSA_EXPONENT2, hb);
  out.qInv = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, hb);
  return out;
}

// An OpenSSL key built from our numbers (private when d is present).
Pkey PkeyOf(const TKey& k) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  std::vector<BIGNUM*> bns;
  auto push = [&](const char* name, const std::string& le) {
    std::string be = Rev(le);
    BIGNUM* b = BN_bin2bn(reinterpret_cast<const uint8_t*>(be.data()), (int)be.size(), nullptr);
    bns.push_back(b);
    OSSL_PARAM_BLD_push_BN(bld.get(), name, b);
  };
  push(OSSL_PKEY_PARAM_RSA_N, k.n);
  push(OSSL_PKEY_PARAM_RSA_E, k.e);
  bool priv = !k.d.empty();
  if (priv) {
    push(OSSL_PKEY_PARAM_RSA_D, k.d);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dP);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dQ);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qInv);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* out = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  for (BIGNUM* b : bns) {
    BN_clear_free(b);
  }
  return Pkey(out);
}

const TKey& OpenSSLKey(int Bits) {
  static std::map<int, TKey> keys;
  if (!keys.count(Bits)) {
    Pkey k(EVP_RSA_gen(Bits));
    keys[Bits] = NumbersOf(k.get(), Bits);
  }
  return keys[Bits];
}

const EVP_MD* MdOf(TRSAHash h) {
  switch (h) {
    case TRSAHash::rsha1:
      return EVP_sha1();
    case TRSAHash::rsha256:
      return EVP_sha256();
    case TRSAHash::rsha384:
      return EVP_sha384();
    default:
      return EVP_sha512();
  }
}

// OpenSSL signature (big-endian) with the given padding; PSS with a 20-octet salt.
std::string OpenSSLSign(EVP_PKEY* k, TRSAHash h, const std::string& msg, bool Pss) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, MdOf(h), nullptr, k);
  if (Pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 20);
  }
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(sig.data()), &len,
                 reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

bool OpenSSLVerify(EVP_PKEY* k, TRSAHash h, const std::string& msg, const std::string& sigBE,
                   bool Pss) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestVerifyInit(ctx, &pctx, MdOf(h), nullptr, k);
  if (Pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 20);
  }
  int ok = EVP_DigestVerify(ctx, reinterpret_cast<const uint8_t*>(sigBE.data()), sigBE.size(),
                            reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  return ok == 1;
}

TRSAHash HashNamed(const std::string& name) {
  static const std::map<std::string, TRSAHash> m = {{"sha1", TRSAHash::rsha1},
                                                    {"sha224", TRSAHash::rsha224},
                                                    {"sha256", TRSAHash::rsha256},
                                                    {"sha384", TRSAHash::rsha384},
                                                    {"sha512", TRSAHash::rsha512}};
  return m.at(name);
}

TEST(TRSACore, KnownAnswersFromOpenSSLCommandLine) {
  test::TVectorFile file("pubkey/rsa.vec");
  TKey key;
  file.ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    if (c.Section() == "Key") {
      auto le = [&](const char* name, size_t len) {
        std::string be = c.Bytes(name);
        be = be.substr(be.size() > len ? be.size() - len : 0);
        return Rev(std::string(len - be.size(), '\0') + be);
      };
      key = {2048,         le("N", 256),  le("E", 3),    le("D", 256),   le("P", 128),
             le("Q", 128), le("DP", 128), le("DQ", 128), le("QInv", 128)};
      return;
    }
    TRSAHash h = HashNamed(c.Text("Hash"));
    std::string scheme = c.Text("Scheme");
    TRSAKey prepared(key.n, key.e, key.d, key.p, key.q, key.dP, key.dQ, key.qInv);
    EXPECT_TRUE(prepared.UsesCRT());
    for (bool crt : {false, true}) {
      TRSACore core;
      core.UseKey(crt ? &prepared : nullptr);
      std::string out;
      if (c.Section() == "Signature") {
        std::string msg = c.Bytes("Msg"), sig = Rev(c.Bytes("Sig"));
        if (scheme == "pkcs1") {
          ASSERT_EQ(core.PKCSSignature(msg, out, key.n, key.d, 2048, true, h), 0);
          EXPECT_EQ(Rev(out), c.Bytes("Sig"));
          EXPECT_EQ(core.PKCSVerification(msg, sig, key.n, key.e, 2048, true, h), 0);
          EXPECT_EQ(core.PKCSVerification(msg + "x", sig, key.n, key.e, 2048, true, h), -361);
        } else {
          EXPECT_EQ(core.PSSVerification(msg, sig, key.n, key.e, 2048, true, h, 20), 0);
          EXPECT_EQ(core.PSSVerification(msg + "x", sig, key.n, key.e, 2048, true, h, 20), -316);
        }
      } else {
        std::string ct = Rev(c.Bytes("Ct"));
        int32_t code = scheme == "oaep"
                           ? core.OAEPdecryption(ct, "", out, key.n, key.d, 2048, true, h, h)
                           : core.PKCSdecryption(ct, out, key.n, key.d, 2048, true);
        ASSERT_EQ(code, 0);
        EXPECT_EQ(out, c.Bytes("Pt"));
      }
    }
  });
}

// PKCS#1 v1.5 signatures are deterministic: ours must equal OpenSSL's octet for octet.
TEST(TRSACore, PKCS1SignaturesIdenticalToOpenSSL) {
  const std::string msg = test::PseudoRandomBytes(300, 7);
  for (int bits : {1024, 2048, 3072, 4096}) {
    const TKey& k = OpenSSLKey(bits);
    Pkey pk = PkeyOf(k);
    TRSAKey prepared(k.n, k.e, k.d, k.p, k.q, k.dP, k.dQ, k.qInv);
    ASSERT_TRUE(prepared.UsesCRT());
    for (TRSAHash h : {TRSAHash::rsha1, TRSAHash::rsha256, TRSAHash::rsha384, TRSAHash::rsha512}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, hash " + std::to_string(static_cast<int>(h)));
      std::string theirs = OpenSSLSign(pk.get(), h, msg, false);
      TRSACore plain, crt;
      crt.UseKey(&prepared);
      std::string a, b;
      ASSERT_EQ(plain.PKCSSignature(msg, a, k.n, k.d, bits, true, h), 0);
      ASSERT_EQ(crt.PKCSSignature(msg, b, k.n, k.d, bits, true, h), 0);
      EXPECT_EQ(Rev(a), theirs);
      EXPECT_EQ(Rev(b), theirs);
      EXPECT_EQ(plain.PKCSVerification(msg, Rev(theirs), k.n, k.e, bits, true, h), 0);
    }
  }
}

TEST(TRSACore, PssAndEncryptionInteroperateBothWays) {
  const std::string msg = "interoperable message";
  for (int bits : {2048, 3072}) {
    const TKey& k = OpenSSLKey(bits);
    Pkey pk = PkeyOf(k);
    for (TRSAHash h : {TRSAHash::rsha1, TRSAHash::rsha256, TRSAHash::rsha512}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, hash " + std::to_string(static_cast<int>(h)));
      TRSACore core;
      std::string ours, again;
      ASSERT_EQ(core.PSSSignature(msg, ours, k.n, k.d, bits, true, h, 20), 0);
      ASSERT_EQ(core.PSSSignature(msg, again, k.n, k.d, bits, true, h, 20), 0);
      EXPECT_NE(ours, again);  // fresh salt
      EXPECT_TRUE(OpenSSLVerify(pk.get(), h, msg, Rev(ours), true));
      std::string theirs = OpenSSLSign(pk.get(), h, msg, true);
      EXPECT_EQ(core.PSSVerification(msg, Rev(theirs), k.n, k.e, bits, true, h, 20), 0);

      // OAEP with a label; then PKCS#1 v1.5 encryption.
      const std::string label = "label", pt = "secret payload";
      std::string ct;
      ASSERT_EQ(core.OAEPencryption(pt, label, ct, k.n, k.e, bits, true, h, h), 0);
      EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(pk.get(), nullptr);
      EVP_PKEY_decrypt_init(dctx);
      EVP_PKEY_CTX_set_rsa_padding(dctx, RSA_PKCS1_OAEP_PADDING);
      EVP_PKEY_CTX_set_rsa_oaep_md(dctx, MdOf(h));
      EVP_PKEY_CTX_set_rsa_mgf1_md(dctx, MdOf(h));
      char* l = static_cast<char*>(OPENSSL_memdup(label.data(), label.size()));
      EVP_PKEY_CTX_set0_rsa_oaep_label(dctx, l, static_cast<int>(label.size()));
      std::string ctBE = Rev(ct), dec(bits / 8, '\0');
      size_t len = dec.size();
      ASSERT_EQ(EVP_PKEY_decrypt(dctx, reinterpret_cast<uint8_t*>(dec.data()), &len,
                                 reinterpret_cast<const uint8_t*>(ctBE.data()), ctBE.size()),
                1);
      EXPECT_EQ(dec.substr(0, len), pt);
      EVP_PKEY_CTX_free(dctx);

      EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pk.get(), nullptr);
      EVP_PKEY_encrypt_init(ectx);
      EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_OAEP_PADDING);
      EVP_PKEY_CTX_set_rsa_oaep_md(ectx, MdOf(h));
      EVP_PKEY_CTX_set_rsa_mgf1_md(ectx, MdOf(h));
      l = static_cast<char*>(OPENSSL_memdup(label.data(), label.size()));
      EVP_PKEY_CTX_set0_rsa_oaep_label(ectx, l, static_cast<int>(label.size()));
      std::string enc(bits / 8, '\0');
      len = enc.size();
      ASSERT_EQ(EVP_PKEY_encrypt(ectx, reinterpret_cast<uint8_t*>(enc.data()), &len,
                                 reinterpret_cast<const uint8_t*>(pt.data()), pt.size()),
                1);
      EVP_PKEY_CTX_free(ectx);
      std::string out;
      ASSERT_EQ(core.OAEPdecryption(Rev(enc), label, out, k.n, k.d, bits, true, h, h), 0);
      EXPECT_EQ(out, pt);
      EXPECT_EQ(core.OAEPdecryption(Rev(enc), "other", out, k.n, k.d, bits, true, h, h), -314);
    }
    TRSACore core;
    std::string ct, out;
    ASSERT_EQ(core.PKCSencryption("v1.5 payload", ct, k.n, k.e, bits, true), 0);
    ASSERT_EQ(core.PKCSdecryption(ct, out, k.n, k.d, bits, true), 0);
    EXPECT_EQ(out, "v1.5 payload");
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(pk.get(), nullptr);
    EVP_PKEY_decrypt_init(dctx);
    EVP_PKEY_CTX_set_rsa_padding(dctx, RSA_PKCS1_PADDING);
    std::string ctBE = Rev(ct), dec(bits / 8, '\0');
    size_t len = dec.size();
    ASSERT_EQ(EVP_PKEY_decrypt(dctx, reinterpret_cast<uint8_t*>(dec.data()), &len,
                               reinterpret_cast<const uint8_t*>(ctBE.data()), ctBE.size()),
              1);
    EXPECT_EQ(dec.substr(0, len), "v1.5 payload");
    EVP_PKEY_CTX_free(dctx);
  }
}

TEST(TRSACore, RefusesBadSignaturesAndInputs) {
  const TKey& k = OpenSSLKey(2048);
  TRSACore core;
  const std::string msg = "abc";
  std::string sig;
  ASSERT_EQ(core.PKCSSignature(msg, sig, k.n, k.d, 2048, true, TRSAHash::rsha256), 0);
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_EQ(core.PKCSVerification(msg, flipped, k.n, k.e, 2048, true, TRSAHash::rsha256), -361);
  // s + n represents the same residue: RSAVP1 refuses a representative outside [0, n).
  std::string sPlusN(256, '\0');
  unsigned carry = 0;
  for (size_t i = 0; i < 256; ++i) {
    unsigned t = (uint8_t)sig[i] + (uint8_t)k.n[i] + carry;
    sPlusN[i] = static_cast<char>(t);
    carry = t >> 8;
  }
  if (carry == 0) {
    EXPECT_EQ(core.PKCSVerification(msg, sPlusN, k.n, k.e, 2048, true, TRSAHash::rsha256), -361);
  }
  // One octet short changes the word count.
  EXPECT_EQ(core.PKCSVerification(msg, sig.substr(0, 252), k.n, k.e, 2048, true, TRSAHash::rsha256),
            -316);
  EXPECT_EQ(core.PKCSSignature(msg, sig, k.n, k.d, 2048, true, TRSAHash::rsha224), -341);
  EXPECT_EQ(core.PKCSSignature(msg, sig, k.n, k.d, 2000, true, TRSAHash::rsha256), -300);
  EXPECT_EQ(core.PKCSSignature(msg, sig, k.n, "", 2048, true, TRSAHash::rsha256), -301);
  EXPECT_EQ(
      core.PSSSignature(std::string(1088, 'a'), sig, k.n, k.d, 2048, true, TRSAHash::rsha256, 20),
      -328);
  std::string pss;
  ASSERT_EQ(core.PSSSignature(msg, pss, k.n, k.d, 2048, true, TRSAHash::rsha256, 20), 0);
  EXPECT_EQ(core.PSSVerification(msg, pss, k.n, k.e, 2048, true, TRSAHash::rsha256, 32), -357);
  std::string ct;
  EXPECT_EQ(core.OAEPencryption(std::string(191, 'x'), "", ct, k.n, k.e, 2048, true,
                                TRSAHash::rsha256, TRSAHash::rsha256),
            -326);
  EXPECT_EQ(core.PKCSencryption(std::string(246, 'x'), ct, k.n, k.e, 2048, true), -327);
}

// A corrupted CRT number must never let a wrong signature out (Boneh-DeMillo-Lipton).
TEST(TRSACore, CrtFaultNeverReleasesAWrongSignature) {
  const TKey& k = OpenSSLKey(2048);
  const std::string msg = "fault";
  std::string good;
  TRSACore reference;
  ASSERT_EQ(reference.PKCSSignature(msg, good, k.n, k.d, 2048, true, TRSAHash::rsha256), 0);
  auto corrupt = [](std::string s) {
    s[5] ^= 0x40;
    return s;
  };
  {
    TRSAKey bad(k.n, k.e, k.d, k.p, k.q, corrupt(k.dP), k.dQ, k.qInv);
    ASSERT_TRUE(bad.UsesCRT());
    TRSACore core;
    core.UseKey(&bad);
    std::string sig = "untouched";
    EXPECT_EQ(core.PKCSSignature(msg, sig, k.n, k.d, 2048, true, TRSAHash::rsha256), -316);
    EXPECT_NE(sig, good);
    EXPECT_TRUE(sig.empty());
  }
  {
    TRSAKey bad(k.n, k.e, k.d, k.p, k.q, k.dP, k.dQ, corrupt(k.qInv));
    TRSACore core;
    core.UseKey(&bad);
    std::string sig;
    EXPECT_EQ(core.PKCSSignature(msg, sig, k.n, k.d, 2048, true, TRSAHash::rsha256), -316);
    EXPECT_TRUE(sig.empty());
  }
  {
    // A prime that does not divide n disables the CRT form: the result comes from d.
    TRSAKey bad(k.n, k.e, k.d, corrupt(k.p), k.q, k.dP, k.dQ, k.qInv);
    EXPECT_FALSE(bad.UsesCRT());
    TRSACore core;
    core.UseKey(&bad);
    std::string sig;
    EXPECT_EQ(core.PKCSSignature(msg, sig, k.n, k.d, 2048, true, TRSAHash::rsha256), 0);
    EXPECT_EQ(sig, good);
  }
}

bool IsPrime(const std::string& le) {
  std::string be = Rev(le);
  BIGNUM* b = BN_bin2bn(reinterpret_cast<const uint8_t*>(be.data()), (int)be.size(), nullptr);
  int r = BN_check_prime(b, nullptr, nullptr);
  BN_free(b);
  return r == 1;
}

TEST(TRSACore, GeneratedKeysPassOpenSSLChecks) {
  for (bool x509 : {true, false}) {
    SCOPED_TRACE(x509 ? "GenerateKeysX509" : "GenerateKeys");
    TRSACore core;
    TKey k;
    k.Bits = x509 ? 2048 : 1024;
    if (x509) {
      ASSERT_EQ(core.GenerateKeysX509(k.Bits, k.n, k.e, k.d, k.p, k.q, k.dP, k.dQ, k.qInv), 0);
      EXPECT_EQ(k.e.substr(0, 4), std::string("\x01\x00\x01\x00", 4));
    } else {
      ASSERT_EQ(core.GenerateKeys(k.Bits, k.n, k.e, k.d), 0);
    }
    ASSERT_EQ(k.n.size(), static_cast<size_t>(k.Bits / 8));
    ASSERT_EQ(k.e.size(), 32u);
    // e odd, prime, 2^16 < e < 2^256.
    EXPECT_EQ(k.e[0] & 1, 1);
    EXPECT_TRUE(IsPrime(k.e));
    EXPECT_TRUE(k.e.find_first_not_of('\0', 2) != std::string::npos);
    if (x509) {
      // p = q = 3 (mod 4), two top bits set, |p - q| > 2^924.
      for (const std::string* pr : {&k.p, &k.q}) {
        EXPECT_EQ((*pr)[0] & 3, 3);
        EXPECT_EQ(static_cast<uint8_t>(pr->back()) >> 6, 3);
        EXPECT_TRUE(IsPrime(*pr));
      }
      std::string pb = Rev(k.p), qb = Rev(k.q);
      BIGNUM* p = BN_bin2bn((const uint8_t*)pb.data(), (int)pb.size(), nullptr);
      BIGNUM* q = BN_bin2bn((const uint8_t*)qb.data(), (int)qb.size(), nullptr);
      BIGNUM* diff = BN_new();
      BN_sub(diff, p, q);
      EXPECT_GT(BN_num_bits(diff), 924);
      BN_free(p);
      BN_free(q);
      BN_free(diff);
      Pkey pk = PkeyOf(k);
      ASSERT_NE(pk, nullptr);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk.get(), nullptr);
      EXPECT_EQ(EVP_PKEY_check(ctx), 1);
      EXPECT_EQ(EVP_PKEY_pairwise_check(ctx), 1);
      EVP_PKEY_CTX_free(ctx);
      // The CRT path on our key signs what OpenSSL verifies.
      TRSAKey prepared(k.n, k.e, k.d, k.p, k.q, k.dP, k.dQ, k.qInv);
      EXPECT_TRUE(prepared.UsesCRT());
      core.UseKey(&prepared);
      std::string sig;
      ASSERT_EQ(core.PKCSSignature("msg", sig, k.n, k.d, k.Bits, true, TRSAHash::rsha256), 0);
      EXPECT_TRUE(OpenSSLVerify(pk.get(), TRSAHash::rsha256, "msg", Rev(sig), false));
    } else {
      // Round trip through the public and private operations.
      std::string sig;
      ASSERT_EQ(core.PKCSSignature("msg", sig, k.n, k.d, k.Bits, true, TRSAHash::rsha256), 0);
      EXPECT_EQ(core.PKCSVerification("msg", sig, k.n, k.e, k.Bits, true, TRSAHash::rsha256), 0);
    }
  }
  TRSACore core;
  std::string n, e, d;
  EXPECT_EQ(core.GenerateKeys(1536, n, e, d), -300);
  EXPECT_THROW(core.GenerateKeys(8192, n, e, d), Exception);
}

}  // namespace
}  // namespace kelm
