#pragma once

// The preview requests: what each connected session's host is asked to
// stream (size, frame rate, bit-rate cap, sound), the gallery's bandwidth
// shared among its sessions, and the sending, only when a request changed
// or the last one went unanswered for 5 s. A session outside the gallery is
// asked only for its stream window's needs: its full picture, paused while
// its window is minimised. Main thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/gallery/preview_bitrate.h"
#include "recent_connections/larvion_workspace.h"

namespace brennvale {

namespace gui_detail {
struct RemoteSession;
struct PendingPreview;
}  // namespace gui_detail

struct LarvionPreviewRequest {
  uint32_t request_id = 0;
  int32_t fps = 0;  // 15, 60 (the full rate) or 0 (paused)
  int32_t quality = 2;
  int32_t frame_rate = 60;
  int32_t preference = 1;
  bool audio = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t version = 1;  // 2 carries the size
  int32_t max_bitrate_bps = 0;
  bool has_max_bitrate = false;
  bool force = false;  // sent even when unchanged; not in the message
};

// The "larvion_preview" message.
nlohmann::json BuildLarvionPreviewRequest(const LarvionPreviewRequest& request);
// The next request ID after `last`; never 0.
uint32_t NextPreviewRequestId(uint32_t last);

// The requests a host has not answered yet, oldest first. A host that never
// answers would grow it for ever: the oldest go beyond this many.
inline constexpr size_t kMaxSentPreviews = 16;
void NoteSentPreview(std::deque<gui_detail::PendingPreview>& sent, const gui_detail::PendingPreview& preview);

class PreviewRequests {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kResendAfter{5};
  static constexpr std::chrono::milliseconds kSizeSettle{200};
  // Sends the text on the session's "control_data" stream; 0 when queued.
  using Send = std::function<int(gui_detail::RemoteSession& session, const std::string& text)>;

  // One connected session of this pass.
  struct Target {
    std::shared_ptr<gui_detail::RemoteSession> session;
    bool hub = false;          // a gallery session: the gallery's settings and budget apply
    bool tile_wanted = false;  // a tile of the shown gallery shows it
    bool focused = false;      // it is the focused member of the shown gallery
    std::pair<int32_t, int32_t> tile_size;  // physical pixels of its tile
    bool stream_window = false;  // it also has a stream window
    bool stream_shown = false;   // that window is shown and not minimised
    std::pair<int32_t, int32_t> stream_size;  // physical pixels of that shown window's video area
    // Its stream window wants the video: shown, with a detached display
    // window, or minimised while minimised windows are not paused.
    bool video_wanted = false;
  };

  explicit PreviewRequests(Send send) : send_(std::move(send)) {}
  void Run(const std::vector<Target>& targets, const LarvionStreamSettings& settings, Clock::time_point now);
  size_t tracked() const { return states_.size(); }

 private:
  struct State {
    std::weak_ptr<gui_detail::RemoteSession> owner;
    bool size_known = false;
    std::pair<int32_t, int32_t> adopted;
    std::pair<int32_t, int32_t> candidate;
    Clock::time_point candidate_at{};
    uint32_t sequence = 0;
    bool sent_once = false;
    LarvionPreviewRequest last;
    Clock::time_point sent_at{};
  };

  Send send_;
  std::map<const gui_detail::RemoteSession*, State> states_;
  PreviewBitrateCache cache_;
};

}  // namespace brennvale
