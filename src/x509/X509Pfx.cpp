// TX509Certificate: certificates and keys read from and written to PKCS#12 files (RFC 7292).
#include "x509/X509Obj.h"

#include <filesystem>

#include "asn1/Asn1Core.h"
#include "asn1/PfxWriter.h"
#include "core/AtomicFile.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/Secret.h"
#include "core/errorlist.h"
#include "x509/X509Detail.h"

namespace kelm {

using x509_detail::RsaKey;

void TX509Certificate::DecodeCertAndKeyFromPFX(const std::string& PFXfilePath,
                                               const std::string& Password) {
  DecodeCertFromPFX(PFXfilePath, Password);
}

void TX509Certificate::DecodeCertFromPFX(const std::string& PFXfilePath,
                                         const std::string& Password) {
  std::string bytes;
  if (!ReadWholeFile(PFXfilePath, bytes)) {
    throw EPalvex("Incorrect PFX / pkcs#12 / p12 file path");
  }
  TASN1 asn;
  TPFXData pfx;
  const TSecret savedPassword = FPassword;
  const bool savedCheck = FCheckSignature;
  try {
    asn.DecodePFX(bytes, Password, pfx);
    FPfx.EncryptionAlgorithm = pfx.EncryptionAlgorithm;
    FPfx.EncryptionIV = pfx.EncryptionIV;
    FPfx.Kdf = pfx.Kdf;
    FPfx.KdfSalt = pfx.KdfSalt;
    FPfx.KdfIterations = pfx.KdfIterations;
    FPfx.KdfOutputSize = pfx.KdfOutputSize;
    FPfx.HmacAlgorithm = pfx.HmacAlgorithm;
    FPfx.HmacSalt = pfx.HmacSalt;
    FPfx.HmacValue = pfx.HmacValue;
    FPfx.HmacIterations = pfx.HmacIterations;
    FPfx.LocalKeyId = pfx.LocalKeyId;
    FPfx.FriendlyName = pfx.FriendlyName;
    FPfx.Version = pfx.Version;
    FPfx.Certificates = pfx.Certificates;
    if (pfx.CertificateDer.empty()) {
      throw EPalvex("Issue parsing certificate: no certificate in the PFX file");
    }
    if (pfx.KeyStr.empty()) {
      throw EPalvex("The PKCS#12 file " + PFXfilePath + " holds no private key");
    }
    // The signer only needs the certificate's fields; checking its signature would fetch the
    // issuer over the network while loading a local file.
    FCheckSignature = false;
    SetCrtRaw(pfx.CertificateDer);
    SetInputFormat(TConvertType::raw);
    Decode();
    FCheckSignature = savedCheck;
    // The key text is already decrypted: no password may be applied to it again.
    FPassword.Wipe();
    RSAExtractPrivateKey(pfx.KeyStr);
    FPassword = savedPassword;
  } catch (...) {
    FCheckSignature = savedCheck;
    FPassword = savedPassword;
    pfx.Wipe();
    SecureWipe(bytes.data(), bytes.size());
    throw;
  }
  pfx.Wipe();
  SecureWipe(bytes.data(), bytes.size());
}

void TX509Certificate::ExportToPFX(const std::string& PFXfilePath, const std::string& Password,
                                   const std::string& PathToOpenSSL) {
  std::error_code ec;
  if (FKeyFilePath.empty() || !std::filesystem::exists(FKeyFilePath, ec)) {
    throw EPalvex("The private key file does not exist");
  }
  if (FCrtFilePath.empty() || !std::filesystem::exists(FCrtFilePath, ec)) {
    throw EPalvex("The certificate file does not exist");
  }
  // The files are read afresh by a second object, so that this one keeps its state.
  TX509Certificate source(TComponentForm{});
  source.SetPassword(FPassword);
  source.SetKeyFilePath(FKeyFilePath);
  source.SetCrtFilePath(FCrtFilePath);
  source.Decode();
  if (!source.PrivateKeyMatchesCertificate()) {
    throw EPalvex("The private key does not match the certificate");
  }
  std::string info;
  if (source.FKeyIsEc) {
    info = EcPrivateKeyInfo(source.FEcc->ECCType(), source.FEcc->PrivateKey(),
                            source.FEcc->GeneratePublicKey());
  } else {
    const TRSAEncSign& r = *source.FRsa;
    TRSAPrivateKey k = RsaKey(r.modulus(), r.publicExponent(), r.privateExponent(), r.Prime1(),
                              r.Prime2(), r.Exponent1(), r.Exponent2(), r.Coefficient());
    info = RsaPrivateKeyInfo(k);
    k.Wipe();
  }
  try {
    const std::string pfx = BuildPfx(info, source.CrtRaw(), Password);
    // The file holds the private key: its owner's alone, as a key file.
    AtomicWriteFile(PFXfilePath, pfx, TFileAccess::OwnerOnly);
  } catch (...) {
    SecureWipe(info);
    throw;
  }
  SecureWipe(info);
}

}  // namespace kelm
