/*
 * Wraps one PKCS#11 module behind object indexes. Loading through TPKCS11Library initialises the
 * module, reads the slots that hold a token, opens a read-write session on the current slot and
 * stores every object handle the session can see in FObjects. Public methods take an index into
 * that list, or use FCurrentObjectIndex, which RequireCurrent checks against the expected object
 * class before any key operation. Each module call runs through Guarded and usually Check, so
 * vendor exceptions and non-OK codes become EPalvex. Release undoes loading in reverse order, and
 * a per-module count lets several objects share one initialised module.
 */
#include "pkcs11/PKCS11Obj.h"

#include <algorithm>
#include <map>

#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "pkcs11/PKCS11Values.h"
#include "primitives/HashObj.h"
#include "primitives/MiscObj.h"
#include "x509/X509Obj.h"

namespace kelm {

namespace {

// Object classes and attribute types of PKCS#11 v2.40 §4.
constexpr CK_ULONG CKO_CERTIFICATE = 1, CKO_PUBLIC_KEY = 2, CKO_PRIVATE_KEY = 3, CKO_SECRET_KEY = 4;
// Attribute types read through GetAttributeValue and set in key generation templates.
constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x0, CKA_TOKEN = 0x1, CKA_LABEL = 0x3, CKA_VALUE = 0x11,
                            CKA_KEY_TYPE = 0x100, CKA_SUBJECT = 0x101, CKA_ID = 0x102,
                            CKA_SENSITIVE = 0x103, CKA_ENCRYPT = 0x104, CKA_DECRYPT = 0x105,
                            CKA_WRAP = 0x106, CKA_UNWRAP = 0x107, CKA_SIGN = 0x108,
                            CKA_VERIFY = 0x10A, CKA_MODULUS_BITS = 0x121, CKA_VALUE_LEN = 0x161,
                            CKA_EXTRACTABLE = 0x162;
// Value the module writes into ulValueLen when an attribute cannot be revealed, such as the value
// of a sensitive key; ReadAttribute turns it into an empty string.
constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~0ul;
constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x1, CKM_RSA_PKCS_OAEP = 0x9, CKM_RSA_PKCS_PSS = 0xD,
                            CKM_SHA256_RSA_PKCS = 0x40, CKM_SHA384_RSA_PKCS = 0x41,
                            CKM_SHA512_RSA_PKCS = 0x42, CKM_SHA256 = 0x250, CKM_SHA256_HMAC = 0x251,
                            CKM_SHA384 = 0x260, CKM_SHA384_HMAC = 0x261, CKM_SHA512 = 0x270,
                            CKM_SHA512_HMAC = 0x271, CKM_GENERIC_SECRET_KEY_GEN = 0x350,
                            CKM_ECDSA = 0x1041, CKM_ECDSA_SHA256 = 0x1044,
                            CKM_ECDSA_SHA384 = 0x1045, CKM_ECDSA_SHA512 = 0x1046,
                            CKM_AES_KEY_GEN = 0x1080, CKM_AES_ECB = 0x1081, CKM_AES_CBC = 0x1082,
                            CKM_AES_CBC_PAD = 0x1085, CKM_AES_CMAC = 0x108A;
// MGF1 variants, always paired with the hash of the same size in the PSS and OAEP parameters.
constexpr CK_ULONG CKG_MGF1_SHA256 = 2, CKG_MGF1_SHA384 = 3, CKG_MGF1_SHA512 = 4;
constexpr CK_ULONG CKK_GENERIC_SECRET = 0x10, CKK_AES = 0x1F;
// With this source and null, zero-length source data, OAEP uses an empty label.
constexpr CK_ULONG CKZ_DATA_SPECIFIED = 1;

// Passed to the module through CK_MECHANISM::pParameter, so the field layout must match the
// standard's.
struct CK_RSA_PKCS_OAEP_PARAMS {
  CK_MECHANISM_TYPE hashAlg;
  CK_ULONG mgf;
  CK_ULONG source;
  CK_VOID_PTR pSourceData;
  CK_ULONG ulSourceDataLen;
};

// A module may be opened by several TPKCS11 objects at once (the window lists the certificates
// while a signer still holds its session): C_Initialize and C_Finalize are per process
// (PKCS#11 v2.40 §5.4), so the first object initialises and the last one finalises.
std::map<void*, int>& InitCounts() {
  // Built on first use and keyed by the module handle. The value is the number of TPKCS11 objects
  // that counted themselves as initialising that module and have not yet released it.
  static std::map<void*, int> counts;
  return counts;
}

// Every code other than CKR_OK becomes an EPalvex carrying ErrorText's description of the code.
void Check(CK_RV Rv) {
  if (Rv != CKR_OK) {
    throw EPalvex(ErrorText(Rv));
  }
}

// Runs one module call; a C++ exception escaping the vendor's code becomes Fault. Our own
// exceptions (a missing module or function) pass through unchanged.
template <typename F>
CK_RV Guarded(const std::string& Fault, F&& Call) {
  // The return code comes back unchecked, so a caller can act on codes such as
  // CKR_BUFFER_TOO_SMALL before passing the result to Check.
  try {
    return Call();
  } catch (const Exception&) {
    throw;
  } catch (...) {
    throw EPalvex(Fault);
  }
}

// Strips trailing blanks and NULs only, so "ab  " becomes "ab" and leading or inner spaces stay.
std::string TrimBlanks(std::string S) {
  while (!S.empty() && (S.back() == ' ' || S.back() == '\0')) {
    S.pop_back();
  }
  return S;
}

// Reads exactly Len bytes, because the module's fixed-width text fields have no terminator.
std::string Field(const unsigned char* Chars, size_t Len) {
  return TrimBlanks(std::string(reinterpret_cast<const char*>(Chars), Len));
}

// Cryptoki takes non-const byte pointers even for input. The const overload casts constness away
// and is used only for buffers the module reads, such as data, PINs and signatures.
CK_BYTE* Bytes(std::string& S) {
  return reinterpret_cast<CK_BYTE*>(S.data());
}
CK_BYTE* Bytes(const std::string& S) {
  return reinterpret_cast<CK_BYTE*>(const_cast<char*>(S.data()));
}

// Only SHA-256, SHA-384 and SHA-512 map to a digest; any other hash throws the caller's
// Unsupported text.
TDigestAlg DigestFor(TX509HashFunction Hash, const char* Unsupported) {
  switch (Hash) {
    case TX509HashFunction::sha256:
      return TDigestAlg::SHA256;
    case TX509HashFunction::sha384:
      return TDigestAlg::SHA384;
    case TX509HashFunction::sha512:
      return TDigestAlg::SHA512;
    default:
      throw EPalvex(Unsupported);
  }
}

// DigestInfo of RFC 8017 §9.2 step 2, for tokens that only sign raw PKCS#1 v1.5 blocks.
std::string DigestInfo(TDigestAlg Alg, const std::string& Digest) {
  // Any algorithm other than SHA-256 or SHA-384 gets the SHA-512 OID; DigestFor never yields a
  // fourth value.
  const char* oid = Alg == TDigestAlg::SHA256   ? oid::kSha256
                    : Alg == TDigestAlg::SHA384 ? oid::kSha384
                                                : oid::kSha512;
  // Builds SEQUENCE { SEQUENCE { hash OID, NULL }, OCTET STRING digest }, the block that raw RSA
  // PKCS#1 v1.5 signing pads and signs.
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.Sequence([&](TDerBuilder& a) { a.AddOid(oid).AddNull(); });
    s.AddOctetString(Digest);
  });
  return b.Take();
}

