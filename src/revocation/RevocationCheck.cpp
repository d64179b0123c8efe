/*
 * Finds the revocation status of each certificate in a chain and shares fetched data through a
 * cache. BuildPath chains a certificate to its issuers from roots, a pool and caIssuers downloads,
 * and CheckPath runs Status for each adjacent pair on its own thread. Status tries, in order, the
 * OCSP responses and CRLs added by AddEmbedded, then each OCSP responder the certificate names,
 * then each CRL address, stopping at the first usable answer. Failures along the way gather as
 * notes on an unknown status. Every network fetch goes through TFetchCache, keyed by a string and
 * kept until its Until time, so concurrent and later lookups of one key share one exchange.
 */
#include "revocation/RevocationCheck.h"

#include <algorithm>
#include <future>

#include "core/errorlist.h"
#include "primitives/RandomCore.h"
#include "revocation/CertExtensions.h"
#include "x509/SignatureCheck.h"
#include "x509/X509Obj.h"

namespace kelm {
namespace {

// Longer paths are not met in practice; a loop of caIssuers addresses must end.
constexpr size_t kMaxPath = 10;

// Produces message text for a DER Name; a Name that cannot be rendered gives a placeholder instead
// of throwing.
std::string NameText(std::string_view Name) {
  try {
    return NameToRfc4514(Name);
  } catch (const Exception&) {
    return "(unreadable name)";
  }
}

// Issuance needs both a name match and a signature that verifies under Issuer's key; the cheap
// name test runs first.
bool IssuedBy(const TCertInfo& Cert, const TCertInfo& Issuer) {
  if (Cert.Issuer != Issuer.Subject) {
    return false;
  }
  return SignedWith(Issuer.Spki, Cert.SignatureAlgorithm, Cert.Tbs, Cert.Signature);
}

// Joins notes with "; " and drops empty ones, so "a" then "" then "b" gives "a; b".
void AddNote(std::string& Notes, const std::string& Note) {
  if (!Note.empty()) {
    Notes += (Notes.empty() ? "" : "; ") + Note;
  }
}

// A caIssuers address serves one DER certificate (RFC 5280 §4.2.2.1); PEM is met too.
std::vector<std::string> CertificatesOf(const std::string& Body) {
  // A body that reads as a single certificate is returned whole; otherwise PEM blocks are tried,
  // and a body that is neither gives an empty list.
  try {
    ReadCertInfo(Body);
    return {Body};
  } catch (const Exception&) {
  }
  try {
    return ReadPemCertificates(Body, "the caIssuers answer");
  } catch (const Exception&) {
    return {};
  }
}

// An answer that names no next update, and a failure, are asked again after this long: the
// files of one batch share them, a later signing asks anew.
constexpr std::time_t kShortReuse = 60;

// With Now at 1000 and no nextUpdate, the entry is reused until 1060; with a nextUpdate, until
// that time however far off.
std::time_t ReuseUntil(std::time_t Now, const std::optional<std::time_t>& NextUpdate) {
  return NextUpdate ? *NextUpdate : Now + kShortReuse;
}

// The earliest nextUpdate of a response's statuses.
std::optional<std::time_t> NextUpdateOf(const TOcspResponse& R) {
  std::optional<std::time_t> out;
  for (const TOcspSingleResponse& s : R.Responses) {
    // A single status without nextUpdate makes the whole answer short-lived. nextUpdates of 500
    // and none give nullopt, while 500 and 300 give 300; a response with no statuses also gives
    // nullopt.
    if (!s.NextUpdate) {
      return std::nullopt;
    }
    out = out ? std::min(*out, *s.NextUpdate) : *s.NextUpdate;
  }
  return out;
}

// One HTTP exchange of Request with Url: the body of an HTTP 200 answer, else why What (the
// responder, the CRL) is unreachable.
TFetchCache::TEntry Exchange(const std::string& What, const std::string& Url, std::time_t Now,
                             const std::function<THttpResponse()>& Request) {
  TFetchCache::TEntry f;
  // Failures keep this short lifetime; callers lengthen it only for bodies they can read.
  f.Until = Now + kShortReuse;
  try {
    THttpResponse r = Request();
    // Only status 200 counts; a 404, for example, becomes an error naming the status and the
    // address.
    if (r.Status != 200) {
      f.Error =
          What + " unreachable (HTTP status " + std::to_string(r.Status) + " from " + Url + ")";
    } else {
      f.Ok = true;
      f.Body = std::move(r.Body);
    }
  } catch (const Exception& e) {
    f.Error = What + " unreachable (" + e.what() + ")";
  }
  return f;
}

// Data, Url and Embedded are left for the caller to fill.
TRevocationStatus FromOcspVerdict(const TOcspVerdict& V) {
  TRevocationStatus s;
  s.Status = V.Status;
  s.Source = TRevocationSource::ocsp;
  s.Responder = V.Responder;
  s.IssuedAt = V.ProducedAt;
  s.RevocationTime = V.RevocationTime;
  s.Reason = V.Reason;
  // An unknown status gets a note that the responder did not know the certificate; otherwise a
  // delegated responder without ocsp-nocheck gets a note that its own status went unchecked.
  if (V.Status == TCertStatus::unknown) {
    s.Note = "the responder does not know the certificate";
  } else if (V.Delegated && !V.ResponderNoCheck) {
    s.Note = "the responder's own status was not checked";
  }
  return s;
}

// The CRL's issuer name stands as the responder and its thisUpdate as the time issued.
TRevocationStatus FromCrlVerdict(const TCrlVerdict& V, const TCrl& List) {
  TRevocationStatus s;
  s.Status = V.Status;
  s.Source = TRevocationSource::crl;
  s.Responder = NameText(List.Issuer);
  s.IssuedAt = List.ThisUpdate;
  s.RevocationTime = V.RevocationDate;
  s.Reason = V.Reason;
  return s;
}

}  // namespace

// Returns a copy of the cached entry for Key when it is fresh; otherwise it runs Do once per key
// and stores the result, failures included.
TFetchCache::TEntry TFetchCache::Fetch(const std::string& Key, std::time_t Now,
                                       const std::function<TEntry()>& Do) {
  auto fresh = [&]() -> std::shared_ptr<TEntry> {
    auto it = FEntries.find(Key);
    // Until 0 marks an entry that never expires; any other entry is fresh strictly before Until.
    if (it != FEntries.end() && (it->second->Until == 0 || Now < it->second->Until)) {
      return it->second;
    }
    return nullptr;
  };
  std::mutex* keyLock = nullptr;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (std::shared_ptr<TEntry> e = fresh()) {
      return *e;
    }
    // Per-key mutexes are created on first use and never removed; each lives behind a unique_ptr,
    // so its address survives changes to the map after FLock is released.
    std::unique_ptr<std::mutex>& l = FKeyLocks[Key];
    if (!l) {
      l = std::make_unique<std::mutex>();
    }
    keyLock = l.get();
  }
  // One exchange per key: a second caller waits for the first one's answer.
  std::lock_guard<std::mutex> keyGuard(*keyLock);
  {
    // Checked again because a caller that held the key lock first may have stored a fresh entry in
    // the meantime.
    std::lock_guard<std::mutex> guard(FLock);
    if (std::shared_ptr<TEntry> e = fresh()) {
      return *e;
    }
  }
  // Do runs without FLock, so fetches of other keys proceed; keyGuard still holds back callers of
  // this key until the entry is stored.
  auto fetched = std::make_shared<TEntry>(Do());
  std::lock_guard<std::mutex> guard(FLock);
  FEntries[Key] = fetched;
  return *fetched;
}

