#pragma once

// Keeps the local clipboard in step with the peers of the running sessions:
// a controller sends its text to the hosts whose clipboard exchange is
// active, a host sends its text to every active controller, and received
// text is queued for the main thread, which alone touches the clipboard.
// Browser controllers speak the request protocol of the "web-clipboard"
// stream. Loops are prevented by remembering the text last written.
// Copied files are offered to every peer with a file session; a peer's offer
// is put on the local clipboard as a promise that a paste turns into files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clipboard/clipboard_file_promise.h"
#include "clipboard/clipboard_file_transfer.h"
#include "clipboard/text_chunk_assembler.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale::clipboard {

// The local clipboard as the poll sees it; main thread only.
class LocalClipboard {
 public:
  virtual ~LocalClipboard() = default;
  // Advances whenever the clipboard changes; 0 when no counter is available.
  virtual int64_t ChangeCount() = 0;
  virtual bool HasText() = 0;
  // Nothing when reading failed (LastError says why).
  virtual std::optional<std::string> GetText() = 0;
  virtual bool SetText(const std::string& text) = 0;
  // The same text marked for clipboard histories not to keep (a password).
  virtual bool SetSecretText(const std::string& text) { return SetText(text); }
  virtual std::string LastError() = 0;
  // The file paths on the clipboard, in order; nothing when they cannot be
  // read or there are more than `limit`.
  virtual std::optional<std::vector<std::string>> GetFiles(size_t limit) { return std::vector<std::string>{}; }
  // Puts a placeholder for the promise on the clipboard; the reason is set
  // to a non-zero code at once and to 0 on success.
  virtual bool PublishFiles(const std::shared_ptr<ClipboardFilePromise>& promise, int* reason) {
    *reason = 3;
    return false;
  }
  // Takes the placeholder off unless something else was copied since.
  virtual void WithdrawFiles() {}
  virtual bool ShowsFiles(const std::shared_ptr<ClipboardFilePromise>& promise) { return false; }
};

// What the controller uses of the session runtime.
class ClipboardPeers {
 public:
  // A controller-side session.
  struct Viewer {
    std::string remote_id;
    std::string device_id;
    bool active = false;             // state 1, not closing, with a peer
    bool clipboard_enabled = false;  // for its device
    bool candidate = false;          // its stream window holds the keyboard with control enabled
    bool window = false;             // it has a stream window
    bool last_target = false;        // its window was the last to take the keyboard, focused or not
  };
  // The peer's current handler while data is allowed for it: its remote
  // session's on the controller side, its connection's on the host side.
  // Shared, so that a file session can tell a handler that went from a new
  // one made at the same address.
  struct FilePeer {
    std::shared_ptr<const void> handler;
    bool controller_side = false;
  };
  virtual ~ClipboardPeers() = default;
  virtual std::vector<Viewer> Viewers() = 0;
  // Sets the device's clipboard flag on its sessions; their remote ids.
  virtual std::vector<std::string> SetDeviceClipboard(const std::string& device_id, bool enabled) = 0;
  virtual std::vector<std::string> ActiveControllers() = 0;
  virtual bool IsActiveController(const std::string& id) = 0;
  // The controller's current handler is `handler` and allows data.
  virtual bool IsCurrentControllerHandler(const std::string& id, const void* handler) = 0;
  // Whether a handler exists for the peer, and whether the peer announced
  // chunked clipboard text.
  virtual bool HasHandler(const std::string& remote_id, bool viewer) = 0;
  virtual bool SupportsChunks(const std::string& remote_id, bool viewer) = 0;
  // 0 when the frame was handed over.
  virtual int SendToViewerPeer(const std::string& remote_id, std::string_view bytes) = 0;
  virtual int SendControllerData(const std::string& id, std::string_view bytes, const char* label) = 0;
  virtual FilePeer CurrentFilePeer(const std::string& peer_id) { return {}; }
  // A "clipboard_files" frame to a host (controller side) or a controller.
  virtual int SendFileData(const std::string& peer_id, bool controller_side, std::string_view bytes) { return -1; }
};

struct ClipboardNotice {
  struct TextDetail {
    std::string peer_id;
    uint64_t bytes = 0;
    uint64_t limit = 0;
  };
  uint64_t id = 0;
  // The file path's progress; zero in a text notice.
  uint32_t offer_id = 0;
  uint64_t file_count = 0;
  uint64_t files_done = 0;
  uint64_t total_bytes = 0;
  uint64_t bytes_done = 0;
  std::string file_name;
  uint32_t state = 2;  // 0 receiving, 1 completed, 2 failed, 3 cancelled
  std::chrono::steady_clock::time_point created{};
  std::chrono::steady_clock::time_point updated{};
  int reason = 0;
  std::optional<TextDetail> text_detail;
};

// Browser clipboard message types.
enum class WebClipboardType : uint32_t {
  Chunk = 1,
  WriteDone = 2,
  Failed = 3,
  Hello = 4,
  HelloReply = 5,
  Read = 6,
  ReadEmpty = 7,
  WriteEmpty = 8,
};

