// build/bin/kelmsign end to end, from tests/data/app/kelmsign.vec: each standard with each key
// source checked by xmlsec1, openssl cms and pdfsig; failures and usage errors by their status,
// their message and the absence of an output; and the demo.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "ades/XAdESTestKit.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::ReadFileBytes;
using test::TTempDir;
using test::WriteFileBytes;

std::string Source() {
  return std::getenv("KELM_SOURCE_DIR");
}
std::string Program() {
  return std::string(std::getenv("KELM_BIN_DIR")) + "/kelmsign";
}

// Exit status of a shell command.
int Shell(const std::string& Cmd) {
  int status = std::system(Cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Folder(const std::string& Path) {
  return Path.substr(0, Path.rfind('/'));
}

// The verifier's command for a signed file; Trusted lists the PEM certificates to trust.
std::string VerifyCommand(const std::string& Kind, const std::string& Signed,
                          const std::string& Original, const std::string& Trusted) {
  const std::string ds = "http://www.w3.org/2000/09/xmldsig#";
  const std::string xa = "http://uri.etsi.org/01903/v1.3.2#";
  if (Kind == "xmlsec" || Kind == "xmlsec-detached") {
    // A detached reference names the signed file relative to the signature's folder.
    std::string cmd = "cd " + Folder(Original) + " && xmlsec1 --verify";
    std::istringstream certs(Trusted);
    for (std::string c; certs >> c;) {
      cmd += " --trusted-pem " + c;
    }
    for (const char* id : {"Signature", "KeyInfo", "Object", "SignatureValue"}) {
      cmd += " --id-attr:Id " + ds + ":" + id;
    }
    // The basic enveloped layout references the document's root by an ID attribute it adds.
    cmd += " --id-attr:ID http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml:Facturae";
    return cmd + " --id-attr:Id " + xa + ":SignedProperties " + Signed;
  }
  std::string bundle = Folder(Signed) + "/trusted.pem";
  std::string cat = "cat " + Trusted + " > " + bundle + " && ";
  if (Kind == "cms") {
    return cat + "openssl cms -verify -binary -inform DER -purpose any -in " + Signed +
           " -content " + Original + " -CAfile " + bundle + " -out /dev/null";
  }
  if (Kind == "cms-enveloping") {
    return cat + "openssl cms -verify -binary -inform DER -purpose any -in " + Signed +
           " -CAfile " + bundle + " -out " + Signed + ".content && cmp " + Signed + ".content " +
           Original;
  }
  return "pdfsig " + Signed + " | grep -q 'Signature is Valid.'";
}

class TFixture {
 public:
  TFixture() {
    const std::string d = FDir.Path();
    EXPECT_EQ(Shell("(cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout key.pem"
                    " -out cert.pem -subj /CN=Kelmsign -addext keyUsage=critical,digitalSignature"
                    " && openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass:pfxpw "
                    "-out id.p12) >/dev/null 2>&1"),
              0);
    WriteFileBytes(d + "/pw.txt", "pfxpw\n");
    WriteFileBytes(d + "/pin.txt", "1234\r\n");
    WriteFileBytes(d + "/bad.txt", "wrong\n");
    for (const char* what : {"both", "empty"}) {
      EXPECT_EQ(Shell(Source() + "/scripts/make-test-token.sh " + d + "/token-" + what + " " +
                      what + " >/dev/null 2>&1"),
                0);
    }
  }
  std::string File(const std::string& Name) const { return FDir.File(Name); }
  std::string Trusted() const {
    return File("cert.pem") + " " + File("token-both/ca.pem") + " " + File("token-both/ca-ec.pem");
  }

 private:
  TTempDir FDir;
};

TEST(kelmsign, Table) {
  TFixture fx;
  std::map<std::string, std::string> vars = {
      {"$KEY", fx.File("key.pem")},
      {"$CERT", fx.File("cert.pem")},
      {"$PFX", fx.File("id.p12")},
      {"$PWFILE", fx.File("pw.txt")},
      {"$PINFILE", fx.File("pin.txt")},
      {"$BADPW", fx.File("bad.txt")},
      {"$MODULE", "/usr/lib/softhsm/libsofthsm2.so"},
      {"$EMPTYMODULE", "/usr/lib/softhsm/libsofthsm2.so"},
      {"$MISSING", fx.File("missing.xml")},
  };
  std::vector<std::pair<std::string, std::string>> ordered(vars.begin(), vars.end());
  // Longer names first: $PFXERROR before $PFX.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& A, const auto& B) { return A.first.size() > B.first.size(); });

  int n = 0;
  test::TVectorFile("app/kelmsign.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    // A fresh folder per case holds the inputs and the output.
    const std::string dir = fx.File("case-" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    const std::string samples = Source() + "/data/samples/";
    for (const char* f : {"invoice.xml", "sample.pdf", "sample.txt"}) {
      std::filesystem::copy_file(samples + f, dir + "/" + f);
    }
    std::map<std::string, std::string> local = {{"$XML", dir + "/invoice.xml"},
                                                {"$PDF", dir + "/sample.pdf"},
                                                {"$TXT", dir + "/sample.txt"},
                                                {"$OUT", dir + "/out.signed"}};
    auto expand = [&](std::string S) {
      auto replaceAll = [&S](const std::string& From, const std::string& To) {
        for (size_t p = S.find(From); p != std::string::npos; p = S.find(From, p + To.size())) {
          S.replace(p, From.size(), To);
        }
      };
      for (const auto& [k, v] : ordered) {
        replaceAll(k, v);
      }
      for (const auto& [k, v] : local) {
        replaceAll(k, v);
      }
      return S;
    };
    const std::string args = expand(c.Text("Args"));
    std::string env;
    if (c.Has("Env")) {
      env = "env " + c.Text("Env") + " ";
    }
    if (c.Has("Token")) {
      env += "env SOFTHSM2_CONF=" + fx.File("token-" + c.Text("Token") + "/softhsm2.conf") + " ";
    }
    std::string stdinFile = "/dev/null";
    if (c.Has("Stdin")) {
      stdinFile = dir + "/stdin.txt";
      WriteFileBytes(stdinFile, c.Text("Stdin") + "\n");
    }
    std::map<std::string, std::string> before;
    for (const auto& [k, v] : local) {
      if (k != "$OUT") {
        before[v] = ReadFileBytes(v);
      }
    }
    int status = Shell(env + Program() + " " + args + " <" + stdinFile + " >" + dir +
                       "/stdout.txt 2>" + dir + "/stderr.txt");
    const std::string out = ReadFileBytes(dir + "/stdout.txt");
    const std::string err = ReadFileBytes(dir + "/stderr.txt");
    EXPECT_EQ(status, c.Int("Exit")) << err;
    if (c.Has("Stdout")) {
      EXPECT_EQ(out, c.Text("Stdout") + "\n");
    }
    if (c.Has("StderrStart")) {
      EXPECT_EQ(err.rfind(c.Text("StderrStart"), 0), 0u) << err;
    }
    if (c.Has("Stderr")) {
      EXPECT_EQ(err, expand(c.Text("Stderr")) + "\n");
    }
    if (status == 0 && c.Section() == "Sign") {
      EXPECT_EQ(out, "File successfully signed\n");
      EXPECT_EQ(err, "");
    }
    if (status == 1) {
      // One line: the message and its end.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    if (status != 0) {
      EXPECT_FALSE(std::filesystem::exists(local["$OUT"]));
      for (const auto& [path, bytes] : before) {
        EXPECT_EQ(ReadFileBytes(path), bytes) << path;
      }
    }
    if (status == 2) {
      EXPECT_NE(err.find("Usage:"), std::string::npos);
    }
    if (c.Has("Verify")) {
      const std::string kind = c.Text("Verify");
      const std::string original = kind.rfind("xmlsec", 0) == 0 ? local["$XML"]
                                   : kind == "pdf"              ? local["$PDF"]
                                                                : local["$TXT"];
      std::string cmd = VerifyCommand(kind, local["$OUT"], original, fx.Trusted());
      EXPECT_EQ(Shell("(" + cmd + ") >" + dir + "/verify.txt 2>&1"), 0)
          << cmd << "\n"
          << ReadFileBytes(dir + "/verify.txt");
    }
  });
}

// The demo makes its identity, signs the three samples and says where they are.
TEST(kelmsign, Demo) {
  TTempDir tmp;
  const std::string dir = tmp.File("demo");
  ASSERT_EQ(Shell(Program() + " demo --out-dir " + dir + " >" + tmp.File("out.txt") + " 2>&1"), 0)
      << ReadFileBytes(tmp.File("out.txt"));
  const std::string said = ReadFileBytes(tmp.File("out.txt"));
  for (const char* f : {"invoice-signed.xml", "sample-signed.pdf", "sample.txt.p7s"}) {
    EXPECT_NE(said.find(dir + "/" + f), std::string::npos) << said;
  }
  const std::string cert = dir + "/demo-cert.pem";
  for (auto [kind, file, original] : {std::tuple{"xmlsec", "invoice-signed.xml", "invoice.xml"},
                                      std::tuple{"cms", "sample.txt.p7s", "sample.txt"},
                                      std::tuple{"pdf", "sample-signed.pdf", "sample.pdf"}}) {
    std::string cmd = VerifyCommand(kind, dir + "/" + file, dir + "/" + original, cert);
    EXPECT_EQ(Shell("(" + cmd + ") >/dev/null 2>&1"), 0) << cmd;
  }
  // A second run keeps the identity it made.
  const std::string key = ReadFileBytes(dir + "/demo-key.pem");
  ASSERT_EQ(Shell(Program() + " demo --out-dir " + dir + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(ReadFileBytes(dir + "/demo-key.pem"), key);
}

// --tsa-url: the time-stamped layout asks the authority given, and so do CAdES (CAdES-T) and
// PAdES (B-T) signatures, which carry its token as an unsigned attribute.
TEST(kelmsign, TimeStampsAskTheGivenAuthority) {
  xadestest::TLocalTsa tsa(xadestest::Pki());
  ASSERT_FALSE(tsa.Url().empty());
  TTempDir tmp;
  const std::string pki = xadestest::Pki();
  const std::string signer = " --key " + pki + "/rsa-sha256.key --cert " + pki +
                             "/rsa-sha256.pem --tsa-url " + tsa.Url() + " --in " + Source() +
                             "/data/samples/";
  const std::string trusted = pki + "/ca-rsa.pem " + pki + "/ca-ec.pem";
  struct TCase {
    const char* Args;
    const char* In;
    const char* Out;
    const char* Verify;
    const char* Token;  // what the output holds
  };
  for (const TCase& c : {TCase{"--standard xades --template spbbbts", "invoice.xml", "ts.xml",
                               "xmlsec", "EncapsulatedTimeStamp"},
                         TCase{"--standard cades", "sample.txt", "ts.p7s", "cms", nullptr},
                         TCase{"--standard pades", "sample.pdf", "ts.pdf", "pdf", nullptr}}) {
    SCOPED_TRACE(c.Args);
    const std::string out = tmp.File(c.Out);
    ASSERT_EQ(Shell(Program() + " sign " + c.Args + signer + c.In + " --out " + out +
                    " </dev/null >/dev/null 2>&1"),
              0);
    std::string signedData = ReadFileBytes(out);
    if (c.Token != nullptr) {
      EXPECT_NE(signedData.find(c.Token), std::string::npos);
    } else {
      // The OID of id-aa-signatureTimeStampToken, DER-encoded (in hexadecimal inside a PDF).
      const std::string oid = "060B2A864886F70D010910020E";
      EXPECT_TRUE(signedData.find(test::HexDecode(oid)) != std::string::npos ||
                  signedData.find(oid) != std::string::npos);
    }
    std::string cmd =
        VerifyCommand(c.Verify, out, Source() + "/data/samples/" + c.In, trusted);
    EXPECT_EQ(Shell("(" + cmd + ") >/dev/null 2>&1"), 0) << cmd;
  }
}

}  // namespace
}  // namespace kelm
