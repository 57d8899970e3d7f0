#include "gui/stream/view/stream_view_statistics.h"

#include <cmath>

#include "gui/stream/view/stream_view_resolutions.h"
#include "logging/app_logger.h"
#include "video_frames/video_latency.h"

namespace brennvale::app {

using Clock = std::chrono::steady_clock;

std::optional<PresentationPeriod> CountPresentedFrames(StreamView& view, StreamViewStatistics& stats, Clock::time_point now) {
  if (stats.second != Clock::time_point{} && now - stats.second < std::chrono::seconds(1)) return std::nullopt;
  gui_detail::RemoteSession& s = view.session();
  const ui::WindowHandle window = view.window()->window();
  const bool active = window.is_visible() && !window.is_minimized() && !s.closing.load();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int32_t display = s.selected_display.load();
  std::optional<PresentationPeriod> closed = RotatePresentationPeriod(view.core.tracker, active, display, now_ns);
  // The latency period measures what the user sees of a live connection,
  // not a host whose preview requests paused it.
  const bool streaming = !s.supports_larvion_preview.load() || s.last_preview_fps.load() != 0;
  const bool measured = streaming && active && s.status.load() == 1 && s.connected.load();
  s.video_latency->SetActive(measured, display, now_ns);
  if (stats.latency_restart == Clock::time_point{} || now - stats.latency_restart >= kLatencyPeriodRestart) {
    stats.latency_restart = now;
    if (measured) s.video_latency->RestartPeriod(now_ns);
  }
  const uint64_t presented = view.core.presented_frames;
  if (stats.second != Clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - stats.second).count();
    stats.presented_fps = uint32_t(std::lround(double(presented - stats.presented_at_second) / seconds));
  }
  stats.second = now;
  stats.presented_at_second = presented;
  if (closed) {
    BV_LOG_INFO("Presentation of {} display {}: {:.1f} fps over {:.0f} ms", view.session().remote_id,
                 closed->stream_key, closed->PresentedFps(), closed->length_ms);
  }
  return closed;
}

StreamStatisticsInputs ReadStreamStatistics(StreamView& view, const StreamViewStatistics& stats, int32_t language) {
  gui_detail::RemoteSession& s = view.session();
  StreamStatisticsInputs in;
  in.connected = s.status.load() == 1 && s.connected.load();
  in.traffic = s.traffic_record.SnapshotTrafficStats();
  in.codecs = s.traffic_record.SnapshotCodecTexts();
  const int32_t mode = s.traversal_mode.load();
  in.connection_mode = mode == 0 || mode == 1 ? mode : -1;
  if (s.lan_endpoint) in.lan_endpoint = std::make_pair(s.lan_endpoint->address, uint32_t(s.lan_endpoint->port));
  const gui_detail::ReceivedVideoStats::Snapshot video = s.video_stats.Read();
  in.frame_width = video.width;
  in.frame_height = video.height;
  in.decoded_width = video.width;
  if (video.fps_valid) in.decoded_fps = int32_t(video.fps);
  in.last_decoded = video.last_frame;
  in.presented_fps = stats.presented_fps;
  in.panel_open = view.window()->get_stats_visible();
  in.host_frame_rate = view.core.host_frame_rate;
  const gui_detail::SessionNetworkStats::Snapshot net = s.net_stats.Read();
  in.rtt_ms = net.rtt_smoothed;
  in.rtt_valid = net.rtt_valid;
  in.rtt_time = net.rtt_time;
  in.language = language;
  return in;
}

StreamWindowFrameInputs ReadStreamWindowFrame(StreamView& view, int32_t language) {
  gui_detail::RemoteSession& s = view.session();
  StreamWindowFrameInputs in;
  {
    std::lock_guard lock(s.host_info_lock);
    in.device_name = s.host_name;
    in.platform = s.platform;
    in.wayland_share_ended = s.wayland_share_ended;
  }
  {
    std::lock_guard lock(s.privacy_lock);
    in.service_status_received = s.service_status_received;
    in.service_available = s.service_available;
  }
  {
    std::lock_guard lock(s.cursor_lock);
    in.cursor_received = s.cursor_state_valid;
    in.cursor = s.cursor_state;
  }
  {
    std::lock_guard lock(s.video_mutex);
    in.frame_width = int32_t(s.frame_width);
    in.frame_height = int32_t(s.frame_height);
  }
  in.target_label = view.core.target_label;
  in.window_ordinal = view.core.window_ordinal;
  in.status = s.status.load();
  in.supports_relative_mouse = s.supports_relative_mouse.load();
  in.view_only = s.view_only.load();
  in.stats_visible = s.stats_visible.load();
  in.host_supports_microphone = s.host_supports_microphone.load();
  in.microphone_state = s.microphone.mic_state;
  in.control_enabled = !in.view_only;
  in.hevc_timeout_stream = s.net_stats.Read().hevc_timeout_stream;
  in.shown_display = s.selected_display.load();
  in.frame_presented = view.window()->get_video_active();
  in.video_settings = ReadStreamVideoSettings(s, gui_detail::TickMilliseconds());
  in.resolutions = ReadStreamViewResolutions(view, in.shown_display, gui_detail::TickMilliseconds());
  in.privacy = ReadStreamPrivacy(s, gui_detail::TickMilliseconds());
  in.language = language;
  return in;
}

void SyncStreamViewStatistics(StreamView& view, StreamViewStatistics& stats, int32_t language, Clock::time_point now) {
  CountPresentedFrames(view, stats, now);
  // Also while the panel is closed, at once when it closes and then once a
  // second: it opens on what is current, with latency and round trip blank
  // (its traffic rows are written by the pass that sees it open).
  if (view.window()->get_stats_visible()) {
    stats.closed_pass = {};
  } else {
    if (stats.closed_pass != Clock::time_point{} && now - stats.closed_pass < std::chrono::seconds(1)) return;
    stats.closed_pass = now;
  }
  SyncStreamStatistics(*view.window(), ReadStreamStatistics(view, stats, language), *view.session().video_latency,
                       stats.cached_latency, now);
}

}  // namespace brennvale::app
