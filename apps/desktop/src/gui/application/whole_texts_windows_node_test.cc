// Every text a person reads off the application's other windows is shown
// whole, as whole_texts_node_test.cc checks the main window: the stream
// window, a detached display's window, the file browser and the clipboard
// and transfer notices, each compiled through the text-fit filter, filled
// by the program's own code with the widest values (device names, file
// names, addresses, error texts) and drawn at its default size in each of
// the twelve languages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/application/testing/whole_texts.h"
#include "gui/notices/notice_windows.h"
#include "gui/notices/testing/listed_notice_environment.h"
#include "gui/stream/stream_display_tabs.h"
#include "gui/stream/stream_statistics.h"
#include "gui/stream/stream_strings.h"
#include "gui/stream/session_unlock.h"
#include "gui/stream/stream_window_sync.h"
#include "gui/ui/display_window.h"
#include "gui/ui/notification_windows.h"
#include "gui/ui/stream_window.h"
#include "gui/ui/text_measure_window.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/translation.h"
#include "remote_files/file_browser_window.h"
#include "remote_files/testing/file_browser_geometry.h"
#include "remote_files/testing/loopback_browser_source.h"
#include "trust/testing/recording_trust_runtime.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using ui::testing::PumpUntil;
using ui::testing::ReviewedCut;

// The stream window at its first size: 1280 x 720 of picture under the title bar.
constexpr int kStreamWidth = 1280, kStreamHeight = 752;
constexpr int kDisplayWidth = 960, kDisplayHeight = 540;
constexpr int kBrowserWidth = 900, kBrowserHeight = 620;
constexpr int kClipboardWidth = 344, kClipboardHeight = 112;
constexpr int kTransferWidth = 360, kTransferHeight = 132;
constexpr const char* kPeer = "999999999";

// Cuts that may stay, each with its reason.
constexpr ReviewedCut kReviewed[] = {
    {"file_browser_window.slint device_label", "",
     "the device's name in the file browser's header: the window's title and its accessible text give it whole"},
    {"file_browser/browser_pane.slint row_name", "",
     "a file's name in a pane's row, elided as its column is: its accessible text gives it whole"},
    {"file_browser/browser_pane.slint tree_name", "",
     "a folder's name in the folder tree, elided as the tree's column is: its accessible text gives it whole, and "
     "the pane's path field shows it once it is opened"},
    {"file_browser_window.slint status_line", " \u2192 /",
     "the folder a copy goes to, on the status line's notice of it, elided as the line is: its accessible text "
     "gives it whole, and the pane the copy goes to shows the folder in its path field"},
    {"file_browser_window.slint task_name_text", "",
     "a file's name in a task row, elided as its column is: its accessible text gives it whole"},
    {"windows/file_transfer_notification_window.slint device_label", "",
     "the device's name on the transfer notice: its accessible text gives it whole"},
    {"windows/file_transfer_notification_window.slint file_label", "",
     "the file's name on the transfer notice: its accessible text gives it whole, and so does the file browser's task row"},
    {"file_browser_window.slint drag_name_text", "",
     "a dragged file's name on the card at the pointer, elided as the card's width is held: its accessible text "
     "gives it whole, and so does the row it was taken from"},
    {"windows/clipboard_notification_window.slint detail_label", "",
     "the file's name on the clipboard notice: its accessible text gives it whole"},
    {"windows/clipboard_notification_window.slint refusal_label", " \u00b7 ",
     "the name of the device a copied text was too long for, after the text's size on the clipboard notice, cut "
     "at the notice's two lines: its accessible text gives it whole, and the lines above say what happened"},
    {"stream/marquee_text.slint label", "",
     "a name or address in the network status, wider than its cell, scrolls along it as designed until its end "
     "shows: its accessible label gives it whole",
     true},
};

// The notices' program, its windows shown at the screen's origin: without
// a video driver the notices keep the place they were shown at.
class NoticeProgram : public testing::ListedNoticeEnvironment {
 public:
  bool HasVideoDriver() override { return false; }
  void ShowWithoutActivation(NoticeKind, ui::ComponentBackend& window, int, int) override {
    window.SetPosition(0, 0);
    window.Show();
  }
};

class WholeTextsWindowsTest : public testing::WholeTextsSuite {
 protected:
  static void SetUpTestSuite() {
    testing::WholeTextsSuite::SetUpTestSuite();
    if (HasFatalFailure()) return;
    // A file name has up to 255 bytes.
    file_name_ = testing::Widest(*measure_, PasswordChange::kAlphabet, 251, 13, 400) + ".txt";
    // A folder's, as the folder tree draws it.
    folder_name_ = testing::Widest(*measure_, PasswordChange::kAlphabet, 255, 12, 400);
  }

  template <typename W>
  static std::string Survey(W& window, int width, int height, const std::string& state, const std::string& shot,
                            const std::function<void(int32_t)>& fill) {
    window.template global<ui::Motion>().set_reduced_motion(true);
    return testing::SurveyInEveryLanguage(window.backend(), width, height, state, shot, kReviewed, fill);
  }

  // A stream window at the screen's origin at its first size; none when it
  // does not show so.
  static std::shared_ptr<ui::StreamWindow> ShowStreamWindow() {
    std::shared_ptr<ui::StreamWindow> window = ui::StreamWindow::create();
    if (!window || !ui::testing::ShowStreamWindowAtOrigin(*window)) return nullptr;
    window->window().set_size(kStreamWidth, kStreamHeight);
    if (!PumpUntil([&] { return window->window().geometry().width == kStreamWidth; })) return nullptr;
    window->global<ui::Motion>().set_reduced_motion(true);
    return window;
  }

