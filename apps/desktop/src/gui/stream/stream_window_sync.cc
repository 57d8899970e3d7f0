#include "gui/stream/stream_window_sync.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "i18n/translation.h"
#include "logging/app_logger.h"
#include "runtime/remote_session.h"

namespace brennvale {

std::string StreamWindowTitle(const std::string& device_name, const std::string& target_label, uint32_t ordinal) {
  std::string title = "Tolvaren \u2014 " + (device_name.empty() ? target_label : device_name + " (" + target_label + ")");
  if (ordinal > 1) title += " #" + std::to_string(ordinal);
  return title;
}

std::string ConnectionStatusText(int32_t code, int32_t language) {
  static constexpr std::array<const char*, 9> kKeys = {"p2p_connecting", "p2p_connected",  "p2p_gathering",
                                                      "p2p_disconnected", "p2p_failed",   "p2p_closed",
                                                      "reinput_password", "no_such_id",   "device_offline"};
  const char* key = code >= 0 && size_t(code) < kKeys.size() ? kKeys[size_t(code)] : "p2p_failed";
  return LocalizeText(key, language);
}

int32_t FrameRateIndex(std::optional<int32_t> frame_rate) {
  static constexpr std::array<int32_t, 5> kRates = {30, 60, 120, 144, 160};
  if (!frame_rate) return 5;
  auto it = std::find(kRates.begin(), kRates.end(), *frame_rate);
  return it == kRates.end() ? 5 : int32_t(it - kRates.begin());
}

void PositionWindowAtCenter(ui::StreamWindow& window, StreamWindowFrameState& state,
                            const UsableBoundsOfMainDisplay& bounds) {
  if (state.centering_ticks_left <= 0) return;
  const std::optional<UsableBounds> b = bounds ? bounds() : std::nullopt;
  if (!b) {
    if (!state.placement_warning_logged) {
      BV_LOG_WARN("Unable to obtain usable display bounds for stream window: {}", "no display for the main window");
      state.placement_warning_logged = true;
    }
    state.centering_ticks_left = 0;
    window.show();
    return;
  }
  const float x = b->x + std::max((b->width - float(state.window_size[0])) * 0.5f, 0.0f);
  const float y = b->y + std::max((b->height - float(state.window_size[1])) * 0.5f, 0.0f);
  window.window().set_position(x, y);
  if (state.centering_ticks_left-- == 1) window.show();
}

void RememberWindowSize(ui::StreamWindow& window, StreamWindowFrameState& state, bool transitioning) {
  if (transitioning || state.centering_ticks_left > 0) return;
  const ui::WindowHandle w = window.window();
  if (!w.is_visible() || w.is_minimized() || w.is_maximized() || w.is_fullscreen()) return;
  const ui::WindowGeometry g = w.size();
  const long width = std::lround(g.width), height = std::lround(g.height);
  if (width < 640 || height < 360) return;
  state.window_size[0] = uint32_t(width);
  state.window_size[1] = uint32_t(height);
}

namespace {

const char* MicrophoneTextKey(int32_t state, int32_t platform) {
  const bool windows = platform == static_cast<int32_t>(PeerPlatform::Windows);
  switch (state) {
    case 1:
      return "microphone_pending";
    case 2:
      return "microphone_disable";
    case 3:
      return "microphone_busy";
    case 4:
      if (windows) return "microphone_windows_remote_error";
      return platform == static_cast<int32_t>(PeerPlatform::Macos) ? "microphone_mac_remote_error"
                                                                   : "microphone_remote_error";
    case 5:
      return "microphone_local_error";
    case 6:
      return "microphone_connection_error";
    default:
      return windows ? "microphone_windows_enable" : "microphone_enable";
  }
}

}  // namespace

void SyncStreamWindowMicrophone(ui::StreamWindow& window, const StreamWindowFrameInputs& in) {
  const bool connected = in.status == 1;
  const int32_t platform = connected ? in.platform : 0;
  const int32_t state = in.microphone_state;
  const bool available = connected && in.host_supports_microphone;
  // In-out: compared with what the window holds, as each write costs the
  // toolkit a search through every property of the window.
  if (window.get_microphone_available() != available) window.set_microphone_available(available);
  window.set_microphone_sharing(state == 2);
  window.set_microphone_pending(state == 1);
  window.set_microphone_error(state >= 3 && state <= 6);
  window.set_microphone_tooltip(LocalizeText(MicrophoneTextKey(state, platform), in.language));
  window.set_microphone_retry_available(platform == static_cast<int32_t>(PeerPlatform::Windows) && state == 4 &&
                                        available && !in.view_only);
}

StreamVideoSettingsInputs ReadStreamVideoSettings(gui_detail::RemoteSession& session, uint64_t now_ms) {
  StreamVideoSettingsInputs in;
  in.high_frame_rate = session.supports_high_frame_rate.load();
  std::lock_guard lock(session.video_settings_lock);
  in.host_takes_changes = session.supports_video_settings;
  const gui_detail::VideoSettingsValue& asked = session.requested_video_settings;
  in.quality = asked.quality;
  in.frame_rate = asked.frame_rate;
  in.preference = asked.preference;
  in.refused = session.video_settings_rejected;
  in.pending = session.video_settings_pending;
  in.waited_ms = now_ms > session.video_settings_sent_at ? now_ms - session.video_settings_sent_at : 0;
  if (session.confirmed_frame_rate_known) {
    in.host_frame_rate = session.confirmed_frame_rate;
  } else if (session.current_frame_rate_known) {
    in.host_frame_rate = session.current_frame_rate;
  }
  return in;
}

void SyncStreamWindowVideoSettings(ui::StreamWindow& window, const StreamVideoSettingsInputs& in, bool connected,
                                   int32_t language) {
  window.set_live_video_settings_supported(connected && in.host_takes_changes);
  window.set_high_frame_rate_supported(in.high_frame_rate);
  window.set_video_quality_index(in.quality);
  window.set_frame_rate_index(FrameRateIndex(in.frame_rate));
  window.set_video_preference_index(in.preference);
  std::string status;
  if (in.refused) {
    status = LocalizeText("video_settings_failed", language);
  } else if (in.pending && in.waited_ms > kVideoSettingsSlowMs) {
    status = LocalizeText("video_settings_pending", language);
  }
  window.set_video_settings_status_text(status);
}

void SyncStreamWindowFrame(ui::StreamWindow& window, StreamWindowFrameState& state, const StreamWindowFrameInputs& in,
                           const UsableBoundsOfMainDisplay& bounds, bool attached,
                           const std::function<void()>& request_redraw) {
  window.set_window_title(StreamWindowTitle(in.device_name, in.target_label, in.window_ordinal));
  PositionWindowAtCenter(window, state, bounds);

  const ui::WindowHandle w = window.window();
  const bool restored = w.is_visible() && !w.is_minimized();
  if ((restored && !state.visible_and_restored) || attached) {
    if (request_redraw) request_redraw();
  }
  state.visible_and_restored = restored;

  const bool connected = in.status == 1;
  window.set_remote_update_recommended(connected && in.remote_update_recommended);
  window.set_game_mouse_available(restored && in.supports_relative_mouse && in.control_enabled && connected &&
                                  !in.view_only);
  const int32_t platform = connected ? in.platform : 0;
  window.set_remote_is_windows_or_linux(platform == 1 || platform == 3);
  window.set_remote_notice_text(connected && platform == 1 && in.service_status_received && !in.service_available
                                    ? LocalizeText("remote_service_unavailable_message", in.language)
                                    : "");
  const bool timeout = connected && !in.hevc_timeout_stream.empty() &&
                       in.hevc_timeout_stream == "Display" + std::to_string(in.shown_display + 1);
  const bool wayland_ended = connected && in.wayland_share_ended;
  // The display's problem goes to the banner, which stays visible over a picture already shown; the
  // centred texts only show while no picture is.
  window.set_display_status_text(wayland_ended ? LocalizeText("wayland_share_ended", in.language)
                                 : timeout     ? LocalizeText("remote_hevc_timeout", in.language)
                                               : "");
  window.set_video_error_text(connected ? "" : ConnectionStatusText(in.status, in.language));
  window.set_video_status_text(connected && !timeout && !wayland_ended && !in.frame_presented
                                   ? LocalizeText("receiving_screen", in.language)
                                   : "");
  window.set_remote_control_enabled(in.control_enabled);
  window.set_view_only(in.view_only);
  window.set_stats_visible(in.stats_visible);

  // The pointer drawn over the video while the game mouse holds the real one.
  const CursorStatePayload& c = in.cursor;
  if (window.get_game_mouse_captured() && connected && in.control_enabled && in.cursor_received && c.visible &&
      c.display_id == in.shown_display && c.position_valid && c.render_mode < 2 && c.shape != 1 &&
      in.frame_width > 0 && in.frame_height > 0) {
    const float area_w = window.get_video_area_width(), area_h = window.get_video_area_height();
    const float scale = std::min(area_w / float(in.frame_width), area_h / float(in.frame_height));
    window.set_game_cursor_y(area_h * 0.5f + (c.y + c.visual_offset_y - 0.5f) * float(in.frame_height) * scale);
    window.set_game_cursor_x(area_w * 0.5f + (c.x + c.visual_offset_x - 0.5f) * float(in.frame_width) * scale);
  } else {
    window.set_game_cursor_x(-1);
  }
  SyncStreamWindowMicrophone(window, in);
  SyncStreamWindowVideoSettings(window, in.video_settings, connected, in.language);
  SyncStreamWindowResolutions(window, in.resolutions, connected, in.view_only, in.language);
  SyncStreamWindowPrivacy(window, in.privacy, connected, in.control_enabled, in.view_only, in.language);
  RememberWindowSize(window, state, window.get_window_transitioning());
}

}  // namespace brennvale
