// The server panel, hosted the way the main window hosts it, and the 28 px
// close button, driven by real pointer and key input under Xvfb and read
// back through the generated classes and the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/server_panel_window.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::PixelProbe;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

// The window is 520 px wide: the host puts the panel at x 236, y 53, and the
// panel's list, rows and footer 10 px inside it.
constexpr int kPanelX = 236;
constexpr int kPanelY = 53;
constexpr int kInnerX = kPanelX + 10;
constexpr int kInnerRight = kInnerX + 205;
constexpr int kListY = kPanelY + 34;
constexpr uint32_t kWindowBackground = 0xF8FAFC;
constexpr PixelProbe kBackground{510, 470, kWindowBackground, "window background"};

std::string S(int v) { return std::to_string(v); }

// Whether some pixel of the rectangle is within `tolerance` of `rgb` in
// every channel: for glyphs, whose edges are blended.
bool AnyPixelNear(const Image& shot, int x0, int y0, int w, int h, uint32_t rgb, int tolerance = 24) {
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      const uint32_t p = testing::PixelAt(shot, x, y);
      bool near = true;
      for (int shift : {16, 8, 0}) {
        near = near && std::abs(int((p >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) <= tolerance;
      }
      if (near) return true;
    }
  }
  return false;
}

struct Calls {
  std::vector<int> selected;
  std::vector<std::string> disconnected;
  int disconnect_all = 0;
  int send_file = 0;
  int close_requests = 0;
  int close = 0;
};

class ServerPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = ServerPanelWindow::create();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, kBackground));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    calls_ = Calls{};
    window_->on_controller_selected([this](int i) { calls_.selected.push_back(i); });
    window_->on_disconnect_controller([this](const SharedString& id) { calls_.disconnected.push_back(id); });
    window_->on_disconnect_all_controllers([this] { ++calls_.disconnect_all; });
    window_->on_send_file([this] { ++calls_.send_file; });
    window_->on_close_requested([this] { ++calls_.close_requests; });
    window_->on_close_clicked([this] { ++calls_.close; });
    window_->set_server_panel_open(true);
    window_->set_confirming_disconnect_all(false);
    window_->set_selected_controller_index(0);
    window_->set_host_height(480);
    window_->global<ServerStrings>().set_send_file("发送文件");
    model_ = std::make_shared<VectorModel<ControllerEntry>>();
    window_->set_controllers(model_);
  }
  void TearDown() override { RunXdotool({"mousemove", "510", "470"}); }

  void SetControllers(const std::vector<ControllerEntry>& rows) {
    model_ = std::make_shared<VectorModel<ControllerEntry>>(rows);
    window_->set_controllers(model_);
  }
  static std::vector<ControllerEntry> Controllers(int n) {
    std::vector<ControllerEntry> rows;
    for (int i = 0; i < n; ++i) rows.push_back({"C-10" + S(i), "Desk " + S(i)});
    return rows;
  }
  // Screen y of the footer buttons' top edge for the panel's current height.
  int FooterY() const { return kPanelY + 34 + int(window_->get_panel_list_height()) + 8; }
  int DangerX() const { return kInnerRight - int(window_->get_danger_button_width()); }
  int SecondaryX() const {
    return DangerX() - 6 - int(window_->get_secondary_button_width());
  }
  static int RowY(int i, int pitch = 34) { return kListY + i * pitch; }

  // Input arrives in order: once a click on the close button is reported,
  // everything sent before it has been handled.
  void SyncInput() {
    const int before = calls_.close;
    ASSERT_TRUE(testing::ClickAt(24, 24));
    ASSERT_TRUE(PumpUntil([&] { return calls_.close == before + 1; })) << "the close button click never arrived";
  }

  static std::shared_ptr<ServerPanelWindow> window_;
  std::shared_ptr<VectorModel<ControllerEntry>> model_;
  Calls calls_;
};
std::shared_ptr<ServerPanelWindow> ServerPanelTest::window_;

