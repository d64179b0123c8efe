/*
 * Drives TPKCS11, the object-level wrapper over a PKCS#11 module, against SoftHSM2 tokens built by
 * scripts/make-pki.sh and against a module that throws. Each token test constructs a TToken first,
 * which builds the token and sets SOFTHSM2_CONF, and only then a TPKCS11, so the module reads that
 * token. Objects are addressed by index. The index lists change with login, and a current object
 * index selects the key used for signing or AES. Failures surface as EPalvex carrying the module's
 * error text. Signatures are checked independently with OpenSSL against the certificate read from
 * the token.
 */
#include "pkcs11/PKCS11Obj.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "support/VectorFile.h"
#include "x509/X509Obj.h"

namespace kelm {
namespace {

const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

// A SoftHSM2 token made by the repository's script in a scratch folder; SOFTHSM2_CONF points at
// it for the module loaded by this process.
class TToken {
 public:
  // Runs the script through the shell with KELM_SOURCE_DIR taken from the environment. In these
  // tests the default What yields two certificates and "rsa" yields one. A non-zero exit fails the
  // test but does not stop construction.
  explicit TToken(const std::string& What = "both") {
    std::string cmd = std::string(std::getenv("KELM_SOURCE_DIR")) + "/scripts/make-pki.sh token " +
                      FDir.Path() + " " + What + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    setenv("SOFTHSM2_CONF", FDir.File("softhsm2.conf").c_str(), 1);
  }
  std::string File(const std::string& Name) const { return FDir.File(Name); }

