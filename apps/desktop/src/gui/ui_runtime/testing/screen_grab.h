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
// Writes a PNG file, creating its folder.
bool WritePng(const Image& image, const std::string& path);

// Moves the pointer to a screen position and clicks the left button; types
// text into the focused window. False when xdotool failed or timed out.
bool ClickAt(int x, int y);
bool TypeText(const std::string& text);
// Any xdotool command line (bounded to 5 s), e.g. {"mousedown", "1"}.
bool RunXdotool(std::vector<std::string> args);

}  // namespace brennvale::ui::testing
