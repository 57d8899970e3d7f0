/*
 * Answers questions about focus, pointer and window state by asking the X server anew on each
 * call, and keeps no state of its own. Focus and stacking are judged by climbing from the view to
 * the window just below the root, while sizes and coordinates are taken from the view itself. Both
 * public warps run through one routine, which checks focus, pointer and stacking before it moves
 * anything. The property readers at the end serve to find this process's own windows in the window
 * tree. An answer takes several requests, so windows may change between two of them.
 */
#include "platform/linux/window/x11_window_helpers.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace brennvale {

namespace {

// The parent of `w`, 0 at the root or on failure.
Window ParentOf(Display* display, Window w, Window* root_out = nullptr) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, w, &root, &parent, &children, &count)) return 0;
  // Only the parent is wanted, but Xlib allocates the child list as well and leaves freeing it to
  // the caller.
  if (children) XFree(children);
  if (root_out) *root_out = root;
  // Turning the root into 0 ends the upward walks at the top-level window, so the root never
  // counts as an ancestor of a view.
  return parent == root ? 0 : parent;
}

bool ViewSize(Display* display, Window view, int* width, int* height) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, view, &attrs)) return false;
  *width = attrs.width;
  *height = attrs.height;
  // Warp clamps to width - 1 and height - 1, which needs both to be at least 1.
  return attrs.width > 0 && attrs.height > 0;
}

// The pointer relative to the view, with the top-level window below it.
bool PointerInView(Display* display, Window view, int* x, int* y, Window* under) {
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0;
  unsigned int mask = 0;
  // False means that the pointer is on another X screen, where view coordinates have no meaning.
  if (!XQueryPointer(display, view, &root, &child, &root_x, &root_y, x, y, &mask)) return false;
  Window top = 0, dummy = 0;
  int wx = 0, wy = 0;
  unsigned int m = 0;
  // The child reported is a child of the window asked about. The first query can only name one
  // inside the view, so the root is asked again to get the top-level window; it stays 0 over the
  // bare root.
  XQueryPointer(display, root, &dummy, &top, &root_x, &root_y, &wx, &wy, &m);
  *under = top;
  return true;
}

// On one of the monitors the server lists, or on the root window where it
// lists none (no RandR 1.5).
bool OnAMonitor(Display* display, double x, double y) {
  const Window root = DefaultRootWindow(display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    bool on = false;
    for (int i = 0; i < count && !on; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      // The far edges are left out: a monitor at 0 with width 1000 holds x 999, while 1000 belongs
      // to its neighbour.
      on = x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height;
    }
    if (monitors) XRRFreeMonitors(monitors);
    // Once monitors are listed, they decide. A point in a gap between them must not fall through
    // to the root's size below, which covers the gap too.
    if (count > 0) return on;
  }
  const Screen* screen = DefaultScreenOfDisplay(display);
  return x >= 0 && y >= 0 && x < WidthOfScreen(screen) && y < HeightOfScreen(screen);
}

// Moves the pointer only when the view has the focus and the pointer is already inside it with no
// other top-level window on top. A refusal returns false before anything has moved.
bool Warp(Display* display, Window view, float x, float y, float scale, bool clamped) {
  // NaN passes through std::clamp unchanged, and converting it or an infinity to int is undefined,
  // so both stop here.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(scale) || !(scale > 0)) return false;
  if (!FocusWithin(display, view)) return false;
  int width = 0, height = 0, px = 0, py = 0;
  Window under = 0;
  if (!ViewSize(display, view, &width, &height) || !PointerInView(display, view, &px, &py, &under)) return false;
  const Window top = TopLevelOf(display, view);
  // `under` is a child of the root, so it is compared with the view's top-level window and not
  // with the view.
  if (px < 0 || py < 0 || px >= width || py >= height || under != top) return false;
  // In X pixels; kept inside, the far edge is the last whole pixel.
  double vx = std::floor(double(x) * scale), vy = std::floor(double(y) * scale);
  if (clamped) {
    // For a view 800 wide at scale 2, x 10000 becomes 20000 and then 799; x -5 becomes -10 and
    // then 0.
    vx = std::clamp(vx, 0.0, double(width - 1));
    vy = std::clamp(vy, 0.0, double(height - 1));
  }
  Window child = 0;
  int ox = 0, oy = 0;
  const Window root = DefaultRootWindow(display);
  // Gives the view's origin on the root, however deeply the view is nested.
  if (!XTranslateCoordinates(display, view, root, 0, 0, &ox, &oy, &child)) return false;
  const double sx = ox + vx, sy = oy + vy;
  // Outside the view it must still land on a monitor. (Inside, a window
  // of ours may lie above the view: the video's own window does.)
  if (!clamped && !OnAMonitor(display, sx, sy)) return false;
  // With no source window given, the server sets no condition on where the pointer is now.
  XWarpPointer(display, None, root, 0, 0, 0, 0, int(sx), int(sy));
  // Xlib buffers requests; unflushed, the move could wait until some later call talks to the
  // server.
  XFlush(display);
  return true;
}

}  // namespace

