// The main window's LAN listener state, notice bar, status controls, update
// texts and device-group menu in a test window that binds them as the main
// window does, driven by real input under Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gui/ui/main_status_controls_window.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::MovePointer;
using testing::PumpFor;
using testing::PumpUntil;
using testing::WaitForPixels;
using Action = std::pair<std::string, std::string>;

// Drives one shared test window through its properties, callbacks and real pointer and key input,
// then checks the texts, flags and pixels that result. The fixture resets much of the window's
// state before a test and records the window's callbacks in vectors, which the tests compare with
// the calls they expect. Computed properties are read straight after a setter. Effects that depend
// on events or drawing are awaited with PumpUntil or WaitForPixels. State that the fixture does
// not reset survives into the next test, so a test that depends on such state sets it or puts it
// back itself.
constexpr uint32_t kPage = 0xF8FAFC;
// The window's size in pixels; click points and pixel probes are worked out from its right and
// bottom edges.
constexpr int kControlsW = 900, kControlsH = 600;

// The window belongs to the suite, while GoogleTest builds a new fixture object for each test. The
// recording vectors and refusal_ therefore start empty, but window properties carry over. window_
// is static, which is why lambdas without a capture can use it.
class MainStatusControlsTest : public testing::SharedWindowTest<MainStatusControlsWindow> {
 protected:
  static void SetUpTestSuite() {
    Show({450, 300, kPage, "page"}, [](MainStatusControlsWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
      w.global<Motion>().set_reduced_motion(true);
    });
  }
  // Closes what an earlier test may have left open and hooks the callbacks up again. The callbacks
  // capture this, so they must be registered for each fixture object: the window outlives the
  // object that registered them last.
  void SetUp() override {
    SharedWindowTest::SetUp();
    window_->global<GalleryStrings>().set_language(0);
    window_->set_larvion_mode(false);
    window_->set_startup_notice_text("");
    window_->set_runtime_notice_text("");
    window_->set_controllers(std::vector<ControllerEntry>{});
    window_->set_controller_panel_open(false);
    window_->set_strip_menu_open(false);
    window_->set_group_filter_popup_open(false);
    window_->set_delete_confirm_open(false);
    window_->set_group_selected(false);
    window_->set_lan_error_code("");
    window_->set_lan_error_endpoint("");
    applies_.clear();
    actions_.clear();
    filters_.clear();
    // Stands in for the application's apply step. A non-empty refusal_ becomes the error text and
    // a false result; an empty one clears the text and accepts. The text is set before returning,
    // so it is in place when the caller sees the result.
    window_->on_apply_lan_listen_settings([this](const SharedString& address, const SharedString& port) {
      applies_.emplace_back(std::string(address), std::string(port));
      window_->set_lan_settings_error_text(refusal_);
      return refusal_.empty();
    });
    window_->on_device_group_action([this](const SharedString& a, const SharedString& b) {
      actions_.emplace_back(std::string(a), std::string(b));
    });
    window_->on_device_group_filter_changed([this](int index) { filters_.push_back(index); });
    // Parks the pointer at (897, 300), by the right edge, so that a hover left from an earlier
    // test cannot keep the pill's tooltip up.
    MovePointer(kControlsW - 3, kControlsH / 2);
  }
  // Runs the deferred apply step as the root's change handler starts it.
  void Apply() {
    // Raising the flag only requests the step; it runs while events are pumped and drops the flag
    // when done. The flag must also fall when the step decides not to call the handler, as the
    // skipped cases below rely on that.
    window_->set_lan_apply_pending(true);
    ASSERT_TRUE(PumpUntil([] { return !window_->get_lan_apply_pending(); }));
  }

  // applies_ holds (address, port) pairs and actions_ holds (action, argument) pairs, both in call
  // order with the newest last.
  std::vector<Action> applies_, actions_;
  std::vector<int> filters_;
  // What the apply handler answers: empty accepts, other text refuses with that text.
  std::string refusal_;
};

