// Runs in a process of its own: nothing may resolve language 12 before it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "i18n/system_language.h"
#include "i18n/translation.h"

namespace brennvale {
namespace {

TEST(SystemLanguageCacheTest, FollowSystemIsDetectedOnceAndKept) {
  setenv("LANGUAGE", "", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(LocalizeText("settings", kFollowSystemLanguage), "Einstellungen");
  EXPECT_EQ(ResolveLanguage(kFollowSystemLanguage), kLanguageGerman);

  setenv("LC_ALL", "fr_FR.UTF-8", 1);
  EXPECT_EQ(DetectSystemLanguage(), kLanguageFrench);  // detection itself keeps no state
  EXPECT_EQ(ResolveLanguage(kFollowSystemLanguage), kLanguageGerman);
  EXPECT_EQ(LookupTranslation("设置", kFollowSystemLanguage), "Einstellungen");
  EXPECT_EQ(LocalizeText("exit_program", kFollowSystemLanguage), "Beenden");
}

}  // namespace
}  // namespace brennvale
