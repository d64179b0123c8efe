// CmsTestKit: what the CMS and PDF signer tests share: a shell runner, the test PKI made once per
// run by scripts/make-pki.sh cms, and a reference signer (OpenSSL) for the signing callback.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/DerReader.h"
#include "primitives/HashObj.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm::test {

inline std::string Run(const std::string& Cmd, int* Status = nullptr) {
  return test::ShellOutput(Cmd, Status);
}

struct TPki {
  TTempDir Dir;
  std::string Path(const std::string& Name) const { return Dir.File(Name); }
  TPki() {
    const char* src = std::getenv("KELM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/scripts/make-pki.sh";
    std::string out = Run("bash '" + script + "' cms '" + Dir.Path() + "' 2>&1");
    EXPECT_TRUE(std::filesystem::exists(Dir.File(".complete"))) << out;
  }
};

inline const TPki& Pki() {
  static TPki pki;
  return pki;
}

// Signs with OpenSSL: PKCS#1 v1.5, or PSS with MGF1 over the same hash.
inline std::string OpenSslSign(const std::string& KeyPath, TDigestAlg Hash, bool Pss, int SaltLen,
                               const std::string& Msg) {
  FILE* f = fopen(KeyPath.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  const EVP_MD* md = Hash == TDigestAlg::SHA256   ? EVP_sha256()
                     : Hash == TDigestAlg::SHA384 ? EVP_sha384()
                                                  : EVP_sha512();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
  if (Pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, SaltLen);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
  }
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(Msg.data()),
                 Msg.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(Msg.data()), Msg.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

// A SoftHSM2 token in Dir (its configuration Dir/softhsm2.conf, user PIN 1234) holding one
// private key and its certificate under CKA_ID 01. Returns the tools' output.
inline std::string MakeToken(const std::string& Dir, const std::string& Module,
                             const std::string& KeyPem, const std::string& CertDer, int* Status) {
  std::string p11 =
      "pkcs11-tool --module " + Module + " --login --pin 1234 --token-label kelm-cades ";
  std::string cmd =
      "cd '" + Dir + "' && mkdir -p tokens && printf 'directories.tokendir = " + Dir +
      "/tokens\\nobjectstore.backend = file\\nlog.level = ERROR\\n' > softhsm2.conf && "
      "export SOFTHSM2_CONF=$PWD/softhsm2.conf && "
      "softhsm2-util --init-token --free --label kelm-cades --so-pin 5678 --pin 1234 && "
      "openssl pkcs8 -topk8 -nocrypt -in '" +
      KeyPem + "' -outform DER -out k.der && " + p11 +
      "--write-object k.der --type privkey --id 01 --label key && " + p11 + "--write-object '" +
      CertDer + "' --type cert --id 01 --label cert 2>&1";
  return Run(cmd, Status);
}

// The CMS decoded and encoded again by OpenSSL's DER encoder.
inline std::string DerReencoded(const std::string& Der) {
  TTempDir d;
  WriteFileBytes(d.File("x.der"), Der);
  Run("openssl cms -cmsout -inform DER -outform DER -in " + d.File("x.der") + " -out " +
      d.File("y.der") + " 2>&1");
  return ReadFileBytes(d.File("y.der"));
}

// The signature value of a one-signer SignedData (DER or BER) and the token of its
// id-aa-signatureTimeStampToken unsigned attribute (empty when it has none). Throws EPalvex on a
// structure it cannot walk.
inline std::string SignatureTimeStamp(const std::string& Cms, std::string* SignatureValue) {
  TDerReader outer(Cms, true);
  TDerReader info = outer.Enter(der::kSequence);
  info.ReadOid();
  TDerReader content = info.Enter(der::Context(0, true));
  TDerReader sd = content.Enter(der::kSequence);
  sd.Next();  // version
  sd.Next();  // digestAlgorithms
  sd.Next();  // encapContentInfo
  TDerElement e;
  sd.Optional(der::Context(0, true), e);  // certificates
  TDerReader infos = sd.Enter(der::kSet);
  TDerReader si = infos.Enter(der::kSequence);
  for (int i = 0; i < 4; ++i) {
    si.Next();  // version, sid, digestAlgorithm, signedAttrs
  }
  si.Next();  // signatureAlgorithm
  *SignatureValue = si.ReadOctetString();
  if (!si.PeekIs(der::Context(1, true))) {
    return {};
  }
  TDerReader unsignedAttrs = si.Enter(der::Context(1, true));
  TDerReader attr = unsignedAttrs.Enter(der::kSequence);
  if (attr.ReadOid() != "1.2.840.113549.1.9.16.2.14") {
    return {};
  }
  TDerReader values = attr.Enter(der::kSet);
  return std::string(values.Next().Whole);
}

// openssl ts -verify of Token for the SHA-512 imprint of SignatureValue, against the CA of the
// local authority (PkiDir/ca-rsa.pem, PkiDir/tsa.pem); the command's output, empty on success.
inline std::string TimeStampVerifies(const std::string& Token, const std::string& SignatureValue,
                                     const std::string& PkiDir) {
  TTempDir d;
  WriteFileBytes(d.File("token.der"), Token);
  int st = 0;
  std::string out =
      Run("openssl ts -verify -token_in -in " + d.File("token.der") + " -digest " +
              HexEncode(TDigest::Hash(TDigestAlg::SHA512, SignatureValue)) + " -CAfile " + PkiDir +
              "/ca-rsa.pem -untrusted " + PkiDir + "/tsa.pem 2>&1",
          &st);
  return st == 0 ? std::string() : out;
}

}  // namespace kelm::test
