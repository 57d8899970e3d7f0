#include "runtime_wiring/recent_store_backend.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lan/endpoints.h"
#include "recent_connections/larvion_workspace.h"
#include "recent_connections/thumbnail.h"
#include "trust/credential_store.h"

namespace brennvale::runtime_wiring {
namespace {

namespace fs = std::filesystem;

runtime::RecentRecord ToRuntime(const ConnectionRecord& record) {
  runtime::RecentRecord out;
  out.remote_id = record.remote_id;
  out.host_name = record.host_name;
  out.address = record.address;
  out.port = record.port;
  out.platform = record.platform;
  out.controller_id = record.controller_id;
  // The store marks only incoming controllers; an outgoing record with an
  // address is a LAN connection all the same, and the lists go by the flag.
  out.is_lan = record.is_lan || (record.controller_id.empty() && !record.address.empty());
  out.connected_at = record.connected_at;
  out.spki_sha256 = record.spki_sha256;
  out.preview_path = record.preview_path;
  out.remember = record.remember;
  return out;
}

class RuntimeRecentStore final : public runtime::Thumbnail {
 public:
  explicit RuntimeRecentStore(std::shared_ptr<brennvale::Thumbnail> store) : store_(std::move(store)) {}
  int64_t HistoryGeneration(const std::string& key) override { return store_->RecordGeneration(key); }
  int64_t NextHistoryGeneration(const std::string& key) override { return store_->NextRecordGeneration(key); }
  int64_t SecondHistoryGeneration(const std::string& key) override { return store_->CredentialGeneration(key); }
  int64_t AdvanceHistoryGenerationIfCurrent(const std::string& key, int64_t generation) override {
    return store_->ClaimRecordGeneration(key, generation);
  }
  std::string PeerHistoryKey(const std::string& user_id) override {
    return brennvale::Thumbnail::PeerHistoryKey(user_id);
  }
  std::string ControllerHistoryKey(const std::string& history_key, bool is_lan) override {
    return brennvale::Thumbnail::ControllerHistoryKey(history_key, is_lan);
  }
  std::string LanRecordKey(const std::string& address, int32_t port) override {
    return brennvale::Thumbnail::LanEndpointKey(address, port);
  }
  std::string UnlockHistoryAccount(const std::string& key) override { return store_->UnlockHistoryAccount(key); }
  int RememberPassword(const std::string& key, const std::string& password) override {
    return store_->RememberPassword(key, password);
  }
  std::string ConnectionAccount(const std::string& key) override { return store_->ConnectionAccount(key); }
  std::string RememberedPassword(const std::string& key) override { return store_->RememberedPassword(key, false, ""); }
  std::string RememberedLanPassword(const std::string& key, const std::string& fingerprint) override {
    return fingerprint.empty() ? std::string() : store_->RememberedPassword(key, false, fingerprint);
  }
  int WriteIncomingRecord(const runtime::RecentRecord& in, int64_t generation) override {
    ConnectionRecord record;
    record.remote_id = in.remote_id;
    record.host_name = in.host_name;
    record.platform = in.platform;
    record.controller_id = in.controller_id;
    record.is_lan = in.is_lan;
    record.connected_at = in.connected_at;
    return store_->WriteIncomingRecord(record, generation);
  }
  bool LoadRecords(std::vector<runtime::RecentRecord>& records) override {
    RecordList loaded;
    const bool complete = store_->LoadRecords(loaded) == 0;
    records.clear();
    for (auto& [name, record] : loaded) {
      records.push_back(ToRuntime(record));
      credential_store::SecureErase(record.password);
    }
    return complete;
  }
  int DeleteThumbnail(const std::string& key) override { return store_->DeleteThumbnail(key); }
  bool LoadPreview(const std::string& preview_path, int32_t width, int32_t height,
                   runtime::PreviewPixels* out) override {
    return out && store_->LoadPreview(preview_path, width, height, &out->rgba, &out->width, &out->height);
  }
  int SaveThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height, const std::string& key,
                    const std::string& host_name, const std::string& password, int32_t platform, int64_t generation,
                    int64_t second_generation) override {
    return store_->SaveThumbnail(image, width, height, key, host_name, password, platform, nullptr, generation,
                                 second_generation);
  }
  int SaveLanThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height, const std::string& key,
                       const std::string& host_name, const std::string& password, int32_t platform,
                       const runtime::RecentLanEndpoint& lan, int64_t generation,
                       int64_t second_generation) override {
    const RecentLanEndpoint endpoint{lan.address, lan.port, lan.spki_sha256};
    return store_->SaveThumbnail(image, width, height, key, host_name, password, platform, &endpoint, generation,
                                 second_generation);
  }

