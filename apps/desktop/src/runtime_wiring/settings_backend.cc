#include "runtime_wiring/settings_backend.h"

#include "runtime_wiring/recent_store_backend.h"
#include "settings/settings_manager.h"

namespace brennvale::runtime_wiring {

struct RuntimeSettings::Owned {
  std::shared_ptr<const SettingsConfig> config;
  std::unique_ptr<RecentConnectionStoreFactory> stores;
  std::unique_ptr<SettingsRecord> record;
  std::unique_ptr<brennvale::SettingsManager> manager;
};

RuntimeSettings::RuntimeSettings(SettingsRecord& record, brennvale::SettingsManager& manager)
    : record_(record), manager_(manager) {}

RuntimeSettings::~RuntimeSettings() = default;

// The cache is read once, on first use.
void RuntimeSettings::LoadOnce() {
  if (loaded_) return;
  loaded_ = true;
  manager_.Load();
}

std::optional<std::string> RuntimeSettings::LoadSelfHostedIdentity() {
  std::lock_guard lock(mutex_);
  LoadOnce();
  if (!manager_.SelectSelfHostedIdentity()) return std::nullopt;
  return record_.self_hosted_identity;
}

std::string RuntimeSettings::CloudCredential() {
  std::lock_guard lock(mutex_);
  LoadOnce();
  return record_.active_identity;
}

std::string RuntimeSettings::PendingPasswordChange(bool self_hosted, const std::string& host, int32_t port) {
  std::lock_guard lock(mutex_);
  LoadOnce();
  return manager_.PendingPasswordChange(self_hosted, host, port);
}

void RuntimeSettings::PersistSelfHostedIdentity(const std::string& identity) {
  std::lock_guard lock(mutex_);
  LoadOnce();
  manager_.PersistSelfHostedIdentity(identity.c_str());
}

bool RuntimeSettings::Save(const std::string& cloud_credential) {
  std::lock_guard lock(mutex_);
  LoadOnce();
  record_.active_identity = cloud_credential.substr(0, 16);
  return manager_.Save() == 0;
}

std::shared_ptr<brennvale::Thumbnail> RuntimeSettings::CurrentRecentStore() {
  std::lock_guard lock(mutex_);
  LoadOnce();
  // Without the cache's history values (credential store unavailable) the
  // accounts would be salted with zeros and the passwords lost next run.
  const HistoryBytes zero{};
  if (record_.history_key == zero && record_.history_iv == zero) return nullptr;
  manager_.InitializeHistory();
  return UnderlyingRecentStore(record_.current_history);
}

std::unique_ptr<RuntimeSettings> MakeRuntimeSettings(std::shared_ptr<const SettingsConfig> config,
                                                     const std::filesystem::path& cache_directory) {
  auto owned = std::make_unique<RuntimeSettings::Owned>();
  owned->config = std::move(config);
  owned->stores = MakeRecentConnectionStoreFactory();
  owned->record = std::make_unique<SettingsRecord>();
  owned->record->cache_directory = cache_directory;
  owned->manager = std::make_unique<brennvale::SettingsManager>(*owned->record, *owned->config, *owned->stores);
  auto settings = std::make_unique<RuntimeSettings>(*owned->record, *owned->manager);
  settings->owned_ = std::move(owned);
  return settings;
}

}  // namespace brennvale::runtime_wiring
