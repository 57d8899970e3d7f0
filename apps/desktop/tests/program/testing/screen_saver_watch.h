#pragma once

// The screen saver of the display DISPLAY names, as another client sees it:
// a one-second saver is set, and whether it comes on tells whether some
// client holds it off.

#include <chrono>

#include "testing/wait_until.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace brennvale::testing {

class ScreenSaverWatch {
 public:
  ScreenSaverWatch() : x_(XOpenDisplay(nullptr)) {
    int event_base = 0, error_base = 0;
    if (x_ && !XScreenSaverQueryExtension(x_, &event_base, &error_base)) {
      XCloseDisplay(x_);
      x_ = nullptr;
    }
    if (!x_) return;
    XGetScreenSaver(x_, &timeout_, &interval_, &blanking_, &exposures_);
    XSetScreenSaver(x_, 1, 0, DontPreferBlanking, AllowExposures);
    XSync(x_, False);
  }
  ~ScreenSaverWatch() {
    if (!x_) return;
    // The display as it was, the saver off again.
    XForceScreenSaver(x_, ScreenSaverReset);
    XSetScreenSaver(x_, timeout_, interval_, blanking_, exposures_);
    XSync(x_, False);
    XCloseDisplay(x_);
  }
  ScreenSaverWatch(const ScreenSaverWatch&) = delete;
  ScreenSaverWatch& operator=(const ScreenSaverWatch&) = delete;

  bool ok() const { return x_ != nullptr; }

  // From an idle time of zero, true once the saver came on within `window`.
  // Staying off needs the saver's second and a margin as its window.
  bool ComesOnWithin(std::chrono::milliseconds window) {
    if (!x_) return false;
    XResetScreenSaver(x_);
    XSync(x_, False);
    return WaitUntil(window, [this] { return State() == ScreenSaverOn; }, std::chrono::milliseconds(50));
  }

  // Takes the saver away again, as a person's key press would.
  void Reset() {
    if (!x_) return;
    XForceScreenSaver(x_, ScreenSaverReset);
    XSync(x_, False);
  }

 private:
  int State() {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return ScreenSaverOff;
    XScreenSaverQueryInfo(x_, DefaultRootWindow(x_), info);
    const int state = info->state;
    XFree(info);
    return state;
  }

  Display* x_ = nullptr;
  int timeout_ = 0, interval_ = 0, blanking_ = 0, exposures_ = 0;
};

}  // namespace brennvale::testing
