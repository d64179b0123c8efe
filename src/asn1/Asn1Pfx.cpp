// TASN1::DecodePFX: the contents of a PKCS#12 file (RFC 7292 §4.1, §4.2), its bags and the keys
// and certificates they hold.
#include "asn1/Asn1Core.h"

#include "asn1/Asn1Detail.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/DESCore.h"
#include "primitives/MiscObj.h"
#include "primitives/PBKDF2.h"
#include "primitives/RC2Core.h"

namespace kelm {

using asn1_detail::CheckPfxMac;
using asn1_detail::DecodeKeyText;
using asn1_detail::EnterWhole;
using asn1_detail::ExpectTag;
using asn1_detail::LegacyCbcDecrypt;
using asn1_detail::NameFailures;
using asn1_detail::OctetHex;
using asn1_detail::ParsePfxHeader;
using asn1_detail::TPfxParts;
using asn1_detail::TWipeOnExit;

void TASN1::ProcessCRLBag(const std::string& BagData) {
  throw Exception("CRL Bag decoding in not implemented in " + Version());
}

void TASN1::ProcessSecretBag(const std::string& BagData) {
  throw Exception("Secret Bag decoding in not implemented in " + Version());
}

void TASN1::ProcessSafeContentBag(const std::string& BagData) {
  throw Exception("Safe Content Bag decoding in not implemented in " + Version());
}

// BagBlock is the content of a SafeBag's bagValue, that is, the CertBag SEQUENCE itself.
void TASN1::ProcessBag(const std::string& BagBlock) {
  NameFailures("ProcessBag", [&] {
    // CertBag ::= SEQUENCE { certId OID, certValue [0] EXPLICIT OCTET STRING } (RFC 7292 §4.2.3)
    TDerReader top(BagBlock);
    if (!top.PeekIs(der::kSequence)) {
      throw EPalvex("Unexpected ASN.1 tag in ProcessBag [01]");
    }
    TDerReader bag = top.Enter(der::kSequence);
    if (!bag.PeekIs(der::kOid)) {
      // A CertBag whose first element is not an OID is skipped silently, and nothing is stored.
      return;
    }
    const std::string oid = bag.ReadOid();
    if (oid != oid::kX509Certificate) {
      throw EPalvex("Bag OID not supported in ProcessBag [03] " + oid);
    }
    if (!bag.PeekIs(der::Context(0, true)) && !bag.PeekIs(der::kSequence)) {
      throw EPalvex("Unexpected ASN.1 tag in ProcessBag [02]");
    }
    // certValue is an explicit wrapper, either [0] or a SEQUENCE, whose content must be a single
    // OCTET STRING holding the certificate's DER.
    TDerReader value(bag.Next().Contents);
    const std::string cert(ExpectTag(value, der::kOctetString).Contents);
    TX509Data data;
    // Without a decoder, data keeps only CrtStr. Every call replaces FXDataSet, so it describes
    // the last certificate processed.
    if (FCertificateDecoder) {
      FCertificateDecoder(cert, data);
    }
    data.CrtStr = UpperHex(cert);
    FXDataSet = std::move(data);
    FBagCertificates.push_back(cert);
  });
}

void TASN1::ParsePkiMessage(const std::string& PkiMessage) {
  std::string der;
  TWipeOnExit wipeDer(der);
  // The wipe guard clears der on every exit, including the throw below.
  if (!DecodeKeyText(PkiMessage, der)) {
    throw EPalvex("ExtractPkiMessage: Incorrect ASN.1 sequence size [01]");
  }
  NameFailures("ExtractPkiMessage", [&] {
    // SafeContents ::= SEQUENCE OF SafeBag; SafeBag ::= SEQUENCE { bagId, [0] bagValue,
    // bagAttributes SET OF PKCS12Attribute OPTIONAL } (RFC 7292 §4.2).
    TDerReader safeContents =
        EnterWhole(der, "ExtractPkiMessage: Incorrect ASN.1 sequence size [01]");
    if (!safeContents.PeekIs(der::kSequence)) {
      throw EPalvex("ExtractPkiMessage: Unexpected ASN.1 tag [02]");
    }
    TDerReader bag = safeContents.Enter(der::kSequence);
    if (!bag.PeekIs(der::kOid)) {
      throw EPalvex("ExtractPkiMessage: Unexpected ASN.1 tag [02]");
    }
    const std::string bagId = bag.ReadOid();
    if (!bag.PeekIs(der::Context(0, true)) && !bag.PeekIs(der::kSequence)) {
      throw EPalvex("ExtractPkiMessage: Unexpected ASN.1 tag [02]");
    }
    const std::string bagValue(bag.Next().Contents);
    // Only the first SafeBag goes through this dispatch. The CRL, secret and nested-SafeContents
    // handlers all throw, so in practice only a certificate bag gets through.
    if (bagId == oid::kCertBag) {
      ProcessBag(bagValue);
    } else if (bagId == oid::kCrlBag) {
      ProcessCRLBag(bagValue);
    } else if (bagId == oid::kSecretBag) {
      ProcessSecretBag(bagValue);
    } else if (bagId == oid::kSafeContentsBag) {
      ProcessSafeContentBag(bagValue);
    } else {
      throw EPalvex("Bag OID not supported [03] " + bagId);
    }
    // bagAttributes are OPTIONAL (RFC 7292 §4.2): a certificate bag without them is read on.
    TDerElement attributeSet;
    // When no SET is present, attributeSet stays empty and the loop below does not run.
    bag.Optional(der::kSet, attributeSet);
    TDerReader attributes(attributeSet.Contents);
    auto unknown = [](const TDerReader& R) {
      // The message names the tag of the first unread value, or nothing when the set is empty.
      throw EPalvex("ExtractPkiMessage: Unknown OID [05] - " +
                    (R.Empty() ? std::string() : std::to_string(R.PeekTag())));
    };
    // Attributes of the first bag: friendlyName and localKeyId are read and dropped.
    while (!attributes.Empty()) {
      TDerReader attribute = attributes.Enter(der::kSequence, "PKCS12Attribute");
      const std::string oid = attribute.ReadOid("attribute type");
      if (!attribute.PeekIs(der::kSet) && !attribute.PeekIs(der::Context(0, true))) {
        throw Exception("ExtractPkiMessage: Unexpected ASN1 tag [04]");
      }
      TDerReader values(attribute.Next().Contents);
      if (oid == oid::kFriendlyName) {
        // Expect consumes and checks the value's tag. Its content is not kept.
        values.Expect(der::kBmpString, "friendlyName");
      } else if (oid == oid::kLocalKeyId) {
        values.Expect(der::kOctetString, "localKeyId");
      } else {
        unknown(values);
      }
    }
    // Further certificate bags (the issuers a file carries with its signer's certificate) are
    // decoded and kept in BagCertificates.
    while (!safeContents.Empty()) {
      TDerReader next = safeContents.Enter(der::kSequence, "SafeBag");
      const std::string oid = next.ReadOid("bagId");
      if (!next.PeekIs(der::kSet) && !next.PeekIs(der::Context(0, true))) {
        throw Exception("ExtractPkiMessage: Unexpected ASN1 tag [04]");
      }
      TDerReader value(next.Next().Contents);
      if (oid != oid::kCertBag) {
        unknown(value);
      }
      TDerReader certBag = value.Enter(der::kSequence, "CertBag");
      const std::string certId = certBag.ReadOid("certId");
      if (certId != oid::kX509Certificate) {
        throw Exception("ExtractPkiMessage: Unsupported OID (" + certId +
                        (certId == oid::kSdsiCertificate ? " SDSI certificate" : "") + ")");
      }
      TDerReader certValue = certBag.Enter(der::Context(0, true), "certValue");
      const std::string cert = certValue.ReadOctetString("certificate");
      // The decoder is run for its checks only. Its output is thrown away, so FXDataSet still
      // describes the first certificate.
      if (FCertificateDecoder) {
        TX509Data discarded;
        FCertificateDecoder(cert, discarded);
      }
      FBagCertificates.push_back(cert);
    }
  });
}

namespace {

// The password-based schemes of RFC 7292 appendix C that older tools still write (Windows exports,
// OpenSSL before 3.0 and its -legacy option): SHA-1 derives the key and the IV from the password
// (appendix B.2) for triple DES or RC2 in CBC mode. They are read, never written.
enum class TPfxCipher { aes, tdes, rc2 };
struct TLegacyPbe {
  const char* Oid;
  TPfxCipher Cipher;
  size_t KeyBytes;
  int EffectiveBits;  // RC2 only
};
constexpr TLegacyPbe kLegacyPbes[] = {
    {"1.2.840.113549.1.12.1.3", TPfxCipher::tdes, 24, 0},   // pbeWithSHAAnd3-KeyTripleDES-CBC
    {"1.2.840.113549.1.12.1.4", TPfxCipher::tdes, 16, 0},   // pbeWithSHAAnd2-KeyTripleDES-CBC
    {"1.2.840.113549.1.12.1.5", TPfxCipher::rc2, 16, 128},  // pbeWithSHAAnd128BitRC2-CBC
    {"1.2.840.113549.1.12.1.6", TPfxCipher::rc2, 5, 40},    // pbeWithSHAAnd40BitRC2-CBC
};
// RFC 7292 B.2: the identifier octets of the derived key and IV.
constexpr uint8_t kPfxKeyId = 1, kPfxIvId = 2;

// Builds the error text for an unsupported OID. It names one of the six RFC 7292 PBE schemes when
// the OID is the PKCS#12 PBE prefix followed by a single digit from 1 to 6. For example, a final
// digit of 3 gives index 2, which is the three-key triple-DES name. Anything else is reported as
// Unknown.
std::string UnsupportedPfxOid(const std::string& Oid) {
  static const char* const kLegacy[] = {
      "pbeWithSHAAnd128BitRC4",          "pbeWithSHAAnd40BitRC4",
      "pbeWithSHAAnd3-KeyTripleDES-CBC", "pbeWithSHAAnd2-KeyTripleDES-CBC",
      "pbeWithSHAAnd128BitRC2-CBC",      "pbeWithSHAAnd40BitRC2-CBC"};
  const std::string prefix = "1.2.840.113549.1.12.1.";
  std::string name = "Unknown";
  if (Oid.size() == prefix.size() + 1 && Oid.compare(0, prefix.size(), prefix) == 0 &&
      Oid.back() >= '1' && Oid.back() <= '6') {
    name = kLegacy[Oid.back() - '1'];
  }
  return "Error: unsupported OID (PFX) [10] = " + Oid + " (" + name + ")";
}

// The PKCS#12 walk (RFC 7292 §4.1, §4.2) over the AuthenticatedSafe, keeping what it meets in
// Pfx. Later elements overwrite earlier ones.
class TPfxWalker {
 public:
  TPfxWalker(TASN1& A, TPFXData& Pfx) : FA(A), FPfx(Pfx) {}

