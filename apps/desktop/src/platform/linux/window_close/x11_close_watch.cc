#include "platform/linux/window_close/x11_close_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale::platform {
namespace {

// A window property of 32-bit items, as the first item it holds.
bool FirstItem(Display* display, Window window, Atom property, Atom type_wanted, unsigned long* value) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type_wanted, &type, &format, &count, &after, &data) !=
      Success) {
    return false;
  }
  const bool found = data && format == 32 && count >= 1;
  if (found) *value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return found;
}

std::string TitleOf(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return title;
}

// Top-level windows are the root's children, or under a window manager
// inside its frames, a few levels down.
constexpr int kFrameDepth = 3;

}  // namespace

X11CloseWatch::X11CloseWatch(std::string title, bool before_shown)
    : title_(std::move(title)), before_shown_(before_shown), connection_(X11Connection::Open()) {}

X11CloseWatch::~X11CloseWatch() = default;

bool X11CloseWatch::Find() {
  Display* display = connection_->display();
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  std::vector<std::pair<Window, int>> pending{{DefaultRootWindow(display), 0}};
  while (!pending.empty() && !window_) {
    const auto [parent_window, depth] = pending.back();
    pending.pop_back();
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent_window, &root, &parent, &children, &count)) continue;
    for (unsigned int i = 0; i < count && !window_; ++i) {
      unsigned long pid = 0;
      XWindowAttributes attributes;
      if (FirstItem(display, children[i], pid_atom, XA_CARDINAL, &pid) &&
          pid == static_cast<unsigned long>(getpid()) && TitleOf(display, children[i]) == title_ &&
          XGetWindowAttributes(display, children[i], &attributes) &&
          (before_shown_ || attributes.map_state == IsViewable)) {
        window_ = children[i];
        XSelectInput(display, window_, StructureNotifyMask | PropertyChangeMask);
      } else if (depth + 1 < kFrameDepth) {
        pending.push_back({children[i], depth + 1});
      }
    }
    if (children) XFree(children);
  }
  return window_ != 0;
}

// Minimised: the ICCCM state the window manager keeps, or the EWMH one
// (set before the unmapping by some window managers, after it by others).
bool X11CloseWatch::Iconic() {
  Display* display = connection_->display();
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  unsigned long state = 0;
  if (FirstItem(display, window_, wm_state, wm_state, &state) && state == IconicState) return true;
  const Atom net_state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, window_, net_state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == hidden;
  }
  if (data) XFree(data);
  return found;
}

bool X11CloseWatch::Usable() const { return connection_ && connection_->alive(); }

bool X11CloseWatch::TakeClosed(bool* changed) {
  if (!Usable() || destroyed_) return false;
  Display* display = connection_->display();
  // The window found, nothing comes of a call without its events: no
  // request goes out (a trap's round trip on every tick included).
  if (window_ && connection_->Pending() == 0) return false;
  // The window may be gone by the time it is asked about.
  X11ErrorTrap trap(*connection_);
  if (!window_ && !Find()) return false;
  bool unmapped = false, destroyed = false;
  while (connection_->Pending() > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (changed && event.xany.window == window_) *changed = true;
    if (event.type == UnmapNotify && event.xunmap.window == window_ && !ignore_unmaps_) unmapped = true;
    if (event.type == MapNotify && event.xmap.window == window_) {
      unmapped = false;
      ignore_unmaps_ = false;
    }
    // A window manager taking the window into its frame unmaps it on the
    // way; one letting a withdrawn window go hands it back to the root.
    if (event.type == ReparentNotify && event.xreparent.window == window_ &&
        event.xreparent.parent != DefaultRootWindow(display)) {
      unmapped = false;
    }
    if (event.type == DestroyNotify && event.xdestroywindow.window == window_) destroyed = true;
  }
  if (destroyed) {
    window_ = 0;
    destroyed_ = true;
    return true;
  }
  if (!unmapped || Iconic()) return false;
  XWindowAttributes attributes;
  return !XGetWindowAttributes(display, window_, &attributes) || attributes.map_state != IsViewable;
}

bool X11CloseWatch::Viewable() {
  if (!Usable() || destroyed_) return false;
  X11ErrorTrap trap(*connection_);
  if (!window_ && !Find()) return false;
  XWindowAttributes attributes;
  return XGetWindowAttributes(connection_->display(), window_, &attributes) && attributes.map_state == IsViewable;
}

bool X11CloseWatch::Activate() {
  if (!Usable() || destroyed_) return false;
  X11ErrorTrap trap(*connection_);
  if (!window_ && !Find()) return false;
  Display* display = connection_->display();
  // A minimised window asks to be mapped again (ICCCM); one the toolkit has
  // not mapped yet is left to it.
  if (Iconic()) XMapRaised(display, window_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // from an application
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, DefaultRootWindow(display), False,
                               SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  XFlush(display);
  return sent;
}

bool X11CloseWatch::PointerPosition(int* x, int* y) {
  if (!Usable()) return false;
  Display* display = connection_->display();
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned int mask = 0;
  return XQueryPointer(display, DefaultRootWindow(display), &root, &child, x, y, &wx, &wy, &mask);
}

}  // namespace brennvale::platform
