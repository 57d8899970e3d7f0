#pragma once

// The main-window synchronisation's view of the application: the session
// runtime's signalling state and the settings steps of a page save.

#include <functional>
#include <string>

#include "gui/main_window/controller_list.h"
#include "gui/main_window/main_window_sync.h"

namespace brennvale {

class GuiRuntime;

class GuiRuntimeSync : public MainWindowSyncRuntime {
 public:
  explicit GuiRuntimeSync(GuiRuntime& runtime) : runtime_(runtime) {}
  bool IsIdConnectionAllowed() const override;
  bool ServerPeerLoggedIn() const override;
  std::string LocalDeviceId() const override;
  int SorvaneSendSignalMessage(const std::string& json) override;
  bool IsIpOnlyApplied() const override;
  // A queued close whose run failed keeps its task but no longer a run.
  bool HasFailedIdPeerClose() const override;

 private:
  GuiRuntime& runtime_;
};

// The controllers panel's view of the runtime; the selected controller is
// kept here, on the UI thread.
class GuiRuntimeControllers : public ControllerListSource {
 public:
  explicit GuiRuntimeControllers(GuiRuntime& runtime) : runtime_(runtime) {}
  bool TakeControllersChanged() override;
  std::vector<ControllerRow> ActiveControllerRows() override;
  std::string SelectedController() override { return selected_; }
  void SetSelectedController(const std::string& id) override { selected_ = id; }
  void CloseServerController(const std::string& id) override;

 private:
  GuiRuntime& runtime_;
  std::string selected_;
};

// Saves the signalling share of a page; the rest of the settings page comes
// with the settings controller. sync_page refills a page (false: main window).
class SignalingSettingsHost : public MainWindowSettingsHost {
 public:
  SignalingSettingsHost(GuiRuntime& runtime, ui::MainWindow& main_window, ui::MainWindow& hub_window,
                        std::function<void(bool)> sync_page)
      : runtime_(runtime), main_(main_window), hub_(hub_window), sync_page_(std::move(sync_page)) {}
  bool PersistSettingsFromUi(bool larvion_mode) override;
  void ApplySettingsFromConfig(bool changed) override;
  void SyncSettingsUi(bool larvion_mode) override {
    if (sync_page_) sync_page_(larvion_mode);
  }
  void ApplyPreviewPreference() override {}
  void ClearSettingsMark() override {}

 private:
  GuiRuntime& runtime_;
  ui::MainWindow& main_;
  ui::MainWindow& hub_;
  std::function<void(bool)> sync_page_;
};

}  // namespace brennvale
