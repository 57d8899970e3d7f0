#pragma once

// The platform video renderer: decoded frames enter it from the decode
// thread, tagged with a stream key; it shows only frames of its current key.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/sorvane.h"
#include "video_frames/frame_store.h"
#include "video_frames/video_latency.h"

namespace brennvale {

class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  virtual bool IsAvailable() const = 0;
  virtual bool IsAttached() const = 0;
  virtual bool SetStreamKey(std::string key) = 0;
  virtual void ForgetStream(std::string_view key) = 0;
  // Results: SubmitResult. colour: the stream's matrix and range where the
  // decoder knows them; limited-range BT.601 otherwise.
  virtual int SubmitFrame(std::string_view key, const uint8_t* data, size_t size, int width, int height,
                          const VideoFrameTiming& timing, FrameColour colour = {}) = 0;
  virtual int OfferFrame(std::string_view key, const uint8_t* data, size_t size, int width, int height,
                         const VideoFrameTiming& timing, FrameColour colour = {}) = 0;
  virtual int SubmitNativeFrame(std::string_view key, const SorvaneNativeVideoFrame& frame,
                                const VideoFrameTiming& timing, FrameColour colour = {}) = 0;
  virtual bool CopyLatestFrame(std::string_view key, std::vector<uint8_t>* out, int* width, int* height) = 0;
};

// Made by the platform: never fails for lack of GL; such a renderer is not
// available.
std::unique_ptr<VideoRenderer> CreateVideoRenderer();

// Statuses of a presentation.
enum PresentStatus : int32_t { kPresented = 0, kNothingToPresent = 1, kCleared = 2, kPresentFailed = 3 };

struct PresentResult {
  int32_t status = kPresentFailed;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t sequence = 0;
};

// The drawable for a frame in a target: the frame scaled down to fit, never
// up (the window's aspect fit scales it on screen).
struct DrawableSize {
  int width = 0;
  int height = 0;
  bool operator==(const DrawableSize&) const = default;
};
DrawableSize FitDrawable(int frame_width, int frame_height, int target_width, int target_height);

}  // namespace brennvale
