#include "pubkey/RSAObj.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/DerReader.h"
#include "core/errorlist.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexDecode;

std::string Rev(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Runs a shell command (the openssl tool) and returns its standard output; fails the test on a
// non-zero exit.
// The command's output; it must succeed, and its error output is not wanted.
std::string Shell(const std::string& Cmd) {
  int status = 0;
  std::string out = test::ShellOutput(Cmd + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << Cmd;
  return out;
}

template <typename F>
void ExpectMessage(F&& Body, const std::string& Message) {
  try {
    Body();
    ADD_FAILURE() << "no exception, expected: " << Message;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), Message);
  }
}

// The key of rsa.vec through the writers, in the default hexadecimal input format.
void LoadVectorKey(TRSAEncSign& rsa, std::string* SigAbc = nullptr) {
  test::TVectorFile file("pubkey/rsa.vec");
  file.ForEach([&](const test::TVectorCase& c) {
    if (c.Section() == "Key") {
      auto hexLE = [&](const char* name, size_t len) {
        std::string be = c.Bytes(name);
        be = be.substr(be.size() > len ? be.size() - len : 0);
        return test::HexEncode(Rev(std::string(len - be.size(), '\0') + be));
      };
      rsa.Setmodulus(hexLE("N", 256));
      rsa.SetpublicExponent(hexLE("E", 3));
      rsa.SetprivateExponent(hexLE("D", 256));
      for (const char* k : {"P", "Q", "DP", "DQ", "QInv"}) {
        c.Text(k);
      }
      return;
    }
    for (const char* k : {"Scheme", "Hash", "Msg", "Sig", "Ct", "Pt"}) {
      if (c.Has(k)) {
        c.Text(k);
      }
    }
    if (SigAbc != nullptr && c.Section() == "Signature" && c.Text("Scheme") == "pkcs1" &&
        c.Text("Hash") == "sha256") {
      *SigAbc = c.Bytes("Sig");
    }
  });
}

TEST(TRSAEncSign, SignsAbcLikeEveryPkcs1Implementation) {
  TRSAEncSign rsa;
  std::string expected;
  LoadVectorKey(rsa, &expected);
  rsa.SetinputFormat(TConvertType::raw);
  rsa.SetsignType(TRSASignType::spkcs1_5);
  std::string sig = rsa.Sign("abc");
  EXPECT_EQ(sig.size(), 512u);
  EXPECT_EQ(sig, Upper(test::HexEncode(expected)));
  EXPECT_EQ(rsa.Sign("abc"), sig);
  EXPECT_EQ(rsa.Verify("abc", sig), 0);
  std::string bad = sig;
  bad[100] = bad[100] == 'A' ? 'B' : 'A';
  try {
    rsa.Verify("abc", bad);
    ADD_FAILURE() << "tampered signature accepted";
  } catch (const EPalvex& e) {
    EXPECT_EQ(e.Code(), -361);
    EXPECT_STREQ(e.what(), "Invalid Operation : -361");
  }
  rsa.SethashFunction(TRSAhashfunction::sha224);
  ExpectMessage([&] { rsa.Sign("abc"); }, "Invalid Operation : -341");
}

TEST(TRSAEncSign, PropertyChecksAndMessages) {
  TRSAEncSign rsa;
  ExpectMessage([&] { rsa.Setmodulus(std::string(510, 'A')); },
                "Modulus length incorrect, must be 512");
  ExpectMessage([&] { rsa.SetpublicExponent(std::string(66, 'A')); },
                "Public exponent length incorrect, must be maximum 64");
  ExpectMessage([&] { rsa.SetKeyLength(1536); }, "RSA SetKeyLength: Unsupported key size");
  ExpectMessage([&] { rsa.Sign("00"); }, "Sign: The modulus is empty!");
  rsa.Setmodulus(std::string(512, 'F'));
  ExpectMessage([&] { rsa.Sign("00"); }, "Sign: The private exponent is empty!");
  ExpectMessage([&] { rsa.Verify("00", "00"); }, "Verify: The public exponent is empty!");
  rsa.SetOAEPlabel(std::string(21, 'L'));
  ExpectMessage([&] { rsa.Encrypt("00"); }, "OAEPlabel is too long (max 20 bytes)");
  ExpectMessage([&] { rsa.FromOpenSSLPrivateKey("x"); },
                "OpenSSL methods are deprecated and no longer supported");
  ExpectMessage([&] { rsa.FromOpenSSLPublicKeyString("x"); },
                "OpenSSL methods are deprecated and no longer supported: use FromPublicKey with "
                "2 parameters (key, exponent");
  ExpectMessage([&] { rsa.FromPrivateKey(std::string(200, '\x01')); },
                "RSA Key Length not supported");
  ExpectMessage([&] { rsa.FromPublicKey("", "\x01\x00\x01"); },
                "FromPublicKey: No RSA Key assigned [01]");
  ExpectMessage([&] { rsa.FromPublicKey(std::string(128, '\x01'), "\x03"); },
                "FromPublicKey: RSA Key Length not supported [02]");
  // A leading zero octet is not part of the modulus length.
  std::string n(257, '\xC3');
  n[0] = '\0';
  rsa.FromPublicKey(n, std::string("\x01\x00\x01", 3));
  EXPECT_EQ(rsa.KeyLengthNum(), 2048);
  EXPECT_EQ(rsa.modulus(), std::string(256, '\xC3'));
  EXPECT_EQ(rsa.publicExponent(), std::string("\x01\x00\x01", 3));
}

