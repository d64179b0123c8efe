/*
 * Tests HttpGet and HttpPost against TTestServer, a loopback HTTP/1.0 server that runs on its own
 * thread and answers each connection by path. The server binds to an ephemeral port and builds
 * test URLs from it with Url(). The test thread and the server thread share only the atomic stop
 * flag and request counter. Each test builds its own server, and the destructor must wake the
 * blocked accept() before it can join the thread.
 */
#include "asn1/HttpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/errorlist.h"

namespace kelm {
namespace {

// A one-thread HTTP/1.0 server on 127.0.0.1 that answers by path:
//   /bin      200, eight octets with a zero in the middle
//   /echo     200, "<method> <content-type> <body>"
//   /missing  404
//   /hop      302 to /bin          /tofile 302 to file:///etc/hostname
//   /big      200, 70000 octets    /slow   waits three seconds, then 200
class TTestServer {
 public:
  TTestServer() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port zero in the zeroed address lets the kernel pick a free port, and getsockname then reads
    // back the one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    listen(FSocket, 8);
    FThread = std::thread([this] { Serve(); });
  }
  ~TTestServer() {
    // The flag is set before the wake-up connection so that Serve sees it as soon as accept()
    // returns that connection.
    FStop = true;
    // Wake accept() with one last connection.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(FPort));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    FThread.join();
    close(FSocket);
  }
  std::string Url(const std::string& Path) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + Path;
  }
  int Requests() const { return FRequests; }

 private:
  // Handles one connection at a time: reads until the blank line, takes Content-Length and
  // Content-Type from the headers, reads the rest of the body, then writes one response and
  // closes.
  void Serve() {
    while (true) {
      int c = accept(FSocket, nullptr, nullptr);
      // An accept() failure or a set stop flag ends the thread, so the destructor's wake-up
      // connection is closed and never answered.
      if (c < 0 || FStop) {
        if (c >= 0) {
          close(c);
        }
        return;
      }
      std::string req;
      char buf[4096];
      size_t headerEnd = std::string::npos;
      while (headerEnd == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        req.append(buf, static_cast<size_t>(n));
        headerEnd = req.find("\r\n\r\n");
      }
      // A peer that closes before sending a full header is dropped without being counted.
      if (headerEnd == std::string::npos) {
        close(c);
        continue;
      }
      // Counted only for complete headers, so URLs the client refuses before connecting leave this
      // at zero.
      FRequests++;
      size_t bodyLen = 0;
      std::string contentType;
      for (size_t pos = 0; pos < headerEnd;) {
        size_t eol = req.find("\r\n", pos);
        std::string line = req.substr(pos, eol - pos);
        // The case-insensitive prefix match has 15 as the length of "Content-Length:", and stoul
        // skips the space after it; the substr(14) below assumes exactly one space after
        // "Content-Type:".
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
          bodyLen = std::stoul(line.substr(15));
        } else if (strncasecmp(line.c_str(), "Content-Type:", 13) == 0) {
          contentType = line.substr(14);
        }
        pos = eol + 2;
      }
      // Header end plus 4 for the CRLFCRLF plus the body length, so a body split across several
      // reads is read in full.
      while (req.size() < headerEnd + 4 + bodyLen) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        req.append(buf, static_cast<size_t>(n));
      }
      // For "POST /echo HTTP/1.0", method is "POST" and the path between the first two spaces is
      // "/echo".
      const std::string method = req.substr(0, req.find(' '));
      const size_t p0 = req.find(' ') + 1;
      const std::string path = req.substr(p0, req.find(' ', p0) - p0);
      std::string status = "200 OK", extra, body;
      if (path == "/bin") {
        // The literal is split because a hex escape takes every hex digit after it, so "\xFFCDE"
        // would be one escape; the explicit length 8 keeps the NUL.
        body = std::string(
            "AB\0\x01\xFF"
            "CDE",
            8);
      } else if (path == "/echo") {
        body = method + " " + contentType + " " + req.substr(headerEnd + 4, bodyLen);
      } else if (path == "/hop") {
        status = "302 Found";
        extra = "Location: /bin\r\n";
      } else if (path == "/tofile") {
        status = "302 Found";
        extra = "Location: file:///etc/hostname\r\n";
      } else if (path == "/big") {
        body.assign(70000, 'x');
      } else if (path == "/slow") {
        // Thirty 100 ms sleeps make three seconds, cut short by the stop flag so the destructor's
        // join does not wait out the delay.
        for (int i = 0; i < 30 && !FStop; i++) {
          usleep(100000);
        }
        body = "late";
      } else {
        status = "404 Not Found";
        body = "not here";
      }
      std::string resp = "HTTP/1.0 " + status +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                         "\r\n" + body;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }

  int FSocket = -1;
  int FPort = 0;
  // Atomic because the destructor writes it on the test thread while Serve reads it.
  std::atomic<bool> FStop{false};
  // Incremented by the server thread and read by Requests() on the test thread.
  std::atomic<int> FRequests{0};
  std::thread FThread;
};

TEST(HttpClient, GetPostStatusAndRedirects) {
  TTestServer server;
  THttpResponse r = HttpGet(server.Url("/bin"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, std::string("AB\0\x01\xFF"
                                "CDE",
                                8));

  // The payload has a NUL inside it, and the expected length is 36: "POST " (5) + content type
  // (27) + space (1) + body (3).
  r = HttpPost(server.Url("/echo"), "application/timestamp-query", std::string("q\0r", 3));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, std::string("POST application/timestamp-query q\0r", 36));

  r = HttpGet(server.Url("/missing"));
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, "not here");

  // The client follows the 302 to /bin, so this call returns the eight octets with status 200.
  r = HttpGet(server.Url("/hop"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body.size(), 8u);
}

// Each listed URL must throw EPalvex before any connection is made, and the zero request count
// below confirms this.
TEST(HttpClient, RefusesOtherSchemesLimitsAndTimeouts) {
  TTestServer server;
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "ldap://127.0.0.1/x",
                          "gopher://127.0.0.1/", "", "127.0.0.1/x"}) {
    EXPECT_THROW(HttpGet(url), EPalvex) << url;
  }
  // The scheme check ignores letter case.
  EXPECT_TRUE(IsHttpUrl("HTTPS://example.test/"));
  EXPECT_EQ(server.Requests(), 0);

  // A redirect to another scheme is not followed.
  EXPECT_THROW(HttpGet(server.Url("/tofile")), Exception);

  THttpOptions small;
  // The limit is below the 70000-octet body of /big, and the error must name the limit.
  small.MaxBodyBytes = 65536;
  try {
    HttpGet(server.Url("/big"), {}, small);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 65536"), std::string::npos) << e.what();
  }

  THttpOptions quick;
  // One second is shorter than the three-second delay of /slow.
  quick.TimeoutSeconds = 1;
  EXPECT_THROW(HttpGet(server.Url("/slow"), {}, quick), Exception);

  // Nothing listens on a port just closed.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port zero, reading the port and closing the socket leaves a port that is known to
  // be free.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  EXPECT_THROW(HttpGet("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), Exception);
}

}  // namespace
}  // namespace kelm
