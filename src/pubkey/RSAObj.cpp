/*
 * Turns user-facing key material, messages and signatures into the little-endian byte strings that
 * TRSACore expects, and back into big-endian text in the chosen output format. Key numbers are
 * kept in the F fields. Setters decode them from FInputFormat, check their length against
 * FKeyLengthNum and call KeyChanged. Prepared builds a TRSAKey from those fields on first use and
 * keeps it in FPrepared. Each operation gives that key to a fresh TRSACore. The import functions
 * parse PEM or DER (PKCS#1, PKCS#8, SubjectPublicKeyInfo and X.509) into big-endian numbers, then
 * store them reversed through the same setters, so SetKeyLength must run before any number is
 * stored.
 */
#include "pubkey/RSAObj.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "asn1/Asn1Core.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/CryptoConst.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"

namespace kelm {

namespace {

// Removes at most one zero octet, the DER sign octet of a positive INTEGER with its high bit set:
// a 257-octet modulus 00 C3 ... becomes 256 octets, while a second leading zero would stay and
// fail the size checks.
std::string DropLeadingZero(const std::string& s) {
  return !s.empty() && s[0] == '\0' ? s.substr(1) : s;
}

// Lines split at CR, LF and CR LF, a UTF-8 byte-order mark skipped, trailing blanks of each line
// and trailing empty lines dropped.
std::vector<std::string> TextLines(std::string Text) {
  if (Text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    Text.erase(0, 3);
  }
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < Text.size(); ++i) {
    char c = Text[i];
    // A lone CR, a lone LF and a CR LF pair each end exactly one line, so "a\r\nb" gives {"a",
    // "b"}, while "a\n\nb" keeps the empty middle line.
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') {
        ++i;
      }
    } else {
      cur += c;
    }
  }
  // A final line without a terminator still counts; a text ending in a line break adds no empty
  // line here.
  if (!cur.empty()) {
    lines.push_back(cur);
  }
  for (std::string& l : lines) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) {
      l.pop_back();
    }
  }
  // Dropping trailing empty lines lets callers compare lines.back() with the END line even when
  // the file ends in blank lines.
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

std::string Begin(const std::string& Label) {
  return "-----BEGIN " + Label + "-----";
}
std::string End(const std::string& Label) {
  return "-----END " + Label + "-----";
}

std::string JoinBody(const std::vector<std::string>& Lines) {
  std::string body;
  // Every line between the first and the last is concatenated, header lines included; with fewer
  // than three lines the body is empty.
  for (size_t i = 1; i + 1 < Lines.size(); ++i) {
    body += Lines[i];
  }
  return body;
}

// Base64 of a PEM body; malformed text surfaces as the caller's message.
bool DecodeBase64(const std::string& Text, std::string& Der) {
  try {
    Der = TConvert::Base64ToChar(Text);
    // An empty result is treated as a failure just like a decoding exception, so an empty body
    // never yields an empty DER string.
    return !Der.empty();
  } catch (const Exception&) {
    return false;
  }
}

// Wipe clears only the secret members; n and e are public and left as they are.
struct TRsaNumbers {
  std::string n, e, d, p, q, dP, dQ, qInv;  // big-endian magnitudes
  void Wipe() {
    for (std::string* s : {&d, &p, &q, &dP, &dQ, &qInv}) {
      SecureWipe(*s);
    }
  }
};

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER } (RFC 8017 §A.1.1).
void ReadRSAPublicKey(std::string_view Der, TRsaNumbers& k) {
  TDerReader r(Der);
  TDerReader seq = r.Enter(der::kSequence, "RSAPublicKey");
  k.n = seq.ReadUnsigned("modulus");
  k.e = seq.ReadUnsigned("publicExponent");
  // The inner check refuses extra fields inside the sequence, and the outer one refuses bytes
  // after it.
  seq.ExpectEnd("RSAPublicKey");
  r.ExpectEnd("RSAPublicKey");
}

// RSAPrivateKey (RFC 8017 §A.1.2), two-prime (version 0).
void ReadRSAPrivateKey(std::string_view Der, TRsaNumbers& k) {
  TDerReader r(Der);
  TDerReader seq = r.Enter(der::kSequence, "RSAPrivateKey");
  // Only version 0, the two-prime form, is read; version 1, which carries otherPrimeInfos, is
  // refused through Fail.
  if (seq.ReadSmallInt("version") != 0) {
    TDerReader::Fail("multi-prime RSAPrivateKey");
  }
  k.n = seq.ReadUnsigned("modulus");
  k.e = seq.ReadUnsigned("publicExponent");
  k.d = seq.ReadUnsigned("privateExponent");
  k.p = seq.ReadUnsigned("prime1");
  k.q = seq.ReadUnsigned("prime2");
  k.dP = seq.ReadUnsigned("exponent1");
  k.dQ = seq.ReadUnsigned("exponent2");
  k.qInv = seq.ReadUnsigned("coefficient");
  seq.ExpectEnd("RSAPrivateKey");
}

// AlgorithmIdentifier: the OID, and the parameters element (empty when absent).
std::string ReadAlgorithm(TDerReader& In, std::string_view* Params = nullptr) {
  TDerReader alg = In.Enter(der::kSequence, "AlgorithmIdentifier");
  std::string oid = alg.ReadOid();
  // At most one parameters element is taken; a second one makes ExpectEnd fail. Params receives
  // the whole element with its tag, so PssHash can Enter it as a SEQUENCE, and it is left
  // untouched when parameters are absent.
  if (!alg.Empty()) {
    TDerElement p = alg.Next();
    if (Params != nullptr) {
      *Params = p.Whole;
    }
  }
  alg.ExpectEnd("AlgorithmIdentifier");
  return oid;
}