 private:
  test::TTempDir FDir;
};

// Verifies with OpenSSL against the certificate's public key: PKCS#1 v1.5 or ECDSA over SHA-256.
bool OpenSslVerifies(const std::string& CertDer, const std::string& Data, std::string Signature) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(CertDer.data());
  // d2i_X509 advances p past the certificate; it works on this copy, so CertDer itself is not
  // moved.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(CertDer.size()));
  EVP_PKEY* key = X509_get_pubkey(cert);
  if (EVP_PKEY_base_id(key) == EVP_PKEY_EC) {
    // The token returns r || s; OpenSSL verifies the DER form of RFC 3279.
    size_t half = Signature.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing sig below also frees them.
    ECDSA_SIG_set0(
        sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(Signature.data()), half, nullptr),
        BN_bin2bn(reinterpret_cast<const unsigned char*>(Signature.data()) + half, half, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    Signature.assign(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The short-circuit skips verification if initialisation fails. Both calls must return exactly
  // 1, because other values can signal an error rather than a bad signature.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(Signature.data()),
                             Signature.size(), reinterpret_cast<const unsigned char*>(Data.data()),
                             Data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // X509_get_pubkey returns its own reference, so it is freed separately from the certificate.
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}

TEST(TPKCS11, SigningRoadOnSoftHsm) {
  TToken token;
  TPKCS11 p11(kModule);
  // -1 means no object is selected yet.
  EXPECT_EQ(p11.currentObjectIndex(), -1);
  // Before login only the certificates are visible.
  TIndexArray certs = p11.CertificatesIndex();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_TRUE(p11.PrivateKeysIndex().empty());
  EXPECT_EQ(p11.ListObjects().size(), 2u);

  try {
    // A wrong PIN raises EPalvex carrying the text of the module's error code.
    p11.Login("0000");
    FAIL() << "wrong PIN accepted";
  } catch (const EPalvex& e) {
    EXPECT_STREQ(
        e.what(),
        "The specified PIN is incorrect, i.e., does not match the PIN stored on the token.");
  }
  p11.Login("1234");
  // The lists are read again after login. The same two certificates are present, and each now has
  // a matching private key.
  certs = p11.CertificatesIndex();
  ASSERT_EQ(certs.size(), 2u);
  for (int32_t certIndex : certs) {
    std::string der = p11.ExtractCertificate(certIndex);
    TX509Certificate cert;
    cert.SetCheckSignature(false);
    cert.SetInputFormat(TConvertType::raw);
    cert.SetCrtRaw(der);
    cert.Decode();
    // A certificate and its private key share an object ID, so the certificate's ID leads to its
    // key. A negative index would mean no key was found.
    int32_t key = p11.PrivateKeyIndexFromID(p11.GetObjectID(certIndex));
    ASSERT_GE(key, 0);
    EXPECT_TRUE(p11.IsPrivateKey(key));
    p11.SetcurrentObjectIndex(key);
    // Raw output keeps the signature as bytes, which is what OpenSslVerifies takes.
    p11.SetoutputFormat(TConvertType::raw);
    // SoftHSM2 offers SHA256-RSA-PKCS but only raw ECDSA: both must sign.
    const std::string data = "<ds:SignedInfo>data to sign</ds:SignedInfo>";
    std::string signature;
    try {
      signature = p11.SignWithPrivateKey(data);
    } catch (const Exception& e) {
      FAIL() << e.what() << " with " << SignAlgoName(cert.signatureAlgorithm()) << " / "
             << cert.BitSizeEncryptionAlgorithm();
    }
    // A 256-bit EC key gives r || s of 2 × 32 octets. The RSA certificate is expected to give 256
    // octets, a 2048-bit modulus.
    EXPECT_EQ(signature.size(), cert.BitSizeEncryptionAlgorithm() == 256 ? 64u : 256u);
    EXPECT_TRUE(OpenSslVerifies(der, data, signature)) << SignAlgoName(cert.signatureAlgorithm());
  }
  p11.Logout();
}

TEST(TPKCS11, RefusesWhatItCannotDo) {
  TToken token("rsa");
  TPKCS11 p11(kModule);
  try {
    // Index 99 lies past the object list of the single-certificate token.
    p11.IsCertificate(99);
    FAIL();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "Object index out of bounds [63]!");
  }
  EXPECT_THROW(p11.SetcurrentObjectIndex(99), EPalvex);
  EXPECT_THROW(p11.GetObjectID(-1), EPalvex);
  try {
    // Selecting a certificate is allowed; only signing with it is refused.
    p11.SetcurrentObjectIndex(p11.CertificatesIndex().front());
    p11.SignWithPrivateKey("x");
    FAIL();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "This is not a private key index in PKCS11 DLL [20]!");
  }
  // A missing module fails during construction with the loader's exception type, not EPalvex.
  EXPECT_THROW(TPKCS11("/nonexistent/module.so"), DLLToolsError);
}

TEST(TPKCS11, TwoObjectsShareTheModule) {
  TToken token("rsa");
  // Held on the heap so it can be destroyed at a chosen point after the nested object has gone.
  auto first = std::make_unique<TPKCS11>(kModule);
  {
    TPKCS11 second(kModule);
    EXPECT_EQ(second.CertificatesIndex().size(), 1u);
  }
  // The second object's end must not finalise the module under the first.
  EXPECT_EQ(first->CertificatesIndex().size(), 1u);
  // After the last object is destroyed, a new one must still be able to load and use the module.
  first.reset();
  TPKCS11 again(kModule);
  EXPECT_EQ(again.CertificatesIndex().size(), 1u);
}

TEST(TPKCS11, OffTheSigningRoad) {
  TToken token("rsa");
  TPKCS11 p11(kModule);
  EXPECT_FALSE(p11.ListSlots().empty());
  std::vector<std::string> tokens = p11.ListTokens();
  // At least three tokens are listed, with the scratch token first.
  ASSERT_GE(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], "kelm-test");
  std::vector<std::string> mechanisms = p11.ListMechanisms();
  EXPECT_NE(std::find_if(mechanisms.begin(), mechanisms.end(),
                         [](const std::string& m) {
                           // rfind from position 0 is a prefix test: the entry starts with the
                           // mechanism name followed by its key-length detail.
                           return m.rfind("SHA256-RSA-PKCS (key length:", 0) == 0;
                         }),
            mechanisms.end());
  std::vector<std::string> info = p11.getInfo();
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[1], "Manufacturer: SoftHSM");

  p11.Login("1234");
  int32_t key = p11.PrivateKeysIndex().front();
  std::vector<std::string> shown = p11.ShowKey(key);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Type: RSA"), shown.end());
  // ShowKey rejects an index that is not a key.
  EXPECT_THROW(p11.ShowKey(p11.CertificatesIndex().front()), EPalvex);

