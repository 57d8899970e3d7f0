#pragma once

// A test window of its own on an X server whose cursor the test picks: a
// two-colour pixmap cursor of a given size, hotspot and theme name, or a
// transparent one; and the pointer moved over the screen.

#include <X11/Xlib.h>

#include <string>

namespace brennvale::testing {

// A `size` square two-colour cursor, left half red over blue, defined on
// `window`; transparent unless `visible`. 0 on failure; the caller frees it.
Cursor DefineTestCursor(Display* display, Window window, int size, int hot_x, int hot_y, bool visible,
                        const std::string& name);

class X11CursorWindow {
 public:
  X11CursorWindow() = default;
  ~X11CursorWindow();
  X11CursorWindow(const X11CursorWindow&) = delete;
  X11CursorWindow& operator=(const X11CursorWindow&) = delete;

  // Maps the window at the given root position.
  bool Start(const std::string& display, int x, int y, int width, int height);
  // A `size` square cursor, left half foreground; an empty name leaves it unnamed.
  bool SetCursor(int size, int hot_x, int hot_y, const std::string& name);
  bool SetHiddenCursor();
  void MovePointer(int root_x, int root_y);

 private:
  bool Define(int size, int hot_x, int hot_y, bool visible, const std::string& name);

  Display* display_ = nullptr;
  Window window_ = 0;
  Cursor cursor_ = 0;
};

}  // namespace brennvale::testing
