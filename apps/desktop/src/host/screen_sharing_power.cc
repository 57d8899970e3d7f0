#include "host/screen_sharing_power.h"

#include "logging/app_logger.h"

namespace brennvale {

ScreenSharingPower::ScreenSharingPower(std::unique_ptr<PowerAssertions> assertions)
    : assertions_(std::move(assertions)), record_(std::make_unique<Record>()) {}

ScreenSharingPower::~ScreenSharingPower() {
  SetSharing(false);
  record_.reset();
}

void ScreenSharingPower::SetSharing(bool sharing) {
  if (sharing == sharing_) return;
  sharing_ = sharing;
  if (sharing) {
    Start();
    // Each refusal was logged as such: only what is held is reported held.
    if (inhibited()) BV_LOG_INFO("Requested display and system idle-sleep inhibition for screen sharing");
    return;
  }
  if (assertions_) {
    for (uint32_t id : {record_->user_activity, record_->system_sleep, record_->display_sleep}) {
      if (id != 0) assertions_->Release(id);
    }
  }
  *record_ = Record{};
  BV_LOG_INFO("Released screen sharing power inhibitors");
}

void ScreenSharingPower::Start() {
  if (!assertions_) {
    BV_LOG_WARN("No power assertions on this system; the host may sleep while sharing");
    return;
  }
  int error = 0;
  record_->system_sleep = assertions_->PreventSystemIdleSleep(error);
  if (record_->system_sleep == 0) BV_LOG_WARN("Cannot prevent system idle sleep: {}", error);
  error = 0;
  record_->display_sleep = assertions_->PreventDisplayIdleSleep(error);
  if (record_->display_sleep == 0) BV_LOG_WARN("Cannot prevent display idle sleep: {}", error);
  error = 0;
  record_->user_activity = assertions_->DeclareUserActivity(error);
  if (record_->user_activity == 0) BV_LOG_WARN("Cannot wake the display for screen sharing: {}", error);
}

}  // namespace brennvale
