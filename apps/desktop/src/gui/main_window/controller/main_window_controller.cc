#include "gui/main_window/controller/main_window_controller.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <utility>

#include "audio/speaker_capturer.h"
#include "file_transfer/file_transfer_manager.h"
#include "gui/application/ui_state.h"
#include "gui/application/web_page_actions.h"
#include "gui/application_host/application_host.h"
#include "gui/gallery/gallery_groups.h"
#include "gui/gallery/window/gallery_control.h"
#include "gui/gallery/window/gallery_live.h"
#include "gui/main_window/connect_actions.h"
#include "gui/main_window/main_window_panels.h"
#include "gui/main_window/release_note_paragraphs.h"
#include "gui/main_window/update_presentation.h"
#include "gui/stream/stream_window_sync.h"
#include "gui/stream/view/application_stream_views.h"
#include "gui/stream/view/stream_view.h"
#include "i18n/translation.h"
#include "lan/endpoints.h"
#include "lan/password.h"
#include "logging/app_logger.h"
#include "platform/linux/window/file_dialogs.h"
#include "runtime/gui_runtime.h"
#include "runtime_wiring/file_transfer_backend.h"
#include "trust/saved_passwords.h"
#include "trust/secret_wipe.h"
#include "trust/trusted_devices.h"
#include "updates/update_controller.h"
#include "version_checker/version_checker.h"

#ifndef BV_PRODUCT_VERSION
#define BV_PRODUCT_VERSION "0.0.0"
#endif
#ifndef BV_VIRTUAL_MICROPHONE_SETUP
#define BV_VIRTUAL_MICROPHONE_SETUP ""
#endif

namespace brennvale {

namespace {

constexpr char kSaveFailed[] = "保存失败，请重试";
constexpr char kNoSecretService[] = "未找到系统密钥服务（Secret Service），本机 ID 与密码只保留到本次退出。";

std::string WithoutControllerPrefix(const std::string& id) { return id.rfind("C-", 0) == 0 ? id.substr(2) : id; }

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

template <typename Row>
void ReplaceRows(ui::VectorModel<Row>& model, std::vector<Row> rows) {
  while (model.RowCount() > 0) model.erase(model.RowCount() - 1);
  for (Row& row : rows) model.push_back(std::move(row));
}

}  // namespace

// ---------------------------------------------------------------- sources

class MainWindowController::ListSource final : public DeviceListSource {
 public:
  ListSource(ApplicationHost& app, UiState& ui, PasswordChange& change)
      : app_(app), runtime_(app.runtime()), ui_(ui), change_(change) {}

  std::string LocalDeviceId() override { return runtime_.LocalDeviceId(); }
  std::string LocalPassword() override { return runtime_.DevicePassword(); }
  std::string LanPassword() override { return runtime_.LanPassword(); }
  bool PasswordChangePending() override { return change_.InFlight(); }
  Signalling SignalState() override {
    return {runtime_.IsIdConnectionAllowed(), runtime_.SignalLoggedIn(), runtime_.HasServerPeer(),
            runtime_.SignalStatus(), runtime_.CanForceSignalReconnect()};
  }
  int32_t VersionCheckState() override { return app_.version_checker() ? app_.version_checker()->status() : 0; }
  bool HasActiveSessions() override { return runtime_.HasActiveSessions(); }
  std::optional<std::string> TakeNotice() override {
    // Said once per run: nothing about this device is kept past it.
    if (runtime_.settings().TakeKeptForThisRunNotice()) return LookupTranslation(kNoSecretService, Language());
    return runtime_.TakeNotice();
  }
  bool TakeFocusRequest() override { return runtime_.TakeFocusRequest(); }
  const std::vector<runtime::RecentRecord>& Records() override { return runtime_.RecentRecords(); }
  uint64_t RecordsRevision() override { return runtime_.RecentRecordsRevision(); }
  bool Online(const std::string& device_id) override { return runtime_.PresenceOnline(device_id).value_or(false); }
  bool InSession(const std::string& key) override {
    const auto session = runtime_.FindRemoteSession(key);
    return session && session->status.load() == 1 && !session->closing.load();
  }
  std::string Alias(const runtime::RecentRecord& r) override {
    return runtime_.settings().AliasFor(r.remote_id, r.host_name, r.controller_id,
                                        r.is_lan ? r.address : std::string(), r.port);
  }
  std::vector<lan::DiscoveredDevice> DiscoveredDevices() override { return runtime_.LanDiscoveredDevices(); }
  bool SavePreviews() override { return runtime_.Config() && runtime_.Config()->IsSaveRemotePreviews(); }
  bool LoadPreview(const runtime::RecentRecord& record, int32_t width, int32_t height,
                   runtime::PreviewPixels* out) override {
    runtime::Thumbnail* store = runtime_.RecentStore();
    return store && store->LoadPreview(record.preview_path, width, height, out);
  }
  std::vector<std::string> GroupNames() override { return ui_.workspace.groups; }
  std::vector<std::pair<std::string, std::string>> Memberships() override {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(ui_.workspace.members.size());
    for (const LarvionMember& m : ui_.workspace.members) out.emplace_back(m.device_key, m.group);
    return out;
  }
  int32_t Language() override {
    return ResolveLanguage(runtime_.Config() ? runtime_.Config()->GetLanguage() : kFollowSystemLanguage);
  }
  std::string AppVersion() override { return BV_PRODUCT_VERSION; }

 private:
  ApplicationHost& app_;
  GuiRuntime& runtime_;
  UiState& ui_;
  PasswordChange& change_;
};

class MainWindowController::PageRuntime final : public SettingsPageRuntime {
 public:
  PageRuntime(ApplicationHost& app, UiState& ui, MainWindowController& controller)
      : app_(app), runtime_(app.runtime()), ui_(ui), controller_(controller) {}

