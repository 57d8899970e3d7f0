#pragma once

// The Larvion gallery's workspace: which devices sit on its wall, in which
// groups and order, the LAN endpoints of devices reached by address, and the
// hub preview stream settings; and its file "larvion.json". Editors change a
// copy, save it, and commit it only once saved, so the file and the live
// record never disagree.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brennvale {

struct LarvionMember {
  std::string device_key;
  std::string group;  // empty: no group
  bool operator==(const LarvionMember&) const = default;
};

struct LarvionStreamSettings {
  int resolution = 0;  // index into the settings page's choices, 0..7
  int frame_rate = 0;  // 0, 15, 30, 60, 120, 144 or 160
  int bandwidth = 20;  // Mbit/s: 2, 5, 10, 20, 50 or 100
  bool operator==(const LarvionStreamSettings&) const = default;

  // Never fails: an unusable resolution or rate gives the defaults, an
  // unusable bandwidth only 20.
  static LarvionStreamSettings FromJson(const nlohmann::json& value);
  // The three fields as stored, unchecked.
  nlohmann::json ToJson() const;
};

struct LarvionWorkspace {
  std::vector<LarvionMember> members;
  std::vector<std::string> groups;  // rebuilt from the members, not stored
  std::set<std::string> selection;
  int page_index = 0;
  int page_size = 6;
  LarvionStreamSettings stream_settings;
  std::map<std::string, std::string> lan_endpoints;  // device key -> endpoint text
  std::set<std::string> wall;
  std::vector<std::string> display_order;
};

// A nine-digit device ID or a LAN endpoint key.
bool IsLarvionDeviceKey(const std::string& key);
// False, with nothing changed, for an invalid key or a pair already present.
bool AddLarvionMember(LarvionWorkspace& workspace, const std::string& device_key, const std::string& group);
// Stable: the key's entries go last, every other entry keeps its place.
void MoveDeviceEntriesToEnd(LarvionWorkspace& workspace, const std::string& device_key);
// The endpoint's device key; throws std::runtime_error for an invalid address.
std::string RegisterLanEndpoint(LarvionWorkspace& workspace, const std::string& address);

// True when the file is absent or was read; false (workspace unchanged)
// when it cannot be read or has not the required shape.
bool LoadLarvionWorkspace(LarvionWorkspace& workspace, const std::filesystem::path& path);
bool SaveLarvionWorkspace(const LarvionWorkspace& workspace, const std::filesystem::path& path);
// Moves the edited copy into the live record; the copy is left empty.
void CommitLarvionWorkspace(LarvionWorkspace& live, LarvionWorkspace& edited);
void ClearStringSet(std::set<std::string>& set);

}  // namespace brennvale
