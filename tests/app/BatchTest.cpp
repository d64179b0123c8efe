// kelmsign sign --out-dir end to end: 100 files of each standard with each key source, a sample
// checked by xmlsec1, openssl cms and pdfsig and every output by kelmsign verify; a file that
// cannot be read among the others; inputs that would give one output name; a time-stamp for each
// file from the local authority; and Ctrl-C half way.
// Also the naming and planning of a batch, called directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "ades/XAdESTestKit.h"
#include "app/BatchSigning.h"
#include "core/errorlist.h"
#include "support/LocalRevocation.h"
#include "support/LocalTsa.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ShellQuote;
using test::TTempDir;
using test::WriteFileBytes;

constexpr int kFiles = 100;

std::string Program() {
  return std::string(std::getenv("KELM_BIN_DIR")) + "/kelmsign";
}

// A PEM key with its certificate, the same in a PKCS#12 file, and an RSA token; the files to sign
// of each standard: copies of the sample invoice, 10 KB of random octets, copies of the sample
// one-page PDF.
class TBatchFixture {
 public:
  TBatchFixture() {
    const std::string d = FDir.Path();
    const std::string samples = test::SourceDir() + "/data/samples";
    EXPECT_EQ(test::ShellStatus(
                  "(cd " + d +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout "
                  "key.pem -out cert.pem -subj /CN=Batch -addext keyUsage=critical,"
                  "digitalSignature && openssl pkcs12 -export -inkey key.pem -in cert.pem "
                  "-passout pass:pfxpw -out id.p12 && printf 'pfxpw\\n' > pw.txt"
                  " && printf '1234\\n' > pin.txt && mkdir xades cades pades && " +
                  test::SourceDir() + "/scripts/make-pki.sh token " + d +
                  "/token rsa && i=0; while [ $i -lt " + std::to_string(kFiles) +
                  " ]; do n=$(printf %03d $i); cp " + samples +
                  "/invoice.xml xades/inv$n.xml"
                  " && head -c 10240 /dev/urandom > cades/data$n.bin && cp " +
                  samples + "/sample.pdf pades/doc$n.pdf; i=$((i+1)); done) >/dev/null 2>&1"),
              0);
  }
  std::string File(const std::string& Name) const { return FDir.File(Name); }
  // The inputs of a standard, in name order.
  std::vector<std::string> Inputs(const std::string& Standard) const {
    return FilesInFolder(File(Standard));
  }
  std::string Key(const std::string& Source) const {
    if (Source == "pem") {
      return "--key " + File("key.pem") + " --cert " + File("cert.pem");
    }
    if (Source == "pkcs12") {
      return "--pfx " + File("id.p12") + " --password-file " + File("pw.txt");
    }
    return "--pkcs11-module /usr/lib/softhsm/libsofthsm2.so --password-file " + File("pin.txt");
  }
  // The token through a module that passes every call on to SoftHSM2 and logs each C_Login in
  // Log.
  std::string CountedToken(const std::string& Log) const {
    return "KELM_LOGIN_LOG=" + Log + " " + Program() + " sign --pkcs11-module " +
           KELM_LOGIN_COUNTING_MODULE + " --password-file " + File("pin.txt");
  }
  std::string Env() const { return "SOFTHSM2_CONF=" + File("token/softhsm2.conf") + " "; }
  std::string Ca(const std::string& Source) const {
    return Source == "token" ? File("token/ca.pem") : File("cert.pem");
  }

 private:
  TTempDir FDir;
};

TBatchFixture& Fixture() {
  static TBatchFixture* fx = new TBatchFixture();
  return *fx;
}

std::string OriginalOption(const std::string& Standard, const std::string& In) {
  return Standard == "cades" ? " --original " + In : std::string();
}

// The peer's command that exits 0 for a valid signature.
std::string PeerCheck(const std::string& Standard, const std::string& Out, const std::string& In,
                      const std::string& Ca) {
  if (Standard == "xades") {
    const std::string ds = "http://www.w3.org/2000/09/xmldsig#";
    std::string cmd = "xmlsec1 --verify --trusted-pem " + Ca;
    for (const char* id : {"Signature", "KeyInfo", "Object", "SignatureValue"}) {
      cmd += " --id-attr:Id " + ds + ":" + id;
    }
    return cmd + " --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties " + Out;
  }
  if (Standard == "cades") {
    return "openssl cms -verify -binary -inform DER -purpose any -in " + Out + " -content " + In +
           " -CAfile " + Ca + " -out /dev/null";
  }
  return "pdfsig " + Out + " | grep -q 'Signature is Valid.'";
}

