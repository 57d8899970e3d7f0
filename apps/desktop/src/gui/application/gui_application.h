#pragma once

// The GUI process after program entry: opens the activation endpoint, fills
// the runtime's paths and stores, creates the server peer that hosts
// incoming sessions, builds the UI state with the main and the hub window,
// runs the main loop with its tick timer (each tick runs the session
// runtime's share) and shuts down in order.

#include <array>
#include <chrono>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/application/main_window_control.h"
#include "gui/application_host/application_host.h"
#include "gui/main_loop/main_loop.h"
#include "i18n/language.h"
#include "runtime/gui_runtime.h"
#include "shell/activation_endpoint.h"

namespace brennvale {

namespace ui {
class ComponentBackend;
}  // namespace ui

namespace updater {
class Controller;
}
namespace app {
struct StreamView;
class StreamViewPlatform;
}  // namespace app

class AnnouncementStore;
class VersionChecker;
class DisplayList;
class HubFullscreenSwitch;
class ApplicationStreamViews;
class ConnectActions;
class GuiRuntimeConnect;
class GuiRuntimeSync;
class GuiRuntimeControllers;
class ControllerList;
class MainWindowSync;
class SignalingSettingsHost;

class MacSystemTray;
class WindowActions;
class FileBrowserSource;
class MainWindowController;
class ApplicationNotices;
class NoticeWindows;
class X11InputActivity;
class X11ExposeWatch;
// Everything the GUI keeps about its windows (ui_state.h).
struct UiState;

class GuiApplication : public GuiRuntime, public ApplicationHost {
 public:
  static constexpr std::chrono::milliseconds kFastTick{16};
  static constexpr std::chrono::milliseconds kIdleTick{100};
  // While a stream window is open the toolkit's events are pumped often
  // (remote input goes out from them) until this long after the last
  // input on the display or the last picture the toolkit draws.
  static constexpr std::chrono::milliseconds kUiEventsCalmAfter{100};
  // How often Shutdown polls the runtime's drain.
  static constexpr std::chrono::milliseconds kDrainPoll{2};
  // Set beside SLINT_BACKEND when the program chose the backend from the
  // configuration before starting the UI host (no thread runs yet there).
  static constexpr const char* kChosenSlintBackendVariable = "BRENNVALE_CHOSEN_SLINT_BACKEND";
  // Set instead, to the reason, when the backend could not be exported.
  static constexpr const char* kSlintBackendErrorVariable = "BRENNVALE_SLINT_BACKEND_ERROR";

  using StreamView = app::StreamView;
  using UiState = ::brennvale::UiState;

  // The window wiring the start-up and shutdown call into: settings pages,
  // callbacks, status item, device list, workspace, placement, geometry and
  // file panels. Each does nothing until its handlers exist.
  // Tests replace single steps; the defaults are the application's own.
  class UiHandlers {
   public:
    virtual ~UiHandlers() = default;
    virtual void LoadHistoryWorkspace(GuiApplication& app) { app.LoadHistoryWorkspace(); }
    virtual void SyncSettingsUi(GuiApplication& app, int window) { app.SyncSettingsUi(window); }
    virtual void BindMainWindowCallbacks(GuiApplication& app, int window) { app.BindMainWindowCallbacks(window); }
    // The status item, or none where the desktop has no tray.
    virtual std::unique_ptr<MacSystemTray> InitializeSystemTray(GuiApplication&);
    virtual void SyncDeviceList(GuiApplication& app) { app.SyncDeviceList(); }
    virtual void PlaceMainWindow(GuiApplication& app, bool first, int window) { app.PlaceMainWindow(first, window); }
    // The pre-warmed panel and a chooser still open (answered by nobody).
    virtual void DropPendingFileDialogs(GuiApplication& app) {
      if (MainWindowControl* control = app.main_control()) control->CancelFileDialogs();
    }
    virtual void SaveWindowGeometry(GuiApplication& app) { app.SaveWindowGeometry(); }
  };

  // config is null in a "--child" run; Run then opens config.ini itself,
  // with these services. application_name is "Tolvaren" outside tests.
  // Without a loop it runs on a headless one. Without runtime services the
  // session runtime gets the production ones (MakeRuntimeServices).
  GuiApplication(std::unique_ptr<ConfigCenter> config, std::string application_name,
                 ConfigCenter::Services child_services = {}, std::unique_ptr<MainLoop> loop = nullptr,
                 std::optional<RuntimeServices> services = std::nullopt);
  ~GuiApplication() override;