TSignAlgo SignAlgoOf(const std::string& Oid) {
  static const std::pair<const char*, TSignAlgo> kTable[] = {
      {oid::kMd2WithRsa, TSignAlgo::sa_md2rsa},
      {oid::kMd4WithRsa, TSignAlgo::sa_md4rsa},
      {oid::kMd5WithRsa, TSignAlgo::sa_md5rsa},
      {oid::kSha1WithRsa, TSignAlgo::sa_sha1rsa},
      {oid::kSha224WithRsa, TSignAlgo::sa_sha224rsa},
      {oid::kSha256WithRsa, TSignAlgo::sa_sha256rsa},
      {oid::kSha384WithRsa, TSignAlgo::sa_sha384rsa},
      {oid::kSha512WithRsa, TSignAlgo::sa_sha512rsa},
      {oid::kRsaPss, TSignAlgo::sa_rsapss},
      {oid::kEcdsaWithSha1, TSignAlgo::sa_sha1ec},
      {oid::kEcdsaWithSha224, TSignAlgo::sa_sha224ec},
      {oid::kEcdsaWithSha256, TSignAlgo::sa_sha256ec},
      {oid::kEcdsaWithSha384, TSignAlgo::sa_sha384ec},
      {oid::kEcdsaWithSha512, TSignAlgo::sa_sha512ec},
      {oid::kDsaWithSha1, TSignAlgo::sa_sha1dsa},
      {oid::kDsaWithSha224, TSignAlgo::sa_sha224dsa},
      {oid::kDsaWithSha256, TSignAlgo::sa_sha256dsa},
      {oid::kX25519, TSignAlgo::sa_x25519},
      {oid::kX448, TSignAlgo::sa_x448},
      {oid::kEd25519, TSignAlgo::sa_ed25519},
      {oid::kEd448, TSignAlgo::sa_ed448},
  };
  // Linear lookup by exact OID text; an unknown OID yields sNone, which FromCertificate rejects in
  // its default case.
  for (const auto& [oid, algo] : kTable) {
    if (Oid == oid) {
      return algo;
    }
  }
  return TSignAlgo::sNone;
}

// Hash of RSASSA-PSS-params (RFC 8017 §A.2.3); SHA-1 when absent.
TRSAhashfunction PssHash(std::string_view Params) {
  // The SHA-1 default is not among the hashes tested below, so parameters that omit hashAlgorithm
  // reach the final throw.
  std::string oid = oid::kSha1;
  if (!Params.empty()) {
    TDerReader r(Params);
    TDerReader seq = r.Enter(der::kSequence, "RSASSA-PSS-params");
    TDerElement hashAlg;
    // The [0] element is an explicit tag, so its Contents hold a complete AlgorithmIdentifier for
    // ReadAlgorithm.
    if (seq.Optional(der::Context(0, true), hashAlg)) {
      TDerReader h(hashAlg.Contents);
      oid = ReadAlgorithm(h);
    }
  }
  if (oid == oid::kSha256) {
    return TRSAhashfunction::sha256;
  }
  if (oid == oid::kSha384) {
    return TRSAhashfunction::sha384;
  }
  if (oid == oid::kSha512) {
    return TRSAhashfunction::sha512;
  }
  throw EPalvex("Hash function not supported");
}

// 65537 written on 32 octets: its upper octets are all zero. A random exponent that merely
// begins with 01 00 01 keeps its length.
bool TrimmedPublic(const std::string& e) {
  // Precondition: e has at least three octets. e is little-endian, and 65537 is 01 00 01 in either
  // byte order, so only zeros after index 2 mean the value is exactly 65537.
  return std::all_of(e.begin() + 3, e.end(), [](char c) { return c == 0; });
}

TRSAHash EngineHash(TRSAhashfunction h) {
  // Converts by ordinal, so TRSAhashfunction must list its hashes in the same order as TRSAHash
  // (sha1, sha224, sha256, sha384, sha512).
  return static_cast<TRSAHash>(static_cast<int>(h));
}

}  // namespace

TRSAEncSign::~TRSAEncSign() {
  // The password is wiped along with the key numbers. The prepared TRSAKey wipes itself when
  // FPrepared is destroyed.
  for (std::string* s : {&FModulus, &FPublicExponent, &FPrivateExponent, &FPrime1, &FPrime2,
                         &FExponent1, &FExponent2, &FCoefficient, &Fpw}) {
    SecureWipe(*s);
  }
}

void TRSAEncSign::SetKeyLength(int32_t Bits) {
  // The key size drives every length check in SetKeyNumber, so it must be set before the modulus
  // or the private exponent is stored.
  if (Bits != 1024 && Bits != 2048 && Bits != 3072 && Bits != 4096) {
    throw EPalvex("RSA SetKeyLength: Unsupported key size");
  }
  FKeyLength = static_cast<uint16_t>(Bits);
  FKeyLengthNum = Bits;
  KeyChanged();
}

