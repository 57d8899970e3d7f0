#pragma once

// What the shell and the gallery window ask of the main windows' controller
// (gui/main_window/controller), which is built above them: the tick's and
// start-up's steps, the gallery's wall and requests, and the file chooser.
// The application makes the controller (MakeMainWindowController) and
// holds it through this. Main thread only.

#include <functional>
#include <memory>
#include <string>

namespace brennvale {

class ApplicationHost;
class GalleryControl;
class GallerySync;
class HubRequestQueue;
class MainLoop;
class MainWindowController;
struct UiState;

class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;

  // Start-up.
  virtual void LoadHistoryWorkspace() = 0;
  virtual void SyncSettingsUi(int window) = 0;
  virtual void BindMainWindowCallbacks(int window) = 0;
  // Asks for the release notes when this build's are new here.
  virtual void RequestNewReleaseNotes() = 0;

  // Tick steps.
  virtual void SyncUpdateState() = 0;
  virtual void HandlePasswordChangeResult() = 0;
  virtual void HandleCredentialRecovery() = 0;
  virtual void SyncDeviceList() = 0;
  virtual void SyncPermissionStatus() = 0;
  // Shows the requested release notes once nothing else needs the person.
  virtual void SyncReleaseNotes() = 0;
  virtual void SyncTrustStatus() = 0;

  // The gallery's wall, its requests and its focused tile.
  virtual void SyncGallery() = 0;
  virtual void InvalidateGallery() = 0;
  virtual GallerySync& gallery() = 0;
  virtual HubRequestQueue& hub_requests() = 0;
  virtual GalleryControl& gallery_control() = 0;
  // Ends the gallery's control of its member: the local input let go, its
  // held keys and buttons up on the host, nobody's input captured.
  virtual void ReleaseHubCapture() = 0;

  // The user's alias of a device; "" when it has none of its own.
  virtual std::string DeviceAliasFor(const std::string& key) = 0;
  // One file from the desktop's chooser; `done` gets its path once, or the
  // empty path when the user cancelled, another chooser is open or the
  // program quits.
  virtual void OpenFileDialog(const std::string& title, std::function<void(const std::string&)> done) = 0;
  // Prepares the chooser's open panel a second later.
  virtual void PrewarmOpenPanel() = 0;
  // Closes the chooser and drops the prepared panel; a pending request gets
  // the empty path.
  virtual void CancelFileDialogs() = 0;
  // A ZIP file to save, named `default_name` at first; `done` gets its
  // path, or the empty path when the user cancelled or another chooser is
  // open. The caller keeps the one-dialog flag and checks the windows.
  virtual void ShowSaveZipDialog(const std::string& title, const std::string& default_name,
                                 std::function<void(const std::string&)> done) = 0;
};

// Defined with the controller (main_window_controller.cc), which the shell
// does not include: the controller of both windows over `ui`, and the
// controller behind `control` (null for null).
std::unique_ptr<MainWindowControl> MakeMainWindowController(ApplicationHost& app, UiState& ui, MainLoop& loop);
MainWindowController* AsMainWindowController(MainWindowControl* control);

}  // namespace brennvale
