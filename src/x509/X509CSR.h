// X509CSR: TX509CSR, the certificate-request component. It reads a request file, decodes and
// checks a request, and makes new requests with their key files.
//
// Decode reads PKCS#10 (RFC 2986: attributes under [0], the subjectAltName inside an
// extensionRequest, the signature over the CertificationRequestInfo) and the older layout this
// component once wrote (attributes under [3], the subject Name wrapped in one more SEQUENCE, the
// signature over the CertificationRequestInfo's digest), with RSA or NIST-curve EC keys; it throws
// EPalvex "TX509CSR.Decode: ..." at the first failed check and leaves the fields it had filled.
// Generate and WriteRequest write PKCS#10; Generate also writes the new private key. Files are
// written whole or not at all; private keys readable by their owner only.
#pragma once

#include <string>
#include <vector>

#include "x509/X509Obj.h"

namespace kelm {

// A decoded request's parts, each as encoded.
struct TCSRParams {
  std::string CertificateContent;  // the CertificationRequestInfo element
  std::string SignatureAlgorithm;  // the signatureAlgorithm element
  std::string SubjectName;         // the subject Name element (unwrapped in the older layout)
  std::string SubjectPKInfo;       // the SubjectPublicKeyInfo element
  std::string Attributes;          // the requested Extension elements, one after the other
  std::string Version;             // not filled
  std::string Signature;           // the signature BIT STRING element
};

class TX509CSR : public TX509Certificate {
 public:
  TX509CSR() = default;

  const std::string& CsrFilePath() const { return FCsrFilePath; }
  // Reads a request file (PEM "CERTIFICATE REQUEST") into CsrStr when it exists and is not
  // empty; EPalvex "This is not a certificate request file" otherwise. Stores the path.
  void SetCsrFilePath(const std::string& Value);
  // The request as Base64 (starting "M"), hexadecimal (starting "30") or DER.
  const std::string& CsrStr() const { return FCsrStr; }
  void SetCsrStr(const std::string& Value) { FCsrStr = Value; }
  const TCSRParams& Parameters() const { return FParameters; }
  // The requested Extension elements (subjectAltName, basicConstraints, ...), as encoded.
  const std::vector<std::string>& RequestedExtensions() const { return FRequestedExtensions; }
  // True when the request is in the older layout.
  bool LegacyLayout() const { return FLegacyLayout; }

  // Parses and checks CsrStr: fills the subject texts, SubjectAltName, the public key (RSA
  // component, PublicKeyModulus and Exponent, or PublicKey and ECCType), signatureAlgorithm,
  // hashFunction and Parameters, and verifies the signature.
  void Decode();
  // A new key pair of the object's family and size, written to KeyFilePath, and a request for
  // it written to CsrFilePath. EPalvex "The private key file path is empty!", "The bit size
  // encryption algorithm cannot be zero!", "The common name is a mandatory field!", "The private
  // key file already exists" (an existing key is never replaced), "Unsupported RSA key size in
  // CSR generation", "Failed to generate certificate signing request, error number <code>".
  void Generate();
  // A request for the key the components hold (loaded from KeyFilePath), written to
  // CsrFilePath; RSA keys sign with signatureAlgorithm's family and hashFunction, EC keys with
  // ECDSA over their curve's hash. EPalvex as Generate.
  void WriteRequest();

 private:
  // The request's PEM for the key in the components; 0 or the builder's code.
  int32_t RequestPem(bool Ec, std::string& Pem);
  void DecodeSubject(std::string_view Subject);
  void DecodePublicKey(std::string_view Spki);
  void DecodeAttributes(std::string_view Contents);
  void DecodeExtensions(std::string_view Contents);
  void VerifyRequestSignature(const std::string& CriDer, std::string_view Signature);

  std::string FCsrFilePath, FCsrStr;
  TCSRParams FParameters;
  std::vector<std::string> FRequestedExtensions;
  bool FLegacyLayout = false;
};

}  // namespace kelm
