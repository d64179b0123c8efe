/*
 * Tests how a signing certificate is chosen from those a token holds, and how slots and
 * certificates are listed from a SoftHSM2 token. ChooseTokenCertificate works on plain
 * TTokenCertificate values, so its rules are tested on built lists without any token.
 * ListTokenSlots and ListTokenCertificates read through a TPKCS11 whose session the test first
 * moves to a chosen slot. Private-key presence depends on login: it is unknown before, and present
 * or absent after.
 */
#include "pkcs11/TokenCertificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

// Fills the four fields the choice cases vary; the other fields keep their defaults.
TTokenCertificate Cert(const char* Label, const char* Id, uint32_t Usage, TKeyPresence Key) {
  TTokenCertificate c;
  c.Label = Label;
  c.Id = Id;
  c.KeyUsage = Usage;
  c.PrivateKey = Key;
  return c;
}

// The rule without a choice, and the choices by label and identifier, with their refusals.
TEST(TokenCertificates, Choice) {
  constexpr uint32_t ds = kKeyUsageDigitalSignature, nr = kKeyUsageNonRepudiation;
  constexpr TKeyPresence yes = TKeyPresence::present, no = TKeyPresence::absent,
                         unknown = TKeyPresence::unknown;
  // One certificate with both usages but no key, one authentication certificate and one signing
  // certificate, each with a key.
  const std::vector<TTokenCertificate> card = {Cert("nokey", "\x13", ds | nr, no),
                                               Cert("auth", "\x11", ds, yes),
                                               Cert("sign", "\x12", nr, yes)};
  // Each case holds a list, a choice by label and ID (an empty part sets no constraint) and the
  // expected label or refusal text.
  struct {
    std::vector<TTokenCertificate> Certs;
    TTokenCertificateChoice Choice;
    const char* Chosen;  // a label, or the message of the refusal
  } const cases[] = {
      {card, {}, "sign"},
      {card, {"auth", ""}, "auth"},
      {card, {"", "\x11"}, "auth"},
      {card, {"sign", "\x12"}, "sign"},
      {{card[0], card[1]}, {}, "auth"},  // no nonRepudiation: the first with a key
      // Before a login the keys are unknown: the first certificate, as the token lists them.
      {{Cert("a", "\x01", ds, unknown), Cert("b", "\x02", nr, unknown)}, {}, "a"},
      {{}, {}, "No certificate in token"},
      {card, {"nope", ""}, "No certificate on the token has the label \"nope\""},
      {card, {"", "\x0A\x0B"}, "No certificate on the token has the ID 0A0B"},
      {card, {"auth", "\x12"}, "No certificate on the token has the label \"auth\" and the ID 12"},
      {card, {"nokey", ""}, "The token holds no private key for the certificate \"nokey\" (ID 13)"},
      {{card[0]}, {}, "The token holds no private key for the certificate \"nokey\" (ID 13)"},
  };
  // Without a choice, the nonRepudiation certificate with a key wins ("sign"); otherwise the first
  // with a key wins. A lone keyless candidate is refused. IDs appear in messages as uppercase hex.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Chosen);
    try {
      // A returned label is compared with Chosen, and a thrown message is compared instead, so a
      // case cannot pass by throwing the wrong text.
      EXPECT_EQ(ChooseTokenCertificate(c.Certs, c.Choice).Label, c.Chosen);
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Chosen);
    }
  }
  EXPECT_FALSE(IsSigningCertificate(card[0]));
  EXPECT_TRUE(IsSigningCertificate(card[1]));
  EXPECT_FALSE(IsSigningCertificate(Cert("enc", "\x01", 0x20, yes)));  // keyEncipherment only
  EXPECT_TRUE(IsSigningCertificate(Cert("any", "\x01", 0, unknown)));  // no keyUsage extension
  // Usage bits are named in a fixed order and joined by ", "; 0x01 appears as encipherOnly, and
  // zero gives "(none)".
  EXPECT_EQ(KeyUsageText(ds | nr | 0x01), "digitalSignature, nonRepudiation, encipherOnly");
  EXPECT_EQ(KeyUsageText(0), "(none)");
}

