#pragma once

// What the rooms built on the GUI shell (the main windows' controller and
// the gallery window's parts) ask of the application that made them: the
// session runtime it runs, the steps of its windows and the parts it owns.
// It names nothing of the shell, so that they need not include it.
// GuiApplication is one. Main thread only.

#include <string>

namespace brennvale {

namespace updater {
class Controller;
}
class ApplicationStreamViews;
class ConnectActions;
class GuiRuntime;
class VersionChecker;

class ApplicationHost {
 public:
  virtual ~ApplicationHost() = default;

  // The session runtime the application runs.
  virtual GuiRuntime& runtime() = 0;

  // Shows the main window and ends a pending start-up hide.
  virtual void ShowMainWindow() = 0;
  // Shows the Larvion gallery window, muted and to the front.
  virtual void ShowLarvionWindow() = 0;
  // Opens, or brings forward, the remote file browser window of a device.
  virtual void OpenFileManager(const std::string& remote_id, bool expand_tasks) = 0;
  // The main windows' diagnostics export: its save dialog, then the collection.
  virtual void ExportDiagnosticLogs() = 0;
  // The main window's renderer pill ("X11", "X11 · OpenGL").
  virtual std::string RendererInfoText() const = 0;

  // Ends the device's session and forgets everything pending for it.
  virtual void OnStreamWindowClosed(const std::string& key) = 0;
  // Lets go of the keyboard of the stream window holding it.
  virtual void ReleaseStreamFocus() = 0;
  // Which sessions play their sound, with the gallery shown or hidden.
  virtual void SyncSessionAudio() = 0;

  // The parts the application owns; null before they exist.
  virtual ConnectActions* connect_actions() const = 0;
  virtual ApplicationStreamViews* stream_views_host() const = 0;
  virtual VersionChecker* version_checker() const = 0;
  virtual updater::Controller* update_controller() const = 0;
};

}  // namespace brennvale
