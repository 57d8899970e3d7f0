#pragma once

// The store of decoded frames shared between the decode thread, which
// writes NV12 pixels into per-slot CPU staging, and the render thread, which
// claims the frame to show, uploads it and gives the slot back. Eight slots,
// at most six frames waiting; only frames of the current stream key enter.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/sorvane.h"
#include "thread_annotations/thread_annotations.h"
#include "video_frames/frame_colour.h"
#include "video_frames/video_latency.h"

namespace brennvale {

enum SubmitResult : int { kSubmitAccepted = 0, kSubmitOtherStream = 1, kSubmitBusy = 2, kSubmitFailed = 3 };
enum SlotState : int32_t { kSlotIdle = 0, kSlotReady = 1, kSlotInFlight = 2 };

struct FrameSlot {
  FrameColour colour;
  std::vector<uint8_t> y_staging;
  std::vector<uint8_t> uv_staging;
  // A native frame kept (retained) so its planes are uploaded directly.
  SorvaneNativeVideoFrame native{};
  bool native_held = false;
  uint64_t y_pitch = 0;
  uint64_t uv_pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string key;
  uint64_t sequence = 0;
  VideoFrameTiming timing;
  int32_t state = kSlotIdle;
  bool occupied = false;
  uint64_t pixels_serial = 0;  // new with every write; uploaded textures follow it

  // Releases the pixels; key, sequence, timing and state stay to the caller.
  void Reset();
  bool HasPixels() const { return native_held || (!y_staging.empty() && !uv_staging.empty()); }
};

// What a presentation pass took from the store.
struct FrameClaim {
  enum Kind { kNothing, kOtherStream, kFrame, kClear };
  Kind kind = kNothing;
  int slot = -1;
  uint64_t sequence = 0;
  uint64_t generation = 0;
  uint64_t pixels_serial = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  FrameColour colour;
  VideoFrameTiming timing;
  bool more_waiting = false;  // frames remain after this one
  bool in_flight = false;     // (clear) a frame of the stream is still in flight
  // The claimed slot's planes: unchanged while the slot is in flight.
  const uint8_t* y = nullptr;
  const uint8_t* uv = nullptr;
  uint64_t y_pitch = 0;
  uint64_t uv_pitch = 0;
};

class FrameStore {
 public:
  static constexpr int kSlots = 8;
  static constexpr int kReadyLimit = 6;
  static constexpr int64_t kBacklogWindowNs = 50'000'000;
  static constexpr size_t kRowAlignment = 64;

  FrameStore() = default;
  ~FrameStore();
  FrameStore(const FrameStore&) = delete;
  FrameStore& operator=(const FrameStore&) = delete;

  // Decode and session threads.
  bool SetStreamKey(std::string key);
  void ForgetStream(std::string_view key);
  // offer: store only when no frame of the stream is waiting or in flight.
  int Submit(std::string_view key, const uint8_t* data, size_t size, int width, int height,
             const VideoFrameTiming& timing, FrameColour colour, bool offer);
  // A biplanar frame is kept and its planes uploaded as they are; any other
  // kind is copied out through its copy callback.
  int SubmitNative(std::string_view key, const SorvaneNativeVideoFrame& frame, const VideoFrameTiming& timing,
                   FrameColour colour);
  bool CopyLatestFrame(std::string_view key, std::vector<uint8_t>* out, int* width, int* height);

  // Presentation (render thread). smooth false: only a newly arrived frame
  // is taken, no redraw of the last one.
  FrameClaim Claim(std::string_view key, bool key_changed, uint64_t last_generation, bool smooth, int64_t now_ns);
  // The claimed frame reached the GPU's end: its slot is idle again.
  void Complete(int slot, uint64_t sequence);
  // Encoding failed: the claimed frame may be shown on the next pass.
  void Return(int slot, uint64_t sequence);
  bool HasFrameInFlight(std::string_view key);

  struct SlotView {
    int32_t state;
    bool occupied;
    std::string key;
    uint64_t sequence;
    uint32_t width, height;
    uint64_t y_pitch;
    const uint8_t* y_data;
    bool native_held;
  };
  std::vector<SlotView> Slots();
  uint64_t generation();

  std::atomic<bool> needs_redraw{true};
  // Counts the native frames that had to be copied out.
  std::atomic<uint64_t> native_copies{0};

 private:
  int ChooseSlot() REQUIRES(mutex_);
  int Publish(FrameSlot& slot, std::string_view key, FrameColour colour, const VideoFrameTiming& timing,
              int64_t now) REQUIRES(mutex_);
  int StoreLocked(std::string_view key, const uint8_t* data, int width, int height, const VideoFrameTiming& timing,
                  FrameColour colour) REQUIRES(mutex_);
  int PaceBacklog(int newest, bool smooth, int64_t now_ns) REQUIRES(mutex_);

  std::mutex mutex_;
  FrameSlot slots_[kSlots] GUARDED_BY(mutex_);
  std::string key_ GUARDED_BY(mutex_);
  uint64_t next_sequence_ GUARDED_BY(mutex_) = 1;
  uint64_t generation_ GUARDED_BY(mutex_) = 1;
  uint64_t next_serial_ GUARDED_BY(mutex_) = 1;
  int64_t hold_deadline_ns_ GUARDED_BY(mutex_) = 0;
  int64_t last_backlog_check_ns_ GUARDED_BY(mutex_) = 0;
};

}  // namespace brennvale
