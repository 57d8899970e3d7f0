#pragma once

// The controller-side record of one remote desktop, owned by shared_ptr and
// filed in the runtime's sessions map under its remote ID. Members shared
// with library threads are atomic or sit behind the lock named beside them;
// no two of the session's locks are held at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/microphone_runtime_services.h"
#include "remote_action/remote_action.h"
#include "rtc/sorvane.h"
#include "runtime/cursor_images.h"
#include "runtime/display_switch_sequencer.h"
#include "runtime/display_window_frames.h"
#include "runtime/runtime_services.h"
#include "runtime/traffic_stats_record.h"
#include "thread_annotations/thread_annotations.h"
#include "video_frames/video_latency.h"

namespace brennvale::lan {
struct Session;
}  // namespace brennvale::lan

namespace brennvale {

class PeerEventHandler;
class VideoRenderer;
namespace runtime {
class Thumbnail;
class RemoteDisplaySizeStore;
}  // namespace runtime
using runtime::RemoteDisplaySizeStore;

namespace gui_detail {

using SteadyClock = std::chrono::steady_clock;

struct VideoSettingsValue {
  int32_t quality = 2;
  int32_t frame_rate = 60;
  int32_t preference = 1;
  uint32_t request_id = 0;
  bool accepted = false;
};

struct PendingPreview {
  uint32_t request_id = 0;
  int32_t fps = 0;
  int32_t frame_rate = 0;
};

struct RemoteDisplay {
  int32_t index = 0;
  std::string name;
  int32_t flags = 0;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct CursorPresentation {
  bool remote_drawn = false;
  uint8_t hidden_reason = 0;
  bool use_shape = true;
  bool expired = false;
  uint64_t deadline_ms = 0;
  bool deadline_set = false;
  uint8_t shape = 0;
  uint8_t last_custom_shape = 0;

  void Update(const CursorStatePayload& state, uint64_t now_ms);
};

struct WheelAxisState {
  double remainder = 0;
  int64_t last_time = 0;
  bool started = false;
  bool fast = false;
  bool precise = false;
};

struct WheelScaleState {
  int32_t sensitivity = 0;
  WheelAxisState horizontal;
  WheelAxisState vertical;
};

struct KeySwapState {
  int32_t held = 0;
  bool enabled = false;
};

// The last network report of a session.
class SessionNetworkStats {
 public:
  void Update(const SorvaneNetTrafficStats& report);
  void Reset();
  void RestartRtt();
  void SetCodecStatus(const std::string& encoder, const std::string& hevc_timeout_stream);

  struct Snapshot {
    double rtt_ms = -1.0;
    double rtt_smoothed = 0;
    bool rtt_valid = false;
    int64_t report_time_ms = 0;
    SteadyClock::time_point rtt_time{};
    std::string encoder_names;
    std::string decoder_names;
    std::string encoder;
    std::string hevc_timeout_stream;
  };
  Snapshot Read() const;

 private:
  mutable std::mutex rtt_lock_;
  double rtt_smoothed_ GUARDED_BY(rtt_lock_) = 0;
  bool rtt_valid_ GUARDED_BY(rtt_lock_) = false;
  SteadyClock::time_point rtt_time_ GUARDED_BY(rtt_lock_){};
  double rtt_ms_ GUARDED_BY(rtt_lock_) = -1.0;
  int64_t report_time_ms_ GUARDED_BY(rtt_lock_) = 0;

  mutable std::mutex text_lock_;
  std::string encoder_names_ GUARDED_BY(text_lock_);
  std::string decoder_names_ GUARDED_BY(text_lock_);
  std::string local_endpoint_ GUARDED_BY(text_lock_);
  std::string remote_endpoint_ GUARDED_BY(text_lock_);
  std::string encoder_ GUARDED_BY(text_lock_);
  std::string hevc_timeout_stream_ GUARDED_BY(text_lock_);
};

class ReceivedVideoStats {
 public:
  void OnFrame(int64_t width, int64_t height, SteadyClock::time_point now);
  void Reset();
  struct Snapshot {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    bool fps_valid = false;
    SteadyClock::time_point last_frame{};
  };
  Snapshot Read() const;