// An IPv6 address is bracketed so that its own colons stay apart from the port's. Without an
// address the endpoint is empty, whatever the port or the IPv6 flag says.
TEST_F(MainStatusControlsTest, LanEndpointTextMenuHeightAndModeFlags) {
  struct Case {
    const char* address;
    bool ipv6;
    const char* port;
    const char* endpoint;
  } cases[] = {
      {"fe80::1", true, "52888", "[fe80::1]:52888"},
      {"192.168.1.20", false, "6000", "192.168.1.20:6000"},
      {"", false, "52888", ""},
      {"", true, "7000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    window_->set_lan_listen_address(c.address);
    window_->set_lan_listen_address_is_ipv6(c.ipv6);
    window_->set_lan_listen_port(c.port);
    EXPECT_EQ(std::string(window_->get_lan_listen_endpoint_text()), c.endpoint);
  }
  window_->set_lan_interface_addresses(std::vector<SharedString>{"10.0.0.1", "10.0.0.2", "fe80::2"});
  // Three addresses at 26 px a row: 3 * 26 = 78.
  EXPECT_EQ(window_->get_lan_interface_menu_height(), 78);
  // Mode 0 is off, 1 allows direct connections only, and 2 enables them without making them the
  // only way. Naming std::tuple in the first element fixes the list's type, and the other two
  // convert to it.
  for (const auto& [index, enabled, only] : {std::tuple{0, false, false}, {1, true, true}, {2, true, false}}) {
    window_->set_ip_direct_mode_index(index);
    EXPECT_EQ(window_->get_ip_direct_mode_enabled(), enabled) << index;
    EXPECT_EQ(window_->get_ip_direct_mode_only(), only) << index;
  }
}

// The port typed into its field is what the apply step hands over; a
// refusal turns into the error code and its endpoint.
TEST_F(MainStatusControlsTest, TypedPortIsAppliedAndRefusalsBecomeErrors) {
  window_->set_lan_listen_address("fe80::1");
  window_->set_lan_listen_address_is_ipv6(true);
  window_->set_lan_listen_port_input("52888");
  // The apply step calls the handler only with direct connections on, the stack not blocked and
  // editing on; the loop below turns editing on.
  window_->set_ip_direct_enabled(true);
  window_->set_lan_apply_blocked(false);
  ASSERT_TRUE(testing::ClickAt(100, 134));
  // Keys go to the focused element, so the focus must have arrived before anything is typed.
  ASSERT_TRUE(PumpUntil([] { return window_->get_port_input_focused(); }));
  // Selecting the old text makes the typing replace 52888 instead of adding to it.
  ASSERT_TRUE(testing::PressKey("ctrl+a"));
  // 70000 is above the highest port, 65535. The field takes it all the same, and the refusal comes
  // from the apply handler.
  ASSERT_TRUE(testing::TypeText("70000"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_lan_listen_port_input() == "70000"; }));

  struct Case {
    const char* refusal;
    const char* endpoint;
  } refusals[] = {
      {"Invalid LAN port", "[fe80::1]"},  // no port named for a bad port
      {"Address already in use", "[fe80::1]:70000"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.refusal);
    refusal_ = c.refusal;
    window_->set_lan_settings_editing(true);
    Apply();
    // The handler gets the bare address; the brackets appear only in the endpoint text.
    EXPECT_EQ(applies_.back(), Action("fe80::1", "70000"));
    EXPECT_EQ(std::string(window_->get_lan_error_code()), c.refusal);
    EXPECT_EQ(std::string(window_->get_lan_error_endpoint()), c.endpoint);
    EXPECT_TRUE(window_->get_lan_settings_editing()) << "a refusal keeps editing on";
  }
  // Accepted: editing ends, the error fields stay as they were.
  refusal_.clear();
  // Emptied first, since an accepted apply leaves the old code in place; the check below then
  // shows that acceptance writes no new one.
  window_->set_lan_error_code("");
  Apply();
  // Two refusals and one acceptance make three calls, the count that the skipped cases must leave
  // unchanged.
  EXPECT_EQ(applies_.size(), 3u);
  EXPECT_FALSE(window_->get_lan_settings_editing());
  EXPECT_EQ(std::string(window_->get_lan_error_code()), "");

  // Not editing, direct connections off, or the stack busy: no call.
  struct Skip {
    const char* what;
    // Each row breaks one of the three conditions and keeps the other two, so a call that slips
    // through points to the condition that failed.
    bool editing, direct, blocked;
  } skips[] = {{"not editing", false, true, false}, {"direct off", true, false, false}, {"blocked", true, true, true}};
  for (const Skip& s : skips) {
    SCOPED_TRACE(s.what);
    window_->set_lan_settings_editing(s.editing);
    window_->set_ip_direct_enabled(s.direct);
    window_->set_lan_apply_blocked(s.blocked);
    Apply();
    EXPECT_EQ(applies_.size(), 3u);
  }
  // SetUp does not reset this flag, so it is put back for the tests that share the window.
  window_->set_lan_apply_blocked(false);
}

