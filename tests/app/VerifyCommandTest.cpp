// build/bin/kelmsign verify end to end, from tests/data/app/verify.vec: signatures of every
// standard, layout and key source made by `kelmsign sign` and by openssl verify; changed files,
// untrusted chains and usage errors give their status and lines; a verification writes no file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "ades/XAdESTestKit.h"
#include "support/LocalRevocation.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::ReadFileBytes;
using test::TTempDir;
using test::WriteFileBytes;

// Requires KELM_BIN_DIR in the environment; the binary is its kelmsign.
std::string Program() {
  return std::string(std::getenv("KELM_BIN_DIR")) + "/kelmsign";
}

// Lists only the top-level names, without recursing; comparing two listings shows whether a run
// created or removed a file.
std::set<std::string> Listing(const std::string& Dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// The PKIs, the token, the expired and broken certificates; made once.
class TFixture {
 public:
  // Builds a CMS PKI under c and an RSA token under t. Under bad it builds a certificate issued by
  // the xadestest RSA CA with a validity window already in the past, and broken.pem, the
  // rsa-sha256 certificate with one bit flipped ten bytes from its DER end, inside the trailing
  // signature value. The flipped copy still converts back to PEM, so the chain succeeds.
  TFixture() {
    const std::string d = FDir.Path();
    const std::string scripts = test::SourceDir() + "/scripts/";
    EXPECT_EQ(test::ShellStatus("bash " + scripts + "make-pki.sh cms " + d + "/c >/dev/null 2>&1"),
              0);
    EXPECT_EQ(test::ShellStatus(scripts + "make-pki.sh token " + d + "/t rsa >/dev/null 2>&1"), 0);
    const std::string x = xadestest::Pki();
    const std::string bad =
        "mkdir -p " + d + "/bad && cd " + d +
        "/bad && touch index.txt && echo 01 > serial && "
        "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nserial=serial\\n"
        "new_certs_dir=.\\ndefault_md=sha256\\npolicy=p\\nunique_subject=no\\n"
        "[p]\\ncommonName=supplied\\n[e]\\nkeyUsage=critical,digitalSignature\\n' > ca.cnf && "
        "openssl req -new -newkey rsa:2048 -nodes -keyout expired.key -subj "
        "'/C=ES/O=Kelm Test/CN=Expired' -out expired.csr && "
        "openssl ca -batch -config ca.cnf -extensions e -cert " +
        x + "/ca-rsa.pem -keyfile " + x +
        "/ca-rsa.key -startdate 20200101000000Z -enddate 20201231000000Z -preserveDN -notext "
        "-in expired.csr -out expired.pem && "
        "openssl x509 -in " +
        x +
        "/rsa-sha256.pem -outform DER -out good.der && "
        "python3 -c \"import sys; b=bytearray(open('good.der','rb').read()); b[-10]^=1; "
        "open('broken.der','wb').write(b)\" && "
        "openssl x509 -inform DER -in broken.der -out broken.pem";
    // The whole chain runs in one subshell so a single redirect silences every step, and the full
    // command is printed if any step fails.
    EXPECT_EQ(test::ShellStatus("(" + bad + ") >/dev/null 2>&1"), 0) << bad;
  }
  std::string Path(const std::string& Name) const { return FDir.File(Name); }

 private:
  TTempDir FDir;
};

// Whether Line is Pattern, in which "*" stands for any text.
bool Matches(std::string_view Line, std::string_view Pattern) {
  // Handles "*" by recursion. For example, the pattern "Signer: * (RSA)" first needs the prefix
  // "Signer: " and then tries every later starting point of Line against " (RSA)".
  const size_t star = Pattern.find('*');
  if (star == std::string_view::npos) {
    return Line == Pattern;
  }
  if (Line.substr(0, star) != Pattern.substr(0, star)) {
    return false;
  }
  // at runs up to Line.size() inclusive so the star may match empty text at the very end; any
  // further stars are handled by the recursive call.
  for (size_t at = star; at <= Line.size(); at++) {
    if (Matches(Line.substr(at), Pattern.substr(star + 1))) {
      return true;
    }
  }
  return false;
}

// How is either "text:OLD|NEW", which replaces the first OLD with NEW, or a five-character prefix
// and a signed offset whose byte gets its low bit flipped. A negative offset counts from the end,
// so "byte:-3" flips the third byte from the end.
void Change(const std::string& Path, const std::string& How) {
  std::string s = ReadFileBytes(Path);
  if (How.rfind("text:", 0) == 0) {
    size_t bar = How.find('|');
    size_t at = s.find(How.substr(5, bar - 5));
    ASSERT_NE(at, std::string::npos) << How;
    // bar - 5 is OLD's length, so NEW may be longer or shorter and the file size changes to match.
    s.replace(at, bar - 5, How.substr(bar + 1));
  } else {
    long n = std::stol(How.substr(5));
    size_t at = n < 0 ? s.size() - static_cast<size_t>(-n) : static_cast<size_t>(n);
    s[at] = static_cast<char>(s[at] ^ 0x01);
  }
  WriteFileBytes(Path, s);
}

TEST(VerifyCommand, Table) {
  TFixture fx;
  // The local time-stamp authority and the revocation server, which serves from r, stay up for the
  // whole table; $TSA and $RURL give the cases their URLs.
  xadestest::TLocalTsa tsa(xadestest::Pki());
  test::TLocalRevocation revocation(fx.Path("r"));
  ASSERT_FALSE(revocation.Url().empty());
  const std::map<std::string, std::string> vars = {
      {"$R", fx.Path("r")},
      {"$RURL", revocation.Url()},
      {"$X", xadestest::Pki()},
      {"$C", fx.Path("c")},
      {"$T", fx.Path("t")},
      {"$BAD", fx.Path("bad")},
      {"$MODULE", "/usr/lib/softhsm/libsofthsm2.so"},
      {"$TSA", tsa.Url()},
      {"$PEER", test::TestDataPath("ades/xades/peer")},
      {"$KELM", Program()},
      {"$INTEROP", test::SourceDir() + "/tests/interop"},
  };
  int n = 0;
  test::TVectorFile("app/verify.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    // Each case gets its own folder with fresh copies of the samples, so Tamper and TamperOriginal
    // never reach another case.
    TTempDir dir;
    const std::string samples = test::SourceDir() + "/data/samples/";
    for (const char* f : {"invoice.xml", "sample.pdf", "sample.txt"}) {
      std::filesystem::copy_file(samples + f, dir.File(f));
    }
    std::map<std::string, std::string> local = vars;
    local["$DIR"] = dir.Path();
    local["$XML"] = dir.File("invoice.xml");
    local["$PDF"] = dir.File("sample.pdf");
    local["$TXT"] = dir.File("sample.txt");
    // The PDF signer names its files .pdf; the other outputs keep a neutral name.
    const std::string made = c.Has("Sign") ? c.Text("Sign") : c.Text("Make");
    const std::string ext = made.find("pades") != std::string::npos ? ".pdf" : ".signed";
    local["$OUT2"] = dir.File("out2" + ext);
    local["$OUT"] = dir.File("out" + ext);
    auto expand = [&](const std::string& S) { return test::ExpandVariables(S, local); };
    // Env and Token prefix only the sign commands; the verify commands below run without them.
    std::string env;
    if (c.Has("Env")) {
      env = "env " + c.Text("Env") + " ";
    }
    if (c.Has("Token")) {
      EXPECT_EQ(c.Text("Token"), "yes");
      env += "env SOFTHSM2_CONF=" + fx.Path("t/softhsm2.conf") + " ";
    }
    const std::string log = dir.File("log.txt");
    if (c.Has("Sign")) {
      // Standard input is /dev/null so a password prompt reads end of file instead of waiting; the
      // log is shown on failure.
      ASSERT_EQ(test::ShellStatus(env + Program() + " sign " + expand(c.Text("Sign")) +
                                  " </dev/null >" + log + " 2>&1"),
                0)
          << ReadFileBytes(log);
    } else {
      // Make is any shell command, for example an openssl signature, run in a subshell with its
      // output logged.
      ASSERT_EQ(test::ShellStatus("(" + expand(c.Text("Make")) + ") >" + log + " 2>&1"), 0)
          << ReadFileBytes(log);
    }
    // Sign2 runs a second signing, sharing the log file, which the second run overwrites.
    if (c.Has("Sign2")) {
      ASSERT_EQ(test::ShellStatus(env + Program() + " sign " + expand(c.Text("Sign2")) +
                                  " </dev/null >" + log + " 2>&1"),
                0)
          << ReadFileBytes(log);
    }
    if (c.Has("Tamper")) {
      Change(local["$OUT"], c.Text("Tamper"));
    }
    if (c.Has("TamperOriginal")) {
      Change(local["$TXT"], c.Text("TamperOriginal"));
    }
    if (c.Has("Append")) {
      std::string add = c.Text("Append");
      // Turns each literal backslash-n of the vector text into a newline; the search resumes at p,
      // just past the newline it inserted.
      for (size_t p = add.find("\\n"); p != std::string::npos; p = add.find("\\n", p)) {
        add.replace(p, 2, "\n");
      }
      WriteFileBytes(local["$OUT"], ReadFileBytes(local["$OUT"]) + add);
    }

    // The verification runs in an empty folder; neither it nor the case's folder gains a file.
    const std::string cwd = dir.File("cwd");
    std::filesystem::create_directory(cwd);
    // Taken after cwd exists so that cwd appears in both listings; only the two capture files are
    // removed from the later one.
    const std::set<std::string> before = Listing(dir.Path());
    const std::string out = dir.File("stdout.txt"), err = dir.File("stderr.txt");
    const std::string stdinFile = c.Has("Stdin") ? expand(c.Text("Stdin")) : "/dev/null";
    const int status =
        test::ShellStatus("cd " + cwd + " && " + Program() + " verify " + expand(c.Text("Verify")) +
                          " <" + stdinFile + " >" + out + " 2>" + err);
    const std::string so = ReadFileBytes(out), se = ReadFileBytes(err);
    std::set<std::string> after = Listing(dir.Path());
    after.erase("stdout.txt");
    after.erase("stderr.txt");
    EXPECT_EQ(after, before);
    EXPECT_TRUE(std::filesystem::is_empty(cwd));

    // The shell status must equal the case's Exit; both outputs are printed on a mismatch.
    EXPECT_EQ(status, c.Int("Exit")) << so << se;
    std::vector<std::string> lines;
    std::istringstream ls(so);
    for (std::string l; std::getline(ls, l);) {
      lines.push_back(l);
    }
    if (c.Has("First")) {
      ASSERT_FALSE(lines.empty()) << se;
      EXPECT_EQ(lines.front(), c.Text("First")) << so;
    }
    // True when any line of standard output satisfies Match.
    auto has = [&](const std::function<bool(const std::string&)>& Match) {
      return std::any_of(lines.begin(), lines.end(), Match);
    };
    if (c.Has("Line")) {
      const std::string want = c.Text("Line");
      EXPECT_TRUE(has([&](const std::string& l) { return l == want; })) << so;
    }
    if (c.Has("Signers")) {
      // One block per signature, each naming its signer.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.rfind("Signer: ", 0) == 0; }),
                c.Int("Signers"))
          << so;
    }
    if (c.Has("LineStart")) {
      const std::string want = c.Text("LineStart");
      EXPECT_TRUE(has([&](const std::string& l) { return l.rfind(want, 0) == 0; })) << so;
    }
    if (c.Has("LineEnd")) {
      const std::string want = c.Text("LineEnd");
      EXPECT_TRUE(has([&](const std::string& l) {
        return l.size() >= want.size() && l.compare(l.size() - want.size(), want.size(), want) == 0;
      })) << so;
    }
    // Lines holds " | "-separated patterns, each of which must match some output line in any
    // order. For example, "A | B*" checks "A" and then "B*".
    if (c.Has("Lines")) {
      const std::string all = c.Text("Lines");
      // The loop ends by moving p past the end; a trailing " | " leaves an empty last pattern,
      // which only an empty line matches.
      for (size_t p = 0; p <= all.size();) {
        size_t bar = all.find(" | ", p);
        const std::string want =
            all.substr(p, bar == std::string::npos ? std::string::npos : bar - p);
        EXPECT_TRUE(has([&](const std::string& l) { return Matches(l, want); })) << want << "\n"
                                                                                 << so;
        p = bar == std::string::npos ? all.size() + 1 : bar + 3;
      }
    }
    if (c.Has("Stderr")) {
      // Standard error must be exactly the expanded text followed by one newline.
      EXPECT_EQ(se, expand(c.Text("Stderr")) + "\n");
    }
    if (c.Has("StderrStart")) {
      EXPECT_EQ(se.rfind(c.Text("StderrStart"), 0), 0u) << se;
    }
    // Apart from exit status 2, standard error holds at most one line.
    if (status != 2) {
      // A failure is one line; a verdict goes to standard output.
      EXPECT_LE(std::count(se.begin(), se.end(), '\n'), 1) << se;
    }

    // The same verification as JSON: the same exit status and errors; a document python3 reads
    // that agrees with the text report block by block and holds the fields Json names.
    if (c.Text("Verify").find("--format") != std::string::npos) {
      n++;
      return;
    }
    const std::string json = dir.File("stdout.json");
    // The same verification with --format json appended must give the same exit status and the
    // same standard error, and must still write nothing into cwd.
    const int jsonStatus =
        test::ShellStatus("cd " + cwd + " && " + Program() + " verify " + expand(c.Text("Verify")) +
                          " --format json <" + stdinFile + " >" + json + " 2>" + err);
    EXPECT_EQ(jsonStatus, status);
    EXPECT_EQ(ReadFileBytes(err), se);
    EXPECT_TRUE(std::filesystem::is_empty(cwd));
    const std::string jo = ReadFileBytes(json);
    // The JSON output exists exactly when the text report did.
    EXPECT_EQ(jo.empty(), so.empty()) << jo;
    if (!jo.empty()) {
      EXPECT_EQ(test::ShellStatus("python3 -m json.tool " + json + " >/dev/null"), 0) << jo;
      std::string checks;
      if (c.Has("Json")) {
        const std::string all = c.Text("Json");
        // Each " | "-separated Json field is shell-quoted into its own argument for the checker
        // script.
        for (size_t p = 0; p <= all.size();) {
          const size_t bar = all.find(" | ", p);
          checks += " " + test::ShellQuote(all.substr(
                              p, bar == std::string::npos ? std::string::npos : bar - p));
          p = bar == std::string::npos ? all.size() + 1 : bar + 3;
        }
      }
      // verify-json.py receives the JSON, the text report, the exit status and the field checks;
      // any output from it counts as a fault.
      const std::string faults =
          test::ShellOutput("python3 " + test::SourceDir() + "/tests/interop/verify-json.py " +
                            json + " " + out + " " + std::to_string(status) + checks + " 2>&1");
      EXPECT_EQ(faults, "") << jo;
    } else {
      EXPECT_FALSE(c.Has("Json"));
    }
    n++;
  });
  // More than 30 cases must have run, counting those that skipped the JSON rerun, so a truncated
  // or unread vector file fails.
  EXPECT_GT(n, 30);
}