// Under a window manager that reparents, the result is the manager's frame and not the
// application's own window. A failed query also ends the climb, so the result is at least `view`
// itself and not 0 for a real view.
Window TopLevelOf(Display* display, Window view) {
  Window w = view;
  while (Window parent = ParentOf(display, w)) w = parent;
  return w;
}

Window KeyboardFocusWindow(Display* display) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None) return 0;
  const Window root = DefaultRootWindow(display);
  // PointerRoot is a marker and not a window id, so returned as it is it would match no view.
  if (focus != PointerRoot && focus != root) return focus;
  // Without a window manager nobody sets the focus: the keys go to the
  // top-level window under the pointer.
  Window r = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
  return child;
}

bool FocusWithin(Display* display, Window view) { return FocusOnViewOrAbove(display, view, KeyboardFocusWindow(display)); }

// The climb starts at the view itself and goes up, so a focus on a child of the view does not
// count.
bool FocusOnViewOrAbove(Display* display, Window view, Window focus) {
  if (focus == 0) return false;
  for (Window w = view; w != 0; w = ParentOf(display, w)) {
    if (w == focus) return true;
  }
  return false;
}

bool IsStreamWindowFocused(Display* display, Window view) { return FocusWithin(display, view); }

// The position is fetched but not tested against the view's size: the pointer may be over another
// part of the same top-level window and this still holds.
bool IsPointerOverStreamWindow(Display* display, Window view) {
  if (!FocusWithin(display, view)) return false;
  int x = 0, y = 0;
  Window under = 0;
  return PointerInView(display, view, &x, &y, &under) && under == TopLevelOf(display, view);
}

// Looks at neither focus nor stacking, so a view covered at that point still gives a position. The
// result is in X pixels, not in the logical units the warps take, and x and y are left alone on
// false.
bool MousePointInView(Display* display, Window view, float* x, float* y) {
  int width = 0, height = 0, px = 0, py = 0;
  Window under = 0;
  if (!ViewSize(display, view, &width, &height) || !PointerInView(display, view, &px, &py, &under)) return false;
  if (px < 0 || py < 0 || px >= width || py >= height) return false;
  *x = float(px);
  *y = float(py);
  return true;
}

Window TopLevelAt(Display* display, double x, double y) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  Window found = 0;
  // Children come bottom to top.
  for (unsigned int i = count; i-- > 0 && !found;) {
    XWindowAttributes a;
    // Unmapped windows are not on the screen and InputOnly ones draw nothing, so neither may hide
    // the window seen below them.
    if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable || a.c_class != InputOutput) {
      continue;
    }
    // These windows are children of the root, so their positions are root coordinates already.
    if (x >= a.x && y >= a.y && x < a.x + a.width && y < a.y + a.height) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

bool WarpPointerInView(Display* display, Window view, float x, float y, float scale) {
  return Warp(display, view, x, y, scale, true);
}

bool WarpPointerInViewRaw(Display* display, Window view, float x, float y, float scale) {
  return Warp(display, view, x, y, scale, false);
}

bool IsWindowFullscreen(Display* display, Window view) {
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, TopLevelOf(display, view), state, 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) != Success || !data)
    return false;
  const Atom* atoms = reinterpret_cast<const Atom*>(data);
  // Xlib returns format 32 items as longs, also where a long has 64 bits, which is why the data
  // can be read as an array of Atom.
  const bool found = format == 32 && std::find(atoms, atoms + count, fullscreen) != atoms + count;
  XFree(data);
  return found;
}

// `length` counts 32-bit units, and a longer value comes back cut to that.
std::string WindowProperty(Display* d, Window w, Atom name, Atom type, long length) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (name != None && XGetWindowProperty(d, w, name, 0, length, False, type, &actual, &format, &count, &after,
                                         &data) == Success &&
      data) {
    value.assign(reinterpret_cast<const char*>(data), format == 32 ? count * sizeof(long) : count);
  }
  if (data) XFree(data);
  return value;
}

bool OwnedByThisProcess(Display* d, Window w) {
  const std::string pid = WindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 1);
  // The size check means exactly one item was read. A window without the property gives an empty
  // string and counts as foreign, and the pointer is then not read.
  return pid.size() == sizeof(long) && *reinterpret_cast<const long*>(pid.data()) == long(getpid());
}

// Appends to `out` without clearing it. Depth 1 looks at the children of `w` alone, depth 2 also
// at the children of those that are not ours.
void OwnClientWindows(Display* d, Window w, int depth, std::vector<Window>& out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    // A match ends the descent on this branch, so the inner windows of a client found here are not
    // listed as well.
    if (OwnedByThisProcess(d, children[i])) {
      out.push_back(children[i]);
    } else if (depth > 1) {
      OwnClientWindows(d, children[i], depth - 1, out);
    }
  }
  if (children) XFree(children);
}

}  // namespace brennvale