TEST_F(MainStatusControlsTest, NoticeBarShowsBothNoticesAndItsCloseButtonClearsThem) {
  window_->set_startup_notice_text("8000000 bps");
  ASSERT_TRUE(PumpUntil([] { return window_->get_notice_strip_visible(); }));
  const std::string sentence = "Invalid starting bitrates were reset to these defaults when loading config.ini.";
  // The startup text holds only the values; the bar puts the explanatory sentence on a line above
  // them.
  EXPECT_EQ(std::string(window_->get_notice_text()), sentence + "\n8000000 bps");
  const int height = int(window_->get_notice_strip_height());
  EXPECT_GE(height, 36);
  // The bar ends 28 px above the window's bottom edge. At a height of 40 it would span y 532 to
  // 572, and the second probe at y 586 must still show the page.
  const int top = kControlsH - 28 - height;
  EXPECT_EQ(WaitForPixels({{300, top + 2, 0xFFF5DF, "bar"}, {300, kControlsH - 14, kPage, "below the bar"}}), "");
  window_->set_runtime_notice_text("Signal server unreachable");
  // The runtime notice goes above the startup notice, which keeps its own two lines.
  EXPECT_EQ(std::string(window_->get_notice_text()), "Signal server unreachable\n" + sentence + "\n8000000 bps");
  // This mode hides the bar without dropping the texts: switching it off is enough to bring the
  // bar back.
  window_->set_larvion_mode(true);
  EXPECT_FALSE(window_->get_notice_strip_visible());
  window_->set_larvion_mode(false);
  window_->set_runtime_notice_text("");
  // The x mark, 20 px from the right edge and centred in the bar, is drawn
  // darker than the grey of the other glyph buttons (#64748B).
  const int bar_h = int(window_->get_notice_strip_height());
  const int bar_top = kControlsH - 28 - bar_h;
  // Grabs the screen again on each poll, since drawing lags behind the properties. The search
  // covers x 852 to 880, the 28 px width of the button.
  EXPECT_TRUE(PumpUntil([&] {
    return testing::FindColour(testing::GrabScreen(kControlsW, kControlsH), kControlsW - 48, bar_top, kControlsW - 20,
                               bar_top + bar_h, 0x475569, 10, 2)
        .found();
  }, milliseconds(3000))) << "the x mark in #475569";
  ASSERT_TRUE(testing::ClickAt(kControlsW - 20 - 14, bar_top + bar_h / 2));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_notice_strip_visible(); }));
  EXPECT_EQ(std::string(window_->get_startup_notice_text()), "");
  EXPECT_EQ(std::string(window_->get_runtime_notice_text()), "");
  // The bar must vanish from the screen as well as from the visible flag.
  EXPECT_EQ(WaitForPixels({{300, bar_top + 2, kPage, "bar gone"}}), "");
}

TEST_F(MainStatusControlsTest, StripButtonTogglesTheStripMenu) {
  // The point is (862, 30). Waiting for the open state before the second click makes that click
  // close the menu.
  ASSERT_TRUE(testing::ClickAt(kControlsW - 56 + 18, 16 + 14));
  ASSERT_TRUE(PumpUntil([] { return window_->get_strip_menu_open(); }));
  ASSERT_TRUE(testing::ClickAt(kControlsW - 56 + 18, 16 + 14));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_strip_menu_open(); }));
}

