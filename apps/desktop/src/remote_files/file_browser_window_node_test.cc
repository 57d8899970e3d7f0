// The file browser window under Xvfb, driven by its controller: both panes
// list real temporary folders through the file browser service (the remote
// side is this machine too), and real pointer input selects, sorts, drags
// between the panes and cancels from the task list. The window sits at the
// screen's origin, so window and screen coordinates agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui_runtime/node_runtime_bindings.h"
#include "platform/linux/window_close/x11_close_watch.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "remote_files/file_browser_window.h"
#include "remote_files/testing/file_browser_geometry.h"
#include "remote_files/testing/loopback_browser_source.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using file_transfer::TransferRecord;
using file_transfer::TransferState;
using ui::testing::PixelAt;
using ui::testing::Box;
using ui::testing::PixelProbe;
using ui::testing::PumpFor;
using ui::testing::PumpUntil;
using ui::testing::RunXdotool;
using ui::testing::SendCloseRequest;
using ui::testing::WaitForPixels;

std::string S(int v) { return std::to_string(v); }

using testing::LoopbackSource;

void WriteFile(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

using namespace testing::file_browser;

// A task row's progress bar (fill or track colour) in the grab at its height.
ui::testing::Box Bar(int y, uint32_t rgb) {
  const ui::Image shot = ui::testing::WaitForSettledScreen(900, 620);
  return ui::testing::FindColour(shot, 300, y - 2, 880, y + 2, rgb, 2, 6);
}

class FileBrowserWindowNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    root_ = fs::temp_directory_path() / ("bv_file_browser_node_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "local" / "Gamma");
    fs::create_directories(root_ / "remote" / "Photos");
    WriteFile(root_ / "local" / "alpha.txt", 100);
    WriteFile(root_ / "local" / "beta.bin", 5000);
    WriteFile(root_ / "local" / ".secret", 1);
    WriteFile(root_ / "remote" / "report.pdf", 2048);
    WriteFile(root_ / "remote" / "notes.txt", 10);
    WriteFile(root_ / "remote" / "Photos" / "a.jpg", 3);
    source_ = new LoopbackSource((root_ / "local").string(), (root_ / "remote").string());
    FileBrowserWindow::Options options;
    options.close_requested = [] { return close_watch_ && close_watch_->TakeClosed(); };
    controller_ = new FileBrowserWindow(*source_, "peer", true, 1, std::move(options));
    close_watch_ = new platform::X11CloseWatch(controller_->WindowTitle());
    controller_->window().window().set_position(0, 0);
    controller_->Present(false);
    ASSERT_TRUE(PumpUntil([] { return controller_->window().window().is_visible(); }, std::chrono::seconds(30)));
    ASSERT_EQ(WaitForPixels({{4, 300, 0xF5F6F8, "window background"}}, nullptr, std::chrono::seconds(30)), "");
  }
  static void TearDownTestSuite() {
    delete controller_;
    delete source_;
    delete close_watch_;
    PumpFor(std::chrono::milliseconds(20));
    fs::remove_all(root_);
  }
  void SetUp() override {
    ASSERT_TRUE(Tick([] { return controller_->window().get_local_entries().size() == 3 &&
                                 controller_->window().get_remote_entries().size() == 3; }))
        << "both panes list their folders";
    w().invoke_clear_selection();
    source_->copies.clear();
    source_->cancelled.clear();
  }
  void TearDown() override { RunXdotool({"mousemove", "890", "610"}); }

  static const ui::FileBrowserWindow& w() { return controller_->window(); }
  // Pumps the toolkit and the controller's tick until done() holds.
  static bool Tick(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return PumpUntil([&] {
      controller_->HandleReply();
      return done();
    }, limit);
  }
  // Types `tail` at the end of the local pane's path field, as a person
  // appends to the path shown.
  static void AppendToLocalPath(const std::string& tail) {
    ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 200, kPathRowY));
    ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(ui::testing::PressKey("End"));
    ASSERT_TRUE(ui::testing::TypeText(tail));
  }
  static void SaveShot(const std::string& name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      EXPECT_TRUE(ui::testing::WritePng(ui::testing::WaitForSettledScreen(900, 620), std::string(dir) + "/" + name));
    }
  }

  static fs::path root_;
  static platform::X11CloseWatch* close_watch_;
  static LoopbackSource* source_;
  static FileBrowserWindow* controller_;
};
fs::path FileBrowserWindowNodeTest::root_;
platform::X11CloseWatch* FileBrowserWindowNodeTest::close_watch_ = nullptr;
LoopbackSource* FileBrowserWindowNodeTest::source_ = nullptr;
FileBrowserWindow* FileBrowserWindowNodeTest::controller_ = nullptr;