// The hash-and-sign mechanism for a certificate's signature algorithm (RSA-PKCS-PSS for PSS,
// whose digest is computed here).
CK_MECHANISM_TYPE SignatureMechanism(TSignAlgo Algorithm) {
  // Every case except PSS picks a mechanism that hashes inside the token; PSS is given a digest
  // that SignWithPrivateKey computes itself.
  switch (Algorithm) {
    case TSignAlgo::sa_sha256rsa:
      return CKM_SHA256_RSA_PKCS;
    case TSignAlgo::sa_sha384rsa:
      return CKM_SHA384_RSA_PKCS;
    case TSignAlgo::sa_sha512rsa:
      return CKM_SHA512_RSA_PKCS;
    case TSignAlgo::sa_rsapss:
      return CKM_RSA_PKCS_PSS;
    case TSignAlgo::sa_sha256ec:
      return CKM_ECDSA_SHA256;
    case TSignAlgo::sa_sha384ec:
      return CKM_ECDSA_SHA384;
    case TSignAlgo::sa_sha512ec:
      return CKM_ECDSA_SHA512;
    default:
      throw EPalvex("This cryptograhic algorithm is not supported [30].");
  }
}

}  // namespace

// Loads nothing; a module comes only after SetDLLpath, at the first method that calls
// EnsureLoaded.
TPKCS11::TPKCS11() : FOutputFormat(TConvertType::base64) {}

// Loads at once, so a missing module, failed initialisation or empty slot list throws from the
// constructor.
TPKCS11::TPKCS11(const std::string& DLLpath)
    : FDLLpath(DLLpath), FOutputFormat(TConvertType::base64) {
  LoadModule();
  // While FLoaded is true, EnsureLoaded never reloads for this object; only SetDLLpath clears it.
  FLoaded = true;
  FCurrentObjectIndex = -1;
  // Overrides the 0 that LoadModule set; OpenSession clamps -1 to the first slot.
  FCurrentSlotIndex = -1;
}

TPKCS11::~TPKCS11() {
  // Release is noexcept, so destruction never throws, even when the module fails.
  Release();
}

// Order matters: the session is closed before Finalize, and the library goes last. Module errors
// are swallowed so cleanup always completes, and the object can be loaded again afterwards.
void TPKCS11::Release() noexcept {
  if (!FLibrary) {
    return;
  }
  try {
    if (FSession != 0) {
      FLibrary->CloseSession(FSession);
    }
  } catch (...) {
  }
  FSession = 0;
  if (FInitialized) {
    // operator[] creates a zero entry if none exists; the module is finalised only when the last
    // counted user of this handle leaves.
    int& count = InitCounts()[FLibrary->ModuleHandle()];
    if (--count <= 0) {
      InitCounts().erase(FLibrary->ModuleHandle());
      try {
        FLibrary->Finalize(nullptr);
      } catch (...) {
      }
    }
    FInitialized = false;
  }
  FLibrary.reset();
  FMechanisms.clear();
  FMechanismsRead = false;
}

void TPKCS11::LoadModule() {
  // Releasing first takes any earlier module's session and use count off before the new module is
  // loaded.
  Release();
  FLibrary = std::make_unique<TPKCS11Library>(FDLLpath);
  try {
    CK_RV rv = Guarded("Issue with access to Initialize in PKCS11 DLL.",
                       [&] { return FLibrary->Initialize(nullptr); });
    // ALREADY_INITIALIZED counts as success, because another object in the process may have
    // initialised the same module. This object still adds itself to the count so that its own
    // Release stays balanced.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      Check(rv);
    }
    // FInitialized is set before the slot and session steps, so the catch block's Release gives
    // back this count if those steps throw.
    FInitialized = true;
    InitCounts()[FLibrary->ModuleHandle()]++;
    ReadSlotList();
    // Index 0 is the first slot with a token present in the list just read.
    FCurrentSlotIndex = 0;
    OpenSession();
  } catch (...) {
    // A failure at any step leaves nothing loaded and rethrows the original exception.
    Release();
    throw;
  }
}

void TPKCS11::EnsureLoaded() {
  // Loads lazily only for an object that has no module and was not loaded through the path
  // constructor.
  if (!FLoaded && !FLibrary) {
    LoadModule();
  }
}

// Drops the current module at once; the new path is loaded at the next call that runs
// EnsureLoaded.
void TPKCS11::SetDLLpath(const std::string& Value) {
  Release();
  FDLLpath = Value;
  FCurrentObjectIndex = -1;
  FCurrentSlotIndex = -1;
  FLoaded = false;
}

// Two-call pattern: the first call with a null list only counts the slots holding a token, and the
// second fills the list. The resize keeps only as many entries as the second call reports.
void TPKCS11::ReadSlotList() {
  CK_ULONG count = 0;
  Check(Guarded("Issue with access to GetSlotList in PKCS11 DLL.",
                [&] { return FLibrary->GetSlotList(CK_TRUE, nullptr, &count); }));
  // A successful call therefore never leaves FSlots empty.
  if (count == 0) {
    throw EPalvex("No PKCS11 token in slot [00].");
  }
  FSlots.assign(count, 0);
  Check(Guarded("Issue with access to GetSlotList in PKCS11 DLL.",
                [&] { return FLibrary->GetSlotList(CK_TRUE, FSlots.data(), &count); }));
  FSlots.resize(count);
}

void TPKCS11::OpenSession() {
  EnsureLoaded();
  if (FSlots.empty()) {
    ReadSlotList();
  }
  // Keeps the index inside the list: -1 becomes 0, and 5 with two slots becomes 1.
  CK_SLOT_ID slot =
      FSlots[std::clamp<int32_t>(FCurrentSlotIndex, 0, static_cast<int32_t>(FSlots.size()) - 1)];
  CK_SESSION_HANDLE session = 0;
  Check(Guarded("Issue with access to OpenSession in PKCS11 DLL.", [&] {
    // The standard requires the serial flag on every session; the read-write flag lets key
    // generation and PIN changes work in this session.
    return FLibrary->OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &session);
  }));
  FSession = session;
  // The mechanism list is per slot, so the cache is read again for the new session's slot.
  FMechanismsRead = false;
  RefreshObjectList();
}

// FSession is cleared before the call, so a close that throws leaves no stale handle. FObjects is
// cleared even when no session was open.
void TPKCS11::CloseSession() {
  if (FLibrary && FSession != 0) {
    CK_SESSION_HANDLE session = FSession;
    FSession = 0;
    Check(Guarded("Issue with access to CloseSession in PKCS11 DLL.",
                  [&] { return FLibrary->CloseSession(session); }));
  }
  FObjects.clear();
}

