// The home page as the main window root shows it, under Xvfb through the
// root's class: the sidebar's rows and badge, the recent devices' cards and
// what their actions open, the connect form's placeholders, error line and
// focus ring, the small buttons' delayed bubbles, the copy failure notice,
// the top bar, the main menu's entries, the details card of the hovered
// device and what the hub window leaves out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/picture.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Box;
using testing::ClickAt;
using testing::FindColour;
using testing::MovePointer;
using testing::PixelAt;
using testing::PressKey;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

constexpr int kW = 900, kH = 580;
constexpr uint32_t kPanel = 0xf5f6f8, kSidebar = 0xeceff4, kWhite = 0xffffff, kBubble = 0x24324a;
constexpr uint32_t kGreen = 0x22c55e, kGrey = 0xcbd5e1, kInk = 0x111827;
// The sidebar's rows: from (12, 120), 192 wide, 48 high, 52 apart; the
// presence dot 16 px in from a row's right end.
constexpr int kRowX = 12, kRowY = 120, kRowPitch = 52, kRowDotX = kRowX + 192 - 12;
// The recent devices card at (236, 146), 316 wide; its cards from (254, 204),
// 122 apart, each 280 wide.
constexpr int kCardX = 254, kCardY = 204, kCardPitch = 122;
// The quick connect card at (236, 62): the ID field (360, 77) 216 x 38, the
// password field from x 584, the button (766, 77) 98 x 38.
constexpr int kFieldY = 96, kPasswordX = 640, kButtonX = 766;
// The local desktop card's password buttons at (752 + 27 i, 296), 27 x 30.
constexpr int PasswordButtonX(int i) { return 765 + 27 * i; }
constexpr int kPasswordButtonY = 311;

RecentConnection Entry(const char* id, const char* name, bool online) {
  RecentConnection e;
  e.device_id = id;
  e.display_name = name;
  e.online = online;
  e.platform = "windows";
  return e;
}

Box Find(uint32_t rgb, int x0, int y0, int x1, int y1, int tolerance = 30, int run = 1) {
  return FindColour(testing::GrabScreen(kW, kH), x0, y0, x1, y1, rgb, tolerance, run);
}

// Pumps until a colour shows (or, with `shown` false, stops showing) in a region.
bool WaitForColour(bool shown, uint32_t rgb, int x0, int y0, int x1, int y1, int tolerance = 30) {
  return PumpUntil([&] { return Find(rgb, x0, y0, x1, y1, tolerance).found() == shown; }, milliseconds(3000));
}

class MainWindowHomePageTest : public testing::SharedWindowTest<MainWindow> {
 protected:
  static void SetUpTestSuite() {
    Show({225, 300, kPanel, "main panel"}, [](MainWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
      w.global<GalleryStrings>().set_language(1);
    });
  }
  void SetUp() override {
    SharedWindowTest::SetUp();
    window_->global<GalleryStrings>().set_language(1);
    window_->set_recent_connections(std::vector<RecentConnection>{});
    window_->set_controllers(std::vector<ControllerEntry>{});
    window_->set_history_view(false);
    window_->set_copy_feedback_state(0);
    window_->set_copy_feedback_target(0);
    window_->set_connect_error_text("");
    window_->set_remote_id_input_text("");
    window_->set_remote_password_input_text("");
    window_->set_password_change_pending(false);
    window_->set_local_password("k7Qm2x");
    for (const char* flag : {"settings_open", "about_panel_open", "modal_overlay_open", "announcements_panel_open",
                             "strip_menu_open", "controller_panel_open", "password_prompt_visible"}) {
      window_->backend().SetProperty("", flag, Value::Bool(false));
    }
    window_->invoke_reset_home_page();
    ASSERT_TRUE(PumpUntil([] { return window_->get_home_page_idle(); }));
  }
  void TearDown() override {
    RunXdotool({"mouseup", "1"});
    MovePointer(kW - 2, kH - 2);
    PumpFor(milliseconds(30));
    // Handlers of a finished test must not outlive what they captured.
    window_->on_connect_recent_device([](const SharedString&) {});
    window_->on_connect_to_device([](const SharedString&) {});
    window_->on_disconnect_remote_session([](const SharedString&) {});
    window_->on_format_device_id([](const SharedString& text) { return text; });
  }
  static void SaveShot(const std::string& name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      testing::WritePng(testing::WaitForSettledScreen(kW, kH), std::string(dir) + "/" + name + ".png");
    }
  }

};

