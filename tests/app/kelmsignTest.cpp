// build/bin/kelmsign end to end, from tests/data/app/kelmsign.vec: each standard with each key
// source checked by xmlsec1, openssl cms and pdfsig; failures and usage errors by their status,
// their message and what they leave on disk; the demo; and a signature interrupted by Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ades/XAdESTestKit.h"
#include "cms/CmsTestKit.h"
#include "core/DerReader.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::TTempDir;
using test::WriteFileBytes;

// Absolute path of the program under test: the folder named by KELM_BIN_DIR followed by /kelmsign.
// Every test in this file runs this one binary, either through a shell or through Start.
std::string Program() {
  return std::string(std::getenv("KELM_BIN_DIR")) + "/kelmsign";
}

// The SoftHSM PKCS#11 module that token cases load and that pkcs11-tool lists slots with. The
// Table test hands it to cases as $MODULE.
constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

std::string Folder(const std::string& Path) {
  // Returns everything before the last slash, so "/t/case-0/in/invoice.xml" gives "/t/case-0/in".
  // With no slash, rfind gives npos and substr returns the whole string.
  return Path.substr(0, Path.rfind('/'));
}

// The verifier's command for a signed file; Trusted lists the PEM certificates to trust, Bundle
// is a file holding them all.
std::string VerifyCommand(const std::string& Kind, const std::string& Signed,
                          const std::string& Original, const std::string& Trusted,
                          const std::string& Bundle) {
  // The XML-DSig and XAdES 1.3.2 namespaces. They are joined with the element names below so that
  // xmlsec1 treats each element's Id attribute as an ID, and references of the form #id can
  // resolve.
  const std::string ds = "http://www.w3.org/2000/09/xmldsig#";
  const std::string xa = "http://uri.etsi.org/01903/v1.3.2#";
  if (Kind == "xmlsec" || Kind == "xmlsec-detached") {
    // A detached reference names the signed file relative to the working directory.
    std::string cmd = "cd " + Folder(Original) + " && xmlsec1 --verify";
    // Trusted is split on whitespace into one --trusted-pem per certificate, so "a.pem b.pem"
    // gives two options.
    std::istringstream certs(Trusted);
    for (std::string c; certs >> c;) {
      cmd += " --trusted-pem " + c;
    }
    // These four elements are in the XML-DSig namespace. SignedProperties, added on the return
    // line, is the one XAdES element registered.
    for (const char* id : {"Signature", "KeyInfo", "Object", "SignatureValue"}) {
      cmd += " --id-attr:Id " + ds + ":" + id;
    }
    return cmd + " --id-attr:Id " + xa + ":SignedProperties " + Signed;
  }
  // The detached CMS form. The content comes from -content, and -binary stops openssl from
  // converting line endings before hashing. -purpose any keeps key-usage purpose checks from
  // refusing the signer, and the recovered content is discarded.
  if (Kind == "cms") {
    return "openssl cms -verify -binary -inform DER -purpose any -in " + Signed + " -content " +
           Original + " -CAfile " + Bundle + " -out /dev/null";
  }
  // An enveloping CMS signature carries its content, so the content openssl writes is piped to cmp
  // and compared with the original. The shell reports cmp's status, so both a failed verification,
  // which writes nothing, and changed content give a nonzero status.
  if (Kind == "cms-enveloping") {
    return "openssl cms -verify -binary -inform DER -purpose any -in " + Signed + " -CAfile " +
           Bundle + " | cmp - " + Original;
  }
  // Every other Kind is taken as a PDF. pdfsig checks the signature, and grep turns its report
  // into a status. Original, Trusted and Bundle are not used for this kind.
  return "pdfsig " + Signed + " | grep -q 'Signature is Valid.'";
}

// A PKCS#12 file whose MAC entry is present with an empty value: the MAC-less file with a
// macData { DigestInfo { sha256, "" }, salt, 2048 } added (RFC 7292 §4).
std::string WithEmptyMac(const std::string& Pfx) {
  // The PKCS#12 file is parsed only far enough to take what its outer SEQUENCE holds, which is
  // version and authSafe in a MAC-less PFX. Those bytes are kept as they stand.
  TDerReader top(Pfx);
  const std::string body(top.Enter(der::kSequence).Rest());
  TDerBuilder mac;
  // macData as RFC 7292 lays it out: a DigestInfo whose digest OCTET STRING is empty, an
  // eight-byte salt, and an iteration count of 2048.
  mac.Sequence([](TDerBuilder& m) {
    m.Sequence([](TDerBuilder& d) {
      d.Sequence([](TDerBuilder& a) { a.AddOid("2.16.840.1.101.3.4.2.1").AddNull(); });
      d.AddOctetString("");
    });
    m.AddOctetString("saltsalt").AddSmallInt(2048);
  });
  // The outer SEQUENCE is encoded anew rather than patched, because appending macData makes it
  // longer and its length octets must change.
  return TDerBuilder().Add(der::kSequence, body + mac.Take()).Take();
}

// Keys, certificates, PKCS#12 files, encrypted PDFs and tokens shared by all cases, readable by
// the user nobody (the read-only case runs as nobody when the test is root).
class TFixture {
 public:
  // Every file is made by one shell chain joined with &&. The first openssl, qpdf or script
  // failure stops the rest, and the nonzero status fails the EXPECT. All output is discarded, so a
  // failure shows only as that status.
  TFixture() {
    const std::string d = FDir.Path();
    // The sample PDF feeds three files: cut.pdf, which keeps only its first 1200 bytes, and two
    // qpdf-encrypted copies. One copy has the user password "user"; the other has an empty user
    // password, so it opens without one.
    const std::string pdf = test::SourceDir() + "/data/samples/sample.pdf";
    EXPECT_EQ(
        test::ShellStatus(
            "(cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout key.pem"
            " -out cert.pem -subj /CN=Kelmsign -addext keyUsage=critical,digitalSignature"
            " && openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass:pfxpw "
            "-out id.p12"
            " && openssl pkcs12 -export -nomac -inkey key.pem -in cert.pem -passout pass:pfxpw "
            "-out nomac.p12"
            " && openssl pkcs12 -export -nokeys -in cert.pem -passout pass:pfxpw -out nokey.p12"
            " && openssl pkcs8 -topk8 -v2 aes-256-cbc -in key.pem -passout pass:pfxpw "
            "-out ekey.pem"
            " && openssl rsa -in key.pem -aes256 -traditional -passout pass:pfxpw "
            "-out legacy.pem"
            " && openssl pkcs8 -topk8 -v2 des3 -in key.pem -passout pass:pfxpw -out des3.pem"
            " && openssl pkcs8 -topk8 -v2 des3 -v2prf hmacWithSHA1 -in key.pem -passout "
            "pass:pfxpw -out sha1prf.pem"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30"
            " -keyout ec.pem -out ec.crt -subj /CN=EC -addext keyUsage=critical,digitalSignature"
            " && head -c 1200 " +
            pdf +
            " > cut.pdf"
            " && openssl req -x509 -key key.pem -sha256 -days 30 -out dc.pem"
            " -subj /DC=org/DC=example/title=Signer/CN=Kelmsign"
            " -addext keyUsage=critical,digitalSignature"
            " && qpdf --encrypt user owner 256 -- " +
            pdf + " enc-user.pdf && qpdf --encrypt '' owner 256 -- " + pdf +
            " enc-owner.pdf && mkdir certs && cp key.pem certs/ && " + test::SourceDir() +
            "/scripts/make-signing-certs.sh certs"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp256k1 -nodes"
            " -keyout k1.pem -out k1.crt -subj /CN=K1"
            " && openssl ec -in k1.pem -out k1.sec1.pem"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:brainpoolP384r1"
            " -nodes -keyout bp.pem -out bp.crt -subj /CN=BP) >/dev/null 2>&1"),
        0);
    // emptymac.p12 is nomac.p12 with a macData holding an empty MAC value, so the two files differ
    // only in that entry.
    WriteFileBytes(d + "/emptymac.p12", WithEmptyMac(ReadFileBytes(d + "/nomac.p12")));
    // Secret files. pw.txt holds pfxpw, the password of every PKCS#12 and encrypted key made
    // above. pin.txt ends in CR LF rather than LF. bad.txt holds a password that matches none of
    // the files made here.
    WriteFileBytes(d + "/pw.txt", "pfxpw\n");
    WriteFileBytes(d + "/pin.txt", "1234\r\n");
    WriteFileBytes(d + "/bad.txt", "wrong\n");
    // make-pki.sh builds one token folder per name, each with its own softhsm2.conf. A case picks
    // one folder through its Token field.
    for (const char* what : {"both", "empty", "choice"}) {
      EXPECT_EQ(test::ShellStatus(test::SourceDir() + "/scripts/make-pki.sh token " + d +
                                  "/token-" + what + " " + what + " >/dev/null 2>&1"),
                0);
    }
    // A second token is added to the choice folder, so that configuration holds two tokens and its
    // cases must name one by slot.
    EXPECT_EQ(test::ShellStatus(test::SourceDir() + "/scripts/make-pki.sh token " + d +
                                "/token-choice second" + " >/dev/null 2>&1"),
              0);
    // Which slot holds which token, as OpenSC's pkcs11-tool counts them (the module's order).
    const std::string slots = d + "/slots.txt";
    // The listing's status is not checked. If it fails, FSlots stays empty and every Slot lookup
    // gives "?".
    test::ShellStatus("SOFTHSM2_CONF=" + d + "/token-choice/softhsm2.conf pkcs11-tool --module " +
                      kModule + " --list-slots >" + slots + " 2>/dev/null");
    std::istringstream in(ReadFileBytes(slots));
    std::string slot;
    for (std::string line; std::getline(in, line);) {
      // A header line such as "Slot 1 (0x...): ..." yields the text between "Slot " and the next
      // space, here "1". Token label lines that follow are filed under that number.
      if (line.rfind("Slot ", 0) == 0) {
        slot = line.substr(5, line.find(' ', 5) - 5);
      } else if (line.find("token label") != std::string::npos) {
        // The label is what follows ": ", so "  token label        : kelm-test" maps kelm-test to
        // the last slot number read.
        FSlots[line.substr(line.find(':') + 2)] = slot;
      }
    }
    // a+rX gives everyone read access, and execute access only on folders and already-executable
    // files. This lets a case run as another user reach every file in the fixture.
    EXPECT_EQ(test::ShellStatus("chmod -R a+rX " + d), 0);
  }
  // The slot index of the token with Label in the "choice" token folder.
  std::string Slot(const std::string& Label) const {
    auto it = FSlots.find(Label);
    // "?" stands for an unknown label and is passed on to kelmsign as the slot. A case that names
    // a missing token therefore fails in the program's run rather than here.
    return it == FSlots.end() ? "?" : it->second;
  }
  // A path inside the fixture's folder; the file need not exist yet.
  std::string File(const std::string& Name) const { return FDir.File(Name); }
  // The certificates a verifier trusts, and one file holding them all.
  std::string Trusted() const {
    // A space-separated list, the form VerifyCommand splits into --trusted-pem options. It holds
    // the self-signed RSA certificate and the RSA and EC CA certificates of two token folders.
    return File("cert.pem") + " " + File("token-both/ca.pem") + " " + File("token-both/ca-ec.pem") +
           " " + File("token-choice/ca.pem") + " " + File("token-choice/ca-ec.pem");
  }
  // The same certificates as Trusted, in one file for openssl's -CAfile. The file exists only
  // after WriteBundle has run.
  std::string Bundle() const { return File("trusted.pem"); }
  // Concatenates the Trusted files. Its status is not checked, so a missing certificate shows up
  // later as a failed verification.
  void WriteBundle() const { test::ShellStatus("cat " + Trusted() + " > " + Bundle()); }

