#pragma once

// X connections that survive their server. Xlib's default handlers end the
// process on a lost connection or a protocol error. Every connection of the
// program is opened through here, which installs handlers that record
// instead: a lost server is noted per connection and reported once to the
// program's listener.
//
// A connection opened elsewhere in the process (the UI toolkit's, SDL's)
// keeps Xlib's exit on its own loss; the program may take that over with a
// handler of its own, which is then called in its place and need not return.

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>

namespace brennvale {

// Installs the process-wide error and I/O error handlers (once); safe to
// call from any thread. Every Open below calls it.
void InstallX11ErrorHandlers();
// Puts them back over handlers a library installed since (SDL's video does).
void ReinstallX11ErrorHandlers();

// A connection that survives its server; null when the server cannot be
// reached. An empty or null name means $DISPLAY. Closed only through
// CloseSurvivingDisplay.
Display* OpenSurvivingDisplay(const char* name);
void CloseSurvivingDisplay(Display* display);
// The server of a connection opened above went away; only closing it is
// left to do.
bool SurvivingDisplayLost(Display* display);
// Some connection opened above lost its server.
bool AnyX11ServerLost();

// Called once, on the thread that noticed, when the first connection opened
// above loses its server. It must return soon (no X calls of that server).
void SetX11LossListener(std::function<void()> listener);
// Called on the thread that noticed when a connection opened elsewhere in
// the process loses its server; Xlib ends the process with status 1 when
// it returns.
void SetForeignDisplayLossHandler(std::function<void()> handler);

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
  bool alive() const { return !SurvivingDisplayLost(display_); }
  // The last protocol error code on this connection since the previous
  // call (0 = none); synchronises with the server first.
  int TakeError();

 private:
  explicit X11Connection(Display* display) : display_(display) {}

  Display* display_;
};

}  // namespace brennvale

namespace brennvale {
// The server offers the extension (asked without loading its library).
bool HasX11Extension(Display* display, const char* name);
}  // namespace brennvale
