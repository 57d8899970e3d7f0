#include "platform/linux/input/testing/x11_probe_window.h"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/linux/input/x11_display.h"

namespace brennvale::testing {

X11ProbeWindow::~X11ProbeWindow() {
  if (thread_.joinable()) {
    const char byte = 1;
    (void)!write(stop_pipe_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
  if (display_ != nullptr) {
    if (window_ != 0) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
}

bool X11ProbeWindow::Start(int x, int y, int width, int height, std::optional<unsigned long> background) {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) {
    fprintf(stderr, "probe: XOpenDisplay(%s) failed\n", getenv("DISPLAY"));
    return false;
  }
  int event = 0, error = 0;
  if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error)) return false;
  int major = 2, minor = 2;
  if (XIQueryVersion(display_, &major, &minor) != Success) {
    fprintf(stderr, "probe: XIQueryVersion failed\n");
    return false;
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = StructureNotifyMask;
  unsigned long fields = CWOverrideRedirect | CWEventMask;
  if (background) {
    attributes.background_pixel = *background;
    fields |= CWBackPixel;
  }
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width), unsigned(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, fields, &attributes);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type : {XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion}) XISetMask(bits, type);
  XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
  XISelectEvents(display_, window_, &mask, 1);
  XMapRaised(display_, window_);
  XSync(display_, False);
  // Wait for the map before taking the focus.
  for (int i = 0; i < 200; ++i) {
    XEvent e;
    if (XCheckTypedWindowEvent(display_, window_, MapNotify, &e)) break;
    usleep(10'000);
  }
  Focus();
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void X11ProbeWindow::Focus() {
  XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

void X11ProbeWindow::Loop() {
  const int fd = ConnectionNumber(display_);
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    poll(fds, 2, 100);
    if (fds[1].revents != 0) return;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(display_, cookie)) {
        continue;
      }
      const auto* e = static_cast<const XIDeviceEvent*>(cookie->data);
      ProbeEvent probe;
      probe.type = cookie->evtype;
      probe.detail = e->detail;
      probe.root_x = e->root_x;
      probe.root_y = e->root_y;
      probe.modifiers = unsigned(e->mods.effective);
      probe.received = std::chrono::steady_clock::now();
      for (int b = 0; b < e->buttons.mask_len * 8 && b < 32; ++b) {
        if (XIMaskIsSet(e->buttons.mask, b)) probe.buttons |= 1u << b;
      }
      if (probe.type == XI_KeyPress || probe.type == XI_KeyRelease) {
        // A fresh look at the server's mapping: key codes that the injector
        // remaps change between events faster than Xlib's cache follows.
        const unsigned mods = unsigned(e->mods.effective);
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(display_, KeyCode(e->detail), 1, &per);
        KeySym keysym = NoSymbol;
        if (syms != nullptr) {
          KeySym first = syms[0];
          KeySym second = per > 1 ? syms[1] : NoSymbol;
          XFree(syms);
          KeySym lower = first, upper = first;
          XConvertCase(first, &lower, &upper);
          if (second == NoSymbol) second = upper;
          keysym = (mods & ShiftMask) ? second : first;
          if ((mods & LockMask) && !(mods & ShiftMask)) {
            XConvertCase(keysym, &lower, &upper);
            keysym = upper;
          }
        }
        probe.keysym = keysym;
        if (probe.type == XI_KeyPress) {
          if (keysym == XK_Return || keysym == XK_KP_Enter) {
            probe.text.assign(1, '\n');  // g++ 12 -O3 reports a false -Wrestrict on = "\n"
          } else {
            char utf8[16] = {};
            if (xkb_keysym_to_utf8(uint32_t(keysym), utf8, sizeof(utf8)) > 0) probe.text = utf8;
          }
        }
      }
      XFreeEventData(display_, cookie);
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(probe));
      cv_.notify_all();
    }
  }
}

std::vector<ProbeEvent> X11ProbeWindow::Events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void X11ProbeWindow::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::string X11ProbeWindow::Text() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const ProbeEvent& e : events_) text += e.text;
  return text;
}

bool X11ProbeWindow::WaitFor(const std::function<bool(const std::vector<ProbeEvent>&)>& predicate,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

}  // namespace brennvale::testing
