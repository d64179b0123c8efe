// PKCS11Library: the PKCS#11 v2.40 types at the module boundary and TPKCS11Library, one typed
// wrapper per Cryptoki function.
//
// The declarations are ours, written for the Unix ABI of the published standard: CK_ULONG is
// unsigned long and structures have natural alignment (PKCS#11 v2.40 §2.1 leaves packing to the
// platform; on Linux modules are built with the compiler's default). A wrapper throws
// EDLLException when the module or the function is missing, and otherwise returns the module's
// CK_RV unchanged. TPKCS11Library owns the loaded module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkcs11/PKCS11Procedures.h"

namespace kelm {

using CK_BYTE = unsigned char;
using CK_CHAR = unsigned char;
using CK_UTF8CHAR = unsigned char;
using CK_BBOOL = unsigned char;
using CK_ULONG = unsigned long;
using CK_LONG = long;
using CK_FLAGS = CK_ULONG;
using CK_RV = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_OBJECT_CLASS = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;
using CK_VOID_PTR = void*;
using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR);

// CK_BBOOL values; templates pass their address with a length of 1.
constexpr CK_BBOOL CK_TRUE = 1;
constexpr CK_BBOOL CK_FALSE = 0;
// Only the return codes that callers test by name are declared here; every other code reaches them
// as a plain CK_RV number.
constexpr CK_RV CKR_OK = 0;
constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x12;
constexpr CK_RV CKR_MECHANISM_INVALID = 0x70;
// Returned by calls with an output buffer when the given length is too short; the module then
// writes the length it needs into the length argument.
constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
// Returned by C_Initialize when the process has already initialised the module; TPKCS11 treats it
// as success.
constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;
// Session flags are bits OR-ed together. TPKCS11 opens each session with both, and the standard
// requires the serial bit on every C_OpenSession.
constexpr CK_FLAGS CKF_RW_SESSION = 0x2;
constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x4;
// User type for C_Login: the normal user, as opposed to the security officer.
constexpr CK_USER_TYPE CKU_USER = 1;

// The module reads and writes each structure below at fixed offsets, so field order and types must
// match the standard exactly. Adding, removing or reordering a field breaks every call that takes
// the structure.
struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
};

// The text fields here and in the slot and token structures have fixed width, are padded with
// blanks and carry no NUL terminator, so they must be read with their array size.
struct CK_INFO {
  CK_VERSION cryptokiVersion;
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
};

struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};

// Filled by C_GetTokenInfo. The count and memory fields may hold the standard's unavailable or
// effectively-infinite markers instead of a number.
struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  CK_CHAR utcTime[16];
};

// slotID names the slot that owns the session; TPKCS11 uses it to list mechanisms for that slot.
struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_ULONG state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
};

// Depending on the mechanism, the key size bounds are in bits or in bytes; TPKCS11 reads them as
// bits for generic secret key generation.
struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};

// One template entry. With a null pValue, C_GetAttributeValue writes only the length into
// ulValueLen, so a caller can size a buffer before a second call.
struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  CK_VOID_PTR pValue;
  CK_ULONG ulValueLen;
};

// pParameter points to a structure that depends on the mechanism, such as OAEP or PSS parameters
// or an AES IV, of ulParameterLen bytes. TPKCS11 keeps it alive for the whole operation.
struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
};

// Parameters for CKM_RSA_PKCS_PSS: the hash and the MGF1 variant must agree, and sLen is the salt
// length in bytes.
struct CK_RSA_PKCS_PSS_PARAMS {
  CK_MECHANISM_TYPE hashAlg;
  CK_ULONG mgf;
  CK_ULONG sLen;
};

// Kept in each library object; ccSTDCALL is the default.
enum class TCallConvention { ccSTDCALL, ccCDECL };

// TPKCS11 holds one instance per loaded path and reads each returned CK_RV itself, usually through
// Check, so the wrappers never interpret return codes.
class TPKCS11Library {
 public:
  // Resolves and loads the module; throws DLLToolsError when the file is missing or is not a
  // shared object. A module that exists but cannot be loaded fails at its first call.
  explicit TPKCS11Library(const std::string& DLLPath);

  const std::string& DLLPath() const { return FDLLPath; }
  // Identifies the loaded module (several objects may load the same one); null if loading failed.
  void* ModuleHandle() const { return FProcedures->DLLHandle(); }
  TCallConvention CallConvention() const { return FCallConvention; }
  void SetCallConvention(TCallConvention Value) { FCallConvention = Value; }

