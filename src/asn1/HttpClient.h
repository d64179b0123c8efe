// HttpClient: the one HTTP layer of the system (issuer-certificate fetch, time-stamp requests).
//
// Only http and https URLs are accepted, and redirects are followed only to http or https, at
// most five times. A transfer failure (DNS, connection, TLS, time-out, a body larger than the
// limit) throws the general Exception "HTTP request failed: ..."; a URL of another scheme throws
// EPalvex. Any HTTP status is returned to the caller, which decides what a non-200 means.
#pragma once

#include <string>
#include <vector>

namespace kelm {

struct THttpResponse {
  long Status = 0;
  std::string Body;  // octets as received (no content decoding)
  std::string ContentType;  // the Content-Type header of the final response (empty if none)
};

struct THttpOptions {
  long ConnectTimeoutSeconds = 15;
  long TimeoutSeconds = 60;
  size_t MaxBodyBytes = 16u << 20;
};

// True when Url starts with "http://" or "https://" (scheme compared without case).
bool IsHttpUrl(const std::string& Url);

// HttpGet: GET Url with the given extra header lines ("Name: value").
THttpResponse HttpGet(const std::string& Url, const std::vector<std::string>& Headers = {},
                      const THttpOptions& Options = THttpOptions());

// HttpPost: POST Body to Url with the given Content-Type.
THttpResponse HttpPost(const std::string& Url, const std::string& ContentType,
                       const std::string& Body, const THttpOptions& Options = THttpOptions());

}  // namespace kelm
