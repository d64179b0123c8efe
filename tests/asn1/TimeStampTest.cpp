// TimeStamp: the request's DER, and the client against a local RFC 3161 authority
// (tests/interop/tsa-server.py answering with `openssl ts -reply`), checked with openssl ts.
#include "asn1/TimeStamp.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "support/LocalTsa.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

// A command whose output is not wanted.
int Shell(const std::string& Cmd) {
  // Runs the command in a subshell with stdout and stderr discarded and returns only its exit
  // status.
  return test::ShellStatus("(" + Cmd + ") >/dev/null 2>&1");
}

using test::TLocalTsa;

// The static directory and flag make make-pki.sh run once per process, and every later call
// returns the same path.
const std::string& Pki() {
  static test::TTempDir dir;
  static bool made = Shell(test::SourceDir() + "/scripts/make-pki.sh xades " + dir.Path()) == 0;
  EXPECT_TRUE(made);
  return dir.Path();
}

TEST(TimeStamp, RequestCarriesSha512ImprintNonceAndCertReq) {
  std::string digest(64, '\x5A');
  // A 64-octet digest and an 8-octet nonce give 101 octets: 24 leading octets up to the digest
  // length, 64 digest octets, a 10-octet nonce INTEGER and a 3-octet certReq, which is why the
  // tail starts at offset 88.
  std::string req = BuildTimeStampRequest(digest, std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
  // 30 63: version, messageImprint (SHA-512, NULL parameters), nonce, certReq TRUE.
  EXPECT_EQ(test::HexEncode(req.substr(0, 24)),
            "3063020101305130"
            "0d0609608648016503040203050004"
            "40");
  EXPECT_EQ(test::HexEncode(req.substr(88)),
            "0208010203040506070801"
            "01ff");
  EXPECT_EQ(req.size(), 101u);
  // A shorter digest is labelled by its length: SHA-256 for 32 octets, SHA-384 for 48.
  std::string sha256 = BuildTimeStampRequest(std::string(32, '\x11'), "\x01");
  EXPECT_EQ(test::HexEncode(sha256.substr(0, 24)),
            "303c0201013031300d060960864801650304020105000420");
  std::string sha384 = BuildTimeStampRequest(std::string(48, '\x11'), "\x01");
  EXPECT_EQ(test::HexEncode(sha384.substr(0, 24)),
            "304c0201013041300d060960864801650304020205000430");
}

TEST(TimeStamp, TokenFromLocalAuthorityVerifiesWithOpenssl) {
  TLocalTsa tsa(Pki());
  ASSERT_FALSE(tsa.Url().empty());
  std::string digest = test::PseudoRandomBytes(64, 7);
  // The token is returned in Base64 and decoded to DER before it is written for openssl.
  std::string token = TConvert::Base64ToChar(Pkcs7TimeStamp(digest, tsa.Url() + "/tsr"));
  test::TTempDir tmp;
  std::ofstream(tmp.File("token.der"), std::ios::binary) << token;
  EXPECT_EQ(Shell("openssl ts -verify -token_in -in " + tmp.File("token.der") + " -digest " +
                  test::HexEncode(digest) + " -CAfile " + Pki() + "/ca-rsa.pem -untrusted " +
                  Pki() + "/tsa.pem"),
            0);
  // Another imprint does not verify.
  std::string other = digest;
  // Flipping the lowest bit of the first octet gives an imprint that must fail verification.
  other[0] ^= 1;
  EXPECT_NE(Shell("openssl ts -verify -token_in -in " + tmp.File("token.der") + " -digest " +
                  test::HexEncode(other) + " -CAfile " + Pki() + "/ca-rsa.pem -untrusted " + Pki() +
                  "/tsa.pem"),
            0);
}

TEST(TimeStamp, RefusedRepliesFailClearly) {
  TLocalTsa tsa(Pki());
  ASSERT_FALSE(tsa.Url().empty());
  // Each path is paired with the prefix its error message must start with.
  const std::pair<const char*, const char*> cases[] = {
      {"/reject", "Time-stamp not granted: status 2, failure badAlg"},
      {"/wrongtype", "Time-stamp reply refused: Content-Type \"text/html\""},
      {"/error", "HTTP request failed [02]: 500"},
  };
  for (const auto& [path, message] : cases) {
    try {
      Pkcs7TimeStamp(std::string(64, '\x01'), tsa.Url() + path);
      ADD_FAILURE() << path;
    } catch (const Exception& e) {
      // rfind with position 0 matches only at the start, so this acts as a starts-with test.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

TEST(TimeStamp, MalformedAndMismatchedReplies) {
  const std::string digest(64, '\x01');
  const std::string nonce = "\x01\x02";
  // Lengths the fixed nine-octet skip would misread, a missing token and trailing bytes.
  const char* replies[] = {"3003020100", "30050201000500", "300730030201003000", "3003020100ff",
                           ""};
  // Each reply must be refused with a "Malformed time-stamp reply" message, including the empty
  // one.
  for (const char* hex : replies) {
    try {
      ParseTimeStampResponse(test::HexDecode(hex), digest, nonce);
      ADD_FAILURE() << hex;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Malformed time-stamp reply", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace kelm
