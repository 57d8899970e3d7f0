#pragma once

namespace brennvale {

// A display to capture when no monitor is attached (the platform's headless
// virtual display).
class HeadlessDisplayControl {
 public:
  virtual ~HeadlessDisplayControl() = default;
  virtual void Update(bool enabled, bool streaming, int frame_rate) = 0;
  virtual void UpdateNow(bool enabled, bool streaming, int frame_rate) = 0;
  virtual void Release() = 0;
};

}  // namespace brennvale
