#pragma once

// The user's preferred UI language from the locale environment. On Linux
// the preferred-language list is LANGUAGE (colon separated, as gettext reads
// it) followed by the effective message locale: LC_ALL, else LC_MESSAGES,
// else LANG. As with gettext, LANGUAGE is ignored when that locale is C or
// POSIX.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale {

struct LocaleEnvironment {
  std::optional<std::string> language;
  std::optional<std::string> lc_all;
  std::optional<std::string> lc_messages;
  std::optional<std::string> lang;

  static LocaleEnvironment FromProcess();
};

// Language tags in preference order; empty variables count as unset.
std::vector<std::string> PreferredLanguageTags(const LocaleEnvironment& env);

// 0-11 for a supported language, -1 otherwise. Accepts BCP 47 tags and
// POSIX locale names ("zh_TW.UTF-8", "en_US@euro", "C").
int32_t LanguageIndexFromTag(std::string_view tag);

// First preferred tag that maps to a language; English when none does.
// Never 12 and never negative.
int32_t DetectSystemLanguage(const LocaleEnvironment& env);
int32_t DetectSystemLanguage();

}  // namespace brennvale