TEST_F(ServerPanelTest, ContentHeightFollowsTheRowCount) {
  struct Row {
    int n;
    int list_height;  // the list area when the panel is as tall as it wants
    bool reserves_question;
  } rows[] = {{0, 28, false}, {1, 28, false}, {2, 68, true}, {6, 204, true}, {7, 204, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE("n = " + S(row.n));
    SetControllers(Controllers(row.n));
    const float content = window_->get_panel_content_height();
    EXPECT_EQ(window_->get_panel_height(), content) << "a tall window does not cut the panel";
    EXPECT_EQ(window_->get_panel_list_height(), row.list_height);
    const float rows_part = row.n < 2 ? 70 : std::min(row.n, 6) * 34 + 42;
    if (row.reserves_question) {
      EXPECT_GT(content, rows_part + 28 + 10 + 6) << "the question's space is kept";
    } else {
      EXPECT_EQ(content, rows_part + 28 + 10);
    }
  }
}

TEST_F(ServerPanelTest, RowsFromTheModelSelectByClickAndKeys) {
  SetControllers(Controllers(3));
  // The first row is chosen: tinted, with the dot in its ring; the others
  // show the card through their transparent background.
  Image shot;
  EXPECT_EQ(WaitForPixels({{380, RowY(0) + 3, 0xEEF5FD, "chosen row tint"},
                           {256, RowY(0) + 16, 0x2463C7, "dot of the chosen row"},
                           {380, RowY(1) + 3, 0xFFFFFF, "second row, not chosen"},
                           {256, RowY(1) + 16, 0xFFFFFF, "no dot in the second ring"}},
                          &shot),
            "");
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/server_panel.png"));
  }
  // The title counts the rows.
  EXPECT_TRUE(AnyPixelNear(shot, kInnerX, kPanelY + 10, 205, 24, 0x24272D, 40)) << "title text";

  ASSERT_TRUE(testing::ClickAt(kInnerX + 60, RowY(1) + 16));
  ASSERT_TRUE(PumpUntil([&] { return calls_.selected.size() == 1; }));
  EXPECT_EQ(calls_.selected[0], 1);
  EXPECT_EQ(window_->get_selected_controller_index(), 1) << "the host's index follows the rows";
  EXPECT_EQ(WaitForPixels({{380, RowY(1) + 3, 0xEEF5FD, "second row tinted"},
                           {256, RowY(1) + 16, 0x2463C7, "dot moved"},
                           {380, RowY(0) + 3, 0xFFFFFF, "first row plain"}}),
            "");

  // Keys go to the clicked row. The arrows move from the panel's choice and
  // stop at the ends; Return and Space choose the focused row.
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  struct Key {
    const char* key;
    int expected;
  } keys[] = {{"Down", 2}, {"Down", 2}, {"Up", 1}, {"Up", 0}, {"Up", 0}, {"Return", 1}, {"Up", 0}, {"space", 1}};
  for (const Key& k : keys) {
    const size_t before = calls_.selected.size();
    ASSERT_TRUE(testing::PressKey(k.key));
    ASSERT_TRUE(PumpUntil([&] { return calls_.selected.size() == before + 1; })) << k.key;
    EXPECT_EQ(calls_.selected.back(), k.expected) << k.key;
    EXPECT_EQ(window_->get_selected_controller_index(), k.expected) << k.key;
  }

  // Set from outside, the choice moves the tint; out of range, no row shows it.
  ASSERT_TRUE(RunXdotool({"mousemove", "510", "470"}));
  window_->set_selected_controller_index(2);
  EXPECT_EQ(WaitForPixels({{380, RowY(2) + 3, 0xEEF5FD, "third row tinted"}, {380, RowY(1) + 3, 0xFFFFFF, "second plain"}}), "");
  window_->set_selected_controller_index(5);
  EXPECT_EQ(WaitForPixels({{380, RowY(2) + 3, 0xFFFFFF, "nothing tinted"}, {256, RowY(2) + 16, 0xFFFFFF, "no dot"}}), "");
  const size_t before = calls_.selected.size();
  ASSERT_TRUE(testing::PressKey("Up"));
  ASSERT_TRUE(PumpUntil([&] { return calls_.selected.size() == before + 1; }));
  EXPECT_EQ(calls_.selected.back(), 2) << "Up from past the end lands on the last row";
  EXPECT_TRUE(calls_.disconnected.empty());
}

