#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ice_server_configuration.h"
#include "rtc/sorvane.h"

namespace sorvane {

// Per-connection settings: a template held by the peer connection, copied
// and completed for each connection.
struct ConnectionInfo {
  int32_t direct_start_bitrate_bps = 2500000;
  int32_t relay_start_bitrate_bps = 1500000;
  bool disable_receiver_padding_probing = false;
  bool desktop_realtime_rate_control = true;
  // Direct sessions: mode 1, both direct addresses and the error report.
  int32_t direct_mode = 0;
  std::string local_direct_address;
  std::string remote_direct_address;
  std::function<void(SorvaneDirectError error)> on_direct_error;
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

// The stream lists every connection is built from.
struct MediaStreamIds {
  struct AudioStream {
    std::string label;
    bool flag = false;
  };
  std::vector<std::string> video_labels;
  std::vector<AudioStream> audio_streams;
  std::map<std::string, bool> data_streams;  // label -> reliable
};

// The application's media functions, handed through to the transport.
struct MediaCallbacks {
  SorvaneOnReceiveBuffer on_receive_audio_buffer = nullptr;
  SorvaneOnReceiveBuffer on_receive_data_buffer = nullptr;
  SorvaneOnReceiveVideoFrame on_receive_video_frame = nullptr;
  SorvaneOnReceiveVideoBitstream on_receive_video_bitstream = nullptr;
  SorvaneOnNetStatusReport on_net_status_report = nullptr;
  void* user_data = nullptr;
  // Keeps what `user_data` points to alive while any copy is held.
  std::shared_ptr<const void> owner;
};

// Functions a connection calls back into the peer connection with.
struct ConnectionCallbacks {
  MediaCallbacks media;
  std::function<void(int32_t status)> on_status;
  std::function<void(bool relay)> on_route;  // set when a route generation is known
  std::function<void()> on_first_frame;      // set for the connection a join asked for
};

}  // namespace sorvane
