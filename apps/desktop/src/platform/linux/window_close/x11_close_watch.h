#pragma once

// The window system's close requests of a toolkit window of this process.
// The UI toolkit's Node window answers a close request by hiding itself and
// tells nobody, so the window's unmapping is watched on an X connection of
// our own and handed to the window's controller as its close request.

#include <string>

namespace brennvale::platform {

class X11CloseWatch {
 public:
  // Watches this process's top-level window with that title; without a
  // display the watch reports nothing.
  explicit X11CloseWatch(std::string title);
  ~X11CloseWatch();
  X11CloseWatch(const X11CloseWatch&) = delete;
  X11CloseWatch& operator=(const X11CloseWatch&) = delete;

  // Reads the pending events: true when the window went from shown to
  // hidden since the last call.
  bool TakeClosed();
  // The window found, 0 before it was shown.
  unsigned long window() const { return window_; }

 private:
  bool Find();

  const std::string title_;
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace brennvale::platform
