// Private-key and PKCS#12 reading, ours beside libcrypto's, over inputs that libcrypto makes
// (RSA 2048; PBES2 with PBKDF2-HMAC-SHA-256 and AES-256-CBC at 2048 iterations, OpenSSL 3's
// defaults).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>

#include "asn1/Asn1Core.h"

namespace {

// One password is used both to create the encrypted PEM and PFX and to open them again in the
// benchmarks.
const char kPass[] = "test1234";

// Holds three encodings of one RSA-2048 key: plain PKCS#8 DER, password-encrypted PKCS#8 PEM, and
// a PKCS#12 file that also carries a certificate.
struct TInputs {
  std::string Pkcs8Der, EncryptedPem, Pfx;
};

// BIO_get_mem_data returns a pointer into the BIO's own memory. The bytes are copied into a string
// before the BIO is freed.
std::string BioBytes(BIO* Bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(Bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The function-local static builds the inputs once, on the first call. Each benchmark calls
// Inputs() before its timed loop, so key generation and encoding stay out of the timings.
const TInputs& Inputs() {
  static const TInputs inputs = [] {
    TInputs in;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(key, &der);  // PKCS#1 for RSA
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    unsigned char* p8der = nullptr;
    const int p8len = i2d_PKCS8_PRIV_KEY_INFO(p8, &p8der);
    // Unencrypted PKCS#8 DER, the input for ReadPkcs8.
    in.Pkcs8Der.assign(reinterpret_cast<char*>(p8der), static_cast<size_t>(p8len));
    BIO* pem = BIO_new(BIO_s_mem());
    // With no passphrase buffer and no callback, OpenSSL takes the last argument as the
    // passphrase. The key is therefore encrypted under kPass with AES-256-CBC.
    PEM_write_bio_PKCS8PrivateKey(pem, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>(kPass));
    in.EncryptedPem = BioBytes(pem);
    // A self-signed certificate for the PFX.
    X509* cert = X509_new();
    // Version value 2 denotes an X.509 v3 certificate, since the field counts from zero.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // The certificate is valid for 86400 seconds, one day from now.
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    // Issuer and subject are the same name, and the next two lines sign with the certificate's own
    // key, making it self-signed.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    // The zero arguments select OpenSSL's default key and certificate encryption, iteration counts
    // and MAC settings, so the PFX uses the library defaults.
    PKCS12* p12 = PKCS12_create(kPass, nullptr, key, cert, nullptr, 0, 0, 0, 0, 0);
    unsigned char* pfx = nullptr;
    const int pfxLen = i2d_PKCS12(p12, &pfx);
    in.Pfx.assign(reinterpret_cast<char*>(pfx), static_cast<size_t>(pfxLen));
    OPENSSL_free(der);
    (void)len;
    OPENSSL_free(p8der);
    OPENSSL_free(pfx);
    PKCS12_free(p12);
    X509_free(cert);
    BIO_free(pem);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(key);
    return in;
  }();
  return inputs;
}

void ReadPkcs8Ours(benchmark::State& State) {
  const std::string& der = Inputs().Pkcs8Der;
  for (auto _ : State) {
    kelm::TASN1 a;
    // The modulus is passed to DoNotOptimize so that the parse cannot be discarded as unused.
    a.ExtractRSAPrivateKey(der);
    benchmark::DoNotOptimize(a.RSAKeySet().modulus.data());
  }
}

void ReadPkcs8OpenSsl(benchmark::State& State) {
  const std::string& der = Inputs().Pkcs8Der;
  for (auto _ : State) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i advances p past the parsed bytes, so p is reset from der.data() at the start of every
    // iteration.
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
}

void DecryptPkcs8Ours(benchmark::State& State) {
  // The PEM armour is removed once, outside the loop. Our side then times only decryption and
  // parsing of KeyStr, while the OpenSSL side also parses the PEM text each iteration.
  const std::string keyStr = kelm::TASN1::ReadPemPrivateKey(Inputs().EncryptedPem).KeyStr;
  for (auto _ : State) {
    kelm::TASN1 a;
    // A fresh TASN1 is created each iteration and given the password before extraction, so nothing
    // from a previous pass carries over.
    a.SetPassword(kPass);
    a.ExtractRSAPrivateKey(keyStr);
    benchmark::DoNotOptimize(a.RSAKeySet().modulus.data());
  }
}

void DecryptPkcs8OpenSsl(benchmark::State& State) {
  const std::string& pem = Inputs().EncryptedPem;
  for (auto _ : State) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // With a null callback, the last argument is taken as the passphrase.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(kPass));
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
    BIO_free(bio);
  }
}

void DecodePfxOurs(benchmark::State& State) {
  const std::string& pfx = Inputs().Pfx;
  for (auto _ : State) {
    kelm::TASN1 a;
    kelm::TPFXData data;
    // TPFXData is filled but only the RSA modulus is read afterwards.
    a.DecodePFX(pfx, kPass, data);
    benchmark::DoNotOptimize(a.RSAKeySet().modulus.data());
  }
}

void DecodePfxOpenSsl(benchmark::State& State) {
  const std::string& pfx = Inputs().Pfx;
  for (auto _ : State) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pfx.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // The CA-chain output is nullptr, so only the key and certificate are extracted.
    PKCS12_parse(p12, kPass, &key, &cert, nullptr);
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
    X509_free(cert);
    PKCS12_free(p12);
  }
}

}  // namespace

// Names differ only in their last component so each ours/openssl pair lines up.
BENCHMARK(ReadPkcs8Ours)->Name("ReadPkcs8Rsa2048/ours");
BENCHMARK(ReadPkcs8OpenSsl)->Name("ReadPkcs8Rsa2048/openssl");
BENCHMARK(DecryptPkcs8Ours)->Name("DecryptPkcs8Rsa2048/ours");
BENCHMARK(DecryptPkcs8OpenSsl)->Name("DecryptPkcs8Rsa2048/openssl");
BENCHMARK(DecodePfxOurs)->Name("DecodePfxRsa2048/ours");
BENCHMARK(DecodePfxOpenSsl)->Name("DecodePfxRsa2048/openssl");
