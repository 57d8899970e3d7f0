#pragma once

// The program's own texts among what a screen reader sees: a pair's
// controller may run in any of the program's languages, so a text matches
// its key's wording in any of them.

#include <string>
#include <vector>

#include "i18n/language.h"
#include "i18n/translation.h"
#include "tests/program/testing/screen_elements.h"

namespace brennvale::testing {

inline bool IsText(const std::string& shown, const char* key) {
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    if (shown == LocalizeText(key, language)) return true;
  }
  return false;
}

// The first element of any role showing the text of `key`.
inline bool FindText(const std::vector<ScreenElement>& elements, const char* key, ScreenElement* found) {
  for (const ScreenElement& e : elements) {
    if (IsText(e.name, key)) {
      *found = e;
      return true;
    }
  }
  return false;
}

// The first button labelled with the text of `key`.
inline bool FindButton(const std::vector<ScreenElement>& elements, const char* key, ScreenElement* found) {
  for (const ScreenElement& e : elements) {
    if ((e.role == "push button" || e.role == "button") && IsText(e.name, key)) {
      *found = e;
      return true;
    }
  }
  return false;
}

}  // namespace brennvale::testing
