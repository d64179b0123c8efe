/*
 * Implements `kelmsign sign`, which turns the command line into one TSigningRequest and signs
 * either one file through a TSigningWorkflow or many through a TBatchSigner. Sign is the entry
 * point. It checks the one-file and many-file options against each other, then RequestOf maps
 * every option onto the request, checking the key source, each named value, the time-stamp level
 * and which options apply to the chosen standard. One file may come from standard input and go to
 * standard output through scratch files. The password or PIN is read before signing, and any
 * failure is rewritten by Explained so that it names the file or option concerned. The batch path
 * plans every output name first, prints one flushed line per finished file and ends with a summary
 * line.
 */
#include "app/SignCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <map>

#include "app/BatchSigning.h"
#include "asn1/TimeStamp.h"
#include "core/errorlist.h"

namespace kelm::cli {

namespace {

// Starting from std::string() makes every + a string concatenation, so kDefaultTsaUrl can be
// spliced into the middle of the text. The adjacent literals between the pluses are joined by the
// compiler into single pieces.
const std::string kUsage =
    std::string() +
    "Usage:\n"
    "  kelmsign sign --standard xades|cades|pades\n"
    "                ( --key FILE --cert FILE | --pfx FILE\n"
    "                | --pkcs11-module FILE [--slot N] [--cert-label LABEL] [--cert-id HEX] )\n"
    "                [--chain FILE]\n"
    "                [--password-file FILE | --password-env VAR | --password-stdin]\n"
    "                [--type detached|enveloping|enveloped]          (xades and cades)\n"
    "                [--template basic|spanish|spbbb|spbbbts|polish] (xades, default basic)\n"
    "                [--role supplier|customer|thirdparty]           (xades)\n"
    "                [--digest sha256|sha384|sha512]\n"
    "                [--tsa-url URL] [--level b-b|b-t|b-lt|b-lta]\n"
    "                [--visible PAGE,X,Y,W,H [--image FILE] [--font FILE]] (pades)\n"
    "                [--field NAME] [--reason TEXT] [--location TEXT]  (pades)\n"
    "                [--contact TEXT] [--name TEXT]\n"
    "                [--certify no-changes|form-filling|annotations]\n"
    "                [--allow-invalid-certificate]\n"
    "                --in FILE|- --out FILE|-\n"
    "\n"
    "Signs the file --in into --out, which appears only when complete (an earlier file of that\n"
    "name stays untouched until then). \"--in -\" reads the file to sign from standard input (to\n"
    "its end; not for a detached xades signature, which names the signed file), \"--out -\" "
    "writes\n"
    "the signed file to standard output once it is complete, and the success line to standard\n"
    "error.\n"
    "\n"
    "Keys: --key takes an RSA or EC (P-256, P-384, P-521) private key as PEM: PKCS#1, SEC 1,\n"
    "PKCS#8 or encrypted PKCS#8, with its certificate in --cert. --pfx takes a PKCS#12 file, also\n"
    "one in the legacy form (triple DES, RC2). --pkcs11-module signs on a token: --slot chooses\n"
    "the slot (as `kelmsign token` numbers them, default 0); --cert-label and --cert-id choose\n"
    "the certificate; without them the first certificate with a private key and the\n"
    "nonRepudiation key usage is used. The chosen certificate is named on standard error.\n"
    "\n"
    "The signature carries the signer's certificate and its issuers, so that a verifier that\n"
    "trusts only the root builds the path: the other certificates of a PKCS#12 file, those of a\n"
    "PEM --cert file after the first (the signer's), the issuers a token stores beside its\n"
    "certificate (without a self-signed root), and every certificate of the PEM file --chain.\n"
    "\n"
    "The password option carries the key file's password, the PKCS#12 password or the token PIN\n"
    "(a file or standard input gives its first line; a variable gives its value); it is never an\n"
    "argument. Without one, a PKCS#12 file or a token asks for it on the terminal.\n"
    "\n"
    "--digest chooses the signature's digest, and in XAdES every digest the signature computes\n"
    "(references, signed properties, certificate digest). Without it an EC key uses the digest of\n"
    "its curve (SHA-256, SHA-384, SHA-512) and an RSA key the certificate's own hash, where SHA-1\n"
    "and SHA-224 become SHA-256, and the XAdES data, signed-properties and certificate digests\n"
    "are SHA-256 (SHA-1 in the spbbb and spbbbts templates). The spanish template's lines fix\n"
    "rsa-sha1 and SHA-1: --digest does not apply to it.\n"
    "\n"
    "--type defaults to enveloped for xades and detached for cades (which has no enveloped form).\n"
    "--role is the signer's claimed role, supplier by default (emisor, receptor, tercero in the\n"
    "Spanish templates). --tsa-url names the RFC 3161 authority that time-stamps the\n"
    "signature: always for the spbbbts layout (by default the public authority " +
    kDefaultTsaUrl +
    "),\n"
    "and for any other XAdES layout, CAdES or PAdES signature when given (none without it).\n"
    "--level is the baseline level: b-b, b-t (time-stamped; the default with --tsa-url) or b-lt\n"
    "(xades and cades so far; needs --tsa-url): the signature also carries the certificates of\n"
    "the signer's path up to its root (from the key source, --chain and the caIssuers addresses)\n"
    "and of the time-stamp authority's, and their OCSP responses and CRLs fetched when signing,\n"
    "so that it can be validated offline later; a revoked signer certificate, or one whose status\n"
    "is unknown, is refused with the reason.\n"
    "b-lta (needs --tsa-url) is b-lt followed by an archive time-stamp over the signature and all\n"
    "its validation data (for pades a document time-stamp), which `kelmsign extend` renews later.\n"
    "An enveloped XAdES signature keeps the document's encoding, line ends and byte-order mark,\n"
    "and every byte outside the Signature element; a document already signed gets one more\n"
    "signature beside the others, which stay valid.\n"
    "A detached XAdES signature names the signed file by its name when both stand in one folder,\n"
    "otherwise by a file: URI of its absolute path; standard error says which.\n"
    "A PDF is signed in a new invisible signature field, or with --field NAME in the empty\n"
    "signature field of that fully qualified name (parent.child for nested fields), which keeps\n"
    "its widget and rectangle; `kelmsign verify FILE` lists the file's signature fields, signed\n"
    "or not. A field that is already signed, missing, not a signature field, locked by a signed\n"
    "field's /Lock or by a certification is refused. --reason, --location and --contact fill\n"
    "the signature's /Reason, /Location and /ContactInfo; --name replaces the certificate's\n"
    "common name in /Name. --certify makes a certification signature, which must be the\n"
    "document's first, permitting after it no changes, form filling (and signing), or form\n"
    "filling and annotations; `kelmsign verify` reports later changes against it.\n"
    "An option that does not apply to the chosen signature is refused.\n"
    "\n"
    "--visible PAGE,X,Y,W,H shows a pades signature on page PAGE (1 the first, -1 the last) in\n"
    "the rectangle W wide and H high whose lower-left corner is X,Y, in PDF units (1/72 inch)\n"
    "from the lower-left corner of the page as a viewer shows it (its crop box, turned by its\n"
    "rotation). The stamp shows the signer's name and the signing time in Helvetica, sized to\n"
    "fit; characters Helvetica lacks are shown as \"?\" unless --font names a TrueType or\n"
    "OpenType font (TrueType outlines, such as DejaVuSans.ttf), of which the glyphs used are\n"
    "embedded. --image FILE adds a PNG (with or without transparency) or JPEG picture (at most\n"
    "100 megapixels and 32 MiB) beside the text, or behind it when the rectangle is narrow.\n"
    "\n"
    "A certificate that has expired, is not valid yet or may not sign (its key usage has neither\n"
    "digitalSignature nor nonRepudiation) gives signatures validators reject: it is refused\n"
    "unless --allow-invalid-certificate is given.\n"
    "\n"
    "Prints \"File successfully signed: OUT (signer: NAME)\" and exits 0; a failure exits 1 with\n"
    "one line on standard error, a usage error 2.\n"
    "\n"
    "Many files: --out-dir signs every FILE given after the options and every file named in\n"
    "--in-list (one path a line; \"-\" reads the list from standard input) with the same key\n"
    "and options into the folder DIR. The key is loaded and its password or PIN asked once.\n"
    "A signed file takes the name of its input followed by .xsig for xades, .p7s for cades;\n"
    "for pades the input's .pdf becomes -signed.pdf (invoice.xml -> invoice.xml.xsig,\n"
    "data.bin -> data.bin.p7s, report.pdf -> report-signed.pdf); --suffix SUFFIX puts SUFFIX\n"
    "after the input's whole name instead. Two inputs that would give one name are a usage\n"
    "error before anything is signed. Each file gets one line on standard output,\n"
    "\"signed IN -> OUT\" or \"failed IN: REASON\", then a summary line; a terminal shows a\n"
    "progress bar on standard error. Two files are signed at a time (one at a time on a\n"
    "token). Exits 0 when every file was signed, 1 when any failed (the others are signed;\n"
    "--stop-on-error starts no file after the first failure). Each output appears only when\n"
    "complete: Ctrl-C leaves the files already signed and no partial one.\n";

// The suffix a scratch file takes for a standard: the PDF signer knows a PDF by its name.
std::string SuffixOf(TSignStandard Standard, bool Output) {
  // Only cades gives its input and output different suffixes. For example, a detached cades
  // signature read from standard input is written from a ".bin" scratch file into a ".p7s" one.
  switch (Standard) {
    case TSignStandard::xades:
      return ".xml";
    case TSignStandard::cades:
      return Output ? ".p7s" : ".bin";
    case TSignStandard::pades:
      return ".pdf";
  }
  // Reached only for a value outside the three enumerators; the caller then gets no suffix.
  return std::string();
}

// Looks Value up in a map built at each call. An unknown value is a usage error that names the
// option and lists what it accepts, for example "invalid value for --role: boss (supplier,
// customer or thirdparty)".
template <class T>
T Choice(const std::map<std::string, T>& Items, const std::string& Option, const std::string& Value,
         const std::string& Allowed) {
  auto it = Items.find(Value);
  if (it == Items.end()) {
    throw TUsageError{"invalid value for " + Option + ": " + Value + " (" + Allowed + ")"};
  }
  return it->second;
}

// Which options apply only to some signatures. An option given where it does not apply is a
// usage error naming it: it would otherwise be ignored silently. A new option of that kind adds
// one line here.
struct TApplicability {
  const char* Option;
  // A plain function pointer, so the table can hold captureless lambdas and IsPades alike.
  bool (*Applies)(const TSigningRequest&);
  const char* Where;
};
bool IsPades(const TSigningRequest& R) {
  return R.Standard == TSignStandard::pades;
}
// CheckApplicability walks this table in order, so when several inapplicable options are given,
// the one listed first here is the one reported.
const TApplicability kApplicability[] = {
    {"--type", [](const TSigningRequest& R) { return R.Standard != TSignStandard::pades; },
     "xades and cades"},
    {"--template", [](const TSigningRequest& R) { return R.Standard == TSignStandard::xades; },
     "xades"},
    {"--role", [](const TSigningRequest& R) { return R.Standard == TSignStandard::xades; },
     "xades"},
    {"--digest",
     [](const TSigningRequest& R) {
       // --digest is refused only for the xades spanish template, whose lines fix the digest as
       // the usage states. Every other standard and template accepts it.
       return R.Standard != TSignStandard::xades || R.Template != TTemplate::xSpEnveloped;
     },
     "cades, pades and the other xades templates"},
    {"--tsa-url", [](const TSigningRequest&) { return true; }, "xades, cades and pades"},
    {"--visible", IsPades, "pades"},
    {"--image", IsPades, "pades"},
    {"--font", IsPades, "pades"},
    {"--field", IsPades, "pades"},
    {"--reason", IsPades, "pades"},
    {"--location", IsPades, "pades"},
    {"--contact", IsPades, "pades"},
    {"--name", IsPades, "pades"},
    {"--certify", IsPades, "pades"},
};

// --visible PAGE,X,Y,W,H: a page from 1 (negative from the last) and a rectangle of positive
// size in PDF units.
void VisibleOption(const std::string& Value, TPdfSignatureLook& Look) {
  // Returns the error rather than throwing it, so that each failing check below can throw a copy
  // that carries the whole value as given.
  auto bad = [&Value]() {
    return TUsageError{"invalid value for --visible: " + Value +
                       " (PAGE,X,Y,WIDTH,HEIGHT in PDF units from the page's lower-left corner; "
                       "PAGE from 1, -1 the last)"};
  };
  std::vector<double> v;
  size_t at = 0;
  // Reads exactly five comma-separated numbers. Each part must be non-empty, fully consumed by
  // strtod, finite and at most 1e6 in magnitude.
  for (int i = 0; i < 5; ++i) {
    size_t end = Value.find(',', at);
    std::string part = Value.substr(at, end == std::string::npos ? std::string::npos : end - at);
    char* stop = nullptr;
    double d = std::strtod(part.c_str(), &stop);
    if (part.empty() || stop != part.c_str() + part.size() || !std::isfinite(d) ||
        std::fabs(d) > 1e6) {
      throw bad();
    }
    v.push_back(d);
    // Only the fifth part may end the string. "1,2,3,4" fails at the fourth part because no comma
    // follows it, and "1,2,3,4,5,6" fails at the fifth because one does.
    if ((end == std::string::npos) != (i == 4)) {
      throw bad();
    }
    // After the fifth part end is npos, so at wraps to 0, but the loop ends there and never reads
    // it.
    at = end + 1;
  }
  // The page must be a whole number other than 0, and the width and height strictly positive. The
  // negated comparison also refuses NaN, which the loop has already excluded. X and Y may be
  // negative. For example, "-1,36,36,200,50" places a 200 by 50 rectangle at (36,36) on the last
  // page.
  if (v[0] != std::floor(v[0]) || v[0] == 0 || !(v[3] > 0) || !(v[4] > 0)) {
    throw bad();
  }
  // The cast cannot overflow int, since the loop limited every value to 1e6.
  Look.Page = static_cast<int>(v[0]);
  Look.X = v[1];
  Look.Y = v[2];
  Look.Width = v[3];
  Look.Height = v[4];
}

// Names the chosen signature for applicability errors. A xades signature adds its template as
// typed, or "basic" when no template is given.
std::string Describe(const TSigningRequest& R, const TOptions& Options) {
  static const char* const kStandards[] = {"xades", "cades", "pades"};
  // Indexes by the enum's underlying value, so the array must follow the order xades, cades,
  // pades. Standard is dereferenced because RequestOf sets it before this is reached.
  std::string what = kStandards[static_cast<int32_t>(*R.Standard)];
  if (R.Standard == TSignStandard::xades) {
    what += " with the " + (Options.Has("--template") ? Options.Get("--template") : "basic") +
            " template";
  }
  return what;
}

void CheckApplicability(const TSigningRequest& R, const TOptions& Options) {
  for (const TApplicability& a : kApplicability) {
    // For example, --reason with --standard xades gives "--reason does not apply to xades with the
    // basic template (only to pades)".
    if (Options.Has(a.Option) && !a.Applies(R)) {
      throw TUsageError{std::string(a.Option) + " does not apply to " + Describe(R, Options) +
                        " (only to " + a.Where + ")"};
    }
  }
}

// Exactly one key source: --key with --cert, --pfx, or --pkcs11-module.
void CheckKeySource(const TOptions& Options) {
  // --key and --cert together count as one source, and so does either one alone. The missing
  // partner is caught below.
  const bool pem = Options.Has("--key") || Options.Has("--cert");
  const int sources = static_cast<int>(pem) + static_cast<int>(Options.Has("--pfx")) +
                      static_cast<int>(Options.Has("--pkcs11-module"));
  if (sources == 0) {
    throw TUsageError{"missing the key: --key with --cert, --pfx or --pkcs11-module"};
  }
  // For example, --pfx with --cert counts two sources, and the message lists "--cert, --pfx" in
  // the fixed order of the loop.
  if (sources > 1) {
    std::string given;
    for (const char* o : {"--key", "--cert", "--pfx", "--pkcs11-module"}) {
      if (Options.Has(o)) {
        given += (given.empty() ? "" : ", ") + std::string(o);
      }
    }
    throw TUsageError{
        "give one key source: --key with --cert, --pfx or --pkcs11-module (given: " + given + ")"};
  }
  // Only the check on each option matters here; the values are discarded and read again by
  // RequestOf.
  if (pem) {
    Options.Required("--key");
    Options.Required("--cert");
  }
}

TSigningRequest RequestOf(const TOptions& Options) {
  TSigningRequest r;
  // The standard is read first, because the type default, the applicability table and the
  // scratch-file suffixes all depend on it.
  r.Standard =
      Choice<TSignStandard>({{"xades", TSignStandard::xades},
                             {"cades", TSignStandard::cades},
                             {"pades", TSignStandard::pades}},
                            "--standard", Options.Required("--standard"), "xades, cades or pades");
  CheckKeySource(Options);
  // With --out-dir the input and output names come from planning the batch, so neither option is
  // required here.
  if (!Options.Has("--out-dir")) {
    r.InputFile = Options.Required("--in");
    r.OutputFile = Options.Required("--out");
  }
  r.KeyFile = Options.Get("--key");
  r.CertFile = Options.Get("--cert");
  r.PfxFile = Options.Get("--pfx");
  r.ModulePath = Options.Get("--pkcs11-module");
  r.TsaUrl = Options.Get("--tsa-url");
  r.ChainFile = Options.Get("--chain");
  r.Template = TTemplate::xBasic;
  if (Options.Has("--template")) {
    r.Template = Choice<TTemplate>({{"basic", TTemplate::xBasic},
                                    {"spanish", TTemplate::xSpEnveloped},
                                    {"spbbb", TTemplate::xSpEnvelopedV2},
                                    {"spbbbts", TTemplate::xSpEnvelopedTS},
                                    {"polish", TTemplate::xPlEnveloped}},
                                   "--template", Options.Get("--template"),
                                   "basic, spanish, spbbb, spbbbts or polish");
  }
  // What the window shows after it opens: enveloped for XML, detached for CMS.
  r.Type = r.Standard == TSignStandard::cades ? TPackaging::detached : TPackaging::enveloped;
  // Cades has no enveloped form, so "--type enveloped" with cades is an invalid value, and the
  // message lists only the two cades choices.
  if (Options.Has("--type") && r.Standard == TSignStandard::cades) {
    r.Type = Choice<TPackaging>(
        {{"detached", TPackaging::detached}, {"enveloping", TPackaging::enveloping}}, "--type",
        Options.Get("--type"), "detached or enveloping for cades");
  } else if (Options.Has("--type")) {
    // Given with pades, the type is parsed here but refused afterwards by CheckApplicability.
    r.Type =
        Choice<TPackaging>({{"detached", TPackaging::detached},
                            {"enveloping", TPackaging::enveloping},
                            {"enveloped", TPackaging::enveloped}},
                           "--type", Options.Get("--type"), "detached, enveloping or enveloped");
  }
  // Without --level the request's level is left untouched.
  if (Options.Has("--level")) {
    r.Level = Choice<TSignatureLevel>({{"b-b", TSignatureLevel::bB},
                                       {"b-t", TSignatureLevel::bT},
                                       {"b-lt", TSignatureLevel::bLT},
                                       {"b-lta", TSignatureLevel::bLTA}},
                                      "--level", Options.Get("--level"), "b-b, b-t, b-lt or b-lta");
    // b-b and --tsa-url exclude each other, and every higher level needs --tsa-url. For example,
    // "--level b-lt" alone gives "--level b-lt needs a time-stamp authority: give --tsa-url".
    if (r.Level == TSignatureLevel::bB && Options.Has("--tsa-url")) {
      throw TUsageError{"--level b-b has no time-stamp: leave out --tsa-url"};
    }
    if (r.Level != TSignatureLevel::bB && !Options.Has("--tsa-url")) {
      throw TUsageError{"--level " + Options.Get("--level") +
                        " needs a time-stamp authority: give --tsa-url"};
    }
  }
  r.Role = TRole::xSupplier;
  if (Options.Has("--role")) {
    r.Role = Choice<TRole>({{"supplier", TRole::xSupplier},
                            {"customer", TRole::xCustomer},
                            {"thirdparty", TRole::xThirdParty}},
                           "--role", Options.Get("--role"), "supplier, customer or thirdparty");
  }
  // Without --digest the request's digest stays unset, and the usage text describes the defaults
  // that apply then.
  if (Options.Has("--digest")) {
    r.Digest =
        Choice<TDigestMethod>({{"sha256", TDigestMethod::sha256},
                               {"sha384", TDigestMethod::sha384},
                               {"sha512", TDigestMethod::sha512}},
                              "--digest", Options.Get("--digest"), "sha256, sha384 or sha512");
  }
  // The token selectors mean nothing without a module, so they are refused before their values are
  // parsed.
  for (const char* tokenOption : {"--slot", "--cert-label", "--cert-id"}) {
    if (Options.Has(tokenOption) && !Options.Has("--pkcs11-module")) {
      throw TUsageError{std::string(tokenOption) + " chooses on a token: give --pkcs11-module"};
    }
  }
  if (Options.Has("--slot")) {
    r.Slot = SlotOption(Options.Get("--slot"));
  }
  r.CertLabel = Options.Get("--cert-label");
  if (Options.Has("--cert-id")) {
    r.CertId = HexOption("--cert-id", Options.Get("--cert-id"));
  }
  r.PdfLook.FieldName = Options.Get("--field");
  r.PdfLook.Reason = Options.Get("--reason");
  r.PdfLook.Location = Options.Get("--location");
  r.PdfLook.ContactInfo = Options.Get("--contact");
  r.PdfLook.Name = Options.Get("--name");
  if (Options.Has("--certify")) {
    // The three permission names map to the values 1, 2 and 3 in the order the usage lists them.
    r.PdfLook.Certification =
        Choice<int>({{"no-changes", 1}, {"form-filling", 2}, {"annotations", 3}}, "--certify",
                    Options.Get("--certify"), "no-changes, form-filling or annotations");
  }
  // Runs once standard, template and type are all set, and before --visible is parsed. --visible
  // on a xades signature is thus reported as inapplicable rather than as a malformed value.
  CheckApplicability(r, Options);
  if (Options.Has("--visible")) {
    VisibleOption(Options.Get("--visible"), r.PdfLook);
  }
  // --image and --font only decorate a visible stamp, so each needs --visible.
  for (const char* o : {"--image", "--font"}) {
    if (Options.Has(o) && !Options.Has("--visible")) {
      throw TUsageError{std::string(o) + " belongs to a visible signature: give --visible"};
    }
  }
  // Reached only for pades, since both options have already passed the pades-only check.
  if (Options.Has("--visible") && Options.Has("--field")) {
    // An existing field keeps the widget and appearance its form gave it.
    throw TUsageError{"--visible places the signature in a new field: give --field or --visible"};
  }
  r.PdfLook.ImagePath = Options.Get("--image");
  r.PdfLook.FontPath = Options.Get("--font");
  return r;
}

// rfind from position 0 can match only at the start, so this tests for a prefix without searching
// the rest of the text.
bool StartsWith(const std::string& Text, const char* Prefix) {
  return Text.rfind(Prefix, 0) == 0;
}

// Messages of the readers and signers that do not say which file they are about.
constexpr const char* kAboutTheInput[] = {
    "PDF format or version not supported",
    "Encrypted PDF files cannot be signed",
    "The PDF is damaged",
    "Malformed XML",
};
// Message prefixes that concern the key. Explained appends where the key came from, in the words
// of KeySourceText.
constexpr const char* kAboutTheKey[] = {
    "The private key does not belong to the certificate",
    "The spanish layout signs with RSA only",
};

// Where the key came from, in the user's words.
std::string KeySourceText(const TSigningRequest& R) {
  // Asks the workflow which source it will use, so the text names the same files the workflow
  // read. For example, the PEM case gives "the key file k.pem and the certificate file c.pem".
  switch (TSigningWorkflow::ChooseKeySource(R)) {
    case TKeySource::pem:
      return "the key file " + R.KeyFile + " and the certificate file " + R.CertFile;
    case TKeySource::pkcs12:
      return "the PKCS#12 file " + R.PfxFile;
    case TKeySource::token:
      return "the token certificate";
  }
  return std::string();
}

// The failure as kelmsign reports it: which file the workflow was reading when the message does
// not say it, and the option that overrides a refused certificate.
std::string Explained(const std::string& Message, const TSigningWorkflow& Workflow,
                      const TCommandLinePrompt& Prompt, const TSigningRequest& R) {
  // The checks run in order and the first match decides. A refused certificate outranks everything
  // else, because the override option is the useful hint there.
  if (Prompt.RefusedCertificate) {
    return Message + " (--allow-invalid-certificate signs anyway)";
  }
  // True only while the workflow's current stage is reading the PKCS#12 file itself.
  const bool readingPfx = !R.PfxFile.empty() && Workflow.StageFile() == R.PfxFile;
  if (readingPfx && Prompt.AskedWithoutTerminal) {
    // The empty password was tried, as a file exported without one needs.
    return "The PKCS#12 file " + R.PfxFile +
           " needs a password: give it with --password-file, --password-env or --password-stdin";
  }
  // Only these listed message prefixes, seen while reading the PKCS#12 file, are turned into the
  // password-or-damage message. An integrity-hash error counts only when it does not say the MAC
  // is empty.
  if (readingPfx && (StartsWith(Message, "Error: sequence tag expected (PFX)") ||
                     (StartsWith(Message, "Error: invalid integrity hash") &&
                      Message.find("MAC is empty") == std::string::npos) ||
                     StartsWith(Message, "Invalid Operation : -208") ||
                     StartsWith(Message, "Invalid Operation : -1830"))) {
    // Without an integrity check a wrong password shows only as octets that decrypt to nothing.
    return "The PKCS#12 file " + R.PfxFile +
           " cannot be decrypted: the password is wrong or the file is damaged (" + Message + ")";
  }
  // Adds the stage when the message does not already name the stage's file. An empty StageFile is
  // found at position 0 of any message, so a stage without a file adds nothing here.
  if (!Workflow.Stage().empty() && Message.find(Workflow.StageFile()) == std::string::npos) {
    return Message + " (while " + Workflow.Stage() + ")";
  }
  // Reached only when no stage applied. The input's name is appended unless the message already
  // contains it.
  for (const char* m : kAboutTheInput) {
    if (StartsWith(Message, m) && Message.find(R.InputFile) == std::string::npos) {
      return Message + " (the file to sign " + R.InputFile + ")";
    }
  }
  for (const char* m : kAboutTheKey) {
    if (StartsWith(Message, m)) {
      return Message + " (" + KeySourceText(R) + ")";
    }
  }
  return Message;
}

// The options of one file and of many exclude each other.
void CheckBatchOptions(const TOptions& Options) {
  // The many-file options require --out-dir, the one-file options refuse it, and operands exist
  // only in a batch. For example, a stray "a.xml" without --out-dir gives "unknown argument: a.xml
  // (...)".
  const bool batch = Options.Has("--out-dir");
  for (const char* o : {"--in-list", "--suffix", "--stop-on-error"}) {
    if (Options.Has(o) && !batch) {
      throw TUsageError{std::string(o) + " signs many files: give --out-dir"};
    }
  }
  if (!batch && !Options.Operands().empty()) {
    throw TUsageError{"unknown argument: " + Options.Operands().front() +
                      " (files to sign after the options need --out-dir; one file is --in)"};
  }
  for (const char* o : {"--in", "--out"}) {
    if (batch && Options.Has(o)) {
      throw TUsageError{std::string(o) +
                        " names one file: with --out-dir give the files after the options or "
                        "in --in-list"};
    }
  }
  // Both would read standard input, the list to its end and the password's first line, so the
  // password must come from elsewhere.
  if (Options.Get("--in-list") == kStandardStream && Options.Has("--password-stdin")) {
    throw TUsageError{
        "--in-list - and --password-stdin both read standard input: give the password with "
        "--password-file or --password-env"};
  }
  const std::string suffix = Options.Get("--suffix");
  // The suffix must be non-empty and contain no '/', so every output name stays a plain name
  // inside the output folder.
  if (Options.Has("--suffix") && (suffix.empty() || suffix.find('/') != std::string::npos)) {
    throw TUsageError{"invalid value for --suffix: " + suffix +
                      " (a name's ending, without a folder)"};
  }
}

// The files to sign: the operands, then the lines of --in-list (empty lines skipped).
std::vector<std::string> BatchInputs(const TOptions& Options) {
  std::vector<std::string> inputs = Options.Operands();
  if (Options.Has("--in-list")) {
    const std::string list = Options.Get("--in-list");
    std::ifstream file;
    // Only a named list is checked and opened; "-" reads the same loop from std::cin.
    if (list != kStandardStream) {
      RequireReadable(list, "list of files");
      file.open(list, std::ios::binary);
    }
    std::istream& in = list == kStandardStream ? std::cin : file;
    for (std::string line; std::getline(in, line);) {
      // Drops one trailing carriage return, so a list with CRLF line ends gives the same paths as
      // one with LF.
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (!line.empty()) {
        inputs.push_back(line);
      }
    }
  }
  for (const std::string& in : inputs) {
    // In a batch "-" is refused even as an operand, because every output is named after its input.
    if (in == kStandardStream) {
      throw TUsageError{"- cannot be a file to sign with --out-dir: name the files"};
    }
  }
  if (inputs.empty()) {
    throw TUsageError{"no file to sign: give the files after the options or in --in-list"};
  }
  return inputs;
}

// Several files into --out-dir with one key; see the usage.
int SignBatch(const TOptions& Options, TSigningRequest& R) {
  const std::string outDir = Options.Get("--out-dir");
  const std::vector<std::string> inputs = BatchInputs(Options);
  std::vector<TBatchItem> items;
  try {
    // Planning errors, such as two inputs that would give one output name, become usage errors, so
    // nothing is signed and the exit code is that of a usage error.
    items = PlanBatch(inputs, outDir, *R.Standard, Options.Get("--suffix"));
  } catch (const Exception& e) {
    throw TUsageError{e.what()};
  }
  struct stat st {};
  if (stat(outDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Exception("The output folder " + outDir + " does not exist or is not a folder");
  }
  // Creating entries in a folder needs both write and search permission on it, hence W_OK together
  // with X_OK.
  if (access(outDir.c_str(), W_OK | X_OK) != 0) {
    throw Exception("Cannot write into the output folder " + outDir);
  }
  // Checks every key-source file once before signing starts, so a missing file stops the batch
  // instead of failing each item.
  for (auto [path, what] : {std::pair{R.KeyFile, "key file"},
                            {R.CertFile, "certificate file"},
                            {R.PfxFile, "PKCS#12 file"},
                            {R.ChainFile, "chain file"},
                            {R.ModulePath, "PKCS#11 module"}}) {
    if (!path.empty()) {
      RequireReadable(path, what);
    }
  }
  TCommandLinePrompt prompt;
  prompt.AllowInvalidCertificate = Options.Has("--allow-invalid-certificate");
  prompt.Given = ReadSecret(Options);
  // A given secret serves as the PIN. Otherwise a token is asked for its PIN only when standard
  // input is a terminal.
  if (prompt.Given) {
    R.Pin = *prompt.Given;
  } else if (!R.ModulePath.empty() && isatty(STDIN_FILENO)) {
    R.Pin = AskHidden("PIN");
  }
  TProgressBar bar;
  size_t done = 0;
  size_t failed = 0;
  TBatchSigner batch(prompt);
  batch.SetStopOnError(Options.Has("--stop-on-error"));
  batch.SetOnTokenCertificate([](const TTokenCertificate& C) {
    Say("signing with the token certificate " + DescribeTokenCertificate(C));
  });
  batch.SetOnFileDone([&](size_t I, const std::string& Failure) {
    done++;
    bar.Finish();
    // Flushed at once: a line is the promise that its output is complete, also when the
    // batch is interrupted right after.
    if (Failure.empty()) {
      std::cout << "signed " << OneLine(items[I].Input) << " -> " << OneLine(items[I].Output)
                << std::endl;
    } else {
      failed++;
      std::cout << "failed " << OneLine(items[I].Input) << ": " << OneLine(Failure) << std::endl;
    }
    // Integer percentage of the files finished; for example, 3 of 8 files shows 37.
    bar.Show(static_cast<int32_t>(done * 100 / items.size()),
             std::to_string(done) + "/" + std::to_string(items.size()) + " files");
  });
  try {
    batch.Prepare(R, items.size());
  } catch (const std::exception& e) {
    // A failure before any workflow existed has no stage to explain and is rethrown unchanged.
    // Otherwise the message is explained against the last workflow's stage.
    if (batch.LastWorkflow() == nullptr) {
      throw;
    }
    throw Exception(Explained(e.what(), *batch.LastWorkflow(), prompt, R));
  }
  // Returns how many files were signed, which alone decides the exit code.
  const size_t signedCount = batch.Sign(items);
  bar.Finish();
  const std::string name = batch.SignerName();
  std::cout << signedCount << " of " << items.size() << " files signed";
  if (failed != 0) {
    std::cout << ", " << failed << " failed";
  }
  // Files that never reported, as when --stop-on-error started no more after a failure, are
  // counted as not started.
  if (done < items.size()) {
    std::cout << ", " << items.size() - done << " not started";
  }
  std::cout << " (signer: " << (name.empty() ? "unnamed" : name) << ")" << std::endl;
  return signedCount == items.size() ? 0 : 1;
}

int Sign(const std::vector<std::string>& Args) {
  std::vector<std::string> valued = {
      "--standard", "--type",          "--template", "--role",   "--key",      "--cert",
      "--pfx",      "--pkcs11-module", "--tsa-url",  "--in",     "--out",      "--digest",
      "--slot",     "--cert-label",    "--cert-id",  "--chain",  "--out-dir",  "--in-list",
      "--suffix",   "--level",         "--field",    "--reason", "--location", "--contact",
      "--name",     "--certify",       "--visible",  "--image",  "--font"};
  // The password options take values and the secret flags take none, so each list is extended with
  // its own kind.
  valued.insert(valued.end(), kSecretOptions.begin(), kSecretOptions.end());
  std::vector<std::string> flags = kSecretFlags;
  flags.push_back("--allow-invalid-certificate");
  flags.push_back("--stop-on-error");
  TOptions options(Args, valued, flags, {}, true);
  // Runs before RequestOf, so that --in given with --out-dir is reported as a one-file option
  // instead of being read.
  CheckBatchOptions(options);
  TSigningRequest r = RequestOf(options);
  if (options.Has("--out-dir")) {
    return SignBatch(options, r);
  }
  const bool fromStdin = r.InputFile == kStandardStream;
  const bool toStdout = r.OutputFile == kStandardStream;
  // Checked only for one file; the batch makes the same check for --in-list.
  if (fromStdin && options.Has("--password-stdin")) {
    throw TUsageError{
        "--in - and --password-stdin both read standard input: give the password "
        "with --password-file or --password-env"};
  }
  // A detached xades signature records the signed file's name, which standard input lacks.
  if (fromStdin && r.Standard == TSignStandard::xades && r.Type == TPackaging::detached) {
    throw TUsageError{
        "--in - cannot be signed detached with xades: the signature names the "
        "signed file, so give its name with --in"};
  }
  // Both scratch files live until Sign returns. The output is thus still there to drain after
  // Generate, and a failure can still recognise the scratch paths in its message.
  std::optional<TScratchFile> input, output;
  if (fromStdin) {
    // The whole of standard input is copied into a scratch file with the standard's suffix, and
    // its path replaces "-" in the request.
    input.emplace(SuffixOf(*r.Standard, false));
    input->FillFromStdin();
    r.InputFile = input->Path();
  }
  if (toStdout) {
    output.emplace(SuffixOf(*r.Standard, true));
    r.OutputFile = output->Path();
  }

  // Files the readers would report with their own texts, or not at all (a key file that cannot
  // be read shows later as "Private key not present"): said here, with the file's name.
  for (auto [path, what] : {std::pair{r.InputFile, "file to sign"},
                            {r.KeyFile, "key file"},
                            {r.CertFile, "certificate file"},
                            {r.PfxFile, "PKCS#12 file"},
                            {r.ChainFile, "chain file"},
                            {r.PdfLook.ImagePath, "image file"},
                            {r.PdfLook.FontPath, "font file"},
                            {r.ModulePath, "PKCS#11 module"}}) {
    // An empty path means that option was not given, so nothing is checked for it.
    if (!path.empty()) {
      RequireReadable(path, what);
    }
  }
  TCommandLinePrompt prompt;
  prompt.AllowInvalidCertificate = options.Has("--allow-invalid-certificate");
  prompt.Given = ReadSecret(options);
  if (prompt.Given) {
    r.Pin = *prompt.Given;
  } else if (!r.ModulePath.empty() && isatty(STDIN_FILENO)) {
    // A token needs its PIN before the workflow starts; a PKCS#12 file is asked for by the
    // workflow itself.
    r.Pin = AskHidden("PIN");
  }
  TProgressBar bar;
  TSigningWorkflow workflow(prompt);
  workflow.SetOnProgress([&bar](int32_t P) { bar.Show(P); });
  workflow.SetOnTokenCertificate([](const TTokenCertificate& C) {
    Say("signing with the token certificate " + DescribeTokenCertificate(C));
  });
  try {
    workflow.Generate(r);
  } catch (const std::exception& e) {
    // The bar is ended before the error leaves the command.
    bar.Finish();
    std::string message = Explained(e.what(), workflow, prompt, r);
    // The scratch files are the user's standard input and output.
    for (const auto& [file, name] :
         {std::pair{&input, "standard input"}, {&output, "standard output"}}) {
      // Replaces every occurrence of a scratch file's path with the name of the stream it stands
      // for. The dereference skips an optional that was never filled.
      for (size_t at; *file && (at = message.find((*file)->Path())) != std::string::npos;) {
        message.replace(at, (*file)->Path().size(), name);
      }
    }
    throw Exception(message);
  }
  bar.Finish();
  const std::string name = workflow.SignerName();
  const std::string done =
      "File successfully signed: " + (toStdout ? std::string("standard output") : r.OutputFile) +
      " (signer: " + (name.empty() ? "unnamed" : name) + ")";
  // With "--out -" the signed bytes take standard output, so the success line goes to standard
  // error to keep it out of the file.
  if (toStdout) {
    output->DrainToStdout();
    std::cerr << done << "\n";
  } else {
    std::cout << done << "\n";
  }
  return 0;
}

}  // namespace

// kUsage is defined earlier in this file, so it is initialised before this object takes its
// c_str(). Since kUsage never changes afterwards, the pointer stays valid.
const TCommand kSignCommand = {"sign", kUsage.c_str(), Sign};

}  // namespace kelm::cli
