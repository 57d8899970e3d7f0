// Language application on real windows under Xvfb: both instances of the
// main window root, compiled and drawn by the UI runtime, with the settings
// page open so its texts are on screen, and the application's own language
// switch over its main windows and an open stream window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gui/application/gui_application.h"
#include "gui/application/testing/main_window.h"
#include "gui/application/ui_state.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "gui/stream/stream_strings.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "gui/ui/main_window.h"
#include "gui/ui/stream_window.h"
#include "gui/ui_runtime/memory_backend.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/translation.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using ui::testing::PixelProbe;

constexpr PixelProbe kBackground{225, 300, 0xF5F6F8, "main panel"};
constexpr PixelProbe kSettingsCard{262, 300, 0xF8FAFC, "settings card"};
// The settings page's title is drawn in this band.
constexpr int kTitleTop = 52;
constexpr int kTitleBottom = 84;
constexpr int kWidth = 900;
constexpr int kHeight = 580;
constexpr const char* kStringGlobals[] = {"TrustStrings", "FeedbackStrings", "MessageStrings", "UiStrings", "ServerStrings"};

// Every string member of the main window's text globals holds what the
// recording stand-in got from the same calls; the gallery window carries no
// controlled banner. Returns how many members were compared.
size_t ExpectMainWindowTexts(const ui::MainWindow& main, const ui::MainWindow& gallery,
                             const ui::testing::MainWindow& expected) {
  const ui::InterfaceDescription description = ui::MainWindow::Interface();
  size_t checked = 0;
  for (const char* global : kStringGlobals) {
    for (const auto& [name, kind] : description.globals.at(global).properties) {
      if (kind != 2) continue;  // strings only
      ++checked;
      EXPECT_EQ(main.backend().GetProperty(global, name).string, expected.Text(global, name)) << global << "." << name;
      if (std::string(global) != "ServerStrings") {
        EXPECT_EQ(gallery.backend().GetProperty(global, name).string, expected.Text(global, name))
            << "gallery window " << global << "." << name;
      }
    }
  }
  return checked;
}

std::string Band(const ui::Image& shot, int top, int bottom) {
  const size_t row = static_cast<size_t>(shot.width) * 4;
  if (shot.rgba.size() < row * bottom) return {};
  return std::string(shot.rgba.begin() + row * top, shot.rgba.begin() + row * bottom);
}

class UiLanguageNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    main_ = ui::MainWindow::create();
    gallery_ = ui::MainWindow::create();
    ASSERT_TRUE(main_ && gallery_);
    gallery_->set_larvion_mode(true);
    ASSERT_TRUE(ui::testing::ShowAtOrigin(*main_, kBackground));
    main_->set_settings_open(true);
  }
  void TearDown() override {
    main_.reset();
    gallery_.reset();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }
  void Apply(int32_t language) {
    GuiApplication::SyncSettingsPage(main_->backend(), language);
    GuiApplication::SyncControlledBanner(main_->backend(), language);
    GuiApplication::SyncSettingsPage(gallery_->backend(), language);
  }
  std::shared_ptr<ui::MainWindow> main_;
  std::shared_ptr<ui::MainWindow> gallery_;
};

TEST_F(UiLanguageNodeTest, GermanRewritesEveryGlobalTextOnBothMainWindows) {
  Apply(kLanguageEnglish);
  Apply(kLanguageGerman);
  // The same calls on the recording stand-in give the texts every member must hold.
  ui::testing::MainWindow expected(BV_UI_DIR);
  GuiApplication::SyncSettingsPage(expected, kLanguageGerman);
  GuiApplication::SyncControlledBanner(expected, kLanguageGerman);

  EXPECT_GT(ExpectMainWindowTexts(*main_, *gallery_, expected), 170u);
  for (const auto& window : {main_, gallery_}) {
    EXPECT_EQ(window->global<ui::GalleryStrings>().get_language(), kLanguageGerman);
    EXPECT_EQ(window->global<ui::GalleryStrings>().get_texts(), expected.StringRows("GalleryStrings", "texts"));
    EXPECT_EQ(window->get_language_options().back(), "Systemsprache");
    EXPECT_EQ(window->get_privacy_screen_mode_options(),
              (std::vector<std::string>{"Hinweisbildschirm", "Schwarzer Bildschirm", "Physische Bildschirme ausschalten"}));
  }
  EXPECT_EQ(main_->global<ui::UiStrings>().get_settings(), "Einstellungen");
  EXPECT_EQ(main_->global<ui::ServerStrings>().get_controlled_prefix(), "Ferngesteuert · ");
  // The markup's own device-count plural follows the language index written.
  EXPECT_EQ(main_->global<ui::GalleryStrings>().invoke_device_count_text(3), "3 Geräte");
}