// A second window made for one test, shown over the suite's one at the
// screen's origin and hidden again when the test ends: nothing in it was
// clicked or focused before.
class FreshWindow {
 public:
  explicit FreshWindow(FileBrowserSource& source)
      : controller_(source, "fresh peer", true, 1), watch_(controller_.WindowTitle()) {
    controller_.window().window().set_position(0, 0);
    controller_.Present(false);
  }
  ~FreshWindow() {
    controller_.HandleCloseRequest();
    PumpUntil([this] { return !watch_.Viewable(); });
  }
  FreshWindow(const FreshWindow&) = delete;
  FreshWindow& operator=(const FreshWindow&) = delete;

  const ui::FileBrowserWindow& w() const { return controller_.window(); }
  platform::X11CloseWatch& watch() { return watch_; }
  bool Tick(const std::function<bool()>& done) {
    return PumpUntil([&] {
      controller_.HandleReply();
      return done();
    }, std::chrono::seconds(10));
  }

 private:
  FileBrowserWindow controller_;
  platform::X11CloseWatch watch_;
};

TEST_F(FileBrowserWindowNodeTest, BothPanesAndTheTaskPanelShow) {
  EXPECT_EQ(w().get_local_path(), (root_ / "local").string());
  EXPECT_EQ(w().get_remote_entries()[0].name, "Photos");
  SaveShot("file_browser_window.png");
  EXPECT_EQ(WaitForPixels({
                {kLocalX + 200, kPaneY + 4, 0xFFFFFF, "local pane card"},
                {kRemoteX + 200, kPaneY + 4, 0xFFFFFF, "remote pane card"},
                {kLocalX + kPaneW + 6, 300, 0xF5F6F8, "gap between the panes"},
                {kLocalX + 200, kPaneY, 0xE2E8F0, "resting pane border"},
            }),
            "");
}

// The window manager gets the application's 256 x 256 icon for it.
TEST_F(FileBrowserWindowNodeTest, TheWindowCarriesTheApplicationsIcon) {
  std::string icon;
  EXPECT_TRUE(PumpUntil([&] {
    return (icon = ui::testing::WindowIconReport(controller_->WindowTitle())).find("256 x 256") != std::string::npos;
  })) << icon;
}

TEST_F(FileBrowserWindowNodeTest, ClickingARowSelectsItAndTheButtonUploads) {
  // The transfer button is faded while nothing is selected.
  const PixelProbe faded_button{kButtonProbeX, kButtonY, 0xA8C1F7, "disabled transfer button", 12};
  ASSERT_EQ(WaitForPixels({faded_button}), "");
  ASSERT_TRUE(ui::testing::ClickAt(NameX(kLocalX), RowY(1)));
  ASSERT_TRUE(Tick([] { return w().get_local_selected_count() == 1; }));
  EXPECT_TRUE(w().get_local_entries()[1].selected);
  EXPECT_EQ(WaitForPixels({
                {kRemoteX + 200, kPaneY, 0x93C5FD, "destination pane border"},
                {kLocalX + 200, kPaneY, 0xE2E8F0, "source pane border"},
                {kButtonProbeX, kButtonY, 0x2563EB, "enabled transfer button"},
                {kLocalX + 250, RowY(1), 0xE9F2FF, "selected row under the pointer", 4},
            }),
            "");
  SaveShot("file_browser_selection.png");
  ASSERT_TRUE(ui::testing::ClickAt(kButtonProbeX + 40, kButtonY));
  ASSERT_TRUE(Tick([] { return source_->copies.size() == 1; }));
  EXPECT_EQ(source_->copies[0].paths, std::vector<std::string>{(root_ / "local" / "alpha.txt").string()});
  EXPECT_EQ(source_->copies[0].destination, (root_ / "remote").string());
  EXPECT_FALSE(source_->copies[0].from_remote);
  EXPECT_EQ(w().get_local_selected_count(), 0);
}

