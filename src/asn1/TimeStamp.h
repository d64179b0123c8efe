// TimeStamp: the RFC 3161 time-stamp client.
//
// Pkcs7TimeStamp sends a TimeStampReq for a digest (labelled SHA-512 unless the caller names
// another algorithm, with a fresh nonce and certReq true) to a time-stamping authority over
// HTTP(S) and returns the TimeStampToken (a CMS ContentInfo, exactly as the authority encoded
// it) in Base64. The request is sent from memory; no file is written. Failures throw the
// general Exception:
//   "HTTP request failed [02]: <status>"           the authority answered with another status
//   "Time-stamp reply refused: Content-Type ..."   the reply is not application/timestamp-reply
//   "Time-stamp not granted: status N ..."          PKIStatus other than granted / grantedWithMods
//   "Malformed time-stamp reply: ..."               the reply or its token cannot be read, or the
//                                                   token is not for this imprint and nonce
// and the HTTP client's own exceptions for transfer failures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Oids.h"

namespace kelm {

// A public RFC 3161 service reached over HTTPS.
inline constexpr const char* kDefaultTsaUrl = "https://freetsa.org/tsr";

// TimeStampReq (RFC 3161 §2.4.1) for Digest with the given nonce (unsigned big-endian magnitude;
// empty: no nonce), labelled ImprintAlgorithm (a dotted OID; SHA-512 unless told), certReq true.
std::string BuildTimeStampRequest(const std::string& Digest, const std::string& Nonce,
                                  const char* ImprintAlgorithm = oid::kSha512);

// A TimeStampResp (RFC 3161 §2.4.2) as the authority wrote it, judged by no one yet: each caller
// decides what a status or a missing token means to it. Reading fails (EPalvex, the DER reader's
// message) only when the status itself cannot be read.
struct TTimeStampReply {
  int64_t Status = -1;
  std::string StatusText;  // the PKIFreeText strings, "; " between them
  std::string FailInfo;    // the PKIFailureInfo bits by name
  std::string Token;       // the TimeStampToken as encoded; empty when the reply has none
  bool Trailing = false;   // more follows the token, or the response
};
TTimeStampReply ReadTimeStampReply(std::string_view Reply);

// The fields of a TSTInfo (RFC 3161 §2.4.2) that a requester and a verifier look at, read from its
// DER (a token's eContent). Fails with EPalvex (the DER reader's message) when it cannot be read.
struct TTstInfo {
  std::string Policy;            // dotted OID
  std::string ImprintAlgorithm;  // the messageImprint's hash algorithm, dotted OID
  std::string ImprintDigest;     // hashedMessage
  std::string Serial;            // serialNumber, unsigned magnitude
  uint8_t GenTimeTag = 0;        // GeneralizedTime
  std::string GenTime;           // its contents, as written ("20240501100000Z", fractions kept)
  std::string Nonce;             // unsigned magnitude; empty without one
  std::string TsaNameDer;        // tsa [0] GeneralName as encoded; empty without one
};
TTstInfo ReadTstInfo(std::string_view TstInfoDer);

// The TimeStampToken of a TimeStampResp (RFC 3161 §2.4.2), as encoded, after checking the status
// and that the token's TSTInfo carries Digest and Nonce.
std::string ParseTimeStampResponse(const std::string& Reply, const std::string& Digest,
                                   const std::string& Nonce);

// Pkcs7TimeStamp: the Base64 TimeStampToken for Digest (raw octets) from the authority at TsaUrl.
// ImprintAlgorithm labels the digest as in BuildTimeStampRequest.
std::string Pkcs7TimeStamp(const std::string& Digest, const std::string& TsaUrl = kDefaultTsaUrl,
                           const char* ImprintAlgorithm = oid::kSha512);

}  // namespace kelm