TEST(TRSAEncSign, PssEncryptionAndFiles) {
  test::TTempDir dir;
  TRSAEncSign rsa;
  LoadVectorKey(rsa);
  rsa.SetinputFormat(TConvertType::raw);
  rsa.SetoutputFormat(TConvertType::base64);
  std::string a = rsa.Sign("message"), b = rsa.Sign("message");
  EXPECT_EQ(rsa.pssSaltLen(), 20);
  EXPECT_NE(a, b);
  EXPECT_EQ(rsa.Verify("message", a), 0);
  EXPECT_EQ(rsa.Verify("message", b), 0);

  for (TRSAEncType t : {TRSAEncType::oaep, TRSAEncType::epkcs1_5}) {
    rsa.SetencType(t);
    rsa.SetOAEPlabel("lbl");
    std::string ct = rsa.Encrypt("plain text");
    rsa.SetinputFormat(TConvertType::base64);
    rsa.SetoutputFormat(TConvertType::raw);
    EXPECT_EQ(rsa.Decrypt(ct), "plain text");
    rsa.SetinputFormat(TConvertType::raw);
    rsa.SetoutputFormat(TConvertType::base64);
  }

  test::WriteFileBytes(dir.File("doc.bin"), test::PseudoRandomBytes(5000, 3));
  rsa.SetsignType(TRSASignType::spkcs1_5);
  std::string fs = rsa.SignFile(dir.File("doc.bin"));
  EXPECT_EQ(rsa.VerifySignatureFile(dir.File("doc.bin"), fs), 0);
  EXPECT_EQ(rsa.Verify(test::PseudoRandomBytes(5000, 3), fs), 0);
  rsa.SethashFunction(TRSAhashfunction::sha1);
  ExpectMessage([&] { rsa.SignFile(dir.File("doc.bin")); },
                "SignFile: sha1 is only supported for X509 certificate compatibility");
  ExpectMessage([&] { rsa.VerifySignatureFile(dir.File("doc.bin"), fs); },
                "sha1 is only supported for X509 certificate compatibility");
}

