// The home page's parts in a test window under Xvfb, through the generated
// classes: recent rows and cards from a C++ model, the count badge and the
// empty hints, the history switch, the connect form, the small buttons'
// focus and delayed tooltips, the top bar pill and the copy notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/home_page_window.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/picture.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Box;
using testing::ClickAt;
using testing::FindColour;
using testing::MovePointer;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

constexpr int kW = 1000, kH = 700;
constexpr uint32_t kPage = 0xf1f5f9, kWhite = 0xffffff, kBubble = 0x24324a;
constexpr uint32_t kGreen = 0x22c55e, kGrey = 0xcbd5e1;
// Left column rows: x 4, 208 wide, 48 high, from y 88, 52 apart.
constexpr int kRowY = 88, kRowPitch = 52;
// First card: (256, 270), 704 x 112; its content column from (400, 280).
constexpr int kCardX = 256, kCardY = 270;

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

class HomePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = HomePageWindow::create();
    ASSERT_NE(window_, nullptr);
    window_->global<GalleryStrings>().set_texts(
        std::vector<SharedString>(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end()));
    window_->global<GalleryStrings>().set_language(1);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {5, 600, kPage, "page"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    window_->global<GalleryStrings>().set_language(1);
    window_->set_recent_connections(std::vector<RecentConnection>{});
    window_->set_history_view(false);
    window_->set_copy_feedback_result(0);
    window_->set_copy_feedback_target(0);
    window_->set_connect_error_text("");
    window_->set_password_change_pending(false);
    window_->set_controllers(std::vector<ControllerEntry>{});
    window_->set_controller_panel_open(false);
    window_->set_main_menu_open(false);
    window_->set_rename_dialog_open(false);
  }
  void TearDown() override {
    RunXdotool({"mouseup", "1"});
    MovePointer(995, 695);
    PumpFor(milliseconds(30));
    // Handlers of a finished test must not outlive what they captured.
    window_->on_connect_recent_device([](const SharedString&) {});
    window_->on_history_view_changed([] {});
    window_->on_connect_clicked([] {});
    window_->on_reconnect_signal([](bool) {});
  }
  static void SaveShot(const std::string& name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      testing::WritePng(testing::WaitForSettledScreen(kW, kH), std::string(dir) + "/" + name + ".png");
    }
  }
  static std::shared_ptr<HomePageWindow> window_;
};
std::shared_ptr<HomePageWindow> HomePageTest::window_;

// Rows: presence dots, status texts by state and language, clicks that
// connect unless the row is a history entry.
TEST_F(HomePageTest, RecentRowsShowTheModelAndConnectOnClick) {
  std::vector<std::string> connects;
  window_->on_connect_recent_device([&](const SharedString& id) { connects.push_back(id); });
  RecentConnection offline = Entry("111222333", "Office PC", false);
  RecentConnection in_session = Entry("444555666", "Render box", false);
  in_session.in_session = true;
  RecentConnection history = Entry("777888999", "Visitor", true);
  history.ip_record = true;
  history.endpoint = "10.0.0.7:52888";
  window_->set_recent_connections({offline, in_session, history});
  // Dots at (196, row + 20), 8 x 8.
  EXPECT_EQ(WaitForPixels({{200, kRowY + 24, kGrey, "offline: grey dot"},
                           {200, kRowY + kRowPitch + 24, kGreen, "in session: green dot"},
                           {200, kRowY + 2 * kRowPitch + 24, kGreen, "online history entry: green"}}),
            "");
  SaveShot("home_rows_and_cards");

  ASSERT_TRUE(MovePointer(150, kRowY + 45));
  EXPECT_EQ(WaitForPixels({{150, kRowY + 45, 0xe3e8f0, "hovered row"}}), "");
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(WaitForPixels({{150, kRowY + 45, 0xdce2ec, "pressed row"}}), "");
  window_->set_copy_feedback_result(2);
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 1; }));
  EXPECT_EQ(connects[0], "111222333");
  EXPECT_EQ(window_->get_copy_feedback_result(), 0) << "the row clears the copy feedback";
  EXPECT_EQ(WaitForPixels({{150, kRowY + 45, 0xe3e8f0, "released over it: hover again"}}), "");

  // The history row is inert; the in-session row connects.
  window_->set_copy_feedback_result(2);
  ASSERT_TRUE(ClickAt(150, kRowY + 2 * kRowPitch + 45));
  ASSERT_TRUE(ClickAt(150, kRowY + kRowPitch + 45));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 2; }));
  EXPECT_EQ(connects[1], "444555666") << "the history row did not connect";
}

