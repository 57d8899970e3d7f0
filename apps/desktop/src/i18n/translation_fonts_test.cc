// The UI markup draws text in the default sans-serif face (only icons name a
// font), so the fonts fontconfig offers for sans-serif, with their
// fallbacks, must cover every character of every translated text.
#include <fontconfig/fontconfig.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "i18n/language.h"
#include "i18n/text_tables.h"

namespace brennvale::i18n {
namespace {

// Code points of a UTF-8 text, or nothing when it is not UTF-8.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) return {};
    char32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

struct FcDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
  void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};

TEST(TranslationFontsTest, DefaultFontsCoverEveryCharacter) {
  ASSERT_TRUE(FcInit());
  std::unique_ptr<FcPattern, FcDeleter> pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
  ASSERT_TRUE(pattern);
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcCharSet* raw_coverage = nullptr;
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FcDeleter> fonts(FcFontSort(nullptr, pattern.get(), FcTrue, &raw_coverage, &result));
  std::unique_ptr<FcCharSet, FcDeleter> coverage(raw_coverage);
  ASSERT_TRUE(fonts && coverage) << "fontconfig found no sans-serif fonts";
  ASSERT_GT(fonts->nfont, 0);
  ASSERT_FALSE(FcCharSetHasChar(coverage.get(), 0x10FFFD)) << "coverage claims a private-use character";

  std::map<char32_t, std::string> missing;  // code point -> a text that uses it
  size_t checked = 0;
  for (const TranslationRow& row : TranslationRows()) {
    for (int32_t language = 0; language < kLanguageCount; ++language) {
      if (!row.texts[language]) continue;
      for (char32_t cp : Decode(row.texts[language])) {
        if (cp < 0x20 || cp == 0x20) continue;
        ++checked;
        if (!FcCharSetHasChar(coverage.get(), cp)) missing.emplace(cp, row.texts[language]);
      }
    }
  }
  EXPECT_GT(checked, 100000u);
  for (const auto& [cp, text] : missing) {
    ADD_FAILURE() << "U+" << std::hex << std::uppercase << static_cast<uint32_t>(cp) << " has no font, used in: " << text;
  }
  fonts.reset();
  coverage.reset();
  pattern.reset();
  FcFini();
}

}  // namespace
}  // namespace brennvale::i18n