void TRSAEncSign::SetKeyNumber(std::string& Field, const std::string& Value, bool Exponent) {
  std::string v = Value;
  // Restores stripped padding first: a base64 value of 342 characters gets two '=' to reach 344,
  // and base32 is padded to a multiple of 8.
  if (FInputFormat == TConvertType::base64 || FInputFormat == TConvertType::base64url) {
    while (v.size() % 4 != 0) {
      v += '=';
    }
  } else if (FInputFormat == TConvertType::base32) {
    while (v.size() % 8 != 0) {
      v += '=';
    }
  }
  // An empty value leaves the field unchanged rather than clearing it.
  if (v.empty()) {
    return;
  }
  TConvert conv(FInputFormat);
  if (Exponent) {
    // The exponent may be shorter than its limit, the encoded length of 32 octets. The modulus and
    // the private exponent must be exactly the encoded length of FKeyLengthNum / 8 octets, e.g.
    // 256 octets for 2048 bits.
    size_t maxLen = conv.OutputFormatLength(32);
    if (v.size() > maxLen) {
      throw EPalvex("Public exponent length incorrect, must be maximum " + std::to_string(maxLen));
    }
  } else {
    size_t len = conv.OutputFormatLength(FKeyLengthNum / 8);
    if (v.size() != len) {
      throw EPalvex("Modulus length incorrect, must be " + std::to_string(len));
    }
  }
  std::string decoded = conv.FormatToChar(v);
  SecureWipe(v);
  // The address comparison tells when the modulus field is the target; the CRT numbers are cleared
  // only when the modulus actually changes.
  if (&Field == &FModulus && decoded != FModulus) {
    // CRT numbers of another modulus would only make every signature fail its check.
    ClearCRT();
  }
  // The old contents are wiped before the move replaces the buffer, so the previous secret does
  // not linger in freed memory.
  SecureWipe(Field);
  Field = std::move(decoded);
  KeyChanged();
}

void TRSAEncSign::Setmodulus(const std::string& Value) {
  SetKeyNumber(FModulus, Value, false);
}
void TRSAEncSign::SetpublicExponent(const std::string& Value) {
  SetKeyNumber(FPublicExponent, Value, true);
}
void TRSAEncSign::SetprivateExponent(const std::string& Value) {
  SetKeyNumber(FPrivateExponent, Value, false);
}

void TRSAEncSign::SetPrime1(const std::string& Value) {
  // The CRT setters store their value as given, with no format decoding and no length check,
  // unlike SetKeyNumber.
  FPrime1 = Value;
  KeyChanged();
}
void TRSAEncSign::SetPrime2(const std::string& Value) {
  FPrime2 = Value;
  KeyChanged();
}
void TRSAEncSign::SetExponent1(const std::string& Value) {
  FExponent1 = Value;
  KeyChanged();
}
void TRSAEncSign::SetExponent2(const std::string& Value) {
  FExponent2 = Value;
  KeyChanged();
}
void TRSAEncSign::SetCoefficient(const std::string& Value) {
  FCoefficient = Value;
  KeyChanged();
}

void TRSAEncSign::ClearCRT() {
  for (std::string* s : {&FPrime1, &FPrime2, &FExponent1, &FExponent2, &FCoefficient}) {
    SecureWipe(*s);
  }
  KeyChanged();
}

// Little-endian octets stored through the writer, encoded in inputFormat so that the writer's
// decoding gives them back.
void TRSAEncSign::StoreDecoded(std::string& Field, const std::string& LittleEndian, bool Exponent) {
  std::string encoded = TConvert(FInputFormat).CharToFormat(LittleEndian);
  SetKeyNumber(Field, encoded, Exponent);
  SecureWipe(encoded);
}

// True only when a prepared key exists and runs the CRT path, whose results TRSAKey checks against
// the public key.
bool TRSAEncSign::ChecksEachSignature() {
  const TRSAKey* key = Prepared();
  return key != nullptr && key->UsesCRT();
}

const TRSAKey* TRSAEncSign::Prepared() {
  // A construction failure is not stored, so a key that TRSAKey rejects is retried on every call;
  // the engine then works from the byte arrays.
  if (!FPrepared) {
    try {
      FPrepared = std::make_unique<TRSAKey>(FModulus, FPublicExponent, FPrivateExponent, FPrime1,
                                            FPrime2, FExponent1, FExponent2, FCoefficient);
    } catch (const Exception&) {
      return nullptr;  // the engine reports the unusable key with its own code
    }
  }
  return FPrepared.get();
}

std::string TRSAEncSign::MessageBytes(const std::string& m) const {
  // Raw and noFormat pass the text through; every other format is decoded to octets.
  if (FInputFormat == TConvertType::raw || FInputFormat == TConvertType::noFormat) {
    return m;
  }
  // Both Unicode settings give the text's own UTF-8 octets.
  return TConvert(FInputFormat).FormatToChar(m);
}

std::string TRSAEncSign::SignBytes(const std::string& msg) {
  // A salt length of 0 is replaced by 20 and stored back, so later calls see 20 as well.
  if (FPSSSaltLen == 0) {
    FPSSSaltLen = 20;
  }
  TRSACore core;
  core.UseKey(Prepared());
  std::string sig;
  int32_t code = FSignType == TRSASignType::spkcs1_5
                     ? core.PKCSSignature(msg, sig, FModulus, FPrivateExponent, FKeyLengthNum,
                                          FConstantTime, EngineHash(FHashFunction))
                     : core.PSSSignature(msg, sig, FModulus, FPrivateExponent, FKeyLengthNum,
                                         FConstantTime, EngineHash(FHashFunction), FPSSSaltLen);
  CheckCode(code);
  // The engine returns the signature little-endian; reversing gives the big-endian octet string
  // that RFC 8017 signatures use.
  std::string be = Reversed(sig);
  return FOutputFormat == TConvertType::raw ? be : TConvert(FOutputFormat).CharToFormat(be);
}

