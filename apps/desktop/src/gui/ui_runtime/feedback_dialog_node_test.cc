// The feedback dialog hosted the way the main window hosts it, driven by
// real pointer input under Xvfb and checked on the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui/feedback_dialog_window.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

// 560 px wide window: the dialog is 480 px wide at x 40; its card starts
// 24 px in and 64 px below the dialog's top.
constexpr int kDialogX = 40, kDialogW = 480;
// The card's left edge is x 64, so the probe column below works out at 64 + 1 + 430 - 33 = 462.
constexpr int kCardX = kDialogX + 24;
// Between a row's text column and its glyph: white on a resting row.
constexpr int kRowProbeX = kCardX + 1 + (kDialogW - 50) - 33;
constexpr uint32_t kBackdrop = testing::Over(0x15223850, 0xFFFFFF);

std::string S(int v) { return std::to_string(v); }

// The tests share one window, so whatever a test leaves in it is still there for the next. SetUp
// therefore puts back the properties and handlers the tests change, and positions come from the
// window's current heights rather than from constants.
class FeedbackDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = FeedbackDialogWindow::create();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {10, 10, kBackdrop, "backdrop", 3}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    issue_ = export_ = 0;
    // gtest builds a new fixture object for each test, so the handlers must be set again: those of
    // the previous test captured a fixture that no longer exists.
    window_->on_open_issue_tracker([this] { ++issue_; });
    window_->on_export_diagnostics([this] { ++export_; });
    window_->set_diagnostics_exporting(false);
    window_->set_diagnostics_status_text("");
    window_->set_diagnostics_export_path("");
    window_->set_diagnostics_export_succeeded(false);
    window_->set_host_height(520);
    window_->set_feedback_dialog_open(true);
    ASSERT_EQ(WaitForPixels({{10, 10, kBackdrop, "backdrop", 3}}), "");
  }
  // The corner lies outside the dialog, so no row is hovered when the next test starts. A tinted
  // row would not be white and Rows() would miss it.
  void TearDown() override { RunXdotool({"mousemove", "555", "515"}); }

  // Half of what the dialog leaves of the host height: 520 with a 300 px dialog gives 110. It
  // moves whenever either height changes, so it is worked out on each call.
  int DialogY() const { return (int(window_->get_host_height()) - int(window_->get_dialog_height())) / 2; }
  int CardY() const { return DialogY() + 64; }
  // The card's two rows: white runs down the probe column, split by the divider.
  std::vector<std::pair<int, int>> Rows() const {
    const Image shot = testing::WaitForSettledScreen(560, 520);
    std::vector<std::pair<int, int>> runs;
    // start holds the first white y of the open run, or -1 between runs. White from 100 to 144
    // followed by another colour at 145 gives the pair (100, 144), both ends included. Runs under
    // 30 px are dropped, and so is one still open when the scan ends 199 px below the card's top.
    int start = -1;
    for (int y = CardY() + 1; y < CardY() + 200; ++y) {
      const bool white = testing::PixelAt(shot, kRowProbeX, y) == 0xFFFFFF;
      if (white && start < 0) start = y;
      if (!white && start >= 0) {
        if (y - start >= 30) runs.emplace_back(start, y - 1);
        start = -1;
      }
    }
    return runs;
  }

  static std::shared_ptr<FeedbackDialogWindow> window_;
  int issue_ = 0, export_ = 0;
};
std::shared_ptr<FeedbackDialogWindow> FeedbackDialogTest::window_;

TEST_F(FeedbackDialogTest, RowsReportTheirActions) {
  EXPECT_EQ(window_->get_dialog_height(), window_->get_dialog_natural_height()) << "not capped by a tall window";
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GE(rows[0].second - rows[0].first + 1, 44);
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(testing::WaitForSettledScreen(560, 520), std::string(dir) + "/feedback_dialog.png"));
  }
  // The midpoints come from the grab made before any hover; a hovered row turns 0xE2E8F0 and would
  // no longer count as white.
  const int y0 = (rows[0].first + rows[0].second) / 2, y1 = (rows[1].first + rows[1].second) / 2;
  ASSERT_TRUE(RunXdotool({"mousemove", S(kCardX + 100), S(y0)}));
  EXPECT_EQ(WaitForPixels({{kRowProbeX, y0, 0xE2E8F0, "hovered row"}}), "");
  ASSERT_TRUE(testing::ClickAt(kCardX + 100, y0));
  ASSERT_TRUE(PumpUntil([&] { return issue_ == 1; }));
  ASSERT_TRUE(testing::ClickAt(kCardX + 100, y1));
  ASSERT_TRUE(PumpUntil([&] { return export_ == 1; }));
  EXPECT_EQ(issue_, 1);
}

