// RSAObjFuzz: the key and certificate readers of TRSAEncSign on arbitrary input. They may reject
// input only with kelm::Exception; a public key they accept must then verify without crashing.
#include <cstdint>
#include <string>

#include "core/errorlist.h"
#include "pubkey/RSAObj.h"

namespace {

template <class F>
void Try(F Body) {
  try {
    Body();
  } catch (const kelm::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  Try([&] {
    kelm::TRSAEncSign rsa;
    rsa.FromPublicKeyString(input);
    rsa.SetinputFormat(kelm::TConvertType::raw);
    rsa.SetsignType(kelm::TRSASignType::spkcs1_5);
    rsa.Verify("m", std::string(2 * rsa.KeyLengthNum() / 8, 'A'));
  });
  Try([&] {
    kelm::TRSAEncSign rsa;
    rsa.FromCertificate(input);
  });
  Try([&] {
    kelm::TRSAEncSign rsa;
    rsa.SetinputFormat(kelm::TConvertType::raw);
    rsa.SetKeyLength(1024);
    rsa.Setmodulus(input.substr(0, 128));
    rsa.SetpublicExponent(input.size() > 128 ? input.substr(128, 32) : std::string("\x03"));
    rsa.SetprivateExponent(input.substr(0, 128));
    rsa.SetsignType(kelm::TRSASignType::spkcs1_5);
    std::string s = rsa.Sign("m");
    rsa.Verify("m", s);
  });
  return 0;
}