// A checker given no cache gets its own; passing one shared cache lets several checkers reuse
// fetched answers.
TRevocationChecker::TRevocationChecker(TRevocationOptions Options) : FOptions(std::move(Options)) {
  if (!FOptions.Cache) {
    FOptions.Cache = std::make_shared<TFetchCache>();
  }
}

std::time_t TRevocationChecker::Now() const {
  // A non-zero Now in the options fixes the clock for every freshness and cache decision.
  return FOptions.Now != 0 ? FOptions.Now : std::time(nullptr);
}

void TRevocationChecker::AddEmbedded(const std::vector<std::string>& OcspResponses,
                                     const std::vector<std::string>& Crls) {
  // The lists are appended to, not replaced, and FromEmbedded tries them in the order added.
  FEmbeddedOcsp.insert(FEmbeddedOcsp.end(), OcspResponses.begin(), OcspResponses.end());
  FEmbeddedCrls.insert(FEmbeddedCrls.end(), Crls.begin(), Crls.end());
}

TRevocationChecker::TFetched TRevocationChecker::Fetch(const std::string& Key,
                                                       const std::function<TFetched()>& Do) {
  // Lifetimes are measured against Now(), so with a fixed clock, entries this checker stores stay
  // fresh for it.
  return FOptions.Cache->Fetch(Key, Now(), Do);
}

