#pragma once

// The remote file browser service. One worker thread runs every job: the
// answers to the peer's requests about this machine (listings, copies,
// prepares, cancels), this side's own requests to the peer and their
// replies, and the planning of uploads. Each peer has a generation that
// moves when its session ends, so everything of an old session dies quietly.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

// The most paths one copy request names.
inline constexpr size_t kMaxCopyPaths = 256;

enum class HostPlatform : uint32_t {
  Unknown = 0,
  Windows = 1,
  MacOS = 2,
  Linux = 3,
  IOS = 4,
  Android = 5,
  HarmonyOS = 6,
};

// A failure inside the service; its text is the error code of the reply.
class BrowserError : public std::runtime_error {
 public:
  explicit BrowserError(const std::string& code) : std::runtime_error(code) {}
};

class FileBrowser {
 public:
  struct Callbacks {
    // Hands one message to the transport.
    std::function<bool(const std::string& peer, const nlohmann::json& message)> send;
    std::function<bool(const std::string& peer, const std::string& path, uint32_t file_id,
                       const std::string& transfer_id, bool requested_by_peer)>
        queue_file;
    // An incoming file with that id will be stored in that directory.
    std::function<bool(const std::string& peer, uint32_t file_id, const std::string& directory)> register_directory;
    std::function<bool(const std::string& peer, uint32_t file_id)> cancel_file;
    std::function<std::string(int x, int y)> directory_at_point;
    std::function<void(const std::string& peer, const nlohmann::json& event)> event_sink;
    // The peer may upload into this side without being asked: a host takes
    // uploads from its controllers; a controller only takes the downloads
    // it asked for.
    std::function<bool(const std::string& peer)> accepts_uploads;
    // Steady time in nanoseconds; empty reads the steady clock.
    std::function<int64_t()> clock;
    // The id of a file a copy plan sends: the owner's run-wide transfer ids,
    // so no id serves two transfers. Empty counts from 1 on its own.
    std::function<uint32_t()> next_file_id;
  };

  using Event = std::pair<uint32_t, nlohmann::json>;

  static constexpr size_t kMaxJobs = 512;
  static constexpr size_t kMaxEvents = 512;
  static constexpr size_t kMaxPending = 256;
  static constexpr int64_t kRequestTimeoutNs = 12'000'000'000;
  static constexpr int64_t kListingLifetimeNs = 30'000'000'000;
  static constexpr size_t kMaxKeptListings = 16;
  static constexpr size_t kMaxPlanItems = 4096;
  static constexpr size_t kMaxPageEntries = 512;
  static constexpr size_t kMaxPageBytes = 45000;

  explicit FileBrowser(Callbacks callbacks);
  ~FileBrowser();
  FileBrowser(const FileBrowser&) = delete;
  FileBrowser& operator=(const FileBrowser&) = delete;

  void Stop();
  bool Post(const std::string& peer, std::function<void()> work);
  void Disconnect(const std::string& peer);
  uint64_t GenerationOf(const std::string& peer);
  std::vector<Event> TakeEvents(const std::string& peer);
  void Handle(const std::string& peer, nlohmann::json message, HostPlatform platform);

  // Controller side.
  bool Copy(const std::string& peer, std::vector<std::string> paths, const std::string& destination,
            bool from_remote, const std::string& transfer_id);
  bool CopyToPoint(const std::string& peer, std::vector<std::string> paths, int x, int y,
                   std::function<void()> failure, const std::string& transfer_id);
  void CancelTransfer(const std::string& peer, uint32_t file_id);
  uint32_t List(const std::string& peer, const std::string& path, bool local);
  void CloseListing(const std::string& peer, uint32_t listing_id);

  // The directory reader and the page rules, shared by both sides.
  static nlohmann::json ReadDirectory(const std::string& path, const std::function<bool()>& cancelled);
  static std::string ResolveDirectory(const std::string& path);
  static std::pair<std::string, uint64_t> ParseCursor(const std::string& cursor);
  static nlohmann::json BuildPage(const nlohmann::json& listing, uint64_t offset, const std::string& name);
  static std::string RequireString(const nlohmann::json& object, const std::string& key);
  static int32_t RequireInt(const nlohmann::json& object, const std::string& key);
  static nlohmann::json MakeError(const std::string& code) { return {{"ok", false}, {"error", code}}; }

  // Kept listings of one peer (host side); for tests.
  size_t KeptListings(const std::string& peer);