void TPKCS11::RefreshObjectList() {
  // One search walked to its end gives the objects in the module's enumeration order for an empty
  // template, the order that object indexes count.
  FObjects.clear();
  // The search order is fixed: FindObjectsInit, FindObjects until it finds nothing, then
  // FindObjectsFinal. Until the final call, the session can start no other search.
  Check(Guarded("Issue with access to FindObjectsInit in PKCS11 DLL [08].",
                [&] { return FLibrary->FindObjectsInit(FSession, nullptr, 0); }));
  while (true) {
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG found = 0;
    // Asks for at most one handle per call; a call that finds 0 ends the loop.
    Check(Guarded("Issue with access to FindObjects in PKCS11 DLL [10].",
                  [&] { return FLibrary->FindObjects(FSession, &handle, 1, &found); }));
    if (found == 0) {
      break;
    }
    FObjects.push_back(handle);
  }
  Check(Guarded("Issue with access to FindObjectsFinal in PKCS11 DLL [11].",
                [&] { return FLibrary->FindObjectsFinal(FSession); }));
}

// at() throws std::out_of_range for a bad index; public callers check bounds first and throw their
// own message.
CK_OBJECT_HANDLE TPKCS11::Handle(int32_t Index) const {
  return FObjects.at(static_cast<size_t>(Index));
}

// The class is read into a CK_ULONG, the size the module writes for CKA_CLASS; a failing call
// throws.
CK_ULONG TPKCS11::ObjectClass(CK_OBJECT_HANDLE Object) {
  CK_ULONG value = 0;
  CK_ATTRIBUTE attr{CKA_CLASS, &value, sizeof value};
  Check(Guarded("Issue with access to GetAttributeValue in DLL [29].",
                [&] { return FLibrary->GetAttributeValue(FSession, Object, &attr, 1); }));
  return value;
}

// First call with a null pValue gets only the length. The buffer then gets one extra byte, and the
// result is cut to the length the second call reports. For a 7-byte label, the buffer is 8 bytes,
// the module writes 7, and 7 are kept.
std::string TPKCS11::ReadAttribute(CK_ATTRIBUTE_TYPE Type, CK_OBJECT_HANDLE Object) {
  const std::string object = std::to_string(Object);
  CK_ATTRIBUTE attr{Type, nullptr, 0};
  CK_RV rv = Guarded("Issue with access to GetAttributeValue in PKCS DLL [27]. Object: " + object,
                     [&] { return FLibrary->GetAttributeValue(FSession, Object, &attr, 1); });
  // An absent attribute and a value the module will not reveal both return "", so callers cannot
  // tell them from an empty value.
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return "";
  }
  if (rv != CKR_OK) {
    throw EPalvex(ErrorText(rv) + "  Object[28-3]: " + object);
  }
  std::string value(attr.ulValueLen + 1, '\0');
  attr.pValue = value.data();
  rv = Guarded("Issue with access to GetAttributeValue in PKCS DLL [28-1]. Object: " + object,
               [&] { return FLibrary->GetAttributeValue(FSession, Object, &attr, 1); });
  if (rv != CKR_OK) {
    throw EPalvex(ErrorText(rv) + "  Object[28-2]: " + object);
  }
  value.resize(std::min<size_t>(attr.ulValueLen, value.size() - 1));
  return value;
}

// Rebuilds the list, then labels each object by its class. Classes 0 to 4 index kClassText; a
// class of 5 or more prints "unknown object".
std::vector<std::string> TPKCS11::ListObjects() {
  EnsureLoaded();
  RefreshObjectList();
  static const char* const kClassText[] = {": data object", ": cert object", ": public key object",
                                           ": private key object", ": secret key object"};
  std::vector<std::string> lines;
  for (size_t i = 0; i < FObjects.size(); i++) {
    CK_ULONG c = ObjectClass(FObjects[i]);
    lines.push_back("object " + std::to_string(i) +
                    (c < std::size(kClassText) ? kClassText[c] : ": unknown object"));
  }
  return lines;
}

// Checks bounds against the list as it stands, then reads the class from the module.
bool TPKCS11::IsClass(int32_t Index, CK_ULONG Class, const char* OutOfBounds) {
  EnsureLoaded();
  if (Index < 0 || Index >= ObjectCount()) {
    throw EPalvex(OutOfBounds);
  }
  return ObjectClass(Handle(Index)) == Class;
}

bool TPKCS11::IsCertificate(int32_t Index) {
  return IsClass(Index, CKO_CERTIFICATE, "Object index out of bounds [63]!");
}
bool TPKCS11::IsPublicKey(int32_t Index) {
  return IsClass(Index, CKO_PUBLIC_KEY, "Object index out of bounds [64]!");
}
bool TPKCS11::IsPrivateKey(int32_t Index) {
  return IsClass(Index, CKO_PRIVATE_KEY, "Object index out of bounds [65]!");
}
bool TPKCS11::IsSecretKey(int32_t Index) {
  return IsClass(Index, CKO_SECRET_KEY, "Object index out of bounds [66]!");
}

// Every key operation starts here. The index must name an object in the current list, and that
// object's class, read fresh from the module, must equal Class.
void TPKCS11::RequireCurrent(CK_ULONG Class, const char* Message) {
  EnsureLoaded();
  if (FCurrentObjectIndex < 0 || FCurrentObjectIndex >= ObjectCount() ||
      ObjectClass(Handle(FCurrentObjectIndex)) != Class) {
    throw EPalvex(Message);
  }
}

// Reads the class of each object in turn, so the cost is one module call per object.
TIndexArray TPKCS11::IndexesOf(CK_ULONG Class) {
  EnsureLoaded();
  TIndexArray result;
  for (int32_t i = 0; i < ObjectCount(); i++) {
    if (ObjectClass(Handle(i)) == Class) {
      result.push_back(i);
    }
  }
  return result;
}

TIndexArray TPKCS11::CertificatesIndex() {
  return IndexesOf(CKO_CERTIFICATE);
}
TIndexArray TPKCS11::PublicKeysIndex() {
  return IndexesOf(CKO_PUBLIC_KEY);
}
TIndexArray TPKCS11::PrivateKeysIndex() {
  return IndexesOf(CKO_PRIVATE_KEY);
}
TIndexArray TPKCS11::SecretKeysIndex() {
  return IndexesOf(CKO_SECRET_KEY);
}

// Stores only the index; key operations check the class later through RequireCurrent.
void TPKCS11::SetcurrentObjectIndex(int32_t Value) {
  EnsureLoaded();
  if (FObjects.empty()) {
    throw EPalvex("There is no object in this slot in PKCS11 DLL [06]!");
  }
  if (Value >= ObjectCount()) {
    throw EPalvex("Index out of object list in PKCS11 DLL [07].");
  }
  FCurrentObjectIndex = Value;
}

