/*
 * Paces RTP packets with two debts: sent bytes raise a media debt and a padding debt, and elapsed
 * time drains each at its own rate. EnqueuePacket fills the queue, ComputeNextSendTime turns the
 * debts into a due time, and ProcessPackets sends, probes or pads once that time has come.
 * last_process_time_ marks the moment up to which debts are drained, so UpdateTimeAndGetElapsed
 * and DrainDebts go together. Nothing here takes a lock, so callers must serialize their calls.
 */
#include "qos/pacing/pacing_controller.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {

using Kind = RtpPacketToSend::Kind;

const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

TimeDelta SizeOverRate(DataSize size, DataRate rate) {
  if (rate.IsZero()) return TimeDelta::Zero();
  if (size.IsPlusInfinity()) return TimeDelta::PlusInfinity();
  if (size.IsMinusInfinity()) return TimeDelta::MinusInfinity();
  if (rate.IsInfinite()) return TimeDelta::Zero();
  const __int128 us = static_cast<__int128>(size.bytes()) * 8000000 / rate.bps();
  if (us >= INT64_MAX) return TimeDelta::PlusInfinity();
  return TimeDelta::Micros(static_cast<int64_t>(us));
}

// last_process_time_, last_send_time_ and the queue start from last_timestamp_, so that member
// must be declared ahead of them.
PacingController::PacingController(Clock* clock, PacketSender* sender, PacingControllerConfig config)
    : clock_(clock),
      sender_(sender),
      drain_large_queues_(config.drain_large_queues),
      keyframe_flushing_(config.keyframe_flushing),
      send_burst_interval_(config.send_burst_interval),
      last_timestamp_(clock->Now()),
      last_process_time_(last_timestamp_),
      last_send_time_(last_timestamp_),
      packet_queue_(last_timestamp_, config.prioritize_audio_retransmission, config.packet_ttl),
      queue_time_limit_(config.queue_time_limit) {
  if (!drain_large_queues_) {
    SV_LOG_WARN("Pacer queues will not be drained, pushback experiment must be enabled.");
  }
}

PacingController::~PacingController() = default;

// Holds the previous reading when the clock steps back, so time as seen by the pacer never
// decreases.
Timestamp PacingController::CurrentTime() {
  Timestamp t = clock_->Now();
  if (t < last_timestamp_) {
    SV_LOG_WARN("Non-monotonic clock behavior observed. Previous timestamp: {}, new timestamp: {}",
                last_timestamp_.ms(), t.ms());
    t = last_timestamp_;
  }
  last_timestamp_ = t;
  return t;
}

// Moves last_process_time_ up to target and returns the time to drain for. A target in the past
// returns zero and moves nothing. After a long gap the mark still moves the whole way while the
// result is capped, so the excess is forfeited and not paid out later.
TimeDelta PacingController::UpdateTimeAndGetElapsed(Timestamp target) {
  if (last_process_time_.IsMinusInfinity() || target < last_process_time_) return TimeDelta::Zero();
  const TimeDelta elapsed = target - last_process_time_;
  last_process_time_ = target;
  if (elapsed > kMaxElapsedTime || target.IsPlusInfinity()) {
    SV_LOG_WARN("Elapsed time ({}) longer than expected, limiting to {}", elapsed.seconds(),
                kMaxElapsedTime.seconds());
    return kMaxElapsedTime;
  }
  return elapsed;
}

// The min keeps both debts from going below zero, so unused time cannot be saved up as credit.
void PacingController::DrainDebts(TimeDelta elapsed) {
  media_debt_ -= std::min(media_debt_, adjusted_media_rate_ * elapsed);
  padding_debt_ -= std::min(padding_debt_, padding_rate_ * elapsed);
}

// Media is charged to the padding debt too, so padding only fills what media leaves of the padding
// rate. Each debt is capped at kMaxDebtInTime worth of its current rate, which bounds the wait
// after a large send.
void PacingController::AddSentData(DataSize size) {
  media_debt_ = std::min(media_debt_ + size, adjusted_media_rate_ * kMaxDebtInTime);
  AddPaddingDebt(size);
}

