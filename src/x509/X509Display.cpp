// NameToRfc4514: Names as text for people and for other programs.
#include "x509/X509Obj.h"

#include <vector>

#include "core/Bytes.h"
#include "core/Oids.h"
#include "core/errorlist.h"

namespace kelm {

namespace {

// Gives the keyword for an attribute type, or nullptr when there is none, which makes the caller
// write the value as the OID and its hex encoding; in openssl mode any known keyword is used,
// otherwise only the nine listed types get one.
const char* Rfc4514Keyword(const std::string& Oid, TNameKeywords Keywords) {
  // RFC 4514 §3 names these; OpenSSL writes STREET in lower case.
  static const char* const kRfc4514[] = {
      oid::kCommonName,       oid::kLocalityName,           oid::kStateOrProvinceName,
      oid::kOrganizationName, oid::kOrganizationalUnitName, oid::kCountryName,
      oid::kStreetAddress,    oid::kDomainComponent,        oid::kUserId};
  const oid::TOid* known = oid::Find(Oid);
  if (known == nullptr || known->NameKeyword == nullptr) {
    return nullptr;
  }
  if (Keywords == TNameKeywords::openssl) {
    return known->NameKeyword;
  }
  for (const char* k : kRfc4514) {
    if (Oid == k) {
      return Oid == oid::kStreetAddress ? "STREET" : known->NameKeyword;
    }
  }
  return nullptr;
}

// Backslash-escapes the RFC 4514 specials, a leading space or '#', and a trailing space; control
// octets and DEL become a backslash and two hex digits (0x0A gives \0A), while octets from 0x80 up
// pass unchanged, so UTF-8 text survives.
std::string EscapeRfc4514(const std::string& V) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < V.size(); i++) {
    const uint8_t c = static_cast<uint8_t>(V[i]);
    const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                         c == '\\' || (i == 0 && (c == ' ' || c == '#')) ||
                         (i + 1 == V.size() && c == ' ');
    if (special) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string NameToRfc4514(std::string_view NameDer, TNameKeywords Keywords) {
  const std::string msg = "NameToRfc4514: not a valid Name";
  TCertWalker outer(NameDer);
  // The Name must be exactly one SEQUENCE: anything after it throws, and an empty SEQUENCE yields
  // an empty string.
  TCertWalker rdns(outer.Need(der::kSequence, msg).Contents);
  if (!outer.Empty()) {
    throw EPalvex(msg);
  }
  // RFC 4514 §2.1 writes the RDNs last to first; the attributes inside a multi-valued RDN may be
  // in any order (§2.2) and are written last to first as well, as the common tools do.
  std::vector<std::string> parts;
  while (!rdns.Empty()) {
    TCertWalker set(rdns.Need(der::kSet, msg).Contents);
    std::vector<std::string> atvs;
    while (!set.Empty()) {
      TCertWalker atv(set.Need(der::kSequence, msg).Contents);
      const std::string oid = DecodeOid(atv.Need(der::kOid, msg).Contents);
      TDerElement v = atv.Any(msg);
      std::string rdn;
      const char* keyword = Rfc4514Keyword(oid, Keywords);
      // An unknown type or a value that is not a string type falls back to "oid=#" and the hex of
      // the whole element, tag and length included.
      if (keyword != nullptr && IsNameStringTag(v.Tag)) {
        rdn += keyword;
        rdn += '=';
        rdn += EscapeRfc4514(NameValueToUtf8(v.Tag, v.Contents));
      } else {
        rdn += oid + "=#" + UpperHex(v.Whole);
      }
      atvs.push_back(rdn);
    }
    std::string rdn;
    // Joining from the end: attributes a then b in the SET come out as "b+a".
    for (size_t i = atvs.size(); i-- > 0;) {
      rdn += atvs[i];
      if (i > 0) {
        rdn += '+';
      }
    }
    parts.push_back(rdn);
  }
  std::string out;
  // RDNs stored as C, O, CN come out as "CN=...,O=...,C=...".
  for (size_t i = parts.size(); i-- > 0;) {
    out += parts[i];
    if (i > 0) {
      out += ',';
    }
  }
  return out;
}

}  // namespace kelm