// The sidebar's rows: presence dots, the hover and press faces, clicks that
// connect and end the copy feedback unless the row is a history entry.
TEST_F(MainWindowHomePageTest, SidebarRowsShowPresenceAndConnectUnlessAHistoryEntry) {
  std::vector<std::string> connects;
  window_->on_connect_recent_device([&](const SharedString& id) { connects.push_back(id); });
  RecentConnection offline = Entry("111222333", "Office PC", false);
  RecentConnection in_session = Entry("444555666", "Render box", false);
  in_session.in_session = true;
  RecentConnection history = Entry("777888999", "Visitor", true);
  history.ip_record = true;
  history.endpoint = "10.0.0.7:52888";
  window_->set_recent_connections(std::vector<RecentConnection>{offline, in_session, history});
  EXPECT_EQ(WaitForPixels({{kRowDotX, kRowY + 24, kGrey, "offline: grey dot"},
                           {kRowDotX, kRowY + kRowPitch + 24, kGreen, "in session: green dot"},
                           {kRowDotX, kRowY + 2 * kRowPitch + 24, kGreen, "online history entry: green"}}),
            "");
  SaveShot("main_home_sidebar_rows");

  ASSERT_TRUE(MovePointer(150, kRowY + 45));
  EXPECT_EQ(WaitForPixels({{150, kRowY + 45, 0xe3e8f0, "hovered row"}}), "");
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(WaitForPixels({{150, kRowY + 45, 0xdce2ec, "pressed row"}}), "");
  window_->set_copy_feedback_state(2);
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 1; }));
  EXPECT_EQ(connects[0], "111222333");
  EXPECT_EQ(window_->get_copy_feedback_state(), 0) << "the row ends the copy feedback";
  EXPECT_EQ(WaitForPixels({{150, kRowY + 45, 0xe3e8f0, "released over it: hover again"}}), "");

  // The history row is inert; the in-session row connects.
  ASSERT_TRUE(ClickAt(150, kRowY + 2 * kRowPitch + 45));
  ASSERT_TRUE(ClickAt(150, kRowY + kRowPitch + 45));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 2; }));
  EXPECT_EQ(connects[1], "444555666") << "the history row did not connect";
}

// An online row says "(Online)" in English and its ID in Chinese; the
// Chinese text is wider, so it draws further right.
TEST_F(MainWindowHomePageTest, AnOnlineRowsStatusFollowsTheLanguage) {
  window_->set_recent_connections(std::vector<RecentConnection>{Entry("123456789", "Laptop", true)});
  const auto status_right = [] {
    testing::WaitForSettledScreen(kW, kH);
    return Find(0x64748b, kRowX + 38, kRowY + 26, kRowDotX - 6, kRowY + 42, 40).right;
  };
  const int english = status_right();
  ASSERT_GT(english, kRowX + 38);
  window_->global<GalleryStrings>().set_language(3);
  ASSERT_TRUE(PumpUntil([&] { return status_right() > english + 40; })) << "(在线 · 123456789) is wider than (Online)";
}

// The all-devices entry's badge: 20 wide for one entry, the text width + 10
// for a wide count.
TEST_F(MainWindowHomePageTest, TheCountBadgeGrowsWithItsCount) {
  const uint32_t badge = testing::Over(0xffffffc8, 0xdce2ec);
  const auto badge_width = [&] {
    const Box b = FindColour(testing::WaitForSettledScreen(kW, kH), 120, 70, 210, 104, badge, 1, 3);
    return b.found() ? b.right - b.left + 1 : 0;
  };
  EXPECT_EQ(badge_width(), 0) << "no badge while empty";
  window_->set_recent_connections(std::vector<RecentConnection>{Entry("1", "One", false)});
  ASSERT_TRUE(PumpUntil([&] { return badge_width() > 0; }));
  EXPECT_EQ(badge_width(), 20);
  window_->set_recent_connections(std::vector<RecentConnection>(1000, Entry("2", "Many", false)));
  EXPECT_TRUE(PumpUntil([&] { return badge_width() > 30; })) << "\"1000\" plus 10";
}