// The status line's words: an online row prints "(Online)" in English and
// its ID in Chinese; the Chinese text is wider, so it draws further right.
TEST_F(HomePageTest, OnlineRowStatusByLanguage) {
  window_->set_recent_connections({Entry("123456789", "Laptop", true)});
  const auto status_right = [] {
    testing::WaitForSettledScreen(kW, kH);
    return Find(0x64748b, 40, kRowY + 26, 190, kRowY + 42, 40).right;
  };
  const int english = status_right();
  ASSERT_GT(english, 40);
  window_->global<GalleryStrings>().set_language(3);
  ASSERT_TRUE(PumpUntil([&] { return status_right() > english + 40; })) << "(在线 · 123456789) is wider than (Online)";
}

// The count badge: 20 wide for one entry, the text width + 10 for a wide
// count; the hint instead of rows while empty.
TEST_F(HomePageTest, CountBadgeAndEmptyHint) {
  const uint32_t badge = testing::Over(0xffffffc8, kPage);
  // Tight: the rows' grey text blends through the hint's colour at its edges.
  EXPECT_TRUE(WaitForColour(true, 0x94a3b8, 0, kRowY, 216, kRowY + 60, 3)) << "empty hint";
  EXPECT_FALSE(Find(badge, 100, 60, 216, 78, 1).found()) << "no badge while empty";
  window_->set_recent_connections({Entry("1", "One", false)});
  ASSERT_TRUE(WaitForColour(false, 0x94a3b8, 0, kRowY, 216, kRowY + 60, 3)) << "the hint goes with the first row";
  Box one;
  ASSERT_TRUE(PumpUntil([&] { return (one = FindColour(testing::WaitForSettledScreen(kW, kH), 100, 60, 216, 78, badge, 1, 3)).found(); }));
  EXPECT_EQ(one.right - one.left + 1, 20);
  std::vector<RecentConnection> many(1000, Entry("2", "Many", false));
  window_->set_recent_connections(many);
  Box wide;
  ASSERT_TRUE(PumpUntil([&] {
    wide = FindColour(testing::WaitForSettledScreen(kW, kH), 100, 60, 216, 78, badge, 1, 3);
    return wide.found() && wide.right - wide.left + 1 > 20;
  }));
  EXPECT_GT(wide.right - wide.left + 1, 30) << "\"1000\" plus 10";
}

// The history switch: choosing the other option stores it and reports it
// once; choosing the selected one does nothing. The empty state's title
// changes with the mode.
TEST_F(HomePageTest, HistorySwitchAndEmptyState) {
  int changes = 0;
  window_->on_history_view_changed([&] { ++changes; });
  // Options 45 wide at (872, 226) and (917, 226); empty box from (254, 268).
  EXPECT_EQ(WaitForPixels({{608, 409, 0xeff6ff, "icon circle"}, {260, 280, 0xf8fafc, "empty box"}}), "");
  const auto dark_in = [](int x0) { return Find(0x111827, x0, 226, x0 + 45, 252, 40).found(); };
  EXPECT_TRUE(PumpUntil([&] { return dark_in(872) && !dark_in(917); })) << "Out selected";
  const Box title_out = Find(0x111827, 254, 455, 962, 481, 40);
  ASSERT_TRUE(ClickAt(940, 239));
  ASSERT_TRUE(PumpUntil([&] { return changes == 1; }));
  EXPECT_TRUE(window_->get_history_view());
  EXPECT_TRUE(PumpUntil([&] { return dark_in(917) && !dark_in(872); })) << "In selected";
  ASSERT_TRUE(ClickAt(940, 239));
  PumpFor(milliseconds(100));
  EXPECT_EQ(changes, 1) << "the selected option does not report again";
  // "No incoming connections yet" is wider than "No recent connections".
  EXPECT_TRUE(PumpUntil([&] { return Find(0x111827, 254, 455, 962, 481, 40).left < title_out.left - 4; }));
  window_->invoke_set_history_view(false);
  EXPECT_EQ(changes, 2);
}

