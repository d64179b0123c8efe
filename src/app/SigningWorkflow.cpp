#include "app/SigningWorkflow.h"

#include <sys/stat.h>

#include <ctime>

#include "core/AtomicFile.h"
#include "core/Bytes.h"
#include "core/errorlist.h"
#include "pkcs11/PKCS11Obj.h"
#include "x509/CertChain.h"
#include "x509/SigningCertificate.h"

namespace kelm {

namespace {

TRole RoleOf(const std::optional<TRole>& Role) {
  if (!Role) {
    throw Exception("Choose a role type: supplier, customer or third party");
  }
  return *Role;
}

}  // namespace

std::string FolderOf(const std::string& Path) {
  size_t slash = Path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

TSigningWorkflow::TSigningWorkflow(IPasswordPrompt& Prompt) : FPrompt(Prompt) {
  Watch(FXAdES);
  Watch(FCAdES);
}

void TSigningWorkflow::Watch(TAdES& Signer) {
  Signer.SetOnChange([this](TAdES& S) {
    if (FOnProgress) {
      FOnProgress(S.Progress());
    }
  });
}

TKeySource TSigningWorkflow::ChooseKeySource(const TSigningRequest& Request) {
  if (!Request.KeyFile.empty() && !Request.CertFile.empty()) {
    return TKeySource::pem;
  }
  if (!Request.PfxFile.empty()) {
    return TKeySource::pkcs12;
  }
  if (!Request.ModulePath.empty()) {
    return TKeySource::token;
  }
  if (Request.KeyFile.empty()) {
    throw Exception("Enter a key file path");
  }
  throw Exception("Enter a certificate file path");
}

void TSigningWorkflow::FromPFXAskPassword(const std::string& FilePath,
                                          TSignStandard SignatureType) {
  LoadPfx(SignatureType == TSignStandard::xades   ? static_cast<TAdES&>(FXAdES)
          : SignatureType == TSignStandard::cades ? static_cast<TAdES&>(FCAdES)
                                                  : static_cast<TAdES&>(FPAdES),
          FilePath);
}

void TSigningWorkflow::LoadPfx(TAdES& Signer, const std::string& FilePath) {
  const TSecret password = FPrompt.AskPassword("Enter the password of the pfx file", "Password");
  Signer.LoadCertAndKeyFromPKCS12(FilePath, password);
  if (Signer.Certificate().Pfx().HmacAlgorithm.empty()) {
    FPrompt.Notice("the PKCS#12 file " + FilePath +
                   " carries no integrity check (MAC): damage or changes to it go unnoticed");
  }
}

void TSigningWorkflow::TokenSteps(TAdES& Signer, const TSigningRequest& Request) {
  TPKCS11param& p = Signer.PKCS11Param();
  p.isToken = true;
  p.SlotIndex = Request.Slot;
  FTokenCertificate.clear();
  p.DLLPath = Request.ModulePath;
  p.PIN = Request.Pin;
  p.CertLabel = Request.CertLabel;
  p.CertID = Request.CertId;
  // The certificate is chosen here, where the user can be asked, and handed to the signer by its
  // label and identifier: object indexes do not survive the signer's own session.
  TPKCS11 token(Request.ModulePath);
  // Past this point the token's own messages say what went wrong; the module path would only
  // mislead the reader into thinking the library itself failed.
  SetStage("", "");
  if (Request.Slot < 0 || Request.Slot >= token.SlotCount()) {
    throw Exception("There is no slot " + std::to_string(Request.Slot) + ": the module has " +
                    std::to_string(token.SlotCount()) + " slot(s) with a token, counted from 0");
  }
  if (Request.Slot != 0) {
    token.OpenSessionOnSlot(Request.Slot);
  }
  const bool login = !Request.Pin.empty();
  if (login) {
    token.Login(Request.Pin);
  }
  try {
    std::vector<TTokenCertificate> certs = ListTokenCertificates(token, login);
    // An empty list is left to the signer, which reports "No certificate in token".
    if (!certs.empty()) {
      TTokenCertificateChoice choice{Request.CertLabel, Request.CertId};
      std::vector<TTokenCertificate> signing;
      for (const TTokenCertificate& c : certs) {
        if (IsSigningCertificate(c)) {
          signing.push_back(c);
        }
      }
      if (choice.Label.empty() && choice.Id.empty() && signing.size() > 1 && FOnChooseCertificate) {
        const int32_t i = FOnChooseCertificate(signing);
        if (i < 0 || i >= static_cast<int32_t>(signing.size())) {
          throw Exception("No token certificate was chosen");
        }
        choice = {signing[static_cast<size_t>(i)].Label, signing[static_cast<size_t>(i)].Id};
      }
      const TTokenCertificate& chosen = ChooseTokenCertificate(certs, choice);
      p.CertIndex = chosen.Index;
      p.CertLabel = chosen.Label;
      p.CertID = chosen.Id;
      FTokenCertificate = chosen.Der;
      if (FOnTokenCertificate) {
        FOnTokenCertificate(chosen);
      }
    }
  } catch (...) {
    if (login) {
      try {
        token.Logout();
      } catch (...) {
      }
    }
    throw;
  }
  if (login) {
    token.Logout();
  }
}

void TSigningWorkflow::ConfigureKeySource(TAdES& Signer, TKeySource Source,
                                          const TSigningRequest& Request) {
  Signer.SetSignatureDigest(Request.Digest);
  std::vector<std::string> chain;
  switch (Source) {
    case TKeySource::pem:
      // The key file's password comes from the PIN edit for every standard (an encrypted key
      // file could not sign CMS or PDF otherwise); it goes first, as the key path hands it to the
      // certificate object.
      Signer.SetPassword(Request.Pin);
      SetStage("reading the key file", Request.KeyFile);
      Signer.SetKeyFilePath(Request.KeyFile);
      SetStage("reading the certificate file", Request.CertFile);
      chain = LoadCertificateFile(Signer, Request);
      Signer.PKCS11Param().isToken = false;
      break;
    case TKeySource::pkcs12:
      Signer.PKCS11Param().isToken = false;
      SetStage("reading the PKCS#12 file", Request.PfxFile);
      LoadPfx(Signer, Request.PfxFile);
      chain = Signer.Chain();
      break;
    case TKeySource::token:
      SetStage("opening the token module", Request.ModulePath);
      TokenSteps(Signer, Request);
      break;
  }
  if (!Request.ChainFile.empty()) {
    SetStage("reading the chain file", Request.ChainFile);
    std::string text;
    if (!ReadWholeFile(Request.ChainFile, text)) {
      throw Exception("Cannot read the chain file " + Request.ChainFile);
    }
    for (std::string& der : ReadPemCertificates(text, Request.ChainFile)) {
      chain.push_back(std::move(der));
    }
  }
  // Every run states its chain: a signer keeps its settings from one run to the next.
  Signer.SetChain(std::move(chain));
  CheckCertificate(Signer, Source);
  SetStage("", "");
}

// A PEM certificate file may hold the signer's certificate followed by its issuers, as CAs hand
// them out and `openssl pkcs12 -nokeys` writes them: the first is the signer's, the others are
// returned as its chain. Any other file goes to the signer as it is.
std::vector<std::string> TSigningWorkflow::LoadCertificateFile(TAdES& Signer,
                                                               const TSigningRequest& Request) {
  std::string text;
  std::vector<std::string> certs;
  if (ReadWholeFile(Request.CertFile, text)) {
    size_t blocks = 0;
    for (std::optional<TPemBlock> pem = FindPemBlock(text, "CERTIFICATE"); pem;
         pem = FindPemBlock(text, "CERTIFICATE", pem->Next)) {
      blocks++;
    }
    if (blocks > 1) {
      certs = ReadPemCertificates(text, Request.CertFile);
    }
  }
  if (certs.empty()) {
    Signer.SetCertFilePath(Request.CertFile);
    return {};
  }
  Signer.SetCertificateDer(certs.front(), Request.CertFile);
  certs.erase(certs.begin());
  return certs;
}

void TSigningWorkflow::SetStage(const std::string& What, const std::string& File) {
  FStage = What.empty() ? std::string() : What + " " + File;
  FStageFile = File;
}

void TSigningWorkflow::CheckCertificate(TAdES& Signer, TKeySource Source) {
  const std::string der =
      Source == TKeySource::token ? FTokenCertificate : Signer.Certificate().CrtRaw();
  if (der.empty()) {
    return;  // the signer reports the missing certificate itself
  }
  const std::string problem = SigningCertificateProblem(der, std::time(nullptr));
  if (!problem.empty() && !FPrompt.AcceptInvalidCertificate(problem)) {
    throw Exception(problem);
  }
}

void TSigningWorkflow::Generate(const TSigningRequest& Request) {
  SetStage("", "");
  FSignerName.clear();
  ChooseKeySource(Request);
  if (Request.InputFile.empty()) {
    throw Exception("Choose a file to sign");
  }
  if (Request.OutputFile.empty()) {
    throw Exception("Choose an output file path");
  }
  if (!Request.Standard) {
    throw Exception("Choose a signature standard");
  }
  // Refused before any password is asked or anything is signed.
  CheckFiles(Request.InputFile, Request.OutputFile);
  Prepare(Request);
  SignFile(Request.InputFile, Request.OutputFile);
}

void TSigningWorkflow::CheckFiles(const std::string& InputFile, const std::string& OutputFile) {
  // A folder as the file to sign, and an output that could not be written (a folder, a device,
  // a FIFO, a read-only file).
  struct stat in {};
  if (stat(InputFile.c_str(), &in) == 0 && S_ISDIR(in.st_mode)) {
    throw Exception("Cannot read the file to sign " + InputFile + ": it is a folder");
  }
  CheckOutputFile(OutputFile);
}

// A time-stamp needs an authority and B-B has none, except that
// the SpBBBTS layout always time-stamps, with the authority given or its default one.
void TSigningWorkflow::CheckLevel(const TSigningRequest& R) {
  static const char* const kNames[] = {"B-B", "B-T", "B-LT", "B-LTA"};
  const std::string level = kNames[static_cast<int32_t>(R.Level.value_or(TSignatureLevel::bB))];
  const bool spbbbts =
      R.Standard == TSignStandard::xades && R.Template == TTemplate::xSpEnvelopedTS;
  if (R.Level == TSignatureLevel::bB && !R.TsaUrl.empty() && !spbbbts) {
    throw Exception(
        "Signature level B-B has no time-stamp: choose B-T or B-LT, or clear the time-stamp "
        "authority URL");
  }
  if (R.Level && R.Level != TSignatureLevel::bB && R.TsaUrl.empty()) {
    throw Exception("Signature level " + level + " needs a time-stamp authority: enter its URL");
  }
}

void TSigningWorkflow::Prepare(const TSigningRequest& Request) {
  SetStage("", "");
  FSignerName.clear();
  FPrepared.reset();
  // A fresh PDF signer at each run: new empty certificate object, no handler, not PKCS#12.
  FPAdES.Recreate();
  Watch(FPAdES);

  const TKeySource source = ChooseKeySource(Request);
  if (!Request.Standard) {
    throw Exception("Choose a signature standard");
  }
  CheckLevel(Request);
  if (Request.Standard == TSignStandard::xades) {
    ConfigureKeySource(FXAdES, source, Request);
    if (!Request.Type || Request.Type == TPackaging::unknown) {
      throw Exception("Choose a signature type: detached, enveloped or enveloping");
    }
    FXAdES.SetPackaging(*Request.Type);
    if (!Request.Template) {
      throw Exception(
          "Choose a template type: Basic, Spanish, Spanish Building Block and Baseline, "
          "Spanish BBB Time Stamped or Polish");
    }
    FXAdES.SetTemplate(*Request.Template);
    FXAdES.SetRole(RoleOf(Request.Role));
    // Each run names its authority: an empty request means the default, not the last one used.
    FXAdES.SetTsaUrl(Request.TsaUrl.empty() ? kDefaultTsaUrl : Request.TsaUrl);
    if (FXAdES.Template() == TTemplate::xSpEnvelopedTS && Request.TsaUrl.empty()) {
      FPrompt.Notice(std::string("time-stamping with the default public authority ") +
                     kDefaultTsaUrl);
    }
    FXAdES.SetTimeStamped(!Request.TsaUrl.empty());
    FXAdES.SetLongTerm(Request.Level == TSignatureLevel::bLT);
  } else if (Request.Standard == TSignStandard::cades) {
    ConfigureKeySource(FCAdES, source, Request);
    if (Request.Type != TPackaging::detached && Request.Type != TPackaging::enveloping) {
      throw Exception("Choose a signature type: detached or enveloping");
    }
    FCAdES.SetPackaging(*Request.Type);
    FCAdES.SetTsaUrl(Request.TsaUrl);  // CAdES-T when an authority is given
    FCAdES.SetLongTerm(Request.Level == TSignatureLevel::bLT);
  } else {
    // The packaging is not read: a PDF signature is always detached inside the PDF.
    ConfigureKeySource(FPAdES, source, Request);
    FPAdES.SetTsaUrl(Request.TsaUrl);  // PAdES B-T when an authority is given
    FPAdES.SetLongTerm(Request.Level == TSignatureLevel::bLT ||
                       Request.Level == TSignatureLevel::bLTA);
    FPAdES.SetArchive(Request.Level == TSignatureLevel::bLTA);
    FPAdES.SetLook(Request.PdfLook);
  }
  FPrepared = Request.Standard;
}

void TSigningWorkflow::SignFile(const std::string& InputFile, const std::string& OutputFile) {
  if (!FPrepared) {
    throw Exception("Choose a signature standard");
  }
  CheckFiles(InputFile, OutputFile);
  if (FPrepared == TSignStandard::xades) {
    FXAdES.SetPathToOriginalFile(FolderOf(InputFile));
    // The XML signer would replace the document it reads by its signed copy; the other two
    // signers refuse the same path themselves.
    if (InputFile == OutputFile || SameFile(InputFile, OutputFile)) {
      throw Exception("Please provide an output file different from the input file");
    }
    FXAdES.GenerateSignature(InputFile, OutputFile);
    if (FXAdES.Packaging() == TPackaging::detached) {
      const std::string ref = DetachedReference(InputFile, OutputFile);
      FPrompt.Notice(ref.find('/') == std::string::npos
                         ? "the signature names the signed file " + ref +
                               " beside it: keep the two in one folder"
                         : "the signature names the signed file by its absolute path " + ref +
                               " (kelmsign verify --original gives another place)");
    }
    FSignerName = FXAdES.Certificate().SubjectCommonName();
  } else if (FPrepared == TSignStandard::cades) {
    FCAdES.SetPathToOriginalFile(FolderOf(InputFile));
    FCAdES.GenerateSignature(InputFile, OutputFile, std::string());
    FSignerName = FCAdES.Certificate().SubjectCommonName();
  } else {
    FPAdES.SetPathToOriginalFile(FolderOf(InputFile));
    FPAdES.GenerateSignature(InputFile, OutputFile);
    FSignerName = FPAdES.Certificate().SubjectCommonName();
  }
}

}  // namespace kelm
