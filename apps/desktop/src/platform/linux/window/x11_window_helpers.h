#pragma once

// Focus, pointer and state questions about the application's X windows,
// and moving the pointer inside a stream view. A view is the X window the
// toolkit draws into; its top-level window is what the focus and the
// stacking speak of. Main thread only.

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace brennvale {

// The window that receives the keys: the input focus, or, while the focus
// follows the pointer (PointerRoot or the root), the top-level window under
// it; 0 for none.
Window KeyboardFocusWindow(Display* display);
// The input focus is `view` or one of its ancestors.
bool FocusWithin(Display* display, Window view);
// `focus` (as KeyboardFocusWindow gives it) is the view or one of its
// ancestors.
bool FocusOnViewOrAbove(Display* display, Window view, Window focus);
// The view's window directly below the root.
Window TopLevelOf(Display* display, Window view);

bool IsStreamWindowFocused(Display* display, Window view);
// Focused, and the top-most window under the pointer is the view's.
bool IsPointerOverStreamWindow(Display* display, Window view);
// The pointer in view coordinates (origin top left) when it lies inside.
bool MousePointInView(Display* display, Window view, float* x, float* y);
// The top-most viewable top-level window at a root point; 0 over none.
Window TopLevelAt(Display* display, double x, double y);
// Moves the pointer to (x, y) in the view, kept inside it, where the view's
// window shows at that point; the server reports the motion to the view at
// once. x and y are the toolkit's logical units, `scale` pixels each.
bool WarpPointerInView(Display* display, Window view, float x, float y, float scale);
// Without keeping it inside the view; the point must lie on a monitor.
bool WarpPointerInViewRaw(Display* display, Window view, float x, float y, float scale);
// The top-level window carries _NET_WM_STATE_FULLSCREEN.
bool IsWindowFullscreen(Display* display, Window view);
// A window property's bytes (32-bit items as longs); empty when it is
// unset, of another type, or `name` is None.
std::string WindowProperty(Display* display, Window window, Atom name, Atom type, long length);
// The window's _NET_WM_PID names this process.
bool OwnedByThisProcess(Display* display, Window window);
// This process's client windows among the children of `window`, or inside
// a window manager's frame further down: `depth` levels at most; mapped or
// not.
void OwnClientWindows(Display* display, Window window, int depth, std::vector<Window>& out);

}  // namespace brennvale
