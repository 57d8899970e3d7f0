// Language application over the recording main-window stand-in.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gui/application/gui_application.h"
#include "gui/application/testing/main_window.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "i18n/system_language.h"
#include "i18n/translation.h"

namespace brennvale {
namespace {

constexpr const char* kTextGlobals[] = {"TrustStrings", "FeedbackStrings", "MessageStrings", "UiStrings"};

class UiLanguageTest : public ::testing::Test {
 protected:
  ui::testing::MainWindow window_{BV_UI_DIR};
};

TEST_F(UiLanguageTest, EnglishFillsEveryTextOfTheSettingsPage) {
  EXPECT_EQ(GuiApplication::SyncSettingsPage(window_, kLanguageEnglish), kLanguageEnglish);
  EXPECT_TRUE(window_.unknown_writes().empty()) << window_.unknown_writes().front();
  EXPECT_EQ(window_.GetProperty("GalleryStrings", "language").number, kLanguageEnglish);
  EXPECT_EQ(window_.Text("GalleryStrings", "retry_prefix"), "Try again in ");
  EXPECT_EQ(window_.Text("GalleryStrings", "retry_suffix"), " s");

  const std::vector<std::string> gallery = window_.StringRows("GalleryStrings", "texts");
  ASSERT_EQ(gallery.size(), ui::testing::kEnglishGalleryTexts.size());
  for (size_t i = 0; i < gallery.size(); ++i) {
    // Entry 52 is the device-count unit, which English leaves empty.
    EXPECT_EQ(gallery[i], i == 52 ? "" : ui::testing::kEnglishGalleryTexts[i]) << "gallery text " << i;
  }

  for (const char* global : kTextGlobals) {
    for (const std::string& member : window_.StringMembers(global)) {
      EXPECT_TRUE(window_.Written(global, member)) << global << "." << member << " not written";
      EXPECT_NE(window_.Text(global, member), "") << global << "." << member;
    }
  }
  EXPECT_EQ(window_.Text("UiStrings", "settings"), "Settings");
  EXPECT_EQ(window_.Text("UiStrings", "later"), "Cancel");  // the second property filled from "cancel"
  EXPECT_EQ(window_.Text("UiStrings", "install_update_confirm"),
            "Brennvale will close after downloading the update. Connections and file transfers will be interrupted. "
            "Installation requires system authorization, then Brennvale will restart. Continue?");
  EXPECT_EQ(window_.Text("UiStrings", "rights_notice"), "© Brennvale contributors. All rights reserved.");
  EXPECT_EQ(window_.Text("MessageStrings", "retry"), "Retry");
  EXPECT_EQ(window_.Text("TrustStrings", "pairing_required"), LocalizeText("trust_pairing_required", kLanguageEnglish));

  const std::vector<std::string> languages = window_.StringRows("", "language_options");
  ASSERT_EQ(languages.size(), 13u);
  EXPECT_EQ(languages[0], "简体中文");
  EXPECT_EQ(languages[11], "עברית");
  EXPECT_EQ(languages[12], "Follow system");
  EXPECT_EQ(window_.StringRows("", "renderer_backend_options"),
            (std::vector<std::string>{"Auto", "winit-skia", "winit-software"}));
  EXPECT_EQ(window_.StringRows("", "privacy_screen_mode_options"),
            (std::vector<std::string>{"Privacy notice screen", "Black screen", "Turn off physical displays"}));
  const std::vector<ui::Value> available = window_.Rows("", "privacy_screen_mode_available");
  ASSERT_EQ(available.size(), 3u);
  for (const ui::Value& v : available) EXPECT_TRUE(v.boolean);
  // The connection-mode row, by its index: ID only, IP direct only, both.
  EXPECT_EQ(window_.StringRows("", "ip_direct_mode_options"),
            (std::vector<std::string>{"ID connections only", "IP direct only", "ID and direct IP"}));
  EXPECT_EQ(window_.Text("UiStrings", "lan_address"), "LAN address");
}

TEST_F(UiLanguageTest, SwitchingToGermanRewritesEveryText) {
  GuiApplication::SyncSettingsPage(window_, kLanguageEnglish);
  GuiApplication::SyncControlledBanner(window_, kLanguageEnglish);
  std::vector<std::pair<std::string, std::string>> before;
  for (const char* global : {"TrustStrings", "FeedbackStrings", "MessageStrings", "UiStrings", "ServerStrings"}) {
    for (const std::string& member : window_.StringMembers(global)) before.emplace_back(global, window_.Text(global, member));
  }
  const std::vector<std::string> english_gallery = window_.StringRows("GalleryStrings", "texts");

  EXPECT_EQ(GuiApplication::SyncSettingsPage(window_, kLanguageGerman), kLanguageGerman);
  GuiApplication::SyncControlledBanner(window_, kLanguageGerman);
  EXPECT_TRUE(window_.unknown_writes().empty());
  EXPECT_EQ(window_.GetProperty("GalleryStrings", "language").number, kLanguageGerman);
  EXPECT_EQ(window_.Text("UiStrings", "settings"), "Einstellungen");
  EXPECT_EQ(window_.StringRows("", "ip_direct_mode_options"),
            (std::vector<std::string>{"Nur ID-Verbindungen", "Nur direkte IP-Verbindungen",
                                      LookupTranslation("ID/IP 双模式", kLanguageGerman)}));
  EXPECT_EQ(window_.Text("UiStrings", "lan_address"), "LAN-Adresse");
  EXPECT_EQ(window_.Text("UiStrings", "home_page_title"), "Remote Desktop");
  EXPECT_EQ(window_.Text("ServerStrings", "controlled_prefix"), "Ferngesteuert · ");
  EXPECT_EQ(window_.Text("ServerStrings", "controlled_suffix"), "");
  EXPECT_EQ(window_.Text("GalleryStrings", "retry_prefix"), "Erneut versuchen in ");
  EXPECT_EQ(window_.StringRows("", "language_options").back(), "Systemsprache");

  // Every text now reads as German; only words German shares with English stay.
  const std::set<std::string> kSharedWithEnglish = {"",       " ",       "Website: ", "Desktop", "Offline", "Online", "AFDIAN",
                                                    "Version", "Larvion",   "Video",   "Out",     "In",
                                                    "Remote Desktop", "Connected devices\nwill appear here"};
  size_t i = 0;
  for (const char* global : {"TrustStrings", "FeedbackStrings", "MessageStrings", "UiStrings", "ServerStrings"}) {
    for (const std::string& member : window_.StringMembers(global)) {
      const std::string text = window_.Text(global, member);
      if (member != "controlled_suffix") { EXPECT_NE(text, "") << global << "." << member; }
      if (text == before[i++].second) { EXPECT_TRUE(kSharedWithEnglish.count(text)) << global << "." << member; }
    }
  }
  const std::vector<std::string> gallery = window_.StringRows("GalleryStrings", "texts");
  ASSERT_EQ(gallery.size(), english_gallery.size());
  for (size_t k = 0; k < gallery.size(); ++k) {
    if (gallery[k] == english_gallery[k]) { EXPECT_TRUE(kSharedWithEnglish.count(gallery[k])) << "gallery text " << k; }
  }
}

TEST_F(UiLanguageTest, ApplyingALanguageTwiceLeavesTheSameTexts) {
  GuiApplication::SyncSettingsPage(window_, kLanguageFrench);
  const std::string about = window_.Text("UiStrings", "about");
  const std::vector<std::string> gallery = window_.StringRows("GalleryStrings", "texts");
  GuiApplication::SyncSettingsPage(window_, kLanguageFrench);
  EXPECT_EQ(window_.Text("UiStrings", "about"), about);
  EXPECT_EQ(window_.StringRows("GalleryStrings", "texts"), gallery);
}

// The history switch is no translated text: every language shows Out and In,
// even after another language wrote its words there.
TEST_F(UiLanguageTest, TheHistorySwitchReadsOutAndInInEveryLanguage) {
  for (const int32_t language : {kLanguageEnglish, kLanguageRussian, kLanguageJapanese, kLanguageKorean,
                                 kLanguageGerman, kLanguageFrench, kLanguageTurkish, kLanguageHebrew}) {
    window_.SetProperty("UiStrings", "history_outgoing", ui::Value::String("Ausg."));
    window_.SetProperty("UiStrings", "history_incoming", ui::Value::String("Eing."));
    GuiApplication::SyncSettingsPage(window_, language);
    EXPECT_EQ(window_.Text("UiStrings", "history_outgoing"), "Out") << language;
    EXPECT_EQ(window_.Text("UiStrings", "history_incoming"), "In") << language;
  }
}

// Nor is the home page's title: every language but the two Chinese ones,
// which the markup words itself, reads Remote Desktop.
TEST_F(UiLanguageTest, TheHomePageTitleReadsRemoteDesktopInEveryLanguage) {
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    window_.SetProperty("UiStrings", "home_page_title", ui::Value::String("Remote-Desktop"));
    GuiApplication::SyncSettingsPage(window_, language);
    EXPECT_EQ(window_.Text("UiStrings", "home_page_title"), "Remote Desktop") << language;
  }
}

// Nor is the recent list's empty hint: the markup words it in Chinese, and
// every other language reads the English lines.
TEST_F(UiLanguageTest, TheRecentListHintReadsEnglishInEveryLanguageButChinese) {
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    GuiApplication::SyncSettingsPage(window_, language);
    EXPECT_EQ(window_.Text("UiStrings", "recent_devices_hint"), "Connected devices\nwill appear here") << language;
  }
}