// The empty list's title says which list is empty: "No incoming connections
// yet" is wider than "No recent connections", centred in the same box.
TEST_F(MainWindowHomePageTest, TheEmptyListsTitleFollowsTheListMode) {
  // The empty box from (254, 204); its title 157 px further down.
  EXPECT_EQ(WaitForPixels({{260, 220, 0xf8fafc, "empty box"}}), "");
  const auto title_left = [] {
    testing::WaitForSettledScreen(kW, kH);
    return Find(kInk, 254, 360, 534, 390, 40).left;
  };
  const int recent = title_left();
  ASSERT_LT(recent, 534);
  window_->set_history_view(true);
  EXPECT_TRUE(PumpUntil([&] { return title_left() < recent - 4; }));
}

// The cards: the preview or the platform's ground, presence, the pill's
// colours, and what a click, the pill and the menu ask of the root.
TEST_F(MainWindowHomePageTest, CardsShowTheirDeviceAndTheirRequestsReachTheRoot) {
  std::vector<std::string> connects;
  window_->on_connect_recent_device([&](const SharedString& id) { connects.push_back(id); });
  RecentConnection with_preview = Entry("111", "Preview box", true);
  with_preview.preview = testing::Picture(62, 44, [](uint32_t, uint32_t) { return 0xd04080u; });
  with_preview.has_preview = true;
  RecentConnection in_session = Entry("222", "Busy box", false);
  in_session.in_session = true;
  RecentConnection offline = Entry("333", "Cold box", false);
  window_->set_recent_connections(std::vector<RecentConnection>{with_preview, in_session, offline});
  EXPECT_EQ(WaitForPixels({{kCardX + 74, kCardY + 56, 0xd04080, "preview picture"},
                           {kCardX + 150, kCardY + 22, kGreen, "online dot"},
                           {kCardX + 156, kCardY + 79, 0xeff6ff, "blue pill"},
                           {kCardX + 156, kCardY + kCardPitch + 79, 0xfef2f2, "red pill in a session"},
                           {kCardX + 21, kCardY + 2 * kCardPitch + 20, 0xe2e8f0, "offline: grey thumbnail"},
                           {kCardX + 150, kCardY + 2 * kCardPitch + 22, kGrey, "offline dot"}}),
            "");
  SaveShot("main_home_cards_from_the_model");
  // The pill connects the first card and asks before it ends the second's session.
  ASSERT_TRUE(ClickAt(kCardX + 197, kCardY + 79));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 1; }));
  EXPECT_EQ(connects[0], "111");
  ASSERT_TRUE(ClickAt(kCardX + 197, kCardY + kCardPitch + 79));
  ASSERT_TRUE(PumpUntil([] { return window_->get_disconnect_confirm_visible(); }));
  EXPECT_EQ(window_->get_disconnect_confirm_remote_id(), "222");
  EXPECT_EQ(window_->get_disconnect_confirm_device_name(), "Busy box");
  EXPECT_EQ(connects.size(), 1u) << "the pill's click stays off the card";
  window_->invoke_reset_home_page();
  ASSERT_TRUE(PumpUntil([] { return window_->get_home_page_idle(); }));
  // A click elsewhere on a card connects.
  ASSERT_TRUE(ClickAt(kCardX + 250, kCardY + 2 * kCardPitch + 60));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 2; }));
  EXPECT_EQ(connects[1], "333");

  // The hovered card's frame turns light blue; opening its menu ends the
  // copy feedback, and Return there picks Rename: the alias dialog opens
  // with the card's device.
  ASSERT_TRUE(MovePointer(kCardX + 200, kCardY + 60));
  EXPECT_EQ(WaitForPixels({{kCardX + 140, kCardY, 0x93c5fd, "hovered card: light blue frame", 6}}), "");
  window_->set_copy_feedback_state(2);
  ASSERT_TRUE(ClickAt(kCardX + 256, kCardY + 22));
  ASSERT_TRUE(PumpUntil([] { return window_->get_copy_feedback_state() == 0; })) << "opening the menu ends the notice";
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_alias_dialog_open(); }));
  EXPECT_EQ(window_->get_alias_device_id(), "111");
  EXPECT_EQ(window_->get_alias_text(), "Preview box");
  window_->set_alias_dialog_open(false);
}