// The slots and certificates of a SoftHSM2 token as a national identity card holds them (made by
// scripts/make-pki.sh token), before and after the login.
TEST(TokenCertificates, ListsWhatTheTokenHolds) {
  if (!std::filesystem::exists(kModule)) {
    // Skipped rather than failed where SoftHSM2 is absent.
    GTEST_SKIP() << "SoftHSM2 not installed";
  }
  test::TTempDir dir;
  const std::string script =
      std::string(std::getenv("KELM_SOURCE_DIR")) + "/scripts/make-pki.sh token " + dir.Path();
  // The script runs twice on one directory, adding two tokens to the same configuration.
  ASSERT_EQ(std::system((script + " choice >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((script + " second >/dev/null 2>&1").c_str()), 0);
  setenv("SOFTHSM2_CONF", dir.File("softhsm2.conf").c_str(), 1);

  TPKCS11 token(kModule);
  const std::vector<TTokenSlot> slots = ListTokenSlots(token);
  ASSERT_EQ(slots.size(), 3u);  // SoftHSM2 keeps one free slot with a token never initialised
  int32_t test = -1;
  for (const TTokenSlot& s : slots) {
    if (s.Label == "kelm-test") {
      test = s.Index;
      EXPECT_EQ(s.Manufacturer, "SoftHSM project");
      EXPECT_EQ(s.Serial.size(), 16u);
    }
  }
  EXPECT_EQ(
      std::count_if(slots.begin(), slots.end(), [](const TTokenSlot& S) { return S.Initialized; }),
      2);
  ASSERT_GE(test, 0);
  // Moves the session to the kelm-test slot before any certificate is listed.
  token.OpenSessionOnSlot(test);
  // The same listing is checked before and after login, so the change in key presence shows.
  for (bool login : {false, true}) {
    SCOPED_TRACE(login ? "logged in" : "not logged in");
    if (login) {
      token.Login("1234");
    }
    std::vector<TTokenCertificate> certs = ListTokenCertificates(token, login);
    ASSERT_EQ(certs.size(), 3u);
    // Sorting by ID removes dependence on the token's listing order: 0x11 auth, 0x12 sign, 0x13
    // the keyless certificate.
    std::sort(certs.begin(), certs.end(),
              [](const TTokenCertificate& A, const TTokenCertificate& B) { return A.Id < B.Id; });
    EXPECT_EQ(certs[0].Label, "auth");
    EXPECT_EQ(certs[0].Subject, "CN=Card Holder (Authentication),O=Kelm Test,C=ES");
    EXPECT_EQ(certs[0].Issuer, "CN=Kelm Test Token CA,O=Kelm Test,C=ES");
    EXPECT_EQ(certs[0].KeyUsage, kKeyUsageDigitalSignature);
    EXPECT_EQ(certs[1].KeyUsage, kKeyUsageNonRepudiation);
    EXPECT_EQ(certs[2].Id, "\x13");
    EXPECT_TRUE(certs[2].Decoded);
    // Only the length of the formatted validity end is checked, against a UTC time of that layout.
    EXPECT_EQ(certs[2].NotAfter.size(), std::string("2036-12-10 03:25:50 UTC").size());
    const TKeyPresence has = login ? TKeyPresence::present : TKeyPresence::unknown;
    EXPECT_EQ(certs[0].PrivateKey, has);
    EXPECT_EQ(certs[1].PrivateKey, has);
    EXPECT_EQ(certs[2].PrivateKey, login ? TKeyPresence::absent : TKeyPresence::unknown);
    if (login) {
      // After login, the empty choice resolves to the signing certificate.
      EXPECT_EQ(ChooseTokenCertificate(ListTokenCertificates(token, true), {}).Label, "sign");
      token.Logout();
    }
  }
  // Slot index 3 lies past the three slots listed.
  EXPECT_THROW(token.OpenSessionOnSlot(3), EPalvex);
}

}  // namespace
}  // namespace kelm
