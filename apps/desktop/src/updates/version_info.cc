#include "updates/version_info.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace brennvale {
namespace {

constexpr int64_t kLimit = int64_t{1} << 31;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view DropOneV(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  return text;
}

// Decimal value of an all-digit text below 2^31, or -1.
int64_t SmallDecimal(std::string_view digits) {
  if (digits.empty()) return -1;
  int64_t value = 0;
  for (const char c : digits) {
    if (!IsDigit(c)) return -1;
    value = value * 10 + (c - '0');
    if (value >= kLimit) return -1;
  }
  return value;
}

bool ValidVersionText(std::string_view text) {
  if (text.empty()) return false;
  size_t run = 0;
  while (run < text.size() && (IsDigit(text[run]) || text[run] == '.')) ++run;
  if (run == 0 || text[run - 1] == '.') return false;
  if (run < text.size()) {
    if (text[run] != '+' && text[run] != '-') return false;
    if (run + 1 == text.size()) return false;
  }
  const std::string_view numeric = text.substr(0, run);
  size_t start = 0;
  for (;;) {
    const size_t dot = numeric.find('.', start);
    const std::string_view piece = numeric.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (SmallDecimal(piece) < 0) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

int32_t PatchOf(const nlohmann::json& object) {
  const auto it = object.find("patch");
  if (it == object.end()) return -1;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const uint64_t v = it->get<uint64_t>();
      return v < static_cast<uint64_t>(kLimit) ? static_cast<int32_t>(v) : -1;
    }
    const int64_t v = it->get<int64_t>();
    return v >= 0 && v < kLimit ? static_cast<int32_t>(v) : -1;
  }
  if (it->is_string()) {
    const int64_t v = SmallDecimal(it->get_ref<const std::string&>());
    return v >= 0 ? static_cast<int32_t>(v) : -1;
  }
  return -1;
}

}  // namespace

std::string GetStringField(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<VersionInfo> ParseVersionInfo(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  std::string text = std::string(DropOneV(GetStringField(value, "latest_version")));
  // A present but invalid "latest_version" does not fall back.
  if (text.empty()) text = std::string(DropOneV(GetStringField(value, "version")));
  if (!ValidVersionText(text)) return std::nullopt;
  VersionInfo info;
  info.version = std::move(text);
  info.release_name = GetStringField(value, "releaseName");
  info.release_notes = GetStringField(value, "releaseNotes");
  info.release_date = GetStringField(value, "releaseDate");
  info.patch = PatchOf(value);
  return info;
}

bool IsValidVersion(std::string_view text) { return ValidVersionText(DropOneV(text)); }

ParsedVersion ParseVersion(std::string_view text) {
  ParsedVersion parsed;
  const size_t first = std::find_if(text.begin(), text.end(), IsDigit) - text.begin();
  size_t end = first;
  while (end < text.size() && (IsDigit(text[end]) || text[end] == '.')) ++end;
  const std::string_view run = text.substr(std::min(first, text.size()), end - std::min(first, text.size()));
  size_t start = 0;
  while (start < run.size()) {
    const size_t dot = run.find('.', start);
    const std::string_view piece = run.substr(start, dot == std::string_view::npos ? dot : dot - start);
    const int64_t v = SmallDecimal(piece);
    parsed.numbers.push_back(v < 0 ? 0 : static_cast<int32_t>(v));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
    if (start == run.size()) break;  // a trailing "." adds no piece
  }
  // The first 1-4 digit alphanumeric run after the numbers is the patch.
  size_t at = end;
  while (at < text.size()) {
    if (!IsAlnum(text[at])) {
      ++at;
      continue;
    }
    size_t stop = at;
    while (stop < text.size() && IsAlnum(text[stop])) ++stop;
    const std::string_view token = text.substr(at, stop - at);
    if (token.size() <= 4 && std::all_of(token.begin(), token.end(), IsDigit)) {
      parsed.has_patch = true;
      parsed.patch = static_cast<int32_t>(SmallDecimal(token));
      break;
    }
    at = stop;
  }
  return parsed;
}

std::string ExtractNumericVersion(std::string_view text) {
  const size_t first = std::find_if(text.begin(), text.end(), IsDigit) - text.begin();
  size_t end = first;
  while (end < text.size() && (IsDigit(text[end]) || text[end] == '.')) ++end;
  return first < text.size() ? std::string(text.substr(first, end - first)) : std::string();
}

bool CompareVersions(std::string_view current, std::string_view candidate, int32_t patch_override) {
  const ParsedVersion a = ParseVersion(current);
  const ParsedVersion b = ParseVersion(candidate);
  const size_t length = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < length; ++i) {
    const int32_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const int32_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return y > x;
  }
  const int32_t candidate_patch = patch_override >= 0 ? patch_override : (b.has_patch ? b.patch : 0);
  const int32_t current_patch = a.has_patch ? a.patch : 0;
  return current_patch < candidate_patch;
}

bool IsNewerVersion(std::string_view current, std::string_view candidate) {
  return CompareVersions(current, candidate, -1);
}

std::optional<std::string> AvailableUpdateLabel(std::string_view installed, const VersionInfo& latest) {
  if (!IsValidVersion(latest.version)) return std::nullopt;
  if (IsValidVersion(installed) && !CompareVersions(installed, latest.version, latest.patch)) return std::nullopt;
  std::string label = ExtractNumericVersion(latest.version);
  const int32_t n = latest.patch >= 0 ? latest.patch : ParseVersion(latest.version).patch;
  if (n > 0) label.append("-").append(std::to_string(n));
  return label;
}

bool RemoteUpdateRecommended(std::string_view remote_version, const std::optional<VersionInfo>& latest) {
  if (remote_version.empty()) return true;
  if (!latest) return false;
  // The same rule as this device's own offer, patch level included.
  return AvailableUpdateLabel(remote_version, *latest).has_value();
}

}  // namespace brennvale