std::vector<std::string> TRevocationChecker::BuildPath(const std::string& Cert,
                                                       const std::vector<std::string>& Pool,
                                                       const std::vector<std::string>& Roots) {
  // path[0] is Cert, and each later entry issued the one before it.
  std::vector<std::string> path{Cert};
  // With kMaxPath at 10, the path holds at most ten certificates even if issuers keep being found.
  while (path.size() < kMaxPath) {
    const std::string cur = path.back();
    const TCertInfo info = ReadCertInfo(cur);
    // The path ends at a certificate that is byte-equal to a root, or whose issuer and subject
    // names match.
    if (std::find(Roots.begin(), Roots.end(), cur) != Roots.end() || info.Issuer == info.Subject) {
      break;
    }
    auto findIn = [&](const std::vector<std::string>& Candidates) -> std::optional<std::string> {
      for (const std::string& der : Candidates) {
        // Certificates already on the path are skipped, so two certificates that issue each other
        // cannot loop.
        if (std::find(path.begin(), path.end(), der) != path.end()) {
          continue;
        }
        // A candidate that cannot be read is skipped, not fatal.
        try {
          if (IssuedBy(info, ReadCertInfo(der))) {
            return der;
          }
        } catch (const Exception&) {
        }
      }
      return std::nullopt;
    };
    // Roots are tried first so that a chain ends at a trusted copy when one exists, then the pool;
    // downloads happen only when both fail.
    std::optional<std::string> next = findIn(Roots);
    if (!next) {
      next = findIn(Pool);
    }
    if (!next && !FOptions.Offline) {
      for (const std::string& url : ReadRevocationExtensions(info).CaIssuersUrls) {
        // caIssuers bodies are cached under "cert " plus the URL; a successful download never
        // expires, while a failure is retried after the short reuse.
        TFetched got = Fetch("cert " + url, [&] {
          TFetched f = Exchange("caIssuers address", url, Now(),
                                [&] { return HttpGet(url, {}, FOptions.Ocsp); });
          if (f.Ok) {
            f.Until = 0;  // a certificate does not change
          }
          return f;
        });
        // The first URL that yields a certificate which issued this one ends the search, and the
        // remaining URLs are not fetched.
        if (got.Ok && (next = findIn(CertificatesOf(got.Body)))) {
          break;
        }
      }
    }
    // When no issuer is found, the caller receives a shorter path rather than an error.
    if (!next) {
      break;
    }
    path.push_back(*next);
  }
  return path;
}

std::optional<TRevocationStatus> TRevocationChecker::FromEmbedded(const TCertInfo& Cert,
                                                                  const TCertInfo& Issuer,
                                                                  std::time_t At,
                                                                  std::string& Notes) {
  // A response about this certificate that fails its checks is said with the status found
  // elsewhere too: it is news about the file even when a CRL stands in for it. One that cannot
  // be read is about no certificate in particular: it is said only when no status is found.
  std::string refused;
  // found marks a status as embedded, keeps the DER it came from, and appends any refusal note
  // collected so far.
  auto found = [&refused](TRevocationStatus S, const std::string& Der) {
    S.Data = Der;
    S.Embedded = true;
    if (!refused.empty()) {
      S.Note = S.Note.empty() ? refused : S.Note + "; " + refused;
    }
    return S;
  };
  for (const std::string& der : FEmbeddedOcsp) {
    std::optional<TOcspResponse> r;
    try {
      // r is set only once reading succeeds, so the catch can tell an unreadable response (its
      // note goes to Notes) from one that was read but failed its checks (its note goes to
      // refused).
      r = ReadOcspResponse(der);
      // Embedded responses are checked without a nonce.
      return found(FromOcspVerdict(CheckOcspResponse(*r, Cert, Issuer, At, Now())), der);
    } catch (const Exception& e) {
      // A response about another certificate is no news; others are worth saying.
      if (std::string(e.what()).find("is not about") == std::string::npos) {
        AddNote(r ? refused : Notes, std::string("embedded ") + e.what());
      }
    }
  }
  // Refusals also reach Notes, so they show even when no status is found at all.
  AddNote(Notes, refused);
  for (const std::string& der : FEmbeddedCrls) {
    try {
      TCrl list = ReadCrl(der);
      // CRLs whose issuer name differs from the certificate's issuer are skipped silently; the
      // first matching CRL that passes CheckCrl wins.
      if (list.Issuer != Cert.Issuer) {
        continue;
      }
      return found(FromCrlVerdict(CheckCrl(list, Cert, Issuer, At, Now()), list), der);
    } catch (const Exception& e) {
      AddNote(Notes, std::string("embedded ") + e.what());
    }
  }
  return std::nullopt;
}

