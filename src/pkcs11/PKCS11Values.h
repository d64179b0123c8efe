// PKCS11Values: the texts of PKCS#11 result codes and the names of mechanisms. Nothing throws.
#pragma once

#include <cstdint>
#include <string>

namespace kelm {

// The message of a CK_RV; "Unknown error! Code <n>" for a code the table does not hold.
std::string ErrorText(unsigned long Code);
// The CKM_ name without its prefix, hyphens for underscores ("SHA256-RSA-PKCS");
// "unknown mechanism, number: <n>" when absent.
std::string MechanismName(unsigned long Code);

}  // namespace kelm
