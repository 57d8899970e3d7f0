#pragma once

// A copy through the file browser window as a person makes one: the pane
// filtered to the file's name, its row ticked, the transfer button pressed;
// and the file's arrival, whole, where it was sent.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "runtime/testing/file_digest.h"
#include "testing/text_pattern.h"
#include "tests/program/testing/file_browser_window.h"
#include "tests/program/testing/program_session.h"

namespace brennvale::testing {

// A shown window of the program of the file browser's size that is none of `known`.
inline bool FindFileBrowser(const ProgramSession& session, const std::vector<std::string>& known,
                            ShownWindow* found) {
  for (const ShownWindow& w : session.WindowsOf()) {
    if (std::find(known.begin(), known.end(), w.id) != known.end()) continue;
    if (w.width != file_browser::kWidth || w.height != file_browser::kHeight) continue;
    *found = w;
    return true;
  }
  return false;
}

// Filters the pane at `pane_x` to `name`, ticks its one row and presses the
// transfer button; empty once the program's log says the copy started.
// `take_keyboard` runs after each click on the filter and gives the window
// the keyboard (empty on success). Screens of failures go to
// $BV_UI_SCREENSHOT_DIR as `<shots>_<what>.png`.
inline std::string SendFromPane(ProgramSession& session, const FileBrowserOnScreen& browser, int pane_x,
                                const std::string& name, const std::function<std::string()>& take_keyboard,
                                const std::string& shots) {
  using namespace std::chrono_literals;
  const auto save = [&](const char* what) {
    const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR");
    if (!dir) return std::string();
    const std::string path = std::string(dir) + "/" + shots + "_" + what + ".png";
    ui::testing::WritePng(browser.Shot(), path);
    return " (" + path + ")";
  };
  // The pane's listing first: while it loads its filter takes no typing.
  if (!session.WaitWhileTicking([&] { return !browser.Rows(pane_x, 1).empty(); }, 20s)) {
    return "the pane lists nothing" + save("unlisted");
  }
  // Typing that came while the pane was listed again (after a transfer)
  // is lost; the person types it again.
  bool filtered = false;
  for (int attempt = 0; attempt < 3 && !filtered; ++attempt) {
    if (!browser.ClickFilter(pane_x)) return "clicking the filter";
    if (std::string e = take_keyboard(); !e.empty()) return e;
    if (!FileBrowserOnScreen::TypeFilter(name)) return "typing the filter";
    filtered = session.WaitWhileTicking([&] { return browser.ShowsOneFile(pane_x); }, 8s);
  }
  if (!filtered) {
    return "the pane does not show " + name + " alone: " + std::to_string(browser.Rows(pane_x, 64).size()) + " rows" +
           save("filtered");
  }
  // A tick or a press given while a pane is listed again after a transfer
  // may not take; the person ticks the row and presses again.
  const auto copies = [&] { return CountOf(session.Log(), " copies 1 item from its "); };
  const size_t before = copies();
  for (int attempt = 0; attempt < 3; ++attempt) {
    int x = 0, y = 0;
    if (!session.WaitWhileTicking([&] { return browser.FindTransferButton(&x, &y); }, 1s)) {
      if (!browser.ClickFirstRow(pane_x)) return "clicking the row";
      if (!session.WaitWhileTicking([&] { return browser.FindTransferButton(&x, &y); }, 5s)) continue;
    }
    if (!browser.ClickTransfer(x, y)) return "clicking the transfer button";
    if (session.WaitWhileTicking([&] { return copies() > before; }, 5s)) return {};
  }
  return "the transfer button started no copy" + save("no_transfer");
}

// The file at `path` is there and whole within `limit`.
inline bool FileArrives(ProgramSession& session, const std::filesystem::path& path, const std::string& sha,
                        std::chrono::seconds limit = std::chrono::seconds(90)) {
  return session.WaitWhileTicking([&] { return std::filesystem::exists(path) && FileSha256(path) == sha; }, limit);
}

}  // namespace brennvale::testing
