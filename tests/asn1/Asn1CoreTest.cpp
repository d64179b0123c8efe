#include "asn1/Asn1Core.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/Bytes.h"
#include "core/DerReader.h"
#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexDecode;
using test::HexEncode;

const char kPass[] = "test1234";

// Runs Body and checks that it throws an exception whose message starts with Why, of the
// general class only (GeneralOnly) or EPalvex.
template <typename F>
void ExpectFailure(F&& Body, const std::string& Why, bool GeneralOnly, const std::string& Where) {
  try {
    Body();
    ADD_FAILURE() << Where << ": no exception, expected " << Why;
  } catch (const EPalvex& e) {
    EXPECT_FALSE(GeneralOnly) << Where << ": EPalvex where a general exception was expected";
    EXPECT_EQ(std::string(e.what()).substr(0, Why.size()), Why) << Where;
  } catch (const Exception& e) {
    EXPECT_TRUE(GeneralOnly) << Where << ": general exception where EPalvex was expected";
    EXPECT_EQ(std::string(e.what()).substr(0, Why.size()), Why) << Where;
  }
}

TEST(TASN1, CursorOperationsAndBuilders) {
  test::TVectorFile("asn1/asn1core.vec").ForEach([](const test::TVectorCase& c) {
    const std::string s = c.Section();
    if (s == "LengthToTag") {
      EXPECT_EQ(HexEncode(TASN1::LengthToTag(c.Int("Len"))), c.Text("Octets")) << c.Where();
    } else if (s == "UpdatePosition") {
      int32_t pos = static_cast<int32_t>(c.Int("Position"));
      EXPECT_EQ(TASN1::UpdatePosition(c.Bytes("Data"), pos), static_cast<uint32_t>(c.Int("Length")))
          << c.Where();
      EXPECT_EQ(pos, c.Int("Next")) << c.Where();
    } else if (s == "UpdatePositionFails") {
      const std::string data = c.Bytes("Data");
      int32_t pos = static_cast<int32_t>(c.Int("Position"));
      try {
        TASN1::UpdatePosition(data, pos);
        ADD_FAILURE() << c.Where();
      } catch (const EPalvex& e) {
        EXPECT_NE(std::string(e.what()).find(c.Text("Why")), std::string::npos) << c.Where();
      }
    } else if (s == "OIDEncode") {
      EXPECT_EQ(TASN1::OIDEncode(c.Text("Oid")), c.Bytes("Raw")) << c.Where();
      EXPECT_EQ(TASN1::OIDDecode(c.Bytes("Raw")), c.Text("Oid")) << c.Where();
      EXPECT_EQ(TASN1::BuildOIDSequence(c.Text("Oid")),
                TDerBuilder().Add(der::kOid, c.Bytes("Raw")).Bytes());
    } else if (s == "OIDDecodeFails") {
      const std::string raw = c.Bytes("Raw");
      try {
        TASN1::OIDDecode(raw);
        ADD_FAILURE() << c.Where();
      } catch (const EPalvex& e) {
        EXPECT_NE(std::string(e.what()).find(c.Text("Why")), std::string::npos) << c.Where();
      }
    } else if (s == "IntegerFromString") {
      EXPECT_EQ(HexEncode(TASN1::IntegerFromString(c.Bytes("In"))), c.Text("Der")) << c.Where();
    } else if (s == "GetOid") {
      int32_t pos = static_cast<int32_t>(c.Int("Position"));
      int32_t len = -1;
      EXPECT_EQ(TASN1::GetOid(c.Bytes("Data"), len, pos), c.Text("Oid")) << c.Where();
      EXPECT_EQ(len, c.Int("Length")) << c.Where();
      EXPECT_EQ(pos, c.Int("Next")) << c.Where();
    } else if (s == "GetOidFails") {
      const std::string data = c.Bytes("Data");
      int32_t pos = static_cast<int32_t>(c.Int("Position"));
      int32_t len = 0;
      ExpectFailure([&] { TASN1::GetOid(data, len, pos); }, c.Text("Why"), false, c.Where());
    } else {
      ADD_FAILURE() << "unknown section " << s;
    }
  });
}

TEST(TASN1, OidProceduresLeaveTheOutputOnEmptyInput) {
  std::string oid = "kept", raw = "kept";
  TASN1::OIDDecode("", oid);
  TASN1::OIDEncode("", raw);
  EXPECT_EQ(oid, "kept");
  EXPECT_EQ(raw, "kept");
  TASN1::OIDDecode(HexDecode("608648016503040201"), oid);
  EXPECT_EQ(oid, "2.16.840.1.101.3.4.2.1");
}

TEST(TASN1, BuildersWrapWithComputedLengths) {
  EXPECT_EQ(HexEncode(TASN1::BuildSequence({})), "3000");
  const std::string item125 = TASN1::BuildOctetString(std::string(125, 'a'));  // 127 octets
  EXPECT_EQ(TASN1::BuildSequence({item125}), HexDecode("307f") + item125);
  const std::string one = TASN1::IntegerFromString("\x01");
  EXPECT_EQ(TASN1::BuildSequence({item125, "\x05"}), HexDecode("308180") + item125 + "\x05");
  EXPECT_EQ(HexEncode(TASN1::BuildSequence({one, one})), "3006020101020101");
  EXPECT_EQ(HexEncode(TASN1::BuildBitSequence(HexDecode("00ff"))), "030200ff");
  EXPECT_EQ(HexEncode(TASN1::BuildSpecialSequence('\xA0', one)), "a003020101");
  const std::string big(300, 'x');
  EXPECT_EQ(TASN1::BuildOctetString(big), HexDecode("0482012c") + big);
}

