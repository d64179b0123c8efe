#include "ades/XAdESTemplate.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"
#include "primitives/MiscObj.h"
#include "x509/X509Obj.h"
#include "xml/XmlCanon.h"
#include "xml/XmlEncoding.h"

namespace kelm {

namespace {

// Layout B; P is B without the RSA key value (lines 31 to 36).
const char* const kTemplateB[] = {
    R"(<?xml version="1.0" encoding="utf-8"?>)",
    R"(<doc>)",
    R"(  <ds:Signature xmlns:ds="{dsig}" Id=")",
    R"(    <ds:SignedInfo>)",
    R"(      <ds:CanonicalizationMethod Algorithm="{c14n}"/>)",
    R"(      <ds:SignatureMethod Algorithm=")",
    R"(      <ds:Reference )",
    R"(        <ds:Transforms>)",
    R"(          <ds:Transform Algorithm="{xpath}"><ds:XPath>not(ancestor-or-self::ds:Signature)</ds:XPath></ds:Transform>)",
    R"(          <ds:Transform Algorithm="{c14n}"/>)",
    R"(        </ds:Transforms>)",
    R"(        <ds:DigestMethod )",
    R"(        <ds:DigestValue>)",
    R"(      </ds:Reference>)",
    R"(      <ds:Reference URI="#xmldsig-keyinfo">)",
    R"(        <ds:Transforms>)",
    R"(          <ds:Transform Algorithm="{c14n}"/>)",
    R"(        </ds:Transforms>)",
    R"(        <ds:DigestMethod )",
    R"(        <ds:DigestValue>)",
    R"(      </ds:Reference>)",
    R"(      <ds:Reference )",
    R"(        <ds:Transforms>)",
    R"(          <ds:Transform Algorithm="{c14n}"/>)",
    R"(        </ds:Transforms>)",
    R"(        <ds:DigestMethod )",
    R"(        <ds:DigestValue>)",
    R"(      </ds:Reference>)",
    R"(    </ds:SignedInfo>)",
    R"(    <ds:SignatureValue )",
    R"(    <ds:KeyInfo Id="xmldsig-keyinfo">)",
    R"(      <ds:KeyValue>)",
    R"(        <ds:RSAKeyValue>)",
    R"(          <ds:Modulus>)",
    R"(          <ds:Exponent>)",
    R"(        </ds:RSAKeyValue>)",
    R"(      </ds:KeyValue>)",
    R"(      <ds:X509Data>)",
    R"(        <ds:X509Certificate>)",
    R"(      </ds:X509Data>)",
    R"(    </ds:KeyInfo>)",
    R"(    <ds:Object>)",
    R"(      <xades:QualifyingProperties xmlns:xades="{xades}" Target="#)",
    R"(        <xades:SignedProperties Id=")",
    R"(          <xades:SignedSignatureProperties>)",
    R"(            <xades:SigningTime>)",
    R"(            <xades:SigningCertificate>)",
    R"(              <xades:Cert>)",
    R"(                <xades:CertDigest>)",
    R"(                  <ds:DigestMethod )",
    R"(                  <ds:DigestValue>)",
    R"(                </xades:CertDigest>)",
    R"(                <xades:IssuerSerial>)",
    R"(                  <ds:X509IssuerName>)",
    R"(                  <ds:X509SerialNumber>)",
    R"(                </xades:IssuerSerial>)",
    R"(              </xades:Cert>)",
    R"(            </xades:SigningCertificate>)",
    R"(            <xades:SignerRole>)",
    R"(              <xades:ClaimedRoles>)",
    R"(                <xades:ClaimedRole>supplier</xades:ClaimedRole>)",
    R"(              </xades:ClaimedRoles>)",
    R"(            </xades:SignerRole>)",
    R"(          </xades:SignedSignatureProperties>)",
    R"(          <xades:SignedDataObjectProperties>)",
    R"(            <xades:DataObjectFormat ObjectReference=")",
    R"(              <xades:MimeType>text/xml</xades:MimeType>)",
    R"(              <xades:Encoding>UTF-8</xades:Encoding>)",
    R"(            </xades:DataObjectFormat>)",
    R"(          </xades:SignedDataObjectProperties>)",
    R"(        </xades:SignedProperties>)",
    R"(      </xades:QualifyingProperties>)",
    R"(    </ds:Object>)",
    R"(  </ds:Signature>)",
    R"(</doc>)",
};

const char* const kTemplateS1[] = {
    R"(<?xml version="1.0" encoding="utf-8"?>)",
    R"(<doc>)",
    R"(  <ds:Signature xmlns:ds="{dsig}" Id=")",
    R"(    <ds:SignedInfo>)",
    R"(      <ds:CanonicalizationMethod Algorithm="{c14n}"/>)",
    R"(      <ds:SignatureMethod Algorithm="{dsig}rsa-sha1"/>)",
    R"(      <ds:Reference )",
    R"(        <ds:DigestMethod Algorithm="{dsig}sha1"/>)",
    R"(        <ds:DigestValue>)",
    R"(      </ds:Reference>)",
    R"(      <ds:Reference URI="#xmldsig-keyinfo">)",
    R"(        <ds:DigestMethod Algorithm="{dsig}sha1"/>)",
    R"(        <ds:DigestValue>)",
    R"(      </ds:Reference>)",
    R"(      <ds:Reference )",
    R"(        <ds:Transforms>)",
    R"(          <ds:Transform Algorithm="{dsig}enveloped-signature"/>)",
    R"(        </ds:Transforms>)",
    R"(        <ds:DigestMethod Algorithm="{dsig}sha1"/>)",
    R"(        <ds:DigestValue>)",
    R"(      </ds:Reference>)",
    R"(    </ds:SignedInfo>)",
    R"(    <ds:SignatureValue )",
    R"(    <ds:KeyInfo Id="xmldsig-keyinfo">)",
    R"(      <ds:KeyValue>)",
    R"(        <ds:RSAKeyValue>)",
    R"(          <ds:Modulus>)",
    R"(          <ds:Exponent>)",
    R"(        </ds:RSAKeyValue>)",
    R"(      </ds:KeyValue>)",
    R"(      <ds:X509Data>)",
    R"(        <ds:X509Certificate>)",
    R"(      </ds:X509Data>)",
    R"(    </ds:KeyInfo>)",
    R"(    <ds:Object>)",
    R"(      <xades:QualifyingProperties xmlns:xades="{xades}" Target="#)",
    R"(        <xades:SignedProperties Id=")",
    R"(          <xades:SignedSignatureProperties>)",
    R"(            <xades:SigningTime>)",
    R"(            <xades:SigningCertificate>)",
    R"(              <xades:Cert>)",
    R"(                <xades:CertDigest>)",
    R"(                  <ds:DigestMethod Algorithm="{dsig}sha1"/>)",
    R"(                  <ds:DigestValue>)",
    R"(                </xades:CertDigest>)",
    R"(                <xades:IssuerSerial>)",
    R"(                  <ds:X509IssuerName>)",
    R"(                  <ds:X509SerialNumber>)",
    R"(                </xades:IssuerSerial>)",
    R"(              </xades:Cert>)",
    R"(            </xades:SigningCertificate>)",
    R"(            <xades:SignaturePolicyIdentifier>)",
    R"(              <xades:SignaturePolicyId>)",
    R"(                <xades:SigPolicyId>)",
    R"(                  <xades:Identifier>{facturae-policy}</xades:Identifier>)",
    R"(                  <xades:Description>Política de Firma Facturae v3.1</xades:Description>)",
    R"(                </xades:SigPolicyId>)",
    R"(                <xades:SigPolicyHash>)",
    R"(                  <ds:DigestMethod Algorithm="{dsig}sha1"/>)",
    R"(                  <ds:DigestValue></ds:DigestValue>)",
    R"(                </xades:SigPolicyHash>)",
    R"(              </xades:SignaturePolicyId>)",
    R"(            </xades:SignaturePolicyIdentifier>)",
    R"(            <xades:SignerRole>)",
    R"(              <xades:ClaimedRoles>)",
    R"(                <xades:ClaimedRole>emisor</xades:ClaimedRole>)",
    R"(              </xades:ClaimedRoles>)",
    R"(            </xades:SignerRole>)",
    R"(          </xades:SignedSignatureProperties>)",
    R"(          <xades:SignedDataObjectProperties>)",
    R"(            <xades:DataObjectFormat ObjectReference=")",
    R"(              <xades:Description>Factura electrónica</xades:Description>)",
    R"(              <xades:MimeType>text/xml</xades:MimeType>)",
    R"(            </xades:DataObjectFormat>)",
    R"(          </xades:SignedDataObjectProperties>)",
    R"(        </xades:SignedProperties>)",
    R"(      </xades:QualifyingProperties>)",
    R"(    </ds:Object>)",
    R"(  </ds:Signature>)",
    R"(</doc>)",
};

