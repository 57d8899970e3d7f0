// The main window's overlays under Xvfb: the LAN error dialog over known and
// unknown codes with its keys and OK, and the trusted-devices and
// network-devices hosts passing their dialogs' members through unchanged.
// What the main window does on their requests is tested on its root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gui/ui/overlay_pages_window.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using namespace testing::dialog_tests;

// The expected positions below follow from this size: a centred 540 x 400 card starts at x (640 -
// 540) / 2 = 50 and y (560 - 400) / 2 = 80.
constexpr int kWindowW = 640, kWindowH = 560;
const std::string kFingerprint = "1a2b3c4d 5e6f7081 92a3b4c5 d6e7f809 1a2b3c4d 5e6f7081 92a3b4c5 d6e7f809";
using Action = std::tuple<std::string, std::string, std::string>;

Image Shot() { return testing::WaitForSettledScreen(kWindowW, kWindowH); }

// All cases share one window, because creating it belongs to the suite. Whatever a case changes
// therefore stays until SetUp puts it back, and a new case that touches another property needs a
// reset there or must set the property itself before relying on it.
class OverlayPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = testing::ShowDialogWindow<OverlayPagesWindow, GalleryStrings>();
    ASSERT_NE(window_, nullptr);
    window_->global<GalleryStrings>().set_language(1);
  }
  static void TearDownTestSuite() {
    // The pump after the release gives the toolkit turns in which to handle the window's going
    // away.
    window_.reset();
    PumpFor(milliseconds(20));
  }
  void SetUp() override {
    // A failed assertion in the suite's setup does not stop the cases from starting, so each one
    // checks for the window before using it.
    ASSERT_NE(window_, nullptr);
    actions_.clear();
    // The callbacks are set again for every case because they capture this, and gtest makes a new
    // fixture object per case while the window lives on.
    window_->on_trusted_devices_action([this](const SharedString& a, const SharedString& f, const SharedString& s) {
      actions_.emplace_back(a, f, s);
    });
    // The host's part, where a case needs the overlay gone: as the main
    // window does on these requests.
    opened_ = dismissed_ = 0;
    window_->on_lan_error_opened([this] { ++opened_; });
    window_->on_lan_error_dismissed([this] {
      ++dismissed_;
      window_->set_lan_error_code("");
    });
    // The close request goes into the same list as the dialog's actions, so a case can compare the
    // order of the two callbacks and not just their number.
    window_->on_trusted_devices_closed([this] {
      actions_.emplace_back("(closed)", "", "");
      window_->set_trusted_devices_panel_open(false);
    });
    window_->set_lan_error_code("");
    window_->set_lan_error_endpoint("");
    window_->set_trusted_devices_panel_open(false);
    window_->set_gallery_network_dialog_open(false);
    window_->set_larvion_mode(false);
    window_->set_title_bar_reserve(0);
    // The panel width case ends with language 0 and a content width of 300; without this reset and
    // that of the language below, later cases would measure a narrower panel.
    window_->set_content_width(kWindowW);
    window_->set_window_keys("");
    window_->set_custom_window_frame(false);
    window_->set_larvion_fullscreen(false);
    window_->set_larvion_window_transition_active(false);
    window_->set_page_clicks(0);
    window_->global<GalleryStrings>().set_language(1);
    // The white corners show that the previous case's backdrop is off the screen; otherwise a case
    // could take the old dimming for its own dialog.
    ASSERT_EQ(WaitForPixels({{5, 5, kWhite, "no overlay"}, {5, kWindowH - 5, kWhite, "no overlay below"}}), "");
  }
  // Parks the pointer in the bottom right corner, so that no control under it is drawn hovered
  // when the next case looks for its colours.
  void TearDown() override { MovePointer(kWindowW - 2, kWindowH - 2); }

  // The LAN error panel: the white box on the dimmed window.
  static Box Panel(const Image& shot) { return FindColour(shot, 0, 0, kWindowW, kWindowH, kWhite, 0, 60); }
  // Finds the button by its resting blue with a tolerance of 2, so take the box before the pointer
  // is over it: the hovered blue 0x1d4ed8 does not match. Box edges are the outermost matching
  // pixels, which is why widths are right - left + 1: a 72 px button starting at 284 ends at 355.
  static Box OkButton(const Image& shot, const Box& panel) {
    return FindColour(shot, panel.left, panel.top, panel.right, panel.bottom + 1, 0x2563eb, 2, 20);
  }
  // Expects a closed dialog and a non-empty code. The endpoint is set before the code, since the
  // code is what opens the dialog, and the first frame then already has its final content. The
  // open count is read beforehand so that exactly one new opening is awaited, whatever earlier
  // calls added.
  void OpenLanError(const std::string& code, const std::string& endpoint = "") {
    const int opened = opened_;
    window_->set_lan_error_endpoint(endpoint);
    window_->set_lan_error_code(code);
    ASSERT_EQ(WaitForPixels({{5, 5, kBlackDim, "backdrop"}}), "");
    // Its first tick tells the host it opened and takes the keys.
    ASSERT_TRUE(PumpUntil([&] { return opened_ == opened + 1; }));
    // Being drawn is not enough for the key cases: a key sent before the dialog has the focus
    // would go elsewhere.
    ASSERT_TRUE(PumpUntil([&] { return window_->get_lan_error_keys_focused(); }));
  }

  static std::shared_ptr<OverlayPagesWindow> window_;
  std::vector<Action> actions_;
  int opened_ = 0, dismissed_ = 0;
};
std::shared_ptr<OverlayPagesWindow> OverlayPagesTest::window_;