void PacingController::AddPaddingDebt(DataSize size) {
  padding_debt_ = std::min(padding_debt_ + size, padding_rate_ * kMaxDebtInTime);
}

DataSize PacingController::QueuedDataSize() const {
  DataSize size = packet_queue_.SizeInPayloadBytes();
  if (include_overhead_ && size.IsFinite()) {
    size += transport_overhead_per_packet_ * static_cast<double>(packet_queue_.SizeInPackets());
  }
  return size;
}

TimeDelta PacingController::ExpectedQueueDelay() const { return SizeOverRate(QueuedDataSize(), adjusted_media_rate_); }

// Raises the media rate above pacing_rate_ when the queue would otherwise outlast its time limit.
// With 250,000 bytes queued, a 2 s limit and a 1 s average wait, 1 s is left, so 2 Mbps is needed.
// The 1 ms floor keeps the divisor positive once the average wait has passed the limit.
void PacingController::AdjustMediaRateForQueue(Timestamp now) {
  adjusted_media_rate_ = pacing_rate_;
  if (!drain_large_queues_) return;
  const DataSize queued = QueuedDataSize();
  if (queued <= DataSize::Zero()) return;
  packet_queue_.UpdateAverageQueueTime(now);
  TimeDelta left = queue_time_limit_.IsPlusInfinity() ? TimeDelta::PlusInfinity()
                                                      : queue_time_limit_ - packet_queue_.AverageQueueTime();
  left = std::max(left, TimeDelta::Millis(1));
  const DataRate needed = queued / left;
  if (needed > pacing_rate_) adjusted_media_rate_ = needed;
}

void PacingController::SetPacingRates(DataRate pacing_rate, DataRate padding_rate) {
  if (padding_rate > pacing_rate) {
    SV_LOG_WARN("Padding rate {}kbps is higher than the pacing rate {}kbps, capping.", padding_rate.kbps(),
                pacing_rate.kbps());
    padding_rate = pacing_rate;
  }
  if (pacing_rate > max_rate_ || padding_rate > max_rate_) {
    SV_LOG_WARN("Very high pacing rates ( > {} kbps) configured: pacing = {} kbps, padding = {}kbps.",
                max_rate_.kbps(), pacing_rate.kbps(), padding_rate.kbps());
    // The 10% headroom stops small further increases from logging again: after 100 Mbps the next
    // warning needs more than 110 Mbps.
    max_rate_ = std::max(pacing_rate, padding_rate) * 1.1;
  }
  pacing_rate_ = pacing_rate;
  padding_rate_ = padding_rate;
  AdjustMediaRateForQueue(CurrentTime());
}

void PacingController::SetCongested(bool congested) {
  if (!congested && congested_) {
    // Settles the debts up to now before sending reopens, so the next due time is counted from
    // this moment.
    DrainDebts(UpdateTimeAndGetElapsed(CurrentTime()));
    congested_ = false;
    ClearProbingSendFailure("congestion_cleared");
    return;
  }
  congested_ = congested;
}

// While the flag is set, ComputeNextSendTime ignores the probe time, so a probe that could not
// send does not keep the pacer waking for nothing. Callers clear it when something changes that
// may let the probe go out.
void PacingController::ClearProbingSendFailure(const char* trigger) {
  if (!probing_send_failure_) return;
  probing_send_failure_ = false;
  SV_LOG_INFO("Probe send unblocked: trigger={}", trigger);
}

void PacingController::Pause() {
  if (!paused_) SV_LOG_INFO("PacedSender paused.");
  paused_ = true;
  packet_queue_.SetPauseState(true, CurrentTime());
}

