#include "i18n/translation.h"

#include <array>
#include <functional>
#include <unordered_map>

#include "i18n/system_language.h"
#include "i18n/text_tables.h"

namespace brennvale {
namespace {

// Lets string_view keys find std::string entries without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Catalog = std::unordered_map<std::string, std::array<std::string, kLanguageCount>, TextHash, std::equal_to<>>;
using KeyTable = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Lookups hand out references for the rest of the run, so nothing here is
// destroyed at exit, when other static destructors may still read texts.
const std::string& EmptyText() {
  static const std::string* const empty = new std::string;
  return *empty;
}

Catalog BuildTranslationCatalog() {
  Catalog catalog;
  for (const i18n::TranslationRow& row : i18n::TranslationRows()) {
    std::array<std::string, kLanguageCount> texts;
    for (int32_t i = 0; i < kLanguageCount; ++i) texts[i] = row.texts[i] ? row.texts[i] : "";
    catalog.emplace(row.source, std::move(texts));  // the first row of a source text wins
  }
  return catalog;
}

KeyTable BuildTextKeyTable() {
  KeyTable keys;
  for (const i18n::TextKeyEntry& entry : i18n::TextKeyEntries()) keys.emplace(entry.key, entry.source);
  return keys;
}

}  // namespace

int32_t ResolveLanguage(int32_t language, int32_t system_language) {
  if (language == kFollowSystemLanguage) return system_language;
  if (language >= 0 && language < kLanguageCount) return language;
  return kLanguageEnglish;
}

int32_t ResolveLanguage(int32_t language) {
  if (language != kFollowSystemLanguage) return ResolveLanguage(language, kLanguageEnglish);
  static const int32_t system_language = DetectSystemLanguage();
  return system_language;
}

const std::string& LookupTranslation(std::string_view source, int32_t language) {
  static const Catalog& catalog = *new Catalog(BuildTranslationCatalog());
  const auto it = catalog.find(source);
  if (it == catalog.end()) return EmptyText();
  return it->second[ResolveLanguage(language)];
}

const std::string& LocalizeText(std::string_view key, int32_t language) {
  static const KeyTable& keys = *new KeyTable(BuildTextKeyTable());
  const auto it = keys.find(key);
  if (it == keys.end()) return EmptyText();
  return LookupTranslation(it->second, language);
}

std::string CountedNoun(uint64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

}  // namespace brennvale