// Cards: thumbnail from the preview, presence, the pill's colours and
// actions, the menu's rename and delete requests.
TEST_F(HomePageTest, CardsFromTheModelAndTheirActions) {
  std::vector<std::string> connects;
  window_->on_connect_recent_device([&](const SharedString& id) { connects.push_back(id); });
  RecentConnection with_preview = Entry("111", "Preview box", true);
  with_preview.preview = testing::Picture(62, 44, [](uint32_t, uint32_t) { return 0xd04080u; });
  with_preview.has_preview = true;
  RecentConnection in_session = Entry("222", "Busy box", false);
  in_session.in_session = true;
  RecentConnection offline = Entry("333", "Cold box", false);
  window_->set_recent_connections({with_preview, in_session, offline});
  constexpr int kPitch = 122;
  EXPECT_EQ(WaitForPixels({{328, kCardY + 56, 0xd04080, "preview picture"},
                           {404, kCardY + 22, kGreen, "online dot"},
                           {410, kCardY + 79, 0xeff6ff, "blue pill"},
                           {410, kCardY + kPitch + 79, 0xfef2f2, "red pill in a session"},
                           {275, kCardY + 2 * kPitch + 20, 0xe2e8f0, "offline: grey thumbnail"},
                           {404, kCardY + 2 * kPitch + 22, kGrey, "offline dot"}}),
            "");
  // Pill: connect for the first card, the disconnect confirmation for the second.
  ASSERT_TRUE(ClickAt(451, kCardY + 79));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 1; }));
  ASSERT_TRUE(ClickAt(451, kCardY + kPitch + 79));
  ASSERT_TRUE(PumpUntil([] { return window_->get_disconnect_confirm_open(); }));
  EXPECT_EQ(window_->get_disconnect_confirm_device_id(), "222");
  EXPECT_EQ(window_->get_disconnect_confirm_name(), "Busy box");
  EXPECT_EQ(connects.size(), 1u) << "the pill's click stays off the card";
  // A click elsewhere on the card connects.
  ASSERT_TRUE(ClickAt(800, kCardY + 2 * kPitch + 90));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 2; }));
  EXPECT_EQ(connects[1], "333");

  // The menu: Return picks Rename; row 4 is Delete record.
  ASSERT_TRUE(MovePointer(700, kCardY + 60));
  EXPECT_EQ(WaitForPixels({{kCardX + 300, kCardY, 0x93c5fd, "hovered card: light blue frame", 6}}), "");
  window_->set_copy_feedback_result(2);
  ASSERT_TRUE(ClickAt(938, kCardY + 22));
  ASSERT_TRUE(PumpUntil([] { return window_->get_copy_feedback_result() == 0; })) << "opening the menu clears the notice";
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_rename_dialog_open(); }));
  EXPECT_EQ(window_->get_rename_device_id(), "111");
  EXPECT_EQ(window_->get_rename_device_name(), "Preview box");
  ASSERT_TRUE(ClickAt(938, kCardY + kPitch + 22));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(testing::PressKey("Down"));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_remove_confirm_open(); }));
  EXPECT_EQ(window_->get_remove_confirm_device_id(), "222");
  EXPECT_FALSE(window_->get_remove_confirm_from_group());
}