 private:
  mutable std::mutex lock_;
  uint32_t width_ GUARDED_BY(lock_) = 0;
  uint32_t height_ GUARDED_BY(lock_) = 0;
  uint32_t fps_ GUARDED_BY(lock_) = 0;
  bool fps_valid_ GUARDED_BY(lock_) = false;
  uint32_t window_count_ GUARDED_BY(lock_) = 0;
  SteadyClock::time_point window_start_ GUARDED_BY(lock_){};
  SteadyClock::time_point last_frame_ GUARDED_BY(lock_){};
};

using FrameBuffer = std::shared_ptr<std::vector<uint8_t>>;

struct RemoteSession {
  RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // Host updates (called by the data dispatch with the sender's handler).
  void ApplyHostInfo(RemoteAction& action, const std::string& label, PeerEventHandler* handler);
  void ApplyVideoSettingsResult(const RemoteAction& action);
  void ApplyPreviewAck(uint32_t request_id, bool accepted);
  void ApplyPrivacyStatus(const RemoteAction& action);
  void ApplyMicrophoneStatus(const RemoteAction& action);
  void ApplyCursorState(const RemoteAction& action);
  void ApplyServiceStatus(const ServiceStatusPayload& status);
  void ResetRemoteServiceStatus();
  void ResetCursor();
  // A cursor image message of the host; decoded once per image ID.
  void AddCursorImage(const RemoteAction& action);
  // The decoded image of that ID, null when none (or it failed to decode).
  std::shared_ptr<const CapturedCursorImage> FindCursorImage(uint64_t image_id);

  std::shared_ptr<runtime::Thumbnail> recent_store;
  // Set for a LAN session before it is shared, then only read.
  std::optional<runtime::RecentLanEndpoint> lan_endpoint;
  // Writes this session's record (with a preview when given) into `store`,
  // under its history key or else its remote ID, with the password only when
  // the user asked to keep it. 0 on success.
  int SaveRecentRecord(runtime::Thumbnail& store, const std::vector<uint8_t>* image, int32_t width, int32_t height,
                       const std::string& host_name, int32_t platform) const;
  int64_t history_generation = 0;
  int64_t second_history_generation = 0;
  std::atomic<bool> larvion_mode{false};
  std::atomic<bool> supports_larvion_preview{false};
  // The fps of the last preview request sent to the host; 0 (paused) before the first.
  std::atomic<int32_t> last_preview_fps{0};
  // Muting or unmuting: the next preview request goes out at once, its
  // size unsettled, even when nothing in the message changed.
  std::atomic<bool> preview_request_dirty{false};
  std::atomic<bool> supports_larvion_resolution{false};
  std::atomic<bool> supports_high_frame_rate{false};
  std::atomic<bool> supports_larvion_fps15{false};
  std::atomic<bool> supports_larvion_bandwidth{false};
  std::atomic<bool> audio_ui_dirty{true};
  std::atomic<bool> view_only{false};
  // The statistics panel is open; kept by the session so a window opened again shows it as it was left.
  std::atomic<bool> stats_visible{false};
  // The gallery's focused tile holds the local input for it.
  std::atomic<bool> hub_controlled{false};
  std::atomic<bool> clipboard_allowed{true};
  std::atomic<bool> audio_playing{false};

  SorvaneParams params{};
  // Set when created; taken and cleared under the runtime's sessions_mutex_
  // held exclusively. Callbacks read it inside the handler's gate, which the
  // close drains before the peer is destroyed.
  std::atomic<SorvanePeer*> peer{nullptr};
  std::shared_ptr<PeerEventHandler> handler;
  // The LAN session of a LAN connection, whose manager owns the peer.
  std::shared_ptr<lan::Session> lan_session;
  std::atomic<bool> closing{false};
  std::atomic<bool> peer_closed{false};

  const std::string audio_label = "control_audio";
  const std::string data_label = "data";
  const std::string mouse_label = "mouse";
  const std::string keyboard_label = "keyboard";
  const std::string file_label = "file";
  const std::string control_label = "control_data";
  const std::string file_feedback_label = "file_feedback";
  const std::string clipboard_label = "clipboard";