  // ContentInfo of the authSafe: id-data, [0] { OCTET STRING { AuthenticatedSafe } }.
  void AuthSafe(std::string_view Contents) {
    if (Contents.empty()) {
      throw EPalvex("Error: authenticated safe invalid in certificate [00]");
    }
    // The authSafe must be an id-data ContentInfo whose [0] content is an OCTET STRING wrapping
    // the AuthenticatedSafe SEQUENCE. Each level also accepts the alternative tag passed to
    // EnterOneOf.
    TDerReader r(Contents, true);
    ExpectOid(r, "01", "02", [](const std::string& Oid) { return Oid == oid::kIdData; });
    TDerReader wrapped = EnterOneOf(r, der::Context(0, true), der::kSequence, "03");
    TDerReader octets = EnterOneOf(wrapped, der::kOctetString, der::kOctetString, "04");
    TDerReader safes = EnterOneOf(octets, der::kSequence, der::Context(0, true), "05");
    // AuthenticatedSafe ::= SEQUENCE OF ContentInfo
    while (safes.PeekIs(der::kSequence)) {
      GeneralSequence(safes.Next().Contents);
    }
  }

 private:
  // The error carries the hex of what remains in the reader, to show where parsing stopped.
  [[noreturn]] static void Bad(const char* Code, const TDerReader& R) {
    throw EPalvex(std::string("Error: not a valid certificate [") + Code + "] " +
                  OctetHex(R.Rest()));
  }
  template <typename F>
  static std::string ExpectOid(TDerReader& R, const char* TagCode, const char* ValueCode, F Ok) {
    if (!R.PeekIs(der::kOid)) {
      Bad(TagCode, R);
    }
    // A copy taken before ReadOid lets the value error show the OID's own bytes, not what follows
    // it.
    const TDerReader at = R;
    const std::string oid = R.ReadOid();
    if (!Ok(oid)) {
      Bad(ValueCode, at);
    }
    return oid;
  }
  static TDerReader EnterOneOf(TDerReader& R, uint8_t A, uint8_t B, const char* Code) {
    if (!R.PeekIs(A) && !R.PeekIs(B)) {
      Bad(Code, R);
    }
    return TDerReader(R.Next().Contents, true);
  }

