#pragma once

// The X11 mouse injector: XTest motion mapped onto the chosen monitor and
// clamped to it, buttons with click chains, the wheel as repeated button
// presses, and relative motion. XTest cannot inject touch or pen.

#include <chrono>
#include <cstdint>
#include <vector>

#include "gui/features/input/device_controller.h"
#include "platform/linux/input/x11_display.h"

namespace brennvale {

class PlatformMouseController : public MouseController {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxWheelSteps = 100;

  PlatformMouseController() = default;
  ~PlatformMouseController() override;

  int Init(const std::vector<DisplayInfo>& displays) override;
  int Destroy() override;
  int SendMouseCommand(const RemoteAction& action, int display_index, uint32_t modifier_flags) override;
  bool IsTouchAvailable() override { return false; }
  bool IsPenAvailable() override { return false; }
  bool SendTouchContacts(const std::vector<TouchContact>&, const TouchSession&) override { return false; }
  uint32_t ReleaseButtons(uint32_t mask) override;
  void UpdateDisplays(const std::vector<DisplayInfo>& displays) override;

  uint32_t held_mask() const { return held_mask_; }
  // Click count of the last press of a button (0 left, 1 right, 2 middle).
  int click_count(int button) const { return chains_[button].click_count; }

 private:
  struct ClickChain {
    bool valid = false;
    Clock::time_point time{};
    int x = 0;
    int y = 0;
    int chain_count = 0;
    int click_count = 1;
  };

  bool EnsureDisplay();
  bool CursorPosition(int& x, int& y);
  bool TargetPosition(const RemoteAction& action, int display_index, int& x, int& y, bool& move_needed);

  x11::UniqueDisplay display_;
  std::vector<DisplayInfo> displays_;
  uint32_t held_mask_ = 0;
  ClickChain chains_[3];
};

}  // namespace brennvale
