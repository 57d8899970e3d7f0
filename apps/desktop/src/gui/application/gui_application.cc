#include "gui/application/gui_application.h"

#include <SDL3/SDL.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <atomic>
#include <thread>
#include <utility>

#include "about/about_data.h"
#include "announcements/announcement_store.h"
#include "gui/application/application_notices.h"
#include "gui/application/main_window_control.h"
#include "gui/application/system_tray.h"
#include "gui/application/ui_state.h"
#include "gui/application/window_actions.h"
#include "gui/application/window_placement.h"
#include "gui/main_loop/headless_main_loop.h"
#include "gui/main_window/application_main_window_sync.h"
#include "gui/main_window/connect_actions.h"
#include "gui/main_window/main_window_about.h"
#include "gui/stream/view/application_stream_views.h"
#include "gui/stream/view/stream_view_x11.h"
#include "gui/ui_runtime/component_backend.h"
#include "gui/video/stream_view.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"
#include "platform/linux/input/x11_input_activity.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/sdl_audio_devices.h"
#include "platform/linux/window/x11_expose_watch.h"
#include "platform/linux/window/x11_native_stream_cursor.h"
#include "remote_files/file_browser_source.h"
#include "runtime_wiring/config_settings_source.h"
#include "runtime_wiring/file_transfer_backend.h"
#include "runtime_wiring/runtime_wiring.h"
#include "shell/private_file_store.h"
#include "shell/standard_directories.h"
#include "updates/update_controller.h"
#include "version_checker/version_checker.h"

#ifndef BV_PRODUCT_VERSION
#define BV_PRODUCT_VERSION "0.0.0"
#endif