  int32_t Language() override { return controller_.Language(); }
  bool TrustStoreAvailable() override { return runtime_.trust().HasTrustStore(); }
  bool HasActiveSessions() override { return runtime_.HasActiveSessions(); }
  bool PasswordChangeInFlight() override { return controller_.password_change().InFlight(); }
  // The row shows only where muted capture can work: without a sound
  // server that can move other applications' streams the switch would do
  // nothing.
  bool MuteLocalAudioSupported() override {
    std::string reason;
    const bool available = SpeakerCapturerFactory::MutedCaptureAvailable(&reason);
    if (!available && !std::exchange(mute_unavailable_logged_, true))
      BV_LOG_INFO("Sound on the controller only is not offered: {}", reason);
    return available;
  }
  bool LanListenAll() override { return runtime_.LanListenAll(); }
  void ApplyLanListenAll(bool listen_all, bool ip_direct_on) override {
    runtime_.ApplyLanListenAll(listen_all, ip_direct_on);
  }
  void SetAutoVirtualDisplay(bool enabled) override { runtime_.devices().SetAutoVirtualDisplay(enabled); }
  void ApplyImmersiveFullscreen(bool) override {
    static bool logged = false;
    if (!std::exchange(logged, true)) BV_LOG_WARN("Immersive full screen is not available here; the setting is kept only");
  }
  bool SetClipboardSyncEnabled(bool enabled) override {
    ConfigCenter* config = runtime_.Config();
    if (!config) return false;
    if (config->IsClipboardSyncEnabled() == enabled) return true;
    if (config->SetClipboardSyncEnabled(enabled) != 0) return false;
    // The clipboard controller follows the setting on its next tick.
    for (const auto& window : {ui_.main_window, ui_.hub_window}) window->set_clipboard_sync_enabled(enabled);
    // An open stream window's button and its last clipboard error follow the switch at once.
    for (auto& [remote_id, view] : ui_.stream_views) {
      if (!view.window()) continue;
      view.window()->set_clipboard_sync_allowed(enabled);
      view.window()->set_clipboard_error_text("");
    }
    return true;
  }
  void RefreshKeySwapDisplay() override {
    const bool swap = runtime_.Config() && runtime_.Config()->IsSwapMacosCtrlCmd();
    for (const auto& window : {ui_.main_window, ui_.hub_window}) window->invoke_sync_swap_macos_ctrl_cmd(swap);
  }
  void TickControllerTrust() override { runtime_.trust().Tick(); }
  void UpdatePrivacyScreenText() override { runtime_.UpdatePrivacyScreenText(); }
  void CloseHostingPeer() override { runtime_.CloseServerPeer(); }
  void ForgetIdConnectState() override { runtime_.ForgetIdConnectState(); }
  void ForgetPasswordPrompt() override {
    // Also a question of a gallery host not yet taken up by the prompt.
    controller_.hub_requests().ForgetPasswordPrompt();
    if (ConnectActions* connect = app_.connect_actions()) connect->prompt().ForgetHubPrompt();
  }
  std::vector<std::string> IdSessions() override {
    std::vector<std::string> ids;
    for (const std::shared_ptr<gui_detail::RemoteSession>& session : runtime_.RemoteSessions()) {
      if (!session->lan_session) ids.push_back(session->remote_id);
    }
    return ids;
  }
  // The views, the gallery's requests and the input go with the session.
  void CloseStreamWindow(const std::string& remote_id) override { app_.OnStreamWindowClosed(remote_id); }
  void RetryFailedIdPeerCloses() override { runtime_.RetryIdPeerCloses(); }
  void MarkPreviewPreferencePending() override { preview_pending_ = true; }
  LarvionStreamSettings LiveStreamSettings() override { return ui_.workspace.stream_settings; }
  bool ReadCachedWorkspace(LarvionWorkspace* workspace) override {
    return LoadLarvionWorkspace(*workspace, CachedWorkspacePath());
  }
  bool SaveCachedWorkspace(const LarvionWorkspace& workspace) override {
    return SaveLarvionWorkspace(workspace, CachedWorkspacePath());
  }
  void CommitStreamSettings(const LarvionStreamSettings& settings) override {
    ui_.workspace.stream_settings = settings;
    ui_.gallery_signature = 0;
  }
  bool InitializeHistory() override { return runtime_.settings().InitializeHistory(); }
  void ApplyPreviewPreference() override {
    preview_pending_ = false;
    runtime_.settings().ApplyPreviewPreference();
  }
  void ResetHistory() override {
    // Another server: its own recent devices and workspace, and nothing
    // learnt about the last server's devices goes on showing.
    controller_.ReleaseHubCapture();
    ResetHostingPeer();
    runtime_.ReloadRecentConnections();
    runtime_.ForgetHistoryState();
    if (ConnectActions* connect = app_.connect_actions()) connect->prompt().ForgetHubPrompt();
    controller_.hub_requests().Clear();
    controller_.gallery().dismissed().clear();
    controller_.gallery().SetFocusedMember({});
    ui_.hub_window->set_larvion_group_index(0);
    for (const auto& window : {ui_.main_window, ui_.hub_window}) {
      window->invoke_reset_home_page();
      window->invoke_reset_larvion_panels();
    }
    controller_.LoadHistoryWorkspace();
    controller_.InvalidateGallery();
    controller_.device_list().Invalidate();
  }
  void ResetHostingPeer() override {
    if (runtime_.HasServerPeer()) runtime_.CloseServerPeer();
    // A reconnect waiting for a clean-up was meant for the old peer's settings.
    runtime_.ForgetQueuedConnects();
  }
  void ReconcileLan() override { runtime_.ReconcileLanService(); }
  std::string LanServiceProblem() override {
    if (runtime_.HasLanService()) return {};
    return runtime_.LanStatusText().empty() ? std::string("LAN service unavailable") : runtime_.LanStatusText();
  }
  bool HasServerPeer() override { return runtime_.HasServerPeer(); }
  int UpdateConnectionParams(uint8_t codec, uint8_t turn_mode, bool realtime_off) override {
    return runtime_.UpdateServerConnectionParams(codec, turn_mode, realtime_off);
  }
  void ForgetAppliedLanguage() override { ui_.applied_language = -1; }

 private:
  std::filesystem::path CachedWorkspacePath() const { return runtime_.CacheDirectory() / "larvion.json"; }

  ApplicationHost& app_;
  GuiRuntime& runtime_;
  UiState& ui_;
  MainWindowController& controller_;
  bool preview_pending_ = false;
  bool mute_unavailable_logged_ = false;
};

// The gallery's view of the session runtime and the recent connections.
class MainWindowController::GalleryRuntime : public GallerySessions {
 public:
  GalleryRuntime(GuiRuntime& runtime, UiState& ui, MainWindowController& controller)
      : runtime_(runtime), ui_(ui), controller_(controller) {}

  std::vector<Session> LiveSessions() const override {
    std::vector<Session> live;
    for (const std::shared_ptr<gui_detail::RemoteSession>& session : runtime_.RemoteSessions()) {
      if (session->closing.load()) continue;
      live.push_back(Describe(*session));
    }
    return live;
  }
  std::string DisplayName(const std::string& key) const override {
    std::string name;
    if (const runtime::RecentRecord* record = Record(key)) {
      name = runtime_.settings().AliasFor(record->remote_id, record->host_name, record->controller_id,
                                          record->address, record->port);
    } else {
      std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key);
      name = runtime_.settings().AliasFor(key, session ? Describe(*session).host_name : std::string(), "", "",
                                          lan::kDefaultLanPort);
    }
    if (name != key || key.rfind("lan-", 0) != 0) return name;
    // A LAN key is no name: its address is.
    if (const auto endpoint = ui_.workspace.lan_endpoints.find(key); endpoint != ui_.workspace.lan_endpoints.end())
      return endpoint->second;
    std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key);
    return session ? Describe(*session).endpoint : std::string();
  }
  std::string RecordHostName(const std::string& key) const override {
    const runtime::RecentRecord* record = Record(key);
    return record ? record->host_name : std::string();
  }
  int32_t Language() const override { return controller_.Language(); }
  void ReleaseInputCapture() override { controller_.ReleaseHubCapture(); }
  void SetPresenceIds(std::vector<std::string> ids) override { runtime_.SetGalleryPresenceIds(std::move(ids)); }
  bool ConnectQueued(const std::string& key) const override {
    const std::vector<PendingGalleryAction>& requests = controller_.hub_requests().requests();
    return std::any_of(requests.begin(), requests.end(), [&](const PendingGalleryAction& r) {
      return r.key == key && r.action == "connect" &&
             (r.state == PendingGalleryAction::kQueued ||
              (r.state == PendingGalleryAction::kRunning && !runtime_.FindRemoteSession(key)));
    });
  }
  std::optional<bool> FreshPresence(const std::string& key) const override {
    return runtime_.PresenceWithin(key, std::chrono::nanoseconds(GalleryGroups::kPresenceFreshNs));
  }
  std::string StatusText(int32_t status) const override { return ConnectionStatusText(status, controller_.Language()); }
  bool PasswordWanted(const std::string& key) const override {
    // A LAN device's password is asked by the window's LAN prompt, before
    // any session of it exists.
    if (const auto endpoint = ui_.workspace.lan_endpoints.find(key); endpoint != ui_.workspace.lan_endpoints.end()) {
      for (ui::MainWindow* window : {ui_.main_window.get(), ui_.hub_window.get()}) {
        if (window && window->get_lan_password_prompt_open() &&
            std::string(window->get_lan_prompt_endpoint_text()) == endpoint->second)
          return true;
      }
    }
    std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key);
    if (!session || session->closing.load()) return false;
    std::lock_guard lock(session->credential.lock);
    return session->credential.password_required;
  }

 private:
  const runtime::RecentRecord* Record(const std::string& key) const {
    for (const runtime::RecentRecord& record : runtime_.RecentRecords())
      if (record.remote_id == key) return &record;
    return nullptr;
  }
  static Session Describe(gui_detail::RemoteSession& session) {
    Session out;
    out.key = session.WallKey();
    out.status = session.status.load();
    out.connected = out.status == 1 && session.connected.load() && !session.closing.load();
    {
      std::lock_guard lock(session.host_info_lock);
      out.host_name = session.host_name;
    }
    if (session.lan_endpoint) {
      out.endpoint = lan::FormatEndpoint(session.lan_endpoint->address, static_cast<uint32_t>(session.lan_endpoint->port));
    }
    return out;
  }

  GuiRuntime& runtime_;
  UiState& ui_;
  MainWindowController& controller_;
};

