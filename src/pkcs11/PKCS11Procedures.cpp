/*
 * Finds the Cryptoki entry points of a PKCS#11 module and loads it with dlopen. ReadExports parses
 * the file as a little-endian ELF64 shared object through TImage, whose reads throw DLLToolsError
 * when they fall outside the image. It collects the defined global or weak function symbols of
 * every dynamic symbol section. MatchExports maps each registered Cryptoki name to one of those
 * exports. The constructor runs both steps before dlopen, and GetProcAddress then resolves only
 * names that were matched, looking them up by the export name they matched.
 */
#include "pkcs11/PKCS11Procedures.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kelm {

namespace {

// ELF64 layouts (System V ABI, gABI §4): only the fields we read.
constexpr size_t kEhdrSize = 64, kShdrSize = 64, kSymSize = 24;
// SHT_DYNSYM: only sections of this type are scanned, so names that appear only in a static symbol
// table are never reported.
constexpr uint32_t kShtDynsym = 11;
constexpr uint16_t kEtDyn = 3;
// Symbol type sits in the low nibble of st_info and binding in the high nibble; GNU indirect
// functions count as functions, so exports resolved at load time are still listed.
constexpr uint8_t kSttFunc = 2, kSttGnuIfunc = 10, kStbGlobal = 1, kStbWeak = 2;

// Bounds-checked little-endian reads from the module image.
class TImage {
 public:
  TImage(std::string Bytes, std::string Path) : FBytes(std::move(Bytes)), FPath(std::move(Path)) {}
  // Width bytes are assembled from the highest address down, so bytes 7F 45 4C 46 at offset 0 read
  // as 0x464C457F; the bound is written as a subtraction so that Offset + Width cannot wrap.
  uint64_t U(uint64_t Offset, int Width) const {
    if (Offset > FBytes.size() || static_cast<uint64_t>(Width) > FBytes.size() - Offset) {
      Bad();
    }
    uint64_t v = 0;
    for (int i = Width - 1; i >= 0; i--) {
      v = (v << 8) | static_cast<uint8_t>(FBytes[Offset + i]);
    }
    return v;
  }
  // The NUL-terminated name at Offset within [TableStart, TableStart + TableSize).
  std::string Name(uint64_t TableStart, uint64_t TableSize, uint64_t Offset) const {
    // Callers pass a table already passed through CheckRange, so only the offset into it needs
    // checking here.
    if (Offset >= TableSize) {
      Bad();
    }
    uint64_t start = TableStart + Offset;
    uint64_t end = TableStart + TableSize;
    const char* p = FBytes.data() + start;
    // The search stops at the table's end, so a name with no terminator inside the table throws
    // instead of reading past it.
    const void* nul = std::memchr(p, 0, end - start);
    if (nul == nullptr) {
      Bad();
    }
    return std::string(p, static_cast<const char*>(nul));
  }
  // A section's file range must lie inside the image.
  void CheckRange(uint64_t Offset, uint64_t Size) const {
    if (Offset > FBytes.size() || Size > FBytes.size() - Offset) {
      Bad();
    }
  }
  [[noreturn]] void Bad() const {
    throw DLLToolsError("ListDLLExports: DLL " + FPath + " is not a valid PKCS#11 module!");
  }
  size_t Size() const { return FBytes.size(); }

 private:
  std::string FBytes;
  std::string FPath;
};

// Each char goes through unsigned char because passing a negative char to std::tolower is
// undefined.
std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return S;
}

}  // namespace

const std::vector<std::string>& TPKCS11Procedures::FunctionNames() {
  static const std::vector<std::string> kNames = {
      "C_Initialize",
      "C_Finalize",
      "C_GetSlotList",
      "C_GetSlotInfo",
      "C_GetSessionInfo",
      "C_GetMechanismInfo",
      "C_GetTokenInfo",
      "C_OpenSession",
      "C_CloseSession",
      "C_FindObjectsInit",
      "C_FindObjects",
      "C_FindObjectsFinal",
      "C_GetAttributeValue",
      "C_SetPIN",
      "C_Login",
      "C_InitPIN",
      "C_Logout",
      "C_GetMechanismList",
      "C_SignInit",
      "C_Sign",
      "C_VerifyInit",
      "C_Verify",
      "C_WrapKey",
      "C_UnwrapKey",
      "C_WaitForSlotEvent",
      "C_VerifyUpdate",
      "C_VerifyRecoverInit",
      "C_VerifyRecover",
      "C_VerifyFinal",
      "C_SignUpdate",
      "C_SignRecoverInit",
      "C_SignRecover",
      "C_SignFinal",
      "C_SignEncryptUpdate",
      "C_SetOperationState",
      "C_SetAttributeValue",
      "C_SeedRandom",
      "C_InitToken",
      "C_GetOperationState",
      "C_GetObjectSize",
      "C_GetInfo",
      "C_GetFunctionStatus",
      "C_GenerateRandom",
      "C_GenerateKeyPair",
      "C_GenerateKey",
      "C_EncryptUpdate",
      "C_EncryptInit",
      "C_EncryptFinal",
      "C_Encrypt",
      "C_DigestUpdate",
      "C_DigestKey",
      "C_DigestInit",
      "C_DigestFinal",
      "C_DigestEncryptUpdate",
      "C_Digest",
      "C_DestroyObject",
      "C_DeriveKey",
      "C_DecryptVerifyUpdate",
      "C_DecryptUpdate",
      "C_DecryptInit",
      "C_DecryptFinal",
      "C_DecryptDigestUpdate",
      "C_Decrypt",
      "C_CreateObject",
      "C_CopyObject",
      "C_CloseAllSessions",
      "C_CancelFunction",
  };
  return kNames;
}

