// SigningWorkflow: TSigningWorkflow, the signing workflow of the "Generate" button without any
// window toolkit. It owns the three signers for its whole life, takes one request (the texts of
// the edits and the radio choices) per run, checks the inputs in their fixed order, configures
// the chosen signer from the key source and starts the signature.
//
// Failures: the general Exception with the workflow's own messages ("Enter a key file path", ...),
// and whatever the signers, the certificate readers and the token raise; nothing is caught. The
// PKCS#12 password, the question about a certificate validators would reject and the notices go
// through an IPasswordPrompt that the front end provides and that must outlive the workflow.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ades/CAdESObj.h"
#include "ades/PAdESObj.h"
#include "ades/XAdESObj.h"
#include "core/Secret.h"
#include "pkcs11/TokenCertificates.h"

namespace kelm {

// The signature standards.
enum class TSignStandard : int32_t { xades = 0, cades = 1, pades = 2 };

// What the items of the window's standard, type and template groups stand for, in the order
// the window lists them (the templates' is not their enumeration's).
inline constexpr TSignStandard kStandardItems[] = {TSignStandard::xades, TSignStandard::cades,
                                                   TSignStandard::pades};
inline constexpr TPackaging kTypeItems[] = {TPackaging::detached, TPackaging::enveloping,
                                            TPackaging::enveloped};
inline constexpr TTemplate kTemplateItems[] = {TTemplate::xBasic, TTemplate::xSpEnveloped,
                                               TTemplate::xSpEnvelopedV2, TTemplate::xSpEnvelopedTS,
                                               TTemplate::xPlEnveloped};
inline constexpr TRole kRoleItems[] = {TRole::xSupplier, TRole::xCustomer, TRole::xThirdParty};

// The baseline levels of ETSI EN 319 122-1/132-1/142-1: B-B, B-T (a signature time-stamp) and
// B-LT (also the certificates and revocation data to validate it later) and B-LTA (an archive
// time-stamp over all of it).
enum class TSignatureLevel : int32_t { bB = 0, bT = 1, bLT = 2, bLTA = 3 };
// What the items of the window's level choice stand for, in its order.
inline constexpr TSignatureLevel kLevelItems[] = {TSignatureLevel::bB, TSignatureLevel::bT,
                                                  TSignatureLevel::bLT, TSignatureLevel::bLTA};

// What the window's edits and radio groups hold. An empty choice is a radio group with nothing
// selected.
struct TSigningRequest {
  std::string KeyFile;     // private-key file (PEM)
  std::string CertFile;    // certificate file
  std::string PfxFile;     // PKCS#12 file
  std::string ModulePath;  // PKCS#11 module
  TSecret Pin;             // token PIN, or the key file's password
  std::string InputFile;   // file to sign
  std::string OutputFile;  // signed file
  std::optional<TSignStandard> Standard;
  std::optional<TPackaging> Type;
  std::optional<TTemplate> Template = TTemplate::xBasic;  // the XML signature's layout
  std::optional<TRole> Role;  // the signer's role in the Spanish layouts
  std::string TsaUrl;         // time-stamp authority; empty: none, or SpBBBTS's default one
  std::optional<TDigestMethod> Digest;  // the signature's digest; empty: the signer chooses
  int32_t Slot = 0;                     // the token's slot, as the module lists those with a token
  std::string CertLabel;                // the token certificate's CKA_LABEL; empty: any
  std::string CertId;                   // the token certificate's CKA_ID octets; empty: any
  // PEM certificates the signature carries besides the signer's (its issuers); empty: none.
  std::string ChainFile;
  // Empty: B-T when a time-stamp authority is given, else B-B. B-T and B-LT need TsaUrl.
  std::optional<TSignatureLevel> Level;
  TPdfSignatureLook PdfLook;  // PAdES only: field, texts, certification, visible appearance
};

enum class TKeySource { pem, pkcs12, token };

// What the workflow asks of its front end.
class IPasswordPrompt {
 public:
  virtual ~IPasswordPrompt() = default;
  // The PKCS#12 password: the text entered, or the empty text when the user cancels.
  virtual TSecret AskPassword(const std::string& Title, const std::string& Prompt) = 0;
  // The signer's certificate would give a signature that validators reject (Problem says why:
  // expired, not yet valid, no signing usage). True signs anyway; the default refuses.
  virtual bool AcceptInvalidCertificate(const std::string& Problem) { return false; }
  // Something the user should know that does not stop the signature.
  virtual void Notice(const std::string& Text) {}
};

class TSigningWorkflow {
 public:
  using TProgressHandler = std::function<void(int32_t)>;
  // Asked when a token holds more than one signing certificate and the request names none: returns
  // the index of the one to use in the list given, or -1 when the user declines (the run then
  // fails with "No token certificate was chosen" and signs nothing).
  using TCertificateChooser = std::function<int32_t(const std::vector<TTokenCertificate>&)>;
  // Told which token certificate a signature uses, before it is made.
  using TCertificateHandler = std::function<void(const TTokenCertificate&)>;

