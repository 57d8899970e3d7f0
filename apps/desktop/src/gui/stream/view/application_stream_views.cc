#include "gui/stream/view/application_stream_views.h"

#include <string>
#include <utility>

#include "config_center/config_center.h"
#include "gui/stream/display_window_sync.h"
#include "gui/stream/stream_display_tab_hint.h"
#include "gui/stream/stream_display_tabs.h"
#include "gui/stream/stream_strings.h"
#include "gui/stream/view/scaled_pointer.h"
#include "gui/stream/view/stream_file_drop.h"
#include "gui/stream/view/stream_view_bridges.h"
#include "gui/stream/view/stream_window_actions.h"
#include "gui/video/display_window_renderer.h"
#include "logging/app_logger.h"
#include "platform/linux/video/gl_video_renderer.h"
#include "runtime/gui_runtime.h"
#include "trust/trust_runtime_hooks.h"

namespace brennvale {

namespace {

// Keys go to a session only while the window is this application's key
// window, under the pointer and with no other window above it there. The
// X window is looked up once; a lookup that no longer finds its frame is
// made again at the next key. The check lives in the window it is set on.
template <typename Window>
std::function<bool()> KeyCaptureCheck(app::StreamViewPlatform& platform, Window& window) {
  return [&platform, &window, native = std::make_shared<NativeView>(0)] {
    if (*native == 0 || !platform.WindowFrame(*native)) *native = platform.NativeViewOf(window);
    return app::StreamKeyboardTarget(platform, *native)();
  };
}

// Where the window system has no native cursor: the drawn one stands in.
class NoNativeCursors final : public NativeStreamCursors {
 public:
  int32_t ApplyNativeStreamCursor(NativeView, const NativeCursorRequest&) override { return kNativeCursorNone; }
  void RemoveNativeStreamCursor(NativeView) override {}
};

NativeStreamCursors& CursorsOf(app::StreamView& view) {
  static NoNativeCursors none;
  NativeStreamCursors* native = view.platform.NativeCursors();
  return native ? *native : none;
}

}  // namespace

ApplicationStreamViews::ApplicationStreamViews(GuiRuntime& runtime, MainLoop& loop,
                                               std::function<app::StreamViews*()> views,
                                               std::function<int32_t()> language)
    : RuntimeStreamHost(runtime), loop_(loop), views_(std::move(views)), language_(std::move(language)) {}

void ApplicationStreamViews::RefreshStreamWindowState(ui::StreamWindow& window) {
  const ui::WindowHandle handle = window.window();
  const bool fullscreen = handle.is_fullscreen();
  const bool maximized = !fullscreen && handle.is_maximized();
  if (window.get_immersive_fullscreen()) window.set_immersive_fullscreen(false);
  if (window.get_fullscreen() != fullscreen) window.set_fullscreen(fullscreen);
  if (window.get_window_maximized() != maximized) window.set_window_maximized(maximized);
}

void ApplicationStreamViews::ApplyStreamStrings(ui::StreamWindow& window) {
  const int32_t language = language_();
  if (language >= 0) brennvale::ApplyStreamStrings(window.backend(), language);
}

ApplicationStreamViews::~ApplicationStreamViews() = default;

void ApplicationStreamViews::Sync(app::StreamViewPlatform& platform, VideoFrameScheduler& scheduler) {
  app::StreamViews* views = views_();
  if (!views) return;
  if (!presentation_installed_) {
    presentation_.Install(scheduler, [this](double waited_ms) {
      runtime_.ReportStreamTiming(waited_ms);
      if (app::StreamViews* current = views_()) app::PresentPendingFrames(*current);
    });
    // A frame the decoder hands over is presented at once, not on the
    // next tick.
    if (const app::FramePresentation::Notifier notifier = presentation_.CurrentNotifier()) {
      runtime_.SetUiWake([notifier] {
        if (*notifier) (*notifier)();
      });
    }
    presentation_installed_ = true;
  }
  app::SyncStreamViews(*views, *this, *this, platform);
  for (auto it = view_states_.begin(); it != view_states_.end();) {
    if (views->find(it->first) != views->end()) {
      ++it;
      continue;
    }
    // The native cursor's rectangle goes with its window, and so does the keyboard.
    if (const NativeView cursor = it->second.cursor.native_cursor_view) platform.DetachNativeStreamCursor(cursor);
    if (KeyboardTarget().keyboard_target_id == it->first) ReleaseKeyboardFocus();
    transitions_.Forget(it->first);
    it = view_states_.erase(it);
  }
  // Super+F, from the window's keys or the native capture: the window
  // holding the keyboard goes into or out of full screen.
  if (TakeFullscreenRequests() > 0) {
    const KeyboardTargetState& target = KeyboardTarget();
    app::StreamView* view = target.stream_window_focused && target.keyboard_target_display < 0
                                ? FindStreamView(target.keyboard_target_id)
                                : nullptr;
    if (view) app::OnFullscreenToggled(*view, *this);
  }
  PublishFullscreenKey(*views);
  app::SyncFrameScheduling(*views, scheduler);
}

void ApplicationStreamViews::PublishFullscreenKey(app::StreamViews& views) {
  const KeyboardTargetState& target = KeyboardTarget();
  const bool focused = target.stream_window_focused && target.keyboard_target_display < 0;
  bool held = false;
  for (auto& [remote_id, view] : views) {
    if (focused && remote_id == target.keyboard_target_id) {
      held = view.fullscreen_key_down;
    } else {
      // A window without the keyboard gets no release, so it holds none.
      view.fullscreen_key_down = false;
    }
  }
  runtime_.fullscreen_key_held = held;
}

std::shared_ptr<const std::function<void(double)>> ApplicationStreamViews::StreamTimingCallback() {
  return std::make_shared<const std::function<void(double)>>([this](double waited_ms) {
    if (app::StreamViews* views = views_()) app::CountPresentationWait(*views, waited_ms);
  });
}

void ApplicationStreamViews::StopPresentation(VideoFrameScheduler& scheduler) {
  runtime_.SetUiWake(nullptr);
  presentation_.Shutdown(scheduler);
  presentation_installed_ = false;
}

std::string ApplicationStreamViews::SizeKey(const Session& session) {
  // A LAN session's id is new with every connection; its device key stays.
  return session.lan_endpoint && !session.device_key.empty() ? session.device_key : session.remote_id;
}

std::optional<std::pair<int32_t, int32_t>> ApplicationStreamViews::SavedSize(const std::string& remote_id) const {
  const auto it = saved_sizes_.find(remote_id);
  if (it != saved_sizes_.end()) return it->second;
  // A size kept by an earlier run.
  const ConfigCenter* config = runtime_.Config();
  return config ? config->GetDeviceStreamWindowSize(remote_id) : std::nullopt;
}

app::StreamView* ApplicationStreamViews::FindStreamView(const std::string& remote_id) {
  app::StreamViews* views = views_();
  if (!views) return nullptr;
  const auto it = views->find(remote_id);
  return it == views->end() ? nullptr : &it->second;
}

std::vector<app::StreamView*> ApplicationStreamViews::AllStreamViews() {
  app::StreamViews* views = views_();
  return views ? app::ViewList(*views) : std::vector<app::StreamView*>{};
}

void ApplicationStreamViews::SyncSwapCtrlCmd() {
  RuntimeStreamHost::SyncSwapCtrlCmd();
  const ConfigCenter* config = runtime_.Config();
  if (main_windows_swap_) main_windows_swap_(config && config->IsSwapMacosCtrlCmd());
}

std::vector<std::shared_ptr<ApplicationStreamViews::Session>> ApplicationStreamViews::RemoteSessions() {
  return runtime_.RemoteSessions();
}

void ApplicationStreamViews::InitializeStreamWindow(app::StreamView& view) {
  const std::string& id = view.session().remote_id;
  std::vector<brennvale::StreamView*> others;
  if (app::StreamViews* views = views_()) {
    for (auto& [other_id, other] : *views) others.push_back(&other.core);
  }
  // Binds the presenter and gives the session its renderer slot. A LAN
  // session's key is no name for a person: its window is named by address.
  const std::optional<runtime::RecentLanEndpoint>& lan = view.session().lan_endpoint;
  brennvale::InitializeStreamWindow(view.core, others, *this, lan ? lan->address : std::string(), lan ? lan->port : 0);
  if (const auto size = SavedSize(SizeKey(view.session()))) {
    view.window_width = size->first;
    view.window_height = size->second;
  }
  app::BindStreamCallbacks(view, *this);
  ViewState& state = view_states_[id] = ViewState{};
  state.frame.window_size[0] = uint32_t(view.window_width);
  state.frame.window_size[1] = uint32_t(view.window_height);
  state.frame.centering_ticks_left = view.centre_attempts;
  // The window asks for the native pointer only where the platform has one.
  view.window()->set_native_cursor_supported(view.platform.NativeCursors() != nullptr);
  // The current cursor's picture arriving on the data thread redraws the
  // cursor on the UI thread.
  std::function<void()> previous;
  {
    gui_detail::RemoteSession& session = view.session();
    std::lock_guard lock(session.cursor_lock);
    previous = std::exchange(session.on_cursor_image, app::CursorImageBridge(*this, view));
  }
  previous = nullptr;
  view.window()->on_key_capture_active(KeyCaptureCheck(view.platform, *view.window()));
  // The upkeep centres the window, then shows it.
  view.window()->window().set_size(static_cast<float>(view.window_width), static_cast<float>(view.window_height));
  BV_LOG_INFO("Stream window opened for {}", id);
}

void ApplicationStreamViews::StopMicrophoneFor(Session& session) { runtime_.StopMicrophoneOf(session, 0); }

void ApplicationStreamViews::SyncStreamWindow(app::StreamView& view) {
  // The UI toolkit answers the window system's close by hiding the window
  // and tells nobody: a shown window found hidden was closed by the user,
  // which is the window's close request.
  // The window's own unmapping tells it too, where the toolkit still
  // answers that the window is visible. Asked first: the unmapping of a
  // window being destroyed comes before its destruction is known.
  const bool closed = view.platform.TakeCloseRequest(*view.window());
  // A window another client destroyed is closed as the user's close would,
  // without a word more to the toolkit about it.
  if (view.platform.WindowGone(*view.window())) {
    if (!view.window_gone) {
      view.window_gone = true;
      view.window_shown = false;
      BV_LOG_INFO("Stream window of {} closed: its X window was destroyed", view.session().remote_id);
      view.window()->invoke_disconnect_requested();
    }
    return;
  }
  // The toolkit's answers about the window (shown, minimised, its size) are
  // script-engine reads: kept while its X window tells of no change.
  const ui::WindowHandle handle = view.window()->window();
  switch (view.platform.TakeWindowNews(*view.window())) {
    case app::StreamViewPlatform::WindowNews::kUnwatched:
      handle.forget_state();
      break;
    case app::StreamViewPlatform::WindowNews::kChanged:
      handle.forget_state();
      handle.keep_state();
      break;
    case app::StreamViewPlatform::WindowNews::kUnchanged:
      handle.keep_state();
      break;
  }
  if (view.window_shown && (closed || !view.window()->window().is_visible())) {
    view.window_shown = false;
    if (view.session().larvion_mode.load()) view.session().window_shown.store(false);
    BV_LOG_INFO("Stream window of {} closed by the window system", view.session().remote_id);
    view.window()->invoke_disconnect_requested();
    // Only the session's close takes the window away; one the close left
    // wanted shows again.
    if (app::WantsStreamView(view.session()) && FindRemoteSession(view.session().remote_id) == view.core.session) {
      view.window()->window().show();
      return;
    }
  }
  app::TakeStreamFileDrops(view, *this);
  const auto it = view_states_.find(view.session().remote_id);
  if (it == view_states_.end()) return;
  const int32_t language = language_() >= 0 ? language_() : 1;
  // The renderer's video window goes beneath the toolkit window under a
  // compositing manager and above it, shaped around the overlays, without.
  ViewState& state = it->second;
  SyncUnlockPrompt(view, state, language);
  const bool attached = view.core.presenter.EnsureAttached();
  if (attached) {
    BV_LOG_INFO("Stream window of {} draws its video in its own window, {} its drawing", view.session().remote_id,
                view.core.presenter.VideoWindowAbove() ? "above" : "beneath");
  }
  StreamWindowFrameInputs frame = app::ReadStreamWindowFrame(view, language);
  {
    // The title names the device as the home page does: its alias first.
    const std::string& id = view.session().remote_id;
    std::string name = runtime_.settings().AliasFor(id, frame.device_name, "", "", 0);
    if (name != id) frame.device_name = std::move(name);
  }
  if (remote_update_check_) {
    gui_detail::RemoteSession& s = view.session();
    bool pending = false;
    std::string version;
    {
      // The version is compared outside the lock the network threads share.
      std::lock_guard lock(s.host_info_lock);
      pending = s.host_info_received && !s.remote_update_dismissed;
      if (pending) version = s.app_version;
    }
    frame.remote_update_recommended = pending && remote_update_check_(version);
  }
  // The presentation pace and the statistics follow the host's frame rate.
  view.core.host_frame_rate = frame.video_settings.host_frame_rate;
  SyncStreamWindowFrame(*view.window(), state.frame, frame, main_display_bounds_, attached,
                        [this, &view] { RequestStreamRedraw(view.session()); });
  // The window's controls read the countdown from the record.
  view.centre_attempts = state.frame.centering_ticks_left;
  if (!view.window_shown && view.window()->window().is_visible()) {
    view.window_shown = true;
    // The clipboard follows a session whose window shows, also a gallery
    // member's opened from the main window.
    view.session().window_shown.store(true);
  }
  // The window becoming or ceasing to be the key window reaches the
  // keyboard target as a focus callback would: the toolkit tells of neither.
  const NativeView native = ShownNativeView(view);
  const bool key = native && view.platform.ActiveKeyWindow(native);
  if (state.key_window != key) {
    state.key_window = key;
    // The window's own focus effects follow it: its popups close, the
    // game-mode hint and the frame-rate card hide.
    view.window()->set_window_focused(key);
    UpdateKeyboardFocus(view, key, -1, false);
  }
  transitions_.Sync(view, *this, key);
  // Once the window system shows it.
  if (view.window_shown && !state.focus_given) {
    if (const NativeView native = view.platform.NativeViewOf(*view.window())) {
      view.platform.FocusShownWindow(native);
      state.focus_given = true;
    }
  }
  app::SyncStreamViewStatistics(view, *state.statistics, language, std::chrono::steady_clock::now());
  // Windows closed in this pass give their displays back to the tabs at once.
  SyncDisplayWindows(view);
  SyncDisplayTabs(view);
  SyncRemoteCursor(view);
  // Before the game mouse's pass, which drops an Escape it does not use.
  app::SyncViewScaledPointer(view, *this, PointerSensitivityPercent(),
                             [this] { return TakeKeyboardEscapeRequested(); });
  SyncGameMouse(view);
}

void ApplicationStreamViews::SyncUnlockPrompt(app::StreamView& view, ViewState& state, int32_t language) {
  const Session& session = view.session();
  std::shared_ptr<ControllerSession> unlock = runtime_.UnlockSession(session.remote_id);
  if (!unlock) return;
  // A LAN host's saved passwords belong to its endpoint's record.
  const std::string key = session.lan_endpoint && !session.history_key.empty() ? session.history_key
                                                                              : session.remote_id;
  UnlockPassInputs inputs;
  inputs.history_account = [this, key] {
    runtime::Thumbnail* store = runtime_.RecentStore();
    return store ? store->UnlockHistoryAccount(key) : std::string();
  };
  inputs.language = language;
  inputs.submit = [this, id = session.remote_id](std::shared_ptr<std::string> secret) {
    runtime_.SubmitUnlock(id, secret, false);
  };
  inputs.run_task = [this](std::function<void()> task) {
    try {
      unlock_worker_.Post(std::move(task));
    } catch (const std::exception&) {
      // Stopped: the task's future reads as no result.
    }
  };
  SyncSessionUnlock(*view.window(), state.unlock, *unlock, unlock_store_, unlock_clock_, inputs);
}

int32_t ApplicationStreamViews::PointerSensitivityPercent() {
  const ConfigCenter* config = runtime_.Config();
  return config ? config->GetMouseSensitivity() : 100;
}

bool ApplicationStreamViews::UpdateGameMouseCapture(app::StreamView& view) {
  const auto it = view_states_.find(view.session().remote_id);
  if (it == view_states_.end()) return false;
  return app::RunGameMouse(view, *this, it->second.game_mouse, TakeKeyboardEscapeRequested(),
                           float(PointerSensitivityPercent()), [this](int32_t dx, int32_t dy) {
                             RemoteAction action;
                             action.SetType(RemoteActionType::Mouse);
                             action.mouse.relative = true;
                             action.mouse.dx = float(dx);
                             action.mouse.dy = float(dy);
                             SendRemoteInput(action, false, 0);
                           });
}

bool ApplicationStreamViews::BeginScaledPointer(app::StreamView& view, bool down, float x, float y) {
  return !app::BeginViewScaledPointer(view, *this, PointerSensitivityPercent(), down, x, y);
}

bool ApplicationStreamViews::TakeRelativeMotion(app::StreamView& view) {
  return view.platform.TakeRelativeMotion(*view.window()).has_value();
}

void ApplicationStreamViews::SyncGameMouse(app::StreamView& view) {
  ui::StreamWindow& w = *view.window();
  if (!w.get_game_mouse_mode()) {
    // An Escape typed outside the game mouse must not end the next one.
    TakeKeyboardEscapeRequested();
    return;
  }
  const Session& s = view.session();
  // Before the capture the press on the picture takes the keyboard itself.
  const char* lost = app::HeldPointerLost(view, FocusState(), w.get_game_mouse_captured());
  if (!lost && !s.supports_relative_mouse.load()) lost = "the session is not in control";
  // A dialog of the window wants the pointer.
  if (!lost && w.get_dialog_open()) lost = "a dialog of the window is open";
  if (!lost) {
    if (!UpdateGameMouseCapture(view)) BV_LOG_INFO("Game mouse of {} released", s.remote_id);
    return;
  }
  BV_LOG_INFO("Game mouse of {} released: {}", s.remote_id, lost);
  app::ReleaseGameMouse(view, *this);
}

void ApplicationStreamViews::SyncDisplayTabs(app::StreamView& view) {
  Session& s = view.session();
  DisplayTabsInputs in;
  std::vector<gui_detail::RemoteDisplay> displays;
  {
    std::lock_guard lock(s.host_info_lock);
    displays = s.remote_displays;
    in.has_display_windows_key = s.display_windows_announced;
  }
  in.connected = s.status.load() == 1 && s.connected.load();
  in.peer_closing = s.closing.load();
  in.supports_display_windows = s.supports_display_windows.load();
  in.view_only = s.view_only.load();
  in.control = !in.view_only;
  in.language = language_() >= 0 ? language_() : 1;
  std::map<int32_t, std::shared_ptr<ui::DisplayWindow>> detached;
  for (const auto& [index, display] : view.display_windows) detached[int32_t(index)] = display.window;
  DisplayTabsState& tabs = view.display_tabs;
  int32_t shown = s.selected_display.load();
  SyncStreamDisplayTabs(*view.window(), tabs, displays, shown, detached, in);
  if (shown != s.selected_display.load()) s.selected_display.store(shown);
  view.tab_display_indices.assign(tabs.tab_displays.begin(), tabs.tab_displays.end());
  GlVideoRenderer* gl = dynamic_cast<GlVideoRenderer*>(view.core.renderer.get());
  SyncStreamDisplayTabHint(*view.window(), ReadDisplayTabHint(*view.window(), gl ? &gl->display_tabs() : nullptr,
                                                              gl && gl->IsSurfaceAttached()));
}

void ApplicationStreamViews::SyncDisplayWindows(app::StreamView& view) {
  Session& s = view.session();
  const ui::WindowHandle stream = view.window()->window();
  DisplayWindowsInputs in = ReadDisplayWindowsInputs(s, stream.is_visible() && !stream.is_minimized(),
                                                     language_() >= 0 ? language_() : 1);
  const app::StreamFocusState& f = FocusState();
  in.keyboard_target_here = f.keyboard_focus_active && f.keyboard_focus_device == s.remote_id;
  in.keyboard_target_display = f.keyboard_focus_display;
  in.gallery_focus = !f.hub_focus_key.empty();
  in.control = !in.view_only;
  const std::string id = s.remote_id;
  auto send = [this, id](const std::string& text, const std::string& label) {
    if (runtime_.SendSessionData(id, text.data(), text.size(), label.c_str()) != 0) return false;
    BV_LOG_INFO("Display windows of {} requested: {}", id, text);
    return true;
  };
  auto attach = [id](DisplayWindowEntry& e) {
    auto& d = static_cast<app::StreamView::DisplayWindow&>(e);
    if (!d.presenter || !d.presenter->EnsureAttached()) return false;
    BV_LOG_INFO("{} of {} draws its video in its own window, {} its drawing", d.presenter->stream_key(), id,
                d.presenter->VideoWindowAbove() ? "above" : "beneath");
    return true;
  };
  // Each shown window's X window is looked up once, for its native cursor.
  for (auto& [index, d] : view.display_windows) {
    if (!d.native_view && d.window && d.window->window().is_visible()) d.native_view = view.platform.NativeViewOf(*d.window);
  }
  DisplayWindowsContext c =
      BindDisplayWindowsContext(s, send, attach, [this] { ReleaseKeyboardFocus(); }, &CursorsOf(view));
  c.close_window = [](DisplayWindowEntry& e) {
    auto& d = static_cast<app::StreamView::DisplayWindow&>(e);
    d.alive.store(false, std::memory_order_release);
    if (d.presenter) d.presenter->Detach();
    if (d.window) d.window->hide();
  };
  brennvale::SyncDisplayWindows(view.display_windows, view.display_requests, in, c, std::chrono::steady_clock::now());
}

bool ApplicationStreamViews::OpenDisplayWindow(app::StreamView& view, uint32_t display) {
  const auto [it, inserted] = view.display_windows.try_emplace(display);
  if (!inserted) return false;
  app::StreamView::DisplayWindow& d = it->second;
  d.window = ui::DisplayWindow::create();
  if (!d.window) {
    view.display_windows.erase(it);
    return false;
  }
  // Frames arrive on the decode thread; the presentation pass shows them.
  std::weak_ptr<const std::function<void()>> wake = presentation_.CurrentNotifier();
  // A video surface of its own, as the stream window has, which the decode
  // thread fills directly once attached; the toolkit's image is the
  // fallback where none attaches.
  app::StreamViewPlatform& platform = view.platform;
  Session& session = view.session();
  // No latency tokens: the stream window's figures are its own display's.
  session.display_frames.SetRendererFactory(
      [&platform] { return std::make_shared<DisplayWindowRenderer>(platform.CreateVideoRenderer(), nullptr); });
  d.frame = session.display_frames.Acquire(int32_t(display), std::make_shared<std::function<void()>>([wake] {
    if (const auto notifier = wake.lock(); notifier && *notifier) (*notifier)();
  }));
  session.display_frames.SetRendererFactory(nullptr);
  const auto* holder = dynamic_cast<const DisplayWindowRenderer*>(d.frame->renderer.get());
  d.presenter = std::make_unique<app::StreamView::DisplayWindow::Presenter>(
      holder ? holder->renderer() : nullptr, d.frame->name,
      [&platform](ui::DisplayWindow& w) { return static_cast<unsigned long>(platform.NativeViewOf(w)); }, false);
  d.presenter->Bind(d.window, nullptr);
  if (language_() >= 0) brennvale::ApplyStreamStrings(d.window->backend(), language_());
  app::BindDisplayWindowCallbacks(view, *this, display);
  // The window's keys go to its display under the stream window's rule.
  d.window->on_pointer_inside(KeyCaptureCheck(view.platform, *d.window));
  SyncDisplayTabs(view);
  const ui::WindowHandle w = d.window->window();
  if (w.is_minimized()) w.set_minimized(false);
  w.show();
  BV_LOG_INFO("Display {} of {} opened in a window of its own", display + 1, view.session().remote_id);
  SyncDisplayWindows(view);
  return true;
}

NativeView ApplicationStreamViews::ShownNativeView(app::StreamView& view) {
  const auto& window = view.window()->window();
  return window.is_visible() && !window.is_minimized() ? view.platform.NativeViewOf(*view.window()) : 0;
}

void ApplicationStreamViews::SyncRemoteCursor(app::StreamView& view) {
  const auto it = view_states_.find(view.session().remote_id);
  if (it == view_states_.end()) return;
  // The display windows draw the cursor over their own picture, and their
  // pointer takes the host's shape where the window system can.
  std::map<int32_t, DisplayCursorWindow>& displays = it->second.cursor.display_windows;
  std::erase_if(displays, [&view](const auto& entry) {
    const auto d = view.display_windows.find(uint32_t(entry.first));
    return d == view.display_windows.end() || d->second.window != entry.second.window;
  });
  for (const auto& [index, display] : view.display_windows) {
    DisplayCursorWindow& cursor = displays[int32_t(index)];
    cursor.display = int32_t(index);
    cursor.window = display.window;
    cursor.native_view = display.cursor_view;
  }
  const uint64_t now_ms = gui_detail::TickMilliseconds();
  const ConfigCenter* config = runtime_.Config();
  RemoteCursorInputs inputs = ReadRemoteCursorInputs(view.session(), now_ms);
  // The display that takes the host's input owns the cursor once the host has switched to it.
  inputs.input_display_selection = view.display_requests.selector.selection;
  inputs.input_display_pending = view.session().sequencer.pending();
  const bool use_remote_cursor = config && config->IsUseRemoteCursor();
  brennvale::SyncRemoteCursor(*view.window(), it->second.cursor, std::move(inputs), use_remote_cursor, now_ms,
                              ShownNativeView(view), CursorsOf(view));
}

void ApplicationStreamViews::UpdateNativeStreamCursor(app::StreamView& view) {
  const auto it = view_states_.find(view.session().remote_id);
  if (it == view_states_.end()) return;
  NativeStreamCursors& native = CursorsOf(view);
  UpdateNativeCursorView(*view.window(), it->second.cursor, ShownNativeView(view), native);
  ApplyStreamNativeCursor(*view.window(), it->second.cursor, native);
}

void ApplicationStreamViews::UpdateDisplayNativeCursor(app::StreamView& view, int32_t display) {
  const auto it = view_states_.find(view.session().remote_id);
  if (it == view_states_.end()) return;
  RemoteCursorViewState& state = it->second.cursor;
  const auto entry = state.display_windows.find(display);
  const auto shown = view.display_windows.find(uint32_t(display));
  if (entry == state.display_windows.end() || shown == view.display_windows.end() ||
      shown->second.window != entry->second.window) {
    return;
  }
  // The window may have been minimised or restored since that pass.
  entry->second.native_view = shown->second.cursor_view;
  ApplyDisplayNativeCursor(entry->second, state.native_cursor_image, state.native_cursor_image_id, CursorsOf(view));
}

void ApplicationStreamViews::SaveSize(app::StreamView& view) {
  // Not the position: the toolkit asks the X server for it, and ends the
  // process when the window is gone. A maximised, full-screen, minimised
  // or too small window keeps the size it last had as a window; one not
  // placed yet has none of its own.
  if (view.centre_attempts > 0) return;
  if (!view.window_gone) app::RememberWindowSize(view);
  const std::string id = SizeKey(view.session());
  saved_sizes_[id] = {view.window_width, view.window_height};
  // For the next run too.
  if (ConfigCenter* config = runtime_.Config()) {
    if (config->SetDeviceStreamWindowSize(id, view.window_width, view.window_height) != 0)
      BV_LOG_WARN("Could not save control window size");
  }
}

std::optional<int> ApplicationStreamViews::StreamViewPendingOperations(const std::string& remote_id) const {
  app::StreamViews* views = views_();
  if (!views || views->find(remote_id) == views->end()) return std::nullopt;
  return 0;
}

void ApplicationStreamViews::BringStreamWindowToFront(const std::string& remote_id) {
  app::StreamView* view = FindStreamView(remote_id);
  if (!view) return;
  const ui::WindowHandle window = view->window()->window();
  if (window.is_minimized()) window.set_minimized(false);
  window.show();
  // Shown already, it may lie under other windows: showing does not raise it.
  if (const NativeView native = view->platform.NativeViewOf(*view->window())) view->platform.ActivateWindow(native);
}

}  // namespace brennvale