// Changes only the index: the open session stays on its slot until OpenSessionOnSlot opens a new
// one.
void TPKCS11::SetcurrentSlotIndex(int32_t Value) {
  EnsureLoaded();
  if (FSlots.empty()) {
    throw EPalvex("There is no PKCS11 token slot [04]!");
  }
  if (Value >= static_cast<int32_t>(FSlots.size())) {
    throw EPalvex("Index out of slot list in PKCS11 DLL [05]");
  }
  FCurrentSlotIndex = Value;
}

void TPKCS11::Login(const std::string& PIN) {
  EnsureLoaded();
  // PKCS#11 v2.40 §5.6 defines PINs as UTF-8 text; our text already is.
  std::string pin = PIN;
  CK_RV rv = Guarded("Issue with access to Login in PKCS11 DLL (PIN length = " +
                         std::to_string(PIN.size()) + ") [12].",
                     [&] { return FLibrary->Login(FSession, CKU_USER, Bytes(pin), pin.size()); });
  // The wipe comes before Check, so the copy is cleared even when the module rejects the PIN.
  SecureWipe(pin);
  Check(rv);
  // Private objects become visible: indexes taken before may shift.
  RefreshObjectList();
}

void TPKCS11::Logout() {
  EnsureLoaded();
  // Unlike Login, Logout leaves FObjects as it is.
  Check(Guarded("Issue with access to Logout in PKCS11 DLL [15].",
                [&] { return FLibrary->Logout(FSession); }));
}

std::string TPKCS11::GetObjectID(int32_t Index) {
  EnsureLoaded();
  if (Index < 0 || Index >= ObjectCount()) {
    throw EPalvex("Object index out of bounds in PKCS11 DLL [16]!");
  }
  // An absent ID gives "", and trailing blanks are cut, so "01  " becomes "01".
  std::string id = ReadAttribute(CKA_ID, Handle(Index));
  while (!id.empty() && id.back() == ' ') {
    id.pop_back();
  }
  return id;
}

std::string TPKCS11::ExtractCertificate(int32_t Index) {
  EnsureLoaded();
  if (Index < 0 || Index >= ObjectCount()) {
    throw EPalvex("Object index out of bounds in PKCS11 DLL [17]: " + std::to_string(Index));
  }
  // Returns CKA_VALUE without checking the class; for a certificate, these are the DER bytes that
  // SignWithPrivateKey decodes.
  return ReadAttribute(CKA_VALUE, Handle(Index));
}

// Returns the first index in list order whose class matches and whose trimmed ID equals the
// trimmed Id, or -1 if none does. An empty Id matches the first object of that class whose ID is
// absent or blank.
int32_t TPKCS11::IndexFromID(CK_ULONG Class, const std::string& Id) {
  EnsureLoaded();
  std::string wanted = Id;
  while (!wanted.empty() && wanted.back() == ' ') {
    wanted.pop_back();
  }
  for (int32_t i = 0; i < ObjectCount(); i++) {
    if (ObjectClass(Handle(i)) == Class && GetObjectID(i) == wanted) {
      return i;
    }
  }
  return -1;
}

int32_t TPKCS11::CertificateIndexFromID(const std::string& Id) {
  return IndexFromID(CKO_CERTIFICATE, Id);
}
int32_t TPKCS11::PrivateKeyIndexFromID(const std::string& Id) {
  return IndexFromID(CKO_PRIVATE_KEY, Id);
}
int32_t TPKCS11::PublicKeyIndexFromID(const std::string& Id) {
  return IndexFromID(CKO_PUBLIC_KEY, Id);
}

// The slot comes from the session itself. The list uses the same two-call pattern as ReadSlotList
// and stays cached until the next OpenSession or Release.
const std::vector<CK_MECHANISM_TYPE>& TPKCS11::Mechanisms() {
  EnsureLoaded();
  if (!FMechanismsRead) {
    CK_SESSION_INFO info{};
    Check(Guarded("Issue with access to GetSessionInfo in PKCS11 DLL.",
                  [&] { return FLibrary->GetSessionInfo(FSession, &info); }));
    CK_ULONG count = 0;
    Check(Guarded("Issue with access to GetAttributeValue in PKCS11 DLL [18].",
                  [&] { return FLibrary->GetMechanismList(info.slotID, nullptr, &count); }));
    FMechanisms.assign(count, 0);
    Check(Guarded("Issue with access to GetAttributeValue in PKCS11 DLL [19].", [&] {
      return FLibrary->GetMechanismList(info.slotID, FMechanisms.data(), &count);
    }));
    FMechanisms.resize(count);
    FMechanismsRead = true;
  }
  return FMechanisms;
}

bool TPKCS11::Offers(CK_MECHANISM_TYPE Mechanism) {
  const auto& list = Mechanisms();
  return std::find(list.begin(), list.end(), Mechanism) != list.end();
}

// raw passes bytes through unchanged; every other format goes through TConvert, base64 by default.
std::string TPKCS11::Encode(const std::string& Octets) const {
  if (FOutputFormat == TConvertType::raw) {
    return Octets;
  }
  return TConvert(FOutputFormat).CharToFormat(Octets);
}

// Takes the signing parameters from the certificate that shares this key's ID. The certificate's
// own signature is not checked, because only its algorithm fields are used.
std::string TPKCS11::SignWithPrivateKey(const std::string& S) {
  RequireCurrent(CKO_PRIVATE_KEY, "This is not a private key index in PKCS11 DLL [20]!");
  // The key's certificate (same CKA_ID) says which mechanism and size apply.
  int32_t certIndex = CertificateIndexFromID(GetObjectID(FCurrentObjectIndex));
  if (certIndex < 0) {
    throw EPalvex("No certificate with the ID of this private key in PKCS11 DLL [20]!");
  }
  TX509Certificate cert;
  cert.SetInputFormat(TConvertType::raw);
  cert.SetCheckSignature(false);
  cert.SetCrtRaw(ExtractCertificate(certIndex));
  cert.Decode();
  TTokenKeyInfo key;
  key.SignatureAlgorithm = cert.signatureAlgorithm();
  key.BitSize = cert.BitSizeEncryptionAlgorithm();
  key.HashFunction = cert.hashFunction();
  key.PSSSaltLen = static_cast<uint32_t>(cert.PSSParam().SaltLen);
  return SignWithPrivateKey(S, key);
}