// The pill counts controllers; its tooltip counts devices, never the retry
// countdown, and stays away while the panel is open.
TEST_F(MainStatusControlsTest, ControllersPillCountsTooltipAndOpensThePanel) {
  // With the retry texts filled in, a countdown in the tooltip would break the exact comparisons
  // below.
  window_->global<GalleryStrings>().set_retry_prefix("Retry in ");
  window_->global<GalleryStrings>().set_retry_suffix(" s");
  EXPECT_FALSE(window_->get_pill_visible());
  // Default entries are enough, as the pill's texts depend on how many controllers there are.
  window_->set_controllers(std::vector<ControllerEntry>(2));
  ASSERT_TRUE(PumpUntil([] { return window_->get_pill_visible(); }));
  EXPECT_EQ(std::string(window_->get_pill_count_text()), "被控中 · 2 台");
  EXPECT_EQ(std::string(window_->get_pill_chevron()), "\uF107");
  EXPECT_EQ(std::string(window_->get_pill_tooltip_text()), "此设备被控中 · 2 台设备");
  window_->global<GalleryStrings>().set_language(1);
  // The language index changes the counted part; the leading phrase comes from a text that does
  // not follow it here.
  EXPECT_EQ(std::string(window_->get_pill_tooltip_text()), "此设备被控中 · 2 devices");
  window_->set_larvion_mode(true);
  EXPECT_FALSE(window_->get_pill_visible());
  window_->set_larvion_mode(false);

  const int pill_x = 236 + int(window_->get_pill_width()) / 2, pill_y = 17 + 15;
  window_->set_startup_notice_text("8000000 bps");
  Image shot;
  // The notice probe at y 560 lies inside the bar, whose bottom is at 572 and whose height is at
  // least 36.
  EXPECT_EQ(WaitForPixels({{236 + 4, pill_y, 0xFEF3C7, "amber body"}, {300, kControlsH - 40, 0xFFF5DF, "notice bar"}}, &shot), "");
  // The picture is written only when the environment variable names a directory; otherwise the
  // test leaves no file.
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) testing::WritePng(shot, std::string(dir) + "/main_status_controls.png");
  window_->set_startup_notice_text("");
  ASSERT_TRUE(MovePointer(pill_x, pill_y));
  ASSERT_TRUE(PumpUntil([] { return window_->get_pill_tooltip_shown(); }));
  // Opened here so that the click on the pill has a menu to close: opening the panel must shut the
  // strip menu.
  window_->set_strip_menu_open(true);
  ASSERT_TRUE(testing::ClickAt(pill_x, pill_y));
  ASSERT_TRUE(PumpUntil([] { return window_->get_controller_panel_open(); }));
  EXPECT_FALSE(window_->get_strip_menu_open());
  EXPECT_EQ(std::string(window_->get_pill_chevron()), "\uF106");
  // The pointer still rests on the pill, so it is the open panel that takes the tooltip away.
  ASSERT_TRUE(PumpUntil([] { return !window_->get_pill_tooltip_shown(); }));
  ASSERT_TRUE(testing::ClickAt(pill_x, pill_y));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_controller_panel_open(); }));
  window_->set_controllers(std::vector<ControllerEntry>{});
  EXPECT_FALSE(window_->get_pill_visible());
}

