/*
 * Filters text received from a remote peer before a direct session uses it. SanitizeDirectSdp
 * walks the SDP line by line and passes candidate lines to BuildHostCandidateLine, which parses
 * them strictly and writes new ones. One refused line refuses the whole SDP. The caller's
 * candidate set carries over between calls, so its limit covers the set as a whole.
 */
#include "pc/direct_signal.h"

#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/direct_address.h"

namespace sorvane {

namespace {

template <typename T>
bool ReadNumber(const std::string& text, T& out) {
  // The whole text must be the number: "12x" stops early at 'x' and fails, and a value too large
  // for T sets ec. For the unsigned types used here from_chars also refuses a sign.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

bool IsValidDirectId(const char* id) {
  if (id == nullptr) return false;
  // Reads at most 129 bytes, so an overlong or unterminated id yields 129 and is refused without a
  // scan further on.
  const size_t n = strnlen(id, 129);
  if (n == 0 || n > 128) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = id[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> BuildHostCandidateLine(const std::string& input,
                                                  const std::string& remote_address) {
  if (input.empty() || input.size() > 2048) return std::nullopt;
  std::string line = input;
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end before
  // that byte.
  if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  std::istringstream in(line);
  std::string token, component, transport, priority, address, port, typ, type;
  if (!(in >> token >> component >> transport >> priority >> address >> port >> typ >> type)) {
    return std::nullopt;
  }
  uint32_t component_value = 0;
  uint64_t priority_value = 0;
  uint32_t port_value = 0;
  if (!ReadNumber(component, component_value) || !ReadNumber(priority, priority_value) ||
      !ReadNumber(port, port_value)) {
    return std::nullopt;
  }
  if (token.rfind("a=", 0) == 0) token.erase(0, 2);
  // "candidate:" has 10 characters, so 11 to 42 leaves 1 to 32 for the foundation.
  if (token.rfind("candidate:", 0) != 0 || token.size() < 11 || token.size() > 42) {
    return std::nullopt;
  }
  if (component_value != 1 || (transport != "UDP" && transport != "udp") ||
      priority_value >= (uint64_t{1} << 32) || port_value < 1 || port_value > 65535 ||
      typ != "typ" || type != "host") {
    return std::nullopt;
  }
  if (address.find('%') != std::string::npos) return std::nullopt;
  const DirectAddress candidate = ParseDirectAddress(address, false);
  DirectAddress remote = ParseDirectAddress(remote_address, true);
  if (!candidate.valid || !remote.valid || candidate.kind != remote.kind) return std::nullopt;
  // An IPv6 zone has meaning only on the machine that uses it, so it is cleared before formatting.
  remote.zone = 0;
  // Fields after "typ host" are not carried over, and the address the peer wrote was needed only
  // for the family check.
  return "a=" + token + " 1 UDP " + std::to_string(priority_value) + " " +
         FormatDirectAddress(remote) + " " + std::to_string(port_value) + " typ host";
}

std::optional<SanitizedSdp> SanitizeDirectSdp(const std::string& sdp,
                                              const std::string& remote_address,
                                              std::set<std::string>& candidates) {
  if (sdp.empty() || sdp.size() > 131072 || sdp.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // Insertions go to a copy, so a refusal further down leaves the caller's set as it was.
  std::set<std::string> working = candidates;
  SanitizedSdp out;
  size_t start = 0;
  while (start < sdp.size()) {
    const size_t lf = sdp.find('\n', start);
    const bool has_lf = lf != std::string::npos;
    std::string line = sdp.substr(start, has_lf ? lf - start : std::string::npos);
    start = has_lf ? lf + 1 : sdp.size();
    const bool has_cr = !line.empty() && line.back() == '\r';
    if (has_cr) line.pop_back();
    if (line.rfind("a=candidate:", 0) == 0) {
      auto rewritten = BuildHostCandidateLine(line, remote_address);
      if (!rewritten) return std::nullopt;
      line = *rewritten;
      // A repeated line does not grow the set; the 129th distinct one refuses the SDP.
      working.insert(line);
      if (working.size() > kMaxDirectCandidates) return std::nullopt;
    } else if (line.rfind("a=ice-ufrag:", 0) == 0) {
      const std::string ufrag = line.substr(12);
      if (ufrag.empty() || ufrag.size() > 256 ||
          ufrag.find_first_of(" \t\r\n") != std::string::npos) {
        return std::nullopt;
      }
      // Several media sections may repeat the fragment, but they must agree.
      if (!out.ufrag.empty() && out.ufrag != ufrag) return std::nullopt;
      out.ufrag = ufrag;
    }
    out.sdp += line;
    if (has_cr) out.sdp += '\r';
    if (has_lf) out.sdp += '\n';
  }
  if (out.ufrag.empty()) return std::nullopt;
  candidates = std::move(working);
  return out;
}

}  // namespace sorvane