 private:
  TTempDir FDir;
  // Maps each token label to its slot number as text. The constructor fills it once from
  // pkcs11-tool's listing of the choice folder.
  std::map<std::string, std::string> FSlots;
};

// Every regular file under Dir with its contents, and every name (links and FIFOs too).
std::map<std::string, std::string> Snapshot(const std::string& Dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(Dir)) {
    const std::string p = e.path().string();
    // Only real regular files are read. is_regular_file follows links, so the is_symlink test
    // stops a link from being read through to its target. A FIFO with no writer would block a
    // read, so links, FIFOs and folders are recorded as "<path>" and only their presence counts.
    out[p] = e.is_regular_file() && !e.is_symlink() ? ReadFileBytes(p) : "<" + p + ">";
  }
  return out;
}

// Names in /tmp that a stray scratch or diagnostic file would have.
std::set<std::string> StrayInTmp() {
  // Scans only /tmp's top level, and only for names matching these patterns. The result is
  // compared with one taken before the run, so files already there do not count.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    const std::string n = e.path().filename().string();
    if (n.find(".signed.") != std::string::npos || n == "ErrorLog.txt" || n == "decrypted.txt" ||
        n == "zelta.tsq" || n == "signature.bin") {
      out.insert(n);
    }
  }
  return out;
}

// Runs the program once per case of app/kelmsign.vec. Each run is checked for its exit status, its
// messages and the files left on disk, and, when the case asks, for a peer's verification of the
// output.
TEST(kelmsign, Table) {
  TFixture fx;
  // The bundle is written once before all cases, since every cms and cms-enveloping Verify reads
  // it.
  fx.WriteBundle();
  // Placeholders that Args, Stdout, Stderr, StderrStart, StdinFile and Replaces may name; the
  // expand lambda swaps each for its value. $EMPTYMODULE is the same module path as $MODULE, so
  // the token configuration a case sets decides what the module finds.
  const std::map<std::string, std::string> shared = {
      {"$KEY", fx.File("key.pem")},
      {"$CERT", fx.File("cert.pem")},
      {"$EKEY", fx.File("ekey.pem")},
      {"$LEGACYKEY", fx.File("legacy.pem")},
      {"$DES3KEY", fx.File("des3.pem")},
      {"$SHA1PRFKEY", fx.File("sha1prf.pem")},
      {"$ECKEY", fx.File("ec.pem")},
      {"$ECCERT", fx.File("ec.crt")},
      {"$CUTPDF", fx.File("cut.pdf")},
      {"$DCCERT", fx.File("dc.pem")},
      {"$CKEY", fx.File("certs/key.pem")},
      {"$EXPIRED", fx.File("certs/expired.pem")},
      {"$FUTURE", fx.File("certs/future.pem")},
      {"$ENCIPHER", fx.File("certs/encipher.pem")},
      {"$PFX", fx.File("id.p12")},
      {"$NOMACPFX", fx.File("nomac.p12")},
      {"$EMPTYMACPFX", fx.File("emptymac.p12")},
      {"$NOKEYPFX", fx.File("nokey.p12")},
      {"$PWFILE", fx.File("pw.txt")},
      {"$PINFILE", fx.File("pin.txt")},
      {"$BADPW", fx.File("bad.txt")},
      {"$MODULE", kModule},
      {"$TESTSLOT", fx.Slot("kelm-test")},
      {"$SECONDSLOT", fx.Slot("kelm-second")},
      {"$EMPTYMODULE", "/usr/lib/softhsm/libsofthsm2.so"},
      {"$MISSING", fx.File("missing.xml")},
      {"$K1KEY", fx.File("k1.pem")},
      {"$K1SEC1", fx.File("k1.sec1.pem")},
      {"$K1CERT", fx.File("k1.crt")},
      {"$BPKEY", fx.File("bp.pem")},
      {"$BPCERT", fx.File("bp.crt")},
  };

  // Counts cases so that each one gets its own folder: case-0, case-1 and so on.
  int n = 0;
  test::TVectorFile("app/kelmsign.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    // A folder per case: inputs, the output's folder, another folder for a link's target, and
    // the working directory and TMPDIR, which must stay empty.
    const std::string root = fx.File("case-" + std::to_string(n++));
    const std::string in = root + "/in", out = root + "/out", elsewhere = root + "/elsewhere",
                      cwd = root + "/cwd", tmp = root + "/tmp";
    for (const std::string& d : {in, out, elsewhere, cwd, tmp}) {
      fs::create_directories(d);
    }
    // Fresh copies of the samples for every case. A run that alters an input shows in the
    // comparison with Snapshot(in), and it cannot spoil later cases.
    for (const char* f : {"invoice.xml", "sample.pdf", "sample.txt"}) {
      fs::copy_file(test::SourceDir() + "/data/samples/" + f, in + "/" + f);
    }
    fs::copy_file(fx.File("enc-user.pdf"), in + "/enc-user.pdf");
    fs::copy_file(fx.File("enc-owner.pdf"), in + "/enc-owner.pdf");
    // A copy of shared, so the per-case paths added next never carry over into the next case.
    std::map<std::string, std::string> vars = shared;
    vars.insert({{"$XML", in + "/invoice.xml"},
                 {"$PDF", in + "/sample.pdf"},
                 {"$TXT", in + "/sample.txt"},
                 {"$ENCPDF", in + "/enc-user.pdf"},
                 {"$OWNERPDF", in + "/enc-owner.pdf"},
                 {"$INDIR", in},
                 {"$OUT", out + "/out.signed"},
                 {"$FIFO", out + "/fifo"},
                 {"$FOLDER", out + "/folder"},
                 {"$DANGLING", out + "/dangling"},
                 {"$READONLY", out + "/readonly"},
                 {"$LINK", out + "/link"},
                 {"$TARGET", elsewhere + "/target.signed"}});
    auto expand = [&](const std::string& S) { return test::ExpandVariables(S, vars); };
    const std::string rawArgs = c.Text("Args");
    // Checks whether the raw, unexpanded Args mention a placeholder. The special outputs below are
    // created only for the cases that name them.
    auto named = [&](const char* Var) { return rawArgs.find(Var) != std::string::npos; };
    if (c.Has("User")) {
      // A case with a User field may run as another user, who must be able to write into its
      // folders.
      EXPECT_EQ(test::ShellStatus("chmod -R a+rwX " + root), 0);
    }
    if (named("$FIFO")) {
      // A FIFO as the output path; mkfifo's result is not checked.
      mkfifo(vars["$FIFO"].c_str(), 0644);
    }
    if (named("$FOLDER")) {
      fs::create_directory(vars["$FOLDER"]);
    }
    if (named("$DANGLING")) {
      // The relative target "nowhere" resolves inside the out folder, where nothing has that name,
      // so the link dangles.
      fs::create_symlink("nowhere", vars["$DANGLING"]);
    }
    if (named("$READONLY")) {
      WriteFileBytes(vars["$READONLY"], "earlier output\n");
      // An existing output with known content and mode 0444. The snapshot comparison later shows
      // whether it changed.
      chmod(vars["$READONLY"].c_str(), 0444);
    }
    if (named("$LINK")) {
      WriteFileBytes(vars["$TARGET"], "earlier output\n");
      // A relative link from out/link to the existing elsewhere/target.signed. Writing through the
      // link changes a file in the other folder, whose snapshot is checked on its own.
      fs::create_symlink("../elsewhere/target.signed", vars["$LINK"]);
    }
    if (c.Has("Earlier") && c.Text("Earlier") == "yes") {
      // Earlier: yes puts a file at $OUT before the run. The checks below then show whether a
      // success replaced it and a failure left it alone.
      WriteFileBytes(vars["$OUT"], "earlier output\n");
    }

    // Every run goes through env so that TMPDIR points at the case's own tmp folder, which must be
    // empty afterwards. Env adds the case's other variables after it.
    std::string env = "env TMPDIR=" + tmp + " ";
    if (c.Has("Env")) {
      env += c.Text("Env") + " ";
    }
    if (c.Has("Token")) {
      // Token chooses which token folder's SoftHSM configuration the program sees.
      env += "SOFTHSM2_CONF=" + fx.File("token-" + c.Text("Token") + "/softhsm2.conf") + " ";
    }
    if (c.Has("User") && c.Text("User") == "nobody" && geteuid() == 0) {
      // setpriv wraps the whole env command, so the program runs with uid and gid 65534 and no
      // supplementary groups. Only root may switch users, so otherwise the case runs as the
      // current user.
      env = "setpriv --reuid=65534 --regid=65534 --clear-groups " + env;
    }
    // Standard input is /dev/null unless the case gives one, so a prompt that reads it gets end of
    // file instead of waiting.
    std::string stdinFile = "/dev/null";
    if (c.Has("Stdin")) {
      stdinFile = root + "/stdin.txt";
      // Stdin is written as given plus one newline. StdinFile, checked next, wins when a case
      // gives both.
      WriteFileBytes(stdinFile, c.Text("Stdin") + "\n");
    }
    if (c.Has("StdinFile")) {
      stdinFile = expand(c.Text("StdinFile"));
    }
    // "--out -": the signed file is what standard output carries.
    const bool toStdout = (" " + rawArgs + " ").find(" --out - ") != std::string::npos;
    // Snapshots taken before the run, to compare with the same snapshots after it.
    const auto inputs = Snapshot(in);
    const auto outputs = Snapshot(out);
    const auto others = Snapshot(elsewhere);
    const auto strayBefore = StrayInTmp();
    // Output goes to files in root, outside cwd, out and tmp, so capturing it cannot break the
    // emptiness and snapshot checks.
    int status =
        test::ShellStatus("cd " + cwd + " && " + env + Program() + " " + expand(rawArgs) + " <" +
                          stdinFile + " >" + root + "/stdout.txt 2>" + root + "/stderr.txt");
    const std::string said = ReadFileBytes(root + "/stdout.txt");
    const std::string err = ReadFileBytes(root + "/stderr.txt");
    EXPECT_EQ(status, c.Int("Exit")) << err;

    // Standard output and error.
    const std::string firstLine = err.substr(0, err.find('\n'));
    // For a usage error (status 2) only the first line is compared with Stderr, because the second
    // is the "Try" hint checked below. For any other status, all of stderr is compared.
    const std::string message = status == 2 ? firstLine + "\n" : err;
    if (c.Has("Stdout")) {
      EXPECT_EQ(said, expand(c.Text("Stdout")) + "\n");
    }
    if (c.Has("StdoutHas")) {
      EXPECT_NE(said.find(c.Text("StdoutHas")), std::string::npos) << said;
    }
    if (c.Has("Stderr")) {
      const std::string expected = expand(c.Text("Stderr")) + "\n";
      const std::string alternative = c.Has("StderrOr") ? expand(c.Text("StderrOr")) + "\n" : "";
      // When StderrOr is given, the message may equal either text; the EXPECT runs only when the
      // message is not the alternative.
      if (message != alternative) {
        EXPECT_EQ(message, expected);
      }
    }
    if (c.Has("StderrStart")) {
      // rfind(x, 0) == 0 is a starts-with test, used the same way in the checks below.
      EXPECT_EQ(err.rfind(expand(c.Text("StderrStart")), 0), 0u) << err;
    }
    if (c.Has("StderrLacks")) {
      EXPECT_EQ(err.find(c.Text("StderrLacks")), std::string::npos) << err;
    }
    // Rejects any control character except newline. Where char is signed, bytes from 0x80 up are
    // negative and pass the ch >= 0 test, so UTF-8 text is allowed.
    EXPECT_TRUE(std::none_of(err.begin(), err.end(), [](char ch) {
      return ch != '\n' && ch >= 0 && ch < 0x20;
    })) << err;
    // With --out - the success line goes to stderr, since stdout carries the signed file.
    // Otherwise the line starts stdout, and stderr must be empty unless the case expects something
    // there.
    if (status == 0 && c.Section() == "Sign" && toStdout) {
      EXPECT_EQ(err.rfind("File successfully signed: standard output (signer: ", 0), 0u) << err;
    } else if (status == 0 && c.Section() == "Sign") {
      EXPECT_EQ(said.rfind("File successfully signed: ", 0), 0u) << said;
      if (!c.Has("Stderr") && !c.Has("StderrStart")) {
        EXPECT_EQ(err, "");
      }
    }
    if (status == 1) {
      // A failure prints one line unless Lines says how many. Each line ends in a newline, so
      // counting newlines counts lines.
      const int64_t lines = c.Has("Lines") ? c.Int("Lines") : 1;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), lines) << err;
    }
    if (status == 2) {
      // One line, then where the options are listed; never the whole usage.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
      // After the first line comes a line beginning with Try 'kelmsign , so the count of two and
      // this prefix together rule out a full usage text.
      EXPECT_EQ(err.substr(err.find('\n') + 1).rfind("Try 'kelmsign ", 0), 0u) << err;
    }

    // What is left on disk: the inputs as they were, nothing in the working directory or TMPDIR
    // or /tmp, and in the output's folders only the output a success writes.
    EXPECT_EQ(Snapshot(in), inputs);
    // The working directory must not receive even a partial or temporary file.
    EXPECT_TRUE(fs::is_empty(cwd)) << "a file in the working directory";
    EXPECT_TRUE(fs::is_empty(tmp)) << "a file in TMPDIR";
    // Stray files in /tmp are compared by name only.
    EXPECT_EQ(StrayInTmp(), strayBefore);
    // The file a run writes: the captured stdout for --out -, the path a Replaces field names, or
    // $OUT otherwise.
    const std::string written = toStdout            ? root + "/stdout.txt"
                                : c.Has("Replaces") ? expand(c.Text("Replaces"))
                                                    : vars["$OUT"];
    auto outputsAfter = Snapshot(out);
    auto othersAfter = Snapshot(elsewhere);
    // After a success exactly one file may differ. Its entry in both after-snapshots is reset to
    // its before value, or dropped if it was absent before. For example, a new $OUT is erased, and
    // an earlier $OUT gets back "earlier output\n", so the comparisons below check everything
    // else.
    if (status == 0 && c.Section() == "Sign" && !toStdout) {
      // The file written may change or appear; nothing else may.
      EXPECT_TRUE(fs::is_regular_file(written));
      // The pairs hold pointers, so the loop edits the snapshots themselves. Both folders are
      // handled because the written file may lie in either one.
      for (auto [after, before] :
           {std::pair{&outputsAfter, &outputs}, std::pair{&othersAfter, &others}}) {
        if (before->count(written) != 0) {
          (*after)[written] = before->at(written);
        } else {
          after->erase(written);
        }
      }
    }
    EXPECT_EQ(outputsAfter, outputs) << "the output's folder changed";
    EXPECT_EQ(othersAfter, others);
    // A link used as the output path must still be a link after the run.
    if (named("$LINK")) {
      EXPECT_TRUE(fs::is_symlink(vars["$LINK"]));
    }

    if (c.Has("Verify")) {
      const std::string kind = c.Text("Verify");
      // Chooses the original for the peer: the XML sample for both xmlsec kinds, the PDF for pdf,
      // and the text sample for the cms kinds.
      const std::string original = kind.rfind("xmlsec", 0) == 0 ? vars["$XML"]
                                   : kind == "pdf"              ? vars["$PDF"]
                                                                : vars["$TXT"];
      // The peer checks the file actually written, including the captured stdout when the case
      // signed to standard output.
      std::string cmd = VerifyCommand(kind, written, original, fx.Trusted(), fx.Bundle());
      EXPECT_EQ(test::ShellStatus("(" + cmd + ") >" + root + "/verify.txt 2>&1"), 0)
          << cmd << "\n"
          << ReadFileBytes(root + "/verify.txt");
    }
  });
}