// The connect form: placeholders by mode, the label while pending, the
// error line, and the white focus ring after Tab only.
TEST_F(HomePageTest, ConnectFormPlaceholdersLabelErrorAndFocusRing) {
  constexpr uint32_t kPlaceholder = 0x94a3b8;
  // Address field (360, 77) 216 x 38; the button (866, 77) 98 x 38.
  window_->set_remote_address("");
  const auto placeholder_right = [] {
    testing::WaitForSettledScreen(kW, kH);
    return Find(kPlaceholder, 360, 77, 576, 115, 3).right;
  };
  const int id_hint = placeholder_right();
  ASSERT_GT(id_hint, 360) << "Enter a 9-digit device ID";
  window_->set_ip_connection_mode(true);
  ASSERT_TRUE(PumpUntil([&] { return placeholder_right() < id_hint - 20; })) << "192.168.1.x:52888 is shorter";
  window_->set_remote_address("10.0.0.2");
  EXPECT_TRUE(WaitForColour(false, kPlaceholder, 360, 77, 576, 115, 3)) << "typed text hides the placeholder";
  window_->set_ip_connection_mode(false);

  EXPECT_EQ(window_->get_connect_button_text(), "Connect");
  window_->set_id_connecting(true);
  EXPECT_EQ(window_->get_connect_button_text(), "Connecting\u2026");
  window_->global<GalleryStrings>().set_language(0);
  EXPECT_EQ(window_->get_connect_button_text(), "连接中…");
  window_->set_id_connecting(false);
  EXPECT_EQ(window_->get_connect_button_text(), "连接桌面");
  window_->global<GalleryStrings>().set_language(1);

  EXPECT_FALSE(Find(0xdc2626, 360, 120, 980, 138, 30).found());
  window_->set_connect_error_text("Enter a 9-digit device ID before connecting to a remote desktop, then try again");
  EXPECT_TRUE(WaitForColour(true, 0xdc2626, 360, 120, 980, 138));
  const Box error = Find(0xdc2626, 340, 120, 1000, 138, 30);
  EXPECT_GE(error.left, 360);
  EXPECT_LE(error.right, 980) << "elided at the card's inner edge";

  // Tab from the password field onto the button: the inset ring.
  EXPECT_EQ(WaitForPixels({{869, 96, 0x2563eb, "no ring"}}), "");
  ASSERT_TRUE(ClickAt(660, 96));
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_connect_button_focus_visible(); }));
  EXPECT_EQ(WaitForPixels({{869, 96, kWhite, "inset ring", 40}}), "");
  int clicks = 0;
  window_->on_connect_clicked([&] { ++clicks; });
  ASSERT_TRUE(ClickAt(915, 80));
  ASSERT_TRUE(PumpUntil([&] { return clicks == 1; }));
  EXPECT_FALSE(window_->get_connect_button_focus_visible());
  EXPECT_EQ(WaitForPixels({{869, 96, 0x1d4ed8, "pointer click: no ring, hover colour"}}), "");
}

// The password placeholder is no table text: "Password (optional)" in every
// language but Chinese, and the simplified words in both Chinese ones.
TEST_F(HomePageTest, ThePasswordPlaceholderIsTheSameInEachChineseAndEachOtherLanguage) {
  constexpr uint32_t kPlaceholder = 0x94a3b8;
  // The password field (584, 77) 170 x 38; its text box starts 12 in.
  window_->set_connect_password("");
  std::vector<SharedString> texts(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end());
  texts[261] = "";
  window_->global<GalleryStrings>().set_texts(texts);
  const auto placeholder_width = [](int32_t language) {
    window_->global<GalleryStrings>().set_language(language);
    testing::WaitForSettledScreen(kW, kH);
    const Box box = Find(kPlaceholder, 590, 77, 760, 115, 3);
    return box.found() ? box.right - box.left : -1;
  };
  const int english = placeholder_width(1);
  const int chinese = placeholder_width(0);
  EXPECT_GT(english, 100) << "Password (optional)";
  EXPECT_GT(chinese, 60) << "连接密码（可选）";
  EXPECT_NE(english, chinese);
  EXPECT_EQ(placeholder_width(6), english) << "German";
  EXPECT_EQ(placeholder_width(2), english) << "Russian";
  EXPECT_EQ(placeholder_width(3), chinese) << "traditional Chinese";
  window_->global<GalleryStrings>().set_texts(
      std::vector<SharedString>(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end()));
}