TEST_F(ServerPanelTest, DisconnectAllNeedsAConfirmationThatCancelUndoes) {
  SetControllers(Controllers(2));
  const float height = window_->get_panel_height();
  const int footer = FooterY();
  const int danger_probe_x = kInnerRight - 4;
  EXPECT_EQ(WaitForPixels({{danger_probe_x, footer + 14, 0xD92D20, "danger button"}}), "");
  Image shot = testing::WaitForSettledScreen(520, 480);
  const int question_y = footer + 28 + 6;
  EXPECT_FALSE(AnyPixelNear(shot, kInnerX, question_y, 205, 16, 0xD92D20, 40)) << "no question before the first press";

  // First press arms the confirmation: the question shows in its reserved
  // space (the panel keeps its height) and the secondary button cancels.
  ASSERT_TRUE(testing::ClickAt(danger_probe_x, footer + 14));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirming_disconnect_all(); }));
  EXPECT_EQ(window_->get_panel_height(), height);
  EXPECT_EQ(calls_.disconnect_all, 0);
  // Under load the screen may look still before the question is drawn:
  // wait for its red.
  EXPECT_TRUE(PumpUntil([&] {
    shot = testing::GrabScreen(520, 480);
    return AnyPixelNear(shot, kInnerX, question_y, 205, 16, 0xD92D20, 40);
  })) << "the red question";
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/server_panel_confirming.png"));
  }
  // The secondary button reserved the width of both its labels.
  const float secondary_width = window_->get_secondary_button_width();
  ASSERT_TRUE(testing::ClickAt(SecondaryX() + 6, footer + 14));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_confirming_disconnect_all(); }));
  EXPECT_EQ(window_->get_secondary_button_width(), secondary_width);
  SyncInput();
  EXPECT_EQ(calls_.send_file, 0) << "cancel sends no file";
  EXPECT_EQ(calls_.disconnect_all, 0);

  // Armed again, the second press disconnects everyone and disarms.
  ASSERT_TRUE(testing::ClickAt(danger_probe_x, footer + 14));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirming_disconnect_all(); }));
  ASSERT_TRUE(testing::ClickAt(danger_probe_x, footer + 14));
  ASSERT_TRUE(PumpUntil([&] { return calls_.disconnect_all == 1; }));
  EXPECT_FALSE(window_->get_confirming_disconnect_all());
  EXPECT_TRUE(calls_.disconnected.empty());
}

TEST_F(ServerPanelTest, RowButtonDisarmsAndDisconnectsOnlyItsController) {
  SetControllers({{"C-1", "Alice"}, {"C-2", "Bob"}});
  window_->set_confirming_disconnect_all(true);
  // The row's button sits at the right end of the second row.
  ASSERT_TRUE(testing::ClickAt(kInnerRight - 6, RowY(1) + 16));
  ASSERT_TRUE(PumpUntil([&] { return calls_.disconnected.size() == 1; }));
  EXPECT_EQ(calls_.disconnected[0], "C-2");
  EXPECT_FALSE(window_->get_confirming_disconnect_all());
  EXPECT_EQ(calls_.disconnect_all, 0);
  EXPECT_TRUE(calls_.selected.empty()) << "the button does not choose the row";
}

// Send file asks the host, which opens the chosen controller's files.
TEST_F(ServerPanelTest, SendFileAsksTheHostOnce) {
  SetControllers({{"C-1", "Alice"}, {"C-2", "Bob"}});
  window_->set_selected_controller_index(1);
  const int footer = FooterY();
  ASSERT_TRUE(testing::ClickAt(SecondaryX() + 6, footer + 14));
  ASSERT_TRUE(PumpUntil([&] { return calls_.send_file == 1; }));
  SyncInput();
  EXPECT_EQ(calls_.send_file, 1);
  EXPECT_FALSE(window_->get_confirming_disconnect_all());
  EXPECT_TRUE(calls_.disconnected.empty());
}