  static inline std::string file_name_, folder_name_;
};

// The stream window while it connects (the longest of its connection
// texts) and connected with the network status open.
TEST_F(WholeTextsWindowsTest, TheStreamWindowShowsItsTextsWhole) {
  std::shared_ptr<ui::StreamWindow> window = ShowStreamWindow();
  ASSERT_NE(window, nullptr);
  StreamWindowFrameState frame;
  frame.centering_ticks_left = 0;
  VideoLatencyStats latency;
  // The endpoints are shown for a direct connection only.
  bool direct = false;
  const auto fill = [&](int32_t language, bool connected) {
    ApplyStreamStrings(window->backend(), language);
    StreamWindowFrameInputs in;
    in.device_name = widest_.name;
    in.language = language;
    in.stats_visible = connected;
    in.status = 1;
    if (!connected) {
      // The longest of the texts while not connected.
      for (int32_t code : {0, 2, 3, 4, 5, 6, 7, 8}) {
        if (ConnectionStatusText(code, language).size() > ConnectionStatusText(in.status, language).size())
          in.status = code;
      }
    }
    SyncStreamWindowFrame(*window, frame, in, {}, false, {});
    // The network status at its widest: the busiest traffic, the largest
    // picture, the longest figures and connection mode, the longest names
    // and addresses the session reports.
    StreamStatisticsInputs stats;
    stats.connected = connected;
    stats.panel_open = connected;
    stats.language = language;
    for (TrafficClass* c : {&stats.traffic.video, &stats.traffic.audio, &stats.traffic.data, &stats.traffic.total})
      *c = {999'999'999, 0, 1, 999'999'999, 0};
    stats.traffic.encrypted = true;
    stats.traffic.local_address = std::string(testing::kIpv6Endpoint);
    stats.traffic.remote_address = std::string(testing::kIpv6Endpoint);
    stats.codecs.host_encoder = stats.codecs.decoder_names = widest_.name;
    stats.connection_mode = !direct && LocalizeText("connection_mode_relay", language).size() >
                                              LocalizeText("connection_mode_direct", language).size()
                                ? 1
                                : 0;
    stats.frame_width = 7680;
    stats.frame_height = 4320;
    stats.presented_fps = 999;
    stats.decoded_fps = 999;
    stats.host_frame_rate = 999;
    const auto now = std::chrono::steady_clock::now();
    stats.rtt_ms = 9999;
    stats.rtt_valid = true;
    stats.rtt_time = now;
    CachedLatency cached{VideoLatencyAverage{9999, 1, false}, now};
    SyncStreamStatistics(*window, stats, latency, cached, now);
  };
  std::string cut = Survey(*window, kStreamWidth, kStreamHeight, "the stream window", "whole_texts_stream_connecting",
                           [&](int32_t language) { fill(language, false); });
  // Connected, with the control bar opened from its handle at the top left
  // of the picture and the network status shown under it.
  fill(kLanguageEnglish, true);
  ASSERT_TRUE(ui::testing::ClickAt(10, 32 + 19));
  ASSERT_TRUE(PumpUntil([&] { return window->get_control_bar_open() && window->get_control_bar_reveal() >= 1; }));
  cut += Survey(*window, kStreamWidth, kStreamHeight, "the stream window connected", "whole_texts_stream",
                [&](int32_t language) { fill(language, true); });
  // The network status's cards, each shown while the pointer rests on its
  // line: the frame rates' on the displayed rate, the endpoints' on the
  // connection mode's pill (found by its colour). The lines move with each
  // language's labels: each is pointed at anew from within the panel, in
  // a focused window, once its language is filled.
  ASSERT_TRUE(ui::testing::MovePointer(150, 100));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  // A card hangs over the lines next to the one pointed at, as designed.
  std::vector<ReviewedCut> under_card(std::begin(kReviewed), std::end(kReviewed));
  under_card.push_back({"stream_window.slint summary_value", "",
                        "a line of the network status a hover card lies over while the pointer rests on the line "
                        "next to it: it shows whole once the pointer moves on, as the panel's own survey shows it"});
  for (const bool endpoints : {false, true}) {
    const std::string what = endpoints ? "endpoints" : "frame rates";
    direct = endpoints;
    std::string unpointed;
    cut += testing::SurveyInEveryLanguage(
        window->backend(), kStreamWidth, kStreamHeight, "the stream window's card of its " + what,
        std::string("whole_texts_stream_card_") + (endpoints ? "endpoints" : "fps"), under_card, [&](int32_t language) {
                    fill(language, true);
                    ui::testing::MovePointer(150, 100);
                    const ui::Image before = ui::testing::WaitForSettledScreen(kStreamWidth, kStreamHeight);
                    std::optional<std::pair<int, int>> line;
                    if (endpoints) {
                      // Below the traffic table, whose total row is of a near colour.
                      constexpr uint32_t kModePill = 0xEDF3FC;
                      constexpr int kBelowTable = 78 + 8 + 18 + 18 * 4 + 4;
                      const ui::testing::Box pill = ui::testing::FindColour(before, 0, kBelowTable, kStreamWidth / 2,
                                                                            kStreamHeight, kModePill, 1);
                      if (pill.found()) line = {pill.cx(), pill.cy()};
                    } else {
                      const std::string value(window->get_stats_display_fps_text());
                      ui::testing::TextFitSurvey finder(window->backend(), kStreamWidth, kStreamHeight);
                      for (const ui::testing::ShownText& t : finder.Texts()) {
                        if (!line && t.read && t.text == value && t.width > 0)
                          line = {static_cast<int>(t.x + t.width / 2), static_cast<int>(t.y + t.height / 2)};
                      }
                    }
                    const bool shown = line && ui::testing::MovePointer(line->first, line->second) && PumpUntil([&] {
                      return !ui::testing::SamePicture(ui::testing::GrabScreen(kStreamWidth, kStreamHeight), before);
                    });
                    if (!shown) unpointed += " " + std::to_string(language);
                  });
    EXPECT_EQ(unpointed, "") << "the " << what << " card did not show in these languages";
  }
  ui::testing::RunXdotool({"mousemove", "640", "700"});
  EXPECT_TRUE(cut.empty()) << cut;
}

