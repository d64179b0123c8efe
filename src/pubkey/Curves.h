// Curves: TCurve, the abstract interface of every curve engine (the NIST ECDSA engines and the
// Edwards/Montgomery engines share it).
//
// Keys, messages and signatures travel as byte strings (std::string of octets). Every operation
// returns 0 or a negative code of the error table, except GenerateSharedSecret and SetOpenSSL,
// which report failures by throwing. Engines hold no state between calls besides Context and
// Flag; an engine serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "core/CryptBase.h"

namespace kelm {

class TCurve : public TKelmCryptBase {
 public:
  ~TCurve() override;

  const std::string& Context() const { return FContext; }
  void SetContext(const std::string& Value) { FContext = Value; }
  int32_t Flag() const { return FFlag; }
  void SetFlag(int32_t Value) { FFlag = Value; }

  virtual int32_t GenerateKeys(std::string& PublicKey, std::string& PrivateKey) = 0;
  virtual int32_t GenerateNaClKeys(std::string& PublicKey, std::string& PrivateKey) = 0;
  virtual int32_t GeneratePublicKey(std::string& PublicKey, const std::string& PrivateKey) = 0;
  virtual int32_t Sign(const std::string& MPB, const std::string& PrivateKeySender,
                       const std::string& PublicKeySender, std::string& Signature) = 0;
  virtual int32_t Sign(const std::string& MPB, const std::string& PrivateKeySender,
                       std::string& Signature) = 0;
  virtual int32_t SignNaCl(const std::string& InputBuffer, const std::string& PrivateKeySender,
                           const std::string& PublicKeySender, std::string& Value) = 0;
  virtual int32_t Verify(const std::string& InputBuffer, const std::string& PublicKeySender,
                         const std::string& Value) = 0;
  virtual int32_t VerifyNaCl(const std::string& InputBuffer, const std::string& PublicKeySender,
                             const std::string& Value) = 0;
  virtual int32_t EncryptBinaryBuffer(const std::string& InputBuffer, const std::string& Key,
                                      std::string& OutputBuffer) = 0;
  virtual int32_t DecryptBinaryBuffer(const std::string& InputBuffer, const std::string& Key,
                                      std::string& OutputBuffer) = 0;
  virtual void GenerateSharedSecret(const std::string& PublicKey, const std::string& PrivateKey,
                                    std::string& SharedSecret) = 0;
  virtual void SetOpenSSL(bool Value) = 0;

 protected:
  std::string FContext;
  int32_t FFlag = 0;
};

}  // namespace kelm
