/*
 * Wraps the functions of a PKCS#11 module loaded from a library path. Each public method names one
 * C_ export and passes its own parameters, unchanged and in order, to the private Call template.
 * Call checks that FProcedures holds a library handle and asks it for the export's address by
 * name. When either is missing, it throws EDLLException naming the path. The function pointer type
 * is built from the deduced argument types, so each wrapper's parameter list decides the signature
 * the export is called with, and the module's CK_RV comes back as the result.
 */
#include "pkcs11/PKCS11Library.h"

namespace kelm {

// FDLLPath is kept only so that Call's error messages can name the library. A missing handle is
// not reported here but on the first method called, because only Call tests DLLHandle.
TPKCS11Library::TPKCS11Library(const std::string& DLLPath)
    : FDLLPath(DLLPath), FProcedures(std::make_unique<TPKCS11Procedures>(DLLPath)) {}

// Args is deduced from the values each wrapper passes, so the pointer type is CK_RV(*)(Args...)
// with exactly the wrapper's parameter types. A wrapper must therefore pass variables of the types
// the C function declares, not literals: a literal 0 deduces int, not CK_ULONG. Arguments are
// taken by value, so handles and pointers reach the module as given.
template <typename... Args>
CK_RV TPKCS11Library::Call(const char* Name, Args... A) {
  // The handle is tested before the lookup, on every call. This keeps "Unable to load DLL"
  // distinct from a missing export, and no wrapper reaches the module through an absent library.
  if (FProcedures->DLLHandle() == nullptr) {
    throw EDLLException("Unable to load DLL " + FDLLPath + "!");
  }
  // The address is requested from FProcedures on each invocation, by the exact export name the
  // wrapper supplies; a misspelt name only shows up at run time, as the exception below.
  void* address = FProcedures->GetProcAddress(Name);
  // A module that lacks one export still serves the others; only methods that name the missing
  // function throw, with a message such as "Unable to link to function C_Login in DLL " followed
  // by the path and "!".
  if (address == nullptr) {
    throw EDLLException(std::string("Unable to link to function ") + Name + " in DLL " + FDLLPath +
                        "!");
  }
  if (FCallConvention == TCallConvention::ccCDECL) {
    return CKR_OK;
  }
  using TFunction = CK_RV (*)(Args...);
  // reinterpret_cast checks nothing, so a mismatch between Args and the real C signature goes
  // unnoticed at compile time. For Login, TFunction is CK_RV(*)(CK_SESSION_HANDLE, CK_USER_TYPE,
  // CK_UTF8CHAR*, CK_ULONG). The CK_RV is returned as is; no error code becomes an exception.
  return reinterpret_cast<TFunction>(address)(A...);
}

// PKCS#11 requires C_Initialize before any other module function except C_GetFunctionList;
// pInitArgs may be null or point to a CK_C_INITIALIZE_ARGS structure owned by the caller.
CK_RV TPKCS11Library::Initialize(CK_VOID_PTR pInitArgs) {
  return Call("C_Initialize", pInitArgs);
}

// C_Finalize ends the application's use of the module; PKCS#11 requires pReserved to be null, and
// further calls other than C_Initialize are then rejected by the module.
CK_RV TPKCS11Library::Finalize(CK_VOID_PTR pReserved) {
  return Call("C_Finalize", pReserved);
}

CK_RV TPKCS11Library::GetInfo(CK_INFO* pInfo) {
  return Call("C_GetInfo", pInfo);
}

// Under PKCS#11, a null pSlotList makes the module store only the count in *pulCount. A second
// call with a buffer of that many entries fills it, and a buffer too small yields
// CKR_BUFFER_TOO_SMALL with the needed count.
CK_RV TPKCS11Library::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* pSlotList,
                                  CK_ULONG* pulCount) {
  return Call("C_GetSlotList", tokenPresent, pSlotList, pulCount);
}

CK_RV TPKCS11Library::GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo) {
  return Call("C_GetSlotInfo", slotID, pInfo);
}

CK_RV TPKCS11Library::GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo) {
  return Call("C_GetTokenInfo", slotID, pInfo);
}

// Follows the same two-step convention as GetSlotList: a null pMechanismList returns the number of
// mechanisms in *pulCount.
CK_RV TPKCS11Library::GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE* pMechanismList,
                                       CK_ULONG* pulCount) {
  return Call("C_GetMechanismList", slotID, pMechanismList, pulCount);
}

