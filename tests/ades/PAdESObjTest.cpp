// PDF signer: the incremental update over PDFs written at test time by real producers
// (ghostscript, qpdf, cairo, ReportLab, poppler's signer), checked with pdfsig, qpdf --check and
// pdftoppm; the revision's text; the DER of /Contents; time-stamps; the file form.
#include "ades/PAdESObj.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "ades/XAdESTestKit.h"
#include "cms/CmsCore.h"
#include "cms/CmsTestKit.h"
#include "core/errorlist.h"
#include "pdf/PdfTestKit.h"
#include "support/VectorFile.h"
#include "x509/X509Obj.h"

namespace kelm {
namespace {
using pdf::TXrefForm;
using test::Pki;
using test::Run;

// Producers' PDFs made once per run, in the order of pades.vec [Producers].
struct TProducer {
  // Name is the file the Make command writes in Dir.
  std::string Name;
  // Form is the cross-reference form Facts must report for every revision.
  TXrefForm Form;
  // Signatures counts how many times the file is signed in a row. It is 2 when the vector case has
  // no Signatures key.
  int Signatures;
};

// Each Producers case in pades.vec runs its Make command inside Dir, after its placeholders are
// replaced. The resulting file name and expectations are kept in List, in the file's order.
struct TPdfs {
  test::TTempDir Dir;
  std::vector<TProducer> List;
  std::string Path(const std::string& Name) const { return Dir.File(Name); }
  TPdfs() {
    // one.ps is a single page of text for the Make commands to convert.
    test::WriteFileBytes(Dir.File("one.ps"),
                         "%!PS\n/Helvetica findfont 24 scalefont setfont\n72 700 moveto (Kelm one "
                         "page) show\nshowpage\n");
    // many.ps loops from 1 to 25 and shows one page per number, which gives 25 pages.
    test::WriteFileBytes(Dir.File("many.ps"),
                         "%!PS\n/Helvetica findfont 24 scalefont setfont\n1 1 25 { 72 700 moveto "
                         "(Page ) show 3 string cvs show showpage } for\n");
    // The other signer's key for pdfsig, as a PKCS#12 file.
    Run("openssl pkcs12 -export -in '" + Pki().Path("rsa3072-sha384.pem") + "' -inkey '" +
        Pki().Path("rsa3072-sha384.key") + "' -name other -passout pass:other -out '" +
        Dir.File("other.p12") + "' 2>&1");
    // Without KELM_SOURCE_DIR, $INTEROP resolves against the current directory.
    const char* src = std::getenv("KELM_SOURCE_DIR");
    std::map<std::string, std::string> vars = {
        {"$GS", "gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite"},
        {"$INTEROP", std::string(src ? src : ".") + "/tests/interop"},
        {"$PY", "/usr/bin/python3"}};
    test::TVectorFile("ades/pades.vec").ForEach([&](const test::TVectorCase& c) {
      if (c.Section() != "Producers") {
        // The Golden section's fields are read without being used here. RevisionsAsWrittenOnce is
        // the test that checks them.
        c.Text("Input"), c.Text("Revision");
        return;
      }
      // Any Form other than "stream" is taken as a classic table.
      TProducer p{c.Text("Name"), c.Text("Form") == "stream" ? TXrefForm::stream : TXrefForm::table,
                  c.Has("Signatures") ? static_cast<int>(c.Int("Signatures")) : 2};
      std::string cmd = c.Text("Make");
      // $OUT is set again for each case to the file name that case writes.
      vars["$OUT"] = p.Name;
      // Every occurrence of each placeholder is replaced; the search restarts from the beginning
      // after each replacement.
      for (const auto& [k, v] : vars) {
        for (size_t at; (at = cmd.find(k)) != std::string::npos;) {
          cmd.replace(at, k.size(), v);
        }
      }
      // Running inside Dir makes a relative $OUT land in Dir. The command's output is kept only
      // for the failure message.
      std::string out = Run("cd '" + Dir.Path() + "' && " + cmd + " 2>&1");
      // A producer whose file is missing is reported here but still added to List.
      EXPECT_TRUE(std::filesystem::exists(Dir.File(p.Name))) << p.Name << ": " << out;
      List.push_back(p);
    });
  }
};

// The function-local static builds every producer PDF on first use and shares them across tests.
const TPdfs& Pdfs() {
  static TPdfs pdfs;
  return pdfs;
}

// A signer over the rsa2048 test certificate, signing with OpenSSL.
pdf::TPdfSigner CmsSigner(std::string* CommonName = nullptr) {
  // The certificate is decoded once, from raw DER, without checking its signature, and then reused
  // by every signer.
  static TX509Certificate* cert = [] {
    auto* c = new TX509Certificate();
    c->SetCheckSignature(false);
    c->SetInputFormat(TConvertType::raw);
    c->SetCrtRaw(test::ReadFileBytes(Pki().Path("rsa2048-sha256.der")));
    c->Decode();
    return c;
  }();
  if (CommonName != nullptr) {
    *CommonName = cert->SubjectCommonName();
  }
  pdf::TPdfSigner signer;
  // MakeCms gets the digest of the byte ranges. It builds PAdES signed data whose signature comes
  // from `openssl` with the test key, and returns the encoding's Prefix and Suffix joined
  // together.
  signer.MakeCms = [](const std::string& Digest) {
    TCmsSigner s;
    s.CertDer = cert->CrtRaw();
    s.IssuerNameDer = cert->IssuerNameDer();
    // The hex serial number is decoded to the bytes of its magnitude.
    s.SerialMagnitude = test::HexDecode(cert->serialNumber());
    s.SignatureAlgorithm = cms::SignatureAlgorithmId(TSignAlgo::sa_sha256rsa, s.Hash, 0);
    s.ForPAdES = true;
    std::string key = Pki().Path("rsa2048-sha256.key");
    s.Sign = [key](const std::string& m) {
      return test::OpenSslSign(key, TDigestAlg::SHA256, false, 0, m);
    };
    auto parts = cms::BuildSignedData(s, Digest, false, 0);
    return parts.Prefix + parts.Suffix;
  };
  return signer;
}

std::string SignBytes(const std::string& Input, pdf::TPdfRevision* Rev = nullptr) {
  std::string cn;
  auto signer = CmsSigner(&cn);
  // The result is the whole signed file: the input unchanged, followed by the appended revision,
  // signed in the certificate's common name at the current time.
  return Input + pdf::SignedRevision(Input, cn, std::time(nullptr), signer, Rev);
}

pdf::TPdfFacts Facts(const std::string& Pdf) {
  pdf::TPdfMemoryInput in(Pdf);
  return pdf::ReadPdfFacts(in, "");
}

struct TCheck {
  // Valid, Total and Signatures count pdfsig's phrases. QpdfOk and Renders record the other two
  // tools' results, and Log gathers their output for failure messages.
  int Valid = 0, Total = 0, Signatures = 0;
  bool QpdfOk = false, Renders = false;
  std::string Log;
};

// pdfsig, `qpdf --check` and pdftoppm each run on a temporary copy of Pdf, and their outcomes are
// tallied.
TCheck CheckPdf(const std::string& Pdf) {
  test::TTempDir d;
  std::string f = d.File("x.pdf");
  test::WriteFileBytes(f, Pdf);
  TCheck c;
  c.Log = Run("pdfsig '" + f + "' 2>&1");
  // Each match moves the search one byte past its start, so every occurrence counts once.
  for (size_t p = 0; (p = c.Log.find("Signature is Valid", p)) != std::string::npos; ++p) {
    ++c.Valid;
  }
  for (size_t p = 0; (p = c.Log.find("Total document signed", p)) != std::string::npos; ++p) {
    ++c.Total;
  }
  for (size_t p = 0; (p = c.Log.find("Signature #", p)) != std::string::npos; ++p) {
    ++c.Signatures;
  }
  int st = 0;
  std::string q = Run("qpdf --check '" + f + "' 2>&1", &st);
  // qpdf must exit with 0 and also print its success line.
  c.QpdfOk = st == 0 && q.find("No syntax or stream encoding errors") != std::string::npos;
  c.Log += q;
  // pdftoppm pads the page number in the file name to the width of the page count, so three names
  // are accepted.
  Run("pdftoppm -r 10 -f 1 -l 1 -png '" + f + "' '" + d.File("page") + "' 2>&1", &st);
  c.Renders = st == 0 && (std::filesystem::exists(d.File("page-1.png")) ||
                          std::filesystem::exists(d.File("page-01.png")) ||
                          std::filesystem::exists(d.File("page-001.png")));
  return c;
}

// One signature in the file, valid and covering all of it, and a file qpdf accepts.
void ExpectOneValidSignature(const std::string& Pdf) {
  TCheck c = CheckPdf(Pdf);
  EXPECT_EQ(c.Signatures, 1) << c.Log;
  EXPECT_EQ(c.Valid, 1) << c.Log;
  EXPECT_EQ(c.Total, 1) << c.Log;
  EXPECT_TRUE(c.QpdfOk) << c.Log;
}

// The result is false for an offset past the end. It is also false when fewer bytes than What
// remain, because compare then sees different lengths.
bool At(const std::string& Pdf, uint64_t Offset, const std::string& What) {
  return Offset < Pdf.size() && Pdf.compare(Offset, What.size(), What) == 0;
}

TEST(PAdESObj, ProducersPdfsSignValidAndReSign) {
  // The file list is expected to hold at least 15 producers.
  ASSERT_GE(Pdfs().List.size(), 15u);
  for (const TProducer& p : Pdfs().List) {
    SCOPED_TRACE(p.Name);
    std::string input = test::ReadFileBytes(Pdfs().Path(p.Name));
    ASSERT_FALSE(input.empty());
    // pdfsig-signed.pdf arrives with one signature already, so the expected counts start from 1
    // for that file.
    const int before = p.Name == "pdfsig-signed.pdf" ? 1 : 0;
    std::string signedPdf = input;
    // Each round signs the previous round's output, so signature n is added on top of n-1 earlier
    // ones.
    for (int n = 1; n <= p.Signatures; ++n) {
      SCOPED_TRACE(n);
      pdf::TPdfFacts facts = Facts(signedPdf);
      EXPECT_EQ(facts.Form, p.Form);
      pdf::TPdfRevision rev;
      std::string next = SignBytes(signedPdf, &rev);
      EXPECT_EQ(next.compare(0, signedPdf.size(), signedPdf), 0);  // the input is a prefix
      TCheck c = CheckPdf(next);
      EXPECT_EQ(c.Signatures, before + n) << c.Log;
      EXPECT_EQ(c.Valid, before + n) << c.Log;  // every earlier signature stays valid
      // Only the newest signature covers the whole file, so Total stays at 1.
      EXPECT_EQ(c.Total, 1) << c.Log;
      EXPECT_TRUE(c.QpdfOk) << c.Log;
      EXPECT_TRUE(c.Renders);

      // Every offset written points at its object, counted from the input's origin; startxref
      // names the section of the input's form; /Prev the input's last section.
      const uint64_t o = facts.Origin;
      // FT1 must point at the rewritten catalog with its own generation. FT2, FT3 and FT4 must
      // point at the new objects N, N+1 and N+2.
      EXPECT_TRUE(
          At(next, o + rev.FT1, facts.Root + " " + std::to_string(facts.RootGen) + " obj\n"));
      EXPECT_TRUE(At(next, o + rev.FT2, std::to_string(rev.N) + " 0 obj\n"));
      EXPECT_TRUE(At(next, o + rev.FT3, std::to_string(rev.N + 1) + " 0 obj\n"));
      EXPECT_TRUE(At(next, o + rev.FT4, std::to_string(rev.N + 2) + " 0 obj\n"));
      // The number after the last "startxref\n", which is 10 characters long, is the new section's
      // offset.
      size_t sx = next.rfind("startxref\n");
      uint64_t start = std::stoull(next.substr(sx + 10));
      // A table input gets a new xref table. A stream input gets object N+2, the new
      // cross-reference stream.
      EXPECT_TRUE(
          At(next, o + start,
             p.Form == TXrefForm::table ? "xref\n" : std::to_string(rev.N + 2) + " 0 obj\n"));
      // /Prev is searched for only in the appended bytes and must name the input's last section.
      EXPECT_NE(next.find("/Prev " + std::to_string(facts.Prev), signedPdf.size()),
                std::string::npos);
      // A is the '<' that opens /Contents, and B-1 its closing '>' followed by the byte range. B+C
      // is the file's length, so the second range runs to the end.
      EXPECT_TRUE(At(next, rev.A, "<"));
      EXPECT_TRUE(At(next, rev.B - 1, ">/ByteRange [0 "));
      EXPECT_EQ(rev.B + rev.C, next.size());
      // The field is named after its round: the first signature is Signature1, the second
      // Signature2.
      EXPECT_NE(next.find("/T (Signature" + std::to_string(n) + ")", signedPdf.size()),
                std::string::npos);
      signedPdf = next;
    }
  }
}

TEST(PAdESObj, RevisionsAsWrittenOnce) {
  test::TVectorFile("ades/pades.vec").ForEach([&](const test::TVectorCase& c) {
    if (c.Section() != "Golden") {
      c.Text("Name"), c.Text("Make"), c.Text("Form");
      if (c.Has("Signatures")) {
        c.Text("Signatures");
      }
      return;
    }
    SCOPED_TRACE(c.Text("Input"));
    // Each Golden case signs with a fixed time and an empty CMS, so its revision is the same on
    // every run and is compared byte for byte with the stored file.
    std::string input = test::ReadFileBytes(test::TestDataPath("ades/" + c.Text("Input")));
    pdf::TPdfSigner empty;
    empty.MakeCms = [](const std::string&) { return std::string(); };
    std::string rev = pdf::SignedRevision(input, "Kelm Golden", 1767323045, empty);
    EXPECT_EQ(rev, test::ReadFileBytes(test::TestDataPath("ades/" + c.Text("Revision"))));
  });
}

TEST(PAdESObj, RevisionTextIsWrittenAsLaidOut) {
  // This hand-written PDF has a classic table at offset 187 and a trailer with /Info and /ID.
  const std::string pdf =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n\n"
      "xref\n0 4\n0000000000 65535 f\r\n0000000009 00000 n\r\n0000000058 00000 n\r\n"
      "0000000115 00000 n\r\ntrailer\n<< /Size 4\n/Root 1 0 R\n/Info 9 0 R\n/ID [<AA><BB>]\n>>\n"
      "startxref\n187\n%%EOF\n";
  // Page 3 is the first page. FieldIndex 1 matches the /T (Signature1) written below.
  pdf::TPdfFacts f = Facts(pdf);
  EXPECT_EQ(f.Root, "1");
  EXPECT_EQ(f.Page, "3");
  EXPECT_EQ(f.Prev, 187u);
  EXPECT_EQ(f.Form, TXrefForm::table);
  EXPECT_EQ(f.FieldIndex, 1u);
  std::time_t now = 1767323045;  // 2026-01-02 03:04:05 UTC
  // The name "A (b)\" must come out in /Name with both parentheses and the backslash escaped.
  pdf::TPdfRevision r = pdf::BuildRevision(f, "A (b)\\", now);
  EXPECT_EQ(r.Head,
            "\r\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm <<\n/Fields [ 4 0 R]\n"
            "/SigFlags 3\n>>\n>>\nendobj\n"
            "4 0 obj\n<<\n/FT /Sig\n/Type /Annot\n/Subtype /Widget\n/F 132\n/T (Signature1)\n"
            "/V 5 0 R\n/P 3 0 R\n/Rect [0.0 0.0 0.0 0.0]\n>>\nendobj\n"
            "5 0 obj\n<<\n/Type /Sig\n/Filter /Adobe.PPKLite\n/SubFilter /ETSI.CAdES.detached\n"
            "/Name (A \\(b\\)\\\\)\n/M (D:20260102030405+00'00')\n/Contents ");
  const uint64_t size = pdf.size(), l3 = r.Head.size();
  // Head starts with "\r\n", so the catalog begins 2 bytes after the input.
  EXPECT_EQ(r.FT1, size + 2);
  EXPECT_EQ(r.FT2, size + r.Head.find("4 0 obj"));
  EXPECT_EQ(r.FT3, size + r.Head.find("5 0 obj"));
  EXPECT_EQ(r.A, size + l3);
  // /Contents holds 20000 hex digits between '<' and '>', so B = A + 20002.
  EXPECT_EQ(r.B, r.A + 20002);
  EXPECT_EQ(r.ByteRange, "/ByteRange [0 " + std::to_string(r.A) + " " + std::to_string(r.B) + " " +
                             std::to_string(r.C) + "]\n");
  // C counts every byte after B: the byte range line itself and the Tail.
  EXPECT_EQ(r.C, r.Tail.size() + r.ByteRange.size());

  // O zero-pads an offset to the 10 digits of a table entry.
  auto O = [](uint64_t v) {
    std::string s = std::to_string(v);
    return std::string(10 - s.size(), '0') + s;
  };
  size_t st = r.Tail.find("stream\r\n");
  size_t en = r.Tail.find("\r\nendstream\n");
  ASSERT_NE(st, std::string::npos);
  ASSERT_NE(en, std::string::npos);
  // d is the stream's data, between "stream\r\n" (8 bytes) and "\r\nendstream".
  std::string d = r.Tail.substr(st + 8, en - st - 8);
  // Object 6 is a cross-reference stream. /Index covers entry 0, object 1 and objects 4 to 6, /W
  // [1 2 0] gives two-byte offsets, and /ID keeps the first element and writes a new second one.
  EXPECT_EQ(r.Tail.substr(0, st + 8),
            ">>\nendobj\n6 0 obj\n<<\n/Length " + std::to_string(d.size()) +
                "\n/Info 9 0 R\n/Root 1 0 R\n/ID [<AA><A982C7EB8B5DE5A6E24234A0540F9FDB>]"
                "/Prev 187/Type /XRef\n/Size 7 /Index [0 1 1 1 4 3]/W [1 2 0] /Filter "
                "/FlateDecode\n>>\nstream\r\n");
  // base is where Tail begins. The stream object starts after ">>\nendobj\n", which is 10 bytes,
  // so FT4 = base + 10.
  const uint64_t base = size + l3 + 20002 + r.ByteRange.size();
  EXPECT_EQ(r.FT4, base + 10);
  std::string rest = r.Tail.substr(en);
  // The 2 + 10 + 7 bytes skipped are "\r\n", "endstream\n" and "endobj\n", which puts xrefAt on
  // the "xref" keyword of the classic table that follows the stream.
  uint64_t xrefAt = base + en + 2 + 10 + 7;  // after "\r\nendstream\nendobj\n"
  EXPECT_EQ(rest, "\r\nendstream\nendobj\nxref\n0 2\n0000000000 65535 f\r\n" + O(r.FT1) +
                      " 00000 n\r\n4 3\n" + O(r.FT2) + " 00000 n\r\n" + O(r.FT3) + " 00000 n\r\n" +
                      O(r.FT4) +
                      " 00000 n\r\ntrailer\n<<\n/Size 7\n/Root 1 0 R\n/Info 9 0 R\n"
                      "/ID [<AA><A982C7EB8B5DE5A6E24234A0540F9FDB>]/Prev 187\n>>\n"
                      "startxref\n" +
                      std::to_string(xrefAt) + "\n%%EOF\n");
  // D: the rows 00 00, 01 FT1, 01 FT2, 01 FT3 and 01 FT4 (the stream lists itself), deflated in
  // the zlib format.
  std::string rows(20, '\0');
  // The buffer is larger than needed; uncompress reports the real length in len.
  uLongf len = rows.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &len,
                       reinterpret_cast<const Bytef*>(d.data()), d.size()),
            Z_OK);
  // 15 bytes are five rows of 1 + 2 + 0 bytes.
  EXPECT_EQ(len, 15u);
  // be2 keeps the low 16 bits in big-endian order, which is enough while every offset is below
  // 65536.
  auto be2 = [](uint64_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  EXPECT_EQ(test::HexEncode(rows.substr(0, 15)),
            test::HexEncode(std::string(3, '\0') + '\1' + be2(r.FT1) + '\1' + be2(r.FT2) + '\1' +
                            be2(r.FT3) + '\1' + be2(r.FT4)));

  // After a cross-reference stream: the stream is the section, /Index lists the catalog.
  pdf::TPdfFacts ff = f;
  // The same facts are used, marked as a stream input.
  ff.Form = TXrefForm::stream;
  pdf::TPdfRevision rf = pdf::BuildRevision(ff, "x", now);
  EXPECT_NE(rf.Tail.find("/Prev 187/Type /XRef\n/Size 7 /Index [0 1 1 1 4 3]/W [1 2 0]"),
            std::string::npos);
  // The last 17 + digits bytes are "startxref\n" (10), FT4 and "\n%%EOF\n" (7): the stream itself
  // is the section that startxref names.
  EXPECT_EQ(rf.Tail.substr(rf.Tail.size() - 17 - std::to_string(rf.FT4).size()),
            "startxref\n" + std::to_string(rf.FT4) + "\n%%EOF\n");
}

TEST(PAdESObj, OffsetsWidenAndTheByteRangeSettles) {
  // An input of 65,534 bytes: FT1 is 65,536 and the offsets take three bytes.
  std::string pdf =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n%";
  // A comment fills the file up to its cross-reference table, which lies at a five-digit offset.
  std::string trailer = "\nxref\n0 4\n0000000000 65535 f\r\n";
  for (const char* obj : {"1 0 obj", "2 0 obj", "3 0 obj"}) {
    // Each entry records where its object starts in pdf, which stays fixed when the filler is
    // added after it.
    std::string at = std::to_string(pdf.find(obj));
    trailer += std::string(10 - at.size(), '0') + at + " 00000 n\r\n";
  }
  trailer += "trailer\n<< /Size 4\n/Root 1 0 R\n>>\nstartxref\n";
  // The filler is sized so the file totals 65,534 bytes: 5 bytes for the five-digit startxref
  // value and 7 for "\n%%EOF\n".
  const size_t fill = 65534 - pdf.size() - trailer.size() - 5 - 7;
  // The "+ 1" skips the newline before "xref".
  trailer += std::to_string(pdf.size() + fill + 1) + "\n%%EOF\n";
  pdf += std::string(fill, 'x') + trailer;
  ASSERT_EQ(pdf.size(), 65534u);
  pdf::TPdfRevision r = pdf::BuildRevision(Facts(pdf), "x", 0);
  // FT1 = 65534 + 2 = 65536, one past the largest two-byte value, so each row's offset needs three
  // bytes.
  EXPECT_EQ(r.FT1, 65536u);
  EXPECT_NE(r.Tail.find("/W [1 3 0]"), std::string::npos);
  EXPECT_EQ(r.Tail.find("/Info"), std::string::npos);  // no /Info in the trailer: none written
  // Sizes around a change in the number of digits of c still give c = bytes after b.
  for (size_t pad = 0; pad < 40; ++pad) {
    std::string p = pdf + std::string(pad, '\n');
    std::string cn;
    pdf::TPdfRevision rr;
    std::string appended = pdf::SignedRevision(p, "x", 0, CmsSigner(&cn), &rr);
    ASSERT_EQ(rr.B + rr.C, p.size() + appended.size());
  }
}

TEST(PAdESObj, ExistingFormKeepsItsFields) {
  const std::string objects =
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm 7 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n"
      "7 0 obj\n<< /Fields [8 0 R 9 0 R] /DA (/Helv 0 Tf 0 g) /SigFlags 1 >>\nendobj\n";
  // PdfWithTable builds the file around these objects; 10 is the number the new field gets in the
  // assertions below.
  const std::string pdf = test::PdfWithTable(objects, 10);
  pdf::TPdfFacts f = Facts(pdf);
  pdf::TPdfRevision r = pdf::BuildRevision(f, "x", 0);
  // The form is rewritten inline in the catalog: the new field is appended after the existing
  // fields, /SigFlags rises from 1 to 3, and /DA is kept.
  EXPECT_NE(
      r.Head.find("<< /Type /Catalog /Pages 2 0 R  /AcroForm <<\n/Fields [8 0 R 9 0 R 10 0 R]\n"
                  "/SigFlags 3\n/DA (/Helv 0 Tf 0 g)\n>>\n>>\nendobj\n"),
      std::string::npos)
      << r.Head;
  // The reference to the old form object is gone from the catalog. The double space before
  // /AcroForm is where it stood.
  EXPECT_EQ(r.Head.find("7 0 R"), std::string::npos);
  // The same form inline.
  std::string inl = objects;
  // The 15 replaced bytes are "/AcroForm 7 0 R".
  inl.replace(inl.find("/AcroForm 7 0 R"), 15,
              "/AcroForm << /Fields [8 0 R] /NeedAppearances true >>");
  pdf::TPdfRevision ri = pdf::BuildRevision(Facts(test::PdfWithTable(inl, 10)), "x", 0);
  // The inline form gets the same treatment, and its /NeedAppearances entry is kept.
  EXPECT_NE(ri.Head.find("/Pages 2 0 R  /AcroForm <<\n/Fields [8 0 R 10 0 R]\n/SigFlags 3\n"
                         "/NeedAppearances true\n>>\n>>"),
            std::string::npos)
      << ri.Head;
}

TEST(PAdESObj, UnsupportedAndBrokenFilesFailWithTheMessage) {
  std::string good = test::ReadFileBytes(Pdfs().Path("gs14.pdf"));
  // Input, and what the signer says of it: without a header it is no PDF; with one, the reader
  // names what it could not follow.
  std::string noCatalog = good;
  // Renaming every /Catalog (8 bytes) leaves /Root pointing at an object that is not a catalog.
  for (size_t p; (p = noCatalog.find("/Catalog")) != std::string::npos;) {
    noCatalog.replace(p, 8, "/Katalog");
  }
  const std::string notPdf = "PDF format or version not supported";
  const std::string cut = "The PDF is damaged: it has no startxref: the file may be cut short";
  // An empty or random file has no PDF header. A header alone, a cut inside the catalog or a cut
  // before the trailer all leave no startxref.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", notPdf},
      {test::PseudoRandomBytes(4000, 3), notPdf},
      {"%PDF-1.4\n", cut},
      {good.substr(0, good.find("/Type /Catalog") + 5), cut},  // truncated inside the catalog
      {good.substr(0, good.find("trailer")), cut},             // no trailer
      {noCatalog, "The PDF is damaged: its /Root names object 1, which is not a catalog"},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      Facts(bad[i].first);
      ADD_FAILURE();
    } catch (const EPalvex& e) {
      // Only the start of the message is compared. Messages other than the not-a-PDF one must also
      // suggest a repair with qpdf.
      EXPECT_EQ(std::string(e.what()).substr(0, bad[i].second.size()), bad[i].second);
      if (bad[i].second != notPdf) {
        EXPECT_NE(std::string(e.what()).find("(`qpdf damaged.pdf repaired.pdf` rewrites it"),
                  std::string::npos);
      }
    }
  }
}

