#include "runtime/remote_session.h"

#include <cmath>
#include <cstring>

#include "logging/app_logger.h"
#include "runtime/peer_event_handler.h"
#include "updates/version_info.h"
#include "video_frames/video_renderer.h"

namespace brennvale::gui_detail {
namespace {

bool Newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

std::string BoundedText(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

}  // namespace

uint64_t TickMilliseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count());
}

RemoteSession::RemoteSession() = default;

int RemoteSession::SaveRecentRecord(runtime::Thumbnail& store, const std::vector<uint8_t>* image, int32_t width,
                                    int32_t height, const std::string& host_name, int32_t platform) const {
  const std::string& key = history_key.empty() ? remote_id : history_key;
  const std::string kept = keep_password.load() ? password : std::string();
  if (lan_endpoint) {
    return store.SaveLanThumbnail(image, width, height, key, host_name, kept, platform, *lan_endpoint,
                                  history_generation, second_history_generation);
  }
  return store.SaveThumbnail(image, width, height, key, host_name, kept, platform, history_generation,
                             second_history_generation);
}

void CursorPresentation::Update(const CursorStatePayload& state, uint64_t now_ms) {
  const uint64_t deadline = now_ms + 1500;
  if (state.render_mode == 4) {
    if (!remote_drawn) {
      deadline_ms = deadline;
      deadline_set = true;
    }
    remote_drawn = true;
    return;
  }
  remote_drawn = false;
  deadline_ms = deadline;
  deadline_set = true;
  switch (state.render_mode) {
    case 0:
    case 1:
      if (state.render_mode == 0 && !state.visible) {
        hidden_reason = 0;
        use_shape = false;
        shape = 1;
      } else {
        hidden_reason = 0;
        use_shape = state.shape != 1;
        shape = state.shape;
        if (state.shape != 1) last_custom_shape = state.shape;
      }
      expired = false;
      return;
    case 2:
      hidden_reason = 0;
      use_shape = false;
      shape = 1;
      expired = false;
      return;
    default:
      hidden_reason = state.hidden_reason;
      shape = 1;
      if (state.hidden_reason == 1) {
        expired = false;
      } else if (state.hidden_reason == 3) {
        use_shape = false;
      } else {
        use_shape = false;
        expired = false;
      }
      return;
  }
}

// ---------------------------------------------------------------- network statistics

void SessionNetworkStats::Update(const SorvaneNetTrafficStats& report) {
  {
    std::lock_guard lock(text_lock_);
    encoder_names_ = BoundedText(report.video_encoder_names, sizeof report.video_encoder_names);
    decoder_names_ = BoundedText(report.video_decoder_names, sizeof report.video_decoder_names);
    local_endpoint_ = BoundedText(report.local_endpoint, sizeof report.local_endpoint);
    remote_endpoint_ = BoundedText(report.remote_endpoint, sizeof report.remote_endpoint);
  }
  const auto now = SteadyClock::now();
  std::lock_guard lock(rtt_lock_);
  rtt_ms_ = report.rtt_ms;
  const double value = report.rtt_ms;
  if (std::isfinite(value) && value >= 0 && value <= 2000) {
    if (rtt_valid_ && now >= rtt_time_) {
      if (now - rtt_time_ >= std::chrono::seconds(3)) {
        rtt_smoothed_ = value;
      } else {
        rtt_smoothed_ += 0.25 * (value - rtt_smoothed_);
      }
      rtt_time_ = now;
    } else if (!rtt_valid_) {
      rtt_smoothed_ = value;
      rtt_valid_ = true;
      rtt_time_ = now;
    }
  }
  report_time_ms_ = static_cast<int64_t>(TickMilliseconds());
}

void SessionNetworkStats::Reset() {
  SorvaneNetTrafficStats empty{};
  empty.rtt_ms = -1.0;
  Update(empty);
  {
    std::lock_guard lock(text_lock_);
    encoder_names_.clear();
    decoder_names_.clear();
    local_endpoint_.clear();
    remote_endpoint_.clear();
    encoder_.clear();
    hevc_timeout_stream_.clear();
  }
  std::lock_guard lock(rtt_lock_);
  rtt_valid_ = false;
  report_time_ms_ = 0;
}