// The password row's tooltips wait 450 ms, hang 6 px under the button, and
// stay away from disabled buttons; the About bubble stands above.
TEST_F(HomePageTest, DelayedTooltipsOfTheSmallButtons) {
  // Reveal (300, 162) and refresh (331, 162), 27 x 30: bubbles from y 198.
  const auto hovered = steady_clock::now();
  ASSERT_TRUE(MovePointer(313, 177));
  ASSERT_TRUE(WaitForColour(true, kBubble, 250, 198, 420, 230, 2));
  EXPECT_GE(steady_clock::now() - hovered, milliseconds(450));
  EXPECT_EQ(Find(kBubble, 250, 190, 420, 240, 2).top, 198);
  ASSERT_TRUE(MovePointer(995, 695));
  ASSERT_TRUE(WaitForColour(false, kBubble, 250, 198, 420, 230, 2));

  window_->set_password_change_pending(true);
  ASSERT_TRUE(MovePointer(344, 177));
  PumpFor(milliseconds(700));
  EXPECT_FALSE(Find(kBubble, 250, 198, 420, 230, 2).found()) << "refresh is disabled";
  ASSERT_TRUE(MovePointer(313, 177));
  EXPECT_TRUE(WaitForColour(true, kBubble, 250, 198, 420, 230, 2)) << "reveal still has one";

  // About at (20, 620), 34 x 34: the bubble ends 6 px above it.
  ASSERT_TRUE(MovePointer(37, 637));
  ASSERT_TRUE(WaitForColour(true, kBubble, 0, 560, 100, 620, 2));
  const Box about = Find(kBubble, 0, 560, 100, 620, 2, 4);
  EXPECT_EQ(about.bottom, 613);
  EXPECT_EQ(about.right, 53);
}

// Copy feedback: the green check on the copy-ID button for its own target
// only; a failure shows the red notice in the page's centre.
TEST_F(HomePageTest, CopyFeedbackGlyphAndFailureNotice) {
  EXPECT_FALSE(Find(kGreen, 240, 160, 274, 194, 30).found());
  window_->set_copy_feedback_target(0);
  window_->set_copy_feedback_result(1);
  EXPECT_TRUE(WaitForColour(true, kGreen, 240, 160, 274, 194)) << "copied ID: green check";
  window_->set_copy_feedback_target(2);
  EXPECT_TRUE(WaitForColour(false, kGreen, 240, 160, 274, 194)) << "the password's copy leaves it grey";
  EXPECT_TRUE(WaitForColour(true, kGreen, 393, 162, 420, 192)) << "and turns the password copy green";

  // Notice: 64 high at y (700 - 64) / 2 - 24 = 294, centred.
  window_->set_copy_feedback_result(2);
  EXPECT_EQ(WaitForPixels({{500, 300, 0xfff1f0, "error notice"}}), "");
  const Box notice = Find(0xfff1f0, 0, 294, kW, 298, 2, 6);
  EXPECT_EQ(notice.top, 295) << "inside its 1 px border";
  EXPECT_NEAR(notice.cx(), kW / 2, 2);
  SaveShot("home_copy_failure");
  window_->set_copy_feedback_result(1);
  EXPECT_TRUE(WaitForColour(false, 0xfff1f0, 0, 294, kW, 298, 2)) << "success removes it";
}

// The top bar: the title at x 236, the renderer pill 20 px from the right
// edge, growing to the left with its text.
TEST_F(HomePageTest, PageTitleAndRendererPill) {
  EXPECT_TRUE(WaitForColour(true, 0x111827, 236, 17, 400, 47));
  const auto pill = [] {
    testing::WaitForSettledScreen(kW, kH);
    return Find(0xdcfce7, 700, 30, kW, 34, 2, 4);
  };
  const Box before = pill();
  ASSERT_TRUE(before.found());
  EXPECT_EQ(before.right, kW - 22) << "inside its 1 px border, 20 px from the edge";
  window_->set_renderer_info_text("Vulkan · H.265 hardware decoding");
  Box after;
  ASSERT_TRUE(PumpUntil([&] { return (after = pill()).left < before.left - 40; }));
  EXPECT_EQ(after.right, kW - 22);
}