TEST(PAdESObj, FileFormWritesNothingOnFailure) {
  test::TTempDir d;
  std::string in = Pdfs().Path("gs14.pdf");
  std::string cn;
  auto signer = CmsSigner(&cn);
  pdf::SignPdfFile(in, d.File("ok.pdf"), cn, std::time(nullptr), signer);
  EXPECT_EQ(CheckPdf(test::ReadFileBytes(d.File("ok.pdf"))).Valid, 1);

  test::WriteFileBytes(d.File("out.pdf"), "earlier");
  test::WriteFileBytes(d.File("garbage.pdf"), test::PseudoRandomBytes(3000, 5));
  test::WriteFileBytes(d.File("truncated.pdf"), test::ReadFileBytes(in).substr(0, 700));
  // The encrypted copy has an empty user password and the owner password "owner".
  test::Run("qpdf --encrypt '' owner 256 -- '" + in + "' '" + d.File("encrypted.pdf") + "'");
  pdf::TPdfSigner tooLong = signer;
  // Made once more with room for it, and longer still.
  auto calls = std::make_shared<size_t>(0);
  // The call count is shared between copies of the lambda. The CMS is 30000 bytes on the first
  // call and 60000 on the second, so it never fits the room made for it.
  tooLong.MakeCms = [calls](const std::string&) { return std::string(30000 * ++*calls, 'x'); };
  EXPECT_THROW(pdf::SignPdfFile(in, d.File("out.pdf"), cn, 0, tooLong), EPalvex);
  for (const char* bad : {"garbage.pdf", "truncated.pdf", "encrypted.pdf"}) {
    EXPECT_THROW(pdf::SignPdfFile(d.File(bad), d.File("out.pdf"), cn, 0, signer), EPalvex) << bad;
  }
  EXPECT_THROW(pdf::SignPdfFile(d.File("missing.pdf"), d.File("out.pdf"), cn, 0, signer),
               Exception);
  // The output's directory does not exist.
  EXPECT_THROW(pdf::SignPdfFile(in, d.File("no/dir/out.pdf"), cn, 0, signer), Exception);
  // Every failure above left the earlier out.pdf as it was.
  EXPECT_EQ(test::ReadFileBytes(d.File("out.pdf")), "earlier");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.Path())) {
    (void)e;
    ++files;
  }
  // Five files remain, so no failure left a partial or temporary file in d.
  EXPECT_EQ(files, 5u);  // ok, out, garbage, truncated, encrypted
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

