#pragma once

// An owned Xlib connection, and the process-wide record of the keys this
// process injected, by which its own capture recognises them.

#include <X11/Xlib.h>

#include <memory>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale::x11 {

// An owned connection that outlives its server: once that went away, Xlib
// calls on it return at once, and alive() turns false.
class UniqueDisplay {
 public:
  UniqueDisplay() = default;
  explicit UniqueDisplay(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
  Display* get() const { return connection_ ? connection_->display() : nullptr; }
  bool alive() const { return connection_ && connection_->alive(); }
  explicit operator bool() const { return connection_ != nullptr; }
  void reset() { connection_.reset(); }

 private:
  std::unique_ptr<X11Connection> connection_;
};

// Opens $DISPLAY (or `name`), Xlib made thread-safe first.
UniqueDisplay OpenDisplay(const char* name = nullptr);

// XTest events carry no user data: while a capture is hooked, the injector
// notes each key event it posts and the capture takes the note back when the
// event comes round. Without a capture nothing is noted, so stale notes
// cannot swallow another client's keys later.
void CaptureHooked(bool hooked);
void NoteInjectedKey(int keycode, bool is_down);
bool TakeInjectedKey(int keycode, bool is_down);

}  // namespace brennvale::x11