class ClipboardController {
 public:
  using Clock = std::chrono::steady_clock;
  using Completion = std::function<void(bool written)>;
  using Validity = std::function<bool()>;
  using Read = std::function<void(const std::optional<std::string>& text)>;

  static constexpr size_t kMaxQueuedReads = 32;
  static constexpr auto kPollInterval = std::chrono::milliseconds(250);
  static constexpr auto kPollIntervalWithoutCount = std::chrono::seconds(2);
  static constexpr size_t kMaxLocalFiles = 128;

  struct WebSession {
    const void* handler = nullptr;
    TextChunkAssembler incoming;  // guarded by web_mutex_
    std::atomic<bool> ready{false};
  };

  ClipboardController(LocalClipboard& clipboard, ClipboardPeers& peers,
                      std::function<Clock::time_point()> now = Clock::now);
  ~ClipboardController();
  ClipboardController(const ClipboardController&) = delete;
  ClipboardController& operator=(const ClipboardController&) = delete;

  // Main thread.
  void Start(bool sync_on);
  void SetEnabled(bool on);
  void SetDeviceEnabled(const std::string& device_id, bool enabled);
  void Shutdown();
  // force: 0 plain poll, 1 forced, 2 forced after another application's change.
  void HandleLocalUpdate(int force);
  void ProcessMainThreadWork();
  bool SetLocalTextWithoutSync(const std::string& text, bool secret = false);
  std::optional<ClipboardNotice> TakeNotification();
  void AcknowledgeNotification(uint64_t id);
  int SendToController(const std::string& id, const std::string& text);
  int SendToViewer(const std::string& remote_id, const std::string& text);

  // Media-library callback threads. `viewer` is true for a frame of a
  // controller-side session, whose remote id names the host.
  void ReceiveNativeText(std::span<const uint8_t> bytes, const std::string& remote_id, const void* handler,
                         bool viewer);
  void ReceiveWeb(std::span<const uint8_t> bytes, const std::string& remote_id, const void* handler);
  void RemoveWebSession(const std::string& remote_id);
  // The peer's connection ended: its partial text and its file session go.
  void ForgetPeer(const std::string& remote_id);

  // Clipboard files. From peer messaging (media-library threads): each
  // host_info says whether the peer takes clipboard files; every frame of
  // "clipboard_files" goes to its file session.
  void SetFileSupport(const std::string& peer_id, const void* handler, bool supported);
  void ReceiveFileMessage(std::span<const uint8_t> bytes, const std::string& peer_id, const void* handler);
  // Main thread.
  void ApplyPendingFiles();
  void ReleaseRemoteFiles();
  void DropPeerFiles(const std::string& peer_id);
  void CancelFileReceive(uint64_t notice_id);
  // For the transfers made from now on.
  void SetFileTransferOptions(ClipboardFileTransfer::Options options);
  bool HasFileSession(const std::string& peer_id);
  // A peer's offer waits for the next tick.
  bool HasPendingFileOffer();

  // Any thread.
  bool TryQueueRemoteText(uint64_t generation, std::string text, const std::string& peer, Completion completion,
                          Validity validity);
  bool QueueClipboardRead(uint64_t generation, Read read);
  void ReportTextError(const std::string& peer_id, uint64_t bytes, uint64_t limit);
  bool IsWebSessionCurrent(const std::string& remote_id, const std::shared_ptr<WebSession>& session);

  bool sync_on() const { return sync_generation_.load() != 0; }
  uint64_t clipboard_epoch() const { return clipboard_epoch_.load(); }

 private:
  // The text channel of one remote peer.
  struct ChannelPeer {
    const void* handler = nullptr;
    uint64_t generation = 0;
    uint64_t session_epoch = 0;
    TextChunkAssembler incoming;
  };
  // The clipboard state of a controller-side session.
  struct ViewerState {
    std::string device_id;
    bool active = false;
    bool clipboard_enabled = false;
    bool candidate = false;
    bool window = false;
    bool last_target = false;
    bool exchange_active = false;
    uint64_t epoch = 0;
    // The window last took the keyboard and may take it again: what is
    // copied on either side meanwhile waits for it.
    bool Waiting() const { return active && clipboard_enabled && (candidate || (window && last_target)); }
  };

  struct Received {
    std::optional<std::string> text;
    std::shared_ptr<ChannelPeer> entry;
  };
  Received ReceiveOnChannel(const std::string& key, const void* handler, std::span<const uint8_t> bytes,
                            uint64_t generation, uint64_t epoch);

  void RefreshViewers();
  bool ViewerReady(const std::string& remote_id, uint64_t* epoch);
  bool HasSyncTargets();
  void SendTextToPeers(const std::string& text);
  int SendTextToPeer(const std::string& remote_id, bool viewer, const std::string& text,
                     const std::function<int(std::string_view)>& sender);
  void RetryPendingViewer();
  void ApplyPendingRemoteText();
  void ApplyHeldRemoteText();
  void ResetLocalState();
  void EndWebWrites();
  void SendWeb(const std::string& remote_id, const std::shared_ptr<WebSession>& session, WebClipboardType type,
               uint32_t request_id);
  void AnswerRead(const std::string& remote_id, const std::shared_ptr<WebSession>& session, uint32_t request_id,
                  const std::optional<std::string>& text);
  int PushToBrowser(const std::string& remote_id, const std::string& text, const std::shared_ptr<WebSession>& session);