const char* const kTemplateS3[] = {
    R"(<?xml version="1.0" encoding="utf-8"?>)",
    R"(<doc>)",
    R"(  <ds:Signature xmlns:ds="{dsig}" Id=")",
    R"(    <ds:SignedInfo>)",
    R"(      <ds:CanonicalizationMethod Algorithm="{c14n}"/>)",
    R"(      <ds:SignatureMethod Algorithm=")",
    R"(      <ds:Reference )",
    R"(        <ds:Transforms>)",
    R"(          <ds:Transform Algorithm="{xpath}"><ds:XPath>not(ancestor-or-self::ds:Signature)</ds:XPath></ds:Transform>)",
    R"(          <ds:Transform Algorithm="{c14n}"/>)",
    R"(        </ds:Transforms>)",
    R"(        <ds:DigestMethod )",
    R"(        <ds:DigestValue>)",
    R"(      </ds:Reference>)",
    R"(      <ds:Reference )",
    R"(        <ds:Transforms>)",
    R"(          <ds:Transform Algorithm="{dsig}enveloped-signature"/>)",
    R"(        </ds:Transforms>)",
    R"(        <ds:DigestMethod )",
    R"(        <ds:DigestValue>)",
    R"(      </ds:Reference>)",
    R"(    </ds:SignedInfo>)",
    R"(    <ds:SignatureValue )",
    R"(    <ds:KeyInfo>)",
    R"(      <ds:X509Data>)",
    R"(        <ds:X509Certificate>)",
    R"(      </ds:X509Data>)",
    R"(    </ds:KeyInfo>)",
    R"(    <ds:Object>)",
    R"(      <xades:QualifyingProperties xmlns:xades="{xades}" Target="#)",
    R"(        <xades:SignedProperties Id=")",
    R"(          <xades:SignedSignatureProperties>)",
    R"(            <xades:SigningTime>)",
    R"(            <xades:SigningCertificateV2>)",
    R"(              <xades:Cert>)",
    R"(                <xades:CertDigest>)",
    R"(                  <ds:DigestMethod )",
    R"(                  <ds:DigestValue>)",
    R"(                </xades:CertDigest>)",
    R"(                <xades:IssuerSerialV2>)",
    R"(              </xades:Cert>)",
    R"(            </xades:SigningCertificateV2>)",
    R"(            <xades:SignaturePolicyIdentifier>)",
    R"(              <xades:SignaturePolicyId>)",
    R"(                <xades:SigPolicyId>)",
    R"(                  <xades:Identifier>{facturae-policy}</xades:Identifier>)",
    R"(                  <xades:Description>Política de Firma Facturae v3.1</xades:Description>)",
    R"(                </xades:SigPolicyId>)",
    R"(                <xades:SigPolicyHash>)",
    R"(                  <ds:DigestMethod )",
    R"(                  <ds:DigestValue></ds:DigestValue>)",
    R"(                </xades:SigPolicyHash>)",
    R"(              </xades:SignaturePolicyId>)",
    R"(            </xades:SignaturePolicyIdentifier>)",
    R"(            <xades:SignerRoleV2>)",
    R"(              <xades:ClaimedRoles>)",
    R"(                <xades:ClaimedRole>emisor</xades:ClaimedRole>)",
    R"(              </xades:ClaimedRoles>)",
    R"(            </xades:SignerRoleV2>)",
    R"(          </xades:SignedSignatureProperties>)",
    R"(          <xades:SignedDataObjectProperties>)",
    R"(            <xades:DataObjectFormat ObjectReference=")",
    R"(              <xades:Description>Factura electrónica</xades:Description>)",
    R"(              <xades:MimeType>text/xml</xades:MimeType>)",
    R"(            </xades:DataObjectFormat>)",
    R"(          </xades:SignedDataObjectProperties>)",
    R"(        </xades:SignedProperties>)",
    R"(      </xades:QualifyingProperties>)",
    R"(    </ds:Object>)",
    R"(  </ds:Signature>)",
    R"(</doc>)",
};

// Inserted after S3's line 66 to make S4.
const char* const kS4Unsigned[] = {
    R"(        <xades:UnsignedProperties>)",
    R"(          <xades:UnsignedSignatureProperties>)",
    R"(            <xades:SignatureTimeStamp>)",
    R"(              <ds:CanonicalizationMethod Algorithm="{exc-c14n}"/>)",
    R"(                <xades:EncapsulatedTimeStamp Encoding="{xades-v122}DER">)",
    R"(            </xades:SignatureTimeStamp>)",
    R"(          </xades:UnsignedSignatureProperties>)",
    R"(        </xades:UnsignedProperties>)",
};

std::string Expand(std::string S) {
  static const std::array<std::pair<const char*, const char*>, 10> kNames = {{
      {"{dsig}", xades::kDsig},
      {"{c14n}", xades::kC14n},
      {"{xpath}", xades::kXpath},
      {"{exc-c14n}", xades::kExcC14n},
      {"{dsig-more}", xades::kDsigMore},
      {"{xmlenc}", xades::kXmlenc},
      {"{xades}", xades::kXades},
      {"{xades-v122}", xades::kXadesV122},
      {"{xades-signed-properties}", xades::kXadesSignedProperties},
      {"{facturae-policy}", xades::kFacturaePolicy},
  }};
  for (const auto& [name, uri] : kNames) {
    for (size_t p = S.find(name); p != std::string::npos; p = S.find(name, p)) {
      S.replace(p, std::char_traits<char>::length(name), uri);
      p += std::char_traits<char>::length(uri);
    }
  }
  return S;
}

