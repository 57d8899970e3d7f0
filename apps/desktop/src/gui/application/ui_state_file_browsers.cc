#include "gui/application/ui_state_file_browsers.h"

#include "remote_files/file_browser_window.h"

namespace brennvale {

void FileBrowserWindowRelease::operator()(FileBrowserWindow* window) const { delete window; }

}  // namespace brennvale