  std::string user_id;
  std::string remote_id;
  std::string history_key;
  std::string device_key;
  // What the gallery's wall and the workspace know the device by: a LAN
  // session's ID is made per connection, its endpoint's key stays.
  const std::string& WallKey() const {
    return lan_session && history_key.rfind("lan-", 0) == 0 ? history_key : remote_id;
  }

  std::atomic<bool> connected{false};
  std::atomic<bool> ever_connected{false};
  // Set together when the host refused this device as untrusted: the window
  // side closes the session's views and names the host in its notice.
  std::atomic<bool> close_windows{false};
  std::atomic<bool> rejected_as_untrusted{false};
  std::atomic<bool> recent_save_pending{false};
  bool join_retry = false;  // main thread
  std::atomic<bool> video_wanted{true};
  std::atomic<bool> audio_wanted{true};
  std::atomic<bool> window_shown{true};
  std::atomic<bool> keep_password{false};
  std::string password;  // main thread; at most six characters

  struct Credential {
    std::mutex lock;
    bool password_required GUARDED_BY(lock) = false;
    bool password_present GUARDED_BY(lock) = false;
    bool join_undelivered GUARDED_BY(lock) = false;
    bool join_delivered GUARDED_BY(lock) = false;
    bool remote_unresponsive GUARDED_BY(lock) = false;
    bool password_rejected GUARDED_BY(lock) = false;
    uint8_t failure_kind GUARDED_BY(lock) = 7;
    uint32_t failure_value GUARDED_BY(lock) = 0;
    uint32_t failure_count GUARDED_BY(lock) = 0;
    // The end of the service's throttle after a join it refused; zero when none.
    SteadyClock::time_point cooldown_until GUARDED_BY(lock){};
  } credential;

  // Received video, CPU copies for the window's fallback presentation.
  std::mutex video_mutex;
  FrameBuffer cpu_frame GUARDED_BY(video_mutex);
  FrameBuffer spare_frame GUARDED_BY(video_mutex);
  FrameBuffer latest_frame GUARDED_BY(video_mutex);
  uint32_t latest_frame_size[2] GUARDED_BY(video_mutex) = {0, 0};
  // When the decode thread handed over the latest frame.
  SteadyClock::time_point latest_frame_arrival GUARDED_BY(video_mutex){};
  // The latest frame's token in video_latency.
  VideoFrameTiming latest_frame_timing GUARDED_BY(video_mutex);
  SteadyClock::time_point last_background_copy GUARDED_BY(video_mutex){};
  uint32_t frame_width GUARDED_BY(video_mutex) = 0;
  uint32_t frame_height GUARDED_BY(video_mutex) = 0;
  uint64_t frame_bytes GUARDED_BY(video_mutex) = 0;
  uint64_t frames_received GUARDED_BY(video_mutex) = 0;
  // Whether the renderer took the latest frame on the decode thread.
  bool latest_frame_in_renderer GUARDED_BY(video_mutex) = false;
  // The stream window's renderer: the decode thread hands it frames directly,
  // keyed by the shown display's stream label.
  std::mutex renderer_mutex;
  std::shared_ptr<VideoRenderer> renderer GUARDED_BY(renderer_mutex);
  std::shared_ptr<VideoRenderer> CurrentRenderer() {
    std::lock_guard lock(renderer_mutex);
    return renderer;
  }
  // The label of the stream the stream window shows: "Display" + its number.
  std::string ShownStreamLabel() const { return DisplayWindowFrameSet::Label(selected_display.load()); }
  // A copy of the shown stream's last frame in the renderer, null without
  // one: frames the renderer took were never copied.
  FrameBuffer CopyRendererFrame(uint32_t* width, uint32_t* height);
  const std::shared_ptr<VideoLatencyStats> video_latency = std::make_shared<VideoLatencyStats>();
  // The gallery's tile of a session without a stream window: the longer side
  // of the picture it shows, 0 while no tile wants its pictures (then they
  // are not kept). Its frames carry tokens of preview_latency.
  std::atomic<int32_t> preview_size{0};
  const std::shared_ptr<VideoLatencyStats> preview_latency = std::make_shared<VideoLatencyStats>();
  // The tile's picture, made on the decode thread from every frame while a
  // preview size is asked for: the frame scaled to fit that size, as RGBA,
  // so the UI thread never touches a full frame for it.
  struct PreviewScratch {
    std::vector<uint8_t> copy;    // a native frame's NV12, when its planes cannot be read
    std::vector<uint8_t> scaled;  // the scaled NV12
    std::vector<uint8_t> planes;  // the scaler's own
    // The RGBA buffer the next preview is written into: the one it replaced
    // once nobody else holds it, so a preview costs no allocation.
    std::shared_ptr<std::vector<uint8_t>> image;
  };
  std::mutex preview_build_mutex;
  PreviewScratch preview_scratch GUARDED_BY(preview_build_mutex);
  std::mutex preview_mutex;
  std::shared_ptr<const std::vector<uint8_t>> preview_image GUARDED_BY(preview_mutex);  // R, G, B, A
  uint32_t preview_width GUARDED_BY(preview_mutex) = 0;
  uint32_t preview_height GUARDED_BY(preview_mutex) = 0;
  uint64_t preview_count GUARDED_BY(preview_mutex) = 0;
  SteadyClock::time_point preview_time GUARDED_BY(preview_mutex){};
  VideoFrameTiming preview_timing GUARDED_BY(preview_mutex);  // in preview_latency
  // Decode thread: the preview of one frame (native: its usable descriptor,
  // else null; width and height: the frame's), at most `longest` pixels on
  // its larger side. A frame that cannot be read gives none.
  void BuildPreview(const SorvaneVideoFrame& frame, const SorvaneNativeVideoFrame* native, uint32_t width,
                    uint32_t height, FrameColour colour, int32_t longest, SteadyClock::time_point now,
                    int64_t capture_ns);
  std::atomic<int32_t> selected_display{0};
  std::atomic<bool> supports_display_windows{false};
  std::atomic<bool> supports_display_input{false};
  std::atomic<bool> supports_separate_display_cursor{false};
  std::atomic<bool> display_windows_reset{false};
  DisplayWindowFrameSet display_frames;
  DisplaySwitchSequencer sequencer;  // main thread, but Acknowledge
  std::atomic<bool> view_refresh{true};
  std::atomic<bool> window_wanted{true};

