#pragma once

// Receive-side bandwidth estimate from the abs-send-time stamps of received
// packets: send-burst grouping, the over-use filter and detector, AIMD rate
// control, and probe-cluster detection during start-up. Not thread-safe.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "qos/aimd_rate_control.h"
#include "qos/clock.h"
#include "qos/inter_arrival.h"
#include "qos/overuse_estimator.h"
#include "qos/rate_statistics.h"
#include "qos/units.h"
#include "rtp/rtp_packet_received.h"

namespace sorvane::webrtc {

class CallStatsObserver {
 public:
  virtual ~CallStatsObserver() = default;
  virtual void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) = 0;
};

class RemoteBitrateObserver {
 public:
  virtual ~RemoteBitrateObserver() = default;
  virtual void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate_bps) = 0;
};

class RemoteBitrateEstimator : public CallStatsObserver {
 public:
  virtual void IncomingPacket(const RtpPacketReceived& packet) = 0;
  virtual void RemoveStream(uint32_t ssrc) = 0;
  virtual DataRate LatestEstimate() const = 0;
  virtual TimeDelta Process() = 0;
};

class RemoteBitrateEstimatorAbsSendTime : public RemoteBitrateEstimator {
 public:
  static constexpr uint32_t kGroupLengthTicks = 335544;  // 5 ms of 2^26 ticks per second
  static constexpr double kTimestampToMs = 1000.0 / (1 << 26);

  RemoteBitrateEstimatorAbsSendTime(std::shared_ptr<Clock> clock, RemoteBitrateObserver* observer);
  ~RemoteBitrateEstimatorAbsSendTime() override;

  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override;
  void IncomingPacket(const RtpPacketReceived& packet) override;
  void RemoveStream(uint32_t ssrc) override { ssrcs_.erase(ssrc); }
  DataRate LatestEstimate() const override;
  TimeDelta Process() override { return TimeDelta::PlusInfinity(); }

  bool has_inter_arrival() const { return inter_arrival_ != nullptr; }
  size_t probe_count() const { return probes_.size(); }

 private:
  struct Probe {
    Timestamp send_time;
    Timestamp recv_time;
    DataSize size;
  };
  struct Cluster {
    TimeDelta send_mean = TimeDelta::Zero();
    TimeDelta recv_mean = TimeDelta::Zero();
    DataSize mean_size = DataSize::Zero();
    int count = 0;
    int num_above_min_delta = 0;
    DataRate SendRate() const { return mean_size / send_mean; }
    DataRate RecvRate() const { return mean_size / recv_mean; }
  };

  std::vector<Cluster> ComputeClusters() const;
  const Cluster* FindBestProbe(const std::vector<Cluster>& clusters) const;
  bool ProcessClusters(Timestamp now);
  void TimeoutStreams(Timestamp now);

  std::shared_ptr<Clock> clock_;
  RemoteBitrateObserver* const observer_;
  std::unique_ptr<InterArrival> inter_arrival_;
  std::unique_ptr<OveruseEstimator> estimator_;
  OveruseDetector detector_;
  std::unique_ptr<BitrateTracker> incoming_bitrate_ = std::make_unique<BitrateTracker>(TimeDelta::Seconds(1));
  bool incoming_bitrate_initialized_ = false;
  std::map<uint32_t, Timestamp> ssrcs_;
  std::deque<Probe> probes_;
  Timestamp first_packet_time_ = Timestamp::MinusInfinity();
  Timestamp last_update_ = Timestamp::MinusInfinity();
  AimdRateControl remote_rate_{/*send_side=*/false};
};

}  // namespace sorvane::webrtc
