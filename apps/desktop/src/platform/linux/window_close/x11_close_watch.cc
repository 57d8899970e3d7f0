#include "platform/linux/window_close/x11_close_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale::platform {
namespace {

Display* AsDisplay(void* display) { return static_cast<Display*>(display); }

// The windows some watch of this process found.
std::mutex g_claimed_mutex;
std::set<unsigned long> g_claimed;

// A window property of 32-bit items, as the one item it holds.
bool CardinalProperty(Display* display, Window window, Atom property, Atom type, unsigned long* value) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &count, &after, &data) !=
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

bool Viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The window manager marks a minimised window iconic before it unmaps it.
bool Iconic(Display* display, Window window) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  unsigned long state = 0;
  return CardinalProperty(display, window, wm_state, wm_state, &state) && state == IconicState;
}

}  // namespace

X11CloseWatch::X11CloseWatch(std::string title) : title_(std::move(title)), display_(OpenSurvivingDisplay(nullptr)) {}

X11CloseWatch::~X11CloseWatch() {
  if (window_) {
    std::lock_guard lock(g_claimed_mutex);
    g_claimed.erase(window_);
  }
  CloseSurvivingDisplay(AsDisplay(display_));
}

bool X11CloseWatch::Find() {
  Display* display = AsDisplay(display_);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
  // Top-level windows are the root's children, or theirs under a window
  // manager that frames them.
  std::lock_guard lock(g_claimed_mutex);
  for (unsigned int i = 0; i < count && !window_; ++i) {
    Window candidates[2] = {children[i], 0};
    Window* inner = nullptr;
    unsigned int inner_count = 0;
    if (XQueryTree(display, children[i], &root, &parent, &inner, &inner_count) && inner_count == 1) {
      candidates[1] = inner[0];
    }
    if (inner) XFree(inner);
    for (Window candidate : candidates) {
      unsigned long pid = 0;
      if (!candidate || g_claimed.count(candidate) != 0) continue;
      if (!CardinalProperty(display, candidate, pid_atom, XA_CARDINAL, &pid)) continue;
      if (pid != static_cast<unsigned long>(getpid()) || TitleOf(display, candidate) != title_) continue;
      if (!Viewable(display, candidate)) continue;
      window_ = candidate;
      found_ = true;
      g_claimed.insert(candidate);
      XSelectInput(display, candidate, StructureNotifyMask);
      break;
    }
  }
  if (children) XFree(children);
  return window_ != 0;
}

bool X11CloseWatch::TakeClosed() {
  Display* display = AsDisplay(display_);
  if (!display || SurvivingDisplayLost(display)) return false;
  if (!found_ && !Find()) return false;
  bool closed = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == UnmapNotify && event.xunmap.window == window_ && !Iconic(display, window_)) closed = true;
    if (event.type == DestroyNotify && event.xdestroywindow.window == window_) {
      std::lock_guard lock(g_claimed_mutex);
      g_claimed.erase(window_);
      window_ = 0;
      closed = true;
    }
  }
  return closed;
}

}  // namespace brennvale::platform
