// The main window's home regions (sidebar, quick connect, local desktop and
// recent devices cards, password prompt state) under Xvfb, placed as the
// root places them in a 900 x 580 window, driven with real clicks and keys.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui/main_home_cards_window.h"
#include "gui/ui_runtime/testing/device_id_format.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::ClickAt;
using testing::FindColour;
using testing::PressKey;
using testing::PumpFor;
using testing::PumpUntil;
using testing::TypeText;
using testing::WaitForPixels;

constexpr int kW = 900, kH = 580;
constexpr uint32_t kPage = 0xf5f6f8, kWhite = 0xffffff, kGreen = 0x22c55e;
// Quick connect card at (236, 62): ID box (360, 77), password box (584, 77),
// the button (766, 77) 98 x 38.
constexpr int kIdX = 420, kFieldY = 96, kPasswordX = 640, kButtonX = 815;
// Recent devices card at (236, 146), 316 x 390: the switch at (446, 162).
constexpr int kSwitchX = 446, kSwitchY = 162;
// Local desktop card at (568, 146): copy ID at (826, 222) 34 x 34, password
// buttons at (752 + 27 i, 296) 27 x 30, the strip at (588, 490) 272 x 30.
constexpr int kCopyIdX = 843, kCopyIdY = 239, kPasswordButtonY = 311;
// A strip pixel right of its text.
constexpr int kStripX = 850, kStripY = 495;
constexpr int PasswordButtonX(int i) { return 765 + 27 * i; }

std::string GalleryText(size_t i) { return std::string(testing::kEnglishGalleryTexts[i]); }

RecentConnection Entry(const char* id, const char* name) {
  RecentConnection e;
  e.device_id = id;
  e.display_name = name;
  e.platform = "linux";
  return e;
}

bool ColourIn(uint32_t rgb, int x0, int y0, int x1, int y1, int tolerance = 30) {
  return FindColour(testing::GrabScreen(kW, kH), x0, y0, x1, y1, rgb, tolerance, 1).found();
}
bool WaitForColourIn(bool shown, uint32_t rgb, int x0, int y0, int x1, int y1, int tolerance = 30) {
  return PumpUntil([&] { return ColourIn(rgb, x0, y0, x1, y1, tolerance) == shown; }, milliseconds(3000));
}

using testing::Grouped;

// Clicks the field at x in the connect row, types, and waits until the
// window's copy of the field (`get`) reads `shown`.
template <typename Get>
::testing::AssertionResult TypeInField(int x, const std::string& typed, Get get, const std::string& shown) {
  if (!ClickAt(x, kFieldY) || !TypeText(typed)) return ::testing::AssertionFailure() << "no input";
  if (!PumpUntil([&] { return std::string(get()) == shown; })) {
    return ::testing::AssertionFailure() << "reads \"" << std::string(get()) << "\"";
  }
  return ::testing::AssertionSuccess();
}

class MainHomeCardsTest : public testing::SharedWindowTest<MainHomeCardsWindow> {
 protected:
  static void SetUpTestSuite() {
    Show({5, 570, kPage, "page"}, [](MainHomeCardsWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
      w.global<GalleryStrings>().set_language(1);
    });
  }
  void SetUp() override {
    SharedWindowTest::SetUp();
    window_->global<GalleryStrings>().set_language(1);
    window_->set_recent_connections(std::vector<RecentConnection>{});
    window_->set_device_group_names(std::vector<SharedString>{});
    window_->set_history_view(false);
    window_->set_device_group_filter_index(0);
    window_->set_copy_feedback_state(0);
    window_->set_copy_feedback_target(0);
    window_->set_ip_connection_mode(false);
    window_->set_id_connecting(false);
    window_->set_lan_dial_pending(false);
    window_->set_connect_error_text("");
    window_->set_remote_id_input_text("");
    window_->set_remote_password_input_text("");
    window_->set_local_device_id_text("123 456 789");
    window_->set_local_password("k7Qm2x");
    window_->set_password_change_pending(false);
    window_->on_format_device_id([](const SharedString& text) { return SharedString(Grouped(text)); });
    window_->invoke_focus_page();
  }
  void TearDown() override {
    testing::RunXdotool({"mouseup", "1"});
    testing::MovePointer(kW - 5, kH - 5);
    PumpFor(milliseconds(30));
    // Handlers of a finished case must not outlive what they captured.
    window_->on_copy_local_id([] { return false; });
    window_->on_copy_text_without_sync([](const SharedString&) { return false; });
    window_->on_connect_to_device([](const SharedString&) {});
    window_->on_connect_to_device_with_password([](const SharedString&, const SharedString&) {});
    window_->on_history_view_changed([] {});
    window_->on_device_group_filter_changed([](int) {});
    window_->on_auto_virtual_display_toggled([](bool) {});
    window_->on_group_filter_key_pressed([](const SharedString&) { return false; });
    window_->on_open_group_filter_popup([] {});
    window_->on_show_copy_feedback([](int, bool) {});
  }
  static void SaveShot(const std::string& name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      testing::WritePng(testing::WaitForSettledScreen(kW, kH), std::string(dir) + "/" + name + ".png");
    }
  }
};

