#pragma once

// User-visible texts of application code. Texts are written in their
// source form (simplified Chinese, a few English) and translated when
// shown: LookupTranslation maps a source text to a language, LocalizeText
// maps a text key to its source text first. Results live until process
// exit and never change; any thread may call.

#include <cstdint>
#include <string>
#include <string_view>

#include "i18n/language.h"

namespace brennvale {

// The text of `source` in `language` (see ResolveLanguage); the empty text
// when the source text has no row.
const std::string& LookupTranslation(std::string_view source, int32_t language);

// The text of the key's source text; the empty text for an unknown key.
const std::string& LocalizeText(std::string_view key, int32_t language);

// An English count with its noun in the number it takes: "1 item",
// "0 items", "2 items".
std::string CountedNoun(uint64_t count, std::string_view singular, std::string_view plural);

}  // namespace brennvale
