// kelm-cades-sign: a command around the CMS and PDF signers for the whole-command timings of
// scripts/bench-cades.sh and scripts/bench-pades.sh.
//   kelm-cades-sign detached|enveloping|pades CERT.der KEY.pem IN OUT
// The one RSA signature over the signed attributes is made by OpenSSL here: what the timings
// measure is reading, hashing and writing the file.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "ades/CmsCore.h"
#include "ades/PAdESObj.h"
#include "core/errorlist.h"
#include "x509/X509Obj.h"

namespace {

std::string OpenSslSign(const std::string& KeyPath, const std::string& Msg) {
  std::FILE* f = std::fopen(KeyPath.c_str(), "r");
  if (f == nullptr) {
    throw kelm::Exception("Cannot open file " + KeyPath);
  }
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  auto* m = reinterpret_cast<const unsigned char*>(Msg.data());
  EVP_DigestSign(ctx, nullptr, &len, m, Msg.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, m, Msg.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s detached|enveloping|pades CERT.der KEY.pem IN OUT\n", argv[0]);
    return 2;
  }
  try {
    std::string mode = argv[1], key = argv[3];
    kelm::TX509Certificate cert;
    cert.SetCheckSignature(false);
    cert.SetInputFormat(kelm::TConvertType::raw);
    cert.SetCrtRaw(kelm::pdf::ReadWholeFile(argv[2]));
    cert.Decode();
    kelm::TCmsSigner s;
    s.CertDer = cert.CrtRaw();
    s.IssuerNameDer = cert.IssuerNameDer();
    s.SerialMagnitude = kelm::TConvert::ToCharString(cert.serialNumber());
    s.SignatureAlgorithm =
        kelm::cms::SignatureAlgorithmId(kelm::TSignAlgo::sa_sha256rsa, s.Hash, 0);
    s.SigningTime = std::time(nullptr);
    s.Sign = [key](const std::string& m) { return OpenSslSign(key, m); };
    if (mode == "pades") {
      s.ForPAdES = true;
      kelm::pdf::SignPdfFile(argv[4], argv[5], cert.SubjectCommonName(), std::time(nullptr),
                             [&](std::string_view In, std::string_view App) {
                               kelm::TDigest d(s.Hash);
                               d.Update(In);
                               d.Update(App);
                               auto p = kelm::cms::BuildSignedData(s, d.Final(), false, 0);
                               return p.Prefix + p.Suffix;
                             });
    } else {
      kelm::cms::SignFile(s, argv[4], argv[5], mode == "enveloping", {});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
