#pragma once

// The UI state's owning pointer to a file browser window controller. The
// controller's generated classes cannot share a unit with the main
// window's, so the pointer releases it in a unit of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace brennvale {

class FileBrowserWindow;

struct FileBrowserWindowRelease {
  void operator()(FileBrowserWindow* window) const;
};
using FileBrowserWindowPtr = std::unique_ptr<FileBrowserWindow, FileBrowserWindowRelease>;

// Writes the button texts of every open file browser window in `language`.
void SyncFileBrowserButtons(const std::map<std::string, FileBrowserWindowPtr>& windows, int32_t language);

}  // namespace brennvale
