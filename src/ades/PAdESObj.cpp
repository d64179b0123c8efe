#include "ades/PAdESObj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <istream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>

#include "ades/CAdESObj.h"
#include "ades/LongTermData.h"
#include "asn1/TimeStamp.h"
#include "cms/CmsObj.h"
#include "cms/CmsReader.h"
#include "cms/CmsVerify.h"
#include "core/AtomicFile.h"
#include "core/Bytes.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "pdf/PdfDiff.h"
#include "pdf/PdfDss.h"
#include "pdf/PdfFont.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfImage.h"
#include "pdf/PdfSignatures.h"
#include "primitives/HashObj.h"
#include "primitives/MiscObj.h"
#include "x509/CertChain.h"

namespace kelm::pdf {
namespace {

[[noreturn]] void NotSupported() {
  throw EPalvex("PDF format or version not supported");
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number of at most 15 digits (object numbers); "PDF format or version not supported"
// otherwise.
uint64_t Number(const std::string& Digits) {
  if (Digits.empty() || Digits.size() > 15 ||
      !std::all_of(Digits.begin(), Digits.end(), [](char c) { return IsDigit(c); })) {
    NotSupported();
  }
  uint64_t v = 0;
  for (char c : Digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string FieldList(const std::vector<TPdfFormField>& Fields) {
  std::string names;
  for (const TPdfFormField& f : Fields) {
    if (f.Signature && !f.Signed) {
      names += (names.empty() ? "" : ", ") + f.Name;
    }
  }
  return names.empty() ? "the PDF has no empty signature field (without a field name a new one "
                         "is added)"
                       : "its empty signature fields: " + names;
}

// Whether the signature of Signer's /Lock dictionary keeps Name from being signed (ISO 32000-2
// §12.7.5.5): /Action /All, /Include naming it, /Exclude not naming it.
bool Locks(const TPdfFormField& Signer, const std::string& Name) {
  const TPdfObject* action = Signer.Lock.Get("Action");
  if (action == nullptr || !action->Is(TPdfKind::name)) {
    return false;
  }
  if (action->Text == "All") {
    return true;
  }
  bool listed = false;
  if (const TPdfObject* fields = Signer.Lock.Get("Fields"); fields != nullptr) {
    for (const TPdfObject& n : fields->Items) {
      listed = listed || (n.Is(TPdfKind::string) && TextStringUtf8(n.Text) == Name);
    }
  }
  return action->Text == "Include" ? listed : action->Text == "Exclude" && !listed;
}

// Whether the document's fields and certification let it be signed as Look asks; the field chosen
// goes into F.
void ChooseField(TPdfReader& R, const TPdfCatalog& Catalog, const TPdfSignatureLook& Look,
                 TPdfFacts& F) {
  const std::vector<TPdfFormField> fields = ReadFormFields(R, Catalog);
  const int certified = CertificationOf(R, Catalog.Dict);
  std::string signedField;
  for (const TPdfFormField& f : fields) {
    if (f.Signature && f.Signed && signedField.empty()) {
      signedField = f.Name;
    }
  }
  if (Look.Certification != 0 && (certified != 0 || !signedField.empty())) {
    throw EPalvex(
        "A certification must be the first signature of a document: the PDF is already "
        "signed" +
        (signedField.empty() ? std::string() : " (field " + signedField + ")"));
  }
  if (Look.Certification != 0 && Catalog.Dict.Get("Perms") != nullptr) {
    throw EPalvex(
        "The PDF already carries permissions (/Perms in its catalog): it cannot be "
        "certified");
  }
  if (certified == 1) {
    throw EPalvex(
        "The document is certified with no changes permitted (DocMDP /P 1): it cannot "
        "be signed again");
  }
  for (const TPdfFormField& f : fields) {
    const TPdfObject* p = f.Lock.Get("P");
    if (f.Signature && f.Signed && p != nullptr && p->Is(TPdfKind::integer) && p->Int == 1) {
      throw EPalvex("The signature in field " + f.Name +
                    " permits no changes (/Lock with /P 1): the document cannot be signed again");
    }
  }
  if (Look.FieldName.empty()) {
    return;
  }
  const TPdfFormField* target = nullptr;
  for (const TPdfFormField& f : fields) {
    if (f.Name == Look.FieldName) {
      target = &f;
      break;
    }
  }
  if (target == nullptr) {
    throw EPalvex("The PDF has no field " + Look.FieldName + "; " + FieldList(fields));
  }
  if (!target->Signature) {
    throw EPalvex("The field " + Look.FieldName + " is not a signature field; " +
                  FieldList(fields));
  }
  if (target->Signed) {
    throw EPalvex("The signature field " + Look.FieldName + " is already signed; " +
                  FieldList(fields));
  }
  for (const TPdfFormField& f : fields) {
    if (f.Signature && f.Signed && Locks(f, target->Name)) {
      throw EPalvex("The signature field " + Look.FieldName +
                    " is locked by the signature in field " + f.Name + " (its /Lock dictionary)");
    }
  }
  // The field's dictionary as written, without its closing ">>" and without a /V (a null one).
  std::string text = target->Text;
  const TPdfObject& d = target->Dict;
  for (size_t k = 0; k < d.Keys.size(); ++k) {
    if (d.Keys[k].Text == "V") {
      text.erase(d.Keys[k].Begin - d.Begin, d.Items[k].End - d.Keys[k].Begin);
      break;
    }
  }
  size_t end = text.find_last_not_of(" \r\n\t\f");
  if (end == std::string::npos || end < 3 || text.compare(end - 1, 2, ">>") != 0) {
    NotSupported();
  }
  F.FieldNum = target->Ref.Num;
  F.FieldGen = target->Ref.Gen;
  F.FieldDict = text.substr(0, end - 1);
}

TPdfFacts FactsFromReader(TPdfReader& R, uint64_t Size, const TPdfSignatureLook& Look,
                          const TPdfVisible* Visible) {
  TPdfFacts f;
  static_cast<TPdfUpdateBase&>(f) = ReadUpdateBase(R, Size);
  TPdfCatalog catalog = ReadCatalog(R);
  f.Root = std::to_string(catalog.Ref.Num);
  f.RootGen = catalog.Ref.Gen;
  TPdfRef page = FirstPage(R, catalog.Dict);
  f.Page = std::to_string(page.Num);
  f.PageGen = page.Gen;
  if (Visible != nullptr) {
    f.Stamp = std::make_shared<TPdfStampPlace>(PlaceStamp(R, catalog.Dict, *Visible));
    f.Page = std::to_string(f.Stamp->Page.Num);
    f.PageGen = f.Stamp->Page.Gen;
  }
  TPdfForm form = ReadForm(R, catalog);
  f.CatalogDict = std::move(form.CatalogDict);
  f.Fields = std::move(form.Fields);
  f.AcroFormKeep = std::move(form.Keep);
  ChooseField(R, catalog, Look, f);
  // The new field's title is "Signature<i>" with the first i no existing field's title takes.
  std::set<uint64_t> used;
  for (const std::string& t : form.Titles) {
    std::string d = t.compare(0, 9, "Signature") == 0 ? t.substr(9) : std::string();
    if (!d.empty() && d.size() < 10 &&
        std::all_of(d.begin(), d.end(), [](char c) { return IsDigit(c); })) {
      used.insert(Number(d));
    }
  }
  f.FieldIndex = 1;
  while (used.count(f.FieldIndex) != 0) {
    ++f.FieldIndex;
  }
  return f;
}

}  // namespace

TPdfFacts ReadPdfFacts(TPdfInput& Input, const std::string& Name, const TPdfSignatureLook& Look,
                       const TPdfVisible* Visible) {
  // An update is written only on top of the structure the file declares (ISO 32000-1 §7.5.6):
  // where the cross-reference data cannot be followed, a viewer reconstructs the file by its own
  // guesses, and an update over a guessed structure leaves a file other readers cannot open.
  const std::string hint = " (`qpdf " + (Name.empty() ? std::string("damaged.pdf") : Name) +
                           " repaired.pdf` rewrites it; sign the repaired file)";
  try {
    TPdfReader reader(Input);
    return FactsFromReader(reader, Input.Size(), Look, Visible);
  } catch (const EPdfUnreadable& e) {
    if (Input.Read(0, 1024).find("%PDF-") == std::string::npos) {
      NotSupported();
    }
    throw EPalvex(std::string(kDamagedPdf) + e.Why() + hint);
  } catch (const EPalvex& e) {
    if (std::string_view(e.what()).substr(0, kDamagedPdf.size()) != kDamagedPdf) {
      throw;
    }
    throw EPalvex(std::string(e.what()) + hint);
  }
}

namespace {

// The revision's objects: the catalog with the form (and with Certifies the /Perms that names the
// certification, ISO 32000-2 §12.8.4), the field and widget N with the appearance Look (or the
// existing field F chose, which gains its value), and the signature dictionary (N+1, or N with
// an existing field) up to /Contents, which starts with SignatureDict (ISO 32000-2 §12.7.2,
// §12.7.5.5, §12.8.1), written with its placeholder and byte range; NewId is the revision's own
// identifier (ISO 32000-1 §14.4).
TPdfRevision WriteFieldRevision(const TPdfFacts& F, const std::string& SignatureDict,
                                const std::string& NewId, size_t ContentsHexDigits,
                                TPdfWidgetAppearance Look = {}, bool Certifies = false) {
  const uint64_t N = F.Objects;
  const bool existing = F.FieldNum != 0;
  // With an existing field only the signature dictionary is new, and it takes the first number.
  const uint64_t sigNum = existing ? N : N + 1;
  const std::string sigRef = std::to_string(sigNum) + " 0 R";
  std::vector<TPdfUpdateObject> objects(2);
  objects[0] = {Number(F.Root), F.RootGen,
                F.CatalogDict + "/AcroForm <<\n/Fields [" + F.Fields +
                    (existing ? std::string() : std::to_string(N) + " 0 R") + "]\n/SigFlags 3\n" +
                    F.AcroFormKeep + ">>\n" +
                    (Certifies ? "/Perms << /DocMDP " + sigRef + " >>\n" : "") + ">>\n"};
  if (existing) {
    objects[1] = {F.FieldNum, F.FieldGen, F.FieldDict + "/V " + sigRef + "\n>>\n"};
  } else {
    // A visible widget is printed and listed among its page's annotations (ISO 32000-1
    // §12.5.3); an invisible one is hidden and locked, with an empty rectangle.
    const bool visible = !Look.Entries.empty();
    if (!visible) {
      Look.Entries = "/Rect [0.0 0.0 0.0 0.0]\n";
    }
    objects[1] = {N, 0,
                  std::string("<<\n/FT /Sig\n/Type /Annot\n/Subtype /Widget\n/F ") +
                      (visible ? "4" : "132") + "\n/T (Signature" + std::to_string(F.FieldIndex) +
                      ")\n/V " + sigRef + "\n/P " + F.Page + " " + std::to_string(F.PageGen) +
                      " R\n" + Look.Entries + ">>\n"};
    // The appearance's objects (a picture may weigh megabytes) come before the signature
    // dictionary, so that what follows the placeholder stays a few kilobytes.
    std::move(Look.Objects.begin(), Look.Objects.end(), std::back_inserter(objects));
  }
  const size_t sig = objects.size();
  objects.push_back({sigNum, 0, SignatureDict});
  TPdfRevision r;
  static_cast<TPdfSignedUpdate&>(r) =
      WriteSignedUpdate(F, std::move(objects), sig, ContentsHexDigits, NewId);
  r.N = N;
  r.FT1 = r.Offsets[0];
  r.FT2 = r.Offsets[1];
  r.FT3 = r.Offsets[sig];
  r.FT4 = r.Offsets[sig + 1];
  return r;
}

}  // namespace

TPdfRevision BuildRevision(const TPdfFacts& F, const std::string& SignerName, std::time_t Now,
                           size_t ContentsHexDigits, const TPdfSignatureLook& Look) {
  const std::string date = PdfDate(Now);
  TPdfWidgetAppearance look;
  if (F.Stamp && F.FieldNum == 0) {
    look = BuildAppearance(*F.Stamp, SignerName, Now, F.Objects, F.Objects + 2);
  }
  std::string texts;
  const std::pair<const char*, const std::string*> entries[] = {
      {"Reason", &Look.Reason}, {"Location", &Look.Location}, {"ContactInfo", &Look.ContactInfo}};
  for (const auto& [key, value] : entries) {
    if (!value->empty()) {
      texts += std::string("/") + key + " " + PdfTextString(*value) + "\n";
    }
  }
  if (Look.Certification != 0) {
    texts +=
        "/Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type "
        "/TransformParams /P " +
        std::to_string(Look.Certification) + " /V /1.2 >> >>]\n";
  }
  // The revision's own identifier: octets 1..16 of the signing time's digest.
  std::string digest = TDigest::Hash(TDigestAlg::SHA256, date.substr(2, 14));
  return WriteFieldRevision(
      F,
      "<<\n/Type /Sig\n/Filter /Adobe.PPKLite\n/SubFilter /ETSI.CAdES.detached\n/Name " +
          PdfTextString(Look.Name.empty() ? SignerName : Look.Name) + "\n/M (" + date + ")\n" +
          texts + "/Contents ",
      UpperHex(std::string_view(digest).substr(1, 16)), ContentsHexDigits, std::move(look),
      Look.Certification != 0);
}

TPdfRevision BuildTimeStampRevision(const TPdfFacts& Facts, const std::string& NewId,
                                    size_t ContentsHexDigits) {
  return WriteFieldRevision(Facts,
                            "<<\n/Type /DocTimeStamp\n/Filter /Adobe.PPKLite\n/SubFilter "
                            "/ETSI.RFC3161\n/Contents ",
                            NewId, ContentsHexDigits);
}

std::string TimeStampRevision(TPdfInput& Input, const TDigest& InputDigest,
                              const std::string& TsaUrl, std::string* Contents) {
  const TPdfFacts facts = ReadPdfFacts(Input, "");
  // The identifier: octets of the digest of everything before the revision.
  TDigest before = InputDigest;
  const std::string id = UpperHex(std::string_view(before.Final()).substr(0, 16));
  // The placeholder is fixed before the token exists; a token that outgrows it (an authority
  // that sends a long chain) is asked for once more with room for it.
  size_t digits = kContentsHexDigits;
  for (int attempt = 0;; ++attempt) {
    const TPdfRevision rev = BuildTimeStampRevision(facts, id, digits);
    TDigest d = InputDigest;
    d.Update(rev.Head);
    d.Update(rev.ByteRange);
    d.Update(rev.Tail);
    const std::string token = TConvert::Base64ToChar(Pkcs7TimeStamp(d.Final(), TsaUrl));
    if (token.size() * 2 <= digits || attempt > 0) {
      const std::string text = ContentsText(token, digits);
      if (Contents != nullptr) {
        *Contents = token + std::string(digits / 2 - token.size(), '\0');
      }
      return rev.Head + text + rev.ByteRange + rev.Tail;
    }
    digits = (token.size() * 2 + 4096 + 1023) / 1024 * 1024;
  }
}

namespace {

// The revision for an input whose octets InputDigest has hashed, and the octets to append: head,
// contents, byte range, tail. The placeholder is fixed before the CMS exists; a CMS that outgrows
// it (a time-stamp authority that sends a long chain) is made once more with room for it.
std::string FinishRevision(const TPdfFacts& F, const TDigest& InputDigest,
                           const std::string& SignerName, std::time_t Now, const TPdfSigner& S,
                           TPdfRevision& Rev) {
  size_t digits = S.ContentsHexDigits;
  for (int attempt = 0;; ++attempt) {
    Rev = BuildRevision(F, SignerName, Now, digits, S.Look);
    TDigest d = InputDigest;
    d.Update(Rev.Head);
    d.Update(Rev.ByteRange);
    d.Update(Rev.Tail);
    std::string cms = S.MakeCms(d.Final());
    if (cms.size() * 2 <= digits || attempt > 0) {
      std::string out;
      out.reserve(Rev.Head.size() + digits + 2 + Rev.ByteRange.size() + Rev.Tail.size());
      out += Rev.Head;
      out += ContentsText(cms, digits);
      out += Rev.ByteRange;
      out += Rev.Tail;
      return out;
    }
    digits = (cms.size() * 2 + 4096 + 1023) / 1024 * 1024;
  }
}

constexpr size_t kChunk = 1 << 20;

void Changed() {
  throw Exception("The input file changed while it was being signed");
}

}  // namespace

std::string SignedRevision(std::string_view Input, const std::string& SignerName, std::time_t Now,
                           const TPdfSigner& Signer, TPdfRevision* Rev) {
  TPdfMemoryInput in(Input);
  TPdfFacts facts = ReadPdfFacts(in, "", Signer.Look, Signer.Visible.get());
  TDigest d(Signer.Hash);
  d.Update(Input);
  TPdfRevision r;
  std::string out = FinishRevision(facts, d, SignerName, Now, Signer, r);
  if (Rev != nullptr) {
    *Rev = std::move(r);
  }
  return out;
}

std::string ReadPdfFile(const std::string& Path) {
  std::string data;
  if (!kelm::ReadWholeFile(Path, data)) {
    // A path that names something (a directory, a file that fails mid-read) was opened; only a
    // missing or forbidden one was not.
    std::error_code ec;
    throw Exception((std::filesystem::exists(Path, ec) && access(Path.c_str(), R_OK) == 0
                         ? "Cannot read file "
                         : "Cannot open file ") +
                    Path);
  }
  return data;
}

void SignPdfFile(const std::string& InPath, const std::string& OutPath,
                 const std::string& SignerName, std::time_t Now, const TPdfSigner& Signer,
                 TPdfRevision* Rev) {
  const pdf::TReadOnlyFile in(InPath);
  struct stat before {};
  if (in.Fd < 0 || fstat(in.Fd, &before) != 0) {
    throw Exception("Cannot open file " + InPath);
  }
  if (!S_ISREG(before.st_mode)) {
    // A pipe or a device: read once into memory.
    std::string input = ReadPdfFile(InPath);
    std::string appended = SignedRevision(input, SignerName, Now, Signer, Rev);
    TAtomicFile out(OutPath);
    out.Write(input);
    out.Write(appended);
    out.Commit();
    return;
  }
  const uint64_t size = static_cast<uint64_t>(before.st_size);
  TPdfFileInput input(in.Fd, size, InPath);
  TPdfFacts facts = ReadPdfFacts(input, InPath, Signer.Look, Signer.Visible.get());

  // One pass over the input: each chunk is hashed from a buffer while the kernel copies the same
  // octets into the output (copy_file_range), so the file is never held.
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(in.Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  TAtomicFile out(OutPath);
  TDigest d(Signer.Hash);
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (uint64_t off = 0; off < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
    ssize_t n = pread(in.Fd, buf.get(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw Exception("Cannot read file " + InPath);
    }
    if (n == 0) {
      Changed();
    }
    d.Update(buf.get(), static_cast<size_t>(n));
    out.CopyFrom(in.Fd, off, static_cast<uint64_t>(n));
    off += static_cast<uint64_t>(n);
    if (Signer.Progress) {
      Signer.Progress(static_cast<int32_t>(10 + 50 * off / size));
    }
  }
  TPdfRevision r;
  std::string appended = FinishRevision(facts, d, SignerName, Now, Signer, r);
  out.Write(appended);
  struct stat after {};
  if (fstat(in.Fd, &after) != 0 || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    Changed();
  }
  out.Commit();
  if (Rev != nullptr) {
    *Rev = std::move(r);
  }
}

void SignPdfStream(std::istream& In, std::ostream& Out, const std::string& SignerName,
                   std::time_t Now, const TPdfSigner& Signer, TPdfRevision* Rev) {
  TPdfStreamInput input(In);
  TPdfFacts facts = ReadPdfFacts(input, "", Signer.Look, Signer.Visible.get());
  // Two passes, so that Out receives nothing unless the signature was made: the first hashes, the
  // second copies and hashes again to see that the input did not change meanwhile.
  const uint64_t size = input.Size();
  auto pass = [&](TDigest& D, bool Copy) {
    for (uint64_t off = 0; off < size;) {
      std::string chunk = input.Read(off, kChunk);
      if (chunk.empty()) {
        Changed();
      }
      D.Update(chunk);
      if (Copy) {
        Out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
      off += chunk.size();
    }
    TDigest copy = D;
    return copy.Final();
  };
  TDigest d(Signer.Hash);
  std::string digest = pass(d, false);
  TPdfRevision r;
  std::string appended = FinishRevision(facts, d, SignerName, Now, Signer, r);
  TDigest again(Signer.Hash);
  if (pass(again, true) != digest) {
    Changed();
  }
  Out.write(appended.data(), static_cast<std::streamsize>(appended.size()));
  if (!Out) {
    throw Exception("Cannot write the output stream");
  }
  if (Rev != nullptr) {
    *Rev = std::move(r);
  }
}

}  // namespace kelm::pdf

namespace kelm {

TPAdES::TPAdES() = default;
TPAdES::TPAdES(const std::string& KeyFilePath, const std::string& CertPath)
    : TAdES(KeyFilePath, CertPath) {}
TPAdES::~TPAdES() = default;

namespace {

// What a visible signature shows, with its picture and font read (and refused) before the input.
std::shared_ptr<const pdf::TPdfVisible> VisibleOf(const TPdfSignatureLook& L) {
  if (L.Page == 0) {
    return nullptr;
  }
  auto v = std::make_shared<pdf::TPdfVisible>();
  v->Page = L.Page;
  v->X = L.X;
  v->Y = L.Y;
  v->Width = L.Width;
  v->Height = L.Height;
  v->Name = L.Name;
  v->Reason = L.Reason;
  v->Location = L.Location;
  if (!L.ImagePath.empty()) {
    v->Image = std::make_shared<pdf::TPdfImage>(pdf::LoadPdfImage(L.ImagePath));
  }
  if (!L.FontPath.empty()) {
    v->Font = pdf::TPdfFont::Load(L.FontPath);
  }
  return v;
}

}  // namespace

template <class Body>
void TPAdES::WithCmsSigner(Body&& B) {
  // The CMS signer borrows this signer's certificate object and hands it back, also when it
  // fails. It is prepared first: its checks (and a token's certificate) come before the input is
  // read, and its digest is the one the input is hashed with.
  if (!PKCS11Param().isToken) {
    RequireSoftwareKey();
  }
  TCAdES cms(std::move(FCert), true);
  // The token's session goes with the certificate, so that a run of files logs in once.
  struct TGiveBack {
    TCAdES& Cms;
    TPAdES& Owner;
    std::unique_ptr<TX509Certificate>& Cert;
    ~TGiveBack() {
      Cert = Cms.ReleaseCertificate();
      Cms.MoveTokenSessionTo(Owner);
    }
  } giveBack{cms, *this, FCert};
  if (PKCS11Param().isToken) {
    cms.SetPKCS11Param(PKCS11Param());
    MoveTokenSessionTo(cms);
  }
  cms.SetTsaUrl(FTsaUrl);
  cms.SetSignatureDigest(SignatureDigest());
  cms.SetChain(FChain);
  pdf::TPdfSigner s;
  s.Hash = cms.PrepareDetached();
  SetProgress(10);
  s.ContentsHexDigits =
      FTsaUrl.empty() ? pdf::kContentsHexDigits : pdf::kContentsHexDigitsTimeStamped;
  // The placeholder is sized for the signer's certificate; its issuers come on top.
  for (const std::string& der : cms.SigningChain()) {
    s.ContentsHexDigits += 2 * der.size();
  }
  s.MakeCms = [this, &cms](const std::string& Digest) {
    SetProgress(70);
    std::string der = cms.SignDigest(Digest);
    SetProgress(90);
    return der;
  };
  s.Progress = [this](int32_t P) { SetProgress(P); };
  s.Look = FLook;
  s.Visible = VisibleOf(FLook);
  B(s, cms.Certificate().SubjectCommonName(), cms);
}

namespace {

// The B-LT update of Pdf, whose last revision carries the signature just made: the validation data
// of the signer's path and of its time-stamp authority's, under the signature's /VRI key (the
// SHA-1 of its /Contents octets, padding included, ETSI EN 319 142-1 §5.4.2).
std::string LongTermRevision(std::string_view Pdf, TCAdES& Cms) {
  const std::vector<pdf::TPdfSignature> signatures = pdf::FindSignatures(Pdf);
  const pdf::TPdfSignature* own = nullptr;
  for (const pdf::TPdfSignature& s : signatures) {
    if (s.CoversWholeFile) {
      own = &s;
    }
  }
  if (own == nullptr) {
    throw EPalvex("No signature in the PDF file");
  }
  const cms::TSignedData signedData = cms::ReadSignedData(own->Cms, TVerifyScope::vsExtended);
  std::string token;
  if (!signedData.Signers.empty()) {
    const std::vector<std::string_view> tokens =
        cms::SignatureTimeStampTokens(signedData.Signers[0]);
    if (!tokens.empty()) {
      token = std::string(tokens[0]);
    }
  }
  const std::string signer = Cms.CertificateBytes();
  TValidationValues data = GatherLongTermData(signer, Cms.SigningChain(), token).All();
  // The signer's own certificate too: a verifier that reads only the store finds the whole path.
  pdf::TPdfValidationData v;
  v.Certificates.push_back(signer);
  v.Certificates.insert(v.Certificates.end(), data.Certificates.begin(), data.Certificates.end());
  v.OcspResponses = std::move(data.OcspResponses);
  v.Crls = std::move(data.Crls);
  return pdf::DssUpdate(Pdf, UpperHex(TDigest::Hash(TDigestAlg::SHA1, own->Cms)), v);
}

// The signed file at B-LT, in memory: the signature's revision, then the store's; at B-LTA
// (ETSI EN 319 142-1 §5.4.3, §6.5) a document time-stamp over all of it follows.
std::string SignLongTerm(const std::string& Input, const std::string& Name,
                         const pdf::TPdfSigner& S, TCAdES& Cms, pdf::TPdfRevision& Rev,
                         const std::string& ArchiveTsaUrl) {
  std::string out = Input + pdf::SignedRevision(Input, Name, std::time(nullptr), S, &Rev);
  out += LongTermRevision(out, Cms);
  if (ArchiveTsaUrl.empty()) {
    return out;
  }
  pdf::TPdfMemoryInput in(out);
  TDigest d(pdf::kTimeStampDigest);
  d.Update(out);
  return out + pdf::TimeStampRevision(in, d, ArchiveTsaUrl);
}

}  // namespace

void TPAdES::GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath) {
  if (GetFileMIMEType(FilePath) != "application/pdf") {
    throw EPalvex("The file to sign must be a PDF file");
  }
  if (FilePath == OutputFilePath || SameFile(FilePath, OutputFilePath)) {
    throw EPalvex("Please provide an output file different from the input file");
  }
  SetProgress(0);
  pdf::TPdfRevision rev;
  WithCmsSigner([&](const pdf::TPdfSigner& S, const std::string& Name, TCAdES& Cms) {
    if (!FLongTerm) {
      pdf::SignPdfFile(FilePath, OutputFilePath, Name, std::time(nullptr), S, &rev);
      return;
    }
    std::string whole = SignLongTerm(pdf::ReadPdfFile(FilePath), Name, S, Cms, rev,
                                     FArchive ? FTsaUrl : std::string());
    TAtomicFile out(OutputFilePath);
    out.Write(whole);
    out.Commit();
  });
  FRevision = std::move(rev);
  SetProgress(100);
}

void TPAdES::GenerateSignature(std::istream& InStream, std::ostream& OutStream) {
  SetProgress(0);
  pdf::TPdfRevision rev;
  WithCmsSigner([&](const pdf::TPdfSigner& S, const std::string& Name, TCAdES& Cms) {
    if (!FLongTerm) {
      pdf::SignPdfStream(InStream, OutStream, Name, std::time(nullptr), S, &rev);
      return;
    }
    std::string input(std::istreambuf_iterator<char>(InStream), {});
    std::string whole = SignLongTerm(input, Name, S, Cms, rev, FArchive ? FTsaUrl : std::string());
    OutStream.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    if (!OutStream) {
      throw Exception("Cannot write the output stream");
    }
  });
  FRevision = std::move(rev);
  SetProgress(100);
}

namespace {

// A document time-stamp (ISO 32000-2 §12.8.5): the /Contents is the authority's RFC 3161 token,
// whose message imprint is over the byte range. It is reported as a signature of the authority.
TSignatureReport DocumentTimeStampReport(const std::string& Token,
                                         const cms::TContentDigest& Content) {
  TSignatureReport r;
  r.DocumentTimeStamp = true;
  r.Form = "PAdES document time-stamp";
  TTimeStampReport t = cms::VerifyTimeStampToken(Token, Content);
  r.Subject = t.Authority;
  r.SigningTime = t.GenTime;
  r.SignerCertificate = t.AuthorityCertificate;
  r.Certificates = t.Certificates;
  if (!t.Valid) {
    r.Code = cms::kInvalidSignature;
    r.ErrorDetails = t.Reason;
  }
  r.TimeStamps.push_back(std::move(t));
  return r;
}

// The digest of each signature's two signed parts. The first parts all start at the file's start,
// so one digest runs over the file once and each signature takes a copy of it where its first
// part ends, adding only its own second part (which holds its revision's tail): a file with n
// signatures is hashed once, not n times.
std::vector<std::string> RangeDigests(std::string_view Pdf,
                                      const std::vector<pdf::TPdfSignature>& Signatures,
                                      TDigestAlg Alg) {
  std::vector<size_t> order(Signatures.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return Signatures[x].ByteRange[1] < Signatures[y].ByteRange[1];
  });
  std::vector<std::string> out(Signatures.size());
  TDigest running(Alg);
  uint64_t done = 0;
  for (size_t i : order) {
    const pdf::TPdfSignature& sig = Signatures[i];
    std::string_view first = sig.First(Pdf);
    running.Update(first.substr(done));
    done = first.size();
    TDigest d = running;
    d.Update(sig.Second(Pdf));
    out[i] = d.Final();
  }
  return out;
}

// What the document's fields say of each signature (its field, texts and certification), found
// by its byte range; and the certification's permissions (0 when it has none).
int DescribeSignatures(std::string_view Pdf, std::vector<TSignatureReport>& Reports) {
  pdf::TPdfMemoryInput input(Pdf);
  pdf::TPdfReader reader(input);
  const pdf::TPdfCatalog catalog = pdf::ReadCatalog(reader);
  for (const pdf::TPdfFormField& f : pdf::ReadFormFields(reader, catalog)) {
    if (!f.Signed || f.Value.Num == 0) {
      continue;
    }
    const pdf::TPdfObject sig = reader.Object(f.Value.Num);
    const pdf::TPdfObject* range = sig.Get("ByteRange");
    if (range == nullptr || range->Items.size() != 4) {
      continue;
    }
    auto text = [&](const char* Key) {
      const pdf::TPdfObject* v = sig.Get(Key);
      return v != nullptr && v->Is(pdf::TPdfKind::string) ? pdf::TextStringUtf8(v->Text)
                                                          : std::string();
    };
    for (TSignatureReport& r : Reports) {
      bool same = true;
      for (size_t i = 0; i < 4; ++i) {
        same = same && range->Items[i].Is(pdf::TPdfKind::integer) &&
               static_cast<uint64_t>(range->Items[i].Int) == r.ByteRange[i];
      }
      if (same) {
        r.FieldName = f.Name;
        r.Reason = text("Reason");
        r.Location = text("Location");
        r.ContactInfo = text("ContactInfo");
        r.Certification = pdf::DocMdpPermissions(reader, sig);
      }
    }
  }
  return pdf::CertificationOf(reader, catalog.Dict);
}

// Each report's revision, and what the later revisions change (ISO 32000-1 §12.8.2.2): a file
// whose revisions cannot be read fails every signature that does not reach its end. In a
// certified document the certification's permissions decide what later revisions may change.
void CompareRevisions(std::string_view Pdf, std::vector<TSignatureReport>& Reports) {
  std::unique_ptr<pdf::TPdfRevisions> revisions;
  std::string unreadable;
  int certified = 0;
  try {
    revisions = std::make_unique<pdf::TPdfRevisions>(Pdf);
    certified = DescribeSignatures(Pdf, Reports);
  } catch (const EPalvex& e) {
    if (!revisions) {
      unreadable = e.what();
    }
  }
  const std::vector<pdf::TPdfDiffRule>& rules = pdf::CertificationRules(certified);
  for (TSignatureReport& r : Reports) {
    const uint64_t end = r.ByteRange[2] + r.ByteRange[3];
    if (!revisions) {
      if (!r.CoversWholeFile) {
        r.ChangedAfterSigning = "the revisions after it cannot be read: " + unreadable;
      }
      continue;
    }
    try {
      pdf::TPdfCoverage cov = revisions->After(end, rules);
      r.Revision = cov.Revision;
      r.Revisions = cov.Revisions;
      r.ChangedAfterSigning = cov.Changes;
      r.PermittedAfterSigning = cov.Permitted;
    } catch (const EPalvex& e) {
      r.ChangedAfterSigning = std::string("the revisions after it cannot be read: ") + e.what();
    }
  }
}

// The earliest expiry of Cert and of its issuers among Pool, found by name; the path ends at a
// self-signed certificate or where no issuer is found.
std::optional<std::time_t> PathExpiry(const std::string& Cert,
                                      const std::vector<std::string>& Pool) {
  std::optional<std::time_t> until;
  std::string current = Cert;
  for (int depth = 0; depth < 16 && !current.empty(); ++depth) {
    TCertInfo info;
    try {
      info = ReadCertInfo(current);
    } catch (const Exception&) {
      break;
    }
    if (!until || info.NotAfter < *until) {
      until = info.NotAfter;
    }
    if (info.Issuer == info.Subject) {
      break;
    }
    std::string next;
    for (const std::string& der : Pool) {
      try {
        if (der != current && ReadCertInfo(der).Subject == info.Issuer) {
          next = der;
          break;
        }
      } catch (const Exception&) {
      }
    }
    current = std::move(next);
  }
  return until;
}

// The store as it stood before Stamp's revision: the revisions before it end at the last "%%EOF"
// (ISO 32000-1 §7.5.5) before its signed octets' gap. Nothing when it cannot be read.
std::vector<std::string> VriKeysBefore(std::string_view Pdf, const pdf::TPdfSignature& Stamp) {
  const size_t eof = Pdf.substr(0, Stamp.ByteRange[1]).rfind("%%EOF");
  if (eof == std::string_view::npos) {
    return {};
  }
  size_t end = eof + 5;
  while (end < Pdf.size() && (Pdf[end] == '\r' || Pdf[end] == '\n')) {
    ++end;
  }
  try {
    pdf::TPdfMemoryInput in(Pdf.substr(0, end));
    pdf::TPdfReader reader(in);
    return pdf::ReadVriKeys(reader);
  } catch (const Exception&) {
    return {};
  }
}

// The baseline level of each signature (ETSI EN 319 142-1 §6): a valid document time-stamp after
// a signature without a time-stamp of its own is its time (B-T); the store's /VRI entry for it
// makes B-LT; a valid document time-stamp over a store that already held that entry makes B-LTA,
// protected until the last time-stamp's certificate path expires. SignatureOf: each report's
// signature.
void BaselineLevels(std::string_view Pdf, const std::vector<pdf::TPdfSignature>& Signatures,
                    const std::vector<size_t>& SignatureOf,
                    const std::vector<std::string>& StoreKeys,
                    std::vector<TSignatureReport>& Reports) {
  auto end = [&](size_t S) { return Signatures[S].ByteRange[2] + Signatures[S].ByteRange[3]; };
  std::vector<size_t> stamps;  // reports of valid document time-stamps
  for (size_t r = 0; r < Reports.size(); ++r) {
    if (Reports[r].DocumentTimeStamp && Reports[r].Code == cms::kValid &&
        !Reports[r].TimeStamps.empty()) {
      stamps.push_back(r);
    }
  }
  const size_t last =
      stamps.empty() ? 0 : *std::max_element(stamps.begin(), stamps.end(), [&](size_t A, size_t B) {
        return end(SignatureOf[A]) < end(SignatureOf[B]);
      });
  std::map<size_t, std::vector<std::string>> before;  // per stamp report
  for (size_t r = 0; r < Reports.size(); ++r) {
    TSignatureReport& rep = Reports[r];
    const size_t s = SignatureOf[r];
    if (rep.DocumentTimeStamp || rep.Code != cms::kValid) {
      continue;
    }
    if (rep.TimeStamps.empty()) {
      for (size_t t : stamps) {
        if (end(SignatureOf[t]) >= end(s)) {
          rep.TimeStamps.push_back(Reports[t].TimeStamps.front());
          if (rep.Form == "PAdES B-B") {
            rep.Form = "PAdES B-T";
          }
          break;
        }
      }
    }
    const std::string key = UpperHex(TDigest::Hash(TDigestAlg::SHA1, Signatures[s].Cms));
    auto holds = [&key](const std::vector<std::string>& Keys) {
      return std::find(Keys.begin(), Keys.end(), key) != Keys.end();
    };
    // The reading loop may have named the level B-LT already from the same store.
    if ((rep.Form != "PAdES B-T" && rep.Form != "PAdES B-LT") || !holds(StoreKeys)) {
      continue;
    }
    rep.Form = "PAdES B-LT";
    for (size_t t : stamps) {
      if (end(SignatureOf[t]) <= end(s)) {
        continue;
      }
      auto it = before.find(t);
      if (it == before.end()) {
        it = before.emplace(t, VriKeysBefore(Pdf, Signatures[SignatureOf[t]])).first;
      }
      if (holds(it->second)) {
        rep.Form = "PAdES B-LTA";
        rep.ProtectedUntil =
            PathExpiry(Reports[last].SignerCertificate, Reports[last].Certificates);
        break;
      }
    }
  }
}

}  // namespace

int32_t TPAdES::VerifySignature(const std::string& FilePath) {
  SetProgress(0);
  // The component knows a PDF by its name; the extended scope was given one by its content.
  if (VerifyScope() == TVerifyScope::vsComponent &&
      GetFileMIMEType(FilePath) != "application/pdf") {
    throw EPalvex("The signed file must be a PDF file");
  }
  if (!std::filesystem::exists(FilePath)) {
    throw EPalvex(FilePath + " does not exist!");
  }
  // A regular file is mapped (its pages come from the page cache, never copied); anything else
  // is read into memory.
  std::string file;
  std::string_view pdfBytes;
  const pdf::TReadOnlyFile fd(FilePath);
  struct stat st {};
  std::unique_ptr<pdf::TPdfFileInput> mapped;
  if (fd.Fd >= 0 && fstat(fd.Fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    mapped =
        std::make_unique<pdf::TPdfFileInput>(fd.Fd, static_cast<uint64_t>(st.st_size), FilePath);
    pdfBytes = mapped->Whole();
  } else {
    file = pdf::ReadPdfFile(FilePath);
    pdfBytes = file;
  }
  SetProgress(20);
  const bool component = VerifyScope() == TVerifyScope::vsComponent;
  std::vector<pdf::TPdfSignature> signatures;
  if (component) {
    signatures.push_back(pdf::FirstSignature(pdfBytes));
  } else {
    signatures = pdf::FindSignatures(pdfBytes);
  }
  // The document security store serves every signature (ETSI EN 319 142-1 §5.4.2): its data join
  // what each signature carries. A store that cannot be read adds nothing.
  pdf::TPdfValidationData store;
  if (!component) {
    try {
      pdf::TPdfMemoryInput input(pdfBytes);
      pdf::TPdfReader reader(input);
      store = pdf::ReadDss(reader);
    } catch (const Exception&) {
    }
  }
  SetProgress(40);
  FReports.clear();
  FErrorDetails.clear();
  int32_t result = cms::kValid;
  // The digests of every signature's range with one algorithm, made on first demand in one pass.
  std::map<TDigestAlg, std::vector<std::string>> digests;
  std::vector<size_t> signatureOf;
  for (size_t i = 0; i < signatures.size(); ++i) {
    const pdf::TPdfSignature& sig = signatures[i];
    cms::TContentDigest content = [&, i](TDigestAlg Alg) {
      auto it = digests.find(Alg);
      if (it == digests.end()) {
        it = digests.emplace(Alg, RangeDigests(pdfBytes, signatures, Alg)).first;
      }
      return it->second[i];
    };
    std::vector<TSignatureReport> reports;
    if (!component && sig.DocumentTimeStamp) {
      reports.push_back(DocumentTimeStampReport(sig.Cms, content));
    } else {
      try {
        TCms cms;
        cms.SetVerifyScope(VerifyScope());
        cms.DecodeOctets(sig.Cms);
        SetProgress(60);
        TCAdES checker(true);
        checker.SetPackaging(TPackaging::detached);
        checker.SetVerifyScope(VerifyScope());
        checker.VerifyDecoded(cms, content);
        reports = checker.Reports();
      } catch (const Exception& e) {
        if (component) {
          throw;
        }
        TSignatureReport r;
        r.Failure = e.what();
        r.Code = cms::kInvalidSignature;
        r.ErrorDetails = e.what();
        reports.push_back(std::move(r));
      }
    }
    for (TSignatureReport& r : reports) {
      r.Certificates.insert(r.Certificates.end(), store.Certificates.begin(),
                            store.Certificates.end());
      r.OcspResponses.insert(r.OcspResponses.end(), store.OcspResponses.begin(),
                             store.OcspResponses.end());
      r.Crls.insert(r.Crls.end(), store.Crls.begin(), store.Crls.end());
      // A time-stamped signature the store names validation data for is at B-LT (ETSI EN 319
      // 142-1 §5.5: the /VRI entry under the SHA-1 of its /Contents).
      if (r.Form == "PAdES B-T" &&
          std::find(store.VriKeys.begin(), store.VriKeys.end(),
                    UpperHex(TDigest::Hash(TDigestAlg::SHA1, sig.Cms))) != store.VriKeys.end()) {
        r.Form = "PAdES B-LT";
      }
      r.HasByteRange = true;
      r.ByteRange = sig.ByteRange;
      r.CoversWholeFile = sig.CoversWholeFile;
      if (!r.SigningTime) {
        r.SigningTime = sig.SigningTime;
      }
      if (r.Code != cms::kValid && result == cms::kValid) {
        result = r.Code;
        FErrorDetails = r.ErrorDetails;
      }
      FReports.push_back(std::move(r));
      signatureOf.push_back(i);
    }
  }
  SetProgress(90);
  if (!component) {
    CompareRevisions(pdfBytes, FReports);
    BaselineLevels(pdfBytes, signatures, signatureOf, store.VriKeys, FReports);
  }
  SetProgress(100);
  return result;
}

std::string TPAdES::VerifyError(int32_t Err) {
  return TCAdES::VerifyError(Err);
}

}  // namespace kelm
