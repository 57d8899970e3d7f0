#pragma once

// The main window controller's share of both MainWindow instances that is
// not the connect page, the announcements or the controllers panel: the
// home page's identity, password and recent devices (DeviceListSync), the
// password change, the settings page, the trusted-devices and permission
// panels, the update notice, and the handlers of their callbacks. The
// application builds one with its UI state and keeps it as long as the
// windows live: their callbacks hold it. It reaches the application
// through ApplicationHost. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/application/main_window_control.h"
#include "gui/gallery/gallery_sync.h"
#include "gui/gallery/hub_requests.h"
#include "gui/gallery/preview_requests.h"
#include "gui/main_window/device_list.h"
#include "gui/main_window/password_change.h"
#include "gui/main_window/sent_properties.h"
#include "gui/main_window/settings_page.h"

namespace brennvale {

class ApplicationHost;
class FileDialogs;
class GalleryControl;
class FileDialogRunner;
class GalleryLive;
class GuiRuntime;
class MainLoop;
class WebPageActions;
struct UiState;

class MainWindowController : public MainWindowControl {
 public:
  MainWindowController(ApplicationHost& app, UiState& ui, MainLoop& loop);
  ~MainWindowController() override;
  MainWindowController(const MainWindowController&) = delete;
  MainWindowController& operator=(const MainWindowController&) = delete;

  // Start-up.
  void LoadHistoryWorkspace() override;
  void SyncSettingsUi(int window) override;
  void BindMainWindowCallbacks(int window) override;

  // Tick steps.
  void SyncUpdateState() override;
  void HandlePasswordChangeResult() override { password_change_->HandlePasswordChangeResult(); }
  void HandleCredentialRecovery() override { password_change_->HandleCredentialRecovery(); }
  void SyncDeviceList() override;
  // The gallery's wall (gallery_sync.h), after the device list on every
  // tick; edits that zero the UI state's gallery signature have it rebuilt
  // at once.
  void SyncGallery() override;
  void InvalidateGallery() override;
  GallerySync& gallery() override { return *gallery_; }
  // Connections and file sends started from the gallery; worked off by
  // each wall rebuild.
  HubRequestQueue& hub_requests() override { return *hub_requests_; }
  PreviewRequests& preview_requests() { return *preview_requests_; }
  // The gallery's actions and its focused tile's input (gallery_control.h).
  GalleryControl& gallery_control() override { return *gallery_control_; }
  void ReleaseHubCapture() override;
  // The LAN listener's failure on the status bar, and one not yet shown in
  // the LAN error dialog.
  void SyncLanListenerErrors();
  void SyncPermissionStatus() override;
  void SyncReleaseNotes() override;
  void RequestNewReleaseNotes() override;
  void SyncTrustStatus() override;

  // The user's alias of a device for titles and notices; "" when it has no
  // alias of its own (its default text would be its ID).
  std::string DeviceAliasFor(const std::string& key) override;

