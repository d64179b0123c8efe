// The workflow against the real signers: every branch of the key-source precedence and of the
// checks, from tests/data/app/workflow.vec, with keys made by openssl and SoftHSM2 tokens made by
// scripts/make-pki.sh token.
#include "app/SigningWorkflow.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::TTempDir;

// A command whose output is not wanted.
int Shell(const std::string& Cmd) {
  // Appends redirections that discard both output streams, so only the status from
  // test::ShellStatus reaches the caller.
  return test::ShellStatus(Cmd + " >/dev/null 2>&1");
}

// Keys, certificates, inputs and tokens shared by all cases.
class TFixture {
 public:
  // Everything is made in one directory: an unencrypted RSA key and its self-signed certificate,
  // the same key re-encrypted as PKCS#8 under password "pw", and a PKCS#12 bundle under "pfxpw".
  // EXPECT rather than ASSERT lets the remaining steps run after a failed one.
  TFixture() {
    const std::string d = FDir.Path();
    EXPECT_EQ(Shell("cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout "
                    "key.pem -out cert.pem -subj /CN=Workflow"
                    " && openssl pkcs8 -topk8 -v2 aes-256-cbc -in key.pem -passout pass:pw "
                    "-out ekey.pem"
                    " && openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass:pfxpw "
                    "-out id.p12"),
              0);
    EXPECT_EQ(
        Shell("cp " + test::SourceDir() + "/data/samples/invoice.xml " + test::SourceDir() +
              "/data/samples/sample.pdf " + test::SourceDir() + "/data/samples/sample.txt " + d),
        0);
    // Builds token-both and token-empty, passing each folder's suffix as the script's mode
    // argument; a case picks one through its Token key.
    for (const char* what : {"both", "empty"}) {
      EXPECT_EQ(Shell(test::SourceDir() + "/scripts/make-pki.sh token " + d + "/token-" + what +
                      " " + what),
                0);
    }
  }
  // Only joins the name onto the directory; the file need not exist, which is how $MISSING gets a
  // path to nothing.
  std::string File(const std::string& Name) const { return FDir.File(Name); }

 private:
  TTempDir FDir;
};

// Answers the pfx password prompt from the case: by default it cancels, and Calls counts every ask
// so a case can check its Prompts value.
class TScriptedPrompt : public IPasswordPrompt {
 public:
  bool Cancels = true;
  std::string Answer;
  int Calls = 0;
  TSecret AskPassword(const std::string& Title, const std::string& Prompt) override {
    ++Calls;
    EXPECT_EQ(Title, "Enter the password of the pfx file");
    EXPECT_EQ(Prompt, "Password");
    // A cancel is given back as an empty string turned into a TSecret; otherwise the case's
    // Password text is returned.
    return Cancels ? std::string() : Answer;
  }
};

// The message a failing call gives (the test fails if it does not throw).
template <typename F>
std::string MessageOf(F&& Body) {
  // Only kelm's Exception is caught, so any other exception leaves through Body and fails the test
  // by itself.
  try {
    Body();
  } catch (const Exception& e) {
    return e.what();
  }
  // Reached only when Body returned normally; the empty result then cannot equal a non-empty
  // expected message.
  ADD_FAILURE() << "no exception";
  return {};
}

// Gives the enumerator names that the vector file's XTemplate values are compared with; "?" is
// returned for a value matching no case.
const char* TemplateName(TTemplate T) {
  switch (T) {
    case TTemplate::xBasic:
      return "xBasic";
    case TTemplate::xSpEnveloped:
      return "xSpEnveloped";
    case TTemplate::xSpEnvelopedV2:
      return "xSpEnvelopedV2";
    case TTemplate::xSpEnvelopedTS:
      return "xSpEnvelopedTS";
    case TTemplate::xPlEnveloped:
      return "xPlEnveloped";
  }
  return "?";
}

const char* RoleName(TRole R) {
  switch (R) {
    case TRole::xSupplier:
      return "xSupplier";
    case TRole::xCustomer:
      return "xCustomer";
    case TRole::xThirdParty:
      return "xThirdParty";
  }
  return "?";
}

// What a case's item index (-1: none) selects, as the window reads its radio groups.
template <class T, size_t N>
std::optional<T> Selected(int32_t Index, const T (&Items)[N]) {
  // A negative index means nothing was chosen. For example, a case with no Standard key passes -1
  // and gets nullopt, while Template defaults to 0, which selects the first of kTemplateItems.
  return Index < 0 ? std::nullopt : std::optional<T>(Items[Index]);
}