void PacingController::Resume() {
  const Timestamp now = CurrentTime();
  if (paused_) {
    SV_LOG_INFO("PacedSender resumed.");
    // Moves the mark without draining, so the paused span since the last update pays off no debt.
    // A Resume without a pause leaves the mark alone.
    last_process_time_ = now;
  }
  paused_ = false;
  packet_queue_.SetPauseState(false, now);
}

void PacingController::CreateProbeClusters(const std::vector<ProbeClusterConfig>& configs) {
  for (const auto& config : configs) prober_.CreateProbeCluster(config);
  ClearProbingSendFailure("new_probe_cluster");
}

void PacingController::AbortProbeClusters(const std::string& reason) {
  prober_.AbortAllClusters(reason);
  probing_send_failure_ = false;
}

void PacingController::DropPacketsForSsrc(uint32_t ssrc) {
  for (auto& packet : packet_queue_.RemovePacketsForSsrc(ssrc)) sender_->OnRtpPacketDropped(*packet);
}

void PacingController::SetAllowProbeWithoutMediaPacket(bool allow) {
  prober_.SetAllowProbeWithoutMediaPacket(allow);
  if (allow && prober_.is_probing()) ClearProbingSendFailure("padding_available");
}

bool PacingController::AudioQueued() const {
  return packet_queue_.LeadingPacketEnqueueTime(Kind::kAudio).IsFinite();
}

void PacingController::EnqueuePacket(std::unique_ptr<RtpPacketToSend> packet) {
  // The first packet of a key frame makes older queued packets of its stream and its RTX stream
  // obsolete. The HasKeyFramePackets check keeps a key frame that is already waiting from being
  // flushed by the next one.
  if (keyframe_flushing_ && packet->kind == Kind::kVideo && packet->key_frame && packet->first_packet_of_frame &&
      !packet_queue_.HasKeyFramePackets(packet->ssrc)) {
    const uint32_t ssrc = packet->ssrc;
    DropPacketsForSsrc(ssrc);
    if (auto rtx = sender_->RtxSsrcOf(ssrc)) DropPacketsForSsrc(*rtx);
    sender_->OnKeyFrameFlushed(ssrc, Timestamp::Micros(packet->capture_time));
  }
  prober_.OnIncomingPacket(DataSize::Bytes(static_cast<int64_t>(packet->payload_size)));
  if (prober_.is_probing()) ClearProbingSendFailure("media_packet_available");
  const Timestamp now = CurrentTime();
  if (packet_queue_.Empty()) {
    // Idle time earns no budget.
    const Timestamp next = ComputeNextSendTime();
    // Must run before Push, while ComputeNextSendTime still sees an empty queue. Time is settled
    // only up to the earlier of the due time and now.
    const Timestamp target = next.IsFinite() && next < now ? next : now;
    DrainDebts(UpdateTimeAndGetElapsed(target));
  }
  packet_queue_.Push(now, std::move(packet));
  seen_first_packet_ = true;
  // Comes after Push so that the new packet counts towards the queue size.
  AdjustMediaRateForQueue(now);
}

