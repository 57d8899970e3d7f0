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
  // `before_shown`: the window is taken as soon as it exists, so that a
  // close right after its first showing is seen too (for a title only one
  // window of the process ever carries).
  explicit X11CloseWatch(std::string title, bool before_shown = false);
  ~X11CloseWatch();
  X11CloseWatch(const X11CloseWatch&) = delete;
  X11CloseWatch& operator=(const X11CloseWatch&) = delete;

  // Reads the pending events: true when the window went from shown to
  // hidden since the last call (a window manager's minimising is no close,
  // nor is a hide the program asked for itself).
  // `changed`, when given, is set once an event of the window (moved,
  // resized, mapped, unmapped, a property) came since the last call.
  bool TakeClosed(bool* changed = nullptr);
  // The program hides the window itself: its unmapping until it is mapped
  // again is no close request.
  void IgnoreUnmapsUntilMapped() { ignore_unmaps_ = true; }
  // The window is mapped (shown, not minimised).
  bool Viewable();
  // Asks the window manager to make the window the active one, restoring
  // it from a minimise; false without a window or a connection.
  bool Activate();
  // The pointer in root coordinates.
  bool PointerPosition(int* x, int* y);
  // The window found, 0 before it was shown (and once it was destroyed).
  unsigned long window() const { return window_; }
  // Another client destroyed the window TakeClosed reported closed: the
  // toolkit's window is not to be shown or asked about again.
  bool Destroyed() const { return destroyed_; }

 private:
  bool Find();
  bool Iconic();
  bool Usable() const;

  const std::string title_;
  const bool before_shown_;
  std::unique_ptr<X11Connection> connection_;
  unsigned long window_ = 0;
  bool ignore_unmaps_ = false;
  bool destroyed_ = false;
};

}  // namespace brennvale::platform
