// PdfSignatures and TPAdES.VerifySignature: signature dictionaries found in small PDFs built
// here, hostile byte ranges refused with their messages; PDFs signed by TPAdES (once, twice,
// changed, with a later revision) and one whose CMS openssl made, checked in memory.
#include "pdf/PdfSignatures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cms/CmsTestKit.h"
#include "ades/PAdESObj.h"
#include "ades/XAdESTestKit.h"
#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

// A PDF body with one signature object: Head, then Key (/Contents) and <Hex>, then the byte
// range (fixed-width numbers), Extra and Tail. Range, when given, replaces the computed "[0 a b
// c]".
struct TPdfBuilder {
  // Head opens the signature dictionary with a /M signing time, so the parsed time can be checked.
  std::string Head = "%PDF-1.7\n1 0 obj\n<< /Type /Sig /M (D:20240229120000+01'00') ";
  std::string Hex = "3003020105";
  std::string Tail = " >>\nendobj\ntrailer << /Root 2 0 R >>\n%%EOF\n";
  std::string Range;
  std::string Extra;  // inside the dictionary, after the byte range
  std::string Key = "/Contents ";

  // a is the offset of '<' and b the offset just after '>'. rest is measured from a fixed-width
  // template, so b + rest equals the built length. For example, Hex of 10 digits gives b = a + 12.
  std::string Build() const {
    std::string prefix = Head + Key;
    const size_t a = prefix.size();
    const size_t b = a + Hex.size() + 2;
    std::string range = Range;
    if (range.empty()) {
      // Fixed width: the length of the text does not depend on the numbers.
      char buf[80];
      const size_t rest = std::string(" /ByteRange [0 0000000000 0000000000 0000000000]").size() +
                          Extra.size() + Tail.size();
      // Each number is zero-padded to ten digits, so the range text has the template's exact
      // length.
      std::snprintf(buf, sizeof buf, "[0 %010zu %010zu %010zu]", a, b, rest);
      range = buf;
    }
    return prefix + "<" + Hex + "> /ByteRange " + range + Extra + Tail;
  }
};

TEST(PdfSignatures, FindsSignaturesAndRefusesHostileRanges) {
  const std::string good = TPdfBuilder().Build();
  {
    std::vector<pdf::TPdfSignature> s = pdf::FindSignatures(good);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Cms, test::HexDecode("3003020105"));
    EXPECT_TRUE(s[0].CoversWholeFile);
    EXPECT_EQ(s[0].SigningTime.value_or(0), 1709204400);  // 11:00 UTC
    // First and Second must be the octets before ByteRange[1] and from ByteRange[2] to the end,
    // that is, everything but the /Contents hex.
    EXPECT_EQ(std::string(s[0].First(good)) + std::string(s[0].Second(good)),
              good.substr(0, s[0].ByteRange[1]) + good.substr(s[0].ByteRange[2]));
    pdf::TPdfSignature first = pdf::FirstSignature(good);
    EXPECT_EQ(first.ByteRange, s[0].ByteRange);
    // A later revision appended: the signature no longer reaches the end.
    EXPECT_FALSE(pdf::FindSignatures(good + "1 0 obj\n<< >>\nendobj\n")[0].CoversWholeFile);
    // The same dictionary written again by a later revision is one signature.
    std::string again = good + good.substr(9, good.find("trailer") - 9);
    EXPECT_EQ(pdf::FindSignatures(again).size(), 1u);
  }
  TPdfBuilder hex;
  // Blanks inside the hex string are ignored when decoding.
  hex.Hex = "30 0a";
  EXPECT_EQ(pdf::FindSignatures(hex.Build())[0].Cms, "\x30\x0a");

  struct TCase {
    const char* Name;
    std::string Pdf;
    bool Component;
    std::string Message;  // how the message starts
  };
  // Builds one variant by applying Edit to a default builder.
  auto with = [](auto Edit) {
    TPdfBuilder x;
    Edit(x);
    return x.Build();
  };
  // Component cases go through FirstSignature, which reports some faults with other messages than
  // FindSignatures, such as an unsigned file.
  const TCase cases[] = {
      {"no signature", "%PDF-1.7\n%%EOF\n", false, "No signature in the PDF file"},
      {"no signature, component", "%PDF-1.7\n%%EOF\n", true, "Incorrect Byte Range for signature"},
      {"range past the end", with([](TPdfBuilder& x) { x.Range = "[0 100 120 999999]"; }), false,
       "Incorrect hash range in PDF file"},
      {"overlapping ranges", with([](TPdfBuilder& x) { x.Range = "[0 100 50 10]"; }), false,
       "Incorrect hash range in PDF file"},
      {"negative number", with([](TPdfBuilder& x) { x.Range = "[0 -100 50 10]"; }), false,
       "Incorrect Byte Range for signature"},
      {"huge number", with([](TPdfBuilder& x) { x.Range = "[0 99999999999999999999 1 1]"; }), false,
       "Incorrect Byte Range for signature"},
      {"unterminated array", with([](TPdfBuilder& x) {
         x.Range = "[0 1 2";
         x.Tail = "";
       }),
       false, "Incorrect Byte Range for signature"},
      {"contents not hexadecimal", with([](TPdfBuilder& x) { x.Hex = "30zz"; }), false,
       "The /Contents of the signature at offset "},
      {"contents not a sequence", with([](TPdfBuilder& x) { x.Hex = "31020100"; }), false,
       "Incorrect ASN1 sequence in PDF file"},
      {"two byte ranges in one dictionary",
       with([](TPdfBuilder& x) { x.Extra = " /ByteRange [0 1 2 3]"; }), false,
       "Several /ByteRange keys in the signature dictionary at offset "},
      {"range around another string", with([](TPdfBuilder& x) {
         // A real /Contents now comes earlier, while the computed gap surrounds the /Other string.
         x.Head += "/Contents <30> ";
         x.Key = "/Other ";
       }),
       false, "The byte range of the signature at offset"},
      {"component: double blank", with([](TPdfBuilder& x) { x.Range = "[0  84 96 20]"; }), true,
       "Incorrect Byte Range for signature"},
      {"component: first number not 0", with([](TPdfBuilder& x) { x.Range = "[1 84 96 20]"; }),
       true, "Incorrect PDF format"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string message;
    try {
      if (c.Component) {
        pdf::FirstSignature(c.Pdf);
      } else {
        pdf::FindSignatures(c.Pdf);
      }
    } catch (const EPalvex& e) {
      message = e.what();
    }
    // rfind(prefix, 0) == 0 tests that the message starts with the expected text. A call that does
    // not throw leaves message empty, which fails here.
    EXPECT_EQ(message.rfind(c.Message, 0), 0u) << message;
  }
}

