// The runtime's connect errors in the language the windows show: the
// setting resolved against the system language as the locale environment
// gives it, then the text in that language.
#include "runtime/connect_error_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/system_language.h"
#include "i18n/translation.h"

namespace brennvale::runtime {
namespace {

// Fills just the last of the four locale fields. The row "LANGUAGE before LANG" fills the first as
// well, and there "fr:de" wins over "de_DE.UTF-8".
LocaleEnvironment Lang(const char* lang) { return {{}, {}, {}, lang}; }

// The setting and the system environment are the input; the resolved language and both texts are
// what must come out. The server's host is the same for each row, so a row only says whether it is
// self-hosted.
struct Case {
  const char* name;
  int32_t setting;
  LocaleEnvironment system;
  int32_t resolved;
  bool self_hosted;
  std::string offline;
  std::string not_logged_in;
};

TEST(ConnectErrorTextsTest, FollowTheResolvedLanguage) {
  const std::string kServer = "signal.example";
  // The rows cover a followed system language, a chosen one that overrides the system, and
  // settings outside the range. Both 13 and -1 must end in English, not in the German or Russian
  // of their system. Only self-hosted rows expect the host in the offline text; the second text
  // never contains it.
  const Case cases[] = {
      {"German system, follow system", kFollowSystemLanguage, Lang("de_DE.UTF-8"), kLanguageGerman, false,
       "Gerät offline", "Nicht mit dem Server verbunden"},
      {"German system, self-hosted server", kFollowSystemLanguage, Lang("de_DE.UTF-8"), kLanguageGerman, true,
       "Gerät offline (signal.example)", "Nicht mit dem Server verbunden"},
      {"Chinese system, self-hosted server", kFollowSystemLanguage, Lang("zh_CN.UTF-8"),
       kLanguageSimplifiedChinese, true, "目标设备不在线，或对方未连接到同一自托管服务器（signal.example）",
       "本机尚未连接到信令服务器，请检查网络或自托管服务器设置"},
      {"English system, self-hosted server", kFollowSystemLanguage, Lang("en_GB.UTF-8"), kLanguageEnglish, true,
       "Target device is offline or not connected to the same self-hosted server (signal.example)",
       "Not connected to signal server. Check network or self-hosted settings."},
      {"C locale", kFollowSystemLanguage, Lang("C"), kLanguageEnglish, false, "Device Offline",
       "Not connected to signal server. Check network or self-hosted settings."},
      {"LANGUAGE before LANG", kFollowSystemLanguage, {"fr:de", {}, {}, "de_DE.UTF-8"}, kLanguageFrench, false,
       "Appareil hors ligne", "Déconnecté du serveur"},
      {"unsupported system language", kFollowSystemLanguage, Lang("nl_NL.UTF-8"), kLanguageEnglish, false,
       "Device Offline", "Not connected to signal server. Check network or self-hosted settings."},
      {"chosen language over the system's", kLanguageJapanese, Lang("de_DE.UTF-8"), kLanguageJapanese, false,
       "デバイスはオフラインです", "サーバーに接続していません"},
      {"chosen Chinese over a German system", kLanguageSimplifiedChinese, Lang("de_DE.UTF-8"),
       kLanguageSimplifiedChinese, false, "设备离线", "本机尚未连接到信令服务器，请检查网络或自托管服务器设置"},
      {"setting out of range", 13, Lang("de_DE.UTF-8"), kLanguageEnglish, false, "Device Offline",
       "Not connected to signal server. Check network or self-hosted settings."},
      {"negative setting", -1, Lang("ru_RU.UTF-8"), kLanguageEnglish, false, "Device Offline",
       "Not connected to signal server. Check network or self-hosted settings."},
      {"Hebrew system, self-hosted server", kFollowSystemLanguage, Lang("he_IL.UTF-8"), kLanguageHebrew, true,
       "המכשיר אינו מחובר (signal.example)", "מנותק מהשרת"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts are asked for in the language that was really resolved, not in the expected one,
    // so the row tests the whole path from setting to sentence.
    const int32_t language = ResolveLanguage(c.setting, DetectSystemLanguage(c.system));
    // A mismatch does not stop the row, so its report also shows which texts the wrong language
    // gave.
    EXPECT_EQ(language, c.resolved);
    EXPECT_EQ(DeviceOfflineText(language, c.self_hosted, kServer), c.offline);
    EXPECT_EQ(NotLoggedInText(language), c.not_logged_in);
  }
}

// Every language has both texts, none of them English but English itself.
TEST(ConnectErrorTextsTest, EveryLanguageHasItsOwnText) {
  // The host "h" is the same as in the calls below, so a difference between two texts comes from
  // the language and not from the host.
  const std::string english = DeviceOfflineText(kLanguageEnglish, true, "h");
  // Relies on the languages being numbered from 0 to kLanguageCount - 1 without gaps; the trace
  // gives the number of the one that failed.
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    SCOPED_TRACE(language);
    EXPECT_FALSE(NotLoggedInText(language).empty());
    EXPECT_NE(DeviceOfflineText(language, false, "h"), "");
    // English is left out because it would be compared with itself.
    if (language != kLanguageEnglish) {
      EXPECT_NE(DeviceOfflineText(language, true, "h"), english);
      EXPECT_NE(NotLoggedInText(language), NotLoggedInText(kLanguageEnglish));
    }
  }
}

}  // namespace
}  // namespace brennvale::runtime