// A mismatch writes no file; the public block's dump goes to the debug output only.
TEST(TASN1, AssertAsnTagWritesNoFile) {
  const std::string block = HexDecode("3003020105");
  EXPECT_EQ(TASN1::HexDump(block), "3003020105");
  const std::string said = test::DebugOutputOf([&] {
    EXPECT_EQ(TASN1::AssertAsnTag(block, '\x30', 1), 2);
    EXPECT_EQ(TASN1::AssertAsnTag(block, '\x02', 3), 4);
    // Key material never reaches the debug output.
    ExpectFailure([&] { TASN1::AssertAsnTag(HexDecode("30030201AA"), '\x04', 3, true); },
                  "AssertAsnTag: Unexpected ASN.1 tag value", false, "secret");
    ExpectFailure([&] { TASN1::AssertAsnTag(block, '\x04', 3); },
                  "AssertAsnTag: Unexpected ASN.1 tag value", false, "public");
    // Past the end is a mismatch, not a read outside the block.
    ExpectFailure([&] { TASN1::AssertAsnTag("\x30", '\x30', 2); },
                  "AssertAsnTag: Unexpected ASN.1 tag value", false, "past the end");
  });
  EXPECT_EQ(said, "kelm debug: AssertAsnTag: 3003020105\nkelm debug: AssertAsnTag: 30\n");

  EXPECT_EQ(TASN1::AssertAsnNull(HexDecode("300205 00"), 3), 5);
  ExpectFailure([&] { TASN1::AssertAsnNull(HexDecode("0501"), 1); },
                "AssertAsnTag: Expected NULL termination not found [02]", false, "null");
  ExpectFailure([&] { TASN1::AssertAsnNull(HexDecode("05"), 1); },
                "AssertAsnTag: Expected NULL termination not found [02]", false, "short null");
  ExpectFailure([&] { TASN1::GetAsnTag("ab", 3); }, "GetAsnTag: position outside the data", false,
                "tag");
  EXPECT_EQ(TASN1::GetAsnTag("ab", 2), 'b');
}