std::string TRSAEncSign::Sign(const std::string& m) {
  if (FModulus.empty()) {
    throw EPalvex("Sign: The modulus is empty!");
  }
  if (FPrivateExponent.empty()) {
    throw EPalvex("Sign: The private exponent is empty!");
  }
  return SignBytes(MessageBytes(m));
}

int32_t TRSAEncSign::VerifyBytes(const std::string& msg, const std::string& s) {
  // The signature is expected in the output format that Sign produced, and it is reversed to
  // little-endian for the engine.
  std::string sig =
      FOutputFormat == TConvertType::raw ? s : TConvert(FOutputFormat).FormatToChar(s);
  sig = Reversed(sig);
  if (FPSSSaltLen == 0) {
    FPSSSaltLen = 20;
  }
  TRSACore core;
  core.UseKey(Prepared());
  int32_t code = FSignType == TRSASignType::spkcs1_5
                     ? core.PKCSVerification(msg, sig, FModulus, FPublicExponent, FKeyLengthNum,
                                             FConstantTime, EngineHash(FHashFunction))
                     : core.PSSVerification(msg, sig, FModulus, FPublicExponent, FKeyLengthNum,
                                            FConstantTime, EngineHash(FHashFunction), FPSSSaltLen);
  CheckCode(code);
  // Any failure has already gone to CheckCode, so a return here always carries 0.
  return 0;
}

int32_t TRSAEncSign::Verify(const std::string& m, const std::string& s) {
  if (FModulus.empty()) {
    throw EPalvex("Verify: The modulus is empty!");
  }
  if (FPublicExponent.empty()) {
    throw EPalvex("Verify: The public exponent is empty!");
  }
  std::string msg = FInputFormat == TConvertType::raw ? m : MessageBytes(m);
  return VerifyBytes(msg, s);
}

std::string TRSAEncSign::Encrypt(const std::string& m) {
  // Labels longer than 20 octets are refused before any key check.
  if (FOAEPlabel.size() > 20) {
    throw Exception("OAEPlabel is too long (max 20 bytes)");
  }
  if (FModulus.empty()) {
    throw EPalvex("Encrypt: The modulus is empty!");
  }
  if (FPublicExponent.empty()) {
    throw EPalvex("Encrypt: The public exponent is empty!");
  }
  std::string msg = MessageBytes(m), out;
  TRSACore core;
  core.UseKey(Prepared());
  int32_t code =
      FEncType == TRSAEncType::oaep
          ? core.OAEPencryption(msg, FOAEPlabel, out, FModulus, FPublicExponent, FKeyLengthNum,
                                FConstantTime, EngineHash(FHashFunction), EngineHash(FMGFhash))
          : core.PKCSencryption(msg, out, FModulus, FPublicExponent, FKeyLengthNum, FConstantTime);
  CheckCode(code);
  std::string be = Reversed(out);
  return FOutputFormat == TConvertType::raw ? be : TConvert(FOutputFormat).CharToFormat(be);
}

std::string TRSAEncSign::Decrypt(const std::string& m) {
  if (FOAEPlabel.size() > 20) {
    throw Exception("OAEPlabel is too long (max 20 bytes)");
  }
  if (FModulus.empty()) {
    throw EPalvex("Decrypt: The modulus is empty!");
  }
  if (FPrivateExponent.empty()) {
    throw EPalvex("Decrypt: The private exponent is empty!");
  }
  // The ciphertext is read in the input format, not the output format that Encrypt wrote. It is
  // reversed because the engine takes numbers little-endian.
  std::string c = Reversed(MessageBytes(m)), out;
  TRSACore core;
  core.UseKey(Prepared());
  int32_t code =
      FEncType == TRSAEncType::oaep
          ? core.OAEPdecryption(c, FOAEPlabel, out, FModulus, FPrivateExponent, FKeyLengthNum,
                                FConstantTime, EngineHash(FHashFunction), EngineHash(FMGFhash))
          : core.PKCSdecryption(c, out, FModulus, FPrivateExponent, FKeyLengthNum, FConstantTime);
  CheckCode(code);
  // The plaintext is a message, not a number, so it is not reversed. The plain copy is wiped once
  // it has been encoded.
  std::string result =
      FOutputFormat == TConvertType::raw ? out : TConvert(FOutputFormat).CharToFormat(out);
  SecureWipe(out);
  return result;
}

std::string TRSAEncSign::SignFile(const std::string& filePath) {
  // File signing accepts only SHA-256, SHA-384 and SHA-512. The file's octets are signed as they
  // are, with no input-format decoding.
  if (FHashFunction != TRSAhashfunction::sha256 && FHashFunction != TRSAhashfunction::sha384 &&
      FHashFunction != TRSAhashfunction::sha512) {
    throw EPalvex("SignFile: sha1 is only supported for X509 certificate compatibility");
  }
  if (FModulus.empty()) {
    throw EPalvex("Sign: The modulus is empty!");
  }
  if (FPrivateExponent.empty()) {
    throw EPalvex("Sign: The private exponent is empty!");
  }
  std::string content;
  if (!ReadWholeFile(filePath, content)) {
    throw Exception("SignFile: cannot read " + filePath);
  }
  return SignBytes(content);
}