// Runs through codes with three lines of their own, one with a single line, and an unknown one,
// whose line is a general text followed by the code itself. The dialog is closed and seen gone
// after each row, because OpenLanError waits for a fresh opening.
TEST_F(OverlayPagesTest, LanErrorShowsTheLinesOfKnownCodesAndOneLineOtherwise) {
  struct Row {
    const char* code;
    int lines;
    std::string first;
  } rows[] = {
      {"LanPortInUse", 3, GalleryText(0)},
      {"LanPortCheckFailed", 3, GalleryText(3)},
      {"LanPortPermissionDenied", 3, GalleryText(5)},
      {"Selected LAN interface is unavailable", 3, GalleryText(7)},
      {"Busy", 1, GalleryText(14)},
      {"NoSuchCode", 1, GalleryText(29) + "NoSuchCode"},
  };
  int three_line_height = 0, one_line_height = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    OpenLanError(row.code);
    EXPECT_EQ(window_->get_lan_error_line_count(), row.lines);
    EXPECT_EQ(window_->get_lan_error_first_line(), row.first);
    const Image shot = Shot();
    const Box panel = Panel(shot);
    ASSERT_TRUE(panel.found());
    EXPECT_NEAR(panel.right - panel.left + 1, 320, 2) << "English panel width";
    EXPECT_NEAR(panel.cx(), kWindowW / 2, 2);
    EXPECT_NEAR(panel.cy(), kWindowH / 2, 2);
    const Box ok = OkButton(shot, panel);
    ASSERT_TRUE(ok.found());
    // Both sides use the edge just past the box: with the panel ending at 380 the button should
    // end at 380 - 28 + 2 = 354, give or take 2.
    EXPECT_NEAR(ok.bottom + 1, panel.bottom + 1 - 28 + 2, 2) << "OK overhangs its 30 px row by 2";
    EXPECT_NEAR(ok.right - ok.left + 1, 72, 2) << "a short label keeps the 72 px minimum";
    if (row.lines == 3 && std::string(row.code) == "LanPortInUse") {
      // bottom - top is one less than the real height, here and in the Busy row alike, so the
      // difference between the two is still exact.
      three_line_height = panel.bottom - panel.top;
      SaveShot(shot, "lan_error_port_in_use.png");
    }
    if (std::string(row.code) == "Busy") one_line_height = panel.bottom - panel.top;
    window_->set_lan_error_code("");
    ASSERT_EQ(WaitForPixels({{5, 5, kWhite, "closed"}}), "");
  }
  // Three short lines 6 apart against one.
  EXPECT_GT(three_line_height, one_line_height + 20);
}

TEST_F(OverlayPagesTest, LanErrorEndpointLineAndTheAccessibleText) {
  OpenLanError("Busy");
  const Box plain = Panel(Shot());
  // Without an endpoint the accessible text is the message alone.
  EXPECT_EQ(window_->get_lan_error_accessible_text(), GalleryText(14));
  // An endpoint above the message grows the panel by its line and a gap.
  window_->set_lan_error_endpoint("192.168.1.30:52888");
  Image shot;
  // The endpoint is changed while the dialog is open, so the screen is grabbed again until the
  // panel has grown by more than 20 px. The tighter bounds below then judge that grab: a growth of
  // 35 passes, 30 or 40 fails.
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    return Panel(shot).bottom - Panel(shot).top > plain.bottom - plain.top + 20;
  }));
  const Box with_endpoint = Panel(shot);
  const int growth = (with_endpoint.bottom - with_endpoint.top) - (plain.bottom - plain.top);
  EXPECT_GT(growth, 30);
  EXPECT_LT(growth, 40);
  // Dark bold endpoint text in the first 28 + line height of the panel.
  const Box endpoint_text = FindColour(shot, with_endpoint.left + 20, with_endpoint.top + 28, with_endpoint.right - 20,
                                       with_endpoint.top + 48, 0x111827, 40, 1);
  EXPECT_TRUE(endpoint_text.found());
  SaveShot(shot, "lan_error_endpoint.png");
}

