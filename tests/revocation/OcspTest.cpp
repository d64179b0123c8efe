// Ocsp: requests we build are read by `openssl ocsp`, whose responder's answers (good, revoked,
// unknown; signed by the CA or by a delegated responder) we read and check; hostile answers are
// refused each with its reason.
#include "revocation/Ocsp.h"

#include <gtest/gtest.h>

#include "core/DerReader.h"
#include "core/errorlist.h"
#include "revocation/RevocationTestKit.h"

namespace kelm {
namespace {

const test::TRevocationPki& Pki() {
  static test::TRevocationPki pki;
  return pki;
}

struct TPair {
  std::string CertDer, IssuerDer;
  TCertInfo Cert, Issuer;
  TPair(const std::string& Name, const std::string& IssuerName = "int")
      : CertDer(Pki().Der(Name)), IssuerDer(Pki().Der(IssuerName)) {
    Cert = ReadCertInfo(CertDer);
    Issuer = ReadCertInfo(IssuerDer);
  }
};

TEST(Ocsp, OpenSslAnswersOurRequestsAndWeReadItsAnswers) {
  const std::time_t now = std::time(nullptr);
  struct TCase {
    const char* Name;
    TDigestAlg Hash;
    const char* Signer;
    TCertStatus Status;
  } cases[] = {
      {"good", TDigestAlg::SHA1, "ocsp", TCertStatus::good},
      {"revoked", TDigestAlg::SHA256, "ocsp", TCertStatus::revoked},
      {"unknown", TDigestAlg::SHA1, "ocsp", TCertStatus::unknown},
      {"good", TDigestAlg::SHA256, "int", TCertStatus::good},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " signed by " + c.Signer);
    TPair p(c.Name);
    const std::string nonce(16, '\x5A');
    const std::string request = BuildOcspRequest(MakeCertId(p.Cert, p.Issuer, c.Hash), nonce);
    test::WriteFileBytes(Pki().Path("mine.req"), request);
    const std::string text = test::ShellOutput(
        "openssl ocsp -reqin " + test::ShellQuote(Pki().Path("mine.req")) + " -req_text 2>&1");
    EXPECT_NE(text.find(c.Hash == TDigestAlg::SHA1 ? "Hash Algorithm: sha1" : "sha256"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"), std::string::npos) << text;

    const TOcspResponse r = ReadOcspResponse(Pki().Respond(request, c.Signer, "int", "-nmin 60"));
    ASSERT_EQ(r.Responses.size(), 1u);
    ASSERT_TRUE(r.Nonce.has_value());
    EXPECT_EQ(*r.Nonce, nonce);
    const TOcspVerdict v = CheckOcspResponse(r, p.Cert, p.Issuer, now, now, nonce);
    EXPECT_EQ(v.Status, c.Status);
    EXPECT_EQ(v.Delegated, std::string(c.Signer) == "ocsp");
    EXPECT_EQ(v.Responder,
              std::string(c.Signer) == "ocsp" ? "CN=Revocation ocsp" : "CN=Kelm Revocation CA");
    EXPECT_EQ(v.ResponderNoCheck, v.Delegated);
    ASSERT_TRUE(v.NextUpdate.has_value());
    EXPECT_NEAR(static_cast<double>(*v.NextUpdate - v.ThisUpdate), 3600, 2);
    if (c.Status == TCertStatus::revoked) {
      ASSERT_TRUE(v.Reason.has_value());
      EXPECT_EQ(*v.Reason, TRevocationReason::keyCompromise);
      // The index line of the revoked certificate: R, expiry, "revocation time,reason", ...
      const std::string index = test::ReadFileBytes(Pki().Path("int-index.txt"));
      const size_t at =
          index.find("\nR\t") != std::string::npos ? index.find("\nR\t") + 1 : index.find("R\t");
      const size_t from = index.find('\t', index.find('\t', at) + 1) + 1;
      EXPECT_EQ(v.RevocationTime,
                ReadAsn1Time(der::kUtcTime, index.substr(from, index.find(',', from) - from)));
    }
  }
  // The root's own responder for the intermediate, by key hash.
  TPair p("int", "root");
  const TOcspResponse r = ReadOcspResponse(Pki().Respond(
      BuildOcspRequest(MakeCertId(p.Cert, p.Issuer)), "root", "root", "-resp_key_id"));
  EXPECT_FALSE(r.ResponderKeyHash.empty());
  EXPECT_EQ(CheckOcspResponse(r, p.Cert, p.Issuer, now, now).Status, TCertStatus::good);
}

TEST(Ocsp, RefusesWhatCannotVouchForTheCertificate) {
  const std::time_t now = std::time(nullptr);
  TPair good("good"), revoked("revoked");
  const std::string nonce(16, '\x01');
  const std::string request = BuildOcspRequest(MakeCertId(good.Cert, good.Issuer), nonce);
  const std::string fine = Pki().Respond(request, "ocsp", "int", "-nmin 60");
  const TOcspResponse parsed = ReadOcspResponse(fine);
  std::string badSignature = fine;
  badSignature[fine.find(parsed.Signature) + 10] ^= 1;
  struct TCase {
    const char* Name;
    std::string Response;
    const TPair* For;
    std::time_t At, Now;
    std::string Nonce;
    const char* Message;
  } cases[] = {
      {"wrong responder key (another root's responder of the same name)",
       Pki().Respond(request, "other", "int", "-nmin 60"), &good, now, now, nonce,
       "signed neither by the issuer"},
      {"responder without id-kp-OCSPSigning", Pki().Respond(request, "good", "int", "-nmin 60"),
       &good, now, now, nonce, "not authorised"},
      {"response for another certificate", fine, &revoked, now, now, nonce, "is not about"},
      {"stale nextUpdate", fine, &good, now + 2 * 3600, now + 2 * 3600, nonce, "out of date"},
      {"dated in the future", fine, &good, now - 3600, now - 3600, nonce, "in the future"},
      {"nonce mismatch", fine, &good, now, now, std::string(16, '\x02'), "nonce"},
      {"signature altered", badSignature, &good, now, now, nonce, "does not verify"},
      {"truncated DER", fine.substr(0, fine.size() - 7), &good, now, now, nonce, "Malformed DER"},
      {"tryLater", std::string("\x30\x03\x0A\x01\x03", 5), &good, now, now, nonce,
       "answered tryLater"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      CheckOcspResponse(ReadOcspResponse(c.Response), c.For->Cert, c.For->Issuer, c.At, c.Now,
                        c.Nonce);
      ADD_FAILURE() << "accepted";
    } catch (const EPalvex& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
  // The unaltered response passes the same checks.
  EXPECT_EQ(CheckOcspResponse(parsed, good.Cert, good.Issuer, now, now, nonce).Status,
            TCertStatus::good);
}

}  // namespace
}  // namespace kelm
