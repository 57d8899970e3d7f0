/*
 * Runs a caller's show action for a notice window while the keyboard stays with the window that
 * had it. ShowWithoutActivation notes the focused top-level window, restores the hints of a known
 * unmapped notice, runs the action, starts the guard period and calls Tick. Until that period
 * ends, Tick looks for a notice still unknown, hints it and gives the keyboard back. Both work on
 * a connection opened here and under error traps, since the windows may vanish between two
 * requests. TakeDestroyed empties that connection's queue and forgets a destroyed notice.
 */
#include "platform/linux/window/x11_notice_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/window/x11_window_helpers.h"

namespace brennvale::platform {
namespace {

std::string Title(Display* d, Window w) {
  std::string name =
      WindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 1024);
  // A window titled only through the older WM_NAME, as XStoreName does, is still matched this way.
  if (name.empty()) name = WindowProperty(d, w, XA_WM_NAME, XA_STRING, 1024);
  return name;
}

void SendState(Display* d, Window w, Atom first, Atom second) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // add
  event.xclient.data.l[1] = long(first);
  event.xclient.data.l[2] = long(second);
  event.xclient.data.l[3] = 2;  // as a pager would ask
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

bool WindowManagerRuns(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  return !WindowProperty(d, DefaultRootWindow(d), check, XA_WINDOW, 1).empty();
}

}  // namespace

X11NoticeWindow::X11NoticeWindow(std::string title, std::string display_name, Clock clock)
    : title_(std::move(title)), clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {
  connection_ = X11Connection::Open(display_name);
}

X11NoticeWindow::~X11NoticeWindow() = default;

// Find, ApplyHints and KeepFocus use connection_ unchecked, so ShowWithoutActivation, Tick and
// TakeDestroyed must test this first.
bool X11NoticeWindow::Live() const { return connection_ && connection_->alive(); }

// The first own window with both the size and the title wins: asked for 344x112, it passes over a
// window of the same title at 360x132. A window that vanished meanwhile is skipped, and 0 means no
// match.
unsigned long X11NoticeWindow::Find(int width, int height) const {
  Display* d = connection_->display();
  std::vector<Window> clients;
  OwnClientWindows(d, DefaultRootWindow(d), 3, clients);
  for (const Window client : clients) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, client, &a) || a.width != width || a.height != height) continue;
    if (Title(d, client) == title_) return client;
  }
  return 0;
}

void X11NoticeWindow::ApplyHints(unsigned long window, bool mapped) const {
  Display* d = connection_->display();
  // Hints already on the window are changed in place, which keeps their other fields, such as the
  // icon and the window group.
  if (XWMHints* hints = XGetWMHints(d, window)) {
    hints->flags |= InputHint;
    hints->input = False;
    XSetWMHints(d, window, hints);
    XFree(hints);
  } else {
    XWMHints fresh{};
    fresh.flags = InputHint;
    fresh.input = False;
    XSetWMHints(d, window, &fresh);
  }
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  const Atom sticky = XInternAtom(d, "_NET_WM_STATE_STICKY", False);
  const Atom states[] = {above, sticky, XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False),
                         XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False)};
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(states), 4);
  // Xlib reads format 32 items as longs, so an int here would be read past its end where long has
  // 64 bits.
  const long user_time = 0;
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&user_time), 1);
  // A managed window's state changes only through the window manager,
  // which may keep "on every desktop" as the desktop 0xFFFFFFFF instead.
  if (mapped) {
    // One message holds at most two states, so the two skip states go out only in the property
    // above.
    SendState(d, window, above, sticky);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_WM_DESKTOP", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 0xFFFFFFFF;
    event.xclient.data.l[1] = 2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }
  XFlush(d);
}

