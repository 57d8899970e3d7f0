#pragma once

// The window system's close requests of a toolkit window of this process.
// The UI toolkit's Node window answers a close request by hiding itself and
// tells nobody, so the window's unmapping is watched on an X connection of
// our own and handed to the window's controller as its close request.

#include <memory>
#include <string>

namespace brennvale {
class X11Connection;
}

namespace brennvale::platform {

class X11CloseWatch {
 public:
  // Watches this process's top-level window with that title, which no other
  // window of the process carries; without a display the watch reports
  // nothing. The window is looked for until it is first shown, and the one
  // found is kept, whatever other windows take that title later.
  explicit X11CloseWatch(std::string title);
  ~X11CloseWatch();
  X11CloseWatch(const X11CloseWatch&) = delete;
  X11CloseWatch& operator=(const X11CloseWatch&) = delete;

  // Reads the pending events: true when the window went from shown to
  // hidden since the last call (a window manager's minimising is no close).
  bool TakeClosed();
  // The window found, 0 before it was shown.
  unsigned long window() const { return window_; }

 private:
  bool Find();
  bool Iconic();

  const std::string title_;
  std::unique_ptr<X11Connection> connection_;
  unsigned long window_ = 0;
};

}  // namespace brennvale::platform
