#include "remote_action/remote_action.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <iterator>
#include <set>
#include <stdexcept>

namespace brennvale {
namespace {

using json = nlohmann::json;

// A silent refusal: range or consistency violations give no error line.
struct Refused {};

// A value of the wrong JSON kind: reported like the JSON library's errors.
struct KindError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void RefuseUnless(bool ok) {
  if (!ok) throw Refused{};
}

const json& Required(const json& object, const char* key) {
  if (!object.is_object()) throw KindError(std::string("type must be object, but is ") + object.type_name());
  return object.at(key);  // throws out_of_range for a missing key
}

const json* Optional(const json& object, const char* key) {
  if (!object.is_object()) throw KindError(std::string("type must be object, but is ") + object.type_name());
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void RequireNumber(const json& value) {
  if (!value.is_number()) throw KindError(std::string("type must be number, but is ") + value.type_name());
}

bool ReadBool(const json& value) {
  if (!value.is_boolean()) throw KindError(std::string("type must be boolean, but is ") + value.type_name());
  return value.get<bool>();
}

bool OptionalBool(const json& object, const char* key, bool fallback) {
  const json* value = Optional(object, key);
  return value ? ReadBool(*value) : fallback;
}

const std::string& ReadString(const json& value) {
  if (!value.is_string()) throw KindError(std::string("type must be string, but is ") + value.type_name());
  return value.get_ref<const std::string&>();
}

// Any JSON number, fractions dropped; out-of-range values saturate.
int64_t NumberAsInt64(const json& value) {
  RequireNumber(value);
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  const double d = value.get<double>();
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint64_t NumberAsUint64(const json& value) {
  RequireNumber(value);
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  const double d = value.get<double>();
  if (!std::isfinite(d) || d <= -1.0) return static_cast<uint64_t>(NumberAsInt64(value));
  if (d >= 1.8e19) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

int32_t NumberAsInt32(const json& value) { return static_cast<int32_t>(NumberAsInt64(value)); }
uint32_t NumberAsUint32(const json& value) { return static_cast<uint32_t>(NumberAsUint64(value)); }

// Past a float's range the number would turn infinite (and write back as
// null), so it is refused like any other value that cannot be kept.
float DoubleAsFloat(double d) {
  RefuseUnless(std::isfinite(d) && std::fabs(d) <= std::numeric_limits<float>::max());
  return static_cast<float>(d);
}

float NumberAsFloat(const json& value) {
  RequireNumber(value);
  return DoubleAsFloat(value.get<double>());
}

// A JSON integer (signed or unsigned) within [lo, hi]; a float is refused.
int64_t ReadIntInRange(const json& value, int64_t lo, int64_t hi) {
  RequireNumber(value);
  RefuseUnless(!value.is_number_float());
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    RefuseUnless(hi >= 0 && v <= static_cast<uint64_t>(hi) && static_cast<int64_t>(v) >= lo);
    return static_cast<int64_t>(v);
  }
  const int64_t v = value.get<int64_t>();
  RefuseUnless(v >= lo && v <= hi);
  return v;
}

// An optional number key, absent = 0, refused when present but not finite.
float ReadOptionalFiniteFloat(const json& object, const char* key) {
  const json* value = Optional(object, key);
  if (!value) return 0.0f;
  RefuseUnless(value->is_number());
  return DoubleAsFloat(value->get<double>());
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// An identifier from a JSON unsigned integer or a string of decimal digits.
bool ParseDecimalU64(const json& value, uint64_t* out) {
  if (value.is_number_unsigned()) {
    *out = value.get<uint64_t>();
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) return false;
    *out = static_cast<uint64_t>(v);
    return true;
  }
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *out = result;
  return true;
}

// ---------------------------------------------------------------- display resolution lists

json RemoteDisplayResolutionToJson(const std::string& key, int32_t width, int32_t height, bool has_pixel,
                                   int32_t pixel_width, int32_t pixel_height) {
  json object = {{"display_key", key}, {"width", width}, {"height", height}};
  if (has_pixel) object["pixel_size"] = {{"width", pixel_width}, {"height", pixel_height}};
  return object;
}

json RemoteDisplayResolutionsToJson(const std::vector<RemoteDisplayResolution>& list) {
  json array = json::array();
  for (const RemoteDisplayResolution& r : list) {
    array.push_back(
        RemoteDisplayResolutionToJson(r.display_key, r.width, r.height, r.has_pixel_size, r.pixel_width, r.pixel_height));
  }
  return array;
}

json DisplayResolutionEntriesToJson(const std::vector<DisplayResolutionEntry>& list) {
  json array = json::array();
  for (const DisplayResolutionEntry& e : list) {
    json object =
        RemoteDisplayResolutionToJson(e.display_key, e.width, e.height, e.has_pixel_size, e.pixel_width, e.pixel_height);
    object["display_id"] = e.display_id;
    json modes = json::array();
    for (const DisplaySize& m : e.modes) modes.push_back({{"width", m.width}, {"height", m.height}});
    object["modes"] = std::move(modes);
    array.push_back(std::move(object));
  }
  return array;
}

// Returns false instead of refusing so callers choose what a bad list means;
// JSON-kind errors are raised.
bool IntInRange(const json& value, int64_t lo, int64_t hi, int64_t* out) {
  try {
    *out = ReadIntInRange(value, lo, hi);
    return true;
  } catch (const Refused&) {
    return false;
  }
}

bool ReadDisplaySize(const json& object, DisplaySize* out) {
  int64_t w = 0;
  int64_t h = 0;
  if (!IntInRange(Required(object, "width"), 1, 32768, &w)) return false;
  if (!IntInRange(Required(object, "height"), 1, 32768, &h)) return false;
  out->width = static_cast<int32_t>(w);
  out->height = static_cast<int32_t>(h);
  return true;
}

bool ReadOptionalPixelSize(const json& object, bool* has, DisplaySize* out) {
  const json* pixel = Optional(object, "pixel_size");
  if (!pixel) {
    *has = false;
    return true;
  }
  if (!ReadDisplaySize(*pixel, out)) return false;
  *has = true;
  return true;
}

bool ValidDisplayKey(const std::string& key) { return !key.empty() && key.size() <= 1024 && !HasNul(key); }

bool ReadDisplayRef(const json& object, int32_t* display_id, std::string* key) {
  int64_t id = 0;
  if (!IntInRange(Required(object, "display_id"), 0, 31, &id)) return false;
  const std::string& text = ReadString(Required(object, "display_key"));
  if (!ValidDisplayKey(text)) return false;
  *display_id = static_cast<int32_t>(id);
  *key = text;
  return true;
}

bool ReadDisplayResolutionEntries(const json& value, std::vector<DisplayResolutionEntry>* out) {
  out->clear();
  if (!value.is_array() || value.size() > 32) return false;
  std::set<int32_t> ids;
  for (const json& element : value) {
    DisplayResolutionEntry entry;
    if (!ReadDisplayRef(element, &entry.display_id, &entry.display_key)) return false;
    DisplaySize current;
    if (!ReadDisplaySize(element, &current)) return false;
    entry.width = current.width;
    entry.height = current.height;
    DisplaySize pixel;
    if (!ReadOptionalPixelSize(element, &entry.has_pixel_size, &pixel)) return false;
    entry.pixel_width = entry.has_pixel_size ? pixel.width : 0;
    entry.pixel_height = entry.has_pixel_size ? pixel.height : 0;
    if (!ids.insert(entry.display_id).second) return false;
    const json& modes = Required(element, "modes");
    if (!modes.is_array() || modes.size() > 256) return false;
    for (const json& mode_value : modes) {
      DisplaySize mode;
      if (!ReadDisplaySize(mode_value, &mode)) return false;
      if (std::find(entry.modes.begin(), entry.modes.end(), mode) == entry.modes.end()) entry.modes.push_back(mode);
    }
    out->push_back(std::move(entry));
  }
  return true;
}

bool ReadRemoteDisplayResolutions(const json& value, std::vector<RemoteDisplayResolution>* out) {
  if (!value.is_array() || value.size() > 32) return false;
  std::vector<RemoteDisplayResolution> list;
  std::set<std::string> keys;
  for (const json& element : value) {
    RemoteDisplayResolution r;
    r.display_key = ReadString(Required(element, "display_key"));
    if (!ValidDisplayKey(r.display_key)) return false;
    DisplaySize size;
    if (!ReadDisplaySize(element, &size)) return false;
    r.width = size.width;
    r.height = size.height;
    DisplaySize pixel;
    if (!ReadOptionalPixelSize(element, &r.has_pixel_size, &pixel)) return false;
    if (r.has_pixel_size) {
      r.pixel_width = pixel.width;
      r.pixel_height = pixel.height;
    }
    if (!keys.insert(r.display_key).second) return false;
    list.push_back(std::move(r));
  }
  *out = std::move(list);
  return true;
}

// ---------------------------------------------------------------- writers

bool WriteMouse(const RemoteAction& a, json& out) {
  const MousePayload& m = a.mouse;
  json mouse = {{"x", static_cast<double>(m.x)}, {"y", static_cast<double>(m.y)}, {"s", m.s}, {"flag", m.flag}};
  if ((m.flag == 7 || m.flag == 8) && m.wheel_delta != 0) mouse["wheel_delta"] = m.wheel_delta;
  if (m.relative) {
    mouse["relative"] = true;
    if (m.flag == 0) {
      mouse["dx"] = static_cast<double>(m.dx);
      mouse["dy"] = static_cast<double>(m.dy);
    }
  }
  if (a.display != -1) {
    if (static_cast<uint32_t>(a.display) > 31 || m.relative) return false;
    mouse["display"] = a.display;
  }
  if (a.seq != 0) mouse["seq"] = a.seq;
  out["mouse"] = std::move(mouse);
  return true;
}

bool ValidText(const std::string& text) { return !text.empty() && text.size() <= 16384 && !HasNul(text); }

bool FiniteIn(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool WriteTouch(const RemoteAction& a, json& out) {
  if (a.touch_display < 0 || a.contacts.size() > 10) return false;
  std::set<int32_t> ids;
  json contacts = json::array();
  for (const TouchContact& c : a.contacts) {
    if (static_cast<uint32_t>(c.id) > 31 || !ids.insert(c.id).second) return false;
    if (static_cast<uint32_t>(c.phase) > 3) return false;
    if (!FiniteIn(c.x, 0, 1) || !FiniteIn(c.y, 0, 1)) return false;
    json contact = {c.id, c.phase, static_cast<double>(c.x), static_cast<double>(c.y)};
    if (c.has_pen_data) {
      if (a.contacts.size() != 1 || !FiniteIn(c.pressure, 0, 1) || c.tilt_x < -90 || c.tilt_x > 90 ||
          c.tilt_y < -90 || c.tilt_y > 90 || c.pen_flags < 0 || c.pen_flags > 3) {
        return false;
      }
      contact.push_back(static_cast<double>(c.pressure));
      contact.push_back(c.tilt_x);
      contact.push_back(c.tilt_y);
      contact.push_back(c.pen_flags);
    }
    contacts.push_back(std::move(contact));
  }
  out["contacts"] = std::move(contacts);
  out["display"] = a.touch_display;
  return true;
}

void WriteHostInfo(const RemoteAction& a, json& out) {
  const HostInfoPayload& h = a.host_info;
  json info = {
      {"host_name", h.host_name},
      {"app_version", h.app_version},
      {"platform", PlatformName(h.platform)},
      {"display_num", static_cast<uint64_t>(h.displays.size())},
      {"supports_privacy_screen", h.supports_privacy_screen},
      {"supports_video_settings", h.supports_video_settings},
      {"supports_microphone", h.supports_microphone},
      {"supports_high_frame_rate", h.supports_high_frame_rate},
      {"supports_video_codec_status", h.supports_video_codec_status},
      {"supports_text_input", h.supports_text_input},
      {"supports_native_touch", h.supports_native_touch},
      {"supports_native_pen", h.supports_native_pen},
      {"supports_display_windows", h.supports_display_windows},
      {"supports_display_input", h.supports_display_input},
      {"supports_separate_display_cursor", h.supports_separate_display_cursor},
      {"supports_relative_mouse", h.supports_relative_mouse},
      {"supports_precise_wheel", h.supports_precise_wheel},
      {"supports_larvion_preview", h.supports_larvion_preview},
      {"supports_larvion_resolution", h.supports_larvion_resolution},
      {"supports_larvion_fps15", h.supports_larvion_fps15},
      {"supports_larvion_bandwidth", h.supports_larvion_bandwidth},
      {"supports_file_browser", h.supports_file_browser},
      {"supports_chunked_clipboard_text", h.supports_chunked_clipboard_text},
      {"supports_file_clipboard", h.supports_file_clipboard},
      {"file_clipboard_version", h.file_clipboard_version},
      {"supports_cursor_image", h.supports_cursor_image},
  };
  json displays = json::array();
  for (const HostDisplay& d : h.displays) {
    displays.push_back({{"name", d.name}, {"left", d.left}, {"top", d.top}, {"right", d.right}, {"bottom", d.bottom}});
  }
  info["displays"] = std::move(displays);
  if (h.uses_wayland_pointer) info["uses_wayland_pointer"] = true;
  if (h.wayland_share_ended) info["wayland_share_ended"] = true;
  if (!a.display_resolutions.empty()) info["display_resolutions"] = DisplayResolutionEntriesToJson(a.display_resolutions);
  if (!a.preferred_display_resolutions.empty()) {
    info["preferred_display_resolutions"] = RemoteDisplayResolutionsToJson(a.preferred_display_resolutions);
  }
  out["host_info"] = std::move(info);
}

bool WriteDisplayResolution(const RemoteAction& a, json& out, bool result) {
  const DisplayResolutionChange& c = a.display_resolution;
  if (c.width < 1 || c.width > 32768 || c.height < 1 || c.height > 32768 || c.request_id == 0 ||
      static_cast<uint32_t>(c.display_id) > 31 || !ValidDisplayKey(c.display_key)) {
    return false;
  }
  out["display_resolution"] = {{"display_id", c.display_id}, {"display_key", c.display_key}, {"width", c.width},
                               {"height", c.height},         {"request_id", c.request_id},   {"accepted", c.accepted}};
  if (result) out["display_resolutions"] = DisplayResolutionEntriesToJson(a.display_resolutions);
  return true;
}

bool ValidVideoSettings(const VideoSettingsPayload& v) {
  const int32_t r = v.frame_rate;
  return static_cast<uint32_t>(v.quality) <= 2 && static_cast<uint32_t>(v.preference) <= 2 &&
         (r == 30 || r == 60 || r == 120 || r == 144 || r == 160);
}

bool IsValidCursorImage(const RemoteAction& a) {
  return a.image_id != 0 && a.width >= 1 && a.width <= 256 && a.height >= 1 && a.height <= 256 &&
         std::isfinite(a.scale_factor) && a.scale_factor > 0 && !a.data.empty() && a.data.size() <= 65536;
}

bool WriteBody(const RemoteAction& a, json& out) {
  switch (a.Type()) {
    case RemoteActionType::Mouse:
      return WriteMouse(a, out);
    case RemoteActionType::Keyboard:
      out["keyboard"] = {{"key_value", a.keyboard.key_value},
                         {"scan_code", a.keyboard.scan_code},
                         {"extended", a.keyboard.extended},
                         {"flag", a.keyboard.flag}};
      return true;
    case RemoteActionType::AudioCapture:
      out["audio_capture"] = a.audio_capture.capture;
      return true;
    case RemoteActionType::HostInfo:
      WriteHostInfo(a, out);
      return true;
    case RemoteActionType::SwitchDisplay:
      out["display_id"] = a.display_id;
      return true;
    case RemoteActionType::ServiceStatus:
      out["service_status"] = {{"available", a.service_status.available},
                               {"interactive_stage", a.service_status.interactive_stage}};
      return true;
    case RemoteActionType::ServiceCommand:
      out["service_command"] = {{"flag", a.service_command.flag}};
      return true;
    case RemoteActionType::KeyboardState: {
      json keys = json::array();
      const uint64_t count = std::min<uint64_t>(a.keyboard_state.count, kMaxPressedKeys);
      for (uint64_t i = 0; i < count; ++i) {
        const PressedKey& k = a.keyboard_state.keys[i];
        keys.push_back({{"key_value", k.key_value}, {"scan_code", k.scan_code}, {"extended", k.extended}});
      }
      out["keyboard_state"] = {{"seq", a.keyboard_state.seq}, {"pressed_keys", std::move(keys)}};
      return true;
    }
    case RemoteActionType::CursorState: {
      const CursorStatePayload& c = a.cursor_state;
      json state = {{"seq", c.seq},
                    {"visible", c.visible},
                    {"position_valid", c.position_valid},
                    {"position_update", c.position_update},
                    {"shape", c.shape},
                    {"render_mode", c.render_mode},
                    {"hidden_reason", c.hidden_reason},
                    {"display_id", c.display_id},
                    {"x", static_cast<double>(c.x)},
                    {"y", static_cast<double>(c.y)},
                    {"visual_offset_x", static_cast<double>(c.visual_offset_x)},
                    {"visual_offset_y", static_cast<double>(c.visual_offset_y)}};
      if (c.image_id != 0) state["image_id"] = std::to_string(c.image_id);
      out["cursor_state"] = std::move(state);
      return true;
    }
    case RemoteActionType::PrivacyCommand:
      out["privacy_command"] = {{"flag", a.privacy_command.flag},
                                {"block_local_input", a.privacy_command.block_local_input}};
      return true;
    case RemoteActionType::PrivacyStatus: {
      const PrivacyStatusPayload& p = a.privacy_status;
      out["privacy_status"] = {{"state", p.state},
                               {"supported", p.supported},
                               {"input_block_supported", p.input_block_supported},
                               {"overlay_active", p.overlay_active},
                               {"input_blocked", p.input_blocked},
                               {"remote_paused", p.remote_paused},
                               {"revision", p.revision},
                               {"reason", p.reason},
                               {"local_unlock_revision", p.local_unlock_revision}};
      return true;
    }
    case RemoteActionType::VideoSettingsRequest:
    case RemoteActionType::VideoSettingsResult: {
      const VideoSettingsPayload& v = a.video_settings;
      if (!ValidVideoSettings(v)) return false;
      out["video_settings"] = {{"quality", v.quality},
                               {"frame_rate", v.frame_rate},
                               {"preference", v.preference},
                               {"request_id", v.request_id},
                               {"accepted", v.accepted}};
      return true;
    }
    case RemoteActionType::TextInput:
      if (!ValidText(a.text)) return false;
      out["text"] = a.text;
      return true;
    case RemoteActionType::VideoCodecStatus: {
      json codec = {{"encoder", a.video_codec.encoder}};
      if (!a.video_codec.hevc_timeout_stream.empty()) codec["hevc_timeout_stream"] = a.video_codec.hevc_timeout_stream;
      out["video_codec"] = std::move(codec);
      return true;
    }
    case RemoteActionType::DisplayResolutionRequest:
      return WriteDisplayResolution(a, out, false);
    case RemoteActionType::DisplayResolutionResult:
      return WriteDisplayResolution(a, out, true);
    case RemoteActionType::Touch:
      return WriteTouch(a, out);
    case RemoteActionType::MicrophoneRequest:
    case RemoteActionType::MicrophoneStatus:
      out["microphone"] = {{"request_id", a.microphone.request_id}, {"state", a.microphone.state}};
      return true;
    case RemoteActionType::CursorImage: {
      if (!IsValidCursorImage(a) || a.hotspot_x < 0 || a.hotspot_y < 0 ||
          static_cast<uint32_t>(a.hotspot_x) > a.width || static_cast<uint32_t>(a.hotspot_y) > a.height) {
        return false;
      }
      const json image = {{"image_id", std::to_string(a.image_id)},
                          {"width", a.width},
                          {"height", a.height},
                          {"hotspot_x", a.hotspot_x},
                          {"hotspot_y", a.hotspot_y},
                          {"scale_factor", static_cast<double>(a.scale_factor)},
                          {"encoding", "png"},
                          {"data", a.data}};
      out.update(image);
      return true;
    }
    case RemoteActionType::DisplayWindows: {
      out["displays"] = a.displays;
      if (a.separate_cursor) out["separate_cursor"] = true;
      return true;
    }
    case RemoteActionType::None:
      break;
  }
  return false;
}

// ---------------------------------------------------------------- readers

void ReadMouse(const json& root, RemoteAction& a) {
  const json& mouse = Required(root, "mouse");
  MousePayload& m = a.mouse;
  if (const json* seq = Optional(mouse, "seq")) a.seq = NumberAsUint64(*seq);
  m.x = NumberAsFloat(Required(mouse, "x"));
  m.y = NumberAsFloat(Required(mouse, "y"));
  m.s = NumberAsInt32(Required(mouse, "s"));
  m.flag = static_cast<uint32_t>(ReadIntInRange(Required(mouse, "flag"), 0, 8));
  if (const json* wheel = Optional(mouse, "wheel_delta")) {
    RefuseUnless(m.flag == 7 || m.flag == 8);
    m.wheel_delta = static_cast<int32_t>(ReadIntInRange(*wheel, -32768, 32767));
  }
  m.relative = OptionalBool(mouse, "relative", false);
  if (const json* display = Optional(mouse, "display")) {
    RefuseUnless(!m.relative);
    a.display = static_cast<int32_t>(ReadIntInRange(*display, 0, 31));
  }
  m.dx = ReadOptionalFiniteFloat(mouse, "dx");
  m.dy = ReadOptionalFiniteFloat(mouse, "dy");
}

void ReadKeyboard(const json& root, RemoteAction& a) {
  const json& keyboard = Required(root, "keyboard");
  a.keyboard.key_value = NumberAsUint64(Required(keyboard, "key_value"));
  if (const json* scan = Optional(keyboard, "scan_code")) a.keyboard.scan_code = NumberAsUint32(*scan);
  a.keyboard.extended = OptionalBool(keyboard, "extended", false);
  a.keyboard.flag = NumberAsUint32(Required(keyboard, "flag"));
}

void ReadKeyboardState(const json& root, RemoteAction& a) {
  const json& state = Required(root, "keyboard_state");
  if (const json* seq = Optional(state, "seq")) a.keyboard_state.seq = NumberAsUint32(*seq);
  const json* keys = Optional(state, "pressed_keys");
  if (!keys || !keys->is_array()) return;
  uint64_t count = 0;
  for (const json& element : *keys) {
    if (count == kMaxPressedKeys) break;
    PressedKey& k = a.keyboard_state.keys[count];
    k.key_value = NumberAsUint64(Required(element, "key_value"));
    if (const json* scan = Optional(element, "scan_code")) k.scan_code = NumberAsUint32(*scan);
    k.extended = OptionalBool(element, "extended", false);
    ++count;
  }
  a.keyboard_state.count = count;
}

void ReadTouch(const json& root, RemoteAction& a) {
  const json& contacts = Required(root, "contacts");
  const json& display = Required(root, "display");
  a.touch_display = static_cast<int32_t>(ReadIntInRange(display, 0, 2147483647));
  RefuseUnless(contacts.is_array() && contacts.size() <= 10);
  std::set<int64_t> ids;
  for (const json& element : contacts) {
    RefuseUnless(element.is_array() && (element.size() == 4 || element.size() == 8));
    TouchContact c;
    c.id = static_cast<int32_t>(ReadIntInRange(element[0], 0, 31));
    RefuseUnless(ids.insert(c.id).second);
    c.phase = static_cast<int32_t>(ReadIntInRange(element[1], 0, 3));
    RefuseUnless(element[2].is_number() && element[3].is_number());
    const double x = element[2].get<double>();
    const double y = element[3].get<double>();
    RefuseUnless(x >= 0 && x <= 1 && y >= 0 && y <= 1);
    c.x = static_cast<float>(x);
    c.y = static_cast<float>(y);
    if (element.size() == 8) {
      RefuseUnless(contacts.size() == 1 && element[4].is_number());
      const double pressure = element[4].get<double>();
      RefuseUnless(pressure >= 0 && pressure <= 1);
      c.pressure = static_cast<float>(pressure);
      c.tilt_x = static_cast<int32_t>(ReadIntInRange(element[5], -90, 90));
      c.tilt_y = static_cast<int32_t>(ReadIntInRange(element[6], -90, 90));
      c.pen_flags = static_cast<int32_t>(ReadIntInRange(element[7], 0, 3));
      c.has_pen_data = true;
    }
    a.contacts.push_back(c);
  }
}

void ReadHostInfo(const json& root, RemoteAction& a) {
  const json& info = Required(root, "host_info");
  if (!info.is_object()) throw KindError(std::string("type must be object, but is ") + info.type_name());
  HostInfoPayload& h = a.host_info;
  h = HostInfoPayload{};
  a.display_resolutions.clear();
  a.preferred_display_resolutions.clear();
  if (const json* preferred = Optional(info, "preferred_display_resolutions")) {
    // A malformed preferred list is dropped; the message stays.
    try {
      if (!ReadRemoteDisplayResolutions(*preferred, &a.preferred_display_resolutions)) {
        a.preferred_display_resolutions.clear();
      }
    } catch (const Refused&) {
      a.preferred_display_resolutions.clear();
    }
  }
  if (const json* resolutions = Optional(info, "display_resolutions")) {
    RefuseUnless(ReadDisplayResolutionEntries(*resolutions, &a.display_resolutions));
  }
  if (const json* platform = Optional(info, "platform"); platform && platform->is_string()) {
    h.platform = ParsePlatformName(platform->get_ref<const std::string&>());
  }
  if (const json* version = Optional(info, "app_version"); version && version->is_string()) {
    const std::string& text = version->get_ref<const std::string&>();
    if (text.size() <= kMaxAppVersionBytes && !HasNul(text)) h.app_version = text;
  }
  if (const json* privacy = Optional(info, "supports_privacy_screen")) {
    h.supports_privacy_screen = privacy->is_boolean() && privacy->get<bool>();
  }
  struct Flag {
    const char* key;
    bool HostInfoPayload::*member;
  };
  static constexpr Flag kFlags[] = {
      {"supports_video_settings", &HostInfoPayload::supports_video_settings},
      {"supports_microphone", &HostInfoPayload::supports_microphone},
      {"supports_high_frame_rate", &HostInfoPayload::supports_high_frame_rate},
      {"supports_video_codec_status", &HostInfoPayload::supports_video_codec_status},
      {"supports_text_input", &HostInfoPayload::supports_text_input},
      {"supports_native_touch", &HostInfoPayload::supports_native_touch},
      {"supports_native_pen", &HostInfoPayload::supports_native_pen},
      {"supports_display_windows", &HostInfoPayload::supports_display_windows},
      {"supports_display_input", &HostInfoPayload::supports_display_input},
      {"supports_separate_display_cursor", &HostInfoPayload::supports_separate_display_cursor},
      {"supports_relative_mouse", &HostInfoPayload::supports_relative_mouse},
      {"supports_precise_wheel", &HostInfoPayload::supports_precise_wheel},
      {"supports_larvion_preview", &HostInfoPayload::supports_larvion_preview},
      {"supports_larvion_resolution", &HostInfoPayload::supports_larvion_resolution},
      {"supports_larvion_fps15", &HostInfoPayload::supports_larvion_fps15},
      {"supports_larvion_bandwidth", &HostInfoPayload::supports_larvion_bandwidth},
      {"supports_file_browser", &HostInfoPayload::supports_file_browser},
      {"supports_chunked_clipboard_text", &HostInfoPayload::supports_chunked_clipboard_text},
      {"supports_file_clipboard", &HostInfoPayload::supports_file_clipboard},
      {"supports_cursor_image", &HostInfoPayload::supports_cursor_image},
      {"uses_wayland_pointer", &HostInfoPayload::uses_wayland_pointer},
      {"wayland_share_ended", &HostInfoPayload::wayland_share_ended},
  };
  for (const Flag& flag : kFlags) h.*flag.member = OptionalBool(info, flag.key, false);
  h.display_windows_announced = info.contains("supports_display_windows");
  if (const json* version = Optional(info, "file_clipboard_version")) h.file_clipboard_version = NumberAsInt32(*version);
  h.host_name = CutHostName(ReadString(Required(info, "host_name")));
  h.host_name_length = h.host_name.size();
  const json& displays = Required(info, "displays");
  RefuseUnless(displays.is_array());
  const uint64_t count = NumberAsUint64(Required(info, "display_num"));
  RefuseUnless(displays.size() == count);
  std::vector<HostDisplay> list;
  list.reserve(displays.size());
  for (const json& element : displays) {
    HostDisplay d;
    d.name = ReadString(Required(element, "name"));
    d.left = NumberAsInt32(Required(element, "left"));
    d.top = NumberAsInt32(Required(element, "top"));
    d.right = NumberAsInt32(Required(element, "right"));
    d.bottom = NumberAsInt32(Required(element, "bottom"));
    list.push_back(std::move(d));
  }
  h.displays = std::move(list);
}

void ReadDisplayResolutionMessage(const json& root, RemoteAction& a, bool result) {
  const json& change = Required(root, "display_resolution");
  DisplayResolutionChange& c = a.display_resolution;
  RefuseUnless(ReadDisplayRef(change, &c.display_id, &c.display_key));
  DisplaySize size;
  RefuseUnless(ReadDisplaySize(change, &size));
  c.width = size.width;
  c.height = size.height;
  c.request_id = static_cast<uint32_t>(ReadIntInRange(Required(change, "request_id"), 1, 4294967295LL));
  if (!result) {
    c.accepted = false;
    return;
  }
  c.accepted = ReadBool(Required(change, "accepted"));
  RefuseUnless(ReadDisplayResolutionEntries(Required(root, "display_resolutions"), &a.display_resolutions));
}

void ReadCursorState(const json& root, RemoteAction& a) {
  const json& state = Required(root, "cursor_state");
  CursorStatePayload& c = a.cursor_state;
  const uint64_t shape = NumberAsUint64(Required(state, "shape"));
  RefuseUnless(shape <= 28);
  c.shape = static_cast<uint8_t>(shape);
  if (const json* id = Optional(state, "image_id")) {
    uint64_t value = 0;
    c.image_id = ParseDecimalU64(*id, &value) ? value : 0;
  }
  c.seq = NumberAsUint32(Required(state, "seq"));
  c.visible = ReadBool(Required(state, "visible"));
  if (const json* mode = Optional(state, "render_mode")) {
    const uint64_t v = NumberAsUint64(*mode);
    c.render_mode = v < 5 ? static_cast<uint8_t>(v) : 0;
  }
  if (const json* reason = Optional(state, "hidden_reason")) {
    const uint64_t v = NumberAsUint64(*reason);
    c.hidden_reason = v < 6 ? static_cast<uint8_t>(v) : 0;
  }
  c.position_valid = OptionalBool(state, "position_valid", false);
  const json* x = Optional(state, "x");
  const json* y = Optional(state, "y");
  const double fx = x ? (RequireNumber(*x), x->get<double>()) : 0.5;
  const double fy = y ? (RequireNumber(*y), y->get<double>()) : 0.5;
  const json* ox = Optional(state, "visual_offset_x");
  const json* oy = Optional(state, "visual_offset_y");
  const double fox = ox ? (RequireNumber(*ox), ox->get<double>()) : 0.0;
  const double foy = oy ? (RequireNumber(*oy), oy->get<double>()) : 0.0;
  c.display_id = -1;
  if (const json* display = Optional(state, "display_id")) c.display_id = NumberAsInt32(*display);
  c.position_update = OptionalBool(state, "position_update", true);
  RefuseUnless(std::isfinite(fx) && std::isfinite(fy) && std::isfinite(fox) && std::isfinite(foy));
  c.x = static_cast<float>(std::clamp(fx, 0.0, 1.0));
  c.y = static_cast<float>(std::clamp(fy, 0.0, 1.0));
  c.visual_offset_x = static_cast<float>(std::clamp(fox, -1.0, 1.0));
  c.visual_offset_y = static_cast<float>(std::clamp(foy, -1.0, 1.0));
}

void ReadPrivacyStatus(const json& root, RemoteAction& a) {
  const json& status = Required(root, "privacy_status");
  PrivacyStatusPayload& p = a.privacy_status;
  const uint64_t state = NumberAsUint64(Required(status, "state"));
  const std::string& reason = ReadString(Required(status, "reason"));
  RefuseUnless(state <= 5 && reason.size() <= 255 && !HasNul(reason));
  p.state = static_cast<int32_t>(state);
  p.reason = reason;
  p.supported = ReadBool(Required(status, "supported"));
  p.input_block_supported = ReadBool(Required(status, "input_block_supported"));
  p.overlay_active = ReadBool(Required(status, "overlay_active"));
  p.input_blocked = ReadBool(Required(status, "input_blocked"));
  p.remote_paused = ReadBool(Required(status, "remote_paused"));
  p.revision = NumberAsUint32(Required(status, "revision"));
  if (const json* unlock = Optional(status, "local_unlock_revision")) {
    RefuseUnless(unlock->is_number_integer());
    p.local_unlock_revision = static_cast<uint32_t>(ReadIntInRange(*unlock, 0, 4294967295LL));
  }
  RefuseUnless(p.state != 3 || (p.supported && p.overlay_active && !p.remote_paused));
}

void ReadVideoSettings(const json& root, RemoteAction& a) {
  const json& settings = Required(root, "video_settings");
  VideoSettingsPayload& v = a.video_settings;
  v.quality = static_cast<int32_t>(ReadIntInRange(Required(settings, "quality"), 0, 160));
  v.frame_rate = static_cast<int32_t>(ReadIntInRange(Required(settings, "frame_rate"), 0, 160));
  v.preference = static_cast<int32_t>(ReadIntInRange(Required(settings, "preference"), 0, 160));
  RefuseUnless(ValidVideoSettings(v));
  v.request_id = static_cast<uint32_t>(ReadIntInRange(Required(settings, "request_id"), 0, 4294967295LL));
  v.accepted = OptionalBool(settings, "accepted", false);
}

void ReadVideoCodec(const json& root, RemoteAction& a) {
  const json& codec = Required(root, "video_codec");
  const std::string& encoder = ReadString(Required(codec, "encoder"));
  RefuseUnless(encoder.size() <= 127);
  for (unsigned char c : encoder) RefuseUnless(c >= 0x20 && c <= 0x7E);
  a.video_codec.encoder = encoder;
  if (const json* stream = Optional(codec, "hevc_timeout_stream")) {
    const std::string& text = ReadString(*stream);
    RefuseUnless(text.size() <= 127 && !HasNul(text));
    a.video_codec.hevc_timeout_stream = text;
  }
}

void ReadCursorImage(const json& root, RemoteAction& a) {
  const std::string& encoding = ReadString(Required(root, "encoding"));
  RefuseUnless(encoding == "png");
  uint64_t id = 0;
  RefuseUnless(ParseDecimalU64(Required(root, "image_id"), &id));
  a.image_id = id;
  a.width = static_cast<uint32_t>(ReadIntInRange(Required(root, "width"), 1, 256));
  a.height = static_cast<uint32_t>(ReadIntInRange(Required(root, "height"), 1, 256));
  const int64_t hx = ReadIntInRange(Required(root, "hotspot_x"), std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max());
  const int64_t hy = ReadIntInRange(Required(root, "hotspot_y"), std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max());
  a.hotspot_x = static_cast<int32_t>(std::clamp<int64_t>(hx, 0, a.width));
  a.hotspot_y = static_cast<int32_t>(std::clamp<int64_t>(hy, 0, a.height));
  a.scale_factor = 1.0f;
  if (const json* scale = Optional(root, "scale_factor")) a.scale_factor = NumberAsFloat(*scale);
  a.data = ReadString(Required(root, "data"));
  RefuseUnless(IsValidCursorImage(a));
}

void ReadDisplayWindows(const json& root, RemoteAction& a) {
  const json& displays = Required(root, "displays");
  if (!displays.is_array()) throw KindError(std::string("type must be array, but is ") + displays.type_name());
  RefuseUnless(displays.size() <= 32);
  std::vector<int32_t> list;
  for (const json& element : displays) list.push_back(static_cast<int32_t>(ReadIntInRange(element, 0, 31)));
  std::sort(list.begin(), list.end());
  RefuseUnless(std::adjacent_find(list.begin(), list.end()) == list.end());
  a.displays = std::move(list);
  a.separate_cursor = OptionalBool(root, "separate_cursor", false);
}

void ReadBody(const json& root, RemoteAction& a) {
  switch (a.Type()) {
    case RemoteActionType::Mouse:
      ReadMouse(root, a);
      return;
    case RemoteActionType::Keyboard:
      ReadKeyboard(root, a);
      return;
    case RemoteActionType::AudioCapture:
      a.audio_capture.capture = ReadBool(Required(root, "audio_capture"));
      return;
    case RemoteActionType::HostInfo:
      ReadHostInfo(root, a);
      return;
    case RemoteActionType::SwitchDisplay:
      a.display_id = NumberAsInt32(Required(root, "display_id"));
      return;
    case RemoteActionType::ServiceStatus: {
      const json& status = Required(root, "service_status");
      a.service_status.available = OptionalBool(status, "available", false);
      if (const json* stage = Optional(status, "interactive_stage")) {
        a.service_status.interactive_stage = ReadString(*stage).substr(0, 31);
      }
      return;
    }
    case RemoteActionType::ServiceCommand:
      a.service_command.flag = NumberAsInt32(Required(Required(root, "service_command"), "flag"));
      return;
    case RemoteActionType::KeyboardState:
      ReadKeyboardState(root, a);
      return;
    case RemoteActionType::CursorState:
      ReadCursorState(root, a);
      return;
    case RemoteActionType::PrivacyCommand: {
      const json& command = Required(root, "privacy_command");
      const uint64_t flag = NumberAsUint64(Required(command, "flag"));
      RefuseUnless(flag <= 3);
      a.privacy_command.flag = static_cast<int32_t>(flag);
      a.privacy_command.block_local_input = ReadBool(Required(command, "block_local_input"));
      return;
    }
    case RemoteActionType::PrivacyStatus:
      ReadPrivacyStatus(root, a);
      return;
    case RemoteActionType::VideoSettingsRequest:
    case RemoteActionType::VideoSettingsResult:
      ReadVideoSettings(root, a);
      return;
    case RemoteActionType::TextInput: {
      const std::string& text = ReadString(Required(root, "text"));
      RefuseUnless(ValidText(text));
      a.text = text;
      return;
    }
    case RemoteActionType::VideoCodecStatus:
      ReadVideoCodec(root, a);
      return;
    case RemoteActionType::DisplayResolutionRequest:
      ReadDisplayResolutionMessage(root, a, false);
      return;
    case RemoteActionType::DisplayResolutionResult:
      ReadDisplayResolutionMessage(root, a, true);
      return;
    case RemoteActionType::Touch:
      ReadTouch(root, a);
      return;
    case RemoteActionType::MicrophoneRequest:
    case RemoteActionType::MicrophoneStatus: {
      const json& mic = Required(root, "microphone");
      a.microphone.request_id = static_cast<uint32_t>(ReadIntInRange(Required(mic, "request_id"), 1, 4294967295LL));
      const int64_t max_state = a.Is(RemoteActionType::MicrophoneRequest) ? 1 : 3;
      a.microphone.state = static_cast<int32_t>(ReadIntInRange(Required(mic, "state"), 0, max_state));
      return;
    }
    case RemoteActionType::CursorImage:
      ReadCursorImage(root, a);
      return;
    case RemoteActionType::DisplayWindows:
      ReadDisplayWindows(root, a);
      return;
    case RemoteActionType::None:
      break;
  }
  throw Refused{};
}

constexpr size_t kMaxCursorImageText = 66560;

}  // namespace

std::string SerializeRemoteAction(const RemoteAction& action) {
  if (action.type < 0 || action.type > kMaxRemoteActionType) return {};
  try {
    json out = json::object();
    out["type"] = action.type;
    if (!WriteBody(action, out)) return {};
    return out.dump();
  } catch (const json::exception&) {
    // Text that is not valid UTF-8 cannot be written; refuse the record.
    return {};
  }
}

bool ParseRemoteAction(RemoteAction& out, std::string_view text) {
  RemoteAction fresh;
  try {
    const json root = json::parse(text.begin(), text.end());
    RequireNumber(Required(root, "type"));
    fresh.type = NumberAsInt32(root.at("type"));
    if (fresh.type < 0 || fresh.type > kMaxRemoteActionType) return false;
    if (fresh.Is(RemoteActionType::CursorImage) && text.size() > kMaxCursorImageText) return false;
    ReadBody(root, fresh);
  } catch (const Refused&) {
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to parse RemoteAction JSON: %s\n", e.what());
    return false;
  }
  out = std::move(fresh);
  return true;
}

std::string PlatformName(uint32_t code) {
  static constexpr const char* kNames[] = {"unknown", "windows", "macos", "linux", "ios", "android", "harmonyos"};
  return code < std::size(kNames) ? kNames[code] : "unknown";
}

uint32_t ParsePlatformName(std::string_view name) {
  for (uint32_t code = 1; code <= 6; ++code) {
    if (name == PlatformName(code)) return code;
  }
  return 0;
}

std::string CutHostName(std::string_view name) {
  const size_t nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  size_t cut = std::min(name.size(), kMaxHostNameBytes);
  while (cut < name.size() && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

RemoteAction MakeKeyAction(int32_t key, bool pressed) {
  RemoteAction action;
  action.SetType(RemoteActionType::Keyboard);
  action.keyboard.key_value = static_cast<uint64_t>(key);
  action.keyboard.flag = pressed ? 0 : 1;
  return action;
}

RemoteAction MakeMouseAction(uint32_t flag, bool relative, float x, float y, int32_t display) {
  RemoteAction action;
  action.SetType(RemoteActionType::Mouse);
  action.mouse.flag = flag;
  action.mouse.relative = relative;
  action.mouse.x = relative ? 0 : x;
  action.mouse.y = relative ? 0 : y;
  action.display = display;
  return action;
}

uint32_t PointerButtonFlag(int32_t button, bool down) {
  if (button < 1 || button > 3) return 0;
  return static_cast<uint32_t>(down ? 2 * (button - 1) + 1 : 2 * button);
}

RemoteAction MakeHostInfoAction(const std::string& host_name, const std::vector<HostDisplay>& displays,
                                bool supports_privacy_screen, const std::string& app_version, uint32_t platform) {
  RemoteAction action;
  action.SetType(RemoteActionType::HostInfo);
  action.host_info.displays = displays;
  action.host_info.supports_privacy_screen = supports_privacy_screen;
  action.host_info.platform = platform;
  action.host_info.host_name = CutHostName(host_name);
  action.host_info.host_name_length = action.host_info.host_name.size();
  if (app_version.size() <= kMaxAppVersionBytes && !HasNul(app_version)) action.host_info.app_version = app_version;
  return action;
}

void ClearHostInfo(RemoteAction& action) {
  if (!action.Is(RemoteActionType::HostInfo)) return;
  action.host_info = HostInfoPayload{};
}

bool IsRelativeMouseSupported() { return true; }

}  // namespace brennvale