// The connect form: the ID field's hint by mode, the error line elided at
// the card's inner edge, the button's white ring after Tab only.
TEST_F(MainWindowHomePageTest, ConnectFormHintErrorLineAndFocusRing) {
  constexpr uint32_t kPlaceholder = 0x94a3b8;
  const auto placeholder_right = [] {
    testing::WaitForSettledScreen(kW, kH);
    return Find(kPlaceholder, 360, 77, 576, 115, 3).right;
  };
  const int id_hint = placeholder_right();
  ASSERT_GT(id_hint, 360) << "Enter a 9-digit device ID";
  window_->set_ip_direct_enabled(true);
  window_->invoke_set_connection_mode(true);
  ASSERT_TRUE(PumpUntil([&] { return placeholder_right() < id_hint - 20; })) << "192.168.1.x:52888 is shorter";
  window_->set_remote_id_input_text("10.0.0.2");
  EXPECT_TRUE(WaitForColour(false, kPlaceholder, 360, 77, 576, 115, 3)) << "typed text hides the hint";
  window_->invoke_set_connection_mode(false);
  window_->set_ip_direct_enabled(false);

  EXPECT_FALSE(Find(0xdc2626, 360, 120, kW, 138, 30).found());
  window_->set_connect_error_text("Enter a 9-digit device ID before connecting to a remote desktop, then try again");
  EXPECT_TRUE(WaitForColour(true, 0xdc2626, 360, 120, kW, 138));
  const Box error = Find(0xdc2626, 340, 120, kW, 138, 30);
  EXPECT_GE(error.left, 360);
  EXPECT_LE(error.right, 880) << "elided at the card's inner edge";
  window_->set_connect_error_text("");

  // Tab from the password field onto the button: the inset ring.
  window_->on_format_device_id([](const SharedString& text) { return text; });
  window_->set_remote_id_input_text("123 456 789");
  EXPECT_EQ(WaitForPixels({{kButtonX + 3, kFieldY, 0x2563eb, "no ring"}}), "");
  ASSERT_TRUE(ClickAt(kPasswordX, kFieldY));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(PressKey("Tab"));
  EXPECT_EQ(WaitForPixels({{kButtonX + 3, kFieldY, kWhite, "inset ring", 40}}), "");
  std::vector<std::string> connects;
  window_->on_connect_to_device([&](const SharedString& id) { connects.push_back(id); });
  ASSERT_TRUE(ClickAt(kButtonX + 49, 80));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 1; }));
  EXPECT_EQ(WaitForPixels({{kButtonX + 3, kFieldY, 0x1d4ed8, "pointer click: no ring, hover colour"}}), "");
}

// The password field's hint is no table text: "Password (optional)" in
// every language but Chinese, and the simplified words in both Chinese ones.
TEST_F(MainWindowHomePageTest, ThePasswordHintIsTheSameInEachChineseAndEachOtherLanguage) {
  // Only the table's rows could differ: each language gets the same table.
  const auto hint_width = [](int language) {
    window_->global<GalleryStrings>().set_language(language);
    testing::WaitForSettledScreen(kW, kH);
    const Box hint = Find(0x94a3b8, 584, 77, 760, 115, 3);
    return hint.found() ? hint.right - hint.left : -1;
  };
  const int english = hint_width(1);
  const int chinese = hint_width(0);
  ASSERT_GT(english, 0) << "Password (optional)";
  ASSERT_GT(chinese, 0) << "连接密码（可选）";
  EXPECT_NE(english, chinese);
  EXPECT_EQ(hint_width(6), english) << "German";
  EXPECT_EQ(hint_width(2), english) << "Russian";
  EXPECT_EQ(hint_width(3), chinese) << "traditional Chinese";
}

// The password row's bubbles wait 450 ms, hang 6 px under their button and
// stay away from disabled buttons.
TEST_F(MainWindowHomePageTest, ThePasswordRowsBubblesWaitAndSkipDisabledButtons) {
  constexpr int kBubbleTop = kPasswordButtonY + 15 + 6;
  const auto bubble_shown = [](bool shown) {
    return WaitForColour(shown, kBubble, 568, kBubbleTop, kW, kBubbleTop + 30, 2);
  };
  const auto hovered = steady_clock::now();
  ASSERT_TRUE(MovePointer(PasswordButtonX(0), kPasswordButtonY));
  ASSERT_TRUE(bubble_shown(true));
  EXPECT_GE(steady_clock::now() - hovered, milliseconds(450));
  EXPECT_EQ(Find(kBubble, 568, kBubbleTop - 8, kW, kBubbleTop + 30, 2).top, kBubbleTop);
  ASSERT_TRUE(MovePointer(kW - 2, kH - 2));
  ASSERT_TRUE(bubble_shown(false));

  window_->set_password_change_pending(true);
  ASSERT_TRUE(MovePointer(PasswordButtonX(1), kPasswordButtonY));
  PumpFor(milliseconds(700));
  EXPECT_FALSE(Find(kBubble, 568, kBubbleTop, kW, kBubbleTop + 30, 2).found()) << "refresh is disabled";
  ASSERT_TRUE(MovePointer(PasswordButtonX(0), kPasswordButtonY));
  EXPECT_TRUE(bubble_shown(true)) << "reveal still has one";
}