// The completions, with the line each one replaces in B, P, S1, S3 and S4 (-1: none).
enum TRow {
  rRole,
  rSignature,
  rSignatureMethod,
  rDataReference,
  rBase64Transform,
  rDataDigestMethod,
  rDataDigest,
  rKeyInfoExcC14n,
  rModulus,
  rExponent,
  rCertificate,
  rKeyInfoDigestMethod,
  rKeyInfoDigest,
  rSpReference,
  rSpEnvelopedTransform,
  rSpC14n,
  rQualifyingProperties,
  rSignedProperties,
  rSigningTime,
  rCertDigestMethod,
  rCertDigest,
  rIssuerName,
  rSerial,
  rIssuerSerialV2,
  rDataObjectFormat,
  rPolicyDigestMethod,
  rPolicyDigest,
  rSpDigestMethod,
  rSpDigest,
  rXPathTransform,
  rSignatureValue,
  rTimeStamp,
  kRowCount
};
constexpr int kRowLines[kRowCount][5] = {
    {60, 54, 65, 56, 56},  // role
    {2, 2, 2, 2, 2},       // Signature
    {5, 5, -1, 5, 5},      // SignatureMethod
    {6, 6, 6, 6, 6},       // data reference
    {9, 9, -1, 9, 9},      // enveloping: base64 transform
    {11, 11, -1, 11, 11},  // data DigestMethod
    {12, 12, 8, 12, 12},   // data DigestValue
    {16, 16, -1, -1, -1},  // detached: KeyInfo reference exclusive
    {33, -1, 26, -1, -1},  // Modulus
    {34, -1, 27, -1, -1},  // Exponent
    {38, 32, 31, 25, 25},  // X509Certificate
    {18, 18, -1, -1, -1},  // KeyInfo DigestMethod
    {19, 19, 12, -1, -1},  // KeyInfo DigestValue
    {21, 21, 14, 14, 14},  // SignedProperties reference
    {23, 23, 16, -1, -1},  // SignedProperties transform (see BuildXAdES)
    {-1, -1, -1, 16, 16},  // SignedProperties reference: c14n
    {42, 36, 35, 29, 29},  // QualifyingProperties
    {43, 37, 36, 30, 30},  // SignedProperties
    {45, 39, 38, 32, 32},  // SigningTime
    {49, 43, -1, 36, 36},  // certificate DigestMethod
    {50, 44, 43, 37, 37},  // certificate DigestValue
    {53, 47, 46, -1, -1},  // X509IssuerName
    {54, 48, 47, -1, -1},  // X509SerialNumber
    {-1, -1, -1, 39, 39},  // IssuerSerialV2
    {65, 59, 70, 61, 61},  // DataObjectFormat
    {-1, -1, -1, 49, 49},  // policy DigestMethod
    {-1, -1, 59, 50, 50},  // policy DigestValue
    {25, 25, -1, 18, 18},  // SignedProperties DigestMethod
    {26, 26, 19, 19, 19},  // SignedProperties DigestValue
    {8, 8, -1, -1, -1},    // XPath transform, removed outside enveloped packaging
    {29, 29, 22, 22, 22},  // SignatureValue
    {-1, -1, -1, -1, 71},  // EncapsulatedTimeStamp
};

class TLines {
 public:
  TLines(TXAdESLayout Layout) : FLayout(Layout), FLines(XAdESTemplateLines(Layout)) {}
  bool Has(TRow Row) const { return Line(Row) >= 0; }
  void Set(TRow Row, std::string Text) {
    int i = Line(Row);
    if (i >= 0) {
      FLines[static_cast<size_t>(i)] = std::move(Text);
    }
  }
  const std::string& Get(TRow Row) const { return FLines.at(static_cast<size_t>(Line(Row))); }
  std::vector<std::string>& Lines() { return FLines; }
  const std::vector<std::string>& Lines() const { return FLines; }

 private:
  int Line(TRow Row) const { return kRowLines[Row][static_cast<int>(FLayout)]; }
  TXAdESLayout FLayout;
  std::vector<std::string> FLines;
};

std::string B64(std::string_view Octets) {
  return TConvert::ToBase64String(Octets);
}

