/*
 * Packets enter through EnqueuePacket, wait in packet_queue_ and leave through the PacketSender
 * callbacks when the owner runs ProcessPackets. The owner asks ComputeNextSendTime when to wake,
 * waits until then and processes, and repeats the pair because sending changes the debts on which
 * the next answer depends. The setters for rates, congestion, pause and probes change the state
 * that both calls share. Time comes from the injected clock, so tests can drive the class by hand.
 */
#pragma once

// Pacing core of the send path: releases queued packets at the pacing rate
// with media and padding debt, burst limits, keep-alive padding, key-frame
// flushing and interleaved probe bursts. Single-threaded: the owner calls
// it from one task queue and decides when it runs (ComputeNextSendTime).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qos/clock.h"
#include "qos/network_types.h"
#include "qos/pacing/bitrate_prober.h"
#include "qos/pacing/prioritized_packet_queue.h"
#include "qos/units.h"
#include "rtp/rtp_packet_to_send.h"

namespace sorvane::webrtc {

// Start-up settings. Draining and key-frame flushing live in const members and stay fixed for the
// controller's life, while the queue time limit and burst interval can be replaced later through
// setters.
struct PacingControllerConfig {
  // Lets the media rate rise above the pacing rate when the queue would otherwise outlast
  // queue_time_limit.
  bool drain_large_queues = true;
  TimeDelta queue_time_limit = TimeDelta::Seconds(2);
  bool keyframe_flushing = true;
  bool prioritize_audio_retransmission = false;
  PrioritizedPacketQueue::TimeToLive packet_ttl;
  // Debt that drains within this interval does not delay the next send. At 1 Mbps, 4000 bytes
  // drain in 32 ms and cause no wait, while 6000 bytes need 48 ms and are waited out in full.
  TimeDelta send_burst_interval = TimeDelta::Millis(40);
};

// bytes × 8 000 000 ÷ bps, truncated; a zero rate gives zero.
TimeDelta SizeOverRate(DataSize size, DataRate rate);

class PacingController {
 public:
  // Outgoing side of the controller. Packets change owner through unique_ptr in both directions,
  // and the two methods with an empty body may be left out by an implementation.
  class PacketSender {
   public:
    virtual ~PacketSender() = default;
    virtual void SendPacket(std::unique_ptr<RtpPacketToSend> packet, const PacedPacketInfo& info) = 0;
    virtual std::vector<std::unique_ptr<RtpPacketToSend>> TakeFecPackets() = 0;
    // An empty result is allowed. During a probe it marks the send as blocked, so the pacer stops
    // waking for that probe.
    virtual std::vector<std::unique_ptr<RtpPacketToSend>> GeneratePadding(DataSize size) = 0;
    virtual void OnProcessRoundDone() {}
    virtual void OnRetransmissionsAborted(uint32_t /*ssrc*/, const std::vector<uint16_t>& /*seqs*/) {}
    // Returns nullopt for a stream without a retransmission stream; otherwise a key-frame flush
    // drops the packets queued there too.
    virtual std::optional<uint32_t> RtxSsrcOf(uint32_t media_ssrc) const = 0;
    virtual void OnRtpPacketDropped(const RtpPacketToSend& packet) = 0;
    virtual void OnKeyFrameFlushed(uint32_t media_ssrc, Timestamp capture_time) = 0;
  };

  static constexpr TimeDelta kMaxElapsedTime = TimeDelta::Seconds(2);
  static constexpr TimeDelta kPausedProcessInterval = TimeDelta::Millis(500);
  static constexpr TimeDelta kMaxPaddingReplayDuration = TimeDelta::Millis(50);
  static constexpr TimeDelta kMaxDebtInTime = TimeDelta::Millis(500);
  // Works beside the burst interval: at 100 Mbps a debt of 63000 bytes waits 5.04 ms although that
  // is far below 40 ms. With both defaults the size limit takes over above 12.6 Mbps.
  static constexpr DataSize kDefaultBurstSize = DataSize::Bytes(63000);
  static constexpr int kMaxIterations = 1 << 16;

  PacingController(Clock* clock, PacketSender* sender, PacingControllerConfig config);
  ~PacingController();
  PacingController(const PacingController&) = delete;
  PacingController& operator=(const PacingController&) = delete;

  // Takes ownership. The packet's kind must be set, because the queue dereferences it to choose a
  // priority level.
  void EnqueuePacket(std::unique_ptr<RtpPacketToSend> packet);
  void ProcessPackets();
  Timestamp ComputeNextSendTime();

