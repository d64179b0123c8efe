/*
 * Builds RFC 3161 time-stamp requests, sends them and checks the replies. Pkcs7TimeStamp makes a
 * fresh nonce, encodes the request with BuildTimeStampRequest, posts it with HttpPost, and checks
 * the HTTP status and media type before ParseTimeStampResponse takes over. That parser reads the
 * reply through ReadTimeStampReply, rejects trailing data, refusals and missing tokens, then has
 * CheckToken walk the token to its TSTInfo, read by ReadTstInfo, and match imprint and nonce
 * against the request. An EPalvex raised on the way comes out as Malformed's Exception, and the
 * accepted token is returned as Base64.
 */
#include "asn1/TimeStamp.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "asn1/HttpClient.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "primitives/RandomCore.h"

namespace kelm {

namespace {

// Being noreturn lets ParseTimeStampResponse end on Malformed in its catch without a return
// statement.
[[noreturn]] void Malformed(const std::string& Why) {
  throw Exception("Malformed time-stamp reply: " + Why);
}

std::string Lower(std::string S) {
  // Each char passes through unsigned char first, since tolower on a negative char value is
  // undefined.
  std::transform(S.begin(), S.end(), S.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return S;
}

// PKIFailureInfo bit names (RFC 3161 §2.4.2).
std::string FailureInfoText(std::string_view BitString) {
  static const char* const kNames[] = {"badAlg",
                                       "",
                                       "badRequest",
                                       "",
                                       "",
                                       "badDataFormat",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "timeNotAvailable",
                                       "unacceptedPolicy",
                                       "unacceptedExtension",
                                       "addInfoNotAvailable",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "systemFailure"};
  std::string out;
  if (BitString.empty()) {
    return out;
  }
  // The first octet of a BIT STRING counts unused bits and is skipped; bit n is then the n-th bit
  // from the top of the following octets: contents 07 80 give n 0, badAlg, and 06 40 give n 1, an
  // unnamed slot, shown as bit 1.
  for (size_t byte = 1; byte < BitString.size(); byte++) {
    for (int bit = 0; bit < 8; bit++) {
      if ((static_cast<uint8_t>(BitString[byte]) & (0x80 >> bit)) == 0) {
        continue;
      }
      size_t n = (byte - 1) * 8 + static_cast<size_t>(bit);
      std::string name =
          n < std::size(kNames) && kNames[n][0] != 0 ? kNames[n] : "bit " + std::to_string(n);
      out += out.empty() ? name : ", " + name;
    }
  }
  return out;
}

// The TSTInfo inside a TimeStampToken (RFC 3161 §2.4.2, RFC 5652 §5.1): must name our imprint
// and echo our nonce (RFC 3161 §2.4.2 asks the requester to check both).
void CheckToken(std::string_view Token, const std::string& Digest, const std::string& Nonce) {
  TDerReader outer(Token);
  TDerReader contentInfo = outer.Enter(der::kSequence, "ContentInfo");
  // The token must be a single ContentInfo with nothing after it.
  outer.ExpectEnd("TimeStampToken");
  if (contentInfo.ReadOid("contentType") != oid::kIdSignedData) {
    Malformed("the token is not a SignedData");
  }
  TDerReader explicit0 = contentInfo.Enter(der::Context(0, true), "content");
  TDerReader signedData = explicit0.Enter(der::kSequence, "SignedData");
  // The SignedData version and digestAlgorithms are only stepped over.
  signedData.Expect(der::kInteger, "version");
  signedData.Expect(der::kSet, "digestAlgorithms");
  TDerReader encap = signedData.Enter(der::kSequence, "encapContentInfo");
  if (encap.ReadOid("eContentType") != oid::kTstInfo) {
    Malformed("the token does not carry a TSTInfo");
  }
  TDerReader eContent = encap.Enter(der::Context(0, true), "eContent");
  const TTstInfo tst = ReadTstInfo(eContent.ReadOctetString("eContent"));
  // Imprint and nonce must equal exactly the values the request sent.
  if (tst.ImprintDigest != Digest) {
    Malformed("the token is for another message imprint");
  }
  if (tst.Nonce != Nonce) {
    Malformed("the token does not carry the nonce of the request");
  }
}

}  // namespace

TTstInfo ReadTstInfo(std::string_view TstInfoDer) {
  TTstInfo info;
  TDerReader outer(TstInfoDer);
  TDerReader tst = outer.Enter(der::kSequence, "TSTInfo");
  outer.ExpectEnd("TSTInfo");
  tst.Expect(der::kInteger, "version");
  info.Policy = tst.ReadOid("policy");
  TDerReader imprint = tst.Enter(der::kSequence, "messageImprint");
  TDerReader alg = imprint.Enter(der::kSequence, "hashAlgorithm");
  info.ImprintAlgorithm = alg.ReadOid("hashAlgorithm");
  info.ImprintDigest = imprint.ReadOctetString("hashedMessage");
  imprint.ExpectEnd("messageImprint");
  info.Serial = tst.ReadUnsigned("serialNumber");
  TDerElement genTime = tst.Expect(der::kGeneralizedTime, "genTime");
  info.GenTimeTag = genTime.Tag;
  info.GenTime = std::string(genTime.Contents);
  TDerElement e;
  // accuracy and ordering are skipped when present, so an INTEGER that still follows can only be
  // the nonce; the tsa field keeps its whole [0] element, tag included.
  tst.Optional(der::kSequence, e);  // accuracy
  tst.Optional(der::kBoolean, e);   // ordering
  if (tst.PeekIs(der::kInteger)) {
    info.Nonce = tst.ReadUnsigned("nonce");
  }
  if (tst.Optional(der::Context(0, true), e)) {
    info.TsaNameDer = std::string(e.Whole);
  }
  tst.Optional(der::Context(1, true), e);  // extensions
  // This ExpectEnd checks the fields inside TSTInfo; the first one checked that nothing follows
  // the SEQUENCE.
  tst.ExpectEnd("TSTInfo");
  return info;
}

std::string BuildTimeStampRequest(const std::string& Digest, const std::string& Nonce,
                                  const char* ImprintAlgorithm) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& req) {
    req.AddSmallInt(1);
    req.Sequence([&](TDerBuilder& imprint) {
      imprint.Sequence([&](TDerBuilder& alg) { alg.AddOid(ImprintAlgorithm).AddNull(); });
      imprint.AddOctetString(Digest);
    });
    // An empty Nonce leaves the field out, as TASN1::BuildTimeStampRequest always requests.
    if (!Nonce.empty()) {
      req.AddUnsigned(Nonce);
    }
    // DER encodes TRUE as the single octet FF.
    req.Add(der::kBoolean, std::string(1, '\xFF'));  // certReq: the token carries the TSA's cert
  });
  return b.Take();
}