  // The rooms above the shell reach it as an ApplicationHost; the session
  // runtime they ask for is the application's own.
  GuiRuntime& runtime() override { return *this; }

  // 0 after the loop ended normally, -1 when start-up failed.
  int Run(bool autostart);

  void Tick();
  void UpdateTickTimer();
  // Start-up steps of Run; false ends the run with -1. Settings: the
  // credential cache, the recent history and the privacy cover's texts.
  // SDL: its video (needed) and audio (the desktop may have no sound).
  bool InitializeSettings();
  bool InitializeSDL();
  std::chrono::milliseconds TickInterval() const;
  // The toolkit's events are pumped often: a stream window is open and a
  // person used the display or a picture the toolkit draws came lately
  // (always where input cannot be watched).
  bool UiEventsFast();
  bool MainWindowVisible() const;

  // Replaces the wiring (before Run).
  void SetUiHandlers(std::unique_ptr<UiHandlers> handlers);
  // A new UI state with both main windows and the models, no property set.
  std::unique_ptr<UiState> CreateUiState();
  // The main windows' controller over `ui` (MakeMainWindowController).
  std::unique_ptr<MainWindowControl> CreateMainWindowController(UiState& ui);
  // Creates and stores the UI state (the previous one is released after
  // the new one is in place), sets the windows' first properties and binds
  // the models. False when the windows cannot be created.
  bool InitializeUi();
  // Window geometry (window_placement.cc). Reads the saved geometry file
  // into the placement records; the main window's placement is then
  // pending.
  void LoadWindowGeometry();
  // Sizes and positions a window (0 main, 1 gallery) whose placement is
  // pending, on a visible display: `first` in logical units before it is
  // shown, otherwise in physical ones until two passes in a row find the
  // size applied.
  void PlaceMainWindow(bool first, int window);
  // Writes both windows' geometry when it changed, at most once a second
  // unless quitting; nothing while a placement is pending.
  void SaveWindowGeometry();
  // Follows a window (0 main, 1 gallery): records its geometry while idle,
  // notices a window shrunk below its content, and carries a pending
  // restore through placement and confirmation (window_geometry_sync.cc).
  void SyncWindowGeometry(int window);
  // The gallery's full-screen button: starts a transition to the other
  // state, carried out by the gallery window's synchronisation.
  void ToggleLarvionFullscreen();
  // The gallery's retry after a failed transition: the refused full-screen
  // switch is asked for again; otherwise the window's recorded geometry is
  // placed again.
  void RetryLarvionTransition();
  // Each gallery synchronisation: size bookkeeping, the shown full-screen
  // state and its transition, and the captured member's cursor.
  void SyncLarvionWindowState();
  // The gallery window's full-screen switch (through the window manager
  // where there is an X server).
  HubFullscreenSwitch& LarvionFullscreenSwitch();
  // Replaces the display list placement checks against (before Run); SDL's
  // by default.
  void SetDisplayList(std::unique_ptr<DisplayList> displays);
  // Shows the main window and ends a pending start-up hide.
  void ShowMainWindow() override;
  // The status item with its four actions (system_tray.h); none before
  // SDL's video started or the windows exist.
  std::unique_ptr<MacSystemTray> InitializeSystemTray();
  // The window manager's or the title bar's close of a main window (0
  // main, 1 gallery); never quits.
  void OnWindowCloseRequested(int window);
  // The main windows' wiring (main_window_controller.h): the Larvion
  // workspace of the current history, a window's settings page (0 main, 1
  // gallery), its callbacks, and the home page's device list. Each does
  // nothing before the windows exist.
  void LoadHistoryWorkspace();
  void SyncSettingsUi(int window);
  void BindMainWindowCallbacks(int window);
  void SyncDeviceList();
  // The controller itself, for the code above the shell (AsMainWindowController).
  MainWindowController* main_window_controller() const;
  // The Larvion gallery window: shown muted and to the front (placed from
  // its record the first time), closed with every controller-side session;
  // its wall follows the workspace on each tick (gallery_sync.h).
  void ShowLarvionWindow() override;
  void CloseHub();
  void SyncGallery();
  // A password question of a gallery connection becomes the gallery's
  // password prompt.
  void TakeHubPasswordQuestion();
  // Ends the device's session and forgets everything pending for it: its
  // gallery requests, a queued connect, its prompts and its held input.
  void OnStreamWindowClosed(const std::string& key) override;
  // Which sessions play their sound: with the gallery hidden, those whose
  // stream window is wanted; with it shown, also the gallery's own.
  void SyncSessionAudio() override;
  // The main window's renderer pill: "X11", then what the stream windows'
  // renderer draws with once one was made ("X11 · OpenGL", "X11 · XShm").
  std::string RendererInfoText() const override;
  // Puts the gallery window into its full-screen presentation or takes it
  // out; nothing while it already is so.
  void SetImmersiveFullScreen(bool on);
  // Lets go of the keyboard of the stream window holding it; its held keys
  // and buttons go up on the remote side first.
  void ReleaseStreamFocus() override;
  // Opens, or brings forward, the remote file browser window of a device.
  void OpenFileManager(const std::string& remote_id, bool expand_tasks) override;
  UiState* ui_state() const { return ui_state_.get(); }
  // The stream views' host and the connect page's actions; null before
  // the first InitializeUi.
  ApplicationStreamViews* stream_views_host() const override { return stream_host_.get(); }
  MainWindowController* main_controller() const { return main_window_controller(); }
  // What the shell asks of it; null before the windows exist.
  MainWindowControl* main_control() const { return main_controller_.get(); }
  // The clipboard and file-transfer notices; null before the windows exist.
  // Work that starts transfers of its own may ask for a pass at once
  // (NoticeWindows::RefreshTransfers).
  NoticeWindows* notices() const;
  ConnectActions* connect_actions() const override { return connect_actions_.get(); }
  // Null until the windows exist with a configuration.
  MainWindowSync* main_window_sync() const { return main_window_sync_.get(); }
  // The announcement read state's store; its folder is set once Run knows
  // the cache directory.
  AnnouncementStore* announcements() const { return announcements_.get(); }
  // The store, made on first use and handed to the runtime for the server
  // peer's announcement messages.
  AnnouncementStore& Announcements();
  // The product's version check, made by Run and stopped by its shutdown.
  VersionChecker* version_checker() const override { return version_checker_.get(); }
  static std::unique_ptr<VersionChecker> CreateVersionChecker(const std::string& version);
  // The in-app update's controller, made by Run on the cache directory and
  // destroyed by its shutdown (which cancels an update in preparation).
  updater::Controller* update_controller() const override { return update_controller_.get(); }
  // Replaces the window system of the stream views (before Run); by default
  // they use the X server of DISPLAY.
  void SetStreamViewPlatform(std::unique_ptr<app::StreamViewPlatform> platform);
  // The main window's notice on start bitrates the configuration refused:
  // a line per key with the refused text and the default used instead.
  static std::string StartBitrateNotice(const std::vector<InvalidStartBitrateReport>& reports);
  // The backend name the UI toolkit is started with for a configured
  // index ("auto" is "winit-skia").
  static const char* SlintBackendName(int32_t index);