int32_t TRSAEncSign::VerifySignatureFile(const std::string& filePath, const std::string& s) {
  // Same hash restriction as SignFile; the signature text still goes through the output format in
  // VerifyBytes.
  if (FHashFunction != TRSAhashfunction::sha256 && FHashFunction != TRSAhashfunction::sha384 &&
      FHashFunction != TRSAhashfunction::sha512) {
    throw EPalvex("sha1 is only supported for X509 certificate compatibility");
  }
  if (FModulus.empty()) {
    throw EPalvex("Verify: The modulus is empty!");
  }
  if (FPublicExponent.empty()) {
    throw EPalvex("Verify: The public exponent is empty!");
  }
  std::string content;
  if (!ReadWholeFile(filePath, content)) {
    throw Exception("VerifySignatureFile: cannot read " + filePath);
  }
  return VerifyBytes(content, s);
}

// ---------------------------------------------------------------------------------------------
// Key import

void TRSAEncSign::FromPrivateKeyFile(const std::string& KeyFile) {
  std::string text;
  // An unreadable file returns silently and leaves the current key as it was.
  if (!ReadWholeFile(KeyFile, text)) {
    return;
  }
  static const char* const kLabels[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
                                        "EC PRIVATE KEY"};
  // The key's block wherever it stands (text or other blocks may come first).
  std::vector<std::string> lines =
      TextLines(std::string(PemArmour(text, {kLabels[0], kLabels[1], kLabels[2], kLabels[3]})));
  static const char* const kLastLine[] = {"This is not a valid private key file [01]",
                                          "This is not a valid RSA private key file [02]",
                                          "This is not a valid encrypted private key file [03]",
                                          "This is not a valid EC private key file [04]"};
  int kind = -1;
  // The labels are compared as whole lines, so at most one can match the first line.
  for (int i = 0; i < 4 && !lines.empty(); ++i) {
    if (lines.front() == Begin(kLabels[i])) {
      kind = i;
    }
  }
  if (kind < 0) {
    throw EPalvex("This is not a private key file");
  }
  // The END label must match the BEGIN label; for example, a RSA PRIVATE KEY block closed by END
  // PRIVATE KEY is refused.
  if (lines.size() < 2 || lines.back() != End(kLabels[kind])) {
    throw EPalvex(kLastLine[kind]);
  }
  if (kind == 3) {
    // An EC key has no RSA modulus: the size selection below refuses it.
    throw EPalvex("RSA SetKeyLength: Unsupported key size");
  }
  std::string body = JoinBody(lines), der;
  if (!DecodeBase64(body, der)) {
    throw EPalvex(kLastLine[kind]);
  }
  TRsaNumbers k;
  // For an encrypted key, the Base64 body rather than der goes to the toolkit, and the decrypted
  // numbers come back little-endian.
  if (kind == 2) {
    // PBES2 (RFC 8018) decryption is the DER toolkit's; its key set is little-endian.
    TASN1 asn;
    asn.SetPassword(Fpw);
    asn.ExtractRSAPrivateKey(body);
    const TRSAPrivateKey& ks = asn.RSAKeySet();
    k = {Reversed(ks.modulus),   Reversed(ks.publicExponent), Reversed(ks.privateExponent),
         Reversed(ks.prime1),    Reversed(ks.prime2),         Reversed(ks.exponent1),
         Reversed(ks.exponent2), Reversed(ks.coefficient)};
    for (std::string* v : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dP, &k.dQ, &k.qInv}) {
      // Strips every leading zero, not just one: 00 00 01 00 01 becomes 01 00 01, and an all-zero
      // value becomes empty.
      v->erase(0, std::min(v->find_first_not_of('\0'), v->size()));
    }
    SecureWipe(der);
  }
  try {
    // An encrypted key (kind 2) was filled above and skips both parsers.
    if (kind == 1) {
      ReadRSAPrivateKey(der, k);
    } else if (kind == 0) {
      // PrivateKeyInfo (RFC 5208 §5).
      TDerReader r(der);
      TDerReader seq = r.Enter(der::kSequence, "PrivateKeyInfo");
      // The PKCS#8 version is read but not checked.
      seq.ReadSmallInt("version");
      std::string oid = ReadAlgorithm(seq);
      std::string inner = seq.ReadOctetString("privateKey");
      // rsaEncryption and RSASSA-PSS keys both carry a plain RSAPrivateKey in the octet string;
      // any other algorithm gets the key-size message that the EC case also uses.
      if (oid != oid::kRsaEncryption && oid != oid::kRsaPss) {
        SecureWipe(inner);
        SecureWipe(der);
        throw EPalvex("RSA SetKeyLength: Unsupported key size");
      }
      ReadRSAPrivateKey(inner, k);
      SecureWipe(inner);
    }
  } catch (const EPalvex&) {
    SecureWipe(der);
    k.Wipe();
    throw;
  }
  SecureWipe(der);
  std::string n = DropLeadingZero(k.n);
  // The input format stays raw after the import, so later Set calls treat their arguments as raw
  // octets.
  FInputFormat = TConvertType::raw;
  try {
    // The key size comes from the modulus length: 256 octets give 2048, and any size other than
    // the four supported ones throws.
    SetKeyLength(static_cast<int32_t>(n.size() * 8));
    // The CRT numbers are cleared before the modulus is stored and set again only at the end, so
    // SetKeyNumber's reset on a modulus change cannot discard the new ones.
    ClearCRT();
    SecureWipe(FModulus);
    StoreDecoded(FModulus, Reversed(n), false);
    StoreDecoded(FPublicExponent, Reversed(k.e), true);
    // d and the CRT numbers are padded to the modulus length and half of it.
    std::string d = k.d;
    // SetKeyNumber demands d at exactly the modulus length, so a 255-octet d for a 256-octet n
    // gets one zero in front; a d longer than n is not padded and fails that check.
    d.insert(0, n.size() > d.size() ? n.size() - d.size() : 0, '\0');
    StoreDecoded(FPrivateExponent, Reversed(d), false);
    SecureWipe(d);
  } catch (...) {
    k.Wipe();
    throw;
  }
  // The CRT numbers are stored little-endian as they came, with no padding to half the modulus
  // length.
  FPrime1 = Reversed(k.p);
  FPrime2 = Reversed(k.q);
  FExponent1 = Reversed(k.dP);
  FExponent2 = Reversed(k.dQ);
  FCoefficient = Reversed(k.qInv);
  KeyChanged();
  k.Wipe();
}

