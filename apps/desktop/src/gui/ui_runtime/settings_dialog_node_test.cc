// The settings dialog's frame and its selection controls in a test window
// that hosts them the way the main window does, driven by real pointer
// input under Xvfb and checked on the screen. Which hint the bubble shows is
// the main window's and tested on its root.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gui/ui/settings_dialog_window.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using testing::FindColour;
using testing::MovePointer;
using testing::Over;
using testing::PumpUntil;
using testing::WaitForPixels;

constexpr int kWindowW = 640, kWindowH = 600;
constexpr uint32_t kDim = Over(0x15223850, 0xFFFFFF);
// The 400 x 504 card at (120, 48); its sections from (146, 108), 348
// wide; the footer's middle 50 - 16 above the card's bottom.
constexpr int kCardX = 120, kCardY = 48, kCardW = 400, kCardH = 504;
constexpr int kContentX = 146, kContentY = 108, kContentW = 348;
constexpr int kFooterY = kCardY + kCardH - 50 + 16;
constexpr int kSaveX = kCardX + kCardW - 26 - 46, kCancelX = kCardX + kCardW - 26 - 92 - 10 - 40;
// The selection buttons (28 high) and the first row of their lists.
struct Select {
  int x, y, w;
  int RowY(int i) const { return y + 32 + 4 + 23 * i + 11; }
  int RowX() const { return x + w - 40; }
};
// The interface section's language row (one row: 60 high), then the second
// section's two rows, 14 below.
constexpr Select kLanguage{kContentX + kContentW - 192, kContentY + 24 + 4, 180};
constexpr Select kCodec{kContentX + kContentW - 116, kContentY + 60 + 14 + 24 + 4, 104};
// The page is the card less its title and footer; switches sit 32 from the
// list's right edge.
constexpr int kPageH = kCardH - 126;
constexpr int kSwitchX = kContentX + kContentW - 32;
// A row's middle inside a section whose top is at `section_y`.
constexpr int RowMid(int section_y, int row) { return section_y + 24 + 36 * row + 18; }

class SettingsDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = testing::ShowNewWindow<SettingsDialogWindow>({5, 5, kDim, "dim layer", 3}, [](SettingsDialogWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
    });
    ASSERT_NE(window_, nullptr);
  }
  static void TearDownTestSuite() { testing::CloseWindow(window_); }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    window_->set_language_open(false);
    window_->set_privacy_open(false);
    window_->set_codec_open(false);
    window_->set_settings_open(false);
    window_->set_content_width(kWindowW);
    window_->set_content_height(kWindowH);
    window_->set_larvion_bandwidth_index(3);
    window_->set_settings_status_text("");
    window_->set_setting_hint_visible(false);
    window_->set_has_active_sessions(false);
    window_->set_language_index(0);
    window_->set_macos_immersive_fullscreen_visible(false);
    window_->set_macos_immersive_fullscreen(false);
    window_->set_renderer_backend_options(std::vector<SharedString>{});
    window_->set_enable_autostart(false);
    window_->set_enable_daemon(false);
    window_->set_privacy_screen_mode_index(0);
    window_->set_privacy_screen_mode_options(std::vector<SharedString>{"Black screen", "Blur", "Custom image"});
    window_->set_settings_page(0);
    window_->set_settings_scroll_y(0);
    window_->set_desktop_realtime_rate_control(false);
    window_->set_pause_video_when_minimized(false);
    window_->set_use_remote_cursor(false);
    window_->set_auto_virtual_display_visible(false);
    window_->set_auto_virtual_display(false);
    window_->set_swap_macos_ctrl_cmd_visible(false);
    window_->set_swap_macos_ctrl_cmd(false);
    window_->set_enable_turn(false);
    window_->set_enable_self_hosted(false);
    window_->set_signaling_proxy("");
    window_->set_ip_direct_mode_index(0);
    window_->set_ip_direct_mode_selected_index(0);
    window_->set_ip_direct_mode_visible(false);
    window_->set_ip_mode_open(false);
    window_->set_clipboard_sync_enabled(false);
    window_->set_mute_local_audio_supported(false);
    window_->set_enable_privacy_screen(false);
    window_->set_privacy_screen_supported(true);
    window_->set_privacy_local_unlock_allowed(false);
    window_->set_lock_on_disconnect(false);
    window_->set_trusted_devices_only(false);
    window_->set_trusted_devices_panel_open(false);
    window_->set_system_permissions_row_visible(false);
    window_->set_save_remote_previews(false);
    window_->set_file_transfer_save_path("");
    window_->set_larvion_frame_rate_index(0);
    window_->set_larvion_settings_error_text("");
    window_->global<Motion>().set_reduced_motion(false);
    events_.clear();
    hints_.clear();
    window_->on_setting_hint_requested([this](const SharedString& text, bool hovering, float x, float y) {
      hints_.push_back({std::string(text), hovering, int(x), int(y)});
    });
    window_->on_refresh_settings([this] {
      events_.push_back(window_->get_settings_open() ? "refresh while open" : "refresh after closing");
    });
    window_->on_trusted_devices_action([this](const SharedString& action, const SharedString& a, const SharedString& b) {
      events_.push_back("trusted " + std::string(action) + "|" + std::string(a) + "|" + std::string(b));
    });
    window_->on_show_main_window([this] { events_.push_back("show main window"); });
    window_->on_choose_file_transfer_save_path([this] {
      events_.push_back("choose folder");
      window_->set_file_transfer_save_path("/home/ada/Incoming");
    });
    window_->on_persist_settings([this] {
      events_.push_back("persist");
      window_->set_settings_status_text(save_error_);
      return save_error_.empty();
    });
    ASSERT_EQ(WaitForPixels({{5, 5, 0xFFFFFF, "closed"}}), "");
    window_->set_settings_open(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kDim, "dim layer", 3}, {kCardX + 10, kCardY + kCardH / 2, 0xF8FAFC, "card"}}), "");
    MovePointer(kWindowW - 3, kWindowH - 3);
  }

  // The sections' tops in the list, from the window's flags.
  struct Sections {
    int video, keyboard, network, privacy, storage, startup, end;
  };
  static int PrivacyRows() {
    return 6 + !window_->get_privacy_screen_mode_options().empty() + window_->get_mute_local_audio_supported() +
           window_->get_system_permissions_row_visible();
  }
  static Sections Offsets() {
    Sections s{};
    int y = 24 + 36 * (1 + window_->get_macos_immersive_fullscreen_visible() +
                       !window_->get_renderer_backend_options().empty()) +
            14;
    s.video = y;
    y += 24 + 36 * (4 + window_->get_auto_virtual_display_visible()) + 14;
    s.keyboard = y;
    y += window_->get_swap_macos_ctrl_cmd_visible() ? 60 + 14 : 0;
    s.network = y;
    y += (window_->get_proxy_row_stacked() ? 168 : 132) + 36 * window_->get_ip_direct_mode_visible() + 14;
    s.privacy = y;
    y += 24 + 36 * PrivacyRows() + 14;
    s.storage = y;
    y += 96 + 14;
    s.startup = y;
    s.end = y + 96 + 4;
    return s;
  }
  // Scrolls the list so its offset `list_y` is in view; returns that
  // offset's screen row once the page has been redrawn.
  static int ScrollTo(int list_y) {
    const int max_scroll = std::max(0, int(window_->get_settings_list_height()) - kPageH);
    const int scroll = std::clamp(list_y - 20, 0, max_scroll);
    window_->set_settings_scroll_y(float(-scroll));
    EXPECT_TRUE(PumpUntil([&] { return int(window_->get_settings_scroll_y()) == -scroll; }));
    testing::WaitForSettledScreen(kWindowW, kWindowH);
    return kContentY + list_y - scroll;
  }
  // Clicks a switch and waits for the bound value to follow.
  static bool FlipSwitch(int y, const std::function<bool()>& value) {
    const bool before = value();
    return testing::ClickAt(kSwitchX, y) && PumpUntil([&] { return value() != before; });
  }
  // Clicks a spot the page must ignore, then flips a working switch: once
  // that lands, the first click has been handled too.
  static bool ClickIgnoredThenFlip(int x, int y, int switch_y, const std::function<bool()>& value) {
    return testing::ClickAt(x, y) && FlipSwitch(switch_y, value);
  }

  struct Hint {
    std::string text;
    bool hovering;
    int x, y;
  };
  // The last request for `text`: whether it says the pointer is on its row.
  std::optional<bool> LastHint(const std::string& text) const {
    for (auto it = hints_.rbegin(); it != hints_.rend(); ++it) {
      if (it->text == text) return it->hovering;
    }
    return std::nullopt;
  }
  bool HintBecomes(const SharedString& text, bool hovering) {
    return PumpUntil([&] { return LastHint(std::string(text)) == hovering; });
  }

  static std::shared_ptr<SettingsDialogWindow> window_;
  std::vector<std::string> events_;
  std::vector<Hint> hints_;
  std::string save_error_;
};
std::shared_ptr<SettingsDialogWindow> SettingsDialogTest::window_;

TEST_F(SettingsDialogTest, SaveClosesOnlyWhenStoredAndCancelRefreshesFirst) {
  EXPECT_EQ(window_->get_card_width(), kCardW);
  EXPECT_EQ(window_->get_card_height(), kCardH);
  EXPECT_EQ(WaitForPixels({{kSaveX, kFooterY, 0x2563EB, "save"}, {kCancelX, kFooterY, 0xFFFFFF, "cancel"}}), "");
  // A refused save stays open with its message over the separator.
  save_error_ = "Could not write config.ini.";
  ASSERT_TRUE(testing::ClickAt(kSaveX, kFooterY));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_status_allowance() > 8; }));
  EXPECT_TRUE(window_->get_settings_open());
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_TRUE(FindColour(shot, kContentX, kCardY + kCardH - 90, kContentX + kContentW, kCardY + kCardH - 66, 0xC53E3E,
                         40, 1)
                  .found())
      << "status line";
  // A second line makes the status room grow.
  const float one_line = window_->get_status_allowance();
  window_->set_settings_status_text("Could not write config.ini. The folder is read-only; choose another folder "
                                    "in the local storage section and try again.");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_status_allowance() > one_line + 8; }));
  save_error_.clear();
  ASSERT_TRUE(testing::ClickAt(kSaveX, kFooterY));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_settings_open(); }));
  EXPECT_EQ(events_, (std::vector<std::string>{"persist", "persist"}));
  // Cancel: the reload runs while the dialog is still open.
  window_->set_signal_server_editing(true);
  window_->set_settings_open(true);
  ASSERT_EQ(WaitForPixels({{kCancelX, kFooterY, 0xFFFFFF, "cancel"}}), "");
  ASSERT_TRUE(testing::ClickAt(kCancelX, kFooterY));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_settings_open(); }));
  EXPECT_EQ(events_.back(), "refresh while open");
  EXPECT_FALSE(window_->get_signal_server_editing());
}

