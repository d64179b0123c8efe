#include "core/Oids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/DerReader.h"

namespace kelm {
namespace {

// Constants from each group of the table are found by their dotted text, with names of their
// own, and their DER decodes back to them.
TEST(Oids, TableIsConsistent) {
  std::set<std::string> names;
  for (const char* d : {oid::kSha256, oid::kRsaPss, oid::kEcPublicKey, oid::kTimeStampToken,
                        oid::kCommonName, oid::kQcTypeWeb, oid::kDomainComponent}) {
    const oid::TOid* o = oid::Find(d);
    ASSERT_NE(o, nullptr) << d;
    EXPECT_STREQ(o->Dotted, d);
    const std::string der = oid::Der(*o);
    ASSERT_GE(der.size(), 2u);
    EXPECT_EQ(der[0], '\x06');
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(der[1])), der.size() - 2);
    EXPECT_EQ(DecodeOid(std::string_view(der).substr(2)), d);
    EXPECT_TRUE(names.insert(o->Name).second) << o->Name;
  }
}

TEST(Oids, NamesAndEncodings) {
  // id-sha256 as it appears in every SHA-256 DigestInfo (RFC 8017 §9.2, note 1).
  EXPECT_EQ(oid::Der(*oid::Find(oid::kSha256)),
            std::string("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11));
  EXPECT_EQ(oid::Name(oid::kSigningCertificateV2), "id-aa-signingCertificateV2");
  // An identifier the table does not hold is named by its dotted text.
  EXPECT_EQ(oid::Find("1.2.3.4"), nullptr);
  EXPECT_EQ(oid::Name("1.2.3.4"), "1.2.3.4");
}

}  // namespace
}  // namespace kelm
