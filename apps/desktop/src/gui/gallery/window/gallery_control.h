#pragma once

// The gallery's actions and focused-tile input over the application: the
// session runtime, the stores and the gallery window. Owned by the main
// window controller. Main thread only.

#include <memory>
#include <string>

#include "gui/application_host/application_host.h"
#include "gui/gallery/gallery_actions.h"
#include "gui/gallery/gallery_input.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

class MainWindowControl;
struct UiState;

class GalleryControl final : public GalleryActionRuntime, public GalleryInputPort {
 public:
  GalleryControl(ApplicationHost& app, UiState& ui, MainWindowControl& controller);

  GalleryActions& actions() { return actions_; }
  GalleryInput& input() { return input_; }

  // GalleryActionRuntime
  std::optional<SessionState> Session(const std::string& key) override;
  void ReleaseInputCapture() override;
  void BeginHubControl(const std::string& key) override;
  void EndHubControl(const std::string& key) override;
  void SetGroupControlTarget(const std::string& key) override;
  void Mute(const std::string& key) override;
  void Unmute(const std::string& key) override;
  void Disconnect(const std::string& key) override { app_.OnStreamWindowClosed(key); }
  void OpenSettings(int window) override;
  void OpenFileDialog(const std::string& title, std::function<void(const std::string&)> done) override;
  bool SaveWorkspace(const LarvionWorkspace& workspace) override;
  int32_t Language() const override;
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }

  // GalleryInputPort
  std::optional<Target> ControlledTarget() override;
  float FocusTileWidth() override;
  float FocusTileHeight() override;
  void SendRemoteInput(RemoteAction& action, bool precise_scroll, float wheel_delta) override {
    runtime_.SendRemoteInput(action, precise_scroll, wheel_delta);
  }
  void SendKey(int32_t virtual_key, bool pressed, bool shift_held) override {
    runtime_.devices().SendToolkitKey(virtual_key, pressed, shift_held);
  }
  void SyncShiftState(bool shift_held) override { runtime_.devices().SyncShiftState(shift_held); }
  bool RemoteKeyDown(int32_t virtual_key) override { return runtime_.devices().IsKeyDown(virtual_key); }
  void ReleaseKeys() override { runtime_.devices().ReleaseLocalKeys(); }
  void EndControl() override { actions_.ReleaseHubCapture(); }

  // The focused tile's input is taken only while a member is controlled
  // and the window is not changing to or from full screen.
  bool InputOpen() const;

 private:
  ApplicationHost& app_;
  GuiRuntime& runtime_;
  UiState& ui_;
  MainWindowControl& controller_;
  GalleryActions actions_;
  GalleryInput input_{*this};
  bool saved_view_only_ = false;
};

}  // namespace brennvale
