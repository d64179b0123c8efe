// build/bin/kelmsign keygen, self-signed, request and issue end to end, from
// tests/data/app/keycommands.vec, and a key of each algorithm made and used to sign.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::ReadFileBytes;
using test::TTempDir;
using test::WriteFileBytes;

std::string Program() {
  return std::string(std::getenv("KELM_BIN_DIR")) + "/kelmsign";
}

// Each case of app/keycommands.vec runs kelmsign once in a shell, with its arguments expanded
// through vars, stdout and stderr sent to files in the temporary folder, and the exit status,
// outputs and files checked afterwards.
TEST(KeyCommands, Table) {
  TTempDir tmp;
  const std::string d = tmp.Path();
  WriteFileBytes(d + "/pw.txt", "secret\n");
  WriteFileBytes(d + "/bad.txt", "wrong\n");
  WriteFileBytes(d + "/empty.txt", "\n");
  // The fixtures come from openssl: a 1024-bit RSA key, a self-signed certificate with its key,
  // and a DER request with a P-256 key; all output is silenced, so a failure shows only as a
  // nonzero status.
  ASSERT_EQ(test::ShellStatus(
                "(cd " + d +
                " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out small.key"
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout theirs.key -out theirs.pem "
                "-subj '/CN=Their CA/O=Zeta/C=DE' -days 30"
                " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                "r.key -outform DER -out r.der -subj /CN=Mallory) >/dev/null 2>&1"),
            0);
  // The last octet belongs to the signature's s.
  std::string request = ReadFileBytes(d + "/r.der");
  // XOR with 1 changes only the lowest bit, so every DER length stays intact and the conversion
  // below still parses the request, while the changed s no longer matches the request's signature.
  request.back() = static_cast<char>(request.back() ^ 1);
  WriteFileBytes(d + "/r.der", request);
  ASSERT_EQ(test::ShellStatus("openssl req -inform DER -in " + d + "/r.der -out " + d + "/bad.csr"),
            0);
  ASSERT_EQ(test::ShellStatus("openssl x509 -in " + d + "/theirs.pem -outform DER -out " + d +
                              "/cut.der"),
            0);
  const std::string cert = ReadFileBytes(d + "/cut.der");
  // Dropping the final byte leaves the outer DER length promising one byte more than the file
  // holds.
  WriteFileBytes(d + "/cut.der", cert.substr(0, cert.size() - 1));
  // $THEIRS has no extension, so a case can append .pem or .key to it.
  const std::map<std::string, std::string> vars = {
      {"$PW", d + "/pw.txt"},       {"$BADPW", d + "/bad.txt"},  {"$EMPTYPW", d + "/empty.txt"},
      {"$SMALL", d + "/small.key"}, {"$BADCSR", d + "/bad.csr"}, {"$CUTCA", d + "/cut.der"},
      {"$THEIRS", d + "/theirs"},   {"$D", d + "/run"}};
  std::filesystem::create_directories(d + "/run");
  auto expand = [&](const std::string& S) { return test::ExpandVariables(S, vars); };
  test::TVectorFile("app/keycommands.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    std::string env;
    if (c.Has("Env")) {
      env = "env " + c.Text("Env") + " ";
    }
    // Without a Stdin field the program reads from /dev/null, so any prompt sees end of input
    // instead of waiting.
    std::string stdinFile = "/dev/null";
    if (c.Has("Stdin")) {
      stdinFile = d + "/stdin.txt";
      WriteFileBytes(stdinFile, c.Text("Stdin") + "\n");
    }
    std::string untouched, replaced;
    if (c.Has("Untouched")) {
      untouched = expand(c.Text("Untouched"));
      // Both files are pre-filled with "earlier", so the checks after the run can tell whether
      // kelmsign rewrote them.
      WriteFileBytes(untouched, "earlier");
    }
    if (c.Has("Replaced")) {
      replaced = expand(c.Text("Replaced"));
      WriteFileBytes(replaced, "earlier");
    }
    const int status =
        test::ShellStatus(env + Program() + " " + expand(c.Text("Args")) + " <" + stdinFile + " >" +
                          d + "/stdout.txt 2>" + d + "/stderr.txt");
    const std::string out = ReadFileBytes(d + "/stdout.txt");
    const std::string err = ReadFileBytes(d + "/stderr.txt");
    EXPECT_EQ(status, c.Int("Exit")) << err;
    if (c.Has("Stdout")) {
      EXPECT_EQ(out, expand(c.Text("Stdout")) + "\n");
    }
    if (c.Has("Stderr")) {
      // Only the first line of stderr is compared: for "bad\nmore", find gives 3 and substr keeps
      // "bad\n"; with no newline, npos + 1 wraps to 0 and the empty string fails against any
      // expected line.
      EXPECT_EQ(err.substr(0, err.find('\n') + 1), expand(c.Text("Stderr")) + "\n");
    }
    if (c.Has("StderrStart")) {
      // rfind from position 0 returns 0 only when err starts with the expected text.
      EXPECT_EQ(err.rfind(expand(c.Text("StderrStart")), 0), 0u) << err;
    }
    // The exit status sets the shape of stderr: 0 allows only the declared Stderr line, 1 requires
    // exactly one line, and any other status requires a "Try 'kelmsign" hint on a later line but
    // no full usage text.
    if (status == 0) {
      EXPECT_EQ(err, c.Has("Stderr") ? c.Text("Stderr") + "\n" : "");
    } else if (status == 1) {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_NE(err.find("\nTry 'kelmsign "), std::string::npos) << err;
      EXPECT_EQ(err.find("Usage:"), std::string::npos) << err;
    }
    if (c.Has("Check")) {
      const std::string check = expand(c.Text("Check"));
      // Check is a shell command run after the case; only its status counts, because its output is
      // discarded.
      EXPECT_EQ(test::ShellStatus("(" + check + ") >/dev/null 2>&1"), 0) << check;
    }
    if (!untouched.empty()) {
      EXPECT_EQ(ReadFileBytes(untouched), "earlier");
    }
    if (!replaced.empty()) {
      EXPECT_NE(ReadFileBytes(replaced), "earlier");
    }
    if (c.Has("Absent")) {
      EXPECT_FALSE(std::filesystem::exists(expand(c.Text("Absent"))));
    }
  });
  // Nothing but the files the cases named: no temporary file left behind.
  for (const auto& e : std::filesystem::directory_iterator(d + "/run")) {
    // The check looks only at the first character of each name, so any dot-prefixed entry in the
    // run folder fails the test.
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

// A key of each algorithm, a certificate for it, and a signature that the peers verify.
TEST(KeyCommands, KeysSign) {
  TTempDir tmp;
  const std::string d = tmp.Path();
  const std::string src = std::getenv("KELM_SOURCE_DIR");
  const std::string ds = "http://www.w3.org/2000/09/xmldsig#";
  // Only the RSA names start with 'r'; the test at the end of the loop uses this to decide whether
  // a CMS signature is also made.
  for (const char* a : {"rsa-2048", "rsa-3072", "rsa-4096", "p-256", "p-384", "p-521"}) {
    SCOPED_TRACE(a);
    const std::string key = d + "/" + a + ".key", cert = d + "/" + a + ".pem";
    const std::string xml = d + "/" + a + ".xml";
    ASSERT_EQ(
        test::ShellStatus(Program() + " keygen --algorithm " + a + " --out " + key + " >/dev/null"),
        0);
    EXPECT_EQ(test::ShellStatus("openssl pkey -check -noout -in " + key + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(
        test::ShellStatus(Program() + " self-signed --key " + key + " --subject 'C=ES,CN=Firma " +
                          a + "' --email firma@example.com --out " + cert + " >/dev/null"),
        0);
    ASSERT_EQ(test::ShellStatus(Program() + " sign --standard xades --key " + key + " --cert " +
                                cert + " --in " + src + "/data/samples/invoice.xml --out " + xml +
                                " >/dev/null"),
              0);
    // The --id-attr options register the Id attributes of Signature and SignedProperties and the
    // ID attribute of the Facturae root, so xmlsec1 can resolve the references that point at them.
    EXPECT_EQ(test::ShellStatus(
                  "xmlsec1 --verify --trusted-pem " + cert + " --id-attr:Id " + ds +
                  ":Signature --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties "
                  "--id-attr:ID http://www.facturae.gob.es/formato/Versiones/"
                  "Facturaev3_2_2.xml:Facturae " +
                  xml + " >/dev/null 2>&1"),
              0);
    if (a[0] == 'r') {
      // The CMS signers take software keys of RSA only.
      const std::string p7s = d + "/" + a + ".p7s";
      ASSERT_EQ(test::ShellStatus(Program() + " sign --standard cades --key " + key + " --cert " +
                                  cert + " --in " + src + "/data/samples/sample.txt --out " + p7s +
                                  " >/dev/null"),
                0);
      // -purpose any stops the key usage of the self-signed certificate from failing the check,
      // and -CAfile makes that certificate its own trust anchor.
      EXPECT_EQ(test::ShellStatus("openssl cms -verify -binary -inform DER -purpose any -in " +
                                  p7s + " -content " + src + "/data/samples/sample.txt -CAfile " +
                                  cert + " -out /dev/null 2>/dev/null"),
                0);
    }
  }
}

}  // namespace
}  // namespace kelm