namespace brennvale {

namespace {

// The settings manager reads the configuration the application opens in
// Run; it is first asked once the server peer is created there.
// The application whose display loss ends the process (one per process).
std::atomic<GuiApplication*> g_display_owner{nullptr};

// The UI toolkit aborts the process when its server goes away while it
// waits for a reply, which no probe beforehand can foresee. An abort on a
// display that is gone ends the program as the loss does; any other abort
// goes on as it would have.
void OnAbort(int) {
  if (ProgramDisplayGone()) return;
  signal(SIGABRT, SIG_DFL);
}

RuntimeServices ProductionServices(const GuiApplication* application) {
  RuntimeWiringOptions options;
  options.cache_directory = GetCacheDirectory(kApplicationName);
  options.settings_config =
      runtime_wiring::MakeConfigSettingsSource([application]() -> const ConfigCenter* { return application->Config(); });
  return MakeRuntimeServices(options);
}

// The configuration, cache and log folders hold identities, keys and
// addresses: each is made the user's alone, also when an older version or
// the umask left it readable to others. Returns what could not be made so.
std::vector<std::string> TightenPrivateFolders() {
  std::vector<std::string> problems;
  for (const std::filesystem::path& folder : {GetConfigDirectory(kApplicationName), GetCacheDirectory(kApplicationName),
                                              GetLogDirectory(kApplicationName)}) {
    try {
      for (const std::filesystem::path& left : PrivateFileStore::TightenTree(folder)) problems.push_back(left.string());
    } catch (const std::exception& e) {
      problems.push_back(folder.string() + ": " + e.what());
    }
  }
  return problems;
}

// The name a file browser window gives its peer: the host's name on this
// side's own session to it, else the name of the controller by that id.
std::string FileBrowserLabel(const GuiRuntime& runtime, const std::string& remote_id) {
  if (const std::shared_ptr<gui_detail::RemoteSession> session = runtime.FindRemoteSession(remote_id)) {
    std::lock_guard lock(session->host_info_lock);
    return session->host_name;
  }
  std::string label;
  for (const auto& [id, name] : runtime.ActiveControllerNames())
    if (id == remote_id) label = name;
  return label;
}

}  // namespace

GuiApplication::GuiApplication(std::unique_ptr<ConfigCenter> config, std::string application_name,
                               ConfigCenter::Services child_services, std::unique_ptr<MainLoop> loop,
                               std::optional<RuntimeServices> services)
    : GuiRuntime(services ? std::move(*services) : ProductionServices(this)),
      loop_(std::move(loop)),
      child_services_(std::move(child_services)),
      handlers_(std::make_unique<UiHandlers>()) {
  application_name_ = std::move(application_name);
  if (config) config_ = std::move(config);
  if (!loop_) loop_ = std::make_unique<HeadlessMainLoop>();
  // A signal ends the run like the tray's exit item: drain, then stop.
  loop_->HandleTerminationSignals([this](int signo) {
    BV_LOG_INFO("Received signal {}; quitting", signo);
    RequestQuit();
  });
}

AnnouncementStore& GuiApplication::Announcements() {
  if (!announcements_) {
    announcements_ = std::make_unique<AnnouncementStore>();
    // The server peer's announcement messages go to it from now on.
    SetAnnouncementReceiver(announcements_.get());
  }
  return *announcements_;
}

GuiApplication::~GuiApplication() {
  // The peers outlive the members: their announcement messages stop first.
  SetAnnouncementReceiver(nullptr);
  GuiApplication* self = this;
  if (g_display_owner.compare_exchange_strong(self, nullptr)) {
    SetForeignX11LossHandler(nullptr);
    signal(SIGABRT, SIG_DFL);
    StopWatchingProgramDisplay();
  }
  window_actions_.reset();
  main_controller_.reset();
  ui_state_.reset();
  loop_.reset();
}

void GuiApplication::LoadHistoryWorkspace() {
  if (main_controller_) main_controller_->LoadHistoryWorkspace();
}

void GuiApplication::SyncSettingsUi(int window) {
  if (main_controller_) main_controller_->SyncSettingsUi(window);
}

void GuiApplication::BindMainWindowCallbacks(int window) {
  if (!main_controller_) return;
  main_controller_->BindMainWindowCallbacks(window);
  // The gallery's full-screen button and its retry after a failed
  // transition are the shell's own: the controller does not call back.
  ui::MainWindow& bound = window == 1 ? *ui_state_->hub_window : *ui_state_->main_window;
  bound.on_toggle_larvion_fullscreen([this] { ToggleLarvionFullscreen(); });
  bound.on_retry_larvion_transition([this] { RetryLarvionTransition(); });
}

std::unique_ptr<MainWindowControl> GuiApplication::CreateMainWindowController(UiState& ui) {
  return MakeMainWindowController(*this, ui, *loop_);
}

MainWindowController* GuiApplication::main_window_controller() const {
  return AsMainWindowController(main_controller_.get());
}

void GuiApplication::SyncDeviceList() {
  if (main_controller_) main_controller_->SyncDeviceList();
}

std::string GuiApplication::RendererInfoText() const {
  const std::string output = stream_platform_ ? stream_platform_->VideoOutputName() : std::string();
  return output.empty() ? "X11" : "X11 · " + output;
}

std::unique_ptr<MacSystemTray> GuiApplication::UiHandlers::InitializeSystemTray(GuiApplication& app) {
  return app.InitializeSystemTray();
}

std::unique_ptr<MacSystemTray> GuiApplication::InitializeSystemTray() {
  if (!ui_state_ || !(sdl_subsystems_ & SDL_INIT_VIDEO)) return nullptr;
  TrayActions actions;
  actions.show = [this] { ShowMainWindow(); };
  actions.hide = [this] {
    if (ui_state_ && window_actions_) window_actions_->HideMainWindow();
  };
  actions.open_settings = [this] {
    if (!ui_state_) return;
    ShowMainWindow();
    ui_state_->main_window->set_settings_open(true);
    BV_LOG_INFO("Settings page opened: {}", ui_state_->main_window->get_settings_open());
  };
  actions.exit = [this] { RequestQuit(); };
  actions.has_window = [this] {
    if (!ui_state_) return false;
    for (const auto& window : {ui_state_->main_window, ui_state_->hub_window}) {
      const ui::WindowHandle handle = window->window();
      if (handle.is_visible() || handle.is_minimized()) return true;
    }
    return false;
  };
  const int32_t language = config_ ? config_->GetLanguage() : kFollowSystemLanguage;
  std::unique_ptr<MacSystemTray> tray = CreateSystemTray(std::move(actions), "Tolvaren", language);
  // The tray started GTK, which sets Xlib's handlers for the whole process.
  if (ReclaimX11ErrorHandlers()) BV_LOG_INFO("GTK's X11 error handlers replaced by the program's");
  return tray;
}

void GuiApplication::OnWindowCloseRequested(int window) {
  if (window_actions_) window_actions_->OnWindowCloseRequested(window);
}

void GuiApplication::SetStreamViewPlatform(std::unique_ptr<app::StreamViewPlatform> platform) {
  stream_platform_ = std::move(platform);
}

void GuiApplication::SetUiHandlers(std::unique_ptr<UiHandlers> handlers) {
  handlers_ = handlers ? std::move(handlers) : std::make_unique<UiHandlers>();
}

const char* GuiApplication::SlintBackendName(int32_t index) {
  static constexpr const char* kNames[] = {"auto", "winit-skia", "winit-software"};
  if (index <= 0 || index > 2) index = 1;
  return kNames[index];
}

int GuiApplication::Run(bool autostart) {
  auto endpoint = std::make_unique<ActivationEndpoint>(application_name_);
  std::string listen_error;
  endpoint->Listen(listen_error);
  const std::vector<std::string> loose = TightenPrivateFolders();
  log_directory_ = GetLogDirectory(kApplicationName);
  InitLogger(log_directory_.string(), "brennvale");
  for (const std::string& path : loose) BV_LOG_WARN("Cannot make private to this user: {}", path);
  if (!listen_error.empty()) BV_LOG_WARN("{}", listen_error);
  cache_directory_ = GetCacheDirectory(kApplicationName);
  // Without a folder the announcements' read state would not outlive the run.
  Announcements().SetDirectory(cache_directory_ / "announcement_reads");
  if (!config_) config_ = std::make_unique<ConfigCenter>(cache_directory_ / "config.ini", child_services_);
  InitializeTrustedDevices(GetConfigDirectory(kApplicationName) / "trusted-devices");
  // Runs on a thread of its own; the permissions panel collects it.
  permissions().StartMacPermissionMigration(false);
  BV_LOG_INFO("Brennvale version: {} (Slint UI)", BV_PRODUCT_VERSION);
  signal_host_ = config_->GetSignalServerHost().substr(0, 255);
  const int32_t port = config_->GetSignalServerPort();
  signal_port_ = (port >= 1 && port <= 65535) ? std::to_string(port) : std::string();
  // Before SDL opens its connection; the UI toolkit's is open by now,
  // under the handlers the GUI process installed first.
  main_thread_ = std::this_thread::get_id();
  g_display_owner.store(this);
  SetForeignX11LossHandler(&GuiApplication::OnForeignDisplayLoss);
  WatchProgramDisplay();
  signal(SIGABRT, &OnAbort);
  if (!InitializeSettings() || !InitializeSDL()) return -1;
  if (ReclaimX11IoErrorHandler()) BV_LOG_INFO("SDL's X11 I/O error handler replaced by the program's");

  // The server peer hosts incoming sessions; a failure here is retried by
  // every tick.
  if (CreateConnectionPeer() != 0) BV_LOG_WARN("Server peer not created yet; retrying on the next tick");
  version_checker_ = CreateVersionChecker(BV_PRODUCT_VERSION);
  update_controller_ = std::make_unique<updater::Controller>(cache_directory_);
  BV_LOG_INFO("Starting the user interface (autostart={})", autostart);
  // The server peer and SDL are up by now: they go in the shutdown's order.
  if (!InitializeUi()) {
    Shutdown();
    return -1;
  }
  SetConfigDirectory(GetConfigDirectory(kApplicationName));
  InitializeLan();

  ui_state_->activation_endpoint = std::move(endpoint);
  if (ui_state_->activation_endpoint && ui_state_->activation_endpoint->Listening())
    ui_state_->activation_look = std::make_unique<TickLookSocket>(ui_state_->activation_endpoint->Fd());
  handlers_->PlaceMainWindow(*this, true, 0);
  SetUpMainWindowVisibility(autostart);
  UpdateTickTimer();
  BV_LOG_INFO("Entering the main loop (pid {})", static_cast<long>(::getpid()));
  loop_->Run();
  Shutdown();
  return 0;
}

std::unique_ptr<VersionChecker> GuiApplication::CreateVersionChecker(const std::string& version) {
  return std::make_unique<VersionChecker>(version, [] { return CheckUpdate(); });
}

std::string GuiApplication::StartBitrateNotice(const std::vector<InvalidStartBitrateReport>& reports) {
  std::string text;
  for (const InvalidStartBitrateReport& r : reports) {
    if (!text.empty()) text += '\n';
    text += r.key + " = " + (r.value.empty() ? std::string() : r.value + " \u2192 ") + std::to_string(r.default_bps) + " bps";
  }
  return text;
}

bool GuiApplication::InitializeSettings() {
  if (!LoadSettings()) {
    BV_LOG_ERROR("Could not upgrade the recent connection history");
    return false;
  }
  ReloadRecentConnections();
  UpdatePrivacyScreenText();
  return true;
}

bool GuiApplication::InitializeSDL() {
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    BV_LOG_ERROR("SDL initialization failed: {}", SDL_GetError());
    return false;
  }
  sdl_subsystems_ |= SDL_INIT_VIDEO;
  // The host's sound is captured from the default sink's monitor, which
  // SDL lists only when asked to.
  PrepareAudioLayer();
  // A remote desktop is still worth controlling on a machine without sound.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO))
    sdl_subsystems_ |= SDL_INIT_AUDIO;
  else
    BV_LOG_WARN("SDL audio unavailable: {}", SDL_GetError());
  if (const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetPrimaryDisplay()))
    BV_LOG_INFO("Display mode {}x{}", mode->w, mode->h);
  return true;
}