  // UI language application (defined in ui_language.cc). `window` is a
  // main window's backend, through which its string globals and option
  // lists are reached.
  //
  // Puts the configured language on every window: the about page's release
  // notes, the settings pages, the controlled banner, the stream texts of
  // the main, stream and display windows and the file browsers' buttons.
  // Does nothing without a UI state or when the language is the one applied
  // last (UiState::applied_language; -1 applies it again).
  void ApplyUiLanguage();
  // Ends the sessions whose views another thread asked to close; one the
  // host refused as untrusted names that host in the pairing notice of the
  // window it was opened from.
  void ReapClosedSessionWindows();
  // Neither the main window nor the gallery on the screen (closed into the
  // status item, or minimised); false before the windows exist.
  bool WindowsHidden() const;
  // After the tick's reconciliation of the host's devices: a system-sound
  // capture that gave up while local sound was to be muted is told on the
  // main window, once per give-up.
  void ShowMuteFailureNotice();
  // The language a setting stands for: 12 the system language (detected
  // once per process), anything outside 0-12 English.
  static int32_t EffectiveLanguage(int32_t index);
  struct LanguageOption {
    std::string_view code;
    std::string_view native_name;
  };
  // The twelve UI languages in language-index order, untranslated.
  static const std::array<LanguageOption, kLanguageCount>& LanguageOptions();
  // Writes every text of the settings page and the shared string globals in
  // the resolved language and returns that language.
  static int32_t SyncSettingsPage(ui::ComponentBackend& window, int32_t language);
  // Writes the texts of the controlled-device banner (main window only).
  static void SyncControlledBanner(ui::ComponentBackend& window, int32_t language);
  // Splits a translated template at its first "{0}"; without one the
  // prefix is the whole text.
  static std::pair<std::string, std::string> SplitTemplate(std::string_view text);