// The status bar: sentence and dot by mode and state, the version and the
// two buttons, and what the buttons do.
TEST_F(HomePageTest, StatusBarReportsReachability) {
  const auto lan_text = [](const char* code) { return window_->global<LanStrings>().invoke_connection_error_text(code); };
  struct Case {
    const char* what;
    bool ip, online, cert_error, reconnecting;
    const char* lan_error;
    const char* listen_status;
    bool listening;
    const char* notice;
    std::string text;
    uint32_t dot;
    bool reconnect;
  } cases[] = {
      {"ID online", false, true, false, false, "", "", false, "", "Signal server connected", kGreen, false},
      {"ID offline", false, false, false, false, "", "", false, "", "Signal server disconnected", 0xd65252, true},
      {"ID reconnecting", false, false, false, true, "", "", false, "", "Reconnecting...", 0xd6932b, true},
      {"certificate error while online", false, true, true, false, "", "", false, "",
       "Server certificate invalid or expired. Retrying automatically.", kGreen, false},
      {"LAN busy", true, false, false, false, "Busy", "", false, "", lan_text("Busy"), 0xd6932b, false},
      {"listener error", true, false, false, false, "", "Busy", false, "", "192.168.1.5:52888 · " + lan_text("Busy"),
       0xd6932b, false},
      {"listening with a notice", true, false, false, false, "", "", true, "Applying connection policy…",
       "Applying connection policy…", kGreen, false},
      {"not ready with a notice", true, false, false, false, "", "", false, "ID shutdown was not confirmed.",
       "ID shutdown was not confirmed. · IP connections not ready", 0x64748b, false},
  };
  window_->set_lan_listen_endpoint("192.168.1.5:52888");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_->set_ip_connection_mode(c.ip);
    window_->set_signal_online(c.online);
    window_->set_signal_certificate_invalid(c.cert_error);
    window_->set_signal_recently_lost(c.reconnecting);
    window_->set_lan_connect_error(c.lan_error);
    window_->set_lan_listen_status(c.listen_status);
    window_->set_lan_listening(c.listening);
    window_->set_ip_direct_notice_text(c.notice);
    EXPECT_EQ(window_->get_status_bar_text(), c.text);
    // Dot (20, 683) 6 x 6; the Reconnect button's top border at y 675.
    EXPECT_EQ(WaitForPixels({{23, 686, c.dot, "dot"}, {960, 675, c.reconnect ? 0xcbd5e1u : kWhite, "Reconnect button", 4}}), "");
  }
  window_->set_ip_connection_mode(false);
  window_->set_signal_certificate_invalid(false);
  window_->set_signal_recently_lost(false);
  window_->set_ip_direct_notice_text("");

  // Offline: Reconnect asks for a plain reconnect, or, with the ID
  // rejected, opens the register-device dialog instead.
  std::vector<bool> reconnects;
  window_->on_reconnect_signal([&](bool force) { reconnects.push_back(force); });
  window_->set_signal_online(false);
  window_->set_copy_feedback_result(2);
  ASSERT_EQ(WaitForPixels({{960, 675, 0xcbd5e1, "Reconnect button", 4}}), "");
  ASSERT_TRUE(ClickAt(955, 686));
  ASSERT_TRUE(PumpUntil([&] { return reconnects.size() == 1; }));
  EXPECT_FALSE(reconnects[0]);
  EXPECT_EQ(window_->get_copy_feedback_result(), 0);
  window_->set_identity_rejected(true);
  ASSERT_TRUE(ClickAt(955, 686));
  ASSERT_TRUE(PumpUntil([] { return window_->get_register_device_dialog_visible(); }));
  EXPECT_EQ(reconnects.size(), 1u);
  window_->set_identity_rejected(false);

  // Online with an update: the blue New version button opens About.
  window_->set_signal_online(true);
  window_->set_update_prompt_requested(true);
  Box button;
  ASSERT_TRUE(PumpUntil([&] { return (button = Find(0xdbeafe, 700, 674, kW, 698, 2, 6)).found(); }));
  ASSERT_TRUE(ClickAt(button.cx(), 686));
  ASSERT_TRUE(PumpUntil([] { return window_->get_about_panel_open(); }));
  window_->set_update_prompt_requested(false);
  SaveShot("home_status_bar");
}