 private:
  const std::shared_ptr<brennvale::Thumbnail> store_;
};

// Full records of the last listing, by file name, until they are written
// into another store; their passwords are wiped when dropped.
class ListedRecords {
 public:
  ~ListedRecords() { Clear(); }
  void Replace(RecordList& records) {
    std::lock_guard lock(mutex_);
    ClearLocked();
    for (auto& [name, record] : records) by_name_[name] = std::move(record);
  }
  std::optional<ConnectionRecord> Take(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    ConnectionRecord record = std::move(it->second);
    by_name_.erase(it);
    return record;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    ClearLocked();
  }

 private:
  void ClearLocked() {
    for (auto& [name, record] : by_name_) credential_store::SecureErase(record.password);
    by_name_.clear();
  }
  std::mutex mutex_;
  std::map<std::string, ConnectionRecord> by_name_;
};

bool HasMember(const LarvionWorkspace& workspace, const std::string& key) {
  return std::any_of(workspace.members.begin(), workspace.members.end(),
                     [&](const LarvionMember& member) { return member.device_key == key; });
}

// The server's workspace keeps what it has; of the older one it gains the
// devices it lacks, with all their groups, their endpoints and their place
// on the wall.
void MergeWorkspace(const LarvionWorkspace& legacy, LarvionWorkspace& target) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const LarvionMember& member : legacy.members) groups[member.device_key].push_back(member.group);
  for (const auto& [key, device_groups] : groups) {
    if (HasMember(target, key)) continue;
    for (const std::string& group : device_groups) AddLarvionMember(target, key, group);
  }
  for (const auto& [key, endpoint] : legacy.lan_endpoints) target.lan_endpoints.emplace(key, endpoint);
  for (const std::string& key : legacy.wall) {
    if (!brennvale::Thumbnail::IsDeviceId(key) && target.lan_endpoints.count(key) == 0) continue;
    target.wall.insert(key);
    if (!HasMember(target, key)) AddLarvionMember(target, key, "");
  }
}

class SettingsRecentStore final : public RecentConnectionStore {
 public:
  SettingsRecentStore(std::shared_ptr<brennvale::Thumbnail> store, std::shared_ptr<ListedRecords> listed)
      : store_(std::move(store)), listed_(std::move(listed)) {}

  int ClearPreviews(bool save_previews) override { return store_->ClearPreviews(save_previews); }

  bool ListRecords(std::vector<RecentConnectionRecord>& records) override {
    RecordList listed;
    const bool complete = store_->ListRecords(listed);
    records.clear();
    for (const auto& [name, record] : listed) {
      RecentConnectionRecord out;
      out.remote_id = record.remote_id;
      if (!record.host_name.empty()) out.host_name = record.host_name;
      out.controller_id = record.controller_id;
      out.lan_address = record.address;
      out.lan_port = record.address.empty() ? 0 : record.port;
      out.file_name = name;
      records.push_back(std::move(out));
    }
    listed_->Replace(listed);
    return complete;
  }

