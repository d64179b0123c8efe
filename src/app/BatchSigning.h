// BatchSigning: many files signed with one key and one set of options, as `kelmsign sign
// --out-dir` and the window's list of files do it.
//
// TBatchSigner loads the key once per worker (the PKCS#12 password or the PIN asked once, through
// the prompt given) and signs the files on two workers, so that reading, hashing and writing one
// file overlap the private-key operation of another; a token, one session, signs on one worker.
// Each worker owns its own TSigningWorkflow and so its own signers and key objects: nothing of a
// signer is shared between threads. A file that fails is reported and the others are still
// signed, unless StopOnError. Failures of the key source (before any file is signed) throw, as
// TSigningWorkflow::Prepare does; nothing else is thrown out of Run.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/SigningWorkflow.h"

namespace kelm {

struct TBatchItem {
  std::string Input;
  std::string Output;
};

// The name of a signed file when none is given: the input's name with the standard's suffix
// (".xsig" for XAdES, ".p7s" for CAdES, "-signed.pdf" for PAdES, whose output stays a PDF: the
// input's ".pdf" is dropped first), or with Suffix when it is not empty.
std::string DefaultSuffix(TSignStandard Standard);
std::string SignedFileName(const std::string& Input, TSignStandard Standard,
                           const std::string& Suffix);

// The batch's items: each input with its output in OutDir. Throws Exception "Both <A> and <B>
// would be signed into <OUT>" when two inputs give one output name, "Signing <IN> would replace the
// file to sign <OTHER> (<OUT>)" when an output is one of the inputs.
std::vector<TBatchItem> PlanBatch(const std::vector<std::string>& Inputs, const std::string& OutDir,
                                  TSignStandard Standard, const std::string& Suffix);

// The files of a folder chosen as the batch (regular files, not below it, in name order).
std::vector<std::string> FilesInFolder(const std::string& Folder);

// The front end's prompt for several workflows: the password and the answer about a rejected
// certificate are asked once and remembered; each distinct notice is passed on once. Safe to call
// from several threads.
class TOncePrompt : public IPasswordPrompt {
 public:
  explicit TOncePrompt(IPasswordPrompt& Inner) : FInner(Inner) {}
  TSecret AskPassword(const std::string& Title, const std::string& Prompt) override;
  bool AcceptInvalidCertificate(const std::string& Problem) override;
  void Notice(const std::string& Text) override;

 private:
  IPasswordPrompt& FInner;
  std::mutex FLock;
  bool FAsked = false;
  TSecret FPassword;
  int FAccepted = -1;  // -1: not asked yet
  std::set<std::string> FNoticed;
};

class TBatchSigner {
 public:
  // Told when a file is done: its index in the items and the failure's message (empty when it
  // was signed). Called on the workers' threads, one call at a time, in the order the files end.
  using TFileHandler = std::function<void(size_t Index, const std::string& Failure)>;
  // Told when a worker starts a file; same rules.
  using TStartHandler = std::function<void(size_t Index)>;

  explicit TBatchSigner(IPasswordPrompt& Prompt) : FPrompt(Prompt) {}

  void SetOnFileDone(TFileHandler Value) { FOnFileDone = std::move(Value); }
  void SetOnFileStart(TStartHandler Value) { FOnFileStart = std::move(Value); }
  void SetStopOnError(bool Value) { FStopOnError = Value; }
  void SetOnChooseCertificate(TSigningWorkflow::TCertificateChooser Value) {
    FOnChooseCertificate = std::move(Value);
  }
  void SetOnTokenCertificate(TSigningWorkflow::TCertificateHandler Value) {
    FOnTokenCertificate = std::move(Value);
  }
  // The workers used for a request (2, or 1 for a token or a machine of one core).
  static size_t WorkersFor(const TSigningRequest& Request, size_t Items);

  // Loads the key for the workers of Items files with the request's key source and options (its
  // own InputFile and OutputFile are not read), asking through the prompt on the calling thread.
  void Prepare(const TSigningRequest& Request, size_t Items);
  // Signs every item as the last Prepare set up, on this thread and the second worker's; returns
  // the number of files signed. The prompt then only gets notices (on the workers' threads).
  size_t Sign(const std::vector<TBatchItem>& Items);
  // Prepare and Sign.
  size_t Run(const TSigningRequest& Request, const std::vector<TBatchItem>& Items) {
    Prepare(Request, Items.size());
    return Sign(Items);
  }
  // Asks Run to start no further file (from any thread, also a signal-free one of a window).
  void Cancel() { FStop = true; }
  // The workflow the last Prepare set up last (the one that failed, when it failed); null before.
  const TSigningWorkflow* LastWorkflow() const {
    return FWorkers.empty() ? nullptr : FWorkers.back().get();
  }
  // The subject's common name of the certificate that signed.
  const std::string& SignerName() const { return FSignerName; }

 private:
  IPasswordPrompt& FPrompt;
  TFileHandler FOnFileDone;
  TStartHandler FOnFileStart;
  TSigningWorkflow::TCertificateChooser FOnChooseCertificate;
  TSigningWorkflow::TCertificateHandler FOnTokenCertificate;
  bool FStopOnError = false;
  std::atomic<bool> FStop{false};
  std::string FSignerName;
  std::unique_ptr<TOncePrompt> FOnce;
  std::vector<std::unique_ptr<TSigningWorkflow>> FWorkers;
};

}  // namespace kelm