// At the window's default size, in English and with the desktop's own
// (here wide) font, these labels are shown whole, smaller where need be.
TEST_F(MainHomeCardsTest, LabelsAtTheDefaultSizeAreShownWhole) {
  const Image shot = testing::WaitForSettledScreen(kW, kH);
  // The sidebar's first entry, "Recent Connections", on its selected face.
  EXPECT_EQ(testing::TextEndProblem(shot, 14, 72, 202, 102, 0xdce2ec), "") << "the sidebar's entry";
  // The ID field's placeholder "Enter a 9-digit device ID".
  EXPECT_EQ(testing::TextEndProblem(shot, 364, 82, 526, 110, kWhite), "") << "the ID field's placeholder";
  // "Virtual display when headless" above its switch.
  EXPECT_EQ(testing::TextEndProblem(shot, 588, 372, 796, 392, kWhite), "") << "the virtual display row's title";

  // Six of the widest characters a password may hold, shown in clear.
  window_->set_local_password("mWmWmW");
  window_->set_local_password_visible(true);
  const Image password = testing::WaitForSettledScreen(kW, kH);
  EXPECT_EQ(testing::TextEndProblem(password, 656, 292, 742, 330, kWhite), "") << "the password";
  EXPECT_EQ(window_->get_password_text(), "mWmWmW");
  window_->set_local_password_visible(false);
}