std::optional<TRevocationStatus> TRevocationChecker::FromOcsp(const TCertInfo& Cert,
                                                              const TCertInfo& Issuer,
                                                              const std::string& Url,
                                                              std::time_t At, std::string& Notes) {
  // The key holds the URL and the certificate's DER, so each certificate gets its own cached
  // answer from one responder.
  TFetched got = Fetch("ocsp " + Url + " " + std::string(Cert.Der), [&] {
    // The nonce is 16 random characters when the option is set; otherwise it is empty, which
    // BuildOcspRequest takes as no nonce extension.
    const std::string nonce = FOptions.Nonce ? TRandomCore::GetRandomString(16) : std::string();
    TFetched f = Exchange("responder", Url, Now(), [&] {
      return HttpPost(Url, "application/ocsp-request",
                      BuildOcspRequest(MakeCertId(Cert, Issuer), nonce), FOptions.Ocsp);
    });
    // The nonce is stored with the entry, so a later cache hit checks the response against the
    // nonce that was actually sent.
    f.Nonce = nonce;
    if (f.Ok) {
      try {
        // A readable response is reused until its earliest nextUpdate; an unreadable one keeps
        // Exchange's short lifetime.
        f.Until = ReuseUntil(Now(), NextUpdateOf(ReadOcspResponse(f.Body)));
      } catch (const Exception&) {
        // The caller says what is wrong with it.
      }
    }
    return f;
  });
  if (!got.Ok) {
    AddNote(Notes, got.Error);
    return std::nullopt;
  }
  try {
    // The cached body is read and checked again on every call, against this call's At and Now.
    TOcspResponse r = ReadOcspResponse(got.Body);
    TRevocationStatus s = FromOcspVerdict(CheckOcspResponse(r, Cert, Issuer, At, Now(), got.Nonce));
    s.Data = got.Body;
    s.Url = Url;
    return s;
  } catch (const Exception& e) {
    AddNote(Notes, e.what());
    return std::nullopt;
  }
}

std::optional<TRevocationStatus> TRevocationChecker::FromCrl(const TCertInfo& Cert,
                                                             const TCertInfo& Issuer,
                                                             const std::string& Url, std::time_t At,
                                                             std::string& Notes) {
  // The key is the URL alone, so one fetched CRL serves every certificate checked against it.
  TFetched got = Fetch("crl " + Url, [&] {
    TFetched f = Exchange("CRL", Url, Now(), [&] { return HttpGet(Url, {}, FOptions.Crl); });
    if (f.Ok) {
      try {
        // A readable CRL is reused until its nextUpdate, or briefly when it has none.
        f.Until = ReuseUntil(Now(), ReadCrl(f.Body).NextUpdate);
      } catch (const Exception&) {
        // The caller says what is wrong with it.
      }
    }
    return f;
  });
  if (!got.Ok) {
    AddNote(Notes, got.Error);
    return std::nullopt;
  }
  try {
    TCrl list = ReadCrl(got.Body);
    TRevocationStatus s = FromCrlVerdict(CheckCrl(list, Cert, Issuer, At, Now()), list);
    s.Data = got.Body;
    s.Url = Url;
    return s;
  } catch (const Exception& e) {
    AddNote(Notes, e.what());
    return std::nullopt;
  }
}

// Both certificates must be readable or the call throws; CheckPath turns that into an unknown
// status.
TRevocationStatus TRevocationChecker::Status(const std::string& CertDer,
                                             const std::string& IssuerDer, std::time_t At) {
  const TCertInfo cert = ReadCertInfo(CertDer);
  const TCertInfo issuer = ReadCertInfo(IssuerDer);
  std::string notes;
  auto finish = [&](TRevocationStatus S) {
    S.Subject = NameText(cert.Subject);
    S.Certificate = CertDer;
    S.Issuer = IssuerDer;
    return S;
  };
  // Embedded data wins over anything fetched, even when online.
  if (std::optional<TRevocationStatus> s = FromEmbedded(cert, issuer, At, notes)) {
    return finish(std::move(*s));
  }
  TRevocationStatus unknown;
  TRevocationExtensions ext;
  try {
    ext = ReadRevocationExtensions(cert);
  } catch (const Exception& e) {
    // An unreadable extension gives unknown, with its error as the only note, and skips the
    // network.
    unknown.Note = e.what();
    return finish(std::move(unknown));
  }
  // Published is true when the certificate names any responder or CRL, or when embedded data left
  // notes.
  unknown.Published = !ext.OcspUrls.empty() || !ext.CrlUrls.empty() || !notes.empty();
  // In offline mode the check stops here with unknown, and the embedded notes gathered so far stay
  // in the note.
  if (FOptions.Offline) {
    AddNote(notes, "no revocation data in the file, and the network is not used");
    unknown.Note = notes;
    return finish(std::move(unknown));
  }
  // OCSP first; the CRL when no responder gives an answer we can use (RFC 5280 §6.3 and RFC
  // 6960 are alternatives for the same status). A responder's "unknown" is its answer.
  for (const std::string& url : ext.OcspUrls) {
    // The first responder with a usable answer wins; each failure adds its note and the next
    // responder is tried.
    if (std::optional<TRevocationStatus> s = FromOcsp(cert, issuer, url, At, notes)) {
      return finish(std::move(*s));
    }
  }
  // CRL addresses are tried only after every OCSP address has failed.
  for (const std::string& url : ext.CrlUrls) {
    if (std::optional<TRevocationStatus> s = FromCrl(cert, issuer, url, At, notes)) {
      return finish(std::move(*s));
    }
  }
  // notes already hold any fetch errors; this note covers the case where there was nothing to
  // fetch.
  if (ext.OcspUrls.empty() && ext.CrlUrls.empty()) {
    AddNote(notes, "the certificate names no OCSP responder and no CRL");
  }
  unknown.Note = notes;
  return finish(std::move(unknown));
}