TEST_F(OverlayPagesTest, LanErrorPanelWidthFollowsTheLanguageAndTheWindow) {
  // Languages 1 and 6 get 320 px, the others listed 270. The last two rows are narrow windows in
  // which the panel keeps 40 px free in all: 340 - 40 = 300 and 300 - 40 = 260, both under the
  // language's own width.
  struct Row {
    int language, content_width, panel_width;
  } rows[] = {{1, 640, 320}, {0, 640, 270}, {3, 640, 270}, {4, 640, 270}, {5, 640, 270}, {6, 640, 320},
              {1, 340, 300}, {0, 300, 260}};
  // Opened once for all rows, so each row also checks that an open panel follows a change of
  // language or width.
  OpenLanError("Busy");
  for (const Row& row : rows) {
    SCOPED_TRACE("language " + std::to_string(row.language) + " width " + std::to_string(row.content_width));
    window_->global<GalleryStrings>().set_language(row.language);
    window_->set_content_width(row.content_width);
    Image shot;
    Box panel;
    EXPECT_TRUE(PumpUntil([&] {
      shot = Shot();
      // The scan stops at the content width, so that white pixels to the right of it are not
      // counted into the panel.
      panel = FindColour(shot, 0, 0, row.content_width, kWindowH, kWhite, 0, 60);
      return panel.found() && std::abs(panel.right - panel.left + 1 - row.panel_width) <= 2;
    })) << "panel is " << (panel.right - panel.left + 1);
    EXPECT_NEAR(panel.cx(), row.content_width / 2, 2);
    const Box ok = OkButton(shot, panel);
    // One pixel of slack for the measurement: 71 passes, 70 fails.
    EXPECT_GE(ok.right - ok.left + 1, 71) << "never below 72";
  }
}

TEST_F(OverlayPagesTest, LanErrorKeysStayInsideAndDismissWithEscapeReturnSpaceOrOk) {
  for (const char* way : {"Escape", "Return", "space", "click"}) {
    SCOPED_TRACE(way);
    window_->set_window_keys("");
    const int dismissed = dismissed_;
    OpenLanError("LanPortInUse", "0.0.0.0:52888");
    // Other keys and Tab are swallowed and keep the dialog.
    ASSERT_TRUE(MovePointer(5, 5));
    ASSERT_TRUE(testing::FocusWindowUnderPointer());
    ASSERT_TRUE(testing::PressKey("a"));
    ASSERT_TRUE(testing::PressKey("Tab"));
    // Nothing should happen here, so there is no state to wait for; the fixed time gives a wrong
    // dismissal the chance to show.
    PumpFor(milliseconds(100));
    EXPECT_EQ(window_->get_lan_error_code(), "LanPortInUse");
    EXPECT_TRUE(window_->get_lan_error_keys_focused()) << "Tab keeps the focus inside";
    if (std::string(way) == "click") {
      const Image shot = Shot();
      // Located before the pointer moves onto it, while it still has its resting colour.
      const Box ok = OkButton(shot, Panel(shot));
      ASSERT_TRUE(ok.found());
      // Hover darkens the button; a click outside the panel does nothing.
      ASSERT_TRUE(testing::ClickAt(5, kWindowH - 5));
      ASSERT_TRUE(MovePointer(ok.cx(), ok.cy()));
      // Sampled 3 px inside the left edge, clear of the label in the middle.
      EXPECT_EQ(WaitForPixels({{ok.left + 3, ok.cy(), 0x1d4ed8, "hovered OK"}}), "");
      EXPECT_EQ(window_->get_lan_error_code(), "LanPortInUse");
      ASSERT_TRUE(testing::ClickAt(ok.cx(), ok.cy()));
    } else {
      ASSERT_TRUE(testing::PressKey(way));
    }
    ASSERT_TRUE(PumpUntil([&] { return dismissed_ == dismissed + 1; }));
    EXPECT_EQ(WaitForPixels({{5, 5, kWhite, "dialog gone"}}), "");
    // The wait above ends at the first dismissal. Pumping on for 50 ms lets a second one arrive,
    // for instance from the key's release, before the count is checked.
    PumpFor(milliseconds(50));
    EXPECT_EQ(dismissed_, dismissed + 1) << "one dismissal";
    EXPECT_EQ(window_->get_window_keys(), "") << "no key reached the window";
    MovePointer(kWindowW - 2, kWindowH - 2);
  }
}

