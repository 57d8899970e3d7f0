#pragma once

// Relative pointer capture of one X window for the game mouse: the
// pointer grabbed and confined to the window and hidden (XFixes), its
// raw motion read from XInput2 on a connection of our own. The grab takes
// the window's button and wheel events too; they are kept for the caller.
// A capture starts only once its raw motion is selected, so a started one
// always reports motion (or its end). Main thread only.

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/stream/relative_mouse_capture.h"

namespace brennvale {

class X11Connection;

class X11RelativeMouseCapture : public RelativeMouseCapture {
 public:
  struct Button {
    unsigned int button = 0;  // X's: 1 left, 2 middle, 3 right, 4-7 the wheel
    bool pressed = false;
  };

  X11RelativeMouseCapture(const std::string& display_name, Window window);
  ~X11RelativeMouseCapture() override;
  X11RelativeMouseCapture(const X11RelativeMouseCapture&) = delete;
  X11RelativeMouseCapture& operator=(const X11RelativeMouseCapture&) = delete;

  bool SetRelativeMouseCapture(bool on) override;
  // Empty when not captured or once the X server went away.
  std::optional<std::pair<double, double>> TakeRelativeMouseMotion() override;
  // The buttons pressed and released while captured, since the last take.
  std::vector<Button> TakeButtons();
  bool captured() const { return captured_; }
  Window window() const { return window_; }

 private:
  void ReadEvents();

  std::unique_ptr<X11Connection> connection_;
  Display* display_ = nullptr;
  Window window_;
  int xi_opcode_ = -1;
  bool captured_ = false;
  double dx_ = 0, dy_ = 0;
  std::vector<Button> buttons_;
};

}  // namespace brennvale
