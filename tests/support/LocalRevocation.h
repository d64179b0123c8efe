// LocalRevocation: the local revocation services of the tests (tests/interop/revocation-server.py:
// OCSP answered by `openssl ocsp` from the index of the PKI of make-pki.sh revocation, CRLs and
// caIssuers certificates), started on a free port of 127.0.0.1 with the PKI made in Dir for that
// port, and stopped by its process id when the object goes (or by Stop()). Url() is empty when it
// could not be started.
#pragma once

#include <string>

#include "support/LocalServer.h"

namespace kelm::test {

class TLocalRevocation : public TLocalServer {
 public:
  explicit TLocalRevocation(const std::string& Dir) : TLocalServer("revocation-server.py", Dir) {}
};

}  // namespace kelm::test
