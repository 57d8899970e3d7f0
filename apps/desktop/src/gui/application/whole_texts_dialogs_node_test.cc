// Every text a person reads off the main window's settings page, dialogs
// and overlays is shown whole, as whole_texts_node_test.cc checks its home
// page: each opened as the program opens it, filled by the program's own
// code with the widest values it takes (server addresses, fingerprints,
// error texts with their numbers, 64-character group names) and drawn at
// the window's default size in each of the twelve languages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/diagnostics_export.h"
#include "gui/application/testing/whole_texts.h"
#include "gui/application/testing/whole_texts_main_window.h"
#include "about/about_data.h"
#include "gui/main_window/main_window_about.h"
#include "gui/main_window/main_window_panels.h"
#include "gui/main_window/release_note_paragraphs.h"
#include "gui/main_window/update_presentation.h"
#include "gui/main_window/main_window_sync.h"
#include "gui/ui/main_window.h"
#include "gui/ui/text_measure_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/translation.h"
#include "updates/version_info.h"
#include "version_checker/version_checker.h"

namespace brennvale {

// From the stream view's code, whose header cannot share a unit with the
// main window's generated classes.
std::string StreamTargetLabel(const std::string& remote_id, const std::string& lan_host, int lan_port);

namespace {

namespace fs = std::filesystem;
using ui::testing::PumpUntil;
using ui::testing::ReviewedCut;

constexpr const char* kPeer = "999999999";
// This build's version, three parts of three of the widest digit.
constexpr const char* kVersion = "888.888.888";

// The widest version the update check takes and offers: three parts each
// just under 2^31 and the largest patch number.
std::string WidestUpdateLabel() {
  VersionInfo latest;
  latest.version = "2147483647.2147483647.2147483647";
  latest.patch = 9999;
  return AvailableUpdateLabel("1.0.0", latest).value_or("");
}

// Cuts that may stay, each with its reason.
constexpr ReviewedCut kReviewed[] = {
    {"trusted_devices/push_button.slint caption", "/",
     "the folder received files go to, on the settings page's button, elided to it as designed: the button's "
     "accessible label gives it whole"},
    {"message_panel/announcement_row.slint title_label", "",
     "an announcement's title in the list, elided as its row is: the reader beside it shows it whole, and so does "
     "its accessible text"},
    {"trusted_devices/device_row.slint name_label", "",
     "a trusted device's name in its row, elided as designed: its accessible text gives it whole, and its ID and "
     "fingerprint are shown whole beside it"},
};

class WholeTextsDialogsTest : public testing::WholeTextsSuite {
 protected:
  static void SetUpTestSuite() {
    testing::WholeTextsSuite::SetUpTestSuite();
    if (HasFatalFailure()) return;
    main_ = testing::ShowMainWindowAtOrigin(false);
    ASSERT_NE(main_, nullptr);
  }
  static void TearDownTestSuite() {
    main_.reset();
    testing::WholeTextsSuite::TearDownTestSuite();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(main_, nullptr);
    main_->invoke_reset_home_page();
  }

  // A scrolling page in each language, from its top down to its end a
  // wheel's few turns at a time over `at`, as a person scrolls it.
  static std::string SurveyScrolled(const std::string& state, const std::string& shot, std::pair<int, int> at,
                                    const std::function<void(int32_t)>& fill) {
    const auto wheel = [&](int button, int turns) {
      const bool turned = ui::testing::RunXdotool({"mousemove", std::to_string(at.first), std::to_string(at.second),
                                                   "click", "--repeat", std::to_string(turns), "--delay", "5",
                                                   std::to_string(button)});
      // The list glides to its new place.
      ui::testing::WaitForSettledScreen(testing::kMainWidth, testing::kMainHeight);
      return turned;
    };
    ui::testing::TextFitSurvey survey(main_->backend(), testing::kMainWidth, testing::kMainHeight);
    survey.LimitTo(testing::DialogCard);
    const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR");
    std::string found;
    for (int32_t language = 0; language < kLanguageCount; ++language) {
      testing::WordMainWindow(*main_, language);
      fill(language);
      if (!wheel(4, 40)) return state + ": the page does not scroll\n";
      const std::string code(GuiApplication::LanguageOptions()[language].code);
      ui::Image last;
      // Three turns move it less than its height: no row is skipped.
      for (int step = 0; step < 16; ++step) {
        const std::string here =
            survey.Unreviewed(state + " in " + code + " scrolled " + std::to_string(step) + " times", kReviewed);
        found += here;
        if (survey.blind()) return found;
        if (ui::testing::SamePicture(survey.picture(), last)) break;
        last = survey.picture();
        if (dir && !here.empty())
          ui::testing::WritePng(last, std::string(dir) + "/" + shot + "_" + code + "_" + std::to_string(step) + ".png");
        wheel(5, 3);
      }
    }
    return found;
  }

