// kelm-xades-sign KEY CERT IN OUT: an enveloped basic XML signature of IN written to OUT, signed
// with the RSA key file KEY (PKCS#1 v1.5, SHA-256) for the DER certificate CERT. The driver of
// scripts/bench-xades.sh.
#include <cstdio>
#include <exception>

#include <fstream>
#include <iterator>
#include "ades/XAdESTemplate.h"
#include "xml/XmlCanon.h"
#include "core/AtomicFile.h"
#include "primitives/MiscObj.h"
#include "primitives/RandomCore.h"
#include "pubkey/RSAObj.h"

int main(int argc, char** argv) {
  using namespace kelm;
  if (argc != 5) {
    std::fprintf(stderr, "usage: kelm-xades-sign KEY CERT.der IN OUT\n");
    return 2;
  }
  try {
    std::ifstream certFile(argv[2], std::ios::binary);
    std::string cert((std::istreambuf_iterator<char>(certFile)), std::istreambuf_iterator<char>());
    TRSAEncSign rsa;
    rsa.FromPrivateKeyFile(argv[1]);
    rsa.SetsignType(TRSASignType::spkcs1_5);
    rsa.SethashFunction(TRSAhashfunction::sha256);
    rsa.SetinputFormat(TConvertType::raw);
    rsa.SetoutputFormat(TConvertType::raw);
    TXAdESRequest r;
    r.Template = TTemplate::xBasic;
    r.Packaging = TPackaging::enveloped;
    r.SignatureMethod = TSignatureMethod::rsasha256;
    r.Id = TConvert::ToHexString(TRandomCore::GetRandomString(16));
    r.SigningTime = XAdESSigningTimeNow();
    r.CertDer = cert;
    r.Sign = [&rsa](const std::string& Data) { return rsa.Sign(Data); };
    AtomicWriteFile(argv[4], BuildXAdES(TAdES::ReadFileBytes(argv[3]), r).Output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