// A screen reader hears whether the select-all box covers some rows only.
TEST_F(FileBrowserWindowNodeTest, TheSelectAllBoxSaysWhenOnlySomeRowsAreSelected) {
  const struct {
    bool chinese;
    const char* none_or_all;
    const char* some;
  } languages[] = {
      {false, "Select all", "Select all, partially selected"},
      {true, "选择全部", "选择全部，部分已选"},
  };
  const auto label_is = [](const std::string& label) {
    return Tick([&] { return w().get_local_select_all_label() == label; });
  };
  for (const auto& language : languages) {
    SCOPED_TRACE(language.some);
    w().set_use_chinese(language.chinese);
    w().invoke_clear_selection();
    EXPECT_TRUE(label_is(language.none_or_all)) << w().get_local_select_all_label();
    ASSERT_TRUE(ui::testing::ClickAt(NameX(kLocalX), RowY(1)));
    ASSERT_TRUE(Tick([] { return w().get_local_selected_count() == 1; }));
    EXPECT_TRUE(label_is(language.some)) << w().get_local_select_all_label();
    ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 14 + 6 + 12, kHeaderY));  // the select-all box
    ASSERT_TRUE(Tick([] { return w().get_local_all_selected(); }));
    EXPECT_TRUE(label_is(language.none_or_all)) << w().get_local_select_all_label();
  }
  w().set_use_chinese(false);
  w().invoke_clear_selection();
}

// Where a pane's check box lies: its 16 px box starts 24 px in from the
// pane's edge and is centred on its row (the header row for select-all).
constexpr int kCheckLeft = kLocalX + 14, kCheckRight = kLocalX + 14 + 34;
// A horizontal run of the colour in the check box centred at y.
Box CheckBoxColour(int y, uint32_t rgb, int tolerance) {
  const ui::Image shot = ui::testing::GrabScreen(kWidth, kHeight);
  return ui::testing::FindColour(shot, kCheckLeft, y - 10, kCheckRight, y + 11, rgb, tolerance, 6);
}

// Each check box frames its 16 px box in the colour of its state, ticks a
// full selection with a thin stroke on a pale box, marks a partial one with
// a short dash, and greys out while a drag runs.
TEST_F(FileBrowserWindowNodeTest, CheckBoxesDrawTheirStateInTheBrowsersColours) {
  struct Look {
    const char* what;
    int y;
    uint32_t rgb;
    int tolerance;
    bool drawn;
    int max_width = 16;
  };
  const struct {
    const char* state;
    std::function<void()> enter;
    std::vector<Look> looks;
  } cases[] = {
      {"nothing selected", [] {},
       {{"an empty box's frame", RowY(0), 0xB7C3D4, 4, true},
        {"a filled box", RowY(0), 0x2563EB, 8, false}}},
      {"one row selected",
       [] {
         ASSERT_TRUE(ui::testing::ClickAt(NameX(kLocalX), RowY(1)));
         ASSERT_TRUE(Tick([] { return w().get_local_selected_count() == 1; }));
         ASSERT_TRUE(RunXdotool({"mousemove", "890", "610"}));
       },
       {{"the ticked box's pale inside", RowY(1), 0xEDF2FC, 2, true},
        {"the ticked box's frame", RowY(1), 0xA6BCE6, 4, true},
        {"a box filled blue", RowY(1), 0x2563EB, 8, false},
        {"the partial select-all's pale inside", kHeaderY, 0xEDF2FC, 2, true},
        {"the partial select-all's short dash", kHeaderY, 0x2563EB, 8, true, 10}}},
      {"while a drag runs", [] { w().set_drag_active(true); },
       {{"a disabled box's inside", RowY(0), 0xF4F6F9, 2, true},
        {"a disabled box's frame", RowY(0), 0xDCE2EB, 4, true},
        {"a disabled ticked box's inside", RowY(1), 0xF4F6F9, 2, true}}},
  };
  ASSERT_TRUE(RunXdotool({"mousemove", "890", "610"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_NO_FATAL_FAILURE(c.enter());
    for (const Look& look : c.looks) {
      Box found;
      EXPECT_TRUE(PumpUntil([&] {
        found = CheckBoxColour(look.y, look.rgb, look.tolerance);
        return found.found() == look.drawn && (!look.drawn || found.right - found.left + 1 <= look.max_width);
      })) << look.what << (look.drawn ? " is missing" : " is drawn") << ", width " << found.right - found.left + 1;
    }
  }
  w().set_drag_active(false);
  w().invoke_clear_selection();
}

// A click hands the select-all box the keyboard; Space then toggles it and
// shows its ring, which the next press of the pointer takes away.
TEST_F(FileBrowserWindowNodeTest, APressOnTheSelectAllBoxHidesItsKeyboardRing) {
  const auto ring_shown = [] {
    // The ring's top edge, 3 px above the box; nothing else there is blue.
    const ui::Image shot = ui::testing::GrabScreen(kWidth, kHeight);
    return ui::testing::FindColour(shot, kCheckLeft, kHeaderY - 12, kCheckRight, kHeaderY - 9, 0x2563EB, 8, 6)
        .found();
  };
  ASSERT_TRUE(RunXdotool({"mousemove", S(kLocalX + 14 + 6 + 12), S(kHeaderY)}));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  ASSERT_TRUE(Tick([] { return w().get_local_all_selected(); }));
  EXPECT_FALSE(ring_shown()) << "a click shows no ring";
  ASSERT_TRUE(ui::testing::PressKey("space"));
  EXPECT_TRUE(Tick([] { return w().get_local_selected_count() == 0; })) << "Space did not reach the box";
  EXPECT_TRUE(PumpUntil(ring_shown)) << "no ring after Space";
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_TRUE(PumpUntil([&] { return !ring_shown(); })) << "the ring stays while the button is held";
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  EXPECT_TRUE(Tick([] { return w().get_local_all_selected(); })) << "the release is a click";
  w().invoke_clear_selection();
}

TEST_F(FileBrowserWindowNodeTest, HeadersSortAndFoldersOpen) {
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& e : w().get_local_entries()) out.push_back(e.name);
    return out;
  };
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + kPaneW - 50, kHeaderY));
  ASSERT_TRUE(Tick([] { return w().get_local_sort_column() == 2; }));
  EXPECT_TRUE(w().get_local_sort_descending());
  EXPECT_EQ(names(), (std::vector<std::string>{"Gamma", "beta.bin", "alpha.txt"}));
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 60, kHeaderY));
  ASSERT_TRUE(Tick([] { return w().get_local_sort_column() == 0; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"Gamma", "alpha.txt", "beta.bin"}));
  ASSERT_TRUE(RunXdotool({"mousemove", S(NameX(kLocalX)), S(RowY(0))}));
  ASSERT_TRUE(RunXdotool({"click", "--repeat", "2", "--delay", "80", "1"}));
  const std::string gamma = (root_ / "local" / "Gamma").string();
  ASSERT_TRUE(Tick([&] { return w().get_local_path() == gamma && !w().get_local_loading(); }));
  EXPECT_EQ(w().get_local_status_text(), "0 items");
  EXPECT_EQ(w().get_local_path_text(), gamma);
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 14 + 16, kPathRowY));
  ASSERT_TRUE(Tick([] { return w().get_local_path() == (root_ / "local").string() && !w().get_local_loading(); }));
}