  // A state of the window: opened and filled by `fill` in each language,
  // closed by `close` once surveyed; its pictures are whole_texts_`shot`_*.
  struct State {
    std::string what;
    std::string shot;
    std::function<void(int32_t)> fill;
    std::function<void()> close;
  };
  static std::string SurveyStates(const std::vector<State>& states) {
    std::string cut;
    for (const State& state : states) {
      cut += Survey(state.what, "whole_texts_" + state.shot, state.fill);
      state.close();
    }
    return cut;
  }

  // Over the page it dims: the page's own texts lie under its card.
  // Clicks every text that reads `text` in the window, the page scrolled by
  // the wheel over `at` from its top to its end: the buttons of a list.
  static void ClickEvery(const std::string& text, std::pair<int, int> at) {
    const auto wheel = [&](int button, int turns) {
      ui::testing::RunXdotool({"mousemove", std::to_string(at.first), std::to_string(at.second), "click", "--repeat",
                               std::to_string(turns), "--delay", "5", std::to_string(button)});
      ui::testing::WaitForSettledScreen(testing::kMainWidth, testing::kMainHeight);
    };
    wheel(4, 40);
    ui::testing::TextFitSurvey survey(main_->backend(), testing::kMainWidth, testing::kMainHeight);
    for (int step = 0; step < 8; ++step) {
      const ui::testing::Box card =
          testing::DialogCard(ui::testing::GrabScreen(testing::kMainWidth, testing::kMainHeight));
      std::vector<ui::testing::ShownText> clicked;
      for (const ui::testing::ShownText& t : survey.Texts()) {
        const int x = static_cast<int>(t.x + t.width / 2), y = static_cast<int>(t.y + t.height / 2);
        // The label a screen reader reads, not the measure beside it.
        if (t.text != text || !t.read || x < card.left || x > card.right || y < card.top || y > card.bottom) continue;
        const bool again = std::any_of(clicked.begin(), clicked.end(), [&](const ui::testing::ShownText& c) {
          return x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.height;
        });
        if (again) continue;
        clicked.push_back(t);
        ui::testing::ClickAt(x, y);
        ui::testing::WaitForSettledScreen(testing::kMainWidth, testing::kMainHeight);
      }
      wheel(5, 3);
    }
    wheel(4, 40);
  }

  // The cuts `survey` finds now, as Unreviewed lists them, but for the
  // lines found short under `over`: an open list or a hint bubble lies over
  // the page's rows as designed, and the page's own survey reads them whole.
  static std::string CutsBeside(ui::testing::TextFitSurvey& survey, const std::string& state, ui::testing::Box over) {
    const std::vector<ui::testing::CutText> cuts = survey.CutTexts();
    if (survey.blind()) return state + ": the survey saw no text or missed a frame\n";
    std::vector<ui::testing::CutText> beside;
    for (const ui::testing::CutText& c : cuts) {
      const ui::testing::ShownText& t = c.text;
      const bool under = c.short_by > 0 && t.x < over.right && t.x + t.width > over.left && t.y < over.bottom &&
                         t.y + t.height > over.top;
      if (!under) beside.push_back(c);
    }
    return ui::testing::UnreviewedOf(state, beside, kReviewed);
  }

  template <typename Fill>
  static std::string Survey(const std::string& state, const std::string& shot, Fill fill) {
    return testing::SurveyMainWindow(*main_, state, shot, kReviewed, fill, testing::DialogCard);
  }