// The request queue's hands: the session runtime, the file sends and the
// gallery window's LAN connect flow.
class MainWindowController::HubRuntime : public HubRequestRuntime {
 public:
  HubRuntime(ApplicationHost& app, UiState& ui, MainWindowController& controller)
      : app_(app), runtime_(app.runtime()), ui_(ui), controller_(controller) {}

  bool IsIdConnectionAllowed() const override { return runtime_.IsIdConnectionAllowed(); }
  bool IpDirectOnly() const override { return runtime_.Config() && runtime_.Config()->IsIpDirectOnly(); }
  bool SignalingConnected() const override { return runtime_.SignalLoggedIn(); }
  // The runtime's clean-up of the device's last peer is still running. A
  // closed session stays listed after it until a connect replaces it, so
  // its closing mark alone would hold the request queued for good.
  bool PeerBeingDestroyed(const std::string& key) const override { return runtime_.CleanupPending(key); }
  std::shared_ptr<Session> FindRemoteSession(const std::string& key) const override {
    return runtime_.FindRemoteSession(key);
  }
  void AdoptHubSession(const std::shared_ptr<Session>& session) override {
    session->larvion_mode = true;
    runtime_.MuteRemoteSession(session);
  }
  void ConnectTo(const std::string& key, const std::string& password, bool password_supplied) override {
    runtime_.ConnectTo(key, password.c_str(), password_supplied, true, true);
  }
  std::string RememberedPassword(const std::string& key) const override { return runtime_.RememberedPassword(key); }
  bool QueueFile(const std::shared_ptr<Session>& session, const std::string& path, uint32_t transfer_id) override {
    FileTransferManager* transfers = Transfers();
    return transfers && transfers->CanTransferWith(session->remote_id) &&
           transfers->QueueFiles(path, session->remote_id, transfer_id);
  }
  std::optional<uint32_t> TransferState(const std::shared_ptr<Session>& session, uint32_t transfer_id) override {
    FileTransferManager* transfers = Transfers();
    if (!transfers) return std::nullopt;
    for (const file_transfer::TransferRecord& record : transfers->Records(session->remote_id)) {
      if (record.id == transfer_id) return static_cast<uint32_t>(record.state);
    }
    return std::nullopt;
  }
  void CloseSession(const std::string& key) override { app_.OnStreamWindowClosed(key); }
  bool IsLanReady() const override { return runtime_.IsLanReady(); }
  bool LanConnectBusy() const override {
    return ui_.main_window->get_lan_password_prompt_open() || ui_.hub_window->get_lan_password_prompt_open() ||
           ui_.main_window->get_lan_dial_pending() || ui_.hub_window->get_lan_dial_pending() ||
           ui_.hub_window->get_password_prompt_visible();
  }
  void ConnectLanEndpoint(const std::string& endpoint, const std::string& password, bool remember) override {
    ui_.hub_window->invoke_connect_lan_endpoint(endpoint, password, remember);
  }
  void ShowIdConnectionsOff() override {
    ui_.hub_window->set_larvion_notice_text(LocalizeText("ip_only_id_disabled", controller_.Language()));
  }
  void ShowLanNotReady() override {
    ui_.hub_window->set_notice_text(LookupTranslation("IP 连接未就绪", controller_.Language()));
  }

 private:
  FileTransferManager* Transfers() const {
    auto* backend = dynamic_cast<FileTransferBackend*>(runtime_.FileTransfers());
    return backend ? backend->manager() : nullptr;
  }

  ApplicationHost& app_;
  GuiRuntime& runtime_;
  UiState& ui_;
  MainWindowController& controller_;
};

// ---------------------------------------------------------------- controller

std::unique_ptr<MainWindowControl> MakeMainWindowController(ApplicationHost& app, UiState& ui, MainLoop& loop) {
  return std::make_unique<MainWindowController>(app, ui, loop);
}

MainWindowController* AsMainWindowController(MainWindowControl* control) {
  return static_cast<MainWindowController*>(control);
}

MainWindowController::MainWindowController(ApplicationHost& app, UiState& ui, MainLoop& loop)
    : app_(app),
      runtime_(app.runtime()),
      ui_(ui),
      loop_(loop),
      password_host_(MakeRuntimePasswordChangeHost(runtime_)),
      password_change_(std::make_unique<PasswordChange>(*password_host_)),
      list_source_(std::make_unique<ListSource>(app, ui, *password_change_)),
      device_list_(std::make_unique<DeviceListSync>(*list_source_, *ui.main_window, *ui.hub_window,
                                                    ui.recent_connections_model)),
      page_runtime_(std::make_unique<PageRuntime>(app, ui, *this)),
      dialog_runner_(std::make_unique<ZenityFileDialogRunner>(loop)),
      file_dialogs_(std::make_unique<FileDialogs>(loop, *dialog_runner_)) {
  if (runtime_.Config())
    settings_page_ =
        std::make_unique<SettingsPage>(*runtime_.Config(), *page_runtime_, *ui.main_window, *ui.hub_window);
  WebPageEnvironment web;
  web.download_page = [&app]() -> std::optional<std::string> {
    const VersionChecker* checker = app.version_checker();
    if (!checker || !checker->latest()) return std::nullopt;
    return checker->latest()->download_url;
  };
  web.microphone_setup = BV_VIRTUAL_MICROPHONE_SETUP;
  // The permissions panel shows whether the device is there now.
  web.microphone_setup_done = [this](bool) { SyncPermissionStatus(); };
  web.language = [this] { return Language(); };
  web_actions_ =
      std::make_unique<WebPageActions>(*ui.main_window, runtime_.Config(), BV_PRODUCT_VERSION, std::move(web));
  gallery_runtime_ = std::make_unique<GalleryRuntime>(runtime_, ui, *this);
  gallery_ = std::make_unique<GallerySync>(*ui.hub_window, ui.workspace, *gallery_runtime_, ui.gallery_tiles_model,
                                           &ui.gallery_actions_model);
  hub_runtime_ = std::make_unique<HubRuntime>(app, ui, *this);
  hub_requests_ = std::make_unique<HubRequestQueue>(*hub_runtime_);
  gallery_->before_rebuild = [this](std::chrono::steady_clock::time_point now) {
    hub_requests_->Work(now, ui_.workspace.lan_endpoints);
  };
  preview_requests_ = std::make_unique<PreviewRequests>([this](gui_detail::RemoteSession& session, const std::string& text) {
    return runtime_.SendSessionData(session.remote_id, text.data(), text.size(), "control_data");
  });
  gallery_control_ = std::make_unique<GalleryControl>(app, ui, *this);
  gallery_->after_rebuild = [this](std::chrono::steady_clock::time_point now, bool shown) {
    gallery_control_->actions().ShowCounts();
    RequestPreviews(now, shown);
  };
  gallery_live_ = std::make_unique<GalleryLive>(runtime_, ui, *gallery_, *gallery_runtime_);
  gallery_control_->actions().network_opened = [this] { gallery_live_->network().Invalidate(); };
}

MainWindowController::~MainWindowController() {
  // A chooser still open is answered as cancelled while all is still here.
  file_dialogs_.reset();
}

void MainWindowController::SetFileDialogRunner(std::unique_ptr<FileDialogRunner> runner) {
  file_dialogs_.reset();
  dialog_runner_ = std::move(runner);
  file_dialogs_ = std::make_unique<FileDialogs>(loop_, *dialog_runner_);
}

ui::MainWindow& MainWindowController::Window(int window) const {
  return window == 1 ? *ui_.hub_window : *ui_.main_window;
}