// The copy buttons copy through the application and ask for the feedback
// of their result, which the root keeps; the card marks the glyph and the
// strip that the feedback it is given names, and a failure not at all.
TEST_F(MainHomeCardsTest, CopyButtonsAskForTheirFeedbackAndShowTheMarkTheyAreGiven) {
  std::vector<bool> results = {true};
  int id_copies = 0;
  std::vector<std::string> copied_texts;
  std::vector<std::pair<int, bool>> asked;
  window_->on_copy_local_id([&] { return results[id_copies++ % results.size()]; });
  window_->on_copy_text_without_sync([&](const SharedString& text) {
    copied_texts.push_back(text);
    return true;
  });
  window_->on_show_copy_feedback([&](int target, bool copied) { asked.emplace_back(target, copied); });
  EXPECT_EQ(WaitForPixels({{kStripX, kStripY, 0xf8fafc, "tagline strip"}}), "");
  EXPECT_EQ(window_->get_strip_text(), "Auto LAN P2P · Cloud Relay · H.264/AV1");
  EXPECT_FALSE(ColourIn(kGreen, 826, 222, 860, 256));
  SaveShot("main_home_cards");

  ASSERT_TRUE(ClickAt(kCopyIdX, kCopyIdY));
  ASSERT_TRUE(PumpUntil([&] { return asked.size() == 1; }));
  EXPECT_EQ(id_copies, 1);
  EXPECT_EQ(asked[0], std::make_pair(0, true));
  EXPECT_EQ(window_->get_copy_feedback_state(), 0) << "the card leaves the feedback to its host";
  window_->set_copy_feedback_target(0);
  window_->set_copy_feedback_state(1);
  EXPECT_EQ(WaitForPixels({{kStripX, kStripY, 0xdcfce7, "green strip"}}), "");
  EXPECT_EQ(window_->get_strip_text(), "Copied to clipboard");
  EXPECT_TRUE(WaitForColourIn(true, kGreen, 826, 222, 860, 256)) << "check mark on the ID button";
  EXPECT_FALSE(ColourIn(kGreen, PasswordButtonX(3) - 13, 296, PasswordButtonX(3) + 14, 326)) << "password glyph grey";

  ASSERT_TRUE(ClickAt(PasswordButtonX(3), kPasswordButtonY));
  ASSERT_TRUE(PumpUntil([&] { return asked.size() == 2; }));
  ASSERT_EQ(copied_texts.size(), 1u);
  EXPECT_EQ(copied_texts[0], "k7Qm2x");
  EXPECT_EQ(asked[1], std::make_pair(2, true));
  window_->set_copy_feedback_target(2);
  EXPECT_TRUE(WaitForColourIn(false, kGreen, 826, 222, 860, 256)) << "the ID glyph turns back at once";
  EXPECT_TRUE(WaitForColourIn(true, kGreen, PasswordButtonX(3) - 13, 296, PasswordButtonX(3) + 14, 326));

  results = {false};
  id_copies = 0;
  ASSERT_TRUE(ClickAt(kCopyIdX, kCopyIdY));
  ASSERT_TRUE(PumpUntil([&] { return asked.size() == 3; }));
  EXPECT_EQ(asked[2], std::make_pair(0, false));
  window_->set_copy_feedback_target(0);
  window_->set_copy_feedback_state(2);
  EXPECT_EQ(WaitForPixels({{kStripX, kStripY, 0xf8fafc, "a failure is not shown by the strip"}}), "");
  EXPECT_FALSE(ColourIn(kGreen, 826, 222, 860, 256)) << "nor by the glyph";

  // Without an ID the button is dimmed and inert; the ID reads as dashes.
  window_->set_local_device_id_text("");
  EXPECT_EQ(window_->get_id_text(), "--- --- ---");
  EXPECT_FLOAT_EQ(window_->get_id_font_size(), 18);
  ASSERT_TRUE(ClickAt(kCopyIdX, kCopyIdY));
  PumpFor(milliseconds(100));
  EXPECT_EQ(id_copies, 1);
  EXPECT_EQ(asked.size(), 3u);
  window_->global<GalleryStrings>().set_language(0);
  EXPECT_EQ(window_->get_id_text(), "连接云端中…");
  window_->global<GalleryStrings>().set_language(1);
}

// The ID shrinks to fit 230 px; the password is masked, "—" when empty, and
// three of its buttons rest while a change is pending.
TEST_F(MainHomeCardsTest, LocalDesktopIdAndPasswordRow) {
  EXPECT_FLOAT_EQ(window_->get_id_font_size(), 30) << "a nine-digit ID fits at 30 px";
  window_->set_local_device_id_text("123 456 789 123 456 789");
  EXPECT_LT(window_->get_id_font_size(), 20) << "twice as long: about half the size";
  EXPECT_GT(window_->get_id_font_size(), 10);
  window_->set_local_device_id_text("123 456 789");

  EXPECT_EQ(window_->get_password_text(), "••••••");
  window_->set_local_password_visible(true);
  EXPECT_EQ(window_->get_password_text(), "k7Qm2x");
  window_->set_local_password_visible(false);
  window_->set_local_password("");
  EXPECT_EQ(window_->get_password_text(), "—");
  window_->set_local_password("k7Qm2x");

  int toggles = 0, refreshes = 0;
  window_->on_toggle_local_password_visible([&] { ++toggles; });
  window_->on_generate_random_password([&] { ++refreshes; });
  window_->set_change_password_dialog_open(false);
  window_->set_password_change_pending(true);
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(ClickAt(PasswordButtonX(i), kPasswordButtonY));
  ASSERT_TRUE(ClickAt(PasswordButtonX(0), kPasswordButtonY));
  ASSERT_TRUE(PumpUntil([&] { return toggles == 1; })) << "show/hide stays usable";
  EXPECT_EQ(refreshes, 0);
  EXPECT_FALSE(window_->get_change_password_dialog_open());
  window_->set_password_change_pending(false);
  ASSERT_TRUE(ClickAt(PasswordButtonX(1), kPasswordButtonY));
  ASSERT_TRUE(ClickAt(PasswordButtonX(2), kPasswordButtonY));
  ASSERT_TRUE(PumpUntil([&] { return refreshes == 1 && window_->get_change_password_dialog_open(); }));
  window_->set_change_password_dialog_open(false);
  window_->on_toggle_local_password_visible([] {});
  window_->on_generate_random_password([] {});
}

