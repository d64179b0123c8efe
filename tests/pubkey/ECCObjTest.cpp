// TECCEncSign: known answers from the openssl command, live interop with OpenSSL through the
// component's encodings, key storage rules, and the key, signature and JWK files.
#include "pubkey/ECCObj.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <cctype>

#include "core/errorlist.h"
#include "pubkey/ECDSAp256.h"
#include "pubkey/ECDSAp384.h"
#include "pubkey/ECDSAp521.h"
#include "support/VectorFile.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kelm {
namespace {

using test::HexDecode;
using test::HexEncode;

struct TCurveInfo {
  TECCType Type;
  int Nid;
  size_t Bytes;
  const EVP_MD* (*Md)();
};
const TCurveInfo kCurves[] = {
    {TECCType::p256, NID_X9_62_prime256v1, 32, EVP_sha256},
    {TECCType::p384, NID_secp384r1, 48, EVP_sha384},
    {TECCType::p521, NID_secp521r1, 66, EVP_sha512},
};

std::string Digest(const TCurveInfo& C, const std::string& M) {
  std::string out(EVP_MD_size(C.Md()), '\0');
  unsigned len = 0;
  EVP_Digest(M.data(), M.size(), reinterpret_cast<uint8_t*>(&out[0]), &len, C.Md(), nullptr);
  return out;
}

// An OpenSSL key from our raw encodings (and back).
EC_KEY* OsslKey(const TCurveInfo& C, const std::string& Pub, const std::string& Priv = "") {
  EC_KEY* k = EC_KEY_new_by_curve_name(C.Nid);
  const EC_GROUP* g = EC_KEY_get0_group(k);
  EC_POINT* q = EC_POINT_new(g);
  EC_POINT_oct2point(g, q, reinterpret_cast<const uint8_t*>(Pub.data()), Pub.size(), nullptr);
  EC_KEY_set_public_key(k, q);
  EC_POINT_free(q);
  if (!Priv.empty()) {
    BIGNUM* d = BN_bin2bn(reinterpret_cast<const uint8_t*>(Priv.data()), int(Priv.size()), nullptr);
    EC_KEY_set_private_key(k, d);
    BN_free(d);
  }
  return k;
}

std::string RawSig(const ECDSA_SIG* Sig, size_t L) {
  std::string out(1 + 2 * L, '\0');
  out[0] = 0x04;
  BN_bn2binpad(ECDSA_SIG_get0_r(Sig), reinterpret_cast<uint8_t*>(&out[1]), int(L));
  BN_bn2binpad(ECDSA_SIG_get0_s(Sig), reinterpret_cast<uint8_t*>(&out[1 + L]), int(L));
  return out;
}

bool OsslVerify(const TCurveInfo& C, const std::string& M, const std::string& Pub,
                const std::string& RS /* r || s */) {
  const size_t l = RS.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const uint8_t*>(&RS[0]), int(l), nullptr),
                 BN_bin2bn(reinterpret_cast<const uint8_t*>(&RS[l]), int(l), nullptr));
  EC_KEY* k = OsslKey(C, Pub);
  const std::string d = Digest(C, M);
  const int ok = ECDSA_do_verify(reinterpret_cast<const uint8_t*>(d.data()), int(d.size()), sig, k);
  EC_KEY_free(k);
  ECDSA_SIG_free(sig);
  return ok == 1;
}

template <class F>
void ExpectEPalvex(F&& Body, const std::string& Message, int32_t Code = 0) {
  try {
    Body();
    ADD_FAILURE() << "no exception, expected " << Message;
  } catch (const EPalvex& e) {
    EXPECT_EQ(std::string(e.what()), Message);
    EXPECT_EQ(e.Code(), Code);
  }
}