  void SetPacingRates(DataRate pacing_rate, DataRate padding_rate);
  void SetCongested(bool congested);
  void Pause();
  void Resume();
  void CreateProbeClusters(const std::vector<ProbeClusterConfig>& configs);
  void AbortProbeClusters(const std::string& reason);
  void DropPacketsForSsrc(uint32_t ssrc);
  void SetProbingEnabled(bool enabled) { prober_.SetEnabled(enabled); }
  void SetAllowProbeWithoutMediaPacket(bool allow);
  void SetProbeAbortedCallback(BitrateProber::AbortedCallback cb) { prober_.SetProbeAbortedCallback(std::move(cb)); }
  void SetProbeCompletedCallback(BitrateProber::CompletedCallback cb) {
    prober_.SetProbeCompletedCallback(std::move(cb));
  }
  bool IsProbing() const { return prober_.is_probing(); }
  void SetAccountForAudioPackets(bool account) { account_for_audio_ = account; }
  void SetIncludeOverhead() { include_overhead_ = true; }
  void SetTransportOverhead(DataSize overhead) { transport_overhead_per_packet_ = overhead; }
  void SetQueueTimeLimit(TimeDelta limit) { queue_time_limit_ = limit; }
  void SetSendBurstInterval(TimeDelta interval) { send_burst_interval_ = interval; }
  // Zero or a negative size restores the default, so a burst limit of zero cannot be configured.
  void SetMaxBurstSize(DataSize size) { max_burst_size_ = size <= DataSize::Zero() ? kDefaultBurstSize : size; }

  DataSize QueuedDataSize() const;
  TimeDelta ExpectedQueueDelay() const;
  Timestamp OldestEnqueueTime() const { return packet_queue_.OldestEnqueueTime(); }
  std::optional<Timestamp> FirstSentPacketTime() const { return first_sent_packet_time_; }
  // Not const because it remembers the last reading: when the clock steps back, the earlier and
  // larger value is returned again.
  Timestamp CurrentTime();

  // Read-only views for the owner's diagnostics and for tests.
  DataSize max_burst_size() const { return max_burst_size_; }
  DataRate pacing_rate() const { return pacing_rate_; }
  DataRate adjusted_media_rate() const { return adjusted_media_rate_; }
  DataRate padding_rate() const { return padding_rate_; }
  DataSize media_debt() const { return media_debt_; }
  DataSize padding_debt() const { return padding_debt_; }
  Timestamp last_process_time() const { return last_process_time_; }
  Timestamp last_send_time() const { return last_send_time_; }
  bool probing_send_failure() const { return probing_send_failure_; }
  bool paused() const { return paused_; }
  const PrioritizedPacketQueue& packet_queue() const { return packet_queue_; }
  BitrateProber& prober() { return prober_; }

 private:
  friend class PacingControllerTestPeer;

  // Returns the step since the last processed time, limited to kMaxElapsedTime. A target before
  // that time gives zero, so debts cannot grow through a negative drain.
  TimeDelta UpdateTimeAndGetElapsed(Timestamp target);
  void DrainDebts(TimeDelta elapsed);
  void AddSentData(DataSize size);
  void AddPaddingDebt(DataSize size);
  void AdjustMediaRateForQueue(Timestamp now);
  void ClearProbingSendFailure(const char* trigger);
  std::unique_ptr<RtpPacketToSend> TakeNextPacket(const PacedPacketInfo& info, Timestamp target, Timestamp now);
  bool AudioQueued() const;
  DataSize PacketSize(const RtpPacketToSend& p) const;
  void SendAndAccount(std::unique_ptr<RtpPacketToSend> packet, const PacedPacketInfo& info, Timestamp now,
                      DataSize size);

  Clock* const clock_;
  // Raw pointer, like clock_, so both objects have to outlive the controller.
  PacketSender* const sender_;
  const bool drain_large_queues_;
  const bool keyframe_flushing_;
  // Threshold for the high-rate warning. It rises when a warning is logged, so that repeating the
  // same rate does not fill the log.
  DataRate max_rate_ = DataRate::BitsPerSec(100000000);
  DataSize transport_overhead_per_packet_ = DataSize::Zero();
  TimeDelta send_burst_interval_;
  DataSize max_burst_size_ = kDefaultBurstSize;
  Timestamp last_timestamp_;
  bool paused_ = false;
  DataSize media_debt_ = DataSize::Zero();
  DataSize padding_debt_ = DataSize::Zero();
  DataRate pacing_rate_ = DataRate::Zero();
  DataRate adjusted_media_rate_ = DataRate::Zero();
  DataRate padding_rate_ = DataRate::Zero();
  BitrateProber prober_;
  // Set when a probe is due but congestion or a lack of padding blocks it. While set, the probe
  // does not pull the next send time forward, which would make the owner spin. Lifting congestion
  // clears it.
  bool probing_send_failure_ = false;
  Timestamp last_process_time_;
  Timestamp last_send_time_;
  std::optional<Timestamp> first_sent_packet_time_;
  // Keep-alive padding is held back until a first packet has been seen, however long the silence
  // before it.
  bool seen_first_packet_ = false;
  PrioritizedPacketQueue packet_queue_;
  bool congested_ = false;
  TimeDelta queue_time_limit_;
  bool account_for_audio_ = false;
  bool include_overhead_ = false;
};

}  // namespace sorvane::webrtc
