#include "i18n/system_language.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/language.h"

namespace brennvale {
namespace {

struct TagCase {
  const char* tag;
  int32_t index;
};

TEST(LanguageIndexFromTagTest, MapsTagsAndLocaleNames) {
  const TagCase cases[] = {
      {"zh_TW.UTF-8", kLanguageTraditionalChinese},
      {"zh-Hans-HK", kLanguageSimplifiedChinese},  // the script wins over the region
      {"zh-Hant", kLanguageTraditionalChinese},
      {"zh-Hant-CN", kLanguageTraditionalChinese},
      {"zh-HK", kLanguageTraditionalChinese},
      {"zh-TW", kLanguageTraditionalChinese},
      {"zh-MO", kLanguageTraditionalChinese},
      {"zh-CN", kLanguageSimplifiedChinese},
      {"zh_SG.GB18030", kLanguageSimplifiedChinese},
      {"zh", kLanguageSimplifiedChinese},
      {"zh-twx", kLanguageSimplifiedChinese},  // not the region TW
      {"iw-IL", kLanguageHebrew},
      {"he-IL", kLanguageHebrew},
      {"he_IL.UTF-8", kLanguageHebrew},
      {"C", kLanguageEnglish},
      {"POSIX", kLanguageEnglish},
      {"C.UTF-8", kLanguageEnglish},
      {"en_US@euro", kLanguageEnglish},
      {"EN-GB", kLanguageEnglish},
      {"de-CH", kLanguageGerman},
      {"de_AT.ISO-8859-1", kLanguageGerman},
      {"pt-BR", kLanguagePortuguese},
      {"pt_PT", kLanguagePortuguese},
      {"ru_RU.UTF-8", kLanguageRussian},
      {"ja_JP.eucJP", kLanguageJapanese},
      {"ko-KR", kLanguageKorean},
      {"fr_CA", kLanguageFrench},
      {"es-419", kLanguageSpanish},
      {"TR_tr", kLanguageTurkish},
      {"nl-NL", -1},
      {"sv", -1},
      {"", -1},
      {"-", -1},
      {"english", -1},
      {"cy", -1},  // only the whole subtag "c" is the C locale
  };
  for (const TagCase& c : cases) EXPECT_EQ(LanguageIndexFromTag(c.tag), c.index) << c.tag;
}

struct EnvironmentCase {
  const char* name;
  LocaleEnvironment env;
  int32_t index;
};

TEST(DetectSystemLanguageTest, FollowsTheLocaleEnvironment) {
  const std::string too_long = "de" + std::string(200, 'x');
  const EnvironmentCase cases[] = {
      {"nothing set", {}, kLanguageEnglish},
      {"all empty", {"", "", "", ""}, kLanguageEnglish},
      {"LANG only", {{}, {}, {}, "zh_TW.UTF-8"}, kLanguageTraditionalChinese},
      {"LC_MESSAGES over LANG", {{}, {}, "ja_JP.UTF-8", "de_DE.UTF-8"}, kLanguageJapanese},
      {"LC_ALL over LC_MESSAGES", {{}, "fr_FR.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8"}, kLanguageFrench},
      {"empty LC_ALL is unset", {{}, "", "ko_KR.UTF-8", "de_DE.UTF-8"}, kLanguageKorean},
      {"LANGUAGE first", {"de_CH:en_US", {}, {}, "ru_RU.UTF-8"}, kLanguageGerman},
      {"LANGUAGE list in order", {"nl:sv:pt_BR:en", {}, {}, "ru_RU.UTF-8"}, kLanguagePortuguese},
      {"unsupported LANGUAGE falls to the locale", {"nl_NL:sv", {}, {}, "tr_TR.UTF-8"}, kLanguageTurkish},
      {"empty LANGUAGE entries skipped", {"::iw_IL:", {}, {}, {}}, kLanguageHebrew},
      {"C locale hides LANGUAGE", {"de", "C", {}, {}}, kLanguageEnglish},
      {"POSIX locale hides LANGUAGE", {"de", {}, {}, "POSIX"}, kLanguageEnglish},
      {"C.UTF-8 locale hides LANGUAGE", {"de", {}, "C.UTF-8", {}}, kLanguageEnglish},
      {"LANGUAGE without a locale", {"es_ES", {}, {}, {}}, kLanguageSpanish},
      {"only unsupported languages", {"nl_NL:sv_SE", {}, {}, "fi_FI.UTF-8"}, kLanguageEnglish},
      {"overlong tag skipped", {too_long + ":ko", {}, {}, {}}, kLanguageKorean},
      {"simplified by script", {{}, {}, {}, "zh-Hans-HK"}, kLanguageSimplifiedChinese},
  };
  for (const EnvironmentCase& c : cases) EXPECT_EQ(DetectSystemLanguage(c.env), c.index) << c.name;
}

TEST(DetectSystemLanguageTest, PreferredTagsKeepTheirOrder) {
  const LocaleEnvironment env{"de:fr", "", "it_IT.UTF-8", "ru_RU.UTF-8"};
  EXPECT_EQ(PreferredLanguageTags(env), (std::vector<std::string>{"de", "fr", "it_IT.UTF-8"}));
}

TEST(DetectSystemLanguageTest, ReadsTheProcessEnvironment) {
  setenv("LANGUAGE", "ko:en", 1);
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "ru_RU.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  const LocaleEnvironment env = LocaleEnvironment::FromProcess();
  EXPECT_EQ(env.language, "ko:en");
  EXPECT_EQ(env.lc_messages, "ru_RU.UTF-8");
  EXPECT_EQ(DetectSystemLanguage(), kLanguageKorean);
  unsetenv("LANGUAGE");
  EXPECT_EQ(DetectSystemLanguage(), kLanguageRussian);  // asked again on every call
}

}  // namespace
}  // namespace brennvale