int32_t MainWindowController::Language() const {
  return ResolveLanguage(runtime_.Config() ? runtime_.Config()->GetLanguage() : kFollowSystemLanguage);
}

void MainWindowController::LoadHistoryWorkspace() {
  ui_.workspace = LarvionWorkspace{};
  const std::filesystem::path history = runtime_.settings().HistoryDirectory();
  ui_.workspace_path = history.empty() ? std::string() : (history / "larvion.json").string();
  if (!ui_.workspace_path.empty() && !LoadLarvionWorkspace(ui_.workspace, ui_.workspace_path))
    BV_LOG_WARN("Could not load Larvion workspace; original file retained");
  LarvionWorkspace cached;
  if (LoadLarvionWorkspace(cached, runtime_.CacheDirectory() / "larvion.json"))
    ui_.workspace.stream_settings = cached.stream_settings;
}

void MainWindowController::InvalidateGallery() { ui_.gallery_signature = 0; }

void MainWindowController::ReleaseHubCapture() {
  if (gallery_control_) gallery_control_->actions().ReleaseHubCapture();
  // Also a member whose session is gone, which the actions never took.
  ui_.gallery_control_key.clear();
  ui_.hub_focus_control = false;
}

void MainWindowController::RequestPreviews(std::chrono::steady_clock::time_point now, bool shown) {
  const ui::MainWindow& hub = *ui_.hub_window;
  const bool hub_visible = hub.window().is_visible();
  const float scale = hub.window().scale_factor();
  const std::pair<int32_t, int32_t> grid = PhysicalTileSize(hub.get_grid_tile_width(), hub.get_grid_tile_height(), scale);
  const std::pair<int32_t, int32_t> focus =
      PhysicalTileSize(hub.get_focus_tile_width(), hub.get_focus_tile_height(), scale);
  const std::vector<std::string>& page = gallery_->page_keys();
  const std::string& focused = gallery_->focused_member();
  // A minimised stream window's video pauses, unless a detached display
  // window still shows it or the settings keep it running.
  const bool pause_minimised = !runtime_.Config() || runtime_.Config()->IsPauseVideoWhenMinimized();
  std::vector<app::StreamView*> views;
  if (ApplicationStreamViews* host = app_.stream_views_host()) views = host->AllStreamViews();
  std::vector<PreviewRequests::Target> targets;
  for (std::shared_ptr<gui_detail::RemoteSession>& session : runtime_.RemoteSessions()) {
    if (session->closing.load() || !session->supports_larvion_preview.load() || session->status.load() != 1 ||
        !session->connected.load())
      continue;
    PreviewRequests::Target target;
    const std::string& key = session->WallKey();
    // A session the open gallery shows is the gallery's too: its previews
    // follow the gallery's settings, and closing its own window leaves it
    // on the wall. One the person took off the wall stays as it was.
    if (hub_visible && !gallery_->dismissed().count(key)) session->larvion_mode.store(true, std::memory_order_release);
    target.hub = session->larvion_mode.load();
    target.focused = shown && key == focused;
    target.tile_wanted = shown && (target.focused || std::find(page.begin(), page.end(), key) != page.end());
    target.tile_size = target.focused ? focus : grid;
    target.stream_window = session->window_wanted.load();
    if (target.stream_window) {
      // A window not made or not shown yet is about to show the video.
      bool minimised = false, detached = false;
      const auto view = std::find_if(views.begin(), views.end(),
                                     [&](app::StreamView* v) { return &v->session() == session.get(); });
      if (view != views.end()) {
        const app::StreamView& v = **view;
        minimised = v.window_shown && v.window() && v.window()->window().is_minimized();
        detached = !v.display_windows.empty();
        target.stream_shown = v.VisibleAndRestored();
        if (target.stream_shown) {
          const ui::StreamWindow& w = *v.window();
          target.stream_size =
              PhysicalTileSize(w.get_video_area_width(), w.get_video_area_height(), w.window().scale_factor());
        }
      }
      target.video_wanted = !minimised || detached || !pause_minimised;
    }
    // A session outside the gallery with nothing to show is left as it is
    // until its window wants something again.
    if (!target.hub && !target.tile_wanted && !target.stream_window) continue;
    target.session = std::move(session);
    targets.push_back(std::move(target));
  }
  preview_requests_->Run(targets, ui_.workspace.stream_settings, now);
}

void MainWindowController::SyncGallery() {
  if (ui_.gallery_signature == 0) {
    gallery_->Invalidate();
    ui_.gallery_signature = 1;
  }
  const ui::WindowHandle hub = ui_.hub_window->window();
  const auto now = std::chrono::steady_clock::now();
  gallery_->Sync(now, hub.is_visible() && !hub.is_minimized());
  RefreshRecentPicker(now);
}

void MainWindowController::SyncSettingsUi(int window) {
  if (settings_page_) settings_page_->SyncSettingsUi(window, ui_.workspace.stream_settings);
  SyncAutostartState(window);
}

void MainWindowController::SyncAutostartState(int window) {
  ConfigCenter* config = runtime_.Config();
  if (!config) return;
  const int state = config->AutostartState();
  ui::MainWindow& page = Window(window);
  page.set_autostart_state(state);
  // 1 enabled, 2 disabled; the other states cannot disagree.
  const bool differs = (state == 1 || state == 2) && (state == 1) != config->IsAutostartEnabled();
  int& noticed = autostart_noticed_[window == 1 ? 1 : 0];
  if (!differs) {
    noticed = 0;
    return;
  }
  if (page.get_settings_open() && noticed != state) {
    noticed = state;
    BV_LOG_INFO("Start at login is {} on the desktop against the saved choice", state == 1 ? "on" : "off");
    page.set_settings_notice_open(true);
  }
}

void MainWindowController::SyncDeviceList() {
  const auto now = std::chrono::steady_clock::now();
  // What the stream windows' renderer draws with, once one was made; looked
  // at once every two seconds.
  if (now - renderer_checked_ >= std::chrono::seconds(2)) {
    renderer_checked_ = now;
    const std::string renderer = app_.RendererInfoText();
    if (sent_[0].Changed("renderer_info_text", renderer)) ui_.main_window->set_renderer_info_text(renderer);
  }
  const auto [address, port] = runtime_.LanListenEndpoint();
  if (sent_[0].Changed("lan_listen_address", address)) ui_.main_window->set_lan_listen_address(address);
  const std::string port_text = std::to_string(port);
  if (sent_[0].Changed("lan_listen_port", port_text)) ui_.main_window->set_lan_listen_port(port_text);
  // Where a controller on the network dials: a listener on every interface
  // is shown under this machine's first LAN address.
  const std::string shown = runtime_.LanReachableEndpoint();
  if (sent_[0].Changed("lan_address_text", shown)) ui_.main_window->set_lan_address_text(shown);
  if (sent_[0].Changed("lan_service_active", !shown.empty())) ui_.main_window->set_lan_service_active(!shown.empty());
  // The markup clears this one when IP direct is switched off, so it is
  // compared with what the page holds; a write costs the toolkit a search
  // through every property of the window.
  const bool blocked = runtime_.LanPasswordUpdating();
  if (ui_.main_window->get_lan_apply_blocked() != blocked) ui_.main_window->set_lan_apply_blocked(blocked);
  SyncLanInterfaces(now);
  SyncLanListenerErrors();
  // The start-at-login help says its status refreshes when the person
  // comes back from the desktop's settings: read once a second while open.
  if (now - autostart_checked_ >= std::chrono::seconds(1)) {
    for (int index : {0, 1}) {
      if (!Window(index).get_settings_notice_open()) continue;
      autostart_checked_ = now;
      SyncAutostartState(index);
    }
  }
  device_list_->Sync(now);
}

