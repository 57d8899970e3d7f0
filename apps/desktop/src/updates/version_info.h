#pragma once

// Version strings: the strict reader for release manifests and peers'
// reported versions, and the lenient ordering used to compare them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brennvale {

struct VersionInfo {
  std::string version;  // one leading "v"/"V" removed; any suffix kept
  std::string release_name;
  std::string release_notes;
  std::string release_date;
  int32_t patch = -1;  // -1: none given
  std::string download_url;
  std::string update_envelope;
};

struct ParsedVersion {
  std::vector<int32_t> numbers;
  bool has_patch = false;
  int32_t patch = 0;
};

std::optional<VersionInfo> ParseVersionInfo(const nlohmann::json& value);
bool IsValidVersion(std::string_view text);
ParsedVersion ParseVersion(std::string_view text);
std::string ExtractNumericVersion(std::string_view text);
// True when `candidate` is newer than `current`; a non-negative
// `patch_override` stands for the candidate's patch.
bool CompareVersions(std::string_view current, std::string_view candidate, int32_t patch_override);
bool IsNewerVersion(std::string_view current, std::string_view candidate);
// The label of `latest` when it is newer than `installed`.
std::optional<std::string> AvailableUpdateLabel(std::string_view installed, const VersionInfo& latest);
std::string GetStringField(const nlohmann::json& value, const char* key);
// A host that runs `remote_version` is told to update: it reports none, or
// a release newer than it (or than a version that cannot be read) is out.
bool RemoteUpdateRecommended(std::string_view remote_version, const std::optional<VersionInfo>& latest);

}  // namespace brennvale
