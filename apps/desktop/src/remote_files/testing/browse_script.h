#pragma once

// A controller-side walk through the file browser window in a live
// session, for the end-to-end tests: the window (in memory) over the real
// file transfer manager lists a local and a host folder, sorts and filters,
// drags a host file onto the local pane, uploads a local file with the send
// button and cancels a large upload from the task list. It reports with
// lines through `print`:
//   browse_listed local=<names,> remote=<names,>
//   browse_sorted remote=<names,>          (by size, largest first)
//   browse_filtered remote=<count>
//   browse_drag active=<0|1> count=<n> drop=<0|1>
//   browse_upload <0|1> | browse_cancel_upload <0|1>
//   browse_task <in|out> <name> <state text>   (each change of a row)
//   browse_cancel_asked <name>                 (the file row of the large upload)
// With `window` the window is a real one of the installed UI backend at
// the screen's origin, and the script only watches: a test drives it with
// real input and follows these lines, each printed when it changes:
//   browse_pane <local|remote> path=<path> loading=<0|1> sort=<column><a|d>
//               selected=<n> filter=<text> entries=<names,>
//   browse_tree <local|remote> <name>:<depth>:<expanded><current>,...
//   browse_drag active=<0|1> count=<n> target=<pane, -1 for none>
//   browse_task_panel expanded=<0|1> height=<the task list's px>
//   browse_task_row <index> <id> <in|out> <name> child=<0|1> cancellable=<0|1>
//                   expanded=<0|1>                (each change of the task list)
//   browse_task <in|out> <name> <state text>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "file_transfer/file_transfer_manager.h"
#include "gui/ui_runtime/memory_backend.h"
#include "remote_files/file_browser_window.h"

namespace brennvale::testing {

class BrowseScript {
 public:
  struct Paths {
    std::string local_dir;
    std::string remote_dir;
    std::string download;  // a file name in remote_dir
    std::string upload;    // a file name in local_dir
    std::string cancel;    // a large file name in local_dir
    bool window = false;
  };

  BrowseScript(FileTransferManager& manager, const std::string& peer, Paths paths,
               std::function<void(const std::string&)> print);

  // One step, from the driver's tick.
  void Tick();

 private:
  enum class Step { kDefaults, kOpened, kDownloading, kUploading, kCancelling, kDone };

  bool Settled(bool remote) const;
  int RowOf(bool remote, const std::string& name) const;
  std::string Names(bool remote) const;
  // The window's state lines of a watched window.
  void ReportWindow();
  void PrintChanged(const std::string& key, const std::string& line);
  void ReportTasks();
  bool TaskState(const std::string& name, const std::string& state) const;
  // Once `finished` completed and the local pane is ready again, sends
  // `upload` with the send button and prints `line` with the outcome.
  bool UploadAfter(const std::string& finished, const std::string& upload, const std::string& line);

  const Paths paths_;
  const std::function<void(const std::string&)> print_;
  ManagerBrowserSource source_;
  ui::MemoryBackendFactory factory_;
  std::unique_ptr<FileBrowserWindow> controller_;
  Step step_ = Step::kDefaults;
  std::map<int, std::string> shown_states_;
  std::map<std::string, std::string> shown_lines_;
  bool cancel_asked_ = false;
};

}  // namespace brennvale::testing
