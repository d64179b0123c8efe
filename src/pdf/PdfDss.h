// PdfDss: the document security store (ETSI EN 319 142-1 §5.4.2, ISO 32000-2 §12.8.4.3), the
// catalog's /DSS dictionary of validation data that serves every signature of the file:
// /Certs, /OCSPs and /CRLs arrays of streams (DER certificates, OCSP responses, CRLs), and a /VRI
// dictionary that names, under each signature's key (the upper-case hexadecimal SHA-1 of the
// signature's /Contents octets), the streams that validate that signature.
//
// ReadDss returns what the store holds; a file without one holds nothing. DssUpdate writes the
// incremental update (pdf/PdfUpdate, in the input's cross-reference form) that adds validation
// data: the existing store's entries are kept, data already stored is referred to, not written
// again, and the catalog is written again naming the new store. Failures throw the reader's
// EPalvex "The PDF is damaged: ..." and "PDF format or version not supported".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pdf/PdfReader.h"

namespace kelm::pdf {

struct TPdfValidationData {
  std::vector<std::string> Certificates, OcspResponses, Crls;  // DER
  // ReadDss: the keys of the /VRI entries, the signatures the store names data for (DssUpdate
  // takes its one key apart).
  std::vector<std::string> VriKeys = {};
};

// The validation data of one signature or document time-stamp, under its /VRI key (40 upper-case
// hexadecimal digits).
struct TPdfVri {
  std::string Key;
  TPdfValidationData Data;
};

// Throws "The PDF is damaged: its document security store holds more than 64 MiB" past that.
TPdfValidationData ReadDss(TPdfReader& Reader);

// The keys of the store's /VRI dictionary: the signatures and time-stamps it holds data for.
std::vector<std::string> ReadVriKeys(TPdfReader& Reader);

// The octets to append to Pdf: Data stored, and listed under VriKey (40 upper-case hexadecimal
// digits).
std::string DssUpdate(std::string_view Pdf, const std::string& VriKey,
                      const TPdfValidationData& Data);
// As above for several entries at once, over any input (the first entry's key gives the
// revision's identifier). Entries must not be empty.
std::string DssUpdate(TPdfInput& Input, const std::vector<TPdfVri>& Entries);

}  // namespace kelm::pdf
