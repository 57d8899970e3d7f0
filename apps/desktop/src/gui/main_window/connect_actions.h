#pragma once

// Connecting by device ID from the main windows' connect page: the typed
// ID is cleaned up and checked, an already connected session is raised
// instead of opened twice, otherwise the session runtime connects. While
// the connection is made the window that started it shows the password
// prompt's status panel, with the password field when the host asks for
// one. In IP mode the typed address is dialled over the LAN instead; a
// host seen for the first time presents its key in the LAN password
// prompt, and submitting the password there accepts it. The page's mode
// switch is stored here too, and a device's connection ended. Main thread
// only.

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/remote_session.h"

namespace brennvale {

class GuiRuntime;
class Thumbnail;

namespace ui {
class MainWindow;
}  // namespace ui

// The text without leading and trailing ASCII whitespace.
std::string TrimWhitespace(std::string_view text);
// Exactly nine ASCII digits.
bool IsDeviceId(std::string_view text);
// A typed device ID without blanks and line breaks, full-width digits made
// ASCII and ideographic spaces dropped; not checked.
std::string NormalizeDeviceIdInput(std::string_view text);
// The device-ID field's display form: at most nine digits, grouped 3 3 3.
std::string FormatDeviceIdInput(std::string_view text);

// What the connect actions use of the session runtime.
class ConnectRuntime {
 public:
  using RemoteSession = gui_detail::RemoteSession;
  virtual ~ConnectRuntime() = default;
  virtual bool IsIdConnectionAllowed() const = 0;
  virtual std::shared_ptr<RemoteSession> FindRemoteSession(const std::string& remote_id) const = 0;
  virtual int ConnectTo(const std::string& remote_id, const std::string& password, bool keep_password,
                        bool skip_probe, bool larvion_mode) = 0;
  // A presence probe asked the service whether the device is online; the
  // session is made once it answers.
  virtual bool ProbeActive() const = 0;
  // A connect error the runtime raised since the last call (the device is
  // offline, or this installation is not logged in), once.
  virtual std::optional<std::string> TakeError() = 0;
  // The ID's closed session is still being cleaned up; a connect made
  // meanwhile is replayed with a new session afterwards.
  virtual bool CleanupPending(const std::string& remote_id) const = 0;
  // The password the user asked to remember for the device; empty when none.
  virtual std::string RememberedPassword(const std::string& remote_id) = 0;
  virtual int32_t Language() const = 0;
  // Stores the connect page's mode (0 device ID, 1 IP) for the next start;
  // 0 on success.
  virtual int SetConnectionMode(int32_t mode) = 0;

