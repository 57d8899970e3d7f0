/*
 * Declares the contract between a connection and the media transport beneath it. The caller fills
 * IceTransportArgs and gets a shared transport from IceTransportFactory, then drives it through
 * IceTransportInterface. Parameters and commands go down as method calls, while events come back
 * through IceTransportCallbacks and the state function. CodecSupport is a separate pair of queries
 * for choosing payload types.
 */
#pragma once

// The ICE session of one native connection: SDP, candidate signalling,
// media channels and controller. Connections make it through a factory so
// the media transport and test doubles plug in alike.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ice_server_configuration.h"
#include "common/system_clock.h"
#include "pc/connection_info.h"
#include "rtc/sorvane.h"
#include "transport/signal_sender.h"

namespace sorvane {

using IceStateFunction =
    std::function<void(const std::string& state, const std::string& user_id)>;

// The defaults describe a usable session on their own, so a caller needs to set just the fields
// that differ.
struct IceTransportParameters {
  bool hardware_acceleration = false;
  bool native_video_output = false;
  bool trickle_ice = true;
  bool reliable_ice_mode = false;
  uint8_t turn_mode = 0;
  bool enable_srtp = true;
  uint8_t content_type = 1;
  int32_t quality = 2;
  int32_t frame_rate = 60;
  uint8_t degradation_preference = 1;
  // RTP reserves payload types 96 to 127 for dynamic use, so the number has meaning only through
  // the SDP that maps it to a codec.
  int32_t preferred_video_payload_type = 96;
  std::vector<int32_t> video_payload_types;
  std::vector<int32_t> audio_payload_types;
  int32_t direct_start_bitrate_bps = 0;
  int32_t relay_start_bitrate_bps = 0;
  bool disable_receiver_padding_probing = false;
  bool desktop_realtime_rate_control = true;
};

// A std::function left unset is empty, and calling it throws std::bad_function_call, so an
// implementation has to test a member before using it.
struct IceTransportCallbacks {
  MediaCallbacks media;
  std::function<void()> on_first_frame;
  std::function<void(bool relay)> on_route;
  // The ids come as pointer and length, so a receiver should use the length rather than rely on a
  // terminating NUL.
  std::function<void(const char* id, size_t id_size, SorvaneTraversalMode mode,
                     const SorvaneNetTrafficStats* stats, const char* user_id,
                     size_t user_id_size)>
      on_traffic_stats;
  int32_t direct_mode = 0;
  std::string local_direct_address;
  std::string remote_direct_address;
  std::function<void(SorvaneDirectError error)> on_direct_error;
};

class IceTransportInterface {
 public:
  virtual ~IceTransportInterface() = default;
  virtual int32_t SetParameters(const IceTransportParameters& parameters) = 0;
  // The callbacks are passed by value, so a caller can move its functions in, along with whatever
  // they capture.
  virtual void SetCallbacks(IceTransportCallbacks callbacks) = 0;
  virtual int32_t InitIceTransmission(const IceServerConfiguration& configuration) = 0;
  virtual int32_t AddVideoStream(const std::string& label) = 0;
  virtual int32_t AddAudioStream(const std::string& label, bool flag) = 0;
  virtual int32_t AddDataStream(const std::string& label, bool reliable) = 0;
  virtual int32_t SendOffer() = 0;
  virtual int32_t SendAnswer() = 0;
  virtual int32_t GatherCandidates() = 0;
  virtual int32_t SetRemoteSdp(const std::string& sdp) = 0;
  virtual int32_t AddRemoteCandidate(const std::string& candidate, const std::string& ufrag) = 0;
  virtual int32_t DestroyIceTransmission() = 0;
  virtual int32_t SendVideoFrame(const SorvaneVideoFrame& frame, const std::string& label) = 0;
  virtual int32_t SendAudioFrame(const SorvaneAudioFrame& frame, const std::string& label) = 0;
  // Data is a byte range with its own size, so it may contain zero bytes.
  virtual int32_t SendDataFrame(const uint8_t* data, size_t size, const std::string& label) = 0;
  virtual int32_t SendReliableDataFrame(const uint8_t* data, size_t size,
                                        const std::string& label) = 0;
  // A SORVANE_FLUSH_* result; blocks until `deadline` at the latest.
  virtual int32_t FlushReliableData(std::chrono::steady_clock::time_point deadline) = 0;
  virtual int32_t RequestKeyFrame(const std::string& label) = 0;
  virtual int32_t RequestKeyFrames() = 0;
  virtual int32_t UpdateVideoBitrateLimit(int32_t limit_bps) = 0;
  virtual int32_t SetVideoSendPaused(bool paused) = 0;
  virtual int32_t SetAudioSendPaused(bool paused) = 0;
  virtual int32_t UpdateVideoResolution(int32_t width, int32_t height) = 0;
  virtual int32_t UpdateVideoSettings(int32_t quality, int32_t frame_rate,
                                      int32_t preference) = 0;
};

// The shared pointers keep the clock and the sender alive as long as the transport holds them;
// user_data is a plain pointer and its owner must outlive its use.
struct IceTransportArgs {
  std::shared_ptr<SystemClock> clock;
  bool offerer = false;
  std::string transmission_id;
  std::string local_user_id;
  std::string remote_user_id;
  std::shared_ptr<SignalSender> sender;
  IceStateFunction on_ice_state;
  void* user_data = nullptr;
};

class IceTransportFactory {
 public:
  virtual ~IceTransportFactory() = default;
  virtual std::shared_ptr<IceTransportInterface> Create(IceTransportArgs args) = 0;
};

// Codec queries the payload-type choice depends on (codec 0 H.264, 1 AV1, 2 H.265).
struct CodecSupport {
  // Both queries may be empty functions, so test them before a call.
  std::function<bool(int codec)> has_hardware_encoder;
  std::function<bool(int codec)> has_hardware_decoder;
};
// Without hardware codec access here: H.264 encoding only.
CodecSupport DefaultCodecSupport();

}  // namespace sorvane
