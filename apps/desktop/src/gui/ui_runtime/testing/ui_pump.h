#pragma once

// Bounded waits for tests that drive real windows: they run the toolkit's
// events while they wait, as the main loop would.

#include <chrono>
#include <functional>
#include <thread>

#include "gui/ui_runtime/node_runtime_bindings.h"
#include "gui/ui_runtime/testing/screen_grab.h"

namespace brennvale::ui::testing {

inline void PumpFor(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    ProcessUiEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Pumps until done() holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ProcessUiEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Shows a window at the screen's origin; returns once its first frame is up.
template <typename W>
void ShowAtOrigin(W& window) {
  window.window().set_position(0, 0);
  window.show();
  PumpUntil([&] { return window.window().is_visible(); });
  // The first frame must be on screen before input can hit it.
  PumpFor(std::chrono::milliseconds(300));
}

// Grabs the screen until a drawn frame (more than 50 colours) is on it.
inline Image WaitForDrawnScreen(int width, int height) {
  Image shot;
  PumpUntil([&] {
    shot = GrabScreen(width, height);
    return DistinctColours(shot) > 50;
  });
  return shot;
}

}  // namespace brennvale::ui::testing
