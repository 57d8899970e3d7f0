/*
 * Declares the feedback interface and an implementation that limits reports to a share of the send
 * rate. The caller passes in arrivals, calls Process and waits for the returned time before
 * calling it again; after an infinite time the next arrival restarts the schedule. Trackers keep
 * the history of one stream each, while the generator holds the timing shared by all of them.
 */
#pragma once

// Receiver side of RFC 8888: records every media packet's arrival per SSRC
// and emits paced feedback covering every sequence number.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "qos/clock.h"
#include "qos/rtp_packet_info.h"
#include "qos/sequence_number_unwrapper.h"
#include "rtcp/congestion_control_feedback.h"

namespace sorvane::webrtc {

class RtpTransportFeedbackGenerator {
 public:
  virtual ~RtpTransportFeedbackGenerator() = default;
  virtual void OnReceivedPacket(const ReceivedPacketInfo& packet) = 0;
  virtual TimeDelta Process(Timestamp now) = 0;
  virtual void OnSendBandwidthEstimateChanged(DataRate estimate) = 0;
  virtual void SetTransportOverhead(DataSize overhead_per_packet) = 0;
};

class FeedbackStreamTracker {
 public:
  // A quarter of the 16-bit sequence space.
  static constexpr size_t kMaxArrivalRecords = 16384;

  FeedbackStreamTracker() = default;
  void ReceivedPacket(const ReceivedPacketInfo& packet);
  void AddPacketReports(Timestamp report_time, std::vector<rtcp::CongestionControlFeedback::PacketReport>& out);

 private:
  struct Received {
    uint32_t ssrc;
    // Extended beyond 16 bits, so that the order holds across a wrap.
    int64_t unwrapped;
    Timestamp arrival;
    int32_t ecn;
  };
  // The next report starts right after this number. Normally it is the highest one reported, but a
  // late arrival lowers it.
  std::optional<int64_t> last_sequence_number_in_feedback_;
  SequenceNumberUnwrapper unwrapper_;
  // Copies since the last report, duplicates included; AddPacketReports empties it.
  std::vector<Received> received_;
  std::unordered_map<int64_t, Received> arrivals_;
  // Keys of arrivals_ in order of insertion; the two have to change together.
  std::deque<int64_t> arrival_order_;
};

class CongestionControlFeedbackGenerator : public RtpTransportFeedbackGenerator {
 public:
  using RtcpSender = std::function<void(std::vector<std::unique_ptr<RtcpPacket>> packets)>;

  CongestionControlFeedbackGenerator(std::shared_ptr<Clock> clock, RtcpSender sender);
  void OnReceivedPacket(const ReceivedPacketInfo& packet) override;
  // Infinite while no packet came since the last report.
  TimeDelta Process(Timestamp now) override;
  // A packet came since the last report: a report is due at a time.
  bool AwaitingReport() const { return first_arrival_since_feedback_.has_value(); }
  void OnSendBandwidthEstimateChanged(DataRate estimate) override;
  void SetTransportOverhead(DataSize overhead_per_packet) override { packet_overhead_ = overhead_per_packet; }

 private:
  // After a marker the report is due as soon as pacing allows, otherwise no sooner than 25 ms
  // after the first arrival.
  Timestamp NextFeedbackTime() const;
  void SendFeedback(Timestamp now);
  void CalculateNextPossibleSendTime(DataSize feedback_size, Timestamp now);

  static constexpr TimeDelta kMinTimeBetweenFeedback = TimeDelta::Millis(25);
  static constexpr TimeDelta kMaxWaitForMarker = TimeDelta::Millis(25);
  static constexpr TimeDelta kMaxTimeBetweenFeedback = TimeDelta::Millis(250);

  std::shared_ptr<Clock> clock_;
  RtcpSender sender_;
  // Applies until the first bandwidth estimate replaces it.
  DataRate max_feedback_rate_ = DataRate::BitsPerSec(1000000);
  DataSize packet_overhead_ = DataSize::Zero();
  // Feedback bytes, overhead included, not yet paid for by elapsed time.
  DataSize send_rate_debt_ = DataSize::Zero();
  // Ordered by SSRC, so a report lists the streams in ascending order.
  std::map<uint32_t, FeedbackStreamTracker> trackers_;
  Timestamp last_feedback_sent_time_ = Timestamp::Zero();
  std::optional<Timestamp> first_arrival_since_feedback_;
  bool marker_seen_ = false;
  Timestamp next_possible_feedback_send_time_ = Timestamp::Zero();
};

}  // namespace sorvane::webrtc
