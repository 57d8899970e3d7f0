#pragma once

// The record-file reader and writer of a store, for tests and the fuzz
// target; each call holds the store's record_lock like the public operations.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "recent_connections/thumbnail.h"

namespace brennvale {

class ThumbnailInternals {
 public:
  static bool ReadRecord(Thumbnail& store, const std::filesystem::path& path, ConnectionRecord& record,
                         ReadMode mode) {
    std::lock_guard lock(store.record_lock);
    return store.ReadRecord(path, record, mode);
  }
  static bool WriteRecord(Thumbnail& store, ConnectionRecord& record,
                          std::optional<std::filesystem::file_time_type> file_time, CredentialMode mode) {
    std::lock_guard lock(store.record_lock);
    return store.WriteRecord(record, file_time, mode);
  }
  static bool ParseLegacyName(const Thumbnail& store, const std::string& name, ConnectionRecord& record) {
    return store.ParseLegacyName(name, record);
  }
};

}  // namespace brennvale