// A failed copy shows the red notice in the middle of the page; a success
// takes it away.
TEST_F(MainWindowHomePageTest, AFailedCopyShowsTheNoticeInThePagesMiddle) {
  constexpr uint32_t kNotice = 0xfff1f0;
  EXPECT_FALSE(Find(kNotice, 0, 0, kW, kH, 2, 6).found());
  window_->set_copy_feedback_state(2);
  // 64 high at y (580 - 64) / 2 - 24 = 234, centred.
  ASSERT_TRUE(WaitForColour(true, kNotice, 0, 234, kW, 238, 2));
  const Box notice = Find(kNotice, 0, 234, kW, 238, 2, 6);
  EXPECT_EQ(notice.top, 235) << "inside its 1 px border";
  EXPECT_NEAR(notice.cx(), kW / 2, 2);
  SaveShot("main_home_copy_failure");
  window_->set_copy_feedback_state(1);
  EXPECT_TRUE(WaitForColour(false, kNotice, 0, 234, kW, 238, 2)) << "success removes it";
}

// The top bar: the title at x 236, the renderer pill 64 px from the right
// edge, growing to the left with its text.
TEST_F(MainWindowHomePageTest, PageTitleAndRendererPill) {
  EXPECT_TRUE(WaitForColour(true, kInk, 236, 17, 400, 47));
  const auto pill = [] {
    testing::WaitForSettledScreen(kW, kH);
    return Find(0xdcfce7, 500, 30, kW, 34, 2, 4);
  };
  const Box before = pill();
  ASSERT_TRUE(before.found());
  EXPECT_EQ(before.right, kW - 66) << "inside its 1 px border, 64 px from the edge";
  window_->set_renderer_info_text("Vulkan · H.265 hardware decoding");
  Box after;
  EXPECT_TRUE(PumpUntil([&] { return (after = pill()).left < before.left - 40; }));
  EXPECT_EQ(after.right, kW - 66);
  window_->set_renderer_info_text("原生 Metal · 4K 160Hz");
}

// Each entry of the main menu opens its page, closes the menu and ends the
// copy feedback; a click between the entries changes nothing.
TEST_F(MainWindowHomePageTest, EachMainMenuEntryOpensItsPageAndClosesTheMenu) {
  // The card at y 50, its right edge 20 from the window's: rows 30 high,
  // 7 apart, from y 56.
  struct Entry {
    const char* what;
    int y;
    const char* opened;
  } entries[] = {{"Settings", 71, "settings_open"},
                 {"Messages", 108, "announcements_panel_open"},
                 {"About", 145, "about_panel_open"},
                 {"Feedback & suggestions", 182, "modal_overlay_open"}};
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.what);
    SetUp();
    window_->set_strip_menu_open(true);
    EXPECT_EQ(WaitForPixels({{kW - 40, 52, kWhite, "menu card"}}), "");
    ASSERT_TRUE(MovePointer(kW - 40, e.y));
    EXPECT_EQ(WaitForPixels({{kW - 40, e.y - 11, 0xe2e8f0, "hovered entry"}}), "");
    ASSERT_TRUE(ClickAt(kW - 40, e.y - 18));
    PumpFor(milliseconds(100));
    EXPECT_TRUE(window_->get_strip_menu_open()) << "a click between the entries changes nothing";
    window_->set_copy_feedback_state(2);
    ASSERT_TRUE(ClickAt(kW - 40, e.y));
    ASSERT_TRUE(PumpUntil([&] { return window_->backend().GetProperty("", e.opened).boolean; }));
    EXPECT_FALSE(window_->get_strip_menu_open());
    EXPECT_EQ(window_->get_copy_feedback_state(), 0);
    window_->backend().SetProperty("", e.opened, Value::Bool(false));
  }
  SetUp();
}

