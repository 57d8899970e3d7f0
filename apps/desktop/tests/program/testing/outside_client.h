#pragma once

// What another X client on the display DISPLAY names does to a program's
// windows, on a connection of its own.

#include <string>

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace brennvale::testing {

// XDestroyWindow, as a misbehaving pager would; false without a display.
inline bool DestroyFromOutside(const std::string& id) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  XDestroyWindow(x, std::stoul(id));
  XSync(x, False);
  XCloseDisplay(x);
  return true;
}

}  // namespace brennvale::testing