// Picks the mechanism, sizes the signature buffer from Key.BitSize, prepares the data for the
// token, then runs SignInit and Sign on the current private key.
std::string TPKCS11::SignWithPrivateKey(const std::string& S, const TTokenKeyInfo& Key) {
  RequireCurrent(CKO_PRIVATE_KEY, "This is not a private key index in PKCS11 DLL [20]!");
  const CK_MECHANISM_TYPE mechanism = SignatureMechanism(Key.SignatureAlgorithm);
  const bool ec = mechanism == CKM_ECDSA_SHA256 || mechanism == CKM_ECDSA_SHA384 ||
                  mechanism == CKM_ECDSA_SHA512;
  size_t bufferSize;
  // Only these key sizes are accepted; any other size throws before the module is called.
  switch (Key.BitSize) {
    case 256:
      bufferSize = 65;
      break;
    case 384:
      bufferSize = 97;
      break;
    case 521:
      bufferSize = 133;
      break;
    case 2048:
    case 3072:
    case 4096:
      // RSA signatures are as long as the modulus: 2048 bits give 256 bytes and 3072 give 384.
      bufferSize = static_cast<size_t>(Key.BitSize) / 8;
      break;
    default:
      throw EPalvex("Unsupported signature algorithm (" + std::to_string(Key.BitSize) +
                    " bits) [31].");
  }

  std::string data = S;
  CK_RSA_PKCS_PSS_PARAMS pss{};
  CK_MECHANISM mech{mechanism, nullptr, 0};
  // For PSS, the token receives the digest, not the data. Hash and MGF1 follow the certificate's
  // hash, and the salt length comes from the certificate's PSS parameters.
  if (mechanism == CKM_RSA_PKCS_PSS) {
    TDigestAlg alg =
        DigestFor(Key.HashFunction, "The PSS Hash function is not supported in PKCS11 DLL [21].");
    pss.hashAlg = alg == TDigestAlg::SHA256   ? CKM_SHA256
                  : alg == TDigestAlg::SHA384 ? CKM_SHA384
                                              : CKM_SHA512;
    pss.mgf = alg == TDigestAlg::SHA256   ? CKG_MGF1_SHA256
              : alg == TDigestAlg::SHA384 ? CKG_MGF1_SHA384
                                          : CKG_MGF1_SHA512;
    pss.sLen = Key.PSSSaltLen;
    mech.pParameter = &pss;
    mech.ulParameterLen = sizeof pss;
    data = TDigest::Hash(alg, S);
  } else if (!Offers(mechanism)) {
    // Tokens differ in what they offer (SoftHSM2 has no ECDSA-SHA256): hash here and let the
    // token do only the private-key operation, which gives the same signature.
    const CK_MECHANISM_TYPE raw = ec ? CKM_ECDSA : CKM_RSA_PKCS;
    // If the raw mechanism is missing too, mech keeps the combined mechanism, and SignInit reports
    // the module's error.
    if (Offers(raw)) {
      TDigestAlg alg =
          mechanism == CKM_SHA256_RSA_PKCS || mechanism == CKM_ECDSA_SHA256   ? TDigestAlg::SHA256
          : mechanism == CKM_SHA384_RSA_PKCS || mechanism == CKM_ECDSA_SHA384 ? TDigestAlg::SHA384
                                                                              : TDigestAlg::SHA512;
      std::string digest = TDigest::Hash(alg, S);
      data = ec ? digest : DigestInfo(alg, digest);
      mech.mechanism = raw;
    }
  }

  const CK_OBJECT_HANDLE key = Handle(FCurrentObjectIndex);
  Check(Guarded("Issue with access to SignInit in PKCS11 DLL [22].",
                [&] { return FLibrary->SignInit(FSession, &mech, key); }));
  std::string signature(bufferSize, '\0');
  // length carries the buffer size in and the signature length out.
  CK_ULONG length = signature.size();
  Check(Guarded("Issue with access to Sign in PKCS11 DLL [23].", [&] {
    return FLibrary->Sign(FSession, Bytes(data), data.size(), Bytes(signature), &length);
  }));
  // Keeps only the bytes the module wrote; an ECDSA signature may be shorter than the buffer.
  signature.resize(std::min<size_t>(length, signature.size()));
  return Encode(signature);
}

// Returns the module's CK_RV as an integer: 0 means the signature is valid, and other codes are
// returned, not thrown. Signature must be raw bytes; no decoding from FOutputFormat takes place.
int32_t TPKCS11::VerifyWithPublicKey(const std::string& S, const std::string& Signature,
                                     const TTokenKeyInfo& Key) {
  RequireCurrent(CKO_PUBLIC_KEY, "This is not a public key index in PKCS11 DLL [24]!");
  // Verification takes the data itself: PSS, which signs a local digest, has no place here.
  if (Key.SignatureAlgorithm == TSignAlgo::sa_rsapss) {
    throw EPalvex("This cryptograhic algorithm is not supported [30].");
  }
  const CK_MECHANISM_TYPE mechanism = SignatureMechanism(Key.SignatureAlgorithm);
  CK_MECHANISM mech{mechanism, nullptr, 0};
  const CK_OBJECT_HANDLE key = Handle(FCurrentObjectIndex);
  Check(Guarded("Issue with access to VerifyInit in PKCS11 DLL [25].",
                [&] { return FLibrary->VerifyInit(FSession, &mech, key); }));
  return static_cast<int32_t>(Guarded("Issue with access to Verify in PKCS11 DLL [26].", [&] {
    return FLibrary->Verify(FSession, Bytes(S), S.size(), Bytes(Signature), Signature.size());
  }));
}

namespace {

// Any value outside the four listed falls back to HMAC-SHA256.
CK_MECHANISM_TYPE MacMechanism(TMACAlgorithm Algorithm) {
  switch (Algorithm) {
    case TMACAlgorithm::macHMACSHA256:
      return CKM_SHA256_HMAC;
    case TMACAlgorithm::macHMACSHA384:
      return CKM_SHA384_HMAC;
    case TMACAlgorithm::macHMACSHA512:
      return CKM_SHA512_HMAC;
    case TMACAlgorithm::macAESCMAC:
      return CKM_AES_CMAC;
  }
  return CKM_SHA256_HMAC;
}

}  // namespace

// The 64-byte buffer fits the longest MAC produced here, the 64 bytes of HMAC-SHA512; the result
// is cut to the reported length.
std::string TPKCS11::SignWithSecretKey(const std::string& S, TMACAlgorithm Algorithm) {
  RequireCurrent(CKO_SECRET_KEY, "This is not a secret key index [38]!");
  CK_MECHANISM mech{MacMechanism(Algorithm), nullptr, 0};
  const CK_OBJECT_HANDLE key = Handle(FCurrentObjectIndex);
  Check(Guarded("Issue with access to SignInit in DLL [39].",
                [&] { return FLibrary->SignInit(FSession, &mech, key); }));
  std::string mac(64, '\0');
  CK_ULONG length = mac.size();
  Check(Guarded("Issue with access to Sign in DLL [40].",
                [&] { return FLibrary->Sign(FSession, Bytes(S), S.size(), Bytes(mac), &length); }));
  mac.resize(std::min<size_t>(length, mac.size()));
  return Encode(mac);
}

// Returns the module's CK_RV unchanged, with 0 meaning the MAC matches, as VerifyWithPublicKey
// does.
int32_t TPKCS11::VerifyWithSecretKey(const std::string& S, const std::string& Mac,
                                     TMACAlgorithm Algorithm) {
  RequireCurrent(CKO_SECRET_KEY, "This is not a secret key index [41]!");
  CK_MECHANISM mech{MacMechanism(Algorithm), nullptr, 0};
  const CK_OBJECT_HANDLE key = Handle(FCurrentObjectIndex);
  Check(Guarded("Issue with access to VerifyInit in DLL [42]",
                [&] { return FLibrary->VerifyInit(FSession, &mech, key); }));
  return static_cast<int32_t>(Guarded("Issue with access to Verify in DLL [43]", [&] {
    return FLibrary->Verify(FSession, Bytes(S), S.size(), Bytes(Mac), Mac.size());
  }));
}