  std::mutex host_info_lock;
  std::string host_name GUARDED_BY(host_info_lock);
  bool host_info_received GUARDED_BY(host_info_lock) = false;
  bool wayland_share_ended GUARDED_BY(host_info_lock) = false;
  bool display_windows_announced GUARDED_BY(host_info_lock) = false;
  int32_t platform GUARDED_BY(host_info_lock) = 0;
  int32_t reported_platform GUARDED_BY(host_info_lock) = 0;
  std::string app_version GUARDED_BY(host_info_lock);
  // The user closed the notice that a newer release than the host's exists.
  bool remote_update_dismissed GUARDED_BY(host_info_lock) = false;
  std::vector<RemoteDisplay> remote_displays GUARDED_BY(host_info_lock);
  KeySwapState key_swap GUARDED_BY(host_info_lock);
  std::atomic<bool> supports_relative_mouse{false};
  std::atomic<bool> supports_precise_wheel{false};
  std::atomic<bool> host_supports_microphone{false};
  std::atomic<bool> text_input_enabled{false};

  std::mutex video_settings_lock;
  bool supports_video_settings GUARDED_BY(video_settings_lock) = false;
  VideoSettingsValue requested_video_settings GUARDED_BY(video_settings_lock);
  VideoSettingsValue applied_video_settings GUARDED_BY(video_settings_lock);
  bool video_settings_pending GUARDED_BY(video_settings_lock) = false;
  bool video_settings_rejected GUARDED_BY(video_settings_lock) = false;
  uint64_t video_settings_sent_at GUARDED_BY(video_settings_lock) = 0;
  int32_t current_frame_rate GUARDED_BY(video_settings_lock) = 0;
  bool current_frame_rate_known GUARDED_BY(video_settings_lock) = false;
  std::deque<PendingPreview> pending_previews GUARDED_BY(video_settings_lock);
  uint32_t acked_preview_id GUARDED_BY(video_settings_lock) = 0;
  bool acked_preview_accepted GUARDED_BY(video_settings_lock) = false;
  int32_t confirmed_frame_rate GUARDED_BY(video_settings_lock) = 0;
  bool confirmed_frame_rate_known GUARDED_BY(video_settings_lock) = false;
  int32_t confirmed_preview_fps GUARDED_BY(video_settings_lock) = 0;
  bool confirmed_preview_fps_known GUARDED_BY(video_settings_lock) = false;

