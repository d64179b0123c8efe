// TX509Certificate: certificates issued for requests (PKCS#10) under this certificate's key.
#include "x509/X509Obj.h"

#include <ctime>
#include <vector>

#include "core/AtomicFile.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "x509/X509CSR.h"
#include "x509/X509Detail.h"

namespace kelm {

using x509_detail::HexToBytes;

namespace {

// What an end-entity certificate takes from a request (RFC 2985 §5.4.2 leaves the choice to the
// CA): the names (subjectAltName) and what the key is for (keyUsage, extendedKeyUsage). The CA
// decides the rest: the key identifiers, and basicConstraints, which always says end entity. A
// request that asks to be a certificate authority (cA TRUE, or the key usages keyCertSign and
// cRLSign) is refused: a request must never make itself a CA.
bool CopiedFromRequest(const std::string& Extension) {
  TDerReader r(Extension);
  TDerReader e = r.Enter(der::kSequence, "Extension");
  const std::string oid = e.ReadOid("extnID");
  TDerElement critical;
  e.Optional(der::kBoolean, critical);
  const std::string octets(e.ReadOctetString("extnValue"));
  TDerReader value(octets);
  auto refuse = [](const std::string& What) {
    throw EPalvex("The certificate request asks for a certificate authority's certificate (" +
                  What + "); only end-entity certificates are issued");
  };
  if (oid == oid::kBasicConstraints) {
    TDerReader bc = value.Enter(der::kSequence, "BasicConstraints");
    TDerElement ca;
    if (bc.Optional(der::kBoolean, ca) && ca.Contents.size() == 1 && ca.Contents[0] != 0) {
      refuse("basicConstraints CA:TRUE");
    }
    return false;
  }
  if (oid == oid::kKeyUsage) {
    const std::string_view bits = value.Expect(der::kBitString, "KeyUsage").Contents;
    // X.509 KeyUsage bits 5 keyCertSign and 6 cRLSign, counted from the first octet's top bit.
    if (bits.size() >= 2 && (static_cast<uint8_t>(bits[1]) & 0x06) != 0) {
      refuse("key usage keyCertSign or cRLSign");
    }
    return true;
  }
  return oid == oid::kSubjectAltName || oid == oid::kExtKeyUsage;
}

// A request given as text: the body of its PEM, or the text itself (Base64, hexadecimal, DER).
std::string RequestBody(const std::string& Text) {
  const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----";
  const std::string end = "-----END CERTIFICATE REQUEST-----";
  const size_t b = Text.find(begin);
  if (b == std::string::npos) {
    return Text;
  }
  const size_t e = Text.find(end, b);
  std::string body;
  for (size_t i = b + begin.size(); i < (e == std::string::npos ? Text.size() : e); i++) {
    if (Text[i] != '\r' && Text[i] != '\n' && Text[i] != ' ' && Text[i] != '\t') {
      body += Text[i];
    }
  }
  return body;
}

}  // namespace

void TX509Certificate::DecodeIssuer() {
  const bool ecKey = !FEcc->PrivateKey().empty();
  const TECCType keyCurve = FEcc->ECCType();
  Decode();
  if (ecKey) {
    FEcc->SetECCType(keyCurve);
  }
  if (FRsa->privateExponent().empty() && FEcc->PrivateKey().empty()) {
    throw EPalvex("TX509Certificate.SignCSR: the private key is missing");
  }
  if (!PrivateKeyMatchesCertificate()) {
    throw EPalvex("The private key does not match the certificate");
  }
}

std::string TX509Certificate::IssueCertificate(TX509CSR& Request) {
  const TX509Certificate& r = Request;
  using A = TSignAlgo;
  const A ra = r.FsignatureAlgorithm;
  if (ra != A::sa_sha256rsa && ra != A::sa_sha384rsa && ra != A::sa_sha512rsa &&
      ra != A::sa_rsapss && ra != A::sa_sha256ec && ra != A::sa_sha384ec && ra != A::sa_sha512ec) {
    throw EPalvex("TX509Certificate.SignCSR: Unsupported signature function");
  }
  const TX509HashFunction rh = r.FhashFunction;
  if (rh != TX509HashFunction::sha256 && rh != TX509HashFunction::sha384 &&
      rh != TX509HashFunction::sha512) {
    throw EPalvex("TX509Certificate.SignCSR: Unsupported hash function");
  }
  // The certificate's signature is the issuer's: its key decides the algorithm, the request the
  // hash (and PSS) for an RSA issuer; ECDSA goes with its curve's hash (RFC 5480 §4).
  TSignFamily family = TSignFamily::ecdsa;
  TX509HashFunction hash = rh;
  int32_t salt = 0;
  if (FKeyIsEc) {
    hash = FECCType == TECCType::p256   ? TX509HashFunction::sha256
           : FECCType == TECCType::p384 ? TX509HashFunction::sha384
                                        : TX509HashFunction::sha512;
  } else if (ra == A::sa_rsapss) {
    family = TSignFamily::rsaPss;
    salt = PssSaltLength(r.FPSSParam.SaltLen);
  } else {
    family = TSignFamily::rsaPkcs1;
  }
  const std::string algorithm = SignatureAlgorithmIdentifier(family, hash, salt);
  const std::string spki = r.FKeyIsEc ? EcPublicKeyInfo(r.FECCType, r.FPublicKey)
                                      : RsaPublicKeyInfo(r.FPublicKeyModulus, r.FExponent);
  // RFC 5280 §4.2.1.1: the issuer's subject key identifier, or the one method 1 gives its key.
  const std::string issuerKeyId = FExt.SubjectKeyIdentifier.empty()
                                      ? KeyIdentifier(FSpkiDer)
                                      : HexToBytes(FExt.SubjectKeyIdentifier);
  std::vector<std::string> requested;
  for (const std::string& e : Request.RequestedExtensions()) {
    if (CopiedFromRequest(e)) {
      requested.push_back(e);
    }
  }
  TDerBuilder tbs;
  tbs.Sequence([&](TDerBuilder& t) {
    t.Nest(der::Context(0, true), [](TDerBuilder& v) { v.AddSmallInt(2); });
    t.AddUnsigned(NewSerialNumber());
    t.AddRaw(algorithm).AddRaw(FSubjectNameDer);
    t.AddRaw(BuildValidity(std::time(nullptr), FValidityDays));
    t.AddRaw(Request.Parameters().SubjectName).AddRaw(spki);
    t.Nest(der::Context(3, true), [&](TDerBuilder& a3) {
      a3.Sequence([&](TDerBuilder& exts) {
        TDerBuilder aki;
        aki.Sequence([&](TDerBuilder& k) { k.Add(der::Context(0, false), issuerKeyId); });
        exts.AddRaw(BuildExtension(oid::kAuthorityKeyIdentifier, false, aki.Bytes()));
        for (const std::string& e : requested) {
          exts.AddRaw(e);
        }
        TDerBuilder ski;
        ski.AddOctetString(KeyIdentifier(spki));
        exts.AddRaw(BuildExtension(oid::kSubjectKeyIdentifier, false, ski.Bytes()));
        // An end entity: cA FALSE is the DEFAULT, so the SEQUENCE is empty.
        exts.AddRaw(BuildExtension(oid::kBasicConstraints, true, std::string("\x30\x00", 2)));
      });
    });
  });
  const std::string signature = FKeyIsEc ? EcdsaSignature(*FEcc, tbs.Bytes())
                                         : RsaSignature(*FRsa, family, hash, salt, tbs.Bytes());
  return SignedStructure(tbs.Bytes(), algorithm, signature);
}

void TX509Certificate::SignCSR(const std::string& CSRFilePath, const std::string& outputFilePath) {
  DecodeIssuer();
  TX509CSR request;
  request.SetCsrFilePath(CSRFilePath);
  request.Decode();
  AtomicWriteFile(outputFilePath, ToPem("CERTIFICATE", IssueCertificate(request)),
                  TFileAccess::Shared, FReplace);
}

std::string TX509Certificate::SignCSR(const std::string& CSR) {
  DecodeIssuer();
  TX509CSR request;
  request.SetCsrStr(RequestBody(CSR));
  request.Decode();
  return ToPem("CERTIFICATE", IssueCertificate(request));
}

}  // namespace kelm