TEST_F(SettingsDialogTest, ClicksBesideTheControlsReturnTheFocusAndCloseNothing) {
  ASSERT_TRUE(testing::ClickAt(5, 5));
  ASSERT_TRUE(PumpUntil([] { return window_->get_key_scope_has_focus(); }));
  ASSERT_TRUE(testing::ClickAt(kCardX + 40, kCardY + kCardH - 90));
  EXPECT_TRUE(window_->get_settings_open());
  EXPECT_TRUE(events_.empty());
  window_->set_content_width(420);
  ASSERT_TRUE(PumpUntil([] { return window_->get_card_width() == 380; }));
}

TEST_F(SettingsDialogTest, HintBubbleStaysInsideTheCard) {
  window_->set_setting_hint_text("Pause video reception while the control window is minimised.");
  struct Case {
    const char* what;
    int anchor_x, anchor_y;
    int bubble_x;
    bool below;
  } cases[] = {{"left, near the top", kCardX + 40, kCardY + 120, 40, true},
               {"near the right edge", kCardX + kCardW - 20, kCardY + 120, kCardW - 260 - 8, true},
               {"left of the card", kCardX - 50, kCardY + 120, 8, true},
               {"near the bottom", kCardX + 40, kCardY + kCardH - 30, 40, false}};
  const Image clean = testing::WaitForSettledScreen(kWindowW, kWindowH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_->set_setting_hint_x(c.anchor_x);
    window_->set_setting_hint_y(c.anchor_y);
    window_->set_setting_hint_visible(true);
    ASSERT_TRUE(PumpUntil([&] { return int(window_->get_hint_bubble_x()) == c.bubble_x; }))
        << window_->get_hint_bubble_x();
    const int anchor = c.anchor_y - kCardY;
    const int y = int(window_->get_hint_bubble_y());
    if (c.below) {
      EXPECT_EQ(y, anchor + 8);
    } else {
      EXPECT_LT(y, anchor - 8 - 27);
    }
    EXPECT_EQ(WaitForPixels({{kCardX + c.bubble_x + 4, kCardY + y + 3, 0x24324A, "bubble", 3}}), "");
    window_->set_setting_hint_visible(false);
    const int px = kCardX + c.bubble_x + 4, py = kCardY + y + 3;
    EXPECT_EQ(WaitForPixels({{px, py, testing::PixelAt(clean, px, py), "hidden"}}), "");
  }
}

TEST_F(SettingsDialogTest, SelectionListRevealsPicksAndAnOutsideClickKeeps) {
  const auto clicked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::ClickAt(kLanguage.x + 60, kLanguage.y + 14));
  ASSERT_TRUE(PumpUntil([] { return window_->get_language_open() && window_->get_language_reveal() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - clicked_at, std::chrono::milliseconds(16 + 160));
  EXPECT_EQ(WaitForPixels({{kLanguage.x + 1, kLanguage.y + 14, 0x2563EB, "open border", 12},
                           {kLanguage.RowX(), kLanguage.RowY(0), 0xF8FAFC, "current row"},
                           {kLanguage.RowX(), kLanguage.RowY(1), 0xFFFFFF, "other row"}}),
            "");
  // An outside click closes the list and changes nothing.
  ASSERT_TRUE(testing::ClickAt(kCardX + 40, kCardY + 300));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_language_open(); }));
  EXPECT_EQ(window_->get_language_index(), 0);
  EXPECT_TRUE(window_->get_settings_open());
  // A pick writes the index and closes.
  ASSERT_TRUE(testing::ClickAt(kLanguage.x + 60, kLanguage.y + 14));
  ASSERT_TRUE(PumpUntil([] { return window_->get_language_open() && window_->get_language_reveal() == 1; }));
  Image shot;
  EXPECT_EQ(WaitForPixels({{kLanguage.RowX(), kLanguage.RowY(2), 0xFFFFFF, "last row"}}, &shot), "");
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/settings_select.png"));
  }
  ASSERT_TRUE(testing::ClickAt(kLanguage.RowX(), kLanguage.RowY(2)));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_language_open(); }));
  EXPECT_EQ(window_->get_language_index(), 2);
}

TEST_F(SettingsDialogTest, UnavailableOptionsAndALockedControlAreInert) {
  // Privacy modes (the third row of its card): the second is switched off,
  // the third beyond the availability list.
  const int privacy_y = ScrollTo(Offsets().privacy);
  const Select kPrivacy{kContentX + kContentW - 240, privacy_y + 24 + 72 + 4, 228};
  ASSERT_TRUE(testing::ClickAt(kPrivacy.x + 60, kPrivacy.y + 14));
  ASSERT_TRUE(PumpUntil([] { return window_->get_privacy_open(); }));
  ASSERT_TRUE(MovePointer(kPrivacy.RowX(), kPrivacy.RowY(1)));
  EXPECT_EQ(WaitForPixels({{kPrivacy.RowX(), kPrivacy.RowY(1), 0xFFFFFF, "no hover on an unavailable row"}}), "");
  ASSERT_TRUE(testing::ClickAt(kPrivacy.RowX(), kPrivacy.RowY(1)));
  ASSERT_TRUE(testing::ClickAt(kPrivacy.RowX(), kPrivacy.RowY(2)));
  ASSERT_TRUE(MovePointer(kPrivacy.RowX(), kPrivacy.RowY(0)));
  EXPECT_EQ(WaitForPixels({{kPrivacy.RowX(), kPrivacy.RowY(0), 0xF8FAFC, "the list is still open"}}), "");
  EXPECT_TRUE(window_->get_privacy_open());
  EXPECT_EQ(window_->get_privacy_screen_mode_index(), 0);
  // Grey labels: some ink of #8B8F95 in the unavailable rows.
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_TRUE(FindColour(shot, kPrivacy.x + 8, kPrivacy.RowY(1) - 8, kPrivacy.x + 120, kPrivacy.RowY(2) + 8, 0x8B8F95,
                         12, 1)
                  .found());
  ASSERT_TRUE(testing::ClickAt(kPrivacy.RowX(), kPrivacy.RowY(0)));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_privacy_open(); }));
  ScrollTo(0);
  // The codec control while a session runs: grey box, clicks ignored.
  window_->set_has_active_sessions(true);
  EXPECT_EQ(WaitForPixels({{kCodec.x + 4, kCodec.y + 14, 0xF1F5F9, "locked codec"}}), "");
  ASSERT_TRUE(testing::ClickAt(kCodec.x + 30, kCodec.y + 14));
  ASSERT_TRUE(testing::ClickAt(kLanguage.x + 60, kLanguage.y + 14));
  ASSERT_TRUE(PumpUntil([] { return window_->get_language_open(); }));
  EXPECT_FALSE(window_->get_codec_open());
}

