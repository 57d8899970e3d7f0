#pragma once

// Media and data of one browser connection: encodes the application's video
// onto the browser's tracks through one WebMediaHandler, its audio with Opus,
// and writes its data to the connection's data channels. Every encode and
// settings task runs on one encode queue, so a codec is used by one thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/system_clock.h"
#include "common/task_queue_lock_free.h"
#include "datachannel/data_channel.h"
#include "datachannel/peer_connection.h"
#include "datachannel/track.h"
#include "media/media_codec.h"
#include "media/video/video_resolution_policy.h"
#include "rtc/sorvane.h"
#include "transport/video_level_limits.h"
#include "transport/web_media_handler.h"

namespace sorvane {

// One video or audio track of the connection, shared between the transport's
// tables and the tasks in flight.
struct Stream {
  Stream(std::shared_ptr<rtc::Track> track, uint32_t ssrc) : track(std::move(track)), ssrc(ssrc) {}

  std::shared_ptr<rtc::Track> track;
  // Written under the video table's exclusive lock (or before registration).
  std::shared_ptr<MediaCodec> codec;
  VideoCodecType codec_type = kVideoCodecH264;
  VideoLevelLimits level_limits;
  std::atomic<bool> in_flight{false};
  std::mutex encode_lock;
  std::mutex pacing_lock;
  int64_t next_capture_time_us = 0;  // guarded by pacing_lock
  std::atomic<int32_t> frame_rate{60};
  uint64_t sample_count = 0;  // audio; guarded by encode_lock
  const uint32_t ssrc;
  // Encode-queue state.
  int32_t applied_bitrate = 0;
  int32_t applied_frame_rate = 0;
  int32_t encode_width = 0;
  int32_t encode_height = 0;
  int32_t capped_width = 0;
  int32_t capped_height = 0;
  int64_t last_adaptation_ms = -1;
  int64_t cap_change_ms = -1;
  int64_t shrink_since_ms = -1;
};

class DataChannelTransport : public std::enable_shared_from_this<DataChannelTransport> {
 public:
  using RouteFunction = std::function<void(bool relayed)>;

  static constexpr const char* kDataStreamLabel = "data-stream";
  static constexpr const char* kQosLabel = "brennvale-qos-v1";

  // Use through a shared handle: tasks hold the transport weakly.
  static std::shared_ptr<DataChannelTransport> Create(std::shared_ptr<SystemClock> clock,
                                                      std::shared_ptr<rtc::PeerConnection> peer,
                                                      std::string local_user_id, std::string remote_user_id,
                                                      bool offerer, RouteFunction route,
                                                      WebMediaHandler::Options handler_options = {});
  ~DataChannelTransport();
  DataChannelTransport(const DataChannelTransport&) = delete;
  DataChannelTransport& operator=(const DataChannelTransport&) = delete;

  void InitVideoSettings(int32_t quality, int32_t frame_rate, uint8_t content_type, uint8_t degradation_preference,
                         bool realtime_rate_control);
  void AddVideoStream(const std::string& label, std::shared_ptr<Stream> stream);
  void AddAudioStream(const std::string& label, std::shared_ptr<Stream> stream, int32_t encoder_option);
  void AddDataChannel(const std::string& label, std::shared_ptr<rtc::DataChannel> channel);
  bool IsDataStreamOpen();

  // Picks a codec for every video track the answer accepts; the number of
  // media sections of the answer.
  int ConfigureVideoFromAnswer(const rtc::Description& answer, bool hardware_allowed);

  int SendVideoFrame(const SorvaneVideoFrame* frame, const std::string& label);
  int SendAudioFrame(const SorvaneAudioFrame* frame, const std::string& label);
  int SendDataFrame(const uint8_t* data, size_t size, const std::string& label);
  void RequestKeyFrame(const std::string& label);
  void RequestKeyFrames();
  int UpdateVideoSettings(int32_t quality, int32_t frame_rate, int32_t degradation_preference);
  void ReportRoute();
  // One text of the browser's quality channel; answered on that channel.
  void OnQosMessage(const std::string& text);
  void Stop();

  // Views for the owner and tests.
  EncoderConfig encoder_settings();
  int32_t quality();
  int32_t frame_rate_limit() const { return frame_rate_limit_.load(); }
  bool hardware_allowed();
  const std::shared_ptr<WebMediaHandler>& media_handler() const { return media_handler_; }
  std::shared_ptr<Stream> VideoStream(const std::string& label);
  std::shared_ptr<Stream> AudioStream(const std::string& label);
  const std::string& local_user_id() const { return local_user_id_; }
  const std::string& remote_user_id() const { return remote_user_id_; }
  bool offerer() const { return offerer_; }

 private:
  DataChannelTransport(std::shared_ptr<SystemClock> clock, std::shared_ptr<rtc::PeerConnection> peer,
                       std::string local_user_id, std::string remote_user_id, bool offerer, RouteFunction route,
                       WebMediaHandler::Options handler_options);

  struct EncodeJob;
  // What the resolution policy was built from, the frame rate as the policy clamps it.
  struct PolicyInputs {
    int32_t quality = 0;
    int32_t frame_rate = 0;
    uint8_t preference = 0;
    bool screen = false;
    bool operator==(const PolicyInputs&) const = default;
  };
  std::shared_ptr<TaskQueueLockFree> EncodeQueue();
  void RunEncode(EncodeJob& job);
  void OweKeyFrame(const std::string& label);
  void RouteTest();
  bool TakeKeyFrame(const std::string& label, uint32_t ssrc);
  // Bitrate, frame rate and encode size of the next frame of `stream`.
  void Adapt(Stream& stream, MediaCodec& codec, const std::string& label, const RawFrame& frame, int32_t* width,
             int32_t* height);
  int ApplySettings(int32_t quality, int32_t frame_rate, uint8_t preference);
  static int32_t QueueWindowFor(uint8_t preference);

  std::weak_ptr<DataChannelTransport> self_;

  std::shared_mutex video_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Stream>> video_streams_;
  std::shared_mutex audio_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Stream>> audio_streams_;
  std::shared_mutex data_mutex_;
  std::unordered_map<std::string, std::shared_ptr<rtc::DataChannel>> data_channels_;

  // Settings are read and written under the video table's lock.
  EncoderConfig encoder_settings_;
  int32_t quality_ = 2;
  std::atomic<int32_t> frame_rate_limit_{30};
  std::mutex stop_mutex_;
  std::unique_ptr<VideoResolutionPolicy> resolution_policy_;
  PolicyInputs policy_inputs_;  // resolution_policy_ is rebuilt only when these change
  const std::shared_ptr<WebMediaHandler> media_handler_;

  std::mutex report_mutex_;
  uint64_t last_report_sequence_ = 0;
  int64_t last_report_ms_ = -1;
  int64_t last_route_check_ms_ = -1;

  std::atomic<bool> key_frame_for_any_stream_{true};
  std::mutex key_frame_mutex_;
  std::unordered_set<std::string> key_frame_labels_;
  bool hardware_allowed_ = false;

  const std::shared_ptr<rtc::PeerConnection> peer_;
  const std::string local_user_id_;
  const std::string remote_user_id_;
  const bool offerer_;
  const RouteFunction route_;
  const std::shared_ptr<SystemClock> clock_;

  std::mutex queue_mutex_;
  std::shared_ptr<TaskQueueLockFree> encode_queue_;
  std::shared_ptr<TaskQueueLockFree> decode_queue_;
  std::atomic<bool> stopped_{false};
};

}  // namespace sorvane
