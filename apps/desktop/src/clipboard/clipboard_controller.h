#pragma once

// Keeps the local clipboard in step with the peers of the running sessions:
// a controller sends its text to the hosts whose clipboard exchange is
// active, a host sends its text to every active controller, and received
// text is queued for the main thread, which alone touches the clipboard.
// Browser controllers speak the request protocol of the "web-clipboard"
// stream. Loops are prevented by remembering the text last written.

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
#include <vector>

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
  virtual std::string LastError() = 0;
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
};

struct ClipboardNotice {
  struct TextDetail {
    std::string peer_id;
    uint64_t bytes = 0;
    uint64_t limit = 0;
  };
  uint64_t id = 0;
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
  bool SetLocalTextWithoutSync(const std::string& text);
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
  // The peer's connection ended: its partial text goes.
  void ForgetPeer(const std::string& remote_id);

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
    bool exchange_active = false;
    uint64_t epoch = 0;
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
  void ResetLocalState();
  void EndWebWrites();
  void SendWeb(const std::string& remote_id, const std::shared_ptr<WebSession>& session, WebClipboardType type,
               uint32_t request_id);
  void AnswerRead(const std::string& remote_id, const std::shared_ptr<WebSession>& session, uint32_t request_id,
                  const std::optional<std::string>& text);
  int PushToBrowser(const std::string& remote_id, const std::string& text, const std::shared_ptr<WebSession>& session);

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

  // Main thread.
  std::string last_text_;
  uint64_t oversize_length_ = 0;
  std::string pending_viewer_;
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
};

}  // namespace brennvale::clipboard