void MainWindowController::SyncLanInterfaces(std::chrono::steady_clock::time_point now) {
  // The machine's addresses are read from the kernel, so once every two
  // seconds, not on every tick.
  if (lan_interfaces_checked_ == std::chrono::steady_clock::time_point{} ||
      now - lan_interfaces_checked_ >= std::chrono::seconds(2)) {
    lan_interfaces_checked_ = now;
    lan_interfaces_ = runtime_.LanInterfaceAddresses();
  }
  const std::vector<std::string>& addresses = lan_interfaces_;
  for (int index : {0, 1}) {
    ui::MainWindow& window = Window(index);
    if (sent_[index].Changed("lan_interface_addresses", addresses)) {
      lan_choice_stale_[index] = true;
      std::vector<std::string> labels = addresses;
      for (std::string& label : labels)
        if (label.find(':') != std::string::npos) label = "[" + label + "]";
      window.set_lan_interface_addresses(addresses);
      window.set_lan_interface_labels(labels);
    }
    // The choice follows the address shown, unless the user is picking one;
    // it is looked at again when the list or that address changed.
    if (window.get_interface_menu_open() || window.get_lan_settings_editing()) continue;
    const std::string shown = window.get_lan_listen_address();
    if (!sent_[index].Changed("lan_interface_choice_of", shown) && !lan_choice_stale_[index]) continue;
    lan_choice_stale_[index] = false;
    const auto at = std::find(addresses.begin(), addresses.end(), shown);
    const int chosen = at == addresses.end() ? (addresses.empty() ? -1 : 0) : int(at - addresses.begin());
    // A listener on every interface is set through the first one.
    if (at == addresses.end() && !addresses.empty()) {
      window.set_lan_listen_address(addresses.front());
      window.set_lan_listen_address_is_ipv6(addresses.front().find(':') != std::string::npos);
    }
    if (window.get_lan_interface_applied_index() != chosen) window.set_lan_interface_applied_index(chosen);
    if (chosen >= 0 && window.get_lan_interface_index() != chosen) window.set_lan_interface_index(chosen);
  }
}

bool MainWindowController::ChooseLanListenAddress(int index, const std::string& address,
                                                  std::optional<std::string> port_text) {
  ui::MainWindow& window = Window(index);
  // While the service starts its own error is the answer, not the port's.
  if (!runtime_.IsLanReady()) {
    window.set_lan_settings_error_text(runtime_.LanStatusText().empty() ? std::string("Busy")
                                                                        : runtime_.LanStatusText());
    return false;
  }
  std::optional<uint32_t> port;
  if (port_text) {
    try {
      port = static_cast<uint32_t>(lan::ParsePort(*port_text));
    } catch (const std::exception& error) {
      window.set_lan_settings_error_text(error.what());
      return false;
    }
  }
  const GuiRuntime::LanListenChange change = runtime_.ChooseLanListenAddress(address, port);
  if (!change.error.empty()) {
    window.set_lan_settings_error_text(change.error);
    return false;
  }
  const std::string port_shown = std::to_string(change.port);
  window.set_lan_listen_address(address);
  window.set_lan_listen_address_is_ipv6(address.find(':') != std::string::npos);
  window.set_lan_listen_port(port_shown);
  window.set_lan_listen_port_input(port_shown);
  window.set_lan_settings_editing(false);
  window.set_lan_settings_error_text("");
  if (port) BV_LOG_INFO("LAN listener moved to {}", lan::FormatEndpoint(address, change.port));
  return true;
}

void MainWindowController::SyncLanListenerErrors() {
  ui::MainWindow& main = *ui_.main_window;
  // The markup clears the status when IP direct is switched off.
  const std::string status = main.get_ip_direct_enabled() ? runtime_.LanListenStatus() : std::string();
  if (main.get_lan_listen_status() != status) main.set_lan_listen_status(status);
  // A listener that failed on its own (a stored port another program took
  // while this one was off) is reported once, in the LAN error dialog, but
  // not over the user's own edit of the LAN settings or over another report.
  if (!main.get_ip_direct_enabled() || main.get_lan_settings_editing() || !main.get_lan_error_code().empty()) return;
  const std::optional<lan::SessionManager::ListenerNotice> notice = runtime_.TakeLanListenerNotice();
  if (!notice) return;
  const std::string endpoint = lan::FormatEndpoint(notice->address, notice->port);
  BV_LOG_WARN("LAN listener on {} failed: {}", endpoint, notice->error);
  main.set_lan_error_endpoint(endpoint);
  main.set_lan_error_code(notice->error);
}

bool MainWindowController::CopyText(const std::string& text, bool share, bool secret) {
  if (text.empty()) return false;
  return runtime_.SetLocalClipboardText(text, share, secret);
}

bool MainWindowController::ChangePassword(int window, const std::string& text) {
  ui::MainWindow& page = Window(window);
  page.set_change_password_error_text("");
  if (!page.get_ip_connection_mode()) return password_change_->RequestPasswordChange(text);
  // The LAN access password: only a malformed one keeps the dialog open. A
  // service still starting changes nothing; its refusal is the last LAN
  // error. The page waits only while a derivation really runs.
  if (!PasswordChange::IsValidPassword(text)) return false;
  if (runtime_.SetLanPassword(text)) page.set_lan_apply_blocked(runtime_.LanPasswordUpdating());
  return true;
}

void MainWindowController::SaveDeviceAlias(const std::string& key, const std::string& alias) {
  if (!runtime_.settings().SetAlias(key, Trimmed(alias))) {
    ui_.main_window->set_notice_text(LookupTranslation(kSaveFailed, Language()));
  }
  runtime_.MarkRecentConnectionsChanged();
  ui_.gallery_signature = 0;
}

std::string MainWindowController::SaveDevicePassword(const std::string& key, bool unlock, std::string password) {
  trust::WipeOnExit wiped(password);
  const auto answer = [this](const char* source) { return LookupTranslation(source, Language()); };
  runtime::Thumbnail* store = runtime_.RecentStore();
  const std::vector<runtime::RecentRecord>& records = runtime_.RecentRecords();
  const auto record = std::find_if(records.begin(), records.end(), [&](const runtime::RecentRecord& r) {
    return r.remote_id == key && r.controller_id.empty();
  });
  if (!store || record == records.end()) return answer(kPasswordNotStored);
  if (unlock) {
    // The remote computer's login password, for unlocking its screen.
    const bool accepts = record->platform == 0 || record->platform == 1 || record->platform == 3;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(password.data()), password.size());
    if (!accepts || password.empty() || !unlock::StoreSavedPassword(store->UnlockHistoryAccount(key), bytes))
      return answer(kPasswordNotStored);
    return {};
  }
  if (!record->address.empty()) {
    if (!IsValidAccessPassword(password)) return answer(kLanPasswordRule);
  } else if (!IsValidConnectionPassword(password)) {
    return answer(kDevicePasswordRule);
  }
  switch (store->RememberPassword(key, password)) {
    case 0:
      runtime_.ReloadRecentConnections();
      return {};
    case 1:
      return answer(kHostNameUnconfirmed);
    default:
      return answer(kPasswordNotStored);
  }
}

void MainWindowController::RemoveRecentDevice(const std::string& key) {
  const std::vector<runtime::RecentRecord>& records = runtime_.RecentRecords();
  if (std::none_of(records.begin(), records.end(), [&](const runtime::RecentRecord& r) { return r.remote_id == key; }))
    return;
  runtime::Thumbnail* store = runtime_.RecentStore();
  // A failed deletion leaves the workspace and the alias as they were.
  if (!store || store->DeleteThumbnail(key) != 0) return;
  const bool member = std::any_of(ui_.workspace.members.begin(), ui_.workspace.members.end(),
                                  [&](const LarvionMember& m) { return m.device_key == key; });
  if (member && !ui_.workspace.wall.count(key) && !ui_.workspace_path.empty()) {
    LarvionWorkspace copy = ui_.workspace;
    std::erase_if(copy.members, [&](const LarvionMember& m) { return m.device_key == key; });
    copy.selection.erase(key);
    copy.lan_endpoints.erase(key);
    std::erase(copy.display_order, key);
    std::erase_if(copy.groups, [&](const std::string& g) {
      return std::none_of(copy.members.begin(), copy.members.end(), [&](const LarvionMember& m) { return m.group == g; });
    });
    if (SaveLarvionWorkspace(copy, ui_.workspace_path)) CommitLarvionWorkspace(ui_.workspace, copy);
  }
  runtime_.settings().SetAlias(key, "");
  runtime_.MarkRecentConnectionsChanged();
}