// How many of the pairs kelmsign verify finds valid under Ca, in one shell.
int ValidCount(const std::string& Standard, const std::vector<TBatchItem>& Items,
               const std::string& Ca) {
  std::string script;
  for (const TBatchItem& item : Items) {
    script += Program() + " verify --in " + item.Output + OriginalOption(Standard, item.Input) +
              " --ca " + Ca + " | head -1\n";
  }
  const std::string out = test::ShellOutput(script + " 2>/dev/null");
  int valid = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    valid += line == "Valid Signature" ? 1 : 0;
  }
  return valid;
}

std::vector<std::string> Lines(const std::string& Text, const std::string& Prefix) {
  std::vector<std::string> out;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(Prefix, 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

std::set<std::string> Names(const std::string& Dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(Dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

TEST(Batch, NamesAndPlan) {
  EXPECT_EQ(SignedFileName("/a/invoice.xml", TSignStandard::xades, ""), "invoice.xml.xsig");
  EXPECT_EQ(SignedFileName("data.bin", TSignStandard::cades, ""), "data.bin.p7s");
  EXPECT_EQ(SignedFileName("b/Report.PDF", TSignStandard::pades, ""), "Report-signed.pdf");
  EXPECT_EQ(SignedFileName("notes", TSignStandard::pades, ""), "notes-signed.pdf");
  EXPECT_EQ(SignedFileName("r.pdf", TSignStandard::pades, ".sig.pdf"), "r.pdf.sig.pdf");
  const std::vector<TBatchItem> items =
      PlanBatch({"x/a.bin", "y/b.bin"}, "out", TSignStandard::cades, "");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Output, "out/b.bin.p7s");
  // One name from two folders; an output that is another input (signed while it is read).
  EXPECT_THROW(PlanBatch({"x/a.bin", "y/a.bin"}, "out", TSignStandard::cades, ""), Exception);
  TTempDir dir;
  WriteFileBytes(dir.File("a.bin"), "x");
  WriteFileBytes(dir.File("a.bin.p7s"), "y");
  EXPECT_THROW(PlanBatch({dir.File("a.bin"), dir.File("a.bin.p7s")}, dir.Path() + "/",
                         TSignStandard::cades, ""),
               Exception);
  EXPECT_NO_THROW(PlanBatch({dir.File("a.bin")}, dir.Path(), TSignStandard::cades, ""));
}

// Every standard with every key source; the three ways of naming the files (operands, a list
// file, the list on standard input).
TEST(Batch, EveryStandardWithEveryKeySource) {
  const TBatchFixture& fx = Fixture();
  for (const std::string standard : {"xades", "cades", "pades"}) {
    for (const std::string source : {"pem", "pkcs12", "token"}) {
      SCOPED_TRACE(standard + " with " + source);
      TTempDir out;
      const std::vector<std::string> inputs = fx.Inputs(standard);
      ASSERT_EQ(inputs.size(), static_cast<size_t>(kFiles));
      std::string files;
      for (const std::string& in : inputs) {
        files += in + "\n";
      }
      WriteFileBytes(out.File("list.txt"), files);
      std::string how = " --in-list " + out.File("list.txt");
      if (source == "pem") {
        how = " --in-list - < " + out.File("list.txt");
      } else if (source == "token") {
        how = " " + fx.File(standard) + "/*";
      }
      const std::string outDir = out.File("signed");
      fs::create_directory(outDir);
      // The token's batch logs in once, on one session, whatever the number of files.
      const std::string logins = out.File("logins.txt");
      const std::string command =
          source == "token" ? fx.CountedToken(logins) : Program() + " sign " + fx.Key(source);
      int status = 0;
      const std::string said =
          test::ShellOutput(fx.Env() + command + " --standard " + standard + " --out-dir " +
                                outDir + how + " 2>" + out.File("err.txt"),
                            &status);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << said << ReadFileBytes(out.File("err.txt"));
      if (source == "token") {
        EXPECT_EQ(ReadFileBytes(logins), "C_Login\n");
      }
      const std::vector<TBatchItem> items = PlanBatch(inputs, outDir,
                                                      standard == "xades"   ? TSignStandard::xades
                                                      : standard == "cades" ? TSignStandard::cades
                                                                            : TSignStandard::pades,
                                                      "");
      EXPECT_EQ(Lines(said, "signed ").size(), static_cast<size_t>(kFiles));
      EXPECT_NE(said.find("signed " + items[7].Input + " -> " + items[7].Output + "\n"),
                std::string::npos);
      EXPECT_NE(said.find("\n100 of 100 files signed (signer: "), std::string::npos) << said;
      EXPECT_EQ(Names(outDir).size(), static_cast<size_t>(kFiles));
      EXPECT_EQ(ValidCount(standard, items, fx.Ca(source)), kFiles);
      for (size_t i = 0; i < items.size(); i += 20) {
        EXPECT_EQ(
            test::ShellStatus(PeerCheck(standard, items[i].Output, items[i].Input, fx.Ca(source)) +
                              " >/dev/null 2>&1"),
            0)
            << items[i].Output;
      }
    }
  }
}

// A file that cannot be read in the middle is reported and the others are signed (exit 1); with
// --stop-on-error no file is started after it. A wrong password stops the batch before any file.
// Two inputs with one output name, and --in with --out-dir, are usage errors that write nothing.
TEST(Batch, FailuresAndUsageErrors) {
  const TBatchFixture& fx = Fixture();
  TTempDir dir;
  std::vector<std::string> inputs = fx.Inputs("cades");
  inputs.resize(10);
  const std::string gone = dir.File("gone.bin");
  fs::create_symlink(dir.File("nowhere"), gone);
  inputs.insert(inputs.begin() + 5, gone);
  std::string args;
  for (const std::string& in : inputs) {
    args += " " + in;
  }
  const std::string sign = Program() + " sign --standard cades " + fx.Key("pem") + " --out-dir ";
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "--stop-on-error" : "all");
    const std::string outDir = dir.File(stop ? "stop" : "all");
    fs::create_directory(outDir);
    int status = 0;
    const std::string said = test::ShellOutput(
        sign + outDir + (stop ? " --stop-on-error" : "") + args + " 2>/dev/null", &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_NE(said.find("failed " + gone + ": Cannot read the file to sign " + gone +
                        ": No such file or directory\n"),
              std::string::npos)
        << said;
    const size_t signedCount = Lines(said, "signed ").size();
    EXPECT_EQ(Names(outDir).size(), signedCount);
    if (stop) {
      EXPECT_LT(signedCount, 10u);
      EXPECT_NE(said.find(" not started"), std::string::npos) << said;
    } else {
      EXPECT_EQ(signedCount, 10u);
      EXPECT_NE(said.find("\n10 of 11 files signed, 1 failed (signer: Batch)\n"), std::string::npos)
          << said;
    }
  }

  // A wrong PKCS#12 password stops the batch before any file, with one line.
  WriteFileBytes(dir.File("bad.txt"), "wrong\n");
  fs::create_directory(dir.File("empty"));
  {
    int status = 0;
    const std::string err = test::ShellOutput(
        Program() + " sign --standard cades --pfx " + fx.File("id.p12") + " --password-file " +
            dir.File("bad.txt") + " --out-dir " + dir.File("empty") + args + " 2>&1 >/dev/null",
        &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(
        err.rfind("kelmsign: The PKCS#12 file " + fx.File("id.p12") + " cannot be decrypted", 0),
        0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(Names(dir.File("empty")).empty());
  }

  fs::create_directory(dir.File("x"));
  WriteFileBytes(dir.File("x/data000.bin"), "other");
  for (const std::string& wrong : {inputs[0] + " " + dir.File("x/data000.bin"),
                                   inputs[0] + " " + inputs[0], std::string("--in ") + inputs[0],
                                   std::string("--suffix a/b ") + inputs[0], std::string()}) {
    SCOPED_TRACE(wrong);
    int status = 0;
    const std::string err =
        test::ShellOutput(sign + dir.File("empty") + " " + wrong + " 2>&1 >/dev/null", &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << err;
    EXPECT_EQ(err.rfind("kelmsign: ", 0), 0u) << err;
    EXPECT_TRUE(Names(dir.File("empty")).empty());
  }
}

// With an authority, each file's signature carries a time-stamp token of its own.
TEST(Batch, TimeStampsEveryFile) {
  const TBatchFixture& fx = Fixture();
  test::TLocalTsa tsa(xadestest::Pki());
  ASSERT_FALSE(tsa.Url().empty());
  TTempDir dir;
  std::vector<std::string> inputs = fx.Inputs("cades");
  inputs.resize(8);
  std::string args;
  for (const std::string& in : inputs) {
    args += " " + in;
  }
  int status = 0;
  const std::string said =
      test::ShellOutput(Program() + " sign --standard cades " + fx.Key("pem") + " --tsa-url " +
                            tsa.Url() + " --out-dir " + dir.Path() + args + " 2>&1",
                        &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  // The OID of id-aa-signatureTimeStampToken, DER-encoded.
  const std::string oid("\x06\x0B\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x02\x0E", 13);
  std::set<std::string> tokens;
  for (const TBatchItem& item : PlanBatch(inputs, dir.Path(), TSignStandard::cades, "")) {
    const std::string signedData = ReadFileBytes(item.Output);
    const size_t at = signedData.find(oid);
    ASSERT_NE(at, std::string::npos) << item.Output;
    tokens.insert(signedData.substr(at));
    EXPECT_EQ(test::ShellStatus(PeerCheck("cades", item.Output, item.Input, fx.Ca("pem")) +
                                " >/dev/null 2>&1"),
              0)
        << item.Output;
  }
  EXPECT_EQ(tokens.size(), inputs.size());
}

// At B-LT the batch asks each responder, CRL and caIssuers address once for all its files (the
// responses stay fresh for the batch), as the revocation server's request log shows, and every
// file carries the data: openssl checks each against its CRLs with only the root trusted.
TEST(Batch, LongTermDataFetchedOncePerBatch) {
  const TBatchFixture& fx = Fixture();
  TTempDir pki, dir;
  test::TLocalRevocation revocation(pki.File("r"));
  ASSERT_FALSE(revocation.Url().empty());
  std::vector<std::string> inputs = fx.Inputs("cades");
  inputs.resize(20);
  std::string args;
  for (const std::string& in : inputs) {
    args += " " + in;
  }
  const std::string r = pki.File("r/");
  int status = 0;
  const std::string said =
      test::ShellOutput(Program() + " sign --standard cades --key " + r + "good.key --cert " + r +
                            "good.pem --tsa-url " + revocation.Url() +
                            "/tsa --level b-lt --out-dir " + dir.Path() + args + " 2>&1",
                        &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  std::map<std::string, int> requests;
  std::istringstream log(ReadFileBytes(r + "requests.log"));
  for (std::string line; std::getline(log, line);) {
    requests[line]++;
  }
  // The signer's and the authority's status from the intermediate's responder, the
  // intermediate's from the root's; the two CRLs; the intermediate and the root from the
  // caIssuers addresses.
  const std::map<std::string, int> expected = {
      {"POST /tsa", 20},    {"POST /ocsp", 2},   {"POST /ocsp-root", 1}, {"GET /int.crl", 1},
      {"GET /root.crl", 1}, {"GET /int.der", 1}, {"GET /root.der", 1}};
  EXPECT_EQ(requests, expected);
  for (const TBatchItem& item : PlanBatch(inputs, dir.Path(), TSignStandard::cades, "")) {
    EXPECT_EQ(test::ShellStatus(PeerCheck("cades", item.Output, item.Input, r + "root.pem") +
                                " -crl_check_all >/dev/null 2>&1"),
              0)
        << item.Output;
  }
}

// Ctrl-C half way: the program ends by the signal, no temporary file is left, and every file
// it reported signed (and any other it completed) verifies.
TEST(Batch, InterruptedBatchLeavesCompleteFilesOnly) {
  const TBatchFixture& fx = Fixture();
  TTempDir dir;
  const std::string outDir = dir.File("signed");
  fs::create_directory(outDir);
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  const std::string program = Program();
  const std::string key = fx.File("key.pem"), cert = fx.File("cert.pem");
  const std::vector<std::string> inputs = fx.Inputs("pades");
  std::vector<std::string> argv = {program, "sign",   "--standard", "pades",     "--key",
                                   key,     "--cert", cert,         "--out-dir", outDir};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFd[1], STDOUT_FILENO);
    close(pipeFd[0]);
    std::vector<char*> args;
    for (std::string& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(pipeFd[1]);
  std::string said;
  char buf[4096];
  bool interrupted = false;
  for (ssize_t got; (got = read(pipeFd[0], buf, sizeof buf)) > 0;) {
    said.append(buf, static_cast<size_t>(got));
    if (!interrupted && Lines(said, "signed ").size() >= 10) {
      kill(pid, SIGINT);
      interrupted = true;
    }
  }
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(interrupted) << said;
  ASSERT_TRUE(WIFSIGNALED(status)) << said;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(said.find(" of 100 files signed"), std::string::npos);
  const std::set<std::string> names = Names(outDir);
  EXPECT_LT(names.size(), static_cast<size_t>(kFiles));
  std::vector<TBatchItem> written;
  for (const std::string& name : names) {
    EXPECT_NE(name[0], '.') << "a temporary file is left: " << name;
    written.push_back({"", outDir + "/" + name});
  }
  for (const std::string& line : Lines(said, "signed ")) {
    const std::string out = line.substr(line.find(" -> ") + 4);
    EXPECT_EQ(names.count(out.substr(out.rfind('/') + 1)), 1u) << line;
  }
  EXPECT_EQ(ValidCount("pades", written, fx.Ca("pem")), static_cast<int>(written.size()));
}

}  // namespace
}  // namespace kelm
