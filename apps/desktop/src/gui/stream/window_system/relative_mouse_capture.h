#pragma once

// A window's relative pointer capture (pointer grabbed and hidden, raw
// motion reported), as the game mouse uses it; the platform implements it.

#include <cstdint>
#include <optional>
#include <utility>

namespace brennvale {

// A button or a wheel step taken by the capture (the window sees neither
// while the pointer is held), in the window's numbering: 1 left, 2 right,
// 3 middle; a wheel step has button 0 and a delta of 60 per notch, up and
// left positive.
struct CapturedPointerButton {
  int32_t button = 0;
  bool pressed = false;
  bool shift = false;
  float wheel_dx = 0, wheel_dy = 0;
  bool operator==(const CapturedPointerButton&) const = default;
};

class RelativeMouseCapture {
 public:
  virtual ~RelativeMouseCapture() = default;
  virtual bool SetRelativeMouseCapture(bool on) = 0;
  // The motion since the last call; empty when it cannot be had.
  virtual std::optional<std::pair<double, double>> TakeRelativeMouseMotion() = 0;
};

}  // namespace brennvale