bool MainWindowController::SaveSettings(int window) {
  if (!settings_page_) return false;
  const bool saved = settings_page_->Save(window);
  // The saved page shows what was stored; the other one too unless it is
  // being edited.
  if (saved) SyncSettingsUi(window);
  if (!Window(window == 1 ? 0 : 1).get_settings_open()) SyncSettingsUi(window == 1 ? 0 : 1);
  return saved;
}

void MainWindowController::ChooseFileTransferSavePath(int window) {
  // Another chooser is open and holds the flag: it alone clears it, or a
  // second export could begin while the first one's dialog is still up.
  if (ui_.file_dialog_open) return;
  const std::string start = Window(window).get_file_transfer_save_path();
  ui_.file_dialog_open = true;
  std::weak_ptr<int> alive = ui_.file_dialog_token;
  // The chooser is a process of its own: the UI keeps running meanwhile.
  file_dialogs_->ShowFolderDialog(LocalizeText("file_transfer_save_path", Language()), start,
                                  [this, alive, window](const std::string& path) {
                                    if (!alive.lock()) return;
                                    ui_.file_dialog_open = false;
                                    if (!path.empty()) Window(window).set_file_transfer_save_path(path);
                                  });
}

void MainWindowController::OpenFileDialog(const std::string& title, std::function<void(const std::string&)> done) {
  if (runtime_.QuitRequested() || ui_.file_dialog_open) {
    done(std::string());
    return;
  }
  ui_.file_dialog_open = true;
  std::weak_ptr<int> alive = ui_.file_dialog_token;
  file_dialogs_->ShowOpenFileDialog(title, [this, alive, done = std::move(done)](const std::string& path) {
    // The shutdown lets go of the windows' state before it closes the chooser.
    if (alive.lock()) ui_.file_dialog_open = false;
    done(runtime_.QuitRequested() ? std::string() : path);
  });
}

void MainWindowController::PrewarmOpenPanel() { file_dialogs_->PrewarmOpenPanel(); }

void MainWindowController::CancelFileDialogs() { file_dialogs_->CancelFileDialogs(); }

void MainWindowController::ShowSaveZipDialog(const std::string& title, const std::string& default_name,
                                             std::function<void(const std::string&)> done) {
  file_dialogs_->ShowSaveFileDialog(title, default_name, std::move(done));
}

void MainWindowController::AutoVirtualDisplayToggled(bool enabled) {
  ConfigCenter* config = runtime_.Config();
  // A switch that could not be stored still holds for this run; the notice
  // says it will not outlast it.
  const bool stored = config && config->SetAutoVirtualDisplay(enabled) == 0;
  if (!stored) BV_LOG_WARN("Could not save auto virtual display preference");
  for (const auto& window : {ui_.main_window, ui_.hub_window}) {
    window->set_auto_virtual_display(enabled);
    if (!stored) window->set_notice_text(LookupTranslation(kSaveFailed, Language()));
  }
  runtime_.devices().SetAutoVirtualDisplay(enabled);
}

void MainWindowController::ShowPermissions(bool from_hub) {
  PermissionRuntime& p = runtime_.permissions();
  p.permission_attention_dismissed = false;
  p.permission_attention_forced = true;
  p.permissions_attention_needed = true;
  if (from_hub) app_.ShowMainWindow();
}

void MainWindowController::OpenPermissionSettings(bool accessibility) {
  PermissionRuntime& p = runtime_.permissions();
  if (accessibility) {
    p.accessibility_settings_requested = true;
    p.OpenAccessibilitySettings();
  } else {
    p.screen_recording_settings_requested = true;
    p.OpenScreenCaptureSettings();
  }
  // There is no settings pane on X11: looking again is what the button does.
  p.RefreshMacPermissionStatus(true);
  SyncPermissionStatus();
}

void MainWindowController::SyncPermissionStatus() {
  PermissionRuntime& p = runtime_.permissions();
  p.RefreshMacPermissionStatus(false);
  const bool running = p.permission_migration.has_value();
  // On X11 the two permissions are the server's XTEST and MIT-SHM. The
  // virtual microphone is optional: a missing one does not bring the dialog
  // up at every start, only a missing extension, a migration (none runs
  // here) or the user's request does.
  const bool attention = !p.permission_attention_dismissed &&
                         (p.permission_attention_forced || running || p.permission_migration_failed ||
                          !p.screen_recording_granted || !p.accessibility_granted);
  p.permissions_attention_needed = attention;
  const int32_t language = Language();
  ui::MainWindow& main = *ui_.main_window;
  SentProperties& sent = sent_[0];
  // Refreshed on every tick: each is set when it changed.
  const auto set_bool = [&](const char* key, bool value, void (ui::MainWindow::*setter)(bool) const) {
    if (sent.Changed(key, value)) (main.*setter)(value);
  };
  const auto set_text = [&](const char* key, const std::string& value,
                            void (ui::MainWindow::*setter)(const ui::SharedString&) const) {
    if (sent.Changed(key, value)) (main.*setter)(value);
  };
  set_bool("virtual_microphone_installer_available", p.virtual_microphone_installer_available,
           &ui::MainWindow::set_virtual_microphone_installer_available);
  set_bool("virtual_microphone_driver_installed", p.virtual_microphone_state != 0,
           &ui::MainWindow::set_virtual_microphone_driver_installed);
  set_bool("virtual_microphone_not_loaded", p.virtual_microphone_state == 1,
           &ui::MainWindow::set_virtual_microphone_not_loaded);
  for (int i : {0, 1}) {
    if (sent_[i].Changed("is_macos", true)) Window(i).set_is_macos(true);
  }
  set_bool("permission_migration_running", running, &ui::MainWindow::set_permission_migration_running);
  set_bool("permission_migration_failed", p.permission_migration_failed,
           &ui::MainWindow::set_permission_migration_failed);
  set_bool("permissions_attention_needed", attention, &ui::MainWindow::set_permissions_attention_needed);
  set_bool("screen_recording_granted", p.screen_recording_granted, &ui::MainWindow::set_screen_recording_granted);
  set_bool("accessibility_granted", p.accessibility_granted, &ui::MainWindow::set_accessibility_granted);
  set_bool("virtual_microphone_row_visible", true, &ui::MainWindow::set_virtual_microphone_row_visible);
  // What the X server and the sound server have or lack, in words, in each
  // row; looked up again only when what they say can have changed.
  const int32_t microphone = std::min<int32_t>(p.virtual_microphone_state, 2);
  const int32_t texts =
      (language * 4 + (p.accessibility_granted ? 2 : 0) + (p.screen_recording_granted ? 1 : 0)) * 3 + microphone;
  if (!sent.Changed("permission_texts_of", texts)) return;
  set_text("accessibility_detail_text", LookupTranslation(p.accessibility_granted ? kHasXtest : kNoXtest, language),
           &ui::MainWindow::set_accessibility_detail_text);
  set_text("screen_recording_detail_text",
           LookupTranslation(p.screen_recording_granted ? kHasShm : kNoShm, language),
           &ui::MainWindow::set_screen_recording_detail_text);
  set_text("permissions_hint_text", LookupTranslation(kExtensionHint, language),
           &ui::MainWindow::set_permissions_hint_text);
  const char* const microphone_texts[] = {kMicrophoneAbsent, kMicrophoneNotLoaded, kMicrophoneSetUp};
  set_text("microphone_detail_text", LookupTranslation(microphone_texts[microphone], language),
           &ui::MainWindow::set_microphone_detail_text);
}

