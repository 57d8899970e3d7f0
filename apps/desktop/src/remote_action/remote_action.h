#pragma once

// The control message that a controller and a host exchange on their data
// streams. In memory one record whose `type` selects the members in use; on
// the wire one compact JSON object with sorted keys whose integer "type"
// selects the other keys. SerializeRemoteAction is the only writer and
// ParseRemoteAction the only reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale {

enum class RemoteActionType : int32_t {
  None = -1,
  Mouse = 0,
  Keyboard = 1,
  AudioCapture = 2,
  HostInfo = 3,
  SwitchDisplay = 4,
  ServiceStatus = 5,
  ServiceCommand = 6,
  KeyboardState = 7,
  CursorState = 8,
  PrivacyCommand = 9,
  PrivacyStatus = 10,
  VideoSettingsRequest = 11,
  VideoSettingsResult = 12,
  TextInput = 13,
  VideoCodecStatus = 14,
  DisplayResolutionRequest = 15,
  DisplayResolutionResult = 16,
  Touch = 17,
  MicrophoneRequest = 18,
  MicrophoneStatus = 19,
  CursorImage = 20,
  DisplayWindows = 21,
};

inline constexpr int32_t kMaxRemoteActionType = 21;

enum class MouseFlag : uint32_t {
  Move = 0,
  LeftDown = 1,
  LeftUp = 2,
  RightDown = 3,
  RightUp = 4,
  MiddleDown = 5,
  MiddleUp = 6,
  VerticalWheel = 7,
  HorizontalWheel = 8,
};

enum class PeerPlatform : uint32_t {
  Unknown = 0,
  Windows = 1,
  Macos = 2,
  Linux = 3,
  Ios = 4,
  Android = 5,
  Harmonyos = 6,
};

// The platform this build runs on, as peers and the LAN are told.
inline constexpr PeerPlatform kHostPlatform =
#if defined(__APPLE__)
    PeerPlatform::Macos;
#elif defined(__linux__)
    PeerPlatform::Linux;
#else
    PeerPlatform::Unknown;
#endif

struct MousePayload {
  float x = 0;
  float y = 0;
  int32_t s = 0;  // coarse wheel steps
  uint32_t flag = 0;
  bool relative = false;
  float dx = 0;
  float dy = 0;
  int32_t wheel_delta = 0;  // precise wheel amount
};

struct KeyboardPayload {
  uint64_t key_value = 0;
  uint32_t scan_code = 0;
  bool extended = false;
  uint32_t flag = 0;  // 0 press, anything else release
};

struct AudioCapturePayload {
  bool capture = false;
};

struct PressedKey {
  uint64_t key_value = 0;
  uint32_t scan_code = 0;
  bool extended = false;
};

inline constexpr size_t kMaxPressedKeys = 32;

struct KeyboardStatePayload {
  uint32_t seq = 0;
  uint64_t count = 0;
  PressedKey keys[kMaxPressedKeys] = {};
};

struct ServiceStatusPayload {
  bool available = false;
  std::string interactive_stage;  // at most 31 bytes
};

struct ServiceCommandPayload {
  int32_t flag = 0;
};

struct CursorStatePayload {
  uint32_t seq = 0;
  bool visible = false;
  uint8_t shape = 0;
  bool position_valid = false;
  float x = 0;
  float y = 0;
  float visual_offset_x = 0;
  float visual_offset_y = 0;
  int32_t display_id = 0;
  bool position_update = false;
  uint8_t render_mode = 0;
  uint8_t hidden_reason = 0;
  uint64_t image_id = 0;
};

struct PrivacyCommandPayload {
  int32_t flag = 0;
  bool block_local_input = false;
};

struct PrivacyStatusPayload {
  int32_t state = 0;
  bool supported = false;
  bool input_block_supported = false;
  bool overlay_active = false;
  bool input_blocked = false;
  bool remote_paused = false;
  uint32_t revision = 0;
  std::string reason;  // at most 255 bytes
  uint32_t local_unlock_revision = 0;
};

struct VideoSettingsPayload {
  int32_t quality = 0;
  int32_t frame_rate = 0;
  int32_t preference = 0;
  uint32_t request_id = 0;
  bool accepted = false;
};

struct VideoCodecPayload {
  std::string encoder;              // printable ASCII, at most 127 bytes
  std::string hevc_timeout_stream;  // at most 127 bytes
};

struct MicrophonePayload {
  uint32_t request_id = 0;
  int32_t state = 0;
};

// One display of the host, in the host's desktop coordinates.
struct HostDisplay {
  std::string name;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const HostDisplay&) const = default;
};

inline constexpr size_t kMaxHostNameBytes = 63;
inline constexpr size_t kMaxAppVersionBytes = 63;

