#pragma once

// One X connection that survives its server: Xlib's default handlers end the
// process on a lost connection or a protocol error. Every connection of the
// program is opened through here, which installs handlers that record instead.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/screen_capturer/x11_display_watch.h"

namespace brennvale {

// Installs the process-wide error and I/O error handlers (once); safe to
// call from any thread. X11Connection::Open calls it; a process that lets
// libraries open connections of their own (the UI toolkit, SDL) calls it
// before they do, so their protocol errors are recorded too.
void InstallX11ErrorHandlers();

// Xlib ends the process with status 1 once a connection that is not an
// X11Connection lost its server, right after its I/O error handler
// returned: a library's own connection (the UI toolkit's, SDL's) cannot be
// given another exit handler. The handler set here runs first, on the
// thread that noticed, for each such connection; it may end the process in
// its own way. Null: none.
using ForeignX11LossHandler = void (*)();
void SetForeignX11LossHandler(ForeignX11LossHandler handler);
// Puts the I/O error handler back after a library replaced it with its own
// (SDL's video layer does); true when it had been replaced.
bool ReclaimX11IoErrorHandler();
// The same for both handlers, after a library set its own (GTK's start
// does); true when either had been replaced.
bool ReclaimX11ErrorHandlers();

class X11Connection {
 public:
  // Null when the server cannot be reached. An empty name means $DISPLAY.
  static std::unique_ptr<X11Connection> Open(const std::string& display_name = {});
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  // False once the server went away; only the destructor may use the
  // connection after that.
  bool alive() const { return !lost_.load(); }
  // The last protocol error code on this connection since the previous
  // call (0 = none); synchronises with the server first.
  int TakeError();
  // XPending. Inside an X11TickLook on its thread it asks the server
  // nothing when the look found nothing to read here (or this connection
  // was drained during the look) and the connection was not used since
  // XPending last found nothing.
  int Pending();
  // Inside an X11TickLook on its thread: the look found nothing to read on
  // this connection's socket, or Pending drained it since.
  bool QuietInLook() const;
  // The look's poll leaves this connection out: its events are read at its
  // first question in each look, not a look later, and further questions
  // in the same look are answered from that one while it is not used.
  void ReadAtFirstQuestion() { look_socket_->StopPolling(); }

 private:
  friend class X11ErrorTrap;
  friend class X11TickLook;
  explicit X11Connection(Display* display);
  static void OnIoErrorExit(Display* display, void* self);

  Display* display_;
  std::atomic<bool> lost_{false};
  // Its socket in the tick's looks; let go before the socket closes.
  std::optional<TickLookSocket> look_socket_;
  // Where the requests sent and the replies read stood when XPending last
  // found nothing; the owner's thread only.
  unsigned long request_mark_ = 0, read_mark_ = 0;
};

// Calls on windows that may be gone (another client may destroy a window
// at any time): while a trap lives, protocol errors on its connection are
// expected and only counted; outside one each new kind of error is logged.
// Ends with a round trip, so that no error of its calls arrives later.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(X11Connection& connection);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

 private:
  X11Connection& connection_;
};

}  // namespace brennvale

namespace brennvale {
// The server offers the extension (asked without loading its library).
bool HasX11Extension(Display* display, const char* name);
// Selects these XInput 2 raw event types (XI_RawMotion, XI_RawKeyPress …)
// of every master device on the root window: the server sends them whatever
// window has the focus or a grab. The extension's opcode, which the events
// carry; -1 without XInput 2.
int SelectRootRawEvents(Display* display, std::initializer_list<int> types);
}  // namespace brennvale