TEST(TASN1, PemArmour) {
  const std::string body = "MIIB\r\nAAAA\n";
  TPemPrivateKey k = TASN1::ReadPemPrivateKey("\xEF\xBB\xBF-----BEGIN EC PRIVATE KEY-----\r\n" +
                                              body + "-----END EC PRIVATE KEY-----\r\n");
  EXPECT_EQ(k.Kind, TPemKeyKind::ECPrivateKey);
  EXPECT_EQ(k.KeyStr, "MIIBAAAA");
  k = TASN1::ReadPemPrivateKey(
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n"
      "-----END ENCRYPTED PRIVATE KEY-----");
  EXPECT_EQ(k.Kind, TPemKeyKind::EncryptedPrivateKey);
  EXPECT_EQ(TASN1::ReadPemPrivateKey("").KeyStr, "");
  ExpectFailure(
      [] {
        TASN1::ReadPemPrivateKey("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
      },
      "This is not a private key file", false, "certificate");
  ExpectFailure(
      [] {
        TASN1::ReadPemPrivateKey(
            "-----BEGIN EC PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
      },
      "This is not a private file", false, "mismatched END");
  ExpectFailure([] { TASN1::ReadPemPrivateKey("-----BEGIN PRIVATE KEY-----\n"); },
                "This is not a private file", false, "one line");
}

TEST(TASN1, MalformedPrivateKeys) {
  test::TVectorFile("asn1/privatekey-bad.vec").ForEach([](const test::TVectorCase& c) {
    const std::string input = c.Has("Key") ? c.Bytes("Key") : c.Text("Text");
    const bool general = c.Has("Exception") && c.Text("Exception") == "yes";
    TASN1 a;
    const std::string s = c.Section();
    ExpectFailure(
        [&] {
          if (s == "RSA") {
            a.ExtractRSAPrivateKey(input);
          } else if (s == "ECC") {
            a.ExtractECCPrivateKey(input);
          } else if (s == "Encrypted") {
            a.SetPassword(kPass);
            a.ExtractEncryptedPrivateKey(input);
          } else {
            a.ExtractSEC1PrivateKey(input);
          }
        },
        c.Text("Why"), general, c.Where());
  });
}

// ---------------------------------------------------------------------------------------------
// Keys made by openssl, compared with what libcrypto reads from the same files.

struct TEvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using TEvpKey = std::unique_ptr<EVP_PKEY, TEvpKeyFree>;

TEvpKey LoadReference(const std::string& Path, const char* Password = nullptr) {
  BIO* bio = BIO_new_file(Path.c_str(), "r");
  EXPECT_NE(bio, nullptr) << Path;
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(Password));
  BIO_free(bio);
  EXPECT_NE(k, nullptr) << Path;
  return TEvpKey(k);
}

std::string BnParam(EVP_PKEY* Key, const char* Name, size_t Pad = 0) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(Key, Name, &bn), 1) << Name;
  std::string out(std::max<size_t>(Pad, BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

std::string PublicPoint(EVP_PKEY* Key) {
  unsigned char buf[200];
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(Key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len),
            1);
  return std::string(reinterpret_cast<char*>(buf), len);
}

std::string Base64(const std::string& Bytes) {
  std::string out(4 * ((Bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(Bytes.data()),
                                static_cast<int>(Bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class TASN1Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FDir = new test::TTempDir();
    const char* src = std::getenv("KELM_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/scripts/make-pki.sh keys";
    ASSERT_EQ(std::system((script + " " + FDir->Path()).c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete FDir;
    FDir = nullptr;
  }
  static std::string Path(const std::string& Name) { return FDir->File(Name); }
  static std::string KeyStr(const std::string& Name) {
    return TASN1::ReadPemPrivateKey(test::ReadFileBytes(Path(Name))).KeyStr;
  }
  static void ExpectRsaMatches(const TASN1& A, EVP_PKEY* Ref, const std::string& Where) {
    const TRSAPrivateKey& k = A.RSAKeySet();
    EXPECT_EQ(k.version, 0);
    EXPECT_EQ(Reversed(k.modulus), BnParam(Ref, OSSL_PKEY_PARAM_RSA_N)) << Where;
    EXPECT_EQ(k.modulus.size(), 256u) << Where;
    EXPECT_EQ(Reversed(k.publicExponent), BnParam(Ref, OSSL_PKEY_PARAM_RSA_E)) << Where;
    EXPECT_EQ(Reversed(k.privateExponent), BnParam(Ref, OSSL_PKEY_PARAM_RSA_D)) << Where;
    EXPECT_EQ(Reversed(k.prime1), BnParam(Ref, OSSL_PKEY_PARAM_RSA_FACTOR1)) << Where;
    EXPECT_EQ(Reversed(k.prime2), BnParam(Ref, OSSL_PKEY_PARAM_RSA_FACTOR2)) << Where;
    EXPECT_EQ(Reversed(k.exponent1), BnParam(Ref, OSSL_PKEY_PARAM_RSA_EXPONENT1)) << Where;
    EXPECT_EQ(Reversed(k.exponent2), BnParam(Ref, OSSL_PKEY_PARAM_RSA_EXPONENT2)) << Where;
    EXPECT_EQ(Reversed(k.coefficient), BnParam(Ref, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)) << Where;
  }
  static void ExpectEcMatches(const TASN1& A, EVP_PKEY* Ref, TECCType Type, size_t Size,
                              const std::string& Where) {
    EXPECT_EQ(A.ECKeySet().ECCType, Type) << Where;
    EXPECT_EQ(A.ECKeySet().PrivateKey, BnParam(Ref, OSSL_PKEY_PARAM_PRIV_KEY, Size)) << Where;
    EXPECT_EQ(A.ECKeySet().PublicKey, PublicPoint(Ref)) << Where;
  }
  static test::TTempDir* FDir;
};
test::TTempDir* TASN1Pki::FDir = nullptr;

struct TEcCase {
  const char* Name;
  TECCType Type;
  size_t Size;
  TSignAlgo Algo;
  TX509HashFunction Hash;
};
const TEcCase kEcCases[] = {
    {"p256", TECCType::p256, 32, TSignAlgo::sa_sha256ec, TX509HashFunction::sha256},
    {"p384", TECCType::p384, 48, TSignAlgo::sa_sha384ec, TX509HashFunction::sha384},
    {"p521", TECCType::p521, 66, TSignAlgo::sa_sha512ec, TX509HashFunction::sha512},
};

TEST_F(TASN1Pki, RsaKeyInPkcs1AndPkcs8FormsAndEncodings) {
  TEvpKey ref = LoadReference(Path("rsa2048.pkcs8.pem"));
  const std::string der = test::ReadFileBytes(Path("rsa2048.pkcs8.der"));
  // Base64 (the PEM body), hexadecimal text in either case, and the DER itself.
  for (const std::string& keyStr :
       {KeyStr("rsa2048.pkcs1.pem"), KeyStr("rsa2048.pkcs8.pem"), der, HexEncode(der)}) {
    TASN1 a;
    EXPECT_EQ(a.ExtractRSAPrivateKey(keyStr), keyStr);
    ExpectRsaMatches(a, ref.get(), keyStr.substr(0, 8));
    EXPECT_EQ(a.SignatureAlgorithm(), TSignAlgo::sNone);
  }
  std::string upper = HexEncode(der);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  TASN1 a;
  a.ExtractRSAPrivateKey(upper);
  ExpectRsaMatches(a, ref.get(), "upper-case hex");
}

TEST_F(TASN1Pki, EcKeysThroughEveryReader) {
  for (const TEcCase& c : kEcCases) {
    TEvpKey ref = LoadReference(Path(std::string(c.Name) + ".pkcs8.pem"));
    // The PKCS#8 marker alone does not decide the key type: the RSA reader hands it over.
    TASN1 a;
    a.ExtractRSAPrivateKey(KeyStr(std::string(c.Name) + ".pkcs8.pem"));
    ExpectEcMatches(a, ref.get(), c.Type, c.Size, c.Name);
    EXPECT_EQ(a.SignatureAlgorithm(), c.Algo);
    EXPECT_EQ(a.HashFunction(), c.Hash);
    EXPECT_TRUE(a.RSAKeySet().modulus.empty());

    TASN1 s;
    s.ExtractSEC1PrivateKey(KeyStr(std::string(c.Name) + ".sec1.pem"));
    ExpectEcMatches(s, ref.get(), c.Type, c.Size, std::string(c.Name) + " SEC 1");
    // The SEC 1 reader also takes PKCS#8 under the EC armour.
    TASN1 p;
    p.ExtractSEC1PrivateKey(KeyStr(std::string(c.Name) + ".pkcs8.pem"));
    EXPECT_EQ(p.ECKeySet().PublicKey, PublicPoint(ref.get())) << c.Name;
    EXPECT_EQ(p.ECKeySet().ECCType, c.Type);
  }
}

TEST_F(TASN1Pki, EdwardsAndMontgomeryKeys) {
  for (auto [name, algo, type] : {std::tuple{"ed25519", TSignAlgo::sa_ed25519, TECCType::cc25519},
                                  std::tuple{"x25519", TSignAlgo::sa_x25519, TECCType::ex25519}}) {
    TEvpKey ref = LoadReference(Path(std::string(name) + ".pkcs8.pem"));
    std::string raw(32, '\0');
    size_t len = raw.size();
    ASSERT_EQ(
        EVP_PKEY_get_raw_private_key(ref.get(), reinterpret_cast<unsigned char*>(raw.data()), &len),
        1);
    const std::string keyStr = KeyStr(std::string(name) + ".pkcs8.pem");
    TASN1 a;
    a.ExtractRSAPrivateKey(keyStr);
    EXPECT_EQ(a.SignatureAlgorithm(), algo) << name;
    EXPECT_EQ(a.ECKeySet().PrivateKey, raw) << name;
    TASN1 e;
    e.ExtractECCPrivateKey(keyStr);
    EXPECT_EQ(e.ECKeySet().ECCType, type) << name;
    EXPECT_EQ(e.ECKeySet().PrivateKey, raw) << name;
  }
}

// Every prefix and many single-octet corruptions of real keys: the readers throw our exceptions
// or succeed, nothing else.
TEST_F(TASN1Pki, CorruptedKeysNeverEscapeAsOtherFailures) {
  std::vector<std::string> samples;
  for (const char* name :
       {"rsa2048.pkcs8.der", "p256.pkcs8.der", "p521.pkcs8.der", "ed25519.pkcs8.der"}) {
    samples.push_back(test::ReadFileBytes(Path(name)));
  }
  // PKCS#1 and SEC 1 DER from the PEM bodies.
  for (const char* name : {"rsa2048.pkcs1.pem", "p384.sec1.pem"}) {
    const std::string b64 = KeyStr(name);
    std::string der(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    ASSERT_GT(n, 0);
    der.resize(static_cast<size_t>(n) - std::count(b64.begin(), b64.end(), '='));
    samples.push_back(der);
  }
  for (const std::string& der : samples) {
    std::vector<std::string> inputs;
    for (size_t n = 0; n < der.size(); n++) {
      inputs.push_back(der.substr(0, n));
    }
    const std::string noise = test::PseudoRandomBytes(der.size() * 2, 7);
    for (size_t i = 0; i < der.size(); i++) {
      std::string bad = der;
      bad[i] = noise[i];
      inputs.push_back(bad);
      bad[i] = static_cast<char>(bad[i] ^ 0x80);
      inputs.push_back(bad);
    }
    for (const std::string& in : inputs) {
      for (int reader = 0; reader < 3; reader++) {
        TASN1 a;
        try {
          if (reader == 0) {
            a.ExtractRSAPrivateKey(in);
          } else if (reader == 1) {
            a.ExtractECCPrivateKey(in);
          } else {
            a.ExtractSEC1PrivateKey(Base64(in));
          }
        } catch (const Exception&) {
        }
      }
    }
  }
}

TEST_F(TASN1Pki, WritersAreReadByOpenSsl) {
  TASN1 a;
  a.ExtractRSAPrivateKey(KeyStr("rsa2048.pkcs1.pem"));
  const std::string pkcs1 = TASN1::BuildRSAPrivateKey(a.RSAKeySet());
  // The PKCS#1 structure we build is the one openssl wrote.
  const std::string pkcs8 = test::ReadFileBytes(Path("rsa2048.pkcs8.der"));
  EXPECT_NE(pkcs8.find(pkcs1), std::string::npos);
  const std::string algRsa =
      TDerBuilder()
          .Sequence([](TDerBuilder& s) { s.AddOid("1.2.840.113549.1.1.1").AddNull(); })
          .Take();
  EXPECT_EQ(TASN1::BuildPrivateKeyInfo(algRsa, pkcs1), pkcs8);

  TASN1 e;
  e.ExtractSEC1PrivateKey(KeyStr("p256.sec1.pem"));
  const std::string ec = TASN1::BuildECPrivateKey(e.ECKeySet().PrivateKey,
                                                  std::string(1, '\0') + e.ECKeySet().PublicKey);
  const std::string ecPkcs8 = test::ReadFileBytes(Path("p256.pkcs8.der"));
  EXPECT_NE(ecPkcs8.find(ec.substr(ec.size() - 66)), std::string::npos);
  TASN1 back;
  back.SetPassword("");
  const std::string algEc = TDerBuilder()
                                .Sequence([](TDerBuilder& s) {
                                  s.AddOid("1.2.840.10045.2.1").AddOid("1.2.840.10045.3.1.7");
                                })
                                .Take();
  back.ExtractECCPrivateKey(TASN1::BuildPrivateKeyInfo(algEc, ec));
  EXPECT_EQ(back.ECKeySet().PrivateKey, e.ECKeySet().PrivateKey);
  EXPECT_EQ(back.ECKeySet().PublicKey, e.ECKeySet().PublicKey);
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

std::string Pem(const std::string& Label, const std::string& Der) {
  std::string b64 = Base64(Der), out = "-----BEGIN " + Label + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64) + "\n";
  }
  return out + "-----END " + Label + "-----\n";
}

TEST_F(TASN1Pki, EncryptedPkcs8EveryCipherAndPrf) {
  TEvpKey ref = LoadReference(Path("rsa2048.pkcs8.pem"));
  for (const char* cipher : {"aes-128-cbc", "aes-192-cbc", "aes-256-cbc"}) {
    for (const char* prf : {"hmacWithSHA256", "hmacWithSHA384", "hmacWithSHA512"}) {
      const std::string name = std::string("rsa2048.") + cipher + "." + prf + ".pem";
      TPemPrivateKey pem = TASN1::ReadPemPrivateKey(test::ReadFileBytes(Path(name)));
      EXPECT_EQ(pem.Kind, TPemKeyKind::EncryptedPrivateKey);
      TASN1 a;
      a.SetPassword(kPass);
      const std::string plain = a.ExtractRSAPrivateKey(pem.KeyStr);
      ExpectRsaMatches(a, ref.get(), name);
      // The result is the decrypted PrivateKeyInfo.
      EXPECT_EQ(plain, test::ReadFileBytes(Path("rsa2048.pkcs8.der"))) << name;
    }
  }
  const std::pair<const char*, TECCType> ec[] = {
      {"p256.aes-256-cbc.hmacWithSHA256.pem", TECCType::p256},
      {"p384.aes-128-cbc.hmacWithSHA384.pem", TECCType::p384},
      {"p521.aes-192-cbc.hmacWithSHA512.pem", TECCType::p521}};
  for (const auto& [name, type] : ec) {
    const std::string base = std::string(name).substr(0, 4);
    TEvpKey ecRef = LoadReference(Path(base + ".pkcs8.pem"));
    const size_t size = type == TECCType::p256 ? 32 : type == TECCType::p384 ? 48 : 66;
    TASN1 viaRsa;
    viaRsa.SetPassword(kPass);
    viaRsa.ExtractRSAPrivateKey(KeyStr(name));
    ExpectEcMatches(viaRsa, ecRef.get(), type, size, name);
    EXPECT_EQ(viaRsa.Password(), kPass);  // set aside for the EC reader, then restored
    TASN1 viaEc;
    viaEc.SetPassword(kPass);
    viaEc.ExtractECCPrivateKey(KeyStr(name));
    ExpectEcMatches(viaEc, ecRef.get(), type, size, name);
  }
}

TEST_F(TASN1Pki, EncryptedPkcs8Refusals) {
  const std::string keyStr = KeyStr("rsa2048.aes-256-cbc.hmacWithSHA256.pem");
  // Without a password the encrypted structure is read as a plain PKCS#8 key.
  ExpectFailure([&] { TASN1().ExtractRSAPrivateKey(keyStr); },
                "RSAExtractPrivateKey: Unexpected values [06]", false, "no password");
  // PBES2's default PRF (HMAC-SHA-1): nothing is decrypted, and the message says why.
  ExpectFailure(
      [&] {
        TASN1 a;
        a.SetPassword(kPass);
        a.ExtractRSAPrivateKey(KeyStr("rsa2048.aes-256-cbc.hmacWithSHA1.pem"));
      },
      "The key file is encrypted with PBKDF2 over HMAC-SHA-1, which is not supported", false,
      "SHA-1 PRF");
  // A wrong password is named as such, never read as a key.
  for (const char* wrong : {"test1235", "x", "test12345"}) {
    TASN1 a;
    a.SetPassword(wrong);
    ExpectFailure([&] { a.ExtractRSAPrivateKey(keyStr); },
                  "The key file cannot be decrypted: the password is wrong", false, wrong);
    EXPECT_TRUE(a.RSAKeySet().modulus.empty());
  }

  // A keyLength field in the PBKDF2 parameters.
  auto encrypted = [](bool KeyLength, const char* Prf,
                      const char* Cipher = "2.16.840.1.101.3.4.1.42") {
    TDerBuilder b;
    b.Sequence([&](TDerBuilder& epki) {
      epki.Sequence([&](TDerBuilder& alg) {
        alg.AddOid("1.2.840.113549.1.5.13").Sequence([&](TDerBuilder& params) {
          params.Sequence([&](TDerBuilder& kdf) {
            kdf.AddOid("1.2.840.113549.1.5.12").Sequence([&](TDerBuilder& p) {
              p.AddOctetString(std::string(8, 's')).AddSmallInt(1000);
              if (KeyLength) {
                p.AddSmallInt(32);
              }
              p.Sequence([&](TDerBuilder& prf) { prf.AddOid(Prf).AddNull(); });
            });
          });
          params.Sequence(
              [&](TDerBuilder& enc) { enc.AddOid(Cipher).AddOctetString(std::string(16, 'i')); });
        });
      });
      epki.AddOctetString(std::string(32, 'c'));
    });
    return b.Take();
  };
  TASN1 a;
  a.SetPassword(kPass);
  ExpectFailure([&] { a.ExtractEncryptedPrivateKey(encrypted(true, "1.2.840.113549.2.9")); },
                "ExtractEncryptedPrivateKey: the KDF is not supported [04] 1.2.840.113549.2.9",
                false, "keyLength");
  ExpectFailure([&] { a.ExtractEncryptedPrivateKey(encrypted(false, "1.2.840.113549.2.5")); },
                "ExtractEncryptedPrivateKey: the KDF is not supported [04] 1.2.840.113549.2.5",
                false, "hmacWithMD5");
  // A cipher other than AES-CBC and triple DES (here RC2-CBC) is named.
  ExpectFailure(
      [&] {
        a.ExtractEncryptedPrivateKey(encrypted(false, "1.2.840.113549.2.9", "1.2.840.113549.3.2"));
      },
      "The key file is encrypted with a cipher that is not supported (1.2.840.113549.3.2)", false,
      "rc2-cbc");
  // Triple DES takes an 8-octet IV.
  ExpectFailure(
      [&] {
        a.ExtractEncryptedPrivateKey(encrypted(false, "1.2.840.113549.2.9", "1.2.840.113549.3.7"));
      },
      "IV length incorrect, must be 8", false, "des-ede3-cbc IV");
}

TEST_F(TASN1Pki, EncryptedWriterIsReadByOpenSslAndBack) {
  TASN1 a;
  a.ExtractRSAPrivateKey(KeyStr("rsa2048.pkcs1.pem"));
  const std::string info = test::ReadFileBytes(Path("rsa2048.pkcs8.der"));
  std::string salt, iv, salt2, iv2;
  TASN1::InitKeyAndIV(salt, iv);
  TASN1::InitKeyAndIV(salt2, iv2);
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(iv.size(), 16u);
  EXPECT_NE(salt, iv);
  EXPECT_NE(salt, salt2);
  const std::string key = TASN1::GenerateKDFKey(kPass, salt, 2048, 256);
  EXPECT_EQ(key.size(), 32u);
  const std::string epki = TASN1::BuildEncryptedPrivateKeyInfo(
      salt, 2048, iv, TASN1::EncryptPrivateKeyInfo(key, iv, info));
  const std::string file = FDir->File("ours.encrypted.pem");
  test::WriteFileBytes(file, Pem("ENCRYPTED PRIVATE KEY", epki));
  TEvpKey ours = LoadReference(file, kPass);
  ASSERT_NE(ours, nullptr);
  ExpectRsaMatches(a, ours.get(), "openssl reading ours");
  TASN1 back;
  back.SetPassword(kPass);
  EXPECT_EQ(back.ExtractRSAPrivateKey(TASN1::ReadPemPrivateKey(test::ReadFileBytes(file)).KeyStr),
            info);
  EXPECT_EQ(back.RSAKeySet().modulus, a.RSAKeySet().modulus);
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

const char kUnicodePass[] = "p\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC";  // pässwörd€

TEST(TASN1Pkcs12, KeyDerivationMatchesLibcrypto) {
  const std::string salt = HexDecode("0a58cf64530d823f");
  struct {
    TDigestAlg Alg;
    const EVP_MD* Md;
  } const algs[] = {{TDigestAlg::SHA1, EVP_sha1()},
                    {TDigestAlg::SHA256, EVP_sha256()},
                    {TDigestAlg::SHA512, EVP_sha512()}};
  for (const auto& a : algs) {
    for (const std::string& pass :
         {std::string("smeg"), std::string(""), std::string(kUnicodePass), std::string(70, 'q')}) {
      for (uint8_t id : {1, 2, 3}) {
        // Sizes below, at and beyond one digest exercise the block update of I.
        for (size_t size : {8, 20, 32, 64, 100}) {
          for (int iter : {1, 3}) {
            std::string want(size, '\0');
            ASSERT_EQ(PKCS12_key_gen_utf8(
                          pass.c_str(), static_cast<int>(pass.size()),
                          reinterpret_cast<unsigned char*>(const_cast<char*>(salt.data())),
                          static_cast<int>(salt.size()), id, iter, static_cast<int>(size),
                          reinterpret_cast<unsigned char*>(want.data()), a.Md),
                      1);
            EXPECT_EQ(HexEncode(TASN1::HMacGenKey(id, size, pass, salt, iter, a.Alg)),
                      HexEncode(want))
                << EVP_MD_get0_name(a.Md) << " id " << int(id) << " size " << size << " pass "
                << pass.size();
          }
        }
      }
    }
  }
}

TEST_F(TASN1Pki, PfxMacFromOpenSsl) {
  for (const char* name : {"rsa2048.p12", "rsa2048.chain.p12", "p256.p12", "rsa2048.plain.p12",
                           "rsa2048.legacy.p12"}) {
    EXPECT_TRUE(TASN1::VerifyPfxMac(test::ReadFileBytes(Path(name)), kPass)) << name;
  }
  EXPECT_TRUE(TASN1::VerifyPfxMac(test::ReadFileBytes(Path("p256.unicode.p12")), kUnicodePass));
  EXPECT_FALSE(TASN1::VerifyPfxMac(test::ReadFileBytes(Path("rsa2048.nomac.p12")), kPass));
  ExpectFailure(
      [&] { TASN1::VerifyPfxMac(test::ReadFileBytes(Path("rsa2048.sha384mac.p12")), kPass); },
      "Error: unknown OID (PFX2) [02] 2.16.840.1.101.3.4.2.2", false, "SHA-384 MAC");
  // A wrong password: the message names the file's MAC, never the value computed from the
  // password (which would let whoever reads it test passwords offline).
  const std::string pfx = test::ReadFileBytes(Path("rsa2048.p12"));
  TDerReader seq = TDerReader(pfx).Enter(der::kSequence);
  seq.Next();
  seq.Next();
  TDerReader digestInfo = seq.Enter(der::kSequence).Enter(der::kSequence);
  digestInfo.Next();
  std::string expected = test::HexEncode(digestInfo.ReadOctetString());
  std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
  try {
    TASN1::VerifyPfxMac(pfx, "wrong");
    ADD_FAILURE() << "wrong password accepted";
  } catch (const EPalvex& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error: invalid integrity hash [11]: " + expected + " expected");
  }
}

TEST_F(TASN1Pki, PfxHeaderFailures) {
  const std::string pfx = test::ReadFileBytes(Path("rsa2048.p12"));
  TDerReader top(pfx);
  TDerReader seq = top.Enter(der::kSequence);
  seq.Next();
  const std::string authSafe(seq.Next().Whole), macData(seq.Next().Whole);
  auto pfxOf = [](const std::string& Contents) {
    return TDerBuilder().Add(der::kSequence, Contents).Take();
  };
  const std::string v3 = HexDecode("020103");
  TDerReader mac = TDerReader(macData).Enter(der::kSequence);
  const std::string algorithm(mac.Enter(der::kSequence).Next().Whole);
  const std::string emptyMac =
      pfxOf(pfxOf(algorithm + HexDecode("0400")) + std::string(mac.Rest()));
  struct {
    std::string Pfx, Why;
  } const cases[] = {
      {"", "Error: not a valid certificate [01] "},
      {"1" + pfx.substr(1), "Error: not a valid certificate [01] 31"},
      {pfx + std::string(1, '\0'), "Error: certificate size does not match decoded length [02] 82"},
      {pfx.substr(0, pfx.size() - 1), "Error: certificate size does not match decoded length [02]"},
      {pfxOf(authSafe), "Error: not a valid certificate [03] 30"},
      {pfxOf(HexDecode("02020003") + authSafe), "Error: not a valid certificate [04] 02"},
      {pfxOf(HexDecode("020102") + authSafe), "Error:  version [05] 02"},
      {pfxOf(v3 + HexDecode("0400")), "Error: not a valid certificate [06] 04"},
      {pfxOf(v3 + HexDecode("3000")), "Error: unsupported PFX version (no AuthSafe size) [07]"},
      {pfxOf(v3 + HexDecode("30020500")),
       "Error: AuthSafe format not supported in PFX certificate [08]"},
      {pfxOf(v3 + HexDecode("300b06092a864886f70d010702")),
       "Error: AuthSafe format not supported in PFX certificate [08-1]"},
      {pfxOf(v3 + HexDecode("300d06092a864886f70d0107013000")),
       "Error: AuthSafe format not supported in PFX certificate [08-2]"},
      {pfxOf(v3 + HexDecode("300f06092a864886f70d010701a0023000")),
       "Error: AuthSafe format not supported in PFX certificate [09]"},
      {pfxOf(v3 + HexDecode("300f06092a864886f70d010701a0020401")),
       "Error: AuthSafe length incorrect in PFX certificate [09-1]"},
      {pfxOf(v3 + authSafe + HexDecode("0400")), "Error: not a valid certificate [10] 04"},
      {pfxOf(v3 + authSafe + macData.substr(0, 20) + HexDecode("0000")), "PFX: malformed"},
      // A MAC entry whose value is empty is a damaged file, not one without a MAC.
      {pfxOf(v3 + authSafe + emptyMac),
       "Error: invalid integrity hash [11]: the file's MAC is empty"},
  };
  for (const auto& c : cases) {
    ExpectFailure([&] { TASN1::VerifyPfxMac(c.Pfx, kPass); }, c.Why,
                  c.Why.find("[08]") != std::string::npos, c.Why);
  }
}

TEST_F(TASN1Pki, SafeContentsWithCertificateBags) {
  // The first SafeContents of the unencrypted PFX: the end-entity and the CA certificate bags.
  const std::string pfx = test::ReadFileBytes(Path("rsa2048.plain.p12"));
  TDerReader seq = TDerReader(pfx).Enter(der::kSequence);
  seq.Next();
  TDerReader contentInfo = seq.Enter(der::kSequence);
  contentInfo.ReadOid();
  const std::string authenticated = contentInfo.Enter(der::Context(0, true)).ReadOctetString();
  TDerReader safes = TDerReader(authenticated).Enter(der::kSequence);
  TDerReader first = safes.Enter(der::kSequence);
  first.ReadOid();
  const std::string safeContents = first.Enter(der::Context(0, true)).ReadOctetString();

  std::vector<std::string> decoded;
  TASN1 a;
  a.SetCertificateDecoder([&](const std::string& Der, TX509Data& Out) {
    decoded.push_back(Der);
    Out.SubjectCommonName = "decoded";
  });
  a.ParsePkiMessage(safeContents);
  const std::string ee = test::ReadFileBytes(Path("rsa2048.der"));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0], ee);
  EXPECT_EQ(decoded[1], test::ReadFileBytes(Path("inter.der")));
  EXPECT_EQ(a.XDataSet().SubjectCommonName, "decoded");
  std::string hex = HexEncode(ee);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  EXPECT_EQ(a.XDataSet().CrtStr, hex);
  // The same bytes as hexadecimal text and as Base64.
  TASN1 b;
  b.ParsePkiMessage(HexEncode(safeContents));
  EXPECT_EQ(b.XDataSet().CrtStr, hex);

  // Bag kinds this reader refuses.
  auto safeWith = [](const char* BagId) {
    return TDerBuilder()
        .Sequence([&](TDerBuilder& sc) {
          sc.Sequence([&](TDerBuilder& bag) {
            bag.AddOid(BagId).Nest(der::Context(0, true),
                                   [](TDerBuilder& v) { v.Sequence([](TDerBuilder&) {}); });
          });
        })
        .Take();
  };
  ExpectFailure([&] { TASN1().ParsePkiMessage(safeWith("1.2.840.113549.1.12.10.1.4")); },
                "CRL Bag decoding in not implemented in 5.1.1.3", true, "crl");
  ExpectFailure([&] { TASN1().ParsePkiMessage(safeWith("1.2.840.113549.1.12.10.1.5")); },
                "Secret Bag decoding in not implemented in 5.1.1.3", true, "secret");
  ExpectFailure([&] { TASN1().ParsePkiMessage(safeWith("1.2.840.113549.1.12.10.1.6")); },
                "Safe Content Bag decoding in not implemented in 5.1.1.3", true, "safe");
  ExpectFailure([&] { TASN1().ParsePkiMessage(safeWith("1.2.840.113549.1.12.10.1.2")); },
                "Bag OID not supported [03] 1.2.840.113549.1.12.10.1.2", false, "shrouded");
  ExpectFailure([&] { TASN1().ParsePkiMessage(HexDecode("3003020100") + "x"); },
                "ExtractPkiMessage: Incorrect ASN.1 sequence size [01]", false, "size");
  ExpectFailure([&] { TASN1().ParsePkiMessage(HexDecode("3003020100")); },
                "ExtractPkiMessage: Unexpected ASN.1 tag [02]", false, "tag");
  ExpectFailure([&] { TASN1().ProcessBag(HexDecode("3100")); },
                "Unexpected ASN.1 tag in ProcessBag [01]", false, "bag tag");
  ExpectFailure([&] { TASN1().ProcessBag(HexDecode("300c060a2a864886f70d01091602")); },
                "Bag OID not supported in ProcessBag [03] 1.2.840.113549.1.9.22.2", false, "sdsi");
}

TEST_F(TASN1Pki, UnicodePasswordIsUtf8ForPbkdf2) {
  TEvpKey ref = LoadReference(Path("p256.pkcs8.pem"));
  TASN1 a;
  a.SetPassword(kUnicodePass);
  a.ExtractRSAPrivateKey(KeyStr("p256.unicode.pem"));
  ExpectEcMatches(a, ref.get(), TECCType::p256, 32, "unicode password");
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

TEST_F(TASN1Pki, Pkcs12FromOpenSsl) {
  TEvpKey rsaRef = LoadReference(Path("rsa2048.pkcs8.pem"));
  const std::string ee = test::ReadFileBytes(Path("rsa2048.der"));
  for (const char* name : {"rsa2048.p12", "rsa2048.chain.p12", "rsa2048.nomac.p12"}) {
    const std::string file = test::ReadFileBytes(Path(name));
    // DER, Base64 text and hexadecimal text.
    for (const std::string& input : {file, Base64(file), HexEncode(file)}) {
      TASN1 a;
      int decoded = 0;
      a.SetCertificateDecoder([&](const std::string& Der, TX509Data& Out) {
        decoded++;
        Out.SubjectCommonName = Der == ee ? "end entity" : "other";
      });
      TPFXData pfx;
      a.DecodePFX(input, kPass, pfx);
      ExpectRsaMatches(a, rsaRef.get(), name);
      EXPECT_EQ(pfx.CertificateDer, ee) << name;
      EXPECT_EQ(a.XDataSet().SubjectCommonName, "end entity") << name;
      EXPECT_EQ(decoded, std::string(name) == "rsa2048.chain.p12" ? 2 : 1) << name;
      // OpenSSL 3 defaults: PBES2, PBKDF2-HMAC-SHA-256, AES-256-CBC, SHA-256 MAC.
      EXPECT_EQ(pfx.Kdf, "1.2.840.113549.2.9");
      EXPECT_EQ(pfx.EncryptionAlgorithm, "2.16.840.1.101.3.4.1.42");
      EXPECT_EQ(pfx.KdfIterations, 1000);
      EXPECT_EQ(pfx.LocalKeyId.size(), 20u);
      EXPECT_EQ(pfx.HmacAlgorithm,
                std::string(name) == "rsa2048.nomac.p12" ? "" : "2.16.840.1.101.3.4.2.1");
      EXPECT_EQ(pfx.FriendlyName, std::string(name) == "rsa2048.chain.p12" ? "Signer" : "");
      pfx.Wipe();
      EXPECT_TRUE(pfx.EncryptionKey.empty());
    }
  }
  // Certificate and key bags in the clear (OpenSSL writes the certificates so with -nomac).
  {
    TASN1 a;
    TPFXData pfx;
    a.DecodePFX(test::ReadFileBytes(Path("rsa2048.plain.p12")), kPass, pfx);
    ExpectRsaMatches(a, rsaRef.get(), "rsa2048.plain.p12");
    EXPECT_EQ(pfx.CertificateDer, ee);
  }
  for (const auto& [name, pass] : {std::pair{"p256.p12", std::string(kPass)},
                                   std::pair{"p256.unicode.p12", std::string(kUnicodePass)}}) {
    TEvpKey ecRef = LoadReference(Path("p256.pkcs8.pem"));
    TASN1 a;
    TPFXData pfx;
    a.DecodePFX(test::ReadFileBytes(Path(name)), pass, pfx);
    ExpectEcMatches(a, ecRef.get(), TECCType::p256, 32, name);
    EXPECT_EQ(a.SignatureAlgorithm(), TSignAlgo::sa_sha256ec);
    EXPECT_EQ(pfx.CertificateDer, test::ReadFileBytes(Path("p256.der")));
  }
}

// The schemes of RFC 7292 appendix C that older tools write: triple DES (three and two keys) and
// RC2 (40 and 128 bits), keys derived with SHA-1, with and without a SHA-1 MAC.
TEST_F(TASN1Pki, LegacyPkcs12FromOpenSsl) {
  struct {
    const char* Name;
    std::string Pass;
    const char* Key;
    const char* KeyScheme;
  } const cases[] = {
      {"rsa2048.legacy.p12", kPass, "rsa2048", "1.2.840.113549.1.12.1.3"},
      {"rsa2048.legacy-nomac.p12", kPass, "rsa2048", "1.2.840.113549.1.12.1.3"},
      {"p256.legacy.p12", kPass, "p256", "1.2.840.113549.1.12.1.4"},
      {"p256.unicode-legacy.p12", kUnicodePass, "p256", "1.2.840.113549.1.12.1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TEvpKey ref = LoadReference(Path(std::string(c.Key) + ".pkcs8.pem"));
    TASN1 a;
    TPFXData pfx;
    a.DecodePFX(test::ReadFileBytes(Path(c.Name)), c.Pass, pfx);
    if (std::string(c.Key) == "p256") {
      ExpectEcMatches(a, ref.get(), TECCType::p256, 32, c.Name);
    } else {
      ExpectRsaMatches(a, ref.get(), c.Name);
    }
    EXPECT_EQ(pfx.CertificateDer, test::ReadFileBytes(Path(std::string(c.Key) + ".der")));
    // The key bag comes last in OpenSSL's files: its scheme is the one recorded.
    EXPECT_EQ(pfx.EncryptionAlgorithm, c.KeyScheme);
  }
  // Without a MAC a wrong password fails at the padding of the first decrypted element or, for
  // about one file in 256 (the salt is new each run), at the octets that the padding let through.
  TPFXData pfx;
  TASN1 wrong;
  try {
    wrong.DecodePFX(test::ReadFileBytes(Path("rsa2048.legacy-nomac.p12")), "x", pfx);
    ADD_FAILURE() << "wrong password accepted";
  } catch (const Exception& e) {
    const std::string what = e.what();
    if (what != "Invalid Operation : -1830") {
      EXPECT_EQ(what.rfind("Error: ", 0), 0u) << what;
    }
  }
  EXPECT_TRUE(wrong.RSAKeySet().modulus.empty());
}

TEST_F(TASN1Pki, Pkcs12Refusals) {
  struct {
    const char* Name;
    const char* Pass;
    const char* Why;
  } const cases[] = {
      {"rsa2048.sha384mac.p12", kPass, "Error: unknown OID (PFX2) [02] 2.16.840.1.101.3.4.2.2"},
      {"rsa2048.p12", "wrong", "Error: invalid integrity hash [11]: "},
  };
  for (const auto& c : cases) {
    TPFXData pfx;
    ExpectFailure([&] { TASN1().DecodePFX(test::ReadFileBytes(Path(c.Name)), c.Pass, pfx); }, c.Why,
                  false, c.Name);
  }
  // Without a MAC a wrong password shows when the decrypted octets are read.
  TPFXData pfx;
  TASN1 a;
  EXPECT_THROW(a.DecodePFX(test::ReadFileBytes(Path("rsa2048.nomac.p12")), "wrong", pfx),
               Exception);
  EXPECT_TRUE(a.RSAKeySet().modulus.empty());
  ExpectFailure([&] { TASN1().DecodePFX("PK\x03\x04", kPass, pfx); },
                "Unknown PFX/P12 certificate format [00]", false, "zip");
  // A certificate bag without attributes is read; such a file simply holds no key.
  TPFXData certOnly;
  TASN1().DecodePFX(test::ReadFileBytes(Path("rsa2048.nokey.p12")), kPass, certOnly);
  EXPECT_EQ(certOnly.CertificateDer, test::ReadFileBytes(Path("rsa2048.der")));
  EXPECT_TRUE(certOnly.KeyStr.empty());
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

TEST_F(TASN1Pki, TimeStampRequestAndResponse) {
  // The request is the one `openssl ts -query -sha512 -cert -no_nonce` writes.
  const std::string request = TASN1::BuildTimeStampRequest(std::string(64, '\xAA'));
  EXPECT_EQ(request, test::ReadFileBytes(Path("sha512.tsq")));
  EXPECT_EQ(request.size(), 91u);
  EXPECT_EQ(HexEncode(request.substr(request.size() - 3)), "0101ff");
  const std::string short32 = TASN1::BuildTimeStampRequest(std::string(32, '\x01'));
  EXPECT_EQ(HexEncode(short32.substr(0, 7)), "30390201013031");
  EXPECT_EQ(HexEncode(short32.substr(22, 2)), "0420");
  const std::string long128 = TASN1::BuildTimeStampRequest(std::string(128, '\x02'));
  EXPECT_EQ(HexEncode(long128.substr(0, 3)), "30819b");
  EXPECT_EQ(HexEncode(long128.substr(24, 3)), "048180");

  EXPECT_EQ(TASN1::TimeStampTokenFromResponse(test::ReadFileBytes(Path("sha512.tsr"))),
            test::ReadFileBytes(Path("sha512.token.der")));
  struct {
    std::string Response, Why;
  } const refusals[] = {
      // rejection (2) with a statusString, and granted without a token
      {HexDecode("300a3008020102300316016e"), "Time-stamp request rejected [03]: status 2"},
      {HexDecode("30053003020100"), "Time-stamp request rejected [03]: status 0"},
      {HexDecode("3005300302"), "Time-stamp response: malformed"},
      {"", "Time-stamp response: malformed"},
  };
  for (const auto& r : refusals) {
    ExpectFailure([&] { TASN1::TimeStampTokenFromResponse(r.Response); }, r.Why, false, r.Why);
  }
}

}  // namespace
}  // namespace kelm