  // One ContentInfo of the AuthenticatedSafe: encryptedData (RFC 5652 §8) or data.
  void GeneralSequence(std::string_view Contents) {
    TDerReader r(Contents, true);
    const std::string type = ExpectOid(r, "01", "02", [](const std::string& Oid) {
      return Oid == oid::kIdEncryptedData || Oid == oid::kIdData;
    });
    TDerReader content = EnterOneOf(r, der::Context(0, true), der::kSequence, "03");
    if (!content.PeekIs(der::kSequence) && !content.PeekIs(der::kOctetString)) {
      Bad("04", content);
    }
    // The first element of the inner block decides which branch runs. An INTEGER starts an
    // EncryptedData, and anything else is taken as plain SafeContents.
    TDerReader inner(content.Next().Contents, true);
    if (inner.PeekIs(der::kInteger)) {
      // EncryptedData ::= SEQUENCE { version, EncryptedContentInfo ::= SEQUENCE { contentType,
      // contentEncryptionAlgorithm, encryptedContent [0] IMPLICIT OCTET STRING } }
      const std::string_view version = inner.Next().Contents;
      if (version.size() != 1) {
        // The message shows the length of the version octets, in hex.
        throw EPalvex("Error: unknown ASN tag [05] " +
                      UpperHex(std::string(1, static_cast<char>(version.size()))));
      }
      FPfx.Version = static_cast<uint8_t>(version[0]);
      TDerReader info = inner.Enter(der::kSequence, "EncryptedContentInfo");
      info.ReadOid("contentType");
      Pbe(info.Enter(der::kSequence, "contentEncryptionAlgorithm"));
      TDerElement data;
      // encryptedContent is accepted either as [0] IMPLICIT, a primitive context tag, or as a
      // plain OCTET STRING. If neither is present, nothing is decrypted.
      if (info.Optional(der::Context(0, false), data) || info.Optional(der::kOctetString, data)) {
        Encrypted(data.Contents);
      }
      return;
    }
    (void)type;
    // SafeContents ::= SEQUENCE OF SafeBag, in the clear: OpenSSL writes the certificates this
    // way when no MAC is asked for (-nomac), and keys with -keypbe NONE.
    const TDerElement whole = inner.Expect(der::kSequence, "SafeContents");
    TDerReader safeContents(whole.Contents, true);
    if (FirstBagIs(safeContents, oid::kCertBag)) {
      // Only the first clear certificate SafeContents is parsed. Later ones are skipped entirely,
      // so their certificates are not added to BagCertificates.
      if (FPfx.CertificateDer.empty()) {
        FA.ParsePkiMessage(std::string(whole.Whole));
        FPfx.CertificateDer = TConvert::ToCharString(FA.XDataSet().CrtStr);
      }
      return;
    }
    while (safeContents.PeekIs(der::kSequence)) {
      SafeBag(safeContents.Enter(der::kSequence, "SafeBag"));
    }
  }