CK_RV TPKCS11Library::GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                       CK_MECHANISM_INFO* pInfo) {
  return Call("C_GetMechanismInfo", slotID, type, pInfo);
}

// ulPinLen is the length of pPin in octets. PKCS#11 defines pLabel as a fixed 32-octet,
// blank-padded field, not a terminated string.
CK_RV TPKCS11Library::InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen,
                                CK_UTF8CHAR* pLabel) {
  return Call("C_InitToken", slotID, pPin, ulPinLen, pLabel);
}

CK_RV TPKCS11Library::InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  return Call("C_InitPIN", hSession, pPin, ulPinLen);
}

CK_RV TPKCS11Library::SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pOldPin, CK_ULONG ulOldLen,
                             CK_UTF8CHAR* pNewPin, CK_ULONG ulNewLen) {
  return Call("C_SetPIN", hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

// The session handle written to *phSession is what every later session function takes. PKCS#11
// requires CKF_SERIAL_SESSION in flags; Notify and pApplication are handed to the module
// unchanged.
CK_RV TPKCS11Library::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                  CK_NOTIFY Notify, CK_SESSION_HANDLE* phSession) {
  return Call("C_OpenSession", slotID, flags, pApplication, Notify, phSession);
}

CK_RV TPKCS11Library::CloseSession(CK_SESSION_HANDLE hSession) {
  return Call("C_CloseSession", hSession);
}

CK_RV TPKCS11Library::CloseAllSessions(CK_SLOT_ID slotID) {
  return Call("C_CloseAllSessions", slotID);
}

CK_RV TPKCS11Library::GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo) {
  return Call("C_GetSessionInfo", hSession, pInfo);
}

CK_RV TPKCS11Library::GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE* pOperationState,
                                        CK_ULONG* pulOperationStateLen) {
  return Call("C_GetOperationState", hSession, pOperationState, pulOperationStateLen);
}

CK_RV TPKCS11Library::SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE* pOperationState,
                                        CK_ULONG ulOperationStateLen,
                                        CK_OBJECT_HANDLE hEncryptionKey,
                                        CK_OBJECT_HANDLE hAuthenticationKey) {
  return Call("C_SetOperationState", hSession, pOperationState, ulOperationStateLen, hEncryptionKey,
              hAuthenticationKey);
}

// Login applies to every session the application has open with the token, not only hSession;
// userType selects user or security officer as PKCS#11 defines.
CK_RV TPKCS11Library::Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR* pPin,
                            CK_ULONG ulPinLen) {
  return Call("C_Login", hSession, userType, pPin, ulPinLen);
}

CK_RV TPKCS11Library::Logout(CK_SESSION_HANDLE hSession) {
  return Call("C_Logout", hSession);
}

CK_RV TPKCS11Library::CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate,
                                   CK_ULONG ulCount, CK_OBJECT_HANDLE* phObject) {
  return Call("C_CreateObject", hSession, pTemplate, ulCount, phObject);
}

CK_RV TPKCS11Library::CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                 CK_OBJECT_HANDLE* phNewObject) {
  return Call("C_CopyObject", hSession, hObject, pTemplate, ulCount, phNewObject);
}

CK_RV TPKCS11Library::DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return Call("C_DestroyObject", hSession, hObject);
}

CK_RV TPKCS11Library::GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ULONG* pulSize) {
  return Call("C_GetObjectSize", hSession, hObject, pulSize);
}

CK_RV TPKCS11Library::GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                        CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  return Call("C_GetAttributeValue", hSession, hObject, pTemplate, ulCount);
}

CK_RV TPKCS11Library::SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                        CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  return Call("C_SetAttributeValue", hSession, hObject, pTemplate, ulCount);
}

// FindObjectsInit, FindObjects and FindObjectsFinal must run in this order on one session. Only
// one search can be active per session, so FindObjectsFinal must close it before another search or
// other operations that conflict with it.
CK_RV TPKCS11Library::FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate,
                                      CK_ULONG ulCount) {
  return Call("C_FindObjectsInit", hSession, pTemplate, ulCount);
}

// *pulObjectCount receives how many handles were written, at most ulMaxObjectCount; 0 means the
// search is exhausted.
CK_RV TPKCS11Library::FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phObject,
                                  CK_ULONG ulMaxObjectCount, CK_ULONG* pulObjectCount) {
  return Call("C_FindObjects", hSession, phObject, ulMaxObjectCount, pulObjectCount);
}

