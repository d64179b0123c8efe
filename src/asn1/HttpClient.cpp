#include "asn1/HttpClient.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "core/errorlist.h"

namespace kelm {

namespace {

struct TSink {
  std::string* Body;
  size_t Limit;
  bool Overflow = false;
};

size_t WriteBody(char* Data, size_t Size, size_t Count, void* User) {
  TSink* sink = static_cast<TSink*>(User);
  const size_t n = Size * Count;
  if (sink->Body->size() + n > sink->Limit) {
    sink->Overflow = true;
    return 0;  // makes curl abort the transfer
  }
  sink->Body->append(Data, n);
  return n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlDeleter {
  void operator()(CURL* C) const { curl_easy_cleanup(C); }
};
struct TSlistDeleter {
  void operator()(curl_slist* L) const { curl_slist_free_all(L); }
};

THttpResponse Perform(const std::string& Url, const std::vector<std::string>& Headers,
                      const std::string* PostBody, const THttpOptions& Options) {
  if (!IsHttpUrl(Url)) {
    throw EPalvex("HTTP request refused: only http and https URLs are fetched (" + Url + ")");
  }
  GlobalInit();
  std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
  if (!curl) {
    throw Exception("HTTP request failed: the HTTP client could not be created");
  }
  curl_slist* raw = nullptr;
  for (const std::string& h : Headers) {
    curl_slist* next = curl_slist_append(raw, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(raw);
      throw Exception("HTTP request failed: out of memory");
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, TSlistDeleter> headers(raw);

  THttpResponse response;
  TSink sink{&response.Body, Options.MaxBodyBytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, Options.ConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, Options.TimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (headers) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  if (PostBody != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, PostBody->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(PostBody->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  if (sink.Overflow) {
    throw Exception("HTTP request failed: the response is larger than " +
                    std::to_string(Options.MaxBodyBytes) + " octets");
  }
  if (rc != CURLE_OK) {
    throw Exception(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  char* contentType = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    response.ContentType = contentType;
  }
  return response;
}

}  // namespace

bool IsHttpUrl(const std::string& Url) {
  auto startsWith = [&Url](const char* Prefix) {
    size_t i = 0;
    for (; Prefix[i] != 0; i++) {
      if (i >= Url.size() || std::tolower(static_cast<unsigned char>(Url[i])) !=
                                 static_cast<unsigned char>(Prefix[i])) {
        return false;
      }
    }
    return true;
  };
  return startsWith("http://") || startsWith("https://");
}

THttpResponse HttpGet(const std::string& Url, const std::vector<std::string>& Headers,
                      const THttpOptions& Options) {
  return Perform(Url, Headers, nullptr, Options);
}

THttpResponse HttpPost(const std::string& Url, const std::string& ContentType,
                       const std::string& Body, const THttpOptions& Options) {
  return Perform(Url, {"Content-Type: " + ContentType}, &Body, Options);
}

}  // namespace kelm
