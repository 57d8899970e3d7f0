#pragma once

// The runtime's settings seam over the real settings manager: the stored
// device identities and a password change in flight, kept in the enciphered
// credential cache, and the recent-connection store of the current history
// scope that the manager holds.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime_services.h"
#include "settings/settings_sources.h"

namespace brennvale {

class SettingsManager;
class Thumbnail;

namespace runtime_wiring {

class RuntimeSettings : public runtime::SettingsManager {
 public:
  // The record, configuration and factory must outlive the manager, which
  // must outlive this seam and the stores it hands out.
  RuntimeSettings(SettingsRecord& record, brennvale::SettingsManager& manager);
  ~RuntimeSettings() override;

  bool Initialize() override;
  std::optional<std::string> LoadSelfHostedIdentity() override;
  std::string CloudCredential() override;
  std::string PendingPasswordChange(bool self_hosted, const std::string& host, int32_t port,
                                    std::string* request_id) override;
  bool StagePendingPasswordChange(const std::string& credential, bool self_hosted, const std::string& host,
                                  int32_t port, const std::string& request_id) override;
  bool PromotePendingPassword() override;
  bool ClearPendingPassword() override;
  void PersistSelfHostedIdentity(const std::string& identity) override;
  bool Save(const std::string& cloud_credential) override;
  bool TakeKeptForThisRunNotice() override;
  bool InitializeHistory() override;
  std::filesystem::path HistoryDirectory() override;
  void ApplyPreviewPreference() override;
  std::string AliasFor(const std::string& remote_id, const std::string& host_name, const std::string& controller_id,
                       const std::string& lan_address, int32_t lan_port) override;
  bool SetAlias(const std::string& remote_id, const std::string& alias) override;

  // The current history scope's store (prepared on first use), or null.
  std::shared_ptr<brennvale::Thumbnail> CurrentRecentStore();
  // The runtime's recent store over CurrentRecentStore(), looked up when the
  // runtime first uses it: the configuration it depends on may be opened
  // after the runtime is built. It keeps what it needs alive.
  std::shared_ptr<runtime::Thumbnail> DeferredRecentStore();

  struct Core;

 private:
  friend std::unique_ptr<RuntimeSettings> MakeRuntimeSettings(std::shared_ptr<const SettingsConfig>,
                                                               const std::filesystem::path&);
  explicit RuntimeSettings(std::shared_ptr<Core> core);

  const std::shared_ptr<Core> core_;
};

// A settings manager over the cache folder with the real recent-connection
// stores, owned by the returned seam (and the stores it hands out).
std::unique_ptr<RuntimeSettings> MakeRuntimeSettings(std::shared_ptr<const SettingsConfig> config,
                                                     const std::filesystem::path& cache_directory);

}  // namespace runtime_wiring
}  // namespace brennvale
