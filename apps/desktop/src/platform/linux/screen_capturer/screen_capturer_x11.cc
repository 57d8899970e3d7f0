/*
 * Forwards capturer calls to a single engine that Init creates; before Init and after a failed one
 * there is none. Without an engine, Start and the monitor switches return -1, Stop and Destroy do
 * nothing and return 0, and the display list is empty. The privacy controller is remembered here
 * so that it outlasts the engines.
 */
#include "platform/linux/screen_capturer/screen_capturer_x11.h"

#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/screen_capturer_x11_impl.h"

namespace brennvale {

std::unique_ptr<ScreenCapturer> ScreenCapturerFactory::Create() { return std::make_unique<ScreenCapturerX11>(); }

ScreenCapturerX11::ScreenCapturerX11(std::string display_name) : display_name_(std::move(display_name)) {}

ScreenCapturerX11::~ScreenCapturerX11() = default;

int ScreenCapturerX11::Init(int frame_rate, ScreenFrameCallback callback) {
  if (!callback) {
    BV_LOG_ERROR("cb is null");
    return -1;
  }
  callback_ = std::move(callback);
  auto previous = std::move(engine_);
  engine_ = std::make_unique<ScreenCapturerX11Impl>(display_name_);
  // The old engine stops its stream before the new one captures.
  previous.reset();
  // Set before Init, so a controller given earlier, even to the previous engine, also reaches this
  // one.
  engine_->SetPrivacyController(privacy_controller_);
  const int result = engine_->Init(frame_rate, callback_);
  if (result != 0) {
    engine_.reset();
    return result;
  }
  return 0;
}

void ScreenCapturerX11::SetPrivacyController(PrivacyController* controller) {
  privacy_controller_ = controller;
  if (engine_) engine_->SetPrivacyController(controller);
}

int ScreenCapturerX11::Destroy() {
  // The engine object stays, but it has quit for good: Start returns -1 until Init makes a new
  // engine.
  if (engine_) engine_->Destroy();
  return 0;
}

int ScreenCapturerX11::Start(bool show_cursor) { return engine_ ? engine_->Start(show_cursor) : -1; }

int ScreenCapturerX11::Stop() {
  if (engine_) engine_->Stop();
  return 0;
}

std::vector<DisplayInfo> ScreenCapturerX11::GetDisplayInfoList() {
  return engine_ ? engine_->GetDisplayInfoList() : std::vector<DisplayInfo>{};
}

int ScreenCapturerX11::SwitchTo(int monitor_index) { return engine_ ? engine_->SwitchTo(monitor_index) : -1; }

int ScreenCapturerX11::ResetToInitialMonitor() { return engine_ ? engine_->ResetToInitialMonitor() : -1; }

bool ScreenCapturerX11::RefreshIdleDisplays(const std::function<bool(size_t)>& accept) {
  return engine_ ? engine_->RefreshIdleDisplays(accept) : false;
}

void ScreenCapturerX11::SetCaptureFrameRate(int frames_per_second) {
  if (engine_) engine_->SetCaptureFrameRate(frames_per_second);
}

}  // namespace brennvale
