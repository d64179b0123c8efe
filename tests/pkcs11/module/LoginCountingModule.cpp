// A PKCS#11 module that passes every call the signer makes on to a real module (SoftHSM2, or the
// one KELM_FORWARD_MODULE names) and appends a line to the file KELM_LOGIN_LOG for each C_Login,
// so that a test running kelmsign can count the logins of a whole batch.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

typedef unsigned long CK_ULONG;
typedef CK_ULONG CK_RV;
typedef unsigned char CK_BYTE;

}  // extern "C"

namespace {

void* Target(const char* Name) {
  static void* module = [] {
    const char* path = std::getenv("KELM_FORWARD_MODULE");
    return dlopen(path != nullptr ? path : "/usr/lib/softhsm/libsofthsm2.so",
                  RTLD_NOW | RTLD_LOCAL);
  }();
  return module == nullptr ? nullptr : dlsym(module, Name);
}

const CK_RV kGeneralError = 5;  // CKR_GENERAL_ERROR

}  // namespace

// Each forwarder looks its function up once; a module without it answers CKR_GENERAL_ERROR.
#define KELM_FORWARD(Name, Params, Args)                              \
  extern "C" CK_RV Name Params {                                      \
    static auto f = reinterpret_cast<CK_RV(*) Params>(Target(#Name)); \
    return f == nullptr ? kGeneralError : f Args;                     \
  }

KELM_FORWARD(C_Initialize, (void* a), (a))
KELM_FORWARD(C_Finalize, (void* a), (a))
KELM_FORWARD(C_GetInfo, (void* a), (a))
KELM_FORWARD(C_GetSlotList, (CK_BYTE a, CK_ULONG* b, CK_ULONG* c), (a, b, c))
KELM_FORWARD(C_GetSlotInfo, (CK_ULONG a, void* b), (a, b))
KELM_FORWARD(C_GetTokenInfo, (CK_ULONG a, void* b), (a, b))
KELM_FORWARD(C_GetMechanismList, (CK_ULONG a, CK_ULONG* b, CK_ULONG* c), (a, b, c))
KELM_FORWARD(C_GetMechanismInfo, (CK_ULONG a, CK_ULONG b, void* c), (a, b, c))
KELM_FORWARD(C_OpenSession, (CK_ULONG a, CK_ULONG b, void* c, void* d, CK_ULONG* e),
             (a, b, c, d, e))
KELM_FORWARD(C_CloseSession, (CK_ULONG a), (a))
KELM_FORWARD(C_CloseAllSessions, (CK_ULONG a), (a))
KELM_FORWARD(C_GetSessionInfo, (CK_ULONG a, void* b), (a, b))
KELM_FORWARD(C_Logout, (CK_ULONG a), (a))
KELM_FORWARD(C_FindObjectsInit, (CK_ULONG a, void* b, CK_ULONG c), (a, b, c))
KELM_FORWARD(C_FindObjects, (CK_ULONG a, CK_ULONG* b, CK_ULONG c, CK_ULONG* d), (a, b, c, d))
KELM_FORWARD(C_FindObjectsFinal, (CK_ULONG a), (a))
KELM_FORWARD(C_GetAttributeValue, (CK_ULONG a, CK_ULONG b, void* c, CK_ULONG d), (a, b, c, d))
KELM_FORWARD(C_SignInit, (CK_ULONG a, void* b, CK_ULONG c), (a, b, c))
KELM_FORWARD(C_Sign, (CK_ULONG a, CK_BYTE* b, CK_ULONG c, CK_BYTE* d, CK_ULONG* e), (a, b, c, d, e))
KELM_FORWARD(C_SignUpdate, (CK_ULONG a, CK_BYTE* b, CK_ULONG c), (a, b, c))
KELM_FORWARD(C_SignFinal, (CK_ULONG a, CK_BYTE* b, CK_ULONG* c), (a, b, c))

extern "C" CK_RV C_Login(CK_ULONG Session, CK_ULONG User, CK_BYTE* Pin, CK_ULONG Length) {
  static auto f =
      reinterpret_cast<CK_RV (*)(CK_ULONG, CK_ULONG, CK_BYTE*, CK_ULONG)>(Target("C_Login"));
  if (const char* log = std::getenv("KELM_LOGIN_LOG")) {
    if (FILE* out = std::fopen(log, "a")) {
      std::fputs("C_Login\n", out);
      std::fclose(out);
    }
  }
  return f == nullptr ? kGeneralError : f(Session, User, Pin, Length);
}