CK_RV TPKCS11Library::FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return Call("C_FindObjectsFinal", hSession);
}

// Each Init starts an operation that the single-part call or the Update and Final calls complete;
// a second Init on the same session while one is active is refused by the module.
CK_RV TPKCS11Library::EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                  CK_OBJECT_HANDLE hKey) {
  return Call("C_EncryptInit", hSession, pMechanism, hKey);
}

// Output buffers follow the PKCS#11 length convention: a null pEncryptedData asks only for the
// needed length in *pulEncryptedDataLen.
CK_RV TPKCS11Library::Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                              CK_BYTE* pEncryptedData, CK_ULONG* pulEncryptedDataLen) {
  return Call("C_Encrypt", hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV TPKCS11Library::EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen,
                                    CK_BYTE* pEncryptedPart, CK_ULONG* pulEncryptedPartLen) {
  return Call("C_EncryptUpdate", hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV TPKCS11Library::EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pLastEncryptedPart,
                                   CK_ULONG* pulLastEncryptedPartLen) {
  return Call("C_EncryptFinal", hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV TPKCS11Library::DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                  CK_OBJECT_HANDLE hKey) {
  return Call("C_DecryptInit", hSession, pMechanism, hKey);
}

CK_RV TPKCS11Library::Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedData,
                              CK_ULONG ulEncryptedDataLen, CK_BYTE* pData, CK_ULONG* pulDataLen) {
  return Call("C_Decrypt", hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV TPKCS11Library::DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedPart,
                                    CK_ULONG ulEncryptedPartLen, CK_BYTE* pPart,
                                    CK_ULONG* pulPartLen) {
  return Call("C_DecryptUpdate", hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV TPKCS11Library::DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pLastPart,
                                   CK_ULONG* pulLastPartLen) {
  return Call("C_DecryptFinal", hSession, pLastPart, pulLastPartLen);
}

CK_RV TPKCS11Library::DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism) {
  return Call("C_DigestInit", hSession, pMechanism);
}

CK_RV TPKCS11Library::Digest(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                             CK_BYTE* pDigest, CK_ULONG* pulDigestLen) {
  return Call("C_Digest", hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV TPKCS11Library::DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen) {
  return Call("C_DigestUpdate", hSession, pPart, ulPartLen);
}

CK_RV TPKCS11Library::DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  return Call("C_DigestKey", hSession, hKey);
}

CK_RV TPKCS11Library::DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pDigest,
                                  CK_ULONG* pulDigestLen) {
  return Call("C_DigestFinal", hSession, pDigest, pulDigestLen);
}

CK_RV TPKCS11Library::SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  return Call("C_SignInit", hSession, pMechanism, hKey);
}

// A single-part C_Sign ends the operation started by SignInit; mixing it with SignUpdate in the
// same operation is not allowed by PKCS#11.
CK_RV TPKCS11Library::Sign(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                           CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  return Call("C_Sign", hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV TPKCS11Library::SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen) {
  return Call("C_SignUpdate", hSession, pPart, ulPartLen);
}

CK_RV TPKCS11Library::SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature,
                                CK_ULONG* pulSignatureLen) {
  return Call("C_SignFinal", hSession, pSignature, pulSignatureLen);
}

CK_RV TPKCS11Library::SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                      CK_OBJECT_HANDLE hKey) {
  return Call("C_SignRecoverInit", hSession, pMechanism, hKey);
}

CK_RV TPKCS11Library::SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                                  CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  return Call("C_SignRecover", hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV TPKCS11Library::VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
  return Call("C_VerifyInit", hSession, pMechanism, hKey);
}

// Unlike Sign, the signature length is passed by value because the module only reads it; a wrong
// signature is reported as the returned CK_RV, not as an exception.
CK_RV TPKCS11Library::Verify(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                             CK_BYTE* pSignature, CK_ULONG ulSignatureLen) {
  return Call("C_Verify", hSession, pData, ulDataLen, pSignature, ulSignatureLen);
}

CK_RV TPKCS11Library::VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen) {
  return Call("C_VerifyUpdate", hSession, pPart, ulPartLen);
}

CK_RV TPKCS11Library::VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature,
                                  CK_ULONG ulSignatureLen) {
  return Call("C_VerifyFinal", hSession, pSignature, ulSignatureLen);
}

CK_RV TPKCS11Library::VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                        CK_OBJECT_HANDLE hKey) {
  return Call("C_VerifyRecoverInit", hSession, pMechanism, hKey);
}

