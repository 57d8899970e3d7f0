#pragma once

// Relative pointer capture of one X window for the game mouse: the
// pointer grabbed and confined to the window and hidden (XFixes), its
// raw motion read from XInput2 on a connection of our own, so the UI's
// connection keeps its events. Main thread only.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <utility>

#include "gui/stream/relative_mouse_capture.h"

namespace brennvale {

class X11RelativeMouseCapture : public RelativeMouseCapture {
 public:
  X11RelativeMouseCapture(const std::string& display_name, Window window);
  ~X11RelativeMouseCapture() override;
  X11RelativeMouseCapture(const X11RelativeMouseCapture&) = delete;
  X11RelativeMouseCapture& operator=(const X11RelativeMouseCapture&) = delete;

  bool SetRelativeMouseCapture(bool on) override;
  std::optional<std::pair<double, double>> TakeRelativeMouseMotion() override;
  bool captured() const { return captured_; }

 private:
  Display* display_ = nullptr;
  Window window_;
  int xi_opcode_ = -1;
  bool captured_ = false;
};

}  // namespace brennvale
