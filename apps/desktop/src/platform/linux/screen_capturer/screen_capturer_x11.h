#pragma once

// The host's screen capturer on X11: a thin wrapper that owns one capture
// engine, made afresh by every Init.

#include <memory>
#include <string>

#include "capture/screen_capturer.h"

namespace brennvale {

class ScreenCapturerX11Impl;

class ScreenCapturerX11 : public ScreenCapturer {
 public:
  // An empty display name means $DISPLAY.
  explicit ScreenCapturerX11(std::string display_name = {});
  ~ScreenCapturerX11() override;

  int Init(int frame_rate, ScreenFrameCallback callback) override;
  void SetPrivacyController(PrivacyController* controller) override;
  int Destroy() override;
  int Start(bool show_cursor) override;
  int Stop() override;
  std::vector<DisplayInfo> GetDisplayInfoList() override;
  int SwitchTo(int monitor_index) override;
  int ResetToInitialMonitor() override;
  bool RefreshIdleDisplays(const std::function<bool(size_t)>& accept) override;
  void SetCaptureFrameRate(int frames_per_second) override;

  // The engine, for tests that watch its recoveries; null before Init.
  ScreenCapturerX11Impl* engine() const { return engine_.get(); }

 private:
  const std::string display_name_;
  ScreenFrameCallback callback_;
  std::unique_ptr<ScreenCapturerX11Impl> engine_;
  PrivacyController* privacy_controller_ = nullptr;
};

}  // namespace brennvale
