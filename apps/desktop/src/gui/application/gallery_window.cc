// Opening and closing the Larvion gallery window.
#include <set>
#include <string>

#include "gui/application/gui_application.h"
#include "gui/application/main_window_control.h"
#include "gui/application/stream_window_close.h"
#include "gui/application/ui_state.h"
#include "gui/application/window_actions.h"
#include "gui/gallery/hub_requests.h"
#include "gui/main_window/connect_actions.h"
#include "gui/stream/view/application_stream_views.h"
#include "logging/app_logger.h"

namespace brennvale {

void GuiApplication::SyncGallery() {
  SyncLarvionWindowState();
  if (main_controller_) main_controller_->SyncGallery();
  SyncSessionAudio();
}

void GuiApplication::SyncSessionAudio() {
  GuiRuntime::SyncSessionAudio(ui_state_ && ui_state_->hub_window->window().is_visible());
}

void GuiApplication::TakeHubPasswordQuestion() {
  if (!main_controller_ || !connect_actions_) return;
  HubRequestQueue& requests = main_controller_->hub_requests();
  if (!requests.password_prompt_wanted) return;
  // The host of a gallery connection asked: its prompt shows on the gallery.
  requests.password_prompt_wanted = false;
  PasswordPromptState& prompt = connect_actions_->prompt();
  prompt.prompt_device = requests.password_prompt_device;
  prompt.prompt_flag = true;
}

// The close's steps over the application: its gallery, connect prompts,
// stream views and the session runtime.
class GuiApplication::SessionCloser final : public StreamWindowCloseHost {
 public:
  explicit SessionCloser(GuiApplication& app) : app_(app) {}

  std::shared_ptr<Session> FindRemoteSession(const std::string& key) override { return app_.FindRemoteSession(key); }
  void FinishHubRequests(const std::string& key) override {
    if (app_.main_controller_) app_.main_controller_->hub_requests().Finish(key);
  }
  void ForgetPendingConnect(const std::string& key) override { app_.ForgetPendingConnect(key); }
  std::string HubConnectTarget() override {
    return app_.main_controller_ ? app_.main_controller_->hub_requests().connect_target : std::string();
  }
  void ClearHubConnectTarget() override {
    if (app_.main_controller_) app_.main_controller_->hub_requests().connect_target.clear();
  }
  std::string PasswordPromptDevice() override {
    if (app_.connect_actions_ && !app_.connect_actions_->prompt().prompt_device.empty())
      return app_.connect_actions_->prompt().prompt_device;
    return app_.main_controller_ ? app_.main_controller_->hub_requests().password_prompt_device : std::string();
  }
  void ClearPasswordPrompt() override {
    if (app_.main_controller_) {
      app_.main_controller_->hub_requests().ForgetPasswordPrompt();
    }
    if (app_.connect_actions_) app_.connect_actions_->prompt().ForgetHubPrompt();
  }
  bool IsControlledSession(const Session& session) override {
    const bool hub_key = app_.ui_state_ && !app_.ui_state_->gallery_control_key.empty() &&
                         (app_.ui_state_->gallery_control_key == session.WallKey() ||
                          app_.ui_state_->gallery_control_key == session.remote_id);
    return hub_key || session.hub_controlled.load();
  }
  void ReleaseHubCapture() override {
    if (app_.main_controller_) {
      app_.main_controller_->ReleaseHubCapture();
    } else if (app_.ui_state_) {
      app_.ui_state_->gallery_control_key.clear();
      app_.ui_state_->hub_focus_control = false;
    }
  }
  void ReleaseInputCapture() override { app_.ReleaseStreamFocus(); }
  void ReleaseRemotePressedKeys(const std::string& device_id, const char* reason) override {
    app_.GuiRuntime::ReleaseRemotePressedKeys(device_id, reason);
  }
  void CloseSession(const std::shared_ptr<Session>& session) override {
    if (app_.stream_host_) {
      app_.stream_host_->EndSession(session->remote_id);
    } else {
      app_.CloseRemoteSession(session);
    }
    // The clean-up took what it keeps of the last picture already.
    std::lock_guard lock(session->video_mutex);
    session->cpu_frame.reset();
    session->latest_frame.reset();
  }
  void RemoveSession(const std::shared_ptr<Session>& session) override { app_.RemoveRemoteSession(session); }
  void ForgetLastConnectedDevice(const std::string& key) override { app_.GuiRuntime::ForgetLastConnectedDevice(key); }
  void ReleaseViewKeyboard(const std::string& key) override {
    if (app_.stream_host_) app_.stream_host_->EndSession(key);
  }