TEST(PAdESObj, SignerSignsWithItsOwnKeyAndChecksItsInputs) {
  test::TTempDir d;
  // This is the full signer, reading its key and certificate from PEM files.
  TPAdES signer;
  signer.SetKeyFilePath(Pki().Path("rsa2048-sha256.key"));
  signer.SetCertFilePath(Pki().Path("rsa2048-sha256.pem"));
  std::string in = Pdfs().Path("gs15.pdf");
  signer.GenerateSignature(in, d.File("signed.pdf"));
  std::string out = test::ReadFileBytes(d.File("signed.pdf"));
  ExpectOneValidSignature(out);
  // The common name holds a parenthesis and a backslash: escaped in /Name.
  EXPECT_NE(out.find("/Name (Signer rsa2048-sha256 \\(\\\\test\\))"), std::string::npos);
  auto expectMsg = [&](const std::string& In, const std::string& Out, const std::string& Msg) {
    try {
      signer.GenerateSignature(In, Out);
      ADD_FAILURE() << Msg;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), Msg);
    }
  };
  test::WriteFileBytes(d.File("doc.txt"), "x");
  // A file that is not a PDF is refused with its own message.
  expectMsg(d.File("doc.txt"), d.File("o.pdf"), "The file to sign must be a PDF file");
  expectMsg(in, in, "Please provide an output file different from the input file");
  // The same file under another spelling or through a hard link is the same file.
  std::filesystem::create_hard_link(in, d.File("link.pdf"));
  expectMsg(in, d.File("link.pdf"), "Please provide an output file different from the input file");
  // Writing "/./" into the path gives the same file under another spelling.
  expectMsg(in, Pdfs().Dir.Path() + "/./" + "gs15.pdf",
            "Please provide an output file different from the input file");
  test::Run("qpdf --encrypt user owner 256 -- '" + in + "' '" + d.File("encrypted.pdf") + "'");
  // The user password makes the file unreadable without it, and the signer refuses it with the
  // encrypted-PDF message.
  expectMsg(d.File("encrypted.pdf"), d.File("o.pdf"), pdf::kEncryptedPdf);
  EXPECT_FALSE(std::filesystem::exists(d.File("o.pdf")));
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