// Checks computed texts and flags through setters alone, with no clicks or event pumping. A
// failure changes the action label only once a download exists and no new attempt is running.
TEST_F(MainStatusControlsTest, UpdateTextsFollowTheUpdaterState) {
  struct Label {
    bool downloaded, failed, in_progress;
    const char* label;
  } labels[] = {
      {false, false, false, "Download"},
      {false, true, true, "Download"},
      {true, false, false, "Install update"},
      {true, true, true, "Install update"},  // a retried download
      {true, true, false, "Retry update"},
  };
  for (const Label& l : labels) {
    SCOPED_TRACE(l.label);
    window_->set_update_downloaded(l.downloaded);
    window_->set_update_failed(l.failed);
    window_->set_update_in_progress(l.in_progress);
    EXPECT_EQ(std::string(window_->get_update_action_label()), l.label);
  }
  window_->set_update_server_host("updates.example.test");
  // States 0, 3 and 6 show no text here. State 5 puts the server's host in front of its message,
  // so the host is set before the loop.
  const std::pair<int, std::string> states[] = {
      {0, ""},
      {1, "Checking for updates…"},
      {2, "You’re up to date"},
      {3, ""},
      {4, "Check failed. Please try again later."},
      {5, "updates.example.test · Could not verify the update server certificate. Check your system certificates or HTTPS proxy settings."},
      {6, ""},
  };
  for (const auto& [state, text] : states) {
    window_->set_update_check_state(state);
    EXPECT_EQ(std::string(window_->get_update_check_status_text()), text) << state;
  }
  // Values outside the known states, such as -1 and 7, share one fallback text.
  const std::pair<int, std::string> readbacks[] = {
      {0, "Checking…"}, {1, "Enabled"}, {-1, std::string(testing::kEnglishGalleryTexts[62])}, {7, std::string(testing::kEnglishGalleryTexts[62])}};
  for (const auto& [state, text] : readbacks) {
    window_->set_readback_state(state);
    EXPECT_EQ(std::string(window_->get_readback_status_text()), text) << state;
  }
  // The prompt: requested and open, and no release notes pending or shown.
  struct Prompt {
    bool requested, open, notes_requested, notes_visible, visible;
  } prompts[] = {{false, true, false, false, false}, {true, true, false, false, true}, {true, false, false, false, false},
                 {true, true, true, false, false}, {true, true, false, true, false}};
  for (const Prompt& p : prompts) {
    window_->set_update_prompt_requested(p.requested);
    window_->set_update_prompt_open(p.open);
    window_->set_release_notes_requested(p.notes_requested);
    window_->set_release_notes_visible(p.notes_visible);
    EXPECT_EQ(window_->get_update_prompt_visible(), p.visible)
        << p.requested << p.open << p.notes_requested << p.notes_visible;
  }
  window_->set_update_prompt_open(false);
  window_->set_local_password("abc123");
  window_->set_lan_password("lan999");
  // The connection mode picks which of the two passwords is shown; neither is overwritten by the
  // switch.
  window_->set_ip_connection_mode(false);
  EXPECT_EQ(std::string(window_->get_current_access_password()), "abc123");
  window_->set_ip_connection_mode(true);
  EXPECT_EQ(std::string(window_->get_current_access_password()), "lan999");
  // Changed means that the chosen value differs from the applied one: true against false is a
  // change, true against true is not.
  window_->set_swap_macos_ctrl_cmd_applied(false);
  window_->set_swap_macos_ctrl_cmd(true);
  EXPECT_TRUE(window_->get_swap_macos_ctrl_cmd_changed());
  window_->set_swap_macos_ctrl_cmd_applied(true);
  EXPECT_FALSE(window_->get_swap_macos_ctrl_cmd_changed());
}

// The group filter's list: 30 px below the field's top, rows from 4 px
// inside it, a 6 px gap after the two fixed entries.
constexpr int kFieldX = 20, kFieldY = 170, kRowRight = kFieldX + 4 + 272;
// Centre of row i, with 13 being half of a 26 px row. Rows 0 and 1 give 217 and 243; row 2 gives
// 275 instead of 269 because of the gap.
int GroupRowY(int i) { return kFieldY + 30 + 4 + i * 26 + (i >= 2 ? 6 : 0) + 13; }

