// XAdESTemplate: the five line layouts of the XML signer and the engine that completes one of them
// into a signed document.
//
// The layouts (B basic, P Polish without key value, S1/S3/S4 Spanish Facturae) are fixed lines,
// two blanks of indentation per level. Detached and enveloping signatures are written UTF-8 with
// a byte-order mark and CR LF after every line; an enveloped signature takes the encoding, line
// ends and byte-order mark of the document it goes into, which keeps every other octet. BuildXAdES
// fills a copy of one layout line by line and computes every digest over the canonical form of
// exactly the nodes a verifier dereferences in the output text (the document with the Signature in
// place), so the result verifies with any conformant XML Signature verifier.
//
// Failures throw Exception (general) or EPalvex with the messages listed at each function; the
// canonicalizer's "Malformed XML: ..." passes through. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ades/AdESObj.h"
#include "ades/LongTermData.h"
#include "primitives/HashObj.h"
#include "xml/XmlCanon.h"

namespace kelm {

enum class TTemplate { xBasic, xSpEnveloped, xPlEnveloped, xSpEnvelopedV2, xSpEnvelopedTS };
enum class TRole { xSupplier, xCustomer, xThirdParty };

// The five layouts.
enum class TXAdESLayout { B, P, S1, S3, S4 };

namespace xades {
inline constexpr const char* kDsig = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr const char* kXpath = "http://www.w3.org/TR/1999/REC-xpath-19991116";
inline constexpr const char* kExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr const char* kDsigMore = "http://www.w3.org/2001/04/xmldsig-more#";
inline constexpr const char* kXmlenc = "http://www.w3.org/2001/04/xmlenc#";
inline constexpr const char* kXades = "http://uri.etsi.org/01903/v1.3.2#";
inline constexpr const char* kXadesV122 = "http://uri.etsi.org/01903/v1.2.2#";
// ETSI EN 319 132-1 §5.5.1: the namespace of TimeStampValidationData.
inline constexpr const char* kXadesV141 = "http://uri.etsi.org/01903/v1.4.1#";
inline constexpr const char* kXadesSignedProperties = "http://uri.etsi.org/01903#SignedProperties";
inline constexpr const char* kFacturaePolicy =
    "http://www.facturae.es/politica_de_firma_formato_facturae/"
    "politica_de_firma_formato_facturae_v3_1.pdf";
}  // namespace xades

// The lines of a layout before any completion.
std::vector<std::string> XAdESTemplateLines(TXAdESLayout Layout);
// The layout a template uses with a key of the given kind.
TXAdESLayout ChooseLayout(TTemplate Template, bool Ecdsa);
bool IsEcdsa(TSignatureMethod Method);
// SignatureMethod and DigestMethod Algorithm URIs (RFC 6931 for the ones beyond XML Signature).
std::string SignatureMethodUri(TSignatureMethod Method);
std::string DigestMethodUri(TDigestMethod Method);
// Their inverses: the method a URI names; false for a URI they do not write.
bool SignatureMethodOfUri(std::string_view Uri, TSignatureMethod& Method);
bool DigestMethodOfUri(std::string_view Uri, TDigestMethod& Method);
// The digest algorithm of a DigestMethod.
TDigestAlg DigestAlgOf(TDigestMethod Method);
// The digest of Data as raw octets.
std::string XAdESDigest(TDigestMethod Method, std::string_view Data);

// What the layouts take from the signer's certificate, read from its DER.
struct TXAdESCertValues {
  std::string Der;
  std::string IssuerName;      // RFC 4514 string of the issuer Name (XML Signature §4.4.4)
  std::string SerialDecimal;   // serialNumber in decimal
  std::string IssuerSerialV2;  // DER IssuerSerial (RFC 5035) from the issuer Name as encoded
  std::string Modulus;         // RSA: modulus and exponent, big-endian without leading zeros
  std::string Exponent;
};
// Throws EPalvex "Malformed DER: ..." for a certificate that cannot be read.
TXAdESCertValues ReadXAdESCertValues(const std::string& CertDer);

// One signature to make.
struct TXAdESRequest {
  TTemplate Template = TTemplate::xBasic;
  TRole Role = TRole::xSupplier;
  TPackaging Packaging = TPackaging::detached;
  TSignatureMethod SignatureMethod = TSignatureMethod::rsasha256;
  TDigestMethod DigestMethod = TDigestMethod::sha256;         // {dm}
  TDigestMethod KeyInfoDigestMethod = TDigestMethod::sha256;  // {kdm}
  std::string Id;                                             // 32 hexadecimal digits
  std::string SigningTime;                                    // yyyy-mm-ddThh:mm:ssZ
  std::string CertDer;
  // The certificates that follow the signer's in KeyInfo's X509Data, issuers first.
  std::vector<std::string> ChainDer;
  // Detached: the signed file's path from the signature's folder, or its absolute path (then
  // referenced by a file: URI).
  std::string FileName;
  // XAdES B-T: the unsigned SignatureTimeStamp of layout S4 added to any layout (S4 has it
  // always).
  bool AddTimeStamp = false;
  // Signs the canonical SignedInfo: RSA gives the PKCS#1 v1.5 signature octets, ECDSA r || s
  // (each padded to the curve size, XML Signature 1.1 §6.4.3).
  std::function<std::string(const std::string&)> Sign;
  // Another identifier like Id, for a document that already holds a signature with Id's.
  std::function<std::string()> NewId;
  // Time-stamped signatures: the Base64 TimeStampToken for a SHA-512 imprint.
  std::function<std::string(const std::string&)> TimeStamp;
  // XAdES B-LT (ETSI EN 319 132-1 §5.5): given the time-stamp token (DER), the certificates and
  // revocation data written into xades:CertificateValues and xades:RevocationValues after the
  // SignatureTimeStamp. Unset: none.
  std::function<TLongTermData(const std::string& TokenDer)> LongTermData;
  // Called with 20, 40, 50 and 60 as the signature progresses.
  std::function<void(int)> Progress;
};

struct TXAdESResult {
  std::string Output;               // the signed file
  std::string CanonicalSignedInfo;  // the octets that were signed
};

// The one message for a file to sign that holds nothing, whatever the packaging.
inline constexpr const char* kEmptyFileMessage = "The file to sign is empty";

// BuildXAdES: signs FileBytes, the file's octets. Enveloped packaging needs a well-formed XML
// document in one of the encodings of XmlEncoding and returns that document, octet for octet,
// with the Signature element (in the document's encoding and line ends) inserted before the
// document element's end tag: on a line of its own in a document without signatures; in one that
// has some, the element alone, after the last of them, so that every earlier signature still
// verifies (co-signature). The data reference is the whole document (URI="") or, in the basic
// layout, the document element by an identifier it already has. Detached and enveloping
// packaging sign any octets (detached XML is canonicalized, anything else digested as it is).
// Throws:
//   EPalvex kEmptyFileMessage                       no octets
//   Exception "The Spanish templates need enveloped packaging"
//   Exception "The spanish layout signs with RSA only (...)" for a key that is not RSA
//   Exception "Raw certificate content not assigned [05]"   no certificate DER
//   Exception "Invalid signature value node"         a time-stamp without its SignatureValue
//   Exception "The document already holds a signature with the identifier X"   and no NewId
//   the decoder's and canonicalizer's "Malformed XML: ... (line N)", the callbacks' and the DER
//   reader's own exceptions.
TXAdESResult BuildXAdES(std::string FileBytes, const TXAdESRequest& Request);

// The canonical SignedInfo (C14N 1.0) of a Signature element's text, standing where the
// namespaces of Context are in scope and the xml:* attributes XmlAttrs are inherited.
std::string CanonicalSignedInfo(std::string_view Signature,
                                const std::vector<TXmlNamespace>& Context,
                                const std::vector<std::pair<std::string, std::string>>& XmlAttrs);

// The current time in UTC as yyyy-mm-ddThh:mm:ssZ.
std::string XAdESSigningTimeNow();

}  // namespace kelm
