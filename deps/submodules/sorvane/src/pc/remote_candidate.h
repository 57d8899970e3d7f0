#pragma once

#include <string>

namespace sorvane {

struct CandidateCheck {
  bool accepted = false;
  std::string line;   // "a=candidate:..."; empty for the end-of-candidates marker
  std::string ufrag;
};

// Copy without leading and trailing spaces, tabs, CRs and LFs.
std::string TrimWhitespace(const std::string& text);

// The check every signalled remote candidate passes before use.
CandidateCheck ValidateRemoteCandidate(const std::string& candidate, const std::string& ufrag);

}  // namespace sorvane