  // A session AES key: CBC through the token and back.
  p11.GenerateAESKey(32);
  p11.SetcurrentObjectIndex(p11.SecretKeysIndex().front());
  p11.SetoutputFormat(TConvertType::raw);
  // CBC takes a 16-octet IV. The plaintext is exactly 32 octets, two whole blocks.
  std::string iv(16, '\x07');
  std::string secret =
      p11.AESEncryptWithSecretKey("thirty-two octets of plaintext!!", TAESMode::amCBC, iv);
  EXPECT_EQ(p11.AESDecryptWithSecretKey(secret, TAESMode::amCBC, iv),
            "thirty-two octets of plaintext!!");
  // A 5-octet IV is refused with EPalvex.
  EXPECT_THROW(p11.AESEncryptWithSecretKey("x", TAESMode::amCBC, "short"), EPalvex);
  std::string mac = p11.SignWithSecretKey("message", TMACAlgorithm::macAESCMAC);
  // Verification returns 0 for a match and non-zero for the altered message.
  EXPECT_EQ(p11.VerifyWithSecretKey("message", mac, TMACAlgorithm::macAESCMAC), 0);
  EXPECT_NE(p11.VerifyWithSecretKey("massage", mac, TMACAlgorithm::macAESCMAC), 0);

  // PIN change and back.
  p11.SetPIN("1234", "4321");
  p11.Logout();
  // After the change and a logout, the old PIN must fail. The original PIN is then restored.
  EXPECT_THROW(p11.Login("1234"), EPalvex);
  p11.Login("4321");
  p11.SetPIN("4321", "1234");
}

// A C++ exception escaping a module function becomes that call's message; the session is closed
// and the module finalised all the same.
TEST(TPKCS11, ModuleFaultsAreReportedAndCleanedUp) {
  try {
    // Construction already runs the object search, so the module's throw surfaces from the
    // constructor, named after the failing call.
    TPKCS11 p11(KELM_FAULTY_MODULE);
    FAIL();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "Issue with access to FindObjectsInit in PKCS11 DLL [08].");
  }
  // RTLD_NOLOAD returns a handle only if the module is still loaded; otherwise the module is
  // loaded fresh here.
  void* module = dlopen(KELM_FAULTY_MODULE, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) {
    module = dlopen(KELM_FAULTY_MODULE, RTLD_NOW);
  }
  ASSERT_NE(module, nullptr);
  // Held open here, the module keeps its counters across the next construction.
  int* closed = static_cast<int*>(dlsym(module, "FaultyModuleCloseSessionCalls"));
  int* finalized = static_cast<int*>(dlsym(module, "FaultyModuleFinalizeCalls"));
  ASSERT_NE(closed, nullptr);
  // Read before the second construction, so the differences count only that construction's
  // cleanup.
  const int closedBefore = *closed, finalizedBefore = *finalized;
  EXPECT_THROW(TPKCS11 again(KELM_FAULTY_MODULE), EPalvex);
  // Exactly one C_CloseSession and one C_Finalize must follow, even though the search threw.
  EXPECT_EQ(*closed, closedBefore + 1);
  EXPECT_EQ(*finalized, finalizedBefore + 1);
  // Releases the reference this test took with dlopen.
  dlclose(module);
}

// SoftHSM2 with no initialised token: its slot holds a token the module does not recognise.
TEST(TPKCS11, ModuleWithoutAToken) {
  test::TTempDir none;
  // An empty token directory leaves SoftHSM2 with only its uninitialised slot.
  std::filesystem::create_directory(none.File("tokens"));
  std::ofstream(none.File("softhsm2.conf"))
      << "directories.tokendir = " << none.File("tokens") << "\nobjectstore.backend = file\n";
  setenv("SOFTHSM2_CONF", none.File("softhsm2.conf").c_str(), 1);
  try {
    // Construction itself fails, carrying the module's error text.
    TPKCS11 p11(kModule);
    FAIL();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(),
                 "The Cryptoki library and/or slot does not recognize the token in the slot.");
  }
}

}  // namespace
}  // namespace kelm