  // SafeContents is taken by value, so peeking at the first bag does not move the caller's reader.
  static bool FirstBagIs(TDerReader SafeContents, const char* BagId) {
    if (!SafeContents.PeekIs(der::kSequence)) {
      return false;
    }
    TDerReader bag = SafeContents.Enter(der::kSequence, "SafeBag");
    return bag.PeekIs(der::kOid) && bag.ReadOid("bagId") == BagId;
  }

  // SafeBag ::= SEQUENCE { bagId, bagValue [0] EXPLICIT, bagAttributes SET OPTIONAL }. Only the
  // shrouded key bag is read here; certificates come in SafeContents that were encrypted.
  void SafeBag(TDerReader Bag) {
    const std::string bagId = Bag.ReadOid("bagId");
    if (bagId != oid::kShroudedKeyBag && bagId != oid::kKeyBag) {
      throw EPalvex(UnsupportedPfxOid(bagId));
    }
    if (!Bag.PeekIs(der::Context(0, true)) && !Bag.PeekIs(der::kSequence)) {
      Bad("03", Bag);
    }
    TDerReader value(Bag.Next().Contents, true);
    if (bagId == oid::kKeyBag) {
      // KeyBag ::= PrivateKeyInfo in the clear (RFC 7292 §4.2.1).
      const std::string info(value.Expect(der::kSequence, "PrivateKeyInfo").Whole);
      // The component's password is cleared for the extraction and restored on both the normal and
      // the exception path. Without the catch, a throw would leave the password empty.
      const std::string saved = FA.Password();
      FA.SetPassword("");
      try {
        FPfx.KeyStr = FA.ExtractRSAPrivateKey(info);
      } catch (...) {
        FA.SetPassword(saved);
        throw;
      }
      FA.SetPassword(saved);
      return;
    }
    // EncryptedPrivateKeyInfo (RFC 5958 §3)
    TDerReader epki = value.Enter(der::kSequence, "EncryptedPrivateKeyInfo");
    Pbe(epki.Enter(der::kSequence, "encryptionAlgorithm"));
    Encrypted(epki.Expect(der::kOctetString, "encryptedData").Contents);
    // Attributes come after bagValue, so they are read only once the key has been decrypted.
    if (Bag.PeekIs(der::kSet)) {
      Attributes(Bag.Enter(der::kSet));
    }
  }

