// PKCS11Obj: TPKCS11, the token component. It opens a session on the first slot holding a token,
// lists the token's objects by index, reads certificates and identifiers, logs the user in and
// signs with a private key on the token.
//
// Failures throw EPalvex with the message of the step that failed; a non-zero PKCS#11 result
// becomes its ErrorText, and a C++ exception escaping a module function becomes the "Issue with
// access to ..." message of that call. The binding's own EDLLException and DLLToolsError pass
// through. The object owns its session: destroying it (or a failed construction) closes the
// session and finalises the module once no other TPKCS11 in the process uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CryptBase.h"
#include "core/CryptoConst.h"
#include "pkcs11/PKCS11Library.h"
#include "primitives/MiscObj.h"

namespace kelm {

using TIndexArray = std::vector<int32_t>;

enum class TMACAlgorithm { macHMACSHA256, macHMACSHA384, macHMACSHA512, macAESCMAC };
enum class TAsymEncAlgo { aeRSAPKCS1, aeRSAOAEPSHA256, aeRSAOAEPSHA384, aeRSAOAEPSHA512 };
enum class TAESMode { amECB, amCBC, amCBCPad };

// What signing on the token needs to know about the key, taken from its certificate.
struct TTokenKeyInfo {
  TSignAlgo SignatureAlgorithm = TSignAlgo::sNone;
  int32_t BitSize = 0;  // 2048/3072/4096 for RSA, 256/384/521 for EC
  TX509HashFunction HashFunction = TX509HashFunction::sha256;
  uint32_t PSSSaltLen = 0;
};

class TPKCS11 : public TKelmCryptBase {
 public:
  // Component form: the module is loaded by the first operation that needs it.
  TPKCS11();
  // Loads the module, opens the session on the first token slot and lists the objects.
  explicit TPKCS11(const std::string& DLLpath);
  ~TPKCS11() override;
  TPKCS11(const TPKCS11&) = delete;
  TPKCS11& operator=(const TPKCS11&) = delete;

  const std::string& DLLpath() const { return FDLLpath; }
  void SetDLLpath(const std::string& Value);
  int32_t currentObjectIndex() const { return FCurrentObjectIndex; }
  void SetcurrentObjectIndex(int32_t Value);
  int32_t currentSlotIndex() const { return FCurrentSlotIndex; }
  void SetcurrentSlotIndex(int32_t Value);
  TConvertType outputFormat() const { return FOutputFormat; }
  void SetoutputFormat(TConvertType Value) { FOutputFormat = Value; }
  int32_t ObjectCount() const { return static_cast<int32_t>(FObjects.size()); }

  // The signing road.
  std::vector<std::string> ListObjects();
  bool IsCertificate(int32_t Index);
  bool IsPublicKey(int32_t Index);
  bool IsPrivateKey(int32_t Index);
  bool IsSecretKey(int32_t Index);
  TIndexArray CertificatesIndex();
  TIndexArray PublicKeysIndex();
  TIndexArray PrivateKeysIndex();
  TIndexArray SecretKeysIndex();
  void Login(const std::string& PIN);
  void Logout();
  std::string GetObjectID(int32_t Index);
  std::string ExtractCertificate(int32_t Index);
  int32_t CertificateIndexFromID(const std::string& Id);
  int32_t PrivateKeyIndexFromID(const std::string& Id);
  int32_t PublicKeyIndexFromID(const std::string& Id);
  // Signs s with the current object, a private key; the mechanism follows its certificate (the
  // one with the same CKA_ID). Returns the signature in outputFormat: for RSA of modulus size,
  // for ECDSA r || s as the token returns it.
  std::string SignWithPrivateKey(const std::string& S);
  // The same with the certificate's facts given by the caller.
  std::string SignWithPrivateKey(const std::string& S, const TTokenKeyInfo& Key);

  // The slots that hold a token, counted as the slot indexes count them.
  int32_t SlotCount() const { return static_cast<int32_t>(FSlots.size()); }
  // C_GetTokenInfo of the slot at SlotIndex: "Index of PKCS11 slot out of bounds [01]!" outside.
  CK_TOKEN_INFO GetTokenInfo(int32_t SlotIndex);
  // Closes the session and opens one on the slot at SlotIndex (the object list is read again, not
  // logged in); SetcurrentSlotIndex's messages outside the list.
  void OpenSessionOnSlot(int32_t SlotIndex);
  // The object's CKA_LABEL (empty when it has none); GetObjectID's message outside the list.
  std::string GetObjectLabel(int32_t Index);

