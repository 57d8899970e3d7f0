// The per-server share of the settings manager: which history folder belongs
// to the current signalling server, the one-time upgrade of the older single
// folder into it, the preview preference and the recent-connection aliases.

#include <arpa/inet.h>

#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <set>
#include <span>
#include <string_view>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "logging/app_logger.h"
#include "rtc/sorvane.h"
#include "shell/private_file_store.h"
#include "settings/settings_manager.h"
#include "trust/credential_store.h"
#include "trust/hex.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;

constexpr char kRecentServers[] = "recent_servers";
constexpr char kUpgradeMarker[] = "upgrade.json";
constexpr char kAliasFile[] = "recent_connection_aliases.json";
constexpr char kWorkspaceFile[] = "larvion.json";

constexpr std::string_view kUnsyncedDirectoryEntry = "Cannot persist private directory entry";

bool IsOwnerName(const std::string& text) { return text.size() == 64 && trust::IsLowerHex(text); }

std::string CanonicalHost(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
    const std::string inside = host.substr(1, host.size() - 2);
    in6_addr address{};
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, inside.c_str(), &address) == 1 && inet_ntop(AF_INET6, &address, text, sizeof(text)))
      host = "[" + std::string(text) + "]";
  }
  return host;
}

}  // namespace

std::string ServerHistoryKey(const std::string& address, int32_t default_port) {
  SorvaneSignalServerAddress parsed{};
  if (SorvaneParseSignalServerAddress(address.data(), address.size(), &parsed) != 0)
    return "invalid/" + std::to_string(default_port) + "/" + address;
  const int32_t port = parsed.port == 0 ? default_port : parsed.port;
  return CanonicalHost(parsed.host) + ":" + std::to_string(port) + parsed.path;
}

std::string HashHistoryKey(const std::string& text) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("Cannot hash history key");
  return trust::EncodeLowerHex(std::span<const uint8_t>(digest, length));
}