// Performs a CRL-only lookup, with no embedded data and no OCSP. Offline mode, or no usable CRL,
// gives nullopt and drops the failure notes; unlike in Status, an unreadable extension throws
// here.
std::optional<TRevocationStatus> TRevocationChecker::CrlStatus(const std::string& CertDer,
                                                               const std::string& IssuerDer,
                                                               std::time_t At) {
  if (FOptions.Offline) {
    return std::nullopt;
  }
  const TCertInfo cert = ReadCertInfo(CertDer);
  const TCertInfo issuer = ReadCertInfo(IssuerDer);
  std::string notes;
  for (const std::string& url : ReadRevocationExtensions(cert).CrlUrls) {
    if (std::optional<TRevocationStatus> s = FromCrl(cert, issuer, url, At, notes)) {
      s->Subject = NameText(cert.Subject);
      s->Certificate = CertDer;
      s->Issuer = IssuerDer;
      return s;
    }
  }
  return std::nullopt;
}

std::vector<TRevocationStatus> TRevocationChecker::CheckPath(const std::vector<std::string>& Path,
                                                             std::time_t At) {
  std::vector<std::future<TRevocationStatus>> pending;
  // There is one task per certificate and its issuer: a path of n certificates yields n-1
  // statuses, the last certificate is not checked, and a path of 0 or 1 gives none.
  for (size_t i = 0; i + 1 < Path.size(); i++) {
    // The tasks share this checker, and the cache's locks serialise their fetches. Path is
    // captured by reference, which is valid because every future is waited on before returning.
    pending.push_back(std::async(std::launch::async, [this, &Path, i, At] {
      try {
        return Status(Path[i], Path[i + 1], At);
      } catch (const Exception& e) {
        TRevocationStatus s;
        s.Note = e.what();
        s.Certificate = Path[i];
        s.Issuer = Path[i + 1];
        return s;
      }
    }));
  }
  std::vector<TRevocationStatus> out;
  // Results come back in path order, with each get() waiting for its task.
  for (std::future<TRevocationStatus>& f : pending) {
    out.push_back(f.get());
  }
  return out;
}

// Gives text such as "good, OCSP by <responder> at <time>, embedded (<note>)", or "good, CRL of
// <issuer> at <time>" for a CRL. A revoked status shows no note; unknown shows the note, or "no
// revocation data" when there is none.
std::string StatusText(const TRevocationStatus& S) {
  // Any source other than ocsp is written as CRL.
  const char* how = S.Source == TRevocationSource::ocsp ? "OCSP" : "CRL";
  std::string by = S.Source == TRevocationSource::ocsp ? " by " : " of ";
  std::string from = S.Embedded ? ", embedded" : "";
  switch (S.Status) {
    case TCertStatus::good:
      return "good, " + std::string(how) + by + S.Responder + " at " + UtcText(S.IssuedAt) + from +
             (S.Note.empty() ? "" : " (" + S.Note + ")");
    case TCertStatus::revoked:
      return "revoked on " + UtcText(S.RevocationTime) + " (" +
             (S.Reason ? ReasonName(*S.Reason) : std::string("no reason given")) + "), " + how +
             by + S.Responder + " at " + UtcText(S.IssuedAt) + from;
    case TCertStatus::unknown:
      break;
  }
  return "unknown: " + (S.Note.empty() ? std::string("no revocation data") : S.Note);
}

}  // namespace kelm
