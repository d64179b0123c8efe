// ExtendCommand: `kelmsign extend`, which raises every signature of a signed file to a higher
// baseline level (B-T, B-LT, B-LTA) or renews its archive time-stamp, adding only what is missing;
// and ExtendFile, the same for the window.
#pragma once

#include <string>

#include "ades/ExtendRequest.h"
#include "app/CommandLine.h"

namespace kelm::cli {

extern const TCommand kExtendCommand;

// Extends the signatures of In into Out, which appears only when complete (an earlier file of
// that name stays untouched until then). The form is recognised from the content: a PDF (%PDF),
// an XML document, otherwise a CMS signature in DER. Throws the signers' EPalvex and Exception
// ("Cannot open file <path>", "extending PDF files is not built yet").
void ExtendFile(const std::string& In, const std::string& Out, const TExtendRequest& Request);

// True when Path holds a CMS signature without its content (a detached one), which needs the
// signed file to be extended; false for anything else, also what cannot be read.
bool IsDetachedCms(const std::string& Path);

}  // namespace kelm::cli
