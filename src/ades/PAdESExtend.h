// PAdESExtend: raises every signature of a signed PDF (ours or another producer's, any number of
// revisions) to a higher baseline level (ETSI EN 319 142-1 §6.3 to §6.5) by incremental updates
// only, so that every earlier revision, and with it every signature, stays byte for byte as it was:
//   B-T    a document time-stamp (ISO 32000-2 §12.8.5) when a signature has no signature
//          time-stamp and no document time-stamp covers it yet (EN 319 142-1 §5.4.3 allows either);
//   B-LT   B-T, then the document security store (pdf/PdfDss) with the certificates and revocation
//          data of each signature's and each document time-stamp's path, under its /VRI key,
//          for those the store does not name yet;
//   B-LTA  B-LT, then a document time-stamp over all of it. On a file that has one already this is
//          the renewal: the last time-stamp's validation data are stored (it has none yet), and a
//          new time-stamp protects them.
// Nothing is written unless every step succeeded. Failures throw EPalvex "No signature in the PDF
// file", "A time-stamp authority is needed to add a document time-stamp", "B-LT: ..." (a path that
// reaches no root, a revoked or unknown certificate), "The PDF is damaged: ...", the time-stamp
// client's and the CMS reader's messages, or Exception for files that cannot be read or written.
#pragma once

#include <string>
#include <string_view>

#include "ades/ExtendRequest.h"

namespace kelm {

// The octets to append to Pdf: the updates that raise its signatures to Request.Level; empty when
// nothing is missing. Pdf is read where it lies and hashed once, only when a time-stamp is added.
std::string ExtendPdf(std::string_view Pdf, const TExtendRequest& Request);

// The file form: OutPath receives InPath and the updates, through TAtomicFile. Throws Exception
// "Cannot open file <path>", "The input file changed while it was being extended", and EPalvex
// "Please provide an output file different from the input file".
void ExtendPdfFile(const std::string& InPath, const std::string& OutPath,
                   const TExtendRequest& Request);

}  // namespace kelm
