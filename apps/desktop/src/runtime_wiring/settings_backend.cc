#include "runtime_wiring/settings_backend.h"

#include <mutex>

#include "recent_connections/thumbnail.h"
#include "runtime_wiring/recent_store_backend.h"
#include "settings/settings_manager.h"

namespace brennvale::runtime_wiring {

// What the seam and its deferred store share; the owned parts are set when
// the seam made the manager itself.
struct RuntimeSettings::Core {
  Core(SettingsRecord& record, brennvale::SettingsManager& manager) : record(record), manager(manager) {}

  std::shared_ptr<const SettingsConfig> owned_config;
  std::unique_ptr<RecentConnectionStoreFactory> owned_stores;
  std::unique_ptr<SettingsRecord> owned_record;
  std::unique_ptr<brennvale::SettingsManager> owned_manager;

  SettingsRecord& record;
  brennvale::SettingsManager& manager;
  std::mutex mutex;
  bool loaded = false;

  // The cache is read once, on first use.
  void LoadOnce() {
    if (loaded) return;
    loaded = true;
    manager.Load();
  }

  // Without the cache's history values (credential store unavailable) the
  // accounts would be salted with zeros and the passwords lost next run.
  bool HistoryUsable() const {
    const HistoryBytes zero{};
    return record.history_key != zero || record.history_iv != zero;
  }

  std::shared_ptr<brennvale::Thumbnail> CurrentRecentStore() {
    std::lock_guard lock(mutex);
    LoadOnce();
    if (!HistoryUsable()) return nullptr;
    manager.InitializeHistory();
    return UnderlyingRecentStore(record.current_history);
  }
};

namespace {

class DeferredStore final : public runtime::Thumbnail {
 public:
  explicit DeferredStore(std::shared_ptr<RuntimeSettings::Core> core) : core_(std::move(core)) {}

  int64_t HistoryGeneration(const std::string& key) override {
    const auto store = Store();
    return store ? store->HistoryGeneration(key) : 0;
  }
  int64_t SecondHistoryGeneration(const std::string& key) override {
    const auto store = Store();
    return store ? store->SecondHistoryGeneration(key) : 0;
  }
  int64_t NextHistoryGeneration(const std::string& key) override {
    const auto store = Store();
    return store ? store->NextHistoryGeneration(key) : 0;
  }
  int64_t AdvanceHistoryGenerationIfCurrent(const std::string& key, int64_t generation) override {
    const auto store = Store();
    return store ? store->AdvanceHistoryGenerationIfCurrent(key, generation) : generation;
  }
  std::string PeerHistoryKey(const std::string& user_id) override {
    const auto store = Store();
    return store ? store->PeerHistoryKey(user_id) : std::string();
  }
  std::string ControllerHistoryKey(const std::string& history_key, bool is_lan) override {
    const auto store = Store();
    return store ? store->ControllerHistoryKey(history_key, is_lan) : std::string();
  }
  std::string RememberedPassword(const std::string& key) override {
    const auto store = Store();
    return store ? store->RememberedPassword(key) : std::string();
  }
  std::string RememberedLanPassword(const std::string& key, const std::string& fingerprint) override {
    const auto store = Store();
    return store ? store->RememberedLanPassword(key, fingerprint) : std::string();
  }
  std::string LanRecordKey(const std::string& address, int32_t port) override {
    const auto store = Store();
    return store ? store->LanRecordKey(address, port) : std::string();
  }
  std::string UnlockHistoryAccount(const std::string& key) override {
    const auto store = Store();
    return store ? store->UnlockHistoryAccount(key) : std::string();
  }
  std::string ConnectionAccount(const std::string& key) override {
    const auto store = Store();
    return store ? store->ConnectionAccount(key) : std::string();
  }
  int RememberPassword(const std::string& key, const std::string& password) override {
    const auto store = Store();
    return store ? store->RememberPassword(key, password) : 2;
  }
  int WriteIncomingRecord(const runtime::RecentRecord& record, int64_t generation) override {
    const auto store = Store();
    return store ? store->WriteIncomingRecord(record, generation) : -1;
  }
  bool LoadRecords(std::vector<runtime::RecentRecord>& records) override {
    records.clear();
    const auto store = Store();
    return store && store->LoadRecords(records);
  }
  int DeleteThumbnail(const std::string& key) override {
    const auto store = Store();
    return store ? store->DeleteThumbnail(key) : -1;
  }
  bool LoadPreview(const std::string& preview_path, int32_t width, int32_t height,
                   runtime::PreviewPixels* out) override {
    const auto store = Store();
    return store && store->LoadPreview(preview_path, width, height, out);
  }
  int SaveThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height, const std::string& key,
                    const std::string& host_name, const std::string& password, int32_t platform, int64_t generation,
                    int64_t second_generation) override {
    const auto store = Store();
    if (!store) return -1;
    return store->SaveThumbnail(image, width, height, key, host_name, password, platform, generation,
                                second_generation);
  }
  int SaveLanThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height, const std::string& key,
                       const std::string& host_name, const std::string& password, int32_t platform,
                       const runtime::RecentLanEndpoint& lan, int64_t generation,
                       int64_t second_generation) override {
    const auto store = Store();
    if (!store) return -1;
    return store->SaveLanThumbnail(image, width, height, key, host_name, password, platform, lan, generation,
                                   second_generation);
  }

