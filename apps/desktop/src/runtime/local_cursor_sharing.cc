#include "runtime/local_cursor_sharing.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "logging/app_logger.h"

namespace brennvale {
namespace {

constexpr float kPositionEpsilon = 0.00005f;

bool Differs(float a, float b) { return std::fabs(a - b) > kPositionEpsilon; }

// What a controller is assumed to show before anything was sent.
CursorStatePayload InitialState() {
  CursorStatePayload state;
  state.visible = true;
  state.x = 0.5f;
  state.y = 0.5f;
  state.display_id = -1;
  return state;
}

}  // namespace

std::pair<uint8_t, uint8_t> LocalCursorSharing::Presentation(const CursorStatePayload* reading) {
  if (!reading) return {4, 4};
  return reading->visible ? std::pair<uint8_t, uint8_t>{1, 0} : std::pair<uint8_t, uint8_t>{3, 1};
}

const std::string* LocalCursorSharing::CachedPacket(uint64_t image_id) const {
  for (const auto& [id, packet] : packets_) {
    if (id == image_id) return &packet;
  }
  return nullptr;
}

std::vector<uint64_t> LocalCursorSharing::CachedImageIds() const {
  std::vector<uint64_t> ids;
  ids.reserve(packets_.size());
  for (const auto& entry : packets_) ids.push_back(entry.first);
  return ids;
}

uint64_t LocalCursorSharing::CurrentImageId(const std::shared_ptr<const CursorImage>& image) {
  // Hashed only when the reader handed out another picture.
  if (image != last_image_) {
    last_image_ = image;
    last_image_id_ = CursorImageId(*image);
  }
  const uint64_t id = last_image_id_;
  auto it = std::find_if(packets_.begin(), packets_.end(), [id](const auto& entry) { return entry.first == id; });
  if (it == packets_.end()) {
    packets_.emplace_front(id, BuildCursorImagePacket(*image, id));
    if (packets_.size() > kImageCacheSize) packets_.pop_back();
  } else if (it != packets_.begin()) {
    auto entry = std::move(*it);
    packets_.erase(it);
    packets_.push_front(std::move(entry));
  }
  return packets_.front().second.empty() ? 0 : id;
}

void LocalCursorSharing::Share(const std::vector<Controller>& controllers, const CursorStatePayload* reading,
                               const std::shared_ptr<const CursorImage>& image, int64_t now_ns, const Sender& send) {
  const auto [mode, reason] = Presentation(reading);
  const uint64_t current_image = mode == 1 && reading->visible && image ? CurrentImageId(image) : 0;

  std::unordered_set<std::string> present;
  for (const Controller& c : controllers) present.insert(c.user_id);
  std::erase_if(states_, [&](const auto& entry) { return !present.count(entry.first); });

  struct Due {
    const Controller* controller;
    SendState* state;
    uint64_t image_id;
    bool position_update;
  };
  std::vector<Due> due;
  for (const Controller& c : controllers) {
    SendState& s = states_[c.user_id];
    if (s.generation != c.generation) {
      s = SendState();
      s.generation = c.generation;
    }
    const bool recent_input = c.last_input_ns != 0 && now_ns - c.last_input_ns < kRecentInputNs;
    s.force = s.force || recent_input;
    const uint64_t image_id = c.wants_images ? current_image : 0;
    const CursorStatePayload& last = s.last;
    bool changed = !s.sent || image_id != last.image_id || mode != last.render_mode || reason != last.hidden_reason;
    bool position_due = false;
    if (reading) {
      changed = changed || reading->visible != last.visible || reading->shape != last.shape ||
                Differs(reading->visual_offset_x, last.visual_offset_x) ||
                Differs(reading->visual_offset_y, last.visual_offset_y);
      const bool moved = !s.sent || reading->position_valid != last.position_valid ||
                         reading->display_id != last.display_id ||
                         (reading->position_valid && (Differs(reading->x, last.x) || Differs(reading->y, last.y)));
      position_due = moved && (!s.sent || now_ns - s.last_send_ns > kPositionIntervalNs - 1);
    }
    const bool send_now = !s.sent || changed || now_ns - s.last_send_ns >= kRepeatIntervalNs ||
                          (reading && !recent_input && (s.force || position_due));
    if (send_now) due.push_back({&c, &s, image_id, reading != nullptr && !recent_input});
  }
  if (due.empty()) return;

  const uint32_t seq = ++seq_;
  for (const Due& d : due) {
    SendState& s = *d.state;
    const CursorStatePayload previous = s.sent ? s.last : InitialState();
    CursorStatePayload state = previous;
    if (reading) {
      state = *reading;
      state.image_id = d.image_id;
    } else {
      state.image_id = 0;
    }
    state.seq = seq;
    state.render_mode = mode;
    state.hidden_reason = reason;
    state.position_update = d.position_update;
    if (!d.position_update) {
      state.position_valid = previous.position_valid;
      state.x = previous.x;
      state.y = previous.y;
      state.display_id = previous.display_id;
    }
    const std::string& user = d.controller->user_id;
    if (state.image_id != 0 && std::find(s.delivered.begin(), s.delivered.end(), state.image_id) == s.delivered.end()) {
      const std::string* packet = CachedPacket(state.image_id);
      const int result = packet ? send(user, *packet, kImageLabel) : -1;
      if (result != 0) {
        BV_LOG_WARN("Send cursor image failed, ret={}", result);
        state.image_id = 0;
      } else {
        s.delivered.push_front(state.image_id);
        if (s.delivered.size() > kImageCacheSize) s.delivered.pop_back();
      }
    }
    RemoteAction action;
    action.SetType(RemoteActionType::CursorState);
    action.cursor_state = state;
    const int result = send(user, SerializeRemoteAction(action), kStateLabel);
    if (result != 0) {
      BV_LOG_WARN("Send cursor state failed, ret={}", result);
      continue;
    }
    if (!s.sent || s.last.render_mode != mode || s.last.hidden_reason != reason) {
      BV_LOG_INFO("Send cursor presentation: mode={}, reason={}", mode, reason);
    }
    s.last = state;
    s.sent = true;
    if (state.position_update) s.force = false;
    s.last_send_ns = now_ns;
  }
}

}  // namespace brennvale
