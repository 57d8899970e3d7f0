#pragma once

// Local copy of the signalling service's announcement catalog, one file per
// signalling server and user, so the application's list requests are
// answered from memory and only missing bodies cost a request.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/thread_annotations.h"

namespace sorvane {

class AnnouncementCatalog {
 public:
  static constexpr uintmax_t kMaxFileBytes = 16777216;
  static constexpr size_t kMaxTitleBytes = 240;
  static constexpr size_t kMaxBodyBytes = 8000;
  static constexpr size_t kMaxRequestIdBytes = 80;
  static constexpr size_t kMaxPageItems = 32;
  static constexpr size_t kCatalogIdBytes = 32;
  static constexpr int64_t kSyncVersion = 2;
  static constexpr int64_t kFullPageLimit = 20;
  static constexpr int64_t kSummaryPageLimit = 200;

  explicit AnnouncementCatalog(std::filesystem::path directory);

  // Adds the catalog's state to an outgoing login.
  void AddLoginFields(nlohmann::json& login, const std::string& url, const std::string& user_id);
  // Reads the catalog members of a successful login response.
  void ReadLoginResponse(const nlohmann::json& response, const std::string& url,
                         const std::string& user_id);
  // An application message; when true it is not sent as it is: `to_service`
  // (when set) goes instead and `reply` (when set) goes to the application.
  bool HandleOutgoingMessage(const nlohmann::json& message, std::optional<nlohmann::json>& to_service,
                             std::optional<nlohmann::json>& reply);
  // A service message; when true it is not passed on and `reply` (when set)
  // goes to the application.
  bool HandleIncomingMessage(const nlohmann::json& message, std::optional<nlohmann::json>& reply);

  // Observers.
  std::filesystem::path FilePath();
  std::string CatalogId();
  int64_t CatalogRevision();
  size_t ItemCount();
  bool Synced();
  // Name of the catalog file of a scope text: lowercase SHA-256 hex + ".json".
  static std::string FileNameForScope(const std::string& scope);

 private:
  void SetScope(const std::string& url, const std::string& user_id) REQUIRES(mutex_);
  void LoadFile() REQUIRES(mutex_);
  void SetItems(int64_t revision, nlohmann::json items) REQUIRES(mutex_);
  void Save() REQUIRES(mutex_);
  nlohmann::json BuildListReply(const nlohmann::json& request) REQUIRES(mutex_);
  bool HandleBody(const nlohmann::json& message, std::optional<nlohmann::json>& reply)
      REQUIRES(mutex_);
  void HandleCatalogPage(const nlohmann::json& message, std::optional<nlohmann::json>& reply)
      REQUIRES(mutex_);

  std::mutex mutex_;
  const std::filesystem::path directory_;
  std::filesystem::path file_path_ GUARDED_BY(mutex_);
  std::string scope_ GUARDED_BY(mutex_);
  std::string catalog_id_ GUARDED_BY(mutex_);
  bool synced_ GUARDED_BY(mutex_) = false;
  int64_t revision_ GUARDED_BY(mutex_) = -1;
  int64_t pending_revision_ GUARDED_BY(mutex_) = -1;
  nlohmann::json items_ GUARDED_BY(mutex_) = nlohmann::json::array();
  nlohmann::json pending_items_ GUARDED_BY(mutex_) = nlohmann::json::array();
  std::map<int64_t, size_t> index_ GUARDED_BY(mutex_);  // item id -> position in items_
};

}  // namespace sorvane