TEST_F(ServerPanelTest, OneControllerDisconnectsAtOnceAndShowsConnected) {
  SetControllers({{"C-7", "Only one"}});
  const int footer = FooterY();
  EXPECT_EQ(footer, kListY + 28 + 8);
  Image shot = testing::WaitForSettledScreen(520, 480);
  EXPECT_TRUE(AnyPixelNear(shot, kInnerRight - 50, kListY, 50, 28, 0x16A34A, 40)) << "green connected label";
  EXPECT_FALSE(AnyPixelNear(shot, kInnerX, kListY, 20, 28, 0x2563EB, 40)) << "no ring";
  EXPECT_EQ(testing::PixelAt(shot, 380, kListY + 3), 0xFFFFFFu) << "no tint for a lone controller";
  // A click still chooses it.
  ASSERT_TRUE(testing::ClickAt(kInnerX + 20, kListY + 14));
  ASSERT_TRUE(PumpUntil([&] { return calls_.selected.size() == 1; }));
  EXPECT_EQ(calls_.selected[0], 0);
  ASSERT_TRUE(testing::ClickAt(kInnerRight - 4, footer + 14));
  ASSERT_TRUE(PumpUntil([&] { return calls_.disconnected.size() == 1; }));
  EXPECT_EQ(calls_.disconnected[0], "C-7");
  EXPECT_FALSE(window_->get_confirming_disconnect_all()) << "no confirmation for one controller";
}

TEST_F(ServerPanelTest, NoControllersArmsThenDisconnectsAllAndTheButtonRestsAfterAClick) {
  SetControllers({});
  const int footer = FooterY();
  const int x = kInnerRight - 4, y = footer + 14;
  ASSERT_TRUE(testing::ClickAt(x, y));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirming_disconnect_all(); }));
  // Still under the pointer after the click: resting colour, not hover.
  EXPECT_EQ(WaitForPixels({{x, y, 0xD92D20, "resting danger face under the pointer"}}), "");
  PumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(WaitForPixels({{x, y, 0xD92D20, "still resting"}}), "");
  // One pixel of movement brings the hover colour back.
  ASSERT_TRUE(RunXdotool({"mousemove", S(x - 1), S(y)}));
  EXPECT_EQ(WaitForPixels({{x - 1, y, 0xF04438, "hover after a move"}}), "");
  // The secondary button's label is empty while armed with no controllers.
  const Image shot = testing::WaitForSettledScreen(520, 480);
  EXPECT_FALSE(AnyPixelNear(shot, SecondaryX() + 2, footer + 4, int(window_->get_secondary_button_width()) - 4, 20,
                            0x24272D, 60));
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(WaitForPixels({{x - 1, y, 0xB42318, "pressed"}}), "");
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return calls_.disconnect_all == 1; }));
}

TEST_F(ServerPanelTest, KeyboardFocusShowsTheRingAndKeysActivate) {
  SetControllers(Controllers(2));
  const int footer = FooterY();
  const int danger_x = DangerX();
  // Click the secondary button (sends a file; focus by pointer: no ring),
  // then Tab to the danger button: the ring shows there.
  ASSERT_TRUE(testing::ClickAt(SecondaryX() + 6, footer + 14));
  ASSERT_TRUE(PumpUntil([&] { return calls_.send_file == 1; }));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  EXPECT_EQ(WaitForPixels({{danger_x + 2, footer + 14, 0xD92D20, "no ring before Tab"}}), "");
  ASSERT_TRUE(RunXdotool({"mousemove", "510", "470"}));
  ASSERT_TRUE(testing::PressKey("Tab"));
  EXPECT_EQ(WaitForPixels({{danger_x + 2, footer + 14, 0xFFFFFF, "white ring on the danger button"}}), "");
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_confirming_disconnect_all(); }));
  ASSERT_TRUE(testing::PressKey("space"));
  ASSERT_TRUE(PumpUntil([&] { return calls_.disconnect_all == 1; }));
  // Escape travels up to the panel, which asks its host to close it.
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return calls_.close_requests == 1; }));
}

