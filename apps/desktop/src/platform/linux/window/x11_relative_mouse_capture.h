#pragma once

// Relative pointer capture of one X window for the game mouse: the
// pointer grabbed and confined to the window and hidden (XFixes), its
// raw motion read from XInput2 on a connection of our own, so the UI's
// connection keeps its events. Main thread only.

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/stream/window_system/relative_mouse_capture.h"

namespace brennvale {

class X11Connection;

class X11RelativeMouseCapture : public RelativeMouseCapture {
 public:
  X11RelativeMouseCapture(const std::string& display_name, Window window);
  ~X11RelativeMouseCapture() override;
  X11RelativeMouseCapture(const X11RelativeMouseCapture&) = delete;
  X11RelativeMouseCapture& operator=(const X11RelativeMouseCapture&) = delete;

  bool SetRelativeMouseCapture(bool on) override;
  std::optional<std::pair<double, double>> TakeRelativeMouseMotion() override;
  // The buttons and wheel steps of the grab since the last call, in order.
  std::vector<CapturedPointerButton> TakeButtons();
  bool captured() const { return captured_; }
  // Keeps the grab but lets the pointer leave the window, so that it can
  // be put outside before the grab ends. True while grabbed.
  bool Unconfine();
  Window window() const { return window_; }
  // The server offers raw motion (XInput 2): without it nothing is grabbed.
  bool ReportsMotion() const;

 private:
  // Survives its server: a lost one reports no motion, and the view lets go.
  std::unique_ptr<X11Connection> connection_;
  Display* display_ = nullptr;
  Window window_;
  int xi_opcode_ = -1;
  bool captured_ = false;
  // Read from the connection, not yet taken.
  double dx_ = 0, dy_ = 0;
  std::vector<CapturedPointerButton> buttons_;

  // Reads what the server sent; false once the server is gone.
  bool Drain();
};

}  // namespace brennvale