TEST(TECCEncSign, KnownAnswersFromOpenSSL) {
  test::TVectorFile("pubkey/ecdsa.vec").ForEach([](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    const std::string section = c.Section();
    const TECCType type = section.rfind("P256", 0) == 0   ? TECCType::p256
                          : section.rfind("P384", 0) == 0 ? TECCType::p384
                                                          : TECCType::p521;
    TECCEncSign ecc(type);
    ecc.SetOutputFormat(TConvertType::raw);
    if (section.find("KeyPair") != std::string::npos) {
      // d -> dG through the engine, then the stored pair signs and verifies.
      std::unique_ptr<TECDSAEngine> engine;
      if (type == TECCType::p256) {
        engine = std::make_unique<TCP256>();
      } else if (type == TECCType::p384) {
        engine = std::make_unique<TCP384>();
      } else {
        engine = std::make_unique<TCP521>();
      }
      std::string pub;
      ASSERT_EQ(engine->GeneratePublicKey(pub, c.Bytes("PrivateKey")), 0);
      EXPECT_EQ(HexEncode(pub), HexEncode(c.Bytes("PublicKey")));
      ecc.SetPrivateKey(c.Bytes("PrivateKey"));
      ecc.SetPublicKey(c.Bytes("PublicKey"));
      EXPECT_EQ(ecc.Verify("kat", ecc.Sign("kat")), 0);
      return;
    }
    ecc.SetPublicKey(c.Bytes("PublicKey"));
    const std::string message = c.Bytes("Message");
    const std::string sig = c.Bytes("Signature");
    const int32_t want = int32_t(c.Int("Result"));
    if (want == 0 || want == -925) {
      EXPECT_EQ(ecc.Verify(message, sig), want);
    } else {
      ExpectEPalvex([&] { ecc.Verify(message, sig); }, DescribeErrorCode(want), want);
    }
  });
}

TEST(TECCEncSign, InteroperatesWithOpenSSLOnEveryCurve) {
  for (const TCurveInfo& c : kCurves) {
    SCOPED_TRACE(int(c.Type));
    TECCEncSign ecc(c.Type);
    ecc.SetOutputFormat(TConvertType::raw);
    for (uint32_t i = 0; i < 8; i++) {
      ecc.GenerateKeys();
      const std::string pub = ecc.PublicKey(), priv = ecc.PrivateKey();
      ASSERT_EQ(pub.size(), 2 * c.Bytes + 1);
      ASSERT_EQ(priv.size(), c.Bytes);
      const std::string m = test::PseudoRandomBytes(i * 37, i);
      const std::string sig = ecc.Sign(m);
      ASSERT_EQ(sig.size(), 2 * c.Bytes + 1);
      EXPECT_EQ(uint8_t(sig[0]), 0x04);
      EXPECT_TRUE(OsslVerify(c, m, pub, sig.substr(1)));
      // OpenSSL's signature with the same key verifies in ours; a changed message does not.
      EC_KEY* k = OsslKey(c, pub, priv);
      const std::string d = Digest(c, m);
      ECDSA_SIG* theirs =
          ECDSA_do_sign(reinterpret_cast<const uint8_t*>(d.data()), int(d.size()), k);
      EXPECT_EQ(ecc.Verify(m, RawSig(theirs, c.Bytes)), 0);
      EXPECT_EQ(ecc.Verify(m + "!", RawSig(theirs, c.Bytes)), -925);
      ECDSA_SIG_free(theirs);
      // ECDH: the engine's x coordinate (little-endian) equals OpenSSL's (big-endian).
      EC_KEY* peer = EC_KEY_new_by_curve_name(c.Nid);
      EC_KEY_generate_key(peer);
      std::string peerPub(2 * c.Bytes + 1, '\0');
      EC_POINT_point2oct(EC_KEY_get0_group(peer), EC_KEY_get0_public_key(peer),
                         POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<uint8_t*>(&peerPub[0]),
                         peerPub.size(), nullptr);
      std::string want(c.Bytes, '\0');
      ECDH_compute_key(&want[0], want.size(), EC_KEY_get0_public_key(peer), k, nullptr);
      std::string got = ecc.GenerateSharedSecret(peerPub);
      std::reverse(got.begin(), got.end());
      EXPECT_EQ(HexEncode(got), HexEncode(want));
      EC_KEY_free(peer);
      EC_KEY_free(k);
    }
  }
}

