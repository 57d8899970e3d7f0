#include "i18n/system_language.h"

#include <cstdlib>

#include "i18n/language.h"

namespace brennvale {
namespace {

// Longer entries are not language tags; they are skipped like unconvertible ones.
constexpr size_t kMaxTagBytes = 127;

std::optional<std::string> ReadVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const std::optional<std::string>& NonEmpty(const std::optional<std::string>& value) {
  static const std::optional<std::string> kUnset;
  return value && !value->empty() ? value : kUnset;
}

std::string Normalise(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  for (char c : tag) {
    if (c == '.' || c == '@') break;  // encoding and modifier of a POSIX locale name
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

bool IsCLocale(const std::string& locale) {
  const std::string n = Normalise(locale);
  return n == "c" || n == "posix";
}

}  // namespace

LocaleEnvironment LocaleEnvironment::FromProcess() {
  return {ReadVariable("LANGUAGE"), ReadVariable("LC_ALL"), ReadVariable("LC_MESSAGES"), ReadVariable("LANG")};
}

std::vector<std::string> PreferredLanguageTags(const LocaleEnvironment& env) {
  std::optional<std::string> locale = NonEmpty(env.lc_all);
  if (!locale) locale = NonEmpty(env.lc_messages);
  if (!locale) locale = NonEmpty(env.lang);

  std::vector<std::string> tags;
  const std::optional<std::string>& language = NonEmpty(env.language);
  if (language && !(locale && IsCLocale(*locale))) {
    size_t start = 0;
    while (start <= language->size()) {
      size_t end = language->find(':', start);
      if (end == std::string::npos) end = language->size();
      if (end > start) tags.push_back(language->substr(start, end - start));
      start = end + 1;
    }
  }
  if (locale) tags.push_back(*locale);
  return tags;
}

int32_t LanguageIndexFromTag(std::string_view tag) {
  const std::string n = Normalise(tag);
  const std::string primary = n.substr(0, n.find('-'));
  if (primary == "zh") {
    const std::string wrapped = "-" + n + "-";
    if (wrapped.find("-hans-") != std::string::npos) return kLanguageSimplifiedChinese;
    if (wrapped.find("-hant-") != std::string::npos) return kLanguageTraditionalChinese;
    for (const char* region : {"-tw-", "-hk-", "-mo-"}) {
      if (wrapped.find(region) != std::string::npos) return kLanguageTraditionalChinese;
    }
    return kLanguageSimplifiedChinese;
  }
  if (primary == "en" || primary == "c" || primary == "posix") return kLanguageEnglish;
  if (primary == "ru") return kLanguageRussian;
  if (primary == "ja") return kLanguageJapanese;
  if (primary == "ko") return kLanguageKorean;
  if (primary == "de") return kLanguageGerman;
  if (primary == "fr") return kLanguageFrench;
  if (primary == "es") return kLanguageSpanish;
  if (primary == "pt") return kLanguagePortuguese;
  if (primary == "tr") return kLanguageTurkish;
  if (primary == "he" || primary == "iw") return kLanguageHebrew;
  return -1;
}

int32_t DetectSystemLanguage(const LocaleEnvironment& env) {
  for (const std::string& tag : PreferredLanguageTags(env)) {
    if (tag.size() > kMaxTagBytes) continue;
    const int32_t index = LanguageIndexFromTag(tag);
    if (index >= 0) return index;
  }
  return kLanguageEnglish;
}

int32_t DetectSystemLanguage() { return DetectSystemLanguage(LocaleEnvironment::FromProcess()); }

}  // namespace brennvale