// Character data in element content (XML 1.0 §2.4).
std::string XmlEscapeText(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  for (char c : S) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A file name as a relative URI reference (RFC 3986 §3.3 path segment): every octet outside the
// unreserved and sub-delims characters, ":" and "@" is percent-encoded, so the name resolves to the
// file and the attribute stays well-formed whatever the name holds.
std::string FileNameUri(std::string_view Name, bool KeepSlashes = false) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : Name) {
    auto c = static_cast<uint8_t>(ch);
    bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    // A leading segment containing ":" would read as a scheme (RFC 3986 §4.2).
    if ((plain && !(c == ':' && out.find('/') == std::string::npos)) || (KeepSlashes && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string UnsignedToDecimal(std::string Magnitude) {
  std::string digits;
  size_t start = 0;
  while (start < Magnitude.size()) {
    unsigned rem = 0;
    for (size_t i = start; i < Magnitude.size(); i++) {
      unsigned cur = rem * 256 + static_cast<uint8_t>(Magnitude[i]);
      Magnitude[i] = static_cast<char>(cur / 10);
      rem = cur % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + rem));
    while (start < Magnitude.size() && Magnitude[start] == 0) {
      start++;
    }
  }
  return digits.empty() ? "0" : digits;
}

// INTEGER contents (two's complement, X.690 §8.3) in decimal.
std::string IntegerToDecimal(std::string_view Contents) {
  if (Contents.empty() || (static_cast<uint8_t>(Contents[0]) & 0x80) == 0) {
    return UnsignedToDecimal(std::string(Contents));
  }
  // Negative (RFC 5280 §4.1.2.2 forbids it, but such certificates exist): magnitude of -x.
  std::string mag(Contents);
  for (char& c : mag) {
    c = static_cast<char>(~static_cast<uint8_t>(c));
  }
  for (size_t i = mag.size(); i-- > 0;) {
    mag[i] = static_cast<char>(static_cast<uint8_t>(mag[i]) + 1);
    if (mag[i] != 0) {
      break;
    }
  }
  return "-" + UnsignedToDecimal(mag);
}

// The lines From to To, each followed by Eol; removed (emptied) lines are skipped.
std::string Join(const std::vector<std::string>& Lines, size_t From, size_t To,
                 std::string_view Eol) {
  std::string out;
  for (size_t i = From; i < To; i++) {
    if (Lines[i].empty()) {
      continue;
    }
    out += Lines[i];
    out += Eol;
  }
  return out;
}

}  // namespace

std::vector<std::string> XAdESTemplateLines(TXAdESLayout Layout) {
  std::vector<std::string> out;
  auto add = [&out](const char* const* Begin, const char* const* End) {
    for (auto p = Begin; p != End; p++) {
      out.push_back(Expand(*p));
    }
  };
  switch (Layout) {
    case TXAdESLayout::B:
      add(std::begin(kTemplateB), std::end(kTemplateB));
      break;
    case TXAdESLayout::P:
      add(std::begin(kTemplateB), std::begin(kTemplateB) + 31);
      add(std::begin(kTemplateB) + 37, std::end(kTemplateB));
      break;
    case TXAdESLayout::S1:
      add(std::begin(kTemplateS1), std::end(kTemplateS1));
      break;
    case TXAdESLayout::S3:
      add(std::begin(kTemplateS3), std::end(kTemplateS3));
      break;
    case TXAdESLayout::S4:
      add(std::begin(kTemplateS3), std::begin(kTemplateS3) + 67);
      add(std::begin(kS4Unsigned), std::end(kS4Unsigned));
      add(std::begin(kTemplateS3) + 67, std::end(kTemplateS3));
      break;
  }
  return out;
}

TXAdESLayout ChooseLayout(TTemplate Template, bool Ecdsa) {
  switch (Template) {
    // An RSAKeyValue without a modulus names no key, and verifiers that read KeyValue then
    // find none: with an ECDSA key the basic layout leaves the key value out, as P does.
    case TTemplate::xBasic:
    case TTemplate::xPlEnveloped:
      return Ecdsa ? TXAdESLayout::P : TXAdESLayout::B;
    case TTemplate::xSpEnveloped:
      return TXAdESLayout::S1;
    case TTemplate::xSpEnvelopedV2:
      return TXAdESLayout::S3;
    case TTemplate::xSpEnvelopedTS:
      return TXAdESLayout::S4;
  }
  return TXAdESLayout::B;
}

bool IsEcdsa(TSignatureMethod Method) {
  return Method == TSignatureMethod::ecdsasha256 || Method == TSignatureMethod::ecdsasha384 ||
         Method == TSignatureMethod::ecdsasha512;
}

std::string SignatureMethodUri(TSignatureMethod Method) {
  switch (Method) {
    case TSignatureMethod::rsasha1:
      return std::string(xades::kDsig) + "rsa-sha1";
    case TSignatureMethod::rsasha256:
      return std::string(xades::kDsigMore) + "rsa-sha256";
    case TSignatureMethod::rsasha384:
      return std::string(xades::kDsigMore) + "rsa-sha384";
    case TSignatureMethod::rsasha512:
      return std::string(xades::kDsigMore) + "rsa-sha512";
    case TSignatureMethod::ecdsasha256:
      return std::string(xades::kDsigMore) + "ecdsa-sha256";
    case TSignatureMethod::ecdsasha384:
      return std::string(xades::kDsigMore) + "ecdsa-sha384";
    case TSignatureMethod::ecdsasha512:
      return std::string(xades::kDsigMore) + "ecdsa-sha512";
  }
  return {};
}

std::string DigestMethodUri(TDigestMethod Method) {
  switch (Method) {
    case TDigestMethod::sha256:
      return std::string(xades::kXmlenc) + "sha256";
    case TDigestMethod::sha384:
      return std::string(xades::kDsigMore) + "sha384";
    case TDigestMethod::sha512:
      return std::string(xades::kXmlenc) + "sha512";
    case TDigestMethod::sha1:
      return std::string(xades::kDsig) + "sha1";
  }
  return {};
}

bool SignatureMethodOfUri(std::string_view Uri, TSignatureMethod& Method) {
  for (TSignatureMethod m :
       {TSignatureMethod::rsasha1, TSignatureMethod::rsasha256, TSignatureMethod::rsasha384,
        TSignatureMethod::rsasha512, TSignatureMethod::ecdsasha256, TSignatureMethod::ecdsasha384,
        TSignatureMethod::ecdsasha512}) {
    if (SignatureMethodUri(m) == Uri) {
      Method = m;
      return true;
    }
  }
  return false;
}

bool DigestMethodOfUri(std::string_view Uri, TDigestMethod& Method) {
  for (TDigestMethod m :
       {TDigestMethod::sha256, TDigestMethod::sha384, TDigestMethod::sha512, TDigestMethod::sha1}) {
    if (DigestMethodUri(m) == Uri) {
      Method = m;
      return true;
    }
  }
  return false;
}

TDigestAlg DigestAlgOf(TDigestMethod Method) {
  switch (Method) {
    case TDigestMethod::sha1:
      return TDigestAlg::SHA1;
    case TDigestMethod::sha384:
      return TDigestAlg::SHA384;
    case TDigestMethod::sha512:
      return TDigestAlg::SHA512;
    default:
      return TDigestAlg::SHA256;
  }
}

std::string XAdESDigest(TDigestMethod Method, std::string_view Data) {
  return TDigest::Hash(DigestAlgOf(Method), Data);
}

TXAdESCertValues ReadXAdESCertValues(const std::string& CertDer) {
  TXAdESCertValues v;
  v.Der = CertDer;
  TDerReader top(CertDer);
  TDerReader cert = top.Enter(der::kSequence, "Certificate");
  TDerReader tbs = cert.Enter(der::kSequence, "TBSCertificate");
  TDerElement e;
  tbs.Optional(der::Context(0, true), e);  // version
  TDerElement serial = tbs.Expect(der::kInteger, "serialNumber");
  tbs.Expect(der::kSequence, "signature");
  TDerElement issuer = tbs.Expect(der::kSequence, "issuer");
  tbs.Expect(der::kSequence, "validity");
  tbs.Expect(der::kSequence, "subject");
  TDerReader spki = tbs.Enter(der::kSequence, "subjectPublicKeyInfo");
  TDerReader alg = spki.Enter(der::kSequence, "algorithm");
  if (alg.ReadOid("algorithm") == oid::kRsaEncryption) {
    // RSAPublicKey (RFC 8017 §A.1.1); XML Signature's CryptoBinary has no leading zero octets.
    std::string key = spki.ReadBitStringOctets("subjectPublicKey");
    TDerReader keyTop(key);
    TDerReader rsa = keyTop.Enter(der::kSequence, "RSAPublicKey");
    v.Modulus = rsa.ReadUnsigned("modulus");
    v.Exponent = rsa.ReadUnsigned("publicExponent");
  }
  v.SerialDecimal = IntegerToDecimal(serial.Contents);
  // Read back by other programs: only the keywords every RFC 4514 parser knows.
  v.IssuerName = NameToRfc4514(issuer.Whole, TNameKeywords::rfc4514);
  // IssuerSerial (RFC 5035 §6): GeneralNames with the directoryName [4] exactly as the certificate
  // encodes its issuer, and the serial number's INTEGER as encoded.
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& is) {
    is.Sequence([&](TDerBuilder& names) {
      names.Nest(der::Context(4, true), [&](TDerBuilder& dn) { dn.AddRaw(issuer.Whole); });
    });
    is.AddRaw(serial.Whole);
  });
  v.IssuerSerialV2 = b.Take();
  return v;
}

std::string XAdESSigningTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