// Every form of key file a user may hold signs each standard, and the peers verify the result:
// EC keys on the three curves as PKCS#8, SEC 1, encrypted PKCS#8 and PKCS#12; encrypted RSA and
// EC keys with the password from a file, a variable and standard input; certificates whose CA
// signed with SHA-1, SHA-224 or RSASSA-PSS; each --digest; PKCS#12 files in the legacy form. The
// peers and `kelmsign verify` check each signature.
TEST(kelmsign, EveryKeyFormSignsEveryStandard) {
  // test::Pki() supplies the keys and certificates. The new key files below are written into its
  // folder and named after its existing ones.
  const test::TPki& pki = test::Pki();
  TTempDir tmp;
  const std::string pw = tmp.File("pw.txt");
  WriteFileBytes(pw, "keypw\n");
  // ASSERT_EQ inside a lambda returns only from the lambda. A failed openssl command is recorded,
  // but the test goes on to build its remaining cases.
  auto make = [&](const std::string& Cmd) {
    ASSERT_EQ(test::ShellStatus("(cd " + pki.Dir.Path() + " && " + Cmd + ") >/dev/null 2>&1"), 0)
        << Cmd;
  };
  struct TCase {
    std::string Name, Source, Password;  // Password: the option and its value, or empty
    std::string Env = {}, Stdin = {};    // most cases need neither
  };
  std::vector<TCase> cases;
  const std::string file = "--password-file " + pw;
  // Four key sources per curve give 12 cases. With 6 password cases, 4 CA algorithms, 6 digests
  // and 2 legacy files, that makes 30 cases; each is signed in three standards, so 90 signatures
  // in all.
  for (const char* ec : {"ec256-sha256", "ec384-sha384", "ec521-sha512"}) {
    const std::string n = ec, cert = " --cert " + pki.Path(n + ".pem");
    // The SEC 1 form of the curve's key, written by openssl ec from the PKCS#8 file.
    make("openssl ec -in " + n + ".key -out " + n + ".sec1.pem");
    make("openssl pkcs8 -topk8 -in " + n + ".key -v2 aes-256-cbc -v2prf hmacWithSHA256 " +
         "-passout pass:keypw -out " + n + ".enc.pem");
    // The PKCS#12 file holds both key and certificate, so its case gives no --cert.
    make("openssl pkcs12 -export -inkey " + n + ".key -in " + n + ".pem -passout pass:keypw " +
         "-out " + n + ".p12");
    cases.push_back({n + " PKCS#8", "--key " + pki.Path(n + ".key") + cert, ""});
    cases.push_back({n + " SEC 1", "--key " + pki.Path(n + ".sec1.pem") + cert, ""});
    cases.push_back({n + " encrypted", "--key " + pki.Path(n + ".enc.pem") + cert, file});
    cases.push_back({n + " PKCS#12", "--pfx " + pki.Path(n + ".p12"), file});
  }
  // The RSA key encrypted with AES-128 and an HMAC-SHA512 PRF, unlike the EC keys' AES-256 with
  // HMAC-SHA256.
  make(
      "openssl pkcs8 -topk8 -in rsa2048-sha256.key -v2 aes-128-cbc -v2prf hmacWithSHA512 "
      "-passout pass:keypw -out rsa2048-sha256.enc.pem");
  // The same encrypted key under three password channels: a file, an environment variable named by
  // --password-env, and standard input.
  for (const char* n : {"rsa2048-sha256", "ec384-sha384"}) {
    const std::string key = "--key " + pki.Path(std::string(n) + ".enc.pem") + " --cert " +
                            pki.Path(std::string(n) + ".pem");
    cases.push_back({std::string(n) + " password file", key, file});
    cases.push_back({std::string(n) + " password variable", key, "--password-env KELM_KEY_PW",
                     "KELM_KEY_PW=keypw"});
    cases.push_back(
        {std::string(n) + " password on standard input", key, "--password-stdin", "", "keypw"});
  }
  for (const char* n : {"rsa2048-sha1", "rsa2048-sha224", "rsapss-sha256", "rsapss-maxsalt"}) {
    cases.push_back({n,
                     "--key " + pki.Path(std::string(n) + ".key") + " --cert " +
                         pki.Path(std::string(n) + ".pem"),
                     ""});
  }
  for (const char* d : {"sha256", "sha384", "sha512"}) {
    // Each --digest is tried with the rsa2048-sha1 key and with the ec384-sha384 key.
    cases.push_back({std::string("--digest ") + d,
                     "--digest " + std::string(d) + " --key " + pki.Path("rsa2048-sha1.key") +
                         " --cert " + pki.Path("rsa2048-sha1.pem"),
                     ""});
    cases.push_back({std::string("EC --digest ") + d,
                     "--digest " + std::string(d) + " --key " + pki.Path("ec384-sha384.key") +
                         " --cert " + pki.Path("ec384-sha384.pem"),
                     ""});
  }
  make(
      "openssl pkcs12 -export -legacy -inkey rsa2048-sha256.key -in rsa2048-sha256.pem "
      "-passout pass:keypw -out legacy.p12");
  // The legacy algorithms named one by one: PBE-SHA1-3DES for the key, PBE-SHA1-RC2-40 for the
  // certificates, and a SHA-1 MAC.
  make(
      "openssl pkcs12 -export -legacy -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-RC2-40 -macalg sha1 "
      "-inkey ec256-sha256.key -in ec256-sha256.pem -passout pass:keypw -out legacy-ec.p12");
  cases.push_back({"legacy PKCS#12", "--pfx " + pki.Path("legacy.p12"), file});
  cases.push_back({"legacy EC PKCS#12", "--pfx " + pki.Path("legacy-ec.p12"), file});

  const std::string samples = test::SourceDir() + "/data/samples/";
  // ca.pem is the only trust anchor, passed both as xmlsec1's list and as openssl's bundle.
  const std::string trusted = pki.Path("ca.pem");
  int n = 0;
  for (const TCase& c : cases) {
    for (const char* standard : {"xades", "cades", "pades"}) {
      SCOPED_TRACE(c.Name + " " + standard);
      const std::string dir = tmp.File("case-" + std::to_string(n++));
      std::filesystem::create_directories(dir);
      // Maps each standard to the VerifyCommand kind and sample it needs: XAdES to xmlsec and the
      // invoice, CAdES to cms and the text, PAdES to pdf and the PDF.
      const std::string kind = standard == std::string("xades")   ? "xmlsec"
                               : standard == std::string("cades") ? "cms"
                                                                  : "pdf";
      const std::string input = dir + "/" +
                                (kind == "xmlsec" ? "invoice.xml"
                                 : kind == "cms"  ? "sample.txt"
                                                  : "sample.pdf");
      // Recovers the sample's bare name from input: "/t/case-0/invoice.xml" without "/t/case-0/"
      // is "invoice.xml".
      std::filesystem::copy_file(samples + input.substr(dir.size() + 1), input);
      const std::string out = dir + "/out.signed";
      // Always written, so every command has a stdin file. With no Stdin it holds only a newline.
      WriteFileBytes(dir + "/stdin.txt", c.Stdin + "\n");
      // Env, when given, goes through env before the program. An empty Password leaves a doubled
      // space, which the shell ignores.
      const std::string cmd = (c.Env.empty() ? "" : "env " + c.Env + " ") + Program() +
                              " sign --standard " + standard + " " + c.Source + " " + c.Password +
                              " --in " + input + " --out " + out + " <" + dir + "/stdin.txt >" +
                              dir + "/log.txt 2>&1";
      // ASSERT ends the whole test at the first signature that fails, printing the command and its
      // log.
      ASSERT_EQ(test::ShellStatus(cmd), 0) << cmd << "\n" << ReadFileBytes(dir + "/log.txt");
      const std::string verify = VerifyCommand(kind, out, input, trusted, trusted);
      EXPECT_EQ(test::ShellStatus("(" + verify + ") >" + dir + "/verify.txt 2>&1"), 0)
          << verify << "\n"
          << ReadFileBytes(dir + "/verify.txt");
      // Our own verifier agrees, and finds the chain up to the PKI's root.
      const std::string ours = Program() + " verify --in " + out + " --ca " + trusted +
                               (kind == "cms" ? " --original " + input : std::string());
      EXPECT_EQ(test::ShellStatus(ours + " >" + dir + "/ours.txt 2>&1"), 0)
          << ours << "\n"
          << ReadFileBytes(dir + "/ours.txt");
    }
  }
}

