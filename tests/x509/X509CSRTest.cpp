#include "x509/X509CSR.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "core/DerReader.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// OpenSSL 3.0 exits 0 from `req -verify` whatever it finds: its words tell.
bool OpensslVerifiesRequest(const std::string& Path) {
  const std::string out = test::ShellOutput("openssl req -verify -noout -in " + Path + " 2>&1");
  return Contains(out, "verify OK") && !Contains(out, "verify failure");
}

bool OpensslVerifies(const std::string& Ca, const std::string& Cert) {
  return test::ShellOutput("openssl verify -CAfile " + Ca + " " + Cert + " 2>&1") ==
         Cert + ": OK\n";
}

const TX509Certificate::TComponentForm kComponent;

std::string DecodeError(const std::string& Der) {
  TX509CSR r;
  r.SetCsrStr(Der);
  try {
    r.Decode();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

TEST(TX509CSR, GenerateWritesPkcs10) {
  test::TTempDir dir;
  using A = TSignAlgo;
  using H = TX509HashFunction;
  const struct {
    const char* Name;
    A Algo;
    H Hash;
    int32_t Bits;
    bool Alt;
    const char* Openssl;
  } kCases[] = {
      {"rsa2048", A::sa_sha256rsa, H::sha256, 2048, true, "sha256WithRSAEncryption"},
      {"rsa3072-pss", A::sa_rsapss, H::sha384, 3072, false, "rsassaPss"},
      {"p256", A::sa_sha256ec, H::sha256, 256, true, "ecdsa-with-SHA256"},
      {"p521", A::sa_sha512ec, H::sha512, 521, false, "ecdsa-with-SHA512"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.Name);
    const std::string key = dir.File(std::string(k.Name) + ".key");
    const std::string csr = dir.File(std::string(k.Name) + ".csr");
    TX509CSR r;
    r.SetsignatureAlgorithm(k.Algo);
    r.SethashFunction(k.Hash);
    r.SetBitSizeEncryptionAlgorithm(k.Bits);
    r.SetSubjectCountryName("ES");
    r.SetSubjectOrganizationName("Kelm Test");
    r.SetSubjectCommonName(k.Name);
    if (k.Alt) {
      r.SetSubjectAltName({"ana@example.com", "ana.b@example.org"});
    }
    r.SetKeyFilePath(key);
    r.SetCsrFilePath(csr);
    r.Generate();

    EXPECT_TRUE(OpensslVerifiesRequest(csr));
    const std::string text =
        test::ShellOutput("openssl req -noout -text -nameopt RFC2253 -in " + csr);
    EXPECT_TRUE(Contains(text, std::string("Subject: CN=") + k.Name + ",O=Kelm Test,C=ES"));
    EXPECT_TRUE(Contains(text, std::string("Signature Algorithm: ") + k.Openssl)) << text;
    EXPECT_EQ(Contains(text, "email:ana@example.com, email:ana.b@example.org"), k.Alt) << text;
    EXPECT_EQ(test::ShellOutput("head -1 " + key), "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(key).permissions()) & 0777u, 0600u);
    // openssl issues from it with the key we wrote.
    const std::string cert = dir.File(std::string(k.Name) + ".pem");
    test::ShellOutput("openssl x509 -req -in " + csr + " -signkey " + key + " -out " + cert +
                      " 2>/dev/null");
    EXPECT_TRUE(OpensslVerifies(cert, cert));

    TX509CSR back;
    back.SetCsrFilePath(csr);
    back.Decode();
    EXPECT_FALSE(back.LegacyLayout());
    EXPECT_EQ(back.SubjectCommonName(), k.Name);
    EXPECT_EQ(back.SubjectOrganizationName(), "Kelm Test");
    EXPECT_EQ(back.SubjectAltName().size(), k.Alt ? 2u : 0u);
    EXPECT_EQ(back.BitSizeEncryptionAlgorithm(), k.Bits);
    // No alternative names: an empty attribute set, [0] of PKCS#10.
    const std::string& cri = back.Parameters().CertificateContent;
    EXPECT_EQ(cri.substr(cri.size() - 2) == std::string("\xA0\x00", 2), !k.Alt);
  }
  // A key already at KeyFilePath is somebody's: refused, kept.
  const std::string kept = test::ReadFileBytes(dir.File("p256.key"));
  TX509CSR r;
  r.SetsignatureAlgorithm(TSignAlgo::sa_sha256ec);
  r.SetBitSizeEncryptionAlgorithm(256);
  r.SetSubjectCommonName("again");
  r.SetKeyFilePath(dir.File("p256.key"));
  r.SetCsrFilePath(dir.File("again.csr"));
  try {
    r.Generate();
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "The private key file already exists");
  }
  EXPECT_EQ(test::ReadFileBytes(dir.File("p256.key")), kept);
  EXPECT_FALSE(std::filesystem::exists(dir.File("again.csr")));
}

// The layout this component wrote before PKCS#10: attributes under [3], the Name wrapped once
// more, the signature algorithm in place of rsaEncryption and a signature over the digest.
std::string LegacyRequest(TRSAEncSign& Rsa, bool Alt) {
  auto name = [](TDerBuilder& n) {
    n.Nest(der::kSet, [](TDerBuilder& s) {
      s.Sequence([](TDerBuilder& a) { a.AddOid("2.5.4.3").Add(der::kPrintableString, "Old"); });
    });
  };
  auto sha256Rsa = [](TDerBuilder& a) { a.AddOid("1.2.840.113549.1.1.11").AddNull(); };
  TDerBuilder cri;
  cri.Sequence([&](TDerBuilder& c) {
    c.AddSmallInt(0);
    c.Sequence([&](TDerBuilder& s) { s.Sequence(name); });
    c.Sequence([&](TDerBuilder& spki) {
      spki.Sequence(sha256Rsa);
      TDerBuilder key;
      key.Sequence([&](TDerBuilder& k) {
        const std::string& n = Rsa.modulus();
        const std::string& e = Rsa.publicExponent();
        k.AddUnsigned(std::string(n.rbegin(), n.rend()))
            .AddUnsigned(std::string(e.rbegin(), e.rend()));
      });
      spki.AddBitString(key.Bytes());
    });
    c.Nest(der::Context(3, true), [&](TDerBuilder& a) {
      if (Alt) {
        a.Sequence([](TDerBuilder& exts) {
          exts.Sequence([](TDerBuilder& e) {
            e.AddOid("2.5.29.17");
            TDerBuilder names;
            names.Sequence(
                [](TDerBuilder& s) { s.Add(der::Context(1, false), "old@example.com"); });
            e.AddOctetString(names.Bytes());
          });
        });
      }
    });
  });
  Rsa.SetinputFormat(TConvertType::raw);
  Rsa.SetoutputFormat(TConvertType::raw);
  Rsa.SetUnicode(TUnicode::noUni);
  Rsa.SetsignType(TRSASignType::spkcs1_5);
  Rsa.SethashFunction(TRSAhashfunction::sha256);
  const std::string sig = Rsa.Sign(TDigest::Hash(TDigestAlg::SHA256, cri.Bytes()));
  TDerBuilder req;
  req.Sequence(
      [&](TDerBuilder& r) { r.AddRaw(cri.Bytes()).Sequence(sha256Rsa).AddBitString(sig); });
  return req.Take();
}

TEST(TX509CSR, ReadsAndIssuesTheOlderLayout) {
  test::TTempDir dir;
  TRSAEncSign rsa;
  std::string dp, dq, qi, p, q;
  rsa.GenerateX509Keys(dp, dq, qi, p, q);
  TX509Certificate ca(kComponent);
  ca.SetsignatureAlgorithm(TSignAlgo::sa_sha256rsa);
  ca.SetBitSizeEncryptionAlgorithm(2048);
  ca.SetSubjectCommonName("Old CA");
  ca.SetisCA(true);
  ca.SetRootCAPath(dir.File("RootCA") + "/");
  ca.SetKeyFilePath(dir.File("ca.key"));
  ca.SetCrtFilePath(dir.File("ca.pem"));
  ca.GenerateSelfSigned();
  for (bool alt : {true, false}) {
    SCOPED_TRACE(alt);
    const std::string der = LegacyRequest(rsa, alt);
    TX509CSR r;
    r.SetCsrStr(TConvert::ToBase64String(der));
    r.Decode();
    EXPECT_TRUE(r.LegacyLayout());
    EXPECT_EQ(r.SubjectCommonName(), "Old");
    EXPECT_EQ(r.SubjectAltName(), alt ? TStringList{"old@example.com"} : TStringList{});
    // Issued, it carries rsaEncryption as its key's algorithm and passes openssl.
    TX509Certificate issuer(kComponent);
    issuer.SetKeyFilePath(dir.File("ca.key"));
    issuer.SetCrtFilePath(dir.File("ca.pem"));
    const std::string pem = issuer.SignCSR(TConvert::ToHexString(der));
    test::WriteFileBytes(dir.File("old.pem"), pem);
    EXPECT_TRUE(OpensslVerifies(dir.File("ca.pem"), dir.File("old.pem")));
  }
}

struct TIssuingKit {
  test::TTempDir Dir;
  TIssuingKit() {
    const std::string d = Dir.Path();
    // Our RSA and EC authorities, and one of openssl's with its Name in another order.
    for (const auto& [name, algo, bits] : {std::tuple{"ours-rsa", TSignAlgo::sa_sha256rsa, 2048},
                                           std::tuple{"ours-ec", TSignAlgo::sa_sha384ec, 384}}) {
      TX509Certificate c(kComponent);
      c.SetsignatureAlgorithm(algo);
      c.SetBitSizeEncryptionAlgorithm(bits);
      c.SetSubjectCountryName("ES");
      c.SetSubjectOrganizationName("Kelm");
      c.SetSubjectCommonName(name);
      c.SetisCA(true);
      c.SetRootCAPath(Dir.File("RootCA") + "/");
      c.SetKeyFilePath(Dir.File(std::string(name) + ".key"));
      c.SetCrtFilePath(Dir.File(std::string(name) + ".pem"));
      c.GenerateSelfSigned();
    }
    EXPECT_EQ(
        test::ShellOutput(
            "cd " + d +
            " && openssl req -x509 -newkey rsa:3072 -nodes -keyout theirs.key -out theirs.pem "
            "-subj '/CN=Their CA/O=Zeta/C=DE' -days 30 2>/dev/null"
            " && openssl req -new -newkey rsa:2048 -nodes -keyout r1.key -out rsa384.csr -sha384 "
            "-subj /CN=Carol -addext subjectAltName=email:carol@example.com -addext "
            "keyUsage=critical,digitalSignature,nonRepudiation 2>/dev/null"
            " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout "
            "r2.key -out p384.csr -subj '/CN=Bob/O=B' -addext subjectAltName=email:bob@example.com "
            "2>/dev/null"
            " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
            "r3.key -out p256.csr -subj /CN=Dan 2>/dev/null"
            " && openssl req -new -newkey rsa:2048 -nodes -keyout r4.key -out pss.csr -sha256 "
            "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -subj /CN=Eve 2>/dev/null"
            " && echo ok"),
        "ok\n");
  }
  std::string File(const std::string& Name) const { return Dir.File(Name); }
};

TEST(TX509CSR, SignCSRIssuesOpensslRequests) {
  TIssuingKit kit;
  for (const char* ca : {"ours-rsa", "ours-ec", "theirs"}) {
    TX509Certificate authority(kComponent);
    authority.SetCrtFilePath(kit.File(std::string(ca) + ".pem"));
    authority.Decode();
    for (const char* request : {"rsa384", "p384", "p256", "pss"}) {
      SCOPED_TRACE(std::string(ca) + " issues " + request);
      const std::string out = kit.File(std::string(ca) + "-" + request + ".pem");
      TX509Certificate c(kComponent);
      c.SetCrtFilePath(kit.File(std::string(ca) + ".pem"));
      c.SetKeyFilePath(kit.File(std::string(ca) + ".key"));
      c.SetValidityDays(30);
      c.SignCSR(kit.File(std::string(request) + ".csr"), out);
      EXPECT_TRUE(OpensslVerifies(kit.File(std::string(ca) + ".pem"), out));

      TX509Certificate issued(kComponent);
      issued.SetCrtFilePath(out);
      issued.Decode();
      EXPECT_EQ(issued.IssuerNameDer(), authority.SubjectNameDer());
      EXPECT_EQ(issued.AuthorityKeyIdentifier(), authority.SubjectKeyIdentifier());
      EXPECT_FALSE(issued.SubjectKeyIdentifier().empty());
      EXPECT_FALSE(issued.isCA());
      const std::string text = test::ShellOutput("openssl x509 -noout -text -in " + out);
      EXPECT_TRUE(Contains(text, "CA:FALSE"));
      if (std::string(request) == "rsa384") {
        EXPECT_EQ(issued.SubjectAltName(), TStringList{"carol@example.com"});
        EXPECT_TRUE(Contains(text, "Digital Signature, Non Repudiation"));
        if (std::string(ca) != "ours-ec") {
          // Inner and outer algorithm both follow the request's hash.
          EXPECT_EQ(issued.signatureAlgorithm(), TSignAlgo::sa_sha384rsa);
          size_t first = text.find("Signature Algorithm: sha384WithRSAEncryption");
          EXPECT_NE(text.find("Signature Algorithm: sha384WithRSAEncryption", first + 1),
                    std::string::npos);
        }
      }
      if (std::string(request) == "pss" && std::string(ca) != "ours-ec") {
        EXPECT_EQ(issued.signatureAlgorithm(), TSignAlgo::sa_rsapss);
      }
    }
  }
  // The text form returns what the file form writes.
  TX509Certificate c(kComponent);
  c.SetCrtFilePath(kit.File("ours-ec.pem"));
  c.SetKeyFilePath(kit.File("ours-ec.key"));
  test::WriteFileBytes(kit.File("text.pem"), c.SignCSR(test::ReadFileBytes(kit.File("p256.csr"))));
  EXPECT_TRUE(OpensslVerifies(kit.File("ours-ec.pem"), kit.File("text.pem")));

  // A key that is not the authority's issues nothing.
  const std::string out = kit.File("wrong.pem");
  test::WriteFileBytes(out, "earlier");
  TX509Certificate wrong(kComponent);
  wrong.SetCrtFilePath(kit.File("ours-rsa.pem"));
  wrong.SetKeyFilePath(kit.File("theirs.key"));
  try {
    wrong.SignCSR(kit.File("p256.csr"), out);
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "The private key does not match the certificate");
  }
  EXPECT_EQ(test::ReadFileBytes(out), "earlier");
}

// Requests as openssl req writes them, each issued and checked by openssl verify and openssl
// x509 -text: the alternative names of every type openssl writes, key usages, the attributes of
// its config, the text form before the block, DER. What a certificate takes from a request is
// the names and the key usages, never a CA's powers: those requests are refused, nothing issued.
TEST(TX509CSR, IssuesWhatOpensslReqWrites) {
  TIssuingKit kit;
  const std::string d = kit.Dir.Path();
  test::WriteFileBytes(kit.File("attrs.cnf"),
                       "[req]\ndistinguished_name=dn\nattributes=at\nprompt=no\n"
                       "[dn]\nCN=Attributes\n[at]\nchallengePassword=secret123\n"
                       "unstructuredName=Example Inc\n");
  test::WriteFileBytes(kit.File("dir.cnf"),
                       test::ShellOutput("cat $(openssl version -d | cut -d'\"' -f2)/openssl.cnf") +
                           "\n[dir_sect]\nCN=Dir Name\nO=Example\n");
  const std::string req = "openssl req -new -key " + kit.File("r1.key") + " ";
  const std::string ca = "The certificate request asks for a certificate authority's certificate (";
  const struct {
    std::string Args;     // openssl req's, writing r.csr
    std::string Has;      // what openssl x509 -text shows, "|" between the parts
    std::string Lacks;    // what it must not show
    std::string Refusal;  // or the message that refuses the request
  } kCases[] = {
      {"-subj /CN=a -addext subjectAltName=email:a@example.org,DNS:a.example.org",
       "email:a@example.org, DNS:a.example.org|CA:FALSE", "", ""},
      {"-config " + kit.File("dir.cnf") +
           " -subj /CN=a -addext subjectAltName=email:a@example.org,DNS:a.example.org,"
           "URI:https://a.example.org/x,IP:192.0.2.1,IP:2001:db8::1,RID:1.2.3.4,dirName:dir_sect,"
           "otherName:1.3.6.1.4.1.311.20.2.3\\;UTF8:a@example.org",
       "URI:https://a.example.org/x, IP Address:192.0.2.1, IP Address:2001:DB8:0:0:0:0:0:1, "
       "Registered ID:1.2.3.4, DirName:/CN=Dir Name/O=Example, othername: UPN::a@example.org",
       "", ""},
      {"-subj /CN=k -addext keyUsage=critical,digitalSignature,nonRepudiation -addext "
       "extendedKeyUsage=emailProtection,clientAuth -addext basicConstraints=critical,CA:FALSE",
       "Digital Signature, Non Repudiation|E-mail Protection, TLS Web Client Authentication|"
       "CA:FALSE",
       "", ""},
      {"-config " + kit.File("attrs.cnf"), "CN = Attributes", "secret123|Example Inc", ""},
      // The CA decides policies, comments and key identifiers.
      {"-subj /CN=o -addext subjectKeyIdentifier=00112233 -addext nsComment=hello -addext "
       "certificatePolicies=1.2.3.4",
       "CA:FALSE", "00:11:22:33|hello|1.2.3.4", ""},
      {"-subj /CN=t -text", "CN = t", "", ""},
      {"-subj /CN=d -outform DER", "CN = d", "", ""},
      {"-subj /CN=c -addext basicConstraints=critical,CA:TRUE", "", "",
       ca + "basicConstraints CA:TRUE); only end-entity certificates are issued"},
      {"-subj /CN=c -addext keyUsage=digitalSignature,keyCertSign", "", "",
       ca + "key usage keyCertSign or cRLSign); only end-entity certificates are issued"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.Args);
    const std::string in = kit.File("r.csr"), out = kit.File("r.pem");
    std::remove(out.c_str());
    ASSERT_EQ(test::ShellStatus(req + k.Args + " -out " + in + " 2>/dev/null"), 0);
    TX509Certificate c(kComponent);
    c.SetCrtFilePath(kit.File("theirs.pem"));
    c.SetKeyFilePath(kit.File("theirs.key"));
    try {
      c.SignCSR(in, out);
      EXPECT_EQ(k.Refusal, "");
    } catch (const EPalvex& e) {
      EXPECT_EQ(e.what(), k.Refusal);
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    EXPECT_TRUE(OpensslVerifies(kit.File("theirs.pem"), out));
    const std::string text = test::ShellOutput("openssl x509 -noout -text -in " + out);
    auto parts = [](const std::string& List) {
      std::vector<std::string> out;
      for (size_t at = 0; !List.empty() && at <= List.size();) {
        const size_t bar = std::min(List.find('|', at), List.size());
        out.push_back(List.substr(at, bar - at));
        at = bar + 1;
      }
      return out;
    };
    for (const std::string& p : parts(k.Has)) {
      EXPECT_TRUE(Contains(text, p)) << p << "\n" << text;
    }
    for (const std::string& p : parts(k.Lacks)) {
      EXPECT_FALSE(Contains(text, p)) << p << "\n" << text;
    }
  }
}

// Bad requests: the check's message, and no certificate issued for them.
TEST(TX509CSR, BadRequestsAreRefused) {
  TIssuingKit kit;
  const std::string d = kit.Dir.Path();
  ASSERT_EQ(test::ShellOutput(
                "cd " + d +
                " && openssl req -new -newkey ed25519 -nodes -keyout ed.key -out ed.csr -subj "
                "/CN=Ed 2>/dev/null"
                " && openssl genrsa -3 -out e3.key 2048 2>/dev/null && openssl req -new -key "
                "e3.key -out e3.csr -subj /CN=Three 2>/dev/null"
                " && openssl req -new -newkey rsa:1024 -nodes -keyout small.key -out small.csr "
                "-subj /CN=Small 2>/dev/null"
                " && openssl req -new -key r1.key -sha1 -out sha1.csr -subj /CN=One 2>/dev/null"
                " && echo ok"),
            "ok\n");
  auto der = [&](const std::string& Name) {
    return test::ShellOutput("openssl req -in " + kit.File(Name + ".csr") + " -outform DER");
  };
  const std::string good = der("rsa384");
  ASSERT_EQ(DecodeError(good), "");
  // Offsets of the version and of the attributes inside the CertificationRequestInfo.
  TDerReader outer(good);
  TDerReader cri = outer.Enter(der::kSequence).Enter(der::kSequence);
  const size_t version = cri.Next().Contents.data() - good.data();
  cri.Next();
  cri.Next();
  const size_t attributes = cri.Next().Whole.data() - good.data();
  auto changed = [&good](size_t At, uint8_t Value) {
    std::string s = good;
    s[At] = static_cast<char>(Value);
    return s;
  };
  const std::string m = "TX509CSR.Decode: ";
  const struct {
    const char* What;
    std::string Der;
    std::string Message;
  } kCases[] = {
      {"truncated", good.substr(0, good.size() - 1),
       m + "CSR size does not match with its ASN1 length"},
      {"trailing data", good + std::string(1, '\0'),
       m + "CSR size does not match with its ASN1 length"},
      {"wrong signature", changed(good.size() - 1, good.back() ^ 1),
       m + "invalid certificate signature"},
      {"subject changed", changed(version + 16, good[version + 16] ^ 1),
       m + "invalid certificate signature"},
      {"version 1", changed(version, 1), m + "unsupported CSR version"},
      {"attributes [1]", changed(attributes, 0xA1), m + "unexpected Attributes tag"},
      {"Ed25519 key", der("ed"),
       m + "unsupported key type id-Ed25519 (1.3.101.112): requests for RSA keys of 2048, 3072 or "
           "4096 bits and EC keys on P-256, P-384 or P-521 are read"},
      {"exponent 3", der("e3"), m + "invalid public exponent size"},
      {"RSA 1024", der("small"), m + "Unsupported key size (128)"},
      {"SHA-1", der("sha1"), m + "unsupported hash function"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.What);
    EXPECT_EQ(DecodeError(k.Der), k.Message);
    const std::string in = kit.File("bad.csr");
    const std::string out = kit.File("bad.pem");
    test::WriteFileBytes(in, ToPem("CERTIFICATE REQUEST", k.Der));
    test::WriteFileBytes(out, "earlier");
    TX509Certificate c(kComponent);
    c.SetCrtFilePath(kit.File("ours-rsa.pem"));
    c.SetKeyFilePath(kit.File("ours-rsa.key"));
    try {
      c.SignCSR(in, out);
      ADD_FAILURE();
    } catch (const EPalvex& e) {
      EXPECT_EQ(e.what(), k.Message);
    }
    EXPECT_EQ(test::ReadFileBytes(out), "earlier");
  }
  // Every truncation is refused, never read past.
  for (size_t n = 0; n < good.size(); n++) {
    EXPECT_NE(DecodeError(good.substr(0, n)), "") << n;
  }
  test::WriteFileBytes(kit.File("cert-as-request.pem"),
                       test::ReadFileBytes(kit.File("theirs.pem")));
  TX509CSR r;
  try {
    r.SetCsrFilePath(kit.File("cert-as-request.pem"));
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "This is not a certificate request file");
  }
}

}  // namespace
}  // namespace kelm
