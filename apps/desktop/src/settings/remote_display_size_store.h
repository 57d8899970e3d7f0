#pragma once

// The display sizes chosen for remote displays, remembered per remote device
// and display in remote_display_resolutions.json in the cache folder. The
// JSON form of one entry is shared with the display messages of the peers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

inline constexpr int32_t kMaxDisplayDimension = 32768;
inline constexpr size_t kMaxDisplayKeyBytes = 1024;
inline constexpr size_t kMaxDisplaysPerDevice = 32;
inline constexpr uintmax_t kMaxDisplaySizeFileBytes = 8388608;
inline constexpr char kRemoteDisplaySizeFile[] = "remote_display_resolutions.json";

struct DisplaySizeEntry {
  std::string display_key;
  int32_t width = 0;
  int32_t height = 0;
  std::optional<std::pair<int32_t, int32_t>> pixel_size;
  bool operator==(const DisplaySizeEntry&) const = default;
};

bool IsValidDisplaySizeEntry(const DisplaySizeEntry& entry);
// These raise the JSON library's errors for missing or mistyped members, as
// the display messages' reader expects.
bool ParseSize(const nlohmann::json& object, int32_t& width, int32_t& height);
bool ParsePixelSize(const nlohmann::json& object, std::optional<std::pair<int32_t, int32_t>>& pixel_size);
bool ParseSizeEntries(const nlohmann::json& value, std::vector<DisplaySizeEntry>& entries);
nlohmann::json SizeEntryToJson(const DisplaySizeEntry& entry);

class RemoteDisplaySizeStore {
 public:
  bool Load(const std::filesystem::path& path);
  std::vector<DisplaySizeEntry> Lookup(const std::string& device_key) const;
  bool Save(const std::string& device_key, const DisplaySizeEntry& entry);

 private:
  using DeviceMap = std::map<std::string, std::vector<DisplaySizeEntry>>;
  mutable std::mutex mutex_;
  std::filesystem::path path_ GUARDED_BY(mutex_);
  DeviceMap devices_ GUARDED_BY(mutex_);
};

}  // namespace brennvale
