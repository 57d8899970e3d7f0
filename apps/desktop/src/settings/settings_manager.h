#pragma once

// The device's signalling identity, a password change in flight and the keys
// of the recent-connection store, kept across runs in the credential cache
// (secure_cache_v3.enc in the cache folder). The cache is enciphered with
// AES-256-GCM under a key kept in the credential store, so no identity or
// history key lies on disk in clear; the clear files of older releases
// (secure_cache_v2.enc, secure_cache.enc and a clear v3) are read once,
// migrated and erased.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "settings/settings_sources.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

inline constexpr size_t kV1RecordBytes = 72;
inline constexpr size_t kV2RecordBytes = 88;
inline constexpr size_t kV3RecordBytes = 448;
inline constexpr char kCacheV3File[] = "secure_cache_v3.enc";
inline constexpr char kCacheV2File[] = "secure_cache_v2.enc";
inline constexpr char kCacheV1File[] = "secure_cache.enc";
// The credential-store account of the cache's key.
inline constexpr char kCacheKeyAccount[] = "Brennvale/CredentialCache/v3";

uint32_t Fnv1a(std::span<const uint8_t> bytes);

bool WriteFileDurably(const std::filesystem::path& path, const uint8_t* bytes, size_t length);

class SettingsManager {
 public:
  SettingsManager(SettingsRecord& runtime, const SettingsConfig& config, RecentConnectionStoreFactory& stores);
  ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  int Load();
  int Save();
  bool SelectActiveIdentity();
  bool SelectSelfHostedIdentity();
  void PersistSelfHostedIdentity(const char* identity);
  bool StagePendingPasswordChange(const std::string& identity, bool self_hosted, const std::string& host,
                                  int32_t port, const std::string& request_id);
  std::string PendingPasswordChange(bool self_hosted, const std::string& host, int32_t port,
                                    std::string* request_id = nullptr);
  bool CommitPendingPasswordChange();
  bool ClearPendingPasswordChange();
  // True once after a save found no credential store: the identity and a
  // staged change are then kept in memory for this run only.
  bool TakeKeptForThisRunNotice();
  bool KeptForThisRunOnly() const;

  std::shared_ptr<RecentConnectionStore> LegacyHistory() const { return legacy_history_; }

  // Per-server history and aliases.
  bool UpgradeHistory();
  bool InitializeHistory();
  void ApplyPreviewPreference();
  std::filesystem::path RecentServerDirectory() const;
  static int ReadAliases(const std::filesystem::path& path, std::map<std::string, std::string>& aliases);
  static int WriteAliasFile(const std::filesystem::path& path, const std::map<std::string, std::string>& aliases);
  int WriteAliases();
  void SetAlias(const std::string& remote_id, const std::string& alias);
  bool RemoveAlias(const std::string& remote_id);
  std::string AliasFor(const RecentConnectionRecord& record) const;
  const std::map<std::string, std::string>& Aliases() const { return aliases_; }

 private:
  enum class ReadResult { kValid, kValidClear, kMissing, kInvalid, kUnavailable };
  using V3 = std::array<uint8_t, kV3RecordBytes>;
  using V2 = std::array<uint8_t, kV2RecordBytes>;
  using V1 = std::array<uint8_t, kV1RecordBytes>;

  // 0 when written; kNoCredentialStore when no credential store can keep
  // the cache's key (nothing is written then); -1 on other failures.
  static constexpr int kNoCredentialStore = -2;
  int SaveLocked() REQUIRES(mutex_);
  // A save's result as the in-memory callers take it: without a credential
  // store the memory holds the state for this run, which counts as kept.
  bool KeptLocked(int saved) REQUIRES(mutex_);
  ReadResult ReadV3Locked() REQUIRES(mutex_);
  bool ReadV2Locked() REQUIRES(mutex_);
  void EraseLegacyFilesLocked() REQUIRES(mutex_);
  bool PendingLocked() const REQUIRES(mutex_);
  void ApplyIdentitySplit(const std::string& identity);
  std::filesystem::path CachePath(const char* name) const { return runtime_.cache_directory / name; }

  SettingsRecord& runtime_;
  const SettingsConfig& config_;
  RecentConnectionStoreFactory& stores_;
  V1 v1_ GUARDED_BY(mutex_){};
  V2 v2_ GUARDED_BY(mutex_){};
  V3 v3_ GUARDED_BY(mutex_){};
  std::mutex mutex_;
  // Set while a cache file exists that could not be read for a passing
  // reason (credential store locked or absent, read error): nothing may
  // replace it until it has been read.
  bool blocked_ GUARDED_BY(mutex_) = false;
  bool memory_only_ GUARDED_BY(mutex_) = false;
  bool memory_only_noticed_ GUARDED_BY(mutex_) = false;
  bool UpgradeHistoryInto(const std::filesystem::path& target);
  std::shared_ptr<RecentConnectionStore> StoreFor(const std::filesystem::path& directory, bool apply);

  // Main thread only.
  std::shared_ptr<RecentConnectionStore> legacy_history_;
  std::filesystem::path current_history_;
  std::map<std::filesystem::path, std::shared_ptr<RecentConnectionStore>> history_stores_;
  bool previews_applied_ = false;
  bool applied_previews_ = false;
  std::map<std::string, std::string> aliases_;
};

// Host (lowered, one trailing dot dropped, IPv6 literals canonical), port and
// path of a signalling address; "invalid/" for one the parser refuses.
std::string ServerHistoryKey(const std::string& address, int32_t default_port);
// SHA-256 of the text as 64 lowercase hexadecimal digits.
std::string HashHistoryKey(const std::string& text);
bool WriteTextFileAtomically(const std::filesystem::path& path, const std::string& text);

}  // namespace brennvale
