#include "platform/linux/cursor/testing/x11_cursor_window.h"

#include <X11/extensions/Xfixes.h>

#include <vector>

namespace brennvale::testing {

X11CursorWindow::~X11CursorWindow() {
  if (!display_) return;
  if (cursor_) XFreeCursor(display_, cursor_);
  if (window_) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

bool X11CursorWindow::Start(const std::string& display, int x, int y, int width, int height) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) return false;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(display_, DefaultScreen(display_));
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display_, window_);
  XSync(display_, False);
  return window_ != 0;
}

Cursor DefineTestCursor(Display* display, Window window, int size, int hot_x, int hot_y, bool visible,
                        const std::string& name) {
  const int row = (size + 7) / 8;
  std::vector<char> source(static_cast<size_t>(row) * size, 0);
  std::vector<char> mask(source.size(), visible ? static_cast<char>(0xff) : 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size / 2; ++x) source[static_cast<size_t>(y) * row + x / 8] |= static_cast<char>(1 << (x % 8));
  }
  const Window root = DefaultRootWindow(display);
  Pixmap source_map = XCreateBitmapFromData(display, root, source.data(), size, size);
  Pixmap mask_map = XCreateBitmapFromData(display, root, mask.data(), size, size);
  XColor foreground{};
  foreground.red = 0xffff;
  XColor background{};
  background.blue = 0xffff;
  const Cursor cursor = XCreatePixmapCursor(display, source_map, mask_map, &foreground, &background, hot_x, hot_y);
  XFreePixmap(display, source_map);
  XFreePixmap(display, mask_map);
  if (!name.empty()) XFixesSetCursorName(display, cursor, name.c_str());
  XDefineCursor(display, window, cursor);
  XSync(display, False);
  return cursor;
}

bool X11CursorWindow::Define(int size, int hot_x, int hot_y, bool visible, const std::string& name) {
  if (!display_) return false;
  const Cursor cursor = DefineTestCursor(display_, window_, size, hot_x, hot_y, visible, name);
  if (cursor_) XFreeCursor(display_, cursor_);
  cursor_ = cursor;
  return cursor != 0;
}

bool X11CursorWindow::SetCursor(int size, int hot_x, int hot_y, const std::string& name) {
  return Define(size, hot_x, hot_y, true, name);
}

bool X11CursorWindow::SetHiddenCursor() { return Define(16, 0, 0, false, ""); }

void X11CursorWindow::MovePointer(int root_x, int root_y) {
  if (!display_) return;
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, root_x, root_y);
  XSync(display_, False);
}

}  // namespace brennvale::testing
