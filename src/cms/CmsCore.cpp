/*
 * Writes CMS SignedData for the CAdES and PAdES signers, and signs files or streams with it.
 * SignedAttributes builds the attribute SET from a message digest. BuildSignedData has that SET
 * signed through Signer.Sign, optionally time-stamps the signature and gathers validation data,
 * then splits the ContentInfo into a prefix and a suffix around the content. SignFile and
 * SignStream read the input once to digest it and call BuildSignedData with that digest and
 * length. For an enveloping signature they read the input a second time to copy it between prefix
 * and suffix, so the second read must yield exactly the length already written into the prefix.
 */
#include "cms/CmsCore.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "core/AtomicFile.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"

namespace kelm::cms {
namespace {

// Maps only the three SHA-2 values to OIDs; any other value gives nullptr, which DigestAlgorithmId
// turns into an error and the RSA-PSS branch of SignatureAlgorithmId takes as "no hash
// parameters".
const char* HashOid(TDigestAlg Hash) {
  switch (Hash) {
    case TDigestAlg::SHA256:
      return oid::kSha256;
    case TDigestAlg::SHA384:
      return oid::kSha384;
    case TDigestAlg::SHA512:
      return oid::kSha512;
    default:
      return nullptr;
  }
}

// Encodes SEQUENCE { Oid, SET { Value } }; Value is placed as the SET's contents unchanged, so it
// must already be the complete encoding of the attribute value.
std::string Attribute(const char* Oid, std::string_view Value) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddOid(Oid);
    s.Add(der::kSet, Value);
  });
  return b.Take();
}

// 30 <indefinite> ... 00 00 around a body (BER, X.690 §8.1.3.6), as the non-PAdES form writes it.
constexpr std::string_view kEoc("\0\0", 2);

// Returns the header Tag, 0x80, a BER indefinite length; each such element must later be closed by
// one kEoc, and every Indefinite in BuildSignedData is matched by one kEoc in encapTail,
// certificates or the suffix.
std::string Indefinite(uint8_t Tag) {
  return std::string{static_cast<char>(Tag), static_cast<char>(0x80)};
}

}  // namespace

// Also serves as a check on its own: SignFile and SignStream call it only so an unsupported hash
// throws before any input is read.
std::string DigestAlgorithmId(TDigestAlg Hash) {
  const char* oid = HashOid(Hash);
  if (oid == nullptr) {
    throw EPalvex("Hash function not supported!");
  }
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) { s.AddOid(oid).AddNull(); });
  return b.Take();
}

std::string SignatureAlgorithmId(TSignAlgo Algo, TDigestAlg Hash, int32_t SaltLen) {
  const char* oid = nullptr;
  switch (Algo) {
    case TSignAlgo::sa_sha256rsa:
      oid = oid::kSha256WithRsa;
      break;
    case TSignAlgo::sa_sha384rsa:
      oid = oid::kSha384WithRsa;
      break;
    case TSignAlgo::sa_sha512rsa:
      oid = oid::kSha512WithRsa;
      break;
    case TSignAlgo::sa_sha256ec:
      oid = oid::kEcdsaWithSha256;
      break;
    case TSignAlgo::sa_sha384ec:
      oid = oid::kEcdsaWithSha384;
      break;
    case TSignAlgo::sa_sha512ec:
      oid = oid::kEcdsaWithSha512;
      break;
    // RSA-PSS parameters: [0] hash and [1] MGF1 are written only when Hash is one of the SHA-2
    // values; [2] is SaltLen as given and [3] the trailer field is always 1.
    case TSignAlgo::sa_rsapss: {
      const char* hashOid = HashOid(Hash);
      TDerBuilder b;
      b.Sequence([&](TDerBuilder& s) {
        s.AddOid(oid::kRsaPss);
        s.Sequence([&](TDerBuilder& p) {
          if (hashOid != nullptr) {
            p.Nest(der::Context(0, true), [&](TDerBuilder& h) {
              h.Sequence([&](TDerBuilder& a) { a.AddOid(hashOid).AddNull(); });
            });
            p.Nest(der::Context(1, true), [&](TDerBuilder& m) {
              m.Sequence([&](TDerBuilder& a) {
                a.AddOid(oid::kMgf1);
                a.Sequence([&](TDerBuilder& h) { h.AddOid(hashOid).AddNull(); });
              });
            });
          }
          p.Nest(der::Context(2, true), [&](TDerBuilder& t) { t.AddSmallInt(SaltLen); });
          p.Nest(der::Context(3, true), [&](TDerBuilder& t) { t.AddSmallInt(1); });
        });
      });
      return b.Take();
    }
    default:
      throw EPalvex("Unsupported signature algorithm! (" + SignAlgoName(Algo) + ")");
  }
  // Each non-PSS case reaches here with oid set, since the default case throws.
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) { s.AddOid(oid).AddNull(); });
  return b.Take();
}

