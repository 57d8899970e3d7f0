// Checks over the whole translation table and the text keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/language.h"
#include "i18n/text_tables.h"
#include "i18n/translation.h"

namespace brennvale::i18n {
namespace {

constexpr const char* kLanguageNames[kLanguageCount] = {"zh-Hans", "en", "ru", "zh-Hant", "ja", "ko",
                                                        "de",      "fr", "es", "pt",      "tr", "he"};

// Rows whose texts are empty in some languages by design: the word
// separator and the unit after a device count.
const std::set<std::string_view> kRowsWithEmptyTexts = {"", " 台"};

// Rows where a language keeps the English wording: product and brand
// names, and words those languages use unchanged (Online, Video...).
// Each entry lists the languages that share the English text.
const std::map<std::string_view, std::set<int32_t>> kSameAsEnglish = {
    {"爱发电", {2, 4, 5, 6, 7, 8, 9, 10, 11}},  // AFDIAN, a brand name
    {"桌面墙", {2, 4, 5, 6, 7, 8, 9, 10, 11}},  // Larvion, the gallery's name
    {"在线", {6, 9}},                            // Online
    {"离线", {6, 9}},                            // Offline
    {"总计", {7, 8, 9}},                         // Total
    {"视频", {6, 10}},                           // Video
    {"音频", {6, 7, 8}},                         // Audio
    {"版本", {6, 7}},                            // Version
    {"状态", {6, 9}},                            // Status
    {"直连", {7}},                               // Direct
    {"界面", {7, 9}},                            // Interface
    {"通知", {7}},                               // Notification
    {"消息", {7}},                               // Messages
    {"桌面", {6}},                               // Desktop
    {"中继", {6}},                               // Relay
    {"{0} 字节", {8, 9}},                        // {0} bytes
    {"常规", {8}},                               // General
    {"访问官网: ", {6}},                         // Website:
};

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) return {};  // not UTF-8
    char32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return {};
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

bool IsCjk(char32_t cp) {
  return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xFF00 && cp <= 0xFFEF);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// printf conversions (%d, %s, %u, with a width) and {0}-style fields.
std::vector<std::string> Placeholders(std::string_view text) {
  std::vector<std::string> found;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t end = i + 1;
    if (text[i] == '%') {
      while (end < text.size() && IsDigit(text[end])) ++end;
      if (end < text.size() && (text[end] == 'd' || text[end] == 's' || text[end] == 'u')) {
        found.emplace_back(text.substr(i, end + 1 - i));
      }
    } else if (text[i] == '{') {
      while (end < text.size() && IsDigit(text[end])) ++end;
      if (end > i + 1 && end < text.size() && text[end] == '}') found.emplace_back(text.substr(i, end + 1 - i));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool IsSnakeCase(std::string_view key) {
  if (key.empty() || !(key[0] >= 'a' && key[0] <= 'z') || key.back() == '_') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_' && key[i - 1] == '_') return false;
    if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '_')) return false;
  }
  return true;
}

size_t TrailingSpaces(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == ' ') ++n;
  return n;
}

size_t LeadingSpaces(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

bool IsEnglishSource(std::string_view source) {
  return !source.empty() && std::none_of(source.begin(), source.end(), [](char c) { return c & 0x80; });
}

TEST(TranslationTableTest, HasOneRowPerSourceText) {
  std::set<std::string_view> sources;
  for (const TranslationRow& row : TranslationRows()) {
    EXPECT_TRUE(sources.insert(row.source).second) << "repeated source text: " << row.source;
  }
  // The shared table's 712 rows, 18 texts of this platform's own (no
  // Secret Service, the X server's extensions missing or present, the LAN
  // prompt's first-contact line, the home page's connect form, virtual
  // display row, LAN address and LAN listen address, the gallery's failed
  // full-screen switch, the desktop's autostart steps, the virtual
  // microphone on the sound server), 2 the home page words itself (the
  // local card's tagline, the empty recent list's hint) and 17 of the web
  // client that the signalling server serves.
  EXPECT_EQ(TranslationRows().size(), 749u);
}

TEST(TranslationTableTest, EveryRowHasTwelveTexts) {
  for (const TranslationRow& row : TranslationRows()) {
    for (int32_t language = 0; language < kLanguageCount; ++language) {
      ASSERT_NE(row.texts[language], nullptr) << row.source << ": no " << kLanguageNames[language] << " text";
      EXPECT_FALSE(CodePoints(row.texts[language]).empty() && *row.texts[language] != '\0')
          << row.source << ": " << kLanguageNames[language] << " text is not UTF-8";
      if (!kRowsWithEmptyTexts.count(row.source)) {
        EXPECT_NE(std::string_view(row.texts[language]), "")
            << row.source << ": empty " << kLanguageNames[language] << " text";
      }
    }
  }
}

TEST(TranslationTableTest, SimplifiedChineseColumnIsTheSourceForChineseSources) {
  for (const TranslationRow& row : TranslationRows()) {
    if (IsEnglishSource(row.source)) {
      EXPECT_NE(std::string_view(row.texts[kLanguageSimplifiedChinese]), row.source) << row.source;
    } else {
      EXPECT_EQ(std::string_view(row.texts[kLanguageSimplifiedChinese]), row.source);
    }
  }
}

TEST(TranslationTableTest, PlaceholdersAndLineBreaksMatchTheSource) {
  for (const TranslationRow& row : TranslationRows()) {
    const std::string_view source = row.source;
    const auto placeholders = Placeholders(source);
    const auto breaks = std::count(source.begin(), source.end(), '\n');
    for (int32_t language = 0; language < kLanguageCount; ++language) {
      const std::string_view text = row.texts[language] ? row.texts[language] : "";
      EXPECT_EQ(Placeholders(text), placeholders) << source << " in " << kLanguageNames[language];
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), breaks) << source << " in " << kLanguageNames[language];
    }
  }
}