// Picks the due time in order of priority: pause, probe, audio, congestion, then media or padding.
// Each result is capped by the next probe expiry, so that expired clusters get removed on time.
Timestamp PacingController::ComputeNextSendTime() {
  const Timestamp expiry = prober_.NextExpiryTime();
  const Timestamp now = CurrentTime();
  const Timestamp keep_alive = last_send_time_ + kPausedProcessInterval;
  auto result = [&](Timestamp r) { return std::min(expiry, r); };

  if (paused_) return result(keep_alive);
  if (prober_.is_probing() && !probing_send_failure_) {
    const Timestamp probe = prober_.NextProbeTime();
    if (!probe.IsPlusInfinity()) return result(probe.IsMinusInfinity() ? now : probe);
  }
  const Timestamp audio = packet_queue_.LeadingPacketEnqueueTime(Kind::kAudio);
  // Audio is due from its enqueue time, whatever the debts or congestion say.
  if (audio.IsFinite()) return result(audio);
  if (congested_ || !seen_first_packet_) return result(keep_alive);

  Timestamp r;
  if (!packet_queue_.Empty() && adjusted_media_rate_ > DataRate::Zero()) {
    const TimeDelta drain = SizeOverRate(media_debt_, adjusted_media_rate_);
    // A debt that drains within the burst window does not delay media. With 1,150 bytes of debt at
    // 20 Mbps the drain is 460 us: a 5 ms window makes the packet due at last_process_time_, a
    // zero window 460 us later.
    const TimeDelta burst =
        std::min(SizeOverRate(max_burst_size_, adjusted_media_rate_), send_burst_interval_);
    r = last_process_time_ + (drain < burst ? TimeDelta::Zero() : drain);
  } else if (packet_queue_.Empty() && padding_rate_ > DataRate::Zero()) {
    TimeDelta drain =
        std::max(SizeOverRate(padding_debt_, padding_rate_), SizeOverRate(media_debt_, adjusted_media_rate_));
    // SizeOverRate rounds down, so one byte at 100 Mbps gives zero although debt remains. Padding
    // needs a padding debt of exactly zero, so waiting 1 us lets the remainder drain.
    if (drain.IsZero() && (!padding_debt_.IsZero() || !media_debt_.IsZero())) drain = TimeDelta::Micros(1);
    r = last_process_time_ + drain;
  } else {
    r = last_process_time_ + kPausedProcessInterval;
  }
  return result(std::min(r, keep_alive));
}

DataSize PacingController::PacketSize(const RtpPacketToSend& p) const {
  DataSize size = DataSize::Bytes(static_cast<int64_t>(p.payload_size + p.padding_size));
  if (include_overhead_) {
    size += DataSize::Bytes(static_cast<int64_t>(p.payload_offset)) + transport_overhead_per_packet_;
  }
  return size;
}

// Returns null when nothing may leave now, which ProcessPackets takes as its cue to consider
// padding. Congestion holds back everything unless audio is queued, probes included.
std::unique_ptr<RtpPacketToSend> PacingController::TakeNextPacket(const PacedPacketInfo& info, Timestamp target,
                                                                  Timestamp now) {
  const bool audio_queued = AudioQueued();
  if (congested_ && !audio_queued) return nullptr;
  const bool is_probe = info.probe_cluster_id != -1;
  // A cluster's first packet is padding if the sender can supply it, otherwise queued media starts
  // the probe.
  if (is_probe && info.probe_cluster_bytes_sent == 0) {
    auto padding = sender_->GeneratePadding(DataSize::Bytes(1));
    if (!padding.empty()) return std::move(padding.front());
  }
  if (packet_queue_.Empty()) return nullptr;
  if (!is_probe && !audio_queued) {
    if (congested_) return nullptr;
    if (now <= target && send_burst_interval_.IsZero()) {
      // Without a burst allowance, a packet waits if the remaining debt would drain only after
      // target.
      if (now + SizeOverRate(media_debt_, adjusted_media_rate_) > target) return nullptr;
    }
  }
  return packet_queue_.Pop();
}