// The main menu and the controllers panel over the page, and the layer
// that closes them on an outside click: the panel first, then the menu.
TEST_F(HomePageTest, PopoversAndTheirDismissLayer) {
  window_->set_settings_open(false);
  window_->set_main_menu_open(true);
  // Card 116 high at y 50, its right edge 20 from the window's: Settings row
  // y 56..86, About y 93..123, Feedback & suggestions y 130..160.
  EXPECT_EQ(WaitForPixels({{960, 52, kWhite, "menu card"}}), "");
  ASSERT_TRUE(MovePointer(960, 71));
  EXPECT_EQ(WaitForPixels({{960, 60, 0xe2e8f0, "hovered entry"}}), "");
  ASSERT_TRUE(ClickAt(960, 89));
  PumpFor(milliseconds(100));
  EXPECT_TRUE(window_->get_main_menu_open()) << "a click on the padding changes nothing";
  ASSERT_TRUE(ClickAt(960, 71));
  ASSERT_TRUE(PumpUntil([] { return window_->get_settings_open(); }));
  EXPECT_FALSE(window_->get_main_menu_open());
  EXPECT_EQ(WaitForPixels({{960, 52, kPage, "menu gone"}}), "");

  window_->set_controllers({{"987654321", "Studio Mac"}});
  window_->set_main_menu_open(true);
  window_->set_controller_panel_open(true);
  // The panel stands at x 236 in a 1000-wide window, from y 53.
  EXPECT_EQ(WaitForPixels({{300, 60, kWhite, "controllers panel"}, {960, 52, kWhite, "menu card"}}), "");
  SaveShot("home_popovers");
  ASSERT_TRUE(ClickAt(600, 600));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_controller_panel_open(); }));
  EXPECT_TRUE(window_->get_main_menu_open()) << "the first outside click closes only the panel";
  EXPECT_TRUE(PumpUntil([] { return window_->get_server_status_focused(); }));
  ASSERT_TRUE(ClickAt(600, 600));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_main_menu_open(); }));
  EXPECT_TRUE(PumpUntil([] { return window_->get_page_focused(); }));
  window_->set_controllers(std::vector<ControllerEntry>{});
}

// The details card of the hovered recent connection: at (12, 16) on the
// main window, a chip by presence, the group in blue, a long name pushing
// the lines below it down; hidden while a password prompt shows.
TEST_F(HomePageTest, DeviceDetailsCardOfTheHoveredCard) {
  RecentConnection device = Entry("123456789", "Studio", true);
  device.device_name = "mac-studio-01";
  device.group_name = "Design";
  RecentConnection history = Entry("555", "Visitor", true);
  history.ip_record = true;
  history.endpoint = "10.0.0.9:52888";
  window_->set_recent_connections({device, history});
  window_->set_hover_card_index(0);
  window_->set_hover_card_open(true);
  // The card's top-left corner at (12, 16): its border, then white.
  EXPECT_EQ(WaitForPixels({{30, 17, kWhite, "card"}}), "");
  EXPECT_TRUE(WaitForColour(true, 0xe9f6ef, 12, 26, 240, 44, 2)) << "online chip";
  EXPECT_TRUE(WaitForColour(true, 0x2563eb, 12, 60, 240, 140, 40)) << "the group in blue";
  SaveShot("home_details_card");
  const auto divider_y = [] {
    testing::WaitForSettledScreen(kW, kH);
    return Find(0xe5e9f0, 30, 40, 180, 200, 2, 40).top;
  };
  const int short_name = divider_y();
  ASSERT_GT(short_name, 40);
  device.display_name = "The long name of the studio machine that never fits on one line";
  window_->set_recent_connections({device, history});
  EXPECT_TRUE(PumpUntil([&] { return divider_y() > short_name + 10; })) << "the wrapped name pushes the separator down";

  window_->set_hover_card_index(1);
  EXPECT_TRUE(WaitForColour(false, 0xe9f6ef, 12, 26, 320, 44, 2)) << "history entry: no chip";
  EXPECT_FALSE(Find(0xe8ecf2, 12, 26, 320, 44, 2, 6).found()) << "nor an offline one";
  window_->set_password_prompt_visible(true);
  EXPECT_EQ(WaitForPixels({{30, 17, kPage, "hidden under a password prompt"}}), "");
  window_->set_password_prompt_visible(false);
  window_->set_hover_card_open(false);
}