TTimeStampReply ReadTimeStampReply(std::string_view Reply) {
  TTimeStampReply r;
  TDerReader outer(Reply);
  TDerReader resp = outer.Enter(der::kSequence, "TimeStampResp");
  // Trailing data, after the SEQUENCE or after the token, is recorded rather than thrown, leaving
  // the caller to decide.
  r.Trailing = !outer.Empty();
  TDerReader statusInfo = resp.Enter(der::kSequence, "PKIStatusInfo");
  r.Status = statusInfo.ReadSmallInt("status");
  TDerElement e;
  if (statusInfo.Optional(der::kSequence, e)) {  // PKIFreeText
    TDerReader texts(e.Contents);
    while (!texts.Empty()) {
      TDerElement t = texts.Next();
      // Each text of the PKIFreeText is joined with "; ".
      r.StatusText += (r.StatusText.empty() ? "" : "; ") + std::string(t.Contents);
    }
  }
  if (statusInfo.Optional(der::kBitString, e)) {
    r.FailInfo = FailureInfoText(e.Contents);
  }
  if (resp.PeekIs(der::kSequence)) {
    // Token holds the whole ContentInfo element, tag and length included, which CheckToken parses
    // again.
    r.Token = std::string(resp.Next().Whole);
  }
  r.Trailing = r.Trailing || !resp.Empty();
  return r;
}

std::string ParseTimeStampResponse(const std::string& Reply, const std::string& Digest,
                                   const std::string& Nonce) {
  try {
    TTimeStampReply r = ReadTimeStampReply(Reply);
    // Checks run as trailing data, status, token presence, then token contents, so a refusal is
    // reported with its status, failure bits and text.
    if (r.Trailing) {
      Malformed("TimeStampResp: unexpected data after the last element");
    }
    // RFC 3161 §2.4.2: only granted (0) and grantedWithMods (1) come with a token.
    if (r.Status != 0 && r.Status != 1) {
      std::string msg = "Time-stamp not granted: status " + std::to_string(r.Status);
      if (!r.FailInfo.empty()) {
        msg += ", failure " + r.FailInfo;
      }
      if (!r.StatusText.empty()) {
        msg += " (" + r.StatusText + ")";
      }
      throw Exception(msg);
    }
    if (r.Token.empty()) {
      Malformed("status granted but no token");
    }
    CheckToken(r.Token, Digest, Nonce);
    return r.Token;
  } catch (const EPalvex& e) {
    // An EPalvex from the DER reading becomes a malformed-reply Exception.
    Malformed(e.what());
  }
}

std::string Pkcs7TimeStamp(const std::string& Digest, const std::string& TsaUrl,
                           const char* ImprintAlgorithm) {
  // A 64-bit nonce (RFC 3161 §2.4.1) ties the reply to this request; its first octet is kept
  // within 01..7F so the INTEGER is positive and keeps all eight octets.
  std::string nonce = TRandomCore::GetRandomString(8);
  // For example a first octet 00 becomes 01, 80 becomes 01 and FF becomes 7F.
  nonce[0] = static_cast<char>((static_cast<uint8_t>(nonce[0]) & 0x7F) | 0x01);
  std::string request = BuildTimeStampRequest(Digest, nonce, ImprintAlgorithm);
  THttpResponse reply = HttpPost(TsaUrl, "application/timestamp-query", request);
  // Only 200 is accepted; redirects have already been followed by the client, so any other status
  // is refused.
  if (reply.Status != 200) {
    throw Exception("HTTP request failed [02]: " + std::to_string(reply.Status));
  }
  // RFC 3161 §3.4: the reply's media type is application/timestamp-reply.
  std::string type = Lower(reply.ContentType);
  // Parameters after ';' and trailing spaces are dropped, so "Application/TimeStamp-Reply;
  // charset=x" passes, while an empty or missing header does not.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') {
    type.pop_back();
  }
  if (type != "application/timestamp-reply") {
    throw Exception("Time-stamp reply refused: Content-Type \"" + reply.ContentType +
                    "\" is not application/timestamp-reply");
  }
  return TConvert::ToBase64String(ParseTimeStampResponse(reply.Body, Digest, nonce));
}

}  // namespace kelm
