#pragma once

// The remembered connections of one history scope: one JSON record file and
// at most one PNG preview per connection in one folder, and the remembered
// passwords in the credential store (never in a file). Called from the main
// thread, session-runtime callbacks, LAN jobs and session clean-up tasks; its
// two locks serialise them (record_lock before generation_lock).

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

inline constexpr int32_t kRecentDefaultLanPort = 52888;

// The LAN endpoint of an outgoing LAN connection.
struct RecentLanEndpoint {
  std::string address;
  int32_t port = kRecentDefaultLanPort;
  std::string spki_sha256;
};

struct ConnectionRecord {
  std::string preview_path;
  std::string remote_id;
  std::string host_name;
  std::string password;  // in memory only
  bool remember = false;
  std::string address;
  int32_t port = kRecentDefaultLanPort;
  std::string spki_sha256;
  int platform = 0;
  std::string controller_id;
  bool is_lan = false;
  int64_t connected_at = 0;
};

enum class ReadMode : int { Load = 0, Maintain = 1, Peek = 2, Rebind = 3, Strict = 4 };
enum class CredentialMode : int { None = 0, Fresh = 1, Replace = 2 };

using RecordList = std::vector<std::pair<std::string, ConnectionRecord>>;

class Thumbnail {
 public:
  // Both throw std::filesystem::filesystem_error when the folder cannot be
  // made. The first draws a random legacy key and IV.
  explicit Thumbnail(const std::string& directory);
  Thumbnail(const std::string& directory, std::span<const uint8_t, 16> legacy_key,
            std::span<const uint8_t, 16> legacy_iv);
  ~Thumbnail();
  Thumbnail(const Thumbnail&) = delete;
  Thumbnail& operator=(const Thumbnail&) = delete;

  // History keys. HashHistoryKey throws std::runtime_error("Cannot hash
  // history key"); the predicates never fail.
  static std::string HashHistoryKey(std::string_view text);
  static std::string LanEndpointKey(std::string_view address, int32_t port);
  static std::string PeerHistoryKey(std::string_view user_id);
  static std::string ControllerHistoryKey(std::string_view controller_id, bool is_lan);
  static bool IsDeviceId(std::string_view text);
  static bool IsDirectUserId(std::string_view text);
  static bool IsLanRecordKey(std::string_view text);
  static bool IsIncomingRecordKey(std::string_view text);

  // Generation counters, in memory only; every key starts at 0.
  int64_t RecordGeneration(const std::string& key);
  int64_t NextRecordGeneration(const std::string& key);
  int64_t ClaimRecordGeneration(const std::string& key, int64_t seen);
  int64_t CredentialGeneration(const std::string& key);

  // Regular files (and links to them) directly inside, newest first.
  static std::vector<std::filesystem::path> FindThumbnailPath(const std::filesystem::path& directory);
  // Readers see the old or the new file; the new one is owner-only.
  static bool WriteJsonAtomically(const std::filesystem::path& path, const nlohmann::json& value,
                                  std::optional<std::filesystem::file_time_type> file_time, int64_t seconds);

  // Remembered passwords.
  std::string ConnectionAccount(const std::string& key) const;
  std::string UnlockHistoryAccount(const std::string& key) const;
  static std::string CredentialBinding(const ConnectionRecord& record);
  static bool HasValidPassword(const ConnectionRecord& record);
  bool LoadPassword(const std::string& account, ConnectionRecord& record) const;
  bool StorePassword(const std::string& account, const ConnectionRecord& record) const;
  std::string DecryptLegacyPassword(std::string_view text) const;
  bool MigrateCredentialAccess(const std::filesystem::path& marker_directory, const std::vector<std::string>& keys);

  // Previews.
  int ClearPreviews(bool keep_previews);
  bool LoadPreview(const std::string& path, int32_t target_width, int32_t target_height, std::vector<uint8_t>* pixels,
                   int32_t* width, int32_t* height);

  // Saving and recalling.
  int SaveThumbnail(const std::vector<uint8_t>* frame, int32_t width, int32_t height, const std::string& key,
                    const std::string& host_name, const std::string& password, int32_t platform,
                    const RecentLanEndpoint* lan, int64_t record_generation, int64_t credential_generation);
  int WriteIncomingRecord(const ConnectionRecord& record, int64_t record_generation);
  bool ImportRecord(const ConnectionRecord& record, std::optional<std::filesystem::file_time_type> file_time);
  int RememberPassword(const std::string& key, const std::string& password);
  std::string RememberedPassword(const std::string& key, bool silent, const std::string& fingerprint);

  // Listing and deleting.
  int LoadRecords(RecordList& records);
  bool ListRecords(RecordList& records);
  int DeleteThumbnail(const std::string& argument);

  const std::string& directory() const { return directory_; }

  // Whole file name of a connection of the oldest versions.
  static bool IsLegacyName(std::string_view name);

 private:
  friend class ThumbnailInternals;

  // The callers of these hold record_lock.
  bool ReadRecord(const std::filesystem::path& path, ConnectionRecord& record, ReadMode mode);
  bool ReadCredentials(const std::filesystem::path& path, nlohmann::json& document, ConnectionRecord& record,
                       ReadMode mode, bool& reject);
  bool WriteRecord(ConnectionRecord& record, std::optional<std::filesystem::file_time_type> file_time,
                   CredentialMode mode);
  bool ParseLegacyName(const std::string& name, ConnectionRecord& record) const;
  bool WritePreview(const std::string& key, const std::vector<uint8_t>* frame, int32_t width, int32_t height);
  bool DeleteRecordFile(const std::filesystem::path& path, bool force_credentials);
  std::filesystem::path PathOf(const std::string& file_name) const;

  std::mutex record_lock;
  std::mutex generation_lock;
  std::unordered_map<std::string, int64_t> record_generations GUARDED_BY(generation_lock);
  std::unordered_map<std::string, int64_t> credential_generations GUARDED_BY(record_lock);
  bool save_previews GUARDED_BY(record_lock) = true;
  std::string directory_ = "thumbnails/";
  std::array<uint8_t, 16> legacy_key{};
  std::array<uint8_t, 16> legacy_iv{};
};

}  // namespace brennvale