  static inline std::shared_ptr<ui::MainWindow> main_;
};

// The settings page with every row the markup has, filled from a
// configuration by the program's own code, scrolled from its first section
// to its last; and with the longest error its save shows.
TEST_F(WholeTextsDialogsTest, TheSettingsPageShowsEverySectionWhole) {
  const fs::path dir = fs::temp_directory_path() / ("bv_whole_settings_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ConfigCenter config(dir / "config.ini");
  ASSERT_EQ(config.SetFileTransferSavePath(dir.string() + "/" + widest_.name), 0);
  FillSettingsPageFromConfig(*main_, config, true);
  for (auto set : {&ui::MainWindow::set_auto_virtual_display_supported, &ui::MainWindow::set_ip_direct_mode_supported,
                   &ui::MainWindow::set_macos_immersive_fullscreen_supported,
                   &ui::MainWindow::set_swap_macos_ctrl_cmd_supported,
                   &ui::MainWindow::set_lock_on_disconnect_supported,
                   &ui::MainWindow::set_enable_privacy_screen_supported, &ui::MainWindow::set_is_macos})
    ((*main_).*set)(true);
  main_->set_settings_open(true);
  std::string cut = SurveyScrolled("the settings page", "whole_texts_settings", {450, 300}, [](int32_t) {});
  // Saved with a proxy the program refuses: the error under the list.
  cut += Survey("the settings page with its error", "whole_texts_settings_error", [&](int32_t language) {
    main_->set_signaling_proxy("http://");
    PersistSignalingSettings(*main_, config, language);
  });
  main_->set_settings_open(false);
  fs::remove_all(dir);
  EXPECT_TRUE(cut.empty()) << cut;
}

// Each list the settings page's choices open (the language, the renderer,
// the direct connection's mode, the codec, the privacy screen's mode),
// opened by its button as a person opens it, the page scrolled to it, in
// each language.
TEST_F(WholeTextsDialogsTest, TheSettingsPagesListsShowTheirChoicesWhole) {
  const fs::path dir = fs::temp_directory_path() / ("bv_whole_lists_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ConfigCenter config(dir / "config.ini");
  FillSettingsPageFromConfig(*main_, config, true);
  for (auto set : {&ui::MainWindow::set_auto_virtual_display_supported, &ui::MainWindow::set_ip_direct_mode_supported,
                   &ui::MainWindow::set_macos_immersive_fullscreen_supported,
                   &ui::MainWindow::set_swap_macos_ctrl_cmd_supported,
                   &ui::MainWindow::set_lock_on_disconnect_supported,
                   &ui::MainWindow::set_enable_privacy_screen_supported, &ui::MainWindow::set_is_macos})
    ((*main_).*set)(true);
  main_->set_settings_open(true);
  constexpr int kW = testing::kMainWidth, kH = testing::kMainHeight;
  const auto wheel = [&](int button, int turns) {
    ui::testing::RunXdotool({"mousemove", "450", "300", "click", "--repeat", std::to_string(turns), "--delay", "5",
                             std::to_string(button)});
    ui::testing::WaitForSettledScreen(kW, kH);
  };
  ui::testing::TextFitSurvey survey(main_->backend(), kW, kH);
  survey.LimitTo(testing::DialogCard);
  const char* shots = std::getenv("BV_UI_SCREENSHOT_DIR");
  std::string cut;
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    testing::WordMainWindow(*main_, language);
    const std::string code(GuiApplication::LanguageOptions()[language].code);
    wheel(4, 40);
    // A list's button is its choice's caption with the arrow right of it;
    // each is opened once, the page scrolled on until its end.
    std::vector<std::string> opened;
    ui::Image last;
    for (int step = 0; step < 16; ++step) {
      const ui::Image page = ui::testing::GrabScreen(kW, kH);
      if (ui::testing::SamePicture(page, last)) break;
      last = page;
      const ui::testing::Box card = testing::DialogCard(page);
      const std::vector<ui::testing::ShownText> texts = survey.Texts();
      for (const ui::testing::ShownText& arrow : texts) {
        if (arrow.where.rfind("settings/settings_select.slint", 0) != 0 || arrow.text != "\uf107") continue;
        const int x = static_cast<int>(arrow.x + arrow.width / 2), y = static_cast<int>(arrow.y + arrow.height / 2);
        // Whole in the card, clear of its scrolling edges.
        if (y < card.top + 40 || y > card.bottom - 40 || x < card.left || x > card.right) continue;
        // The choice shown on it, and with the row's label what tells the lists apart.
        std::string caption, row;
        float caption_x = 0;
        for (const ui::testing::ShownText& t : texts) {
          if (!t.read || std::abs(t.y + t.height / 2 - (arrow.y + arrow.height / 2)) >= 4 || t.x >= arrow.x) continue;
          row += t.text + "|";
          if (t.where == "widgets/fit_text.slint shown" && t.x > arrow.x - 260) caption = t.text, caption_x = t.x;
        }
        if (caption.empty() || std::find(opened.begin(), opened.end(), row) != opened.end()) continue;
        opened.push_back(row);
        ASSERT_TRUE(ui::testing::ClickAt(x, y));
        // Its rows lie under the button, the current one ticked: on a busy
        // machine, drawn a while after the click.
        EXPECT_TRUE(ui::testing::PumpUntil(
            [&] {
              const std::vector<ui::testing::ShownText> shown = survey.Texts();
              return std::any_of(shown.begin(), shown.end(), [&](const ui::testing::ShownText& t) {
                return t.where.rfind("settings/settings_select.slint", 0) == 0 && t.text == "\uf00c" &&
                       t.y > arrow.y + 20;
              });
            },
            std::chrono::seconds(10)))
            << caption << "'s list did not open in " << code;
        ui::testing::WaitForSettledScreen(kW, kH);
        const std::string state = "the settings page's list of " + caption + " in " + code;
        // The list opens under its button, as wide as it is.
        ui::testing::Box list;
        list.left = static_cast<int>(caption_x) - 10;
        list.right = static_cast<int>(arrow.x) + 26;
        list.top = static_cast<int>(arrow.y) + 28;
        list.bottom = card.bottom;
        const std::string here = CutsBeside(survey, state, list);
        cut += here;
        if (shots && !here.empty())
          ui::testing::WritePng(survey.picture(), std::string(shots) + "/whole_texts_settings_list_" + code + "_" +
                                                      std::to_string(opened.size()) + ".png");
        // Its click catcher covers the window: a click beside the list closes it.
        ASSERT_TRUE(ui::testing::ClickAt(20, kH - 20));
        ui::testing::WaitForSettledScreen(kW, kH);
      }
      wheel(5, 3);
    }
    EXPECT_EQ(opened.size(), 5u) << "lists opened in " << code;
  }
  main_->set_settings_open(false);
  fs::remove_all(dir);
  EXPECT_TRUE(cut.empty()) << cut;
}

// The hint each settings row with one shows while the pointer rests on the
// row, the page scrolled to it, in each language.
TEST_F(WholeTextsDialogsTest, TheSettingsPagesHintsShowTheirTextsWhole) {
  const fs::path dir = fs::temp_directory_path() / ("bv_whole_hints_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ConfigCenter config(dir / "config.ini");
  FillSettingsPageFromConfig(*main_, config, true);
  for (auto set : {&ui::MainWindow::set_auto_virtual_display_supported, &ui::MainWindow::set_ip_direct_mode_supported,
                   &ui::MainWindow::set_macos_immersive_fullscreen_supported,
                   &ui::MainWindow::set_swap_macos_ctrl_cmd_supported,
                   &ui::MainWindow::set_lock_on_disconnect_supported,
                   &ui::MainWindow::set_enable_privacy_screen_supported, &ui::MainWindow::set_is_macos})
    ((*main_).*set)(true);
  main_->set_settings_open(true);
  constexpr int kW = testing::kMainWidth, kH = testing::kMainHeight;
  const auto away = [] { ui::testing::RunXdotool({"mousemove", "2", std::to_string(kH - 2)}); };
  const auto wheel = [&](int button, int turns) {
    ui::testing::RunXdotool({"mousemove", "450", "300", "click", "--repeat", std::to_string(turns), "--delay", "5",
                             std::to_string(button)});
    away();
    ui::testing::WaitForSettledScreen(kW, kH);
  };
  ui::testing::TextFitSurvey survey(main_->backend(), kW, kH);
  survey.LimitTo(testing::DialogCard);
  const char* shots = std::getenv("BV_UI_SCREENSHOT_DIR");
  std::string cut;
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    testing::WordMainWindow(*main_, language);
    const std::string code(GuiApplication::LanguageOptions()[language].code);
    auto&& strings = main_->global<ui::UiStrings>();
    // Each row's label and its hint.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {strings.get_desktop_rate_control(), strings.get_desktop_rate_control_hint()},
        {strings.get_pause_video_when_minimized(), strings.get_pause_video_when_minimized_hint()},
        {strings.get_immersive_fullscreen(), strings.get_immersive_fullscreen_hint()},
        {strings.get_slint_backend(), strings.get_slint_backend_hint()},
        {strings.get_swap_remote_ctrl_cmd(), strings.get_swap_remote_ctrl_cmd_hint()},
        {strings.get_clipboard_sync(), strings.get_clipboard_sync_hint()}};
    wheel(4, 40);
    std::vector<std::string> hovered;
    ui::Image last;
    for (int step = 0; step < 16; ++step) {
      const ui::Image page = ui::testing::GrabScreen(kW, kH);
      if (ui::testing::SamePicture(page, last)) break;
      last = page;
      const ui::testing::Box card = testing::DialogCard(page);
      for (const ui::testing::ShownText& t : survey.Texts()) {
        const int x = static_cast<int>(t.x + std::min(t.width, t.natural_width) / 2);
        const int y = static_cast<int>(t.y + t.height / 2);
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == t.text; });
        if (!t.read || row == rows.end() || std::find(hovered.begin(), hovered.end(), t.text) != hovered.end() ||
            y < card.top + 40 || y > card.bottom - 40 || x < card.left || x > card.right)
          continue;
        hovered.push_back(t.text);
        ui::testing::RunXdotool({"mousemove", std::to_string(x), std::to_string(y)});
        ui::testing::WaitForSettledScreen(kW, kH);
        const std::vector<ui::testing::ShownText> shown = survey.Texts();
        const auto bubble = std::find_if(shown.begin(), shown.end(), [&](const ui::testing::ShownText& h) {
          return h.read && h.text == row->second && h.width > 0 &&
                 h.where != "settings/settings_dialog.slint hint_probe";
        });
        EXPECT_NE(bubble, shown.end()) << "no hint over " << t.text << " in " << code;
        // The bubble, its text 10 px in from its sides and 6 px from its top and bottom.
        ui::testing::Box over;
        if (bubble != shown.end()) {
          over.left = static_cast<int>(bubble->x) - 10;
          over.right = static_cast<int>(bubble->x + bubble->width) + 10;
          over.top = static_cast<int>(bubble->y) - 6;
          over.bottom = static_cast<int>(bubble->y + bubble->height) + 6;
        }
        const std::string here = CutsBeside(survey, "the settings page's hint of " + t.text + " in " + code, over);
        cut += here;
        if (shots && !here.empty())
          ui::testing::WritePng(survey.picture(), std::string(shots) + "/whole_texts_settings_hint_" + code + "_" +
                                                      std::to_string(hovered.size()) + ".png");
        away();
        ui::testing::WaitForSettledScreen(kW, kH);
      }
      wheel(5, 3);
    }
    EXPECT_EQ(hovered.size(), rows.size()) << "hints shown in " << code;
  }
  main_->set_settings_open(false);
  fs::remove_all(dir);
  EXPECT_TRUE(cut.empty()) << cut;
}