  struct FileSession {
    std::weak_ptr<const void> handler;
    bool controller_side = false;
    std::unique_ptr<ClipboardFileTransfer> transfer;
  };
  struct RemoteFileOffer {
    std::string peer_id;
    std::weak_ptr<FileSession> session;
    std::shared_ptr<ClipboardFilePromise> promise;
    uint64_t epoch = 0;
    uint32_t offer_id = 0;
  };
  bool IsFileSessionCurrent(const std::string& peer_id, const std::shared_ptr<FileSession>& session);
  std::optional<ViewerState> Viewer(const std::string& remote_id);
  std::unique_ptr<ClipboardFileTransfer> MakeTransfer(const std::string& peer_id,
                                                      const std::weak_ptr<FileSession>& session);
  bool SendFileMessage(const std::string& peer_id, const std::weak_ptr<FileSession>& session,
                       const std::string& message);
  std::optional<uint64_t> FileEpoch(const std::string& peer_id, const std::weak_ptr<FileSession>& session);
  void TakeRemoteOffer(const std::string& peer_id, const std::weak_ptr<FileSession>& session,
                       std::shared_ptr<ClipboardFilePromise> promise, uint64_t epoch, uint32_t offer_id);
  void Decline(const RemoteFileOffer& offer);
  void OfferLocalFiles(bool changed);
  void ResetFileSessions();
  void CloseFileSessions();
  void ClearLocalFiles();

  LocalClipboard& clipboard_;
  ClipboardPeers& peers_;
  const std::function<Clock::time_point()> now_;

  std::atomic<bool> started_{false};
  std::atomic<uint64_t> sync_generation_{0};
  uint64_t generation_counter_ = 0;  // main thread
  std::atomic<uint64_t> clipboard_epoch_{0};

  std::mutex queue_mutex_;
  std::deque<Read> clipboard_reads_ GUARDED_BY(queue_mutex_);
  std::optional<std::string> pending_text_ GUARDED_BY(queue_mutex_);
  std::string pending_text_peer_ GUARDED_BY(queue_mutex_);
  uint64_t pending_text_epoch_ GUARDED_BY(queue_mutex_) = 0;
  Completion pending_text_done_ GUARDED_BY(queue_mutex_);
  Validity pending_text_valid_ GUARDED_BY(queue_mutex_);
  // The newest text from a host whose stream window does not hold the
  // keyboard now but took it last, with the host's id.
  std::optional<std::string> held_text_ GUARDED_BY(queue_mutex_);
  std::string held_text_peer_ GUARDED_BY(queue_mutex_);
  uint64_t held_text_generation_ GUARDED_BY(queue_mutex_) = 0;

  // Main thread.
  std::string last_text_;
  uint64_t oversize_length_ = 0;
  std::string pending_viewer_;
  // The held host text taken over by the main thread, written once its
  // window takes the keyboard again unless the clipboard changed since
  // (local epoch at take-over).
  std::optional<std::string> waiting_text_;
  std::string waiting_text_peer_;
  uint64_t waiting_text_epoch_ = 0;
  int64_t change_count_ = 0;
  bool has_change_count_ = false;
  Clock::time_point next_poll_{};

  std::mutex viewer_mutex_;
  std::map<std::string, ViewerState> viewers_ GUARDED_BY(viewer_mutex_);

  std::mutex channels_mutex_;
  std::map<std::string, std::shared_ptr<ChannelPeer>> channels_ GUARDED_BY(channels_mutex_);

  std::mutex web_mutex_;
  std::map<std::string, std::shared_ptr<WebSession>> web_sessions_ GUARDED_BY(web_mutex_);

  std::mutex notice_mutex_;
  std::atomic<uint64_t> notice_counter_{0};
  std::optional<ClipboardNotice> text_notice_ GUARDED_BY(notice_mutex_);
  uint64_t reported_epoch_ GUARDED_BY(notice_mutex_) = 0;
  bool text_reported_ GUARDED_BY(notice_mutex_) = false;
  std::optional<ClipboardNotice> file_notice_ GUARDED_BY(notice_mutex_);
  std::weak_ptr<FileSession> file_notice_session_ GUARDED_BY(notice_mutex_);
  uint64_t acknowledged_file_notice_ GUARDED_BY(notice_mutex_) = 0;

  std::mutex files_mutex_;
  std::unordered_map<std::string, std::shared_ptr<FileSession>> file_sessions_ GUARDED_BY(files_mutex_);
  ClipboardFileTransfer::Options transfer_options_ GUARDED_BY(files_mutex_);
  std::optional<RemoteFileOffer> pending_file_offer_ GUARDED_BY(queue_mutex_);
  // Main thread.
  std::optional<RemoteFileOffer> published_file_offer_;
  uint64_t own_publish_epoch_ = 0;  // the epoch our last publish moved to
  std::vector<std::string> local_files_;
  bool files_offered_ = false;
  std::string file_target_;
};

}  // namespace brennvale::clipboard
