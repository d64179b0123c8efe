/*
 * Implements TASN1's cursor operations and DER builders, plus the asn1_detail helpers that the key
 * readers share. The cursor operations index a byte string with 1-based positions and check each
 * read against its size, throwing EPalvex instead of reading past it. GetOid combines them: it
 * checks the tag, reads the length with UpdatePosition, decodes the contents and moves Position
 * past the element. The builders only join the contents and let TDerBuilder compute the header.
 * The destructor wipes the key sets, XDataSet's private key and the password.
 */
#include "asn1/Asn1Core.h"

#include "asn1/Asn1Detail.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Diagnostics.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/MiscObj.h"

namespace kelm {

namespace {

// ExpectTag and EnterWhole throw this same text as AssertAsnTag, so a wrong tag reads the same
// whichever reader meets it.
const char kTagMismatch[] = "AssertAsnTag: Unexpected ASN.1 tag value";

}  // namespace

namespace asn1_detail {

// Tries only the form KeyTextForm names. Der is assigned only after a decode succeeds, so on a
// false result (unknown form, or a decode that threw Exception) it keeps its old value.
bool DecodeKeyText(const std::string& KeyStr, std::string& Der) {
  try {
    switch (KeyTextForm(KeyStr)) {
      case TKeyTextForm::Base64:
        Der = TConvert::Base64ToChar(KeyStr);
        return true;
      case TKeyTextForm::Hex:
        Der = TConvert::ToCharString(KeyStr);
        return true;
      case TKeyTextForm::Der:
        Der = KeyStr;
        return true;
      case TKeyTextForm::Unknown:
        break;
    }
  } catch (const Exception&) {
    // Text that does not decode is no key text of any form.
  }
  return false;
}

[[noreturn]] void TagMismatch() {
  throw EPalvex(kTagMismatch);
}

// A reader that has run out gives the same tag mismatch as a wrong tag, so a truncated structure
// needs no message of its own.
TDerElement ExpectTag(TDerReader& R, uint8_t Tag) {
  if (R.Empty() || R.PeekTag() != Tag) {
    TagMismatch();
  }
  return R.Next();
}

// Der must be exactly one SEQUENCE. A wrong first tag is a tag mismatch, while a length that
// overruns the data or bytes left after the element give SizeMessage. The returned reader walks
// only the sequence's contents.
TDerReader EnterWhole(const std::string& Der, const char* SizeMessage) {
  TDerReader top(Der);
  if (top.Empty() || top.PeekTag() != der::kSequence) {
    TagMismatch();
  }
  TDerElement outer;
  try {
    outer = top.Next();
  } catch (const EPalvex&) {
    throw EPalvex(SizeMessage);
  }
  if (!top.Empty()) {
    throw EPalvex(SizeMessage);
  }
  return TDerReader(outer.Contents);
}

}  // namespace asn1_detail

TASN1::~TASN1() {
  FRSAKeySet.Wipe();
  FECKeySet.Wipe();
  SecureWipe(FXDataSet.PrivateKey);
  SecureWipe(FPassword);
}

// ---------------------------------------------------------------------------------------------
// Cursor operations

std::string TASN1::LengthToTag(int64_t Len) {
  if (Len < 0) {
    throw EPalvex("LengthToTag: negative length");
  }
  // The header is the tag octet followed by the length octets; dropping its first octet leaves the
  // length alone, e.g. Len 300 gives 82 01 2C.
  return TDerBuilder::Header(0, static_cast<size_t>(Len)).substr(1);
}

uint32_t TASN1::UpdatePosition(const std::string& ByteString, int32_t& Position) {
  const int64_t size = static_cast<int64_t>(ByteString.size());
  if (Position < 1 || Position > size) {
    throw EPalvex("UpdatePosition: length octets outside the data");
  }
  const uint8_t first = static_cast<uint8_t>(ByteString[Position - 1]);
  // Short form: 05 gives length 5 and moves Position by one.
  if (first <= 0x80) {
    // 80 is the indefinite form (X.690 §8.1.3.6), read as an empty element.
    Position += 1;
    return first == 0x80 ? 0 : first;
  }
  // Long form: for 82 01 2C, n is 2, the length is 0x012C = 300 and Position moves by 3. More than
  // four octets could not fit in the uint32_t result.
  const int32_t n = first - 0x80;
  if (n > 4) {
    throw EPalvex("UpdatePosition: length field too long");
  }
  // The n length octets sit at Position+1 through Position+n, and the last of these must still lie
  // within the data.
  if (static_cast<int64_t>(Position) + n > size) {
    throw EPalvex("UpdatePosition: length octets outside the data");
  }
  uint32_t len = 0;
  for (int32_t i = 1; i <= n; i++) {
    len = (len << 8) | static_cast<uint8_t>(ByteString[Position - 1 + i]);
  }
  Position += 1 + n;
  return len;
}

char TASN1::GetAsnTag(const std::string& AsnBlock, int32_t Position) {
  if (Position < 1 || static_cast<size_t>(Position) > AsnBlock.size()) {
    throw EPalvex("GetAsnTag: position outside the data");
  }
  return AsnBlock[Position - 1];
}

std::string TASN1::HexDump(const std::string& AsnBlock) {
  return UpperHex(AsnBlock);
}

int32_t TASN1::AssertAsnTag(const std::string& AsnBlock, char AsnTag, int32_t Position,
                            bool SecretBlock) {
  if (Position >= 1 && static_cast<size_t>(Position) <= AsnBlock.size() &&
      AsnBlock[Position - 1] == AsnTag) {
    return Position + 1;
  }
  // Secret blocks are never logged, so key material stays out of the debug output.
  if (!SecretBlock) {
    DebugLog("AssertAsnTag: " + HexDump(AsnBlock));
  }
  throw EPalvex(kTagMismatch);
}

int32_t TASN1::AssertAsnNull(const std::string& AsnBlock, int32_t Position) {
  // Both octets must be present, so Position+1 must not pass the end before the second octet is
  // read.
  if (Position < 1 || static_cast<size_t>(Position) + 1 > AsnBlock.size() ||
      AsnBlock[Position - 1] != der::kNull || AsnBlock[Position] != 0) {
    throw EPalvex("AssertAsnTag: Expected NULL termination not found [02]");
  }
  return Position + 2;
}

std::string TASN1::GetOid(const std::string& AsnBlock, int32_t& AsnBlockLength, int32_t& Position) {
  if (Position < 1 || static_cast<size_t>(Position) > AsnBlock.size() ||
      static_cast<uint8_t>(AsnBlock[Position - 1]) != der::kOid) {
    throw EPalvex("GetOid: This is not an OID tag [01]");
  }
  int32_t p = Position + 1;
  const uint32_t len = UpdatePosition(AsnBlock, p);
  // p-1 is the 0-based index of the first contents octet. UpdatePosition leaves p at most size+1,
  // so the subtraction cannot wrap.
  if (len > AsnBlock.size() - static_cast<size_t>(p - 1)) {
    throw EPalvex("GetOid: OID length runs past the end of the data");
  }
  std::string oid = OIDDecode(AsnBlock.substr(static_cast<size_t>(p - 1), len));
  AsnBlockLength = static_cast<int32_t>(len);
  Position = p + static_cast<int32_t>(len);
  return oid;
}

std::string TASN1::OIDDecode(const std::string& RawString) {
  return DecodeOid(RawString);
}

void TASN1::OIDDecode(const std::string& RawString, std::string& OID) {
  if (!RawString.empty()) {
    OID = DecodeOid(RawString);
  }
}

std::string TASN1::OIDEncode(const std::string& OID) {
  return EncodeOid(OID);
}

void TASN1::OIDEncode(const std::string& OID, std::string& RawString) {
  if (!OID.empty()) {
    RawString = EncodeOid(OID);
  }
}

// ---------------------------------------------------------------------------------------------
// Builders

std::string TASN1::IntegerFromString(const std::string& str) {
  if (str.empty()) {
    return {};
  }
  // X.690 §8.3.2: a set high bit would read as a negative number.
  std::string contents = (static_cast<uint8_t>(str[0]) & 0x80) ? std::string(1, '\0') + str : str;
  return TDerBuilder().Add(der::kInteger, contents).Take();
}

std::string TASN1::BuildSequence(const std::vector<std::string>& Items) {
  // Items are joined verbatim, so each must already be a complete DER element.
  std::string contents;
  for (const std::string& item : Items) {
    contents += item;
  }
  return TDerBuilder().Add(der::kSequence, contents).Take();
}

std::string TASN1::BuildOctetString(const std::string& str) {
  return TDerBuilder().Add(der::kOctetString, str).Take();
}

std::string TASN1::BuildOIDSequence(const std::string& str) {
  return TDerBuilder().AddOid(str).Take();
}

std::string TASN1::BuildBitSequence(const std::string& str) {
  return TDerBuilder().Add(der::kBitString, str).Take();
}

std::string TASN1::BuildSpecialSequence(char SequenceType, const std::string& str) {
  // The cast keeps context tags such as A0 as one octet, whatever the sign of char.
  return TDerBuilder().Add(static_cast<uint8_t>(SequenceType), str).Take();
}

}  // namespace kelm
