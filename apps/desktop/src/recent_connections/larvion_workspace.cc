#include "recent_connections/larvion_workspace.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "lan/endpoints.h"
#include "recent_connections/thumbnail.h"
#include "settings/settings_manager.h"

namespace brennvale {
namespace {

using nlohmann::json;

constexpr int kFrameRates[] = {0, 15, 30, 60, 120, 144, 160};
constexpr int kBandwidths[] = {2, 5, 10, 20, 50, 100};

template <size_t N>
bool OneOf(const int (&values)[N], int64_t value) {
  return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

std::optional<int64_t> Integer(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  return it->get<int64_t>();
}

bool IsNineDigits(const std::string& key) { return Thumbnail::IsDeviceId(key); }

}  // namespace

LarvionStreamSettings LarvionStreamSettings::FromJson(const json& value) {
  try {
    if (!value.is_object()) return {};
    const std::optional<int64_t> resolution = Integer(value, "resolution");
    std::optional<int64_t> rate = Integer(value, "frame_rate");
    if (!resolution || !rate || *resolution < 0 || *resolution > 7 || *rate < 0 || *rate > 160) return {};
    if (*rate == 1 || *rate == 8) rate = 15;  // older files' codes
    if (!OneOf(kFrameRates, *rate)) return {};
    LarvionStreamSettings settings;
    settings.resolution = static_cast<int>(*resolution);
    settings.frame_rate = static_cast<int>(*rate);
    const std::optional<int64_t> bandwidth = Integer(value, "bandwidth_mbps");
    if (bandwidth && OneOf(kBandwidths, *bandwidth)) settings.bandwidth = static_cast<int>(*bandwidth);
    return settings;
  } catch (const json::exception&) {
    return {};
  }
}

json LarvionStreamSettings::ToJson() const {
  return {{"resolution", resolution}, {"frame_rate", frame_rate}, {"bandwidth_mbps", bandwidth}};
}

bool IsLarvionDeviceKey(const std::string& key) {
  if (IsNineDigits(key)) return true;
  if (key.size() != 68 || key.rfind("lan-", 0) != 0) return false;
  return std::all_of(key.begin() + 4, key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool AddLarvionMember(LarvionWorkspace& workspace, const std::string& device_key, const std::string& group) {
  if (!IsLarvionDeviceKey(device_key)) return false;
  const LarvionMember member{device_key, group};
  if (std::find(workspace.members.begin(), workspace.members.end(), member) != workspace.members.end()) return false;
  if (!group.empty() && std::find(workspace.groups.begin(), workspace.groups.end(), group) == workspace.groups.end()) {
    workspace.groups.push_back(group);
  }
  workspace.members.push_back(member);
  return true;
}

void MoveDeviceEntriesToEnd(LarvionWorkspace& workspace, const std::string& device_key) {
  std::stable_partition(workspace.members.begin(), workspace.members.end(),
                        [&](const LarvionMember& m) { return m.device_key != device_key; });
}

std::string RegisterLanEndpoint(LarvionWorkspace& workspace, const std::string& address) {
  const auto [host, port] = lan::ParseEndpoint(address, lan::kDefaultLanPort);
  std::string key = Thumbnail::LanEndpointKey(host, port);
  workspace.lan_endpoints[key] = lan::FormatEndpoint(host, static_cast<uint32_t>(port));
  return key;
}

bool LoadLarvionWorkspace(LarvionWorkspace& workspace, const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return true;
  if (error) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const json root = json::parse(text, nullptr, false, false);
  if (!root.is_object()) return false;
  const std::optional<int64_t> version = Integer(root, "version");
  const auto members = root.find("members");
  const auto wall_ids = root.find("wall_ids");
  if (!version || (*version != 1 && *version != 2) || members == root.end() || !members->is_array()) return false;
  if (*version == 2 && (wall_ids == root.end() || !wall_ids->is_array())) return false;

  LarvionWorkspace read;
  if (const auto lan = root.find("lan_endpoints"); lan != root.end() && lan->is_array()) {
    for (const json& entry : *lan) {
      if (!entry.is_string()) continue;
      try {
        RegisterLanEndpoint(read, entry.get<std::string>());
      } catch (const std::runtime_error&) {
        // An address that no longer parses is dropped.
      }
    }
  }
  if (const auto settings = root.find("stream_settings"); settings != root.end()) {
    read.stream_settings = LarvionStreamSettings::FromJson(*settings);
  }
  for (const json& member : *members) {
    if (!member.is_object()) return false;
    const auto id = member.find("id");
    const auto group = member.find("group");
    if (id == member.end() || !id->is_string()) return false;
    if (group != member.end() && !group->is_string()) return false;
    const std::string key = id->get<std::string>();
    AddLarvionMember(read, key, group == member.end() ? std::string() : group->get<std::string>());
    if (*version == 1 && IsNineDigits(key)) read.wall.insert(key);
  }
  if (*version == 2) {
    for (const json& entry : *wall_ids) {
      if (!entry.is_string()) return false;
      const std::string key = entry.get<std::string>();
      const bool known = IsNineDigits(key) || read.lan_endpoints.count(key) != 0;
      const bool member = std::any_of(read.members.begin(), read.members.end(),
                                      [&](const LarvionMember& m) { return m.device_key == key; });
      if (known && member) read.wall.insert(key);
    }
  }
  if (const auto order = root.find("device_order"); order != root.end() && order->is_array()) {
    for (const json& entry : *order) {
      if (!entry.is_string()) continue;
      const std::string key = entry.get<std::string>();
      if (!IsLarvionDeviceKey(key)) continue;
      if (std::find(read.display_order.begin(), read.display_order.end(), key) == read.display_order.end()) {
        read.display_order.push_back(key);
      }
    }
  }
  workspace.members = std::move(read.members);
  workspace.groups = std::move(read.groups);
  workspace.stream_settings = read.stream_settings;
  workspace.lan_endpoints = std::move(read.lan_endpoints);
  workspace.wall = std::move(read.wall);
  workspace.display_order = std::move(read.display_order);
  return true;
}

bool SaveLarvionWorkspace(const LarvionWorkspace& workspace, const std::filesystem::path& path) {
  json members = json::array();
  for (const LarvionMember& member : workspace.members) {
    members.push_back({{"id", member.device_key}, {"group", member.group}});
  }
  json root = {
      {"version", 2},
      {"members", members},
      {"wall_ids", json(std::vector<std::string>(workspace.wall.begin(), workspace.wall.end()))},
      {"device_order", json(workspace.display_order)},
      {"stream_settings", workspace.stream_settings.ToJson()},
  };
  // Only the wall's LAN devices keep their address.
  json lan = json::array();
  for (const auto& [key, endpoint] : workspace.lan_endpoints) {
    if (workspace.wall.count(key)) lan.push_back(endpoint);
  }
  if (!lan.empty()) root["lan_endpoints"] = std::move(lan);
  return WriteTextFileAtomically(path, root.dump(2, ' ', false, json::error_handler_t::replace));
}

void CommitLarvionWorkspace(LarvionWorkspace& live, LarvionWorkspace& edited) {
  live = std::move(edited);
  edited = LarvionWorkspace{};
}

void ClearStringSet(std::set<std::string>& set) { set.clear(); }

}  // namespace brennvale