TEST_F(SettingsDialogTest, InterfaceRowsComeWithTheirOffersAndExplainThemselves) {
  // One row, then a 14 px gap, the second section and 4 px at the end.
  EXPECT_EQ(window_->get_settings_list_height(), Offsets().end);
  const int others = Offsets().end - 60;
  window_->global<UiStrings>().set_slint_backend_hint("Restart Brennvale to apply.");
  window_->set_renderer_backend_options(std::vector<SharedString>{"Software", "OpenGL"});
  window_->set_macos_immersive_fullscreen_visible(true);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_settings_list_height() == 132 + others; }));
  // The switch row flips the bound value.
  const int switch_y = kContentY + 24 + 36 + 18;
  ASSERT_TRUE(testing::ClickAt(kContentX + kContentW - 30, switch_y));
  ASSERT_TRUE(PumpUntil([] { return window_->get_macos_immersive_fullscreen(); }));
  // Hovering the renderer row asks for its hint at the pointer; leaving
  // takes it back.
  const int renderer_y = kContentY + 24 + 72 + 18;
  ASSERT_TRUE(MovePointer(kContentX + 60, renderer_y));
  ASSERT_TRUE(HintBecomes("Restart Brennvale to apply.", true));
  EXPECT_NEAR(hints_.back().x, kContentX + 60, 1);
  EXPECT_NEAR(hints_.back().y, renderer_y, 1);
  ASSERT_TRUE(MovePointer(kCardX + 10, kCardY + kCardH - 10));
  ASSERT_TRUE(HintBecomes("Restart Brennvale to apply.", false));
  // The renderer's list picks like the others.
  ASSERT_TRUE(testing::ClickAt(kContentX + kContentW - 162 + 40, renderer_y));
  const Select renderer{kContentX + kContentW - 162, renderer_y - 14, 150};
  EXPECT_EQ(WaitForPixels({{renderer.RowX(), renderer.RowY(1), 0xFFFFFF, "list over the next section's title"}}), "");
  ASSERT_TRUE(testing::ClickAt(renderer.RowX(), renderer.RowY(1)));
  ASSERT_TRUE(PumpUntil([] { return window_->get_renderer_backend_index() == 1; }));
}

TEST_F(SettingsDialogTest, StartupSwitchesFlipTheirValuesUnlessASessionRuns) {
  // The startup section's rows, at the end of the list.
  const int first_row_y = RowMid(ScrollTo(Offsets().startup), 0);
  const int switch_x = kSwitchX;
  ASSERT_TRUE(testing::ClickAt(switch_x, first_row_y));
  ASSERT_TRUE(PumpUntil([] { return window_->get_enable_autostart(); }));
  EXPECT_FALSE(window_->get_enable_daemon());
  // Locked: the click is ignored while the local storage switch above works.
  window_->set_has_active_sessions(true);
  ASSERT_TRUE(ClickIgnoredThenFlip(switch_x, first_row_y, first_row_y - 110,
                                   [] { return window_->get_save_remote_previews(); }));
  window_->set_has_active_sessions(false);
  ASSERT_TRUE(testing::ClickAt(switch_x, first_row_y + 36));
  ASSERT_TRUE(PumpUntil([] { return window_->get_enable_daemon(); }));
  EXPECT_TRUE(window_->get_enable_autostart()) << "the locked row flipped";
}

TEST_F(SettingsDialogTest, SectionsTakeTheirRowsFromTheWindowFlags) {
  struct Case {
    const char* what;
    std::function<void()> set;
  } cases[] = {
      {"base", [] {}},
      {"virtual display row", [] { window_->set_auto_virtual_display_visible(true); }},
      {"keyboard section", [] { window_->set_swap_macos_ctrl_cmd_visible(true); }},
      {"local sound row", [] { window_->set_mute_local_audio_supported(true); }},
      {"system permissions row", [] { window_->set_system_permissions_row_visible(true); }},
      {"no privacy modes", [] { window_->set_privacy_screen_mode_options(std::vector<SharedString>{}); }},
      {"short proxy hint", [] { window_->global<UiStrings>().set_signaling_proxy_hint("host:port"); }},
  };
  const SharedString hint = window_->global<UiStrings>().get_signaling_proxy_hint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }))
        << window_->get_settings_list_height() << " vs " << Offsets().end;
  }
  // With the short hint label and field share one row; the long one stacks.
  ASSERT_TRUE(PumpUntil([] { return !window_->get_proxy_row_stacked(); }));
  ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }));
  window_->global<UiStrings>().set_signaling_proxy_hint(hint);
  window_->set_content_width(380);
  ASSERT_TRUE(PumpUntil([] { return window_->get_proxy_row_stacked(); }));
  ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }));
  // Every row the flags added sits where the count says: the permissions
  // row is the privacy card's last, without a divider below its button.
  window_->set_content_width(kWindowW);
  ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }));
  const int privacy_y = ScrollTo(Offsets().privacy);
  const int last = RowMid(privacy_y, PrivacyRows() - 1);
  ASSERT_TRUE(testing::ClickAt(kContentX + kContentW - 40, last));
  ASSERT_TRUE(PumpUntil([&] { return !events_.empty(); }));
  EXPECT_EQ(events_, (std::vector<std::string>{"show main window"}));
}