void MainWindowController::SyncTrustStatus() {
  if (!ui_.main_window->get_trusted_devices_panel_open() && !ui_.hub_window->get_trusted_devices_panel_open()) return;
  runtime::ControllerTrust& trust = runtime_.trust();
  const bool store = trust.HasTrustStore();
  std::vector<ui::TrustedDeviceEntry> trusted, candidates;
  if (store) {
    for (const runtime::TrustedDeviceInfo& d : trust.TrustedDeviceList()) {
      ui::TrustedDeviceEntry row;
      row.key = d.public_key;
      // Unnamed, a device is shown by its short ID.
      row.remote_id = WithoutControllerPrefix(d.device_id);
      row.name = d.name.empty() ? row.remote_id : d.name;
      trusted.push_back(std::move(row));
    }
    std::vector<std::string> peers = runtime_.ActiveControllers();
    std::sort(peers.begin(), peers.end());
    for (const std::string& peer : peers) {
      const std::optional<runtime::TrustedDeviceInfo> d = trust.VerifiedController(peer);
      if (!d || trust.IsTrustedKey(d->public_key)) continue;
      ui::TrustedDeviceEntry row;
      row.controller_id = peer;
      row.key = d->public_key;
      row.remote_id = WithoutControllerPrefix(d->device_id);
      row.name = d->name.empty() ? row.remote_id : d->name;
      candidates.push_back(std::move(row));
    }
  }
  std::string signature = store ? "ready" : "unavailable";
  for (const auto* list : {&trusted, &candidates}) {
    signature += '|';
    for (const ui::TrustedDeviceEntry& row : *list) {
      for (const std::string* field : {&row.controller_id, &row.key, &row.name, &row.remote_id}) {
        signature += *field;
        signature += '\0';
      }
    }
  }
  if (signature != trust_signature_) {
    for (auto* list : {&trusted, &candidates}) {
      for (ui::TrustedDeviceEntry& row : *list) row.status = GroupedFingerprint(TrustedDevices::Fingerprint(row.key));
    }
    ReplaceRows(*ui_.trusted_devices_models[0], std::move(trusted));
    ReplaceRows(*ui_.trusted_devices_models[1], std::move(candidates));
    trust_signature_ = std::move(signature);
    const std::string local = store ? GroupedFingerprint(trust.LocalFingerprint()) : std::string();
    for (const auto& window : {ui_.main_window, ui_.hub_window}) {
      window->set_trusted_devices(ui_.trusted_devices_models[0]);
      window->set_trust_candidates(ui_.trusted_devices_models[1]);
      window->set_local_device_fingerprint(local);
    }
  }
  if (!store) {
    const std::string text = LookupTranslation(kTrustUnreadable, Language());
    for (const auto& window : {ui_.main_window, ui_.hub_window}) window->set_trusted_devices_error(text);
  }
}

