#pragma once

// The host captures its displays through this interface. Frames leave a
// capturer as native pixel-buffer descriptors of the media library's C
// interface; nothing is copied on the way to the encoder.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct SorvaneNativeVideoFrame;

namespace brennvale {

class PrivacyController;

// One captured display. Bounds are in the global desktop space; right and
// bottom are exclusive.
struct DisplayInfo {
  uint32_t display_id = 0;  // 0 only in a placeholder entry
  std::string name;
  bool is_main = false;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width = 0;
  int32_t height = 0;

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// data, size (NV12 bytes), width, height, stream id ("Display<n>"), native
// frame. A restart marker is (null, -1, 0, 0, "", null).
using ScreenFrameCallback =
    std::function<void(const uint8_t* data, int size, int width, int height, const char* stream_id,
                       const SorvaneNativeVideoFrame* native_frame)>;

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual int Init(int frame_rate, ScreenFrameCallback callback) = 0;
  virtual void SetPrivacyController(PrivacyController* controller) = 0;
  virtual int Destroy() = 0;
  virtual int Start(bool show_cursor) = 0;
  virtual int Stop() = 0;
  virtual int ReservedOperationA(int) { return 0; }
  virtual int ReservedOperationB(int) { return 0; }
  virtual std::vector<DisplayInfo> GetDisplayInfoList() = 0;
  virtual int SwitchTo(int monitor_index) = 0;
  virtual int ResetToInitialMonitor() = 0;
  virtual int ReservedOperationC() { return 0; }
  virtual bool RefreshIdleDisplays(const std::function<bool(size_t)>& accept) = 0;
  virtual void SetCaptureFrameRate(int frames_per_second) = 0;
};

// Makes the platform's capturer; the platform layer defines Create.
class ScreenCapturerFactory {
 public:
  virtual ~ScreenCapturerFactory() = default;
  std::unique_ptr<ScreenCapturer> Create();
};

}  // namespace brennvale
