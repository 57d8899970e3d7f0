#pragma once

// Pointer moves and wheel notches through xdotool, for window tests that
// hover before they check a colour.

#include <cstdlib>
#include <string>

#include "gui/ui_runtime/testing/screen_grab.h"

namespace brennvale::ui::testing {

inline bool MovePointer(int x, int y) { return RunXdotool({"mousemove", std::to_string(x), std::to_string(y)}); }

// Turns the wheel over (x, y): positive notches scroll down.
inline bool TurnWheel(int x, int y, int notches) {
  return MovePointer(x, y) &&
         RunXdotool({"click", "--repeat", std::to_string(std::abs(notches)), notches < 0 ? "4" : "5"});
}

}  // namespace brennvale::ui::testing