// A clicked header takes the keyboard and sorts again with Return, its
// focus then drawn as a blue border, which a click takes away again.
TEST_F(FileBrowserWindowNodeTest, AClickedSortHeaderSortsAgainWithReturnAndThenShowsItsFocus) {
  const auto focus_border = [] {
    const ui::Image shot = ui::testing::GrabScreen(900, 620);
    return ui::testing::FindColour(shot, kLocalX + kPaneW / 2, kHeaderY - 16, kLocalX + kPaneW, kHeaderY + 16,
                                   0x2563EB, 2, 20)
        .found();
  };
  ASSERT_TRUE(ui::testing::ClickAt(SizeHeaderX(kLocalX), kHeaderY));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(Tick([] { return w().get_local_sort_column() == 2; }));
  const bool descending = w().get_local_sort_descending();
  EXPECT_FALSE(focus_border()) << "a click shows no focus border";
  ASSERT_TRUE(ui::testing::PressKey("Return"));
  ASSERT_TRUE(Tick([&] { return w().get_local_sort_descending() != descending; })) << "Return did not sort again";
  EXPECT_EQ(w().get_local_sort_column(), 2);
  EXPECT_TRUE(Tick(focus_border)) << "no focus border after Return";
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 60, kHeaderY));
  ASSERT_TRUE(Tick([] { return w().get_local_sort_column() == 0; }));
  EXPECT_TRUE(Tick([&] { return !focus_border(); })) << "the other header's click leaves the border";
}

