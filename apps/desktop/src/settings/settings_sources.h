#pragma once

// What the settings manager reads of the configuration store and the
// recent-connection store, as small interfaces the runtime implements over
// its ConfigCenter and recent-connection stores.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brennvale {

using HistoryBytes = std::array<uint8_t, 16>;

class SettingsConfig {
 public:
  virtual ~SettingsConfig() = default;
  virtual bool SaveRemotePreviews() const = 0;
  virtual bool EnableSelfHosted() const = 0;
  virtual std::string SignalServerHost() const = 0;
  virtual int32_t SignalServerPort() const = 0;
  virtual std::string SignalingProxy() const = 0;
  virtual int32_t DefaultSignalPort() const { return 9099; }
  virtual int32_t Language() const = 0;
  virtual int32_t Codec() const = 0;
  virtual bool EnableAutostart() const = 0;
  virtual bool EnableDaemon() const = 0;
  virtual std::string FileTransferSavePath() const = 0;
};

// The fields of a recent-connection record that the history upgrade reads.
struct RecentConnectionRecord {
  std::string remote_id;
  std::string host_name = "unknown";
  std::string controller_id;
  std::string lan_address;
  int32_t lan_port = 0;
  std::string file_name;
};

// One folder of recent-connection records and previews.
class RecentConnectionStore {
 public:
  virtual ~RecentConnectionStore() = default;
  // Stores the flag; with false deletes every preview. 0 on success.
  virtual int ClearPreviews(bool save_previews) = 0;
  virtual bool ListRecords(std::vector<RecentConnectionRecord>& records) = 0;
  // Writes the record (named by its remote ID) with the modification time.
  virtual bool WriteRecordAt(const RecentConnectionRecord& record, std::filesystem::file_time_type time) = 0;
};

// Makes recent-connection stores and answers the endpoint and workspace
// questions of the history upgrade.
class RecentConnectionStoreFactory {
 public:
  virtual ~RecentConnectionStoreFactory() = default;
  // Creates the folder and a store keyed by the history key and IV.
  virtual std::shared_ptr<RecentConnectionStore> Create(const std::filesystem::path& folder, const HistoryBytes& key,
                                                        const HistoryBytes& iv) = 0;
  virtual std::string LanEndpointKey(const std::string& address, int32_t port) { return address + ":" + std::to_string(port); }
  virtual bool IsValidLanAddress(const std::string& address) { return !address.empty(); }
  virtual std::string NormalizeLanAddress(const std::string& address) { return address; }
  virtual std::string FormatEndpoint(const std::string& address, int32_t port) {
    return address + ":" + std::to_string(port);
  }
  // Merges the older layout's Larvion workspace into the server's and resets
  // the old one to its stream settings; true on success.
  virtual bool UpgradeWorkspace(const std::filesystem::path& legacy, const std::filesystem::path& target) = 0;
};

// The session runtime's fields that the settings manager reads and writes.
struct SettingsRecord {
  std::filesystem::path cache_directory;
  HistoryBytes history_key{};
  HistoryBytes history_iv{};
  std::string device_id;             // at most 9 characters
  std::string active_identity;       // at most 16 characters
  std::string device_password;       // at most 6 characters
  std::string self_hosted_identity;  // at most 16 characters
  std::shared_ptr<RecentConnectionStore> current_history;
  int32_t language = 0;
  int32_t codec = 0;
  bool self_hosted = false;
  bool autostart = false;
  bool daemon = false;
  std::string file_transfer_save_path;
  std::string file_transfer_save_path_field;  // at most 511 bytes
  int32_t applied_language = 0;
  bool applied_self_hosted = false;
  bool applied_autostart = false;
};

}  // namespace brennvale