TEST_F(MainStatusControlsTest, DeviceGroupsAreChosenRenamedAndDeleted) {
  // Before the application sets names: the two fixed entries.
  ASSERT_EQ(window_->get_device_group_names().size(), 2u);
  EXPECT_EQ(std::string(window_->get_device_group_names()[0]), std::string(testing::kEnglishGalleryTexts[57]));
  EXPECT_EQ(std::string(window_->get_device_group_names()[1]), std::string(testing::kEnglishGalleryTexts[31]));
  EXPECT_EQ(window_->get_group_menu_height(), 52);
  EXPECT_EQ(std::string(window_->get_group_rename_label()), std::string(testing::kEnglishGalleryTexts[220]));
  EXPECT_EQ(std::string(window_->get_group_delete_label()), std::string(testing::kEnglishGalleryTexts[217]));
  window_->set_device_group_names(std::vector<SharedString>{"All devices", "Ungrouped", "Lab"});
  // Three rows and the gap: 3 * 26 + 6 = 84. With only the two fixed entries there is no gap,
  // hence 52 above.
  EXPECT_EQ(window_->get_group_menu_height(), 84);

  // Opens the list and waits until the current entry's highlight is drawn, so that the next click
  // meets a visible row. A failed ASSERT leaves only this lambda, not the test.
  const auto open = [] {
    ASSERT_TRUE(testing::ClickAt(kFieldX + 100, kFieldY + 13));
    ASSERT_TRUE(PumpUntil([] { return window_->get_group_filter_popup_open(); }));
    const int current = window_->get_device_group_filter_index();
    EXPECT_EQ(WaitForPixels({{kFieldX + 150, GroupRowY(current), 0xDBEAFE, "current entry drawn", 8}}), "");
  };
  open();
  ASSERT_TRUE(testing::ClickAt(kFieldX + 40, GroupRowY(1)));
  ASSERT_TRUE(PumpUntil([&] { return !filters_.empty(); }));
  // Choosing an entry reports its index once and sends no group action.
  EXPECT_EQ(filters_, std::vector<int>{1});
  EXPECT_TRUE(actions_.empty());

  // Rename: the release first, then the picker's state.
  window_->set_device_hover_card_requested(true);
  window_->set_group_notice_text("此分组已更名或删除，请重新选择。");
  open();
  // The rename button is centred 36 px from the row's right end, at x 260; the delete button sits
  // at x 284.
  ASSERT_TRUE(testing::ClickAt(kRowRight - 36, GroupRowY(2)));
  ASSERT_TRUE(PumpUntil([] { return window_->get_group_selected(); }));
  EXPECT_EQ(actions_, (std::vector<Action>{{"release", ""}}));
  EXPECT_EQ(std::string(window_->get_selected_group_name()), "Lab");
  EXPECT_EQ(std::string(window_->get_group_rename_name()), "Lab");
  EXPECT_EQ(std::string(window_->get_group_notice_text()), "");
  EXPECT_FALSE(window_->get_device_hover_card_requested());

  // Delete: the confirmation opens for the group, focus on the background.
  window_->set_device_hover_card_requested(true);
  // Leftovers of an earlier removal, set on purpose: a new offer has to clear both flags.
  window_->set_group_delete_busy(true);
  window_->set_delete_group_failed(true);
  open();
  ASSERT_TRUE(testing::ClickAt(kRowRight - 12, GroupRowY(2)));
  ASSERT_TRUE(PumpUntil([] { return window_->get_delete_confirm_open(); }));
  // The list was not emptied after the rename, so the second release joins the first.
  EXPECT_EQ(actions_, (std::vector<Action>{{"release", ""}, {"release", ""}}));
  EXPECT_EQ(std::string(window_->get_group_delete_name()), "Lab");
  EXPECT_FALSE(window_->get_group_delete_busy());
  EXPECT_FALSE(window_->get_delete_group_failed()) << "a fresh offer shows no old refusal";
  EXPECT_FALSE(window_->get_device_hover_card_requested());
  EXPECT_TRUE(PumpUntil([] { return window_->get_background_focused(); }));
  // Closing the confirmation forgets the offer.
  window_->set_group_delete_busy(true);
  window_->set_delete_group_failed(true);
  window_->set_delete_confirm_open(false);
  // The clean-up runs while events are pumped, so the emptied name is awaited before the two flags
  // are read.
  ASSERT_TRUE(PumpUntil([] { return window_->get_group_delete_name() == ""; }));
  EXPECT_FALSE(window_->get_group_delete_busy());
  EXPECT_FALSE(window_->get_delete_group_failed()) << "nor does the next removal asked for";

  // An empty name changes nothing.
  window_->set_group_selected(false);
  // Called directly, since no row in the list has an empty name to click.
  window_->invoke_ask_delete_group("");
  window_->invoke_select_device_group("");
  // There is no change to wait for, so a short pump gives a deferred reaction time to show itself.
  PumpFor(milliseconds(20));
  EXPECT_EQ(actions_.size(), 2u);
  EXPECT_FALSE(window_->get_delete_confirm_open());
  EXPECT_FALSE(window_->get_group_selected());
  // SetUp resets neither the names nor the filter index, and this test itself expects two names at
  // its start.
  window_->set_device_group_names(std::vector<SharedString>{"All devices", "Ungrouped"});
  window_->set_device_group_filter_index(0);
}


}  // namespace
}  // namespace brennvale::ui