 private:
  // The store of the history in use: another signalling server has a
  // history of its own.
  std::shared_ptr<runtime::Thumbnail> Store() {
    std::shared_ptr<brennvale::Thumbnail> current = core_->CurrentRecentStore();
    std::lock_guard lock(mutex_);
    if (current != underlying_) {
      underlying_ = current;
      store_ = MakeRuntimeRecentStore(std::move(current));
    }
    return store_;
  }

  const std::shared_ptr<RuntimeSettings::Core> core_;
  std::mutex mutex_;
  std::shared_ptr<brennvale::Thumbnail> underlying_;
  std::shared_ptr<runtime::Thumbnail> store_;
};

}  // namespace

RuntimeSettings::RuntimeSettings(SettingsRecord& record, brennvale::SettingsManager& manager)
    : core_(std::make_shared<Core>(record, manager)) {}

RuntimeSettings::RuntimeSettings(std::shared_ptr<Core> core) : core_(std::move(core)) {}

RuntimeSettings::~RuntimeSettings() = default;

bool RuntimeSettings::Initialize() {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  if (!core_->HistoryUsable()) return true;  // the history opens once the credential store answers
  if (!core_->manager.UpgradeHistory()) return false;
  core_->manager.InitializeHistory();
  core_->manager.ApplyPreviewPreference();
  return true;
}

std::optional<std::string> RuntimeSettings::LoadSelfHostedIdentity() {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  if (!core_->manager.SelectSelfHostedIdentity()) return std::nullopt;
  return core_->record.self_hosted_identity;
}

std::string RuntimeSettings::CloudCredential() {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  return core_->record.active_identity;
}

std::string RuntimeSettings::PendingPasswordChange(bool self_hosted, const std::string& host, int32_t port,
                                                   std::string* request_id) {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  return core_->manager.PendingPasswordChange(self_hosted, host, port, request_id);
}

bool RuntimeSettings::StagePendingPasswordChange(const std::string& credential, bool self_hosted,
                                                 const std::string& host, int32_t port,
                                                 const std::string& request_id) {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  return core_->manager.StagePendingPasswordChange(credential, self_hosted, host, port, request_id);
}

bool RuntimeSettings::PromotePendingPassword() {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  return core_->manager.CommitPendingPasswordChange();
}

bool RuntimeSettings::ClearPendingPassword() {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  return core_->manager.ClearPendingPasswordChange();
}

bool RuntimeSettings::InitializeHistory() {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  if (!core_->HistoryUsable()) return false;
  return core_->manager.InitializeHistory();
}

std::filesystem::path RuntimeSettings::HistoryDirectory() {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  return core_->manager.RecentServerDirectory();
}

void RuntimeSettings::ApplyPreviewPreference() {
  std::lock_guard lock(core_->mutex);
  core_->manager.ApplyPreviewPreference();
}

bool RuntimeSettings::TakeKeptForThisRunNotice() {
  std::lock_guard lock(core_->mutex);
  return core_->manager.TakeKeptForThisRunNotice();
}

std::string RuntimeSettings::AliasFor(const std::string& remote_id, const std::string& host_name,
                                      const std::string& controller_id, const std::string& lan_address,
                                      int32_t lan_port) {
  std::lock_guard lock(core_->mutex);
  RecentConnectionRecord record;
  record.remote_id = remote_id;
  if (!host_name.empty()) record.host_name = host_name;
  record.controller_id = controller_id;
  record.lan_address = lan_address;
  record.lan_port = lan_address.empty() ? 0 : lan_port;
  return core_->manager.AliasFor(record);
}

bool RuntimeSettings::SetAlias(const std::string& remote_id, const std::string& alias) {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  if (alias.empty()) {
    core_->manager.RemoveAlias(remote_id);
  } else {
    core_->manager.SetAlias(remote_id, alias);
  }
  return core_->manager.WriteAliases() == 0;
}

void RuntimeSettings::PersistSelfHostedIdentity(const std::string& identity) {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  core_->manager.PersistSelfHostedIdentity(identity.c_str());
}

bool RuntimeSettings::Save(const std::string& cloud_credential) {
  std::lock_guard lock(core_->mutex);
  core_->LoadOnce();
  core_->record.active_identity = cloud_credential.substr(0, 16);
  return core_->manager.Save() == 0;
}

std::shared_ptr<brennvale::Thumbnail> RuntimeSettings::CurrentRecentStore() { return core_->CurrentRecentStore(); }

std::shared_ptr<runtime::Thumbnail> RuntimeSettings::DeferredRecentStore() {
  return std::make_shared<DeferredStore>(core_);
}

std::unique_ptr<RuntimeSettings> MakeRuntimeSettings(std::shared_ptr<const SettingsConfig> config,
                                                     const std::filesystem::path& cache_directory) {
  auto record = std::make_unique<SettingsRecord>();
  record->cache_directory = cache_directory;
  auto stores = MakeRecentConnectionStoreFactory();
  auto manager = std::make_unique<brennvale::SettingsManager>(*record, *config, *stores);
  auto core = std::make_shared<RuntimeSettings::Core>(*record, *manager);
  core->owned_config = std::move(config);
  core->owned_stores = std::move(stores);
  core->owned_record = std::move(record);
  core->owned_manager = std::move(manager);
  return std::unique_ptr<RuntimeSettings>(new RuntimeSettings(std::move(core)));
}

}  // namespace brennvale::runtime_wiring
