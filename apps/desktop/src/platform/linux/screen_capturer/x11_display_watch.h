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

}  // namespace brennvale