// The file names directly in Dir, without descending into subdirectories.
std::set<std::string> Listing(const std::string& Dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// The scope stays set on V for later calls.
int32_t Verify(const std::string& Path, TVerifyScope Scope, TPAdES& V) {
  V.SetVerifyScope(Scope);
  return V.VerifySignature(Path);
}

TEST(PdfSignatures, VerifiesSignedPdfsInMemory) {
  test::TTempDir d;
  const std::string pki = xadestest::Pki();
  const std::string sample =
      std::string(std::getenv("KELM_SOURCE_DIR")) + "/data/samples/sample.pdf";
  std::filesystem::copy_file(sample, d.File("in.pdf"));
  {
    TPAdES signer(pki + "/rsa-sha256.key", pki + "/rsa-sha256.pem");
    // Signs in.pdf once into signed.pdf. Signing a copy of that file again gives twice.pdf two
    // signatures.
    signer.GenerateSignature(d.File("in.pdf"), d.File("signed.pdf"));
    test::WriteFileBytes(d.File("twice-in.pdf"), test::ReadFileBytes(d.File("signed.pdf")));
    signer.GenerateSignature(d.File("twice-in.pdf"), d.File("twice.pdf"));
  }
  const std::string signedPdf = test::ReadFileBytes(d.File("signed.pdf"));
  // Taken after signing, so the comparison at the end covers only what verification may leave
  // behind.
  const std::set<std::string> before = Listing(d.Path());

  TPAdES v;
  std::vector<int32_t> progress;
  // The callback records Progress at each change. A component verification must report exactly 20,
  // 40, 60, 90 and 100.
  v.SetOnChange([&](TAdES& a) { progress.push_back(a.Progress()); });
  EXPECT_EQ(Verify(d.File("signed.pdf"), TVerifyScope::vsComponent, v), 0) << v.ErrorDetails();
  EXPECT_EQ(progress, (std::vector<int32_t>{20, 40, 60, 90, 100}));
  EXPECT_EQ(Verify(d.File("signed.pdf"), TVerifyScope::vsExtended, v), 0);
  ASSERT_EQ(v.Reports().size(), 1u);
  EXPECT_TRUE(v.Reports()[0].CoversWholeFile);
  EXPECT_EQ(v.Reports()[0].Subject, "CN=Firmante RSA sha256,O=Kelm Test,C=ES");
  EXPECT_TRUE(v.Reports()[0].SigningTime.has_value());

  // One octet outside /Contents.
  std::string changed = signedPdf;
  // Flipping the lowest bit of octet 200 changes the signed data without touching the signature.
  changed[200] ^= 0x01;
  test::WriteFileBytes(d.File("changed.pdf"), changed);
  EXPECT_EQ(Verify(d.File("changed.pdf"), TVerifyScope::vsComponent, v), -1);
  EXPECT_EQ(TPAdES::VerifyError(-1), "The hash value of original file does not match!");

  // A later incremental update: the signature is valid for what it covers, not the whole file.
  test::WriteFileBytes(d.File("updated.pdf"), signedPdf + "3 0 obj\n<< /Changed true >>\nendobj\n");
  EXPECT_EQ(Verify(d.File("updated.pdf"), TVerifyScope::vsExtended, v), 0);
  EXPECT_FALSE(v.Reports()[0].CoversWholeFile);

  // Two signatures, each checked.
  EXPECT_EQ(Verify(d.File("twice.pdf"), TVerifyScope::vsExtended, v), 0);
  ASSERT_EQ(v.Reports().size(), 2u);
  // The first signature covers only the first revision; the second ends further into the file and
  // reaches the end.
  EXPECT_FALSE(v.Reports()[0].CoversWholeFile);
  EXPECT_TRUE(v.Reports()[1].CoversWholeFile);
  EXPECT_LT(v.Reports()[0].ByteRange[1], v.Reports()[1].ByteRange[1]);

  // A CMS that openssl made, spliced in; pdfsig agrees.
  for (const char* variant : {"-cades -md sha256", "-md sha384 -nosmimecap"}) {
    SCOPED_TRACE(variant);
    int st = 0;
    std::string out = test::Run(
        "python3 '" + std::string(std::getenv("KELM_SOURCE_DIR")) +
            "/tests/interop/splice-cms.py' '" + d.File("signed.pdf") + "' '" + d.File("peer.pdf") +
            "' -signer " + pki + "/ec-p384.pem -inkey " + pki + "/ec-p384.key " + variant + " 2>&1",
        &st);
    ASSERT_EQ(st, 0) << out;
    int32_t code = Verify(d.File("peer.pdf"), TVerifyScope::vsExtended, v);
    // Without a signing-certificate attribute it is no PAdES B-B, yet a valid signature.
    EXPECT_EQ(code, 0) << v.ErrorDetails();
    // back() is the last signature in the file.
    EXPECT_EQ(v.Reports().back().Form, std::string(variant).find("cades") != std::string::npos
                                           ? "PAdES B-B"
                                           : "CMS signature; not PAdES B-B: no signing-certificate "
                                             "attribute");
    EXPECT_NE(test::Run("pdfsig '" + d.File("peer.pdf") + "' 2>&1").find("Signature is Valid"),
              std::string::npos);
  }

  // Verification writes nothing: no scratch file beside the PDF.
  std::set<std::string> after = Listing(d.Path());
  // These files were written by the test itself, so they are removed before the listings are
  // compared.
  after.erase("changed.pdf");
  after.erase("updated.pdf");
  after.erase("peer.pdf");
  EXPECT_EQ(after, before);

  // Returns the exception text, or "no exception" when verification does not throw.
  auto message = [&](const std::string& Path, TVerifyScope Scope) {
    try {
      Verify(Path, Scope, v);
    } catch (const EPalvex& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  // For the unsigned input, component scope and extended scope fail with different messages.
  EXPECT_EQ(message(d.File("in.pdf"), TVerifyScope::vsComponent),
            "Incorrect Byte Range for signature");
  EXPECT_EQ(message(d.File("in.pdf"), TVerifyScope::vsExtended), "No signature in the PDF file");
  EXPECT_EQ(message(d.File("missing.pdf"), TVerifyScope::vsComponent),
            d.File("missing.pdf") + " does not exist!");
  // signed.p7s was never written, yet the refusal concerns its type rather than its absence.
  EXPECT_EQ(message(d.File("signed.p7s"), TVerifyScope::vsComponent),
            "The signed file must be a PDF file");
}

}  // namespace
}  // namespace kelm