TEST_F(UiLanguageTest, OutOfRangeLanguageIsEnglishAndTwelveFollowsTheSystem) {
  EXPECT_EQ(GuiApplication::SyncSettingsPage(window_, 13), kLanguageEnglish);
  EXPECT_EQ(window_.Text("UiStrings", "about"), "About");
  const int32_t system = ResolveLanguage(kFollowSystemLanguage);
  EXPECT_EQ(GuiApplication::SyncSettingsPage(window_, kFollowSystemLanguage), system);
  EXPECT_EQ(window_.GetProperty("GalleryStrings", "language").number, system);
  EXPECT_EQ(window_.Text("UiStrings", "about"), LocalizeText("about", system));
}

TEST_F(UiLanguageTest, ControlledBannerInChinese) {
  GuiApplication::SyncControlledBanner(window_, kLanguageSimplifiedChinese);
  EXPECT_TRUE(window_.unknown_writes().empty());
  EXPECT_EQ(window_.Text("ServerStrings", "controlled_prefix"), "被控中 · ");
  EXPECT_EQ(window_.Text("ServerStrings", "controlled_suffix"), " 台");
  EXPECT_EQ(window_.Text("ServerStrings", "device_controlled"), "此设备被控中");
  EXPECT_EQ(window_.Text("ServerStrings", "disconnect_session"), "断开连接");
  EXPECT_EQ(window_.Text("ServerStrings", "disconnect_all_confirm"), "断开所有控制端的连接？");
  for (const std::string& member : window_.StringMembers("ServerStrings")) {
    EXPECT_TRUE(window_.Written("ServerStrings", member)) << member;
  }
  EXPECT_FALSE(window_.Written("UiStrings", "about")) << "the banner writes only its own texts";
}