// The stream window's popups while connected to a Windows host, each
// shown by the program's own sync code: the settings menu with the widest
// sizes its display lists and every error and status line it takes, the
// disconnect confirmation, the notice of a host service gone, the privacy
// screen unlocked on the host, the update recommended, and the unlock
// prompt of a Windows and a Linux host with the widest account names and
// its refusals.
TEST_F(WholeTextsWindowsTest, TheStreamWindowsPopupsShowTheirTextsWhole) {
  std::shared_ptr<ui::StreamWindow> window = ShowStreamWindow();
  ASSERT_NE(window, nullptr);
  StreamWindowFrameState frame;
  frame.centering_ticks_left = 0;
  StreamWindowFrameInputs base;
  base.device_name = widest_.name;
  base.status = 1;
  base.platform = 1;
  base.supports_relative_mouse = true;
  base.frame_width = 7680;
  base.frame_height = 4320;
  base.video_settings.host_takes_changes = true;
  base.video_settings.high_frame_rate = true;
  base.resolutions.listed = true;
  base.resolutions.display_key = "Display1";
  base.resolutions.sizes = {{7680, 4320}, {5120, 2880}, {1280, 720}};
  base.resolutions.current = 0;
  const auto sync = [&](int32_t language, const std::function<void(StreamWindowFrameInputs&)>& edit) {
    ApplyStreamStrings(window->backend(), language);
    StreamWindowFrameInputs in = base;
    in.language = language;
    edit(in);
    SyncStreamWindowFrame(*window, frame, in, {}, false, {});
  };
  const auto survey = [&](const std::string& state, const std::string& shot,
                          const std::function<void(StreamWindowFrameInputs&)>& edit) {
    return Survey(*window, kStreamWidth, kStreamHeight, state, "whole_texts_stream_" + shot,
                  [&](int32_t language) { sync(language, edit); });
  };
  sync(kLanguageEnglish, [](StreamWindowFrameInputs&) {});
  // The bar opened from its handle; without the privacy button its
  // settings and disconnect buttons are centred 185 and 289 px along it.
  ASSERT_TRUE(ui::testing::ClickAt(10, 32 + 19));
  ASSERT_TRUE(PumpUntil([&] { return window->get_control_bar_open() && window->get_control_bar_reveal() >= 1; }));
  // Each of the bar's buttons with its tooltip: found along the bar by the
  // tooltip each names, then pointed at in each language.
  std::vector<std::pair<int, std::string>> buttons;
  for (int x = 10; x < kStreamWidth / 2; x += 4) {
    ui::testing::RunXdotool({"mousemove", std::to_string(x), std::to_string(32 + 4 + 15)});
    ui::testing::PumpFor(std::chrono::milliseconds(15));
    const std::string tip = window->get_control_bar_tooltip_text();
    if (!tip.empty() && (buttons.empty() || buttons.back().second != tip)) buttons.emplace_back(x + 6, tip);
  }
  EXPECT_GE(buttons.size(), 4u) << "buttons with tooltips along the bar";
  std::string cut;
  for (const auto& [x, tip] : buttons) {
    bool shown = true;
    cut += Survey(*window, kStreamWidth, kStreamHeight, "the stream bar's tooltip of " + tip,
                  "whole_texts_stream_tooltip_" + std::to_string(x), [&, x = x](int32_t language) {
                    sync(language, [](StreamWindowFrameInputs&) {});
                    ui::testing::RunXdotool({"mousemove", std::to_string(x), std::to_string(32 + 4 + 15)});
                    shown = PumpUntil([&] { return window->get_control_bar_tooltip_visible(); }) && shown;
                  });
    EXPECT_TRUE(shown) << "the tooltip of " << tip;
  }
  // The tip a Windows host's refused microphone shows for a while, and the
  // hint of the game mode for its first seconds: each shown anew in each
  // language, and found still shown when the next language is filled.
  const auto banner_shown = [&](size_t index) {
    const std::vector<ui::StreamRect> rects = window->get_overlay_rects();
    return rects.size() > index && rects[index].width > 0;
  };
  struct Shown {
    const char* what;
    const char* shot;
    size_t index;
    std::function<void(int32_t, bool)> show;
  };
  const Shown shown_a_while[] = {
      {"microphone's tip", "microphone_tip", 7,
       [&](int32_t language, bool on) {
         sync(language, [&](StreamWindowFrameInputs& in) {
           in.host_supports_microphone = true;
           in.microphone_state = on ? 4 : 0;
         });
       }},
      {"game mode's hint", "game_mode_hint", 8,
       [&](int32_t language, bool on) {
         sync(language, [](StreamWindowFrameInputs&) {});
         window->set_game_mouse_mode(on);
       }},
  };
  for (const Shown& s : shown_a_while) {
    bool stayed = true;
    // Only the texts in its box, so that a survey ends while it shows.
    const auto in_box = [&, index = s.index](const ui::Image&) {
      const std::vector<ui::StreamRect> rects = window->get_overlay_rects();
      if (rects.size() <= index) return ui::testing::Box{};
      const ui::StreamRect& r = rects[index];
      return ui::testing::Box{static_cast<int>(r.x), static_cast<int>(r.y) + 32, static_cast<int>(r.x + r.width),
                              static_cast<int>(r.y + r.height) + 32};
    };
    cut += testing::SurveyInEveryLanguage(
        window->backend(), kStreamWidth, kStreamHeight, std::string("the stream window's ") + s.what,
        std::string("whole_texts_stream_") + s.shot, kReviewed,
        [&](int32_t language) {
          if (language > 0) stayed = banner_shown(s.index) && stayed;
          s.show(language, false);
          ASSERT_TRUE(PumpUntil([&] { return !banner_shown(s.index); }));
          // Drawn without it, so that it is made anew.
          ui::testing::WaitForSettledScreen(kStreamWidth, kStreamHeight);
          s.show(language, true);
          ASSERT_TRUE(PumpUntil([&] { return banner_shown(s.index); })) << s.what;
        },
        in_box);
    EXPECT_TRUE(banner_shown(s.index) && stayed) << "the " << s.what << " left before a survey ended";
    s.show(kLanguageEnglish, false);
  }
  if (!window->get_control_bar_open()) {
    ASSERT_TRUE(ui::testing::ClickAt(10, 32 + 19));
  }
  ASSERT_TRUE(PumpUntil([&] { return window->get_control_bar_open() && window->get_control_bar_reveal() >= 1; }));
  ASSERT_TRUE(ui::testing::ClickAt(185, 32 + 4 + 15));
  ASSERT_TRUE(PumpUntil([&] { return window->get_settings_popup_open(); }));
  cut += survey("the stream settings refused", "settings", [](StreamWindowFrameInputs& in) {
    in.video_settings.refused = true;
    in.resolutions.failed = true;
  });
  window->set_sensitivity_error_text("");
  cut += Survey(*window, kStreamWidth, kStreamHeight, "the stream settings failing to save", "whole_texts_stream_sensitivity",
                [&](int32_t language) {
                  sync(language, [](StreamWindowFrameInputs& in) { in.video_settings.pending = true; in.video_settings.waited_ms = 999999; });
                  window->set_sensitivity_error_text(LookupTranslation("保存失败，请重试", language));
                });
  window->set_sensitivity_error_text("");
  // The list of sizes, opened by its field (which shows the current one).
  {
    sync(kLanguageEnglish, [](StreamWindowFrameInputs&) {});
    ui::testing::WaitForSettledScreen(kStreamWidth, kStreamHeight);
    const std::string current(window->get_resolution_model().at(0));
    std::optional<std::pair<int, int>> field;
    ui::testing::TextFitSurvey finder(window->backend(), kStreamWidth, kStreamHeight);
    for (const ui::testing::ShownText& t : finder.Texts()) {
      if (!field && t.text == current && t.width > 0)
        field = {static_cast<int>(t.x + t.width / 2), static_cast<int>(t.y + t.height / 2)};
    }
    ASSERT_TRUE(field.has_value()) << "no resolution field showing " << current;
    ASSERT_TRUE(ui::testing::ClickAt(field->first, field->second));
    // The list's box is left out of the video's shape while it shows.
    const auto list_shown = [&] {
      const std::vector<ui::StreamRect> rects = window->get_overlay_rects();
      return rects.size() > 4 && rects[4].width > 0;
    };
    ASSERT_TRUE(PumpUntil(list_shown));
    bool stayed = true;
    // The list drops over the rows below its field, as designed.
    std::vector<ReviewedCut> under_list(std::begin(kReviewed), std::end(kReviewed));
    under_list.push_back({"widgets/video_setting_row.slint:73", "",
                          "the label of the settings row the open list of sizes lies over: it shows whole once the "
                          "list closes, as the menu's other states show it"});
    window->global<ui::Motion>().set_reduced_motion(true);
    cut += testing::SurveyInEveryLanguage(window->backend(), kStreamWidth, kStreamHeight,
                                          "the stream settings' list of sizes", "whole_texts_stream_sizes", under_list,
                                          [&](int32_t language) {
                                            sync(language, [](StreamWindowFrameInputs&) {});
                                            stayed = PumpUntil(list_shown) && stayed;
                                          });
    EXPECT_TRUE(stayed) << "the list of sizes closed";
    // A click on the field while its list is open lands on the list's catcher.
    ASSERT_TRUE(ui::testing::ClickAt(field->first, field->second));
    ASSERT_TRUE(PumpUntil([&] { return !list_shown() && window->get_settings_popup_open(); }));
  }
  ASSERT_TRUE(ui::testing::ClickAt(289, 32 + 4 + 15));
  ASSERT_TRUE(PumpUntil([&] { return window->get_disconnect_confirm_open(); }));
  cut += survey("the stream's disconnect confirmation", "disconnect", [](StreamWindowFrameInputs&) {});
  ASSERT_TRUE(ui::testing::ClickAt(289, 32 + 4 + 15));
  ASSERT_TRUE(PumpUntil([&] { return !window->get_disconnect_confirm_open(); }));
  cut += survey("the stream's notice of a host service gone", "service_notice", [](StreamWindowFrameInputs& in) {
    in.service_status_received = true;
    in.service_available = false;
  });
  cut += survey("the stream's privacy screen unlocked on the host", "privacy_notice",
                [](StreamWindowFrameInputs& in) {
                  in.privacy.host_supports = true;
                  in.privacy.received = true;
                  in.privacy.status.supported = true;
                  in.privacy.local_unlock_notice = true;
                });
  cut += survey("the stream's update recommended", "update_recommended",
                [](StreamWindowFrameInputs& in) { in.remote_update_recommended = true; });
  // The unlock prompt as its sync shows it for an offer no saved password answers.
  class NoSavedPasswords : public UnlockPasswordStore {
   public:
    std::shared_ptr<unlock::SavedPassword> LoadSavedPassword(const std::string&, const std::string&) override {
      return nullptr;
    }
    bool UpdateSavedPassword(const unlock::SavedPassword&, bool, const std::vector<uint8_t>*) override {
      return true;
    }
    bool CanSave() override { return true; }
  };
  const auto store = std::make_shared<NoSavedPasswords>();
  testing::FakeControllerSession session{nullptr};
  UnlockViewState view;
  const SteadyTrustClock clock;
  // A Windows account of a domain and a user at their longest, and a Linux
  // host and user of 64 characters each.
  const std::string windows_account = std::string(15, 'W') + "\\" + std::string(20, 'W');
  const std::string linux_account = "linux:" + widest_.name + ":" + std::string(32, 'W');
  for (const auto& [account, kind] : {std::pair{windows_account, "Windows"}, std::pair{linux_account, "Linux"}}) {
    for (bool refused : {false, true}) {
      cut += Survey(*window, kStreamWidth, kStreamHeight,
                    std::string("the unlock prompt of a ") + kind + (refused ? " host refused" : " host"),
                    std::string("whole_texts_stream_unlock_") + kind + (refused ? "_refused" : ""),
                    [&](int32_t language) {
                      sync(language, [](StreamWindowFrameInputs&) {});
                      {
                        std::lock_guard lock(session.unlock_mutex);
                        session.unlock = {};
                        session.unlock.state = kUnlockOfferReceived;
                        session.unlock.offer.nonce = "n" + std::to_string(language);
                        session.unlock.offer.account = account;
                        session.unlock.deadline = clock.Now() + std::chrono::seconds(120);
                      }
                      UnlockPassInputs in;
                      in.language = language;
                      in.history_account = [] { return std::string(unlock::kHistoryPrefix) + std::string(64, 'a'); };
                      in.run_task = [](std::function<void()> task) { task(); };
                      in.submit = [](std::shared_ptr<std::string>) {};
                      for (int pass = 0; pass < 3; ++pass) SyncSessionUnlock(*window, view, session, store, clock, in);
                      if (refused) {
                        {
                          std::lock_guard lock(session.unlock_mutex);
                          session.unlock.state = kUnlockRejected;
                        }
                        SyncSessionUnlock(*window, view, session, store, clock, in);
                      }
                    });
    }
  }
  EXPECT_TRUE(cut.empty()) << cut;
}