bool WriteTextFileAtomically(const fs::path& path, const std::string& text) {
  // Owner-only, under a fresh temporary name, synced before the rename.
  try {
    PrivateFileStore::Write(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return true;
  } catch (const std::runtime_error& error) {
    // The file already holds the new text; only its directory entry may
    // not have reached the disk.
    if (std::string_view(error.what()) == kUnsyncedDirectoryEntry) {
      BV_LOG_WARN("Could not flush the directory of {}", path.filename().string());
      return true;
    }
    return false;
  }
}

fs::path SettingsManager::RecentServerDirectory() const {
  const bool self_hosted = config_.EnableSelfHosted();
  const std::string address = self_hosted ? config_.SignalServerHost() : config_.SignalingProxy();
  const int32_t port = self_hosted ? config_.SignalServerPort() : config_.DefaultSignalPort();
  return runtime_.cache_directory / kRecentServers / HashHistoryKey(ServerHistoryKey(address, port));
}

std::shared_ptr<RecentConnectionStore> SettingsManager::StoreFor(const fs::path& directory, bool apply) {
  auto found = history_stores_.find(directory);
  if (found != history_stores_.end()) return found->second;
  std::shared_ptr<RecentConnectionStore> store =
      stores_.Create(directory / "thumbnails", runtime_.history_key, runtime_.history_iv);
  history_stores_[directory] = store;
  if (apply && store) store->ClearPreviews(config_.SaveRemotePreviews());
  return store;
}

bool SettingsManager::UpgradeHistory() {
  try {
    const fs::path servers = runtime_.cache_directory / kRecentServers;
    PrivateFileStore::CreateDirectories(servers);
    const fs::path marker = servers / kUpgradeMarker;
    std::string owner;
    if (fs::exists(marker)) {
      try {
        std::ifstream in(marker, std::ios::binary);
        const nlohmann::json parsed = nlohmann::json::parse(in);
        if (parsed.at("complete").get<bool>()) return true;
        owner = parsed.at("owner").get<std::string>();
        if (!IsOwnerName(owner)) throw std::runtime_error("Invalid history server in upgrade marker");
      } catch (const std::exception& error) {
        // A damaged marker must not keep the program from starting: keep it
        // for inspection and begin again for the current server.
        std::error_code ignored;
        fs::rename(marker, marker.string() + ".corrupt", ignored);
        BV_LOG_WARN("Corrupt history upgrade marker moved aside: {}", error.what());
        owner.clear();
      }
    }
    if (owner.empty()) {
      owner = RecentServerDirectory().filename().string();
      if (!WriteTextFileAtomically(marker, nlohmann::json{{"complete", false}, {"owner", owner}}.dump())) {
        BV_LOG_ERROR("Could not record the original history server");
        return false;
      }
    }
    if (UpgradeHistoryInto(servers / owner) &&
        WriteTextFileAtomically(marker, nlohmann::json{{"complete", true}, {"owner", owner}}.dump()))
      return true;
    BV_LOG_WARN("History upgrade incomplete; will retry for the original server on next launch");
    return true;
  } catch (const std::exception& error) {
    BV_LOG_WARN("Could not upgrade recent history: {}", error.what());
    return false;
  }
}

bool SettingsManager::UpgradeHistoryInto(const fs::path& target) {
  credential_store::ScopedPromptPolicy quiet(credential_store::PromptPolicy::NeverPrompt);
  std::shared_ptr<RecentConnectionStore> target_store =
      stores_.Create(target / "thumbnails", runtime_.history_key, runtime_.history_iv);
  if (!target_store || !legacy_history_) return false;
  if (legacy_history_->ClearPreviews(false) != 0) return false;
  std::vector<RecentConnectionRecord> records;
  bool all_moved = legacy_history_->ListRecords(records);
  std::map<std::string, std::string> legacy_aliases;
  std::map<std::string, std::string> target_aliases;
  const fs::path legacy_alias_file = runtime_.cache_directory / kAliasFile;
  if (ReadAliases(legacy_alias_file, legacy_aliases) != 0 || ReadAliases(target / kAliasFile, target_aliases) != 0)
    return false;
  for (RecentConnectionRecord& record : records) {
    if (record.lan_address.empty()) continue;
    if (stores_.IsValidLanAddress(record.lan_address))
      record.lan_address = stores_.NormalizeLanAddress(record.lan_address);
    const std::string old_id = record.remote_id;
    record.remote_id = stores_.LanEndpointKey(record.lan_address, record.lan_port);
    if (record.remote_id != old_id) {
      auto alias = legacy_aliases.find(old_id);
      if (alias != legacy_aliases.end()) {
        legacy_aliases.emplace(record.remote_id, alias->second);
        legacy_aliases.erase(old_id);
      }
    }
  }
  if (!legacy_aliases.empty()) {
    for (const auto& [id, alias] : legacy_aliases) target_aliases.emplace(id, alias);
    if (WriteAliasFile(target / kAliasFile, target_aliases) != 0) return false;
    fs::remove(legacy_alias_file);
  }
  const fs::path legacy_folder = runtime_.cache_directory / "thumbnails";
  const fs::path target_folder = target / "thumbnails";
  for (const RecentConnectionRecord& record : records) {
    const fs::path legacy_file = legacy_folder / record.file_name;
    if (record.file_name.starts_with(record.remote_id) && !fs::exists(target_folder / (record.remote_id + ".json")) &&
        !fs::exists(target_folder / record.file_name)) {
      fs::rename(legacy_file, target_folder / record.file_name);
      continue;
    }
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(legacy_file, error);
    if (!error && target_store->WriteRecordAt(record, time)) {
      fs::remove(legacy_file, error);
    } else {
      all_moved = false;
    }
  }
  if (!all_moved) return false;
  if (!fs::exists(runtime_.cache_directory / kWorkspaceFile)) return true;
  return stores_.UpgradeWorkspace(runtime_.cache_directory / kWorkspaceFile, target / kWorkspaceFile);
}

bool SettingsManager::InitializeHistory() {
  const fs::path directory = RecentServerDirectory();
  if (directory == current_history_) return false;
  runtime_.current_history = StoreFor(directory, true);
  current_history_ = directory;
  ReadAliases(directory / kAliasFile, aliases_);
  return true;
}

void SettingsManager::ApplyPreviewPreference() {
  const bool save = config_.SaveRemotePreviews();
  if (previews_applied_ && applied_previews_ == save) return;
  if (save) {
    for (auto& [directory, store] : history_stores_) {
      if (store) store->ClearPreviews(true);
    }
    previews_applied_ = true;
    applied_previews_ = true;
    return;
  }
  bool ok = true;
  std::error_code error;
  const fs::path servers = runtime_.cache_directory / kRecentServers;
  for (fs::directory_iterator it(servers, error), end; !error && it != end; it.increment(error)) {
    if (fs::is_directory(it->path() / "thumbnails")) StoreFor(it->path(), false);
  }
  for (auto& [directory, store] : history_stores_) {
    if (store && store->ClearPreviews(false) != 0) ok = false;
  }
  if (legacy_history_ && legacy_history_->ClearPreviews(false) != 0) ok = false;
  if (ok) {
    previews_applied_ = true;
    applied_previews_ = false;
  } else {
    previews_applied_ = false;
    BV_LOG_ERROR("Failed to clear saved remote previews");
  }
}

int SettingsManager::ReadAliases(const fs::path& path, std::map<std::string, std::string>& aliases) {
  aliases.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error;
    return fs::exists(path, error) || error ? -1 : 0;
  }
  try {
    const nlohmann::json root = nlohmann::json::parse(in);
    if (!root.is_object()) {
      BV_LOG_WARN("Invalid recent connection alias file");
      return -1;
    }
    const auto nested = root.find("aliases");
    const nlohmann::json& object = nested != root.end() && nested->is_object() ? *nested : root;
    for (const auto& [id, value] : object.items()) {
      if (value.is_string() && !id.empty() && !value.get_ref<const std::string&>().empty())
        aliases[id] = value.get<std::string>();
    }
    return 0;
  } catch (const std::exception& error) {
    BV_LOG_WARN("Load recent connection aliases failed: {}", error.what());
    return -1;
  }
}

