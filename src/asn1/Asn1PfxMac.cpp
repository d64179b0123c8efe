// PKCS#12 integrity (RFC 7292): the outer PFX, the keys derived from the password (appendix B)
// and the MAC over the AuthenticatedSafe.
#include "asn1/Asn1Core.h"

#include <algorithm>

#include "asn1/Asn1Detail.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"

namespace kelm {

namespace {

// RFC 7292 B.1: the password as a BMPString, big-endian, with a two-octet terminator. Our text is
// UTF-8; characters beyond the BMP become surrogate pairs, and an octet that is not UTF-8 is taken
// as the character with that code.
std::string BmpPassword(const std::string& Password) {
  // Each UTF-16 code unit is written as two octets, high first, so "ab" comes out as 00 61 00 62
  // 00 00 once the terminator is added.
  std::string out;
  auto put = [&out](uint32_t Unit) {
    out.push_back(static_cast<char>(Unit >> 8));
    out.push_back(static_cast<char>(Unit & 0xFF));
  };
  size_t i = 0;
  while (i < Password.size()) {
    const uint8_t b = static_cast<uint8_t>(Password[i]);
    // n is the count of continuation octets the lead octet announces; 9 marks an octet that starts
    // no sequence (a stray continuation octet or F8..FF), which the check below sends to the
    // single-octet fallback.
    size_t n = b < 0x80             ? 0
               : (b & 0xE0) == 0xC0 ? 1
               : (b & 0xF0) == 0xE0 ? 2
               : (b & 0xF8) == 0xF0 ? 3
                                    : 9;
    uint32_t cp = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    // A sequence counts only when all n continuation octets lie inside the string and each has the
    // form 10xxxxxx; otherwise the lead octet stands alone, so a final C3 gives 00 C3 and the next
    // octet is read afresh.
    bool valid = n <= 3 && i + n < Password.size();
    for (size_t k = 1; valid && k <= n; k++) {
      if (i + k >= Password.size() || (static_cast<uint8_t>(Password[i + k]) & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (static_cast<uint8_t>(Password[i + k]) & 0x3F);
      }
    }
    if (!valid) {
      put(b);
      i += 1;
      continue;
    }
    // Characters above U+FFFF become a surrogate pair: F0 9F 98 80 decodes to U+1F600, less
    // 0x10000 is 0xF600, giving D800|0x3D = D83D and DC00|0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += n + 1;
  }
  // The terminator is always added, so even an empty password yields two octets and the repeated P
  // below is never empty.
  put(0);
  return out;
}

}  // namespace

using asn1_detail::CheckPfxMac;
using asn1_detail::NameFailures;
using asn1_detail::OctetHex;
using asn1_detail::ParsePfxHeader;
using asn1_detail::TPfxParts;
using asn1_detail::TWipeOnExit;

// Derives Size octets for the given ID by hashing D || I Iterations times per block and appending
// blocks until Size is reached; with SHA-256 (u 32, v 64) a 32-octet request ends after the first
// block, while 40 octets under SHA-1 (u 20) need two.
std::string TASN1::HMacGenKey(uint8_t IdByte, size_t Size, const std::string& Password,
                              const std::string& Salt, int32_t Iterations, TDigestAlg Alg) {
  // RFC 7292 B.2 with u = digest size and v = block size of the hash.
  const size_t u = TDigest(Alg).DigestSize();
  const size_t v = TDigest(Alg).BlockSize();
  // repeatTo cycles its input up to the next multiple of v: a 16-octet salt becomes 64 octets
  // under SHA-256 and a 70-octet string becomes 128; empty input stays empty.
  auto repeatTo = [v](const std::string& In) {
    std::string out;
    if (!In.empty()) {
      const size_t len = v * ((In.size() + v - 1) / v);
      for (size_t k = 0; k < len; k++) {
        out.push_back(In[k % In.size()]);
      }
    }
    return out;
  };
  std::string bmp = BmpPassword(Password);
  TWipeOnExit wipeBmp(bmp);
  std::string I = repeatTo(Salt) + repeatTo(bmp);
  TWipeOnExit wipeI(I);
  const std::string D(v, static_cast<char>(IdByte));
  std::string key;
  while (key.size() < Size) {
    std::string A = TDigest::Hash(Alg, D + I);
    // Iterations counts every hash, so 1 or less gives a single hash of D || I.
    for (int32_t r = 1; r < Iterations; r++) {
      A = TDigest::Hash(Alg, A);
    }
    key += A.substr(0, std::min(u, Size - key.size()));
    if (key.size() >= Size) {
      SecureWipe(A);
      break;
    }
    // I_j := (I_j + B + 1) mod 2^(8v), B = A repeated to v octets.
    for (size_t j = 0; j < I.size(); j += v) {
      // The carry starts at 1 for the +1 and runs from the last octet to the first, since each
      // v-octet block is a big-endian number; A[k % u] repeats the digest across v octets, and a
      // carry out of the first octet is dropped, which gives the mod 2^(8v).
      unsigned carry = 1;
      for (size_t k = v; k-- > 0;) {
        carry += static_cast<uint8_t>(I[j + k]) + static_cast<uint8_t>(A[k % u]);
        I[j + k] = static_cast<char>(carry & 0xFF);
        carry >>= 8;
      }
    }
    SecureWipe(A);
  }
  return key;
}

namespace asn1_detail {

TPfxParts ParsePfxHeader(std::string_view PfxDer) {
  const std::string bad = "Error: not a valid certificate ";
  // The first octet must be a SEQUENCE tag and the reader must hold exactly one element, so octets
  // after the PFX fail with the same [02] message as a bad length.
  if (PfxDer.empty() || static_cast<uint8_t>(PfxDer[0]) != der::kSequence) {
    throw EPalvex(bad + "[01] " + OctetHex(PfxDer));
  }
  TDerReader top(PfxDer, true);
  TDerElement pfx;
  try {
    pfx = top.Next();
  } catch (const EPalvex&) {
    throw EPalvex("Error: certificate size does not match decoded length [02] " +
                  OctetHex(PfxDer, 1));
  }
  if (!top.Empty()) {
    throw EPalvex("Error: certificate size does not match decoded length [02] " +
                  OctetHex(PfxDer, 1));
  }
  return NameFailures("PFX", [&]() -> TPfxParts {
    TPfxParts parts;
    TDerReader seq(pfx.Contents, true);
    if (!seq.PeekIs(der::kInteger)) {
      throw EPalvex(bad + "[03] " + OctetHex(seq.Rest()));
    }
    const std::string_view version = seq.Next().Contents;
    // The version must be the single octet 3; for example, content 00 03 fails with [04] and its
    // length, 02.
    if (version.size() != 1) {
      throw EPalvex(bad + "[04] " + UpperHex(std::string(1, static_cast<char>(version.size()))));
    }
    if (version[0] != 3) {
      throw EPalvex("Error:  version [05] " + OctetHex(version));
    }
    if (!seq.PeekIs(der::kSequence)) {
      throw EPalvex(bad + "[06] " + OctetHex(seq.Rest()));
    }
    const TDerElement authSafe = seq.Next();
    if (authSafe.Contents.empty()) {
      throw EPalvex("Error: unsupported PFX version (no AuthSafe size) [07]");
    }
    // AuthSafeContents keeps the whole ContentInfo body, while AuthenticatedSafe below is the
    // OCTET STRING content inside [0], the octets the MAC covers.
    parts.AuthSafeContents = authSafe.Contents;
    TDerReader contentInfo(authSafe.Contents, true);
    if (!contentInfo.PeekIs(der::kOid)) {
      throw Exception("Error: AuthSafe format not supported in PFX certificate [08]");
    }
    if (contentInfo.ReadOid() != oid::kIdData) {
      throw EPalvex("Error: AuthSafe format not supported in PFX certificate [08-1]");
    }
    if (!contentInfo.PeekIs(der::Context(0, true))) {
      throw EPalvex("Error: AuthSafe format not supported in PFX certificate [08-2]");
    }
    TDerElement wrapped;
    try {
      wrapped = contentInfo.Next();
    } catch (const EPalvex&) {
      throw EPalvex("Error: AuthSafe length incorrect in PFX certificate [08-3]");
    }
    TDerReader octets(wrapped.Contents, true);
    if (!octets.PeekIs(der::kOctetString)) {
      throw EPalvex("Error: AuthSafe format not supported in PFX certificate [09]");
    }
    try {
      parts.AuthenticatedSafe = octets.Next().Contents;
    } catch (const EPalvex&) {
      throw EPalvex("Error: AuthSafe length incorrect in PFX certificate [09-1]");
    }
    if (!seq.Empty()) {
      if (!seq.PeekIs(der::kSequence)) {
        throw EPalvex(bad + "[10] " + OctetHex(seq.Rest()));
      }
      parts.MacData = seq.Next().Contents;
      parts.HasMac = true;
    }
    return parts;
  });
}

// Reads MacData as DigestInfo, macSalt and an optional count, stores them in Pfx before the
// comparison so a caller catching the failure still has them, then recomputes the HMAC with an
// appendix B key and compares it with CtEqual.
void CheckPfxMac(const TPfxParts& Parts, const std::string& Password, TPFXData& Pfx) {
  NameFailures("PFX", [&] {
    TDerReader macData(Parts.MacData);
    TDerReader digestInfo = macData.Enter(der::kSequence, "DigestInfo");
    TDerReader alg = digestInfo.Enter(der::kSequence, "DigestAlgorithmIdentifier");
    const std::string oid = alg.ReadOid("MAC digest algorithm");
    if (oid != oid::kSha256 && oid != oid::kSha1) {
      throw EPalvex("Error: unknown OID (PFX2) [02] " + oid);
    }
    TDerElement null;
    if (!alg.Optional(der::kNull, null) || !null.Contents.empty()) {
      throw EPalvex("Error: unexpected termination (PFX) [01] " + oid);
    }
    Pfx.HmacAlgorithm = oid;
    Pfx.HmacValue = digestInfo.ReadOctetString("MAC value");
    Pfx.HmacSalt = macData.ReadOctetString("MAC salt");
    Pfx.HmacIterations = 1;
    if (macData.PeekIs(der::kInteger)) {
      const std::string_view c = macData.Next().Contents;
      // Up to four octets are read big-endian and must give 1..0x7FFFFFFF: 01 86 A0 gives 100000,
      // while 80 00 00 00 gives 0x80000000 and is refused, as is an empty or longer field; without
      // the field the count stays 1.
      uint32_t v = 0;
      for (char ch : c) {
        v = (v << 8) | static_cast<uint8_t>(ch);
      }
      if (c.empty() || c.size() > 4 || v == 0 || v > 0x7FFFFFFF) {
        throw EPalvex("PFX: MAC iteration count out of range");
      }
      Pfx.HmacIterations = static_cast<int32_t>(v);
    }
    if (Pfx.HmacValue.empty()) {
      // A MAC entry without a value would let a damaged or altered file through unchecked.
      throw EPalvex("Error: invalid integrity hash [11]: the file's MAC is empty");
    }
    const TDigestAlg digest = oid == oid::kSha1 ? TDigestAlg::SHA1 : TDigestAlg::SHA256;
    // The key is as long as the stored MAC value, so a 32-octet SHA-256 MAC gets a 32-octet key;
    // ID 3 selects the MAC key.
    std::string key = TASN1::HMacGenKey(3, Pfx.HmacValue.size(), Password, Pfx.HmacSalt,
                                        Pfx.HmacIterations, digest);
    TWipeOnExit wipeKey(key);
    const std::string computed = HmacDigest(digest, key, Parts.AuthenticatedSafe);
    if (!CtEqual(computed, Pfx.HmacValue)) {
      // The value computed from the typed password stays out of the message: whoever reads a log
      // could test passwords against it offline.
      throw EPalvex("Error: invalid integrity hash [11]: " + UpperHex(Pfx.HmacValue) + " expected");
    }
  });
}

}  // namespace asn1_detail

// Returns false only when the PFX carries no MacData; a malformed file or a wrong MAC throws
// instead.
bool TASN1::VerifyPfxMac(const std::string& PfxDer, const std::string& Password) {
  const TPfxParts parts = ParsePfxHeader(PfxDer);
  if (!parts.HasMac) {
    return false;
  }
  TPFXData pfx;
  CheckPfxMac(parts, Password, pfx);
  return true;
}

}  // namespace kelm
