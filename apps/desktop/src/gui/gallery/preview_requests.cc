/*
 * Works in passes: each pass turns the connected sessions into requests, caps them from one shared
 * budget and sends those that are due. The first loop builds a request and a demand per target,
 * the split then needs all demands at once, and only the second loop can send. A record per
 * session, keyed by its address, carries the settled size, the last message sent and the request
 * ID from pass to pass. Fields shared with the session are read and written under its
 * video_settings_lock, which is released during the send.
 */
#include "gui/gallery/preview_requests.h"

#include <algorithm>
#include <mutex>

#include "runtime/remote_session.h"

namespace brennvale {
namespace {

// The preview sizes of the settings' resolution choices 1..7 (7: no size).
constexpr std::pair<int32_t, int32_t> kResolutions[] = {
    {0, 0}, {320, 180}, {640, 360}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}, {0, 0}};

// One value outside its list rejects the settings as a whole: Run then uses the session's own
// frame rate, the tile's size and 20 Mbit/s. The range check also keeps the index into
// kResolutions within its eight entries.
bool ValidSettings(const LarvionStreamSettings& s) {
  constexpr int rates[] = {0, 15, 30, 60, 120, 144, 160};
  constexpr int bandwidths[] = {2, 5, 10, 20, 50, 100};
  return s.resolution >= 0 && s.resolution <= 7 && std::find(std::begin(rates), std::end(rates), s.frame_rate) != std::end(rates) &&
         std::find(std::begin(bandwidths), std::end(bandwidths), s.bandwidth) != std::end(bandwidths);
}

bool LowRate(int32_t fps) { return fps == 1 || fps == 8 || fps == 15; }

// Every field the message carries is the same.
bool SameMessage(const LarvionPreviewRequest& a, const LarvionPreviewRequest& b) {
  // The request ID and `force` are left out: the ID differs with each attempt, so comparing it
  // would make every request look new.
  if (a.fps != b.fps || a.quality != b.quality || a.frame_rate != b.frame_rate || a.audio != b.audio ||
      a.width != b.width || a.height != b.height || a.version != b.version || a.has_max_bitrate != b.has_max_bitrate)
    return false;
  if (a.has_max_bitrate && a.max_bitrate_bps != b.max_bitrate_bps) return false;
  // A low rate carries preference 1 whatever is asked.
  return a.preference == b.preference || LowRate(a.fps);
}

}  // namespace

// Fields the version or the host does not take are left out, not sent as 0.
nlohmann::json BuildLarvionPreviewRequest(const LarvionPreviewRequest& r) {
  nlohmann::json message = {
      {"type", "larvion_preview"}, {"version", r.version},       {"request_id", r.request_id},
      {"fps", r.fps},              {"quality", r.quality},       {"frame_rate", r.frame_rate},
      {"preference", LowRate(r.fps) ? 1 : r.preference},        {"audio", r.audio},
  };
  if (r.version == 2) {
    message["width"] = r.width;
    message["height"] = r.height;
  }
  if (r.has_max_bitrate) message["max_bitrate_bps"] = r.max_bitrate_bps;
  return message;
}

// A fresh record starts at 0, so its first request gets ID 1.
uint32_t NextPreviewRequestId(uint32_t last) { return last == UINT32_MAX ? 1 : last + 1; }

void NoteSentPreview(std::deque<gui_detail::PendingPreview>& sent, const gui_detail::PendingPreview& preview) {
  sent.push_back(preview);
  while (sent.size() > kMaxSentPreviews) sent.pop_front();
}

