#include "settings/remote_display_size_store.h"

#include <fstream>
#include <set>
#include <system_error>

#include "shell/private_file_store.h"

namespace brennvale {
namespace {

bool InRange(int64_t value) { return value >= 1 && value <= kMaxDisplayDimension; }

bool ReadDimension(const nlohmann::json& value, int32_t& out) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMaxDisplayDimension)) return false;
    out = static_cast<int32_t>(v);
    return InRange(out);
  }
  if (!value.is_number_integer()) return false;
  const int64_t v = value.get<int64_t>();
  if (!InRange(v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool IsValidDisplaySizeEntry(const DisplaySizeEntry& entry) {
  if (entry.display_key.empty() || entry.display_key.size() > kMaxDisplayKeyBytes ||
      entry.display_key.find('\0') != std::string::npos)
    return false;
  if (!InRange(entry.width) || !InRange(entry.height)) return false;
  return !entry.pixel_size || (InRange(entry.pixel_size->first) && InRange(entry.pixel_size->second));
}

bool ParseSize(const nlohmann::json& object, int32_t& width, int32_t& height) {
  const nlohmann::json& w = object.at("width");
  const nlohmann::json& h = object.at("height");
  return ReadDimension(w, width) && ReadDimension(h, height);
}

bool ParsePixelSize(const nlohmann::json& object, std::optional<std::pair<int32_t, int32_t>>& pixel_size) {
  pixel_size.reset();
  const auto found = object.find("pixel_size");
  if (found == object.end()) return true;
  int32_t width = 0;
  int32_t height = 0;
  if (!ParseSize(*found, width, height)) return false;
  pixel_size.emplace(width, height);
  return true;
}

bool ParseSizeEntries(const nlohmann::json& value, std::vector<DisplaySizeEntry>& entries) {
  entries.clear();
  if (!value.is_array() || value.size() > kMaxDisplaysPerDevice) return false;
  std::vector<DisplaySizeEntry> out;
  std::set<std::string> keys;
  for (const nlohmann::json& element : value) {
    DisplaySizeEntry entry;
    entry.display_key = element.at("display_key").get<std::string>();
    if (!ParseSize(element, entry.width, entry.height) || !ParsePixelSize(element, entry.pixel_size)) return false;
    if (!IsValidDisplaySizeEntry(entry) || !keys.insert(entry.display_key).second) return false;
    out.push_back(std::move(entry));
  }
  entries = std::move(out);
  return true;
}

nlohmann::json SizeEntryToJson(const DisplaySizeEntry& entry) {
  nlohmann::json out = {{"display_key", entry.display_key}, {"height", entry.height}, {"width", entry.width}};
  if (entry.pixel_size)
    out["pixel_size"] = {{"height", entry.pixel_size->second}, {"width", entry.pixel_size->first}};
  return out;
}

bool RemoteDisplaySizeStore::Load(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  path_ = path;
  devices_.clear();
  try {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return !error;
    if (std::filesystem::file_size(path) > kMaxDisplaySizeFileBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const nlohmann::json root = nlohmann::json::parse(in);
    if (!root.is_object() || root.at("version") != 1 || !root.at("devices").is_object()) return false;
    for (const auto& [device, value] : root.at("devices").items()) {
      if (device.empty()) continue;
      std::vector<DisplaySizeEntry> entries;
      if (ParseSizeEntries(value, entries)) devices_[device] = std::move(entries);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<DisplaySizeEntry> RemoteDisplaySizeStore::Lookup(const std::string& device_key) const {
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(device_key);
  return found == devices_.end() ? std::vector<DisplaySizeEntry>{} : found->second;
}

bool RemoteDisplaySizeStore::Save(const std::string& device_key, const DisplaySizeEntry& entry) {
  if (device_key.empty() || !IsValidDisplaySizeEntry(entry)) return false;
  std::lock_guard lock(mutex_);
  if (path_.empty()) return false;
  try {
    DeviceMap copy = devices_;
    std::vector<DisplaySizeEntry>& list = copy[device_key];
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const DisplaySizeEntry& e) { return e.display_key == entry.display_key; });
    if (found != list.end()) {
      if (*found == entry) return true;
      *found = entry;
    } else {
      if (list.size() >= kMaxDisplaysPerDevice) list.erase(list.begin());
      list.push_back(entry);
    }
    nlohmann::json devices = nlohmann::json::object();
    for (const auto& [device, entries] : copy) {
      nlohmann::json array = nlohmann::json::array();
      for (const DisplaySizeEntry& e : entries) array.push_back(SizeEntryToJson(e));
      devices[device] = std::move(array);
    }
    const std::string text = nlohmann::json{{"devices", std::move(devices)}, {"version", 1}}.dump(2);
    if (text.size() > kMaxDisplaySizeFileBytes) return false;
    if (path_.has_parent_path()) PrivateFileStore::EnsureDirectory(path_.parent_path());
    PrivateFileStore::Write(path_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    devices_ = std::move(copy);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace brennvale
