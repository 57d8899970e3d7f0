#pragma once

// The UI toolkit reads its display through XCB and aborts the process on a
// lost connection. A connection of our own to the program's display
// ($DISPLAY), opened by WatchProgramDisplay, is probed without blocking
// before the toolkit is used: once its server is gone, ProgramDisplayGone
// runs the loss handler of x11_connection.h (once) and answers true. Main
// thread only; false while nothing is watched. Free of Xlib's macros.

namespace brennvale {

void WatchProgramDisplay();
bool ProgramDisplayGone();
void StopWatchingProgramDisplay();

// One poll of every X connection of the program, kept for as long as this
// lives on the thread that made it (the main thread's tick): the
// components that ask their connection for events on every tick
// (X11Connection::Pending) then cost no call to the server when nothing
// came. What arrives meanwhile is taken in at the next look. A look made
// inside another changes nothing.
class X11TickLook {
 public:
  X11TickLook();
  ~X11TickLook();
  X11TickLook(const X11TickLook&) = delete;
  X11TickLook& operator=(const X11TickLook&) = delete;

 private:
  bool outer_ = false;
};

}  // namespace brennvale