TEST_F(SettingsDialogTest, VideoRowsChangeTheirValuesAndTheCodecLocks) {
  window_->set_auto_virtual_display_visible(true);
  const int video_y = kContentY + Offsets().video;
  ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }));
  ASSERT_TRUE(FlipSwitch(RowMid(video_y, 1), [] { return window_->get_desktop_realtime_rate_control(); }));
  ASSERT_TRUE(FlipSwitch(RowMid(video_y, 2), [] { return window_->get_pause_video_when_minimized(); }));
  ASSERT_TRUE(FlipSwitch(RowMid(video_y, 3), [] { return window_->get_use_remote_cursor(); }));
  ASSERT_TRUE(FlipSwitch(RowMid(video_y + 20, 4) - 20, [] { return window_->get_auto_virtual_display(); }));
  EXPECT_TRUE(window_->get_desktop_realtime_rate_control() && window_->get_pause_video_when_minimized() &&
              window_->get_use_remote_cursor());
  // Row 4's divider shows while the virtual display row follows it; without
  // that row the card ends under row 4.
  const int divider_y = video_y + 24 + 36 * 4 - 1;
  EXPECT_EQ(WaitForPixels({{kContentX + 40, divider_y, 0xE5E9F0, "remote cursor divider"},
                           {kContentX + 40, divider_y + 3, 0xFFFFFF, "virtual display row"}}),
            "");
  window_->set_auto_virtual_display_visible(false);
  EXPECT_EQ(WaitForPixels({{kContentX + 40, divider_y + 3, 0xF8FAFC, "below the card"}}), "");
  // A pick writes the codec; a session starting closes the open list unpicked.
  ASSERT_TRUE(testing::ClickAt(kCodec.x + 40, kCodec.y + 14));
  ASSERT_TRUE(PumpUntil([] { return window_->get_codec_open(); }));
  ASSERT_TRUE(PumpUntil([] { return window_->get_codec_reveal() == 1; }));
  ASSERT_TRUE(testing::ClickAt(kCodec.RowX(), kCodec.RowY(2)));
  ASSERT_TRUE(PumpUntil([] { return window_->get_video_encode_format_index() == 2; }));
  ASSERT_TRUE(testing::ClickAt(kCodec.x + 40, kCodec.y + 14));
  ASSERT_TRUE(PumpUntil([] { return window_->get_codec_open(); }));
  EXPECT_EQ(WaitForPixels({{kCodec.RowX(), kCodec.RowY(0), 0xFFFFFF, "list shown"}}), "");
  window_->set_has_active_sessions(true);
  ASSERT_TRUE(PumpUntil([] { return !window_->get_codec_open(); }));
  EXPECT_EQ(window_->get_video_encode_format_index(), 2);
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_TRUE(FindColour(shot, kContentX + 12, kCodec.y, kContentX + 120, kCodec.y + 28, 0x9BA5B3, 12, 1).found())
      << "grey codec label";
  window_->set_has_active_sessions(false);
  EXPECT_EQ(WaitForPixels({{kCodec.x + 4, kCodec.y + 14, 0xFFFFFF, "usable again, still closed"}}), "");
  EXPECT_FALSE(window_->get_codec_open());
}

// Each hint row asks for its own hint while the pointer is on it and takes
// it back when the pointer leaves.
TEST_F(SettingsDialogTest, HintRowsAskForTheirHintsWhileThePointerIsOnThem) {
  window_->set_swap_macos_ctrl_cmd_visible(true);
  ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }));
  const UiStrings strings = window_->global<UiStrings>();
  const int video_y = kContentY + Offsets().video;
  ASSERT_TRUE(MovePointer(kContentX + 80, RowMid(video_y, 1)));
  ASSERT_TRUE(HintBecomes(strings.get_desktop_rate_control_hint(), true));
  EXPECT_NEAR(hints_.back().y, RowMid(video_y, 1), 18) << "at the pointer";
  // On to row 3: its own hint, and row 2's taken back.
  ASSERT_TRUE(MovePointer(kContentX + 80, RowMid(video_y, 2)));
  ASSERT_TRUE(HintBecomes(strings.get_pause_video_when_minimized_hint(), true));
  EXPECT_EQ(LastHint(std::string(strings.get_desktop_rate_control_hint())), false);
  // The keyboard row, then the clipboard row of the privacy section.
  const int keyboard_y = ScrollTo(Offsets().keyboard);
  ASSERT_TRUE(MovePointer(kContentX + 80, RowMid(keyboard_y, 0)));
  ASSERT_TRUE(HintBecomes(strings.get_swap_remote_ctrl_cmd_hint(), true));
  const int privacy_y = ScrollTo(Offsets().privacy);
  ASSERT_TRUE(MovePointer(kCardX + 10, kCardY + kCardH - 10));
  ASSERT_TRUE(HintBecomes(strings.get_swap_remote_ctrl_cmd_hint(), false));
  ASSERT_TRUE(MovePointer(kContentX + 80, RowMid(privacy_y, 0)));
  ASSERT_TRUE(HintBecomes(strings.get_clipboard_sync_hint(), true));
  // The switch under the hint area still takes its click.
  ASSERT_TRUE(FlipSwitch(RowMid(privacy_y, 0), [] { return window_->get_clipboard_sync_enabled(); }));
  ASSERT_TRUE(MovePointer(kContentX + 80, RowMid(privacy_y, 1)));
  ASSERT_TRUE(HintBecomes(strings.get_clipboard_sync_hint(), false));
  // Recreating the keyboard section keeps its value.
  ScrollTo(Offsets().keyboard);
  const int row = RowMid(ScrollTo(Offsets().keyboard), 0);
  ASSERT_TRUE(FlipSwitch(row, [] { return window_->get_swap_macos_ctrl_cmd(); }));
  window_->set_swap_macos_ctrl_cmd_visible(false);
  ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }));
  window_->set_swap_macos_ctrl_cmd_visible(true);
  ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }));
  EXPECT_EQ(WaitForPixels({{kSwitchX - 12, row, 0x22C55E, "still on"}}), "");
}