TEST(SigningWorkflow, Table) {
  TFixture fx;
  // Messages owned by the readers, taken from the readers themselves.
  std::map<std::string, std::string> vars = {
      {"$KEY", fx.File("key.pem")},
      {"$EKEY", fx.File("ekey.pem")},
      {"$CERT", fx.File("cert.pem")},
      {"$PFX", fx.File("id.p12")},
      {"$MODULE", "/usr/lib/softhsm/libsofthsm2.so"},
      {"$XML", fx.File("invoice.xml")},
      {"$PDF", fx.File("sample.pdf")},
      {"$TXT", fx.File("sample.txt")},
      {"$MISSING", fx.File("missing.pem")},
      {"$FOLDER", fx.File("token-both")},
  };
  // The reader's own error text for an empty pfx password and for a missing certificate file, so
  // the table does not copy these messages.
  vars["$PFXERROR"] = MessageOf([&] { TXAdES().LoadCertAndKeyFromPKCS12(vars["$PFX"], ""); });
  vars["$CERTERROR"] = MessageOf([&] { TCAdES().SetCertFilePath(vars["$MISSING"]); });

  int n = 0;
  test::TVectorFile("app/workflow.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    // Each case writes to its own file (out-0, out-1, ...), so an output left by one case cannot
    // satisfy the exists check of a later case.
    const std::string out = fx.File("out-" + std::to_string(n++));
    // An absent key gives an empty string and "$OUT" gives this case's file. A known variable
    // gives its value, and any other text is used as written.
    auto text = [&](const char* Key) {
      if (!c.Has(Key)) {
        return std::string();
      }
      std::string v = c.Text(Key);
      if (v == "$OUT") {
        return out;
      }
      auto it = vars.find(v);
      return it == vars.end() ? v : it->second;
    };
    auto choice = [&](const char* Key, int32_t Default) {
      return c.Has(Key) ? static_cast<int32_t>(c.Int(Key)) : Default;
    };
    TSigningRequest r;
    r.KeyFile = text("Key");
    r.CertFile = text("Cert");
    r.PfxFile = text("Pfx");
    r.ModulePath = text("Module");
    r.Pin = text("Pin");
    r.InputFile = text("In");
    r.OutputFile = text("Out");
    r.TsaUrl = text("Tsa");
    r.Standard = Selected(choice("Standard", -1), kStandardItems);
    r.Type = Selected(choice("Type", -1), kTypeItems);
    r.Template = Selected(choice("Template", 0), kTemplateItems);
    r.Role = Selected(choice("Role", -1), kRoleItems);
    if (c.Has("Token")) {
      // setenv changes the whole process, so a case without Token keeps the configuration of the
      // last case that set one, and case order matters.
      setenv("SOFTHSM2_CONF", fx.File("token-" + c.Text("Token") + "/softhsm2.conf").c_str(), 1);
    }
    // A fresh prompt per case, so Calls counts only this case's run.
    TScriptedPrompt prompt;
    if (c.Has("Password")) {
      prompt.Cancels = false;
      prompt.Answer = c.Text("Password");
    }
    TSigningWorkflow w(prompt);
    std::vector<int32_t> progress;
    w.SetOnProgress([&](int32_t P) { progress.push_back(P); });

    // Error demands the exact message, while AnyError only demands a throw and must read "yes".
    if (c.Has("Error") || c.Has("AnyError")) {
      std::string message = MessageOf([&] { w.Generate(r); });
      if (c.Has("Error")) {
        std::string expected = text("Error");
        // Only the first "$FOLDER" is replaced; 7 is that marker's length.
        if (size_t at = expected.find("$FOLDER"); at != std::string::npos) {
          expected.replace(at, 7, vars["$FOLDER"]);
        }
        EXPECT_EQ(message, expected);
      } else {
        EXPECT_EQ(c.Text("AnyError"), "yes");
      }
      // A failed run must leave no output file, except when the output path is the input, which
      // already existed before the run.
      if (r.OutputFile != r.InputFile) {
        EXPECT_FALSE(std::filesystem::is_regular_file(r.OutputFile));
      }
    } else {
      EXPECT_NO_THROW(w.Generate(r));
      EXPECT_TRUE(std::filesystem::exists(out));
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), 100);
    }
    // Picks the signer of the chosen standard; a request with no Standard compares unequal to both
    // xades and cades and falls through to PAdES.
    TAdES& signer = r.Standard == TSignStandard::xades   ? static_cast<TAdES&>(w.XAdES())
                    : r.Standard == TSignStandard::cades ? static_cast<TAdES&>(w.CAdES())
                                                         : static_cast<TAdES&>(w.PAdES());
    if (c.Has("Source")) {
      std::string s = c.Text("Source");
      // Source names the key source the signer ended with (token, pkcs12 or pem), and each other
      // source's flag must be off.
      EXPECT_EQ(signer.PKCS11Param().isToken, s == "token");
      EXPECT_EQ(signer.IsPKCS12(), s == "pkcs12");
      // Only a PEM source leaves a certificate path on the signer; the other sources must leave it
      // empty.
      EXPECT_EQ(signer.CertFilePath(), s == "pem" ? r.CertFile : std::string());
      if (s == "token") {
        EXPECT_EQ(signer.PKCS11Param().DLLPath, r.ModulePath);
        EXPECT_EQ(signer.PKCS11Param().SlotIndex, 0);
      }
    }
    if (c.Has("Prompts")) {
      EXPECT_EQ(prompt.Calls, c.Int("Prompts"));
    }
    if (c.Has("XTemplate")) {
      EXPECT_EQ(TemplateName(w.XAdES().Template()), c.Text("XTemplate"));
    }
    if (c.Has("XRole")) {
      EXPECT_EQ(RoleName(w.XAdES().Role()), c.Text("XRole"));
    }
  });
}