// The group filter's chevron (935, 164, 16 x 26) points down while the
// list is closed and up while it is open: the V's open end, its widest
// row of ink, moves from the glyph's top to its bottom, turning in place.
TEST_F(HomePageTest, ChevronTurnsWithTheOpenFlag) {
  struct Ink {
    int top = -1, bottom = -1, top_width = 0, bottom_width = 0;
  };
  const auto ink = [] {
    const Image shot = testing::WaitForSettledScreen(kW, kH);
    Ink out;
    for (int y = 164; y < 190; ++y) {
      int left = 1 << 20, right = -1;
      for (int x = 935; x < 951; ++x) {
        if (!testing::Near(testing::PixelAt(shot, x, y), kWhite, 24)) left = std::min(left, x), right = std::max(right, x);
      }
      if (right < 0) continue;
      if (out.top < 0) out.top = y, out.top_width = right - left + 1;
      out.bottom = y, out.bottom_width = right - left + 1;
    }
    return out;
  };
  window_->set_group_filter_open(false);
  const Ink closed = ink();
  ASSERT_GE(closed.top, 0);
  EXPECT_GT(closed.top_width, closed.bottom_width) << "pointing down";
  window_->set_group_filter_open(true);
  Ink open;
  ASSERT_TRUE(PumpUntil([&] {
    open = ink();
    return open.bottom_width > open.top_width;
  })) << "pointing up";
  EXPECT_NEAR(open.top + open.bottom, closed.top + closed.bottom, 2) << "turned about its centre";
  window_->set_group_filter_open(false);
}

// While peers control this device the status pill takes the title's place;
// its tooltip waits 450 ms under it and never shows while the panel is open.
TEST_F(HomePageTest, ControlledStatusPillAndItsTooltip) {
  window_->set_controllers({{"987654321", "Studio Mac"}, {"123123123", "Laptop"}});
  // Pill at (236, 17), 30 high, white with an outline: the bubble from y 53.
  EXPECT_EQ(WaitForPixels({{240, 32, kWhite, "pill"}}), "");
  const auto hovered = steady_clock::now();
  ASSERT_TRUE(MovePointer(250, 32));
  ASSERT_TRUE(WaitForColour(true, kBubble, 200, 53, 700, 90, 2));
  EXPECT_GE(steady_clock::now() - hovered, milliseconds(450));
  EXPECT_EQ(Find(kBubble, 200, 40, 700, 90, 2, 4).top, 53);

  ASSERT_TRUE(testing::RunXdotool({"click", "1"}));
  ASSERT_TRUE(PumpUntil([] { return window_->get_controller_panel_open(); }));
  EXPECT_TRUE(WaitForColour(false, kBubble, 200, 53, 236, 90, 2)) << "no tooltip while the panel is open";
  const auto closed = steady_clock::now();
  window_->set_controller_panel_open(false);
  // The toolkit re-reads hover on the next pointer motion only.
  ASSERT_TRUE(MovePointer(251, 32));
  ASSERT_TRUE(WaitForColour(true, kBubble, 200, 53, 700, 90, 2)) << "the pointer still rests on the pill";
  EXPECT_GE(steady_clock::now() - closed, milliseconds(450));
}

// On the hub window the title, the renderer pill, the popovers and the copy
// notice never show, and the cards' menu buttons are disabled.
TEST_F(HomePageTest, HubWindowShowsNoneOfTheMainWindowsExtras) {
  window_->set_recent_connections({Entry("111", "Box", true)});
  EXPECT_TRUE(WaitForColour(true, 0x111827, 236, 17, 400, 47));
  window_->set_larvion_mode(true);
  window_->set_copy_feedback_result(2);
  window_->set_main_menu_open(true);
  EXPECT_TRUE(WaitForColour(false, 0x111827, 236, 17, 400, 47)) << "no title";
  EXPECT_EQ(WaitForPixels({{975, 32, kPage, "no renderer pill"}, {960, 52, kPage, "no menu"}, {500, 300, kWhite, "no notice"}}),
            "");
  ASSERT_TRUE(ClickAt(938, kCardY + 22));
  ASSERT_TRUE(testing::PressKey("Return"));
  PumpFor(milliseconds(150));
  EXPECT_FALSE(window_->get_rename_dialog_open()) << "the menu button is disabled";
  window_->set_larvion_mode(false);
  window_->set_main_menu_open(false);
  EXPECT_EQ(WaitForPixels({{975, 32, 0xdcfce7, "the pill is back"}}), "");
}

}  // namespace
}  // namespace brennvale::ui
