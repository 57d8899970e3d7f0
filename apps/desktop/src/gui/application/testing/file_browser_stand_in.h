#pragma once

// A file browser window over a recording source, in the current backend
// factory, for tests whose unit cannot include the controller's generated
// classes beside the main window's.

#include <cstdint>
#include <string>

#include "gui/notices/ui_state_file_browsers.h"

namespace brennvale::testing {

FileBrowserWindowPtr OpenStandInFileBrowser(const std::string& peer_id, int32_t language);

}  // namespace brennvale::testing