// Single-part encrypt or decrypt: one Init, then one run call, repeated once if the buffer was too
// small. Mechanism and any parameters it points to belong to the caller and must outlive this
// call.
std::string TPKCS11::Crypt(bool Encrypt, CK_MECHANISM& Mechanism, CK_OBJECT_HANDLE Key,
                           const std::string& In, const char* InitFault, const char* RunFault) {
  Check(Guarded(InitFault, [&] {
    return Encrypt ? FLibrary->EncryptInit(FSession, &Mechanism, Key)
                   : FLibrary->DecryptInit(FSession, &Mechanism, Key);
  }));
  // Room for a block of padding or a modulus-sized result; CKR_BUFFER_TOO_SMALL leaves the
  // operation active with the needed length (PKCS#11 v2.40 §5.2), so a second call can follow.
  std::string out(In.size() + 1024, '\0');
  CK_ULONG length = out.size();
  auto run = [&] {
    return Encrypt ? FLibrary->Encrypt(FSession, Bytes(In), In.size(), Bytes(out), &length)
                   : FLibrary->Decrypt(FSession, Bytes(In), In.size(), Bytes(out), &length);
  };
  CK_RV rv = Guarded(RunFault, run);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    // On the retry, length holds the size the module asked for, and the buffer is remade at that
    // size.
    out.assign(length, '\0');
    rv = Guarded(RunFault, run);
  }
  Check(rv);
  // The result is cut to the length the module reports.
  out.resize(std::min<size_t>(length, out.size()));
  return out;
}

namespace {

// Returns true and fills Params for the three OAEP variants; for PKCS#1 v1.5 it returns false and
// leaves Params untouched.
bool OaepParams(TAsymEncAlgo Algo, CK_RSA_PKCS_OAEP_PARAMS& Params) {
  switch (Algo) {
    case TAsymEncAlgo::aeRSAOAEPSHA256:
      Params = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
      return true;
    case TAsymEncAlgo::aeRSAOAEPSHA384:
      Params = {CKM_SHA384, CKG_MGF1_SHA384, CKZ_DATA_SPECIFIED, nullptr, 0};
      return true;
    case TAsymEncAlgo::aeRSAOAEPSHA512:
      Params = {CKM_SHA512, CKG_MGF1_SHA512, CKZ_DATA_SPECIFIED, nullptr, 0};
      return true;
    case TAsymEncAlgo::aeRSAPKCS1:
      return false;
  }
  return false;
}

}  // namespace

std::string TPKCS11::EncryptWithPublicKey(const std::string& S, TAsymEncAlgo Algo) {
  RequireCurrent(CKO_PUBLIC_KEY, "This is not a public key index [44]!");
  CK_RSA_PKCS_OAEP_PARAMS params{};
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  // params stays on this frame until Crypt returns, so the pointer in mech stays valid for the
  // whole operation.
  if (OaepParams(Algo, params)) {
    mech = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
  }
  // The ciphertext goes through Encode, unlike decryption results, which are returned as raw
  // bytes.
  return Encode(Crypt(true, mech, Handle(FCurrentObjectIndex), S,
                      "Issue with access to EncryptInit in DLL [46].",
                      "Issue with access to Sign in DLL [47]"));
}

std::string TPKCS11::DecryptWithPrivateKey(const std::string& S, TAsymEncAlgo Algo) {
  RequireCurrent(CKO_PRIVATE_KEY, "This is not a private key index [52]!");
  CK_RSA_PKCS_OAEP_PARAMS params{};
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  if (OaepParams(Algo, params)) {
    mech = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
  }
  return Crypt(false, mech, Handle(FCurrentObjectIndex), S,
               "Issue with access to DecryptInit in DLL [54].",
               "Issue with access to Sign in DLL [55].");
}

std::string TPKCS11::AESEncryptWithSecretKey(const std::string& S, TAESMode Mode,
                                             const std::string& IV) {
  RequireCurrent(CKO_SECRET_KEY, "This is not a secret key index [38]!");
  // The IV is copied because CK_MECHANISM needs a non-const pointer.
  std::string iv = IV;
  CK_MECHANISM mech{CKM_AES_ECB, nullptr, 0};
  // ECB takes no IV. CBC and CBC_PAD need a 16-byte IV; plain CBC adds no padding, so the module
  // decides whether the input length is acceptable.
  if (Mode != TAESMode::amECB) {
    if (iv.size() != 16) {
      throw EPalvex("The IV length must be equal to 16 [49]!");
    }
    mech = {Mode == TAESMode::amCBC ? CKM_AES_CBC : CKM_AES_CBC_PAD, iv.data(), iv.size()};
  }
  return Encode(Crypt(true, mech, Handle(FCurrentObjectIndex), S,
                      "Issue with access to EncryptInit in DLL [50].",
                      "Issue with access to Encrypt in DLL [51]."));
}

std::string TPKCS11::AESDecryptWithSecretKey(const std::string& S, TAESMode Mode,
                                             const std::string& IV) {
  RequireCurrent(CKO_SECRET_KEY, "This is not a secret key index [41]!");
  std::string iv = IV;
  CK_MECHANISM mech{CKM_AES_ECB, nullptr, 0};
  if (Mode != TAESMode::amECB) {
    if (iv.size() != 16) {
      throw EPalvex("The IV length must be equal to 16 [57]!");
    }
    mech = {Mode == TAESMode::amCBC ? CKM_AES_CBC : CKM_AES_CBC_PAD, iv.data(), iv.size()};
  }
  // Plaintext comes back raw, without Encode.
  return Crypt(false, mech, Handle(FCurrentObjectIndex), S,
               "Issue with access to DecryptInit in PKCS DLL [57].",
               "Issue with access to Decrypt in PKCS DLL [58].");
}

// Length is in bytes, as CKA_VALUE_LEN expects for AES. CKA_TOKEN false makes a session object,
// which the module discards when the session closes.
CK_OBJECT_HANDLE TPKCS11::GenerateAESKey(int32_t KeyLength) {
  EnsureLoaded();
  if (KeyLength != 16 && KeyLength != 24 && KeyLength != 32) {
    throw EPalvex("The AES key length must be 16, 24 or 32 byte long [34].");
  }
  CK_ULONG cls = CKO_SECRET_KEY, type = CKK_AES, len = static_cast<CK_ULONG>(KeyLength);
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_VALUE_LEN, &len, sizeof len},
                         {CKA_TOKEN, &no, 1},
                         {CKA_ENCRYPT, &yes, 1},
                         {CKA_DECRYPT, &yes, 1},
                         {CKA_SIGN, &yes, 1},
                         {CKA_VERIFY, &yes, 1}};
  return GenerateSessionKey(CKM_AES_KEY_GEN, tmpl, std::size(tmpl),
                            "This token is unable to generate an AES key [33]!");
}