std::unique_ptr<GuiApplication::UiState> GuiApplication::CreateUiState() {
  return std::make_unique<UiState>(loop_.get());
}

bool GuiApplication::InitializeUi() {
  // The backend is chosen before the UI host starts (no thread runs yet
  // then); here it is only reported.
  const char* backend = std::getenv("SLINT_BACKEND");
  const char* chosen = std::getenv(kChosenSlintBackendVariable);
  const char* unselected = std::getenv(kSlintBackendErrorVariable);
  if (unselected && *unselected)
    BV_LOG_WARN("Unable to select Slint backend: {}", unselected);
  else if (backend && *backend && chosen && std::string_view(chosen) == backend)
    BV_LOG_INFO("Using Slint backend: {}", backend);
  else if (backend && *backend)
    BV_LOG_INFO("Using requested Slint backend: {}", backend);
  else
    BV_LOG_INFO("Using Slint backend: {}", "the toolkit's default");

  if (!expose_watch_ && std::getenv("DISPLAY")) {
    // Before the first window is shown, so that none is missed.
    expose_watch_ = X11ExposeWatch::Open();
    if (!expose_watch_) BV_LOG_WARN("The windows' exposed areas cannot be watched: a window shown again may stay black");
  }

  std::unique_ptr<UiState> fresh;
  try {
    fresh = CreateUiState();
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Cannot create the main windows: {}", e.what());
    return false;
  }
  // The old state goes only once the new one is in place.
  window_actions_.reset();
  main_controller_.reset();
  std::unique_ptr<UiState> old = std::exchange(ui_state_, std::move(fresh));
  if (old && stream_host_) stream_host_->StopPresentation(old->frame_scheduler);
  old.reset();
  UiState& ui = *ui_state_;
  if (!stream_platform_) {
    const char* display = std::getenv("DISPLAY");
    auto cursors = std::make_unique<X11NativeStreamCursors>(display ? display : "");
    if (!cursors->Open()) {
      BV_LOG_WARN("No native pointer over the stream picture: the X server cannot be reached or lacks XFixes 2 or "
                  "XInput 2; the stream window draws the host's cursor itself");
      cursors.reset();
    }
    auto x11 = std::make_unique<app::X11StreamViewPlatform>(display ? display : "", nullptr, std::move(cursors));
    if (!x11->Open()) BV_LOG_WARN("Stream windows cannot reach the X server; keyboard focus checks answer no");
    stream_platform_ = std::move(x11);
  }
  if (!input_activity_) {
    const char* display = std::getenv("DISPLAY");
    // Input after a calm pumps the toolkit's events at once.
    auto activity = std::make_unique<X11InputActivity>(display ? display : "", [this] {
      loop_->Post([this] { UpdateTickTimer(); });
    });
    if (activity->Start()) {
      input_activity_ = std::move(activity);
    } else {
      BV_LOG_WARN("The display's input cannot be watched (no XInput 2): a stream window pumps its events often "
                  "also while nobody uses it");
    }
  }
  if (!stream_host_) {
    stream_host_ = std::make_unique<ApplicationStreamViews>(
        *this, *loop_, [this]() -> app::StreamViews* { return ui_state_ ? &ui_state_->stream_views : nullptr; },
        [this] { return ui_state_ ? ui_state_->applied_language : -1; });
    stream_host_->SetMainWindowsSwapSync([this](bool swap) {
      if (!ui_state_) return;
      for (const auto& window : {ui_state_->main_window, ui_state_->hub_window}) window->invoke_sync_swap_macos_ctrl_cmd(swap);
    });
    // Asked on every tick of a stream window: the release is read in place.
    stream_host_->SetRemoteUpdateCheck([this](const std::string& version) {
      if (!version_checker_) return RemoteUpdateRecommended(version, std::nullopt);
      return RemoteUpdateRecommended(version, version_checker_->latest());
    });
    // After a cancelled or closed prompt the ID field is empty and has the keyboard.
    stream_host_->SetConnectFormReset([this] {
      if (ui_state_ && ui_state_->main_window) ui_state_->main_window->invoke_clear_remote_id_input();
    });
    // A session ended from its window forgets what waits for its device.
    stream_host_->SetStreamWindowCloseRoutine([this](const std::string& id) { OnStreamWindowClosed(id); });
    stream_host_->SetSessionAudioSync([this] { SyncSessionAudio(); });
    // A stream window taking the keyboard ends the gallery's control of its member.
    stream_host_->SetGalleryFocus([this] { return ui_state_ ? ui_state_->hub_focus_key : std::string(); },
                                  [this] {
                                    if (main_controller_) main_controller_->ReleaseHubCapture();
                                  });
  }
  stream_host_->SetFileManagerOpener([this](const std::string& id, bool expand) { OpenFileManager(id, expand); });
  stream_host_->SetFilesToPointSender([this](const std::string& id, std::vector<std::string> paths, int32_t x,
                                             int32_t y, std::function<void()> failure) {
    auto* backend = dynamic_cast<FileTransferBackend*>(FileTransfers());
    if (!backend || !backend->manager() || !backend->manager()->CanTransferWith(id)) return false;
    return backend->manager()->DropFilesAtPoint(id, std::move(paths), x, y, std::move(failure));
  });
  PublishStreamTiming(stream_host_->StreamTimingCallback());
  // New stream windows open on the display under the main window's
  // centre; the first display when none is under it.
  stream_host_->SetMainDisplayBounds([this]() -> std::optional<UsableBounds> {
    if (!displays_) displays_ = MakeSdlDisplayList();
    const std::vector<DisplayArea> areas = displays_->UsableAreas();
    if (areas.empty()) return std::nullopt;
    const DisplayArea* chosen = &areas.front();
    if (ui_state_ && ui_state_->main_window) {
      const ui::WindowGeometry g = ui_state_->main_window->window().geometry();
      const float cx = g.x + g.width / 2, cy = g.y + g.height / 2;
      for (const DisplayArea& a : areas) {
        if (cx >= float(a.x) && cx < float(a.x + a.width) && cy >= float(a.y) && cy < float(a.y + a.height)) {
          chosen = &a;
          break;
        }
      }
    }
    return UsableBounds{float(chosen->x), float(chosen->y), float(chosen->width), float(chosen->height)};
  });
  if (!connect_runtime_) connect_runtime_ = std::make_unique<GuiRuntimeConnect>(*this, nullptr);
  connect_actions_ = std::make_unique<ConnectActions>(*connect_runtime_, *stream_host_);
  connect_actions_->SetDeviceListSync([this] { handlers_->SyncDeviceList(*this); });

  // Start bitrates the configuration refused are named on the notice strip.
  if (config_) ui.main_window->set_startup_notice_text(StartBitrateNotice(config_->TakeInvalidStartBitrateReports()));
  // The certificate note names the host the version check asks.
  const std::string update_host = DefaultVersionHost().host;
  for (const auto& window : {ui.main_window, ui.hub_window}) {
    window->set_ip_direct_enabled(config_ && config_->IsIpDirectEnabled());
    window->set_update_server_host(update_host);
  }
  ui.main_window->set_ip_connection_mode(config_ && config_->GetEffectiveConnectionMode() == 1);
  ui.main_window->set_release_notes_requested(false);
  // The renderer in use, kept current by the device list.
  ui.main_window->set_renderer_info_text(RendererInfoText());
  main_controller_ = CreateMainWindowController(ui);
  main_controller_->RequestNewReleaseNotes();
  notices_ = std::make_unique<ApplicationNotices>(*this);
  window_actions_ = std::make_unique<WindowActions>(ui);
  window_actions_->gallery_closed = [this] { CloseHub(); };

  ui.main_window->set_release_note_blocks(ui.release_notes_model);
  ui.main_window->set_recent_connections(ui.recent_connections_model);
  handlers_->LoadHistoryWorkspace(*this);
  ui.hub_window->set_gallery_tiles(ui.gallery_tiles_model);
  ui.hub_window->set_gallery_action_devices(ui.gallery_actions_model);
  ui.hub_window->set_gallery_network_devices(ui.network_devices_model);
  ui.hub_window->set_larvion_mode(true);
  ui.hub_window->set_release_note_blocks(ui.release_notes_model);
  // The about page's licences, source revision and links, from the
  // document the build embeds.
  for (ui::MainWindow* window : {ui.main_window.get(), ui.hub_window.get()}) {
    MainWindowAbout about(*window);
    LoadAboutComponents(about);
  }
  LoadWindowGeometry();
  handlers_->SyncSettingsUi(*this, 0);
  handlers_->SyncSettingsUi(*this, 1);
  ui.main_window->set_controllers(ui.controllers_model);
  // The gallery draws its frame as the main window does.
  ui.hub_window->set_custom_window_frame(ui.main_window->get_custom_window_frame());
  if (!controllers_source_) controllers_source_ = std::make_unique<GuiRuntimeControllers>(*this);
  controller_list_ = std::make_unique<ControllerList>(*controllers_source_, *ui.main_window, ui.controllers_model);
  controller_list_->BindCallbacks();
  handlers_->BindMainWindowCallbacks(*this, 0);
  handlers_->BindMainWindowCallbacks(*this, 1);
  window_actions_->Bind(*ui.main_window, 0);
  window_actions_->Bind(*ui.hub_window, 1);
  connect_actions_->Bind(*ui.main_window, ConnectActions::kMainWindow);
  connect_actions_->Bind(*ui.hub_window, ConnectActions::kLarvionWindow);
  main_window_sync_.reset();
  settings_host_.reset();
  if (config_) {
    if (!sync_runtime_) sync_runtime_ = std::make_unique<GuiRuntimeSync>(*this);
    settings_host_ = std::make_unique<SignalingSettingsHost>(
        *this, *ui.main_window, *ui.hub_window, [this](bool hub) { handlers_->SyncSettingsUi(*this, hub ? 1 : 0); });
    main_window_sync_ = std::make_unique<MainWindowSync>(*ui.main_window, *ui.hub_window, *config_, Announcements(),
                                                         *sync_runtime_, *settings_host_);
    main_window_sync_->BindCallbacks();
  }
  ui.status_item = handlers_->InitializeSystemTray(*this);
  ApplyUiLanguage();
  handlers_->SyncDeviceList(*this);
  return true;
}

