#include "gui/stream/view/stream_keyboard_focus.h"

#include <utility>

#include "gui/stream/view/stream_view.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"

namespace brennvale::app {

RuntimeStreamHost::RuntimeStreamHost(GuiRuntime& runtime) : runtime_(runtime), input_(*this) {}

RuntimeStreamHost::~RuntimeStreamHost() {
  // The capture's thread must not ask a target that is gone.
  runtime_.devices().SetKeyboardCaptureTarget(nullptr);
}

const StreamFocusState& RuntimeStreamHost::FocusState() {
  focus_.hub_focus_key = GalleryHeldKey();
  focus_.group_control_device = runtime_.GroupControlTarget();
  return focus_;
}

void RuntimeStreamHost::ReadGalleryFocus() {
  const std::string key = GalleryHeldKey();
  // The target compares remote IDs; a LAN device's gallery key names its endpoint.
  const std::shared_ptr<gui_detail::RemoteSession> held = FindRemoteSession(key);
  target_state_.gallery_focus = held ? held->remote_id : key;
}

FocusView RuntimeStreamHost::FocusViewOf(StreamView& view, int32_t display) {
  platform_.store(&view.platform);
  ReadGalleryFocus();
  const Session& s = view.session();
  std::unique_ptr<FocusSession>& entry = focus_sessions_[s.remote_id];
  if (!entry) entry = std::make_unique<FocusSession>();
  FocusSession& f = *entry;
  f.remote_id = s.remote_id;
  f.windowed = true;
  f.closing = s.closing.load();
  f.connected = s.status.load() == 1 && s.connected.load();
  f.view_only = s.view_only.load();
  f.control = f.input = !f.view_only;
  f.supports_display_input = s.supports_display_input.load();
  f.has_peer = s.peer.load() != nullptr;
  f.input_display_selection = view.display_requests.selector.selection;
  f.shown_display = s.selected_display.load();
  FocusView v;
  v.session = &f;
  v.stream.window = view.window();
  // The tick writes the window's focus from the window system's key state:
  // asked at a press, the state is the one from before the click made the
  // window key.
  v.stream.shows_key_state = false;
  if (display < 0) {
    v.stream.native_view = view.platform.NativeViewOf(*view.window());
    return v;
  }
  const auto it = view.display_windows.find(uint32_t(display));
  if (it != view.display_windows.end() && it->second.window) {
    FocusWindow& w = v.display_windows[display];
    w.display = it->second.window;
    w.native_view = view.platform.NativeViewOf(*it->second.window);
    w.shows_key_state = false;
  }
  return v;
}

void RuntimeStreamHost::Publish() {
  const KeyboardTargetState& t = target_state_;
  focus_.focus_release_active = t.releasing_keyboard_target;
  focus_.keyboard_focus_active = t.stream_window_focused && !t.keyboard_target_id.empty();
  focus_.keyboard_focus_device = t.keyboard_target_id;
  focus_.keyboard_focus_display = t.keyboard_target_display;
  runtime_.stream_window_focused = t.stream_window_focused;
  runtime_.keyboard_target_active = t.keyboard_target_active;
}

void RuntimeStreamHost::UpdateKeyboardFocus(StreamView& view, bool want, int32_t display, bool take_key) {
  FocusView v = FocusViewOf(view, display);
  const auto it = v.display_windows.find(display);
  const NativeView native = display < 0                       ? v.stream.native_view
                            : it != v.display_windows.end() ? it->second.native_view
                                                            : 0;
  if (!want && runtime_.devices().KeyboardHookCapturing()) {
    // The native capture's keyboard grab makes the toolkit believe its
    // window lost the focus; the window system still has it as key.
    want = native != 0 && view.platform.IsKeyWindow(native);
  } else if (want && take_key && native && !view.platform.IsKeyWindow(native) && view.platform.ApplicationActive()) {
    // The user works in the window: without a window manager nothing else
    // makes it the key window.
    view.platform.FocusShownWindow(native);
  }
  asking_view_ = &view;
  target_.UpdateKeyboardFocusTarget(v, want, display);
  asking_view_ = nullptr;
  Publish();
}

void RuntimeStreamHost::ReleaseKeyboardFocus() {
  // The gallery's own release asks too, also from inside ours.
  if (target_state_.keyboard_target_id.empty() || target_state_.releasing_keyboard_target) return;
  ReadGalleryFocus();
  target_.ReleaseKeyboardFocusTarget(false);
  Publish();
}

bool RuntimeStreamHost::HasKeyboardFocus(StreamView& view) {
  return focus_.keyboard_focus_active && focus_.keyboard_focus_device == view.session().remote_id;
}

bool RuntimeStreamHost::HandleFullscreenShortcut(StreamView& view) {
  target_state_.native_keyboard_capture = runtime_.devices().KeyboardHookCapturing();
  target_state_.slint_keyboard_fallback = false;
  FocusView v = FocusViewOf(view, -1);
  const bool taken = target_.FullscreenShortcutAllowed(v, !view.session().view_only.load());
  Publish();
  return taken;
}

int32_t RuntimeStreamHost::TakeFullscreenRequests() {
  return target_state_.fullscreen_shortcut_requests.exchange(0) + runtime_.devices().TakeFullscreenShortcutRequests();
}

bool RuntimeStreamHost::KeyboardHookCapturing() {
  return focus_.keyboard_focus_active && runtime_.devices().KeyboardHookCapturing();
}

void RuntimeStreamHost::DrainCapturedKeyboardInput() { runtime_.devices().DrainCapturedKeyboardInput(); }

bool RuntimeStreamHost::TakeKeyboardEscapeRequested() { return runtime_.devices().TakeKeyboardEscapeRequested(); }

void RuntimeStreamHost::SendKey(int32_t key, bool pressed, bool shift_held) {
  runtime_.devices().SendToolkitKey(key, pressed, shift_held);
}

void RuntimeStreamHost::SyncShiftState(bool shift_held) { runtime_.devices().SyncShiftState(shift_held); }

bool RuntimeStreamHost::RemoteKeyDown(int32_t key) { return runtime_.devices().IsKeyDown(key); }

bool RuntimeStreamHost::TargetHost::ApplicationActive() {
  StreamViewPlatform* platform = h_.platform_.load();
  return platform && platform->ApplicationActive();
}

bool RuntimeStreamHost::TargetHost::IsKeyWindow(NativeView view) {
  StreamViewPlatform* platform = h_.platform_.load();
  return platform && platform->IsKeyWindow(view);
}

bool RuntimeStreamHost::TargetHost::PointerInKeyWindow(NativeView view) {
  StreamViewPlatform* platform = h_.platform_.load();
  return platform && StreamKeyboardTarget(*platform, view)();
}

void RuntimeStreamHost::TargetHost::SetKeyboardCaptureTarget(std::function<bool()> predicate) {
  h_.runtime_.devices().SetKeyboardCaptureTarget(std::move(predicate));
}

void RuntimeStreamHost::TargetHost::StopKeyboardCapturer() { h_.runtime_.devices().StopKeyboardCapturer(); }

void RuntimeStreamHost::TargetHost::ReleaseStreamInput(bool reset_keyboard) {
  const KeyboardTargetState& t = h_.target_state_;
  // Without a stream window holding the keyboard the gallery lets go of
  // its own input, while that still goes to its session.
  if (t.keyboard_target_id.empty()) return;
  // The host gets the up of every button and key it holds for this side
  // while the session is still the input target.
  h_.input_.ReleaseHeldButtons(false);
  h_.runtime_.devices().ReleaseLocalKeys();
  h_.runtime_.SetInputTarget(t.keyboard_target_id, false);
  // An overlay took the keyboard: the window forgets the buttons it shows
  // pressed, whose ups went out above.
  if (!reset_keyboard || !t.gallery_focus.empty()) return;
  if (StreamView* view = static_cast<StreamViewHost&>(h_).FindStreamView(t.keyboard_target_id)) {
    view->window()->invoke_release_all_buttons();
  }
}

void RuntimeStreamHost::TargetHost::ClearGalleryFocus() {
  KeyboardTargetState& t = h_.target_state_;
  if (t.gallery_focus.empty() || !h_.gallery_end_) return;
  h_.gallery_end_();
  // The gallery put the session's own control switch back; the target's
  // picture of the session takes it.
  const std::shared_ptr<gui_detail::RemoteSession> held = h_.FindRemoteSession(t.gallery_focus);
  t.gallery_focus_had_control = held && !held->view_only.load();
}

void RuntimeStreamHost::TargetHost::OfferLocalClipboard() { h_.runtime_.OfferLocalClipboard(); }

void RuntimeStreamHost::TargetHost::UpdateKeyGrab() {
  FocusSession* s = FindRemoteSession(h_.target_state_.keyboard_target_id);
  h_.target_state_.keyboard_target_active = s && s->control && !s->view_only;
}

void RuntimeStreamHost::TargetHost::SetFocusedSession(const std::string& remote_id) {
  h_.runtime_.SetInputTarget(remote_id, true);
  for (auto& [id, session] : h_.focus_sessions_) session->focused = id == remote_id;
}

bool RuntimeStreamHost::TargetHost::SelectInputDisplay(FocusSession& session, int32_t display) {
  StreamView* view = h_.asking_view_;
  if (!view || view->session().remote_id != session.remote_id) return false;
  Session& s = view->session();
  if (!brennvale::SelectInputDisplay(s.sequencer, s.peer.load(), view->display_requests.selector, display)) {
    BV_LOG_WARN("Input display {} of {} could not be selected; its window does not take the keyboard", display,
                session.remote_id);
    return false;
  }
  session.input_display_selection = display;
  return true;
}

FocusSession* RuntimeStreamHost::TargetHost::FindRemoteSession(const std::string& remote_id) {
  const auto it = h_.focus_sessions_.find(remote_id);
  return it == h_.focus_sessions_.end() ? nullptr : it->second.get();
}

std::shared_ptr<gui_detail::RemoteSession> RuntimeStreamHost::FindRemoteSession(const std::string& remote_id) {
  if (remote_id.empty()) return nullptr;
  return runtime_.FindRemoteSession(remote_id);
}

void RuntimeStreamHost::OnStreamWindowClosed(const std::string& remote_id) {
  if (target_state_.keyboard_target_id == remote_id) ReleaseKeyboardFocus();
  focus_sessions_.erase(remote_id);
  if (std::shared_ptr<gui_detail::RemoteSession> session = FindRemoteSession(remote_id)) {
    BV_LOG_INFO("Stream window of {} closed; ending the session", remote_id);
    runtime_.CloseRemoteSession(session);
  }
}

void RuntimeStreamHost::ResetSessionStatistics(const std::shared_ptr<Session>& session) {
  runtime_.ResetSessionStatistics(session);
}

void RuntimeStreamHost::SendRemoteInput(RemoteAction& action, bool precise, float wheel) {
  runtime_.SendRemoteInput(action, precise, wheel);
}

ConfigCenter* RuntimeStreamHost::Config() { return runtime_.Config(); }

int RuntimeStreamHost::SendControlData(Session& session, const std::string& text) {
  return runtime_.SendSessionData(session.remote_id, text.data(), text.size(), session.control_label.c_str());
}

bool RuntimeStreamHost::SelectInputDisplay(StreamView& view, int32_t display) {
  Session& s = view.session();
  return brennvale::SelectInputDisplay(s.sequencer, s.peer.load(), view.display_requests.selector, display);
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

void RuntimeStreamHost::DropPeerFiles(const std::string& remote_id) { runtime_.DropPeerClipboardFiles(remote_id); }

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
  BV_LOG_INFO("The remote file browser is not available for {}", remote_id);
}


bool RuntimeStreamHost::OpenDisplayWindow(StreamView& view, uint32_t display) {
  BV_LOG_INFO("Display {} of {} cannot open in a window of its own here", display, view.session().remote_id);
  return false;
}

}  // namespace brennvale::app