CK_OBJECT_HANDLE TPKCS11::GenerateGenericSecretKey(int32_t KeyLength) {
  EnsureLoaded();
  CK_MECHANISM_INFO info{};
  CK_SESSION_INFO session{};
  Check(Guarded("Issue with access to GetSessionInfo in PKCS11 DLL.",
                [&] { return FLibrary->GetSessionInfo(FSession, &session); }));
  // Any non-OK code, including a mechanism the token lacks, is reported as inability to generate
  // the key.
  if (FLibrary->GetMechanismInfo(session.slotID, CKM_GENERIC_SECRET_KEY_GEN, &info) != CKR_OK) {
    throw EPalvex("This token is unable to generate an generic secret key [36]!");
  }
  // Key sizes of this mechanism are in bits (PKCS#11 v2.40 §2.9); the length asked is in bytes.
  CK_ULONG bits = static_cast<CK_ULONG>(KeyLength) * 8;
  // KeyLength is in bytes: 32 gives 256 bits, which must lie within the mechanism's bounds.
  // KeyLength <= 0 is rejected even though its product would wrap as unsigned.
  if (KeyLength <= 0 || bits < info.ulMinKeySize || bits > info.ulMaxKeySize) {
    throw EPalvex("The key length must be between " + std::to_string(info.ulMinKeySize) + " and " +
                  std::to_string(info.ulMaxKeySize) + "  [37].");
  }
  CK_ULONG cls = CKO_SECRET_KEY, type = CKK_GENERIC_SECRET, len = static_cast<CK_ULONG>(KeyLength);
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_VALUE_LEN, &len, sizeof len},
                         {CKA_TOKEN, &no, 1},
                         {CKA_SIGN, &yes, 1},
                         {CKA_VERIFY, &yes, 1}};
  return GenerateSessionKey(CKM_GENERIC_SECRET_KEY_GEN, tmpl, std::size(tmpl),
                            "This token is unable to generate an generic secret key [36]!");
}

// Any failure code is replaced by the caller's Failure text. On success, the object list is
// rebuilt so the new key gets an index; the return value is the handle, not that index.
CK_OBJECT_HANDLE TPKCS11::GenerateSessionKey(CK_MECHANISM_TYPE Mechanism, CK_ATTRIBUTE* Template,
                                             CK_ULONG Count, const char* Failure) {
  CK_MECHANISM mech{Mechanism, nullptr, 0};
  CK_OBJECT_HANDLE handle = 0;
  CK_RV rv = Guarded(
      Failure, [&] { return FLibrary->GenerateKey(FSession, &mech, Template, Count, &handle); });
  if (rv != CKR_OK) {
    throw EPalvex(Failure);
  }
  RefreshObjectList();
  return handle;
}

std::vector<std::string> TPKCS11::ListSlots() {
  EnsureLoaded();
  // Reads the slots again, so a slot added since loading is listed, and the call throws if no
  // token is left.
  ReadSlotList();
  std::vector<std::string> lines;
  for (size_t i = 0; i < FSlots.size(); i++) {
    CK_SLOT_INFO info = GetSlotInfo(static_cast<int32_t>(i));
    lines.push_back(Field(info.slotDescription, sizeof info.slotDescription));
  }
  return lines;
}

CK_SLOT_INFO TPKCS11::GetSlotInfo(int32_t Index) {
  EnsureLoaded();
  if (Index < 0 || Index >= static_cast<int32_t>(FSlots.size())) {
    throw EPalvex("Index of PKCS11 slot out of bounds [01]!");
  }
  CK_SLOT_INFO info{};
  Check(Guarded("Issue with access to GetSlotInfo in PKCS11 DLL.",
                [&] { return FLibrary->GetSlotInfo(FSlots[Index], &info); }));
  return info;
}

CK_TOKEN_INFO TPKCS11::GetTokenInfo(int32_t SlotIndex) {
  EnsureLoaded();
  if (SlotIndex < 0 || SlotIndex >= SlotCount()) {
    throw EPalvex("Index of PKCS11 slot out of bounds [01]!");
  }
  CK_TOKEN_INFO info{};
  Check(Guarded("Issue with access to GetTokenInfo in PKCS11 DLL.",
                [&] { return FLibrary->GetTokenInfo(FSlots[SlotIndex], &info); }));
  return info;
}

// Order matters: the index is checked and set first, then the old session closes, then a session
// opens on the new slot, which rebuilds the object list. The old current object index no longer
// applies.
void TPKCS11::OpenSessionOnSlot(int32_t SlotIndex) {
  if (SlotIndex < 0) {
    throw EPalvex("Index out of slot list in PKCS11 DLL [05]");
  }
  SetcurrentSlotIndex(SlotIndex);
  CloseSession();
  OpenSession();
  FCurrentObjectIndex = -1;
}

std::string TPKCS11::GetObjectLabel(int32_t Index) {
  EnsureLoaded();
  if (Index < 0 || Index >= ObjectCount()) {
    throw EPalvex("Object index out of bounds in PKCS11 DLL [16]!");
  }
  return ReadAttribute(CKA_LABEL, Handle(Index));
}

// Uses the cached slot list and gives three lines per slot: label, manufacturer and model, so two
// slots make six lines.
std::vector<std::string> TPKCS11::ListTokens() {
  EnsureLoaded();
  std::vector<std::string> lines;
  for (CK_SLOT_ID slot : FSlots) {
    CK_TOKEN_INFO info{};
    Check(Guarded("Issue with access to GetTokenInfo in PKCS11 DLL.",
                  [&] { return FLibrary->GetTokenInfo(slot, &info); }));
    lines.push_back(Field(info.label, sizeof info.label));
    lines.push_back(Field(info.manufacturerID, sizeof info.manufacturerID));
    lines.push_back(Field(info.model, sizeof info.model));
  }
  return lines;
}

// Reads the list fresh, bypassing the FMechanisms cache. The slot is the current slot index, with
// -1 meaning the first slot, not the slot read from the session. One mechanism whose info cannot
// be read aborts the whole listing.
std::vector<std::string> TPKCS11::ListMechanisms() {
  EnsureLoaded();
  int32_t slotIndex = std::max<int32_t>(FCurrentSlotIndex, 0);
  if (slotIndex >= static_cast<int32_t>(FSlots.size())) {
    throw EPalvex("Index of PKCS11 slot out of bounds [02]!");
  }
  CK_SLOT_ID slot = FSlots[slotIndex];
  CK_ULONG count = 0;
  Check(Guarded("Issue with access to GetAttributeValue in PKCS11 DLL [18].",
                [&] { return FLibrary->GetMechanismList(slot, nullptr, &count); }));
  std::vector<CK_MECHANISM_TYPE> list(count);
  Check(Guarded("Issue with access to GetAttributeValue in PKCS11 DLL [19].",
                [&] { return FLibrary->GetMechanismList(slot, list.data(), &count); }));
  list.resize(count);
  std::vector<std::string> lines;
  for (CK_MECHANISM_TYPE m : list) {
    CK_MECHANISM_INFO info{};
    if (FLibrary->GetMechanismInfo(slot, m, &info) != CKR_OK) {
      throw EPalvex("Unsupported mechanism in PKCS11 DLL [03]!");
    }
    lines.push_back(MechanismName(m) + " (key length: " + std::to_string(info.ulMinKeySize) +
                    " bits to " + std::to_string(info.ulMaxKeySize) + " bits)");
  }
  return lines;
}

