#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/ice_server_configuration.h"

namespace sorvane {

// Per-connection settings: a template held by the peer connection, copied
// and completed for each connection.
struct ConnectionInfo {
  int32_t direct_start_bitrate_bps = 2500000;
  int32_t relay_start_bitrate_bps = 1500000;
  bool disable_receiver_padding_probing = false;
  bool desktop_realtime_rate_control = true;
  std::optional<IceServerConfiguration> ice_configuration;
  std::string route_generation;
  std::string transmission_id;
  std::string local_user_id;
  std::string remote_user_id;
  bool hardware_acceleration = false;
  bool native_video_output = false;
  bool trickle_ice = true;
  bool reliable_ice_mode = false;
  uint8_t turn_mode = 0;  // 0 disabled, 1 auto, 2 force UDP, 3 force TCP, 4 force UDP and TCP
  bool enable_srtp = true;
  uint8_t video_content_type = 1;
  uint8_t video_codec = 0;
  int32_t video_quality = 2;
  int32_t video_frame_rate = 60;
  uint8_t degradation_preference = 1;
};

// Functions a connection calls back into the peer connection with.
struct ConnectionCallbacks {
  std::function<void(int32_t status)> on_status;
  std::function<void(bool relay)> on_route;  // set when a route generation is known
  std::function<void()> on_first_frame;      // set for the connection a join asked for
};

}  // namespace sorvane
