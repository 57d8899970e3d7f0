#pragma once

// What the Larvion gallery's toolbar and tiles ask for: paging, focusing
// and selecting tiles, taking one session (or all of them) into control
// from the focused tile and letting go, taking a device off the wall or
// out of its group, connecting, disconnecting, muting and unmuting, files
// sent to several devices, and two tiles swapped by dragging one onto the
// other (kept in the workspace file). Connections and files become hub
// requests (hub_requests.h) that the wall's rebuilds work off. Main thread
// only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/gallery/gallery_sync.h"
#include "gui/gallery/hub_requests.h"
#include "gui/ui/main_window.h"
#include "recent_connections/larvion_workspace.h"

namespace brennvale {

// What the actions do to the session runtime, the stores and the windows.
class GalleryActionRuntime {
 public:
  struct SessionState {
    bool closing = false;
    bool has_peer = false;
    bool stopping = false;
    int32_t status = 0;  // 1: connected
    bool waiting_for_password = false;
    bool muted = false;
    // The last preview frame's arrival; none before the first.
    std::optional<std::chrono::steady_clock::time_point> last_frame;
  };
  virtual ~GalleryActionRuntime() = default;
  // None when the device has no session.
  virtual std::optional<SessionState> Session(const std::string& key) = 0;
  // Lets go of the local input a stream window holds.
  virtual void ReleaseInputCapture() = 0;
  // The session takes the local input: its control switch is saved and
  // turned on, it is marked as controlled from the gallery and local input
  // goes to it (to every connected session while `group_target` is it).
  virtual void BeginHubControl(const std::string& key) = 0;
  // Its held keys and buttons go up, the mark is cleared and its switch
  // restored; local input goes nowhere.
  virtual void EndHubControl(const std::string& key) = 0;
  virtual void SetGroupControlTarget(const std::string& key) = 0;
  virtual void Mute(const std::string& key) = 0;
  virtual void Unmute(const std::string& key) = 0;
  // As if its stream window had been closed.
  virtual void Disconnect(const std::string& key) = 0;
  virtual void OpenSettings(int window) = 0;
  // One file; `done` gets its path, "" when cancelled.
  virtual void OpenFileDialog(const std::string& title, std::function<void(const std::string&)> done) = 0;
  virtual bool SaveWorkspace(const LarvionWorkspace& workspace) = 0;
  virtual int32_t Language() const = 0;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

// A connect, disconnect or file action's work: its targets fixed when it
// was asked for.
struct GalleryActionJob {
  std::vector<std::string> targets;
  std::string action;
  std::string argument;
};

class GalleryActions {
 public:
  // A preview older than this cannot be taken into control.
  static constexpr std::chrono::seconds kFreshPreview{5};

  GalleryActions(ui::MainWindow& hub, LarvionWorkspace& workspace, GallerySync& wall, HubRequestQueue& requests,
                 GalleryActionRuntime& runtime);

  // `from_hub`: raised by the gallery window (else the main window).
  void Act(const std::string& action, const std::string& argument, bool from_hub);
  void QueueGalleryAction(const GalleryActionJob& job, const std::string& argument);
  // Exchanges two wall devices in the saved order; false only when the
  // workspace could not be saved. The main window's swap does nothing.
  bool Swap(const std::string& first, const std::string& second, bool from_hub);
  // Ends control from the gallery; nothing when none is held.
  void ReleaseHubCapture();
  std::string FileDistributionTitle() const;
  // The selection's and the wall's counts on the gallery window; after
  // every rebuild.
  void ShowCounts();

  const std::string& capture_target() const { return capture_target_; }
  const std::string& group_control_target() const { return group_control_target_; }

  // The wall rebuilt now (the application's gallery synchronisation).
  std::function<void()> rebuild;
  // The recent-devices picker's actions; unhandled without it.
  std::function<void(const std::string& action, const std::string& argument, bool from_hub)> recent_picker;
  // The network dialog opened: its rows are due at once.
  std::function<void()> network_opened;

 private:
  void Rebuild();
  void TakeControl(const std::string& key, bool group);
  void Remove(const std::string& key);
  void OnTargets(const std::string& action, const std::string& argument);
  bool Connected(const std::string& key);

  ui::MainWindow& hub_;
  LarvionWorkspace& workspace_;
  GallerySync& wall_;
  HubRequestQueue& requests_;
  GalleryActionRuntime& runtime_;
  std::string capture_target_;
  std::string group_control_target_;
  bool releasing_ = false;
};

}  // namespace brennvale