TEST_F(ServerPanelTest, SeventhRowScrollsAndTheWindowCutsThePanel) {
  SetControllers(Controllers(7));
  EXPECT_EQ(window_->get_panel_list_height(), 6 * 34);
  const size_t before = calls_.selected.size();
  ASSERT_TRUE(RunXdotool({"mousemove", S(kInnerX + 60), S(RowY(3)), "click", "--repeat", "3", "5"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_panel_list_scroll_y() < -30; })) << "the wheel scrolls the list";
  const int bottom_row_y = kListY + 6 * 34 - 16;  // the last visible row, the seventh once scrolled to the end
  ASSERT_TRUE(PumpUntil([&] { return window_->get_panel_list_scroll_y() <= -34; }));
  ASSERT_TRUE(testing::ClickAt(kInnerX + 60, bottom_row_y));
  ASSERT_TRUE(PumpUntil([&] { return calls_.selected.size() == before + 1; }));
  EXPECT_EQ(calls_.selected.back(), 6);

  // A short window: the panel stops at the window height - 61 px and the
  // list shrinks to what is left.
  window_->set_host_height(200);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_panel_height() == 139; }));
  EXPECT_GT(window_->get_panel_content_height(), 139);
  EXPECT_LT(window_->get_panel_list_height(), 6 * 34);
  EXPECT_EQ(WaitForPixels({{380, kPanelY + 139 + 4, kWindowBackground, "below the cut panel"},
                           {380, kPanelY + 139 - 4, 0xFFFFFF, "panel's last line"}}),
            "");
  window_->set_host_height(100);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_panel_height() == 39; }));
  EXPECT_EQ(window_->get_panel_list_height(), 0) << "never below zero";
}

TEST_F(ServerPanelTest, LongLabelsStackTheFooter) {
  SetControllers(Controllers(2));
  const float height = window_->get_panel_content_height();
  window_->global<ServerStrings>().set_send_file("Send files to the selected controller");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_panel_content_height() == height + 34; }));
  // Two right-aligned rows: the danger button 34 px below the secondary one.
  const int footer = FooterY();
  EXPECT_EQ(WaitForPixels({{kInnerRight - 4, footer + 34 + 14, 0xD92D20, "danger button on the second row"},
                           {kInnerRight - 4, footer + 14, 0xFFFFFF, "secondary button on the first row"}}),
            "");
  ASSERT_TRUE(testing::ClickAt(kInnerRight - 6, footer + 14));
  ASSERT_TRUE(PumpUntil([&] { return calls_.send_file == 1; }));
}

TEST_F(ServerPanelTest, ElidedNameShowsItsTooltipBelowTheRow) {
  const std::string long_name = "A controller with a very long display name that cannot fit";
  SetControllers({{"C-1", "Short"}, {"C-2", long_name}});
  ASSERT_TRUE(RunXdotool({"mousemove", S(kInnerX + 60), S(RowY(1) + 16)}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_panel_tooltip_text() == long_name; }));
  // Just below the second row: 34 + 34 + 32 in panel coordinates.
  EXPECT_EQ(window_->get_panel_tooltip_y(), 100);
  EXPECT_EQ(WaitForPixels({{kInnerX + 150, kPanelY + 100 + 3, 0x24272D, "dark tooltip"}}), "");
  ASSERT_TRUE(RunXdotool({"mousemove", S(kInnerX + 60), S(RowY(0) + 16)}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_panel_tooltip_text().empty(); })) << "a fitting name shows none";
  ASSERT_TRUE(RunXdotool({"mousemove", S(kInnerX + 60), S(RowY(1) + 16)}));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_panel_tooltip_text().empty(); }));
  ASSERT_TRUE(RunXdotool({"mousemove", "510", "470"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_panel_tooltip_text().empty(); })) << "leaving clears it";
}

TEST_F(ServerPanelTest, CloseButtonFaceFollowsThePointerAndClicks) {
  EXPECT_EQ(WaitForPixels({{13, 24, 0xEEF2F7, "resting face"}}), "");
  Image shot = testing::WaitForSettledScreen(60, 60);
  EXPECT_TRUE(AnyPixelNear(shot, 17, 17, 14, 14, 0x64748B, 20)) << "the cross glyph";
  ASSERT_TRUE(RunXdotool({"mousemove", "24", "24"}));
  EXPECT_EQ(WaitForPixels({{13, 24, 0xE2E8F0, "hovered face"}}), "");
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(WaitForPixels({{13, 24, 0xCBD5E1, "pressed face"}}), "");
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return calls_.close == 1; }));
}

}  // namespace
}  // namespace brennvale::ui