void SessionNetworkStats::RestartRtt() {
  std::lock_guard lock(rtt_lock_);
  rtt_valid_ = false;
}

void SessionNetworkStats::SetCodecStatus(const std::string& encoder, const std::string& hevc_timeout_stream) {
  std::lock_guard lock(text_lock_);
  encoder_ = encoder;
  hevc_timeout_stream_ = hevc_timeout_stream;
}

SessionNetworkStats::Snapshot SessionNetworkStats::Read() const {
  Snapshot out;
  {
    std::lock_guard lock(rtt_lock_);
    out.rtt_ms = rtt_ms_;
    out.rtt_smoothed = rtt_smoothed_;
    out.rtt_valid = rtt_valid_;
    out.report_time_ms = report_time_ms_;
    out.rtt_time = rtt_time_;
  }
  std::lock_guard lock(text_lock_);
  out.encoder_names = encoder_names_;
  out.decoder_names = decoder_names_;
  out.encoder = encoder_;
  out.hevc_timeout_stream = hevc_timeout_stream_;
  return out;
}

void ReceivedVideoStats::OnFrame(int64_t width, int64_t height, SteadyClock::time_point now) {
  if (width <= 0 || height <= 0) return;
  std::lock_guard lock(lock_);
  const bool first = width_ == 0;
  if (first || now - last_frame_ > std::chrono::nanoseconds(2999999999)) {
    width_ = static_cast<uint32_t>(width);
    height_ = static_cast<uint32_t>(height);
    last_frame_ = now;
    window_start_ = now;
    window_count_ = 0;
    fps_valid_ = false;
    return;
  }
  width_ = static_cast<uint32_t>(width);
  height_ = static_cast<uint32_t>(height);
  last_frame_ = now;
  ++window_count_;
  const double elapsed = std::chrono::duration<double>(now - window_start_).count();
  if (elapsed >= 1.0) {
    fps_ = static_cast<uint32_t>(std::lround(window_count_ / elapsed));
    fps_valid_ = true;
    window_count_ = 0;
    window_start_ = now;
  }
}

void ReceivedVideoStats::Reset() {
  std::lock_guard lock(lock_);
  width_ = height_ = fps_ = window_count_ = 0;
  fps_valid_ = false;
  window_start_ = last_frame_ = {};
}

ReceivedVideoStats::Snapshot ReceivedVideoStats::Read() const {
  std::lock_guard lock(lock_);
  return {width_, height_, fps_, fps_valid_, last_frame_};
}

// ---------------------------------------------------------------- host updates

FrameBuffer RemoteSession::CopyRendererFrame(uint32_t* width, uint32_t* height) {
  const std::shared_ptr<VideoRenderer> shown = CurrentRenderer();
  if (!shown) return nullptr;
  auto copy = std::make_shared<std::vector<uint8_t>>();
  int w = 0, h = 0;
  if (!shown->CopyLatestFrame(ShownStreamLabel(), copy.get(), &w, &h) || copy->empty() || w <= 0 || h <= 0)
    return nullptr;
  *width = uint32_t(w);
  *height = uint32_t(h);
  return copy;
}

