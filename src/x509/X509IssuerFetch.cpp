// TX509Certificate: the issuer certificate fetched from the caIssuers URL (RFC 5280 §4.2.2.1)
// for the signature check.
#include "x509/X509Obj.h"

#include "asn1/HttpClient.h"
#include "core/Bytes.h"
#include "core/errorlist.h"

namespace kelm {

namespace {

// Levels of issuer certificates fetched above the one being decoded; a chain of CA-issuers URLs
// that loops would otherwise never end.
constexpr int kMaxFetchDepth = 8;

}  // namespace

void TX509Certificate::FetchIssuer() {
  const std::string& url = FExt.PkixAccessDescriptors.CAIssuers;
  // Only http and https are fetched (RFC 5280 §4.2.2.1 also allows ldap, which we do not
  // speak); the signature then stays unverified rather than the certificate unreadable.
  if (!IsHttpUrl(url) || FFetchDepth >= kMaxFetchDepth) {
    return;
  }
  THttpResponse r =
      HttpGet(url, {"Content-Type: application/timestamp-query", "Accept-Encoding: base64"});
  if (r.Status != 200) {
    throw Exception("HTTP request failed [70]: " + std::to_string(r.Status));
  }
  const std::string& b = r.Body;
  if (b.empty()) {
    return;
  }
  TX509Certificate issuer;
  issuer.FFetchDepth = FFetchDepth + 1;
  // PEM may follow explanatory text, and its Base64 may hold any three letters: only the
  // boundaries tell where the certificate is.
  if (const std::optional<TPemBlock> pem = FindPemBlock(b, "")) {
    if (!pem->Closed) {
      throw EPalvex("Error: the issuer certificate is not a valid PEM text");
    }
    issuer.SetCrtStr(std::string(pem->Body));
    issuer.SetInputFormat(TConvertType::base64);
  } else {
    issuer.SetCrtRaw(b);
    issuer.SetInputFormat(TConvertType::raw);
  }
  issuer.Decode();
  if (issuer.IsSignatureValid()) {
    LoadRsaKey(issuer.PublicKeyModulus(), issuer.Exponent());
  } else {
    FSignatureMessage = issuer.SignatureMessage();
  }
}

bool TX509Certificate::NeedsIssuerFetch() const {
  // The issuer's key is needed only for a certificate that is not its own issuer, and can be
  // found only when the certificate says where (RFC 5280 §4.2.2.1 caIssuers).
  return !FIsSelfSigned && FCheckSignature && !FExt.AuthorityKeyIdentifier.empty() &&
         !FExt.PkixAccessDescriptors.CAIssuers.empty();
}

}  // namespace kelm
