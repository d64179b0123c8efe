#include "pubkey/Curves.h"

#include "core/ConstantTime.h"

namespace kelm {

// The context may carry application data bound into a signature; it is wiped like key material.
TCurve::~TCurve() {
  SecureWipe(FContext);
}

}  // namespace kelm
