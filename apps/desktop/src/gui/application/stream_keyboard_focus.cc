#include "gui/application/stream_keyboard_focus.h"

#include <utility>
#include <vector>

#include "gui/application/stream_view.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"

namespace brennvale::app {

namespace {

// The X window of a stream or display window, looked up when not known yet.
NativeView StreamNativeView(StreamView& view) {
  if (view.native_view == 0) view.native_view = view.platform.NativeViewOf(*view.window());
  return view.native_view;
}

NativeView DisplayNativeView(StreamView& view, StreamView::DisplayWindow& display) {
  if (display.native_view == 0 && display.window) display.native_view = view.platform.NativeViewOf(*display.window);
  return display.native_view;
}

}  // namespace

ApplicationKeyboardFocus::ApplicationKeyboardFocus(GuiRuntime& runtime, Hooks hooks)
    : runtime_(runtime), hooks_(std::move(hooks)), target_(state_, *this) {}

ApplicationKeyboardFocus::~ApplicationKeyboardFocus() {
  // The predicate calls back in here from the key reader's thread.
  runtime_.LocalKeyboard().SetCapturePredicate(nullptr);
}

FocusView ApplicationKeyboardFocus::MakeFocusView(StreamView& view) {
  const gui_detail::RemoteSession& rs = view.session();
  FocusSession& s = sessions_[rs.remote_id];
  s.remote_id = rs.remote_id;
  s.windowed = rs.window_wanted.load();
  s.closing = rs.closing.load();
  s.connected = rs.status.load() == 1 && rs.connected.load();
  s.view_only = rs.view_only.load();
  s.control = !s.view_only;
  s.input = s.control;
  s.supports_display_input = rs.supports_display_input.load();
  s.has_peer = rs.peer.load() != nullptr;
  s.input_display_selection = view.display_requests.selector.selection;
  s.shown_display = rs.selected_display.load();
  FocusView focus;
  focus.session = &s;
  focus.stream.window = view.window();
  focus.stream.native_view = StreamNativeView(view);
  for (auto& [index, display] : view.display_windows) {
    if (!display.window) continue;
    FocusWindow w;
    w.display_window = display.window;
    w.native_view = DisplayNativeView(view, display);
    w.accepts_input = display.window->get_input_active();
    focus.display_windows[int32_t(index)] = std::move(w);
  }
  return focus;
}

void ApplicationKeyboardFocus::Update(StreamView& view, bool want, int32_t display) {
  StreamViewPlatform* platform = &view.platform;
  platform_.store(platform);
  // Taking the keyboard grab makes the toolkit report its window's focus
  // lost while the window system keeps it there: that is no reason to let go.
  if (!want && display < 0 && Holds(view) && runtime_.LocalKeyboard().NativeCaptureActive() &&
      !view.window()->get_input_blocked() && platform->IsKeyWindow(StreamNativeView(view))) {
    want = true;
  }
  FocusView focus = MakeFocusView(view);
  updating_ = &view;
  target_.UpdateKeyboardFocusTarget(focus, want, display);
  updating_ = nullptr;
  Publish();
}

void ApplicationKeyboardFocus::Release(bool reset_keyboard) {
  target_.ReleaseKeyboardFocusTarget(reset_keyboard);
  Publish();
}

bool ApplicationKeyboardFocus::Holds(const StreamView& view) const {
  return focus_.keyboard_focus_active && focus_.keyboard_focus_device == view.session().remote_id;
}

void ApplicationKeyboardFocus::ReleaseFor(const std::string& remote_id) {
  if (state_.keyboard_target_id == remote_id) Release();
}

bool ApplicationKeyboardFocus::FullscreenShortcutAllowed(StreamView& view) {
  state_.native_keyboard_capture = runtime_.LocalKeyboard().NativeCaptureActive();
  state_.slint_keyboard_fallback = runtime_.LocalKeyboard().NativeCaptureFallenBack();
  FocusView focus = MakeFocusView(view);
  updating_ = &view;
  const bool allowed = target_.FullscreenShortcutAllowed(focus, true);
  updating_ = nullptr;
  Publish();
  return allowed;
}

int32_t ApplicationKeyboardFocus::TakeFullscreenShortcutRequests() {
  return state_.fullscreen_shortcut_requests.exchange(0) + runtime_.LocalKeyboard().TakeShortcutRequests();
}

void ApplicationKeyboardFocus::Publish() {
  const bool held = state_.stream_window_focused && !state_.keyboard_target_id.empty();
  if (held != focus_.keyboard_focus_active ||
      (held && (state_.keyboard_target_id != focus_.keyboard_focus_device ||
                state_.keyboard_target_display != focus_.keyboard_focus_display))) {
    if (held) {
      BV_LOG_INFO("The keyboard goes to {} (display window {})", state_.keyboard_target_id,
                  state_.keyboard_target_display);
    } else {
      BV_LOG_INFO("The keyboard stays local");
    }
  }
  focus_.focus_release_active = state_.releasing_keyboard_target;
  focus_.keyboard_focus_active = held;
  focus_.keyboard_focus_display = held ? state_.keyboard_target_display : -1;
  focus_.keyboard_focus_device = held ? state_.keyboard_target_id : std::string();
  focus_.hub_focus_key = state_.gallery_focus;
  // The tick's keyboard step starts the native capture from these.
  runtime_.stream_window_focused = state_.stream_window_focused;
  runtime_.keyboard_target_active = state_.keyboard_target_active && held;
}

bool ApplicationKeyboardFocus::ApplicationActive() {
  StreamViewPlatform* platform = platform_.load();
  return platform && platform->ApplicationActive();
}

bool ApplicationKeyboardFocus::IsKeyWindow(NativeView view) {
  StreamViewPlatform* platform = platform_.load();
  return platform && view && platform->IsKeyWindow(view);
}

bool ApplicationKeyboardFocus::PointerInKeyWindow(NativeView view) {
  StreamViewPlatform* platform = platform_.load();
  return platform && view && StreamKeyboardTarget(*platform, view)();
}

void ApplicationKeyboardFocus::SetKeyboardCaptureTarget(std::function<bool()> predicate) {
  runtime_.LocalKeyboard().SetCapturePredicate(std::move(predicate));
}

void ApplicationKeyboardFocus::StopKeyboardCapturer() { runtime_.LocalKeyboard().StopKeyboardCapture(); }

void ApplicationKeyboardFocus::ReleaseStreamInput(bool reset_keyboard) {
  if (hooks_.release_stream_input) hooks_.release_stream_input(reset_keyboard);
  runtime_.SetInputTarget(state_.keyboard_target_id, false);
}

void ApplicationKeyboardFocus::UpdateKeyGrab() {
  // The window lets its keyboard be grabbed while it takes input and no
  // overlay of its own holds the keys.
  bool grab = false;
  if (updating_) {
    const gui_detail::RemoteSession& s = updating_->session();
    grab = !s.view_only.load() && !updating_->window()->get_input_blocked();
    runtime_.LocalKeyboard().SetTextInputEnabled(s.text_input_enabled.load());
  }
  state_.keyboard_target_active = grab;
}

void ApplicationKeyboardFocus::SetFocusedSession(const std::string& remote_id) {
  runtime_.SetInputTarget(remote_id, true);
}

// The clipboard's tick offers the local clipboard to the runtime's input
// target, which SetFocusedSession named.
void ApplicationKeyboardFocus::OfferLocalClipboard() {}

bool ApplicationKeyboardFocus::SelectInputDisplay(FocusSession& session, int32_t display) {
  if (!updating_ || updating_->session().remote_id != session.remote_id) return false;
  // The display-window pass sends the selection with the next tick.
  updating_->display_requests.selector.Select(display);
  return true;
}

FocusSession* ApplicationKeyboardFocus::FindRemoteSession(const std::string& remote_id) {
  if (remote_id.empty()) return nullptr;
  const auto it = sessions_.find(remote_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

RuntimeStreamHost::RuntimeStreamHost(GuiRuntime& runtime)
    : runtime_(runtime),
      input_(*this),
      keyboard_(runtime, {[this](bool reset) { ReleaseStreamInput(reset); }}) {}

void RuntimeStreamHost::ReleaseStreamInput(bool) {
  input_.ReleaseHeldButtons(false);
  runtime_.LocalKeyboard().ReleaseAllLocalKeys();
}

std::shared_ptr<gui_detail::RemoteSession> RuntimeStreamHost::FindRemoteSession(const std::string& remote_id) {
  if (remote_id.empty()) return nullptr;
  return runtime_.FindRemoteSession(remote_id);
}

void RuntimeStreamHost::OnStreamWindowClosed(const std::string& remote_id) {
  keyboard_.ReleaseFor(remote_id);
  if (std::shared_ptr<gui_detail::RemoteSession> session = FindRemoteSession(remote_id)) {
    BV_LOG_INFO("Stream window of {} closed; ending the session", remote_id);
    runtime_.CloseRemoteSession(session);
  }
}

void RuntimeStreamHost::ForgetEscapeRequest() { runtime_.LocalKeyboard().TakeEscapeRequested(); }

bool RuntimeStreamHost::KeyboardHookCapturing() { return runtime_.LocalKeyboard().NativeCaptureActive(); }

void RuntimeStreamHost::DrainCapturedKeyboardInput() { runtime_.LocalKeyboard().DrainCapturedKeys(); }

void RuntimeStreamHost::SyncShiftState(bool shift_held) { runtime_.LocalKeyboard().SyncLocalShift(shift_held); }

bool RuntimeStreamHost::RemoteKeyDown(int32_t key) { return runtime_.LocalKeyboard().LocalKeyDown(key); }

void RuntimeStreamHost::SendKey(int32_t key, bool pressed) {
  runtime_.LocalKeyboard().SendLocalKey(key, pressed, 0, false);
}

void RuntimeStreamHost::SendRemoteInput(RemoteAction& action, bool precise, float wheel) {
  runtime_.SendRemoteInput(action, precise, wheel);
}

ConfigCenter* RuntimeStreamHost::Config() { return runtime_.Config(); }

int RuntimeStreamHost::SendControlData(Session& session, const std::string& text) {
  return runtime_.SendSessionData(session.remote_id, text.data(), text.size(), session.control_label.c_str());
}

void RuntimeStreamHost::MuteRemoteSession(const std::shared_ptr<Session>& session) {
  runtime_.MuteRemoteSession(session);
}

void RuntimeStreamHost::UnmuteRemoteSession(const std::shared_ptr<Session>& session) {
  runtime_.UnmuteRemoteSession(session);
}

void RuntimeStreamHost::SyncAudioPlayback() {
  for (StreamView* view : AllStreamViews()) view->window()->set_audio_enabled(view->session().audio_wanted.load());
}

void RuntimeStreamHost::SetDeviceClipboard(const std::string& device_key, bool enabled) {
  runtime_.SetDeviceClipboard(device_key, enabled);
}

void RuntimeStreamHost::DropPeerFiles(Session& session) { runtime_.DropPeerClipboardFiles(session.remote_id); }

bool RuntimeStreamHost::SaveRemoteDisplaySize(const std::string& device_key, const RemoteDisplayResolution& entry) {
  return runtime_.SaveRemoteDisplaySize(device_key, entry);
}

void RuntimeStreamHost::SendUnlockSubmit(Session& session, std::shared_ptr<std::string>& password, bool remember) {
  runtime_.SubmitUnlock(session.remote_id, password, remember);
}

void RuntimeStreamHost::CancelUnlock(Session& session) { runtime_.CancelUnlock(session.remote_id); }

void RuntimeStreamHost::SyncSwapCtrlCmd() {
  const ConfigCenter* config = runtime_.Config();
  const bool swap = config && config->IsSwapMacosCtrlCmd();
  for (StreamView* view : AllStreamViews()) view->window()->set_swap_ctrl_cmd(swap);
}

void RuntimeStreamHost::ResetPointerState() {
  for (StreamView* view : AllStreamViews()) view->pointer = PointerAccumulator{};
}

void RuntimeStreamHost::ToggleSessionMicrophone(const std::shared_ptr<Session>& session) {
  runtime_.ToggleSessionMicrophone(session);
}

void RuntimeStreamHost::OpenFileManager(const std::string& remote_id, bool) {
  static bool logged = false;
  if (!std::exchange(logged, true)) BV_LOG_WARN("No remote file browser here; {} gets none", remote_id);
}

bool RuntimeStreamHost::OpenDisplayWindow(StreamView& view, uint32_t display) {
  static bool logged = false;
  if (!std::exchange(logged, true)) {
    BV_LOG_WARN("No display windows here; display {} of {} stays in the stream window", display,
                view.session().remote_id);
  }
  return false;
}

}  // namespace brennvale::app