void GuiApplication::SetUpMainWindowVisibility(bool autostart) {
  UiState& ui = *ui_state_;
  if (autostart && ui.status_item) {
    if (ui.status_item->HideToStatusItem()) {
      BV_LOG_INFO("Started hidden in the status item");
      return;
    }
    if (ui.hide_retry_window_ns > 0) {
      const auto now = std::chrono::steady_clock::now();
      ui.hide_retry_pending = true;
      ui.hide_retry_deadline = now + std::chrono::nanoseconds(ui.hide_retry_window_ns);
      ui.hide_retry_next = now + std::chrono::nanoseconds(ui.hide_retry_interval_ns);
      BV_LOG_INFO("Status item not ready; retrying the hide");
      return;
    }
  }
  ShowMainWindow();
  // The first file to send then opens without the chooser's start-up wait.
  if (main_controller_) main_controller_->PrewarmOpenPanel();
}

void GuiApplication::OpenFileManager(const std::string& remote_id, bool expand_tasks) {
  if (!ui_state_) return;
  if (!browser_source_) {
    auto* backend = dynamic_cast<FileTransferBackend*>(FileTransfers());
    if (!backend || !backend->manager()) {
      BV_LOG_WARN("No file transfer service; the file browser of {} cannot open", remote_id);
      return;
    }
    browser_source_ = std::make_unique<ManagerBrowserSource>(*backend->manager());
  }
  const int32_t language = config_ ? config_->GetLanguage() : kFollowSystemLanguage;
  if (auto* backend = dynamic_cast<FileTransferBackend*>(FileTransfers()); backend && backend->manager()) {
    FileTransferManager& manager = *backend->manager();
    // Registering the peer lets its browser requests in: without it a host's
    // answer to "Send to local" is refused and the download never starts.
    if (!manager.OpenBrowserFor(remote_id)) {
      BV_LOG_INFO("No file transfer with {}", remote_id);
      return;
    }
    // A host without the browser takes single files sent to it.
    if (!manager.SupportsFileBrowser(remote_id) && main_controller_) {
      // A file picked while the peer reconnected is not sent over the new connection.
      const uint64_t token = manager.ConnectionToken(remote_id);
      const std::string title = LocalizeText("select_file", ResolveLanguage(language));
      main_controller_->OpenFileDialog(title, [this, remote_id, token](const std::string& path) {
        auto* backend = dynamic_cast<FileTransferBackend*>(FileTransfers());
        if (path.empty() || !backend || !backend->manager()) return;
        FileTransferManager& files = *backend->manager();
        if (!files.CanTransferWith(remote_id) || files.ConnectionToken(remote_id) != token ||
            !files.QueueFiles(path, remote_id))
          BV_LOG_WARN("{} could not be sent to {}", path, remote_id);
      });
      return;
    }
  }
  // A session of our own to the peer makes this side the controller.
  FileBrowserOpening opening;
  opening.expand_tasks = expand_tasks;
  opening.is_controller = FindRemoteSession(remote_id) != nullptr;
  opening.device_label = FileBrowserLabel(*this, remote_id);
  // A new window shows centred on its screen.
  opening.screen_areas = [this] {
    if (!displays_) displays_ = MakeSdlDisplayList();
    std::vector<ui::WindowGeometry> areas;
    for (const DisplayArea& a : displays_->UsableAreas())
      areas.push_back({float(a.x), float(a.y), float(a.width), float(a.height)});
    return areas;
  };
  if (!OpenFileBrowser(ui_state_->file_browser_windows, *browser_source_, remote_id, language, opening)) {
    BV_LOG_INFO("{} offers no file browser", remote_id);
    return;
  }
  // The browser now lists the peer's transfers: the notice stops at once.
  if (notices_) {
    notices_->windows().RefreshTransfers();
    notices_->windows().SyncFileTransferNotifications();
  }
}

