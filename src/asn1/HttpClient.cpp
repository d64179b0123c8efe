/*
 * Performs HTTP GET and POST through libcurl's easy interface, resolved from the shared library at
 * the first request. HttpGet and HttpPost both go through Perform, which checks the scheme, takes
 * the function table from Curl(), builds the header list, sets the options and streams the body
 * into a TSink capped at MaxBodyBytes. The handle and header list are held by unique_ptrs whose
 * deleters call back into the same table. Transfer failures and an oversized body throw; the
 * status goes back to the caller.
 */
#include "asn1/HttpClient.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/errorlist.h"

namespace kelm {

namespace {

// libcurl is loaded at the first request, not when the program starts: it brings some thirty
// libraries (TLS, Kerberos, LDAP, IDN) whose loading would otherwise dominate every command, most
// of which never talk HTTP. The header gives the types and constants; the functions come from the
// loaded library.
struct TCurlApi {
  // Each pointer mirrors the libcurl prototype; EasySetopt and EasyGetinfo stay variadic, so every
  // option value must have the type libcurl expects, long for numbers, hence 1L and 5L below.
  CURLcode (*GlobalInit)(long);
  CURL* (*EasyInit)();
  void (*EasyCleanup)(CURL*);
  CURLcode (*EasySetopt)(CURL*, CURLoption, ...);
  CURLcode (*EasyPerform)(CURL*);
  CURLcode (*EasyGetinfo)(CURL*, CURLINFO, ...);
  const char* (*EasyStrerror)(CURLcode);
  curl_slist* (*SlistAppend)(curl_slist*, const char*);
  void (*SlistFreeAll)(curl_slist*);
};

TCurlApi LoadCurl() {
  // The GnuTLS build of libcurl: the one built on OpenSSL would bring OpenSSL's TLS, and with it
  // libcrypto, into the process.
  void* lib = dlopen("libcurl-gnutls.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    throw Exception(std::string("HTTP request failed: libcurl (GnuTLS build) cannot be loaded (") +
                    (why != nullptr ? why : "not found") + ")");
  }
  TCurlApi api{};
  auto bind = [lib](auto& Function, const char* Name) {
    Function = reinterpret_cast<std::remove_reference_t<decltype(Function)>>(dlsym(lib, Name));
    if (Function == nullptr) {
      throw Exception(std::string("HTTP request failed: libcurl has no ") + Name);
    }
  };
  bind(api.GlobalInit, "curl_global_init");
  bind(api.EasyInit, "curl_easy_init");
  bind(api.EasyCleanup, "curl_easy_cleanup");
  bind(api.EasySetopt, "curl_easy_setopt");
  bind(api.EasyPerform, "curl_easy_perform");
  bind(api.EasyGetinfo, "curl_easy_getinfo");
  bind(api.EasyStrerror, "curl_easy_strerror");
  bind(api.SlistAppend, "curl_slist_append");
  bind(api.SlistFreeAll, "curl_slist_free_all");
  // curl_global_init must precede the first curl_easy_init; running it inside the first load,
  // under Curl()'s mutex, runs it once.
  api.GlobalInit(CURL_GLOBAL_DEFAULT);
  return api;
}

// Loaded and initialised once; a failure is reported again at the next request.
const TCurlApi& Curl() {
  static std::mutex lock;
  static std::unique_ptr<TCurlApi> api;
  std::lock_guard<std::mutex> guard(lock);
  if (!api) {
    api = std::make_unique<TCurlApi>(LoadCurl());
  }
  return *api;
}

struct TSink {
  std::string* Body;
  size_t Limit;
  bool Overflow = false;
};

// The check covers the whole chunk: with Limit 100 and 95 octets held, a 10-octet chunk is refused
// whole and Overflow set, so Body never grows past Limit.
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

struct TCurlDeleter {
  void operator()(CURL* C) const { Curl().EasyCleanup(C); }
};
struct TSlistDeleter {
  void operator()(curl_slist* L) const { Curl().SlistFreeAll(L); }
};

THttpResponse Perform(const std::string& Url, const std::vector<std::string>& Headers,
                      const std::string* PostBody, const THttpOptions& Options) {
  if (!IsHttpUrl(Url)) {
    throw EPalvex("HTTP request refused: only http and https URLs are fetched (" + Url + ")");
  }
  const TCurlApi& api = Curl();
  std::unique_ptr<CURL, TCurlDeleter> curl(api.EasyInit());
  if (!curl) {
    throw Exception("HTTP request failed: the HTTP client could not be created");
  }
  curl_slist* raw = nullptr;
  for (const std::string& h : Headers) {
    curl_slist* next = api.SlistAppend(raw, h.c_str());
    if (next == nullptr) {
      // The list built so far is not yet owned by the unique_ptr below, so it is freed here before
      // throwing.
      api.SlistFreeAll(raw);
      throw Exception("HTTP request failed: out of memory");
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, TSlistDeleter> headers(raw);

  THttpResponse response;
  TSink sink{&response.Body, Options.MaxBodyBytes};
  CURL* c = curl.get();
  api.EasySetopt(c, CURLOPT_URL, Url.c_str());
  api.EasySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.EasySetopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.EasySetopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.EasySetopt(c, CURLOPT_MAXREDIRS, 5L);
  api.EasySetopt(c, CURLOPT_CONNECTTIMEOUT, Options.ConnectTimeoutSeconds);
  api.EasySetopt(c, CURLOPT_TIMEOUT, Options.TimeoutSeconds);
  api.EasySetopt(c, CURLOPT_NOSIGNAL, 1L);
  api.EasySetopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  api.EasySetopt(c, CURLOPT_WRITEDATA, &sink);
  if (headers) {
    api.EasySetopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  if (PostBody != nullptr) {
    api.EasySetopt(c, CURLOPT_POST, 1L);
    // CURLOPT_POSTFIELDS points at the caller's buffer rather than copying it, so PostBody must
    // outlive EasyPerform; the explicit size lets the body hold zero octets.
    api.EasySetopt(c, CURLOPT_POSTFIELDS, PostBody->data());
    api.EasySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(PostBody->size()));
  } else {
    api.EasySetopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = api.EasyPerform(c);
  // Overflow is tested before rc because a refused write also makes EasyPerform fail, and the size
  // message says more than libcurl's generic write error.
  if (sink.Overflow) {
    throw Exception("HTTP request failed: the response is larger than " +
                    std::to_string(Options.MaxBodyBytes) + " octets");
  }
  if (rc != CURLE_OK) {
    throw Exception(std::string("HTTP request failed: ") + api.EasyStrerror(rc) + " (" + Url + ")");
  }
  // Status must be a long, the type CURLINFO_RESPONSE_CODE writes; the content-type string belongs
  // to the handle, so it is copied before the handle is cleaned up.
  api.EasyGetinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  char* contentType = nullptr;
  if (api.EasyGetinfo(c, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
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
