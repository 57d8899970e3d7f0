#pragma once

// What the capture engine tells the privacy screen and reads of it. The
// privacy controller implements it; tests record the calls.

#include <atomic>
#include <cstdint>
#include <string>

namespace brennvale {

class PrivacyController {
 public:
  virtual ~PrivacyController() = default;
  virtual void OnCaptureChanged(bool running) = 0;
  virtual void Fail(const std::string& reason) = 0;
  virtual void NotifyCaptureRecovering() = 0;
  // After the main capture stopped for want of controllers.
  virtual void ResumeAfterCaptureChange() {}

  std::atomic<bool> active{false};
  std::atomic<uint64_t> last_isolated_frame_ms{0};
};

}  // namespace brennvale