  bool WriteRecordAt(const RecentConnectionRecord& in, fs::file_time_type time) override {
    ConnectionRecord record = listed_->Take(in.file_name).value_or(ConnectionRecord{});
    record.remote_id = in.remote_id;
    record.preview_path.clear();
    if (record.host_name.empty() && in.host_name != "unknown") record.host_name = in.host_name;
    record.controller_id = in.controller_id;
    if (!in.lan_address.empty()) {
      record.address = in.lan_address;
      record.port = in.lan_port;
    }
    bool written = false;
    try {
      written = store_->ImportRecord(record, time);
    } catch (const std::exception&) {
      written = false;
    }
    credential_store::SecureErase(record.password);
    return written;
  }

  const std::shared_ptr<brennvale::Thumbnail>& store() const { return store_; }

 private:
  const std::shared_ptr<brennvale::Thumbnail> store_;
  const std::shared_ptr<ListedRecords> listed_;
};

class RecentStoreFactory final : public RecentConnectionStoreFactory {
 public:
  std::shared_ptr<RecentConnectionStore> Create(const fs::path& folder, const HistoryBytes& key,
                                                const HistoryBytes& iv) override {
    try {
      auto store = std::make_shared<brennvale::Thumbnail>(folder.string(), std::span<const uint8_t, 16>(key),
                                                          std::span<const uint8_t, 16>(iv));
      return std::make_shared<SettingsRecentStore>(std::move(store), listed_);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  std::string LanEndpointKey(const std::string& address, int32_t port) override {
    return brennvale::Thumbnail::LanEndpointKey(address, port);
  }
  bool IsValidLanAddress(const std::string& address) override { return lan::IsValidAddress(address); }
  std::string NormalizeLanAddress(const std::string& address) override {
    try {
      return lan::NormalizeEndpoint(address);
    } catch (const std::runtime_error&) {
      return address;
    }
  }
  std::string FormatEndpoint(const std::string& address, int32_t port) override {
    return lan::FormatEndpoint(address, static_cast<uint32_t>(port));
  }
  // The older workspace becomes the server's when that has none, or is merged
  // into it. Only once the server's file is saved is the older one cut down to
  // its stream settings: any failure before leaves it whole for the next start.
  bool UpgradeWorkspace(const fs::path& legacy, const fs::path& target) override {
    LarvionWorkspace old;
    if (!LoadLarvionWorkspace(old, legacy)) return false;
    std::error_code error;
    const fs::file_status status = fs::status(target, error);
    if (status.type() == fs::file_type::not_found) {
      if (!SaveLarvionWorkspace(old, target)) return false;
    } else if (error) {
      return false;  // unknown whether the server has a workspace: overwrite nothing
    } else if (!old.members.empty()) {
      LarvionWorkspace merged;
      if (!LoadLarvionWorkspace(merged, target)) return false;
      MergeWorkspace(old, merged);
      if (!SaveLarvionWorkspace(merged, target)) return false;
    }
    LarvionWorkspace reset;
    reset.stream_settings = old.stream_settings;
    return SaveLarvionWorkspace(reset, legacy);
  }

 private:
  const std::shared_ptr<ListedRecords> listed_ = std::make_shared<ListedRecords>();
};

}  // namespace

std::shared_ptr<runtime::Thumbnail> MakeRuntimeRecentStore(std::shared_ptr<brennvale::Thumbnail> store) {
  if (!store) return nullptr;
  return std::make_shared<RuntimeRecentStore>(std::move(store));
}

std::shared_ptr<brennvale::Thumbnail> UnderlyingRecentStore(const std::shared_ptr<RecentConnectionStore>& store) {
  auto* wrapped = dynamic_cast<SettingsRecentStore*>(store.get());
  return wrapped ? wrapped->store() : nullptr;
}

std::unique_ptr<RecentConnectionStoreFactory> MakeRecentConnectionStoreFactory() {
  return std::make_unique<RecentStoreFactory>();
}

}  // namespace brennvale::runtime_wiring