// The self-hosted server's dialog with either error of its OK, the choice
// to register this device, and the diagnostics export failed and done (with
// the archive's path, the longest a chosen name gives).
TEST_F(WholeTextsDialogsTest, TheServerAndExportDialogsShowTheirTextsWhole) {
  const std::string archive =
      (fs::temp_directory_path() / widest_.name / (std::string(251 - 4, 'W') + ".zip")).string();
  const std::string cut = SurveyStates({
      {"the self-hosted server with a bad address", "server_address",
       [&](int32_t language) {
         main_->set_self_hosted_server_dialog_open(true);
         main_->set_signal_server_host("wss://" + widest_.name + ":notaport");
         ApplySignalServerAddress(*main_, language);
       },
       [&] { main_->set_self_hosted_server_dialog_open(false); }},
      {"the self-hosted server with a bad port", "server_port",
       [&](int32_t language) {
         main_->set_self_hosted_server_dialog_open(true);
         main_->set_signal_server_host(widest_.name);
         main_->set_signal_server_port("65536");
         ApplySignalServerAddress(*main_, language);
       },
       [&] { main_->set_self_hosted_server_dialog_open(false); }},
      {"the device registration", "register", [&](int32_t) { main_->set_info_overlay_open(true); },
       [&] { main_->set_info_overlay_open(false); }},
      {"the diagnostics export failed", "export_failed",
       [&](int32_t language) {
         main_->set_modal_overlay_open(true);
         main_->set_diagnostics_export_succeeded(false);
         main_->set_diagnostics_export_path("");
         std::string longest;
         for (feedback::ExportResult result :
              {feedback::ExportResult::NoLogsFound, feedback::ExportResult::ReadFailed,
               feedback::ExportResult::TooLarge, feedback::ExportResult::WriteFailed}) {
           const std::string& text = LookupTranslation(DiagnosticsResultSource(result), language);
           if (text.size() > longest.size()) longest = text;
         }
         main_->set_diagnostics_status_text(longest);
       },
       [&] { main_->set_modal_overlay_open(false); }},
      {"the diagnostics export done", "export_done",
       [&](int32_t language) {
         main_->set_modal_overlay_open(true);
         main_->set_diagnostics_export_succeeded(true);
         main_->set_diagnostics_export_path(DiagnosticsArchivePath(archive).string());
         main_->set_diagnostics_status_text(
             LookupTranslation(DiagnosticsResultSource(feedback::ExportResult::Exported), language));
       },
       [&] { main_->set_modal_overlay_open(false); }},
  });
  EXPECT_TRUE(cut.empty()) << cut;
}

