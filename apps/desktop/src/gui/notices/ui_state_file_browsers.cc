#include "gui/notices/ui_state_file_browsers.h"

#include "platform/linux/window_close/x11_close_watch.h"
#include "remote_files/file_browser_window.h"

namespace brennvale {

void FileBrowserWindowRelease::operator()(FileBrowserWindow* window) const { delete window; }

bool OpenFileBrowser(std::map<std::string, FileBrowserWindowPtr>& windows, FileBrowserSource& source,
                     const std::string& peer, int32_t language, const FileBrowserOpening& opening) {
  if (!source.CanTransferWith(peer)) return false;
  FileBrowserWindowPtr& window = windows[peer];
  if (!window || !window->IsActive()) {
    // No earlier window of this peer can still carry the title: the watch
    // takes the window as soon as it exists, so that it sees a destroy that
    // comes right after the window shows.
    const bool first = !window;
    // The window system's close reaches the controller through a watch on
    // the window's own title, made once the controller has named it.
    auto watch = std::make_shared<std::unique_ptr<platform::X11CloseWatch>>();
    FileBrowserWindow::Options options;
    options.close_requested = [watch] { return *watch && (*watch)->TakeClosed(); };
    options.window_destroyed = [watch] { return *watch && (*watch)->Destroyed(); };
    // The device's name where one is known; the close watch finds the
    // window by its title, so a name another window shows gets the id too.
    options.title_name = opening.device_label;
    options.screen_areas = opening.screen_areas;
    for (const auto& [other_peer, other] : windows) {
      if (other_peer != peer && other && other->IsActive() && !options.title_name.empty() &&
          other->WindowTitle().ends_with("\u2014 " + options.title_name))
        options.title_name += " (" + peer + ")";
    }
    window.reset(new FileBrowserWindow(source, peer, opening.is_controller, language, std::move(options)));
    *watch = std::make_unique<platform::X11CloseWatch>(window->WindowTitle(), first);
  }
  window->DeviceLabel(opening.device_label);
  window->Present(opening.expand_tasks);
  return true;
}

void TickFileBrowsers(std::map<std::string, FileBrowserWindowPtr>& windows,
                      const std::function<std::string(const std::string& peer)>& label_of) {
  std::erase_if(windows, [](auto& entry) { return !entry.second || !entry.second->HandleReply(); });
  if (!label_of) return;
  // A name that arrives after the window opened reaches its header. The
  // title stays as opened: the close watch finds the window by it.
  for (const auto& [peer, window] : windows)
    if (window->window().window().is_visible()) window->DeviceLabel(label_of(peer));
}

void SyncFileBrowserButtons(const std::map<std::string, FileBrowserWindowPtr>& windows, int32_t language) {
  for (const auto& [peer, window] : windows)
    if (window) window->SyncButtons(language);
}

}  // namespace brennvale
