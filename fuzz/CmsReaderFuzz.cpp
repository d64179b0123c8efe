// CmsReaderFuzz: the CMS reader in both scopes, the component that records what it read, and
// every check of each signer the record holds; the same octets as an RFC 3161 token, whose check
// throws nothing. Only our exceptions may escape.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cms/CmsObj.h"
#include "cms/CmsVerify.h"
#include "core/errorlist.h"
#include "x509/CertChain.h"
#include "x509/X509Values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string der(reinterpret_cast<const char*>(Data), Size);
  for (kelm::TVerifyScope scope :
       {kelm::TVerifyScope::vsComponent, kelm::TVerifyScope::vsExtended}) {
    try {
      kelm::TCms cms;
      cms.SetVerifyScope(scope);
      cms.DecodeOctets(der);
      const kelm::cms::TSignedData& sd = cms.Data();
      if (sd.Whole.size() > der.size()) {
        __builtin_trap();  // the record must lie within the input
      }
      for (size_t i = 0; i < sd.Signers.size(); i++) {
        const kelm::cms::TSignerInfo& s = sd.Signers[i];
        std::string details;
        try {
          kelm::TDigestAlg alg = kelm::cms::SignerDigest(s);
          kelm::cms::CheckMessageDigest(s, kelm::cms::DigestOfContent(sd, alg), details);
          std::string_view cert = cms.SignerCertificates()[i];
          kelm::cms::CheckSigningCertificate(s, cert, details);
          kelm::cms::SigningTime(s);
          if (!cert.empty()) {
            kelm::TPublicKey key = kelm::ReadPublicKey(kelm::ReadCertInfo(cert).Spki);
            kelm::TSignatureAlgorithm a =
                kelm::ReadSignatureAlgorithm(s.SignatureAlgorithmDer, alg);
            kelm::cms::CheckSignatureValue(s, key, a, details);
          }
        } catch (const kelm::Exception&) {
        }
      }
    } catch (const kelm::Exception&) {
    }
  }
  kelm::cms::VerifyTimeStampToken(
      der, [](kelm::TDigestAlg Alg) { return kelm::TDigest::Hash(Alg, std::string_view()); });
  return 0;
}