void TRSAEncSign::FromPrivateKey(const std::string& KeyStr) {
  // d is big-endian and must be 256, 384 or 512 octets after the sign octet; it fixes the key
  // size, and the modulus and CRT numbers are left untouched.
  std::string d = DropLeadingZero(KeyStr);
  if (d.size() != 256 && d.size() != 384 && d.size() != 512) {
    throw EPalvex("RSA Key Length not supported");
  }
  SetKeyLength(static_cast<int32_t>(d.size() * 8));
  StoreDecoded(FPrivateExponent, Reversed(d), false);
  SecureWipe(d);
}

void TRSAEncSign::FromPublicKey(const std::string& KeyStr, const std::string& Exp) {
  if (KeyStr.empty()) {
    throw EPalvex("FromPublicKey: No RSA Key assigned [01]");
  }
  // n and e are big-endian. An empty exponent is skipped by SetKeyNumber, so the previous exponent
  // stays.
  std::string n = DropLeadingZero(KeyStr), e = DropLeadingZero(Exp);
  if (n.size() != 256 && n.size() != 384 && n.size() != 512) {
    throw EPalvex("FromPublicKey: RSA Key Length not supported [02]");
  }
  SetKeyLength(static_cast<int32_t>(n.size() * 8));
  FInputFormat = TConvertType::raw;
  Setmodulus(Reversed(n));
  SetpublicExponent(Reversed(e));
}

// SubjectPublicKeyInfo (RFC 5280 §4.1.2.7) with rsaEncryption, or a bare RSAPublicKey.
void TRSAEncSign::LoadPublicDer(const std::string& Der, bool Spki, const char* Who) {
  // A first pass tells the two forms apart: inside SubjectPublicKeyInfo the first element is the
  // AlgorithmIdentifier SEQUENCE, while in RSAPublicKey it is the modulus INTEGER.
  TRsaNumbers k;
  bool isSpki = false;
  try {
    TDerReader r(Der);
    TDerReader seq = r.Enter(der::kSequence, "public key");
    isSpki = seq.PeekIs(der::kSequence);
  } catch (const EPalvex&) {
    throw EPalvex("FromPublicKeyFile: invalid ASN1 sequence in public key file [06]");
  }
  // The form must agree with the PEM label or with what the caller detected.
  if (isSpki != Spki) {
    throw EPalvex("FromPublicKeyFile: OID and file type are not consistent [04]");
  }
  std::string keyBits;
  if (Spki) {
    std::string oid;
    try {
      TDerReader r(Der);
      TDerReader seq = r.Enter(der::kSequence, "SubjectPublicKeyInfo");
      oid = ReadAlgorithm(seq);
      keyBits = seq.ReadBitStringOctets("subjectPublicKey");
      seq.ExpectEnd("SubjectPublicKeyInfo");
    } catch (const EPalvex&) {
      throw EPalvex("FromPublicKeyFile: invalid ASN1 sequence in public key file [06]");
    }
    if (oid != oid::kRsaEncryption) {
      throw EPalvex("FromPublicKeyFile: OID not supported in this version [05] - " + oid);
    }
  } else {
    keyBits = Der;
  }
  try {
    ReadRSAPublicKey(keyBits, k);
  } catch (const EPalvex&) {
    throw EPalvex("FromPublicKeyFile: invalid ASN1 sequence in public key file [10]");
  }
  (void)Who;
  FromPublicKey(k.n, k.e);
}

void TRSAEncSign::FromPublicKeyFile(const std::string& KeyFile) {
  std::string text;
  if (!ReadWholeFile(KeyFile, text)) {
    throw EPalvex("FromPublicKeyFile: This is not a valid public key file [01]");
  }
  std::vector<std::string> lines = TextLines(text);
  // Unlike the private-key reader, the BEGIN line must be the first line of the file.
  if (lines.empty() || lines.front().rfind("-----BEGIN ", 0) != 0) {
    throw EPalvex("FromPublicKeyFile: This is not a valid public key file [01]");
  }
  bool spki = lines.front() == Begin("PUBLIC KEY");
  if (!spki && lines.front() != Begin("RSA PUBLIC KEY")) {
    throw EPalvex("FromPublicKeyFile: This is not a public key file [03]");
  }
  if (lines.size() < 2 || lines.back() != End(spki ? "PUBLIC KEY" : "RSA PUBLIC KEY")) {
    throw EPalvex("FromPublicKeyFile: This is not a valid public key file [02]");
  }
  std::string der;
  if (!DecodeBase64(JoinBody(lines), der)) {
    throw EPalvex("FromPublicKeyFile: invalid ASN1 sequence in public key file [06]");
  }
  LoadPublicDer(der, spki, "FromPublicKeyFile");
}

