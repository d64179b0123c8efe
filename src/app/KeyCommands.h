// KeyCommands: `kelmsign keygen`, `self-signed`, `request` and `issue`, which make a key, a test
// certificate, a certificate request or a certificate for a request without another tool; and
// the two steps the demo shares with them.
//
// Keys are written readable by their owner only; every output appears complete or not at all.
// Failures throw the general Exception (or EPalvex from the components); argument mistakes
// TUsageError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "core/AtomicFile.h"
#include "x509/X509Builder.h"

namespace kelm::cli {

extern const TCommand kKeygenCommand;
extern const TCommand kSelfSignedCommand;
extern const TCommand kRequestCommand;
extern const TCommand kIssueCommand;

// The subject of --subject: an RFC 4514 string over C, ST, L, O, OU and CN ("C=ES,O=Example,
// CN=Ana"; the order given does not matter, the Name is written C, ST, L, O, OU, CN). TUsageError
// for another attribute, one given twice, a malformed escape, a country not of two letters or a
// missing common name.
CERTINFSTRUCT ParseSubject(const std::string& Dn);

// A new private key of Algorithm (rsa-2048, rsa-3072, rsa-4096, p-256, p-384, p-521) written to
// Path, as PKCS#8, or encrypted under Password when one is given. With TReplace::Refuse an
// existing file of that name is kept and EFileExists thrown.
void WriteNewKey(const std::string& Algorithm, const std::string& Path,
                 const std::optional<TSecret>& Password, TReplace Replace = TReplace::Allow);

// A self-signed certificate for the key in KeyPath (read with Password), with Subject's Name,
// its alternative names, Days of validity (0: one year) and CA rights when asked, written to
// CertPath (replacing an existing file only with TReplace::Allow).
void WriteSelfSigned(const std::string& KeyPath, const std::string& Password, CERTINFSTRUCT Subject,
                     const std::vector<std::string>& Emails, const std::string& CertPath,
                     TReplace Replace = TReplace::Allow);

}  // namespace kelm::cli
