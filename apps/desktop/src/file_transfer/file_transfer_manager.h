#pragma once

// Moves whole files between this installation and the peers of its
// sessions: one send queue per controlled peer plus one shared by every
// controller of this host, a short-lived thread per file being sent, one
// receiver per peer connection, and the records the user interface shows.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_browser/file_browser.h"
#include "file_transfer/file_receiver.h"
#include "file_transfer/session.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class PeerEventHandler;  // only its address is used here

namespace file_transfer {

enum class TransferState : uint32_t {
  Queued = 0,
  Sending = 1,
  Completed = 2,
  Failed = 3,
  Receiving = 4,
  Cancelling = 5,
  Cancelled = 6,
};

struct TransferBatch {
  uint64_t file_count = 0;
  uint64_t done_files = 0;
  uint64_t failed_files = 0;
  uint64_t cancelled_files = 0;
  bool planned = false;
  bool finished = false;
  bool disconnected = false;
  bool items_only = false;
  std::string error;
};

struct TransferRecord {
  std::string name;
  std::string peer;
  std::string path;
  uint64_t total_bytes = 0;
  TransferState state = TransferState::Queued;
  uint64_t transferred_bytes = 0;
  uint32_t id = 0;
  uint32_t rate_bits = 0;
  bool incoming = false;
  uint32_t remote_file_id = 0;
  uint32_t parent_id = 0;
  bool listed = false;
  std::optional<TransferBatch> batch;
};

struct SendItem {
  std::string path;
  std::string label;
  std::string peer;
  uint32_t file_id = 0;
  std::string transfer_id;
};

bool IsFinal(TransferState state);

}  // namespace file_transfer

// What the manager uses of the session runtime.
class TransferPeers {
 public:
  virtual ~TransferPeers() = default;
  // The handler through which the peer is reached now; null when none.
  virtual PeerEventHandler* CurrentHandler(const std::string& peer) = 0;
  // The peer may exchange data now: its data is allowed, the runtime is not
  // quitting, and its session is connected with clipboard sharing on (or,
  // without a session, it is an active controller).
  virtual bool IsUsable(const std::string& peer) = 0;
  // This installation holds a remote session to the peer: the peer is its
  // host.
  virtual bool ControlsPeer(const std::string& peer) = 0;
  // One reliable frame to that one remote user, through the handler's
  // callback gate; 0 when it was handed over.
  virtual int SendFrame(PeerEventHandler* handler, const std::string& peer, const std::string& label,
                        const uint8_t* data, size_t size) = 0;
  // The setting "file_transfer_save_path"; empty when not set.
  virtual std::string SavePath() { return {}; }
};

class FileTransferManager {
 public:
  static constexpr size_t kMaxRecords = 1024;
  // Transfer requests kept for their summaries; the oldest ended ones go.
  static constexpr size_t kMaxRequests = 256;

  using Clock = std::function<int64_t()>;
  using JobStarter = std::function<std::future<void>(std::function<void()>)>;

  struct Options {
    // Steady time in nanoseconds; empty reads the steady clock.
    Clock clock;
    // Starts one send job on a thread of its own; empty uses std::async.
    JobStarter start_job;
    // Where receivers store files without a setting; empty: the desktop.
    std::filesystem::path default_folder;
    // Records kept per queue before the oldest finished ones are dropped.
    size_t max_records = kMaxRecords;
    // The folder shown at a screen point; empty: this side cannot tell.
    std::function<std::string(int x, int y)> directory_at_point;
  };

  explicit FileTransferManager(TransferPeers& peers);
  FileTransferManager(TransferPeers& peers, Options options);
  ~FileTransferManager();
  FileTransferManager(const FileTransferManager&) = delete;
  FileTransferManager& operator=(const FileTransferManager&) = delete;

  void Stop();

  // Queues one regular file; file id 0 takes a new id.
  bool QueueFiles(const std::string& path, const std::string& peer, uint32_t file_id = 0,
                  const std::string& transfer_id = "", bool requested_by_peer = false);
  void ProcessQueue(const std::string& peer);
  bool CancelOutgoing(uint32_t file_id);

