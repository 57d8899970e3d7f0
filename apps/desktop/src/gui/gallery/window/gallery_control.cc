/*
 * Carries out the gallery's actions on remote sessions and tells the input side which session it
 * may drive. Sessions are looked up by gallery key when needed and not kept, so one that has gone
 * shows up as null. BeginHubControl and EndHubControl form a pair: the first saves the session's
 * view-only flag and points the input at it, the second undoes both. In between, ControlledTarget
 * checks anew on each call whether the session can still take input.
 */
#include "gui/gallery/window/gallery_control.h"

#include <mutex>

#include "gui/application/main_window_control.h"
#include "gui/application/ui_state.h"
#include "gui/gallery/gallery_sync.h"
#include "gui/gallery/hub_requests.h"
#include "i18n/language.h"
#include "logging/app_logger.h"
#include "runtime/remote_session.h"

namespace brennvale {

// actions_ is handed *this while input_ and saved_view_only_ are not yet initialised, as members
// are built in the order of their declaration; its constructor may keep the reference but must not
// reach those two through it.
GalleryControl::GalleryControl(ApplicationHost& app, UiState& ui, MainWindowControl& controller)
    : app_(app),
      runtime_(app.runtime()),
      ui_(ui),
      controller_(controller),
      actions_(*ui.hub_window, ui.workspace, controller.gallery(), controller.hub_requests(), *this) {
  actions_.rebuild = [this] {
    ui_.gallery_signature = 0;
    controller_.SyncGallery();
  };
}

// The fields are read one after another, so the result is not a picture of a single instant. Each
// lock is let go before the next is taken, which leaves no lock order to keep.
std::optional<GalleryActionRuntime::SessionState> GalleryControl::Session(const std::string& key) {
  std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key);
  if (!session) return std::nullopt;
  SessionState state;
  state.closing = session->closing.load();
  state.has_peer = session->peer.load() != nullptr;
  state.stopping = session->peer_closed.load();
  state.status = session->status.load();
  state.muted = !session->audio_wanted.load();
  {
    std::lock_guard lock(session->credential.lock);
    state.waiting_for_password = session->credential.password_required;
  }
  {
    std::lock_guard lock(session->video_mutex);
    if (session->frames_received > 0) state.last_frame = session->latest_frame_arrival;
  }
  {
    // A gallery session without a stream window has only its previews.
    std::lock_guard lock(session->preview_mutex);
    // The later arrival wins: with a stream frame at 10.0 s and a preview at 10.4 s, last_frame
    // becomes 10.4 s. If neither has come, it stays empty.
    if (session->preview_count > 0 && (!state.last_frame || session->preview_time > *state.last_frame)) {
      state.last_frame = session->preview_time;
    }
  }
  return state;
}

void GalleryControl::ReleaseInputCapture() { app_.ReleaseStreamFocus(); }

void GalleryControl::BeginHubControl(const std::string& key) {
  std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key);
  if (!session) return;
  // There is one slot for this flag, so control of one session must end before that of another
  // begins, or the first one's value is lost.
  saved_view_only_ = session->view_only.load();
  session->view_only = false;
  session->hub_controlled = true;
  runtime_.stream_window_focused = false;
  // Input goes by the session's own ID: a LAN device's gallery key names
  // its endpoint, not the connection.
  runtime_.SetInputTarget(session->remote_id, false);
  ui_.gallery_control_key = key;
  ui_.hub_focus_key = key;
  ui_.hub_focus_control = true;
  BV_LOG_INFO("Gallery took control of {}", key);
}

void GalleryControl::EndHubControl(const std::string& key) {
  // Its keys and buttons go up while its input still goes to it.
  input_.ReleaseHeld();
  std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key);
  if (session) {
    session->hub_controlled = false;
    session->view_only = saved_view_only_;
  }
  // The target is cleared only while it is still this session; one set for another session in the
  // meantime stays. If the session is already gone, the gallery key is compared in place of its
  // ID.
  if (runtime_.LastKeyboardTarget() == (session ? session->remote_id : key)) runtime_.SetInputTarget("", false);
  ui_.gallery_control_key.clear();
  ui_.hub_focus_key.clear();
  ui_.hub_focus_control = false;
  BV_LOG_INFO("Gallery released control of {}", key);
}

void GalleryControl::SetGroupControlTarget(const std::string& key) {
  // An empty key is passed on as empty without a lookup, and a key that has no session is passed
  // on as it stands.
  std::shared_ptr<gui_detail::RemoteSession> session = key.empty() ? nullptr : runtime_.FindRemoteSession(key);
  runtime_.SetGroupControlTarget(session ? session->remote_id : key);
}

void GalleryControl::Mute(const std::string& key) {
  if (std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key)) {
    runtime_.MuteRemoteSession(session);
  }
  app_.SyncSessionAudio();
}

void GalleryControl::Unmute(const std::string& key) {
  if (std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key)) {
    runtime_.UnmuteRemoteSession(session);
  }
  app_.SyncSessionAudio();
}

void GalleryControl::OpenSettings(int window) { controller_.SyncSettingsUi(window); }

void GalleryControl::OpenFileDialog(const std::string& title, std::function<void(const std::string&)> done) {
  controller_.OpenFileDialog(title, std::move(done));
}

bool GalleryControl::SaveWorkspace(const LarvionWorkspace& workspace) {
  if (ui_.workspace_path.empty()) return false;
  return SaveLarvionWorkspace(workspace, ui_.workspace_path);
}

int32_t GalleryControl::Language() const {
  return ResolveLanguage(runtime_.Config() ? runtime_.Config()->GetLanguage() : kFollowSystemLanguage);
}

// Nothing captured, a missing or closing session, one without a peer or one not under hub control
// gives no target. A session that passes these but is not connected at status 1 still gives one,
// with connected set to false.
std::optional<GalleryInputPort::Target> GalleryControl::ControlledTarget() {
  const std::string& key = actions_.capture_target();
  if (key.empty()) return std::nullopt;
  std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key);
  if (!session || !session->peer.load() || session->closing.load() || !session->hub_controlled.load()) {
    return std::nullopt;
  }
  Target target;
  target.connected = session->connected.load() && session->status.load() == 1;
  target.text_input = session->text_input_enabled.load();
  // Width and height are read under one hold of the lock so that they belong together.
  std::lock_guard lock(session->video_mutex);
  target.frame_width = static_cast<float>(session->frame_width);
  target.frame_height = static_cast<float>(session->frame_height);
  return target;
}

float GalleryControl::FocusTileWidth() { return ui_.hub_window->get_focus_tile_width(); }
float GalleryControl::FocusTileHeight() { return ui_.hub_window->get_focus_tile_height(); }

bool GalleryControl::InputOpen() const {
  return !ui_.hub_focus_key.empty() && !ui_.hub_window->get_larvion_window_transition_active();
}

}  // namespace brennvale
