// Saving and recalling connections, and the listings and deletion that also
// finish pending clean-ups and migrate what older versions left behind.

#include <fstream>
#include <map>
#include <set>

#include "lan/endpoints.h"
#include "logging/app_logger.h"
#include "recent_connections/thumbnail.h"
#include "remote_action/remote_action.h"
#include "trust/credential_store.h"
#include "trust/saved_passwords.h"

namespace brennvale {
namespace fs = std::filesystem;
namespace cs = credential_store;
using nlohmann::json;

namespace {

json ParseObject(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json(json::value_t::discarded);
  json document = json::parse(in, nullptr, false);
  return document.is_object() ? document : json(json::value_t::discarded);
}

void Wipe(ConnectionRecord& record) {
  cs::SecureErase(record.password);
  record.password.clear();
}

bool IsHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool IsPreviewKey(const std::string& base) {
  return Thumbnail::IsDeviceId(base) || Thumbnail::IsLanRecordKey(base) || Thumbnail::IsIncomingRecordKey(base);
}

}  // namespace

int Thumbnail::SaveThumbnail(const std::vector<uint8_t>* frame, int32_t width, int32_t height, const std::string& key,
                             const std::string& host_name, const std::string& password, int32_t platform,
                             const RecentLanEndpoint* lan, int64_t record_generation,
                             int64_t credential_generation) {
  std::lock_guard lock(record_lock);
  if (RecordGeneration(key) != record_generation) return 0;
  if (lan ? !IsLanRecordKey(key) || key != LanEndpointKey(lan->address, lan->port) : !IsDeviceId(key)) return -1;
  const fs::path path = PathOf(key + ".json");
  ConnectionRecord record;
  if (!ReadRecord(path, record, ReadMode::Peek)) record = ConnectionRecord{};
  const bool had_remember = record.remember;
  record.remote_id = key;
  if (!host_name.empty()) record.host_name = host_name;
  record.address = lan ? lan->address : std::string();
  record.port = lan ? lan->port : kRecentDefaultLanPort;
  // A save that names no host key keeps the pin of the last connection.
  record.spki_sha256 = !lan ? std::string() : lan->spki_sha256.empty() ? record.spki_sha256 : lan->spki_sha256;
  record.password = password;
  record.remember = !password.empty();
  if (platform != 0) record.platform = platform;
  record.preview_path.clear();
  if (credential_generation == credential_generations[key]) {
    const bool written =
        WriteRecord(record, std::nullopt, had_remember ? CredentialMode::Replace : CredentialMode::Fresh);
    Wipe(record);
    if (!written) return -1;
  } else {
    Wipe(record);
    json document = ParseObject(path);
    if (document.is_discarded()) return -1;
    document["host_name"] = record.host_name;
    document["platform"] = PlatformName(record.platform < 0 ? 0u : static_cast<uint32_t>(record.platform));
    if (lan && IsHex64(record.spki_sha256)) document["spki_sha256"] = record.spki_sha256;
    if (!WriteJsonAtomically(path, document, std::nullopt, 0)) return -1;
  }
  return WritePreview(key, frame, width, height) ? 0 : -1;
}

int Thumbnail::WriteIncomingRecord(const ConnectionRecord& incoming, int64_t record_generation) {
  if (incoming.connected_at <= 0 || !IsIncomingRecordKey(incoming.remote_id) ||
      incoming.remote_id != ControllerHistoryKey(incoming.controller_id, incoming.is_lan)) {
    return -1;
  }
  std::lock_guard lock(record_lock);
  if (RecordGeneration(incoming.remote_id) != record_generation) return 0;
  ConnectionRecord stored;
  const bool found = ReadRecord(PathOf(incoming.remote_id + ".json"), stored, ReadMode::Load);
  if (found && stored.connected_at > incoming.connected_at) return 0;
  ConnectionRecord record;
  record.remote_id = incoming.remote_id;
  record.controller_id = incoming.controller_id;
  record.is_lan = incoming.is_lan;
  record.connected_at = incoming.connected_at;
  record.host_name = incoming.host_name.empty() ? stored.host_name : incoming.host_name;
  record.platform = incoming.platform != 0 ? incoming.platform : stored.platform;
  if (found && stored.connected_at == record.connected_at && stored.host_name == record.host_name &&
      stored.platform == record.platform) {
    return 0;
  }
  return WriteRecord(record, std::nullopt, CredentialMode::None) ? 0 : -1;
}

bool Thumbnail::ImportRecord(const ConnectionRecord& source, std::optional<fs::file_time_type> file_time) {
  std::lock_guard lock(record_lock);
  const fs::path path = PathOf(source.remote_id + ".json");
  std::error_code error;
  if (fs::exists(fs::symlink_status(path, error))) {
    ConnectionRecord existing;
    const bool valid = ReadRecord(path, existing, ReadMode::Strict);
    Wipe(existing);
    return valid;
  }
  ConnectionRecord record = source;
  record.preview_path.clear();
  const bool written = WriteRecord(record, file_time, CredentialMode::None);
  Wipe(record);
  return written;
}

int Thumbnail::RememberPassword(const std::string& key, const std::string& password) {
  if (!IsDeviceId(key) && !IsLanRecordKey(key)) return 2;
  std::lock_guard lock(record_lock);
  try {
    const fs::path path = PathOf(key + ".json");
    ConnectionRecord record;
    if (!ReadRecord(path, record, ReadMode::Rebind)) return 2;
    const std::string account = ConnectionAccount(key);
    const bool host_name = !record.address.empty() && lan::IsValidHostName(record.address);
    if (host_name) {
      ConnectionRecord confirmed = record;
      const bool loaded = LoadPassword(account, confirmed);
      Wipe(confirmed);
      if (!loaded) return 1;
    }
    json document = ParseObject(path);
    if (document.is_discarded()) return 2;
    record.password = password;
    const bool stored = StorePassword(account, record);
    Wipe(record);
    if (!stored) return 2;
    if (document.value("credential_store", json()) != "system") {
      const std::optional<fs::file_time_type> time = fs::last_write_time(path);
      document["version"] = 4;
      document["credential_store"] = "system";
      if (host_name) document["spki_sha256"] = record.spki_sha256;
      document.erase("password");
      document.erase("domain_credential");
      if (!WriteJsonAtomically(path, document, time, 0)) {
        cs::Delete(cs::SecretKind::kConnection, account);
        return 2;
      }
    }
    ++credential_generations[key];
    return 0;
  } catch (const fs::filesystem_error&) {
    return 2;
  }
}

std::string Thumbnail::RememberedPassword(const std::string& key, bool silent, const std::string& fingerprint) {
  if (!IsDeviceId(key) && !IsLanRecordKey(key)) return {};
  std::lock_guard lock(record_lock);
  const cs::PromptPolicy policy = cs::CurrentPromptPolicy() == cs::PromptPolicy::NeverPrompt || silent
                                      ? cs::PromptPolicy::NeverPrompt
                                      : cs::PromptPolicy::PromptForLegacyConnection;
  cs::ScopedPromptPolicy scope(policy);
  const fs::path path = PathOf(key + ".json");
  std::error_code error;
  if (fs::exists(fs::symlink_status(path, error))) {
    ConnectionRecord record;
    if (ReadRecord(path, record, ReadMode::Load) && record.remember && record.spki_sha256 == fingerprint) {
      return std::move(record.password);
    }
    Wipe(record);
    return {};
  }
  if (!IsDeviceId(key)) return {};
  try {
    for (const fs::path& file : FindThumbnailPath(directory_)) {
      const std::string name = file.filename().string();
      if (!IsLegacyName(name) || !name.starts_with(key)) continue;
      ConnectionRecord record;
      if (ParseLegacyName(name, record)) return std::move(record.password);
      Wipe(record);
    }
  } catch (const fs::filesystem_error&) {
  }
  return {};
}

int Thumbnail::LoadRecords(RecordList& records) {
  std::lock_guard lock(record_lock);
  cs::ScopedPromptPolicy quiet(cs::PromptPolicy::NeverPrompt);
  records.clear();
  int result = 0;
  std::map<std::string, ConnectionRecord> accepted;
  std::set<std::string> failed_legacy;
  try {
    const std::vector<fs::path> listing = FindThumbnailPath(directory_);
    for (const fs::path& path : listing) {
      if (path.extension() != ".json") continue;
      ConnectionRecord record;
      const bool ok = ReadRecord(path, record, ReadMode::Maintain);
      Wipe(record);
      if (ok) accepted.emplace(record.remote_id, std::move(record));
    }
    for (const fs::path& path : listing) {
      const std::string name = path.filename().string();
      if (!IsLegacyName(name)) continue;
      const std::string device = name.substr(0, 9);
      if (failed_legacy.contains(device)) continue;
      auto it = accepted.find(device);
      if (it == accepted.end()) {
        ConnectionRecord legacy;
        if (!ParseLegacyName(name, legacy)) {
          Wipe(legacy);
          result = -1;
          continue;
        }
        const bool written = WriteRecord(legacy, fs::last_write_time(path), CredentialMode::None);
        Wipe(legacy);
        if (!written) {
          failed_legacy.insert(device);
          records.emplace_back(device, legacy);
          result = -1;
          continue;
        }
        it = accepted.emplace(device, std::move(legacy)).first;
      }
      ConnectionRecord& record = it->second;
      std::error_code error;
      if (save_previews && record.preview_path.empty() && fs::file_size(path, error) > 0 && !error) {
        const fs::path preview = PathOf(device + ".png");
        fs::copy_file(path, preview, fs::copy_options::overwrite_existing, error);
        if (!error) fs::permissions(preview, fs::perms::owner_read | fs::perms::owner_write, error);
        if (error) {
          record.preview_path = path.string();
          result = -1;
          continue;
        }
        record.preview_path = preview.string();
      }
      if (!fs::remove(path, error) || error) result = -1;
    }
    for (const fs::path& path : FindThumbnailPath(directory_)) {
      const std::string base = path.stem().string();
      if (path.extension() == ".json") {
        auto it = accepted.find(base);
        if (it != accepted.end()) records.emplace_back(base, it->second);
      } else if (!save_previews && path.extension() == ".png" && IsPreviewKey(base)) {
        std::error_code error;
        fs::remove(path, error);
        if (error) result = -1;
      }
    }
  } catch (const fs::filesystem_error&) {
    result = -1;
  }
  return result;
}

bool Thumbnail::ListRecords(RecordList& records) {
  std::lock_guard lock(record_lock);
  records.clear();
  bool complete = true;
  RecordList legacy_records;
  try {
    for (const fs::path& path : FindThumbnailPath(directory_)) {
      const std::string name = path.filename().string();
      ConnectionRecord record;
      if (IsLegacyName(name)) {
        if (ParseLegacyName(name, record)) {
          legacy_records.emplace_back(name, std::move(record));
        } else {
          Wipe(record);
          complete = false;
        }
      } else if (path.extension() == ".json") {
        if (ReadRecord(path, record, ReadMode::Strict)) {
          records.emplace_back(name, std::move(record));
        } else {
          Wipe(record);
          complete = false;
        }
      }
    }
  } catch (const fs::filesystem_error&) {
    complete = false;
  }
  for (auto& entry : legacy_records) records.push_back(std::move(entry));
  return complete;
}

int Thumbnail::DeleteThumbnail(const std::string& argument) {
  std::lock_guard lock(record_lock);
  std::string key;
  const bool device = argument.size() >= 9 && IsDeviceId(std::string_view(argument).substr(0, 9));
  if (device) {
    key = argument.substr(0, 9);
  } else if (IsLanRecordKey(argument) || IsIncomingRecordKey(argument)) {
    key = argument;
  } else {
    return -1;
  }
  NextRecordGeneration(key);
  try {
    fs::remove(PathOf(key + ".png"));
    bool had_password = false;
    if (device) {
      for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
        const std::string name = entry.path().filename().string();
        if (!IsLegacyName(name) || !name.starts_with(key) || !fs::is_regular_file(entry.path())) continue;
        had_password = had_password || name[9] == 'Y';
        fs::remove(entry.path());
      }
    }
    return DeleteRecordFile(PathOf(key + ".json"), had_password) ? 0 : -1;
  } catch (const fs::filesystem_error& error) {
    BV_LOG_ERROR("Could not delete recent connection: {}", error.what());
    return -1;
  }
}

bool Thumbnail::DeleteRecordFile(const fs::path& path, bool force_credentials) {
  const std::string key = path.stem().string();
  ConnectionRecord record;
  const bool read = ReadRecord(path, record, ReadMode::Peek);
  bool credentials = read && record.remember;
  if (!read) credentials = fs::exists(fs::symlink_status(path)) && (IsDeviceId(key) || IsLanRecordKey(key));
  const json tombstone = {{"version", 4}, {"remote_id", key}, {"credential_store", "delete"}};
  if (!IsIncomingRecordKey(key) && !unlock::ForgetSavedPassword(UnlockHistoryAccount(key))) {
    return WriteJsonAtomically(path, tombstone, std::nullopt, 0);
  }
  if ((credentials || force_credentials) &&
      !cs::Delete(cs::SecretKind::kConnection, ConnectionAccount(key))) {
    return WriteJsonAtomically(path, tombstone, std::nullopt, 0);
  }
  fs::remove(path);
  return true;
}

}  // namespace brennvale
