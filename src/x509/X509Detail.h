// X509Detail: helpers shared by the units of TX509Certificate (X509Obj, X509Keys, X509Parse,
// X509Check, X509Issue, X509Pfx, X509SelfSigned). Internal to the x509 library.
#pragma once

#include <string>

#include "asn1/Asn1Core.h"
#include "x509/X509Obj.h"

namespace kelm::x509_detail {

inline bool IsRsaAlgo(TSignAlgo A) {
  return A == TSignAlgo::sa_sha1rsa || A == TSignAlgo::sa_sha224rsa ||
         A == TSignAlgo::sa_sha256rsa || A == TSignAlgo::sa_sha384rsa ||
         A == TSignAlgo::sa_sha512rsa;
}

inline bool IsEcdsaAlgo(TSignAlgo A) {
  return A == TSignAlgo::sa_sha224ec || A == TSignAlgo::sa_sha256ec ||
         A == TSignAlgo::sa_sha384ec || A == TSignAlgo::sa_sha512ec;
}

// The RSA component's hash for a certificate hash; false for the SHA-512/t forms it lacks.
inline bool RsaHash(TX509HashFunction From, TRSAhashfunction& To) {
  switch (From) {
    case TX509HashFunction::sha1:
      To = TRSAhashfunction::sha1;
      return true;
    case TX509HashFunction::sha224:
      To = TRSAhashfunction::sha224;
      return true;
    case TX509HashFunction::sha256:
      To = TRSAhashfunction::sha256;
      return true;
    case TX509HashFunction::sha384:
      To = TRSAhashfunction::sha384;
      return true;
    case TX509HashFunction::sha512:
      To = TRSAhashfunction::sha512;
      return true;
    default:
      return false;
  }
}

inline std::string HexToBytes(const std::string& Text) {
  return TConvert(TConvertType::hexa).FormatToChar(Text);
}

// The RSA key record of the key writers, from numbers in the RSA component's order.
inline TRSAPrivateKey RsaKey(const std::string& n, const std::string& e, const std::string& d,
                             const std::string& p, const std::string& q, const std::string& dp,
                             const std::string& dq, const std::string& qinv) {
  TRSAPrivateKey k;
  k.modulus = n;
  k.publicExponent = e;
  k.privateExponent = d;
  k.prime1 = p;
  k.prime2 = q;
  k.exponent1 = dp;
  k.exponent2 = dq;
  k.coefficient = qinv;
  return k;
}

}  // namespace kelm::x509_detail