std::string SigningTimeValue(std::time_t Utc) {
  std::tm t{};
  // gmtime_r gives the broken-down UTC time; tm_year counts from 1900 and tm_mon from 0, hence the
  // corrections below.
  gmtime_r(&Utc, &t);
  int year = t.tm_year + 1900;
  char buf[32];
  // Example: 2024-05-01 10:00:00 UTC gives UTCTime "240501100000Z"; 2050-01-01 00:00:00 gives
  // GeneralizedTime "20500101000000Z" with the four-digit year.
  bool utcTime = year >= 1950 && year <= 2049;
  if (utcTime) {
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", year % 100, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", year, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
  }
  TDerBuilder b;
  b.Add(utcTime ? der::kUtcTime : der::kGeneralizedTime, buf);
  return b.Take();
}

std::string EcdsaSignatureValue(std::string_view RS) {
  if (RS.empty() || RS.size() % 2 != 0) {
    throw EPalvex("Invalid ECDSA signature value");
  }
  // For a 64-octet input, r is the first 32 octets and s the last 32, each written as an unsigned
  // INTEGER.
  size_t half = RS.size() / 2;
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddUnsigned(RS.substr(0, half));
    s.AddUnsigned(RS.substr(half));
  });
  return b.Take();
}

std::string SignedAttributesAsImplicit(std::string_view SetDer) {
  std::string field(SetDer);
  // Only the first octet changes, so the length and contents stay identical to the signed SET;
  // SetDer must not be empty.
  field[0] = static_cast<char>(der::Context(0, true));
  return field;
}

std::string SignedAttributesAsSigned(std::string_view Whole, std::string_view Contents) {
  // A definite length (second octet not 0x80) keeps the encoding as read and only restores the SET
  // tag; an indefinite one, or an input shorter than two octets, gets a new definite header over
  // Contents.
  if (Whole.size() >= 2 && static_cast<uint8_t>(Whole[1]) != 0x80) {
    std::string set(Whole);
    set[0] = static_cast<char>(der::kSet);
    return set;
  }
  // An indefinite length is BER: the DER of the SET has the definite one.
  return TDerBuilder::Header(der::kSet, Contents.size()) + std::string(Contents);
}

// Each attribute is encoded on its own, then they are sorted and wrapped in one SET; this SET is
// the exact octet string that Signer.Sign receives.
std::string SignedAttributes(const TCmsSigner& Signer, std::string_view MessageDigest) {
  std::vector<std::string> attrs;
  {
    TDerBuilder v;
    v.AddOid(oid::kIdData);
    attrs.push_back(Attribute(oid::kContentType, v.Bytes()));
  }
  if (!Signer.ForPAdES) {
    attrs.push_back(Attribute(oid::kSigningTime, SigningTimeValue(Signer.SigningTime)));
  }
  {
    TDerBuilder v;
    v.AddOctetString(MessageDigest);
    attrs.push_back(Attribute(oid::kMessageDigest, v.Bytes()));
  }
  {
    // ESSCertIDv2 (RFC 5035 §4): the hash algorithm is left out at its default, SHA-256.
    std::string certHash = TDigest::Hash(Signer.Hash, Signer.CertDer);
    TDerBuilder v;
    v.Sequence([&](TDerBuilder& scv2) {
      scv2.Sequence([&](TDerBuilder& certs) {
        certs.Sequence([&](TDerBuilder& id) {
          // certHash is computed with Signer.Hash, so the hashAlgorithm field must be present
          // whenever that hash is not the SHA-256 default.
          if (Signer.Hash != TDigestAlg::SHA256) {
            id.AddRaw(DigestAlgorithmId(Signer.Hash));
          }
          id.AddOctetString(certHash);
          id.Sequence([&](TDerBuilder& issuerSerial) {
            issuerSerial.Sequence([&](TDerBuilder& names) {
              // The issuer goes in as GeneralName choice [4] directoryName, around the issuer Name
              // exactly as encoded in the certificate.
              names.Nest(der::Context(4, true),
                         [&](TDerBuilder& dn) { dn.AddRaw(Signer.IssuerNameDer); });
            });
            issuerSerial.AddUnsigned(Signer.SerialMagnitude);
          });
        });
      });
      if (!Signer.Policies.empty()) {
        scv2.AddRaw(Signer.Policies);
      }
    });
    attrs.push_back(Attribute(oid::kSigningCertificateV2, v.Bytes()));
  }
  // X.690 §11.6: a DER SET OF lists its elements in ascending order of their encodings. For the
  // usual sizes this is the order above.
  std::sort(attrs.begin(), attrs.end());
  // std::string comparison orders octets as unsigned values, so the sort above is by the byte
  // values of each attribute's encoding.
  std::string body;
  for (const auto& a : attrs) {
    body += a;
  }
  TDerBuilder set;
  set.Add(der::kSet, body);
  return set.Take();
}