// A signer under an intermediate CA: every standard, from every key source that can hold the
// intermediate, carries it, so that each peer builds the path with only the root trusted
// (openssl cms -CAfile, xmlsec1 --trusted-pem, pdfsig with an NSS database holding the root alone)
// and so does `kelmsign verify --ca`. The certificates each signature carries are counted: the
// signer's, its issuers, a root only when the file given holds it, never the token's root.
TEST(kelmsign, SignaturesCarryTheSignersIssuers) {
  TTempDir tmp;
  const std::string pki = tmp.File("pki"), tok = tmp.File("token");
  // The chain PKI and a token holding a signer under an intermediate, both made by the same
  // script.
  ASSERT_EQ(test::ShellStatus(test::SourceDir() + "/scripts/make-pki.sh chain " + pki +
                              " >/dev/null 2>&1 && " + test::SourceDir() +
                              "/scripts/make-pki.sh token " + tok + " chain >/dev/null 2>&1"),
            0);
  const std::string nss = tmp.File("nss");
  // An NSS database for pdfsig that trusts the PKI's root and the token's root, with an empty
  // database password.
  ASSERT_EQ(test::ShellStatus("mkdir " + nss + " && certutil -N -d sql:" + nss +
                              " --empty-password && certutil -A -d sql:" + nss +
                              " -n root -t CT,C,C -i " + pki + "/root.pem && certutil -A -d sql:" +
                              nss + " -n token-root -t CT,C,C -i " + tok + "/root.pem"),
            0);
  WriteFileBytes(tmp.File("pw.txt"), "test\n");
  WriteFileBytes(tmp.File("pin.txt"), "1234\n");
  for (const char* f : {"invoice.xml", "sample.pdf", "sample.txt"}) {
    fs::copy_file(test::SourceDir() + "/data/samples/" + f, tmp.File(f));
  }
  const std::string pw = " --password-file " + tmp.File("pw.txt");
  const std::string p = pki + "/";
  struct TCase {
    std::string Keys;    // the key source
    std::string Root;    // the root the peers trust
    int Certificates;    // how many the signature carries
    bool Trusted;        // whether the path reaches the root
    std::string Signer;  // the signer's certificate
  };
  // Expected counts: 2 is the signer and its intermediate, 3 adds the root. Only the sources given
  // with a root (full.p12, int-root.pem) expect 3.
  const TCase cases[] = {
      {"--pfx " + p + "signer.p12" + pw, p + "root.pem", 2, true, p + "signer.pem"},
      {"--pfx " + p + "full.p12" + pw, p + "root.pem", 3, true, p + "signer.pem"},
      {"--key " + p + "ec-signer.key --cert " + p + "ec-signer-chain.pem", p + "root.pem", 2, true,
       p + "ec-signer.pem"},
      {"--key " + p + "signer.key --cert " + p + "signer.pem --chain " + p + "int.pem",
       p + "root.pem", 2, true, p + "signer.pem"},
      {"--pfx " + p + "ec-signer.p12" + pw + " --chain " + p + "int-root.pem", p + "root.pem", 3,
       true, p + "ec-signer.pem"},
      {"--pkcs11-module " + std::string(kModule) + " --cert-label chain --password-file " +
           tmp.File("pin.txt"),
       tok + "/root.pem", 2, true, tok + "/chain.pem"},
      // Without its issuer the signature is one no peer can place under the root.
      {"--key " + p + "signer.key --cert " + p + "signer.pem", p + "root.pem", 1, false,
       p + "signer.pem"},
  };
  // Set for every case, though only the token case reads it.
  const std::string env = "SOFTHSM2_CONF=" + tok + "/softhsm2.conf ";
  for (const TCase& c : cases) {
    for (const char* standard : {"cades", "xades", "pades"}) {
      SCOPED_TRACE(c.Keys + " " + standard);
      const std::string in = tmp.File(std::string(standard) == "cades"   ? "sample.txt"
                                      : std::string(standard) == "xades" ? "invoice.xml"
                                                                         : "sample.pdf");
      const std::string out = tmp.File(std::string("out.") + standard);
      // Removes the previous case's output of this standard, so a failed run cannot pass on an old
      // file.
      fs::remove(out);
      ASSERT_EQ(test::ShellStatus(env + Program() + " sign --standard " + standard + " " + c.Keys +
                                  " --in " + in + " --out " + out + " >/dev/null 2>" +
                                  tmp.File("err.txt")),
                0)
          << ReadFileBytes(tmp.File("err.txt"));
      std::string peer, count;
      if (std::string(standard) == "cades") {
        peer = VerifyCommand("cms", out, in, c.Root, c.Root);
        // openssl prints one subject line per certificate, and grep -c counts them.
        count = "openssl pkcs7 -inform DER -in " + out + " -print_certs | grep -c '^subject'";
      } else if (std::string(standard) == "xades") {
        // Only the certificates: the RSA layouts' KeyValue would otherwise give the key unchecked.
        peer = VerifyCommand("xmlsec", out, in, c.Root, c.Root);
        // "--verify" is 8 characters, so the new option lands right after it.
        peer.insert(peer.find("--verify") + 8, " --enabled-key-data x509");
        // grep -c counts the lines that hold an X509Certificate element.
        count = "grep -c '<ds:X509Certificate>' " + out;
        // XML Signature §4.4.4 readers take the first certificate for the signer's.
        EXPECT_EQ(
            test::ShellOutput("sed -n 's/.*<ds:X509Certificate>\\(.*\\)<\\/ds:X509Certificate>.*/"
                              "\\1/p' " +
                              out +
                              " | head -1 | base64 -d | openssl x509 -inform DER "
                              "-noout -subject"),
            test::ShellOutput("openssl x509 -noout -subject -in " + c.Signer));
      } else {
        // Only pdfsig's trust verdict matters here, so only "Certificate is Trusted" is looked
        // for.
        peer = "pdfsig -nssdir sql:" + nss + " " + out + " | grep -q 'Certificate is Trusted'";
        // The count reads the first signature that pdfsig -dump leaves in the file named after out
        // with .sig0, and parses it as DER PKCS#7.
        count = "pdfsig -dump " + out + " >/dev/null && openssl pkcs7 -inform DER -in " + out +
                ".sig0 -print_certs | grep -c '^subject'";
      }
      // The peer must succeed exactly when Trusted says so; the case without an issuer must fail.
      EXPECT_EQ(test::ShellStatus("cd " + tmp.Path() + " && (" + peer + ") >/dev/null 2>&1") == 0,
                c.Trusted)
          << peer;
      EXPECT_EQ(test::ShellOutput("cd " + tmp.Path() + " && " + count + " 2>/dev/null"),
                std::to_string(c.Certificates) + "\n")
          << count;
      const std::string original =
          std::string(standard) == "cades" ? " --original " + in : std::string();
      // kelmsign verify, given only the root as --ca, must reach the same verdict as the peers.
      EXPECT_EQ(test::ShellStatus(Program() + " verify --in " + out + original + " --ca " + c.Root +
                                  " >/dev/null 2>&1") == 0,
                c.Trusted);
    }
  }
}

