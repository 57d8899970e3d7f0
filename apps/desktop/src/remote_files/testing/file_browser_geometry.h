#pragma once

// Where the file browser window's parts lie when it sits at the screen's
// origin at its 900 x 620 size, for the tests that point and click at it.

namespace brennvale::testing::file_browser {

inline constexpr int kWidth = 900, kHeight = 620;
// Panes from y 60, each 428 wide; the listing's rows start 108 px below a
// pane's top, 30 px apart.
inline constexpr int kLocalX = 16, kRemoteX = 456, kPaneW = 428, kPaneY = 60;
inline constexpr int kRowsY = kPaneY + 12 + 24 + 6 + 32 + 6 + 28;
constexpr int RowY(int row) { return kRowsY + 30 * row + 14; }
// A point on a row's name, right of its check box.
constexpr int NameX(int pane_x) { return pane_x + 14 + 34 + 40; }
inline constexpr int kHeaderY = kPaneY + 12 + 24 + 6 + 32 + 6 + 14;
inline constexpr int kPathRowY = kPaneY + 12 + 24 + 6 + 16;
inline constexpr int kHeadingY = kPaneY + 12 + 12;
// The size column's header and the filter field of a pane.
constexpr int SizeHeaderX(int pane_x) { return pane_x + kPaneW - 50; }
constexpr int FilterX(int pane_x) { return pane_x + kPaneW - 14 - 82; }
// The folder-tree button at the path row's end; its popup lies below the
// path row, 14 px in from the pane's sides, Home and Drives first.
constexpr int TreeButtonX(int pane_x) { return pane_x + kPaneW - 14 - 14; }
inline constexpr int kPopupY = kPaneY + 78;
// The popup's folder rows, 29 px apart below Home and Drives, indented
// 12 px a level.
constexpr int TreeRowY(int row) { return kPopupY + 12 + 28 + 10 + 29 * row + 14; }
constexpr int TreeNameX(int pane_x, int depth) { return pane_x + 14 + 12 + 12 * depth + 24 + 20; }
// The go-up button at the path row's start.
constexpr int UpButtonX(int pane_x) { return pane_x + 14 + 16; }
// The transfer button ends 12 px inside the task card's right edge; the
// card grows upwards by the height of the task list.
inline constexpr int kButtonProbeX = 884 - 1 - 12 - 156, kButtonY = 620 - 16 - 83 + 1 + 24;
constexpr int ButtonY(int task_list_height) { return kButtonY - task_list_height; }
// One task row in the expanded list: the card is the row plus 8 px of
// list padding plus 83 px high.
constexpr int TaskRowY(int row_height) { return 620 - 16 - (row_height + 8 + 83) + 1 + 48 + 1 + 32 + 4 + row_height / 2; }

// A row of the task list `task_list_height` px high, 48 px a row: its
// middle, its expand arrow (a little above) and its cancel slot, right of
// the progress bar and the status text.
constexpr int TaskListRowY(int task_list_height, int row) {
  return kHeight - 16 - 83 - task_list_height + 1 + 48 + 1 + 32 + 4 + 48 * row + 23;
}
inline constexpr int kTaskExpandX = 55, kTaskCancelX = 830;

}  // namespace brennvale::testing::file_browser