// The bubbles of the ID and password rows hang over the card's dividers:
// no divider line runs across them.
TEST_F(MainHomeCardsTest, ButtonTooltipsAreDrawnOverTheDividers) {
  constexpr uint32_t kBubble = 0x24324a;
  struct Case {
    const char* what;
    int x, y;
    // The divider's screen row, inside the bubble.
    int line_y;
  } cases[] = {
      {"copy ID (bubble from y 262)", kCopyIdX, kCopyIdY, 270},
      {"reveal password (bubble from y 332)", PasswordButtonX(0), kPasswordButtonY, 350},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testing::MovePointer(c.x, c.y));
    ASSERT_TRUE(WaitForColourIn(true, kBubble, 568, c.line_y - 4, kW, c.line_y + 4, 2));
    const Image shot = testing::GrabScreen(kW, kH);
    const testing::Box bubble = FindColour(shot, 568, c.line_y - 4, kW, c.line_y + 4, kBubble, 2);
    ASSERT_TRUE(bubble.found());
    // The text keeps 10 px from the bubble's sides, so these stay plain.
    EXPECT_EQ(testing::MismatchedProbes(shot, {{bubble.left + 3, c.line_y, kBubble, "left of the text"},
                                               {bubble.right - 3, c.line_y, kBubble, "right of the text"}}),
              "");
    ASSERT_TRUE(testing::MovePointer(kW - 5, kH - 5));
    ASSERT_TRUE(WaitForColourIn(false, kBubble, 568, c.line_y - 4, kW, c.line_y + 4, 2));
  }
}

// The virtual display switch reports its own new state and keeps it; it is
// grey and inert while unsupported.
TEST_F(MainHomeCardsTest, VirtualDisplaySwitch) {
  std::vector<bool> toggled;
  window_->on_auto_virtual_display_toggled([&](bool on) { toggled.push_back(on); });
  // Switch at (816, 382) 44 x 24: track at its left end, the knob at x 2 or 22.
  EXPECT_EQ(WaitForPixels({{855, 394, 0xcbd5e1, "off track"}, {829, 394, kWhite, "knob left"}}), "");
  ASSERT_TRUE(ClickAt(838, 394));
  ASSERT_TRUE(PumpUntil([&] { return toggled.size() == 1; }));
  EXPECT_TRUE(toggled[0]);
  EXPECT_TRUE(window_->get_virtual_display_switch_checked());
  EXPECT_EQ(WaitForPixels({{820, 394, kGreen, "on track"}, {849, 394, kWhite, "knob right"}}), "");
  ASSERT_TRUE(ClickAt(838, 394));
  ASSERT_TRUE(PumpUntil([&] { return toggled.size() == 2; }));
  EXPECT_FALSE(toggled[1]);
  window_->set_auto_virtual_display_supported(false);
  EXPECT_EQ(WaitForPixels({{855, 394, 0xe2e8f0, "unsupported track"}}), "");
  ASSERT_TRUE(ClickAt(838, 394));
  PumpFor(milliseconds(100));
  EXPECT_EQ(toggled.size(), 2u);
  window_->set_auto_virtual_display_supported(true);
}

// Typing in ID mode: each edit is grouped by the application and the cursor
// stays at the end; the edit clears the error. IP mode keeps what was typed.
TEST_F(MainHomeCardsTest, TypingDeviceIdFormatsAndKeepsCursorAtEnd) {
  int formats = 0;
  window_->on_format_device_id([&](const SharedString& text) {
    ++formats;
    return SharedString(Grouped(text));
  });
  window_->set_connect_error_text("Enter a 9-digit device ID");
  EXPECT_EQ(WaitForPixels({{575, 96, 0xdc2626, "red ID box (right edge)"}}), "");
  const auto id_text = [] { return window_->get_remote_id_input_text(); };
  ASSERT_TRUE(TypeInField(kIdX, "1234", id_text, "123 4"));
  EXPECT_EQ(window_->get_connect_error_text(), "") << "the edit cleared the error";
  // A cursor left before the inserted blank would put the next digit there.
  ASSERT_TRUE(TypeText("5"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_remote_id_input_text() == "123 45"; }))
      << window_->get_remote_id_input_text();
  ASSERT_TRUE(TypeText("67890"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_remote_id_input_text() == "123 456 789"; }))
      << "the tenth digit is dropped: " << std::string(window_->get_remote_id_input_text());
  EXPECT_GE(formats, 10);
  EXPECT_EQ(WaitForPixels({{575, 96, 0x2563eb, "focused ID box (right edge)"}}), "");

  window_->set_remote_id_input_text("");
  window_->set_ip_connection_mode(true);
  formats = 0;
  ASSERT_TRUE(TypeInField(kIdX, "10.0.0.5:1234", id_text, "10.0.0.5:1234"));
  EXPECT_EQ(formats, 0);
}

