#pragma once

// One X connection that survives its server: Xlib's default handlers end the
// process on a lost connection or a protocol error. Every connection of the
// host is opened through here, which installs handlers that record instead.

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace brennvale {

// Installs the process-wide error and I/O error handlers (once); safe to
// call from any thread. OpenX11Connection calls it.
void InstallX11ErrorHandlers();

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

 private:
  explicit X11Connection(Display* display);
  static void OnIoErrorExit(Display* display, void* self);

  Display* display_;
  std::atomic<bool> lost_{false};
};

}  // namespace brennvale

namespace brennvale {
// The server offers the extension (asked without loading its library).
bool HasX11Extension(Display* display, const char* name);
}  // namespace brennvale