  std::shared_ptr<FileReceiver> ReceiverFor(PeerEventHandler* handler, const std::string& peer);
  void HandleFileData(const uint8_t* frame, size_t size, PeerEventHandler* handler, const std::string& peer);
  void HandleFeedback(const uint8_t* record, size_t size, PeerEventHandler* handler, const std::string& peer);
  void PollReceivers();
  // Routes one announced file of the peer into a directory.
  bool ExpectFile(const std::string& peer, uint32_t file_id, const std::filesystem::path& directory);
  // Stops one incoming file as if its sender had cancelled it.
  void CancelIncoming(const std::string& peer, uint32_t remote_file_id);

  void CancelPeer(PeerEventHandler* handler, const std::string& peer);
  void ReopenPeer(PeerEventHandler* handler, const std::string& peer);
  // Binds the peer to the handler it was last seen through.
  void RegisterPeer(PeerEventHandler* handler, const std::string& peer);
  bool CanTransferWith(const std::string& peer);
  // Names the peer's file connection: another value once its files go
  // through another connection (or its connection was cut); 0 without one.
  // What is picked for the peer is sent only while the value holds.
  uint64_t ConnectionToken(const std::string& peer);

  // Copies of the live records of a peer ("" = every peer): the host
  // queue, the received files, then the queues of controlled peers.
  std::vector<file_transfer::TransferRecord> Records(const std::string& peer);

  // Compact JSON on "control_data"; false over 60000 bytes.
  bool SendJson(const std::string& peer, const nlohmann::json& message, PeerEventHandler* expected = nullptr);

  // Browser side.
  void RegisterPeerInfo(PeerEventHandler* handler, const std::string& peer, bool supports_file_browser,
                        HostPlatform platform);
  bool SupportsFileBrowser(const std::string& peer);
  bool OpenBrowserFor(const std::string& peer);
  // True when the frame was a file browser message and has been consumed.
  bool HandleBrowserMessage(const uint8_t* message, size_t size, PeerEventHandler* handler,
                            const std::string& peer);
  bool StartBrowserCopy(const std::string& peer, const std::vector<std::string>& paths,
                        const std::string& destination, bool from_remote);
  bool DropFilesAtPoint(const std::string& peer, std::vector<std::string> paths, int x, int y,
                        std::function<void()> failure);
  // The peer's records ("" = every peer) followed by the request summaries.
  std::vector<file_transfer::TransferRecord> BrowserTasks(const std::string& peer);
  void CancelBrowserTask(const std::string& peer, uint32_t id);
  FileBrowser& browser() { return *browser_; }

 private:
  friend struct FileTransferManagerTestAccess;
  struct SendQueue {
    std::atomic<bool> active{false};
    std::mutex rate_mutex;
    int64_t rate_start_ns GUARDED_BY(rate_mutex) = 0;
    uint64_t rate_start_bytes GUARDED_BY(rate_mutex) = 0;
    uint32_t last_rate GUARDED_BY(rate_mutex) = 0;
    std::mutex pending_mutex;
    std::deque<file_transfer::SendItem> pending GUARDED_BY(pending_mutex);
    std::mutex records_mutex;
    std::vector<file_transfer::TransferRecord> records GUARDED_BY(records_mutex);
  };
  struct ActiveSend {
    std::shared_ptr<file_transfer::Session> session;
    PeerEventHandler* handler = nullptr;
    std::string peer;
  };
  struct ReceiverSlot {
    std::shared_ptr<FileReceiver> receiver;
    std::filesystem::path initial_folder;
  };
  struct IncomingRate {
    int64_t step_ns = 0;
    uint64_t bytes = 0;
  };
  // Remote file id -> local record id, per receiver.
  using ReceiveIndex = std::map<uint32_t, uint32_t>;

