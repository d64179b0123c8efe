// PfxWriter: BuildPfx, the PKCS#12 writer (RFC 7292), and the PBES2 encryption it shares with
// the encrypted key files.
//
// The layout is the one OpenSSL 3 writes by default, so that every current reader takes it: an
// AuthenticatedSafe of two ContentInfos, the certificate's SafeContents encrypted in an
// EncryptedData and the key in a pkcs8ShroudedKeyBag, both protected with PBES2 (PBKDF2 with
// HMAC-SHA-256, AES-256-CBC, a fresh 16-octet salt and IV each), both bags carrying the same
// localKeyId, and an HMAC-SHA-256 MAC over the AuthenticatedSafe keyed as RFC 7292 appendix B
// derives it. The password is taken as UTF-8 octets by PBKDF2 and as a BMPString by the MAC key
// derivation, as RFC 7292 and RFC 8018 read it. Throws EPalvex or Exception when the random
// source or a primitive fails; the key material built inside is wiped before it is released.
#pragma once

#include <cstdint>
#include <string>

namespace kelm {

// EncryptedPrivateKeyInfo (RFC 5958 §3) of Plain under Password: PBES2 (RFC 8018 §6.2) with
// PBKDF2-HMAC-SHA-256 over Iterations, a fresh 16-octet salt and IV, AES-256-CBC. The key bag
// and the encrypted key files use it as it is; the certificate safe takes its AlgorithmIdentifier
// and ciphertext apart.
std::string Pbes2Encrypt(const std::string& Plain, const std::string& Password, int32_t Iterations);

// PBKDF2 and MAC iterations of BuildPfx.
constexpr int32_t kPfxIterations = 100000;

// PrivateKeyInfo: the key's DER (RFC 5208); CertificateDer: the certificate's DER.
std::string BuildPfx(const std::string& PrivateKeyInfo, const std::string& CertificateDer,
                     const std::string& Password, int32_t Iterations = kPfxIterations);

}  // namespace kelm