 private:
  struct Job {
    std::string peer;
    uint64_t generation = 0;
    std::function<void()> work;
  };
  struct PendingRequest {
    std::string peer;
    uint64_t generation = 0;
    int64_t deadline_ns = 0;
    std::function<void(const nlohmann::json&)> done;
  };
  struct CachedListing {
    // Shared, so that serving a page does not copy the whole listing.
    std::shared_ptr<const nlohmann::json> listing;
    uint64_t generation = 0;
    int64_t deadline_ns = 0;
  };
  struct Listing {
    uint32_t id = 0;
    uint64_t generation = 0;
    std::string peer;
    std::string path;
    std::string cursor;
    nlohmann::json accumulated;
    std::atomic<bool> cancelled{false};
  };
  struct PlanItem {
    uint32_t file_id = 0;
    std::string source;
    std::string directory;
    uint64_t size = 0;
  };
  struct UploadJob {
    std::vector<PlanItem> items;
    size_t next = 0;
    uint64_t file_count = 0;
    uint64_t total_bytes = 0;
    std::string destination;
    bool requested_by_peer = false;
    bool file_results = false;
    std::string transfer_id;
    std::function<void()> failure;
  };
  struct Plan {
    std::vector<PlanItem> items;
    std::set<std::string> seen;
    bool windows_destination = false;
  };
  // A download this side asked for: the only "prepare" a controller takes.
  struct Download {
    std::string peer;
    std::string destination;
    uint64_t generation = 0;
  };

  void Run();
  int64_t Now() const;
  bool IsCurrent(const std::string& peer, uint64_t generation);
  bool Stale(const std::string& peer);
  uint32_t NextId();
  uint32_t NextFileId();
  bool Send(const std::string& peer, nlohmann::json message);
  void SendRequest(const std::string& peer, nlohmann::json request, std::function<void(const nlohmann::json&)> done);
  void PushEvent(const std::string& peer, uint32_t id, nlohmann::json event);
  void EmitResult(const std::string& peer, nlohmann::json result, bool as_notice, const std::string& transfer_id);
  void Route(const std::string& peer, const nlohmann::json& message, HostPlatform platform);
  void HandleRequest(const std::string& peer, const nlohmann::json& request, HostPlatform platform);
  nlohmann::json DirectoryPage(const std::string& peer, const nlohmann::json& request);
  nlohmann::json ListCancel(const std::string& peer, const nlohmann::json& request);
  nlohmann::json HandleCopy(const std::string& peer, const nlohmann::json& request);
  std::optional<nlohmann::json> HandlePrepare(const std::string& peer, const nlohmann::json& request,
                                              HostPlatform platform);
  nlohmann::json HandleCancel(const std::string& peer, const nlohmann::json& request);
  nlohmann::json HandleDropDirectory(const nlohmann::json& request);
  bool PlanUpload(const std::string& peer, const std::vector<std::string>& paths, const std::string& destination,
                  bool requested_by_peer, const std::string& transfer_id, std::function<void()> failure,
                  bool file_results);
  void AddPlanItem(Plan& plan, const std::string& path, const std::string& relative);
  static std::string RemoteDirectoryName(const std::string& relative, bool windows_destination);
  void UploadNext(const std::string& peer, std::shared_ptr<UploadJob> job);
  void UploadBatchDone(const std::string& peer, std::shared_ptr<UploadJob> job, size_t first, size_t end,
                       const nlohmann::json& reply);
  void ListPage(std::shared_ptr<Listing> listing);
  void ReleaseList(const std::string& peer, const std::string& cursor);
  void DeliverListing(const std::shared_ptr<Listing>& listing, nlohmann::json result);
  void SweepDeadlines();

  const Callbacks callbacks_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  std::map<std::string, uint64_t> generations_ GUARDED_BY(mutex_);
  std::map<std::string, std::deque<Event>> events_ GUARDED_BY(mutex_);
  std::map<uint32_t, std::shared_ptr<Listing>> listings_ GUARDED_BY(mutex_);
  std::map<std::pair<std::string, std::string>, CachedListing> kept_ GUARDED_BY(mutex_);

  // Worker thread only.
  std::map<uint32_t, PendingRequest> pending_;
  std::map<std::string, Download> downloads_;
  uint64_t next_listing_ = 1;
  std::string current_peer_;
  uint64_t current_generation_ = 0;

  std::atomic<uint32_t> next_id_{1};
  std::atomic<uint32_t> next_file_id_{1};
  std::thread worker_;
};

}  // namespace brennvale