TEST_F(UiLanguageNodeTest, ScreenshotsInChineseRussianAndHebrew) {
  const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR");
  std::map<std::string, std::string> titles;
  for (const auto& [language, code] : std::vector<std::pair<int32_t, std::string>>{
           {kLanguageSimplifiedChinese, "zh-Hans"}, {kLanguageRussian, "ru"}, {kLanguageHebrew, "he"}}) {
    Apply(language);
    ASSERT_EQ(main_->global<ui::UiStrings>().get_settings(), LocalizeText("settings", language));
    const ui::Image shot = ui::testing::WaitForSettledScreen(kWidth, kHeight);
    ASSERT_FALSE(shot.rgba.empty()) << "no screen to grab";
    EXPECT_GT(ui::testing::DistinctColours(shot), 8u) << code << ": no text drawn";
    EXPECT_EQ(ui::testing::PixelAt(shot, kSettingsCard.x, kSettingsCard.y), kSettingsCard.rgb);
    const std::string title = Band(shot, kTitleTop, kTitleBottom);
    for (const auto& [other, other_title] : titles) EXPECT_NE(title, other_title) << code << " draws like " << other;
    titles[code] = title;
    if (dir) { EXPECT_TRUE(ui::testing::WritePng(shot, std::string(dir) + "/language_" + code + ".png")); }
  }
}

// The application's own switch, from its configuration, over the windows it
// builds and a stream window open with a detached display window.
class ApplicationLanguageNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    setenv("HOME", temp_.Path().c_str(), 1);
    auto config = std::make_unique<ConfigCenter>(temp_.Path() / "config.ini");
    config_ = config.get();
    app_ = std::make_unique<GuiApplication>(std::move(config), "BvLanguageNode" + std::to_string(getpid()),
                                            ConfigCenter::Services{}, std::make_unique<testing::FakeMainLoop>(),
                                            RuntimeServices{});
    app_->SetStreamViewPlatform(std::make_unique<app::testing::RecordingStreamViewPlatform>());
    ASSERT_TRUE(app_->InitializeUi());
    auto session = std::make_shared<gui_detail::RemoteSession>();
    session->remote_id = "123456789";
    GuiApplication::UiState& ui = *app_->ui_state();
    view_ = &ui.stream_views.try_emplace("123456789", std::move(session), platform_).first->second;
    view_->display_windows[1].window = ui::DisplayWindow::create();
    ASSERT_TRUE(view_->window() && view_->display_windows[1].window);
    view_->window()->show();
    ASSERT_TRUE(ui::testing::PumpUntil([&] { return view_->window()->window().is_visible(); }, std::chrono::seconds(30)));
  }
  void TearDown() override {
    app_.reset();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }

  testing::TempDir temp_{"bv-language-node"};
  app::testing::RecordingStreamViewPlatform platform_;
  ConfigCenter* config_ = nullptr;
  std::unique_ptr<GuiApplication> app_;
  app::StreamView* view_ = nullptr;
};

TEST_F(ApplicationLanguageNodeTest, GermanReachesBothMainWindowsAndTheOpenStreamWindow) {
  ASSERT_EQ(config_->SetLanguage(kLanguageEnglish), 0);
  app_->ApplyUiLanguage();
  ASSERT_EQ(config_->SetLanguage(kLanguageGerman), 0);
  app_->ApplyUiLanguage();
  const GuiApplication::UiState& ui = *app_->ui_state();
  EXPECT_EQ(ui.applied_language, kLanguageGerman);

  ui::testing::MainWindow expected(BV_UI_DIR);
  GuiApplication::SyncSettingsPage(expected, kLanguageGerman);
  GuiApplication::SyncControlledBanner(expected, kLanguageGerman);
  EXPECT_GT(ExpectMainWindowTexts(*ui.main_window, *ui.hub_window, expected), 170u);
  EXPECT_EQ(ui.main_window->global<ui::UiStrings>().get_settings(), "Einstellungen");

  ui::MemoryBackend stream_expected("StreamWindow");
  ApplyStreamStrings(stream_expected, kLanguageGerman);
  const std::vector<std::pair<std::string, ui::ComponentBackend*>> windows = {
      {"main window", &ui.main_window->backend()},
      {"gallery window", &ui.hub_window->backend()},
      {"stream window", &view_->window()->backend()},
      {"display window", &view_->display_windows.at(1).window->backend()},
  };
  const ui::InterfaceDescription description = ui::StreamWindow::Interface();
  size_t checked = 0;
  for (const auto& [name, property] : description.globals.at("StreamStrings").properties) {
    if (property != 2) continue;  // strings only
    ++checked;
    const std::string text = stream_expected.GetProperty("StreamStrings", name).string;
    for (const auto& [window, backend] : windows)
      EXPECT_EQ(backend->GetProperty("StreamStrings", name).string, text) << window << " StreamStrings." << name;
  }
  EXPECT_GE(checked, 71u);
  const ui::StreamStrings strings = view_->window()->global<ui::StreamStrings>();
  EXPECT_EQ(strings.get_settings(), LocalizeText("settings", kLanguageGerman));
  EXPECT_NE(strings.get_settings(), LocalizeText("settings", kLanguageEnglish));
  EXPECT_EQ(strings.get_view_only(), LookupTranslation("仅观看", kLanguageGerman));
}

}  // namespace
}  // namespace brennvale
