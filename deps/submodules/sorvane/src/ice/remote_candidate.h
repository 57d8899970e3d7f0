#pragma once

// Field readers for candidate lines from the peer. The check every signalled
// candidate passes first is common/remote_candidate.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/remote_candidate.h"

namespace sorvane {

// The connection address field (fifth) of a candidate line, or empty.
std::string CandidateAddress(std::string_view candidate);

// The port field (sixth) when it is a decimal number of 0..65535.
std::optional<uint16_t> CandidatePort(std::string_view candidate);

}  // namespace sorvane