  void Attributes(TDerReader Set) {
    while (!Set.Empty()) {
      TDerReader attribute = Set.Enter(der::kSequence, "PKCS12Attribute");
      const std::string oid = attribute.ReadOid("attribute type");
      TDerReader values = attribute.Enter(der::kSet, "attribute values");
      if (oid == oid::kFriendlyName) {
        // BMPString: one character per code unit, its low octet taken.
        const std::string_view bmp = values.Expect(der::kBmpString, "friendlyName").Contents;
        FPfx.FriendlyName.clear();
        // Only the odd-index bytes are taken, which are the low octets of big-endian code units.
        // For example, 00 41 00 42 gives AB, and a trailing odd byte is ignored.
        for (size_t i = 1; i < bmp.size(); i += 2) {
          FPfx.FriendlyName.push_back(bmp[i]);
        }
      } else if (oid == oid::kLocalKeyId) {
        FPfx.LocalKeyId = values.ReadOctetString("localKeyId");
      } else {
        throw EPalvex(UnsupportedPfxOid(oid));
      }
    }
  }

  // AlgorithmIdentifier contents of a password-based scheme: PBES2 with PBKDF2 and AES-CBC
  // (RFC 8018 A.2, A.4, B.2.5). Derives EncryptionKey when the PRF is given.
  void Pbe(TDerReader Alg) {
    const std::string oid = Alg.ReadOid("encryption algorithm");
    // The legacy PKCS#12 schemes are tried first. They carry their own parameters and skip the
    // PBES2 path.
    for (const TLegacyPbe& legacy : kLegacyPbes) {
      if (oid == legacy.Oid) {
        LegacyPbe(legacy, Alg.Enter(der::kSequence, "pkcs-12PbeParams"));
        return;
      }
    }
    if (oid != oid::kPbes2) {
      throw EPalvex(UnsupportedPfxOid(oid));
    }
    FCipher = TPfxCipher::aes;
    TDerReader params = Alg.Enter(der::kSequence, "PBES2-params");
    TDerReader kdf = params.Enter(der::kSequence, "keyDerivationFunc");
    const std::string kdfOid = kdf.ReadOid("keyDerivationFunc");
    if (kdfOid != oid::kPbkdf2) {
      throw EPalvex(UnsupportedPfxOid(kdfOid));
    }
    TDerReader p = kdf.Enter(der::kSequence, "PBKDF2-params");
    FPfx.KdfSalt = p.ReadOctetString("salt");
    // The iteration count must fit in at most 4 octets and lie between 1 and 0x7FFFFFFF. keyLength
    // is limited to 2 octets.
    FPfx.KdfIterations = static_cast<int32_t>(Unsigned(p.Expect(der::kInteger).Contents, 4));
    bool keyLength = false;
    if (p.PeekIs(der::kInteger)) {
      FPfx.KdfOutputSize = static_cast<int32_t>(Unsigned(p.Next().Contents, 2));
      keyLength = true;
    }
    int32_t hashBits = 0;
    if (p.PeekIs(der::kSequence)) {
      TDerReader prf = p.Enter(der::kSequence);
      FPfx.Kdf = prf.ReadOid("prf");
      const char* code = FPfx.Kdf == oid::kHmacSha256   ? "[02] "
                         : FPfx.Kdf == oid::kHmacSha384 ? "[03] "
                         : FPfx.Kdf == oid::kHmacSha512 ? "[04] "
                                                        : nullptr;
      if (code == nullptr) {
        throw EPalvex("Error: the KDF is not supported (PFX) [01] " + FPfx.Kdf);
      }
      TDerElement null;
      // The PRF's NULL parameter is required here and must be empty. A missing NULL throws, even
      // though it has no content.
      if (!prf.Optional(der::kNull, null) || !null.Contents.empty()) {
        throw EPalvex(std::string("Error: unexpected termination (PFX) ") + code + FPfx.Kdf);
      }
      hashBits = FPfx.Kdf == oid::kHmacSha256 ? 256 : FPfx.Kdf == oid::kHmacSha384 ? 384 : 512;
    } else {
      // PBES2's default PRF, HMAC-SHA-1, is not supported: no key for this element.
      FPfx.KdfIterations = 10000;
      FPfx.KdfOutputSize = 32;
    }
    TDerReader scheme = params.Enter(der::kSequence, "encryptionScheme");
    FPfx.EncryptionAlgorithm = scheme.ReadOid("encryptionScheme");
    const int32_t aesBytes = FPfx.EncryptionAlgorithm == oid::kAes128Cbc   ? 16
                             : FPfx.EncryptionAlgorithm == oid::kAes192Cbc ? 24
                             : FPfx.EncryptionAlgorithm == oid::kAes256Cbc ? 32
                                                                           : 0;
    if (aesBytes == 0) {
      throw EPalvex(UnsupportedPfxOid(FPfx.EncryptionAlgorithm));
    }
    FPfx.EncryptionIV = scheme.ReadOctetString("IV");
    // The previous element's key is wiped first. This keeps a key derived for an earlier element
    // from being used on this one.
    SecureWipe(FPfx.EncryptionKey);
    FPfx.EncryptionKey.clear();
    if (hashBits != 0) {
      // An explicit keyLength takes priority over the cipher's size. For example, AES-256-CBC with
      // no keyLength gives 32 bytes, which is 256 bits for PBKDF2.
      const int32_t bytes = keyLength ? FPfx.KdfOutputSize : aesBytes;
      FPfx.EncryptionKey = TASN1::GenerateKDFKey(FPfx.Password, FPfx.KdfSalt, FPfx.KdfIterations,
                                                 bytes * 8, hashBits);
    }
  }

