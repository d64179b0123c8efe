// LocalTsa: the local RFC 3161 authority of the tests (tests/interop/tsa-server.py, answering with
// `openssl ts -reply` from the PKI of make-pki.sh xades), started on a free port and stopped by
// its process id when the object goes. Url() is empty when it could not be started.
#pragma once

#include <string>

#include "support/LocalServer.h"

namespace kelm::test {

class TLocalTsa : public TLocalServer {
 public:
  explicit TLocalTsa(const std::string& Pki) : TLocalServer("tsa-server.py", Pki) {}
};

}  // namespace kelm::test