namespace {

// What the phases of one signature hand each other.
struct TXAdESBuild {
  explicit TXAdESBuild(const TXAdESRequest& Request)
      : R(Request),
        Layout(ChooseLayout(Request.Template, IsEcdsa(Request.SignatureMethod))),
        Spanish(Layout == TXAdESLayout::S1 || Layout == TXAdESLayout::S3 ||
                Layout == TXAdESLayout::S4),
        Enveloped(Request.Packaging == TPackaging::enveloped),
        Detached(Request.Packaging == TPackaging::detached),
        Enveloping(Request.Packaging == TPackaging::enveloping),
        TimeStamped(Layout == TXAdESLayout::S4 || Request.AddTimeStamp),
        T(Layout) {}
  const TXAdESRequest& R;
  // The signature's identifier (R.Id unless the document already uses it) and its KeyInfo's.
  std::string Id = R.Id;
  std::string KeyInfoId = "xmldsig-keyinfo";
  TXAdESLayout Layout;
  bool Spanish, Enveloped, Detached, Enveloping, TimeStamped;
  TLines T;
  std::string Eol = "\r\n";  // line end of the Signature's lines
  // Enveloped: the document as read, and where the Signature goes into it.
  TXmlSource Doc;
  std::vector<TXmlNamespace> RootNs;  // in scope where the Signature element stands
  // The document element's xml:* attributes, which the apex of every part it holds inherits in
  // Canonical XML (C14N 1.0 §2.4).
  std::vector<std::pair<std::string, std::string>> RootXml;
  std::string RootId;  // the document element's identifier the reference names
  // Doc.Text is the document as it will be without the Signature element (the text a verifier
  // reconstructs through the data reference's transforms); the element goes at SignatureAt.
  size_t SignatureAt = 0;
  // Detached: the file is not XML and is digested as it is, without transforms.
  bool RawOctets = false;
  std::string DataDigest;
  TXAdESResult Result;
};

// The request's layout and packaging, checked.
void CheckRequest(const TXAdESBuild& B) {
  // The Spanish layouts reference the document they stand in (URI=""); outside it there is no
  // such document.
  if (B.Spanish && !B.Enveloped) {
    throw Exception("The Spanish templates need enveloped packaging");
  }
  if (!B.Enveloped && !B.Detached && !B.Enveloping) {
    throw Exception("Unsupported packaging");
  }
  if (B.R.CertDer.empty()) {
    throw Exception("Raw certificate content not assigned [05]");
  }
}

// The value of the document element's Id, ID or id attribute when the data reference can name
// it ("#value": a plain name without references), else empty.
std::string ExistingRootId(std::string_view StartTag) {
  size_t i = StartTag.find_first_of(" \t\r\n");
  while (i != std::string_view::npos && i < StartTag.size()) {
    i = StartTag.find_first_not_of(" \t\r\n", i);
    if (i == std::string_view::npos || StartTag[i] == '>' || StartTag[i] == '/') {
      break;
    }
    size_t eq = StartTag.find('=', i);
    if (eq == std::string_view::npos) {
      break;
    }
    std::string_view name = StartTag.substr(i, eq - i);
    name = name.substr(0, name.find_first_of(" \t\r\n"));
    size_t q = StartTag.find_first_of("\"'", eq);
    if (q == std::string_view::npos) {
      break;
    }
    size_t close = StartTag.find(StartTag[q], q + 1);
    if (close == std::string_view::npos) {
      break;
    }
    std::string_view value = StartTag.substr(q + 1, close - q - 1);
    if ((name == "Id" || name == "ID" || name == "id") && !value.empty() &&
        value.find_first_of("&<: \t\r\n#") == std::string_view::npos &&
        !(value[0] >= '0' && value[0] <= '9') && value[0] != '-' && value[0] != '.') {
      return std::string(value);
    }
    i = close + 1;
  }
  return {};
}

// The signatures a document already holds (LocateRoot marks the XML Signature elements that are
// not inside another one): the XPath filter of every enveloped layout leaves them out of the data
// it signs, so a new signature leaves them out too and changes nothing that they sign.
struct TEarlierSignatures {
  std::vector<size_t> At;  // their "<" in the text as the parser reads it
  // Just past the last one that is a child of the document element, in the text as given.
  size_t AfterLastChild = std::string::npos;
};

// Also gives the new signature identifiers that the document does not hold yet (a document signed
// twice by one component, or in one layout, would otherwise hold two elements with one Id, and a
// reference would name neither).
TEarlierSignatures EarlierSignatures(TXAdESBuild& B, const std::string& Text,
                                     const TXmlRootInfo& Root) {
  TEarlierSignatures out;
  if (Root.Marked.empty()) {
    return out;
  }
  for (const TXmlRootInfo::TMarked& m : Root.Marked) {
    out.At.push_back(m.Begin);
    if (m.RootChild) {
      out.AfterLastChild = m.End;
    }
  }
  if (out.AfterLastChild != std::string::npos) {
    size_t* const offsets[] = {&out.AfterLastChild};
    MapToGivenOffsets(Text, offsets);
  }
  // Every identifier of the signature contains Id: the document must not contain it at all.
  for (int tries = 0; Text.find(B.Id) != std::string::npos; tries++) {
    if (!B.R.NewId || tries == 8) {
      throw Exception("The document already holds a signature with the identifier " + B.Id);
    }
    B.Id = B.R.NewId();
  }
  if (Text.find("\"" + B.KeyInfoId + "\"") != std::string::npos) {
    B.KeyInfoId += "-" + B.Id;
  }
  return out;
}

// Enveloped: read the document in its own encoding, find where the Signature goes and digest
// the document as the data reference's transforms leave it.
void DigestEnvelopedDocument(TXAdESBuild& B, std::string FileBytes) {
  B.Doc = DecodeXml(std::move(FileBytes));
  B.Eol = B.Doc.LineEnd();
  std::string& text = B.Doc.Text;
  TXmlRootInfo root = LocateRoot(text, xades::kDsig, "Signature");
  B.RootNs = root.Namespaces;
  B.RootXml = root.XmlAttributes;
  if (B.R.Template == TTemplate::xBasic) {
    // The data reference names the document element by its own identifier when it has one;
    // otherwise it is the whole document (URI=""). Either way the document keeps its markup: a
    // schema that allows no identifier on its element still validates the signed document.
    B.RootId = ExistingRootId(std::string_view(text).substr(
        root.StartTagBegin, root.StartTagEnd - root.StartTagBegin + 1));
  }
  const TEarlierSignatures earlier = EarlierSignatures(B, text, root);
  // Where the Signature goes, and the text it needs around it.
  size_t at, remove = 0;
  std::string before, after;
  if (root.Empty) {
    // <name/> becomes <name></name> so the Signature can stand inside it.
    at = root.StartTagEnd;
    remove = 2;
    before = ">";
    after = "</" + root.Name + ">";
  } else if (!earlier.At.empty()) {
    // The earlier signatures' filters keep every text node: the element alone goes in, after
    // the last signature among the document element's children, else before its end tag.
    at = earlier.AfterLastChild != std::string::npos ? earlier.AfterLastChild : root.EndTagBegin;
  } else {
    // On lines of their own before the end tag's line when only indentation precedes the end
    // tag there; otherwise directly before the end tag.
    size_t endTag = root.EndTagBegin;
    size_t lineStart = text.find_last_of("\r\n", endTag - 1);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    bool blank = lineStart > 0 && text.find_first_not_of(" \t", lineStart) >= endTag;
    at = blank ? lineStart : endTag;
    if (blank) {
      before = "  ";
      after = B.Eol;
    }
  }
  B.SignatureAt = at + before.size();
  text.replace(at, remove, before + after);
  TC14NOptions opts;
  opts.OnlyId = B.RootId;
  // Text was only changed where no signature stood before: their offsets still hold.
  opts.ExcludeAt = earlier.At;
  B.DataDigest = XAdESDigest(B.R.DigestMethod, CanonicalizeXml(text, opts));
}

// Detached: a verifier parses the referenced file and canonicalizes it (C14N 1.0, no comments);
// a file that is not XML is digested as it is.
void DigestDetachedData(TXAdESBuild& B, const std::string& FileBytes) {
  std::string canon;
  try {
    canon = CanonicalizeXml(DecodeXml(FileBytes).Text);
  } catch (const Exception&) {
    B.RawOctets = true;
    B.DataDigest = XAdESDigest(B.R.DigestMethod, FileBytes);
    return;
  }
  B.DataDigest = XAdESDigest(B.R.DigestMethod, canon);
}

// The data reference and its digest (rows 1 to 7).
void FillDataReference(TXAdESBuild& B) {
  const TXAdESRequest& R = B.R;
  const std::string& id = B.Id;
  TLines& t = B.T;
  // The Spanish layouts name the roles of the Facturae policy; the others keep "supplier" unless
  // another role is asked for.
  if (R.Role == TRole::xCustomer) {
    t.Set(rRole, B.Spanish ? "                <xades:ClaimedRole>receptor</xades:ClaimedRole>"
                           : "                <xades:ClaimedRole>customer</xades:ClaimedRole>");
  } else if (R.Role == TRole::xThirdParty) {
    t.Set(rRole, B.Spanish ? "                <xades:ClaimedRole>tercero</xades:ClaimedRole>"
                           : "                <xades:ClaimedRole>third party</xades:ClaimedRole>");
  }
  t.Set(rSignature,
        "  <ds:Signature xmlns:ds=\"" + std::string(xades::kDsig) + "\" Id=\"id-" + id + "\">");
  t.Set(rSignatureMethod,
        "      <ds:SignatureMethod Algorithm=\"" + SignatureMethodUri(R.SignatureMethod) + "\"/>");
  if (B.Detached) {
    // A path from the signature's folder, or a file: URI of an absolute path (RFC 8089).
    const bool absolute = !R.FileName.empty() && R.FileName[0] == '/';
    std::string uri =
        absolute ? "file://" + FileNameUri(R.FileName, true) : FileNameUri(R.FileName, true);
    t.Set(rDataReference, "      <ds:Reference Id=\"id-" + id + "-ref0\" URI=\"" + uri + "\">");
  } else if (B.Enveloping) {
    t.Set(rDataReference, "      <ds:Reference Id=\"r-id-1\" Type=\"" + std::string(xades::kDsig) +
                              "Object\" URI=\"#o-id-1\">");
    t.Set(rBase64Transform,
          "          <ds:Transform Algorithm=\"" + std::string(xades::kDsig) + "base64\"/>");
  } else if (!B.RootId.empty()) {
    t.Set(rDataReference,
          "      <ds:Reference Id=\"id-" + id + "-ref0\" URI=\"#" + B.RootId + "\">");
  } else {
    t.Set(rDataReference, "      <ds:Reference Id=\"id-" + id + "-ref0\" URI=\"\">");
  }
  t.Set(rDataDigestMethod,
        "        <ds:DigestMethod Algorithm=\"" + DigestMethodUri(R.DigestMethod) + "\"/>");
  t.Set(rDataDigest, "        <ds:DigestValue>" + B64(B.DataDigest) + "</ds:DigestValue>");
}

// KeyInfo's content (rows 8 to 11).
void FillKeyInfo(TXAdESBuild& B, const TXAdESCertValues& Cert) {
  TLines& t = B.T;
  if (B.Layout == TXAdESLayout::S1 && Cert.Modulus.empty()) {
    // S1 fixes rsa-sha1 and an RSAKeyValue.
    throw Exception(
        "The spanish layout signs with RSA only (its fixed lines name rsa-sha1), and the "
        "certificate's key is not an RSA key: the other layouts sign with EC keys too");
  }
  if (B.Detached) {
    t.Set(rKeyInfoExcC14n,
          "          <ds:Transform Algorithm=\"" + std::string(xades::kExcC14n) + "\"/>");
  }
  t.Set(rModulus, "          <ds:Modulus>" + B64(Cert.Modulus) + "</ds:Modulus>");
  t.Set(rExponent, "          <ds:Exponent>" + B64(Cert.Exponent) + "</ds:Exponent>");
  // XML Signature §4.4.4: one X509Certificate per certificate in the X509Data, the signer's
  // first, so that a verifier finds the path to its trusted root.
  std::string certs = "        <ds:X509Certificate>" + B64(Cert.Der) + "</ds:X509Certificate>";
  for (const std::string& der : B.R.ChainDer) {
    certs += B.Eol + "        <ds:X509Certificate>" + B64(der) + "</ds:X509Certificate>";
  }
  t.Set(rCertificate, std::move(certs));
}

// The signed properties (rows 14 to 27), and well-formed stand-ins for the lines completed last:
// they lie outside every element digested before them.
void FillSignedProperties(TXAdESBuild& B, const TXAdESCertValues& Cert) {
  const TXAdESRequest& R = B.R;
  const std::string& id = B.Id;
  TLines& t = B.T;
  t.Set(rSpReference, "      <ds:Reference Type=\"" + std::string(xades::kXadesSignedProperties) +
                          "\" URI=\"#xades-id-" + id + "\">");
  // SignedProperties lies inside the Signature, which an enveloped-signature transform removes
  // whole (XML Signature §6.6.4): the reference is canonicalized instead.
  t.Set(rSpEnvelopedTransform,
        "          <ds:Transform Algorithm=\"" + std::string(xades::kC14n) + "\"/>");
  t.Set(rSpC14n, "          <ds:Transform Algorithm=\"" + std::string(xades::kC14n) + "\"/>");
  t.Set(rQualifyingProperties, "      <xades:QualifyingProperties xmlns:xades=\"" +
                                   std::string(xades::kXades) + "\" Target=\"#id-" + id + "\">");
  t.Set(rSignedProperties, "        <xades:SignedProperties Id=\"xades-id-" + id + "\">");
  t.Set(rSigningTime, "            <xades:SigningTime>" + R.SigningTime + "</xades:SigningTime>");
  t.Set(rCertDigestMethod, "                  <ds:DigestMethod Algorithm=\"" +
                               DigestMethodUri(R.DigestMethod) + "\"/>");
  t.Set(rCertDigest, "                  <ds:DigestValue>" +
                         B64(XAdESDigest(R.DigestMethod, Cert.Der)) + "</ds:DigestValue>");
  t.Set(rIssuerName, "                  <ds:X509IssuerName>" + XmlEscapeText(Cert.IssuerName) +
                         "</ds:X509IssuerName>");
  t.Set(rSerial,
        "                  <ds:X509SerialNumber>" + Cert.SerialDecimal + "</ds:X509SerialNumber>");
  t.Set(rIssuerSerialV2, "                <xades:IssuerSerialV2>" + B64(Cert.IssuerSerialV2) +
                             "</xades:IssuerSerialV2>");
  const bool enveloping = B.Enveloping && !B.Spanish;
  t.Set(rDataObjectFormat,
        enveloping
            ? "            <xades:DataObjectFormat ObjectReference=\"#r-id-1\">"
            : "            <xades:DataObjectFormat ObjectReference=\"#id-" + id + "-ref0\">");
  if (R.Progress) {
    R.Progress(50);
  }
  // The policy's digest is the SHA-1 the Facturae policy publishes, whatever the signature's.
  t.Set(rPolicyDigestMethod, "                  <ds:DigestMethod Algorithm=\"" +
                                 DigestMethodUri(TDigestMethod::sha1) + "\"/>");
  t.Set(rPolicyDigest,
        "                  <ds:DigestValue>Ohixl6upD6av8N7pEvDABhEL6hM=</ds:DigestValue>");
  t.Set(rSpDigestMethod,
        "        <ds:DigestMethod Algorithm=\"" + DigestMethodUri(R.DigestMethod) + "\"/>");
  t.Set(rKeyInfoDigest, "        <ds:DigestValue></ds:DigestValue>");
  t.Set(rSpDigest, "        <ds:DigestValue></ds:DigestValue>");
  t.Set(rSignatureValue, "    <ds:SignatureValue Id=\"value-id-" + id + "\"></ds:SignatureValue>");
  if (B.KeyInfoId != "xmldsig-keyinfo") {
    for (std::string& line : t.Lines()) {
      for (const char* attr : {"Id=\"xmldsig-keyinfo\"", "URI=\"#xmldsig-keyinfo\""}) {
        if (size_t p = line.find(attr); p != std::string::npos) {
          line.insert(line.find("xmldsig-keyinfo", p) + 15, B.KeyInfoId.substr(15));
        }
      }
    }
  }
  t.Set(rTimeStamp, "                <xades:EncapsulatedTimeStamp Encoding=\"" +
                        std::string(xades::kXadesV122) + "DER\"></xades:EncapsulatedTimeStamp>");
}

// Lines that depend on the packaging rather than on a value: transforms that do not apply, the
// enveloping data object, the unsigned time-stamp properties of a time-stamped signature.
void ShapeForPackaging(TXAdESBuild& B, const std::string& FileBytes) {
  std::vector<std::string>& lines = B.T.Lines();
  const std::string xpathTransform = Expand(kTemplateB[8]);
  if (!B.Enveloped && B.T.Has(rXPathTransform)) {
    B.T.Set(rXPathTransform, "");
  }
  if (B.RawOctets) {
    // Octets that are not XML have no node-set to canonicalize: no transforms at all.
    for (size_t i : {size_t{7}, size_t{9}, size_t{10}}) {
      lines[i].clear();
    }
  }
  if (B.Layout == TXAdESLayout::S1) {
    // The data reference (URI="") digests the document that holds the Signature: like S3 it
    // drops the Signature and canonicalizes (XML Signature §4.3.3.2).
    lines[6] += B.Eol + "        <ds:Transforms>" + B.Eol + xpathTransform + B.Eol +
                "          <ds:Transform Algorithm=\"" + xades::kC14n + "\"/>" + B.Eol +
                "        </ds:Transforms>";
  }
  if (B.TimeStamped && B.Layout != TXAdESLayout::S4) {
    // XAdES B-T: the unsigned properties of the time-stamped layout, after SignedProperties.
    auto close = std::find(lines.begin(), lines.end(), "        </xades:SignedProperties>");
    std::vector<std::string> unsignedLines;
    for (const char* l : kS4Unsigned) {
      unsignedLines.push_back(Expand(l));
    }
    unsignedLines[4] += "</xades:EncapsulatedTimeStamp>";
    lines.insert(close + 1, unsignedLines.begin(), unsignedLines.end());
  }
  if (B.Enveloping) {
    std::string& close = lines[lines.size() - 2];
    close = "    <ds:Object xmlns:ds=\"" + std::string(xades::kDsig) + "\" Id=\"o-id-1\">" +
            B64(FileBytes) + "</ds:Object>" + B.Eol + close;
  }
}

// The Signature element as it will stand in the output: the template's lines 2 to the last but
// one, without the indentation of its first line and the line end of its last.
std::string SignatureElement(const TXAdESBuild& B) {
  const std::vector<std::string>& lines = B.T.Lines();
  std::string s = Join(lines, 2, lines.size() - 1, B.Eol);
  return s.substr(2, s.size() - 2 - B.Eol.size());
}

// The canonical form of the element with Id OnlyId inside the Signature, as it stands: within
// the document element, whose namespaces are in scope and whose xml:* attributes the apex of
// the subset inherits.
std::string CanonicalPart(const TXAdESBuild& B, const std::string& OnlyId, bool Exclusive) {
  TC14NOptions opts;
  opts.OnlyId = OnlyId;
  opts.Exclusive = Exclusive;
  opts.Context = B.RootNs;
  if (!Exclusive) {
    opts.ContextXmlAttributes = B.RootXml;
  }
  return CanonicalizeXml(SignatureElement(B), opts);
}

// The references to parts of the Signature: KeyInfo (rows 12, 13), canonicalized as its
// reference's transform says, then SignedProperties (rows 28, 29).
void DigestSignatureParts(TXAdESBuild& B) {
  const TXAdESRequest& R = B.R;
  if (B.T.Has(rKeyInfoDigest)) {
    B.T.Set(rKeyInfoDigestMethod, "        <ds:DigestMethod Algorithm=\"" +
                                      DigestMethodUri(R.KeyInfoDigestMethod) + "\"/>");
    std::string canon = CanonicalPart(B, B.KeyInfoId, B.Detached);
    B.T.Set(rKeyInfoDigest, "        <ds:DigestValue>" +
                                B64(XAdESDigest(R.KeyInfoDigestMethod, canon)) +
                                "</ds:DigestValue>");
  }
  std::string canon = CanonicalPart(B, "xades-id-" + B.Id, false);
  B.T.Set(rSpDigest, "        <ds:DigestValue>" + B64(XAdESDigest(R.DigestMethod, canon)) +
                         "</ds:DigestValue>");
}

// SignedInfo canonicalized (C14N 1.0) where it stands, signed; the SignatureValue line.
void SignSignedInfo(TXAdESBuild& B) {
  std::vector<TXmlNamespace> context = B.RootNs;
  // Inside the Signature, which declares the ds prefix.
  auto ds = std::find_if(context.begin(), context.end(),
                         [](const TXmlNamespace& N) { return N.Prefix == "ds"; });
  if (ds != context.end()) {
    ds->Uri = xades::kDsig;
  } else {
    context.push_back({"ds", xades::kDsig});
  }
  B.Result.CanonicalSignedInfo = CanonicalSignedInfo(SignatureElement(B), context, B.RootXml);
  if (!B.R.Sign) {
    throw Exception("No signing key");
  }
  B.T.Set(rSignatureValue, "    <ds:SignatureValue Id=\"value-id-" + B.Id + "\">" +
                               B64(B.R.Sign(B.Result.CanonicalSignedInfo)) +
                               "</ds:SignatureValue>");
}

// CertificateValues and RevocationValues (ETSI TS 101 903 §7.6.1, §7.6.2), each value Base64 of
// its DER, at Pad; nothing for what is empty.
std::vector<std::string> ValuesLines(const TValidationValues& Data, const std::string& Pad) {
  std::vector<std::string> add;
  if (!Data.Certificates.empty()) {
    add.push_back(Pad + "<xades:CertificateValues>");
    for (const std::string& der : Data.Certificates) {
      add.push_back(Pad + "  <xades:EncapsulatedX509Certificate>" + B64(der) +
                    "</xades:EncapsulatedX509Certificate>");
    }
    add.push_back(Pad + "</xades:CertificateValues>");
  }
  if (!Data.Crls.empty() || !Data.OcspResponses.empty()) {
    add.push_back(Pad + "<xades:RevocationValues>");
    if (!Data.Crls.empty()) {
      add.push_back(Pad + "  <xades:CRLValues>");
      for (const std::string& der : Data.Crls) {
        add.push_back(Pad + "    <xades:EncapsulatedCRLValue>" + B64(der) +
                      "</xades:EncapsulatedCRLValue>");
      }
      add.push_back(Pad + "  </xades:CRLValues>");
    }
    if (!Data.OcspResponses.empty()) {
      add.push_back(Pad + "  <xades:OCSPValues>");
      for (const std::string& der : Data.OcspResponses) {
        add.push_back(Pad + "    <xades:EncapsulatedOCSPValue>" + B64(der) +
                      "</xades:EncapsulatedOCSPValue>");
      }
      add.push_back(Pad + "  </xades:OCSPValues>");
    }
    add.push_back(Pad + "</xades:RevocationValues>");
  }
  return add;
}

// XAdES B-LT after the SignatureTimeStamp: first the authority's values in
// xades141:TimeStampValidationData, right after the time-stamp they validate (ETSI EN 319 132-1
// §5.5.1), then the signer's path's in CertificateValues and RevocationValues (§5.5.2, §5.5.3).
void AddValidationData(TXAdESBuild& B, const TLongTermData& Data) {
  std::vector<std::string>& lines = B.T.Lines();
  auto after = std::find_if(lines.begin(), lines.end(), [](const std::string& L) {
    return L.find("</xades:SignatureTimeStamp>") != std::string::npos;
  });
  if (after == lines.end()) {
    throw Exception("Invalid signature value node");
  }
  const std::string pad = "            ";
  std::vector<std::string> add;
  std::vector<std::string> authority = ValuesLines(Data.Authority, pad + "  ");
  if (!authority.empty()) {
    add.push_back(pad + "<xades141:TimeStampValidationData xmlns:xades141=\"" +
                  std::string(xades::kXadesV141) + "\">");
    add.insert(add.end(), authority.begin(), authority.end());
    add.push_back(pad + "</xades141:TimeStampValidationData>");
  }
  std::vector<std::string> signer = ValuesLines(Data, pad);
  add.insert(add.end(), signer.begin(), signer.end());
  lines.insert(after + 1, add.begin(), add.end());
}

// XAdES SignatureTimeStamp (ETSI TS 101 903 §7.3): the imprint is over the SignatureValue
// element canonicalized by the time-stamp's CanonicalizationMethod (exclusive C14N).
void TimeStampSignature(TXAdESBuild& B) {
  std::vector<std::string>& lines = B.T.Lines();
  auto stampLine = std::find_if(lines.begin(), lines.end(), [](const std::string& L) {
    return L.find("<xades:EncapsulatedTimeStamp") != std::string::npos;
  });
  if (B.T.Get(rSignatureValue).find("<ds:SignatureValue") == std::string::npos ||
      stampLine == lines.end()) {
    throw Exception("Invalid signature value node");
  }
  std::string imprint =
      TDigest::Hash(TDigestAlg::SHA512, CanonicalPart(B, "value-id-" + B.Id, true));
  if (!B.R.TimeStamp) {
    throw Exception("No time-stamping authority");
  }
  const std::string token = B.R.TimeStamp(imprint);
  *stampLine = "                <xades:EncapsulatedTimeStamp Encoding=\"" +
               std::string(xades::kXadesV122) + "DER\">" + token + "</xades:EncapsulatedTimeStamp>";
  if (B.R.LongTermData) {
    AddValidationData(B, B.R.LongTermData(TConvert::Base64ToChar(token)));
  }
}

// The output. Enveloped: the document's own octets with the Signature spliced in, in the
// document's encoding; otherwise the whole layout, UTF-8 with a byte-order mark.
void AssembleOutput(TXAdESBuild& B) {
  std::string& out = B.Result.Output;
  if (!B.Enveloped) {
    out = "\xEF\xBB\xBF" + Join(B.T.Lines(), 0, B.T.Lines().size(), B.Eol);
    return;
  }
  const TXmlSource& doc = B.Doc;
  std::string_view text = doc.Text;
  std::string signature = SignatureElement(B);
  out.reserve(doc.Text.size() * (doc.Charset == TXmlCharset::utf8 ? 1 : 2) + signature.size() * 2);
  if (doc.BomSize != 0) {
    AppendXmlText(out, "\xEF\xBB\xBF", doc.Charset);
  }
  AppendXmlText(out, text.substr(0, B.SignatureAt), doc.Charset);
  AppendXmlText(out, signature, doc.Charset);
  AppendXmlText(out, text.substr(B.SignatureAt), doc.Charset);
}

}  // namespace

