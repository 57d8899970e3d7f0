/*
 * Opens, ticks and relabels the file browser windows, kept one per peer in a map the caller owns.
 */
#include "gui/application/ui_state_file_browsers.h"

#include "remote_files/file_browser_window.h"

namespace brennvale {

void FileBrowserWindowRelease::operator()(FileBrowserWindow* window) const { delete window; }

bool OpenFileBrowser(std::map<std::string, FileBrowserWindowPtr>& windows, FileBrowserSource& source,
                     const std::string& peer, int32_t language, const FileBrowserOpening& opening) {
  // Comes before windows[peer], which would leave an empty entry behind for a refused peer.
  if (!source.CanTransferWith(peer)) return false;
  FileBrowserWindowPtr& window = windows[peer];
  // An active window is reused, so is_controller and language count only when a new one is made.
  if (!window || !window->IsActive()) window.reset(new FileBrowserWindow(source, peer, opening.is_controller, language));
  window->DeviceLabel(opening.device_label);
  window->Present(opening.expand_tasks);
  return true;
}

void TickFileBrowsers(std::map<std::string, FileBrowserWindowPtr>& windows) {
  // A false HandleReply erases the entry, which deletes its window.
  std::erase_if(windows, [](auto& entry) { return !entry.second || !entry.second->HandleReply(); });
}

void SyncFileBrowserButtons(const std::map<std::string, FileBrowserWindowPtr>& windows, int32_t language) {
  for (const auto& [peer, window] : windows)
    if (window) window->SyncButtons(language);
}

}  // namespace brennvale
