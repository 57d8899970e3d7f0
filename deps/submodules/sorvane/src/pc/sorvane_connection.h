#pragma once

// The connection of one native remote peer: owns one ICE transport at a
// time, made when signalling work makes this side offerer or answerer, and
// maps the transport's ICE states to connection statuses.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/system_clock.h"
#include "common/thread_annotations.h"
#include "pc/connection_factory.h"
#include "pc/connection_info.h"
#include "pc/connection_interface.h"
#include "pc/ice_transport.h"
#include "transport/signal_sender.h"

namespace sorvane {

class SorvaneConnection final : public ConnectionInterface {
 public:
  static constexpr size_t kMaxQueuedCandidates = 256;
  // A configuration must stay valid this much longer than now.
  static constexpr int64_t kExpiryMarginS = 5;

  SorvaneConnection(std::shared_ptr<SystemClock> clock, std::shared_ptr<SignalSender> sender,
                    ConnectionInfo info, MediaStreamIds streams, ConnectionCallbacks callbacks,
                    std::shared_ptr<IceTransportFactory> transport_factory,
                    const CodecSupport& codecs);

  int32_t Init() override;
  int32_t Destroy() override;
  int32_t SendVideoFrame(const SorvaneVideoFrame& frame, const char* label) override;
  int32_t RequestKeyFrame(const char* label) override;
  int32_t RequestKeyFrames() override;
  int32_t UpdateVideoBitrateLimit(int32_t limit_bps) override;
  int32_t SetVideoSendPaused(bool paused) override;
  int32_t SetAudioSendPaused(bool paused) override;
  int32_t UpdateVideoResolution(int32_t width, int32_t height) override;
  int32_t UpdateVideoSettings(SorvaneVideoQuality quality, int32_t frame_rate,
                              SorvaneVideoDegradationPreference preference) override;
  int32_t SendAudioFrame(const SorvaneAudioFrame& frame, const char* label) override;
  int32_t SendDataFrame(const uint8_t* data, size_t size, const char* label) override;
  int32_t SendReliableDataFrame(const uint8_t* data, size_t size, const char* label) override;
  int32_t FlushReliableData(std::chrono::steady_clock::time_point deadline) override;
  void ProcessIceWorkMsg(const IceWorkMsg& msg) override;

  void OnIceStateChange(const std::string& state, const std::string& user_id);

  // Observers for tests.
  const std::vector<int32_t>& video_payload_types() const { return video_payload_types_; }
  int32_t preferred_video_payload_type() const { return preferred_video_payload_type_; }
  size_t QueuedCandidateCount() const { return candidate_queue_.size(); }
  bool connected() const { return connected_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<IceTransportInterface> Transport() const;
  bool CredentialsUsable() const;
  bool CreateAndStartTransport(bool offerer, const IceWorkMsg& msg);
  void CreateIceTransport(bool offerer, const std::string& transmission_id,
                          const std::string& local_user_id, const std::string& remote_user_id);
  void PrepareTransport(IceTransportInterface& transport);
  void StopTransport();
  void ApplyRemoteIceCandidate(const IceWorkMsg& msg);
  void FlushQueuedCandidates();
  void FailSdp(const std::string& remote_user_id);

  const std::shared_ptr<SystemClock> clock_;
  const std::shared_ptr<SignalSender> sender_;
  const ConnectionInfo info_;
  const MediaStreamIds streams_;
  const ConnectionCallbacks callbacks_;
  const std::shared_ptr<IceTransportFactory> transport_factory_;

  mutable std::mutex transport_mutex_;
  std::shared_ptr<IceTransportInterface> transport_ GUARDED_BY(transport_mutex_);
  std::atomic<bool> connected_{false};
  // The DTLS handshake verified the peer and keyed SRTP; a pair that returns
  // after a disconnect keeps those keys.
  std::atomic<bool> secure_{false};
  // "connected" went to the application and nothing has ended that
  // connected period since: ICE re-checks of the working path (a second
  // address's pairs, renomination) report nothing further.
  std::atomic<bool> connected_reported_{false};
  std::deque<IceWorkMsg> candidate_queue_;  // ICE worker only
  IceStateFunction ice_state_;

  std::vector<int32_t> video_payload_types_{96, 99};
  int32_t preferred_video_payload_type_ = 96;
  const std::vector<int32_t> audio_payload_types_{111};
};

// Makes SorvaneConnection objects for a peer connection.
class NativeConnectionFactory final : public ConnectionFactory {
 public:
  NativeConnectionFactory(std::shared_ptr<IceTransportFactory> transport_factory,
                          CodecSupport codecs = DefaultCodecSupport());
  void SetClock(std::shared_ptr<SystemClock> clock) override;
  void SetMediaStreams(const MediaStreamIds& streams) override;
  std::shared_ptr<ConnectionInterface> Create(const ConnectionInfo& info,
                                              ConnectionCallbacks callbacks,
                                              std::shared_ptr<SignalSender> sender) override;

 private:
  const std::shared_ptr<IceTransportFactory> transport_factory_;
  const CodecSupport codecs_;
  std::mutex mutex_;
  std::shared_ptr<SystemClock> clock_ GUARDED_BY(mutex_);
  MediaStreamIds streams_ GUARDED_BY(mutex_);
};

}  // namespace sorvane
