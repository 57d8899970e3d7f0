#pragma once

// The UI toolkit reads its display through XCB and aborts the process on a
// lost connection. A connection of our own to the program's display
// ($DISPLAY), opened by WatchProgramDisplay, is probed without blocking
// before the toolkit is used: once its server is gone, ProgramDisplayGone
// runs the loss handler of x11_connection.h (once) and answers true. Main
// thread only; false while nothing is watched. Free of Xlib's macros.

#include <atomic>
#include <cstdint>

namespace brennvale {

void WatchProgramDisplay();
bool ProgramDisplayGone();
void StopWatchingProgramDisplay();

// One poll of every TickLookSocket (each X connection of the program has
// one), kept for as long as this lives on the thread that made it (the
// main thread's tick): the components that ask their connection for
// events on every tick (X11Connection::Pending) then cost no call to the
// server when nothing came. What arrives meanwhile is taken in at the
// next look. A look made inside another changes nothing.
class X11TickLook {
 public:
  X11TickLook();
  ~X11TickLook();
  X11TickLook(const X11TickLook&) = delete;
  X11TickLook& operator=(const X11TickLook&) = delete;

 private:
  bool outer_ = false;
};

// A socket that a tick step reads on every tick, polled by the tick's
// look: the step skips its read when the look found nothing, and what
// comes meanwhile is read at the next tick. Each X11Connection keeps its
// own; the program's other such sockets (the activation socket) get one.
// The socket must outlive this.
class TickLookSocket {
 public:
  explicit TickLookSocket(int fd);
  ~TickLookSocket();
  TickLookSocket(const TickLookSocket&) = delete;
  TickLookSocket& operator=(const TickLookSocket&) = delete;

  // False only inside a look on its thread that found nothing to read, or
  // since MarkDrained in it.
  bool MayRead() const;
  // Inside a look on this thread: nothing is left to read until the next.
  void MarkDrained();
  // The look's poll leaves the socket out: only MarkDrained answers for it.
  void StopPolling() { polled_.store(false); }

 private:
  friend class X11TickLook;
  int fd_;
  std::atomic<bool> polled_{true};
  // The look in which nothing was left to read here (0: none).
  std::atomic<uint64_t> quiet_in_look_{0};
};

}  // namespace brennvale
