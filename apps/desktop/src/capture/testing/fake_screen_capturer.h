#pragma once

// A screen capturer whose answers the test sets and whose calls it counts;
// the test delivers frames through the stored callback.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/screen_capturer.h"
#include "rtc/sorvane.h"

namespace brennvale::testing {

class FakeScreenCapturer : public ScreenCapturer {
 public:
  struct Calls {
    int init = 0, destroy = 0, start = 0, stop = 0, refresh_idle = 0;
    std::vector<int> frame_rates;  // SetCaptureFrameRate
    std::vector<int> switched_to;
    std::vector<bool> show_cursor;
    PrivacyController* privacy = nullptr;
  };
  // Lives beyond the capturer, so a test can read it after the manager
  // deleted the capturer.
  explicit FakeScreenCapturer(Calls* calls) : calls_(calls) {}

  int init_result = 0;
  int start_result = 0;
  int stop_result = 0;
  std::vector<DisplayInfo> displays{{1, "Display1", true, 0, 0, 640, 360, 640, 360}};
  // RefreshIdleDisplays asks `accept` with this count when set, then takes
  // `displays_after_refresh`.
  std::optional<size_t> idle_refresh_count;
  std::vector<DisplayInfo> displays_after_refresh;

  int Init(int frame_rate, ScreenFrameCallback callback) override {
    ++calls_->init;
    callback_ = std::move(callback);
    return init_result;
  }
  void SetPrivacyController(PrivacyController* controller) override { calls_->privacy = controller; }
  int Destroy() override {
    ++calls_->destroy;
    callback_ = nullptr;
    return 0;
  }
  int Start(bool show_cursor) override {
    ++calls_->start;
    calls_->show_cursor.push_back(show_cursor);
    return start_result;
  }
  int Stop() override {
    ++calls_->stop;
    return stop_result;
  }
  std::vector<DisplayInfo> GetDisplayInfoList() override { return displays; }
  int SwitchTo(int index) override {
    calls_->switched_to.push_back(index);
    return index >= 0 && static_cast<size_t>(index) < displays.size() ? 0 : -1;
  }
  int ResetToInitialMonitor() override { return displays.empty() ? -1 : 0; }
  bool RefreshIdleDisplays(const std::function<bool(size_t)>& accept) override {
    ++calls_->refresh_idle;
    if (!idle_refresh_count || !accept(*idle_refresh_count)) return false;
    displays = displays_after_refresh;
    idle_refresh_count.reset();
    return true;
  }
  void SetCaptureFrameRate(int rate) override { calls_->frame_rates.push_back(rate); }

  // Delivers one frame (or a restart marker with size -1) as a capturer would.
  void Deliver(const char* stream_id, int width = 640, int height = 360) {
    if (!callback_) return;
    SorvaneNativeVideoFrame native{};
    native.struct_size = sizeof(native);
    native.width = width;
    native.height = height;
    callback_(nullptr, width * height * 3 / 2, width, height, stream_id, &native);
  }
  void DeliverRestartMarker() {
    if (callback_) callback_(nullptr, -1, 0, 0, "", nullptr);
  }
  bool initialised() const { return static_cast<bool>(callback_); }

 private:
  Calls* calls_;
  ScreenFrameCallback callback_;
};

}  // namespace brennvale::testing