// The update's confirmation, the notices (the save failure, and the
// pairing the host asks for named by the widest LAN address) and the
// release notes.
TEST_F(WholeTextsDialogsTest, TheNoticesShowTheirTextsWhole) {
  const std::string cut = SurveyStates({
      {"the update's confirmation", "update_confirm",
       [&](int32_t) {
         main_->set_update_downloaded(true);
         main_->set_update_confirm_visible(true);
       },
       [&] { main_->set_update_confirm_visible(false); }},
      {"the save failure's notice", "notice",
       [&](int32_t language) { main_->set_notice_text(LookupTranslation("保存失败，请重试", language)); },
       [&] { main_->set_notice_text(""); }},
      {"the pairing notice", "pairing",
       [&](int32_t) {
         main_->set_stream_notice_text(StreamTargetLabel(kPeer, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 65535));
       },
       [&] { main_->set_stream_notice_text(""); }},
      {"the release notes", "release_notes",
       [&](int32_t) {
         main_->set_app_version_text(kVersion);
         main_->set_release_notes_visible(true);
       },
       [&] { main_->set_release_notes_visible(false); }},
  });
  EXPECT_TRUE(cut.empty()) << cut;
}

// The start-up help over the settings page in each state its read-back takes.
TEST_F(WholeTextsDialogsTest, TheStartupHelpShowsItsTextsWhole) {
  std::vector<State> states;
  for (int32_t state = -1; state <= 4; ++state) {
    states.push_back({"the start-up help in state " + std::to_string(state), "autostart_" + std::to_string(state + 1),
                      [this, state](int32_t) {
                        main_->set_settings_open(true);
                        main_->set_settings_notice_open(true);
                        main_->set_autostart_state(state);
                      },
                      [this] {
                        main_->set_settings_notice_open(false);
                        main_->set_settings_open(false);
                      }});
  }
  const std::string cut = SurveyStates(states);
  EXPECT_TRUE(cut.empty()) << cut;
}

