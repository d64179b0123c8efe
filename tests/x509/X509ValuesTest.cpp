/*
 * Checks the decoding of X.509 extension bytes and of name string values against expected text.
 * Each case in a vector file gives the raw extension bytes and, as text, either an error message
 * or the fields it expects. The test decodes the bytes into a TX509Extensions and turns each field
 * into a string to compare with the case. Two extra cases check one error message and one debug
 * message.
 */
#include "x509/X509Values.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

// Joins with "|" and no separator before the first item, so {"a","b"} gives "a|b" and an empty
// list gives "".
std::string Join(const TStringList& L) {
  std::string out;
  for (size_t i = 0; i < L.size(); i++) {
    out += (i > 0 ? "|" : "") + L[i];
  }
  return out;
}

// Lists the set flags, comma-separated, in a fixed order. With no flag set it returns "", which
// matches the empty default used when a case has no "Flags" key.
std::string Flags(const TX509Extensions& X) {
  std::string out;
  auto add = [&out](bool On, const char* Name) {
    if (On) {
      out += out.empty() ? "" : ",";
      out += Name;
    }
  };
  add(X.AnyPolicy, "AnyPolicy");
  add(X.DomainValidated, "DomainValidated");
  add(X.IdentityValidated, "IdentityValidated");
  add(X.CodeSigning, "CodeSigning");
  add(X.PKIDisclosureStatements, "PKIDisclosureStatements");
  add(X.SubjectIdentityAsserted, "SubjectIdentityAsserted");
  return out;
}