TEST_F(FileBrowserWindowNodeTest, DraggingRemoteEntriesOntoTheLocalPaneDownloadsThem) {
  ASSERT_TRUE(RunXdotool({"mousemove", S(NameX(kRemoteX)), S(RowY(2))}));
  PumpFor(std::chrono::milliseconds(50));
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  int pointer_x = 0;
  for (int x = NameX(kRemoteX) - 10; x >= 200; x -= 40) {
    ASSERT_TRUE(RunXdotool({"mousemove", S(x), S(RowY(2) + 60)}));
    pointer_x = x;
    PumpFor(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Tick([] { return w().get_drag_active() && w().get_drop_target() == 0; }))
      << "drag " << w().get_drag_active() << " target " << w().get_drop_target();
  EXPECT_EQ(w().get_drag_item_count(), 1);
  SaveShot("file_browser_drag.png");
  {
    // The file glyph's slate sits at the pointer, seen through the card's
    // 0.94 opacity: its solid strokes are lighter than the glyph's own colour.
    const int top = RowY(2) + 60;
    const ui::Image shot = ui::testing::WaitForSettledScreen(900, 620);
    EXPECT_TRUE(ui::testing::FindColour(shot, pointer_x, top, pointer_x + 18, top + 18, 0x525F72, 4, 2).found())
        << "no file glyph drawn through the card's opacity";
    EXPECT_FALSE(ui::testing::FindColour(shot, pointer_x, top, pointer_x + 18, top + 18, 0x475569, 3, 1).found())
        << "the card is drawn opaque";
  }
  // The badge ends 8 px above the listing area, which ends 34 px above the
  // pane's bottom; the panes get what the task list leaves.
  const int pane_bottom = 620 - 16 - 83 - static_cast<int>(w().get_task_list_height()) - 12;
  EXPECT_EQ(WaitForPixels({{kLocalX + 40, pane_bottom - 34 - 20, 0xEEF2F7, "drop badge"},
                           {kRemoteX + 40, pane_bottom - 34 - 20, 0xFFFFFF, "no badge on the source pane"}}),
            "");
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(Tick([] { return source_->copies.size() == 1 && !w().get_drag_active(); }));
  EXPECT_EQ(source_->copies[0].paths, std::vector<std::string>{(root_ / "remote" / "report.pdf").string()});
  EXPECT_EQ(source_->copies[0].destination, (root_ / "local").string());
  EXPECT_TRUE(source_->copies[0].from_remote);

  // The download's record runs to completion in the task list.
  TransferRecord record;
  record.id = 7;
  record.name = "report.pdf";
  record.incoming = true;
  record.total_bytes = 2048;
  record.transferred_bytes = 1024;
  record.state = TransferState::Receiving;
  source_->tasks = {record};
  ASSERT_TRUE(Tick([] { return w().get_tasks().size() == 1 && w().get_tasks_expanded(); }));
  EXPECT_EQ(w().get_tasks()[0].state_text, "Receiving 50%");
  EXPECT_EQ(w().get_task_summary_text(), "1 item · 1 active");
  source_->tasks[0].state = TransferState::Completed;
  source_->tasks[0].transferred_bytes = 2048;
  ASSERT_TRUE(Tick([] { return w().get_tasks()[0].state_text == "Completed"; }));
  // A 32 px row whose bar is filled to its right end.
  const Box bar = Bar(TaskRowY(32), 0x2563EB);
  ASSERT_TRUE(bar.found());
  // The rounded ends blend into the card.
  EXPECT_NEAR(bar.right - bar.left + 1, 110, 3) << "the whole track is filled";
  SaveShot("file_browser_tasks.png");
  source_->tasks.clear();
  w().invoke_clear_completed();
  ASSERT_TRUE(Tick([] { return w().get_tasks().empty(); }));
}

TEST_F(FileBrowserWindowNodeTest, CancelInTheTaskListCancelsThatTask) {
  TransferRecord record;
  record.id = 42;
  record.name = "big.iso";
  record.total_bytes = 1 << 20;
  record.transferred_bytes = 1 << 18;
  record.state = TransferState::Sending;
  source_->tasks = {record};
  ASSERT_TRUE(Tick([] { return w().get_tasks().size() == 1 && w().get_tasks_expanded(); }));
  // The panes list again after the last test's completed task; the
  // grabs below pump the toolkit only, so that listing must be in first.
  EXPECT_TRUE(Tick([] { return !w().get_local_loading() && !w().get_remote_loading(); }));
  SaveShot("file_browser_cancel.png");
  const Box fill = Bar(TaskRowY(46), 0x2563EB);
  const Box track = Bar(TaskRowY(46), 0xE5E9F0);
  ASSERT_TRUE(fill.found() && track.found());
  EXPECT_NEAR(fill.right - fill.left + 1, 110 / 4, 2) << "a quarter of the bar is filled";
  EXPECT_NEAR(track.right, fill.left + 109, 2);
  // The cancel slot follows the status text: 12 + 110 + 12 px after the bar.
  ASSERT_TRUE(ui::testing::ClickAt(track.right + 12 + 110 + 12 + 28, TaskRowY(46)));
  ASSERT_TRUE(Tick([] { return source_->cancelled.size() == 1; }));
  EXPECT_EQ(source_->cancelled[0], 42u);
  source_->tasks[0].state = TransferState::Cancelled;
  ASSERT_TRUE(Tick([] { return w().get_tasks()[0].state_text == "Cancelled" && !w().get_tasks()[0].cancellable; }));
  source_->tasks.clear();
  w().invoke_clear_completed();
  ASSERT_TRUE(Tick([] { return w().get_tasks().empty(); }));
}

TEST_F(FileBrowserWindowNodeTest, TypingInTheFilterFieldNarrowsTheListing) {
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + kPaneW - 14 - 82, kHeadingY));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(ui::testing::TypeText("ALP"));
  ASSERT_TRUE(Tick([] { return w().get_local_entries().size() == 1; })) << w().get_local_filter_text();
  EXPECT_EQ(w().get_local_entries()[0].name, "alpha.txt");
  EXPECT_EQ(w().get_local_status_text(), "1 item");
  EXPECT_EQ(w().get_local_filter_text(), "ALP");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ui::testing::PressKey("BackSpace"));
  ASSERT_TRUE(Tick([] { return w().get_local_entries().size() == 3; }));
  EXPECT_EQ(w().get_local_status_text(), "3 items");
  ASSERT_TRUE(ui::testing::PressKey("Return"));
}