  // pkcs-12PbeParams ::= SEQUENCE { salt OCTET STRING, iterations INTEGER } (RFC 7292 C).
  void LegacyPbe(const TLegacyPbe& Scheme, TDerReader Params) {
    FPfx.EncryptionAlgorithm = Scheme.Oid;
    FPfx.Kdf = Scheme.Oid;
    FPfx.KdfSalt = Params.ReadOctetString("salt");
    FPfx.KdfIterations = static_cast<int32_t>(Unsigned(Params.Expect(der::kInteger).Contents, 4));
    FPfx.KdfOutputSize = static_cast<int32_t>(Scheme.KeyBytes);
    SecureWipe(FPfx.EncryptionKey);
    // Key and IV come from the same password, salt and iterations but use different identifier
    // octets, 1 and 2. The IV is 8 bytes, matching the 64-bit block of DES and RC2.
    FPfx.EncryptionKey = TASN1::HMacGenKey(kPfxKeyId, Scheme.KeyBytes, FPfx.Password, FPfx.KdfSalt,
                                           FPfx.KdfIterations, TDigestAlg::SHA1);
    FPfx.EncryptionIV = TASN1::HMacGenKey(kPfxIvId, 8, FPfx.Password, FPfx.KdfSalt,
                                          FPfx.KdfIterations, TDigestAlg::SHA1);
    // FCipher and FEffectiveBits stay set until the next AlgorithmIdentifier, so Decrypt uses the
    // cipher of the scheme read just before the data.
    FCipher = Scheme.Cipher;
    FEffectiveBits = Scheme.EffectiveBits;
  }