TEST(ProcessExtensionData, Table) {
  TExtensionContext ctx;
  ctx.IssuerCommonName = "Issuer CA";
  // Moved in whole: GCC 12 wrongly reports the copy of a two-letter literal as reading
  // uninitialized bytes of the string.
  ctx.IssuerCountryName = std::string("ES");
  ctx.SubjectCommonName = "Subject";
  ctx.HashKnown = true;
  // The context is shared by every case, so any case whose result depends on the issuer or subject
  // names sees these values.
  test::TVectorFile("x509/extensions.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    const std::string exts = c.Bytes("Exts");
    // An exact-size heap copy lets the sanitizers see any read past the end.
    std::unique_ptr<char[]> exact(new char[exts.size() + 1]);
    std::copy(exts.begin(), exts.end(), exact.get());
    const std::string_view view(exact.get(), exts.size());
    TX509Extensions x;
    // A case with an "Error" key must throw with that exact message and code 0. The return moves
    // on to the next case without checking any field.
    if (c.Has("Error")) {
      try {
        ProcessExtensionData(view, x, ctx);
        ADD_FAILURE() << "no exception";
      } catch (const EPalvex& e) {
        EXPECT_EQ(std::string(e.what()), c.Text("Error"));
        EXPECT_EQ(e.Code(), 0);
      }
      return;
    }
    ProcessExtensionData(view, x, ctx);
    // A key missing from the case means the field must still hold its default, given here as the
    // third argument.
    auto expect = [&c](const char* Key, const std::string& Got, const std::string& Empty = "") {
      EXPECT_EQ(Got, c.Has(Key) ? c.Text(Key) : Empty) << Key;
    };
    char ku[8];
    // Two uppercase hex digits, so a KeyUsage of 5 prints as "05".
    snprintf(ku, sizeof ku, "%02X", x.KeyUsage);
    expect("KeyUsage", ku, "00");
    expect("KeyUsageCritical", x.KeyUsageCritical ? "1" : "0", "0");
    expect("isCA", x.isCA ? "1" : "0", "0");
    expect("EKU", Join(x.ExtendedKeyUsage));
    expect("SAN", Join(x.SubjectAltName));
    expect("IAN", Join(x.IssuerAltName));
    expect("CRL", Join(x.CRLDistributionPoint));
    const TPkixAccessDescriptors& d = x.PkixAccessDescriptors;
    TStringList aia;
    // Descriptors are collected in this fixed order and empty ones are dropped. The expected AIA
    // text must list only the present ones, in this order.
    for (const std::string* s :
         {&d.OCSP, &d.CAIssuers, &d.TimeStamping, &d.AuthorityDVCS,
          &d.CertificateAuthorityRepository, &d.IdAdHttpCerts, &d.IdAdHttpCRLs, &d.IdAdSignedObject,
          &d.IdAdCmc, &d.IdAdRpkiNotify, &d.IdAdStirTNList}) {
      if (!s->empty()) {
        aia.push_back(*s);
      }
    }
    expect("AIA", Join(aia));
    expect("Policies", x.CertificatePolicies);
    expect("Unotice", x.CertificateUnotice);
    expect("TextNotice", x.CertificateTextNotice);
    expect("Practice", std::to_string(static_cast<int>(x.EuCertificatePractice)), "7");
    expect("Normalised", std::to_string(static_cast<int>(x.NormalisedCertificatePolicy)), "8");
    expect("Flags", Flags(x));
    const TEtsiQualifiedCertificateStatement& q = x.EtsiQcs;
    // The six values are packed into one comma-separated string. The default keeps -1 for the
    // retention period and 0 for the rest.
    expect("Qc",
           std::to_string(q.Compliance) + "," + std::to_string(q.QcLimitValue) + "," +
               std::to_string(q.RetentionPeriod) + "," + std::to_string(q.QcSSCD) + "," +
               std::to_string(q.QcType) + "," + std::to_string(q.QcCClegislation),
           "0,0,-1,0,0,0");
    expect("PDS", Join(x.PKIDisclosureStatementList));
    // Start and stop are joined with "|", so two empty values compare equal to the default "|".
    expect("KeyPeriod", x.PrivateKeyPeriod.Start + "|" + x.PrivateKeyPeriod.Stop, "|");
    expect("InfoData", x.InfoData);
    expect("SKI", x.SubjectKeyIdentifier);
    expect("AKI", x.AuthorityKeyIdentifier);
    expect("Edi", x.EdiPartyName.nameAssigner + "|" + x.EdiPartyName.partyName, "|");
  });

  // basicConstraints without its OCTET STRING names the extension by its OID octets.
  TX509Extensions x;
  std::string bad = test::HexDecode("30070603551d13020100");
  try {
    ProcessExtensionData(bad, x, ctx);
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_EQ(std::string(e.what()),
              "ProcessExtensionData: not a valid certificate (\x55\x1D\x13) [03]");
  }
  // An authority key identifier field of an unknown kind is skipped, without writing any file.
  EXPECT_EQ(test::DebugOutputOf([&] {
              // The field of unknown kind is reported through the debug output, while the known
              // field before it still sets the identifier to "01".
              ProcessExtensionData(test::HexDecode("300f0603551d230408300680010183010a"), x, ctx);
            }),
            "kelm debug: Unknown OID [190] 2.5.29.35\n");
  EXPECT_EQ(x.AuthorityKeyIdentifier, "01");
}

TEST(NameValueToUtf8, StringTypes) {
  // Each call names the string type by tag. A value already in UTF-8 comes back unchanged, and the
  // last case widens one byte into two.
  EXPECT_EQ(NameValueToUtf8(0x0C, "Jo\xC3\xA3o"), "Jo\xC3\xA3o");
  EXPECT_EQ(NameValueToUtf8(0x1E, std::string("\x00J\x00\xF1\xD8\x3D", 6)),
            "J\xC3\xB1\xEF\xBF\xBD");
  EXPECT_EQ(NameValueToUtf8(0x1C, std::string("\x00\x01\xF6\x00\x00\x00\x00\x41", 8)),
            "\xF0\x9F\x98\x80"
            "A");
  EXPECT_EQ(NameValueToUtf8(0x14, "caf\xE9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace kelm