  explicit TSigningWorkflow(IPasswordPrompt& Prompt);
  TSigningWorkflow(const TSigningWorkflow&) = delete;
  TSigningWorkflow& operator=(const TSigningWorkflow&) = delete;

  // Called with the running signer's Progress (0 to 100) at each change.
  void SetOnProgress(TProgressHandler Value) { FOnProgress = std::move(Value); }
  void SetOnChooseCertificate(TCertificateChooser Value) {
    FOnChooseCertificate = std::move(Value);
  }
  void SetOnTokenCertificate(TCertificateHandler Value) { FOnTokenCertificate = std::move(Value); }

  // The source a request uses: PEM when the key and certificate paths are both given, else
  // PKCS#12 when its path is given, else the token. Exception "Enter a key file path" or "Enter a
  // certificate file path" when none is given.
  static TKeySource ChooseKeySource(const TSigningRequest& Request);

  // One run of the workflow; returns when the signed file is written. The same as Prepare and
  // SignFile with the request's files, after checking them before any key is loaded.
  void Generate(const TSigningRequest& Request);
  // Loads the key of the request's source into the signer of its standard and sets the request's
  // options, asking the PKCS#12 password through the prompt; the request's files are not read.
  // Any number of SignFile calls follow, each with that key and those options.
  void Prepare(const TSigningRequest& Request);
  // Signs InputFile into OutputFile as the last Prepare set up ("Choose a signature standard"
  // without one).
  void SignFile(const std::string& InputFile, const std::string& OutputFile);
  // Logs out of a token that Prepare opened: the SignFile calls in between share its one login.
  void EndTokenSession();
  // Throws when the request's level and time-stamp authority do not go together: B-T and B-LT
  // without an authority, B-B with one (but for the SpBBBTS layout, whose authority it names),
  // B-LT for PAdES.
  static void CheckLevel(const TSigningRequest& Request);
  // Throws the refusal of a folder as the file to sign and of an output that cannot be written.
  static void CheckFiles(const std::string& InputFile, const std::string& OutputFile);

  // What the last run was doing with which file when it stopped ("reading the PKCS#12 file
  // /a/b.p12") and that file; both empty once the key source is loaded.
  const std::string& Stage() const { return FStage; }
  const std::string& StageFile() const { return FStageFile; }
  // The subject's common name of the certificate that made the last signature.
  const std::string& SignerName() const { return FSignerName; }

  // Asks the PKCS#12 password and loads the key and certificate into the signer chosen by
  // SignatureType.
  void FromPFXAskPassword(const std::string& FilePath, TSignStandard SignatureType);

  TXAdES& XAdES() { return FXAdES; }
  TCAdES& CAdES() { return FCAdES; }
  TPAdES& PAdES() { return FPAdES; }

 private:
  void ConfigureKeySource(TAdES& Signer, TKeySource Source, const TSigningRequest& Request);
  void LoadPfx(TAdES& Signer, const std::string& FilePath);
  void TokenSteps(TAdES& Signer, const TSigningRequest& Request);
  void CheckCertificate(TAdES& Signer, TKeySource Source);
  void Watch(TAdES& Signer);

  IPasswordPrompt& FPrompt;
  void SetStage(const std::string& What, const std::string& File);
  std::vector<std::string> LoadCertificateFile(TAdES& Signer, const TSigningRequest& Request);

  std::string FStage;
  std::string FStageFile;
  std::string FSignerName;
  std::string FTokenCertificate;  // DER of the token certificate the run will sign with
  TProgressHandler FOnProgress;
  TCertificateChooser FOnChooseCertificate;
  TCertificateHandler FOnTokenCertificate;
  std::optional<TSignStandard> FPrepared;  // the standard the last Prepare set up
  TXAdES FXAdES;
  TCAdES FCAdES;
  TPAdES FPAdES;
};

// The folder part of Path with its trailing separator ("" when Path has none).
std::string FolderOf(const std::string& Path);

}  // namespace kelm