// The details card of the hovered recent device: its group in blue, a long
// name wrapped, pushing the lines below it down; a history entry's card has
// no presence chip.
TEST_F(MainWindowHomePageTest, TheDetailsCardShowsTheGroupAndWrapsALongName) {
  RecentConnection device = Entry("123456789", "Studio", true);
  device.device_name = "mac-studio-01";
  device.group_name = "Design";
  RecentConnection history = Entry("555", "Visitor", true);
  history.ip_record = true;
  history.endpoint = "10.0.0.9:52888";
  window_->set_recent_connections(std::vector<RecentConnection>{device, history});
  const auto hover_card = [](int i) {
    const int y = kCardY + 60 + i * kCardPitch;
    return MovePointer(kCardX + 200, y) && MovePointer(kCardX + 202, y + 1);
  };
  ASSERT_TRUE(hover_card(0));
  // The card's top-left corner at (12, 16): its border, then white.
  EXPECT_EQ(WaitForPixels({{30, 17, kWhite, "card"}}), "");
  EXPECT_TRUE(WaitForColour(true, 0xe9f6ef, 12, 26, 240, 44, 2)) << "online chip";
  EXPECT_TRUE(WaitForColour(true, 0x2563eb, 12, 60, 240, 140, 40)) << "the group in blue";
  SaveShot("main_home_details_card");
  const auto divider_y = [] {
    testing::WaitForSettledScreen(kW, kH);
    return Find(0xe5e9f0, 30, 40, 180, 200, 2, 40).top;
  };
  const int short_name = divider_y();
  ASSERT_GT(short_name, 40);
  device.display_name = "The long name of the studio machine that never fits on one line";
  window_->set_recent_connections(std::vector<RecentConnection>{device, history});
  ASSERT_TRUE(hover_card(0));
  EXPECT_TRUE(PumpUntil([&] { return divider_y() > short_name + 10; })) << "the wrapped name pushes the separator down";

  ASSERT_TRUE(hover_card(1));
  ASSERT_TRUE(PumpUntil([] { return window_->get_hover_card_row() == 1 && window_->get_hover_card_fits(); }));
  EXPECT_EQ(WaitForPixels({{30, 17, kWhite, "the history entry's card"}}), "");
  EXPECT_TRUE(WaitForColour(false, 0xe9f6ef, 12, 26, 320, 44, 2)) << "history entry: no chip";
  EXPECT_FALSE(Find(0xe8ecf2, 12, 26, 320, 44, 2, 6).found()) << "nor an offline one";
}

// The hub window keeps the main window's menu and copy notice away: with
// the flags that would show them set, its picture does not change.
TEST_F(MainWindowHomePageTest, TheHubShowsNeitherTheMainMenuNorTheCopyNotice) {
  std::shared_ptr<MainWindow> hub = MainWindow::create();
  ASSERT_NE(hub, nullptr);
  hub->set_larvion_mode(true);
  hub->global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
  window_->hide();
  hub->window().set_position(0, 0);
  hub->show();
  ASSERT_TRUE(PumpUntil([&] { return hub->window().is_visible(); }, std::chrono::seconds(10)));
  const int height = 448;
  ASSERT_TRUE(PumpUntil([&] { return hub->window().geometry().height >= height; }));
  const Image before = testing::WaitForSettledScreen(kW, height);
  // The menu's opening ends the copy feedback: the notice's flag comes after.
  hub->set_strip_menu_open(true);
  hub->set_controllers(std::vector<ControllerEntry>{{"987654321", "Studio Mac"}});
  PumpFor(milliseconds(100));
  hub->set_copy_feedback_state(2);
  PumpFor(milliseconds(200));
  ASSERT_EQ(hub->get_copy_feedback_state(), 2);
  const Image after = testing::WaitForSettledScreen(kW, height);
  EXPECT_TRUE(before.rgba == after.rgba) << "the hub drew the main window's extras";
  EXPECT_FALSE(FindColour(after, 0, 0, kW, height, 0xfff1f0, 2, 6).found()) << "no copy notice";
  hub->set_strip_menu_open(false);
  hub->set_copy_feedback_state(0);
  hub->set_controllers(std::vector<ControllerEntry>{});
  hub->hide();
  ASSERT_TRUE(PumpUntil([&] { return !hub->window().is_visible(); }));
  ASSERT_TRUE(testing::ShowAtOrigin(*window_, {225, 300, kPanel, "main panel"}));
}

}  // namespace
}  // namespace brennvale::ui