NoticeWindows* GuiApplication::notices() const { return notices_ ? &notices_->windows() : nullptr; }

void GuiApplication::SetImmersiveFullScreen(bool on) {
  if (!ui_state_) return;
  const ui::WindowHandle gallery = ui_state_->hub_window->window();
  if (gallery.is_fullscreen() != on) gallery.set_fullscreen(on);
}

void GuiApplication::ReleaseStreamFocus() {
  if (stream_host_) stream_host_->ReleaseKeyboardFocus();
}

void GuiApplication::ShowMainWindow() {
  if (!ui_state_) return;
  ui_state_->hide_retry_pending = false;
  ui_state_->main_window_setup_attempts = 30;
  ui_state_->main_window->show();
  if (window_actions_) window_actions_->BringMainWindowToFront();
  if (ui_state_->status_item) ui_state_->status_item->UpdateActivationPolicy();
  BV_LOG_INFO("Main window shown");
}

bool GuiApplication::MainWindowVisible() const {
  return ui_state_ && ui_state_->main_window->window().is_visible();
}

std::chrono::milliseconds GuiApplication::TickInterval() const {
  if (QuitRequested()) return kFastTick;
  if (ui_state_) {
    if (!WindowsHidden()) return kFastTick;
    if (!ui_state_->stream_views.empty() || !ui_state_->file_browser_windows.empty() ||
        !ui_state_->transfer_notices.empty())
      return kFastTick;
  }
  if (ErrorPending() || SessionCleanupPending() || HasActiveSessions()) return kFastTick;
  return kIdleTick;
}