 private:
  GuiApplication& app_;
};

void GuiApplication::OnStreamWindowClosed(const std::string& key) {
  SessionCloser closer(*this);
  CloseStreamWindowSession(closer, key);
}

void GuiApplication::ShowLarvionWindow() {
  if (!ui_state_) return;
  UiState& ui = *ui_state_;
  const ui::WindowHandle hub = ui.hub_window->window();
  const bool was_shown = hub.is_visible();
  if (!was_shown) {
    // The gallery opens silent and holding nobody's input.
    if (main_controller_) main_controller_->ReleaseHubCapture();
    ui.gallery_control_key.clear();
    ui.hub_focus_control = false;
    for (const std::shared_ptr<gui_detail::RemoteSession>& session : RemoteSessions()) {
      if (!session->closing.load()) MuteRemoteSession(session);
    }
    // Its record places it the first time only; later it comes back where
    // it was hidden.
    if (!ui.hub_placed) {
      StartWindowRestore(ui.window_geometry.windows[1]);
      handlers_->PlaceMainWindow(*this, true, 1);
      ui.hub_placed = true;
    }
    if (window_actions_) window_actions_->GalleryShowing();
    // Its tiles tell who is online now, not at the last periodic query.
    RequestPresenceRefresh();
    ui.hub_window->show();
    BV_LOG_INFO("Gallery window shown");
  }
  if (hub.is_minimized()) hub.set_minimized(false);
  // Open already, it may lie under other windows; showing does not raise it.
  // A window being mapped now is not looked for: its watch finds it once
  // it is there, and the window manager puts a new window in front.
  if (was_shown && window_actions_) window_actions_->BringGalleryToFront();
  ui.hub_window_setup_attempts = 30;
  if (main_controller_) main_controller_->InvalidateGallery();
  SyncGallery();
}

void GuiApplication::CloseHub() {
  if (!ui_state_) return;
  UiState& ui = *ui_state_;
  ui::MainWindow& hub = *ui.hub_window;
  if (hub.get_lan_password_prompt_open()) {
    hub.invoke_cancel_lan_password();
    hub.set_lan_password_prompt_open(false);
  }
  if (main_controller_) main_controller_->ReleaseHubCapture();
  ui.gallery_control_key.clear();
  ui.hub_focus_control = false;
  // Every controller-side session ends with the gallery, also those shown
  // in the main window's stream windows.
  std::set<std::string> ids;
  for (const std::shared_ptr<gui_detail::RemoteSession>& session : RemoteSessions()) ids.insert(session->remote_id);
  // Connects still waiting (behind a closing peer or a presence probe)
  // would open their sessions after the gallery went.
  for (const std::string& id : PendingConnectDevices()) ids.insert(id);
  if (main_controller_) {
    for (const PendingGalleryAction& request : main_controller_->hub_requests().requests()) ids.insert(request.key);
  }
  for (const std::string& id : ids) OnStreamWindowClosed(id);
  ClearJoinedConnection();
  if (main_controller_) {
    HubRequestQueue& requests = main_controller_->hub_requests();
    requests.connect_target.clear();
    requests.ForgetPasswordPrompt();
  }
  if (connect_actions_ && !connect_actions_->prompt().prompt_device.empty()) {
    connect_actions_->prompt().ForgetHubPrompt();
    connect_actions_->SyncCredentialError();
  }
  // None of its dialogs and panels is open when it comes back.
  hub.invoke_reset_larvion_panels();
  hub.set_group_selected(false);
  hub.set_delete_confirm_open(false);
  hub.set_alias_dialog_open(false);
  hub.set_device_group_dialog_open(false);
  handlers_->SyncSettingsUi(*this, 1);
  // Its geometry is saved now, as it last was: the next showing restores that.
  SyncWindowGeometry(1);
  ui.larvion_fullscreen_transition.state = FullscreenTransitionRecord::kIdle;
  hub.set_larvion_fullscreen_transition(false);
  ui.window_geometry.saved_at.reset();
  handlers_->SaveWindowGeometry(*this);
  HubFullscreenSwitch& native = LarvionFullscreenSwitch();
  if (hub.window().is_fullscreen() || native.IsFullscreen()) {
    SetImmersiveFullScreen(false);
    if (native.IsFullscreen()) native.Switch(false);
    StartWindowRestore(ui.window_geometry.windows[1]);
  }
  if (window_actions_) window_actions_->GalleryHiding();
  hub.set_larvion_window_transition_active(false);
  hub.hide();
  BV_LOG_INFO("Gallery window closed; its sessions ended");
  if (main_controller_) main_controller_->InvalidateGallery();
  SyncGallery();
}

}  // namespace brennvale