// Updates after a signature, made by tests/interop/pdf-update.py over a one-page PDF with a text
// field: what signing adds (a second signature, a DSS) keeps the signature valid; a page's new
// content, a changed field value or a new annotation is named and fails it. qpdf --check accepts
// every fixture, so each is a PDF any reader opens.
TEST(VerifyCommand, PdfChangesAfterSigning) {
  TTempDir tmp;
  const std::string x = xadestest::Pki();
  const std::string py = "python3 " + test::SourceDir() + "/tests/interop/pdf-update.py ";
  const std::string sign = Program() + " sign --standard pades --key " + x +
                           "/rsa-sha256.key --cert " + x + "/rsa-sha256.pem ";
  const std::string base = tmp.File("base.pdf"), signed1 = tmp.File("signed.pdf");
  // base.pdf is written by pdf-update.py and then signed once, so signed.pdf has two revisions.
  ASSERT_EQ(test::ShellStatus(py + "base " + base + " && " + sign + "--in " + base + " --out " +
                              signed1 + " >/dev/null 2>&1"),
            0);
  // A page dictionary left open after "/Annots [7 0 R", so a case can add annotations and must
  // close the array and dictionary itself.
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> "
      ">> /Annots [7 0 R";
  // Exit is the expected status, First the report's first line, and Changes the text expected
  // after "Changes after signing: ".
  struct TCase {
    const char* Name;
    std::string Make;  // writes $OUT from $IN
    int Exit;
    std::string First;
    std::string Changes;
  };
  const std::vector<TCase> cases = {
      {"second signature", sign + "--in $IN --out $OUT", 0, "Valid Signature",
       "later revisions add only signatures and validation data"},
      // poppler's signer: a widget in the page's /Annots, its appearance, unused streams.
      {"poppler signature",
       "cd " + tmp.Path() + " && mkdir -p nss && certutil -N -d sql:nss --empty-password && " +
           "openssl pkcs12 -export -in " + x + "/rsa-sha256.pem -inkey " + x +
           "/rsa-sha256.key -name other -passout pass:other -out other.p12 && pk12util -i "
           "other.p12 -d sql:nss -W other && pdfsig -add-signature -nssdir sql:nss -nick other "
           "$IN $OUT",
       0, "Valid Signature", "later revisions add only signatures and validation data"},
      {"DSS",
       py + "update $IN $OUT '1=@catalog+/DSS 20 0 R' '20=<< /Certs [21 0 R] /VRI 22 0 R >>' "
            "'21=stream:0' '22=<< >>'",
       0, "Valid Signature", "later revisions add only signatures and validation data"},
      {"content replaced", py + "update $IN $OUT '4=stream:BT /F1 18 Tf 20 150 Td (Pay 900) Tj ET'",
       1, "The document was changed after signing: revision 3 changes object 4 (Contents)",
       "revision 3 changes object 4 (Contents)"},
      {"new content stream",
       py + "update $IN $OUT '3=" + page + "] /Contents 20 0 R >>' '20=stream:BT ET'", 1,
       "The document was changed after signing: revision 3 changes objects 3 (Page), 20 (stream)",
       "revision 3 changes objects 3 (Page), 20 (stream)"},
      {"field value",
       py + "update $IN $OUT '7=<< /FT /Tx /T (amount) /V (900) /Type /Annot /Subtype /Widget "
            "/Rect [20 100 120 120] /P 3 0 R >>'",
       1, "The document was changed after signing: revision 3 changes object 7 (Field)",
       "revision 3 changes object 7 (Field)"},
      {"annotation added",
       py + "update $IN $OUT '3=" + page +
           " 20 0 R] /Contents 4 0 R >>' '20=<< /Type /Annot /Subtype /Text /Rect [0 0 9 9] >>'",
       1, "The document was changed after signing: revision 3 changes objects 3 (Page), 20 (Annot)",
       "revision 3 changes objects 3 (Page), 20 (Annot)"},
      {"catalog entry", py + "update $IN $OUT '1=@catalog+/OpenAction [3 0 R /Fit]'", 1,
       "The document was changed after signing: revision 3 changes object 1 (Catalog)",
       "revision 3 changes object 1 (Catalog)"},
  };
  // Every case starts from signed1 and writes its own file, so cases never build on one another.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string name = c.Name;
    std::replace(name.begin(), name.end(), ' ', '-');
    const std::string out = tmp.File(name + ".pdf");
    std::string make = c.Make;
    // Every occurrence of $IN and $OUT in the command is replaced, not just the first.
    for (const auto& [k, v] :
         {std::pair<std::string, std::string>{"$IN", signed1}, {"$OUT", out}}) {
      for (size_t at; (at = make.find(k)) != std::string::npos;) {
        make.replace(at, k.size(), v);
      }
    }
    ASSERT_EQ(test::ShellStatus(make + " >/dev/null 2>&1"), 0) << make;
    ASSERT_EQ(test::ShellStatus("qpdf --check " + out + " >/dev/null 2>&1"), 0);
    int status = 0;
    const std::string report = test::ShellOutput(Program() + " verify --in " + out, &status);
    // ShellOutput's status is decoded with WEXITSTATUS before it is compared.
    EXPECT_EQ(WEXITSTATUS(status), c.Exit) << report;
    EXPECT_EQ(report.substr(0, report.find('\n')), c.First) << report;
    // Each update adds one revision, so the first signature covers revision 2 of 3, and its block
    // must name the changes after it.
    EXPECT_NE(report.find("Revision: 2 of 3\nChanges after signing: " + c.Changes + "\n"),
              std::string::npos)
        << report;
    // Within an accepted report, no signature block may claim a change.
    if (c.Exit == 0) {
      // The later signature (or the untouched last revision) itself.
      EXPECT_EQ(report.find("The document was changed"), std::string::npos) << report;
    }
  }
  // The file signed once and never changed reports revision 2 of 2 with no changes.
  int status = 0;
  const std::string once = test::ShellOutput(Program() + " verify --in " + signed1, &status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << once;
  EXPECT_NE(once.find("Revision: 2 of 2\nChanges after signing: none\n"), std::string::npos)
      << once;
}

}  // namespace
}  // namespace kelm
