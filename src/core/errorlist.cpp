/*
 * Turns the library's negative status codes into the texts its exceptions carry. DescribeErrorCode
 * first sends any code whose remainder by 100 is -1, -2 or -3 to one of three shared texts, then
 * scans a fixed table for the exact code, and otherwise falls back to a text naming the unknown
 * number. EPalvex::Described builds its exception from that text, while the plain EPalvex
 * constructor uses only the number.
 */
#include "core/errorlist.h"

#include <initializer_list>
#include <utility>

namespace kelm {

namespace {

// One table row: the codes that share a text, and that text, which is appended after the "Error: "
// prefix.
struct TErrorRow {
  // A row may list several codes; -911 and -411, for example, share the subtraction text with -4.
  std::initializer_list<int32_t> Codes;
  // A static literal; the row never owns or frees it.
  const char* Text;
};

// Order matters: the first row naming a code wins. The texts are kept exactly as the
// components have always reported them, spelling included.
const TErrorRow kErrorTable[] = {
    {{-4, -911, -411}, " a is less than b in subtraction"},
    {{-5, -912, -412}, " cant decrement a because a = 0"},
    {{-7}, " division by zero"},
    {{-8}, " a modulus is equal to zero"},
    {{-9, -913, -413}, " in Montgomery, m is not equal to -m^(-1) mod 2^16"},
    {{-23}, " the second operand is too small in the division"},
    {{-24}, " the divisor is greater than the dividend in the division"},
    {{-25}, " in Montgomery, the operands x and y are too big compared to m"},
    {{-28}, " the string is not a base64 string"},
    {{-29}, " the string is not a base32 string"},
    {{-100}, " in SHA 2, the operands must be 32-bit elements or 64-bit elements"},
    {{-104}, " SHA 2 supported versions are 256, 384 or 512"},
    {{-105}, " in SHA 2, the message to hash is too long"},
    {{-106, -1007}, " Incorrect HMAC"},
    {{-1004},
     " the messagegth of the output is not supported by these "
     " SHA-3 basic functions. Please use SHA3XOF instead"},
    {{-1005},
     " the version is not supported by these "
     " SHA-3 Extendable-Output functions. "
     " Please use version = 256 or version = 512."},
    {{-1006}, "the rate is not the right one"},
    {{-300}, "length of the RSA modulus must be 2048, 3072 or 4096"},
    {{-304}, "in RSA, the parameter e must be odd and 2^16 < e < 2^256"},
    {{-307}, "in RSA, the seed messagegth is incorrect"},
    {{-309}, "the generation of the provable primes failed"},
    {{-310}, "the generation of a random prime failed"},
    {{-318, -319, -320, -321, -322, -323, -324, -325, -326, -327},
     "in RSA, the message is too long"},
    {{-328}, "in RSA PSS Padding, the message is too long"},
    {{-329}, "in RSA PSS de-Padding, the message is too long"},
    {{-313}, "in RSA OAEP, the label is too long"},
    {{-314}, "in RSA OAEP, decryption failed"},
    {{-360}, "in RSA PKCS, decryption failed"},
    {{-315}, "in RSA PSS, the encoding failed"},
    {{-316}, "in RSA PSS, the signature is inconsistent"},
    {{-361}, "in RSA PKCS, the signature is inconsistent"},
    {{-353}, "in RSA PSS, padding length is inconsistent (1)"},
    {{-354}, "in RSA PSS, first byte of padding is not correct (2)"},
    {{-355}, "in RSA PSS, padding mask is inconsistent (3)"},
    {{-356}, "in RSA PSS, zero byte padding sequence is inconsistent (4)"},
    {{-357}, "in RSA PSS, padding value is not 1 (5)"},
    {{-317}, "in Convertchartointbase8_rsa, the messagegth of M < message_m"},
    {{-200}, "in AES GCM, the tag is not the right one"},
    {{-10},
     "the gcd of a and mod is not 1 so it is "
     "impossible to compute the inverse of Mod(a, mod)"},
    {{-400}, "in Ed25519, the element of the field is too long"},
    {{-900}, "in Ed511187, the element of the field is too long"},
    {{-11}, "in Barrett reduction, the element x is too long"},
    {{-22}, "the generation of random int failed"},
    {{-27}, "the generation of random int 2 failed"},
    {{-26}, "the input of HexaToChar is not hexadecimal"},
    {{-404}, "a is not modulo Modulo_Field25519"},
    {{-904}, "a is not modulo Modulo_Field511187"},
    {{-405}, "in Ed25519, P1.z = 0 or P2.z = 0"},
    {{-905}, "in Ed511187, P1.z = 0 or P2.z = 0"},
    {{-406}, "in Ed25519, P1 = P2"},
    {{-906}, "in Ed511187, P1 = P2"},
    {{-407}, "in Ed25519, the input is not a square"},
    {{-907}, "in Ed511187, the input is not a square"},
    {{-408}, "in Ed25519, the signature is not valid"},
    {{-908}, "in Ed511187, the signature is not valid"},
    {{-409}, "in Ed25519, in the current point, x*y != z*t"},
    {{-910}, "in Ed511187, the calculated point is not on the curve"},
    {{-500}, "in Salsa, the input of the function has a bad messagegth"},
    {{-600}, "in SPECK, wordSizeBits and/or keySizeBytes are not supported by the algorithm"},
    {{-604}, "in SPECK, the messagegth of the key words must be wordSizeBits x keySizeBytes / 16"},
    {{-605}, "in SPECK, the messagegth of the cipher must be a multiple of wordSizeBits / 4"},
    {{-606}, "in SPECK, the cipher text cannot be decrypted because the padding is incorrect"},
    {{-607}, "in SPECK, the mode must be ECB, CBC or OFB"},
    {{-608}, "in SPECK, the blocks have not the right messagegth"},
    {{-609},
     "in SPECK with no padding, the messagegth of the clear text must be a multiple of "
     "wordSizeBits/4 bytes"},
    {{-700}, "in ECIES 255-19, the messagegth of the cipher must be a multiple of 16"},
    {{-800}, "in ECIES 511-187, the messagegth of the cipher must be a multiple of 16"},
    {{-204}, "in AES, the messagegth of the tag T must be < 128 bits"},
    {{-205}, "in AES MAC, the tag is not the right one"},
    {{-206}, "AES uses key size 128, 192 or 256 bits"},
    {{-207}, "in AES, the cipher text must have a messagegth multiple of 128 bits"},
    {{-212},
     "in AES with IV in cipher text, the cipher text must have a messagegth minimum 16 bytes"},
    {{-208}, "in AES, the cipher text cannot be decrypted because the padding is not correct"},
    {{-210}, "in AES, the messagegth of the block is not a multiple of 16"},
    {{-209}, "in AES, the mode must be ECB, CBC, OFB CTR, MAC or GCM"},
    {{-211}, "in AES with no padding, the messagegth of the clear text must be a multiple of 16 bytes"},
    {{-1810}, "DES uses keys of 8, 16 or 24 octets"},
    {{-1820}, "RC2 uses keys of 1 to 128 octets and an effective key of 1 to 1024 bits"},
    {{-1830},
     "in DES and RC2, the cipher text cannot be decrypted because the padding is not correct"},
    {{-1405}, "In Argon2, the output is too short, must be >= 4"},
    {{-1406}, "In Argon2, the state is a reused state"},
    {{-1409}, "In Argon2, the memory must be >= 8"},
    {{-1410}, "In Argon2, the memory is too much"},
    {{-1411}, "In Argon2, the counter must be >= 1"},
    {{-1506}, "In Blake2b, the state is a reused state"},
    {{-1513}, "In Blake2b, the parameters are incorrect"},
    {{-1104}, "In pbkdf2, the hash function should be either sha2 or sha3"},
    {{-107}, "sha-1 is supported only for signature verification and decryption"},
    {{-1704},
     "The RFC 5480 recommends SHA-256 for p-256 curve, SHA-384 for p-384 curve and SHA-512 for "
     "p-521 curve"},
    {{-914}, "in a + b mod p256, a or b is greater than p256"},
    {{-915}, "in a - b mod p256, a or b is greater than p256"},
    {{-916}, "Trying to invert 0"},
    {{-917}, "Trying to affinify the infinite point"},
    {{-918}, "Trying to compute dS with d >= p256"},
    {{-919}, "Trying to compute r = a mod p256 with r >= 2^256"},
    {{-920}, "The public key is the infinity point in signature verification"},
    {{-921}, "The public key isnt on the curve"},
    {{-922}, "nG != O"},
    {{-923}, "r not in [1; n - 1]"},
    {{-924}, "s not in [1; n - 1]"},
    {{-925}, "The verification failed"},
    {{-926}, "The test failed"},
    {{-927}, "The point has not the right format"},
    {{-928}, "The supported curve are p-256, p-384 and p-521"},
};

}  // namespace

// Gives only the number: code -200 yields "Invalid Operation : -200". Described gives the table's
// text instead.
EPalvex::EPalvex(int32_t Code) : EPalvex("Invalid Operation : " + std::to_string(Code), Code) {}

// Same code as the plain constructor, but the message comes from DescribeErrorCode: -200 gives
// "Error: in AES GCM, the tag is not the right one".
EPalvex EPalvex::Described(int32_t Code) {
  return EPalvex(DescribeErrorCode(Code), Code);
}

// The remainder check runs before the table, so it decides every negative code ending in 01, 02 or
// 03: -301 and -1202 both get the shared texts even though no row lists them.
std::string DescribeErrorCode(int32_t Code) {
  // Every result starts with this prefix; some table texts bring their own leading space and
  // others do not.
  std::string result = "Error: ";
  // C++ truncates toward zero, so a negative code leaves a remainder in -99..0.
  switch (Code % 100) {
    // Example: -1201 % 100 is -1, so it lands here; -911 % 100 is -11, so it goes on to the table.
    case -1:
      return result + " an input is empty";
    case -2:
      return result + " allocation of data failed (or empty variable)";
    case -3:
      return result + " a file failed to open";
    // A remainder of 0 or -4..-99, and any positive code, whose remainder is 0..99, falls through
    // to the exact lookup.
    default:
      break;
  }
  // Exact match over each row's codes, rows in order, so a code listed twice takes the earlier
  // row's text; -1007 hits the -106 row and gives the Incorrect HMAC text.
  for (const TErrorRow& row : kErrorTable) {
    for (int32_t c : row.Codes) {
      if (c == Code) {
        return result + row.Text;
      }
    }
  }
  // Reached for 0, for positive codes and for any negative code no row lists; the number is
  // appended so the report still identifies it.
  return result + "Unknown error (not in predefined list): " + std::to_string(Code);
}

}  // namespace kelm
