/*
 * Both readers take a field by its position: an optional "a=" is dropped, the rest is split at
 * runs of blanks and tabs, and the fifth or sixth piece is returned without looking at the others.
 */
#include "ice/remote_candidate.h"

#include <vector>

namespace sorvane {
namespace {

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

std::string CandidateAddress(std::string_view candidate) {
  const std::vector<std::string_view> fields = SplitFields(StripPrefix(candidate));
  if (fields.size() < 5) return {};
  return std::string(fields[4]);
}

std::optional<uint16_t> CandidatePort(std::string_view candidate) {
  const std::vector<std::string_view> fields = SplitFields(StripPrefix(candidate));
  // At most five digits keeps the sum below 100000, far from overflowing, so the range test can
  // wait until after the loop: "65536" is read in full and then refused.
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
