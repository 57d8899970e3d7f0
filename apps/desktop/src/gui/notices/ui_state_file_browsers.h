#pragma once

// The UI state's owning pointer to a file browser window controller. The
// controller's generated classes cannot share a unit with the main
// window's, so the pointer releases it in a unit of its own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui_runtime/component_backend.h"

namespace brennvale {

class FileBrowserWindow;
class FileBrowserSource;

struct FileBrowserWindowRelease {
  void operator()(FileBrowserWindow* window) const;
};
using FileBrowserWindowPtr = std::unique_ptr<FileBrowserWindow, FileBrowserWindowRelease>;

// How a browser window opens: whether this side holds its own session to
// the peer (which names the panes), the device name its header shows,
// whether its task list opens expanded, and the screens a new window is
// centred on (FileBrowserWindow::Options::screen_areas).
struct FileBrowserOpening {
  bool is_controller = true;
  std::string device_label;
  bool expand_tasks = false;
  std::function<std::vector<ui::WindowGeometry>()> screen_areas;
};

// Opens the remote file browser window of a peer, or brings its open one
// forward; a window whose browser session ended is replaced. False when the
// peer offers no file browser.
bool OpenFileBrowser(std::map<std::string, FileBrowserWindowPtr>& windows, FileBrowserSource& source,
                     const std::string& peer, int32_t language, const FileBrowserOpening& opening = {});
// The periodic step of every file browser window; finished ones are dropped.
// `label_of` gives a peer's current device name, which the visible windows
// show; unset, their labels stay.
void TickFileBrowsers(std::map<std::string, FileBrowserWindowPtr>& windows,
                      const std::function<std::string(const std::string& peer)>& label_of = {});

// Writes the button texts of every open file browser window in `language`.
void SyncFileBrowserButtons(const std::map<std::string, FileBrowserWindowPtr>& windows, int32_t language);

}  // namespace brennvale