// Return in either field connects: without a password by ID alone, with
// one through the password call; the button does the same.
TEST_F(MainHomeCardsTest, ReturnConnectsWithAndWithoutPassword) {
  std::vector<std::string> plain, with_password;
  window_->on_connect_to_device([&](const SharedString& id) { plain.push_back(id); });
  window_->on_connect_to_device_with_password([&](const SharedString& id, const SharedString& password) {
    with_password.push_back(std::string(id) + "/" + std::string(password));
  });
  const auto id_text = [] { return window_->get_remote_id_input_text(); };
  ASSERT_TRUE(TypeInField(kIdX, "987654321", id_text, "987 654 321"));
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return plain.size() == 1; }));
  EXPECT_EQ(plain[0], "987 654 321");
  EXPECT_TRUE(with_password.empty());

  ASSERT_TRUE(TypeInField(kPasswordX, "s3cr3t", [] { return window_->get_remote_password_input_text(); }, "s3cr3t"));
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return with_password.size() == 1; }));
  EXPECT_EQ(with_password[0], "987 654 321/s3cr3t");
  ASSERT_TRUE(ClickAt(kIdX, kFieldY));
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return with_password.size() == 2; })) << "Return in the ID field uses the password too";
  ASSERT_TRUE(ClickAt(kButtonX, kFieldY));
  ASSERT_TRUE(PumpUntil([&] { return with_password.size() == 3; }));
  EXPECT_EQ(plain.size(), 1u);
}

// While a connection is being set up the fields and the button rest, the
// label reads as connecting, and neither Return nor a click connects.
TEST_F(MainHomeCardsTest, ConnectButtonBusyState) {
  int connects = 0;
  window_->on_connect_to_device([&](const SharedString&) { ++connects; });
  EXPECT_EQ(window_->get_connect_button_text(), "Connect");
  EXPECT_EQ(WaitForPixels({{770, 80, 0x2563eb, "button at rest"}}), "");
  window_->set_remote_id_input_text("111 222 333");
  ASSERT_TRUE(ClickAt(kIdX, kFieldY));
  struct Busy {
    const char* what;
    bool id, lan;
  } rows[] = {{"ID connecting", true, false}, {"LAN dial pending", false, true}};
  for (const Busy& row : rows) {
    SCOPED_TRACE(row.what);
    window_->set_id_connecting(row.id);
    window_->set_lan_dial_pending(row.lan);
    EXPECT_EQ(window_->get_connect_button_text(), GalleryText(56));
    EXPECT_FALSE(window_->get_connect_fields_enabled());
    EXPECT_EQ(WaitForPixels({{770, 80, testing::Over(0x2563eb73, kWhite), "button at 0.45"}}), "");
    ASSERT_TRUE(PressKey("Return"));
    ASSERT_TRUE(ClickAt(kButtonX, kFieldY));
    PumpFor(milliseconds(100));
    EXPECT_EQ(connects, 0);
  }
  window_->global<GalleryStrings>().set_language(0);
  EXPECT_EQ(window_->get_connect_button_text(), "连接中…");
  window_->set_lan_dial_pending(false);
  EXPECT_EQ(window_->get_connect_button_text(), "连接桌面");
  window_->global<GalleryStrings>().set_language(1);
  EXPECT_TRUE(window_->get_connect_fields_enabled());
  ASSERT_TRUE(ClickAt(kButtonX, kFieldY));
  ASSERT_TRUE(PumpUntil([&] { return connects == 1; }));
}