TEST_F(FeedbackDialogTest, ExportRowIsInertWhileExporting) {
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  const int y1 = (rows[1].first + rows[1].second) / 2;
  window_->set_diagnostics_exporting(true);
  ASSERT_TRUE(RunXdotool({"mousemove", S(kCardX + 100), S(y1)}));
  // The row is white before the pointer arrives too, so the check below could pass at once; the
  // pause gives a tint time to show up.
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(WaitForPixels({{kRowProbeX, y1, 0xFFFFFF, "no hover tint while exporting"}}), "");
  ASSERT_TRUE(testing::ClickAt(kCardX + 100, y1));
  // The first row still works, and input arrives in order.
  ASSERT_TRUE(testing::ClickAt(kCardX + 100, (rows[0].first + rows[0].second) / 2));
  ASSERT_TRUE(PumpUntil([&] { return issue_ == 1; }));
  // Conclusive because the first row's click was sent later and has already been counted.
  EXPECT_EQ(export_, 0);
  window_->set_diagnostics_exporting(false);
  ASSERT_TRUE(testing::ClickAt(kCardX + 100, y1));
  ASSERT_TRUE(PumpUntil([&] { return export_ == 1; }));
}

TEST_F(FeedbackDialogTest, StatusBoxColoursTheResultAndGrowsTheDialog) {
  const float base = window_->get_dialog_natural_height();
  struct Row {
    bool succeeded;
    const char* path;
    uint32_t box;
  } rows[] = {{true, "/home/user/brennvale-logs-20261217.zip", 0xE9F6EF}, {false, "", 0xFEF2F2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.succeeded ? "success" : "failure");
    window_->set_diagnostics_export_succeeded(row.succeeded);
    window_->set_diagnostics_export_path(row.path);
    window_->set_diagnostics_status_text(row.succeeded ? "Logs exported" : "Cannot open the browser");
    // In the second pass the box of the first may already satisfy this; the colour check below is
    // what tells the two results apart.
    ASSERT_TRUE(PumpUntil([&] { return window_->get_dialog_natural_height() > base + 16; }));
    // The box is the last element of the column, above the footer.
    Image shot;
    ASSERT_TRUE(PumpUntil([&] {
      // Worked out again on each poll, since growing moves the centred dialog. For a 300 px dialog
      // in 520 px: 110 + 300 - 73 = 337, and the pixel read is 20 px higher, at 317.
      const int footer_top = DialogY() + int(window_->get_dialog_height()) - 24 - 49;
      shot = testing::WaitForSettledScreen(560, 520);
      return testing::PixelAt(shot, kCardX + 20, footer_top - 16 - 4) == row.box;
    })) << "status box colour";
    if (row.succeeded) {
      if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
        EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/feedback_dialog_status.png"));
      }
    }
  }
  const float without_path = window_->get_dialog_natural_height();
  window_->set_diagnostics_export_path("/a/path/with/no/spaces/that/is/much/too/long/to/fit/on/one/line/of/the/status/box.zip");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_dialog_natural_height() > without_path + 14; })) << "the path breaks inside words";
  // An empty status text takes the box away even though the long path is still set, and the height
  // returns exactly to the one measured at the start.
  window_->set_diagnostics_status_text("");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_dialog_natural_height() == base; }));
}

TEST_F(FeedbackDialogTest, HeaderAndFooterButtonsClose) {
  // Clicks on the dialog's own background do nothing.
  ASSERT_TRUE(testing::ClickAt(kDialogX + 10, DialogY() + 50));
  // Nothing should happen, so there is no condition to wait for; the loop simply runs long enough
  // for a close to be noticed.
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(window_->get_feedback_dialog_open());
  const int close_x = kDialogX + kDialogW - 24 - 14, close_y = DialogY() + 18 + 14;
  EXPECT_EQ(WaitForPixels({{close_x - 11, close_y, 0xEEF2F7, "close button"}}), "");
  ASSERT_TRUE(testing::ClickAt(close_x, close_y));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_feedback_dialog_open(); }));
  EXPECT_EQ(WaitForPixels({{10, 10, 0xFFFFFF, "dialog gone"}}), "");

  window_->set_feedback_dialog_open(true);
  EXPECT_EQ(WaitForPixels({{10, 10, kBackdrop, "backdrop", 3}}), "");
  // The blue Close button at the footer's right end.
  const int button_y = DialogY() + int(window_->get_dialog_height()) - 24 - 16;
  const int button_x = kDialogX + kDialogW - 24 - 10;
  EXPECT_EQ(WaitForPixels({{button_x, button_y, 0x2563EB, "Close button"}}), "");
  ASSERT_TRUE(testing::ClickAt(button_x, button_y));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_feedback_dialog_open(); }));
}

TEST_F(FeedbackDialogTest, ShortWindowCapsTheDialogAndKeepsTheFooter) {
  window_->set_host_height(240);
  // 240 px less 32 leaves 208, which puts the dialog's top at 16 and the button below at y 16 +
  // 208 - 40 = 184.
  ASSERT_TRUE(PumpUntil([&] { return window_->get_dialog_height() == 208; }));
  // A larger natural height shows that 208 comes from the cap and not from short content.
  EXPECT_GT(window_->get_dialog_natural_height(), 208);
  const int button_y = DialogY() + 208 - 24 - 16;
  EXPECT_EQ(WaitForPixels({{kDialogX + kDialogW - 24 - 10, button_y, 0x2563EB, "Close button at the bottom"}}), "");
}

}  // namespace
}  // namespace brennvale::ui
