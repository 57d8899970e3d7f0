#pragma once

// What the privacy cover shows and how the screen is hidden; the session
// runtime fills it from the settings in the user-interface language.

#include <string>

namespace brennvale {

struct PrivacyScreenText {
  std::string unlock_hint = "To turn off the privacy screen, press";
  std::string locked_text = "Privacy screen is on. Local unlocking is disabled.";
  bool allow_local_unlock = true;
  bool black_screen = false;
  // The physical displays are switched off instead of covered.
  bool display_off = false;

  friend bool operator==(const PrivacyScreenText&, const PrivacyScreenText&) = default;
};

}  // namespace brennvale