// Keys, public keys and certificates written by the openssl tool at test time.
TEST(TRSAEncSign, ImportsWhatOpenSSLWrites) {
  test::TTempDir dir;
  const std::string key = dir.File("k8.pem");
  Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " + key);
  Shell("openssl rsa -in " + key + " -traditional -out " + dir.File("k1.pem"));
  Shell("openssl pkey -in " + key + " -pubout -out " + dir.File("pub.pem"));
  Shell("openssl rsa -in " + key + " -RSAPublicKey_out -out " + dir.File("rsapub.pem"));
  Shell("openssl pkey -in " + key + " -pubout -outform DER -out " + dir.File("pub.der"));
  std::string modHex = Shell("openssl rsa -in " + key + " -modulus -noout");
  modHex = modHex.substr(modHex.find('=') + 1);
  modHex.erase(modHex.find_last_not_of("\r\n") + 1);
  const std::string modulusLE = Rev(HexDecode(modHex));
  test::WriteFileBytes(dir.File("msg"), "signed by both");
  Shell("openssl dgst -sha384 -sign " + key + " -out " + dir.File("sig") + " " + dir.File("msg"));
  const std::string theirSig = test::ReadFileBytes(dir.File("sig"));

  // The key after text: openssl pkcs12's attributes, or its own text form after it.
  test::WriteFileBytes(dir.File("bag.pem"),
                       "Bag Attributes\n    localKeyID: 01 02\nKey Attributes: <No Attributes>\n" +
                           test::ReadFileBytes(key));
  Shell("openssl pkey -in " + key + " -text -out " + dir.File("text.pem"));
  for (const char* file : {"k8.pem", "k1.pem", "bag.pem", "text.pem"}) {
    SCOPED_TRACE(file);
    TRSAEncSign rsa;
    rsa.FromPrivateKeyFile(dir.File(file));
    EXPECT_EQ(rsa.KeyLengthNum(), 3072);
    EXPECT_EQ(rsa.modulus(), modulusLE);
    EXPECT_FALSE(rsa.Prime1().empty());
    rsa.SetsignType(TRSASignType::spkcs1_5);
    rsa.SethashFunction(TRSAhashfunction::sha384);
    rsa.SetoutputFormat(TConvertType::raw);
    EXPECT_EQ(rsa.Sign("signed by both"), theirSig);
  }

  const std::string pubPem = test::ReadFileBytes(dir.File("pub.pem"));
  const std::string pubDer = test::ReadFileBytes(dir.File("pub.der"));
  std::vector<std::function<void(TRSAEncSign&)>> loaders = {
      [&](TRSAEncSign& r) { r.FromPublicKeyFile(dir.File("pub.pem")); },
      [&](TRSAEncSign& r) { r.FromPublicKeyFile(dir.File("rsapub.pem")); },
      [&](TRSAEncSign& r) { r.FromPublicKeyString(pubPem); },
      [&](TRSAEncSign& r) { r.FromPublicKeyString(pubDer); },
      [&](TRSAEncSign& r) { r.FromPublicKeyString(test::HexEncode(pubDer)); },
      [&](TRSAEncSign& r) {
        r.FromPublicKeyString(pubPem.substr(27, pubPem.find("-----END") - 27));
      },
  };
  for (size_t i = 0; i < loaders.size(); ++i) {
    SCOPED_TRACE("public key form " + std::to_string(i));
    TRSAEncSign rsa;
    loaders[i](rsa);
    EXPECT_EQ(rsa.modulus(), modulusLE);
    EXPECT_EQ(rsa.publicExponent(), std::string("\x01\x00\x01", 3));
    rsa.SetsignType(TRSASignType::spkcs1_5);
    rsa.SethashFunction(TRSAhashfunction::sha384);
    rsa.SetoutputFormat(TConvertType::raw);
    EXPECT_EQ(rsa.Verify("signed by both", theirSig), 0);
  }

  // Certificates: the signature algorithm chooses the hash; SHA-1 is refused.
  Shell("openssl req -x509 -new -key " + key + " -subj /CN=t -days 2 -sha512 -out " +
        dir.File("c512.pem"));
  Shell("openssl req -x509 -new -key " + key + " -subj /CN=t -days 2 -sha1 -out " +
        dir.File("c1.pem"));
  Shell("openssl req -x509 -new -key " + key +
        " -subj /CN=t -days 2 -sha384 -sigopt rsa_padding_mode:pss -out " + dir.File("cpss.pem"));
  Shell("openssl x509 -in " + dir.File("c512.pem") + " -outform DER -out " + dir.File("c512.der"));
  {
    TRSAEncSign rsa;
    rsa.FromCertificateFile(dir.File("c512.pem"));
    EXPECT_EQ(rsa.hashFunction(), TRSAhashfunction::sha512);
    EXPECT_EQ(rsa.signType(), TRSASignType::spkcs1_5);
    EXPECT_EQ(rsa.encType(), TRSAEncType::epkcs1_5);
    EXPECT_EQ(rsa.modulus(), modulusLE);
    TRSAEncSign fromDer;
    fromDer.FromCertificate(test::ReadFileBytes(dir.File("c512.der")));
    EXPECT_EQ(fromDer.modulus(), modulusLE);
    TRSAEncSign pss;
    pss.FromCertificateFile(dir.File("cpss.pem"));
    EXPECT_EQ(pss.hashFunction(), TRSAhashfunction::sha384);
    TRSAEncSign sha1;
    ExpectMessage([&] { sha1.FromCertificateFile(dir.File("c1.pem")); },
                  "Signature algorithm not supported (RSA with SHA1 (PKCS#1))");
  }

  // Refusals.
  Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
        dir.File("ec.pem"));
  Shell("openssl pkey -in " + dir.File("ec.pem") + " -pubout -out " + dir.File("ecpub.pem"));
  Shell("openssl pkey -in " + key + " -aes256 -passout pass:pw -out " + dir.File("enc.pem"));
  std::string pkcs1 = test::ReadFileBytes(dir.File("k1.pem"));
  test::WriteFileBytes(dir.File("noend.pem"), pkcs1.substr(0, pkcs1.find("-----END")));
  TRSAEncSign rsa;
  ExpectMessage([&] { rsa.FromPrivateKeyFile(dir.File("c512.pem")); },
                "This is not a private key file");
  ExpectMessage([&] { rsa.FromPrivateKeyFile(dir.File("noend.pem")); },
                "This is not a valid RSA private key file [02]");
  {
    TRSAEncSign enc;
    enc.Setpasswd("pw");
    enc.FromPrivateKeyFile(dir.File("enc.pem"));
    EXPECT_EQ(enc.modulus(), modulusLE);
    enc.SetsignType(TRSASignType::spkcs1_5);
    enc.SethashFunction(TRSAhashfunction::sha384);
    enc.SetoutputFormat(TConvertType::raw);
    EXPECT_EQ(enc.Sign("signed by both"), theirSig);
    TRSAEncSign wrong;
    wrong.Setpasswd("not the password");
    EXPECT_THROW(wrong.FromPrivateKeyFile(dir.File("enc.pem")), Exception);
    EXPECT_TRUE(wrong.modulus().empty());
  }
  ExpectMessage([&] { rsa.FromPublicKeyFile(dir.File("ecpub.pem")); },
                "FromPublicKeyFile: OID not supported in this version [05] - 1.2.840.10045.2.1");
  ExpectMessage([&] { rsa.FromPublicKeyFile(dir.File("c512.pem")); },
                "FromPublicKeyFile: This is not a public key file [03]");
  ExpectMessage([&] { rsa.FromPublicKeyString("not a key"); },
                "FromPublicKeyString: Unrecognized ASN.1 sequence format [07] (the sequence "
                "shall be in Base64, Hex or Raw)");
  rsa.FromPrivateKeyFile(dir.File("missing.pem"));  // a missing file does nothing
  EXPECT_TRUE(rsa.modulus().empty());
}