  // The LAN direct connection. The outgoing dial as it stands; one at a time.
  struct LanDialState {
    std::string key;
    bool closed = false;
    bool connected = false;
    std::string close_reason;
    // The key the host presented instead of the pinned or accepted one.
    std::string host_key;
    // The key the dial expected; empty when it knew none (a first contact).
    std::string expected_key;
  };
  // The LAN service runs; when not, LanErrorText says why (or nothing).
  virtual bool LanReady() const = 0;
  virtual std::string LanErrorText() const = 0;
  virtual void ConnectLan(const std::string& host, int32_t port, const std::string& password, bool keep_password,
                          bool larvion_mode) = 0;
  // Used by the next dial; empty: only a pinned key is.
  virtual void AcceptLanHostKey(const std::string& fingerprint) = 0;
  virtual void CancelLanDial() = 0;
  virtual std::optional<LanDialState> LanDial() const = 0;
  // Whole seconds until the endpoint's authentication back-off ends.
  virtual uint32_t LanRetryAfter(const std::string& host, int32_t port) const = 0;
  // The password kept for the endpoint's recent LAN connection and the host
  // identity it may go to; nullopt when none is kept.
  virtual std::optional<runtime::RememberedLanPassword> RememberedLanPassword(const std::string& host,
                                                                              int32_t port) = 0;
  // A LAN session manager exists, ready or not.
  virtual bool HasLanService() const = 0;
  // The remote ID of the first session not closing whose LAN session has
  // that peer on its other end; empty when none. Read under the sessions
  // lock, which is released on return.
  virtual std::string FindLanPeerSession(const std::string& peer_id) const = 0;
  // The host and port of the recent LAN connection listed under the key;
  // none for a key that names no such record.
  virtual std::optional<std::pair<std::string, int32_t>> RecentLanEndpoint(const std::string& key) const = 0;
};

// The same over the application's GuiRuntime and its recent-connection store.
class GuiRuntimeConnect : public ConnectRuntime {
 public:
  // store may be null: the runtime's own recent-connection store answers then.
  GuiRuntimeConnect(GuiRuntime& runtime, std::shared_ptr<Thumbnail> store) : runtime_(runtime), store_(std::move(store)) {}
  bool IsIdConnectionAllowed() const override;
  std::shared_ptr<RemoteSession> FindRemoteSession(const std::string& remote_id) const override;
  int ConnectTo(const std::string& remote_id, const std::string& password, bool keep_password, bool skip_probe,
                bool larvion_mode) override;
  bool ProbeActive() const override;
  std::optional<std::string> TakeError() override;
  bool CleanupPending(const std::string& remote_id) const override;
  std::string RememberedPassword(const std::string& remote_id) override;
  int32_t Language() const override;
  int SetConnectionMode(int32_t mode) override;
  bool LanReady() const override;
  std::string LanErrorText() const override;
  void ConnectLan(const std::string& host, int32_t port, const std::string& password, bool keep_password,
                  bool larvion_mode) override;
  void AcceptLanHostKey(const std::string& fingerprint) override;
  void CancelLanDial() override;
  uint32_t LanRetryAfter(const std::string& host, int32_t port) const override;
  std::optional<runtime::RememberedLanPassword> RememberedLanPassword(const std::string& host, int32_t port) override;
  std::optional<LanDialState> LanDial() const override;
  bool HasLanService() const override;
  std::string FindLanPeerSession(const std::string& peer_id) const override;
  std::optional<std::pair<std::string, int32_t>> RecentLanEndpoint(const std::string& key) const override;

 private:
  GuiRuntime& runtime_;
  std::shared_ptr<Thumbnail> store_;
};

// What the connect actions use of the window controller's stream views and
// session teardown.
class ConnectViewServices {
 public:
  virtual ~ConnectViewServices() = default;
  // The pending window operations of the remote ID's stream view; none
  // when it has no view.
  virtual std::optional<int> StreamViewPendingOperations(const std::string& remote_id) const = 0;
  // Un-minimises, shows and raises the view's stream window.
  virtual void BringStreamWindowToFront(const std::string& remote_id) = 0;
  // The user ended the session: closes it and its views.
  virtual void OnStreamWindowClosed(const std::string& remote_id) = 0;
  // The next device-list synchronisation resets the main window's connect form.
  virtual void RequestConnectFormReset() = 0;
};

// The prompt's bookkeeping, kept with the UI state.
struct PasswordPromptState {
  // The Larvion window's prompt is no longer wanted.
  void ForgetHubPrompt() {
    prompt_device.clear();
    prompt_flag = false;
  }
  // The device whose prompt the Larvion window shows; empty: the main window's.
  std::string prompt_device;
  // The device the main window connected to last.
  std::string main_prompt_device;
  // The panel is wanted; refreshed on every tick while set.
  bool prompt_flag = false;
  // Some window shows the panel or the busy connect button.
  bool panel_shown = false;
  // A connection started from the main window is being made.
  bool connect_in_progress = false;
  // The session and window shown last, and whether the field was prefilled there.
  std::string last_remote_id;
  bool last_on_hub = false;
  bool prefilled = false;
  // A submitted password waits for the host's answer.
  bool validating = false;
};

// The LAN dial the connect page started and its prompt's last input.
struct LanPromptState {
  // The window that dialled; -1 when no dial is followed.
  int window = -1;
  std::string host;
  int32_t port = 0;
  std::string password;
  bool remember = false;
  // The dial whose end was shown already.
  std::string handled_key;
  // The last LAN error text; empty when the last LAN action succeeded.
  std::string error;
  // The host key the user accepted for this endpoint in the prompt; a retry
  // after a refused password dials under it again.
  std::string accepted_key;
};

class ConnectActions {
 public:
  using RemoteSession = gui_detail::RemoteSession;
  static constexpr int kMainWindow = 0;
  static constexpr int kLarvionWindow = 1;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ConnectActions(ConnectRuntime& runtime, ConnectViewServices& views, Clock clock = std::chrono::steady_clock::now)
      : runtime_(runtime), views_(views), clock_(std::move(clock)) {}