std::map<std::string, std::string> TPKCS11Procedures::MatchExports(
    const std::vector<std::string>& Exports) {
  // Sorted without regard to case, then scanned from the end: a name sorts after every shorter
  // name it starts with, so the longest containing match is met first.
  std::vector<std::string> sorted = FunctionNames();
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  std::map<std::string, std::string> result;
  std::map<std::string, bool> exact;
  // The break below means each export fills at most one registered name, while several exports may
  // compete for the same name.
  for (const std::string& exported : Exports) {
    const std::string lowerExport = Lower(exported);
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
      const std::string lowerName = Lower(*it);
      if (lowerExport.find(lowerName) == std::string::npos) {
        continue;
      }
      // An export that is exactly the name is never displaced by a longer export containing it
      // (C_Login must not resolve to a newer C_LoginUser).
      bool isExact = lowerExport == lowerName;
      // C_LoginUser met first stores it with exact false; a later C_Login is exact and replaces
      // it. In the other order C_Login is stored as exact, and C_LoginUser is skipped. Between two
      // inexact exports, the later one wins.
      if (isExact || !exact[*it]) {
        result[*it] = exported;
        exact[*it] = isExact;
      }
      break;
    }
  }
  return result;
}

std::vector<std::string> TPKCS11Procedures::ReadExports(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) {
    throw DLLToolsError("ListDLLExports: DLL " + Path + " does not exist!");
  }
  // The whole file is read into memory, so every later offset is checked against its size.
  TImage image(std::string(std::istreambuf_iterator<char>(in), {}), Path);
  // Only 64-bit little-endian ET_DYN objects are accepted; an executable or relocatable object
  // throws here.
  if (image.Size() < kEhdrSize || image.U(0, 4) != 0x464C457Fu /* \x7FELF */ ||
      image.U(4, 1) != 2 /* ELFCLASS64 */ || image.U(5, 1) != 1 /* little-endian */ ||
      image.U(16, 2) != kEtDyn) {
    image.Bad();
  }
  // e_shoff, e_shentsize and e_shnum of the ELF64 header.
  const uint64_t shoff = image.U(0x28, 8);
  const uint64_t shentsize = image.U(0x3A, 2);
  const uint64_t shnum = image.U(0x3C, 2);
  if (shentsize != kShdrSize) {
    image.Bad();
  }
  // The whole section header table must fit in the image before any header in it is read.
  image.CheckRange(shoff, shnum * kShdrSize);
  std::vector<std::string> exports;
  for (uint64_t i = 0; i < shnum; i++) {
    const uint64_t sh = shoff + i * kShdrSize;
    // Section header fields: sh_type at 4, sh_offset at 0x18, sh_size at 0x20 and sh_link at 0x28.
    // For a dynamic symbol table, sh_link names its string table.
    if (image.U(sh + 4, 4) != kShtDynsym) {
      continue;
    }
    const uint64_t symOff = image.U(sh + 0x18, 8), symSize = image.U(sh + 0x20, 8);
    const uint64_t link = image.U(sh + 0x28, 4);
    if (link >= shnum) {
      image.Bad();
    }
    const uint64_t strSh = shoff + link * kShdrSize;
    const uint64_t strOff = image.U(strSh + 0x18, 8), strSize = image.U(strSh + 0x20, 8);
    image.CheckRange(symOff, symSize);
    image.CheckRange(strOff, strSize);
    // Walks whole 24-byte symbols only; a trailing partial entry is ignored.
    for (uint64_t s = symOff; s + kSymSize <= symOff + symSize; s += kSymSize) {
      const uint8_t info = static_cast<uint8_t>(image.U(s + 4, 1));
      const uint8_t type = info & 0xF, bind = info >> 4;
      const uint64_t shndx = image.U(s + 6, 2);
      // A section index of 0 marks an undefined symbol, which is an import, not something the
      // module provides.
      if (shndx == 0 || (type != kSttFunc && type != kSttGnuIfunc) ||
          (bind != kStbGlobal && bind != kStbWeak)) {
        continue;
      }
      exports.push_back(image.Name(strOff, strSize, image.U(s, 4)));
    }
  }
  return exports;
}

TPKCS11Procedures::TPKCS11Procedures(const std::string& DLLPath) {
  if (!std::filesystem::exists(DLLPath)) {
    throw DLLToolsError("ListDLLExports: DLL " + DLLPath + " does not exist!");
  }
  // ReadExports throws on a malformed file before dlopen is attempted, so a rejected module is
  // never loaded.
  FProcedures = MatchExports(ReadExports(DLLPath));
  // On failure the handle stays null and construction still succeeds; GetProcAddress then returns
  // null for every name.
  FhDLL = dlopen(DLLPath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

TPKCS11Procedures::~TPKCS11Procedures() {
  if (FhDLL != nullptr) {
    // Copying is deleted, so only this object can close the handle.
    dlclose(FhDLL);
    FhDLL = nullptr;
  }
}

void* TPKCS11Procedures::GetProcAddress(const std::string& Name) const {
  auto it = FProcedures.find(Name);
  // A registered name with no matching export returns null without calling dlsym.
  if (FhDLL == nullptr || it == FProcedures.end()) {
    return nullptr;
  }
  return dlsym(FhDLL, it->second.c_str());
}

std::string TPKCS11Procedures::ExportFor(const std::string& Name) const {
  auto it = FProcedures.find(Name);
  return it == FProcedures.end() ? "" : it->second;
}

}  // namespace kelm