// The list-mode switch: the knob moves, the title changes, the change is
// reported once; the group filter shows only with more than two names in
// the device list of ID mode.
TEST_F(MainHomeCardsTest, ListModeSwitchAndGroupFilter) {
  int changes = 0;
  window_->on_history_view_changed([&] { ++changes; });
  EXPECT_EQ(window_->get_recent_title_text(), "Recent Connections");
  // Probes beside the labels: x 6 (Out's side) and x 84 (In's side).
  EXPECT_EQ(WaitForPixels({{kSwitchX + 6, kSwitchY + 13, kWhite, "knob on Out"},
                           {kSwitchX + 84, kSwitchY + 13, 0xeef2f7, "track under In"}}),
            "");
  ASSERT_TRUE(ClickAt(kSwitchX + 67, kSwitchY + 13));
  ASSERT_TRUE(PumpUntil([&] { return changes == 1; }));
  EXPECT_TRUE(window_->get_history_view());
  EXPECT_FLOAT_EQ(window_->get_list_mode_knob_x(), 45);
  EXPECT_EQ(window_->get_recent_title_text(), GalleryText(242));
  EXPECT_EQ(WaitForPixels({{kSwitchX + 84, kSwitchY + 13, kWhite, "knob on In"},
                           {kSwitchX + 6, kSwitchY + 13, 0xeef2f7, "track under Out"}}),
            "");
  ASSERT_TRUE(ClickAt(kSwitchX + 67, kSwitchY + 13));
  PumpFor(milliseconds(100));
  EXPECT_EQ(changes, 1) << "the selected side does not report again";
  window_->global<GalleryStrings>().set_language(3);
  EXPECT_EQ(window_->get_recent_title_text(), "历史被控记录");
  window_->global<GalleryStrings>().set_language(1);
  ASSERT_TRUE(ClickAt(kSwitchX + 22, kSwitchY + 13));
  ASSERT_TRUE(PumpUntil([&] { return changes == 2 && !window_->get_history_view(); }));

  // Filter: (254, 194), 280 x 26; without it the empty box starts at y 204.
  struct Case {
    const char* what;
    int names;
    bool history, ip, visible;
  } cases[] = {
      {"two names", 2, false, false, false},
      {"three names", 3, false, false, true},
      {"three names, incoming", 3, true, false, false},
      {"three names, IP mode", 3, false, true, false},
  };
  const std::vector<SharedString> names = {"All devices", "Ungrouped", "Studio"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_->set_device_group_names(std::vector<SharedString>(names.begin(), names.begin() + c.names));
    window_->set_history_view(c.history);
    window_->set_ip_connection_mode(c.ip);
    EXPECT_EQ(window_->get_group_filter_visible(), c.visible);
    EXPECT_FLOAT_EQ(window_->get_recent_list_height(), c.visible ? 390 - 80 - 12 : 390 - 52 - 12);
    EXPECT_EQ(WaitForPixels({{300, 199, c.visible ? 0xf8fafcu : kWhite, "filter frame"}}), "");
  }
  window_->set_history_view(false);
  window_->set_ip_connection_mode(false);
  window_->set_device_group_filter_index(2);
  EXPECT_EQ(window_->get_group_filter_text(), "Studio");
  window_->set_device_group_filter_index(7);
  EXPECT_EQ(window_->get_group_filter_text(), "") << "out of range";

  // A click opens the popup through the root; keys go to its handler.
  int opens = 0;
  std::vector<std::string> keys;
  window_->on_open_group_filter_popup([&] { ++opens; });
  window_->on_group_filter_key_pressed([&](const SharedString& text) {
    keys.push_back(text);
    return true;
  });
  ASSERT_TRUE(ClickAt(400, 207));
  ASSERT_TRUE(PumpUntil([&] { return opens == 1; }));
  EXPECT_EQ(WaitForPixels({{255, 207, 0x2563eb, "focused filter border"}}), "");
  ASSERT_TRUE(PressKey("Down"));
  ASSERT_TRUE(PumpUntil([&] { return keys.size() == 1; }));
  EXPECT_EQ(keys[0], "\xEF\x9C\x81") << "the Down arrow's key text";
  window_->set_group_filter_popup_open(true);
  EXPECT_EQ(WaitForPixels({{480, 207, 0xcbd5e1, "open filter"}}), "");
  window_->set_group_filter_popup_open(false);
}