// Key and certificate files as openssl writes them, with text before the block ("Bag
// Attributes", a certificate's text form), after it, or another block first ("EC PARAMETERS"):
// each signs, and openssl cms verifies the result under the root.
TEST(kelmsign, ReadsPemAsOpenSslWritesIt) {
  TTempDir tmp;
  const std::string pki = tmp.File("pki");
  ASSERT_EQ(test::ShellStatus(test::SourceDir() + "/scripts/make-pki.sh chain " + pki +
                              " >/dev/null 2>&1"),
            0);
  const std::string p = pki + "/", pw = tmp.File("pw.txt");
  WriteFileBytes(pw, "test\n");
  // The shared start of the commands that extract PEM from the chain PKI's signer.p12, whose
  // password is test.
  const std::string p12 = "openssl pkcs12 -in " + p + "signer.p12 -passin pass:test ";
  struct TCase {
    std::string Make;  // writes key.pem and cert.pem in the working directory
    std::string Root;  // what openssl trusts (the intermediate too when the files lack it)
    bool Password;     // the key file is encrypted with "test"
  };
  // Case one writes only the signer's certificate, so openssl needs int-root.pem to reach the
  // root. Case two writes every certificate, so the root alone suffices. -text adds the readable
  // form next to the PEM blocks. ecparam -genkey writes an EC PARAMETERS block before the key, and
  // its self-signed certificate is its own root.
  const TCase cases[] = {
      {p12 + "-nocerts -nodes -out key.pem && " + p12 + "-nokeys -clcerts -out cert.pem",
       p + "int-root.pem", false},
      {p12 + "-nocerts -passout pass:test -out key.pem && " + p12 + "-nokeys -out cert.pem",
       p + "root.pem", true},
      // The whole file at once: key, signer and issuer, each after its attributes.
      {p12 + "-nodes -out key.pem && cp key.pem cert.pem", p + "root.pem", false},
      {"openssl pkey -in " + p + "signer.key -text -out key.pem && openssl x509 -in " + p +
           "signer.pem -text -out cert.pem",
       p + "int-root.pem", false},
      {"openssl ecparam -name prime256v1 -genkey -out key.pem && openssl req -x509 -key key.pem "
       "-subj /CN=Ecparam -addext keyUsage=digitalSignature -out cert.pem",
       "cert.pem", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Make);
    const std::string dir = tmp.File("case");
    // Clears and remakes the folder, so no key.pem or cert.pem is left over from the previous
    // case.
    fs::remove_all(dir);
    fs::create_directory(dir);
    ASSERT_EQ(test::ShellStatus("cd " + dir + " && (" + c.Make + ") >/dev/null 2>&1"), 0);
    WriteFileBytes(dir + "/in.txt", "signed text\n");
    // Relative names, resolved against dir by the cd, which is also why the last case's root
    // "cert.pem" works in the verify below.
    ASSERT_EQ(test::ShellStatus("cd " + dir + " && " + Program() +
                                " sign --standard cades --key key.pem --cert cert.pem" +
                                (c.Password ? " --password-file " + pw : std::string()) +
                                " --in in.txt --out in.p7s >/dev/null 2>err.txt"),
              0)
        << ReadFileBytes(dir + "/err.txt");
    EXPECT_EQ(test::ShellStatus("cd " + dir + " && " +
                                VerifyCommand("cms", "in.p7s", "in.txt", c.Root, c.Root) +
                                " >/dev/null 2>&1"),
              0);
  }
}

