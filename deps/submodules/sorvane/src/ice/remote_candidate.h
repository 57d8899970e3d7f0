#pragma once

// Checks on candidate lines that arrive from the peer before they reach the
// ICE library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sorvane {

inline constexpr size_t kMaxRemoteCandidateBytes = 4096;
inline constexpr size_t kMaxRemoteUfragBytes = 256;

// Leading and trailing space, tab, CR and LF removed.
std::string TrimWhitespace(std::string_view text);

// (candidate as "a=candidate:...", ufrag), an empty candidate for the end of
// candidates, or nothing when the input is unusable.
std::optional<std::pair<std::string, std::string>> ValidateRemoteCandidate(std::string_view candidate,
                                                                           std::string_view ufrag);

// The connection address field (fifth) of a candidate line, or empty.
std::string CandidateAddress(std::string_view candidate);

// The port field (sixth) when it is a decimal number of 0..65535.
std::optional<uint16_t> CandidatePort(std::string_view candidate);

}  // namespace sorvane