// Rows or the empty state in the recent card; a card's click connects and
// clears the copy feedback.
TEST_F(MainHomeCardsTest, RecentCardListsRowsOrEmptyState) {
  // The empty state's box from (254, 204) inside the card.
  EXPECT_EQ(WaitForPixels({{260, 250, 0xf8fafc, "empty state box"}}), "");
  std::vector<std::string> connects;
  window_->on_connect_recent_device([&](const SharedString& id) { connects.push_back(id); });
  window_->set_recent_connections({Entry("111222333", "Office PC")});
  EXPECT_EQ(WaitForPixels({{260, 250, kWhite, "a card instead"}}), "");
  window_->set_copy_feedback_state(2);
  ASSERT_TRUE(ClickAt(500, 300));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 1; }));
  EXPECT_EQ(connects[0], "111222333");
  EXPECT_EQ(window_->get_copy_feedback_state(), 0);
  window_->on_connect_recent_device([](const SharedString&) {});
}

// The sidebar: the all-devices entry returns to the device list and to all
// groups, reporting only what changed; settings and About open their pages
// and clear the copy feedback; the badge comes with the first row.
TEST_F(MainHomeCardsTest, SidebarSwitching) {
  int history_changes = 0;
  std::vector<int> filters;
  window_->on_history_view_changed([&] { ++history_changes; });
  window_->on_device_group_filter_changed([&](int index) { filters.push_back(index); });
  EXPECT_EQ(WaitForPixels({{20, 70, 0xdce2ec, "all devices selected"}, {110, 30, 0xeceff4, "panel"}}), "");
  ASSERT_TRUE(ClickAt(100, 87));
  PumpFor(milliseconds(100));
  EXPECT_EQ(history_changes, 0);
  EXPECT_TRUE(filters.empty());

  window_->set_history_view(true);
  window_->set_device_group_filter_index(3);
  ASSERT_TRUE(testing::MovePointer(kW - 5, kH - 5));
  EXPECT_EQ(WaitForPixels({{20, 70, 0xeceff4, "not selected"}}), "");
  ASSERT_TRUE(ClickAt(100, 87));
  ASSERT_TRUE(PumpUntil([&] { return history_changes == 1 && filters.size() == 1; }));
  EXPECT_FALSE(window_->get_history_view());
  EXPECT_EQ(filters[0], 0);
  EXPECT_EQ(window_->get_device_group_filter_index(), 0);
  window_->set_history_view(true);
  ASSERT_TRUE(ClickAt(100, 87));
  ASSERT_TRUE(PumpUntil([&] { return history_changes == 2; }));
  PumpFor(milliseconds(50));
  EXPECT_EQ(filters.size(), 1u) << "the filter was already 0";

  window_->set_settings_open(false);
  window_->set_copy_feedback_state(1);
  ASSERT_TRUE(ClickAt(60, 523));
  ASSERT_TRUE(PumpUntil([] { return window_->get_settings_open(); }));
  EXPECT_EQ(window_->get_copy_feedback_state(), 0);
  window_->set_about_panel_open(false);
  window_->set_copy_feedback_state(2);
  ASSERT_TRUE(ClickAt(189, 523));
  ASSERT_TRUE(PumpUntil([] { return window_->get_about_panel_open(); }));
  EXPECT_EQ(window_->get_copy_feedback_state(), 0);
  EXPECT_FALSE(window_->get_about_focus_visible()) << "a click shows no focus";

  // Badge: white pill right of the label; the hint gives way to rows.
  const uint32_t badge = testing::Over(0xffffffc8, 0xdce2ec);
  EXPECT_FALSE(ColourIn(badge, 120, 70, 204, 104, 1));
  EXPECT_TRUE(ColourIn(0x94a3b8, 8, 116, 208, 240, 3)) << "empty hint";
  window_->set_recent_connections({Entry("1", "One"), Entry("2", "Two")});
  EXPECT_TRUE(WaitForColourIn(true, badge, 120, 70, 204, 104, 1));
  EXPECT_TRUE(WaitForColourIn(false, 0x94a3b8, 8, 116, 208, 240, 3));
  std::vector<std::string> connects;
  window_->on_connect_recent_device([&](const SharedString& id) { connects.push_back(id); });
  // Rows from (12, 120), 48 high, 52 apart.
  ASSERT_TRUE(ClickAt(100, 120 + 52 + 24));
  ASSERT_TRUE(PumpUntil([&] { return connects.size() == 1; }));
  EXPECT_EQ(connects[0], "2");
  window_->on_connect_recent_device([](const SharedString&) {});

  // Tab from the key handler reaches About first: the 2 px focus border,
  // and Return opens the page.
  window_->set_about_panel_open(false);
  window_->invoke_focus_page();
  ASSERT_TRUE(testing::MovePointer(kW - 5, kH - 5));
  ASSERT_TRUE(PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_about_focus_visible(); }));
  EXPECT_EQ(WaitForPixels({{189, 507, 0x2563eb, "About's focus border"}}), "");
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_about_panel_open(); }));

  // About's bubble stands 6 px above it, its right edge on the button's,
  // clear of the status bar below.
  window_->set_about_panel_open(false);
  ASSERT_TRUE(testing::MovePointer(189, 523));
  ASSERT_TRUE(WaitForColourIn(true, 0x24324a, 100, 440, 240, 506, 2)) << "no bubble above About";
  const testing::Box bubble = testing::FindColour(testing::GrabScreen(kW, kH), 100, 440, 240, 506, 0x24324a, 2, 4);
  EXPECT_EQ(bubble.bottom, 499);
  EXPECT_EQ(bubble.right, 205);
  ASSERT_TRUE(testing::MovePointer(kW - 5, kH - 5));

  window_->global<GalleryStrings>().set_language(0);
  SaveShot("main_home_sidebar_chinese");
  window_->global<GalleryStrings>().set_language(1);
}

