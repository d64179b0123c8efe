// CertChain: whether a signer's certificate chains up to one of the roots a user trusts: each
// certificate on the way signed by the next one's key, valid at the signing time, the
// intermediate ones certificate authorities (RFC 5280 §6.1, without revocation and policies).
//
// ReadCertInfo and ReadPemCertificates throw EPalvex ("Malformed DER: ...", "No certificate in
// ...") for input they cannot read; CheckChain reports every other outcome in its result and
// throws nothing. Nothing is kept between calls; no certificate is fetched.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// A certificate's parts that a path check needs, as views into its DER.
struct TCertInfo {
  std::string_view Der, Tbs, SignatureAlgorithm, Issuer, Subject, Spki;
  std::string_view Serial;  // the serialNumber INTEGER's contents
  std::string Signature;    // the signatureValue's octets
  std::string SubjectKeyIdentifier;
  std::time_t NotBefore = 0, NotAfter = 0;
  bool HasBasicConstraints = false, IsCA = false;
  bool HasKeyUsage = false, KeyCertSign = false;
  // extKeyUsage (RFC 5280 §4.2.1.12): its key purposes (dotted OIDs) and whether it is critical.
  bool HasExtendedKeyUsage = false, ExtendedKeyUsageCritical = false;
  std::vector<std::string> ExtendedKeyUsages;
};

TCertInfo ReadCertInfo(std::string_view Der);

// UTCTime (years 1950 to 2049, RFC 5280 §4.1.2.5.1) or GeneralizedTime contents in UTC, to
// seconds; nullopt when malformed.
std::optional<std::time_t> ReadAsn1Time(uint8_t Tag, std::string_view Contents);
// "2024-05-01 10:00:00 UTC".
std::string UtcText(std::time_t T);

// Every "CERTIFICATE" block of a PEM text, as DER. EPalvex "No certificate in <Name>" when there
// is none, "Malformed PEM certificate in <Name>" for a block that is not Base64.
std::vector<std::string> ReadPemCertificates(const std::string& Text, const std::string& Name);

// ChainCertificates: the certificates of Candidates (DER) that a signature by Signer carries so
// that a verifier can build the path to its root (RFC 5652 §5.1 certificates, XML Signature
// §4.4.4 X509Data): first the path upwards, each one the issuer of the one before (its subject
// Name, and its key verifies the signature), then, with KeepOthers, the rest in their order. The
// signer's own certificate, repeats and unreadable ones are left out; a self-signed root ends the
// path and is kept only with KeepRoot, as verifiers take roots from their own trust store.
std::vector<std::string> ChainCertificates(std::string_view Signer,
                                           const std::vector<std::string>& Candidates,
                                           bool KeepOthers, bool KeepRoot);

struct TChainResult {
  bool Trusted = false;
  std::string Reason;             // why not, when not trusted
  std::vector<std::string> Path;  // the subjects from the signer up to the root (RFC 4514)
};

// Builds the path from Signer through certificates of Pool (those the signature carries) to one
// of Roots and checks it at time At.
TChainResult CheckChain(std::string_view Signer, const std::vector<std::string_view>& Pool,
                        const std::vector<std::string>& Roots, std::time_t At);

}  // namespace kelm