struct HostInfoPayload {
  std::string host_name;  // UTF-8, at most 63 bytes, never cut inside a character
  uint64_t host_name_length = 0;
  std::string app_version;  // at most 63 bytes
  uint32_t platform = 0;    // a PeerPlatform
  // The display list owns its entries: copying a record copies it, and
  // ClearHostInfo empties it.
  std::vector<HostDisplay> displays;
  bool supports_privacy_screen = false;
  bool supports_video_settings = false;
  bool supports_microphone = false;
  bool supports_high_frame_rate = false;
  bool supports_video_codec_status = false;
  bool supports_text_input = false;
  bool supports_relative_mouse = false;
  bool supports_precise_wheel = false;
  bool supports_display_windows = false;
  bool supports_display_input = false;
  bool supports_separate_display_cursor = false;
  bool display_windows_announced = false;  // set by the reader only
  bool supports_native_touch = false;
  bool supports_native_pen = false;
  bool uses_wayland_pointer = false;
  bool supports_larvion_preview = false;
  bool supports_larvion_resolution = false;
  bool supports_larvion_fps15 = false;
  bool supports_larvion_bandwidth = false;
  bool supports_file_browser = false;
  bool supports_chunked_clipboard_text = false;
  bool supports_file_clipboard = false;
  int32_t file_clipboard_version = 0;
  bool supports_cursor_image = false;
  bool wayland_share_ended = false;

  uint64_t display_count() const { return displays.size(); }
};

struct DisplaySize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const DisplaySize&) const = default;
};

struct RemoteDisplayResolution {
  std::string display_key;
  int32_t width = 0;
  int32_t height = 0;
  int32_t pixel_width = 0;
  int32_t pixel_height = 0;
  bool has_pixel_size = false;
  bool operator==(const RemoteDisplayResolution&) const = default;
};

struct DisplayResolutionEntry {
  int32_t display_id = 0;
  std::string display_key;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<DisplaySize> modes;
  int32_t pixel_width = 0;
  int32_t pixel_height = 0;
  bool has_pixel_size = false;
  bool operator==(const DisplayResolutionEntry&) const = default;
};

struct DisplayResolutionChange {
  int32_t display_id = 0;
  std::string display_key;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t request_id = 0;
  bool accepted = false;
  bool operator==(const DisplayResolutionChange&) const = default;
};

struct TouchContact {
  int32_t id = 0;
  int32_t phase = 0;
  float x = 0;
  float y = 0;
  float pressure = 0;
  int32_t tilt_x = 0;
  int32_t tilt_y = 0;
  int32_t pen_flags = 0;
  bool has_pen_data = false;
};

struct RemoteAction {
  int32_t type = -1;  // a RemoteActionType

  // Payloads; only the current type's is meaningful.
  MousePayload mouse;
  KeyboardPayload keyboard;
  AudioCapturePayload audio_capture;
  HostInfoPayload host_info;
  int32_t display_id = 0;  // SwitchDisplay
  ServiceStatusPayload service_status;
  ServiceCommandPayload service_command;
  KeyboardStatePayload keyboard_state;
  CursorStatePayload cursor_state;
  PrivacyCommandPayload privacy_command;
  PrivacyStatusPayload privacy_status;
  VideoSettingsPayload video_settings;
  VideoCodecPayload video_codec;
  MicrophonePayload microphone;

  uint64_t seq = 0;      // mouse sequence number, 0 = none
  int32_t display = -1;  // mouse display index, -1 = none
  std::string text;      // TextInput

  // CursorImage
  uint64_t image_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotspot_x = 0;
  int32_t hotspot_y = 0;
  float scale_factor = 1.0f;
  std::string data;  // Base64 of a PNG

  // DisplayWindows
  std::vector<int32_t> displays;
  bool separate_cursor = false;

  // Touch
  std::vector<TouchContact> contacts;
  int32_t touch_display = 0;

  std::vector<DisplayResolutionEntry> display_resolutions;
  DisplayResolutionChange display_resolution;
  std::vector<RemoteDisplayResolution> preferred_display_resolutions;

  RemoteActionType Type() const { return static_cast<RemoteActionType>(type); }
  bool Is(RemoteActionType t) const { return type == static_cast<int32_t>(t); }
  void SetType(RemoteActionType t) { type = static_cast<int32_t>(t); }
};

// The compact JSON text, or empty when the record is refused.
std::string SerializeRemoteAction(const RemoteAction& action);
// Fills `out` only on success. JSON errors write one line to standard error.
bool ParseRemoteAction(RemoteAction& out, std::string_view text);

std::string PlatformName(uint32_t code);
uint32_t ParsePlatformName(std::string_view name);

// A fresh HostInfo record; capability flags other than the privacy screen
// are left false for the caller to set.
RemoteAction MakeHostInfoAction(const std::string& host_name, const std::vector<HostDisplay>& displays,
                                bool supports_privacy_screen, const std::string& app_version,
                                uint32_t platform);
// A key going down or up (virtual key code).
RemoteAction MakeKeyAction(int32_t key, bool pressed);
// A pointer event: `flag` 0 move, 1/2 left down/up, 3/4 right, 5/6 middle,
// 7/8 vertical/horizontal wheel; x and y normalised to the display, 0 when
// `relative`.
RemoteAction MakeMouseAction(uint32_t flag, bool relative, float x, float y, int32_t display);
// The flag of button 1-3 (left, right, middle) going down or up; 0 for any
// other button.
uint32_t PointerButtonFlag(int32_t button, bool down);
// Resets the host-information payload of a HostInfo record (other types are
// left alone).
void ClearHostInfo(RemoteAction& action);
bool IsRelativeMouseSupported();

// The host-name cut: at most 63 bytes, never inside a UTF-8 character.
std::string CutHostName(std::string_view name);

}  // namespace brennvale
