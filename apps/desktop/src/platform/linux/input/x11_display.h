#pragma once

// An owned Xlib connection, and the process-wide record of the keys this
// process injected, by which its own capture recognises them.

#include <X11/Xlib.h>

#include <memory>

namespace brennvale::x11 {

struct DisplayCloser {
  void operator()(Display* display) const {
    if (display != nullptr) XCloseDisplay(display);
  }
};
using UniqueDisplay = std::unique_ptr<Display, DisplayCloser>;

// Opens $DISPLAY (or `name`) after making Xlib thread-safe once.
UniqueDisplay OpenDisplay(const char* name = nullptr);

// XTest events carry no user data: while a capture is hooked, the injector
// notes each key event it posts and the capture takes the note back when the
// event comes round. Without a capture nothing is noted, so stale notes
// cannot swallow another client's keys later.
void CaptureHooked(bool hooked);
void NoteInjectedKey(int keycode, bool is_down);
bool TakeInjectedKey(int keycode, bool is_down);

}  // namespace brennvale::x11