void TRSAEncSign::FromPublicKeyString(const std::string& KeyString) {
  std::vector<std::string> lines = TextLines(KeyString);
  // Text whose first line starts with five dashes is handled only as PEM; any other text is taken
  // as a bare DER sequence.
  if (!lines.empty() && lines.front().rfind("-----", 0) == 0) {
    if (lines.front().rfind("-----BEGIN ", 0) != 0) {
      throw EPalvex("FromPublicKeyString: This is not a valid public key string [01]");
    }
    bool spki = lines.front() == Begin("PUBLIC KEY");
    if (!spki && lines.front() != Begin("RSA PUBLIC KEY")) {
      throw EPalvex("FromPublicKeyString: This is not a public key string [05]");
    }
    if (lines.size() < 2 || lines.back() != End(spki ? "PUBLIC KEY" : "RSA PUBLIC KEY")) {
      throw EPalvex("FromPublicKeyString: This is not a valid public key string [02]");
    }
    std::string der;
    if (!DecodeBase64(JoinBody(lines), der)) {
      throw EPalvex("FromPublicKeyFile: invalid ASN1 sequence in public key file [06]");
    }
    LoadPublicDer(der, spki, "FromPublicKeyString");
    return;
  }
  // A bare DER sequence: raw octets, hexadecimal or Base64.
  std::string der;
  // A SEQUENCE of fewer than three octets is not accepted as a key.
  auto isSequence = [](const std::string& d) {
    return d.size() > 2 && static_cast<uint8_t>(d[0]) == der::kSequence;
  };
  if (isSequence(KeyString)) {
    der = KeyString;
  } else {
    // Hexadecimal is tried before Base64 because a hex string is also valid Base64: "3082..."
    // decodes as hex to 30 82 ..., a SEQUENCE. Decoding errors are swallowed so the next format is
    // tried.
    for (TConvertType t : {TConvertType::hexa, TConvertType::base64}) {
      try {
        std::string d = TConvert(t).FormatToChar(KeyString);
        if (isSequence(d)) {
          der = d;
          break;
        }
      } catch (const Exception&) {
      }
    }
  }
  if (der.empty()) {
    throw EPalvex(
        "FromPublicKeyString: Unrecognized ASN.1 sequence format [07] (the sequence shall be in "
        "Base64, Hex or Raw)");
  }
  bool spki = false;
  try {
    TDerReader r(der);
    spki = r.Enter(der::kSequence).PeekIs(der::kSequence);
  } catch (const EPalvex&) {
    throw EPalvex("FromPublicKeyFile: invalid ASN1 sequence in public key file [06]");
  }
  LoadPublicDer(der, spki, "FromPublicKeyString");
}

void TRSAEncSign::FromCertificate(const std::string& CertStr) {
  // Certificate (RFC 5280 §4.1): PEM, raw DER, Base64 or hexadecimal.
  std::string der;
  std::vector<std::string> lines = TextLines(CertStr);
  if (!lines.empty() && lines.front() == Begin("CERTIFICATE")) {
    // lines is non-empty here, so back() is valid; a missing END line or bad Base64 makes the
    // whole certificate invalid.
    if (lines.back() != End("CERTIFICATE") || !DecodeBase64(JoinBody(lines), der)) {
      throw EPalvex("FromCertificate: invalid certificate");
    }
  } else if (!CertStr.empty() && static_cast<uint8_t>(CertStr[0]) == der::kSequence) {
    der = CertStr;
  } else {
    for (TConvertType t : {TConvertType::hexa, TConvertType::base64}) {
      try {
        std::string d = TConvert(t).FormatToChar(CertStr);
        if (!d.empty() && static_cast<uint8_t>(d[0]) == der::kSequence) {
          der = d;
          break;
        }
      } catch (const Exception&) {
      }
    }
  }
  std::string sigOid, keyOid, keyBits;
  std::string_view sigParams;
  try {
    TDerReader r(der);
    TDerReader cert = r.Enter(der::kSequence, "Certificate");
    TDerReader tbs = cert.Enter(der::kSequence, "TBSCertificate");
    TDerElement skip;
    // Only the fields up to subjectPublicKeyInfo are walked; issuerUniqueID, subjectUniqueID and
    // extensions after it are not read.
    tbs.Optional(der::Context(0, true), skip);  // version
    tbs.Expect(der::kInteger, "serialNumber");
    ReadAlgorithm(tbs);  // signature
    tbs.Expect(der::kSequence, "issuer");
    tbs.Expect(der::kSequence, "validity");
    tbs.Expect(der::kSequence, "subject");
    TDerReader spki = tbs.Enter(der::kSequence, "subjectPublicKeyInfo");
    keyOid = ReadAlgorithm(spki);
    keyBits = spki.ReadBitStringOctets("subjectPublicKey");
    // The outer signatureAlgorithm follows TBSCertificate, and its parameters are kept for
    // RSASSA-PSS.
    sigOid = ReadAlgorithm(cert, &sigParams);
  } catch (const EPalvex&) {
    throw EPalvex("FromCertificate: invalid certificate");
  }
  TSignAlgo algo = SignAlgoOf(sigOid);
  TRSAhashfunction hash;
  // The certificate's signature algorithm picks the hash; only SHA-256, SHA-384, SHA-512 and PSS
  // with one of those are accepted.
  switch (algo) {
    case TSignAlgo::sa_sha256rsa:
      hash = TRSAhashfunction::sha256;
      break;
    case TSignAlgo::sa_sha384rsa:
      hash = TRSAhashfunction::sha384;
      break;
    case TSignAlgo::sa_sha512rsa:
      hash = TRSAhashfunction::sha512;
      break;
    case TSignAlgo::sa_rsapss:
      try {
        hash = PssHash(std::string(sigParams));
      } catch (const EPalvex& e) {
        if (std::string(e.what()) == "Hash function not supported") {
          throw;
        }
        throw EPalvex("Hash function not supported");
      }
      break;
    default:
      throw EPalvex("Signature algorithm not supported (" + SignAlgoName(algo) + ")");
  }
  TRsaNumbers k;
  // For a non-RSA key OID, k.n stays empty, so the size check below rejects the certificate.
  if (keyOid == oid::kRsaEncryption) {
    try {
      ReadRSAPublicKey(keyBits, k);
    } catch (const EPalvex&) {
      throw EPalvex("FromCertificate: invalid certificate");
    }
  }
  std::string n = DropLeadingZero(k.n);
  if (n.size() != 256 && n.size() != 384 && n.size() != 512) {
    throw EPalvex("RSA key length not supported");
  }
  FHashFunction = hash;
  // PKCS#1 v1.5 is selected for signing and encryption even when the certificate itself is signed
  // with PSS.
  FSignType = TRSASignType::spkcs1_5;
  FEncType = TRSAEncType::epkcs1_5;
  SetKeyLength(static_cast<int32_t>(n.size() * 8));
  StoreDecoded(FModulus, Reversed(n), false);
  StoreDecoded(FPublicExponent, Reversed(k.e), true);
}

