#include "app/ExtendCommand.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include "ades/CAdESArchive.h"
#include "ades/PAdESExtend.h"
#include "ades/XAdESObj.h"
#include "cms/CmsReader.h"
#include "core/AtomicFile.h"
#include "core/errorlist.h"
#include "x509/CertChain.h"

namespace kelm::cli {
namespace {

const char* const kUsage =
    "Usage:\n"
    "  kelmsign extend --level b-t|b-lt|b-lta --in SIGNED [--original FILE] --out FILE\n"
    "                  [--tsa-url URL] [--ca FILE]... [--chain FILE]...\n"
    "\n"
    "Raises every signature of SIGNED to the level asked and writes the result to --out, which\n"
    "appears only when complete (an earlier file of that name stays untouched until then).\n"
    "Signatures made by any signer are taken (CMS/CAdES detached or enveloping, DER; XAdES\n"
    "enveloped, enveloping or detached, UTF-8; PDF with any number of revisions, extended by\n"
    "incremental updates). Only what is missing is added, and the signatures already there stay\n"
    "valid byte for byte:\n"
    "  b-t    a signature time-stamp from --tsa-url, where there is none (in a PDF a document\n"
    "         time-stamp over the signatures that have none);\n"
    "  b-lt   also the certificates of the signer's path up to its root and their OCSP responses\n"
    "         and CRLs, and those of the time-stamp authority (fetched now), where the signature\n"
    "         holds no revocation data yet (in a PDF the document security store);\n"
    "  b-lta  also an archive time-stamp (in a PDF a document time-stamp) over the signature and\n"
    "         all its validation data. On a signature that has one already, the validation\n"
    "         data of the last archive time-stamp's authority is added and a new archive\n"
    "         time-stamp covers it (the renewal an archive runs before the last time-stamp's\n"
    "         certificates expire).\n"
    "--tsa-url names the RFC 3161 authority (needed for b-lta, and for b-t and b-lt when a\n"
    "signature has no time-stamp yet). --original names the signed file of a detached\n"
    "signature; it is read once. --ca names a PEM file of root certificates and --chain one of\n"
    "intermediates that complete the paths (both may be given more than once; the caIssuers\n"
    "addresses complete them too).\n"
    "\n"
    "Exit status: 0 when extended, 1 when it failed (the reason on standard error), 2 for a usage\n"
    "error.\n";

std::string ReadWhole(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) {
    throw Exception("Cannot open file " + Path);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the file begins as a PDF does, read without loading it: a PDF is extended where it lies.
bool IsPdf(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) {
    throw Exception("Cannot open file " + Path);
  }
  char head[4] = {};
  in.read(head, sizeof head);
  return in.gcount() == 4 && std::string_view(head, 4) == "%PDF";
}

bool IsXml(std::string_view Data) {
  if (Data.substr(0, 3) == "\xEF\xBB\xBF") {
    Data.remove_prefix(3);
  }
  const size_t first = Data.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && Data[first] == '<';
}

int Extend(const std::vector<std::string>& Args) {
  TOptions options(Args, {"--level", "--in", "--original", "--out", "--tsa-url"}, {},
                   {"--ca", "--chain"});
  TExtendRequest r;
  const std::string level = options.Required("--level");
  if (level == "b-t") {
    r.Level = TExtendLevel::bT;
  } else if (level == "b-lt") {
    r.Level = TExtendLevel::bLT;
  } else if (level == "b-lta") {
    r.Level = TExtendLevel::bLTA;
  } else {
    throw TUsageError{"invalid value for --level: " + level + " (b-t, b-lt or b-lta)"};
  }
  const std::string in = options.Required("--in");
  const std::string out = options.Required("--out");
  if (r.Level == TExtendLevel::bLTA && !options.Has("--tsa-url")) {
    throw TUsageError{"--level b-lta needs a time-stamp authority: give --tsa-url"};
  }
  r.TsaUrl = options.Get("--tsa-url");
  r.OriginalPath = options.Get("--original");
  r.Roots = PemCertificatesOf(options, "--ca");
  r.Chain = PemCertificatesOf(options, "--chain");
  ExtendFile(in, out, r);
  Say("Signatures extended: " + out);
  return 0;
}

}  // namespace

void ExtendFile(const std::string& In, const std::string& Out, const TExtendRequest& Request) {
  if (!Request.OriginalPath.empty()) {
    RequireReadable(Request.OriginalPath, "signed file");
  }
  if (IsPdf(In)) {
    ExtendPdfFile(In, Out, Request);
    return;
  }
  const std::string data = ReadWhole(In);
  std::string extended;
  if (IsXml(data)) {
    xades::TXmlVerifyOptions o;
    o.Scope = TVerifyScope::vsExtended;
    o.OriginalFile = Request.OriginalPath;
    o.SignatureFolder = std::filesystem::absolute(In).parent_path().string();
    extended = ExtendXml(data, Request, o);
  } else {
    extended = cades::ExtendCms(data, Request);
  }
  TAtomicFile file(Out);
  file.Write(extended);
  file.Commit();
}

bool IsDetachedCms(const std::string& Path) {
  try {
    const std::string data = ReadWhole(Path);
    if (data.rfind("%PDF", 0) == 0 || IsXml(data)) {
      return false;
    }
    return !cms::ReadSignedData(data, TVerifyScope::vsExtended).HasContent;
  } catch (const Exception&) {
    return false;
  }
}

const TCommand kExtendCommand = {"extend", kUsage, Extend};

}  // namespace kelm::cli