TCmsParts BuildSignedData(const TCmsSigner& Signer, std::string_view MessageDigest, bool Enveloping,
                          uint64_t ContentLength) {
  // This runs first, so an unsupported hash fails before the missing-certificate check and before
  // Sign is called.
  std::string digestAlg = DigestAlgorithmId(Signer.Hash);
  if (Signer.CertDer.empty()) {
    throw Exception("No certificate loaded");
  }
  std::string signedAttrs = SignedAttributes(Signer, MessageDigest);
  std::string signature = Signer.Sign(signedAttrs);

  // SignerInfo (RFC 5652 §5.3): the signed attributes are written [0] IMPLICIT, the same
  // contents that were signed as a SET.
  TDerBuilder signerInfos;
  std::string token;
  signerInfos.Nest(der::kSet, [&](TDerBuilder& set) {
    set.Sequence([&](TDerBuilder& si) {
      si.AddSmallInt(1);
      si.Sequence([&](TDerBuilder& sid) {
        sid.AddRaw(Signer.IssuerNameDer);
        sid.AddUnsigned(Signer.SerialMagnitude);
      });
      si.AddRaw(digestAlg);
      si.AddRaw(SignedAttributesAsImplicit(signedAttrs));
      si.AddRaw(Signer.SignatureAlgorithm);
      si.AddOctetString(signature);
      // The time-stamp callback needs the finished signature value, so it can only run after Sign;
      // its token is later handed to ValidationData, which gets an empty string when TimeStamp is
      // unset.
      if (Signer.TimeStamp) {
        // unsignedAttrs [1] IMPLICIT SET OF Attribute (RFC 5652 §5.3).
        token = Signer.TimeStamp(signature);
        si.Nest(der::Context(1, true),
                [&](TDerBuilder& u) { u.AddRaw(Attribute(oid::kTimeStampToken, token)); });
      }
    });
  });

  TDerBuilder head;  // version and digestAlgorithms
  head.AddSmallInt(1);
  // digestAlgorithms holds only this signer's one AlgorithmIdentifier.
  head.Add(der::kSet, digestAlg);

  TDerBuilder oidData, oidSignedData;
  oidData.AddOid(oid::kIdData);
  oidSignedData.AddOid(oid::kIdSignedData);

  // The validation data of B-LT: further certificates, and the revocation data.
  TCmsSigner::TValidationData validation;
  if (Signer.ValidationData) {
    validation = Signer.ValidationData(token);
  }
  // Signer.Chain is kept as given; a validation certificate is appended only when it is neither
  // the signer certificate nor already present, so one returned twice is added once.
  std::vector<std::string> chain = Signer.Chain;
  for (const std::string& der : validation.Certificates) {
    if (der != Signer.CertDer && std::find(chain.begin(), chain.end(), der) == chain.end()) {
      chain.push_back(der);
    }
  }
  std::string crls;
  // Without CRLs or OCSP responses, crls stays empty and the field is left out of SignedData.
  if (!validation.Crls.empty() || !validation.OcspResponses.empty()) {
    // crls [1] IMPLICIT RevocationInfoChoices (RFC 5652 §10.2.1): each CertificateList, and
    // each OCSPResponse as [1] IMPLICIT OtherRevocationInfoFormat (RFC 5940 §4.1).
    TDerBuilder b;
    b.Nest(der::Context(1, true), [&](TDerBuilder& set) {
      for (const std::string& crl : validation.Crls) {
        set.AddRaw(crl);
      }
      for (const std::string& ocsp : validation.OcspResponses) {
        set.Nest(der::Context(1, true), [&](TDerBuilder& other) {
          other.AddOid(oid::kRiOcspResponse);
          other.AddRaw(ocsp);
        });
      }
    });
    crls = b.Take();
  }

  // encapContentInfo and certificates: DER for PAdES, indefinite lengths otherwise.
  std::string encapHead, encapTail, certificates;
  // ForPAdES with Enveloping takes the indefinite branch here, while the outer headers built
  // further down stay definite.
  if (Signer.ForPAdES && !Enveloping) {
    TDerBuilder encap, certs;
    encap.Sequence([&](TDerBuilder& e) { e.AddRaw(oidData.Bytes()); });
    encapHead = encap.Take();
    // certificates is a SET OF (RFC 5652 §5.1), in DER in ascending order (X.690 §11.6).
    std::vector<std::string> all = chain;
    all.push_back(Signer.CertDer);
    // The signer certificate is sorted together with the chain, so its position follows its
    // encoding.
    std::sort(all.begin(), all.end());
    certs.Nest(der::Context(0, true), [&](TDerBuilder& c) {
      for (const std::string& der : all) {
        c.AddRaw(der);
      }
    });
    certificates = certs.Take();
  } else {
    // Enveloping opens three indefinite elements (SEQUENCE, [0], constructed OCTET STRING) plus
    // one definite OCTET STRING header of ContentLength octets; the three kEoc in encapTail close
    // them once the caller has written exactly that many octets. Detached opens only the SEQUENCE
    // and closes it with one kEoc.
    encapHead = Indefinite(der::kSequence) + oidData.Bytes();
    if (Enveloping) {
      encapHead += Indefinite(der::Context(0, true));
      encapHead += Indefinite(der::kOctetString | der::kConstructed);
      encapHead += TDerBuilder::Header(der::kOctetString, ContentLength);
      encapTail.append(kEoc).append(kEoc).append(kEoc);
    } else {
      encapTail.append(kEoc);
    }
    // Signer certificate first, then the chain in its order, inside one indefinite [0] closed by
    // kEoc.
    certificates = Indefinite(der::Context(0, true)) + Signer.CertDer;
    for (const std::string& der : chain) {
      certificates += der;
    }
    certificates += kEoc;
  }

  std::string before = head.Bytes() + encapHead;
  std::string after = encapTail + certificates + crls + signerInfos.Bytes();
  // The enveloped content is counted in contentsLen but is in neither part; the caller writes it
  // between them.
  uint64_t contentsLen = before.size() + after.size() + (Enveloping ? ContentLength : 0);

  TCmsParts parts;
  // Each definite header's own size enters the length of the element around it: explicitLen adds
  // the SignedData header, and infoLen adds the OID and the [0] header.
  if (Signer.ForPAdES) {
    std::string signedData = TDerBuilder::Header(der::kSequence, contentsLen);
    uint64_t explicitLen = signedData.size() + contentsLen;
    std::string explicitHead = TDerBuilder::Header(der::Context(0, true), explicitLen);
    uint64_t infoLen = oidSignedData.Bytes().size() + explicitHead.size() + explicitLen;
    parts.Prefix = TDerBuilder::Header(der::kSequence, infoLen) + oidSignedData.Bytes() +
                   explicitHead + signedData + before;
    parts.Suffix = after;
  } else {
    // The three indefinite headers opened here (ContentInfo SEQUENCE, [0], SignedData SEQUENCE)
    // are closed by the three kEoc appended to Suffix.
    parts.Prefix = Indefinite(der::kSequence) + oidSignedData.Bytes() +
                   Indefinite(der::Context(0, true)) + Indefinite(der::kSequence) + before;
    parts.Suffix = after;
    parts.Suffix.append(kEoc).append(kEoc).append(kEoc);
  }
  return parts;
}