TEST(SplitTemplateTest, SplitsAtTheFirstPlaceholder) {
  const struct {
    const char* text;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {"请在 {0} 秒后重试", "请在 ", " 秒后重试"},
      {"Try again in {0} s", "Try again in ", " s"},
      {"no number", "no number", ""},
      {"{0}", "", ""},
      {"a{0}b{0}c", "a", "b{0}c"},
      {"", "", ""},
      {"{1} only", "{1} only", ""},
  };
  for (const auto& c : cases) {
    const auto [prefix, suffix] = GuiApplication::SplitTemplate(c.text);
    EXPECT_EQ(prefix, c.prefix) << c.text;
    EXPECT_EQ(suffix, c.suffix) << c.text;
  }
}

TEST(LanguageOptionsTest, CodesNameTheirOwnIndex) {
  const auto& options = GuiApplication::LanguageOptions();
  ASSERT_EQ(options.size(), 12u);
  for (int32_t i = 0; i < kLanguageCount; ++i) {
    EXPECT_EQ(LanguageIndexFromTag(options[i].code), i) << options[i].code;
    EXPECT_FALSE(options[i].native_name.empty());
  }
  EXPECT_EQ(&GuiApplication::LanguageOptions(), &options);
  EXPECT_EQ(options[9].native_name, "Português (Brasil)");
}

}  // namespace
}  // namespace brennvale