TEST_F(FileBrowserWindowNodeTest, TheFolderTreePopupOpensTheDrivesAndHome) {
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + kPaneW - 14 - 14, kPathRowY));
  // The popup lies below the path row, 14 px in from the pane's sides.
  ASSERT_EQ(WaitForPixels({{kLocalX + 14 + 5, kPaneY + 78 + 60, 0xFFFFFF, "popup card"},
                           {kLocalX + 14, kPaneY + 78 + 60, 0xE2E8F0, "popup border", 6}}),
            "");
  SaveShot("file_browser_tree.png");
  // A folder row opens its folder and closes the popup.
  ASSERT_TRUE(Tick([] { return w().get_local_tree().size() == 3; }));
  ASSERT_EQ(w().get_local_tree()[1].name, "Gamma");
  ASSERT_TRUE(ui::testing::ClickAt(TreeNameX(kLocalX, 1), TreeRowY(1)));
  ASSERT_TRUE(Tick([] { return w().get_local_path() == (root_ / "local" / "Gamma").string() && !w().get_local_loading(); }));
  ASSERT_TRUE(ui::testing::ClickAt(TreeButtonX(kLocalX), kPathRowY));
  PumpFor(std::chrono::milliseconds(200));
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 14 + 12 + 120 + 56, kPopupY + 12 + 14));  // Drives
  ASSERT_TRUE(Tick([] { return w().get_local_path() == "@roots" && !w().get_local_loading(); }));
  EXPECT_EQ(w().get_local_entries().size(), 1u);
  EXPECT_EQ(w().get_local_entries()[0].path, "/");
  EXPECT_FALSE(w().get_can_transfer()) << "no transfers into the list of drives";
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + kPaneW - 14 - 14, kPathRowY));
  PumpFor(std::chrono::milliseconds(200));
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 14 + 12 + 56, kPaneY + 78 + 12 + 14));  // Home
  ASSERT_TRUE(Tick([] { return w().get_local_path() == (root_ / "local").string() && !w().get_local_loading(); }));
  EXPECT_TRUE(w().get_can_transfer());
}

// Once an outside click has closed the folder-tree popup, one press of the
// tree button opens it again; a press while it is open only closes it.
TEST_F(FileBrowserWindowNodeTest, TheTreeButtonOpensThePopupAgainAfterAnOutsideClick) {
  const std::vector<PixelProbe> open{{kLocalX + 14, kPopupY + 60, 0xE2E8F0, "popup border", 6}};
  const std::vector<PixelProbe> closed{{kLocalX + 14, kPopupY + 60, 0xFFFFFF, "pane without popup", 6}};
  ASSERT_TRUE(ui::testing::ClickAt(TreeButtonX(kLocalX), kPathRowY));
  ASSERT_EQ(WaitForPixels(open), "");
  ASSERT_TRUE(ui::testing::ClickAt(kRemoteX + 40, kPaneY + 12 + 12));  // the remote pane's heading
  ASSERT_EQ(WaitForPixels(closed), "") << "an outside click closes it";
  ASSERT_TRUE(ui::testing::ClickAt(TreeButtonX(kLocalX), kPathRowY));
  EXPECT_EQ(WaitForPixels(open), "") << "one press opens it again";
  ASSERT_TRUE(ui::testing::ClickAt(TreeButtonX(kLocalX), kPathRowY));
  ASSERT_EQ(WaitForPixels(closed), "") << "a press while open closes it";
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(WaitForPixels(closed, nullptr, std::chrono::milliseconds(100)), "") << "and does not open it again";
  ASSERT_TRUE(ui::testing::ClickAt(TreeButtonX(kLocalX), kPathRowY));
  EXPECT_EQ(WaitForPixels(open), "") << "the next press opens it";
  ASSERT_TRUE(ui::testing::ClickAt(kRemoteX + 40, kPaneY + 12 + 12));
  EXPECT_EQ(WaitForPixels(closed), "");
}

