#pragma once

// The application's model of the announcements the signalling service
// publishes: the visible list, what the user read or dismissed (one file per
// server, port and device), and the requests that fill the list from the
// media library's catalog. Every operation holds the mutex for its whole
// run and calls out of the store never, so the UI thread and the library's
// callback thread can both use it; the caller sends a request only after
// RequestAnnouncements has returned it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "announcements/announcement_receiver.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

// What the panel shows, published by the store as one record so that a copy
// never mixes two states. `catalog` is the visible list in panel order; each
// element has "id", "revision", "title", "updated_at", "body" and "read".
// `state_revision` grows with every change of the record (sometimes without
// one) and never falls, a reset included.
struct AnnouncementSnapshot {
  nlohmann::json catalog = nlohmann::json::array();
  int32_t visible_count = 0;
  int32_t unread_count = 0;
  bool loaded = false;
  bool loading = false;
  bool load_failed = false;
  bool mark_read_failed = false;
  bool dismiss_failed = false;
  uint64_t state_revision = 0;

  bool operator==(const AnnouncementSnapshot&) const = default;
};

class AnnouncementStore : public AnnouncementReceiver {
 public:
  using RevisionMap = std::map<int64_t, int64_t>;

  void SetDirectory(const std::filesystem::path& directory);
  void UpdateScope(const std::string& host, int32_t port, const std::string& device_id);
  bool MarkRead(int64_t id, int64_t revision);
  bool MarkAllRead();
  bool Dismiss(int64_t id, int64_t revision);
  void Reset() override;
  // A deep copy of the published record, and its counter alone: readers
  // compare Revision with what they showed and copy only on a change. Not to
  // be called with the store's mutex held.
  AnnouncementSnapshot Snapshot();
  uint64_t Revision();
  uint64_t Generation() { return Revision(); }

  // The request to send now, or null.
  nlohmann::json RequestAnnouncements(int64_t now_ns);
  void CancelRequest(const std::string& request_id);
  void HandleAnnouncementsReply(const nlohmann::json& message) override;
  void SetOnline(bool online);
  void OnAnnouncementsChanged(bool reset_pages) override;
  void LoadMore();

  // For tests: the current read-state file.
  std::filesystem::path file_path();

 private:
  void LoadLocked() REQUIRES(mutex_);
  bool SaveLocked(const RevisionMap& reads, const RevisionMap& dismissed) REQUIRES(mutex_);
  void RecountLocked() REQUIRES(mutex_);
  void RestartSweepLocked() REQUIRES(mutex_);
  void RebuildLocked() REQUIRES(mutex_);
  void FailLocked() REQUIRES(mutex_);
  void ClearListLocked() REQUIRES(mutex_);
  bool IsDismissedLocked(int64_t id, int64_t revision) REQUIRES(mutex_);

  std::mutex mutex_;
  AnnouncementSnapshot published_ GUARDED_BY(mutex_);
  std::filesystem::path directory_ GUARDED_BY(mutex_);
  std::filesystem::path file_path_ GUARDED_BY(mutex_);
  std::string scope_text_ GUARDED_BY(mutex_);
  // What the scope was last made from.
  std::string scope_host_ GUARDED_BY(mutex_);
  int32_t scope_port_ GUARDED_BY(mutex_) = 0;
  std::string scope_device_ GUARDED_BY(mutex_);
  std::string pending_request_id_ GUARDED_BY(mutex_);
  RevisionMap reads_ GUARDED_BY(mutex_);
  RevisionMap dismissed_ GUARDED_BY(mutex_);
  RevisionMap catalog_ GUARDED_BY(mutex_);
  RevisionMap sweep_ GUARDED_BY(mutex_);
  std::map<int32_t, std::vector<int64_t>> page_ids_ GUARDED_BY(mutex_);
  std::map<int32_t, nlohmann::json> page_items_ GUARDED_BY(mutex_);
  int32_t next_page_offset_ GUARDED_BY(mutex_) = 0;
  int32_t visible_limit_ GUARDED_BY(mutex_) = 20;
  int64_t catalog_revision_ GUARDED_BY(mutex_) = -1;
  int64_t sweep_revision_ GUARDED_BY(mutex_) = -1;
  int32_t sweep_total_ GUARDED_BY(mutex_) = 0;
  int32_t full_pages_mode_ GUARDED_BY(mutex_) = 0;
  bool online_ GUARDED_BY(mutex_) = false;
  bool request_wanted_ GUARDED_BY(mutex_) = false;
  bool local_catalog_ GUARDED_BY(mutex_) = false;
  int64_t detail_id_ GUARDED_BY(mutex_) = 0;
  int64_t detail_revision_ GUARDED_BY(mutex_) = 0;
  uint64_t request_counter_ GUARDED_BY(mutex_) = 0;
  int64_t request_deadline_ GUARDED_BY(mutex_) = 0;
};

}  // namespace brennvale