  std::string Decrypt() const {
    if (FCipher == TPfxCipher::tdes) {
      TDESCore des;
      CheckCode(des.SetKey(FPfx.EncryptionKey));
      return LegacyCbcDecrypt(des, FPfx.EncryptionIV, FPfx.EncryptedKeyset);
    }
    if (FCipher == TPfxCipher::rc2) {
      TRC2Core rc2;
      CheckCode(rc2.SetKey(FPfx.EncryptionKey, FEffectiveBits));
      return LegacyCbcDecrypt(rc2, FPfx.EncryptionIV, FPfx.EncryptedKeyset);
    }
    // TPfxCipher::aes, the PBES2 case, goes through the same AES-CBC routine as PKCS#8 decryption.
    return TASN1::DecryptPrivateKeyInfo(FPfx.EncryptionKey, FPfx.EncryptionIV,
                                        FPfx.EncryptedKeyset);
  }

  // The value is read as a big-endian unsigned integer. For example, 07 D0 gives 2000. An empty
  // value, one longer than MaxOctets, zero, or one above 0x7FFFFFFF all throw.
  static uint32_t Unsigned(std::string_view C, size_t MaxOctets) {
    uint32_t v = 0;
    for (char ch : C) {
      v = (v << 8) | static_cast<uint8_t>(ch);
    }
    if (C.empty() || C.size() > MaxOctets || v == 0 || v > 0x7FFFFFFF) {
      throw EPalvex("PFX: PBKDF2 parameter out of range");
    }
    return v;
  }

  void Encrypted(std::string_view Data) {
    FPfx.EncryptedKeyset = std::string(Data);
    // The ciphertext is always kept. Decryption happens only when the last algorithm read produced
    // both a key and an IV.
    if (FPfx.EncryptionKey.empty() || FPfx.EncryptionIV.empty()) {
      return;
    }
    SecureWipe(FPfx.DecryptedBlock);
    FPfx.DecryptedBlock = Decrypt();
    const std::string& block = FPfx.DecryptedBlock;
    TDerReader r(block);
    if (!r.PeekIs(der::kSequence)) {
      throw EPalvex("Error: sequence tag expected (PFX) [11]");
    }
    TDerReader inside(r.Next().Contents);
    // An INTEGER first means a PrivateKeyInfo, whose version field comes first. A SEQUENCE first
    // means decrypted SafeContents, handed to ParsePkiMessage as certificate bags. Any other tag
    // leaves the block decrypted but unparsed.
    if (inside.PeekIs(der::kInteger)) {
      // PrivateKeyInfo: read in the clear, whatever password the component holds.
      const std::string saved = FA.Password();
      FA.SetPassword("");
      try {
        FPfx.KeyStr = FA.ExtractRSAPrivateKey(block);
      } catch (...) {
        FA.SetPassword(saved);
        throw;
      }
      FA.SetPassword(saved);
    } else if (inside.PeekIs(der::kSequence)) {
      FA.ParsePkiMessage(block);
      FPfx.CertificateDer = TConvert::ToCharString(FA.XDataSet().CrtStr);
    }
  }

  TASN1& FA;
  TPFXData& FPfx;
  // The scheme of the last AlgorithmIdentifier read, for the element that follows it.
  TPfxCipher FCipher = TPfxCipher::aes;
  int FEffectiveBits = 0;
};

}  // namespace
void TPFXData::Wipe() {
  // Only the secret-bearing fields are wiped and emptied. Salt, IV, ciphertext and certificates
  // are left as they are.
  for (std::string* s : {&EncryptionKey, &DecryptedBlock, &Password, &KeyStr}) {
    SecureWipe(*s);
    s->clear();
  }
}

void TASN1::DecodePFX(const std::string& FileBytes, const std::string& Password, TPFXData& Pfx) {
  std::string der;
  TWipeOnExit wipeDer(der);
  // The input must decode to DER before anything else is read. Otherwise the file is rejected as
  // an unknown format.
  if (!DecodeKeyText(FileBytes, der)) {
    throw EPalvex("Unknown PFX/P12 certificate format [00]");
  }
  const TPfxParts parts = ParsePfxHeader(der);
  Pfx.Password = Password;
  // The MAC is checked before anything is decrypted, so that a wrong password or a damaged file
  // is reported by the integrity check (RFC 7292 §5.1 verifies before it decrypts).
  if (parts.HasMac) {
    CheckPfxMac(parts, Password, Pfx);
  }
  // The list is cleared so that certificates from an earlier DecodePFX call are not reported
  // again. It is copied to Pfx after the walk returns.
  FBagCertificates.clear();
  TPfxWalker walker(*this, Pfx);
  NameFailures("PFX", [&] { walker.AuthSafe(parts.AuthSafeContents); });
  Pfx.Certificates = FBagCertificates;
}

}  // namespace kelm
