#pragma once

// A window's relative pointer capture (pointer grabbed and hidden, raw
// motion reported), as the game mouse uses it; the platform implements it.

#include <optional>
#include <utility>

namespace brennvale {

class RelativeMouseCapture {
 public:
  virtual ~RelativeMouseCapture() = default;
  virtual bool SetRelativeMouseCapture(bool on) = 0;
  // The motion since the last call; empty when it cannot be had.
  virtual std::optional<std::pair<double, double>> TakeRelativeMouseMotion() = 0;
};

}  // namespace brennvale
