/*
 * Plans a batch of signatures and signs it on one or two TSigningWorkflow workers. PlanBatch pairs
 * each input with an output named by SignedFileName, and refuses two inputs with one output or an
 * output that is already one of the inputs. Prepare must come before Sign: it makes the workers,
 * and all of them ask through one TOncePrompt. Sign hands out item indices through an atomic
 * counter, reports files under one mutex, and takes no new file once FStop is set by Cancel or by
 * a failure under StopOnError.
 */
#include "app/BatchSigning.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "core/AtomicFile.h"
#include "core/errorlist.h"

namespace kelm {

namespace {

std::string BaseName(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Case is ignored, so "Report.PDF" matches; a name shorter than four characters never does.
bool EndsWithPdf(const std::string& Name) {
  if (Name.size() < 4) {
    return false;
  }
  std::string tail = Name.substr(Name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".pdf";
}

// The signers report a file they cannot open in their own words, or as a format error: said here
// with the file's name and the system's reason.
void RequireInput(const std::string& Path) {
  // O_NONBLOCK lets a named pipe open without waiting for a writer; the descriptor is closed at
  // once.
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw Exception("Cannot read the file to sign " + Path + ": " + std::strerror(errno));
  }
  close(fd);
}

}  // namespace

std::string DefaultSuffix(TSignStandard Standard) {
  switch (Standard) {
    case TSignStandard::xades:
      return ".xsig";
    case TSignStandard::cades:
      return ".p7s";
    case TSignStandard::pades:
      return "-signed.pdf";
  }
  return std::string();
}

// Only the name after the last slash is kept. For PAdES with no Suffix, "in/Report.PDF" gives
// "Report-signed.pdf"; with Suffix ".sig" it gives "Report.PDF.sig", with nothing dropped.
std::string SignedFileName(const std::string& Input, TSignStandard Standard,
                           const std::string& Suffix) {
  std::string name = BaseName(Input);
  if (Suffix.empty() && Standard == TSignStandard::pades && EndsWithPdf(name)) {
    name.resize(name.size() - 4);
  }
  return name + (Suffix.empty() ? DefaultSuffix(Standard) : Suffix);
}

std::vector<TBatchItem> PlanBatch(const std::vector<std::string>& Inputs, const std::string& OutDir,
                                  TSignStandard Standard, const std::string& Suffix) {
  std::vector<TBatchItem> items;
  std::map<std::string, size_t> byOutput;
  // The inputs by their file, so that an output that would replace one of them (a.bin beside
  // a.bin.p7s, or a link) is refused before a worker writes it while another reads it.
  std::map<std::pair<dev_t, ino_t>, size_t> byFile;
  // Inputs that stat cannot reach are not in byFile; when two inputs are one file, emplace keeps
  // the first index.
  for (size_t i = 0; i < Inputs.size(); ++i) {
    struct stat st {};
    if (stat(Inputs[i].c_str(), &st) == 0) {
      byFile.emplace(std::pair{st.st_dev, st.st_ino}, i);
    }
  }
  // An empty OutDir puts the outputs in the current directory; "out" and "out/" give the same
  // paths.
  const std::string folder =
      OutDir.empty() || OutDir.back() == '/' ? OutDir : OutDir + std::string("/");
  for (const std::string& in : Inputs) {
    TBatchItem item{in, folder + SignedFileName(in, Standard, Suffix)};
    // Outputs are compared as text: "x/a.bin" and "y/a.bin" with CAdES into "out" both give
    // "out/a.bin.p7s", so the second one throws.
    auto [at, fresh] = byOutput.emplace(item.Output, items.size());
    if (!fresh) {
      throw Exception("Both " + items[at->second].Input + " and " + in + " would be signed into " +
                      item.Output);
    }
    struct stat st {};
    if (stat(item.Output.c_str(), &st) == 0) {
      auto input = byFile.find(std::pair{st.st_dev, st.st_ino});
      if (input != byFile.end()) {
        throw Exception("Signing " + in + " would replace the file to sign " +
                        Inputs[input->second] + " (" + item.Output + ")");
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Names starting with a dot are skipped, "." and ".." among them; stat follows links, so a link to
// a regular file is listed.
std::vector<std::string> FilesInFolder(const std::string& Folder) {
  std::vector<std::string> files;
  DIR* dir = opendir(Folder.c_str());
  if (dir == nullptr) {
    throw Exception("Cannot read the folder " + Folder);
  }
  const std::string prefix = Folder.back() == '/' ? Folder : Folder + "/";
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (name[0] != '.' && stat((prefix + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files.push_back(prefix + name);
    }
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

TSecret TOncePrompt::AskPassword(const std::string& Title, const std::string& Prompt) {
  std::lock_guard<std::mutex> guard(FLock);
  // The first caller asks while holding the lock, so a second worker waits and gets the same
  // answer, an empty one included.
  if (!FAsked) {
    FPassword = FInner.AskPassword(Title, Prompt);
    FAsked = true;
  }
  return FPassword;
}

bool TOncePrompt::AcceptInvalidCertificate(const std::string& Problem) {
  std::lock_guard<std::mutex> guard(FLock);
  // It is -1 until the first question, then 1 or 0, so later problems get the first answer
  // whatever their text.
  if (FAccepted < 0) {
    FAccepted = FInner.AcceptInvalidCertificate(Problem) ? 1 : 0;
  }
  return FAccepted == 1;
}

void TOncePrompt::Notice(const std::string& Text) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FNoticed.insert(Text).second) {
    FInner.Notice(Text);
  }
}

size_t TBatchSigner::WorkersFor(const TSigningRequest& Request, size_t Items) {
  // A token signs in one session, whose operations PKCS#11 serialises anyway (v2.40 §5.1.3);
  // on two cores a second worker hashes and writes while the first computes its signature.
  if (TSigningWorkflow::ChooseKeySource(Request) == TKeySource::token) {
    return 1;
  }
  // A report of 0 cores becomes 1. With 8 cores, 10 items give 2 workers, 1 item gives 1, and 0
  // items still give 1.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min<size_t>({2, cores, Items}));
}

void TBatchSigner::Prepare(const TSigningRequest& Request, size_t Items) {
  FStop = false;
  FSignerName.clear();
  FWorkers.clear();
  // A new TOncePrompt is made for each Prepare, so answers from an earlier batch are not reused.
  FOnce = std::make_unique<TOncePrompt>(FPrompt);
  const size_t count = WorkersFor(Request, Items);
  // One worker after the other, so that a password is asked once and a failure of the key source
  // stops the batch before any file.
  for (size_t w = 0; w < count; ++w) {
    // Each worker is added before its Prepare runs, so a worker whose Prepare throws is the last
    // one and LastWorkflow returns it. Only the first worker gets the certificate handlers.
    FWorkers.push_back(std::make_unique<TSigningWorkflow>(*FOnce));
    if (w == 0) {
      FWorkers[w]->SetOnChooseCertificate(FOnChooseCertificate);
      FWorkers[w]->SetOnTokenCertificate(FOnTokenCertificate);
    }
    FWorkers[w]->Prepare(Request);
  }
}

size_t TBatchSigner::Sign(const std::vector<TBatchItem>& Items) {
  if (FWorkers.empty()) {
    throw Exception("Choose a signature standard");
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> signedCount{0};
  std::mutex report;
  auto work = [&](TSigningWorkflow& Workflow) {
    // FStop is read before an index is taken, and fetch_add gives each index to one worker only.
    // After a stop, a worker finishes its current file and takes no other.
    for (size_t i; !FStop && (i = next.fetch_add(1)) < Items.size();) {
      if (FOnFileStart) {
        std::lock_guard<std::mutex> guard(report);
        FOnFileStart(i);
      }
      std::string failure;
      try {
        RequireInput(Items[i].Input);
        Workflow.SignFile(Items[i].Input, Items[i].Output);
      } catch (const std::exception& e) {
        failure = e.what();
        // An empty message would read as success to FOnFileDone.
        if (failure.empty()) {
          failure = "unknown failure";
        }
      }
      if (failure.empty()) {
        signedCount++;
      } else if (FStopOnError) {
        FStop = true;
      }
      std::lock_guard<std::mutex> guard(report);
      if (FOnFileDone) {
        FOnFileDone(i, failure);
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < FWorkers.size(); ++w) {
    // The first worker runs on the calling thread, so a single worker starts no thread.
    threads.emplace_back(work, std::ref(*FWorkers[w]));
  }
  work(*FWorkers.front());
  for (std::thread& t : threads) {
    t.join();
  }
  // Sessions end only after every thread has joined; FSignerName ends as the last non-empty name
  // in worker order.
  for (const auto& w : FWorkers) {
    w->EndTokenSession();
    if (!w->SignerName().empty()) {
      FSignerName = w->SignerName();
    }
  }
  return signedCount;
}

}  // namespace kelm
