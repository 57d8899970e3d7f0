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
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/diagnostics_export.h"
#include "gui/application/testing/whole_texts.h"
#include "gui/application/testing/whole_texts_main_window.h"
#include "gui/main_window/main_window_sync.h"
#include "gui/ui/main_window.h"
#include "gui/ui/text_measure_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/translation.h"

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

// Cuts that may stay, each with its reason.
constexpr ReviewedCut kReviewed[] = {
    {"trusted_devices/push_button.slint caption", "/",
     "the folder received files go to, on the settings page's button, elided to it as designed: the button's "
     "accessible label gives it whole"},
};

class WholeTextsDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    std::shared_ptr<ui::TextMeasureWindow> measure = ui::TextMeasureWindow::create();
    ASSERT_NE(measure, nullptr);
    widest_ = testing::MeasureWidestValues(*measure);
    main_ = testing::ShowMainWindowAtOrigin(false);
    ASSERT_NE(main_, nullptr);
  }
  static void TearDownTestSuite() {
    main_.reset();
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
    survey.LimitLineChecksTo(testing::DialogCard);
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
        found += survey.Unreviewed(state + " in " + code + " scrolled " + std::to_string(step) + " times", kReviewed);
        if (survey.blind()) return found;
        if (ui::testing::SamePicture(survey.picture(), last)) break;
        last = survey.picture();
        if (dir) ui::testing::WritePng(last, std::string(dir) + "/" + shot + "_" + code + "_" + std::to_string(step) + ".png");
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
  template <typename Fill>
  static std::string Survey(const std::string& state, const std::string& shot, Fill fill) {
    return testing::SurveyMainWindow(*main_, state, shot, kReviewed, fill, testing::DialogCard);
  }

  static inline testing::WidestValues widest_;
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

}  // namespace
}  // namespace brennvale
