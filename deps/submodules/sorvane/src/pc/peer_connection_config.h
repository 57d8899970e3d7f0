#pragma once

// The settings a peer starts from: inline from the creation record or
// from an INI file, normalised into the connection template and the
// signalling URL.

#include <cstdint>
#include <optional>
#include <string>

#include "pc/connection_info.h"
#include "rtc/sorvane.h"

namespace sorvane {

struct PeerConnectionParams {
  bool use_config_file = false;
  std::string config_file_path;
  std::string signaling_proxy;
  std::string signal_server_host;
  int32_t signal_server_port = 0;
  bool hardware_acceleration = false;
  bool native_video_output = false;
  uint8_t video_codec = 0;
  uint8_t turn_mode = 0;
  bool enable_srtp = true;
  uint8_t video_content_type = 1;
  int32_t video_quality = 2;
  int32_t video_frame_rate = 60;
  uint8_t degradation_preference = 1;
  MediaCallbacks media;
  SorvaneOnSignalStatus on_signal_status = nullptr;
  SorvaneOnSignalMessage on_signal_message = nullptr;
  SorvaneOnConnectionStatus on_connection_status = nullptr;
  std::string user_id;
  SorvaneOnSignalExchange on_signal_exchange = nullptr;
  int32_t direct_start_bitrate_bps = 0;
  int32_t relay_start_bitrate_bps = 0;
  bool disable_receiver_padding_probing = false;
  bool disable_desktop_realtime_rate_control = false;
};

struct ResolvedPeerConfig {
  std::string url;  // "wss://host:port/path"
  std::string host;
  int32_t port = 0;
  ConnectionInfo connection_template;
};

constexpr int32_t kDefaultDirectStartBitrateBps = 2500000;
constexpr int32_t kDefaultRelayStartBitrateBps = 1500000;

// `bps` when it is a usable first send bitrate (300 kbit/s to 20 Mbit/s).
int32_t StartBitrateOr(int32_t bps, int32_t fallback);
int32_t NormalizeFrameRate(int32_t fps);
const char* VideoCodecName(uint8_t codec);

// Reads and normalises the settings, logging fallbacks; nullopt (with the
// error logged) when the signalling address or port is unusable.
std::optional<ResolvedPeerConfig> ResolvePeerConfig(const PeerConnectionParams& params);

}  // namespace sorvane