// The stream window's display tabs of a host with four displays, one of
// them virtual and the others named at their longest: a tab's title shown
// by a pointer over it, and the hint of a tab's window button while the
// host opens displays in windows, and while it cannot.
TEST_F(WholeTextsWindowsTest, TheStreamWindowsDisplayTabsShowTheirTextsWhole) {
  std::shared_ptr<ui::StreamWindow> window = ShowStreamWindow();
  ASSERT_NE(window, nullptr);
  StreamWindowFrameState frame;
  frame.centering_ticks_left = 0;
  DisplayTabsState tabs;
  int32_t shown = 0;
  std::vector<gui_detail::RemoteDisplay> displays(4);
  for (size_t i = 0; i < displays.size(); ++i) {
    displays[i].index = static_cast<int32_t>(i);
    displays[i].name = i == 2 ? std::string(kVirtualDisplayName) : widest_.name;
    displays[i].right = displays[i].width = 7680;
    displays[i].bottom = displays[i].height = 4320;
  }
  const auto sync = [&](int32_t language, bool has_key, bool supported) {
    ApplyStreamStrings(window->backend(), language);
    StreamWindowFrameInputs in;
    in.device_name = widest_.name;
    in.language = language;
    in.status = 1;
    in.platform = 1;
    SyncStreamWindowFrame(*window, frame, in, {}, false, {});
    DisplayTabsInputs t;
    t.connected = true;
    t.has_display_windows_key = has_key;
    t.supports_display_windows = supported;
    t.language = language;
    SyncStreamDisplayTabs(*window, tabs, displays, shown, {}, t);
  };
  // The pointer over the tab's caption, or over its window button right of it.
  const auto point_at = [&](int tab, bool button) {
    ui::testing::RunXdotool({"mousemove", "640", "400"});
    ui::testing::WaitForSettledScreen(kStreamWidth, kStreamHeight);
    const std::string label(window->get_display_tabs_model().at(tab));
    ui::testing::TextFitSurvey finder(window->backend(), kStreamWidth, kStreamHeight);
    for (const ui::testing::ShownText& t : finder.Texts()) {
      if (t.text != label || t.y > 32) continue;
      const int x = static_cast<int>(button ? t.x + t.width + 14 : t.x + t.width / 2);
      ui::testing::RunXdotool({"mousemove", std::to_string(x), std::to_string(static_cast<int>(t.y + t.height / 2))});
      // The bubble's box is left out of the video's shape while it shows.
      return ui::testing::PumpUntil([&] {
        const std::vector<ui::StreamRect> rects = window->get_overlay_rects();
        return rects.size() > 9 && rects[9].width > 0;
      });
    }
    return false;
  };
  std::string cut;
  struct Hover {
    const char* what;
    const char* shot;
    int tab;
    bool button, has_key, supported;
  };
  for (const Hover& h : {Hover{"a display tab's title", "tab_title", 3, false, true, true},
                         Hover{"a display tab's window button", "tab_button", 0, true, true, true},
                         Hover{"a display tab's window button the host lacks", "tab_button_unsupported", 1, true,
                               true, false},
                         Hover{"a display tab's window button of an old host", "tab_button_old_host", 3, true, false,
                               false}}) {
    bool pointed = true;
    cut += Survey(*window, kStreamWidth, kStreamHeight, std::string("the stream window with ") + h.what,
                  std::string("whole_texts_stream_") + h.shot, [&](int32_t language) {
                    sync(language, h.has_key, h.supported);
                    pointed = point_at(h.tab, h.button) && pointed;
                  });
    EXPECT_TRUE(pointed) << h.what << " showed no tooltip";
  }
  ui::testing::RunXdotool({"mousemove", "640", "400"});
  EXPECT_TRUE(cut.empty()) << cut;
}

