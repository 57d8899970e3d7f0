#pragma once

// The host's side of cursor sharing: given this tick's reading of the local
// cursor, decides per controller whether a cursor state (and, for a
// controller that draws pictures, the cursor's picture) must be sent, and
// sends it. Position-only changes go out at most every 16 ms, unchanged
// states every 500 ms; while a controller moves the mouse itself it keeps
// its own position, and 300 ms after its last input it gets the real one.
// Main thread only; the clock and the sender come in from the caller.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "remote_action/remote_action.h"
#include "runtime/cursor_images.h"

namespace brennvale {

class LocalCursorSharing {
 public:
  static constexpr size_t kImageCacheSize = 64;
  static constexpr int64_t kRecentInputNs = 300'000'000;
  static constexpr int64_t kPositionIntervalNs = 16'000'000;
  static constexpr int64_t kRepeatIntervalNs = 500'000'000;
  static constexpr char kImageLabel[] = "cursor_image";
  // The stream controllers read cursor states on.
  static constexpr char kStateLabel[] = "mouse";

  struct Controller {
    std::string user_id;
    uint64_t generation = 0;
    bool wants_images = false;
    int64_t last_input_ns = 0;  // 0: none
  };
  // 0 when the frame was handed over.
  using Sender = std::function<int(const std::string& user_id, const std::string& text, const char* label)>;

  // Mode and reason of the presentation: 4/4 when the reading failed,
  // 1/0 for a visible cursor, 3/1 for a hidden one.
  static std::pair<uint8_t, uint8_t> Presentation(const CursorStatePayload* reading);

  // One tick. `reading` is null when the cursor could not be read; `image`
  // is the picture of a visible cursor, null for none.
  void Share(const std::vector<Controller>& controllers, const CursorStatePayload* reading,
             const std::shared_ptr<const CursorImage>& image, int64_t now_ns, const Sender& send);
  // Nobody is served: every controller starts from scratch next time.
  void Forget() { states_.clear(); }

  size_t CachedPackets() const { return packets_.size(); }
  // The pictures whose packets are kept, most recently used first.
  std::vector<uint64_t> CachedImageIds() const;

 private:
  struct SendState {
    uint64_t generation = 0;
    CursorStatePayload last;
    bool sent = false;
    bool force = false;
    int64_t last_send_ns = 0;
    std::deque<uint64_t> delivered;  // most recently delivered first
  };

  uint64_t CurrentImageId(const std::shared_ptr<const CursorImage>& image);
  const std::string* CachedPacket(uint64_t image_id) const;

  std::unordered_map<std::string, SendState> states_;
  std::shared_ptr<const CursorImage> last_image_;
  uint64_t last_image_id_ = 0;
  std::deque<std::pair<uint64_t, std::string>> packets_;  // most recent first
  uint32_t seq_ = 0;
};

}  // namespace brennvale