// Each line reads the object's label; an object without one prints as "".
std::vector<std::string> TPKCS11::ListClass(CK_ULONG Class, const char* Name) {
  std::vector<std::string> lines;
  for (int32_t i : IndexesOf(Class)) {
    lines.push_back("object " + std::to_string(i) + ": " + Name + " \"" +
                    ReadAttribute(CKA_LABEL, Handle(i)) + "\"");
  }
  return lines;
}

std::vector<std::string> TPKCS11::ListCertificates() {
  return ListClass(CKO_CERTIFICATE, "certificate");
}
std::vector<std::string> TPKCS11::ListPrivateKeys() {
  return ListClass(CKO_PRIVATE_KEY, "private key");
}
std::vector<std::string> TPKCS11::ListPublicKeys() {
  return ListClass(CKO_PUBLIC_KEY, "public key");
}
std::vector<std::string> TPKCS11::ListSecretKeys() {
  return ListClass(CKO_SECRET_KEY, "secret key");
}

std::vector<std::string> TPKCS11::ShowCert(int32_t Index) {
  // IsCertificate also checks the bounds and throws for a bad index.
  if (!IsCertificate(Index)) {
    throw EPalvex("This object is not a certificate [59]!");
  }
  CK_OBJECT_HANDLE h = Handle(Index);
  TConvert hex(TConvertType::hexa);
  return {"Label: " + ReadAttribute(CKA_LABEL, h), "ID: " + hex.CharToFormat(GetObjectID(Index)),
          "Subject (DER): " + hex.CharToFormat(ReadAttribute(CKA_SUBJECT, h)),
          "Value length: " + std::to_string(ReadAttribute(CKA_VALUE, h).size())};
}

std::vector<std::string> TPKCS11::ShowKey(int32_t Index) {
  EnsureLoaded();
  if (Index < 0 || Index >= ObjectCount()) {
    throw EPalvex("This object is not a key [60]!");
  }
  CK_OBJECT_HANDLE h = Handle(Index);
  CK_ULONG cls = ObjectClass(h);
  if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) {
    throw EPalvex("This object is not a key [60]!");
  }
  // A flag is true only if the attribute is present and its first byte is non-zero.
  auto flag = [&](CK_ATTRIBUTE_TYPE t) {
    std::string v = ReadAttribute(t, h);
    return !v.empty() && v[0] != 0;
  };
  // Copies up to sizeof(CK_ULONG) bytes in native order; an absent attribute gives 0.
  auto number = [&](CK_ATTRIBUTE_TYPE t) {
    std::string v = ReadAttribute(t, h);
    CK_ULONG n = 0;
    std::copy_n(v.data(), std::min(v.size(), sizeof n), reinterpret_cast<char*>(&n));
    return n;
  };
  std::vector<std::string> lines;
  lines.push_back("Label: " + ReadAttribute(CKA_LABEL, h));
  lines.push_back("ID: " + TConvert(TConvertType::hexa).CharToFormat(GetObjectID(Index)));
  CK_ULONG type = number(CKA_KEY_TYPE);
  lines.push_back(std::string("Type: ") + (type == 0      ? "RSA"
                                           : type == 3    ? "EC"
                                           : type == 0x1F ? "AES"
                                           : type == 0x10
                                               ? "Generic secret"
                                               : "other (" + std::to_string(type) + ")"));
  // Modulus bits are shown only for RSA public and private keys, and only when the read value is
  // non-zero.
  if (type == 0 && cls != CKO_SECRET_KEY) {
    if (CK_ULONG bits = number(CKA_MODULUS_BITS); bits != 0) {
      lines.push_back("Modulus bits: " + std::to_string(bits));
    }
  }
  const std::pair<CK_ATTRIBUTE_TYPE, const char*> usages[] = {
      {CKA_SIGN, "Sign"},       {CKA_VERIFY, "Verify"}, {CKA_ENCRYPT, "Encrypt"},
      {CKA_DECRYPT, "Decrypt"}, {CKA_WRAP, "Wrap"},     {CKA_UNWRAP, "Unwrap"}};
  std::string usage;
  for (const auto& [attr, name] : usages) {
    if (flag(attr)) {
      usage += usage.empty() ? name : std::string(", ") + name;
    }
  }
  lines.push_back("Usage: " + usage);
  // Sensitive and Extractable are shown only for private and secret keys.
  if (cls != CKO_PUBLIC_KEY) {
    lines.push_back(std::string("Sensitive: ") + (flag(CKA_SENSITIVE) ? "yes" : "no"));
    lines.push_back(std::string("Extractable: ") + (flag(CKA_EXTRACTABLE) ? "yes" : "no"));
  }
  return lines;
}

std::vector<std::string> TPKCS11::getInfo() {
  EnsureLoaded();
  CK_INFO info{};
  // Any failure, whatever its code, becomes the same fixed message.
  CK_RV rv = Guarded("getInfo failed [67]", [&] { return FLibrary->GetInfo(&info); });
  if (rv != CKR_OK) {
    throw EPalvex("getInfo failed [67]");
  }
  auto version = [](const CK_VERSION& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
  };
  return {"Cryptoki Version: " + version(info.cryptokiVersion),
          "Manufacturer: " + Field(info.manufacturerID, sizeof info.manufacturerID),
          "Flags: " + std::to_string(info.flags),
          "Library: " + Field(info.libraryDescription, sizeof info.libraryDescription),
          "Library Version: " + version(info.libraryVersion)};
}

void TPKCS11::SetPIN(const std::string& OldPin, const std::string& NewPIN) {
  EnsureLoaded();
  std::string oldPin = OldPin, newPin = NewPIN;
  CK_RV rv = Guarded("Issue with access to SetPIN in PKCS11 DLL [13].", [&] {
    return FLibrary->SetPIN(FSession, Bytes(oldPin), oldPin.size(), Bytes(newPin), newPin.size());
  });
  // Both copies are wiped before Check, so they are cleared even when the module rejects the
  // change.
  SecureWipe(oldPin);
  SecureWipe(newPin);
  Check(rv);
}

void TPKCS11::InitPIN(const std::string& PIN) {
  EnsureLoaded();
  std::string pin = PIN;
  CK_RV rv = Guarded("Issue with access to InitPIN in PKCS11 DLL [14].",
                     [&] { return FLibrary->InitPIN(FSession, Bytes(pin), pin.size()); });
  // The copy is wiped before Check, as in Login.
  SecureWipe(pin);
  Check(rv);
}

}  // namespace kelm