void TRSAEncSign::FromCertificateFile(const std::string& CertFile) {
  std::string content;
  if (!ReadWholeFile(CertFile, content)) {
    throw EPalvex("FromCertificateFile: cannot read the certificate file");
  }
  FromCertificate(content);
}

namespace {
// Always throws; the noreturn mark lets OpenSSLTypeFile compile without a return value.
[[noreturn]] void Retired(const std::string& Extra = {}) {
  throw EPalvex("OpenSSL methods are deprecated and no longer supported" + Extra);
}
}  // namespace

void TRSAEncSign::FromOpenSSLCert(const std::string&) {
  Retired();
}
void TRSAEncSign::FromOpenSSLCertString(const std::string&) {
  Retired();
}
void TRSAEncSign::FromOpenSSLPublicKey(const std::string&) {
  Retired();
}
void TRSAEncSign::FromOpenSSLPublicKeyString(const std::string&) {
  Retired(": use FromPublicKey with 2 parameters (key, exponent");
}
void TRSAEncSign::FromOpenSSLPrivateKey(const std::string&) {
  Retired();
}
void TRSAEncSign::FromOpenSSLPrivateKeyString(const std::string&) {
  Retired();
}
void TRSAEncSign::FromOpenSSLEncPrivateKey(const std::string&, const std::string&) {
  Retired();
}
TOpenSSLFileType TRSAEncSign::OpenSSLTypeFile(const std::string&) {
  Retired();
}

// ---------------------------------------------------------------------------------------------
// Key generation

void TRSAEncSign::GenerateKeys() {
  TRSACore core;
  std::string n, e, d;
  CheckCode(core.GenerateKeys(FKeyLengthNum, n, e, d));
  // The engine returns e little-endian on 32 octets; when it equals 65537 it is cut to its 3
  // significant octets. The length-taking string constructor is needed because the pattern holds a
  // zero octet.
  if (e.size() >= 3 && e.compare(0, 3, std::string("\x01\x00\x01", 3)) == 0 && TrimmedPublic(e)) {
    e.resize(3);
  }
  // This generation returns no CRT numbers, so any previous ones are cleared; otherwise they would
  // belong to another modulus.
  ClearCRT();
  SecureWipe(FPrivateExponent);
  FModulus = std::move(n);
  FPublicExponent = std::move(e);
  FPrivateExponent = std::move(d);
  KeyChanged();
}

void TRSAEncSign::GenerateX509Keys(std::string& dp, std::string& dq, std::string& inverseQ,
                                   std::string& p, std::string& q) {
  TRSACore core;
  std::string n, e, d;
  CheckCode(core.GenerateKeysX509(FKeyLengthNum, n, e, d, p, q, dp, dq, inverseQ));
  if (e.size() >= 3 && e.compare(0, 3, std::string("\x01\x00\x01", 3)) == 0 && TrimmedPublic(e)) {
    e.resize(3);
  }
  // All five CRT fields are overwritten below, so ClearCRT is not needed here. The values are
  // copied because the caller also gets them through the reference arguments.
  SecureWipe(FPrivateExponent);
  FModulus = std::move(n);
  FPublicExponent = std::move(e);
  FPrivateExponent = std::move(d);
  FPrime1 = p;
  FPrime2 = q;
  FExponent1 = dp;
  FExponent2 = dq;
  FCoefficient = inverseQ;
  KeyChanged();
}

}  // namespace kelm