// The trusted-devices panel with trusted devices and a controller to trust,
// the widest names and IDs, every fingerprint at its full length (each
// opened with its row's button, as a person opens it) and the longest of
// its errors, then of its messages, scrolled through in each language.
TEST_F(WholeTextsDialogsTest, TheTrustedDevicesPanelShowsFingerprintsWhole) {
  const std::string fingerprint = GroupedFingerprint(testing::Widest(*measure_, "0123456789abcdef", 64, 11, 400));
  const auto entry = [&](const std::string& controller) {
    ui::TrustedDeviceEntry row;
    row.controller_id = controller;
    row.key = std::string(64, 'f');
    row.name = widest_.name;
    row.remote_id = widest_.id;
    row.status = fingerprint;
    return row;
  };
  main_->set_trusted_devices(std::vector<ui::TrustedDeviceEntry>{entry(""), entry("")});
  main_->set_trust_candidates(std::vector<ui::TrustedDeviceEntry>{entry(std::string("C-") + kPeer)});
  main_->set_local_device_fingerprint(fingerprint);
  main_->set_trusted_devices_panel_open(true);
  // Every fingerprint shown, the page scrolled to each of its buttons.
  testing::WordMainWindow(*main_, kLanguageEnglish);
  ClickEvery(main_->global<ui::TrustStrings>().get_view_fingerprint(), {450, 300});
  const auto longest = [](std::initializer_list<const char*> sources, int32_t language) {
    return testing::LongestOf(sources, language);
  };
  std::string cut = SurveyScrolled("the trusted devices with their errors", "whole_texts_trust_errors", {450, 300},
                                   [&](int32_t language) {
                                     main_->set_trusted_devices_message("");
                                     main_->set_trusted_devices_notice("");
                                     main_->set_pairing_info_error(
                                         longest({kClipboardRefused, kPairingCopyFailed}, language));
                                     main_->set_trusted_devices_error(longest(
                                         {kTrustUnreadable, kTrustUpdateFailed, kPairingInvalid}, language));
                                   });
  cut += SurveyScrolled("the trusted devices with their messages", "whole_texts_trust_messages", {450, 300},
                        [&](int32_t language) {
                          main_->set_pairing_info_error("");
                          main_->set_trusted_devices_error("");
                          main_->set_trusted_devices_message(LookupTranslation(kPairingCopied, language));
                          main_->set_trusted_devices_notice(longest({kPairingAdded, kPairingKnown}, language));
                        });
  main_->set_trusted_devices_panel_open(false);
  EXPECT_TRUE(cut.empty()) << cut;
}

