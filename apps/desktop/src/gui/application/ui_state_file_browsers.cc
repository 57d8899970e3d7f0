#include "gui/application/ui_state_file_browsers.h"

#include <memory>

#include "platform/linux/window_close/x11_close_watch.h"
#include "remote_files/file_browser_window.h"

namespace brennvale {

void FileBrowserWindowRelease::operator()(FileBrowserWindow* window) const { delete window; }

namespace {

// A title no other browser window of this process has: the device's name,
// then the peer's ID where two devices share a name.
std::string UniqueTitle(const std::map<std::string, FileBrowserWindowPtr>& windows, FileBrowserWindow& window,
                        const std::string& peer, const std::string& device_label) {
  const auto taken = [&](const std::string& title) {
    for (const auto& [other, open] : windows) {
      if (other != peer && open && open->WindowTitle() == title) return true;
    }
    return false;
  };
  const std::string name = device_label.empty() ? peer : device_label;
  std::string title = window.SetWindowTitle(name);
  if (taken(title)) title = window.SetWindowTitle(name + " (" + peer + ")");
  return title;
}

}  // namespace

bool OpenFileBrowser(std::map<std::string, FileBrowserWindowPtr>& windows, FileBrowserSource& source,
                     const std::string& peer, int32_t language, const FileBrowserOpening& opening) {
  if (!source.CanTransferWith(peer)) return false;
  FileBrowserWindowPtr& window = windows[peer];
  if (!window || !window->IsActive()) {
    // The window system's close reaches the window through a watch of its
    // own, which finds the window by its title when it is first shown.
    auto watch = std::make_shared<std::unique_ptr<platform::X11CloseWatch>>();
    FileBrowserWindow::Options options;
    options.close_requested = [watch] { return *watch && (*watch)->TakeClosed(); };
    window.reset(new FileBrowserWindow(source, peer, opening.is_controller, language, std::move(options)));
    *watch = std::make_unique<platform::X11CloseWatch>(UniqueTitle(windows, *window, peer, opening.device_label));
  }
  window->DeviceLabel(opening.device_label);
  window->Present(opening.expand_tasks);
  return true;
}

void TickFileBrowsers(std::map<std::string, FileBrowserWindowPtr>& windows) {
  std::erase_if(windows, [](auto& entry) { return !entry.second || !entry.second->HandleReply(); });
}

void SyncFileBrowserButtons(const std::map<std::string, FileBrowserWindowPtr>& windows, int32_t language) {
  for (const auto& [peer, window] : windows)
    if (window) window->SyncButtons(language);
}

}  // namespace brennvale
