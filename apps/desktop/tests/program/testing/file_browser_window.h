#pragma once

// The file browser window as a person works it on the screen: the rows a
// pane shows (by their icons), its filter field, a row's tick and the
// transfer button. The window's parts lie where file_browser_geometry.h
// says, from the window's own corner.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "remote_files/testing/file_browser_geometry.h"
#include "tests/program/testing/shown_windows.h"

namespace brennvale::testing {

struct FileBrowserOnScreen {
  // A row's icon: an open folder in blue, a page in slate.
  static constexpr uint32_t kFolderIcon = 0x2563eb, kFileIcon = 0x475569;
  // The transfer button's blue face.
  static constexpr uint32_t kTransferFace = 0x2563eb;
  // The task list's height once it holds three requests or more.
  static constexpr int kFullTaskList = 144;

  ShownWindow window;
  int screen_width = 0, screen_height = 0;

  ui::Image Shot() const { return ui::testing::GrabScreen(screen_width, screen_height); }

  // What the pane at `pane_x` shows in its first rows: each row's icon, up
  // to the first row without one.
  std::vector<uint32_t> Rows(int pane_x, size_t limit) const {
    const ui::Image shot = Shot();
    const int x0 = window.x + pane_x + 14 + 34, x1 = x0 + 28;
    std::vector<uint32_t> icons;
    for (int row = 0; icons.size() <= limit; ++row) {
      const int y = window.y + file_browser::RowY(row);
      const bool folder = ui::testing::FindColour(shot, x0, y - 9, x1, y + 9, kFolderIcon, 24, 3).found();
      const bool file = ui::testing::FindColour(shot, x0, y - 9, x1, y + 9, kFileIcon, 24, 3).found();
      if (folder == file) break;
      icons.push_back(folder ? kFolderIcon : kFileIcon);
    }
    return icons;
  }
  // The pane shows one file and nothing else.
  bool ShowsOneFile(int pane_x) const { return Rows(pane_x, 2) == std::vector<uint32_t>{kFileIcon}; }

  // Clicks the pane's filter field; what is typed next replaces what it
  // held, and the pane keeps the rows whose names hold the text.
  bool ClickFilter(int pane_x) const {
    return ui::testing::ClickAt(window.x + file_browser::FilterX(pane_x), window.y + file_browser::kHeadingY);
  }
  // Types into the window that has the keyboard: under a window manager
  // the click gave it the focus, without one the caller gives it.
  static bool TypeFilter(const std::string& text) {
    return ui::testing::RunXdotool({"key", "ctrl+a"}) && ui::testing::RunXdotool({"type", "--delay", "1", text});
  }

  // Selects the pane's first row.
  bool ClickFirstRow(int pane_x) const {
    return ui::testing::ClickAt(window.x + file_browser::NameX(pane_x), window.y + file_browser::RowY(0));
  }

  // The transfer button's middle: the card it sits on grows upwards with
  // the task list, so it is found by its blue face above the list.
  bool FindTransferButton(int* x, int* y) const {
    const ui::Image shot = Shot();
    const int left = window.x + file_browser::kButtonProbeX + 30, top = window.y + file_browser::kPaneY + 150;
    const ui::testing::Box face = ui::testing::FindColour(shot, left, top, left + 20,
                                                          window.y + file_browser::kButtonY + 16, kTransferFace, 8, 16);
    if (!face.found()) return false;
    *x = left + 10;
    *y = face.top + 16;
    return true;
  }
  bool ClickTransfer(int x, int y) const { return ui::testing::MovePointer(x - 20, y) && ui::testing::ClickAt(x, y); }

  // Pixels of a box of the screen that differ from its top left corner:
  // drawn text or a face.
  int DrawnPixels(int x0, int y0, int x1, int y1) const {
    const ui::Image shot = Shot();
    const uint32_t ground = ui::testing::PixelAt(shot, x0, y0);
    int drawn = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) drawn += ui::testing::Near(ui::testing::PixelAt(shot, x, y), ground, 24) ? 0 : 1;
    return drawn;
  }
};

// A receive in progress sits in a hidden staging folder of its destination
// until it is whole.
inline bool HasStaging(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().filename().string().starts_with(".brennvale-")) return true;
  return false;
}
inline uint64_t StagedBytes(const std::filesystem::path& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.path().filename().string().starts_with(".brennvale-")) continue;
    for (const auto& file : std::filesystem::directory_iterator(entry.path(), error)) {
      const uint64_t size = file.file_size(error);
      if (!error) bytes += size;
    }
  }
  return bytes;
}

}  // namespace brennvale::testing