void MainWindowController::TrustedDevicesAction(int window_index, const std::string& action, const std::string& first,
                                                const std::string& second) {
  ui::MainWindow& window = Window(window_index);
  // Return in an empty pairing field must not wipe a standing error or success line.
  if (action == "import" && window.get_pairing_info_input().empty()) return;
  const int32_t language = Language();
  const auto show = [&](const char* source, bool copy_side) {
    const std::string text = LookupTranslation(source, language);
    if (copy_side) {
      window.set_pairing_info_error(text);
    } else {
      window.set_trusted_devices_error(text);
    }
  };
  const bool copy = action == "copy";
  if (copy) {
    window.set_pairing_info_error("");
    window.set_trusted_devices_message("");
  } else if (action == "open" || action == "close") {
    window.set_pairing_info_error("");
    window.set_trusted_devices_message("");
    window.set_trusted_devices_error("");
    window.set_trusted_devices_notice("");
    window.set_pairing_info_input("");
    SyncTrustStatus();
    return;
  } else {
    window.set_trusted_devices_error("");
    window.set_trusted_devices_notice("");
  }
  runtime::ControllerTrust& trust = runtime_.trust();
  if (!trust.HasTrustStore()) return show(kTrustUnreadable, copy);
  if (action == "edit") return;
  try {
    if (copy) {
      const std::string code = trust.PairingCode(runtime_.LocalDeviceId(), runtime_.HostName());
      if (CopyText(code, false, false)) {
        window.set_trusted_devices_message(LookupTranslation(kPairingCopied, language));
      } else {
        show(kClipboardRefused, true);
      }
    } else if (action == "import") {
      const std::string input = window.get_pairing_info_input();
      const std::optional<TrustedDevice> device =
          TrustedDevices::DecodePairingCode(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
      if (!device) return show(kPairingInvalid, false);
      const char* result = kPairingKnown;
      if (!trust.IsTrustedKey(device->public_key)) {
        if (!trust.AddTrustedDevice({device->public_key, device->name, device->device_id})) {
          show(kTrustUpdateFailed, false);
          SyncTrustStatus();
          return;
        }
        result = kPairingAdded;
      }
      window.set_trusted_devices_notice(LookupTranslation(result, language));
      window.set_pairing_info_input("");
    } else if (action == "add") {
      if (!trust.TrustConnectedController(first, second)) show(kTrustUpdateFailed, false);
    } else if (action == "remove") {
      if (!trust.RemoveTrustedDevice(second)) show(kTrustUpdateFailed, false);
    }
  } catch (const std::exception&) {
    show(copy ? kPairingCopyFailed : kTrustUpdateFailed, copy);
  }
  SyncTrustStatus();
}

std::string MainWindowController::DeviceAliasFor(const std::string& key) {
  std::string device_id = key;
  std::string name;
  if (const auto session = runtime_.FindRemoteSession(key)) {
    // Aliases and records are kept under the member key, not the trust key.
    device_id = session->WallKey();
    std::lock_guard lock(session->host_info_lock);
    name = session->host_name;
  } else {
    // Also a controller that is not active (yet, or any more) keeps its name.
    name = runtime_.ControllerName(key);
  }
  std::string address;
  int32_t port = 52888;
  for (const runtime::RecentRecord& record : runtime_.RecentRecords()) {
    if (record.remote_id != device_id) continue;
    if (name.empty() || name == "unknown") name = record.host_name;
    if (record.is_lan) {
      address = record.address;
      port = record.port;
    }
    break;
  }
  const std::string alias = runtime_.settings().AliasFor(device_id, name, "", address, port);
  return alias == device_id ? std::string() : alias;
}

void MainWindowController::RequestNewReleaseNotes() {
  ui_.main_window->set_release_notes_requested(web_actions_->ReleaseNotesDue());
}

void MainWindowController::SyncReleaseNotes() {
  ui::MainWindow& main = *ui_.main_window;
  if (!main.get_release_notes_requested() || !main.window().is_visible() || main.window().is_minimized() ||
      !main.get_release_notes_may_show() || ui_.file_dialog_open || runtime_.HasActiveSessions())
    return;
  web_actions_->PresentReleaseNotes();
}

void MainWindowController::SyncUpdateState() {
  web_actions_->Poll();
  updater::Controller* coordinator = app_.update_controller();
  if (!coordinator) return;
  if (!update_started_) {
    update_started_ = true;
    coordinator->ConfirmInstalledUpdate();
  }
  if (coordinator->WaitForHelper()) {
    runtime_.RequestQuit();
    return;
  }
  VersionChecker* checker = app_.version_checker();
  if (checker && checker->Poll(std::time(nullptr))) {
    // The version check answered: the offered version on both windows.
    const std::optional<VersionInfo>& latest = checker->latest();
    const std::optional<std::string> label =
        latest ? AvailableUpdateLabel(checker->current_version(), *latest) : std::nullopt;
    for (const auto& window : {ui_.main_window, ui_.hub_window}) {
      window->set_latest_version_text(label ? "v" + latest->version : std::string());
      window->set_latest_release_name(latest ? latest->release_name : std::string());
      window->set_latest_release_date(latest ? latest->release_date : std::string());
      window->set_update_downloaded(label && !latest->update_envelope.empty() &&
                                    coordinator->CanInstall(latest->update_envelope));
    }
    ui_.main_window->set_update_prompt_requested(label.has_value());
    const std::string notes = label ? latest->release_notes : std::string();
    ReplaceRows(*ui_.release_notes_model, ReleaseNoteParagraphs(notes.data(), notes.size()));
  }
  const bool retry = checker && checker->latest() && !checker->latest()->update_envelope.empty() &&
                     coordinator->CanInstall(checker->latest()->update_envelope);
  const UpdatePresentation shown = PresentUpdate(static_cast<int32_t>(coordinator->state()), coordinator->progress(),
                                                 retry, coordinator->message(), Language());
  for (int i : {0, 1}) {
    ui::MainWindow& window = Window(i);
    if (sent_[i].Changed("update_retry_available", shown.retry_available))
      window.set_update_retry_available(shown.retry_available);
    if (sent_[i].Changed("update_in_progress", shown.in_progress)) window.set_update_in_progress(shown.in_progress);
    if (sent_[i].Changed("update_failed", shown.failed)) window.set_update_failed(shown.failed);
    if (sent_[i].Changed("update_status_text", shown.status_text)) window.set_update_status_text(shown.status_text);
  }
}

void MainWindowController::BindMainWindowCallbacks(int index) {
  ui::MainWindow& window = Window(index);
  window.on_copy_local_id([this] {
    const std::string id = runtime_.LocalDeviceId();
    // The X clipboard is written through SDL, which keeps the reason.
    SDL_ClearError();
    if (CopyText(id, true, false)) return true;
    const char* error = SDL_GetError();
    BV_LOG_WARN("Copy local id failed: {}", id.empty() ? "no device ID yet" : (*error ? error : "no clipboard"));
    return false;
  });
  // The LAN prompt's fingerprint Copy ignores the answer: the LAN error says it.
  window.on_copy_text([this](const ui::SharedString& text) {
    if (CopyText(text, true, false)) return true;
    BV_LOG_WARN("Cannot copy text");
    runtime_.SetLanStatusText("Cannot copy text");
    return false;
  });
  // Only the connection password is copied without sharing; it is marked
  // for clipboard histories not to keep.
  window.on_copy_text_without_sync([this](const ui::SharedString& text) {
    const bool secret = text == runtime_.DevicePassword() || text == runtime_.LanPassword();
    return CopyText(text, false, secret);
  });
  window.on_toggle_local_password_visible([this, index] {
    device_list_->SetLocalPasswordVisible(!device_list_->local_password_visible());
    Window(index).set_local_password_visible(device_list_->local_password_visible());
  });
  window.on_generate_random_password([this] { password_change_->GenerateRandomPassword(); });
  window.on_change_password([this, index](const ui::SharedString& text) { return ChangePassword(index, text); });
  window.on_remove_recent_device([this](const ui::SharedString& key) { RemoveRecentDevice(key); });
  window.on_set_access_password([this](const ui::SharedString& key, bool unlock, const ui::SharedString& password) {
    return SaveDevicePassword(key, unlock, password);
  });
  window.on_set_device_alias(
      [this](const ui::SharedString& key, const ui::SharedString& alias) { SaveDeviceAlias(key, alias); });
  window.on_history_view_changed([this] { SyncDeviceList(); });
  window.on_open_larvion_window([this] { app_.ShowLarvionWindow(); });
  BindGalleryCallbacks(index);
  window.on_device_group_filter_changed([this](int filter) {
    device_list_->SelectGroupFilter(filter);
    SyncDeviceList();
  });
  window.on_refresh_settings([this, index] { SyncSettingsUi(index); });
  window.on_refresh_autostart_status([this, index] { SyncAutostartState(index); });
  window.on_lan_listen_address_selected(
      [this, index](const ui::SharedString& address) { return ChooseLanListenAddress(index, address, std::nullopt); });
  window.on_apply_lan_listen_settings([this, index](const ui::SharedString& address, const ui::SharedString& port) {
    return ChooseLanListenAddress(index, address, port);
  });
  window.on_restart_lan_listener([this] { runtime_.RestartLanListener(); });
  window.on_retry_lan_password([this] { runtime_.RetryLanPassword(); });
  window.on_persist_settings([this, index] { return SaveSettings(index); });
  window.on_choose_file_transfer_save_path([this, index] { ChooseFileTransferSavePath(index); });
  window.on_auto_virtual_display_toggled([this](bool enabled) { AutoVirtualDisplayToggled(enabled); });
  window.on_open_accessibility_settings([this] { OpenPermissionSettings(true); });
  window.on_open_screen_recording_settings([this] { OpenPermissionSettings(false); });
  window.on_start_permission_migration([this] { runtime_.permissions().StartMacPermissionMigration(true); });
  window.on_show_main_window([this, index] { ShowPermissions(index == 1); });
  window.on_permissions_dialog_closed([this] {
    PermissionRuntime& p = runtime_.permissions();
    p.permission_attention_dismissed = true;
    p.permission_attention_forced = false;
    p.permissions_attention_needed = false;
    SyncPermissionStatus();
  });
  window.on_trusted_devices_action([this, index](const ui::SharedString& action, const ui::SharedString& first,
                                                 const ui::SharedString& second) {
    TrustedDevicesAction(index, action, first, second);
  });
  window.on_reconnect_signal([this](bool host) {
    BV_LOG_INFO("Signal reconnect requested from the status bar");
    if (runtime_.ForceSignalReconnect(host) != 0) {
      BV_LOG_WARN("Signal reconnect could not be started");
      runtime_.PostNotice(LocalizeText("host_reconnect_failed", Language()));
    }
  });
  window.on_check_for_updates([this] {
    if (VersionChecker* checker = app_.version_checker()) checker->CheckNow(std::time(nullptr));
    SyncDeviceList();
  });
  window.on_update_requested([this, index] {
    updater::Controller* coordinator = app_.update_controller();
    VersionChecker* checker = app_.version_checker();
    if (coordinator && (coordinator->state() == updater::Controller::State::Preparing ||
                        coordinator->state() == updater::Controller::State::WaitingForHelper))
      return;
    ui::MainWindow& w = Window(index);
    if (coordinator && checker && checker->latest() && coordinator->CanInstall(checker->latest()->update_envelope)) {
      w.set_about_panel_open(false);
      w.set_update_prompt_open(true);
      w.set_update_confirm_visible(true);
    } else {
      w.invoke_open_website();
    }
  });
  window.on_confirm_update([this, index] {
    if (!Window(index).get_update_confirm_visible()) return;
    for (const auto& w : {ui_.main_window, ui_.hub_window}) w->set_update_confirm_visible(false);
    updater::Controller* coordinator = app_.update_controller();
    VersionChecker* checker = app_.version_checker();
    if (!coordinator || !checker || !checker->latest()) return;
    const auto state = coordinator->state();
    if (state == updater::Controller::State::Preparing || state == updater::Controller::State::WaitingForHelper)
      return;
    if (!coordinator->CanInstall(checker->latest()->update_envelope)) return;
    coordinator->Start(checker->latest()->update_envelope);
    SyncUpdateState();
  });
  window.on_cancel_update([this] {
    if (updater::Controller* coordinator = app_.update_controller()) coordinator->Cancel();
  });
  web_actions_->Bind(window);
  // The dialog's Install sets the microphone up on the sound server itself
  // (the web actions' set-up program needs the checkout), and its row
  // shows the device at once.
  window.on_install_virtual_microphone([this] {
    PermissionRuntime& p = runtime_.permissions();
    p.OpenMacMicrophoneInstaller();
    p.RefreshMacPermissionStatus(true);
    SyncPermissionStatus();
  });
  BindGalleryEditing(index);
  window.on_export_diagnostics([this] { app_.ExportDiagnosticLogs(); });
  if (index == 0) {
    window.on_open_controller_files([this](const ui::SharedString& id) {
      if (!id.empty()) app_.OpenFileManager(id, false);
    });
  }
}

}  // namespace brennvale
