// PKCS11Procedures: finds the Cryptoki functions of a PKCS#11 module and loads it.
//
// The module's exported names are read from its ELF dynamic symbol table; each of the 67 function
// names we call is matched to an export case-insensitively by containment, a longer name before a
// shorter one it starts with (C_SignInit before C_Sign), and an exact match before any
// containment, so that decorated exports still resolve. The module is then loaded with dlopen and
// a function is looked up by the export name it matched.
//
// Throws DLLToolsError when the file is missing or is not an ELF shared object. The object owns
// the module handle and closes it when destroyed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/errorlist.h"

namespace kelm {

class EDLLException : public Exception {
 public:
  using Exception::Exception;
};

class DLLToolsError : public Exception {
 public:
  using Exception::Exception;
};

class TPKCS11Procedures {
 public:
  explicit TPKCS11Procedures(const std::string& DLLPath);
  ~TPKCS11Procedures();
  TPKCS11Procedures(const TPKCS11Procedures&) = delete;
  TPKCS11Procedures& operator=(const TPKCS11Procedures&) = delete;

  // Null when loading failed; no error is raised until a function is called.
  void* DLLHandle() const { return FhDLL; }
  // The function's address, or null when the name is not one of ours or the module lacks it.
  void* GetProcAddress(const std::string& Name) const;
  // The export each registered name resolved to (empty when none): for diagnostics and tests.
  std::string ExportFor(const std::string& Name) const;

  // The 67 Cryptoki functions we call, in registration order.
  static const std::vector<std::string>& FunctionNames();
  // Matches export names to the registered names (the rule above); exposed for tests.
  static std::map<std::string, std::string> MatchExports(const std::vector<std::string>& Exports);
  // Defined function symbols of an ELF shared object; throws DLLToolsError on a malformed file.
  static std::vector<std::string> ReadExports(const std::string& Path);

 private:
  void* FhDLL = nullptr;
  std::map<std::string, std::string> FProcedures;  // registered name -> export name
};

}  // namespace kelm
