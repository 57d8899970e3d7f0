#include "gui/application/testing/file_browser_stand_in.h"

#include <memory>

#include "remote_files/file_browser_window.h"
#include "remote_files/testing/recording_browser_source.h"

namespace brennvale::testing {

FileBrowserWindowPtr OpenStandInFileBrowser(const std::string& peer_id, int32_t language) {
  // Outlives every window a test opens.
  static RecordingBrowserSource source;
  return FileBrowserWindowPtr(std::make_unique<FileBrowserWindow>(source, peer_id, true, language).release());
}

}  // namespace brennvale::testing