int SettingsManager::WriteAliasFile(const fs::path& path, const std::map<std::string, std::string>& aliases) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, alias] : aliases) {
    if (!id.empty() && !alias.empty()) object[id] = alias;
  }
  try {
    return WriteTextFileAtomically(path, nlohmann::json{{"aliases", std::move(object)}}.dump(2)) ? 0 : -1;
  } catch (const nlohmann::json::exception&) {
    return -1;  // an alias that is not UTF-8
  }
}

int SettingsManager::WriteAliases() {
  if (current_history_.empty()) return -1;
  return WriteAliasFile(current_history_ / kAliasFile, aliases_);
}

void SettingsManager::SetAlias(const std::string& remote_id, const std::string& alias) {
  if (!remote_id.empty()) aliases_[remote_id] = alias;
}

bool SettingsManager::RemoveAlias(const std::string& remote_id) { return aliases_.erase(remote_id) > 0; }

std::string SettingsManager::AliasFor(const RecentConnectionRecord& record) const {
  const auto alias = aliases_.find(record.remote_id);
  if (alias != aliases_.end() && !alias->second.empty()) return alias->second;
  if (!record.host_name.empty() && record.host_name != "unknown") return record.host_name;
  if (!record.controller_id.empty()) return record.controller_id;
  if (!record.lan_address.empty()) return stores_.FormatEndpoint(record.lan_address, record.lan_port);
  return record.remote_id;
}

}  // namespace brennvale
