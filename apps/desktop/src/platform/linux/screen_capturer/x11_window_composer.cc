#include "platform/linux/screen_capturer/x11_window_composer.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <utility>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {

namespace {

constexpr char kBackdropName[] = "Brennvale capture backdrop";

bool Contains(const std::vector<Window>& windows, Window window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

// The root's children, bottom to top.
std::vector<Window> TopLevelWindows(Display* display) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> windows;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return windows;
  windows.assign(children, children + count);
  if (children) XFree(children);
  return windows;
}

}  // namespace

X11WindowComposer::X11WindowComposer(X11Connection& connection)
    : connection_(connection), display_(connection.display()), root_(DefaultRootWindow(display_)) {
  int error_base = 0;
  XDamageQueryExtension(display_, &damage_event_base_, &error_base);
}

X11WindowComposer::~X11WindowComposer() { Release(); }

bool X11WindowComposer::Available(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 2;
  return display && XCompositeQueryExtension(display, &event_base, &error_base) &&
         XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
}

size_t X11WindowComposer::CountTopLevelWindows(Display* display, const std::vector<Window>& windows) {
  const std::vector<Window> top = TopLevelWindows(display);
  return static_cast<size_t>(
      std::count_if(windows.begin(), windows.end(), [&](Window window) { return Contains(top, window); }));
}

bool X11WindowComposer::Prepare(int x, int y, int width, int height, std::vector<Window> excluded) {
  if (!connection_.alive() || width <= 0 || height <= 0) return false;
  if (!redirected_) {
    // Automatic: the server still paints the screen itself; the contents
    // merely stay kept per window.
    XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    XSelectInput(display_, root_, SubstructureNotifyMask);
    redirected_ = true;
  }
  const unsigned w = static_cast<unsigned>(width);
  const unsigned h = static_cast<unsigned>(height);
  if (backdrop_ == 0) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = ParentRelative;
    backdrop_ = XCreateWindow(display_, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixmap, &attributes);
    XStoreName(display_, backdrop_, kBackdropName);
    // Clicks reach whatever lies below, as on the bare root.
    XserverRegion empty = XFixesCreateRegion(display_, nullptr, 0);
    XFixesSetWindowShapeRegion(display_, backdrop_, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(display_, empty);
    XMapWindow(display_, backdrop_);
    XLowerWindow(display_, backdrop_);
  } else if (x != x_ || y != y_ || width != width_ || height != height_) {
    XMoveResizeWindow(display_, backdrop_, x, y, w, h);
  }
  if (picture_ == 0 || width != width_ || height != height_) {
    if (picture_ != 0) XFreePixmap(display_, picture_);
    picture_ = XCreatePixmap(display_, root_, w, h, static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))));
  }
  if (gc_ == nullptr) {
    XGCValues values{};
    // Child windows of a top-level window are part of its picture.
    values.subwindow_mode = IncludeInferiors;
    values.graphics_exposures = False;
    gc_ = XCreateGC(display_, picture_, GCSubwindowMode | GCGraphicsExposures, &values);
  }
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
  excluded_ = std::move(excluded);
  tree_dirty_ = true;
  // A picture or backdrop the server could not make would only give wrong frames.
  return connection_.TakeError() == 0 && connection_.alive();
}

void X11WindowComposer::RefreshTree() {
  tree_dirty_ = false;
  windows_.clear();
  const int depth = DefaultDepth(display_, DefaultScreen(display_));
  for (Window window : TopLevelWindows(display_)) {
    if (window == backdrop_ || Contains(excluded_, window)) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) continue;
    // Windows of another depth cannot be copied into the picture as they are.
    if (attributes.map_state != IsViewable || attributes.c_class != InputOutput || attributes.depth != depth) {
      continue;
    }
    TopLevel top;
    top.window = window;
    top.x = attributes.x + attributes.border_width - x_;
    top.y = attributes.y + attributes.border_width - y_;
    top.width = attributes.width;
    top.height = attributes.height;
    if (top.x >= width_ || top.y >= height_ || top.x + top.width <= 0 || top.y + top.height <= 0) continue;
    windows_.push_back(top);
    if (!damage_.contains(window)) damage_[window] = XDamageCreate(display_, window, XDamageReportNonEmpty);
  }
  // A window that went between the listing and a request is simply not
  // part of the picture; its error is no failure of the capture.
  connection_.TakeError();
}

Drawable X11WindowComposer::Compose() {
  if (tree_dirty_) RefreshTree();
  // Follows changes of the root's background as well.
  XClearArea(display_, backdrop_, 0, 0, 0, 0, False);
  XCopyArea(display_, backdrop_, picture_, gc_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
            0, 0);
  for (const TopLevel& top : windows_) {
    XCopyArea(display_, top.window, picture_, gc_, 0, 0, static_cast<unsigned>(top.width),
              static_cast<unsigned>(top.height), top.x, top.y);
  }
  return picture_;
}

bool X11WindowComposer::HandleEvent(const XEvent& event) {
  switch (event.type) {
    case DestroyNotify:
      // The server dropped the window's damage object with it.
      damage_.erase(event.xdestroywindow.window);
      tree_dirty_ = true;
      return true;
    case MapNotify:
    case UnmapNotify:
    case ConfigureNotify:
    case CirculateNotify:
    case ReparentNotify:
    case GravityNotify:
      tree_dirty_ = true;
      return true;
    default:
      break;
  }
  if (event.type == damage_event_base_ + XDamageNotify) {
    const Damage damage = reinterpret_cast<const XDamageNotifyEvent&>(event).damage;
    return std::any_of(damage_.begin(), damage_.end(), [&](const auto& entry) { return entry.second == damage; });
  }
  return false;
}

void X11WindowComposer::ClearDamage() {
  for (const auto& [window, damage] : damage_) XDamageSubtract(display_, damage, None, None);
}

void X11WindowComposer::Release() {
  // A lost connection took everything of ours on the server with it.
  if (!connection_.alive()) return;
  for (const auto& [window, damage] : damage_) XDamageDestroy(display_, damage);
  damage_.clear();
  if (gc_ != nullptr) XFreeGC(display_, gc_);
  gc_ = nullptr;
  if (picture_ != 0) XFreePixmap(display_, picture_);
  picture_ = 0;
  if (backdrop_ != 0) XDestroyWindow(display_, backdrop_);
  backdrop_ = 0;
  if (redirected_) {
    XSelectInput(display_, root_, NoEventMask);
    XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectAutomatic);
  }
  redirected_ = false;
  // A window destroyed just before its damage object is no failure.
  connection_.TakeError();
}

}  // namespace brennvale