// In a window just opened, with nothing clicked yet, Escape reaches the
// window's focus scope and cancels a drag; the transfers row then toggles.
TEST_F(FileBrowserWindowNodeTest, EscapeCancelsADragAndTheTransfersRowToggles) {
  FreshWindow fresh(*source_);
  const ui::FileBrowserWindow& f = fresh.w();
  ASSERT_TRUE(fresh.Tick([&] { return fresh.watch().Viewable() && f.get_remote_entries().size() == 3; }));
  ui::testing::WaitForSettledScreen(kWidth, kHeight);
  ASSERT_TRUE(RunXdotool({"mousemove", S(NameX(kRemoteX)), S(RowY(1))}));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(ui::testing::HoldsKeyboardFocus(fresh.watch().window())) << "the new window lies on top";
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  for (int x = NameX(kRemoteX) - 10; x >= 200; x -= 40) {
    ASSERT_TRUE(RunXdotool({"mousemove", S(x), S(RowY(1) + 60)}));
    PumpFor(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fresh.Tick([&] { return f.get_drag_active() && f.get_drop_target() == 0; }));
  ASSERT_TRUE(ui::testing::PressKey("Escape"));
  EXPECT_TRUE(fresh.Tick([&] { return !f.get_drag_active(); })) << "Escape left the drag running";
  EXPECT_EQ(f.get_drop_target(), -1);
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(source_->copies.empty()) << "a cancelled drag drops nothing";

  const bool expanded = f.get_tasks_expanded();
  const int panel_y = kHeight - 16 - 83 - static_cast<int>(f.get_task_list_height());
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 40, panel_y + 1 + 48 + 1 + 16));
  ASSERT_TRUE(fresh.Tick([&] { return f.get_tasks_expanded() != expanded; }));
  ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 40, kHeight - 16 - 83 - static_cast<int>(f.get_task_list_height()) + 66));
  ASSERT_TRUE(fresh.Tick([&] { return f.get_tasks_expanded() == expanded; }));
}

TEST_F(FileBrowserWindowNodeTest, ATypedPathOpensOnReturnAndEscapeRestoresIt) {
  const std::string home = (root_ / "local").string();
  ASSERT_NO_FATAL_FAILURE(AppendToLocalPath("/Gamma"));
  ASSERT_TRUE(Tick([&] { return w().get_local_path_text() == home + "/Gamma"; }));
  EXPECT_TRUE(Tick([] { return !w().get_can_transfer(); })) << "an unconfirmed path blocks transfers";
  ASSERT_TRUE(ui::testing::PressKey("Escape"));
  ASSERT_TRUE(Tick([&] { return w().get_local_path_text() == home; }));
  ASSERT_NO_FATAL_FAILURE(AppendToLocalPath("/Gamma"));
  ASSERT_TRUE(ui::testing::PressKey("Return"));
  ASSERT_TRUE(Tick([&] { return w().get_local_path() == home + "/Gamma" && !w().get_local_loading(); }));
  EXPECT_EQ(w().get_local_path_text(), home + "/Gamma");
  w().invoke_go_up(false);
  ASSERT_TRUE(Tick([&] { return w().get_local_path() == home && !w().get_local_loading(); }));
}