TEST(TECCEncSign, KeyStorageAndEncodings) {
  TECCEncSign ecc(TECCType::p256);
  EXPECT_EQ(ecc.outputFormat(), TConvertType::hexa);
  ExpectEPalvex([&] { ecc.SetPrivateKey(std::string(63, 'A')); },
                "Private key length incorrect, must be 64");
  ExpectEPalvex([&] { ecc.SetPublicKey(std::string(128, 'A')); },
                "Public key length incorrect, must be 130");
  ExpectEPalvex([&] { ecc.Sign("m"); }, "The EC private key is empty!");
  ExpectEPalvex([&] { ecc.Verify("m", "00"); }, "The EC public key is empty!");
  ecc.GenerateKeys();
  EXPECT_EQ(ecc.PublicKey().size(), 130u);
  EXPECT_EQ(ecc.PublicKey().substr(0, 2), "04");
  const std::string s1 = ecc.Sign("message"), s2 = ecc.Sign("message");
  EXPECT_EQ(s1.size(), 130u);
  EXPECT_EQ(s1.substr(0, 2), "04");
  EXPECT_NE(s1, s2);  // fresh nonces
  EXPECT_EQ(ecc.Verify("message", s1), 0);
  EXPECT_EQ(ecc.Verify("message", s2), 0);
  EXPECT_EQ(ecc.Verify("messagf", s1), -925);
  // A key whose first byte is 02 is refused with -927 in the described form.
  TECCEncSign other(TECCType::p256);
  other.SetPublicKey("02" + ecc.PublicKey().substr(2));
  ExpectEPalvex([&] { other.Verify("message", s1); }, DescribeErrorCode(-927), -927);

  // Legacy true signs the characters of the text; Legacy false the octets it encodes.
  const std::string pubRaw = HexDecode(ecc.PublicKey());
  const TCurveInfo& p256 = kCurves[0];
  EXPECT_TRUE(OsslVerify(p256, "414243", pubRaw, HexDecode(ecc.Sign("414243")).substr(1)));
  ecc.SetLegacy(false);
  EXPECT_TRUE(OsslVerify(p256, "ABC", pubRaw, HexDecode(ecc.Sign("414243")).substr(1)));

  // Files are signed through the upper-case hexadecimal text of their SHA-256 digest.
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("doc.bin"), std::string("file\0body", 9));
  ecc.SetLegacy(true);
  const std::string fileSig = ecc.SignFile(dir.File("doc.bin"));
  EXPECT_EQ(ecc.VerifySignatureFile(dir.File("doc.bin"), fileSig), 0);
  uint8_t md[32];
  SHA256(reinterpret_cast<const uint8_t*>("file\0body"), 9, md);
  std::string hexText = HexEncode(std::string(reinterpret_cast<char*>(md), 32));
  for (char& ch : hexText) {
    ch = char(std::toupper(static_cast<unsigned char>(ch)));
  }
  EXPECT_TRUE(OsslVerify(p256, hexText, pubRaw, HexDecode(fileSig).substr(1)));
  test::WriteFileBytes(dir.File("doc.bin"), "changed");
  EXPECT_EQ(ecc.VerifySignatureFile(dir.File("doc.bin"), fileSig), -925);

  // Base64 keys are padded before the length test and kept as given.
  TECCEncSign b64(TECCType::p384);
  b64.SetOutputFormat(TConvertType::base64);
  b64.GenerateKeys();
  EXPECT_EQ(b64.PublicKey().size(), 132u);
  TECCEncSign b64b(TECCType::p384);
  b64b.SetOutputFormat(TConvertType::base64);
  b64b.SetPrivateKey(b64.PrivateKey());
  b64b.SetPublicKey(b64.PublicKey());
  EXPECT_EQ(b64b.Verify("x", b64b.Sign("x")), 0);
}

TEST(TECCEncSign, KsefFormats) {
  TECCEncSign ecc(TECCType::p256);
  ecc.SetOutputFormat(TConvertType::raw);
  ecc.GenerateKeys();
  const std::string pub = ecc.PublicKey();
  const std::string text = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ0ZXN0In0";
  const std::string p1363 = ecc.SignWithKsefFormat(text);
  EXPECT_EQ(p1363.size(), 86u);
  EXPECT_EQ(p1363.find('='), std::string::npos);
  EXPECT_TRUE(
      OsslVerify(kCurves[0], text, pub, TConvert(TConvertType::base64url).FormatToChar(p1363)));
  EXPECT_EQ(ecc.outputFormat(), TConvertType::raw);
  EXPECT_EQ(ecc.NaCl(), TNaCl::naclyes);
  EXPECT_EQ(ecc.Unicode(), TUnicode::noUni);
  for (int i = 0; i < 20; i++) {
    const std::string der = TConvert(TConvertType::base64url)
                                .FormatToChar(ecc.SignWithKsefFormat(text, TSignFormat::rfc3279));
    ASSERT_LE(der.size(), 72u);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    ASSERT_NE(sig, nullptr);
    // Strict DER: re-encoding gives the same bytes.
    uint8_t* again = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &again);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again), size_t(len)), der);
    OPENSSL_free(again);
    EXPECT_TRUE(OsslVerify(kCurves[0], text, pub, RawSig(sig, 32).substr(1)));
    ECDSA_SIG_free(sig);
  }
}