void X11NoticeWindow::ShowWithoutActivation(int width, int height, const std::function<void()>& show) {
  if (!Live()) {
    show();
    return;
  }
  Display* d = connection_->display();
  // Held in an optional so that it can end before show() runs: the caller's code stays outside it,
  // and Tick sets its own.
  std::optional<X11ErrorTrap> trap(std::in_place, *connection_);
  width_ = width;
  height_ = height;
  focus_before_ = 0;
  if (const Window focus = KeyboardFocusWindow(d); focus != 0 && focus != PointerRoot) {
    const Window top = TopLevelOf(d, focus);
    // If the notice itself, or the frame around it, already has the keyboard, focus_before_ stays
    // 0 and KeepFocus does nothing, rather than handing the keyboard to the notice.
    if (window_ == 0 || (top != window_ && TopLevelOf(d, window_) != top)) focus_before_ = top;
  }
  if (window_ != 0) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, window_, &a)) {
      // The toolkit may have reset the hints while the notice was hidden, and they must be back
      // before show() maps it. One still mapped is left as it is.
      if (a.map_state == IsUnmapped) ApplyHints(window_, false);
    } else {
      window_ = 0;  // the toolkit made a new window
    }
    connection_->TakeError();
  }
  trap.reset();
  show();
  // Counted from the end of show(), so a slow show does not use up the guard: if it returns at
  // 10.0 s, Tick works until just before 11.5 s.
  guard_until_ = clock_() + kFocusGuard;
  Tick();
}

void X11NoticeWindow::Tick() {
  if (!Live() || clock_() >= guard_until_) return;
  Display* d = connection_->display();
  // The windows asked about may be gone meanwhile.
  X11ErrorTrap trap(*connection_);
  if (window_ == 0) {
    // The toolkit makes its window in its first show: the hints follow at
    // once, through the window manager where it already maps it.
    window_ = Find(width_, height_);
    if (window_ != 0) {
      // Brings the DestroyNotify that TakeDestroyed waits for. X keeps event masks per client, so
      // the toolkit's own selection is untouched.
      XSelectInput(d, window_, StructureNotifyMask);
      XWindowAttributes a;
      ApplyHints(window_, XGetWindowAttributes(d, window_, &a) && a.map_state != IsUnmapped);
    }
  }
  KeepFocus();
  connection_->TakeError();
}

bool X11NoticeWindow::TakeDestroyed() {
  if (!Live() || window_ == 0) return false;
  Display* d = connection_->display();
  // This connection selects nothing but the window's structure.
  bool destroyed = false;
  while (connection_->Pending() > 0) {
    XEvent event;
    XNextEvent(d, &event);
    // The loop reads on after a match to empty the queue; other structure events are dropped, as
    // is the end of a window no longer tracked.
    destroyed = destroyed || (event.type == DestroyNotify && event.xdestroywindow.window == window_);
  }
  if (destroyed) window_ = 0;
  return destroyed;
}

void X11NoticeWindow::KeepFocus() {
  if (window_ == 0 || focus_before_ == 0) return;
  Display* d = connection_->display();
  // Without a window manager nobody moves the focus to a new window: the
  // keys follow the pointer, which is left alone.
  if (!WindowManagerRuns(d)) return;
  const Window focus = KeyboardFocusWindow(d);
  if (focus == 0 || focus == PointerRoot) return;
  const Window notice_top = TopLevelOf(d, window_);
  // Only a focus inside the notice is moved. If the user has gone to a third window meanwhile, it
  // keeps the keyboard.
  if (focus != window_ && TopLevelOf(d, focus) != notice_top) return;
  XWindowAttributes a;
  // The earlier window may be closed or minimized by now, and X refuses the focus to a window that
  // is not viewable.
  if (!XGetWindowAttributes(d, focus_before_, &a) || a.map_state != IsViewable) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = focus_before_;
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // as a pager would ask
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // The frame's client takes the keys; a frame of a window manager does not.
  std::vector<Window> clients;
  OwnClientWindows(d, focus_before_, 2, clients);
  Window target = focus_before_;
  // focus_before_ may be a frame around one of our windows, and then the first client found inside
  // gets the focus. With no such client the top-level window itself is the target.
  if (!OwnedByThisProcess(d, focus_before_) && !clients.empty()) target = clients.front();
  XSetInputFocus(d, target, RevertToParent, CurrentTime);
  XFlush(d);
}

}  // namespace brennvale::platform