std::string CanonicalSignedInfo(std::string_view Signature,
                                const std::vector<TXmlNamespace>& Context,
                                const std::vector<std::pair<std::string, std::string>>& XmlAttrs) {
  const std::string siOpen = "<ds:SignedInfo>", siClose = "</ds:SignedInfo>";
  size_t begin = Signature.find(siOpen), end = Signature.find(siClose);
  if (begin == std::string_view::npos || end == std::string_view::npos) {
    throw Exception("Invalid signature value node");
  }
  TC14NOptions opts;
  opts.Context = Context;
  opts.ContextXmlAttributes = XmlAttrs;
  return CanonicalizeXml(Signature.substr(begin, end + siClose.size() - begin), opts);
}

TXAdESResult BuildXAdES(std::string FileBytes, const TXAdESRequest& Request) {
  if (FileBytes.empty()) {
    throw EPalvex(kEmptyFileMessage);
  }
  TXAdESBuild b(Request);
  CheckRequest(b);
  auto progress = [&Request](int P) {
    if (Request.Progress) {
      Request.Progress(P);
    }
  };
  if (b.Enveloped) {
    // The document's octets become its text: an enveloped signature holds one copy.
    DigestEnvelopedDocument(b, std::move(FileBytes));
  } else if (b.Detached) {
    DigestDetachedData(b, FileBytes);
  } else {
    // The base64 transform hands the verifier the file's octets.
    b.DataDigest = XAdESDigest(Request.DigestMethod, FileBytes);
  }
  FillDataReference(b);
  progress(20);
  TXAdESCertValues cert = ReadXAdESCertValues(Request.CertDer);
  FillKeyInfo(b, cert);
  progress(40);
  FillSignedProperties(b, cert);
  ShapeForPackaging(b, FileBytes);
  DigestSignatureParts(b);
  SignSignedInfo(b);
  progress(60);
  if (b.TimeStamped) {
    TimeStampSignature(b);
  }
  AssembleOutput(b);
  return std::move(b.Result);
}

}  // namespace kelm