bool GuiApplication::UiEventsFast() {
  if (!ui_state_ || ui_state_->stream_views.empty()) return false;
  if (!input_activity_) return true;
  uint64_t pictures = 0;
  for (auto& [id, view] : ui_state_->stream_views) {
    gui_detail::RemoteSession& session = view.session();
    std::lock_guard lock(session.video_mutex);
    // The video window's renderer draws its pictures on a thread of its
    // own: they ask nothing of the toolkit's events.
    if (!session.latest_frame_in_renderer) pictures += session.frames_received;
  }
  const auto now = std::chrono::steady_clock::now();
  // Only a rise is a new picture: the sum falls when a renderer takes over
  // or a window closes.
  if (pictures > pictures_seen_) pictures_at_ = now;
  pictures_seen_ = pictures;
  return now - pictures_at_ < kUiEventsCalmAfter || now - input_activity_->last_input() < kUiEventsCalmAfter;
}

void GuiApplication::UpdateTickTimer() {
  if (!ui_state_) return;
  // Remote input is forwarded from the toolkit's events of a stream window.
  loop_->SetFastUiEvents(UiEventsFast());
  UiTimer& timer = ui_state_->tick_timer;
  const auto interval = TickInterval();
  if (timer.id != 0 && interval == tick_interval_) return;
  tick_interval_ = interval;
  if (timer.id == 0)
    timer.id = loop_->StartTimer(interval, [this] { Tick(); });
  else
    loop_->RestartTimer(timer.id, interval);
}

