#pragma once

// UI language indices. 0-11 name a language; kFollowSystemLanguage means
// the system's preferred language, resolved once per process.

#include <cstdint>

namespace brennvale {

enum LanguageIndex : int32_t {
  kLanguageSimplifiedChinese = 0,
  kLanguageEnglish = 1,
  kLanguageRussian = 2,
  kLanguageTraditionalChinese = 3,
  kLanguageJapanese = 4,
  kLanguageKorean = 5,
  kLanguageGerman = 6,
  kLanguageFrench = 7,
  kLanguageSpanish = 8,
  kLanguagePortuguese = 9,
  kLanguageTurkish = 10,
  kLanguageHebrew = 11,
  kFollowSystemLanguage = 12,
};

inline constexpr int32_t kLanguageCount = 12;

// The language a setting value stands for: 12 becomes the system language
// detected on the first such call of the process (later changes of the
// environment are not seen), 0-11 stay, anything else is English.
int32_t ResolveLanguage(int32_t language);
// The same rule with the system language given (0-11).
int32_t ResolveLanguage(int32_t language, int32_t system_language);

}  // namespace brennvale
