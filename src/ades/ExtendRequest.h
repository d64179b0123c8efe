// ExtendRequest: what raising the signatures of an already signed file to a higher baseline level
// needs (ETSI EN 319 122-1, 132-1 and 142-1: B-T, B-LT, B-LTA). Only what is missing is added, so
// that the signatures already there stay valid byte for byte.
#pragma once

#include <string>
#include <vector>

namespace kelm {

enum class TExtendLevel { bT, bLT, bLTA };

struct TExtendRequest {
  TExtendLevel Level = TExtendLevel::bLTA;
  std::string TsaUrl;              // the RFC 3161 authority; needed for B-T and B-LTA
  std::vector<std::string> Roots;  // DER trust anchors the paths must reach
  std::vector<std::string> Chain;  // DER intermediates beyond those the file carries
  std::string OriginalPath;        // the signed data of a detached signature; empty otherwise
};

}  // namespace kelm