  // Installs the connect page's handlers on a window; index 0 is the main
  // window, 1 the Larvion window; other indexes are ignored. The window
  // must outlive these actions' use of it.
  void Bind(ui::MainWindow& window, int index);

  void ConnectToDeviceId(const std::string& typed_id, const std::string& typed_password);
  // A recent device's card or row: a recent LAN connection is dialled at its
  // endpoint as if typed in IP mode, any other by its device ID.
  void ConnectRecentDevice(int index, const std::string& id);
  void FocusSessionWindow(RemoteSession& session);
  void SubmitConnectionPassword(const std::string& password, bool remember);
  // Closes the pending session; the dismissal only after it ended in failure.
  void CancelConnection();
  void DismissConnectionFailure();
  // Fills the prompt panel from the pending session's join status, and shows
  // a connect error of the runtime under the main window's form; on the tick.
  void SyncCredentialError();

  // The connect page's mode switch (0 device ID, else IP), stored unless
  // IP-direct-only is forced; a failed store shows a notice on the window.
  void ConnectionModeChanged(int index, int32_t mode);
  // Ends the connection to a device ID, or to the LAN peer of a "lan-peer:"
  // key, then refreshes the device list.
  void DisconnectDevice(const std::string& key);
  // The device list's refresh; nothing until set.
  void SetDeviceListSync(std::function<void()> sync) { sync_device_list_ = std::move(sync); }

  // The IP mode. Connect answers "" when the dial started, else "Busy",
  // "NEED_PASSWORD" or the error text; PrepareLanPrompt answers "" when the
  // window's LAN password prompt may open.
  std::string ConnectRemote(int index, const std::string& address, const std::string& password);
  std::string PrepareLanPrompt(int index, const std::string& address, bool use_saved_password);
  void SubmitLanPassword(int index, const std::string& host, const std::string& port, const std::string& password,
                         bool remember);
  void CancelLanPassword(int index);
  // Follows the dial: a presented host key or a failure opens the dialling
  // window's prompt with it, a connection closes the prompt; on the tick.
  void SyncLanDial();
  // Each turn: the open LAN prompts' seconds until their endpoint may be
  // asked again.
  void SyncLanPromptLockout();

  PasswordPromptState& prompt() { return prompt_; }
  const PasswordPromptState& prompt() const { return prompt_; }
  const LanPromptState& lan() const { return lan_; }

 private:
  void UseRememberedLanPassword(ui::MainWindow& window, const std::string& host, int32_t port);
  ui::MainWindow* Window(int index) const { return windows_[index]; }
  ui::MainWindow* PromptWindow() const;
  // The device whose prompt is shown: the hub's or the main window's.
  const std::string& PendingDevice() const;
  void ClosePending(bool only_failed);
  void HidePanels();
  void SetConnecting(bool connecting);
  // The connect page's button: by device ID, or in IP mode by address.
  void ConnectFromForm(int index, const std::string& typed, const std::string& password);
  void ConnectLanFromForm(ui::MainWindow& window, int index, const std::string& typed, const std::string& password);
  // "Busy" while another LAN prompt or a dial is in the way, else "".
  std::string LanBusy(int index) const;
  bool LanDialPending() const;
  // Empty when the LAN service can dial, else the answer to give.
  std::string LanUnavailable() const;

  ConnectRuntime& runtime_;
  ConnectViewServices& views_;
  Clock clock_;
  PasswordPromptState prompt_;
  LanPromptState lan_;
  std::array<ui::MainWindow*, 2> windows_{};
  std::function<void()> sync_device_list_;
};

}  // namespace brennvale
