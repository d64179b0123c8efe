// TASN1's RFC 3161 time-stamp request and the token of a reply.
#include "asn1/Asn1Core.h"

#include "asn1/Asn1Detail.h"
#include "asn1/TimeStamp.h"
#include "core/errorlist.h"

namespace kelm {

using asn1_detail::NameFailures;

std::string TASN1::BuildTimeStampRequest(const std::string& InputHash) {
  return kelm::BuildTimeStampRequest(InputHash, std::string());
}

std::string TASN1::TimeStampTokenFromResponse(const std::string& Response) {
  return NameFailures("Time-stamp response", [&]() -> std::string {
    const TTimeStampReply r = ReadTimeStampReply(Response);
    // RFC 3161 §2.4.2: granted (0) and grantedWithMods (1) carry a token; anything else is a
    // refusal that must not be mistaken for one.
    if ((r.Status != 0 && r.Status != 1) || r.Token.empty()) {
      throw EPalvex("Time-stamp request rejected [03]: status " + std::to_string(r.Status));
    }
    return r.Token;
  });
}

}  // namespace kelm
