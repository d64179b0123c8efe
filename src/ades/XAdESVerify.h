// XAdESVerify: the checks of XML signatures with XAdES signed properties, one function per stage
// over the document read by the canonicalizer's parser (TXmlDocument): locating the signature,
// reading SignedInfo, the signer's certificate against its CertDigest, each reference's digest
// recomputed from the parsed document (URI dereference, enveloped-signature and XPath filter,
// base64 and the canonicalizations of XML Signature §6.6), and the signature over the canonical
// SignedInfo. Also the relocation of a signature element inside its document.
//
// Digest and signature mismatches are result codes with details; structural problems throw
// EPalvex with the verifier's messages (the general Exception "Invalid node children:
// certificate digest not found"), and the parser's "Malformed XML: ...". Nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ades/AdESObj.h"
#include "cms/SignatureReport.h"

namespace kelm::xades {

// Result codes of the XML signature checks.
inline constexpr int32_t kValid = 0;
inline constexpr int32_t kInvalidSignature = -4;
inline constexpr int32_t kCertDigestMismatch = -2001;
inline constexpr int32_t kOriginalMissing = -2002;
inline constexpr int32_t kOriginalDigestMismatch = -2003;
inline constexpr int32_t kDocumentDigestMismatch = -2004;
inline constexpr int32_t kObjectIdMismatch = -2005;
inline constexpr int32_t kObjectDigestMismatch = -2006;
inline constexpr int32_t kKeyInfoIdMismatch = -2007;
inline constexpr int32_t kKeyInfoDigestMismatch = -2008;
inline constexpr int32_t kSignedPropertiesIdMismatch = -2009;
inline constexpr int32_t kSignedPropertiesDigestMismatch = -2010;

struct TXmlVerifyOptions {
  TVerifyScope Scope = TVerifyScope::vsComponent;
  // Where a detached reference's file is: the folder its URI is resolved in (component), or the
  // file itself (extended).
  std::string OriginalFolder;
  std::string OriginalFile;
  // The signature file's folder: with the extended scope and no OriginalFile, a relative
  // reference is resolved from it.
  std::string SignatureFolder;
  std::function<void(int32_t)> Progress;
};

struct TXmlVerdict {
  TSignatureReport Report;  // Code and ErrorDetails, and who signed with what
  TPackaging Packaging = TPackaging::unknown;
  bool Facturae = false;  // the document is a Facturae invoice
};

// Checks the signatures of the document Xml: the one the component's layout rules find, or with
// the extended scope every signature that is not inside another one, in document order. Stops at
// a signature's first failing check; with several signatures, one whose structure cannot be
// checked gets a verdict with Failure (code kInvalidSignature) and the others are still checked.
std::vector<TXmlVerdict> VerifyXmlSignatures(std::string Xml, const TXmlVerifyOptions& Options);

// What extending needs to know of each signature of the UTF-8 document Xml (as the extended
// scope finds them, in document order): what it holds already, and where unsigned properties
// go. With UnsignedSignatureProperties: Input, what an archive time-stamp added now covers,
// canonicalized with exclusive C14N (ETSI EN 319 132-1 §5.5.2.2), and InsertAt, the offset in
// Xml of that element's end tag; without: InsertAt is the end tag of UnsignedProperties
// (UnsignedPropertiesOnly) or else of QualifyingProperties. EPalvex for a signature without
// QualifyingProperties and the verifier's messages.
struct TXmlArchivePoint {
  std::string SignatureId;  // the Signature element's Id attribute
  std::string Input;
  size_t InsertAt = 0;
  std::string XadesPrefix;                // the prefix of the XAdES 1.3.2 elements there
  bool HasUnsignedProperties = true;      // an UnsignedSignatureProperties element is there
  bool UnsignedPropertiesOnly = false;    // an UnsignedProperties without it
  std::string SignatureValueC14n;         // exclusive C14N of ds:SignatureValue
  std::vector<std::string> Certificates;  // KeyInfo's (signer first), then the unsigned ones
  std::vector<std::string> SignatureTimeStamps, ArchiveTimeStamps;  // tokens, DER, in order
  bool HasValidationData = false;  // CertificateValues or RevocationValues
};
std::vector<TXmlArchivePoint> XmlArchivePoints(const std::string& Xml,
                                               const TXmlVerifyOptions& Options);
// The document with its signature element moved to the end of the first element named ParentTag
// ("p" or "<p>"), inside the elements AdditionalParentTags opens ("<x>", ...). EPalvex "No
// signature element found", "Cannot find the parent element <name>", and "The relocated document
// is not well-formed: ..." for wrappers that break it.
std::string RelocateSignature(std::string Xml, const std::string& ParentTag,
                              const std::vector<std::string>& AdditionalParentTags);

}  // namespace kelm::xades
