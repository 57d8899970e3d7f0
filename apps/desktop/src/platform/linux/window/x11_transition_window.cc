/*
 * Reads and changes one top-level X window through direct Xlib calls on the caller's connection.
 * The constructor resolves the toolkit's view to that window once, and the other methods act on
 * the stored result. Fullscreen has two sources: RequestFullscreen asks the window manager and
 * remembers the wish, while HasFullscreenStyle also looks at the window's actual state. Changes
 * are flushed but not waited for, so a query right after one may still see the old state.
 */
#include "platform/linux/window/x11_transition_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "platform/linux/window/x11_window_helpers.h"

namespace brennvale {

X11TransitionWindow::X11TransitionWindow(Display* display, Window view, std::function<bool()> reduced_motion)
    : display_(display), top_(TopLevelOf(display, view)), reduced_motion_(std::move(reduced_motion)) {}

WindowRect X11TransitionWindow::Frame() {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display_, top_, &attrs)) return {};
  int x = 0, y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a frame, so the window's
  // own corner is translated to root coordinates.
  XTranslateCoordinates(display_, top_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {double(x), double(y), double(attrs.width), double(attrs.height)};
}

void X11TransitionWindow::SetFrame(const WindowRect& f, bool display) {
  // X rejects a zero size, so each side is at least 1: a width of 0.4 becomes 1, while 640.9 is
  // cut to 640.
  XMoveResizeWindow(display_, top_, int(f.x), int(f.y), unsigned(std::max(1.0, f.width)),
                    unsigned(std::max(1.0, f.height)));
  // Zero width and height mean the whole window, and True asks for Expose events so that its owner
  // repaints.
  if (display) XClearArea(display_, top_, 0, 0, 0, 0, True);
  XFlush(display_);
}

WindowRect X11TransitionWindow::ScreenFrame() {
  const Screen* screen = DefaultScreenOfDisplay(display_);
  return {0, 0, double(WidthOfScreen(screen)), double(HeightOfScreen(screen))};
}

// After a request to leave, this stays true until the window manager has dropped the state.
bool X11TransitionWindow::HasFullscreenStyle() { return fullscreen_requested_ || IsWindowFullscreen(display_, top_); }

void X11TransitionWindow::AddFullscreenStyle() {
  RequestFullscreen(true);
  // Without a window manager nothing resizes the window: fill the screen here.
  SetFrame(ScreenFrame(), false);
}

double X11TransitionWindow::TitleStripHeight() {
  // The caption is drawn by the toolkit inside the window, not by a frame.
  return 0;
}

bool X11TransitionWindow::IsKey() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus != None && focus != PointerRoot && TopLevelOf(display_, focus) == top_;
}

bool X11TransitionWindow::IsVisible() {
  XWindowAttributes attrs;
  return XGetWindowAttributes(display_, top_, &attrs) && attrs.map_state == IsViewable;
}

bool X11TransitionWindow::IsMinimized() {
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A window without WM_STATE, as on a server with no window manager, yields no data and counts as
  // not minimized.
  if (XGetWindowProperty(display_, top_, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) !=
          Success || !data)
    return false;
  const bool iconic = count > 0 && format == 32 && reinterpret_cast<const long*>(data)[0] == IconicState;
  XFree(data);
  return iconic;
}

void X11TransitionWindow::Minimize() {
  XIconifyWindow(display_, top_, DefaultScreen(display_));
  XFlush(display_);
}

void X11TransitionWindow::ToggleFullscreen() { RequestFullscreen(!HasFullscreenStyle()); }

void X11TransitionWindow::RequestFullscreen(bool on) {
  // Set before the message goes out, so HasFullscreenStyle reports a requested fullscreen at once.
  fullscreen_requested_ = on;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = top_;
  event.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = on ? 1 : 0;  // add / remove
  event.xclient.data.l[1] = long(XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False));
  event.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
}

}  // namespace brennvale
