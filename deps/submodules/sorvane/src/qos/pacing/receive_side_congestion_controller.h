#pragma once

// Congestion control of a video receiver: RFC 8888 feedback sent outside the
// locks one batch at a time, and a receive-side estimate whose REMB goes
// through a throttler.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "qos/clock.h"
#include "qos/congestion_control_feedback_generator.h"
#include "qos/pacing/remote_bitrate_estimator_abs_send_time.h"
#include "qos/rtp_packet_info.h"
#include "rtcp/rtcp_packet.h"

namespace sorvane::webrtc {

class RembThrottler : public RemoteBitrateObserver {
 public:
  using RembSender = std::function<void(int64_t bitrate_bps, std::vector<uint32_t> ssrcs)>;
  static constexpr TimeDelta kRembSendInterval = TimeDelta::Millis(200);

  RembThrottler(RembSender sender, std::shared_ptr<Clock> clock);
  void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate_bps) override;

 private:
  RembSender sender_;
  std::shared_ptr<Clock> clock_;
  Mutex mutex_;
  Timestamp last_remb_time_ GUARDED_BY(mutex_) = Timestamp::MinusInfinity();
  DataRate last_send_bitrate_ GUARDED_BY(mutex_) = DataRate::PlusInfinity();
  DataRate max_remb_bitrate_ GUARDED_BY(mutex_) = DataRate::PlusInfinity();
};

class ReceiveSideCongestionController : public CallStatsObserver {
 public:
  using RtcpSender = std::function<void(std::vector<std::unique_ptr<RtcpPacket>> packets)>;

  ReceiveSideCongestionController(std::shared_ptr<Clock> clock, RtcpSender rtcp_sender,
                                  RembThrottler::RembSender remb_sender);
  ~ReceiveSideCongestionController() override;

  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override;
  // True when the packet is the first since the last report: MaybeProcess
  // is then due again, at most 25 ms later.
  bool OnReceivedPacket(const ReceivedPacketInfo& packet);
  // Time until the next call is due; never negative, infinite while no
  // packet came since the last report.
  TimeDelta MaybeProcess();

  // Receive-side estimator; fed only by callers that hand it packets directly.
  RemoteBitrateEstimatorAbsSendTime& remote_estimator() { return estimator_; }

 private:
  void SendPendingRtcp();
  // Called by the generator, which runs under the feedback lock.
  void AppendPending(std::vector<std::unique_ptr<RtcpPacket>> packets) NO_THREAD_SAFETY_ANALYSIS;

  std::shared_ptr<Clock> clock_;
  RembThrottler remb_throttler_;
  Mutex feedback_mutex_;
  RtcpSender rtcp_sender_;
  std::vector<std::unique_ptr<RtcpPacket>> pending_ GUARDED_BY(feedback_mutex_);
  bool sending_ GUARDED_BY(feedback_mutex_) = false;
  CongestionControlFeedbackGenerator generator_ GUARDED_BY(feedback_mutex_);
  Mutex estimator_mutex_;
  RemoteBitrateEstimatorAbsSendTime estimator_ GUARDED_BY(estimator_mutex_);
};

}  // namespace sorvane::webrtc
