#include "x509/X509Builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/DerReader.h"
#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexEncode;

TEST(X509Builder, Vectors) {
  test::TVectorFile("x509/x509builder.vec").ForEach([](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    if (c.Section() == "Name") {
      CERTINFSTRUCT info;
      const struct {
        const char* Key;
        std::string* Field;
      } kFields[] = {{"C", &info.CountryName},           {"ST", &info.StateName},
                     {"L", &info.LocalityName},          {"O", &info.OrganizationName},
                     {"OU", &info.OrganizationUnitName}, {"CN", &info.CommonName}};
      for (const auto& f : kFields) {
        if (c.Has(f.Key)) {
          *f.Field = c.Text(f.Key);
        }
      }
      EXPECT_EQ(HexEncode(BuildName(info)), c.Text("Der"));
    } else if (c.Section() == "Validity") {
      // The times are UTC whatever the local zone (UTC+14 and UTC-10 here).
      for (const char* zone : {"Pacific/Kiritimati", "Pacific/Honolulu"}) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(HexEncode(BuildValidity(static_cast<std::time_t>(c.Int("NotBefore")),
                                          static_cast<int32_t>(c.Int("Days")))),
                  c.Text("Der"))
            << zone;
      }
      unsetenv("TZ");
      tzset();
    } else {
      const std::string f = c.Text("Family");
      const TSignFamily family = f == "rsaPss"  ? TSignFamily::rsaPss
                                 : f == "ecdsa" ? TSignFamily::ecdsa
                                                : TSignFamily::rsaPkcs1;
      const std::string h = c.Text("Hash");
      const TX509HashFunction hash = h == "sha384"   ? TX509HashFunction::sha384
                                     : h == "sha512" ? TX509HashFunction::sha512
                                                     : TX509HashFunction::sha256;
      EXPECT_EQ(HexEncode(SignatureAlgorithmIdentifier(family, hash,
                                                       static_cast<int32_t>(c.Int("SaltLen")))),
                c.Text("Der"));
    }
  });
  try {
    SignatureAlgorithmIdentifier(TSignFamily::rsaPkcs1, TX509HashFunction::sha1, 0);
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "Hash function not supported");
  }
}

TEST(X509Builder, PemLinesAndSerialNumbers) {
  // RFC 7468 §2: 64 characters a line, the last one shorter; the body reads back.
  for (size_t n : {size_t{1}, size_t{47}, size_t{48}, size_t{49}, size_t{500}}) {
    const std::string der = test::PseudoRandomBytes(n, static_cast<uint32_t>(n));
    const std::string pem = ToPem("TEST", der);
    ASSERT_EQ(pem.rfind("-----BEGIN TEST-----\n", 0), 0u);
    ASSERT_EQ(pem.substr(pem.size() - 19), "-----END TEST-----\n");
    std::vector<std::string> lines;
    size_t from = pem.find('\n') + 1;
    for (size_t end; (end = pem.find('\n', from)) != std::string::npos; from = end + 1) {
      lines.push_back(pem.substr(from, end - from));
    }
    lines.pop_back();  // the END line
    std::string body;
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_TRUE(i + 1 == lines.size() ? !lines[i].empty() && lines[i].size() <= 64
                                        : lines[i].size() == 64)
          << lines[i];
      body += lines[i];
    }
    EXPECT_EQ(TConvert::Base64ToChar(body), der);
  }
  // Positive, minimal INTEGERs, all different.
  std::set<std::string> seen;
  for (int i = 0; i < 300; i++) {
    const std::string s = NewSerialNumber();
    ASSERT_EQ(s.size(), 12u);
    EXPECT_GE(static_cast<uint8_t>(s[0]), 0x01);
    EXPECT_LE(static_cast<uint8_t>(s[0]), 0x7F);
    EXPECT_TRUE(seen.insert(s).second);
  }
}

}  // namespace
}  // namespace kelm
