#pragma once

// The per-tick pass that keeps a stream window's frame in step with its
// session: title, first placement, the redraw on restore, the connection
// notices, game-mouse availability and the pointer drawn while the game
// mouse is captured, and the remembered window size. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gui/stream/stream_window_privacy_sync.h"
#include "gui/stream/stream_window_resolution_sync.h"
#include "gui/ui/stream_window.h"
#include "remote_action/remote_action.h"

namespace brennvale {
namespace gui_detail {
struct RemoteSession;
}

// A video settings change unanswered this long is said to be applying.
inline constexpr uint64_t kVideoSettingsSlowMs = 5000;

struct UsableBounds {
  float x = 0, y = 0, width = 0, height = 0;
};

// The usable area of the display that holds the main window; empty when
// it cannot be had.
using UsableBoundsOfMainDisplay = std::function<std::optional<UsableBounds>()>;

struct StreamWindowFrameState {
  int centering_ticks_left = 2;
  bool visible_and_restored = false;
  uint32_t window_size[2] = {1280, 720};
  bool placement_warning_logged = false;
};

// The session's live video settings as the settings menu shows them.
struct StreamVideoSettingsInputs {
  bool host_takes_changes = false;  // the host offered live settings
  bool high_frame_rate = false;     // the host allows more than 60 fps
  // The settings last asked for; a refused change has put back the ones
  // the host applied.
  int32_t quality = 2;
  int32_t frame_rate = 60;
  int32_t preference = 1;
  bool refused = false;  // the host refused the last change
  bool pending = false;
  uint64_t waited_ms = 0;  // since the pending change went out
  // The frame rate the host confirmed: a preview's answer, else the last
  // accepted change; none before either.
  std::optional<int32_t> host_frame_rate;
};

struct StreamWindowFrameInputs {
  std::string device_name;  // alias, host name or known name; may be empty
  std::string target_label;
  uint32_t window_ordinal = 1;
  int32_t status = 0;  // 1 connected
  int32_t platform = 0;
  bool supports_relative_mouse = false;
  bool control_enabled = true;
  bool view_only = false;
  bool stats_visible = false;  // the session's statistics panel is open
  bool service_status_received = false;
  bool service_available = true;
  bool wayland_share_ended = false;
  std::string hevc_timeout_stream;
  int32_t shown_display = 0;
  bool frame_presented = false;
  bool cursor_received = false;
  CursorStatePayload cursor;
  int32_t frame_width = 0;
  int32_t frame_height = 0;
  StreamVideoSettingsInputs video_settings;
  StreamResolutionInputs resolutions;  // of the shown display
  StreamPrivacyInputs privacy;
  int32_t language = 1;
  bool host_supports_microphone = false;
  int32_t microphone_state = 0;  // 0 off .. 6 no answer or send failed
  // The host runs a version older than the latest release, and the user has
  // not closed the notice of it.
  bool remote_update_recommended = false;
};

std::string StreamWindowTitle(const std::string& device_name, const std::string& target_label, uint32_t ordinal);
// The connection status shown while not connected; 6 to 8 are join failures.
std::string ConnectionStatusText(int32_t code, int32_t language);
// Position in 30, 60, 120, 144, 160; 5 when absent.
int32_t FrameRateIndex(std::optional<int32_t> frame_rate);

// One centring attempt; shows the window when the countdown ends.
void PositionWindowAtCenter(ui::StreamWindow& window, StreamWindowFrameState& state,
                            const UsableBoundsOfMainDisplay& bounds);
// The microphone button: whether the host takes a microphone, and the
// session's microphone state with its tooltip.
void SyncStreamWindowMicrophone(ui::StreamWindow& window, const StreamWindowFrameInputs& in);
// Reads the session's video settings under its lock; now in SDL ticks.
StreamVideoSettingsInputs ReadStreamVideoSettings(gui_detail::RemoteSession& session, uint64_t now_ms);
// The settings menu's video rows: enabled while connected to a host that
// takes live changes, the settings asked for, and the last change's status.
void SyncStreamWindowVideoSettings(ui::StreamWindow& window, const StreamVideoSettingsInputs& in, bool connected,
                                   int32_t language);
// Keeps the window's size while it is in a plain state.
void RememberWindowSize(ui::StreamWindow& window, StreamWindowFrameState& state, bool transitioning);

// request_redraw: the session's redraw request; attached: the presenter
// attached in this pass.
void SyncStreamWindowFrame(ui::StreamWindow& window, StreamWindowFrameState& state, const StreamWindowFrameInputs& in,
                           const UsableBoundsOfMainDisplay& bounds, bool attached,
                           const std::function<void()>& request_redraw);

}  // namespace brennvale