void RemoteSession::ApplyHostInfo(RemoteAction& action, const std::string& label, PeerEventHandler* handler) {
  const HostInfoPayload& info = action.host_info;
  const bool control = label == control_label;
  if (control) {
    std::lock_guard lock(display_lock);
    display_resolutions = std::move(action.display_resolutions);
  }
  {
    // One section, so readers never see the host marked received without
    // its name and displays.
    std::lock_guard lock(host_info_lock);
    const bool received_before = host_info_received;
    if (control) {
      host_info_received = true;
      wayland_share_ended = info.wayland_share_ended;
      supports_display_windows = info.supports_display_windows;
      supports_display_input = info.supports_display_input;
      supports_separate_display_cursor = info.supports_separate_display_cursor;
      display_windows_announced = info.display_windows_announced;
      supports_relative_mouse = info.supports_relative_mouse;
      supports_precise_wheel = info.supports_precise_wheel;
      host_supports_microphone = info.supports_microphone;
      // Only Linux hosts type received text; others take key events.
      text_input_enabled = info.platform == static_cast<uint32_t>(PeerPlatform::Linux) && info.supports_text_input;
      platform = reported_platform = static_cast<int32_t>(info.platform);
      app_version = IsValidVersion(info.app_version) ? info.app_version : std::string();
    }
    if (host_name.empty()) host_name = info.host_name;
    if (control || (label == data_label && !received_before && remote_displays.empty())) {
      remote_displays.clear();
      for (const HostDisplay& d : info.displays) {
        RemoteDisplay display;
        display.name = d.name;
        display.left = d.left;
        display.top = d.top;
        display.right = d.right;
        display.bottom = d.bottom;
        display.width = d.right - d.left;
        display.height = d.bottom - d.top;
        remote_displays.push_back(std::move(display));
      }
    }
    recent_save_pending = true;
  }
  if (!control) return;
  {
    std::lock_guard lock(privacy_lock);
    host_supports_privacy = info.supports_privacy_screen;
  }
  std::lock_guard lock(video_settings_lock);
  const bool had_settings = supports_video_settings;
  supports_larvion_preview = info.supports_larvion_preview;
  supports_larvion_resolution = info.supports_larvion_resolution;
  supports_high_frame_rate = info.supports_high_frame_rate;
  supports_larvion_fps15 = info.supports_larvion_fps15;
  supports_larvion_bandwidth = info.supports_larvion_bandwidth;
  supports_video_settings = info.supports_video_settings;
  if (!info.supports_high_frame_rate) {
    requested_video_settings.frame_rate = std::min(requested_video_settings.frame_rate, 60);
    applied_video_settings.frame_rate = std::min(applied_video_settings.frame_rate, 60);
  }
  if (supports_video_settings && !had_settings) {
    ++requested_video_settings.request_id;
    video_settings_pending = true;
    video_settings_sent_at = TickMilliseconds();
    RemoteAction request;
    request.SetType(RemoteActionType::VideoSettingsRequest);
    request.video_settings = {requested_video_settings.quality, requested_video_settings.frame_rate,
                              requested_video_settings.preference, requested_video_settings.request_id, false};
    const std::string text = SerializeRemoteAction(request);
    SorvanePeer* target = handler && handler->is_lan ? handler->peer : peer.load();
    if (!text.empty() && target) SorvaneSendReliableDataFrame(target, text.data(), text.size(), control_label.c_str());
  }
}

void RemoteSession::ApplyVideoSettingsResult(const RemoteAction& action) {
  const VideoSettingsPayload& result = action.video_settings;
  std::lock_guard lock(video_settings_lock);
  if (!supports_video_settings) return;
  if (result.frame_rate > 60 && !supports_high_frame_rate) return;
  const VideoSettingsValue value{result.quality, result.frame_rate, result.preference, result.request_id,
                                 result.accepted};
  if (result.accepted && (!applied_video_settings.accepted || Newer(result.request_id, applied_video_settings.request_id))) {
    applied_video_settings = value;
    current_frame_rate = value.frame_rate;
    current_frame_rate_known = true;
  }
  if (result.request_id == requested_video_settings.request_id) {
    video_settings_pending = false;
    video_settings_rejected = !result.accepted;
    if (result.accepted) {
      requested_video_settings = applied_video_settings = value;
    } else {
      const uint32_t id = requested_video_settings.request_id;
      requested_video_settings = applied_video_settings;
      requested_video_settings.request_id = id;
    }
  }
}