  std::mutex privacy_lock;
  PrivacyStatusPayload privacy_status GUARDED_BY(privacy_lock);
  bool privacy_status_valid GUARDED_BY(privacy_lock) = false;
  uint64_t privacy_status_time GUARDED_BY(privacy_lock) = 0;
  bool host_supports_privacy GUARDED_BY(privacy_lock) = false;
  bool privacy_command_pending GUARDED_BY(privacy_lock) = false;
  uint64_t privacy_command_sent_at GUARDED_BY(privacy_lock) = 0;
  uint32_t privacy_command_revision GUARDED_BY(privacy_lock) = 0;
  uint32_t local_unlock_seen_revision GUARDED_BY(privacy_lock) = 0;
  bool local_unlock_notice GUARDED_BY(privacy_lock) = false;
  bool ordinary_desktop GUARDED_BY(privacy_lock) = true;
  bool service_status_received GUARDED_BY(privacy_lock) = false;
  bool service_available GUARDED_BY(privacy_lock) = false;
  std::string interactive_stage GUARDED_BY(privacy_lock);

  std::mutex display_lock;
  std::vector<DisplayResolutionEntry> display_resolutions GUARDED_BY(display_lock);
  DisplayResolutionChange pending_resolution_change GUARDED_BY(display_lock);
  bool resolution_pending GUARDED_BY(display_lock) = false;
  bool resolution_failed GUARDED_BY(display_lock) = false;
  uint64_t resolution_sent_at GUARDED_BY(display_lock) = 0;
  uint32_t last_resolution_request_id GUARDED_BY(display_lock) = 0;

  std::mutex cursor_lock;
  CursorStatePayload cursor_state GUARDED_BY(cursor_lock);
  bool cursor_state_valid GUARDED_BY(cursor_lock) = false;
  CursorPresentation cursor_presentation GUARDED_BY(cursor_lock);
  uint64_t last_local_mouse_time GUARDED_BY(cursor_lock) = 0;
  bool local_mouse_seen GUARDED_BY(cursor_lock) = false;
  static constexpr size_t kMaxCursorImages = 64;
  struct CursorImageEntry {
    uint64_t image_id = 0;
    std::shared_ptr<const CapturedCursorImage> image;  // null: failed to decode
  };
  std::deque<CursorImageEntry> cursor_images GUARDED_BY(cursor_lock);  // most recent first
  // Called, outside cursor_lock, when the image of the current cursor arrives.
  std::function<void()> on_cursor_image GUARDED_BY(cursor_lock);

  // The microphone this controller lends the host: its state (main thread)
  // and the pending request with the host's answer (under its lock).
  SessionMicrophone microphone;

  WheelScaleState wheel_state;  // main thread
  std::atomic<int32_t> status{5};
  std::atomic<int32_t> traversal_mode{2};
  SessionNetworkStats net_stats;
  TrafficStatsRecord traffic_record;  // what the statistics panel shows
  ReceivedVideoStats video_stats;
};

// Milliseconds of the steady clock, where the runtime keeps SDL tick counts.
uint64_t TickMilliseconds();

// What decides whether a session's remote sound plays.
struct SessionAudioFacts {
  bool closing = false;
  bool connected = false;  // status 1 and joined
  bool unmuted = false;    // audio_wanted
  bool window_wanted = false;
  bool hub_session = false;  // larvion_mode
  bool gallery_visible = false;
};
// Only a live, unmuted session plays: with the gallery hidden exactly when
// its stream window is wanted, with the gallery shown also as a hub session.
bool SessionPlaysAudio(const SessionAudioFacts& facts);

}  // namespace gui_detail
}  // namespace brennvale