// The about page with the program's own components and release notes: its
// card with the widest version offered and each state of the update check,
// then its pages of components, documents, a licence's text and the source.
TEST_F(WholeTextsDialogsTest, TheAboutPagesShowTheirTextsWhole) {
  MainWindowAbout about(*main_);
  LoadAboutComponents(about);
  main_->set_app_version_text(kVersion);
  main_->set_latest_version_text("v" + WidestUpdateLabel());
  main_->set_update_server_host(DefaultVersionHost().host);
  main_->set_about_panel_open(true);
  std::vector<State> states = {
      {"the about page offering an update", "about_update",
       [&](int32_t language) {
         LoadAboutReleaseNotes(about, GuiApplication::LanguageOptions()[language].code);
         main_->set_about_page_index(0);
         main_->set_update_check_state(3);
         main_->set_update_prompt_requested(true);
         // The page, not the notice the offer opens at start.
         main_->set_update_prompt_open(false);
       },
       [&] { main_->set_update_prompt_requested(false); }},
  };
  for (int32_t check : {1, 2, 4, 5}) {
    states.push_back({"the about page with update check state " + std::to_string(check),
                      "about_check_" + std::to_string(check),
                      [this, check](int32_t) {
                        main_->set_about_page_index(0);
                        main_->set_update_check_state(check);
                      },
                      [] {}});
  }
  for (int32_t view : {1, 2, 3, 4}) {
    states.push_back({"the about page's view " + std::to_string(view), "about_view_" + std::to_string(view),
                      [this, view](int32_t) {
                        main_->set_about_list_index(0);
                        main_->set_about_page_index(view);
                      },
                      [] {}});
  }
  const std::string cut = SurveyStates(states);
  main_->set_about_panel_open(false);
  main_->set_update_check_state(0);
  EXPECT_TRUE(cut.empty()) << cut;
}

// The new-version notice with the widest version offered and release notes
// with a long address, preparing at full progress and failed with the
// updater's error and the folder it names.
TEST_F(WholeTextsDialogsTest, TheNewVersionNoticeShowsItsTextsWhole) {
  const std::string notes = "## " + widest_.name + "\n\n- " + widest_.name + " https://" + widest_.name +
                            ".example.org/" + widest_.name + "\n\n---\n\n" + widest_.name;
  main_->set_release_note_blocks(ReleaseNoteParagraphs(notes.data(), notes.size()));
  main_->set_latest_version_text("v" + WidestUpdateLabel());
  const std::string work = (fs::temp_directory_path() / widest_.name / "update-2147483647").string();
  const auto present = [&](int32_t state, int32_t progress, bool retry, int32_t language) {
    const UpdatePresentation shown =
        PresentUpdate(state, progress, retry, "Update signature verification failed\n" + work, language);
    main_->set_update_in_progress(shown.in_progress);
    main_->set_update_failed(shown.failed);
    main_->set_update_retry_available(shown.retry_available);
    main_->set_update_status_text(shown.status_text);
  };
  const std::string cut = SurveyStates({
      {"the new version offered", "new_version",
       [&](int32_t language) {
         main_->set_update_prompt_requested(true);
         main_->set_update_prompt_open(true);
         present(0, 0, false, language);
       },
       [] {}},
      {"the new version being prepared", "new_version_preparing",
       [&](int32_t language) {
         main_->set_update_downloaded(true);
         present(1, 100, true, language);
       },
       [] {}},
      {"the new version failed to install", "new_version_failed",
       [&](int32_t language) { present(4, 0, true, language); }, [] {}},
      {"the new version failed with nothing to retry", "new_version_failed_manual",
       [&](int32_t language) {
         main_->set_update_downloaded(false);
         present(4, 0, false, language);
       },
       [] {}},
  });
  main_->set_update_prompt_requested(false);
  main_->set_update_prompt_open(false);
  main_->set_update_downloaded(false);
  present(0, 0, false, kLanguageEnglish);
  EXPECT_TRUE(cut.empty()) << cut;
}