  // Off the signing road.
  std::vector<std::string> ListSlots();
  CK_SLOT_INFO GetSlotInfo(int32_t Index);
  std::vector<std::string> ListTokens();
  std::vector<std::string> ListMechanisms();
  std::vector<std::string> ListCertificates();
  std::vector<std::string> ListPrivateKeys();
  std::vector<std::string> ListPublicKeys();
  std::vector<std::string> ListSecretKeys();
  std::vector<std::string> ShowCert(int32_t Index);
  std::vector<std::string> ShowKey(int32_t Index);
  std::vector<std::string> getInfo();
  void OpenSession();
  void CloseSession();
  void SetPIN(const std::string& OldPin, const std::string& NewPIN);
  void InitPIN(const std::string& PIN);
  // 0 when the signature verifies, otherwise the module's result.
  int32_t VerifyWithPublicKey(const std::string& S, const std::string& Signature,
                              const TTokenKeyInfo& Key);
  std::string SignWithSecretKey(const std::string& S, TMACAlgorithm Algorithm);
  int32_t VerifyWithSecretKey(const std::string& S, const std::string& Mac,
                              TMACAlgorithm Algorithm);
  std::string EncryptWithPublicKey(const std::string& S, TAsymEncAlgo Algo);
  std::string DecryptWithPrivateKey(const std::string& S, TAsymEncAlgo Algo);
  std::string AESEncryptWithSecretKey(const std::string& S, TAESMode Mode, const std::string& IV);
  std::string AESDecryptWithSecretKey(const std::string& S, TAESMode Mode, const std::string& IV);
  // Generates a session key on the token and returns its handle; it joins the object list.
  CK_OBJECT_HANDLE GenerateAESKey(int32_t KeyLength);
  CK_OBJECT_HANDLE GenerateGenericSecretKey(int32_t KeyLength);

  // The mechanisms the session's slot offers (read once per session).
  const std::vector<CK_MECHANISM_TYPE>& Mechanisms();

 private:
  void LoadModule();
  void EnsureLoaded();
  void ReadSlotList();
  void RefreshObjectList();
  void Release() noexcept;
  CK_OBJECT_HANDLE Handle(int32_t Index) const;
  CK_ULONG ObjectClass(CK_OBJECT_HANDLE Object);
  // The attribute's value; empty when the token does not have it.
  std::string ReadAttribute(CK_ATTRIBUTE_TYPE Type, CK_OBJECT_HANDLE Object);
  bool IsClass(int32_t Index, CK_ULONG Class, const char* OutOfBounds);
  // Throws Message unless the current object exists and is of Class.
  void RequireCurrent(CK_ULONG Class, const char* Message);
  // Generates a session key with Mechanism and Template, then rebuilds the object list.
  CK_OBJECT_HANDLE GenerateSessionKey(CK_MECHANISM_TYPE Mechanism, CK_ATTRIBUTE* Template,
                                      CK_ULONG Count, const char* Failure);
  TIndexArray IndexesOf(CK_ULONG Class);
  int32_t IndexFromID(CK_ULONG Class, const std::string& Id);
  std::vector<std::string> ListClass(CK_ULONG Class, const char* Name);
  std::string Encode(const std::string& Octets) const;
  bool Offers(CK_MECHANISM_TYPE Mechanism);
  std::string Crypt(bool Encrypt, CK_MECHANISM& Mechanism, CK_OBJECT_HANDLE Key,
                    const std::string& In, const char* InitFault, const char* RunFault);

  std::vector<CK_OBJECT_HANDLE> FObjects;
  int32_t FCurrentObjectIndex = 0;
  std::vector<CK_SLOT_ID> FSlots;
  int32_t FCurrentSlotIndex = 0;
  CK_SESSION_HANDLE FSession = 0;
  std::string FDLLpath;
  TConvertType FOutputFormat;
  std::unique_ptr<TPKCS11Library> FLibrary;
  bool FLoaded = false;
  bool FInitialized = false;
  std::vector<CK_MECHANISM_TYPE> FMechanisms;
  bool FMechanismsRead = false;
};

}  // namespace kelm