// A detached display's window while its picture is awaited.
TEST_F(WholeTextsWindowsTest, TheDisplayWindowShowsItsTextWhole) {
  std::shared_ptr<ui::DisplayWindow> window = ui::DisplayWindow::create();
  ASSERT_NE(window, nullptr);
  window->window().set_size(kDisplayWidth, kDisplayHeight);
  ASSERT_TRUE(ui::testing::ShowAtOrigin(*window, {kDisplayWidth / 2, 10, 0x000000, "black video area"}));
  const std::string cut = Survey(*window, kDisplayWidth, kDisplayHeight, "the display window", "whole_texts_display",
                                 [&](int32_t language) {
                                   ApplyStreamStrings(window->backend(), language);
                                   window->set_status_text(LocalizeText("receiving_screen", language));
                                 });
  EXPECT_TRUE(cut.empty()) << cut;
}

// The file browser over folders with files of the longest names, and a
// task of one of them, made for each language as the program makes it;
// then in each window its folder tree opened from the path row over
// folders of the longest names a level deep, a file picked with the folder
// it goes to, the longest error a copy reports, and a folder that cannot
// be opened.
TEST_F(WholeTextsWindowsTest, TheFileBrowserShowsItsTextsWhole) {
  using namespace testing::file_browser;
  const fs::path root = fs::temp_directory_path() / ("bv_whole_texts_" + std::to_string(::getpid()));
  for (const char* side : {"local", "remote"}) {
    fs::create_directories(root / side / widest_.name);
    fs::create_directories(root / side / folder_name_ / folder_name_);
    std::ofstream(root / side / file_name_) << "x";
  }
  testing::LoopbackSource source((root / "local").string(), (root / "remote").string());
  file_transfer::TransferRecord task;
  task.id = 7;
  task.name = file_name_;
  task.total_bytes = 999'999'999'999;
  task.transferred_bytes = 499'999'999'999;
  task.rate_bits = 999'999'999;
  task.state = file_transfer::TransferState::Sending;
  source.tasks = {task};
  // What a failed copy or listing can say.
  constexpr const char* kErrors[] = {"timeout", "disconnected", "browser_not_open", "directory_unavailable",
                                     "pagination_unsupported", "invalid_listing", "directory_not_writable",
                                     "incompatible_directory_name", "unknown_directory_separator",
                                     "symbolic_link", "too_many_files", "file_unreadable", "busy",
                                     "already_finished", "unknown"};
  const std::vector<ui::testing::PixelProbe> popup_open{{kLocalX + 14, kPopupY + 60, 0xE2E8F0, "popup border", 6}};
  const std::vector<ui::testing::PixelProbe> popup_closed{
      {kLocalX + 14, kPopupY + 60, 0xFFFFFF, "pane without popup", 6}};
  std::string cut;
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    FileBrowserWindow::Options options;
    options.title_name = widest_.name;
    FileBrowserWindow browser(source, kPeer, true, language, std::move(options));
    const ui::FileBrowserWindow& w = browser.window();
    browser.window().window().set_position(0, 0);
    browser.DeviceLabel(widest_.name);
    browser.Present(true);
    const auto tick = [&](const std::function<bool()>& done) {
      return PumpUntil([&] {
        browser.HandleReply();
        return done();
      }, std::chrono::seconds(30));
    };
    ASSERT_TRUE(tick([&] {
      return w.window().is_visible() && w.get_local_entries().size() == 3 && w.get_remote_entries().size() == 3 &&
             w.get_tasks().size() == 1;
    }));
    // One language a window, as the program makes one for the language set.
    ui::testing::TextFitSurvey survey(browser.window().backend(), kBrowserWidth, kBrowserHeight);
    const std::string code(GuiApplication::LanguageOptions()[language].code);
    const auto survey_as = [&](const std::string& state, const std::string& shot) {
      const std::string found = survey.Unreviewed("the file browser" + state + " in " + code, kReviewed);
      if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR"); dir && !found.empty())
        ui::testing::WritePng(survey.picture(),
                              std::string(dir) + "/whole_texts_file_browser" + shot + "_" + code + ".png");
      return found;
    };
    cut += survey_as("", "");
    // The folder tree: Home, its folders and Drives; the longest-named
    // folder (the second row under Home) opened by its arrow.
    ASSERT_TRUE(ui::testing::ClickAt(TreeButtonX(kLocalX), kPathRowY));
    ASSERT_EQ(ui::testing::WaitForPixels(popup_open), "");
    const size_t rows = w.get_local_tree().size();
    ASSERT_GE(rows, 4u);
    const int deep = w.get_local_tree()[1].name == folder_name_ ? 1 : 2;
    ASSERT_EQ(std::string(w.get_local_tree()[deep].name), folder_name_);
    ASSERT_TRUE(ui::testing::ClickAt(kLocalX + 14 + 12 + 12 + 11, TreeRowY(deep)));
    ASSERT_TRUE(tick([&] { return w.get_local_tree().size() == rows + 1; }));
    ui::testing::WaitForSettledScreen(kBrowserWidth, kBrowserHeight);
    cut += survey_as("'s folder tree", "_tree");
    ASSERT_TRUE(ui::testing::ClickAt(kRemoteX + 40, kHeadingY));
    ASSERT_EQ(ui::testing::WaitForPixels(popup_closed), "");
    // A remote file picked: the line under the status names where it goes.
    ASSERT_TRUE(ui::testing::ClickAt(NameX(kRemoteX), RowY(0)));
    ASSERT_TRUE(tick([&] { return w.get_remote_selected_count() == 1; }));
    cut += survey_as(" with a file picked", "_picked");
    // Apart by more than a double click's time, which would open the row.
    ui::testing::PumpFor(std::chrono::milliseconds(600));
    ASSERT_TRUE(ui::testing::ClickAt(NameX(kRemoteX), RowY(0)));
    ASSERT_TRUE(tick([&] { return w.get_remote_selected_count() == 0; }));
    // A copy started into the deepest folder: for a few seconds the status
    // line names where it goes. Surveyed again should the notice leave
    // before the survey ends.
    const std::string deep_folder = (root / "local" / folder_name_ / folder_name_).string();
    // Typed into the path field, as a folder not listed in the pane is opened.
    browser.RequestListing(FileBrowserWindow::kLocal, deep_folder, false);
    ASSERT_TRUE(tick([&] {
      return !w.get_local_loading() && w.get_local_path() == deep_folder && browser.CanTransfer();
    }));
    bool noticed = false;
    for (int attempt = 0; attempt < 3 && !noticed; ++attempt) {
      browser.SetStatus("", false);
      ASSERT_TRUE(browser.StartTransfer(FileBrowserWindow::kRemote, {(root / "remote" / file_name_).string()},
                                        deep_folder));
      ASSERT_TRUE(tick([&] { return w.get_notice_visible(); }));
      const std::string found = survey_as("'s notice of a copy", "_copy_notice");
      noticed = w.get_notice_visible();
      if (noticed) cut += found;
    }
    EXPECT_TRUE(noticed) << "the copy's notice left before each survey ended in " << code;
    // The longest error of a copy, and a folder that cannot be listed.
    std::string longest;
    for (const char* error : kErrors) {
      if (const std::string text = browser.ErrorText(error); text.size() > longest.size()) longest = text;
    }
    browser.RequestListing(FileBrowserWindow::kLocal, (root / "local" / widest_.name / "gone").string(), false);
    ASSERT_TRUE(tick([&] { return !w.get_local_loading() && w.get_local_error_text() != ""; }));
    browser.SetStatus(longest, true);
    cut += survey_as(" with its errors", "_errors");
    // The file dragged from the remote pane over the local one: the card at
    // the pointer and the pane's drop badge; then the card with the pointer
    // in the window's bottom right corner, and let go there.
    browser.SetStatus("", false);
    browser.RequestListing(FileBrowserWindow::kLocal, (root / "local").string(), false);
    ASSERT_TRUE(tick(
        [&] { return !w.get_local_loading() && w.get_local_error_text() == "" && w.get_local_entries().size() == 3; }));
    ASSERT_TRUE(ui::testing::MovePointer(NameX(kRemoteX), RowY(2)));
    ASSERT_TRUE(ui::testing::RunXdotool({"mousedown", "1"}));
    for (int x = NameX(kRemoteX) - 10; x >= 200; x -= 40) {
      ASSERT_TRUE(ui::testing::MovePointer(x, RowY(2) + 60));
      ui::testing::PumpFor(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(tick([&] { return w.get_drag_active() && w.get_drop_target() == 0; }));
    ui::testing::WaitForSettledScreen(kBrowserWidth, kBrowserHeight);
    cut += survey_as(" dragging a file over a pane", "_drag");
    ASSERT_TRUE(ui::testing::MovePointer(kBrowserWidth - 2, kBrowserHeight - 2));
    ASSERT_TRUE(tick([&] { return w.get_drag_active() && w.get_drop_target() == -1; }));
    ui::testing::WaitForSettledScreen(kBrowserWidth, kBrowserHeight);
    cut += survey_as(" dragging a file into its corner", "_drag_corner");
    ASSERT_TRUE(ui::testing::RunXdotool({"mouseup", "1"}));
    ASSERT_TRUE(tick([&] { return !w.get_drag_active(); }));
  }
  fs::remove_all(root);
  EXPECT_TRUE(cut.empty()) << cut;
}

// The clipboard notice receiving files, and the transfer notice of a file
// sent to a device, each of the longest names.
TEST_F(WholeTextsWindowsTest, TheNoticesShowTheirTextsWhole) {
  std::map<uint32_t, TransferNotice> transfers;
  TransferNoticeWindow transfer_window;
  ClipboardNoticeWindow clipboard_window;
  NoticeProgram program;
  NoticeWindows notices({transfers, transfer_window, clipboard_window}, program);
  program.alias = widest_.name;

  clipboard::ClipboardNotice offer;
  offer.id = 1;
  offer.state = 0;
  offer.file_name = file_name_;
  offer.file_count = 999;
  offer.files_done = 998;
  offer.total_bytes = 999'999'999'999;
  offer.bytes_done = 499'999'999'999;
  program.notice = offer;
  notices.Sync();
  ASSERT_NE(clipboard_window.window, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return clipboard_window.window->window().is_visible(); }, std::chrono::seconds(30)));
  std::string cut = Survey(*clipboard_window.window, kClipboardWidth, kClipboardHeight, "the clipboard notice",
                           "whole_texts_clipboard", [&](int32_t language) {
                             program.language = language;
                             notices.Sync();
                           });
  // The same notice's outcomes and refusals, each as the clipboard reports it.
  struct Outcome {
    const char* what;
    const char* shot;
    std::function<void(clipboard::ClipboardNotice&)> edit;
  };
  const std::vector<Outcome> outcomes = {
      {"received", "done", [](clipboard::ClipboardNotice& n) { n.state = 1; }},
      {"failed", "failed", [](clipboard::ClipboardNotice& n) { n.state = 2; }},
      {"cancelled", "cancelled", [](clipboard::ClipboardNotice& n) { n.state = 3; }},
      {"without file pasting", "no_fuse", [](clipboard::ClipboardNotice& n) { n.reason = 1; }},
      {"failing to paste files", "paste_failed", [](clipboard::ClipboardNotice& n) { n.reason = 3; }},
      {"of a text not sent", "text_unsent",
       [](clipboard::ClipboardNotice& n) {
         n.state = 2;
         n.text_detail = clipboard::ClipboardNotice::TextDetail{"", UINT64_MAX, 0};
       }},
      {"of a text over its limit", "text_too_long",
       [](clipboard::ClipboardNotice& n) {
         n.state = 2;
         n.text_detail = clipboard::ClipboardNotice::TextDetail{"", UINT64_MAX, 4u << 20};
       }},
      {"of a text over the device's limit", "text_too_long_for_peer",
       [](clipboard::ClipboardNotice& n) {
         n.state = 2;
         n.text_detail = clipboard::ClipboardNotice::TextDetail{kPeer, UINT64_MAX, 128u << 10};
       }},
  };
  for (const Outcome& outcome : outcomes) {
    cut += Survey(*clipboard_window.window, kClipboardWidth, kClipboardHeight,
                  std::string("the clipboard notice ") + outcome.what,
                  std::string("whole_texts_clipboard_") + outcome.shot,
                  [&](int32_t language) {
                    program.language = language;
                    clipboard::ClipboardNotice n = offer;
                    outcome.edit(n);
                    // Just ended: an outcome stays a few seconds.
                    n.updated = std::chrono::steady_clock::now();
                    program.notice = n;
                    notices.Sync();
                  });
    EXPECT_TRUE(clipboard_window.window->window().is_visible()) << outcome.what;
  }
  program.notice.reset();
  notices.Sync();

  TransferStatus sent;
  sent.transfer_id = 5;
  sent.name = file_name_;
  sent.peer_id = kPeer;
  sent.bytes_total = 999'999'999'999;
  sent.bytes_done = 499'999'999'999;
  sent.rate_bps = 999'999'999;
  sent.state = TransferStatus::kSending;
  program.transfers = {sent};
  notices.RefreshTransfers();
  notices.Sync();
  ASSERT_NE(transfer_window.window, nullptr);
  ASSERT_TRUE(PumpUntil([&] {
    notices.Sync();
    return transfer_window.window->window().is_visible();
  }, std::chrono::seconds(30)));
  cut += Survey(*transfer_window.window, kTransferWidth, kTransferHeight, "the transfer notice",
                "whole_texts_transfer", [&](int32_t language) {
                  program.language = language;
                  notices.RefreshTransfers();
                  notices.Sync();
                });
  // Two files sent, one failed and one cancelled.
  TransferStatus failed = sent, cancelled = sent;
  failed.state = TransferStatus::kFailed;
  cancelled.transfer_id = 6;
  cancelled.state = TransferStatus::kCancelled;
  program.transfers = {failed, cancelled};
  cut += Survey(*transfer_window.window, kTransferWidth, kTransferHeight, "the transfer notice of a failure",
                "whole_texts_transfer_failed", [&](int32_t language) {
                  program.language = language;
                  notices.RefreshTransfers();
                  notices.Sync();
                });
  EXPECT_TRUE(transfer_window.window->window().is_visible());
  NoticeWindows::Release({transfers, transfer_window, clipboard_window});
  EXPECT_TRUE(cut.empty()) << cut;
}

}  // namespace
}  // namespace brennvale