  // The diagnostics export (diagnostics_export.cc): the main windows' export
  // action opens the save dialog, whose completion starts the collection on
  // a thread of its own; each tick shows a finished export's result on both
  // windows. Main thread only.
  void ExportDiagnosticLogs() override;
  void PollDiagnosticsExport();

  // The move of the recent connections' saved passwords into the credential
  // store (saved_password_migration.cc): started by the tick once per UI
  // state while the main window shows, collected by a later tick without
  // waiting. The job asks the store for each ID's account and hands them,
  // with the cache directory, to `migrate`; true when passwords moved.
  using CredentialMigration =
      std::function<bool(const std::filesystem::path& directory, const std::vector<std::string>& accounts)>;
  static bool SavedPasswordMigrationJob(std::shared_ptr<runtime::Thumbnail> store, std::string cache_directory,
                                        std::vector<std::string> ids, CredentialMigration migrate);
  void StartSavedPasswordMigration();
  void CollectSavedPasswordMigration();
  // Replaces the credential store's migration (tests).
  void SetCredentialMigration(CredentialMigration migrate) { credential_migration_ = std::move(migrate); }

 private:
  void CompleteDiagnosticsExport(const std::weak_ptr<int>& alive, const std::string& path);
  void HandleActivation();
  // Takes SDL's queued events: a quit asks the loop to wind down and a
  // removed audio device may free the virtual microphone. `windows_hidden`:
  // the status item is the way back to the program.
  void PollSdlEvents(bool windows_hidden);
  void RetryStartupHide();
  void SetUpMainWindowVisibility(bool autostart);
  void Shutdown();
  // The X server of the program's display went away under the UI toolkit
  // or SDL, whose connections Xlib ends the process for: the sessions and
  // services end as the shutdown ends them, the windows (gone with their
  // server) are left, and the process ends with status 0. Main thread only.
  [[noreturn]] void EndAfterDisplayLoss();
  // The shutdown's first steps, shared by both ways out.
  void DrainSessionsAndStopInput();
  static void OnForeignDisplayLoss();

  std::unique_ptr<MainLoop> loop_;
  ConfigCenter::Services child_services_;
  // The steps of OnStreamWindowClosed (gallery_window.cc).
  class SessionCloser;
  std::unique_ptr<UiHandlers> handlers_;
  // Declared before the UI state: the windows' callbacks and the stream
  // views point into these, so they are released after it.
  std::unique_ptr<app::StreamViewPlatform> stream_platform_;
  // Its callback posts to the loop: released before it.
  std::unique_ptr<X11InputActivity> input_activity_;
  // The areas the X server lost of the toolkit's windows, which its
  // raster, drawing only what changed, would leave black.
  std::unique_ptr<X11ExposeWatch> expose_watch_;
  std::chrono::steady_clock::time_point pictures_at_;
  uint64_t pictures_seen_ = 0;
  std::unique_ptr<ApplicationStreamViews> stream_host_;
  std::unique_ptr<GuiRuntimeConnect> connect_runtime_;
  std::unique_ptr<ConnectActions> connect_actions_;
  std::unique_ptr<AnnouncementStore> announcements_;
  std::unique_ptr<VersionChecker> version_checker_;
  std::unique_ptr<updater::Controller> update_controller_;
  std::unique_ptr<GuiRuntimeSync> sync_runtime_;
  std::unique_ptr<SignalingSettingsHost> settings_host_;
  std::unique_ptr<MainWindowSync> main_window_sync_;
  std::unique_ptr<GuiRuntimeControllers> controllers_source_;
  std::unique_ptr<ControllerList> controller_list_;
  std::unique_ptr<DisplayList> displays_;
  std::unique_ptr<FileBrowserSource> browser_source_;
  std::unique_ptr<UiState> ui_state_;
  // After the UI state: it holds the windows' callbacks' target and is
  // released before the state (and the loop its chooser posts to).
  std::unique_ptr<MainWindowControl> main_controller_;
  // Keeps references into the UI state: released before it.
  std::unique_ptr<ApplicationNotices> notices_;
  // The same, for the windows' frame actions and close requests.
  std::unique_ptr<WindowActions> window_actions_;
  std::chrono::milliseconds tick_interval_{0};
  std::thread::id main_thread_;
  uint32_t sdl_subsystems_ = 0;  // what InitializeSDL started, for the quit
  static constexpr uint32_t kSdlPumpEveryTicks = 4;
  uint32_t sdl_pump_ticks_ = 0;
  CredentialMigration credential_migration_;
};

}  // namespace brennvale