// The PDF signer starts from scratch at every run; the two others keep their key source.
TEST(SigningWorkflow, OnlyThePdfSignerIsReset) {
  // Signers belong to the workflow object, so they persist across Generate calls on the same w.
  TFixture fx;
  TScriptedPrompt prompt;
  prompt.Cancels = false;
  prompt.Answer = "pfxpw";
  TSigningWorkflow w(prompt);
  TSigningRequest r;
  r.PfxFile = fx.File("id.p12");
  r.InputFile = fx.File("sample.pdf");
  r.OutputFile = fx.File("a.pdf");
  r.Standard = TSignStandard::pades;
  w.Generate(r);
  EXPECT_TRUE(w.PAdES().IsPKCS12());
  r.Standard = TSignStandard::cades;
  r.Type = TPackaging::detached;
  r.InputFile = fx.File("sample.txt");
  r.OutputFile = fx.File("a.p7s");
  w.Generate(r);
  // A failing run still resets the PDF signer first.
  r.Standard.reset();
  // The missing standard is rejected, yet the PDF signer has already been reset by then, as the
  // next check shows.
  EXPECT_EQ(MessageOf([&] { w.Generate(r); }), "Choose a signature standard");
  EXPECT_FALSE(w.PAdES().IsPKCS12());
  EXPECT_TRUE(w.CAdES().IsPKCS12());
  // Each of the two successful pfx runs asked once; the failing run never reached the prompt.
  EXPECT_EQ(prompt.Calls, 2);
}

// A run takes nothing from the one before: an empty authority is the default again, not the
// last one used.
TEST(SigningWorkflow, EachRunNamesItsOwnAuthority) {
  TFixture fx;
  TScriptedPrompt prompt;
  TSigningWorkflow w(prompt);
  TSigningRequest r;
  r.KeyFile = fx.File("key.pem");
  r.CertFile = fx.File("cert.pem");
  r.InputFile = fx.File("invoice.xml");
  r.OutputFile = fx.File("a.xml");
  r.Standard = TSignStandard::xades;
  r.Type = TPackaging::enveloped;
  r.Role = TRole::xSupplier;
  // An authority given time-stamps any layout: this one is unreachable.
  r.TsaUrl = "http://127.0.0.1:9/tsa";
  // The unreachable authority makes Generate throw, but the checks below show the signer already
  // took the URL and time-stamping before it failed.
  EXPECT_FALSE(MessageOf([&] { w.Generate(r); }).empty());
  EXPECT_EQ(w.XAdES().TsaUrl(), r.TsaUrl);
  EXPECT_TRUE(w.XAdES().TimeStamped());
  // With the URL cleared, the signer goes back to kDefaultTsaUrl and does not time-stamp, so this
  // run needs no network and succeeds.
  r.TsaUrl.clear();
  w.Generate(r);
  EXPECT_EQ(w.XAdES().TsaUrl(), std::string(kDefaultTsaUrl));
  EXPECT_FALSE(w.XAdES().TimeStamped());
  // The name comes from the certificate's CN set in the fixture.
  EXPECT_EQ(w.SignerName(), "Workflow");
}

}  // namespace
}  // namespace kelm