TEST_F(SettingsDialogTest, NetworkRowsEditTheirValuesUnlessLocked) {
  window_->global<UiStrings>().set_signaling_proxy_hint("host:port");
  ASSERT_TRUE(PumpUntil([] { return !window_->get_proxy_row_stacked(); }));
  const int network_y = ScrollTo(Offsets().network);
  const int relay_y = RowMid(network_y, 0), self_hosted_y = RowMid(network_y, 1), proxy_y = RowMid(network_y, 2);
  ASSERT_TRUE(FlipSwitch(relay_y, [] { return window_->get_enable_turn(); }));
  ASSERT_TRUE(FlipSwitch(self_hosted_y, [] { return window_->get_enable_self_hosted(); }));
  EXPECT_EQ(WaitForPixels({{kSwitchX - 12, self_hosted_y, 0x22C55E, "self-hosted on"}}), "");
  // Edit sits 8 px left of the switch and opens the server dialog.
  const int edit_x = kContentX + kContentW - 60 - 12;
  ASSERT_TRUE(MovePointer(edit_x, self_hosted_y));
  EXPECT_EQ(WaitForPixels({{edit_x, self_hosted_y - 11, 0xF8FAFC, "edit hovered"}}), "");
  ASSERT_TRUE(testing::ClickAt(edit_x, self_hosted_y));
  ASSERT_TRUE(PumpUntil([] { return window_->get_signal_server_editing(); }));
  // Typing goes into the proxy field keystroke by keystroke.
  ASSERT_TRUE(testing::ClickAt(kContentX + kContentW - 60, proxy_y));
  ASSERT_TRUE(PumpUntil([] { return window_->get_proxy_has_focus(); }));
  ASSERT_TRUE(testing::TypeText("proxy:3128"));
  ASSERT_TRUE(PumpUntil([] { return std::string(window_->get_signaling_proxy()) == "proxy:3128"; }));
  ASSERT_TRUE(testing::PressKey("BackSpace"));
  ASSERT_TRUE(PumpUntil([] { return std::string(window_->get_signaling_proxy()) == "proxy:312"; }));
  // IP direct only: rows 2 and 3 lock, row 1 stays usable.
  window_->set_signal_server_editing(false);
  window_->set_ip_direct_mode_index(1);
  EXPECT_EQ(WaitForPixels({{kSwitchX - 12, self_hosted_y, 0xE2E8F0, "locked track"},
                           {edit_x, self_hosted_y - 11, 0xF1F5F9, "locked edit"}}),
            "");
  ASSERT_TRUE(ClickIgnoredThenFlip(kSwitchX, self_hosted_y, relay_y, [] { return window_->get_enable_turn(); }));
  ASSERT_TRUE(ClickIgnoredThenFlip(edit_x, self_hosted_y, relay_y, [] { return window_->get_enable_turn(); }));
  EXPECT_TRUE(window_->get_enable_self_hosted());
  EXPECT_FALSE(window_->get_signal_server_editing());
  // A running session locks the relay row as well.
  window_->set_ip_direct_mode_index(0);
  window_->set_has_active_sessions(true);
  // The privacy section's first row shows under the network card.
  const int clipboard_y = RowMid(network_y + Offsets().privacy - Offsets().network, 0);
  ASSERT_TRUE(ClickIgnoredThenFlip(kSwitchX, relay_y, clipboard_y, [] { return window_->get_clipboard_sync_enabled(); }));
  EXPECT_TRUE(window_->get_enable_turn());
}