// The messages panel with announcements of the longest titles, the latest
// time the clock takes, one read with a body of long words and an address,
// and each of its errors.
TEST_F(WholeTextsDialogsTest, TheMessagesPanelShowsItsTextsWhole) {
  std::vector<ui::AnnouncementItem> items;
  for (int i = 0; i < 3; ++i) {
    ui::AnnouncementItem item;
    item.id = std::to_string(2147483647 - i);
    item.revision = "2147483647";
    item.title = widest_.name + " " + widest_.name;
    item.updated_at = FormatAnnouncementTime(253402300740 - 60);
    item.read = i > 0;
    items.push_back(item);
  }
  const std::string body = widest_.name + " " + widest_.name + "\n[" + widest_.name + "](https://" + widest_.name +
                           ".example.org/" + widest_.name + ")\n";
  main_->set_announcements(items);
  main_->set_announcement_count(2147483647);
  main_->set_unread_announcement_count(2147483647);
  main_->set_announcements_loaded(true);
  main_->set_signal_online(true);
  main_->set_selected_announcement_id(items[0].id);
  main_->set_selected_announcement_revision(items[0].revision);
  main_->set_selected_announcement_title(items[0].title);
  main_->set_selected_announcement_updated_at(items[0].updated_at);
  main_->set_selected_announcement_body(AnnouncementBodyToStyledText(body));
  main_->set_announcements_panel_open(true);
  const auto flags = [&](bool loading, bool load_failed, bool save_failed, bool delete_failed) {
    main_->set_announcements_loading(loading);
    main_->set_announcements_load_failed(load_failed);
    main_->set_announcement_read_save_failed(save_failed);
    main_->set_announcement_dismiss_failed(delete_failed);
  };
  const std::string cut = SurveyStates({
      {"the messages", "messages", [&](int32_t) { flags(false, false, false, false); }, [] {}},
      {"the messages loading", "messages_loading", [&](int32_t) { flags(true, false, false, false); }, [] {}},
      {"the messages failing to load", "messages_failed", [&](int32_t) { flags(false, true, false, false); },
       [] {}},
      {"the messages failing to save", "messages_save_failed", [&](int32_t) { flags(false, false, true, false); },
       [] {}},
      {"the messages failing to delete", "messages_delete_failed",
       [&](int32_t) { flags(false, false, false, true); }, [] {}},
  });
  flags(false, false, false, false);
  // The read one's delete button asks first.
  ui::testing::WaitForSettledScreen(testing::kMainWidth, testing::kMainHeight);
  bool asked = false;
  {
    ui::testing::TextFitSurvey finder(main_->backend(), testing::kMainWidth, testing::kMainHeight);
    for (const ui::testing::ShownText& t : finder.Texts()) {
      if (asked || t.where.rfind("message_panel/announcement_reader.slint", 0) != 0 || t.text != "\uf2ed") continue;
      asked = ui::testing::ClickAt(static_cast<int>(t.x + t.width / 2), static_cast<int>(t.y + t.height / 2));
    }
  }
  ui::testing::WaitForSettledScreen(testing::kMainWidth, testing::kMainHeight);
  {
    ui::testing::TextFitSurvey finder(main_->backend(), testing::kMainWidth, testing::kMainHeight);
    const std::vector<ui::testing::ShownText> shown = finder.Texts();
    asked = asked && std::any_of(shown.begin(), shown.end(), [](const ui::testing::ShownText& t) {
              return t.where.rfind("message_panel/delete_confirm_dialog.slint", 0) == 0;
            });
  }
  EXPECT_TRUE(asked) << "the reader's delete button opened no confirmation";
  const std::string confirm =
      Survey("the messages' delete confirmation", "whole_texts_messages_delete", [](int32_t) {});
  main_->set_announcements_panel_open(false);
  EXPECT_TRUE((cut + confirm).empty()) << cut << confirm;
}

}  // namespace
}  // namespace brennvale
