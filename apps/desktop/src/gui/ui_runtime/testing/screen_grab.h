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
// Each channel within `tolerance` of rgb's.
bool Near(uint32_t pixel, uint32_t rgb, int tolerance);
// The bounding box of the runs of a colour in a region of a grab.
struct Box {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
  bool found() const { return right >= 0; }
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
};
// Rows count only with a run of `min_run` matching pixels, so the blended
// edges of glyphs do not pass for a filled area. x1 and y1 are exclusive.
Box FindColour(const Image& shot, int x0, int y0, int x1, int y1, uint32_t rgb, int tolerance = 2, int min_run = 6);
// What ends the text drawn in a box (x1 and y1 exclusive) on `ground`:
// empty when it ends in a letter, else what the box shows instead ("…",
// or nothing). The dots of an ellipsis sit on the baseline alone, while a
// text's last letters rise to the x-height or above.
std::string TextEndProblem(const Image& shot, int x0, int y0, int x1, int y1, uint32_t ground);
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
// Whether the keyboard focus is the window or one of its children.
bool HoldsKeyboardFocus(unsigned long window);
bool TypeText(const std::string& text);
// Presses and releases one key by its X name ("Return", "Escape", "shift+a").
bool PressKey(const std::string& key);
// Any xdotool command line (bounded to 5 s), e.g. {"mousedown", "1"}.
bool RunXdotool(std::vector<std::string> args);
// What a window manager sends when the user closes a window.
bool SendCloseRequest(unsigned long window);
// The icon the window titled `title` gives the window manager, as xprop
// reports its size ("256 x 256"), or xprop's own words when it has none.
std::string WindowIconReport(const std::string& title);

}  // namespace brennvale::ui::testing
