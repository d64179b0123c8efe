/*
 * Tests the dynamic loader for a PKCS#11 module: the error-text and mechanism-name tables,
 * matching a module's exported symbols to Cryptoki function names, refusing files that are not
 * modules, and live calls into SoftHSM2. TPKCS11Procedures reads and matches exports without
 * running the module. TPKCS11Library loads the module and binds its functions on use, throwing
 * EDLLException when one cannot be linked. The SoftHSM2 test writes its own configuration and sets
 * SOFTHSM2_CONF before the first call into the module.
 */
#include "pkcs11/PKCS11Library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkcs11/PKCS11Values.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

// Splits on '|' and keeps empty fields, because the loop runs while start <= size: "a||b" gives
// {"a","","b"}, "a|" gives {"a",""}, and an empty string gives one empty field.
std::vector<std::string> Split(const std::string& S) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= S.size()) {
    size_t end = S.find('|', start);
    if (end == std::string::npos) {
      end = S.size();
    }
    out.push_back(S.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(PKCS11Values, TablesAndExportMatching) {
  // Each vector case is one of two kinds: a Match case, which checks the export MatchExports picks
  // for a Cryptoki name, or a code-to-text case for ErrorText or MechanismName.
  test::TVectorFile("pkcs11/values.vec").ForEach([](const test::TVectorCase& c) {
    if (c.Section() == "Match") {
      auto matched = TPKCS11Procedures::MatchExports(Split(c.Text("Exports")));
      std::string name = c.Text("Name");
      // A name with no match is compared as the empty string, so a Match case with an empty Export
      // asserts that nothing matched.
      EXPECT_EQ(matched.count(name) ? matched[name] : "", c.Text("Export")) << name;
      return;
    }
    // Base 0 lets the vector file write a code either in hex with 0x or in decimal.
    unsigned long code = std::strtoul(c.Text("Code").c_str(), nullptr, 0);
    EXPECT_EQ(c.Section() == "ErrorText" ? ErrorText(code) : MechanismName(code), c.Text("Text"));
  });
}

TEST(TPKCS11Procedures, RefusesWhatIsNotAModule) {
  test::TTempDir dir;
  try {
    TPKCS11Library missing(dir.File("none.so"));
    FAIL();
  } catch (const DLLToolsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "ListDLLExports: DLL " + dir.File("none.so") + " does not exist!");
  }
  test::WriteFileBytes(dir.File("text.so"), "not a module at all, just some text to read");
  EXPECT_THROW(TPKCS11Library text(dir.File("text.so")), DLLToolsError);

  // Every truncation of a real module is refused or read safely, never read past its end.
  std::string module = test::ReadFileBytes(kSoftHsm);
  // Keeps the fixed cut lengths inside the file, so each cut below is a true truncation.
  ASSERT_GT(module.size(), 4096u);
  for (size_t len : {size_t{0}, size_t{10}, size_t{63}, size_t{64}, size_t{200}, size_t{4096},
                     module.size() / 2, module.size() - 1}) {
    test::WriteFileBytes(dir.File("cut.so"), module.substr(0, len));
    try {
      // Either outcome passes. Reading a truncated image must return normally or throw
      // DLLToolsError, and nothing else.
      TPKCS11Procedures::ReadExports(dir.File("cut.so"));
    } catch (const DLLToolsError&) {
    }
  }
}

TEST(TPKCS11Library, SharedObjectWithoutCryptoki) {
  // libz is a shared object but exports no Cryptoki function.
  std::string zlib;
  // When both paths exist, the later one wins. Either file is a shared object without the Cryptoki
  // exports.
  for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"}) {
    if (std::filesystem::exists(p)) {
      zlib = p;
    }
  }
  ASSERT_FALSE(zlib.empty());
  // Construction succeeds here. The missing function is only detected when Initialize tries to
  // link C_Initialize.
  TPKCS11Library lib(zlib);
  try {
    lib.Initialize(nullptr);
    FAIL();
  } catch (const EDLLException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to link to function C_Initialize in DLL " + zlib + "!");
  }
}

TEST(TPKCS11Library, TalksToSoftHsm) {
  test::TTempDir dir;
  std::filesystem::create_directory(dir.File("tokens"));
  std::ofstream(dir.File("softhsm2.conf"))
      << "directories.tokendir = " << dir.File("tokens") << "\nobjectstore.backend = file\n";
  // Overwrites the variable so SoftHSM2 reads the scratch configuration with its empty token
  // directory.
  setenv("SOFTHSM2_CONF", dir.File("softhsm2.conf").c_str(), 1);

  auto exports = TPKCS11Procedures::ReadExports(kSoftHsm);
  auto matched = TPKCS11Procedures::MatchExports(exports);
  EXPECT_EQ(matched["C_Sign"], "C_Sign");
  EXPECT_EQ(matched["C_SignInit"], "C_SignInit");
  EXPECT_EQ(matched["C_VerifyRecoverInit"], "C_VerifyRecoverInit");
  // Every name in FunctionNames must find an export in SoftHSM2.
  EXPECT_EQ(matched.size(), TPKCS11Procedures::FunctionNames().size());

  TPKCS11Library lib(kSoftHsm);
  ASSERT_EQ(lib.Initialize(nullptr), CKR_OK);
  CK_INFO info{};
  ASSERT_EQ(lib.GetInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 7), "SoftHSM");
  CK_ULONG count = 0;
  // A null slot list asks only for the count, which is the PKCS#11 two-call sizing convention.
  ASSERT_EQ(lib.GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_GE(count, 1u);  // the uninitialised slot
  // The test expects the invalid slot to be reported before the null output pointer is used.
  EXPECT_EQ(lib.GetSlotInfo(999999, nullptr), 0x3u /* CKR_SLOT_ID_INVALID */);
  EXPECT_EQ(lib.Finalize(nullptr), CKR_OK);

  lib.SetCallConvention(TCallConvention::ccCDECL);
  EXPECT_EQ(lib.GetInfo(nullptr), CKR_OK);
}

}  // namespace
}  // namespace kelm
