#include "platform/linux/window_close/x11_close_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <utility>

namespace brennvale::platform {
namespace {

Display* AsDisplay(void* display) { return static_cast<Display*>(display); }

// A window property of 32-bit items, as the one item it holds.
bool CardinalProperty(Display* display, Window window, Atom property, unsigned long* value) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
      Success) {
    return false;
  }
  const bool found = data && format == 32 && count == 1;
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

}  // namespace

X11CloseWatch::X11CloseWatch(std::string title) : title_(std::move(title)), display_(XOpenDisplay(nullptr)) {}

X11CloseWatch::~X11CloseWatch() {
  if (display_) XCloseDisplay(AsDisplay(display_));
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
      if (!candidate || !CardinalProperty(display, candidate, pid_atom, &pid)) continue;
      if (pid != static_cast<unsigned long>(getpid()) || TitleOf(display, candidate) != title_) continue;
      window_ = candidate;
      XSelectInput(display, candidate, StructureNotifyMask);
      break;
    }
  }
  if (children) XFree(children);
  return window_ != 0;
}

bool X11CloseWatch::TakeClosed() {
  if (!display_) return false;
  Display* display = AsDisplay(display_);
  if (!window_ && !Find()) return false;
  bool closed = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == UnmapNotify && event.xunmap.window == window_) closed = true;
    if (event.type == DestroyNotify && event.xdestroywindow.window == window_) {
      window_ = 0;
      closed = true;
    }
  }
  return closed;
}

}  // namespace brennvale::platform
