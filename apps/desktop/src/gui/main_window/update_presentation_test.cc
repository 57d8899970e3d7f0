#include "gui/main_window/update_presentation.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/language.h"
#include "i18n/translation.h"

namespace brennvale {
namespace {

TEST(UpdatePresentationTest, EachStateShowsItsFlagsAndText) {
  const auto text = [](const char* key, int32_t language) { return LocalizeText(key, language); };
  struct Row {
    int32_t state, progress;
    bool retry;
    int32_t language;
    UpdatePresentation shown;
  };
  const std::string error = "signature mismatch";
  const Row rows[] = {
      {0, 0, false, kLanguageEnglish, {false, false, false, ""}},
      {0, 0, true, kLanguageEnglish, {true, false, false, ""}},
      // Committed and unknown states show nothing either.
      {3, 100, true, kLanguageEnglish, {true, false, false, ""}},
      {-1, 0, false, kLanguageEnglish, {false, false, false, ""}},
      {7, 0, false, kLanguageEnglish, {false, false, false, ""}},
      {1, 0, true, kLanguageEnglish, {true, true, false, text("update_preparing", kLanguageEnglish) + " 0%"}},
      {1, 42, true, kLanguageGerman, {true, true, false, text("update_preparing", kLanguageGerman) + " 42%"}},
      {2, 100, true, kLanguageEnglish, {true, true, false, text("update_preparing", kLanguageEnglish)}},
      {4, 0, true, kLanguageEnglish,
       {true, false, true, text("update_install_failed", kLanguageEnglish) + "\n" + error}},
      {4, 0, false, kLanguageGerman,
       {false, false, true, text("update_install_failed_manual", kLanguageGerman) + "\n" + error}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PresentUpdate(row.state, row.progress, row.retry, error, row.language), row.shown)
        << "state " << row.state << " progress " << row.progress << " retry " << row.retry;
  }
  // The texts are the language's own, not empty keys.
  for (const char* key : {"update_preparing", "update_install_failed", "update_install_failed_manual"}) {
    EXPECT_FALSE(text(key, kLanguageEnglish).empty()) << key;
    EXPECT_NE(text(key, kLanguageGerman), text(key, kLanguageEnglish)) << key;
  }
}

}  // namespace
}  // namespace brennvale
