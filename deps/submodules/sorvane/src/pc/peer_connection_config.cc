/*
 * Turns creation parameters or an INI file into a signalling URL and a filled connection template.
 * ResolvePeerConfig runs one of two readers, both of which fill the same MediaSettings, so the
 * address and port checks and the copy into the template exist only once. Out-of-range bitrates,
 * frame rates and modes are replaced by fallbacks, while an unusable address or port makes the
 * whole call return nullopt. No state is kept between calls.
 */
#include "pc/peer_connection_config.h"

#include <INIReader.h>

#include <charconv>

#include "common/logger.h"
#include "common/signal_server_url.h"

namespace sorvane {

namespace {

// Common ground of the two readers. Each of them assigns every field, so a new setting has to be
// added to both and then copied into the template by ResolvePeerConfig.
struct MediaSettings {
  bool hardware_acceleration = false;
  bool native_video_output = false;
  uint8_t video_codec = 0;
  uint8_t turn_mode = 0;
  bool enable_srtp = true;
  uint8_t content_type = 1;
  int32_t quality = 2;
  int32_t frame_rate = 60;
  uint8_t degradation_preference = 1;
  int32_t direct_bps = kDefaultDirectStartBitrateBps;
  int32_t relay_bps = kDefaultRelayStartBitrateBps;
  bool padding_probing_disabled = false;
  bool realtime_rate_control = true;
  std::string host;
  std::optional<int32_t> port;  // empty when the text was not a number
};

// Accepts the text only if the whole of it is one int32 number. "12x" stops before the end and
// "99999999999" overflows, so both give nullopt, as does empty text; "-1" parses and is left to
// the caller's range check.
std::optional<int32_t> ParseDecimal(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Unparsable text and an out-of-range number end in the same fallback; an inline int32 converts to
// a filled optional and so only meets the range check.
int32_t BitrateOr(std::optional<int32_t> bps, int32_t fallback) {
  return bps ? StartBitrateOr(*bps, fallback) : fallback;
}

// Matching is case-sensitive. Unrecognised text is logged and then treated like a missing mode, so
// "Auto" with the legacy flag on gives 1 through the last line, not through the "auto" case. Empty
// text takes the same path without a warning.
uint8_t ParseTurnMode(const std::string& text, bool legacy) {
  if (text == "disabled" || text == "0") return 0;
  if (text == "auto" || text == "auto_udp_tcp" || text == "1") return 1;
  if (text == "force_udp" || text == "2") return 2;
  if (text == "force_tcp" || text == "3") return 3;
  if (text == "force_udp_tcp" || text == "4") return 4;
  if (!text.empty()) SV_LOG_WARN("Invalid TURN mode [{}], falling back to legacy enable flag", text);
  return legacy ? 1 : 0;
}

void ReadIni(const std::string& path, MediaSettings& s) {
  INIReader ini(path);
  // Only the exact text "true" counts as on, so "True" reads as off. The GetBoolean calls are more
  // lenient and also take forms such as "yes" or "1".
  auto on = [&](const char* section, const char* key, const char* fallback) {
    return ini.Get(section, key, fallback) == "true";
  };
  s.padding_probing_disabled = ini.GetBoolean("bandwidth", "disable_receiver_padding_probing", false);
  s.direct_bps = BitrateOr(ParseDecimal(ini.Get("bandwidth", "direct_start_bitrate_bps", "")),
                           kDefaultDirectStartBitrateBps);
  s.relay_bps = BitrateOr(ParseDecimal(ini.Get("bandwidth", "relay_start_bitrate_bps", "")),
                          kDefaultRelayStartBitrateBps);
  // The key says "disable" while the field says enabled, hence the negation; a missing key leaves
  // rate control on.
  s.realtime_rate_control =
      !ini.GetBoolean("video encoding", "disable_desktop_realtime_rate_control", false);
  // The "-1" fallbacks are meant to fail later: a missing address or port is refused by the checks
  // in ResolvePeerConfig, so a file that cannot be read gives nullopt.
  s.host = ini.Get("signal server", "ip", "-1");
  s.port = ParseDecimal(ini.Get("signal server", "port", "-1"));
  s.hardware_acceleration = on("hardware acceleration", "turn_on", "false");
  s.native_video_output = on("native video output", "turn_on", "false");
  s.video_codec = on("av1 encoding", "turn_on", "false") ? 1 : 0;
  const std::string turn_text = ini.Get("turn mode", "mode", "");
  const bool legacy_turn = on("enable turn", "turn_on", "false");
  // An explicit valid mode wins over the legacy flag, which matters only when the mode is empty or
  // unrecognised.
  s.turn_mode = ParseTurnMode(turn_text, legacy_turn);
  s.enable_srtp = on("enable srtp", "turn_on", "true");
  const std::string content = ini.Get("video content type", "type", "screen_content");
  if (content == "realtime_video") {
    s.content_type = 0;
  } else {
    if (content != "screen_content") {
      SV_LOG_WARN("Invalid video content type [{}], using screen_content", content);
    }
    s.content_type = 1;
  }
  const std::string quality = ini.Get("video quality", "quality", "high");
  s.quality = quality == "low" ? 0 : quality == "medium" ? 1 : 2;
  // Two fallbacks are chained: "fast" does not parse and becomes 60 here, while "90" parses and is
  // turned into 60 by NormalizeFrameRate.
  s.frame_rate = NormalizeFrameRate(ParseDecimal(ini.Get("video frame rate", "fps", "60")).value_or(60));
  const std::string pref =
      ini.Get("video degradation preference", "preference", "maintain_resolution");
  if (pref == "maintain_frame_rate" || pref == "frame_rate_priority") {
    s.degradation_preference = 0;
  } else if (pref == "maintain_resolution" || pref == "quality_priority") {
    s.degradation_preference = 1;
  } else if (pref == "balanced") {
    s.degradation_preference = 2;
  } else {
    SV_LOG_WARN("Invalid video degradation preference [{}], using maintain_resolution", pref);
    s.degradation_preference = 1;
  }
  // Read after the AV1 key so that it overrides it: with both turned on, the codec goes from 1 to
  // 2.
  if (on("h265 encoding", "turn_on", "false")) s.video_codec = 2;
}

void ReadInline(const PeerConnectionParams& p, MediaSettings& s) {
  // The record's default bitrate of 0 lies below the accepted range, so leaving it unset selects
  // the default start bitrate.
  s.direct_bps = BitrateOr(p.direct_start_bitrate_bps, kDefaultDirectStartBitrateBps);
  s.relay_bps = BitrateOr(p.relay_start_bitrate_bps, kDefaultRelayStartBitrateBps);
  s.realtime_rate_control = !p.disable_desktop_realtime_rate_control;
  s.padding_probing_disabled = p.disable_receiver_padding_probing;
  s.host = p.signal_server_host;
  s.port = p.signal_server_port;
  s.hardware_acceleration = p.hardware_acceleration;
  s.native_video_output = p.native_video_output;
  s.video_codec = p.video_codec;
  s.enable_srtp = p.enable_srtp;
  s.quality = p.video_quality;
  s.turn_mode = p.turn_mode;
  // The field is unsigned, so this upper bound is the only check needed. An invalid mode turns
  // TURN off, as there is no legacy flag to fall back on here.
  if (s.turn_mode >= 5) {
    SV_LOG_WARN("Invalid TURN mode value [{}], disabling TURN", s.turn_mode);
    s.turn_mode = 0;
  }
  s.content_type = p.video_content_type;
  if (s.content_type >= 2) {
    SV_LOG_WARN("Invalid video content type [{}], using screen_content", s.content_type);
    s.content_type = 1;
  }
  s.frame_rate = NormalizeFrameRate(p.video_frame_rate);
  s.degradation_preference = p.degradation_preference;
  if (s.degradation_preference >= 3) {
    SV_LOG_WARN("Invalid video degradation preference [{}], using maintain_resolution",
                s.degradation_preference);
    s.degradation_preference = 1;
  }
}

const char* PreferenceName(uint8_t p) {
  return p == 0 ? "maintain_frame_rate" : p == 2 ? "balanced" : "maintain_resolution";
}

}  // namespace

// Both bounds are inclusive: 300000 is kept, 299999 gives the fallback. A value outside is
// replaced, not clamped to the nearer bound.
int32_t StartBitrateOr(int32_t bps, int32_t fallback) {
  return bps >= 300000 && bps <= 20000000 ? bps : fallback;
}

// Only the listed rates pass. Others are not rounded to the nearest one: 25 and 90 both become 60.
int32_t NormalizeFrameRate(int32_t fps) {
  switch (fps) {
    case 30:
    case 60:
    case 120:
    case 144:
    case 160:
      return fps;
    default:
      return 60;
  }
}

const char* VideoCodecName(uint8_t codec) {
  return codec == 1 ? "AV1" : codec == 2 ? "H.265" : "H.264";
}

std::optional<ResolvedPeerConfig> ResolvePeerConfig(const PeerConnectionParams& params) {
  MediaSettings s;
  if (params.use_config_file) {
    ReadIni(params.config_file_path, s);
  } else {
    ReadInline(params, s);
  }
  const SignalServerUrl parsed = ParseSignalServerUrl(s.host);
  if (!parsed.valid) {
    SV_LOG_ERROR("Invalid signaling server address");
    return std::nullopt;
  }
  const std::optional<int32_t> port = parsed.has_port ? std::optional(parsed.port) : s.port;
  if (!port || *port < 1 || *port > 65535) {
    SV_LOG_ERROR("Invalid signaling server port");
    return std::nullopt;
  }
  ResolvedPeerConfig out;
  out.host = parsed.host;
  out.port = *port;
  // Rebuilt from the parsed parts, so the port is written out and the scheme is wss whatever form
  // the address had.
  out.url = "wss://" + parsed.host + ":" + std::to_string(*port) + parsed.path;
  ConnectionInfo& t = out.connection_template;
  t.direct_start_bitrate_bps = s.direct_bps;
  t.relay_start_bitrate_bps = s.relay_bps;
  t.disable_receiver_padding_probing = s.padding_probing_disabled;
  t.desktop_realtime_rate_control = s.realtime_rate_control;
  t.hardware_acceleration = s.hardware_acceleration;
  t.native_video_output = s.native_video_output;
  // These two are fixed here and cannot be set through either source.
  t.trickle_ice = true;
  t.reliable_ice_mode = false;
  t.turn_mode = s.turn_mode;
  t.enable_srtp = s.enable_srtp;
  t.video_content_type = s.content_type;
  t.video_codec = s.video_codec;
  t.video_quality = s.quality;
  t.video_frame_rate = s.frame_rate;
  t.degradation_preference = s.degradation_preference;

  SV_LOG_INFO("Read config success, use configure file [{}]", params.use_config_file);
  SV_LOG_INFO("Hardware accelerated codec [{}]", s.hardware_acceleration ? "ON" : "OFF");
  SV_LOG_INFO("Native video output [{}]", s.native_video_output ? "ON" : "OFF");
  SV_LOG_INFO("Video format [{}]", VideoCodecName(s.video_codec));
  SV_LOG_INFO("Video frame rate [{} fps]", s.frame_rate);
  SV_LOG_INFO("Video degradation preference [{}]", PreferenceName(s.degradation_preference));
  SV_LOG_INFO("Video content type [{}]",
              s.content_type == 1 ? "screen_content" : "realtime_video");
  SV_LOG_INFO("TURN mode [{}]", TurnModeName(s.turn_mode));
  return out;
}

}  // namespace sorvane