void PreviewRequests::Run(const std::vector<Target>& targets, const LarvionStreamSettings& settings,
                          Clock::time_point now) {
  // A record ends with its session; one that is only left out of a pass
  // (a status change for a moment) keeps its sequence, which the host
  // needs to rise.
  std::erase_if(states_, [](const auto& entry) { return entry.second.owner.expired(); });

  const bool valid = ValidSettings(settings);
  // Both lists run parallel to `targets`: index i is the same session in all three, so a session
  // without a demand still adds an entry of 0.
  std::vector<LarvionPreviewRequest> requests;
  std::vector<PreviewDemand> demands;
  requests.reserve(targets.size());
  demands.reserve(targets.size());
  for (const Target& target : targets) {
    gui_detail::RemoteSession& session = *target.session;
    auto [entry, created] = states_.try_emplace(&session);
    State& state = entry->second;
    // Another session at a freed one's address starts afresh.
    if (!created && state.owner.lock() != target.session) {
      state = State{};
      created = true;
    }
    state.owner = target.session;
    LarvionPreviewRequest request;
    {
      std::lock_guard lock(session.video_settings_lock);
      request.quality = session.requested_video_settings.quality;
      request.frame_rate = session.requested_video_settings.frame_rate;
      request.preference = session.requested_video_settings.preference;
    }
    request.audio = session.audio_wanted.load();
    // The exchange comes first so that the flag is cleared for a new record too. A switch made
    // after it stays set for the next pass.
    request.force = session.preview_request_dirty.exchange(false) || created;

    int32_t preview_fps = 60;
    if (target.hub && valid && settings.frame_rate != 0) {
      // A host that cannot do 15 is asked for the full rate at a frame rate of 30 instead.
      preview_fps = settings.frame_rate == 15 && session.supports_larvion_fps15.load() ? 15 : 60;
      request.frame_rate = std::max(settings.frame_rate, 30);
    }
    if (!session.supports_high_frame_rate.load()) request.frame_rate = std::min(request.frame_rate, 60);

    if (session.supports_larvion_resolution.load()) {
      std::pair<int32_t, int32_t> wanted;
      if (!target.hub) {
        // Its stream window's picture, uncut.
        wanted = {0, 0};
      } else if (valid && settings.resolution >= 1) {
        wanted = kResolutions[settings.resolution];
      } else {
        // Large enough for its tile and for its shown stream window alike.
        const std::pair<int32_t, int32_t> tile = target.tile_wanted ? target.tile_size : std::pair<int32_t, int32_t>{};
        // Each side is taken on its own: a 400 x 224 tile and a 1280 x 200 window give 1280 x 224.
        wanted = {std::max(tile.first, target.stream_size.first), std::max(tile.second, target.stream_size.second)};
        if (wanted.first == 0) wanted = {320, 320};
      }
      // A new size is asked for once it held for a moment, so that
      // resizing the window does not flood the host.
      if (request.force || !state.size_known) {
        state.size_known = true;
        state.adopted = state.candidate = wanted;
        state.candidate_at = now;
      } else if (wanted != state.candidate) {
        // A further change restarts the wait. The adopted size stays in the request until then, so
        // the message is unchanged and nothing is sent for the size.
        state.candidate = wanted;
        state.candidate_at = now;
      } else if (now - state.candidate_at >= kSizeSettle) {
        state.adopted = state.candidate;
      }
      request.width = state.adopted.first;
      request.height = state.adopted.second;
      request.version = 2;
    }
    request.fps = target.tile_wanted || target.video_wanted ? preview_fps : 0;

    PreviewDemand demand;
    if (session.supports_larvion_bandwidth.load()) {
      request.has_max_bitrate = true;
      // Only the gallery's sessions share its budget.
      if (target.hub && request.fps > 0) {
        // Without size support width and height are still 0 here, which counts as the largest
        // picture.
        demand.demand = PreviewDemandBps(request.width, request.height, request.frame_rate, request.fps);
        demand.focused = target.focused || target.stream_shown;
      }
    }
    requests.push_back(request);
    demands.push_back(demand);
  }

  const int32_t budget = (valid ? settings.bandwidth : 20) * 1'000'000;
  const std::vector<int32_t>& allocations = cache_.Allocate(demands, budget);
  for (size_t i = 0; i < requests.size(); ++i) {
    if (demands[i].demand == 0) continue;
    // Rounded down to whole kbit/s, so the caps together never pass the budget: 3,283,333 becomes
    // 3,283,000.
    requests[i].max_bitrate_bps = allocations[i] / 1000 * 1000;
    // A share below 1,000 bit/s ends up as 0, the value an uncapped session outside the gallery
    // carries, so the preview is paused instead.
    if (requests[i].max_bitrate_bps == 0) requests[i].fps = 0;
  }

  for (size_t i = 0; i < targets.size(); ++i) {
    gui_detail::RemoteSession& session = *targets[i].session;
    State& state = states_.at(&session);
    LarvionPreviewRequest& request = requests[i];
    std::unique_lock lock(session.video_settings_lock);
    // Only an answer to the newest ID counts; one to an earlier request does not stop the repeat.
    const bool acknowledged = state.sent_once && session.acked_preview_id == state.sequence;
    if (!request.force && state.sent_once && SameMessage(request, state.last) &&
        (acknowledged || now - state.sent_at <= kResendAfter)) {
      continue;
    }
    // Taken before the send, so a failed attempt uses up its ID as well and no ID goes out twice
    // in a row.
    state.sequence = NextPreviewRequestId(state.sequence);
    request.request_id = state.sequence;
    const std::string text = BuildLarvionPreviewRequest(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The callback runs unlocked, so it can take this lock itself without waiting on this pass.
    lock.unlock();
    const bool sent = send_(session, text) == 0;
    lock.lock();
    if (sent) {
      state.last = request;
      state.sent_once = true;
      NoteSentPreview(session.pending_previews, {request.request_id, request.fps, request.frame_rate});
      session.last_preview_fps.store(request.fps);
    }
    // Set after a failed send too. `last` is then still the old message, so a changed request is
    // tried again in the next pass, while an unchanged repeat waits another 5 s.
    state.sent_at = now;
  }
}

}  // namespace brennvale
