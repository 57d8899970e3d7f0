#pragma once

// Screen contents and real input through the X server the test runs on
// (Xvfb): what a user's pointer and keyboard would do.

#include <string>
#include <vector>

#include "gui/ui_runtime/ui_value.h"

namespace brennvale::ui::testing {

// An empty image when no display can be opened.
Image GrabScreen(int width, int height);
// How many different colours an image holds; a blank screen has one.
size_t DistinctColours(const Image& image);

// An expected colour (0xRRGGBB) at a known screen position, with the
// channel difference allowed for blending over the window's background.
struct PixelProbe {
  int x = 0;
  int y = 0;
  uint32_t rgb = 0;
  const char* what = "";
  int tolerance = 2;
};
// The pixel at (x, y) as 0xRRGGBB; 0 outside the image.
uint32_t PixelAt(const Image& image, int x, int y);
// Every probe the image does not match, described; empty when all match.
std::string MismatchedProbes(const Image& image, const std::vector<PixelProbe>& probes);
// Writes a PNG file, creating its folder.
bool WritePng(const Image& image, const std::string& path);

// Moves the pointer to a screen position and clicks the left button; types
// text into the focused window. False when xdotool failed or timed out.
bool ClickAt(int x, int y);
// Without a window manager nothing focuses a window: this gives the window
// under the pointer the keyboard focus. False when none is there.
bool FocusWindowUnderPointer();
bool TypeText(const std::string& text);
// Presses and releases one key by its X name ("Return", "Escape", "shift+a").
bool PressKey(const std::string& key);
// Any xdotool command line (bounded to 5 s), e.g. {"mousedown", "1"}.
bool RunXdotool(std::vector<std::string> args);

}  // namespace brennvale::ui::testing
