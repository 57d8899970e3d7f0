#include "gui/application/ui_state_file_browsers.h"

#include "remote_files/file_browser_window.h"

namespace brennvale {

void FileBrowserWindowRelease::operator()(FileBrowserWindow* window) const { delete window; }

void SyncFileBrowserButtons(const std::map<std::string, FileBrowserWindowPtr>& windows, int32_t language) {
  for (const auto& [peer, window] : windows)
    if (window) window->SyncButtons(language);
}

}  // namespace brennvale
