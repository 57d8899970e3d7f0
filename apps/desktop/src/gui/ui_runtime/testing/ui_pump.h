#pragma once

// Bounded waits for tests that drive real windows: they run the toolkit's
// events while they wait, as the main loop would.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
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

// Pumps until the screen shows every probe's colour. Returns what still
// differs at the deadline (empty once all match); the last grab goes to `shot`.
inline std::string WaitForPixels(const std::vector<PixelProbe>& probes, Image* shot = nullptr,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int width = 1, height = 1;
  for (const PixelProbe& p : probes) {
    width = std::max(width, p.x + 1);
    height = std::max(height, p.y + 1);
  }
  if (shot) {
    width = std::max<int>(width, shot->width);
    height = std::max<int>(height, shot->height);
  }
  std::string mismatched;
  Image grab;
  PumpUntil(
      [&] {
        grab = GrabScreen(width, height);
        mismatched = grab.rgba.empty() ? "no display to grab\n" : MismatchedProbes(grab, probes);
        return mismatched.empty();
      },
      limit);
  if (shot) *shot = std::move(grab);
  return mismatched;
}

// Shows a window at the screen's origin and returns once its first frame is
// on screen, where input can hit it: `background` is a pixel of the window's
// own background. False when the window never showed.
template <typename W>
[[nodiscard]] bool ShowAtOrigin(W& window, const PixelProbe& background) {
  window.window().set_position(0, 0);
  window.show();
  // The first window of a process loads fonts and the renderer: slow under load.
  if (!PumpUntil([&] { return window.window().is_visible(); }, std::chrono::seconds(30))) return false;
  // A frame drawn before the X server mapped the window is lost, and a
  // window with nothing moving draws again only when something changes:
  // ask for frames until one is on screen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!WaitForPixels({background}, nullptr, std::chrono::milliseconds(100)).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    window.window().request_redraw();
  }
  return true;
}

// A stream window at the screen's origin, as ShowAtOrigin: its title bar
// draws its grey only under a display's tab, so the window has one until
// its first frame is on screen and none afterwards, like the window of a
// session with one display.
template <typename W>
[[nodiscard]] bool ShowStreamWindowAtOrigin(W& window) {
  window.set_display_tabs_model(std::vector<std::string>{"Display 1"});
  const bool shown = ShowAtOrigin(window, {2, 1, 0xF6F5F4, "title bar"});
  window.set_display_tabs_model(std::vector<std::string>{});
  return shown;
}

// Grabs the screen until the picture has stayed the same for a while, so a
// state change made before the call has been drawn: the toolkit draws on its
// own frame timer, so two quick grabs can both still show the old picture.
// Empty on no display.
inline Image WaitForSettledScreen(int width, int height,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  constexpr auto kQuiet = std::chrono::milliseconds(60);
  ProcessUiEvents();
  Image grab = GrabScreen(width, height);
  auto same_since = std::chrono::steady_clock::now();
  PumpUntil(
      [&] {
        Image next = GrabScreen(width, height);
        const auto now = std::chrono::steady_clock::now();
        if (next.rgba.empty() || next.rgba != grab.rgba) {
          grab = std::move(next);
          same_since = now;
          return false;
        }
        return now - same_since >= kQuiet;
      },
      limit);
  return grab;
}

}  // namespace brennvale::ui::testing
