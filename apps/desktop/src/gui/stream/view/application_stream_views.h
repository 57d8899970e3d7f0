#pragma once

// The application's side of the stream views and of the connect page's
// window services: the keyboard focus, session lookup and ending over the
// session runtime, the UI loop, and the tick's upkeep of one stream window
// per session. The views themselves live in the UI state; without one every
// lookup answers none. Main thread unless noted.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/main_loop/main_loop.h"
#include "gui/main_window/connect_actions.h"
#include "gui/stream/game_mouse_capture.h"
#include "gui/stream/remote_cursor_presentation.h"
#include "gui/stream/session_unlock.h"
#include "gui/stream/stream_window_sync.h"
#include "gui/stream/view/stream_keyboard_focus.h"
#include "gui/stream/view/stream_view_host.h"
#include "gui/stream/view/stream_view_input.h"
#include "gui/stream/view/stream_view_statistics.h"
#include "gui/stream/view/stream_view_upkeep.h"
#include "gui/stream/view/stream_window_transitions.h"
#include "shell/task_queue_lock_free.h"

namespace brennvale {

class GuiRuntime;

class ApplicationStreamViews : public app::RuntimeStreamHost,
                               public app::StreamViewUpkeepHost,
                               public StreamWindowBehaviour,
                               public ConnectViewServices {
 public:
  // views: the UI state's map, null while there is no UI state. language:
  // the language the windows were last given, below 0 before the first.
  ApplicationStreamViews(GuiRuntime& runtime, MainLoop& loop, std::function<app::StreamViews*()> views,
                         std::function<int32_t()> language = [] { return -1; });
  ~ApplicationStreamViews() override;
  ApplicationStreamViews(const ApplicationStreamViews&) = delete;
  ApplicationStreamViews& operator=(const ApplicationStreamViews&) = delete;

  // The tick's pass: a view per session that wants one, then the frame
  // scheduling. Installs the presentation pass on the first call.
  void Sync(app::StreamViewPlatform& platform, VideoFrameScheduler& scheduler);
  // Part of the pass: a Super+F held in the stream window with the
  // keyboard reaches the device side, which starts no native keyboard
  // capture under it.
  void PublishFullscreenKey(app::StreamViews& views);
  // Before the views go: no thread asks for a presentation pass any more.
  void StopPresentation(VideoFrameScheduler& scheduler);
  // The stream-timing callback the application publishes in the runtime:
  // each presentation pass reports how long it waited after its request,
  // which counts in the statistics of every shown stream window. Called by
  // the pass, on the main thread.
  std::shared_ptr<const std::function<void(double)>> StreamTimingCallback();
  // Where new stream windows are centred: the usable area of the main
  // window's display. Without it they show where the window system puts them.
  void SetMainDisplayBounds(UsableBoundsOfMainDisplay bounds) { main_display_bounds_ = std::move(bounds); }
  // The size a device's next stream window opens with.
  // By the key SizeKey gives the session.
  std::optional<std::pair<int32_t, int32_t>> SavedSize(const std::string& remote_id) const;
  // The key a session's window size is kept under.
  static std::string SizeKey(const Session& session);

  // StreamViewHost
  // The game mouse's pass: the release key, then the captured motion to
  // the host, scaled by the pointer sensitivity. False once it let go.
  bool UpdateGameMouseCapture(app::StreamView& view) override;
  // Drains the capture's motion; false when it cannot be read.
  bool TakeRelativeMotion(app::StreamView& view) override;
  // At a pointer sensitivity other than 100 the pointer entering or pressed
  // on the picture is held for the scaled pointer (scaled_pointer.h); an
  // event that took it goes no further.
  bool BeginScaledPointer(app::StreamView& view, bool down, float x, float y) override;
  // The stored pointer sensitivity, which the settings' slider sets.
  int32_t PointerSensitivityPercent() override;
  // Also the connect page's: one way of ending a session from its window.
  // The application's close routine runs where one is set.
  void OnStreamWindowClosed(const std::string& remote_id) override {
    if (close_routine_)
      close_routine_(remote_id);
    else
      EndSession(remote_id);
  }
  // Lets go of the session's keyboard and closes the session.
  void EndSession(const std::string& remote_id) { RuntimeStreamHost::OnStreamWindowClosed(remote_id); }
  void SetStreamWindowCloseRoutine(std::function<void(const std::string&)> close) { close_routine_ = std::move(close); }
  // The windows' audio controls, then which sessions play (the
  // application's audio pass where one is set).
  void SyncAudioPlayback() override {
    RuntimeStreamHost::SyncAudioPlayback();
    if (session_audio_sync_) session_audio_sync_();
  }
  void SetSessionAudioSync(std::function<void()> sync) { session_audio_sync_ = std::move(sync); }
  void StopMicrophoneFor(Session& session) override;
  app::StreamView* FindStreamView(const std::string& remote_id) override;
  bool UiStateExists() override { return views_() != nullptr; }
  // The host's cursor over the window: drawn, hidden or as the native
  // pointer, from the session's cursor state and the use_remote_cursor
  // setting.
  void SyncRemoteCursor(app::StreamView& view) override;
  void UpdateNativeStreamCursor(app::StreamView& view) override;
  // With the cursor the last synchronisation decided; a window it has not
  // seen yet waits for the next.
  void UpdateDisplayNativeCursor(app::StreamView& view, int32_t display) override;
  // The window's full-screen and maximised states into its properties;
  // full screen is never immersive here (that mode is not built).
  void RefreshStreamWindowState(ui::StreamWindow& window) override;
  // Through the window's transition: ignored while one runs; a window
  // minimised from full screen returns to it when restored.
  bool SetStreamFullscreen(app::StreamView& view, bool on) override { return transitions_.SetFullscreen(view, on); }
  void MinimizeStreamWindow(app::StreamView& view) override { transitions_.Minimize(view); }
  // 0 before the window was first the key window; later ones get larger stamps.
  uint64_t StreamWindowActivationOrder(const std::string& remote_id) const {
    return transitions_.ActivationOrder(remote_id);
  }
  // Also the presenter's, from the renderer's thread.
  void RequestStreamRedraw(Session& session) override { presentation_.RequestStreamRedraw(session); }
  int32_t Language() override { return language_(); }
  // A window of its own for one display of the view's session, fed by the
  // session's frames of that display; the tabs lose that display.
  bool OpenDisplayWindow(app::StreamView& view, uint32_t display) override;
  std::vector<app::StreamView*> AllStreamViews() override;
  // The stream windows, then the main windows through the application's hook.
  void SyncSwapCtrlCmd() override;
  void SetMainWindowsSwapSync(std::function<void(bool swap)> sync) { main_windows_swap_ = std::move(sync); }
  // The stream window's file browser button opens the application's window.
  void OpenFileManager(const std::string& remote_id, bool local) override {
    if (open_file_manager_)
      open_file_manager_(remote_id, local);
    else
      RuntimeStreamHost::OpenFileManager(remote_id, local);
  }
  // Where saved unlock passwords are looked up and kept: the credential store
  // unless a test gives another.
  void SetUnlockPasswordStore(std::shared_ptr<UnlockPasswordStore> store) { unlock_store_ = std::move(store); }
  void SetFileManagerOpener(std::function<void(const std::string&, bool)> open) { open_file_manager_ = std::move(open); }
  // Files dropped onto a stream window go through the application's file transfer.
  using FilesToPointSender =
      std::function<bool(const std::string&, std::vector<std::string>, int32_t, int32_t, std::function<void()>)>;
  void SetFilesToPointSender(FilesToPointSender send) { send_files_to_point_ = std::move(send); }
  bool SendFilesToPoint(const std::string& remote_id, std::vector<std::string> paths, int32_t x, int32_t y,
                        std::function<void()> failure) override {
    if (!send_files_to_point_)
      return StreamViewHost::SendFilesToPoint(remote_id, std::move(paths), x, y, std::move(failure));
    return send_files_to_point_(remote_id, std::move(paths), x, y, std::move(failure));
  }

  // StreamWindowBehaviour: a new window gets the texts the others show; the
  // tick's language pass rewrites them all on a change.
  void ApplyStreamStrings(ui::StreamWindow& window) override;
  void PostToUi(std::function<void()> task) override { loop_.Post(std::move(task)); }

  // StreamViewUpkeepHost
  std::vector<std::shared_ptr<Session>> RemoteSessions() override;
  void InitializeStreamWindow(app::StreamView& view) override;
  // Title, notices and status texts, centring before the first show, the
  // statistics panel; a window the window system closed ends its session as
  // its close button does.
  void SyncStreamWindow(app::StreamView& view) override;
  // Keeps each display window attached, refreshed and focused, closes the
  // ones no longer valid, and tells the host which displays to stream.
  void SyncDisplayWindows(app::StreamView& view) override;
  void SaveSize(app::StreamView& view) override;
  // The stream window's display tabs and the detached windows' titles.
  void SyncDisplayTabs(app::StreamView& view);

  // ConnectViewServices
  std::optional<int> StreamViewPendingOperations(const std::string& remote_id) const override;
  void BringStreamWindowToFront(const std::string& remote_id) override;
  void RequestConnectFormReset() override {
    if (connect_form_reset_) connect_form_reset_();
  }
  // Whether a host running that version is told to update.
  void SetRemoteUpdateCheck(std::function<bool(const std::string& version)> check) {
    remote_update_check_ = std::move(check);
  }
  // What empties the main window's connect form.
  void SetConnectFormReset(std::function<void()> reset) { connect_form_reset_ = std::move(reset); }

 private:
  MainLoop& loop_;
  std::function<app::StreamViews*()> views_;
  std::function<int32_t()> language_;
  app::FramePresentation presentation_;
  bool presentation_installed_ = false;
  std::map<std::string, std::pair<int32_t, int32_t>> saved_sizes_;
  std::function<void(bool)> main_windows_swap_;
  std::function<void()> connect_form_reset_;
  std::function<void(const std::string&)> close_routine_;
  std::function<void()> session_audio_sync_;
  std::function<bool(const std::string&)> remote_update_check_;
  // What the upkeep keeps per view between ticks.
  struct ViewState {
    std::shared_ptr<app::StreamViewStatistics> statistics = std::make_shared<app::StreamViewStatistics>();
    StreamWindowFrameState frame;
    RemoteCursorViewState cursor;
    GameMouseState game_mouse;
    UnlockViewState unlock;
    bool focus_given = false;  // the shown window was offered the keyboard focus
    std::optional<bool> key_window;  // as the window system said at the last tick
  };
  // The host's unlock prompt, first in each window's pass: a saved and
  // confirmed password goes out without asking.
  void SyncUnlockPrompt(app::StreamView& view, ViewState& state, int32_t language);
  // Keeps the game mouse only while its way out is there: the window shown
  // and holding the keyboard, the session live and in control.
  void SyncGameMouse(app::StreamView& view);
  // The window's native view while it is on screen, else 0.
  static NativeView ShownNativeView(app::StreamView& view);
  std::map<std::string, ViewState> view_states_;
  StreamWindowTransitions transitions_{loop_};
  UsableBoundsOfMainDisplay main_display_bounds_;
  std::function<void(const std::string&, bool)> open_file_manager_;
  FilesToPointSender send_files_to_point_;
  std::shared_ptr<UnlockPasswordStore> unlock_store_ = std::make_shared<CredentialUnlockPasswordStore>();
  SteadyTrustClock unlock_clock_;
  // The credential store's lookups and saves, one at a time off the UI
  // thread; what is posted still runs when the views go.
  TaskQueueLockFree unlock_worker_;
};

}  // namespace brennvale