// A folder that cannot be listed covers the whole listing, headers too, with
// its reason in grey; the headers under it take no click, and "Open home
// folder" goes back.
TEST_F(FileBrowserWindowNodeTest, AnUnreadableFolderCoversTheListingUntilHomeIsOpened) {
  const std::string home = (root_ / "local").string();
  ASSERT_NO_FATAL_FAILURE(AppendToLocalPath("/missing"));
  ASSERT_TRUE(ui::testing::PressKey("Return"));
  ASSERT_TRUE(Tick([] { return !w().get_local_error_text().empty() && !w().get_local_loading(); }));
  ASSERT_EQ(WaitForPixels({{kLocalX + 60, kHeaderY, 0xFFFFFF, "the header row, covered"}}), "");
  SaveShot("file_browser_error_state.png");
  const ui::Image shot = ui::testing::WaitForSettledScreen(kWidth, kHeight);
  EXPECT_FALSE(ui::testing::FindColour(shot, kLocalX, kHeaderY, kLocalX + kPaneW, kHeight - 120, 0xDC2626, 12, 2).found())
      << "the reason is not drawn in red";
  EXPECT_TRUE(ui::testing::FindColour(shot, kLocalX, kHeaderY, kLocalX + kPaneW, kHeight - 120, 0x64748B, 12, 2).found());
  const int sort_column = w().get_local_sort_column();
  ASSERT_TRUE(ui::testing::ClickAt(SizeHeaderX(kLocalX), kHeaderY));
  PumpFor(std::chrono::milliseconds(150));
  EXPECT_EQ(w().get_local_sort_column(), sort_column) << "the size header is under the layer";
  // The button: its grey border (blended over two rows when it lies between
  // pixels), centred in the pane below the message, above the pane's own
  // border and the task card's, wherever an open task list put them.
  Box button;
  for (const uint32_t border : {0xCBD5E1u, 0xE4EAEFu}) {
    if (!button.found()) {
      button = ui::testing::FindColour(shot, kLocalX + 100, kHeaderY + 20, kLocalX + kPaneW - 100, kPaneY + 340,
                                       border, 3, 60);
    }
  }
  ASSERT_LT(button.bottom - button.top, 40) << "one button's borders only";
  ASSERT_TRUE(button.found());
  ASSERT_TRUE(ui::testing::ClickAt(button.cx(), button.cy() + 2));
  ASSERT_TRUE(Tick([&] {
    return w().get_local_error_text().empty() && w().get_local_path() == home && !w().get_local_loading();
  })) << "home listed again";
  EXPECT_EQ(w().get_local_entries().size(), 3u);
}

// While a listing loads, a white layer covers the pane's list with the
// turning spinner at the layout's left edge and the status text centred
// under it. The spinner is what changes between two grabs.
TEST_F(FileBrowserWindowNodeTest, TheLoadingLayerHasItsSpinnerAtTheLeftEdge) {
  w().set_remote_status_text("Loading…");
  w().set_remote_loading(true);
  ASSERT_EQ(WaitForPixels({{kRemoteX + 200, kHeaderY, 0xFFFFFF, "the header row, covered", 8}}), "");
  PumpFor(std::chrono::milliseconds(300));
  Box turning;
  ASSERT_TRUE(PumpUntil([&] {
    const ui::Image a = ui::testing::GrabScreen(kWidth, kHeight);
    PumpFor(std::chrono::milliseconds(80));
    const ui::Image b = ui::testing::GrabScreen(kWidth, kHeight);
    turning = Box{};
    for (int y = kHeaderY - 14; y < kHeight - 120; ++y) {
      for (int x = kRemoteX; x < kRemoteX + kPaneW; ++x) {
        if (ui::testing::PixelAt(a, x, y) == ui::testing::PixelAt(b, x, y)) continue;
        turning.left = std::min(turning.left, x);
        turning.right = std::max(turning.right, x);
        turning.top = std::min(turning.top, y);
        turning.bottom = std::max(turning.bottom, y);
      }
    }
    return turning.found() && turning.right - turning.left >= 12;
  })) << "nothing turns";
  EXPECT_LE(turning.right - turning.left, 26) << "one 24 px spinner: " << turning.left << "," << turning.top << " "
                                              << turning.right << "," << turning.bottom;
  EXPECT_LE(turning.bottom - turning.top, 26);
  EXPECT_LT(turning.left, kRemoteX + 40) << "at the left edge, not centred";
  w().set_remote_loading(false);
  w().set_remote_status_text("");
}

TEST_F(FileBrowserWindowNodeTest, AWindowSystemCloseDuringADragOnlyHidesTheWindow) {
  ASSERT_NE(close_watch_->window(), 0u) << "the close watch found the window";
  ASSERT_TRUE(RunXdotool({"mousemove", S(NameX(kRemoteX)), S(RowY(1))}));
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  for (int x = NameX(kRemoteX) - 10; x >= 300; x -= 40) {
    ASSERT_TRUE(RunXdotool({"mousemove", S(x), S(RowY(1) + 60)}));
    PumpFor(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Tick([] { return w().get_drag_active(); }));
  ASSERT_TRUE(SendCloseRequest(close_watch_->window()));
  ASSERT_TRUE(Tick([] { return !w().get_drag_active() && !w().window().is_visible(); }))
      << "drag " << w().get_drag_active() << " visible " << w().window().is_visible();
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  EXPECT_FALSE(controller_->closed()) << "a close only hides";
  controller_->Present(false);
  ASSERT_TRUE(Tick([] { return w().window().is_visible(); }));
  EXPECT_EQ(WaitForPixels({{4, 300, 0xF5F6F8, "window background"}}, nullptr, std::chrono::seconds(10)), "");
  EXPECT_EQ(w().get_local_entries().size(), 3u) << "the panes keep their state";
  EXPECT_TRUE(source_->copies.empty());
}

}  // namespace
}  // namespace brennvale