// A file of several megabytes (an earlier revision adds a large stream) is copied in chunks while
// it is hashed, with progress on the way; the stream form gives a file as valid.
TEST(PAdESObj, LargeInputIsStreamed) {
  test::TTempDir d;
  std::string base = test::ReadFileBytes(Pdfs().Path("gs14.pdf"));
  pdf::TPdfFacts f = Facts(base);
  // f.Objects is used as the new object's number, and f.Objects + 1 as the new /Size.
  const std::string n = std::to_string(f.Objects);
  // 3u << 20 is 3,145,728 random bytes of stream data.
  std::string data = test::PseudoRandomBytes(3u << 20, 21);
  std::string pdf = base;
  const size_t at = pdf.size();
  // The large stream is added by hand as an incremental update: a new object at offset at, then a
  // one-entry table whose /Prev chains to the original section.
  pdf += n + " 0 obj\n<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream\nendobj\n";
  char entry[32];
  // The entry is a 10-digit offset, a 5-digit generation, "n" and CRLF, as a classic table
  // requires.
  std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", at);
  const size_t xref = pdf.size();
  pdf += "xref\n" + n + " 1\n" + entry + "trailer\n<< /Size " + std::to_string(f.Objects + 1) +
         " /Root 1 0 R /Prev " + std::to_string(f.Prev) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  test::WriteFileBytes(d.File("large.pdf"), pdf);

  TPAdES signer;
  signer.SetKeyFilePath(Pki().Path("rsa2048-sha256.key"));
  signer.SetCertFilePath(Pki().Path("rsa2048-sha256.pem"));
  std::vector<int32_t> progress;
  signer.SetOnChange([&](TAdES& a) { progress.push_back(a.Progress()); });
  signer.GenerateSignature(d.File("large.pdf"), d.File("signed.pdf"));
  ExpectOneValidSignature(test::ReadFileBytes(d.File("signed.pdf")));
  // Progress never decreases.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // At least two reports fall strictly between 10 and 60, so progress moves while the input is
  // copied and hashed.
  EXPECT_GE(
      std::count_if(progress.begin(), progress.end(), [](int32_t p) { return p > 10 && p < 60; }),
      2);
  EXPECT_EQ(progress.back(), 100);

  std::ifstream in(d.File("large.pdf"), std::ios::binary);
  std::ostringstream out;
  signer.GenerateSignature(in, out);
  // The stream form must also write the input unchanged as its first bytes.
  EXPECT_EQ(out.str().compare(0, pdf.size(), pdf), 0);
  ExpectOneValidSignature(out.str());
}

