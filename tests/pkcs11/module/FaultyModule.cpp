// A PKCS#11 module whose object search fails by throwing a C++ exception across the call, as a
// faulty vendor library can. It counts the calls that must still happen afterwards.
#include <stdexcept>

extern "C" {

typedef unsigned long CK_ULONG;
typedef CK_ULONG CK_RV;

int FaultyModuleCloseSessionCalls = 0;
int FaultyModuleFinalizeCalls = 0;

CK_RV C_Initialize(void*) {
  return 0;
}
CK_RV C_Finalize(void*) {
  FaultyModuleFinalizeCalls++;
  return 0;
}
CK_RV C_GetSlotList(unsigned char, CK_ULONG* pSlotList, CK_ULONG* pulCount) {
  if (pSlotList != nullptr) {
    pSlotList[0] = 7;
  }
  *pulCount = 1;
  return 0;
}
CK_RV C_OpenSession(CK_ULONG, CK_ULONG, void*, void*, CK_ULONG* phSession) {
  *phSession = 42;
  return 0;
}
CK_RV C_CloseSession(CK_ULONG) {
  FaultyModuleCloseSessionCalls++;
  return 0;
}
CK_RV C_FindObjectsInit(CK_ULONG, void*, CK_ULONG) {
  throw std::runtime_error("access violation in the vendor's code");
}
CK_RV C_FindObjects(CK_ULONG, CK_ULONG*, CK_ULONG, CK_ULONG* pulCount) {
  *pulCount = 0;
  return 0;
}
CK_RV C_FindObjectsFinal(CK_ULONG) {
  return 0;
}

}  // extern "C"