TEST_F(SettingsDialogTest, TheConnectionModeRowPicksAModeThatOnlyASaveStores) {
  // The row heads the network card and pushes its other rows down.
  window_->set_ip_direct_mode_visible(true);
  ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }));
  const int network_y = ScrollTo(Offsets().network);
  const Select kMode{kContentX + kContentW - 240, network_y + 24 + 4, 228};
  Image shot;
  ASSERT_EQ(WaitForPixels({{kMode.x + 4, kMode.y + 14, 0xFFFFFF, "mode box"}}, &shot), "");
  EXPECT_TRUE(FindColour(shot, kMode.x + 8, kMode.y + 4, kMode.x + 160, kMode.y + 24, 0x202124, 40, 1).found())
      << "the current mode's caption";
  // Opened, the list shows the current mode's row marked.
  const auto open_list = [&] {
    ASSERT_TRUE(testing::ClickAt(kMode.x + 60, kMode.y + 14));
    ASSERT_TRUE(PumpUntil([] { return window_->get_ip_mode_open(); }));
    ASSERT_EQ(WaitForPixels({{kMode.RowX(), kMode.RowY(window_->get_ip_direct_mode_selected_index()), 0xF8FAFC,
                              "current row"}}),
              "");
  };
  ASSERT_NO_FATAL_FAILURE(open_list());
  ASSERT_TRUE(testing::ClickAt(kMode.RowX(), kMode.RowY(1)));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_ip_mode_open(); }));
  EXPECT_EQ(window_->get_ip_direct_mode_selected_index(), 1);
  EXPECT_EQ(window_->get_ip_direct_mode_index(), 0) << "the stored mode waits for the save";
  // The server rows follow the stored mode, not the pick: still editable.
  ASSERT_TRUE(FlipSwitch(RowMid(network_y, 2), [] { return window_->get_enable_self_hosted(); }));
  // A second pick, then a running session locks the row.
  ASSERT_NO_FATAL_FAILURE(open_list());
  ASSERT_TRUE(testing::ClickAt(kMode.RowX(), kMode.RowY(2)));
  ASSERT_TRUE(PumpUntil([] { return window_->get_ip_direct_mode_selected_index() == 2; }));
  window_->set_has_active_sessions(true);
  EXPECT_EQ(WaitForPixels({{kMode.x + 4, kMode.y + 14, 0xF1F5F9, "locked mode box"}}), "");
  ASSERT_TRUE(testing::ClickAt(kMode.x + 60, kMode.y + 14));
  ScrollTo(0);
  ASSERT_TRUE(testing::ClickAt(kLanguage.x + 60, kLanguage.y + 14));
  ASSERT_TRUE(PumpUntil([] { return window_->get_language_open(); }));
  EXPECT_FALSE(window_->get_ip_mode_open());
  EXPECT_EQ(window_->get_ip_direct_mode_selected_index(), 2);
}

TEST_F(SettingsDialogTest, PrivacyRowsFollowSupportAndTheActionRowsCallOut) {
  window_->set_mute_local_audio_supported(true);
  window_->set_privacy_screen_supported(false);
  ASSERT_TRUE(PumpUntil([] { return int(window_->get_settings_list_height()) == Offsets().end; }));
  const int privacy_y = ScrollTo(Offsets().privacy);
  // Rows: clipboard, sound, on connect, mode, unlock, lock, trusted, manage.
  ASSERT_TRUE(FlipSwitch(RowMid(privacy_y, 1), [] { return window_->get_mute_local_audio(); }));
  ASSERT_TRUE(ClickIgnoredThenFlip(kSwitchX, RowMid(privacy_y, 2), RowMid(privacy_y, 5),
                                   [] { return window_->get_lock_on_disconnect(); }));
  ASSERT_TRUE(ClickIgnoredThenFlip(kSwitchX, RowMid(privacy_y, 4), RowMid(privacy_y, 6),
                                   [] { return window_->get_trusted_devices_only(); }));
  EXPECT_FALSE(window_->get_enable_privacy_screen());
  EXPECT_FALSE(window_->get_privacy_local_unlock_allowed());
  window_->set_privacy_screen_supported(true);
  ASSERT_TRUE(FlipSwitch(RowMid(privacy_y, 2), [] { return window_->get_enable_privacy_screen(); }));
  ASSERT_TRUE(FlipSwitch(RowMid(privacy_y, 4), [] { return window_->get_privacy_local_unlock_allowed(); }));
  // Manage: 104 px wide at the row's right end; hover, then the call.
  const int manage_y = RowMid(privacy_y, 7), manage_x = kContentX + kContentW - 12 - 52;
  EXPECT_EQ(WaitForPixels({{manage_x, manage_y - 11, 0xFFFFFF, "manage at rest"}}), "");
  ASSERT_TRUE(MovePointer(manage_x, manage_y));
  EXPECT_EQ(WaitForPixels({{manage_x, manage_y - 11, 0xF8FAFC, "manage hovered"},
                           {kContentX + kContentW - 12 - 104, manage_y, 0x94A3B8, "hover border", 24}}),
            "");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(testing::ClickAt(manage_x, manage_y));
    ASSERT_TRUE(PumpUntil([&] { return events_.size() == size_t(i + 1); }));
    EXPECT_TRUE(window_->get_trusted_devices_panel_open());
  }
  EXPECT_EQ(events_, (std::vector<std::string>(2, "trusted open||")));
}