// /Contents holds DER; with an authority it is PAdES B-T: the signature value time-stamped, the
// token verified by openssl ts, pdfsig still satisfied. A refusing authority writes nothing.
TEST(PAdESObj, ContentsAreDerAndTimeStamped) {
  xadestest::TLocalTsa tsa(xadestest::Pki());
  ASSERT_FALSE(tsa.Url().empty());
  test::TTempDir d;
  TPAdES signer;
  signer.SetKeyFilePath(Pki().Path("rsa3072-sha384.key"));
  signer.SetCertFilePath(Pki().Path("rsa3072-sha384.pem"));
  const std::string in = Pdfs().Path("qpdf-objstm.pdf");
  // The same signer runs once without an authority and once with one; an empty URL turns
  // time-stamping off.
  for (bool stamped : {false, true}) {
    SCOPED_TRACE(stamped);
    signer.SetTsaUrl(stamped ? tsa.Url() + "/tsr" : "");
    signer.GenerateSignature(in, d.File("signed.pdf"));
    std::string out = test::ReadFileBytes(d.File("signed.pdf"));
    ExpectOneValidSignature(out);
    const pdf::TPdfRevision& rev = signer.LastRevision();
    // A time-stamped signature reserves the larger /Contents size.
    EXPECT_EQ(rev.ContentsHexDigits,
              stamped ? pdf::kContentsHexDigitsTimeStamped : pdf::kContentsHexDigits);
    // The hex between '<' and '>' is decoded. The first DER element is then taken, which leaves
    // the padding that follows it.
    std::string padded = test::HexDecode(out.substr(rev.A + 1, rev.B - rev.A - 2));
    std::string cms(TDerReader(padded).Next().Whole);
    // Re-encoding yields the same bytes, and asn1parse prints no "inf", so the CMS uses definite
    // lengths only, unlike the CAdES default.
    EXPECT_EQ(test::DerReencoded(cms), cms);
    test::WriteFileBytes(d.File("cms.der"), cms);
    EXPECT_EQ(test::Run("openssl asn1parse -inform DER -in " + d.File("cms.der")).find("inf"),
              std::string::npos);
    std::string value;
    std::string token = test::SignatureTimeStamp(cms, &value);
    // A token is present exactly when an authority was set.
    EXPECT_EQ(token.empty(), !stamped);
    if (stamped) {
      EXPECT_EQ(test::TimeStampVerifies(token, value, xadestest::Pki()), "");
    }
  }
  // The authority's "/reject" path refuses the request.
  signer.SetTsaUrl(tsa.Url() + "/reject");
  try {
    signer.GenerateSignature(in, d.File("no.pdf"));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Time-stamp not granted", 0), 0u) << e.what();
  }
  // A refused time-stamp leaves no output file.
  EXPECT_FALSE(std::filesystem::exists(d.File("no.pdf")));
}