void GuiApplication::Tick() {
  // The display's probe and the steps that read their own X connection's
  // events learn from one look whether anything came.
  const X11TickLook x11_look;
  if (ProgramDisplayGone()) return;
  if (QuitRequested()) {
    BeginShutdown();
    HandleScreenLock();
    if (ShutdownDrained()) {
      BV_LOG_INFO("Sessions and peers drained; leaving the main loop");
      loop_->Quit();
      return;
    }
  } else {
    StartSavedPasswordMigration();
    CollectSavedPasswordMigration();
    // A reload of the recent connections starts the device list afresh.
    const bool reload_pending = RecentReloadNeeded();
    const bool hidden = WindowsHidden();
    TickSessions(hidden);
    if (reload_pending && !RecentReloadNeeded() && ui_state_) {
      ui_state_->device_list_signature.clear();
      ui_state_->device_list_cache.clear();
    }
    // A controller's "on, locked" turned local unlocking off: the settings
    // pages show it, so that their save keeps it off.
    if (ui_state_ && config_ && TakePrivacySettingsChanged()) {
      const bool allowed = config_->IsPrivacyLocalUnlockAllowed();
      for (const auto& window : {ui_state_->main_window, ui_state_->hub_window})
        window->set_privacy_local_unlock_allowed(allowed);
    }
    ShowMuteFailureNotice();
    // The gallery holds a member's keys only while its window has the
    // keyboard: once another window or application took it, the member is
    // let go (its held keys go up) and no heartbeat keeps them down.
    if (ui_state_ && !ui_state_->hub_focus_key.empty() && main_controller_) {
      const NativeView gallery = window_actions_ ? window_actions_->GalleryWindow() : 0;
      if (!stream_platform_ || !stream_platform_->ActiveKeyWindow(gallery)) {
        BV_LOG_INFO("The gallery window lost the keyboard; releasing {}", ui_state_->hub_focus_key);
        main_controller_->ReleaseHubCapture();
      }
    }
    // The stream window's keyboard tick sends no heartbeat while the gallery
    // has control; without one the host lets its held keys go.
    if (ui_state_ && !ui_state_->hub_focus_key.empty()) devices().SendKeyboardHeartbeat();
    TickLan();
    PollSdlEvents(hidden);
    if (main_controller_) {
      main_controller_->SyncUpdateState();
      main_controller_->HandlePasswordChangeResult();
      main_controller_->HandleCredentialRecovery();
    }
    ApplyUiLanguage();
    if (connect_actions_) {
      TakeHubPasswordQuestion();
      connect_actions_->SyncCredentialError();
      connect_actions_->SyncLanDial();
      connect_actions_->SyncLanPromptLockout();
    }
    if (main_window_sync_) main_window_sync_->Tick(std::chrono::steady_clock::now());
    ReapClosedSessionWindows();
    handlers_->SyncDeviceList(*this);
    SyncGallery();
    if (main_controller_) {
      main_controller_->SyncPermissionStatus();
      main_controller_->SyncReleaseNotes();
    }
    if (controller_list_) controller_list_->Sync();
    if (main_controller_) main_controller_->SyncTrustStatus();
    PollDiagnosticsExport();
    if (notices_) notices_->windows().Sync();
    if (window_actions_) window_actions_->Tick();
  }
  // The windows' geometry follows them, or a pending restore is applied
  // again until the window system has it.
  if (ui_state_) {
    SyncWindowGeometry(0);
    SyncWindowGeometry(1);
    SaveWindowGeometry();
  }
  if (expose_watch_) {
    for (const X11ExposeWatch::Exposed& e : expose_watch_->Take()) {
      ui::CurrentBackendFactory().RedrawExposedArea(
          e.window_width, e.window_height, {float(e.x), float(e.y), float(e.width), float(e.height)});
    }
  }
  // Closing sessions lose their views here too, also while draining.
  if (ui_state_ && stream_host_) stream_host_->Sync(*stream_platform_, ui_state_->frame_scheduler);
  if (ui_state_)
    TickFileBrowsers(ui_state_->file_browser_windows,
                     [this](const std::string& peer) { return FileBrowserLabel(*this, peer); });
  // A program on its way out shows no window: an activation or the tray
  // wait's deadline during the drain is let go.
  if (!QuitRequested()) {
    HandleActivation();
    RetryStartupHide();
  }
  if (ui_state_ && ui_state_->status_item && !QuitRequested()) ui_state_->status_item->UpdateActivationPolicy();
  UpdateTickTimer();
}

bool GuiApplication::WindowsHidden() const {
  if (!ui_state_) return false;
  for (const auto& window : {ui_state_->main_window, ui_state_->hub_window}) {
    const ui::WindowHandle handle = window->window();
    if (handle.is_visible() && !handle.is_minimized()) return false;
  }
  return true;
}

void GuiApplication::ShowMuteFailureNotice() {
  // Taken only with a window to show it in: the notice waits for one.
  if (!ui_state_ || !devices().TakeMuteFailureNotice()) return;
  const int32_t language = ResolveLanguage(config_ ? config_->GetLanguage() : kFollowSystemLanguage);
  ui_state_->main_window->set_notice_text(LocalizeText("mute_local_audio_failed", language));
}

void GuiApplication::ReapClosedSessionWindows() {
  for (const std::shared_ptr<gui_detail::RemoteSession>& session : RemoteSessions()) {
    if (!session->close_windows.exchange(false)) continue;
    if (ui_state_ && session->rejected_as_untrusted.load()) {
      const std::string label =
          session->lan_endpoint
              ? StreamTargetLabel(session->remote_id, session->lan_endpoint->address, session->lan_endpoint->port)
              : StreamTargetLabel(session->remote_id, "", 0);
      (session->larvion_mode.load() ? ui_state_->hub_window : ui_state_->main_window)->set_stream_notice_text(label);
    }
    if (stream_host_) {
      stream_host_->OnStreamWindowClosed(session->remote_id);
    } else {
      CloseRemoteSession(session);
    }
  }
}

void GuiApplication::HandleActivation() {
  if (!ui_state_) return;
  bool activated = false;
  ActivationEndpoint* endpoint = ui_state_->activation_endpoint.get();
  if (endpoint && (!ui_state_->activation_look || ui_state_->activation_look->MayRead())) {
    activated = endpoint->Poll();
    if (endpoint->LastDroppedCount() > 0)
      BV_LOG_WARN("Ignored {} invalid activation datagram(s)", endpoint->LastDroppedCount());
  }
  // No desktop here reports a dock's reopen (1): every reopen shows the
  // main window, as an activation does.
  const int32_t reopen = ui_state_->status_item ? ui_state_->status_item->TakeReopenRequest() : 0;
  if (!activated && reopen == 0) return;
  BV_LOG_INFO("Activation received; showing the main window");
  ShowMainWindow();
}

