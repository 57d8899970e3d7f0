#pragma once

// Keeps the host awake and its displays lit while a controller is active.

#include <cstdint>
#include <memory>

#include "capture/power_assertions.h"

namespace brennvale {

class ScreenSharingPower {
 public:
  explicit ScreenSharingPower(std::unique_ptr<PowerAssertions> assertions);
  ~ScreenSharingPower();
  ScreenSharingPower(const ScreenSharingPower&) = delete;
  ScreenSharingPower& operator=(const ScreenSharingPower&) = delete;

  // Called on every tick; acts only on a change.
  void SetSharing(bool sharing);
  bool sharing() const { return sharing_; }
  // Both idle sleeps are held off now (not only asked for).
  bool inhibited() const { return record_->display_sleep != 0 && record_->system_sleep != 0; }

 private:
  struct Record {
    uint32_t display_sleep = 0;
    uint32_t system_sleep = 0;
    uint32_t user_activity = 0;
  };
  void Start();

  std::unique_ptr<PowerAssertions> assertions_;
  bool sharing_ = false;
  std::unique_ptr<Record> record_;
};

}  // namespace brennvale