  // Handlers (public for the tests that drive them without clicks).
  bool ChangePassword(int window, const std::string& text);
  void TrustedDevicesAction(int window, const std::string& action, const std::string& first,
                            const std::string& second);
  void OpenPermissionSettings(bool accessibility);
  void SaveDeviceAlias(const std::string& key, const std::string& alias);
  // The LAN listener's address choices, and the one the page shows.
  void SyncLanInterfaces(std::chrono::steady_clock::time_point now);
  // Puts the LAN listener on the address, and with a port text there;
  // false with the reason in the window's LAN settings error.
  bool ChooseLanListenAddress(int index, const std::string& address, std::optional<std::string> port_text);
  // The login item's state, for the settings' start-at-login help. When
  // the desktop's own settings switched the entry off (or added it) against
  // what was saved, the help opens over the open settings page, once for
  // each such state.
  void SyncAutostartState(int window);
  // Keeps a recent device's connection password, or with `unlock` its login
  // password; the error text to show, empty once kept.
  std::string SaveDevicePassword(const std::string& key, bool unlock, std::string password);
  void RemoveRecentDevice(const std::string& key);
  bool CopyText(const std::string& text, bool share, bool secret);
  bool SaveSettings(int window);
  void ChooseFileTransferSavePath(int window);
  // One file from the desktop's chooser; `done` gets its path, or the empty
  // path when the user cancelled or another chooser is open. Nothing is
  // called once the windows are gone or the program is quitting.
  void OpenFileDialog(const std::string& title, std::function<void(const std::string&)> done) override;
  void PrewarmOpenPanel() override;
  void CancelFileDialogs() override;
  // A ZIP file to save, named `default_name` at first; `done` gets its
  // path, or the empty path when the user cancelled or another chooser is
  // open. The caller keeps the one-dialog flag and checks the windows.
  void ShowSaveZipDialog(const std::string& title, const std::string& default_name,
                         std::function<void(const std::string&)> done) override;
  void AutoVirtualDisplayToggled(bool enabled);
  // The group dialogs of both windows, the gallery's recent-devices picker
  // and add-device form (gallery_editing.cc).
  void BindGalleryEditing(int window);
  // The open recent-devices picker follows the records and the wall.
  void RefreshRecentPicker(std::chrono::steady_clock::time_point now);

  DeviceListSync& device_list() { return *device_list_; }
  PasswordChange& password_change() { return *password_change_; }
  SettingsPage& settings_page() { return *settings_page_; }
  // Replaces the folder chooser (tests).
  void SetFileDialogRunner(std::unique_ptr<FileDialogRunner> runner);

 private:
  class ListSource;
  class PageRuntime;
  class GalleryRuntime;
  class HubRuntime;
  class GalleryEditing;
  ui::MainWindow& Window(int window) const;
  int32_t Language() const;
  void ShowPermissions(bool from_hub);
  void RequestPreviews(std::chrono::steady_clock::time_point now, bool shown);
  void BindGalleryCallbacks(int index);

  ApplicationHost& app_;
  GuiRuntime& runtime_;
  UiState& ui_;
  MainLoop& loop_;
  std::unique_ptr<PasswordChangeHost> password_host_;
  std::unique_ptr<PasswordChange> password_change_;
  std::unique_ptr<ListSource> list_source_;
  std::unique_ptr<DeviceListSync> device_list_;
  std::unique_ptr<PageRuntime> page_runtime_;
  std::unique_ptr<SettingsPage> settings_page_;
  std::unique_ptr<FileDialogRunner> dialog_runner_;
  std::unique_ptr<FileDialogs> file_dialogs_;
  std::unique_ptr<WebPageActions> web_actions_;
  std::unique_ptr<GalleryRuntime> gallery_runtime_;
  std::unique_ptr<GallerySync> gallery_;
  std::unique_ptr<HubRuntime> hub_runtime_;
  std::unique_ptr<HubRequestQueue> hub_requests_;
  std::unique_ptr<PreviewRequests> preview_requests_;
  std::unique_ptr<GalleryControl> gallery_control_;
  std::unique_ptr<GalleryLive> gallery_live_;
  // Shared: its type is complete only where it is made.
  std::shared_ptr<GalleryEditing> gallery_editing_;
  std::string trust_signature_;
  bool update_started_ = false;
  std::chrono::steady_clock::time_point renderer_checked_{};
  // Per window, the login item state the start-at-login help was opened
  // for; 0 while it agrees with the saved choice.
  int autostart_noticed_[2] = {0, 0};
  std::chrono::steady_clock::time_point autostart_checked_{};
  std::chrono::steady_clock::time_point lan_interfaces_checked_{};
  std::vector<std::string> lan_interfaces_;
  bool lan_choice_stale_[2] = {true, true};
  // What the tick last set on the main window (0) and the Larvion window (1).
  SentProperties sent_[2];
};

}  // namespace brennvale