// The prompt's derived state by mode: the LAN prompt's values while it is
// open (its message by the first matching case), else the ID connection's.
TEST_F(MainHomeCardsTest, PasswordPromptStatePerMode) {
  struct Row {
    const char* what;
    bool lan, pending;
    const char* error;
    int lockout;
    const char* fingerprint;
    bool required, connecting, verifying;
    bool want_required, want_busy, want_verifying;
    std::string message;
  } rows[] = {
      {"ID asking", false, true, "Busy", 4, "", true, false, false, true, false, false, "Wrong password (1/5)"},
      {"ID connecting", false, false, "", 0, "", false, true, true, false, true, true, "Wrong password (1/5)"},
      {"LAN dialling wins", true, true, "DirectPortUnreachable", 4, "AB:CD", false, false, false, true, true, true,
       GalleryText(56)},
      {"LAN lock-out", true, false, "DirectPortUnreachable", 4, "", false, true, true, true, false, false,
       "Retry in 4 s"},
      {"LAN port", true, false, "DirectPortUnreachable", 0, "AB:CD", false, false, false, true, false, false,
       GalleryText(228) + " 52888"},
      {"LAN identity", true, false, "InvalidCredentials", 0, "AB:CD", false, false, false, true, false, false,
       GalleryText(260) + "\nAB:CD"},
      {"LAN rate limit over", true, false, "AuthenticationRateLimited", 0, "", false, false, false, true, false, false,
       "Input password"},
      {"LAN other code", true, false, "ConnectionTimeout", 0, "", false, false, false, true, false, false,
       GalleryText(16)},
  };
  window_->global<GalleryStrings>().set_retry_prefix("Retry in ");
  window_->global<GalleryStrings>().set_retry_suffix(" s");
  window_->set_password_prompt_error_text("Wrong password (1/5)");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    window_->set_lan_password_prompt_open(row.lan);
    window_->set_lan_dial_pending(row.pending);
    window_->set_lan_connect_error(row.error);
    window_->set_lan_prompt_lockout_seconds(row.lockout);
    window_->set_lan_prompt_fingerprint(row.fingerprint);
    window_->set_password_prompt_required(row.required);
    window_->set_id_connecting(row.connecting);
    window_->set_password_prompt_verifying(row.verifying);
    EXPECT_EQ(window_->get_prompt_required(), row.want_required);
    EXPECT_EQ(window_->get_prompt_busy(), row.want_busy);
    EXPECT_EQ(window_->get_prompt_verifying(), row.want_verifying);
    EXPECT_EQ(window_->get_prompt_message(), row.message);
  }
  window_->set_lan_password_prompt_open(false);
  window_->set_password_prompt_verifying(false);
}

}  // namespace
}  // namespace brennvale::ui
