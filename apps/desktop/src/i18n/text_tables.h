#pragma once

// The built-in text tables, generated from translations.txt and
// text_keys.txt. Only the lookups and their tests read them directly.

#include <span>

namespace brennvale::i18n {

// A source text and its text in each UI language, in language-index order.
// A language the data file leaves out is null (the table test rejects it).
struct TranslationRow {
  const char* source;
  const char* texts[12];
};

struct TextKeyEntry {
  const char* key;
  const char* source;
};

std::span<const TranslationRow> TranslationRows();
std::span<const TextKeyEntry> TextKeyEntries();

}  // namespace brennvale::i18n