TEST(PAdESObj, TokenSignatureIsValid) {
  const char* module = "/usr/lib/softhsm/libsofthsm2.so";
  if (!std::filesystem::exists(module)) {
    GTEST_SKIP() << "SoftHSM2 not installed";
  }
  test::TTempDir d;
  int st = 0;
  // The token holds the 3072-bit key and its DER certificate; MakeToken also writes softhsm2.conf
  // into d.
  std::string out = test::MakeToken(d.Path(), module, Pki().Path("rsa3072-sha384.key"),
                                    Pki().Path("rsa3072-sha384.der"), &st);
  ASSERT_EQ(st, 0) << out;
  setenv("SOFTHSM2_CONF", d.File("softhsm2.conf").c_str(), 1);
  TPAdES signer;
  signer.PKCS11Param().isToken = true;
  signer.PKCS11Param().DLLPath = module;
  signer.PKCS11Param().PIN = "1234";
  signer.GenerateSignature(Pdfs().Path("gs14.pdf"), d.File("signed.pdf"));
  ExpectOneValidSignature(test::ReadFileBytes(d.File("signed.pdf")));
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

// Pages for visible signatures: ghostscript's page turned by qpdf, and pages written by hand with
// a crop box, one inheriting /Rotate 90 from its page tree node; a PNG with transparency written
// by hand, a JPEG and an opaque PNG rendered by poppler.
struct TStampFiles {
  test::TTempDir Dir;
  std::string Path(const std::string& Name) const { return Dir.File(Name); }
  TStampFiles() {
    const std::string gs = Pdfs().Path("gs15.pdf");
    // qpdf turns page 1 of gs15 by each angle, giving r90.pdf, r180.pdf and r270.pdf.
    for (const char* turn : {"90", "180", "270"}) {
      Run("qpdf --rotate=+" + std::string(turn) + ":1 '" + gs + "' '" + Dir.File("r") + turn +
          ".pdf' 2>&1");
    }
    // Three filled rectangles, blue and then black, give the pixel comparison something to see
    // under the stamp.
    const std::string content =
        "0 0 1 rg 60 110 100 50 re f 300 500 80 80 re f 0 g 420 650 20 40 re f\n";
    // The page tree node holds the media box and /Rotate 90. Page 3 inherits both and shows its
    // 400 x 600 crop turned to 600 x 400. Page 5 sets /Rotate 0 and shows 400 x 500.
    test::WriteFileBytes(
        Dir.File("crop.pdf"),
        test::PdfWithTable(
            "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
            "2 0 obj\n<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /MediaBox [0 0 600 800] "
            "/Rotate 90 >>\nendobj\n"
            "3 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 4 0 R /CropBox [50 100 450 700] "
            ">>\nendobj\n"
            "4 0 obj\n<< /Length " +
                std::to_string(content.size()) + " >>\nstream\n" + content +
                "endstream\nendobj\n"
                "5 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Rotate 0 /CropBox [100 "
                "100 500 600] >>\nendobj\n",
            6));
    // With -singlefile the outputs are named page.jpg and page.png, with no page-number suffix.
    Run("pdftoppm -r 20 -f 1 -l 1 -singlefile -jpeg '" + gs + "' '" + Dir.File("page") + "'");
    Run("pdftoppm -r 20 -f 1 -l 1 -singlefile -png '" + gs + "' '" + Dir.File("page") + "'");
    // A red disc on a transparent square.
    Run("/usr/bin/python3 -c \"import zlib,struct\n"
        "def ch(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
        "rows=b''.join(b'\\0'+b''.join(bytes([255,0,0,255 if (x-32)**2+(y-32)**2<900 else 0]) "
        "for x in range(64)) for y in range(64))\n"
        "open('" +
        Dir.File("alpha.png") +
        "','wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',64,64,8,6,0,0,0)"
        ")"
        "+ch(b'IDAT',zlib.compress(rows))+ch(b'IEND',b''))\"");
  }
};

// These files are built on first use and shared by the tests that follow.
const TStampFiles& StampFiles() {
  static TStampFiles files;
  return files;
}

// Where pdftotext finds Word on Page, in PDF units from the visible page's top-left corner:
// xMin, yMin, xMax, yMax; empty when it does not find it.
std::vector<double> WordBox(const std::string& Pdf, int Page, const std::string& Word) {
  const std::string p = std::to_string(Page);
  // -bbox writes one element per word with xMin, yMin, xMax and yMax attributes. -cropbox measures
  // them from the visible crop box.
  std::string out =
      Run("pdftotext -cropbox -f " + p + " -l " + p + " -bbox '" + Pdf + "' - 2>/dev/null");
  size_t at = out.find(">" + Word + "</word>");
  if (at == std::string::npos) {
    return {};
  }
  // The search backs up from the word's text to the start of its element, then reads the four
  // attributes in turn with strtod.
  size_t start = out.rfind("<word", at);
  std::vector<double> box;
  for (const char* k : {"xMin=\"", "yMin=\"", "xMax=\"", "yMax=\""}) {
    size_t v = out.find(k, start);
    box.push_back(std::strtod(out.c_str() + v + std::strlen(k), nullptr));
  }
  return box;
}

// The stamp is inside the rectangle asked for and nowhere else (poppler's render against the
// unsigned page's), its first line reads across the page as the user sees it, and the signature
// stays valid; on pages turned by their own or an inherited /Rotate, cropped, with pictures.
TEST(PAdESObj, VisibleSignatureLandsUprightInItsRectangle) {
  struct TCase {
    const char* Pdf;
    // Page is what the look receives, where -1 means the last page. Shown is that page's number
    // from 1.
    int Page;
    int Shown;  // the page's number from 1
    double X, Y, W, H;
    const char* Image;
  };
  const TCase cases[] = {
      {"gs15", 1, 1, 300, 600, 220, 70, nullptr},   // plain
      {"r90", 1, 1, 20, 20, 250, 60, nullptr},      // turned by qpdf
      {"r180", -1, 25, 400, 30, 180, 50, nullptr},  // the last page (of 25), from the end
      {"r270", 1, 1, 500, 300, 200, 80, nullptr},
      {"crop", 1, 1, 10, 10, 200, 50, nullptr},       // cropped, inherits /Rotate 90: 600 x 400
      {"crop", -1, 2, 150, 420, 240, 70, nullptr},    // cropped, its own /Rotate 0: 400 x 500
      {"gs15", 1, 1, 40, 40, 300, 80, "alpha.png"},   // picture beside the text
      {"r90", 1, 1, 300, 100, 120, 120, "page.jpg"},  // narrow: behind the text
      {"crop", 1, 1, 100, 200, 260, 90, "page.png"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Pdf) + " page " + std::to_string(c.Page));
    // gs15 comes from the producers' files; every other name comes from the stamp files.
    const std::string in = c.Pdf == std::string("gs15")
                               ? Pdfs().Path("gs15.pdf")
                               : StampFiles().Path(c.Pdf + std::string(".pdf"));
    test::TTempDir d;
    TPAdES signer;
    signer.SetKeyFilePath(Pki().Path("rsa2048-sha256.key"));
    signer.SetCertFilePath(Pki().Path("rsa2048-sha256.pem"));
    TPdfSignatureLook look;
    look.Page = c.Page;
    look.X = c.X;
    look.Y = c.Y;
    look.Width = c.W;
    look.Height = c.H;
    look.Reason = "Approved (final)";
    if (c.Image != nullptr) {
      look.ImagePath = StampFiles().Path(c.Image);
    }
    signer.SetLook(look);
    signer.GenerateSignature(in, d.File("signed.pdf"));
    ExpectOneValidSignature(test::ReadFileBytes(d.File("signed.pdf")));
    int st = 0;
    // stamp-pixels.py compares the unsigned and signed renders of page Shown and exits with 0 only
    // when they differ inside the rectangle and nowhere else.
    std::string cmp = test::Run(test::SourceDir() + "/tests/interop/stamp-pixels.py '" + in +
                                    "' '" + d.File("signed.pdf") + "' " + std::to_string(c.Shown) +
                                    " " + std::to_string(c.X) + " " + std::to_string(c.Y) + " " +
                                    std::to_string(c.W) + " " + std::to_string(c.H) + " 2>&1",
                                &st);
    EXPECT_EQ(st, 0) << cmp;
    std::vector<double> box = WordBox(d.File("signed.pdf"), c.Shown, "Digitally");
    ASSERT_EQ(box.size(), 4u);
    // In pdftotext's box, xMax - xMin larger than yMax - yMin means the word lies horizontally on
    // the page as shown.
    EXPECT_GT(box[2] - box[0], box[3] - box[1]);  // wider than high: upright
    // Allowing 1 unit on each side, the word lies within the rectangle's horizontal extent.
    EXPECT_GE(box[0], c.X - 1);
    EXPECT_LE(box[2], c.X + c.W + 1);
  }
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

// Text outside WinAnsiEncoding: with a TrueType font its glyphs are embedded as a subset and the
// text reads back through /ToUnicode; in Helvetica it shows as "?". Latin-1 text needs no font.
TEST(PAdESObj, VisibleTextInAnEmbeddedFontReadsBack) {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!std::filesystem::exists(font)) {
    GTEST_SKIP() << "fonts-dejavu-core not installed";
  }
  struct TCase {
    const char* Name;
    bool Font;
    const char* Shown;
  };
  // Without a font, each Greek or Cyrillic letter becomes "?", while the space is kept. Œ and the
  // accented Latin letters are shown without an embedded font.
  for (const TCase& c :
       {TCase{"Ζωή Тестова", true, "Ζωή Тестова"}, TCase{"Ζωή Тестова", false, "??? ???????"},
        TCase{"Zoë Müller-Œuvre", false, "Zoë Müller-Œuvre"}}) {
    SCOPED_TRACE(std::string(c.Name) + (c.Font ? " with a font" : ""));
    test::TTempDir d;
    TPAdES signer;
    signer.SetKeyFilePath(Pki().Path("rsa2048-sha256.key"));
    signer.SetCertFilePath(Pki().Path("rsa2048-sha256.pem"));
    TPdfSignatureLook look;
    look.Page = 1;
    look.X = 100;
    look.Y = 500;
    look.Width = 300;
    look.Height = 80;
    look.Name = c.Name;
    // Both Name and Location carry the text, so both lines are checked when the text is read back.
    look.Location = c.Name;
    if (c.Font) {
      look.FontPath = font;
    }
    signer.SetLook(look);
    const std::string in = Pdfs().Path("gs15.pdf");
    signer.GenerateSignature(in, d.File("signed.pdf"));
    const std::string out = test::ReadFileBytes(d.File("signed.pdf"));
    ExpectOneValidSignature(out);
    int st = 0;
    std::string cmp = test::Run(test::SourceDir() + "/tests/interop/stamp-pixels.py '" + in +
                                    "' '" + d.File("signed.pdf") + "' 1 100 500 300 80 2>&1",
                                &st);
    EXPECT_EQ(st, 0) << cmp;
    const std::string text = test::Run("pdftotext -f 1 -l 1 '" + d.File("signed.pdf") + "' - 2>&1");
    EXPECT_NE(text.find(std::string("signed by ") + c.Shown), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Location: ") + c.Shown), std::string::npos) << text;
    const std::string fonts = test::Run("pdffonts -f 1 -l 1 '" + d.File("signed.pdf") + "' 2>&1");
    if (c.Font) {
      // Embedded, a subset, with a Unicode map; a small part of the 700 KB font.
      EXPECT_NE(fonts.find("+DejaVuSans                    CID TrueType      Identity-H       "
                           "yes yes yes"),
                std::string::npos)
          << fonts;
      // The revision adds less than 80,000 bytes, so only a subset of the font was embedded.
      EXPECT_LT(out.size() - std::filesystem::file_size(in), 80000u);
    } else {
      EXPECT_NE(fonts.find("Helvetica"), std::string::npos) << fonts;
    }
  }
}

}  // namespace
}  // namespace kelm
