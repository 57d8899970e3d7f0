#include "gui/notices/notice_file_browsers.h"

#include "remote_files/file_browser_window.h"

namespace brennvale {

std::optional<bool> FileBrowserShown(const std::map<std::string, FileBrowserWindowPtr>& windows,
                                     const std::string& peer) {
  const auto it = windows.find(peer);
  if (it == windows.end() || !it->second || it->second->closed()) return std::nullopt;
  const ui::WindowHandle handle = it->second->window().window();
  return handle.is_visible() && !handle.is_minimized();
}

bool FileBrowserShowsOutcome(const std::map<std::string, FileBrowserWindowPtr>& windows, const std::string& peer,
                             uint32_t transfer_id, uint32_t state) {
  const auto it = windows.find(peer);
  if (it == windows.end() || !it->second) return false;
  const auto final_state = static_cast<file_transfer::TransferState>(state);
  if (!file_transfer::IsFinal(final_state)) return false;
  return it->second->IsOutcomeShown(transfer_id, final_state);
}

}  // namespace brennvale
