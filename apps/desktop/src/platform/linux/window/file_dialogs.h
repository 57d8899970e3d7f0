#pragma once

// The file dialogs of the application: one file to send (open) and the
// place of the diagnostics archive (save). At most one dialog at a time in
// the process; a second request is answered at once with the empty path,
// as if cancelled. An open panel is prepared ahead of time and reused;
// save panels are made anew. Main thread only: requests, panels and
// completions all run there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gui/main_loop/main_loop.h"

namespace brennvale {

// One dialog of the desktop's file chooser.
class FileDialogPanel {
 public:
  struct Options {
    std::string title;
    std::string message;
    std::string default_name;  // save panels
    bool save = false;
    bool zip_only = false;
    bool directory = false;    // a folder is chosen
    std::string start_folder;  // where the chooser opens; empty: its default
  };
  virtual ~FileDialogPanel() = default;
  // Shows the panel; `done` runs on the main thread with true and the path
  // on OK, false otherwise. At most once per Begin.
  virtual void Begin(const Options& options, std::function<void(bool ok, std::string path)> done) = 0;
  // Closes a shown panel without an answer.
  virtual void Cancel() = 0;
};

class FileDialogRunner {
 public:
  virtual ~FileDialogRunner() = default;
  virtual std::unique_ptr<FileDialogPanel> CreatePanel() = 0;
};

class FileDialogs {
 public:
  using Completion = std::function<void(const std::string& path)>;

  FileDialogs(MainLoop& loop, FileDialogRunner& runner);
  ~FileDialogs();
  FileDialogs(const FileDialogs&) = delete;
  FileDialogs& operator=(const FileDialogs&) = delete;

  void ShowOpenFileDialog(const std::string& title, Completion completion);
  void ShowSaveFileDialog(const std::string& title, const std::string& default_name, Completion completion);
  // A folder; the chooser opens in `start_folder` when it is not empty.
  void ShowFolderDialog(const std::string& title, const std::string& start_folder, Completion completion);
  // Prepares an open panel one second later.
  void PrewarmOpenPanel();
  // Closes everything, a pre-warm still to come included; a pending request
  // gets the empty path.
  void CancelFileDialogs();

  bool has_cached_open_panel() const { return cached_open_panel_ != nullptr; }
  bool has_active_panel() const { return active_panel_ != nullptr; }

 private:
  struct FileDialogRequest {
    std::string title;
    Completion completion;
    std::string default_name;
    bool save = false;
    bool directory = false;
    std::string start_folder;
  };
  void Request(std::shared_ptr<FileDialogRequest> request);
  void ShowPanel(const std::shared_ptr<FileDialogRequest>& request);
  void Complete(const std::shared_ptr<FileDialogRequest>& request, FileDialogPanel* panel, bool ok, std::string path);
  void StopPrewarm();

  MainLoop& loop_;
  FileDialogRunner& runner_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<FileDialogRequest> active_request_;
  std::unique_ptr<FileDialogPanel> active_panel_;
  std::unique_ptr<FileDialogPanel> cached_open_panel_;
  MainLoop::TimerId prewarm_timer_ = 0;  // 0: none pending
};

// The desktop's chooser through `zenity` (GTK), one process per shown
// panel; arguments go to it directly, never through a shell.
class ZenityFileDialogRunner : public FileDialogRunner {
 public:
  explicit ZenityFileDialogRunner(MainLoop& loop, std::string program = "zenity");
  std::unique_ptr<FileDialogPanel> CreatePanel() override;

 private:
  MainLoop& loop_;
  std::string program_;
};

// Valid UTF-8, for texts handed to the desktop.
bool IsValidUtf8(const std::string& text);

}  // namespace brennvale