TEST_F(SettingsDialogTest, SavePathButtonAsksForAFolderUnlessASessionRuns) {
  const int storage_y = ScrollTo(Offsets().storage);
  const int path_y = RowMid(storage_y, 1), path_x = kContentX + kContentW - 12 - 52;
  ASSERT_TRUE(FlipSwitch(RowMid(storage_y, 0), [] { return window_->get_save_remote_previews(); }));
  // "Desktop" while no folder is set; the chosen one replaces it.
  const Image before = testing::WaitForSettledScreen(kWindowW, kWindowH);
  ASSERT_TRUE(testing::ClickAt(path_x, path_y));
  ASSERT_TRUE(PumpUntil([&] { return events_ == std::vector<std::string>{"choose folder"}; }));
  MovePointer(kWindowW - 3, kWindowH - 3);
  Image after;
  ASSERT_TRUE(PumpUntil([&] {
    after = testing::WaitForSettledScreen(kWindowW, kWindowH);
    for (int x = path_x - 40; x < path_x + 40; ++x) {
      if (testing::PixelAt(after, x, path_y) != testing::PixelAt(before, x, path_y)) return true;
    }
    return false;
  })) << "caption unchanged";
  // Locked: grey box, the click is ignored.
  window_->set_has_active_sessions(true);
  EXPECT_EQ(WaitForPixels({{path_x, path_y - 11, 0xF1F5F9, "locked button"}}), "");
  ASSERT_TRUE(MovePointer(path_x, path_y));
  EXPECT_EQ(WaitForPixels({{path_x, path_y - 11, 0xF1F5F9, "no hover while locked"}}), "");
  ASSERT_TRUE(ClickIgnoredThenFlip(path_x, path_y, RowMid(storage_y, 0),
                                   [] { return window_->get_save_remote_previews(); }));
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(SettingsDialogTest, HubStreamPageKeepsItsPicksAcrossPages) {
  // The hub panel at (146, 156): field i at (282, 184 + 36 i), 198 wide.
  constexpr int kFieldX = kContentX + 136, kFieldY = kCardY + 108 + 24 + 4;
  window_->set_settings_page(1);
  EXPECT_EQ(WaitForPixels({{kFieldX + 4, kFieldY + 36 + 14, 0xFFFFFF, "frame-rate field"},
                           {kContentX + 40, kContentY + 4, 0xF8FAFC, "no list above it"}}),
            "");
  EXPECT_EQ(window_->get_hub_page_height(), 330);
  ASSERT_TRUE(testing::ClickAt(kFieldX + 60, kFieldY + 36 + 14));
  const int option_y = kFieldY + 36 + 32 + 4 + 23 * 3 + 11;
  ASSERT_TRUE(PumpUntil([] { return window_->get_hub_frame_rate_reveal() == 1; }));
  EXPECT_EQ(WaitForPixels({{kFieldX + 60, option_y, 0xFFFFFF, "60 FPS row"}}), "");
  ASSERT_TRUE(testing::ClickAt(kFieldX + 60, option_y));
  ASSERT_TRUE(PumpUntil([] { return window_->get_larvion_frame_rate_index() == 3; }));
  // Page 0 and back: the pick shows again; a failed save's error sits under
  // the fields while the status line shortens the page.
  window_->set_settings_page(0);
  ASSERT_TRUE(PumpUntil([] { return window_->get_settings_list_height() > 0; }));
  window_->set_larvion_settings_error_text("Could not store the hub stream settings.");
  window_->set_settings_status_text("Saving failed.");
  window_->set_settings_page(1);
  ASSERT_TRUE(PumpUntil([] { return window_->get_hub_page_height() == 330 - window_->get_status_allowance(); }));
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_TRUE(FindColour(shot, kContentX, kCardY + 108 + 144, kContentX + kContentW, kCardY + 108 + 176, 0xC53E3E, 40,
                         1)
                  .found())
      << "hub error line";
  EXPECT_EQ(window_->get_larvion_frame_rate_index(), 3);
}

// In a window as low as the hub's smallest, the bandwidth list reaches
// down over the footer: its last row is still picked there, and a click on
// Cancel while a list is open only closes the list.
TEST_F(SettingsDialogTest, AHubListOverTheFooterTakesItsClicks) {
  constexpr int kLowH = 448, kLowCardY = (kLowH - (kLowH - 32)) / 2;
  constexpr int kFieldX = kContentX + 136, kBandwidthY = kLowCardY + 108 + 24 + 4 + 36 * 2;
  window_->set_content_height(kLowH);
  window_->set_settings_page(1);
  ASSERT_EQ(WaitForPixels({{kFieldX + 4, kBandwidthY + 14, 0xFFFFFF, "bandwidth field"}}), "");
  // "100 Mbps", the sixth row, lies where Cancel is.
  const int last_row_y = kBandwidthY + 32 + 4 + 23 * 5 + 11;
  ASSERT_GT(last_row_y, kLowCardY + (kLowH - 32) - 50) << "the row reaches the footer's buttons";
  // Just above the footer's buttons: the card's grey, or the list's white.
  const int probe_y = last_row_y - 8;
  const auto open_list = [&] {
    ASSERT_TRUE(testing::ClickAt(kFieldX + 60, kBandwidthY + 14));
    ASSERT_EQ(WaitForPixels({{kFieldX + 60, probe_y, 0xFFFFFF, "the list's last row"}}), "");
    testing::WaitForSettledScreen(kWindowW, kWindowH);
  };
  ASSERT_NO_FATAL_FAILURE(open_list());
  ASSERT_TRUE(testing::ClickAt(kCancelX, last_row_y));
  EXPECT_TRUE(PumpUntil([] { return window_->get_larvion_bandwidth_index() == 5; }));
  EXPECT_TRUE(window_->get_settings_open()) << "Cancel took the click";
  window_->set_larvion_bandwidth_index(3);
  ASSERT_NO_FATAL_FAILURE(open_list());
  // Save's lowest rows, below the list's bottom edge.
  ASSERT_TRUE(testing::ClickAt(kSaveX, kLowCardY + (kLowH - 32) - 50 + 28));
  EXPECT_EQ(WaitForPixels({{kFieldX + 60, probe_y, 0xF8FAFC, "the list closed"}}), "");
  EXPECT_TRUE(window_->get_settings_open());
  EXPECT_EQ(window_->get_larvion_bandwidth_index(), 3);
  EXPECT_TRUE(events_.empty()) << events_.front();
}

}  // namespace
}  // namespace brennvale::ui