TEST(TranslationTableTest, SpacesAtTheEndsOfASourceTextAreKept) {
  for (const TranslationRow& row : TranslationRows()) {
    if (kRowsWithEmptyTexts.count(row.source)) continue;
    for (int32_t language = 0; language < kLanguageCount; ++language) {
      const std::string_view text = row.texts[language] ? row.texts[language] : "";
      if (TrailingSpaces(row.source) > 0) {
        EXPECT_EQ(TrailingSpaces(text), TrailingSpaces(row.source)) << row.source << " in " << kLanguageNames[language];
      }
      if (LeadingSpaces(row.source) > 0) {
        EXPECT_EQ(LeadingSpaces(text), LeadingSpaces(row.source)) << row.source << " in " << kLanguageNames[language];
      }
    }
  }
}

TEST(TranslationTableTest, NoChineseLeftInOtherScripts) {
  for (const TranslationRow& row : TranslationRows()) {
    for (int32_t language : {1, 2, 5, 6, 7, 8, 9, 10, 11}) {
      const std::string_view text = row.texts[language] ? row.texts[language] : "";
      for (char32_t cp : CodePoints(text)) {
        EXPECT_FALSE(IsCjk(cp)) << row.source << " in " << kLanguageNames[language] << ": " << text;
        if (IsCjk(cp)) break;
      }
    }
  }
}

TEST(TranslationTableTest, TraditionalChineseUsesTraditionalCharacters) {
  // Simplified forms that traditional texts never use.
  const std::u32string simplified = U"设连们这为时网络复击开关显视频线务码认证读录择启动态传输择项议应无软图标钮";
  for (const TranslationRow& row : TranslationRows()) {
    for (char32_t cp : CodePoints(row.texts[kLanguageTraditionalChinese])) {
      EXPECT_EQ(simplified.find(cp), std::u32string::npos)
          << row.source << ": " << row.texts[kLanguageTraditionalChinese];
    }
  }
}

TEST(TranslationTableTest, TextsEqualToEnglishOnlyOnTheReviewedList) {
  std::map<std::string_view, std::set<int32_t>> found;
  for (const TranslationRow& row : TranslationRows()) {
    const std::string_view english = row.texts[kLanguageEnglish];
    if (english.find_first_not_of(' ') == std::string_view::npos) continue;
    for (int32_t language = 0; language < kLanguageCount; ++language) {
      if (language == kLanguageEnglish || !row.texts[language]) continue;
      if (IsEnglishSource(row.source) && language == kLanguageSimplifiedChinese) continue;
      if (english == row.texts[language]) found[row.source].insert(language);
    }
  }
  for (const auto& [source, languages] : found) {
    const auto reviewed = kSameAsEnglish.find(source);
    EXPECT_TRUE(reviewed != kSameAsEnglish.end() && reviewed->second == languages)
        << source << " keeps the English text \"" << LookupTranslation(source, kLanguageEnglish)
        << "\" in languages not on the reviewed list";
  }
  for (const auto& [source, languages] : kSameAsEnglish) {
    EXPECT_TRUE(found.count(source)) << source << " is reviewed as English but no longer is";
  }
}

TEST(TextKeyTableTest, EveryKeyHasARow) {
  std::set<std::string_view> sources;
  for (const TranslationRow& row : TranslationRows()) sources.insert(row.source);
  std::set<std::string_view> keys;
  std::set<std::string_view> key_sources;
  for (const TextKeyEntry& entry : TextKeyEntries()) {
    EXPECT_TRUE(keys.insert(entry.key).second) << "repeated key " << entry.key;
    EXPECT_TRUE(sources.count(entry.source)) << entry.key << " has no row: " << entry.source;
    key_sources.insert(entry.source);
    for (int32_t language = 0; language < kLanguageCount; ++language) {
      EXPECT_NE(LocalizeText(entry.key, language), "") << entry.key << " in " << kLanguageNames[language];
    }
  }
  EXPECT_EQ(TextKeyEntries().size(), 385u);
  EXPECT_GT(key_sources.size(), 340u);  // only a few keys share a source text
}

TEST(TextKeyTableTest, KeysAreSnakeCaseInTableOrder) {
  const auto entries = TextKeyEntries();
  ASSERT_EQ(entries.size(), 385u);
  EXPECT_STREQ(entries[0].key, "mouse_sensitivity");
  EXPECT_STREQ(entries[6].key, "save");
  EXPECT_STREQ(entries[7].key, "copyright_notice");
  EXPECT_STREQ(entries[8].key, "license_notice");
  EXPECT_STREQ(entries[359].key, "server_upgrading");
  EXPECT_STREQ(entries[360].key, "web_page_title");
  for (const TextKeyEntry& entry : entries) {
    EXPECT_TRUE(IsSnakeCase(entry.key)) << entry.key;
  }
}

}  // namespace
}  // namespace brennvale::i18n