// The demo makes its identity, signs the three samples and says where they are.
TEST(kelmsign, Demo) {
  TTempDir tmp;
  const std::string dir = tmp.File("demo");
  // The demo creates its identity and signed files in the folder --out-dir names.
  ASSERT_EQ(test::ShellStatus(Program() + " demo --out-dir " + dir + " >" + tmp.File("out.txt") +
                              " 2>&1"),
            0)
      << ReadFileBytes(tmp.File("out.txt"));
  const std::string said = ReadFileBytes(tmp.File("out.txt"));
  for (const char* f : {"invoice-signed.xml", "sample-signed.pdf", "sample.txt.p7s"}) {
    // The full path of each signed file must appear in what the demo prints.
    EXPECT_NE(said.find(dir + "/" + f), std::string::npos) << said;
  }
  // The demo's own certificate is the only trust anchor for every peer.
  const std::string cert = dir + "/demo-cert.pem";
  for (auto [kind, file, original] : {std::tuple{"xmlsec", "invoice-signed.xml", "invoice.xml"},
                                      std::tuple{"cms", "sample.txt.p7s", "sample.txt"},
                                      std::tuple{"pdf", "sample-signed.pdf", "sample.pdf"}}) {
    std::string cmd = VerifyCommand(kind, dir + "/" + file, dir + "/" + original, cert, cert);
    EXPECT_EQ(test::ShellStatus("(" + cmd + ") >/dev/null 2>&1"), 0) << cmd;
  }
  // A second run keeps the identity it made.
  const std::string key = ReadFileBytes(dir + "/demo-key.pem");
  ASSERT_EQ(test::ShellStatus(Program() + " demo --out-dir " + dir + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(ReadFileBytes(dir + "/demo-key.pem"), key);
}

// --tsa-url: the time-stamped layout asks the authority given, and so do any other XAdES layout
// (B-T), CAdES (CAdES-T) and PAdES (B-T) signatures, which carry its token as an unsigned
// attribute.
TEST(kelmsign, TimeStampsAskTheGivenAuthority) {
  xadestest::TLocalTsa tsa(xadestest::Pki());
  // A URL is needed for --tsa-url; an empty one fails the test before any signing.
  ASSERT_FALSE(tsa.Url().empty());
  TTempDir tmp;
  const std::string pki = xadestest::Pki();
  // signer ends with "--in <samples>/", so appending c.In completes the input path.
  const std::string signer = " --key " + pki + "/rsa-sha256.key --cert " + pki +
                             "/rsa-sha256.pem --tsa-url " + tsa.Url() + " --in " +
                             test::SourceDir() + "/data/samples/";
  // The two CA files, space-separated for xmlsec1 and concatenated into the bundle for openssl.
  const std::string trusted = pki + "/ca-rsa.pem " + pki + "/ca-ec.pem";
  const std::string bundle = tmp.File("trusted.pem");
  ASSERT_EQ(test::ShellStatus("cat " + trusted + " > " + bundle), 0);
  struct TCase {
    const char* Args;
    const char* In;
    const char* Out;
    const char* Verify;
    const char* Token;  // what the output holds
  };
  for (const TCase& c : {TCase{"--standard xades --template spbbbts", "invoice.xml", "ts.xml",
                               "xmlsec", "EncapsulatedTimeStamp"},
                         TCase{"--standard xades --type detached", "invoice.xml", "bt.xml",
                               "xmlsec", "SignatureTimeStamp"},
                         TCase{"--standard cades", "sample.txt", "ts.p7s", "cms", nullptr},
                         TCase{"--standard pades", "sample.pdf", "ts.pdf", "pdf", nullptr}}) {
    SCOPED_TRACE(c.Args);
    const std::string out = tmp.File(c.Out);
    ASSERT_EQ(test::ShellStatus(Program() + " sign " + c.Args + signer + c.In + " --out " + out +
                                " </dev/null >/dev/null 2>&1"),
              0);
    std::string signedData = ReadFileBytes(out);
    if (c.Token != nullptr) {
      // For XAdES, the output must contain the element name that Token gives.
      EXPECT_NE(signedData.find(c.Token), std::string::npos);
    } else {
      // The OID of id-aa-signatureTimeStampToken, DER-encoded (in hexadecimal inside a PDF).
      const std::string oid = "060B2A864886F70D010910020E";
      EXPECT_TRUE(signedData.find(test::HexDecode(oid)) != std::string::npos ||
                  signedData.find(oid) != std::string::npos);
    }
    std::string cmd =
        VerifyCommand(c.Verify, out, test::SourceDir() + "/data/samples/" + c.In, trusted, bundle);
    EXPECT_EQ(test::ShellStatus("(" + cmd + ") >/dev/null 2>&1"), 0) << cmd;
  }
}

// A UTF-16 document signed enveloped stays UTF-16, and verify recognises it as XML without
// being told.
TEST(kelmsign, VerifiesXmlInUtf16) {
  TTempDir tmp;
  const std::string pki = xadestest::Pki();
  // A UTF-16LE document from the XAdES corpus.
  const std::string in = test::SourceDir() + "/tests/data/ades/xades/corpus/utf16le.xml";
  const std::string out = tmp.File("signed.xml");
  ASSERT_EQ(test::ShellStatus(Program() + " sign --standard xades --template polish --key " + pki +
                              "/rsa-sha256.key --cert " + pki + "/rsa-sha256.pem --in " + in +
                              " --out " + out + " </dev/null >/dev/null 2>&1"),
            0);
  // FF FE is the UTF-16 little-endian byte order mark, so the output still begins as a UTF-16LE
  // document.
  EXPECT_EQ(ReadFileBytes(out).substr(0, 2), "\xFF\xFE");
  // verify gets no option naming the format.
  EXPECT_EQ(test::ShellStatus(Program() + " verify --in " + out + " --ca " + pki +
                              "/ca-rsa.pem >/dev/null 2>&1"),
            0);
}

// The loader's log lists every library a signature brings in: the product's cryptography is its
// own, so OpenSSL's libcrypto is not among them, for a key file as for a token.
TEST(kelmsign, SignsWithoutLibcrypto) {
  TTempDir tmp;
  const std::string pki = xadestest::Pki();
  const std::string loaded = tmp.File("loaded.txt");
  for (const char* standard : {"cades", "pades", "xades"}) {
    SCOPED_TRACE(standard);
    const std::string in = test::SourceDir() + "/data/samples/" +
                           (std::string(standard) == "pades"   ? "sample.pdf"
                            : std::string(standard) == "xades" ? "invoice.xml"
                                                               : "sample.txt");
    // LD_DEBUG=libs makes glibc's loader log to stderr each library it searches for and loads, and
    // stderr goes to loaded. Each standard overwrites the log.
    ASSERT_EQ(test::ShellStatus("LD_DEBUG=libs " + Program() + " sign --standard " + standard +
                                " --key " + pki + "/rsa-sha256.key --cert " + pki +
                                "/rsa-sha256.pem --in " + in + " --out " + tmp.File("out") +
                                " </dev/null >/dev/null 2>" + loaded),
              0);
    const std::string log = ReadFileBytes(loaded);
    EXPECT_NE(log.find("calling init"), std::string::npos);  // the log is there at all
    // Any mention of libcrypto fails, whether it was searched for or loaded.
    EXPECT_EQ(log.find("libcrypto"), std::string::npos);
  }
}

// PDF inputs of both cross-reference forms sign into files qpdf --check passes without a warning
// and pdfsig validates, once and twice; inputs whose cross-reference data cannot be followed are
// refused as damaged with the qpdf command that repairs them, and nothing is written.
TEST(kelmsign, PdfInputsSignOrAreRefusedAsDamaged) {
  TTempDir tmp;
  const std::string pki = xadestest::Pki();
  WriteFileBytes(tmp.File("one.ps"),
                 "%!PS\n/Helvetica findfont 24 scalefont setfont\n72 700 moveto (One) show\n"
                 "showpage\n");
  // table.pdf is a PDF 1.4 from Ghostscript with a classic cross-reference table. objstm.pdf is
  // qpdf's rewrite with object streams. latex.pdf comes from the interop script.
  ASSERT_EQ(test::ShellStatus("cd " + tmp.Path() +
                              " && gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite "
                              "-dCompatibilityLevel=1.4 -sOutputFile=table.pdf one.ps && qpdf "
                              "--object-streams=generate table.pdf objstm.pdf && python3 " +
                              test::SourceDir() +
                              "/tests/interop/latex-style-pdf.py latex.pdf >/dev/null 2>&1"),
            0);
  const std::string table = ReadFileBytes(tmp.File("table.pdf"));
  const std::string latex = ReadFileBytes(tmp.File("latex.pdf"));
  // startxref's offset replaced by Offset, keeping the file's length.
  auto pointAt = [](std::string Pdf, const std::string& Offset) {
    // +10 skips "startxref" (9 characters) and the one end-of-line byte after it, landing on the
    // first digit of the offset.
    size_t at = Pdf.rfind("startxref") + 10;
    size_t end = Pdf.find_first_not_of("0123456789", at);
    // Replaces the digits with Offset, left-padded with zeros to the same width: "12345" with "9"
    // becomes "00009". The file's length, and so every other offset, stays the same.
    Pdf.replace(at, end - at, std::string(end - at - Offset.size(), '0') + Offset);
    return Pdf;
  };
  auto withoutRoot = [](std::string Pdf) {
    size_t at = Pdf.rfind("/Root");
    // Overwrites the last "/Root n g R" reference, up to the first R after the key, with as many
    // spaces. The length is unchanged and that trailer has no /Root.
    Pdf.replace(at, Pdf.find('R', at + 5) + 1 - at, Pdf.find('R', at + 5) + 1 - at, ' ');
    return Pdf;
  };
  WriteFileBytes(tmp.File("nowhere-noroot.pdf"), withoutRoot(pointAt(table, "9")));
  WriteFileBytes(tmp.File("nowhere.pdf"), pointAt(table, "9"));
  WriteFileBytes(tmp.File("stream-nowhere.pdf"), pointAt(latex, "9"));
  WriteFileBytes(tmp.File("noroot.pdf"), withoutRoot(table));
  // cut.pdf ends just before the last startxref.
  WriteFileBytes(tmp.File("cut.pdf"), table.substr(0, table.rfind("startxref")));

  struct TCase {
    const char* Input;
    const char* Damage;  // nullptr: signs
  };
  for (const TCase& c : {
           TCase{"table.pdf", nullptr},
           TCase{"objstm.pdf", nullptr},
           TCase{"latex.pdf", nullptr},
           TCase{"nowhere-noroot.pdf", "no cross-reference section starts at offset 9"},
           TCase{"nowhere.pdf", "no cross-reference section starts at offset 9"},
           TCase{"stream-nowhere.pdf", "no cross-reference section starts at offset 9"},
           TCase{"noroot.pdf", "its trailer has no /Root"},
           TCase{"cut.pdf", "it has no startxref"},
       }) {
    SCOPED_TRACE(c.Input);
    const std::string in = tmp.File(c.Input);
    // qpdf --check must agree with the case: clean inputs pass and damaged ones fail.
    EXPECT_EQ(test::ShellStatus("qpdf --check " + in + " >/dev/null 2>&1") == 0,
              c.Damage == nullptr);
    // The second pass signs the first pass's output, so after pass n pdfsig must report n valid
    // signatures.
    std::string prev = in;
    for (int n = 1; n <= 2; ++n) {
      const std::string out = tmp.File(std::to_string(n) + "-" + c.Input);
      int status = 0;
      // 2>&1 comes before >/dev/null, so stderr goes to the captured text while stdout is dropped.
      std::string err = test::ShellOutput(
          Program() + " sign --standard pades --key " + pki + "/rsa-sha256.key --cert " + pki +
              "/rsa-sha256.pem --in " + prev + " --out " + out + " 2>&1 >/dev/null",
          &status);
      if (c.Damage != nullptr) {
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
        EXPECT_EQ(err.rfind(std::string("kelmsign: The PDF is damaged: ") + c.Damage, 0), 0u)
            << err;
        // The suggested repair names the original input path.
        EXPECT_NE(err.find("qpdf " + in + " repaired.pdf"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(out));
        // A damaged input stops after its first, refused pass.
        break;
      }
      ASSERT_EQ(WEXITSTATUS(status), 0) << err;
      std::string check = test::ShellOutput("qpdf --check " + out + " 2>&1", &status);
      EXPECT_EQ(WEXITSTATUS(status), 0) << check;
      EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
      std::string sig = test::ShellOutput("pdfsig " + out + " 2>&1");
      size_t valid = 0;
      for (size_t p = 0; (p = sig.find("Signature is Valid", p)) != std::string::npos; ++p) {
        ++valid;
      }
      EXPECT_EQ(valid, static_cast<size_t>(n)) << sig;
      prev = out;
    }
  }
  // The repair the message names gives a file that signs.
  ASSERT_EQ(test::ShellStatus("qpdf " + tmp.File("nowhere.pdf") + " " + tmp.File("repaired.pdf") +
                              " >/dev/null 2>&1; test -f " + tmp.File("repaired.pdf")),
            0);
  EXPECT_EQ(test::ShellStatus(Program() + " sign --standard pades --key " + pki +
                              "/rsa-sha256.key --cert " + pki + "/rsa-sha256.pem --in " +
                              tmp.File("repaired.pdf") + " --out " + tmp.File("r.pdf") +
                              " >/dev/null 2>&1"),
            0);
}

// A visible signature's bad input: a usage error (2) for a malformed rectangle or an option
// that does not apply, a failure (1) for a page or rectangle the PDF does not have and for a
// picture that is corrupt, not a picture or too large (refused from its header, at once); a
// clear line each time and nothing written.
TEST(kelmsign, VisibleSignatureRefusesBadInput) {
  TTempDir tmp;
  const std::string pki = xadestest::Pki();
  const std::string pdf = test::SourceDir() + "/data/samples/sample.pdf";
  // Python writes two PNG files. ch builds a chunk: length, type, data, then a CRC-32 over type
  // and data. png writes the PNG signature, an IHDR for a w by w image with bit depth 8 and colour
  // type 6, one IDAT and IEND.
  ASSERT_EQ(test::ShellStatus(
                "/usr/bin/python3 -c \"import zlib,struct\n"
                "def ch(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',"
                "zlib.crc32(t+d))\n"
                "def png(n,w,data): open(n,'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',"
                "struct.pack('>IIBBBBB',w,w,8,6,0,0,0))+ch(b'IDAT',data)+ch(b'IEND',b''))\n"
                "png('" +
                tmp.File("huge.png") + "',20000,zlib.compress(bytes(100000)))\n" + "png('" +
                tmp.File("bad.png") + "',20,b'garbage')\""),
            0);
  struct TCase {
    const char* Args;
    int Status;
    const char* Message;
  };
  for (const TCase& c : {
           // Malformed --visible values, and --image without --visible, are usage errors (2).
           // Pages, rectangles and pictures the run cannot use are failures (1).
           TCase{"--visible 0,10,10,100,50", 2, "invalid value for --visible: 0,10,10,100,50"},
           TCase{"--visible 1,10,10,100", 2, "invalid value for --visible: 1,10,10,100"},
           TCase{"--visible 1,10,10,0,50", 2, "invalid value for --visible: 1,10,10,0,50"},
           TCase{"--visible 1,a,10,100,50", 2, "invalid value for --visible: 1,a,10,100,50"},
           TCase{"--image $T/bad.png", 2, "--image belongs to a visible signature: give --visible"},
           TCase{"--visible 2,10,10,100,50", 1, "The PDF has 1 page: page 2 does not exist"},
           TCase{"--visible -2,10,10,100,50", 1, "The PDF has 1 page: page -2 does not exist"},
           TCase{"--visible 1,500,800,200,60", 1,
                 "The rectangle 500,800,200,60 does not lie within page 1 (595 x 842)"},
           TCase{"--visible 1,-5,10,100,50", 1, "The rectangle -5,10,100,50 does not lie within"},
           TCase{"--visible 1,10,10,100,50 --image $T/bad.png", 1,
                 "The image $T/bad.png is not a valid PNG"},
           TCase{"--visible 1,10,10,100,50 --image $T/huge.png", 1,
                 "The image $T/huge.png is too large: 20000 x 20000 pixels (at most 100 "
                 "megapixels)"},
           TCase{"--visible 1,10,10,100,50 --image $P", 1,
                 "The image $P is neither a PNG nor a JPEG file"},
       }) {
    // Replaces every $T with tmp's path and every $P with the sample PDF, in both the arguments
    // and the expected message.
    auto expand = [&](std::string Text) {
      for (const auto& [k, v] :
           {std::pair<std::string, std::string>{"$T", tmp.Path()}, {"$P", pdf}}) {
        for (size_t at; (at = Text.find(k)) != std::string::npos;) {
          Text.replace(at, k.size(), v);
        }
      }
      return Text;
    };
    SCOPED_TRACE(c.Args);
    int status = 0;
    std::string err = test::ShellOutput(
        Program() + " sign --standard pades --key " + pki + "/rsa-sha256.key --cert " + pki +
            "/rsa-sha256.pem --in " + pdf + " --out " + tmp.File("out.pdf") + " " + expand(c.Args) +
            " 2>&1 >/dev/null",
        &status);
    EXPECT_EQ(WEXITSTATUS(status), c.Status) << err;
    EXPECT_EQ(err.rfind("kelmsign: " + expand(c.Message), 0), 0u) << err;
    // No case may leave out.pdf behind; none succeeds, so the file never exists between cases.
    EXPECT_FALSE(fs::exists(tmp.File("out.pdf")));
  }
  int status = 0;
  // The same --visible given with CAdES is a usage error that names the one standard it applies
  // to.
  std::string err = test::ShellOutput(
      Program() + " sign --standard cades --key " + pki + "/rsa-sha256.key --cert " + pki +
          "/rsa-sha256.pem --in " + pdf + " --out " + tmp.File("out.p7s") +
          " --visible 1,10,10,100,50 2>&1 >/dev/null",
      &status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(err.rfind("kelmsign: --visible does not apply to cades (only to pades)", 0), 0u) << err;
}

// A form's empty signature fields (written by tests/interop/pdf-forms.py) signed by name, with
// texts as PDF text strings: pdfsig sees each field signed and every signature valid, qpdf reads
// the texts back, and the fields that cannot be signed are refused with the form's empty fields.
TEST(kelmsign, PdfFormFieldsAreSignedByName) {
  TTempDir tmp;
  const std::string pki = xadestest::Pki();
  const std::string sign = Program() + " sign --standard pades --key " + pki +
                           "/rsa-sha256.key --cert " + pki + "/rsa-sha256.pem";
  // Four forms written by pdf-forms.py, each named after its kind.
  for (const char* kind : {"one", "nested", "page3", "locked"}) {
    ASSERT_EQ(test::ShellStatus("python3 " + test::SourceDir() + "/tests/interop/pdf-forms.py " +
                                kind + " " + tmp.File(std::string(kind) + ".pdf")),
              0);
  }
  struct TStep {
    const char* Form;  // the form, or "+" for the previous step's output
    const char* Field;
    const char* Reason;    // UTF-8
    const char* Location;  // UTF-8
    const char* Fields;    // the verifier's line of fields afterwards
  };
  const TStep steps[] = {
      {"one", "ClientSig", "Approved (v2) \\ \xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "Z\xC3\xBCrich",
       "ClientSig (signed)"},
      {"nested", "parties.buyer",
       "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC "
       "\xE4\xB8\xAD\xE6\x96\x87",
       "", "parties.buyer (signed), parties.seller (empty)"},
      {"+", "parties.seller", "Seller", "Riga", "parties.buyer (signed), parties.seller (signed)"},
      {"page3", "Approval", "", "Kelm", "Approval (signed)"},
      {"locked", "Author", "Author", "", "Author (signed), Reviewer (empty), Witness (empty)"},
      {"+", "Witness", "Witness", "", "Author (signed), Reviewer (empty), Witness (signed)"},
  };
  std::string prev;
  int signatures = 0;
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.Field);
    const bool next = std::string(s.Form) == "+";
    // "+" signs the previous step's output; any other Form starts again from a fresh form.
    const std::string in = next ? prev : tmp.File(std::string(s.Form) + ".pdf");
    // The number of valid signatures expected: it grows by one along a "+" chain and restarts at 1
    // with each new form.
    signatures = next ? signatures + 1 : 1;
    // Each output is named after its field, such as parties.buyer.pdf; the refusals below reuse
    // these files.
    const std::string out = tmp.File(std::string(s.Field) + ".pdf");
    // Single quotes keep spaces and non-ASCII bytes in one argument, and keep a backslash literal.
    std::string cmd = sign + " --in '" + in + "' --out '" + out + "' --field " + s.Field;
    if (*s.Reason != '\0') {
      cmd += " --reason '" + std::string(s.Reason) + "'";
    }
    if (*s.Location != '\0') {
      cmd += " --location '" + std::string(s.Location) + "'";
    }
    int status = 0;
    std::string err = test::ShellOutput(cmd + " 2>&1", &status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << err;
    prev = out;
    // Every field of the form is a signature of pdfsig's: none was added.
    const std::string sig = test::ShellOutput("pdfsig '" + out + "' 2>&1");
    size_t valid = 0, listed = 0, whole = 0;
    for (size_t p = 0; (p = sig.find("Signature is Valid", p)) != std::string::npos; ++p) {
      ++valid;
    }
    for (size_t p = 0; (p = sig.find("Signature #", p)) != std::string::npos; ++p) {
      ++listed;
    }
    for (size_t p = 0; (p = sig.find("Total document signed", p)) != std::string::npos; ++p) {
      ++whole;
    }
    EXPECT_EQ(valid, static_cast<size_t>(signatures)) << sig;
    // Exactly one signature, the latest, covers the whole document.
    EXPECT_EQ(whole, 1u) << sig;
    // The signature entries pdfsig lists equal the form's field count, read from Fields. Witness
    // appears only in the three-field form, and a comma means two fields, so "parties.buyer
    // (signed), parties.seller (empty)" expects 2.
    EXPECT_EQ(listed, std::string(s.Fields).find("Witness") != std::string::npos ? 3u
                      : std::string(s.Fields).find(',') != std::string::npos     ? 2u
                                                                                 : 1u)
        << sig;
    EXPECT_NE(sig.find("Signature Field Name: " + std::string(s.Field)), std::string::npos) << sig;
    std::string check = test::ShellOutput("qpdf --check '" + out + "' 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << check;
    // qpdf decodes PDFDocEncoding and UTF-16 text strings to UTF-8 ("u:" strings).
    const std::string json = test::ShellOutput("qpdf --json '" + out + "'");
    if (*s.Reason != '\0') {
      std::string want;  // as a JSON string
      // JSON escapes a backslash as two backslashes, so the expected text doubles each one.
      for (const char* c = s.Reason; *c != '\0'; ++c) {
        want += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
      }
      EXPECT_NE(json.find("\"/Reason\": \"u:" + want + "\""), std::string::npos) << json;
    }
    if (*s.Location != '\0') {
      EXPECT_NE(json.find("\"/Location\": \"u:" + std::string(s.Location) + "\""),
                std::string::npos);
    }
    // kelmsign verify must name the field just signed and list every field's state.
    const std::string report = test::ShellOutput(Program() + " verify --in '" + out + "'", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_NE(report.find("Field: " + std::string(s.Field) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Signature fields: " + std::string(s.Fields) + "\n"), std::string::npos)
        << report;
    // The verifier must report no object changed after any signature.
    EXPECT_EQ(report.find("changes object"), std::string::npos) << report;
  }

  struct TRefusal {
    std::string In, Options, Message;
  };
  // The refusals reuse files the steps above wrote, so they must run after them.
  const TRefusal refusals[] = {
      {"one.pdf", "--field Nope",
       "The PDF has no field Nope; its empty signature fields: ClientSig"},
      {"one.pdf", "--field name",
       "The field name is not a signature field; its empty signature fields: ClientSig"},
      {"parties.buyer.pdf", "--field parties.buyer",
       "The signature field parties.buyer is already signed; its empty signature fields: "
       "parties.seller"},
      {"Author.pdf", "--field Reviewer",
       "The signature field Reviewer is locked by the signature in field Author"},
      {"ClientSig.pdf", "--certify form-filling",
       "A certification must be the first signature of a document: the PDF is already signed "
       "(field ClientSig)"},
  };
  for (const TRefusal& r : refusals) {
    SCOPED_TRACE(r.Options);
    int status = 0;
    std::string err = test::ShellOutput(sign + " --in '" + tmp.File(r.In) + "' --out '" +
                                            tmp.File("no.pdf") + "' " + r.Options + " 2>&1",
                                        &status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_EQ(err.rfind("kelmsign: " + r.Message, 0), 0u) << err;
    // A refused run writes no output.
    EXPECT_FALSE(fs::exists(tmp.File("no.pdf")));
  }
  // The options are for PDFs only.
  int status = 0;
  // --reason belongs to PAdES, so giving it with CAdES is a usage error.
  std::string err = test::ShellOutput(Program() + " sign --standard cades --key " + pki +
                                          "/rsa-sha256.key --cert " + pki +
                                          "/rsa-sha256.pem --in '" + tmp.File("one.pdf") +
                                          "' --out '" + tmp.File("x.p7s") + "' --reason x 2>&1",
                                      &status);
  EXPECT_EQ(WEXITSTATUS(status), 2) << err;
  EXPECT_EQ(err.rfind("kelmsign: --reason does not apply to cades (only to pades)", 0), 0u) << err;
}

// A certification at each level, then a form fill, an annotation (incremental updates written by
// tests/interop/pdf-update.py) and a second signature: the verifier allows what the level permits
// (ISO 32000-2 12.8.2.2) and names what it does not.
TEST(kelmsign, CertificationPermitsWhatItsLevelSays) {
  TTempDir tmp;
  const std::string pki = xadestest::Pki();
  const std::string sign = Program() + " sign --standard pades --key " + pki +
                           "/rsa-sha256.key --cert " + pki + "/rsa-sha256.pem";
  const std::string update =
      "python3 " + test::SourceDir() + "/tests/interop/pdf-update.py update ";
  ASSERT_EQ(test::ShellStatus("python3 " + test::SourceDir() + "/tests/interop/pdf-forms.py one " +
                              tmp.File("form.pdf")),
            0);
  // The index is the DocMDP /P value; levels[0] is never used.
  const char* const levels[] = {"", "no-changes", "form-filling", "annotations"};
  // The fill writes a new version of object 21, a text field widget whose /V is Bob.
  const std::string fill =
      "'21=<< /FT /Tx /T (name) /V (Bob) /Type /Annot /Subtype /Widget /Rect [50 150 250 170] "
      "/P 10 0 R >>'";
  // The annotation adds Text annotation object 30 and a new version of page 10 whose /Annots lists
  // it.
  const std::string annotate =
      "'30=<< /Type /Annot /Subtype /Text /Rect [300 200 320 220] /Contents (Note) >>' '10=<< "
      "/Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 11 0 R /Resources << /Font << "
      "/F1 4 0 R >> >> /Annots [20 0 R 21 0 R 30 0 R] >>'";
  struct TCase {
    int Level;
    const char* Then;     // fill, annotate, sign
    const char* Changes;  // the certification's "Changes after signing:" line; nullptr: refused
  };
  // Cases are grouped by level. Each level's certified file is made by its first case and reused
  // by the other two.
  const TCase cases[] = {
      {1, "fill", "revision 3 changes object 21 (Field)"},
      {1, "annotate", "revision 3 changes objects 10 (Page), 30 (Annot)"},
      {1, "sign", nullptr},
      {2, "fill", "only what the certification permits: revision 3 fills in form fields"},
      {2, "annotate", "revision 3 changes objects 10 (Page), 30 (Annot)"},
      {2, "sign", "later revisions add only signatures and validation data"},
      {3, "fill", "only what the certification permits: revision 3 fills in form fields"},
      {3, "annotate", "only what the certification permits: revision 3 changes annotations"},
      {3, "sign", "later revisions add only signatures and validation data"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Level) + " " + c.Then);
    const std::string certified = tmp.File("certified" + std::to_string(c.Level) + ".pdf");
    int status = 0;
    // The file exists already for the second and third case of a level.
    if (!fs::exists(certified)) {
      std::string err = test::ShellOutput(sign + " --in " + tmp.File("form.pdf") + " --out " +
                                              certified + " --certify " + levels[c.Level] + " 2>&1",
                                          &status);
      ASSERT_EQ(WEXITSTATUS(status), 0) << err;
      std::string sig = test::ShellOutput("pdfsig " + certified + " 2>&1");
      EXPECT_NE(sig.find("Signature is Valid"), std::string::npos) << sig;
      std::string report = test::ShellOutput(Program() + " verify --in " + certified);
      const std::string p = std::to_string(c.Level);
      EXPECT_NE(report.find("Certification: "), std::string::npos) << report;
      EXPECT_NE(report.find("(DocMDP /P " + p + ")\n"), std::string::npos) << report;
      const std::string json = test::ShellOutput("qpdf --json " + certified);
      EXPECT_NE(json.find("\"/P\": " + p), std::string::npos);
      EXPECT_NE(json.find("\"/TransformMethod\": \"/DocMDP\""), std::string::npos);
      EXPECT_NE(json.find("\"/DocMDP\": \""), std::string::npos);  // the catalog's /Perms
    }
    const std::string then = tmp.File(std::to_string(c.Level) + c.Then + ".pdf");
    std::string err;
    // A second signature goes into the form's empty ClientSig field.
    if (std::string(c.Then) == "sign") {
      err = test::ShellOutput(
          sign + " --in " + certified + " --out " + then + " --field ClientSig 2>&1", &status);
    } else {
      err = test::ShellOutput(update + certified + " " + then + " " +
                                  (std::string(c.Then) == "fill" ? fill : annotate) + " 2>&1",
                              &status);
    }
    // At /P 1, kelmsign must refuse to add a signature at all.
    if (c.Changes == nullptr) {
      EXPECT_EQ(WEXITSTATUS(status), 1) << err;
      EXPECT_EQ(err.rfind("kelmsign: The document is certified with no changes permitted "
                          "(DocMDP /P 1): it cannot be signed again",
                          0),
                0u)
          << err;
      continue;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << err;
    std::string report = test::ShellOutput(Program() + " verify --in " + then, &status);
    EXPECT_NE(report.find("Changes after signing: " + std::string(c.Changes) + "\n"),
              std::string::npos)
        << report;
    // A "changes object" line names changes the level does not permit, and verify must then exit
    // 1. Level 2 annotate expects 1; level 3 annotate expects 0.
    const bool allowed = std::string(c.Changes).find("changes object") == std::string::npos;
    EXPECT_EQ(WEXITSTATUS(status), allowed ? 0 : 1) << report;
  }
}

// Starts kelmsign with Args (no shell, so SIGINT is not ignored as in a background job), its
// standard input, output and error on Fd (-1: /dev/null).
pid_t Start(const std::vector<std::string>& Args, int Fd) {
  // A fork failure returns -1 to the caller unchanged.
  pid_t pid = fork();
  if (pid == 0) {
    // One descriptor serves as standard input, output and error; Fd -1 opens /dev/null for reading
    // and writing.
    int io = Fd >= 0 ? Fd : open("/dev/null", O_RDWR);
    for (int target : {0, 1, 2}) {
      dup2(io, target);
    }
    std::vector<char*> argv;
    std::string program = Program();
    // program lives in the child until execv, so the pointer stays valid. The Args strings belong
    // to the caller and outlive the call.
    argv.push_back(program.data());
    for (const std::string& a : Args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. 127 is the status shells use for a command that cannot be run,
    // and _exit skips the atexit handlers copied from the test process.
    _exit(127);
  }
  return pid;
}

// Ctrl-C in the middle of a long signature: the program ends by the signal and its folder holds
// only what was there before (no hidden temporary file); an earlier output is untouched.
TEST(kelmsign, InterruptedSignatureLeavesNothingBehind) {
  TFixture fx;
  TTempDir dir;
  const std::string big = dir.File("big.bin"), out = dir.File("big.p7s");
  {
    // 256 chunks of 1 MiB give a 256 MiB input.
    std::string chunk(1 << 20, 'k');
    std::FILE* f = std::fopen(big.c_str(), "wb");
    for (int i = 0; i < 256; ++i) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
  }
  WriteFileBytes(out, "earlier output\n");
  // Enveloping puts the whole content into the output, so writing it takes long enough to
  // interrupt. -1 sends all three streams to /dev/null.
  pid_t pid = Start({"sign", "--standard", "cades", "--type", "enveloping", "--key",
                     fx.File("key.pem"), "--cert", fx.File("cert.pem"), "--in", big, "--out", out},
                    -1);
  // Wait until the output is being written (its hidden temporary file exists), then interrupt.
  bool writing = false;
  // Polls up to 20000 times, 500 microseconds apart (about 10 seconds of sleep), for a name
  // starting with ".big.p7s.".
  for (int i = 0; i < 20000 && !writing; ++i) {
    for (const auto& e : fs::directory_iterator(dir.Path())) {
      writing = writing || e.path().filename().string().rfind(".big.p7s.", 0) == 0;
    }
    if (!writing) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  ASSERT_TRUE(writing) << "the signature ended before it could be interrupted";
  // SIGINT goes straight to the child, as Ctrl-C would reach a foreground program.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFSIGNALED requires death by the signal; a normal exit, whatever its code, fails.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    names.insert(e.path().filename().string());
  }
  // Exactly the input and the earlier output: no temporary file is left.
  EXPECT_EQ(names, (std::set<std::string>{"big.bin", "big.p7s"}));
  EXPECT_EQ(ReadFileBytes(out), "earlier output\n");

  // Ctrl-C at the password prompt gives the terminal its echo back.
  int master = -1;
  // forkpty gives the child a new pseudo-terminal as its controlling terminal and its standard
  // streams; master is the parent's end.
  pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::string program = Program();
    // --pfx with no password option, so the program has to prompt on the terminal. pw.txt serves
    // only as an input file to sign.
    std::string pfx = fx.File("id.p12"), in = fx.File("pw.txt"), target = dir.File("x.p7s");
    execl(program.c_str(), program.c_str(), "sign", "--standard", "cades", "--pfx", pfx.c_str(),
          "--in", in.c_str(), "--out", target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string shown;
  // Up to 500 non-blocking reads 10 ms apart, about 5 seconds, until the prompt appears.
  for (int i = 0; i < 500 && shown.find("Password: ") == std::string::npos; ++i) {
    char buf[256];
    fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t got = read(master, buf, sizeof buf);
    if (got > 0) {
      shown.append(buf, static_cast<size_t>(got));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(shown.find("Password: "), std::string::npos) << shown;
  termios during{};
  // The terminal's settings are read through the master end.
  tcgetattr(master, &during);
  // Echo must be off while the prompt waits.
  EXPECT_EQ(during.c_lflag & ECHO, 0u);
  kill(pid, SIGINT);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  // After the child dies by SIGINT, echo must be back on.
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  close(master);
}

}  // namespace
}  // namespace kelm