TEST(TECCEncSign, KeyAndSignatureFiles) {
  test::TTempDir dir;
  for (const TCurveInfo& c : kCurves) {
    TECCEncSign ecc(c.Type);
    ecc.SetOutputFormat(TConvertType::raw);
    ecc.GenerateKeys();
    // PKCS#8 for OpenSSL.
    ecc.ToPrivateKeyFile(dir.File("key.pem"));
    FILE* f = fopen(dir.File("key.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pkey, nullptr);
    const EC_KEY* ek = EVP_PKEY_get0_EC_KEY(pkey);
    std::string d(c.Bytes, '\0');
    BN_bn2binpad(EC_KEY_get0_private_key(ek), reinterpret_cast<uint8_t*>(&d[0]), int(c.Bytes));
    EXPECT_EQ(d, ecc.PrivateKey());
    // SubjectPublicKeyInfo from OpenSSL in raw DER, hexadecimal, Base64 and a PEM file.
    uint8_t* spki = nullptr;
    const int spkiLen = i2d_PUBKEY(pkey, &spki);
    const std::string der(reinterpret_cast<char*>(spki), size_t(spkiLen));
    OPENSSL_free(spki);
    TECCEncSign reader(c.Type);
    reader.SetOutputFormat(TConvertType::raw);
    EXPECT_EQ(reader.FromPublicKey(der), ecc.PublicKey());
    EXPECT_EQ(reader.FromPublicKey(TConvert::ToHexString(der)), ecc.PublicKey());
    EXPECT_EQ(reader.FromPublicKey(TConvert::ToBase64String(der)), ecc.PublicKey());
    f = fopen(dir.File("pub.pem").c_str(), "w");
    PEM_write_PUBKEY(f, pkey);
    fclose(f);
    EXPECT_EQ(reader.FromPublicKeyFile(dir.File("pub.pem")), ecc.PublicKey());
    // Private-key files in the three PEM forms OpenSSL writes, and SEC 1 after the EC PARAMETERS
    // block that openssl ecparam -genkey writes first.
    for (int form = 0; form < 4; form++) {
      f = fopen(dir.File("in.pem").c_str(), "w");
      if (form == 0) {
        PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
      } else if (form == 1 || form == 3) {
        if (form == 3) {
          PEM_write_ECPKParameters(f, EC_KEY_get0_group(EVP_PKEY_get0_EC_KEY(pkey)));
        }
        PEM_write_ECPrivateKey(f, EVP_PKEY_get0_EC_KEY(pkey), nullptr, nullptr, 0, nullptr,
                               nullptr);
      } else {
        PEM_write_PKCS8PrivateKey(f, pkey, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("pass word"));
      }
      fclose(f);
      TECCEncSign loaded(TECCType::p256);
      loaded.SetOutputFormat(TConvertType::raw);
      loaded.SetPassword("pass word");
      loaded.FromPrivateKeyFile(dir.File("in.pem"));
      EXPECT_EQ(loaded.ECCType(), c.Type) << form;
      EXPECT_EQ(loaded.PrivateKey(), ecc.PrivateKey()) << form;
      EXPECT_EQ(loaded.PublicKey(), ecc.PublicKey()) << form;
    }
    // A certificate whose issuer signs with a hash that does not match the key's curve.
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const uint8_t*>("ecc test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, pkey);
    X509_sign(cert, pkey, c.Type == TECCType::p256 ? EVP_sha384() : EVP_sha256());
    f = fopen(dir.File("cert.pem").c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    X509_free(cert);
    TECCEncSign fromCert(TECCType::p384);
    fromCert.SetOutputFormat(TConvertType::raw);
    fromCert.FromCertificateFile(dir.File("cert.pem"));
    EXPECT_EQ(fromCert.ECCType(), c.Type);
    EXPECT_EQ(fromCert.PublicKey(), ecc.PublicKey());
    EVP_PKEY_free(pkey);
    TECCEncSign wrong(c.Type == TECCType::p256 ? TECCType::p384 : TECCType::p256);
    ExpectEPalvex([&] { wrong.FromPublicKey(der); },
                  "EC curve does not correspond to curve in component");
    ExpectEPalvex([&] { wrong.FromPublicKey("not a key!"); },
                  "FromPublicKey: Unrecognized ASN.1 sequence format [01] (the sequence shall be "
                  "in Base64, Hex or Raw)");

    // Signature files: DER Ecdsa-Sig-Value and back.
    TECCEncSign hex(c.Type);
    hex.SetPrivateKey(TConvert::ToHexString(ecc.PrivateKey()));
    hex.SetPublicKey(TConvert::ToHexString(ecc.PublicKey()));
    const std::string sig = hex.Sign("file signature");
    hex.ToSignatureFile(dir.File("sig.der"), sig);
    const std::string back = hex.FromSignatureFile(dir.File("sig.der"));
    EXPECT_EQ(TConvert::ToHexString(back), sig);
    EXPECT_TRUE(OsslVerify(c, "file signature", ecc.PublicKey(), back.substr(1)));

    // JWK with the coordinates as unpadded base64url.
    hex.ToJWKFile(dir.File("key.jwk"), ecc.PublicKey(), ecc.PrivateKey());
    const TECJWK jwk = hex.FromJWKFile(dir.File("key.jwk"));
    EXPECT_EQ(jwk.kty, "EC");
    EXPECT_EQ(jwk.crv, c.Type == TECCType::p256   ? "P-256"
                       : c.Type == TECCType::p384 ? "P-384"
                                                  : "P-521");
    EXPECT_EQ(TConvert(TConvertType::base64url).FormatToChar(jwk.x) +
                  TConvert(TConvertType::base64url).FormatToChar(jwk.y),
              ecc.PublicKey().substr(1));
    EXPECT_EQ(TConvert(TConvertType::base64url).FormatToChar(jwk.d), ecc.PrivateKey());
  }
  TECCEncSign ecc(TECCType::p256);
  test::WriteFileBytes(dir.File("cert.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n");
  ecc.FromPrivateKeyFile(dir.File("missing.pem"));  // no file: nothing happens
  EXPECT_EQ(ecc.PrivateKey(), "");
  ExpectEPalvex([&] { ecc.FromPrivateKeyFile(dir.File("cert.pem")); },
                "This is not a private key file");
  test::WriteFileBytes(dir.File("k.pem"), "-----BEGIN EC PRIVATE KEY-----\r\nAAAA\r\n");
  ExpectEPalvex([&] { ecc.FromPrivateKeyFile(dir.File("k.pem")); },
                "This is not a valid EC private key file [04]");
  TECCEncSign edwards;
  EXPECT_THROW(edwards.FromCertificateFile(dir.File("cert.pem")), Exception);
  test::WriteFileBytes(dir.File("bad.der"), "\x31\x00");
  EXPECT_THROW(ecc.FromSignatureFile(dir.File("bad.der")), Exception);
  EXPECT_THROW(ecc.ToSignatureFile(dir.File("x"), "05" + std::string(128, '0')), Exception);
  try {
    ecc.FromJWKString("\"kty\":\"EC\"");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "FromJWK: Illegal JWK format [01]");
  }
  const TECJWK jwk =
      ecc.FromJWKString("{ \"kty\" : \"EC\",\n\t\"x5t#S256\":\"abc\", \"other\":\"1\"}");
  EXPECT_EQ(jwk.kty, "EC");
  EXPECT_EQ(jwk.x5tS256, "abc");
}

TEST(TECCEncSign, UnbuiltCurvesAndSlots) {
  TECCEncSign ecc;  // cc25519 by default
  EXPECT_EQ(ecc.ECCType(), TECCType::cc25519);
  ecc.SetPrivateKey(std::string(64, 'A'));
  ecc.SetPublicKey(std::string(64, 'B'));
  ExpectEPalvex([&] { ecc.Sign("m"); }, "Sign: not a supported EC key size [1]");
  ExpectEPalvex([&] { ecc.GenerateKeys(); }, DescribeErrorCode(-928), -928);
  ExpectEPalvex([&] { ecc.GenerateSharedSecret("04"); }, "EdDH is not yet implemented");
  ExpectEPalvex([&] { ecc.Encrypt("m"); }, "Encryption algorithm not implemented");
  TECCEncSign p521(TECCType::p521);
  ExpectEPalvex([&] { p521.SetPrivateKey(std::string(130, 'A')); },
                "Private key length incorrect, must be 132");
  TCP256 engine;
  std::string a, b;
  try {
    engine.GenerateNaClKeys(a, b);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Not a valid function for TECDSAp256");
  }
  EXPECT_THROW(engine.GenerateSharedSecret("\x02", std::string(32, '\1'), a), EPalvex);
}

}  // namespace
}  // namespace kelm
