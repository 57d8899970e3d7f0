#pragma once

// The clipboard notice and the file-transfer notice: two small windows in
// the bottom-right corner of a display that tell of clipboard texts that
// were not shared, clipboard files being received, and the running and
// recently finished file transfers of every peer. The tick keeps them
// current from copies of what the clipboard controller and the transfer
// manager publish; neither window takes the keyboard. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard_controller.h"

namespace brennvale {

namespace ui {
class BackendFactory;
class ComponentBackend;
class ClipboardNotificationWindow;
class FileTransferNotificationWindow;
}  // namespace ui

// One entry of the transfer manager's status list, as the notice reads it.
struct TransferStatus {
  // Values of the manager's states; 2, 3 and 6 are final.
  enum State : uint32_t {
    kQueued = 0,
    kSending = 1,
    kCompleted = 2,
    kFailed = 3,
    kReceiving = 4,
    kCancelRequested = 5,
    kCancelled = 6,
  };
  std::string name;
  std::string peer_id;
  uint64_t bytes_total = 0;
  uint64_t bytes_done = 0;
  uint32_t rate_bps = 0;
  uint32_t state = kQueued;
  bool browser_operation = false;
  // Not 0 on the member files of a folder task.
  uint32_t task_id = 0;
  bool notify = true;
  uint32_t transfer_id = 0;
  bool is_task = false;
  uint64_t files_total = 0;
  uint64_t files_done = 0;
  uint64_t files_failed = 0;
  uint64_t files_cancelled = 0;

  static bool IsFinal(uint32_t state) { return state == kCompleted || state == kFailed || state == kCancelled; }
};

struct NoticeBounds {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// One transfer of the transfer notice: the manager's last status and what
// the notice keeps of its own.
struct TransferNotice {
  TransferStatus status;
  std::optional<std::chrono::steady_clock::time_point> completed_seen_at;
  bool dismissed = false;
  bool seen_in_browser = false;
};
// Made once, hidden while nothing is listed.
struct TransferNoticeWindow {
  std::shared_ptr<ui::FileTransferNotificationWindow> window;
  // The ids the summary shows, ascending.
  std::vector<uint32_t> shown_ids;
  std::string open_files_peer;
  uint32_t display = 0;  // SDL display id; 0 = choose again
  std::chrono::steady_clock::time_point next_sync{};
  bool shown = false;  // shown by us; the toolkit hides it on a close request
};
// Made once and reused for every notice.
struct ClipboardNoticeWindow {
  std::shared_ptr<ui::ClipboardNotificationWindow> window;
  uint64_t notice_id = 0;  // 0 = none
  uint32_t display = 0;    // SDL display id; 0 = not chosen
  bool shown = false;
};
// Where the UI state keeps the notices (the generated classes of the two
// windows cannot share a unit with the main window's).
struct NoticeState {
  std::map<uint32_t, TransferNotice>& transfers;
  TransferNoticeWindow& transfer_window;
  ClipboardNoticeWindow& clipboard_window;
};

enum class NoticeKind { kClipboard, kTransfer };

// What the notices use of the rest of the program.
class NoticeEnvironment {
 public:
  virtual ~NoticeEnvironment() = default;

  virtual std::optional<clipboard::ClipboardNotice> TakeClipboardNotice() = 0;
  virtual void AcknowledgeClipboardNotice(uint64_t id) = 0;
  virtual void CancelClipboardReceive(uint64_t id) = 0;

  // Every peer's transfers, folder tasks with their counts.
  virtual std::vector<TransferStatus> ListTransfers() = 0;
  virtual bool SupportsFileBrowser(const std::string& peer) = 0;
  virtual bool CanTransferWith(const std::string& peer) = 0;
  // A queued transfer is cancelled, a running one asked to stop; false when
  // none of the two was found.
  virtual bool CancelTransfer(uint32_t transfer_id) = 0;
  // The hub's file sends that have not finished: the manager may not list
  // them yet, or no longer.
  virtual std::vector<uint32_t> PendingHubTransfers() { return {}; }
  // Ends the hub's file send with that id while it still waits for its
  // start; false when no such send waits.
  virtual bool FinishQueuedHubTransfer(uint32_t) { return false; }
  virtual void OpenFileManager(const std::string& peer) = 0;
  // None without a file browser window for the peer; else whether it is
  // visible and not minimised.
  virtual std::optional<bool> FileBrowserShown(const std::string& peer) = 0;
  // The peer's visible browser window has shown that outcome of the transfer.
  virtual bool FileBrowserShowsOutcome(const std::string& peer, uint32_t transfer_id, uint32_t state) = 0;
  virtual std::string DeviceAlias(const std::string& peer) = 0;
  // The language setting (12 follows the system).
  virtual int32_t Language() = 0;

  // Displays, by SDL display id (0 = none).
  virtual bool HasVideoDriver() = 0;
  virtual uint32_t DisplayUnderPointer() = 0;
  virtual uint32_t PrimaryDisplay() = 0;
  virtual std::optional<NoticeBounds> UsableBounds(uint32_t display) = 0;
  // The display of the peer's visible stream window, else of the main
  // window (or the gallery while it is the main one).
  virtual uint32_t TransferDisplay(const std::string& peer) = 0;

  // Shows the window without taking the keyboard; width and height are its
  // size in device pixels.
  virtual void ShowWithoutActivation(NoticeKind kind, ui::ComponentBackend& window, int width, int height) = 0;
  // Per tick, for the window layer.
  virtual void Tick() {}
  // Another client destroyed the window's native window since the last call.
  virtual bool TakeWindowDestroyed(NoticeKind) { return false; }
};

class NoticeWindows {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kReceiveGrace{250};
  static constexpr std::chrono::seconds kFinishedClipboardShown{3};
  static constexpr std::chrono::seconds kFailedClipboardShown{6};
  static constexpr std::chrono::seconds kCompletedTransferShown{4};
  static constexpr std::chrono::milliseconds kTransferSyncInterval{150};
  // How far the transfer notice moves up above the clipboard notice.
  static constexpr int32_t kStackLift = 122;

  // factory: where the windows are made; the UI runtime's by default.
  NoticeWindows(NoticeState state, NoticeEnvironment& env, ui::BackendFactory* factory = nullptr,
                Clock clock = {});
  ~NoticeWindows();
  NoticeWindows(const NoticeWindows&) = delete;
  NoticeWindows& operator=(const NoticeWindows&) = delete;

  // The tick's last steps, in this order.
  void Sync() {
    DropDestroyedWindows();
    SyncClipboardNotification();
    SyncFileTransferNotifications();
    env_.Tick();
  }
  // A window whose native window another client destroyed is closed as the
  // user's close would, and released unasked: the next notice makes one anew.
  void DropDestroyedWindows();
  void SyncClipboardNotification();
  void SyncFileTransferNotifications();
  // The next transfer pass is a full one, now.
  void RefreshTransfers();

  // The windows' handlers.
  void ClipboardAction(uint64_t notice_id);
  void DismissTransfers();
  void OpenTransferFiles();
  void CancelTransfer();

  // Hides both windows and releases them (shutdown).
  static void Release(NoticeState state);

 private:
  void HideClipboardWindow();
  void PlaceClipboardWindow(ui::ClipboardNotificationWindow& window);
  std::string Text(const char* source) const;

  NoticeState ui_;
  NoticeEnvironment& env_;
  ui::BackendFactory* factory_;
  const Clock clock_;
};

}  // namespace brennvale