// Follows one dialog through the host in both directions: properties set on the window must show
// in the dialog, and typing and closing in the dialog must come back as window properties and
// callbacks.
TEST_F(OverlayPagesTest, TrustedDevicesOverlayPassesItsMembersThroughAndAsksToCloseAfterTheAction) {
  window_->set_local_device_fingerprint(kFingerprint);
  window_->set_trusted_devices(std::make_shared<VectorModel<TrustedDeviceEntry>>(std::vector<TrustedDeviceEntry>{
      {"c1", "k1", "Studio Mac", "123456789", kFingerprint}}));
  window_->set_trust_candidates(std::make_shared<VectorModel<TrustedDeviceEntry>>());
  window_->set_pairing_info_input("");
  window_->set_trusted_devices_error("Could not read the trusted list");
  window_->set_trusted_devices_panel_open(true);
  // The dialog's card in the middle of the content area (540 x 400).
  ASSERT_EQ(WaitForPixels({{50 + 12, 80 + 30, 0xf8fafc, "card"}}), "");
  Image shot = Shot();
  SaveShot(shot, "trusted_devices_overlay.png");
  // Searches the whole card, x 50 to 590 and y 80 to 480, since only the presence of the red text
  // matters and not its place.
  EXPECT_TRUE(FindColour(shot, 50, 80, 590, 480, 0xdc2626, 60, 1).found()) << "the list error reaches the dialog";
  // Typing in the pairing field writes the window's property; "edit" passes through.
  // The Add button, disabled (grey) while the field is empty.
  const Box add = FindColour(shot, 50 + 24 + 300, 80 + 64, 590 - 24, 80 + 144, 0xf1f5f9);
  ASSERT_TRUE(add.found());
  // The field is in the same row as the Add button, so the button's centre gives the y; x is 50 +
  // 24 + 60 = 134.
  ASSERT_TRUE(testing::ClickAt(50 + 24 + 60, add.cy()));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::TypeText("bv"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_pairing_info_input() == "bv"; }));
  // Two typed characters may report more than one edit, so only a minimum and the last entry are
  // checked.
  ASSERT_GE(actions_.size(), 1u);
  EXPECT_EQ(actions_.back(), Action("edit", "", ""));
  window_->set_pairing_info_input("");
  // The close button: "close" for the controller first, then the request
  // to the host.
  actions_.clear();
  // The middle of the close button: x = 50 + 540 - 24 - 14 = 552, y = 80 + 18 + 14 = 112.
  ASSERT_TRUE(testing::ClickAt(50 + 540 - 24 - 14, 80 + 18 + 14));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_trusted_devices_panel_open(); }));
  // Compares the whole list, so a reversed order, a repeated action or an extra one fails too.
  EXPECT_EQ(actions_, (std::vector<Action>{{"close", "", ""}, {"(closed)", "", ""}}));
  EXPECT_EQ(WaitForPixels({{62, 110, kWhite, "overlay gone"}}), "");
}

TEST_F(OverlayPagesTest, NetworkDialogHostShowsOnlyInTheHubBelowTheTitleBarReserve) {
  window_->set_gallery_network_devices(std::make_shared<VectorModel<GalleryNetworkDevice>>());
  window_->set_gallery_network_dialog_open(true);
  // The flag is on but larvion_mode is off, so nothing may appear; a fixed wait gives a wrongly
  // shown dialog time to be drawn.
  PumpFor(milliseconds(100));
  EXPECT_EQ(WaitForPixels({{5, 40, kWhite, "nothing in the main window"}}), "");
  window_->set_larvion_mode(true);
  window_->set_title_bar_reserve(32);
  // The two points lie on either side of the 32 px reserve: y 20 must stay white while y 40 is
  // dimmed.
  EXPECT_EQ(WaitForPixels({{5, 20, kWhite, "the title bar reserve stays clear"}, {5, 40, kBlackDim, "dialog backdrop"}}), "");
  window_->set_title_bar_reserve(0);
  EXPECT_EQ(WaitForPixels({{5, 20, kBlackDim, "full window without the reserve"}}), "");
  // The dialog asks to close (Escape): the host clears the flag and the
  // window's focus scope takes the keys again.
  ASSERT_TRUE(MovePointer(5, 20));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_gallery_network_dialog_open(); }));
  EXPECT_EQ(WaitForPixels({{5, 20, kWhite, "closed"}}), "");
  EXPECT_TRUE(PumpUntil([&] { return window_->get_window_key_scope_focused(); }));
}