// Runs one round: keep-alive, due check, send loop, then probe bookkeeping. OnProcessRoundDone is
// called on each way out, and a new early return must do the same.
void PacingController::ProcessPackets() {
  const Timestamp now = CurrentTime();
  if (prober_.RemoveExpiredClusters(now)) probing_send_failure_ = false;

  // The keep-alive comes before the pause check, so it goes out while paused as well, and it
  // bypasses the queue.
  if (now - last_send_time_ >= kPausedProcessInterval) {
    if (seen_first_packet_) {
      DataSize total = DataSize::Zero();
      for (auto& padding : sender_->GeneratePadding(DataSize::Bytes(1))) {
        total += DataSize::Bytes(static_cast<int64_t>(padding->payload_size + padding->padding_size));
        sender_->SendPacket(std::move(padding), PacedPacketInfo());
        for (auto& fec : sender_->TakeFecPackets()) EnqueuePacket(std::move(fec));
      }
      if (total > DataSize::Zero()) AddSentData(total);
    }
    // Set even if no padding was produced, otherwise the keep-alive time would stay in the past
    // and be due again at once.
    last_send_time_ = now;
  }

  if (paused_) {
    sender_->OnProcessRoundDone();
    return;
  }

  Timestamp target = ComputeNextSendTime();
  if (!now.IsPlusInfinity()) {
    // Probes may go out up to 1 ms early. Other early wake-ups only drain the debts and leave.
    const TimeDelta margin = prober_.is_probing() ? TimeDelta::Millis(1) : TimeDelta::Zero();
    if (now + margin < target) {
      DrainDebts(UpdateTimeAndGetElapsed(now));
      sender_->OnProcessRoundDone();
      return;
    }
  }
  // Drains up to target, not now, so that a late wake-up can catch up in the loop below.
  const TimeDelta elapsed = UpdateTimeAndGetElapsed(target);
  if (elapsed > TimeDelta::Zero()) DrainDebts(elapsed);

  PacedPacketInfo info;
  bool probing = false;
  DataSize recommended_probe_size = DataSize::Zero();
  if (prober_.is_probing()) {
    if (auto cluster = prober_.CurrentCluster(now)) info = *cluster;
    if (info.probe_cluster_id != -1) {
      probing = true;
      recommended_probe_size = prober_.RecommendedMinProbeSize();
    }
  }

  DataSize bytes_sent = DataSize::Zero();
  int32_t packets_sent = 0;
  int64_t padding_generated = 0;
  bool padding_unavailable = false;
  bool loop_ended = false;
  for (int i = 0; i < kMaxIterations; ++i) {
    auto packet = TakeNextPacket(info, target, now);
    if (packet) {
      // Size and kind are read first because SendPacket takes ownership of the packet.
      const DataSize size = PacketSize(*packet);
      const Kind kind = *packet->kind;
      sender_->SendPacket(std::move(packet), info);
      for (auto& fec : sender_->TakeFecPackets()) EnqueuePacket(std::move(fec));
      bytes_sent += size;
      packets_sent += 1;
      if (kind != Kind::kPadding && !first_sent_packet_time_) first_sent_packet_time_ = now;
      if ((kind != Kind::kAudio || account_for_audio_) && size > DataSize::Zero()) AddSentData(size);
      last_send_time_ = now;
      if (probing) {
        info.probe_cluster_bytes_sent += static_cast<int32_t>(size.bytes());
        if (DataSize::Bytes(info.probe_cluster_bytes_sent) >= recommended_probe_size) {
          loop_ended = true;
          break;
        }
        // A probe does not stop when the next due time lies ahead; it sends back to back until the
        // recommended size is reached.
        target = std::min(ComputeNextSendTime(), now);
        DrainDebts(UpdateTimeAndGetElapsed(target));
      } else {
        // Replays the due times missed by a late wake-up. At 20 Mbps with no burst window, no
        // starting debt, a target of 10.00 ms and now at 10.90 ms, 1,150-byte packets go out for
        // 10.00 and 10.46, and the loop ends because 10.92 is past now.
        const Timestamp t = ComputeNextSendTime();
        if (t > now) {
          loop_ended = true;
          break;
        }
        target = t;
        DrainDebts(UpdateTimeAndGetElapsed(t));
      }
      continue;
    }

    if (now.IsPlusInfinity()) {
      last_process_time_ = target = Timestamp::PlusInfinity();
    } else if (target.IsMinusInfinity() || now - target > kMaxPaddingReplayDuration) {
      // Limits how far back missed padding is made up, and the max keeps the mark from moving
      // backwards.
      target = now - kMaxPaddingReplayDuration;
      last_process_time_ = std::max(last_process_time_, target);
    }
    // Media that is being held back must not be overtaken by padding.
    if (!packet_queue_.Empty() || congested_) {
      loop_ended = true;
      break;
    }
    DataSize padding_size;
    if (recommended_probe_size > DataSize::Zero()) {
      if (recommended_probe_size.IsPlusInfinity()) {
        padding_size = DataSize::PlusInfinity();
      } else if (recommended_probe_size - bytes_sent > DataSize::Zero()) {
        // Padding fills the rest of the probe: 2,500 bytes recommended with 1,150 sent asks for
        // 1,350.
        padding_size = recommended_probe_size - bytes_sent;
      } else {
        loop_ended = true;
        break;
      }
    } else {
      // Outside probes, padding is asked for in 5 ms portions, 500 bytes at 800 kbps, and only
      // once the padding debt is paid.
      const DataSize product = padding_rate_ * TimeDelta::Millis(5);
      if (padding_rate_ > DataRate::Zero() && padding_debt_.IsZero() && product >= DataSize::Bytes(1)) {
        padding_size = product;
      } else {
        loop_ended = true;
        break;
      }
    }
    auto padding = sender_->GeneratePadding(padding_size);
    if (padding.empty()) {
      if (probing) padding_unavailable = true;
      // Charged although nothing was sent, so the due time moves on instead of asking for padding
      // again immediately.
      AddPaddingDebt(padding_size);
      loop_ended = true;
      break;
    }
    padding_generated += static_cast<int64_t>(padding.size());
    // Padding goes through the queue, and the next pass of the loop sends and charges it.
    for (auto& p : padding) EnqueuePacket(std::move(p));
  }

  if (!loop_ended) {
    SV_LOG_ERROR(
        "PacingController exceeded max iterations in send-loop. Debug info: packets sent = {}, padding packets "
        "generated = {}, bytes sent = {}, probing = {}, recommended_probe_size = {}, now = {}, target_send_time = {}, "
        "last_process_time = {}, last_send_time = {}, paused = {}, media_debt = {}, padding_debt = {}, pacing_rate = "
        "{}, adjusted_media_rate = {}, padding_rate = {}, queue size (packets) = {}, queue size (payload bytes) = {}",
        packets_sent, padding_generated, bytes_sent.bytes(), BoolText(probing), recommended_probe_size.bytes(),
        now.us(), target.us(), last_process_time_.us(), last_send_time_.us(), BoolText(paused_), media_debt_.bytes(),
        padding_debt_.bytes(), pacing_rate_.bps(), adjusted_media_rate_.bps(), padding_rate_.bps(),
        packet_queue_.SizeInPackets(), ToString(packet_queue_.SizeInPayloadBytes()));
    // Restarts timing from now, so the next round does not replay the same backlog.
    last_process_time_ = now;
    last_send_time_ = now;
    sender_->OnProcessRoundDone();
    return;
  }

  if (probing) {
    // ProbeSent is reported only for bytes that really left. A blocked probe sets the flag
    // instead, which also limits the warning to one per blockage.
    if (bytes_sent > DataSize::Zero()) {
      probing_send_failure_ = false;
      prober_.ProbeSent(CurrentTime(), bytes_sent, packets_sent);
    } else if (!probing_send_failure_) {
      const char* reason = congested_ ? "congested" : padding_unavailable ? "padding_unavailable" : "no_media_or_padding";
      SV_LOG_WARN(
          "Probe cluster send blocked: id={} reason={} target_bitrate_bps={} target_bytes={} target_probe_batches={} "
          "actual_bytes=0 actual_packets=0",
          info.probe_cluster_id, reason, info.send_bitrate.bps(), info.probe_cluster_min_bytes,
          info.probe_cluster_min_probes);
      probing_send_failure_ = true;
    }
  }
  // The queue has changed during the round, so the rate that drains it is worked out anew.
  AdjustMediaRateForQueue(CurrentTime());
  sender_->OnProcessRoundDone();
}

}  // namespace sorvane::webrtc