void RemoteSession::ApplyPreviewAck(uint32_t request_id, bool accepted) {
  std::lock_guard lock(video_settings_lock);
  if (!supports_larvion_preview) return;
  // An answer to a request never sent would empty the queue and hide the real answers behind it.
  if (pending_previews.empty() || Newer(request_id, pending_previews.back().request_id)) return;
  if (acked_preview_id != 0 && !Newer(request_id, acked_preview_id)) return;
  acked_preview_id = request_id;
  acked_preview_accepted = accepted;
  while (!pending_previews.empty()) {
    const PendingPreview front = pending_previews.front();
    if (Newer(request_id, front.request_id)) {
      pending_previews.pop_front();
      continue;
    }
    if (front.request_id != request_id) break;
    pending_previews.pop_front();
    if (accepted) {
      if (front.fps > 0) {
        confirmed_frame_rate = front.frame_rate;
        confirmed_frame_rate_known = true;
      }
      if (front.fps == 60) {
        confirmed_preview_fps = 0;
        confirmed_preview_fps_known = false;
      } else {
        confirmed_preview_fps = front.fps;
        confirmed_preview_fps_known = true;
      }
    }
    return;
  }
  if (accepted) {
    confirmed_preview_fps_known = false;
    confirmed_frame_rate_known = false;
  }
}

void RemoteSession::ApplyPrivacyStatus(const RemoteAction& action) {
  const PrivacyStatusPayload& status = action.privacy_status;
  std::lock_guard lock(privacy_lock);
  if (privacy_status_valid && static_cast<int32_t>(status.revision - privacy_status.revision) < 0) return;
  if (privacy_status_valid && Newer(status.local_unlock_revision, local_unlock_seen_revision)) {
    local_unlock_notice = true;
  }
  if (status.state == 3) local_unlock_notice = false;
  privacy_status = status;
  privacy_status_valid = true;
  privacy_status_time = TickMilliseconds();
  if (Newer(status.revision, privacy_command_revision) && status.state != 2 && status.state != 4) {
    privacy_command_pending = false;
  }
}

void RemoteSession::ApplyMicrophoneStatus(const RemoteAction& action) {
  std::lock_guard lock(microphone.mic_lock);
  if (action.microphone.request_id == 0 || microphone.mic_request_id != action.microphone.request_id) return;
  microphone.mic_answer_state = action.microphone.state;
  microphone.mic_answer_received = true;
}

void RemoteSession::ApplyCursorState(const RemoteAction& action) {
  CursorStatePayload state = action.cursor_state;
  std::lock_guard lock(cursor_lock);
  if (cursor_state_valid && static_cast<int32_t>(state.seq - cursor_state.seq) <= 0) return;
  if (cursor_state_valid && !state.position_update) {
    state.position_valid = cursor_state.position_valid;
    state.x = cursor_state.x;
    state.y = cursor_state.y;
    state.display_id = cursor_state.display_id;
  }
  cursor_state = state;
  cursor_state_valid = true;
  cursor_presentation.Update(state, TickMilliseconds());
}

void RemoteSession::ApplyServiceStatus(const ServiceStatusPayload& status) {
  std::lock_guard lock(privacy_lock);
  const std::string& stage = status.interactive_stage;
  ordinary_desktop = stage != "lock-screen" && stage != "credential-ui" && stage != "secure-desktop";
  service_status_received = true;
  service_available = status.available;
  interactive_stage = stage;
}

void RemoteSession::ResetRemoteServiceStatus() {
  std::lock_guard lock(privacy_lock);
  privacy_status = PrivacyStatusPayload{};
  privacy_status_valid = false;
  privacy_status_time = 0;
  ordinary_desktop = true;
  service_status_received = false;
  service_available = false;
  interactive_stage.clear();
}

void RemoteSession::ResetCursor() {
  std::lock_guard lock(cursor_lock);
  cursor_state = CursorStatePayload{};
  cursor_state_valid = false;
  cursor_presentation = CursorPresentation{};
  cursor_images.clear();
}

bool SessionPlaysAudio(const SessionAudioFacts& f) {
  if (f.closing || !f.connected || !f.unmuted) return false;
  if (f.window_wanted) return true;
  return f.gallery_visible && f.hub_session;
}

}  // namespace brennvale::gui_detail