namespace {

// 1 << 20 = 1,048,576 octets per read, used by ForEachChunk and SignStream.
constexpr size_t kChunk = 1 << 20;

struct TFileCloser {
  // Runs when a TFilePtr is destroyed, so the file is closed even when a later step throws.
  void operator()(std::FILE* F) const { std::fclose(F); }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

TFilePtr OpenInput(const std::string& Path) {
  TFilePtr f(std::fopen(Path.c_str(), "rb"));
  if (!f) {
    throw Exception("Cannot open file " + Path);
  }
#ifdef POSIX_FADV_SEQUENTIAL
  // Only a read-ahead hint, compiled where the macro exists; its result is ignored.
  posix_fadvise(fileno(f.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return f;
}

// Feeds every chunk of F from its start to Body; returns the number of octets read.
template <class Body>
uint64_t ForEachChunk(std::FILE* F, const std::string& Path, Body&& B) {
  // Rewinding lets SignFile pass the same handle twice. A read shorter than kChunk ends the loop:
  // a stream error throws, end of file returns; an empty file never calls B and returns 0.
  std::rewind(F);
  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t total = 0;
  for (;;) {
    size_t n = std::fread(buf.get(), 1, kChunk, F);
    if (n > 0) {
      B(std::string_view(buf.get(), n));
      total += n;
    }
    if (n < kChunk) {
      if (std::ferror(F)) {
        throw Exception("Cannot read file " + Path);
      }
      break;
    }
  }
  return total;
}

void Changed() {
  // Always throws; reached when the second read of the input does not match the first.
  throw Exception("The input file changed while it was being signed");
}

}  // namespace

void SignFile(const TCmsSigner& Signer, const std::string& InPath, const std::string& OutPath,
              bool Enveloping, std::string_view Additional) {
  TFilePtr in = OpenInput(InPath);
  DigestAlgorithmId(Signer.Hash);  // "Hash function not supported!" before the file is read
  TDigest d(Signer.Hash);
  // length becomes the OCTET STRING length in the prefix; Additional enters the digest but neither
  // that length nor the copied content.
  uint64_t length = ForEachChunk(in.get(), InPath, [&](std::string_view c) { d.Update(c); });
  d.Update(Additional);
  std::string digest = d.Final();
  TCmsParts parts = BuildSignedData(Signer, digest, Enveloping, length);

  // Nothing appears at OutPath until Commit, so a throw from a read or from Changed leaves it
  // unwritten.
  TAtomicFile out(OutPath);
  out.Write(parts.Prefix);
  if (Enveloping) {
    TDigest again(Signer.Hash);
    uint64_t copied = ForEachChunk(in.get(), InPath, [&](std::string_view c) {
      again.Update(c);
      out.Write(c);
    });
    again.Update(Additional);
    // The copy counts only when its length and its digest, recomputed with Additional, both equal
    // the first pass; otherwise the prefix already written would not describe what followed it.
    if (copied != length || again.Final() != digest) {
      Changed();
    }
  }
  out.Write(parts.Suffix);
  out.Commit();
}

std::string DigestFile(TDigestAlg Hash, const std::string& Path) {
  TFilePtr in = OpenInput(Path);
  TDigest d(Hash);
  ForEachChunk(in.get(), Path, [&](std::string_view c) { d.Update(c); });
  return d.Final();
}

std::string SignStream(const TCmsSigner& Signer, std::istream& In, std::ostream& Out,
                       bool Enveloping, std::string_view Additional) {
  DigestAlgorithmId(Signer.Hash);
  // Each pass clears the stream state and seeks to 0, because the pass before ends with failbit
  // and eofbit set. A final partial read sets failbit but still reports its octets through gcount,
  // and they are passed on before the loop stops.
  auto pass = [&](auto&& Body) {
    In.clear();
    In.seekg(0);
    std::unique_ptr<char[]> buf(new char[kChunk]);
    uint64_t total = 0;
    while (In) {
      In.read(buf.get(), kChunk);
      std::streamsize n = In.gcount();
      if (n <= 0) {
        break;
      }
      Body(std::string_view(buf.get(), static_cast<size_t>(n)));
      total += static_cast<uint64_t>(n);
    }
    // Only badbit is an error here; failbit at the end of input is the normal way out of the loop.
    if (In.bad()) {
      throw Exception("Cannot read the input stream");
    }
    return total;
  };
  TDigest d(Signer.Hash);
  uint64_t length = pass([&](std::string_view c) { d.Update(c); });
  d.Update(Additional);
  std::string digest = d.Final();
  TCmsParts parts = BuildSignedData(Signer, digest, Enveloping, length);
  std::string result = parts.Prefix;
  if (Enveloping) {
    result.reserve(parts.Prefix.size() + length + parts.Suffix.size());
    // This pass compares only the copied length with the first pass, not the digest; the whole
    // output is assembled in result before anything reaches Out.
    uint64_t copied = pass([&](std::string_view c) { result += c; });
    if (copied != length) {
      Changed();
    }
  }
  result += parts.Suffix;
  // Out receives everything in one write after the output is complete.
  Out.write(result.data(), static_cast<std::streamsize>(result.size()));
  if (!Out) {
    throw Exception("Cannot write the output stream");
  }
  return result;
}

}  // namespace kelm::cms