CK_RV TPKCS11Library::VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature,
                                    CK_ULONG ulSignatureLen, CK_BYTE* pData, CK_ULONG* pulDataLen) {
  return Call("C_VerifyRecover", hSession, pSignature, ulSignatureLen, pData, pulDataLen);
}

// The dual-function calls need both matching operations to be active on the session, for example
// DigestInit and EncryptInit before DigestEncryptUpdate.
CK_RV TPKCS11Library::DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart,
                                          CK_ULONG ulPartLen, CK_BYTE* pEncryptedPart,
                                          CK_ULONG* pulEncryptedPartLen) {
  return Call("C_DigestEncryptUpdate", hSession, pPart, ulPartLen, pEncryptedPart,
              pulEncryptedPartLen);
}

CK_RV TPKCS11Library::DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedPart,
                                          CK_ULONG ulEncryptedPartLen, CK_BYTE* pPart,
                                          CK_ULONG* pulPartLen) {
  return Call("C_DecryptDigestUpdate", hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
              pulPartLen);
}

CK_RV TPKCS11Library::SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart,
                                        CK_ULONG ulPartLen, CK_BYTE* pEncryptedPart,
                                        CK_ULONG* pulEncryptedPartLen) {
  return Call("C_SignEncryptUpdate", hSession, pPart, ulPartLen, pEncryptedPart,
              pulEncryptedPartLen);
}

CK_RV TPKCS11Library::DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedPart,
                                          CK_ULONG ulEncryptedPartLen, CK_BYTE* pPart,
                                          CK_ULONG* pulPartLen) {
  return Call("C_DecryptVerifyUpdate", hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
              pulPartLen);
}

CK_RV TPKCS11Library::GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                  CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                  CK_OBJECT_HANDLE* phKey) {
  return Call("C_GenerateKey", hSession, pMechanism, pTemplate, ulCount, phKey);
}

// All eight parameters are forwarded positionally, so their order here must match
// C_GenerateKeyPair exactly: public template and count before private template and count.
CK_RV TPKCS11Library::GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                      CK_ATTRIBUTE* pPublicKeyTemplate,
                                      CK_ULONG ulPublicKeyAttributeCount,
                                      CK_ATTRIBUTE* pPrivateKeyTemplate,
                                      CK_ULONG ulPrivateKeyAttributeCount,
                                      CK_OBJECT_HANDLE* phPublicKey,
                                      CK_OBJECT_HANDLE* phPrivateKey) {
  return Call("C_GenerateKeyPair", hSession, pMechanism, pPublicKeyTemplate,
              ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
              phPublicKey, phPrivateKey);
}

// *pulWrappedKeyLen follows the length convention: a null pWrappedKey returns only the size the
// wrapped key needs.
CK_RV TPKCS11Library::WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                              CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                              CK_BYTE* pWrappedKey, CK_ULONG* pulWrappedKeyLen) {
  return Call("C_WrapKey", hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
}

CK_RV TPKCS11Library::UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE* pWrappedKey,
                                CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE* pTemplate,
                                CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE* phKey) {
  return Call("C_UnwrapKey", hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
              pTemplate, ulAttributeCount, phKey);
}

CK_RV TPKCS11Library::DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE* pTemplate,
                                CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE* phKey) {
  return Call("C_DeriveKey", hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
}

CK_RV TPKCS11Library::SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE* pSeed, CK_ULONG ulSeedLen) {
  return Call("C_SeedRandom", hSession, pSeed, ulSeedLen);
}

// RandomData must hold at least ulRandomLen octets; the module fills exactly that many.
CK_RV TPKCS11Library::GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE* RandomData,
                                     CK_ULONG ulRandomLen) {
  return Call("C_GenerateRandom", hSession, RandomData, ulRandomLen);
}

CK_RV TPKCS11Library::GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  return Call("C_GetFunctionStatus", hSession);
}

CK_RV TPKCS11Library::CancelFunction(CK_SESSION_HANDLE hSession) {
  return Call("C_CancelFunction", hSession);
}

// With CKF_DONT_BLOCK in flags, PKCS#11 returns CKR_NO_EVENT at once when no slot has changed;
// otherwise the call can block until a slot event occurs.
CK_RV TPKCS11Library::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* pSlot, CK_VOID_PTR pReserved) {
  return Call("C_WaitForSlotEvent", flags, pSlot, pReserved);
}

}  // namespace kelm
