#include "ice/remote_candidate.h"

#include <vector>

namespace sorvane {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}

std::string_view StripPrefix(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  return line;
}

}  // namespace

std::string TrimWhitespace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::pair<std::string, std::string>> ValidateRemoteCandidate(std::string_view candidate,
                                                                           std::string_view ufrag) {
  if (candidate.size() > kMaxRemoteCandidateBytes || ufrag.size() > kMaxRemoteUfragBytes) {
    return std::nullopt;
  }
  if (candidate.find('\0') != std::string_view::npos || ufrag.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : ufrag) {
    if (IsBlank(c)) return std::nullopt;
  }
  if (candidate.find("\r\n") != std::string_view::npos) return std::nullopt;
  if (candidate.empty() || candidate == "end-of-candidates" || candidate == "a=end-of-candidates") {
    return std::make_pair(std::string(), std::string(ufrag));
  }
  const std::string_view line = StripPrefix(candidate);
  if (!line.starts_with("candidate:")) return std::nullopt;
  const std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() < 8) return std::nullopt;
  for (size_t i = 8; i + 1 < fields.size(); ++i) {
    if (fields[i] == "ufrag" && fields[i + 1] != ufrag) return std::nullopt;
  }
  return std::make_pair("a=" + std::string(line), std::string(ufrag));
}

std::string CandidateAddress(std::string_view candidate) {
  const std::vector<std::string_view> fields = SplitFields(StripPrefix(candidate));
  if (fields.size() < 5) return {};
  return std::string(fields[4]);
}

std::optional<uint16_t> CandidatePort(std::string_view candidate) {
  const std::vector<std::string_view> fields = SplitFields(StripPrefix(candidate));
  if (fields.size() < 6 || fields[5].empty() || fields[5].size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : fields[5]) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace sorvane