void GuiApplication::PollSdlEvents(bool windows_hidden) {
  // Without InitializeSDL's subsystems there is no queue of ours to drain.
  if (sdl_subsystems_ == 0) return;
  // No window of ours is SDL's: its pump reads SDL's own X connection, runs
  // the tray's GTK loop and hands on the sound devices' news, about seven
  // system calls with nothing to find, so it runs on every fourth tick.
  // With every window hidden the status item's menu is how a person comes
  // back, and each of its calls waits for this pump: then it runs on every
  // (idle, 100 ms) tick. What was pushed since is taken on every tick.
  if (windows_hidden || sdl_pump_ticks_++ % kSdlPumpEveryTicks == 0) SDL_PumpEvents();
  SDL_Event event;
  while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENT_FIRST, SDL_EVENT_LAST) > 0) {
    switch (event.type) {
      case SDL_EVENT_QUIT:
        // The quit path starts with the next tick.
        RequestQuit();
        break;
      case SDL_EVENT_AUDIO_DEVICE_REMOVED:
        HandleMicrophoneDeviceRemoved(event.adevice.which);
        break;
      default:
        // Clipboard updates too: the clipboard backend watches the X
        // selection itself and tells our own writes from other owners'.
        break;
    }
  }
}

void GuiApplication::RetryStartupHide() {
  if (!ui_state_ || !ui_state_->hide_retry_pending) return;
  UiState& ui = *ui_state_;
  const auto now = std::chrono::steady_clock::now();
  if (now < ui.hide_retry_next) return;
  if (ui.status_item && ui.status_item->HideToStatusItem()) {
    ui.hide_retry_pending = false;
    BV_LOG_INFO("Started hidden in the status item");
    return;
  }
  if (now >= ui.hide_retry_deadline) {
    BV_LOG_WARN("System tray did not become ready during login startup; showing main window");
    ShowMainWindow();
    if (main_controller_) main_controller_->PrewarmOpenPanel();
    return;
  }
  ui.hide_retry_next = now + std::chrono::nanoseconds(ui.hide_retry_interval_ns);
}

void GuiApplication::OnForeignDisplayLoss() {
  if (GuiApplication* app = g_display_owner.load()) app->EndAfterDisplayLoss();
}

// Both ways out begin alike: the runtime gives up on peers past its drain
// deadline, and so does this wait; then no input is taken or applied.
void GuiApplication::DrainSessionsAndStopInput() {
  BeginShutdown();
  const auto drain_end = std::chrono::steady_clock::now() + kShutdownDrainDeadline;
  while (!ShutdownDrained() && std::chrono::steady_clock::now() < drain_end) std::this_thread::sleep_for(kDrainPoll);
  CloseVirtualMicrophone();
  StopRemoteInput();
}

void GuiApplication::EndAfterDisplayLoss() {
  if (std::this_thread::get_id() != main_thread_) {
    // The main thread reads the toolkit's connection within a pump
    // interval and ends the program from there; Xlib must not end it here.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  static bool ending = false;
  if (std::exchange(ending, true)) {
    // A library's connection noticed during the steps below.
    GetLogger()->flush();
    std::_Exit(0);
  }
  BV_LOG_WARN("The display's X server went away; shutting down");
  RequestQuit();
  DrainSessionsAndStopInput();
  if (ui_state_) {
    // Not the clipboard: it lives on SDL's connection.
    RestorePrivacy();
    ReleaseAllRemotePressedKeys("application_exit");
    devices().ReleaseAll();
    ShutdownPrivacy();
    devices().DestroyFactories();
    CloseAllSessions();
    WaitForSessionCleanup();
    devices().CloseAudio();
    if (version_checker_) version_checker_->Stop();
    update_controller_.reset();
  }
  BV_LOG_INFO("Shutdown complete");
  GetLogger()->flush();
  // The windows, SDL and the toolkit hold connections to a server that is
  // gone: their teardown is left to the end of the process.
  std::_Exit(0);
}

void GuiApplication::Shutdown() {
  WithdrawStreamTiming();
  if (ui_state_) {
    if (stream_host_)
      stream_host_->StopPresentation(ui_state_->frame_scheduler);
    else
      ui_state_->frame_scheduler.Stop();
  }
  // The ticks drained already unless a signal ended the loop.
  DrainSessionsAndStopInput();
  if (ui_state_) {
    UiState& ui = *ui_state_;
    ui.file_dialog_token.reset();
    handlers_->DropPendingFileDialogs(*this);
    // Saved first: the next start comes back in full screen.
    handlers_->SaveWindowGeometry(*this);
    SetImmersiveFullScreen(false);
    ui.hub_window->hide();
    notices_.reset();
    NoticeWindows::Release({ui.transfer_notices, ui.transfer_window, ui.clipboard_notice_window});
    ui.tick_timer.Stop();
    RestorePrivacy();
    ShutdownClipboard();
    ReleaseStreamFocus();
    ReleaseAllRemotePressedKeys("application_exit");
    devices().ReleaseAll();
    ShutdownPrivacy();
    HandleScreenLock();
    devices().DestroyFactories();
    CloseAllSessions();
    WaitForSessionCleanup();
    devices().CloseAudio();
    for (auto& [id, view] : ui.stream_views)
      if (stream_host_) stream_host_->SaveSize(view);
    ui.stream_views.clear();
    if (ui.status_item) {
      ui.status_item->RemoveStatusItem();
      ui.status_item.reset();
    }
    window_actions_.reset();
    main_controller_.reset();
    ui_state_.reset();
    // A check in flight is waited for.
    if (version_checker_) version_checker_->Stop();
    // Cancels an update still in preparation.
    update_controller_.reset();
  }
  if (sdl_subsystems_) SDL_QuitSubSystem(std::exchange(sdl_subsystems_, 0));
  BV_LOG_INFO("Shutdown complete");
}

}  // namespace brennvale