// Generated keys: written as PKCS#1 PEM, `openssl pkey -check` accepts them, and OpenSSL
// verifies what the component signs with them (CRT path).
TEST(TRSAEncSign, GeneratedKeysPassOpenSSLKeyCheck) {
  test::TTempDir dir;
  TRSAEncSign rsa;
  std::string dp, dq, qi, p, q;
  rsa.GenerateX509Keys(dp, dq, qi, p, q);
  EXPECT_EQ(rsa.publicExponent(), std::string("\x01\x00\x01", 3));
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddSmallInt(0);
    for (const std::string* v :
         std::initializer_list<const std::string*>{&rsa.modulus(), &rsa.publicExponent(),
                                                   &rsa.privateExponent(), &p, &q, &dp, &dq, &qi}) {
      std::string be = Rev(*v);
      be.erase(0, std::min(be.find_first_not_of('\0'), be.size()));
      s.AddUnsigned(be);
    }
  });
  std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n" + TConvert::ToBase64String(b.Bytes()) +
                    "\n-----END RSA PRIVATE KEY-----\n";
  test::WriteFileBytes(dir.File("gen.pem"), pem);
  EXPECT_NE(Shell("openssl pkey -check -noout -in " + dir.File("gen.pem")).find("valid"),
            std::string::npos);
  rsa.SetinputFormat(TConvertType::raw);
  rsa.SetoutputFormat(TConvertType::raw);
  rsa.SetsignType(TRSASignType::spkcs1_5);
  test::WriteFileBytes(dir.File("sig"), rsa.Sign("generated"));
  test::WriteFileBytes(dir.File("msg"), "generated");
  Shell("openssl pkey -in " + dir.File("gen.pem") + " -pubout -out " + dir.File("gen.pub"));
  EXPECT_NE(Shell("openssl dgst -sha256 -verify " + dir.File("gen.pub") + " -signature " +
                  dir.File("sig") + " " + dir.File("msg"))
                .find("Verified OK"),
            std::string::npos);
  // The same key loaded back from the PEM signs identically.
  TRSAEncSign loaded;
  loaded.FromPrivateKeyFile(dir.File("gen.pem"));
  loaded.SetinputFormat(TConvertType::raw);
  loaded.SetoutputFormat(TConvertType::raw);
  loaded.SetsignType(TRSASignType::spkcs1_5);
  EXPECT_EQ(loaded.Sign("generated"), rsa.Sign("generated"));

  TRSAEncSign random;
  random.SetKeyLength(1024);
  random.GenerateKeys();
  random.SetinputFormat(TConvertType::raw);
  std::string s = random.Sign("x");
  EXPECT_EQ(random.Verify("x", s), 0);
}

}  // namespace
}  // namespace kelm
