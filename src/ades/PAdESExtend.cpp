#include "ades/PAdESExtend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ades/LongTermData.h"
#include "ades/PAdESObj.h"
#include "cms/CmsReader.h"
#include "cms/CmsVerify.h"
#include "core/AtomicFile.h"
#include "core/Bytes.h"
#include "core/errorlist.h"
#include "pdf/PdfDss.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfSignatures.h"
#include "primitives/HashObj.h"

namespace kelm {
namespace {

// A signature or document time-stamp of the file, and where its signed octets end.
struct TItem {
  std::string Contents;  // the /Contents octets, padding included
  bool Stamp = false;    // a document time-stamp
  uint64_t End = 0;
};

// The /VRI key: the upper-case hexadecimal SHA-1 of the /Contents octets (ETSI EN 319 142-1
// §5.4.2.2), as the signer writes it.
std::string VriKey(const std::string& Contents) {
  return UpperHex(TDigest::Hash(TDigestAlg::SHA1, Contents));
}

bool HasSignatureTimeStamp(const TItem& I) {
  const cms::TSignedData sd = cms::ReadSignedData(I.Contents, TVerifyScope::vsExtended);
  return !sd.Signers.empty() && !cms::SignatureTimeStampTokens(sd.Signers[0]).empty();
}

// The certificates and revocation data of the signer's path (the authority's, for a document
// time-stamp) and of its signature time-stamp's authority. Pool: certificates from elsewhere
// (the store, the caller's chain and roots).
pdf::TPdfValidationData ValidationData(const TItem& I, const std::vector<std::string>& Pool) {
  const cms::TSignedData sd = cms::ReadSignedData(I.Contents, TVerifyScope::vsExtended);
  if (sd.Signers.empty()) {
    throw EPalvex("B-LT: a signature of the PDF has no signer");
  }
  const std::string cert(cms::FindSignerCertificate(sd, sd.Signers[0]));
  if (cert.empty()) {
    throw EPalvex("B-LT: a signature of the PDF carries no signer certificate");
  }
  std::vector<std::string> chain(sd.Certificates.begin(), sd.Certificates.end());
  chain.insert(chain.end(), Pool.begin(), Pool.end());
  std::string token;
  if (!I.Stamp) {
    const std::vector<std::string_view> tokens = cms::SignatureTimeStampTokens(sd.Signers[0]);
    if (!tokens.empty()) {
      token = std::string(tokens[0]);
    }
  }
  TValidationValues d = GatherLongTermData(cert, chain, token).All();
  pdf::TPdfValidationData v;
  v.Certificates.push_back(cert);
  v.Certificates.insert(v.Certificates.end(), d.Certificates.begin(), d.Certificates.end());
  v.OcspResponses = std::move(d.OcspResponses);
  v.Crls = std::move(d.Crls);
  return v;
}

}  // namespace

std::string ExtendPdf(std::string_view Pdf, const TExtendRequest& Request) {
  pdf::TPdfMemoryInput base(Pdf);
  std::string added;
  pdf::TPdfJoinedInput file(base, added);
  // Refuses what cannot be updated before anything is asked of a server.
  static_cast<void>(pdf::ReadPdfFacts(base, ""));
  std::vector<TItem> items;
  for (const pdf::TPdfSignature& s : pdf::FindSignatures(Pdf)) {
    items.push_back({s.Cms, s.DocumentTimeStamp, s.ByteRange[2] + s.ByteRange[3]});
  }
  pdf::TPdfValidationData store;
  std::vector<std::string> stored;  // the /VRI keys
  {
    pdf::TPdfReader reader(base);
    store = pdf::ReadDss(reader);
    stored = pdf::ReadVriKeys(reader);
  }

  // The file so far, hashed once: the input on first need, then each update as it is added.
  TDigest running(pdf::kTimeStampDigest);
  bool inputHashed = false;
  size_t hashed = 0;
  auto stamp = [&] {
    if (Request.TsaUrl.empty()) {
      throw EPalvex("A time-stamp authority is needed to add a document time-stamp");
    }
    if (!inputHashed) {
      running.Update(Pdf);
      inputHashed = true;
    }
    running.Update(std::string_view(added).substr(hashed));
    hashed = added.size();
    TItem item;
    item.Stamp = true;
    added += pdf::TimeStampRevision(file, running, Request.TsaUrl, &item.Contents);
    item.End = Pdf.size() + added.size();
    items.push_back(std::move(item));
  };

  // B-T: a signature without a time of its own gets one from a document time-stamp after it.
  const bool untimed = std::any_of(items.begin(), items.end(), [&](const TItem& I) {
    return !I.Stamp && !HasSignatureTimeStamp(I) &&
           std::none_of(items.begin(), items.end(),
                        [&](const TItem& S) { return S.Stamp && S.End >= I.End; });
  });
  if (untimed) {
    stamp();
  }
  if (Request.Level == TExtendLevel::bT) {
    return added;
  }

  // B-LT: the data of each signature and time-stamp the store does not name yet.
  std::vector<std::string> pool = store.Certificates;
  pool.insert(pool.end(), Request.Chain.begin(), Request.Chain.end());
  pool.insert(pool.end(), Request.Roots.begin(), Request.Roots.end());
  std::vector<pdf::TPdfVri> entries;
  for (const TItem& i : items) {
    const std::string key = VriKey(i.Contents);
    if (std::find(stored.begin(), stored.end(), key) == stored.end() &&
        std::none_of(entries.begin(), entries.end(),
                     [&](const pdf::TPdfVri& E) { return E.Key == key; })) {
      entries.push_back({key, ValidationData(i, pool)});
    }
  }
  if (!entries.empty()) {
    added += pdf::DssUpdate(file, entries);
  }

  // B-LTA: a document time-stamp over the signatures and all their validation data.
  if (Request.Level == TExtendLevel::bLTA) {
    stamp();
  }
  return added;
}

void ExtendPdfFile(const std::string& InPath, const std::string& OutPath,
                   const TExtendRequest& Request) {
  if (InPath == OutPath || SameFile(InPath, OutPath)) {
    throw EPalvex("Please provide an output file different from the input file");
  }
  const pdf::TReadOnlyFile in(InPath);
  struct stat before {};
  if (in.Fd < 0 || fstat(in.Fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    throw Exception("Cannot open file " + InPath);
  }
  const uint64_t size = static_cast<uint64_t>(before.st_size);
  std::string added;
  {
    // The input is mapped while it is read and hashed; the kernel copies it into the output.
    pdf::TPdfFileInput input(in.Fd, size, InPath);
    added = ExtendPdf(input.Whole(), Request);
  }
  TAtomicFile out(OutPath);
  out.CopyFrom(in.Fd, 0, size);
  out.Write(added);
  struct stat after {};
  if (fstat(in.Fd, &after) != 0 || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    throw Exception("The input file changed while it was being extended");
  }
  out.Commit();
}

}  // namespace kelm