  // A null argument tells the module that it will not be called from several threads at once.
  CK_RV Initialize(CK_VOID_PTR pInitArgs);
  // pReserved must be null. Afterwards, the process's sessions and handles for this module are
  // gone, which is why TPKCS11 counts its users before finalising.
  CK_RV Finalize(CK_VOID_PTR pReserved);
  CK_RV GetInfo(CK_INFO* pInfo);
  // Two-call pattern: with a null pSlotList, only *pulCount is written; a second call then fills a
  // list of that size and sets *pulCount to the number of entries written. CK_TRUE keeps only the
  // slots that hold a token.
  CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* pSlotList, CK_ULONG* pulCount);
  CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo);
  CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo);
  // Same two-call pattern as GetSlotList, for one slot.
  CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE* pMechanismList, CK_ULONG* pulCount);
  CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo);
  CK_RV InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen, CK_UTF8CHAR* pLabel);
  CK_RV InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen);
  CK_RV SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR* pNewPin, CK_ULONG ulNewLen);
  // pApplication and Notify may be null, as TPKCS11 passes them. *phSession receives a handle that
  // stays valid until CloseSession, CloseAllSessions or Finalize.
  CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE* phSession);
  CK_RV CloseSession(CK_SESSION_HANDLE hSession);
  CK_RV CloseAllSessions(CK_SLOT_ID slotID);
  CK_RV GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo);
  CK_RV GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE* pOperationState,
                          CK_ULONG* pulOperationStateLen);
  CK_RV SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE* pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey);
  // A login holds for the token, not just this session: every session the application has on that
  // token sees the private objects.
  CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR* pPin,
              CK_ULONG ulPinLen);
  CK_RV Logout(CK_SESSION_HANDLE hSession);
  CK_RV CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE* phObject);
  CK_RV CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE* phNewObject);
  CK_RV DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
  CK_RV GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG* pulSize);
  // For each entry, a null pValue returns only the length; an attribute that cannot be revealed
  // sets ulValueLen to the unavailable marker.
  CK_RV GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  CK_RV SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  // A search runs FindObjectsInit, then FindObjects until it reports zero objects, then
  // FindObjectsFinal. An empty template (null, 0) matches every visible object.
  CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG* pulObjectCount);
  CK_RV FindObjectsFinal(CK_SESSION_HANDLE hSession);
  // An Init call starts an operation that the matching single-part call or Final call ends; until
  // then, the session accepts no other operation of that kind.
  CK_RV EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  // *pulEncryptedDataLen carries the buffer size in and the output length out;
  // CKR_BUFFER_TOO_SMALL leaves the operation active, so the call can be repeated.
  CK_RV Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                CK_BYTE* pEncryptedData, CK_ULONG* pulEncryptedDataLen);
  CK_RV EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen,
                      CK_BYTE* pEncryptedPart, CK_ULONG* pulEncryptedPartLen);
  CK_RV EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pLastEncryptedPart,
                     CK_ULONG* pulLastEncryptedPartLen);
  CK_RV DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE* pData, CK_ULONG* pulDataLen);
  CK_RV DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE* pPart, CK_ULONG* pulPartLen);
  CK_RV DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pLastPart, CK_ULONG* pulLastPartLen);
  CK_RV DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism);
  CK_RV Digest(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pDigest,
               CK_ULONG* pulDigestLen);
  CK_RV DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
  CK_RV DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pDigest, CK_ULONG* pulDigestLen);
  CK_RV SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  // The output length works as for Encrypt; the signature is written into pSignature.
  CK_RV Sign(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
             CK_ULONG* pulSignatureLen);
  CK_RV SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
  CK_RV SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                        CK_OBJECT_HANDLE hKey);
  CK_RV SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                    CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
  CK_RV VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  // Returns CKR_OK only if the signature matches; a mismatch comes back as a return code, not an
  // exception.
  CK_RV Verify(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
               CK_ULONG ulSignatureLen);
  CK_RV VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
  CK_RV VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                          CK_OBJECT_HANDLE hKey);
  CK_RV VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE* pData, CK_ULONG* pulDataLen);
  CK_RV DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen,
                            CK_BYTE* pEncryptedPart, CK_ULONG* pulEncryptedPartLen);
  CK_RV DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE* pPart, CK_ULONG* pulPartLen);
  CK_RV SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen,
                          CK_BYTE* pEncryptedPart, CK_ULONG* pulEncryptedPartLen);
  CK_RV DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE* pPart, CK_ULONG* pulPartLen);
  // *phKey receives the handle of the new key, which is built from the attributes in pTemplate.
  CK_RV GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey);
  CK_RV GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                        CK_ATTRIBUTE* pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE* pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey);
  CK_RV WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE* pWrappedKey, CK_ULONG* pulWrappedKeyLen);
  CK_RV UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen,
                  CK_ATTRIBUTE* pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE* phKey);
  CK_RV DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE* pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE* phKey);
  CK_RV SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE* pSeed, CK_ULONG ulSeedLen);
  CK_RV GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE* RandomData, CK_ULONG ulRandomLen);
  CK_RV GetFunctionStatus(CK_SESSION_HANDLE hSession);
  CK_RV CancelFunction(CK_SESSION_HANDLE hSession);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* pSlot, CK_VOID_PTR pReserved);

 private:
  // Shared path of every wrapper. Arguments arrive by value, so pointer arguments still refer to
  // buffers the caller owns.
  template <typename... Args>
  CK_RV Call(const char* Name, Args... A);

  std::string FDLLPath;
  TCallConvention FCallConvention = TCallConvention::ccSTDCALL;
  // Owned by this object; ModuleHandle reads through it.
  std::unique_ptr<TPKCS11Procedures> FProcedures;
};

}  // namespace kelm
