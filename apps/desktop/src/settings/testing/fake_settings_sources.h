#pragma once

// Stand-ins for the configuration store and the recent-connection stores
// under the settings manager: plain values, and stores that record what was
// asked of them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings_sources.h"

namespace brennvale::testing {

class FakeSettingsConfig final : public SettingsConfig {
 public:
  bool SaveRemotePreviews() const override { return save_previews; }
  bool EnableSelfHosted() const override { return self_hosted; }
  std::string SignalServerHost() const override { return server_host; }
  int32_t SignalServerPort() const override { return server_port; }
  std::string SignalingProxy() const override { return proxy; }
  int32_t Language() const override { return language; }
  int32_t Codec() const override { return codec; }
  bool EnableAutostart() const override { return autostart; }
  bool EnableDaemon() const override { return daemon; }
  std::string FileTransferSavePath() const override { return save_path; }

  bool save_previews = true;
  bool self_hosted = false;
  std::string server_host;
  int32_t server_port = 0;
  std::string proxy = "signal.example";
  int32_t language = 1;
  int32_t codec = 2;
  bool autostart = true;
  bool daemon = false;
  std::string save_path = "/home/user/Downloads";
};

class FakeRecentConnectionStore final : public RecentConnectionStore {
 public:
  int ClearPreviews(bool save) override {
    clears.push_back(save);
    return fail_clear ? 1 : 0;
  }
  bool ListRecords(std::vector<RecentConnectionRecord>& out) override {
    out = records;
    return list_ok;
  }
  bool WriteRecordAt(const RecentConnectionRecord& record, std::filesystem::file_time_type) override {
    if (fail_write) return false;
    written.push_back(record);
    return true;
  }
  std::filesystem::path folder;
  HistoryBytes key{};
  HistoryBytes iv{};
  std::vector<bool> clears;
  bool fail_clear = false;
  std::vector<RecentConnectionRecord> records;
  bool list_ok = true;
  std::vector<RecentConnectionRecord> written;
  bool fail_write = false;
};

class FakeRecentConnectionStoreFactory final : public RecentConnectionStoreFactory {
 public:
  std::shared_ptr<RecentConnectionStore> Create(const std::filesystem::path& folder, const HistoryBytes& key,
                                                const HistoryBytes& iv) override {
    // Like the real store, creates its folder.
    std::filesystem::create_directories(folder);
    auto store = std::make_shared<FakeRecentConnectionStore>();
    store->folder = folder;
    store->key = key;
    store->iv = iv;
    if (next_records.contains(folder)) store->records = next_records[folder];
    created.push_back(store);
    return store;
  }
  bool UpgradeWorkspace(const std::filesystem::path& legacy, const std::filesystem::path& target) override {
    workspace_upgrades.emplace_back(legacy, target);
    return workspace_ok;
  }
  std::shared_ptr<FakeRecentConnectionStore> For(const std::filesystem::path& folder) const {
    for (const auto& store : created) {
      if (store->folder == folder) return store;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<FakeRecentConnectionStore>> created;
  // Records a store made for the folder will list.
  std::map<std::filesystem::path, std::vector<RecentConnectionRecord>> next_records;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> workspace_upgrades;
  bool workspace_ok = true;
};

}  // namespace brennvale::testing