TEST_F(OverlayPagesTest, WindowFrameTitleBarOutlineAndTheTransitionShield) {
  int closes = 0, minimizes = 0;
  std::vector<std::pair<int, int>> drags;  // phase, copy feedback state seen
  window_->on_close_window([&] { ++closes; });
  window_->on_minimize_window([&] { ++minimizes; });
  // The feedback state is read inside the callback, because reading it after the drag could not
  // tell whether it was reset before or after phase 1.
  window_->on_drag_window([&](int phase, float, float) { drags.emplace_back(phase, window_->get_copy_feedback_state()); });
  // Without its own frame the window's page takes clicks at the very top.
  ASSERT_TRUE(testing::ClickAt(300, 10));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_page_clicks() == 1; }));
  window_->set_custom_window_frame(true);
  window_->set_title_bar_reserve(32);
  EXPECT_EQ(WaitForPixels({{300, 16, 0xf6f5f4, "title bar"}, {0, 300, 0xe2e8f0, "outline"}}), "");
  SaveShot(Shot(), "window_frame.png");
  // With y 16 in the middle of the 32 px bar, x 618 is the close button and x 578 the minimize
  // button.
  ASSERT_TRUE(testing::ClickAt(kWindowW - 22, 16));
  ASSERT_TRUE(testing::ClickAt(kWindowW - 62, 16));
  ASSERT_TRUE(PumpUntil([&] { return closes == 1 && minimizes == 1; }));
  // A press on the bar ends the copy feedback first; every phase goes through.
  window_->set_copy_feedback_state(2);
  ASSERT_TRUE(MovePointer(300, 16));
  ASSERT_TRUE(testing::RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !drags.empty(); }));
  ASSERT_TRUE(MovePointer(320, 18));
  ASSERT_TRUE(testing::RunXdotool({"mouseup", "1"}));
  // A press reports phase 1, movement 2 and release 0. Waiting for at least three entries ending
  // in 0 also makes the access to drags[1] below valid.
  ASSERT_TRUE(PumpUntil([&] { return drags.size() >= 3 && drags.back().first == 0; }));
  EXPECT_EQ(drags.front(), std::make_pair(1, 0)) << "phase 1 with the feedback already reset";
  EXPECT_EQ(drags[1].first, 2);
  // Still the one click from before the frame was shown: neither the two buttons nor the drag
  // reached the page.
  EXPECT_EQ(window_->get_page_clicks(), 1) << "the bar keeps its clicks";
  // Full screen removes both; leaving it brings them back.
  window_->set_larvion_fullscreen(true);
  EXPECT_EQ(WaitForPixels({{300, 16, kWhite, "no bar"}, {0, 300, kWhite, "no outline"}}), "");
  window_->set_larvion_fullscreen(false);
  EXPECT_EQ(WaitForPixels({{300, 16, 0xf6f5f4, "bar again"}}), "");
  // The shield takes every click below the bar; the bar stays usable.
  window_->set_larvion_window_transition_active(true);
  // The shield is not checked by pixels, so a short pump gives the property time to take effect
  // before the clicks.
  PumpFor(milliseconds(50));
  ASSERT_TRUE(testing::ClickAt(300, 200));
  // This click is sent after the one on the page, so once closes is 2 the earlier click has had
  // its turn, and an unchanged page count means that the shield took it.
  ASSERT_TRUE(testing::ClickAt(kWindowW - 22, 16));
  ASSERT_TRUE(PumpUntil([&] { return closes == 2; }));
  EXPECT_EQ(window_->get_page_clicks(), 1);
  window_->set_larvion_window_transition_active(false);
  PumpFor(milliseconds(50));
  // The same point as under the shield, which shows that the shield alone had kept the click from
  // the page.
  ASSERT_TRUE(testing::ClickAt(300, 200));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_page_clicks() == 2; }));
  MovePointer(kWindowW - 2, kWindowH - 2);
}

}  // namespace
}  // namespace brennvale::ui