  std::shared_ptr<SendQueue> QueueOf(const std::string& peer, bool create);
  std::vector<std::shared_ptr<SendQueue>> AllQueues();
  void RunSend(std::shared_ptr<SendQueue> queue, file_transfer::SendItem item);
  void FailUnstarted(SendQueue& queue, const file_transfer::SendItem& item);
  void EndRecord(SendQueue& queue, uint32_t file_id, file_transfer::SendState outcome, bool cancel_mark);
  // Before the send started: the cancel frame on the item's label; after
  // it: the "file_result" a peer that asked with a transfer id waits for.
  void TellSendEnded(const file_transfer::SendItem& item, PeerEventHandler* handler, bool cancelled,
                     bool started);
  void RecordSendProgress(SendQueue& queue, const file_transfer::SendProgress& progress, int64_t now_ns);
  void RecordReceiveProgress(const std::string& peer, const std::shared_ptr<ReceiveIndex>& index,
                             const file_transfer::ReceiveState& state);
  int SendAck(PeerEventHandler* handler, const std::string& peer, const FileTransferAck& ack);
  bool Blocked(PeerEventHandler* handler, const std::string& peer) REQUIRES(sessions_mutex_);
  void Prune(std::vector<file_transfer::TransferRecord>& records) const;
  int64_t Now() const;
  std::string CreateRequest(const std::string& peer, const std::vector<std::string>& paths, bool from_remote);
  void HandleTransferEvent(const std::string& peer, const nlohmann::json& event);
  void HandleFileResult(PeerEventHandler* handler, const std::string& peer, const nlohmann::json& message);
  void ForgetPeer(const std::string& peer) REQUIRES(browser_mutex_);
  // Binds the peer's files to the handler; another handler than before
  // (or none before) makes a new connection token.
  void BindFilePeer(const std::string& peer, PeerEventHandler* handler) REQUIRES(browser_mutex_);
  void PruneRequests() REQUIRES(incoming_->records_mutex);
  bool QueueForBrowser(const std::string& peer, const std::string& path, uint32_t file_id,
                       const std::string& transfer_id, bool requested_by_peer);
  bool RegisterDirectory(const std::string& peer, uint32_t file_id, const std::string& directory);
  bool CancelFileForBrowser(const std::string& peer, uint32_t file_id);

  TransferPeers& peers_;
  const Options options_;

  std::mutex queue_mutex_;
  std::vector<std::future<void>> jobs_ GUARDED_BY(queue_mutex_);
  std::map<std::string, std::shared_ptr<SendQueue>> session_queues_ GUARDED_BY(queue_mutex_);
  const std::shared_ptr<SendQueue> host_queue_ = std::make_shared<SendQueue>();
  std::atomic<bool> stopping_{false};

  std::mutex sessions_mutex_;
  std::unordered_map<uint32_t, ActiveSend> active_sends_ GUARDED_BY(sessions_mutex_);
  std::unordered_map<PeerEventHandler*, std::map<std::string, ReceiverSlot>> receivers_ GUARDED_BY(sessions_mutex_);
  std::unordered_map<PeerEventHandler*, std::set<std::string>> blocked_peers_ GUARDED_BY(sessions_mutex_);

  std::mutex wait_mutex_;
  std::condition_variable wakeup_;

  // The received files' records; its mutex also guards the rates.
  const std::shared_ptr<SendQueue> incoming_ = std::make_shared<SendQueue>();
  std::unordered_map<uint32_t, IncomingRate> incoming_rates_ GUARDED_BY(incoming_->records_mutex);

  // Requests by transfer id, finished records of closed sessions and
  // failed enqueues, and the received files announced by prepares.
  std::map<std::string, file_transfer::TransferRecord> requests_ GUARDED_BY(incoming_->records_mutex);
  std::map<uint32_t, file_transfer::TransferRecord> history_ GUARDED_BY(incoming_->records_mutex);
  std::map<std::pair<std::string, uint32_t>, uint32_t> prepared_files_ GUARDED_BY(incoming_->records_mutex);
  std::set<std::pair<std::string, uint32_t>> announced_files_ GUARDED_BY(incoming_->records_mutex);

  struct PeerInfo {
    bool supports_file_browser = false;
    HostPlatform platform = HostPlatform::Unknown;
  };
  std::mutex browser_mutex_;
  std::map<std::string, PeerEventHandler*> file_peers_ GUARDED_BY(browser_mutex_);
  // The token of each binding in file_peers_; the last one given out.
  std::map<std::string, uint64_t> connection_tokens_ GUARDED_BY(browser_mutex_);
  uint64_t last_connection_token_ GUARDED_BY(browser_mutex_) = 0;
  std::set<std::string> open_browsers_ GUARDED_BY(browser_mutex_);
  std::map<std::string, PeerInfo> peer_info_ GUARDED_BY(browser_mutex_);

  // Constructed last, stopped first.
  std::unique_ptr<FileBrowser> browser_;
};

}  // namespace brennvale
