/*
 * Paces outgoing RTP packets through a WebRTC PacingController and adds its own rules for
 * dropping, holding and budgeting them. Public calls hand their work to the pacer task queue with
 * RunOrPost; AdmitPacket filters a packet on entry, and the controller later gives it back through
 * SendPacket, which checks again, numbers it and passes it to on_sent_. MaybeProcessPackets runs
 * the send rounds and posts the next wake. Retransmissions over budget wait in held_ and are
 * retried at each round. Queue statistics are copied under a mutex for readers on other threads.
 */
#include "qos/pacing/paced_sender.h"

#include <algorithm>
#include <utility>

#include "common/logger.h"

namespace sorvane {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::PacedPacketInfo;
using webrtc::Timestamp;
using webrtc::TimeDelta;
using Kind = webrtc::RtpPacketToSend::Kind;

// Added to a packet's own size whenever a budget is charged, so a 100-byte packet costs 164.
constexpr int64_t kBudgetOverheadBytes = 64;
constexpr TimeDelta kMaxRetransmissionAge = TimeDelta::Seconds(1);
constexpr TimeDelta kHoldBackTime = TimeDelta::Millis(200);
constexpr TimeDelta kMaxFecAge = TimeDelta::Millis(150);
constexpr TimeDelta kHeldRetryInterval = TimeDelta::Millis(10);
// Wakes posted with a longer delay than this, or with none, are left out of the lateness
// statistics.
constexpr TimeDelta kMaxSampledDeadline = TimeDelta::Millis(20);
constexpr int32_t kLatenessSamples = 128;

webrtc::PacingControllerConfig MakeConfig(bool queue_draining_off) {
  webrtc::PacingControllerConfig config;
  config.drain_large_queues = !queue_draining_off;
  config.queue_time_limit = TimeDelta::Seconds(2);
  config.keyframe_flushing = true;
  config.prioritize_audio_retransmission = false;
  config.send_burst_interval = TimeDelta::Millis(40);
  return config;
}

// payload_offset counts as the bytes in front of the payload, so this is the full RTP packet.
int64_t TotalSize(const webrtc::RtpPacketToSend& p) {
  return static_cast<int64_t>(p.payload_offset + p.payload_size + p.padding_size);
}

int64_t BudgetBytes(const webrtc::RtpPacketToSend& p) { return TotalSize(p) + kBudgetOverheadBytes; }

Timestamp CaptureTime(const webrtc::RtpPacketToSend& p) { return Timestamp::Micros(p.capture_time); }

bool IsRetransmission(const webrtc::RtpPacketToSend& p) { return p.kind == Kind::kRetransmission; }

// Bytes 2 and 3 of an RTP header hold the sequence number, high byte first: 0x1234 is written as
// 0x12, 0x34. With a shorter buffer only the field is set.
void WriteSequenceNumber(webrtc::RtpPacketToSend& p, uint16_t seq) {
  p.sequence_number = seq;
  if (p.buffer.size() < 4) return;
  uint8_t* data = p.buffer.MutableData();
  data[2] = static_cast<uint8_t>(seq >> 8);
  data[3] = static_cast<uint8_t>(seq);
}

}  // namespace

// The controller is built from the clock_ member, since the parameter has been moved from by then;
// clock_ must therefore be initialised before controller_.
PacedSender::PacedSender(std::shared_ptr<void> ice_agent, std::shared_ptr<webrtc::Clock> clock,
                         std::shared_ptr<PacerTaskQueue> queue, bool queue_draining_off, bool probe_after_first_video)
    : ice_agent_(std::move(ice_agent)),
      clock_(std::move(clock)),
      controller_(std::make_unique<webrtc::PacingController>(clock_.get(), this, MakeConfig(queue_draining_off))),
      probe_after_first_video_(probe_after_first_video),
      queue_(std::move(queue)) {
  // Probing stays off until EnqueueToController sees the first video packet.
  if (probe_after_first_video_) controller_->SetProbingEnabled(false);
}

PacedSender::~PacedSender() {
  // Set first, so that a SendPacket or GeneratePadding call during the teardown returns at once.
  // Held packets are released here without being counted as drops.
  stopped_.store(true);
  held_.clear();
  controller_.reset();
}

// Runs the task inline when already on the pacer queue, ahead of tasks posted earlier, and posts
// it otherwise. True means that it ran or was accepted, not that it has finished.
bool PacedSender::RunOrPost(AnyInvocable task) {
  if (stopped_.load()) return false;
  if (queue_->IsCurrent()) {
    task();
    return true;
  }
  if (!queue_->PostDelayedTask(std::move(task), TimeDelta::Zero())) {
    SV_LOG_WARN("PacedSender task rejected: pacer task queue is stopped");
    return false;
  }
  return true;
}

void PacedSender::Kick() {
  // A callback inside a round can enqueue packets, and that task then runs inline. Starting a
  // nested round is not needed, because the running one computes the next send time again before
  // it ends.
  if (!in_process_) MaybeProcessPackets(Timestamp::MinusInfinity());
}

void PacedSender::UpdateStatsSnapshot() {
  // Readers get these copies and so do not touch the controller from their own thread. The values
  // are as old as the last finished round or video pause.
  MutexLock lock(&stats_mutex_);
  stats_oldest_enqueue_ = controller_->OldestEnqueueTime();
  stats_queued_size_ = controller_->QueuedDataSize();
  stats_queue_delay_ = controller_->ExpectedQueueDelay();
  stats_first_sent_ = controller_->FirstSentPacketTime();
}

// Runs one send round and posts the wake for the next. MinusInfinity asks for a round now; a
// finite time marks a delayed wake and names the deadline it was posted for.
void PacedSender::MaybeProcessPackets(Timestamp scheduled) {
  if (stopped_.load() || !started_ || !transport_ready_) return;
  if (scheduled.IsFinite()) {
    // Posted wakes are not cancelled, so one that was replaced must be ignored. If a wake for 50
    // ms is followed by one for 20 ms, the 20 ms task runs and the older one finds a different
    // deadline recorded.
    if (scheduled != scheduled_wake_) return;
    if (lateness_sampling_ && lateness_samples_ < kLatenessSamples) {
      const Timestamp now = clock_->Now();
      const int64_t lateness =
          now.IsPlusInfinity() ? INT64_MAX : std::max<int64_t>(0, (now - scheduled).us());
      // The sum saturates at INT64_MAX instead of overflowing, which would be undefined behaviour
      // for a signed integer.
      lateness_sum_us_ = lateness == INT64_MAX || lateness_sum_us_ > INT64_MAX - lateness ? INT64_MAX
                                                                                           : lateness_sum_us_ + lateness;
      lateness_max_us_ = std::max(lateness_max_us_, lateness);
      // Logged once, at the last sample; after that the count stays at the limit and sampling
      // ends.
      if (++lateness_samples_ == kLatenessSamples) {
        SV_LOG_INFO("Pacer wake lateness (deadlines <= 20 ms): samples={} mean_us={} max_us={}", lateness_samples_,
                    lateness_sum_us_ / lateness_samples_, lateness_max_us_);
      }
    }
    // This wake is used up. If it stayed recorded, the later wake computed below would not compare
    // as earlier and would not be posted.
    scheduled_wake_ = Timestamp::MinusInfinity();
  }
  in_process_ = true;
  // Clears the flag on every way out, including the early return after a stop; a flag left set
  // would make Kick do nothing from then on.
  struct ClearFlag {
    bool& flag;
    ~ClearFlag() { flag = false; }
  } clear{in_process_};

  // Done before the send time is computed, so that released packets count in it.
  ReleaseHeldRetransmissions();
  Timestamp next = controller_->ComputeNextSendTime();
  const Timestamp now = clock_->Now();
  // While probing, the round may run up to 1 ms early: with now at 100 ms, a send time of 101 ms
  // is handled at once. The margin is read again after each step because a probe can start or end
  // there.
  TimeDelta margin = controller_->IsProbing() ? TimeDelta::Millis(1) : TimeDelta::Zero();
  // now is not refreshed inside the loop, so the round ends once the next send time lies beyond
  // the moment it began.
  while (!stopped_.load() && now + margin >= next) {
    controller_->ProcessPackets();
    next = controller_->ComputeNextSendTime();
    margin = controller_->IsProbing() ? TimeDelta::Millis(1) : TimeDelta::Zero();
  }
  if (sent_in_round_) {
    sent_in_round_ = false;
    // What the batch's receiver queues here (FEC) counts for the next wake.
    if (on_round_done_) on_round_done_();
    next = controller_->ComputeNextSendTime();
  }
  if (stopped_.load()) return;
  UpdateStatsSnapshot();
  // Held packets are unknown to the controller, so its next send time may be far off. This brings
  // the next try for them forward to at most 10 ms, unless min_sleep below is longer.
  if (!held_.empty() && now.IsFinite()) next = std::min(next, now + kHeldRetryInterval);

  // Outside probing, the sleep is at least the hold-back window, but no longer than
  // hold_back_packets_ average packets take at the current rate. At 1200 bytes and 2,400,000 bps
  // one packet takes 1200 * 8000000 / 2400000 = 4000 us, so a count of 3 caps the sleep at 12 ms.
  TimeDelta min_sleep = TimeDelta::Zero();
  if (!controller_->IsProbing()) {
    min_sleep = max_hold_back_window_;
    const DataRate rate = controller_->adjusted_media_rate();
    const float avg = average_packet_size_.filtered();
    if (!rate.IsZero() && rate.IsFinite() && avg != ExponentialFilter::kValueUndefined) {
      const int64_t packet_us = static_cast<int64_t>(avg) * 8000000 / rate.bps();
      min_sleep = std::min(min_sleep, TimeDelta::Micros(hold_back_packets_ * packet_us));
    }
  }
  const Timestamp wake = now + std::max(min_sleep, next - now - margin);
  // Only an earlier wake replaces the recorded one. If the queue refuses the task, scheduled_wake_
  // stays as it was, so a later round can try again.
  if (scheduled_wake_.IsMinusInfinity() || wake < scheduled_wake_) {
    // The clock is read again because the round itself took time, which must not be added to the
    // delay.
    const TimeDelta delay = std::max(TimeDelta::Zero(), wake - clock_->Now());
    const bool accepted = queue_->PostDelayedTask([this, wake] { MaybeProcessPackets(wake); }, delay);
    if (accepted) {
      scheduled_wake_ = wake;
      lateness_sampling_ = delay > TimeDelta::Zero() && delay <= kMaxSampledDeadline;
    } else {
      SV_LOG_WARN("Pacer process task rejected: task queue is stopped");
    }
  }
}

// A retransmission can travel on its own SSRC, while video_ssrcs_ is keyed by the media SSRC;
// original_ssrc leads back to it.
uint32_t PacedSender::MediaSsrcOf(const Packet& p) const {
  if (IsRetransmission(p) && p.original_ssrc) return *p.original_ssrc;
  return p.ssrc;
}

bool PacedSender::CapturedBeforeKeyFrame(const Packet& p) const {
  auto it = video_ssrcs_.find(MediaSsrcOf(p));
  if (it == video_ssrcs_.end()) return false;
  const Timestamp capture = CaptureTime(p);
  // Strictly earlier, so the packets of the key frame itself, which share its capture time, still
  // pass.
  return capture.IsFinite() && capture < it->second.key_frame_time;
}

// paused_since_ is kept after video resumes, so late packets of frames captured up to the pause
// are still refused. A frame captured exactly at that time counts as paused.
bool PacedSender::CapturedWhilePaused(const Packet& p) const {
  return paused_since_.IsFinite() && CaptureTime(p) <= paused_since_;
}

// Age runs from capture, not from the request, and exactly one second is already too old. A packet
// without a finite capture time does not age.
bool PacedSender::TooOld(const Packet& p, Timestamp now) const {
  const Timestamp capture = CaptureTime(p);
  if (now.IsPlusInfinity()) return true;
  return capture.IsFinite() && now - capture >= kMaxRetransmissionAge;
}

void PacedSender::CountDrop(const Packet& packet, DropReason reason) {
  rtx_drops_total_.fetch_add(1);
  rtx_drops_[reason].fetch_add(1);
  if (on_dropped_) on_dropped_(packet);
}

// Only retransmissions are counted and reported; other kinds are freed silently. The packet dies
// on return, so the drop callback must not keep the reference.
void PacedSender::Discard(std::unique_ptr<Packet> packet, DropReason reason) {
  if (IsRetransmission(*packet)) CountDrop(*packet, reason);
}

// Audio skips every check. For retransmissions the budget comes last, because TryConsume spends it
// and a packet refused for another reason must not use any up.
void PacedSender::AdmitPacket(std::unique_ptr<Packet> packet) {
  if (packet->kind == Kind::kAudio) return EnqueueToController(std::move(packet));
  if (video_paused_ || CapturedWhilePaused(*packet)) return Discard(std::move(packet), kVideoPaused);
  if (CapturedBeforeKeyFrame(*packet)) return Discard(std::move(packet), kKeyFrameFlushed);
  if (IsRetransmission(*packet)) {
    const Timestamp now = clock_->Now();
    if (!transport_ready_) return Discard(std::move(packet), kTransportNotReady);
    if (congested_) return Discard(std::move(packet), kCongested);
    if (TooOld(*packet, now)) return Discard(std::move(packet), kTooOld);
    if (rtx_budget_bps_ == 0) return Discard(std::move(packet), kNoBudget);
    if (!rtx_admission_budget_.TryConsume(BudgetBytes(*packet), now.ms())) return HoldRetransmission(std::move(packet));
  }
  EnqueueToController(std::move(packet));
}

int64_t PacedSender::RtxBudgetCapacity() const {
  // Without a configured budget nothing is ever held, so the small bound is moot.
  if (rtx_budget_bps_ < 96000) return 2400;
  // rate / 40 is the number of bytes the budget allows in 200 ms, the same time as kHoldBackTime.
  // At 1,000,000 bps that is 25,000 bytes; at 96,000 bps it is 2400, which meets the lower bound
  // without a jump.
  return std::min<int64_t>(rtx_budget_bps_ / 40, 32768);
}

void PacedSender::HoldRetransmission(std::unique_ptr<Packet> packet) {
  const int64_t bytes = BudgetBytes(*packet);
  // When there is no room the new packet goes, not one that is already waiting.
  if (held_bytes_ + bytes > RtxBudgetCapacity()) return Discard(std::move(packet), kHoldQueueFull);
  held_bytes_ += bytes;
  rtx_held_count_.fetch_add(1);
  HeldPacket held{std::move(packet), clock_->Now() + kHoldBackTime};
  if (held.packet->key_frame) {
    // Key-frame packets go behind earlier key-frame packets but ahead of the rest: with K1 K2 D1
    // waiting, K3 makes it K1 K2 K3 D1.
    auto it = std::find_if(held_.begin(), held_.end(), [](const HeldPacket& h) { return !h.packet->key_frame; });
    held_.insert(it, std::move(held));
  } else {
    held_.push_back(std::move(held));
  }
}

// Walks the whole list, dropping what no longer qualifies and queueing what the budget now covers.
// A packet that does not fit stays, and smaller ones behind it still get their try. Calling this
// after a state change also empties the list when the new state forbids retransmissions.
void PacedSender::ReleaseHeldRetransmissions() {
  if (held_.empty()) return;
  const Timestamp now = clock_->Now();
  const int64_t now_ms = now.ms();
  for (auto it = held_.begin(); it != held_.end();) {
    const Packet& p = *it->packet;
    std::optional<DropReason> reason;
    if (!transport_ready_) {
      reason = kTransportNotReady;
    } else if (congested_) {
      reason = kCongested;
    } else if (rtx_budget_bps_ == 0) {
      reason = kNoBudget;
    } else if (video_paused_ || CapturedWhilePaused(p)) {
      reason = kVideoPaused;
    } else if (CapturedBeforeKeyFrame(p)) {
      reason = kKeyFrameFlushed;
    } else if (TooOld(p, now) || now >= it->release_time) {
      // release_time is the latest moment a packet may wait, not the earliest it may leave.
      reason = kTooOld;
    }
    if (reason) {
      // The bytes are given back and the entry is erased before Discard runs the drop callback, so
      // held_ and held_bytes_ agree by then.
      held_bytes_ -= BudgetBytes(p);
      auto packet = std::move(it->packet);
      it = held_.erase(it);
      Discard(std::move(packet), *reason);
      continue;
    }
    if (rtx_admission_budget_.TryConsume(BudgetBytes(p), now_ms)) {
      held_bytes_ -= BudgetBytes(p);
      auto packet = std::move(it->packet);
      it = held_.erase(it);
      EnqueueToController(std::move(packet));
      continue;
    }
    ++it;
  }
}

void PacedSender::EnqueueToController(std::unique_ptr<Packet> packet) {
  int64_t size = static_cast<int64_t>(packet->payload_size + packet->padding_size);
  if (include_overhead_) size += static_cast<int64_t>(packet->payload_offset);
  // This average feeds the hold-back limit in MaybeProcessPackets.
  average_packet_size_.Apply(1.0f, static_cast<float>(size));
  // Probing is switched on before the packet is queued, so the first video packet already reaches
  // a controller that may probe.
  if (packet->kind == Kind::kVideo && !seen_video_) {
    seen_video_ = true;
    if (probe_after_first_video_) {
      controller_->SetProbingEnabled(true);
      controller_->SetAllowProbeWithoutMediaPacket(allow_probe_without_media_);
    }
  }
  controller_->EnqueuePacket(std::move(packet));
}

// Called by the controller when a packet is due. The entry checks are repeated because a pause, a
// key frame or congestion may have come while it was queued.
void PacedSender::SendPacket(std::unique_ptr<Packet> packet, const PacedPacketInfo& info) {
  if (stopped_.load()) return Discard(std::move(packet), kStopped);
  if (packet->kind != Kind::kAudio) {
    if (video_paused_ || CapturedWhilePaused(*packet)) return Discard(std::move(packet), kVideoPaused);
    if (CapturedBeforeKeyFrame(*packet)) return Discard(std::move(packet), kKeyFrameFlushed);
    if (IsRetransmission(*packet)) {
      const Timestamp now = clock_->Now();
      if (congested_) return Discard(std::move(packet), kCongested);
      if (TooOld(*packet, now)) return Discard(std::move(packet), kTooOld);
      // The send budget is separate from the admission budget: a packet pays into each once,
      // whereas one shared budget would charge it twice. A refusal here drops the packet; it is
      // not held again.
      if (rtx_budget_bps_ == 0 || !rtx_send_budget_.TryConsume(BudgetBytes(*packet), now.ms())) {
        return Discard(std::move(packet), kNoBudget);
      }
    } else if (packet->kind == Kind::kFec) {
      const Timestamp now = clock_->Now();
      bool drop = packet->expiry_time && now >= Timestamp::Micros(*packet->expiry_time);
      drop = drop || now - CaptureTime(*packet) >= kMaxFecAge;
      if (!drop && fec_budgets_configured_) {
        auto it = fec_stream_budgets_.find(packet->ssrc);
        // Evaluation stops at the first refusal, so a stream that is unknown or out of budget
        // leaves the total budget untouched.
        drop = it == fec_stream_budgets_.end() || !it->second.TryConsume(BudgetBytes(*packet), now.ms()) ||
               !fec_total_budget_.TryConsume(BudgetBytes(*packet), now.ms());
      }
      if (drop) {
        fec_drops_.fetch_add(1);
        return;
      }
    }
  }
  // Checked before numbering, so a packet without a receiver uses up no sequence number.
  if (!on_sent_) return;
  // Each SSRC starts at 1 and wraps from 65535 to 0. Numbers are given after the drop checks, so a
  // packet dropped above leaves no gap that a receiver would take for loss.
  auto [it, inserted] = rtp_sequence_.try_emplace(packet->ssrc, uint16_t{1});
  WriteSequenceNumber(*packet, it->second);
  it->second = static_cast<uint16_t>(it->second + 1);
  // Numbered as it leaves, not as it is queued: the queue sends by priority
  // and round-robin over streams, so numbers taken on entry would reach the
  // feedback history out of order, and one behind its start is never found.
  packet->transport_sequence_number = transport_sequence_++;
  sent_in_round_ = true;
  on_sent_(std::move(packet), info);
}

PacedSender::PacketList PacedSender::GeneratePadding(DataSize size) {
  if (stopped_.load() || video_paused_ || !padding_func_) return {};
  const Timestamp now = clock_->Now();
  // No padding during a probe hold, nor before the first video packet when probing waits for it.
  if (now < probe_hold_until_ || (probe_after_first_video_ && !seen_video_)) return {};
  const uint32_t bytes = static_cast<uint32_t>(size.IsPlusInfinity() ? UINT32_MAX : size.bytes());
  PacketList padding = padding_func_(bytes, now.us());
  for (auto& p : padding) {
    // Padding is stamped with the current time so that the capture-time checks in SendPacket see
    // it as fresh.
    p->capture_time = now.us();
    p->kind = Kind::kPadding;
  }
  return padding;
}

std::optional<uint32_t> PacedSender::RtxSsrcOf(uint32_t media_ssrc) const {
  auto it = video_ssrcs_.find(media_ssrc);
  // An RTX SSRC of 0, or one equal to the media SSRC, means there is no separate RTX stream.
  if (it == video_ssrcs_.end() || it->second.rtx_ssrc == 0 || it->second.rtx_ssrc == media_ssrc) return std::nullopt;
  return it->second.rtx_ssrc;
}

void PacedSender::OnRtpPacketDropped(const Packet& packet) {
  if (IsRetransmission(packet)) {
    CountDrop(packet, kFlushed);
  } else if (packet.kind == Kind::kFec) {
    fec_drops_.fetch_add(1);
  }
}

// Records the key frame's capture time, so older packets are refused from now on at entry and at
// sending. Held retransmissions of the stream go whatever their capture time, and the stream's own
// flush function runs last. An unregistered SSRC is ignored.
void PacedSender::OnKeyFrameFlushed(uint32_t media_ssrc, Timestamp capture_time) {
  auto entry = video_ssrcs_.find(media_ssrc);
  if (entry == video_ssrcs_.end()) return;
  entry->second.key_frame_time = capture_time;
  for (auto it = held_.begin(); it != held_.end();) {
    if (MediaSsrcOf(*it->packet) != media_ssrc) {
      ++it;
      continue;
    }
    held_bytes_ -= BudgetBytes(*it->packet);
    auto packet = std::move(it->packet);
    it = held_.erase(it);
    Discard(std::move(packet), kKeyFrameFlushed);
  }
  if (entry->second.flush) entry->second.flush();
}

// Compares the packet's own SSRC, not the media SSRC behind it, so media and RTX streams need a
// call each.
void PacedSender::DropRetransmissionsForSsrc(uint32_t ssrc) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->packet->ssrc != ssrc) {
      ++it;
      continue;
    }
    held_bytes_ -= BudgetBytes(*it->packet);
    auto packet = std::move(it->packet);
    it = held_.erase(it);
    Discard(std::move(packet), kFlushed);
  }
  controller_->DropPacketsForSsrc(ssrc);
}

// Takes the packets of one capture time and sets their kind from the payload type. Retransmission
// is not among those kinds; such packets have to come through EnqueuePacket. The return value is
// -1 for an empty list or a refused task, and 0 does not mean the packets passed admission.
int PacedSender::EnqueuePackets(PacketList packets, Timestamp capture_time, const std::string& label) {
  if (packets.empty()) return -1;
  for (auto& p : packets) {
    p->capture_time = capture_time.us();
    p->label = label;
    switch (p->payload_type) {
      case 97:
      case 98:
        p->kind = Kind::kFec;
        break;
      case 111:
        p->kind = Kind::kAudio;
        break;
      default:
        p->kind = Kind::kVideo;
    }
  }
  auto shared = std::make_shared<PacketList>(std::move(packets));
  const bool ok = RunOrPost([this, shared] {
    for (auto& p : *shared) AdmitPacket(std::move(p));
    // One kick after the whole batch, so the round sees all of its packets.
    Kick();
  });
  return ok ? 0 : -1;
}

// Unlike EnqueuePackets, this leaves the kind and capture time as the caller set them.
int PacedSender::EnqueuePacket(std::unique_ptr<Packet> packet) {
  if (stopped_.load()) return -1;
  auto shared = std::make_shared<std::unique_ptr<Packet>>(std::move(packet));
  // A Shutdown between the check above and the post, or a stopped queue,
  // refuses the task and destroys the packet: the caller must hear of it.
  const bool ok = RunOrPost([this, shared] {
    AdmitPacket(std::move(*shared));
    Kick();
  });
  return ok ? 0 : -1;
}

void PacedSender::SetFecBudgets(std::map<uint32_t, int64_t> rates_bps, int64_t total_bps, uint64_t version) {
  RunOrPost([this, rates = std::move(rates_bps), total_bps, version] {
    // Updates with an old or repeated version are ignored: after version 5, a late 4 or a second 5
    // changes nothing.
    if (version <= fec_budget_version_) return;
    fec_budget_version_ = version;
    fec_budgets_configured_ = true;
    const int64_t now_ms = clock_->Now().ms();
    fec_total_budget_.SetRate(total_bps, now_ms);
    // Streams missing from the new map lose their budget, and SendPacket then drops their FEC.
    // Streams that stay are updated in place, not created anew.
    for (auto it = fec_stream_budgets_.begin(); it != fec_stream_budgets_.end();) {
      it = rates.count(it->first) ? std::next(it) : fec_stream_budgets_.erase(it);
    }
    for (const auto& [ssrc, rate] : rates) fec_stream_budgets_[ssrc].SetRate(rate, now_ms);
  });
}

void PacedSender::SetRtxBudget(int64_t rate_bps, uint64_t version) {
  RunOrPost([this, rate_bps, version] {
    if (version <= rtx_budget_version_) return;
    rtx_budget_version_ = version;
    rtx_budget_bps_ = rate_bps;
    const int64_t now_ms = clock_->Now().ms();
    // rate / 80 is 100 ms worth of bytes: 12,500 at 1,000,000 bps. At 120,000 bps it equals the
    // lower bound of 1500, and it stops growing at 32,768.
    const double capacity = rate_bps < 120000 ? 1500.0 : static_cast<double>(std::min<int64_t>(rate_bps / 80, 32768));
    for (ByteRateBudget* budget : {&rtx_admission_budget_, &rtx_send_budget_}) {
      budget->SetRate(rate_bps, now_ms);
      budget->SetCapacity(capacity);
    }
    // A new rate takes effect on waiting packets at once; a rate of 0 drops them.
    ReleaseHeldRetransmissions();
    Kick();
  });
}

// The setters swap callbacks on the pacer queue, so a change from another thread cannot land in
// the middle of a round.
void PacedSender::SetOnSentPacketFunc(OnSentPacketFunc f) {
  RunOrPost([this, f = std::move(f)]() mutable { on_sent_ = std::move(f); });
}
void PacedSender::SetOnSendRoundDoneFunc(OnSendRoundDoneFunc f) {
  RunOrPost([this, f = std::move(f)]() mutable { on_round_done_ = std::move(f); });
}
void PacedSender::SetGeneratePaddingFunc(GeneratePaddingFunc f) {
  RunOrPost([this, f = std::move(f)]() mutable { padding_func_ = std::move(f); });
}
void PacedSender::SetOnRtpPacketDroppedFunc(OnRtpPacketDroppedFunc f) {
  RunOrPost([this, f = std::move(f)]() mutable { on_dropped_ = std::move(f); });
}

void PacedSender::SetProbeAbortedCallback(ProbeAbortedCallback cb) {
  RunOrPost([this, cb = std::move(cb)]() mutable {
    probe_aborted_ = std::move(cb);
    controller_->SetProbeAbortedCallback([this](int32_t id, const std::string& reason) {
      if (probe_aborted_) probe_aborted_(id, clock_->Now(), reason);
    });
  });
}

void PacedSender::SetProbeCompletedCallback(ProbeCompletedCallback cb) {
  RunOrPost([this, cb = std::move(cb)]() mutable { controller_->SetProbeCompletedCallback(std::move(cb)); });
}

void PacedSender::SetVideoSendPausedCallback(VideoSendPausedCallback cb) {
  RunOrPost([this, cb = std::move(cb)]() mutable { video_paused_cb_ = std::move(cb); });
}

void PacedSender::RegisterVideoSsrc(uint32_t media_ssrc, uint32_t rtx_ssrc, std::function<void()> flush) {
  RunOrPost([this, media_ssrc, rtx_ssrc, flush = std::move(flush)]() mutable {
    // Registering an SSRC again replaces the entry and forgets its key-frame time; MinusInfinity
    // means that no packet counts as older than a key frame.
    video_ssrcs_[media_ssrc] = VideoSsrcEntry{rtx_ssrc, Timestamp::MinusInfinity(), std::move(flush)};
  });
}

void PacedSender::UnregisterVideoSsrc(uint32_t media_ssrc) {
  RunOrPost([this, media_ssrc] {
    auto it = video_ssrcs_.find(media_ssrc);
    if (it == video_ssrcs_.end()) return;
    const uint32_t rtx = it->second.rtx_ssrc;
    DropRetransmissionsForSsrc(media_ssrc);
    // Skipped when retransmissions share the media SSRC, since the call above has covered them.
    if (rtx != media_ssrc) DropRetransmissionsForSsrc(rtx);
    video_ssrcs_.erase(media_ssrc);
    MaybeProcessPackets(Timestamp::MinusInfinity());
  });
}

void PacedSender::SetSendBurstInterval(TimeDelta interval) {
  RunOrPost([this, interval] { controller_->SetSendBurstInterval(interval); });
}

void PacedSender::SetMaxBurstSize(DataSize size) {
  RunOrPost([this, size] {
    // Zero or a negative size restores the controller's default.
    const DataSize value = size <= DataSize::Zero() ? webrtc::PacingController::kDefaultBurstSize : size;
    if (value == controller_->max_burst_size()) return;
    controller_->SetMaxBurstSize(value);
    Kick();
  });
}

void PacedSender::SetMaxHoldBackWindow(TimeDelta window) {
  RunOrPost([this, window] {
    const TimeDelta value = window < TimeDelta::Zero() ? TimeDelta::Zero() : window;
    if (value == max_hold_back_window_) return;
    max_hold_back_window_ = value;
    Kick();
  });
}

void PacedSender::SetAllowProbeWithoutMediaPacket(bool allow) {
  RunOrPost([this, allow] {
    // Remembered even when it cannot be passed on yet; EnqueueToController applies it with the
    // first video packet.
    allow_probe_without_media_ = allow;
    controller_->SetAllowProbeWithoutMediaPacket(allow && (!probe_after_first_video_ || seen_video_));
    Kick();
  });
}

void PacedSender::SetTransportReady(bool ready) {
  RunOrPost([this, ready] {
    transport_ready_ = ready;
    if (ready) {
      controller_->Resume();
      return;
    }
    controller_->AbortProbeClusters("transport_not_ready");
    controller_->Pause();
    // transport_ready_ is already false, so this drops everything held.
    ReleaseHeldRetransmissions();
    // Makes a wake that is still posted stale and lets the next round post its own, whatever its
    // time.
    scheduled_wake_ = Timestamp::MinusInfinity();
  });
}

void PacedSender::EnsureStarted() {
  RunOrPost([this] {
    // Until this is set rounds return at once, and packets admitted earlier wait in the
    // controller.
    started_ = true;
    MaybeProcessPackets(Timestamp::MinusInfinity());
  });
}

void PacedSender::CreateProbeClusters(std::vector<webrtc::ProbeClusterConfig> configs) {
  RunOrPost([this, configs = std::move(configs)]() mutable {
    const Timestamp now = clock_->Now();
    // Refused clusters are reported with a reason when a callback is set, so the requester is not
    // left waiting for a result.
    auto abort = [&](int32_t id, const std::string& reason) {
      if (probe_aborted_) probe_aborted_(id, now, reason);
    };
    if (video_paused_ || now < probe_hold_until_) {
      for (const auto& c : configs) abort(c.id, video_paused_ ? "video_paused" : "probe_hold");
      return;
    }
    std::vector<webrtc::ProbeClusterConfig> kept;
    for (const auto& c : configs) {
      // The hold is over at this point, but a cluster dated before its end was planned on older
      // data and is refused.
      if (c.at_time < probe_hold_until_) {
        abort(c.id, "stale_before_probe_hold");
      } else {
        kept.push_back(c);
      }
    }
    if (kept.empty()) return;
    // A limit of zero or less means no limit.
    if (probe_bitrate_limit_bps_ > 0) {
      for (auto& c : kept) {
        c.target_data_rate = std::min(c.target_data_rate, DataRate::BitsPerSec(probe_bitrate_limit_bps_));
      }
    }
    if (transport_ready_) {
      controller_->CreateProbeClusters(kept);
      Kick();
      return;
    }
    for (const auto& c : kept) {
      SV_LOG_WARN(
          "Probe cluster discarded: id={} reason=transport_not_ready target_bitrate_bps={} target_bytes={} "
          "target_packets={}",
          c.id, c.target_data_rate.bps(), (c.target_data_rate * c.target_duration).bytes(), c.target_probe_count);
      abort(c.id, "transport_not_ready");
    }
  });
}

void PacedSender::SetProbeBitrateLimit(int32_t limit_bps) {
  RunOrPost([this, limit_bps] {
    if (limit_bps == probe_bitrate_limit_bps_) return;
    // Running probes are aborted only when the limit gets tighter: from none to 2 Mbps or from 2
    // to 1 Mbps, but not from 1 to 2 or on removal.
    if (limit_bps > 0 && (probe_bitrate_limit_bps_ <= 0 || limit_bps < probe_bitrate_limit_bps_)) {
      controller_->AbortProbeClusters("video_budget_reduced");
    }
    probe_bitrate_limit_bps_ = limit_bps;
  });
}

void PacedSender::PauseProbingUntil(Timestamp until) {
  RunOrPost([this, until] {
    // A hold can be extended but not shortened; an earlier time still aborts the running probes.
    probe_hold_until_ = std::max(probe_hold_until_, until);
    controller_->AbortProbeClusters("probe_hold");
    Kick();
  });
}

void PacedSender::SetVideoSendPaused(bool paused, std::vector<uint32_t> ssrcs, Timestamp at) {
  RunOrPost([this, paused, ssrcs = std::move(ssrcs), at] {
    // A repeated pause is ignored, so paused_since_ keeps the time of the first one.
    if (paused == video_paused_) return;
    video_paused_ = paused;
    if (video_paused_cb_) video_paused_cb_(paused, at);
    if (paused) {
      paused_since_ = at;
      controller_->AbortProbeClusters("video_paused");
      for (uint32_t ssrc : ssrcs) controller_->DropPacketsForSsrc(ssrc);
      ReleaseHeldRetransmissions();
      // Taken here because the Kick below may return without a round, and readers would go on
      // seeing the dropped packets as queued.
      UpdateStatsSnapshot();
    }
    Kick();
  });
}

void PacedSender::Pause() {
  RunOrPost([this] { controller_->Pause(); });
}

void PacedSender::Resume() {
  RunOrPost([this] {
    controller_->Resume();
    MaybeProcessPackets(Timestamp::MinusInfinity());
  });
}

void PacedSender::SetCongested(bool congested) {
  RunOrPost([this, congested] {
    congested_ = congested;
    controller_->SetCongested(congested);
    // When congestion begins, held retransmissions are dropped rather than kept until it ends.
    ReleaseHeldRetransmissions();
    Kick();
  });
}

void PacedSender::SetPacingRates(DataRate pacing_rate, DataRate padding_rate) {
  RunOrPost([this, pacing_rate, padding_rate] {
    controller_->SetPacingRates(pacing_rate, padding_rate);
    Kick();
  });
}

void PacedSender::SetAccountForAudioPackets(bool account) {
  RunOrPost([this, account] {
    controller_->SetAccountForAudioPackets(account);
    MaybeProcessPackets(Timestamp::MinusInfinity());
  });
}

void PacedSender::SetIncludeOverhead() {
  RunOrPost([this] {
    // From now on header bytes also count in the average packet size, in step with the
    // controller's own accounting.
    include_overhead_ = true;
    controller_->SetIncludeOverhead();
    MaybeProcessPackets(Timestamp::MinusInfinity());
  });
}

void PacedSender::SetTransportOverhead(DataSize overhead) {
  RunOrPost([this, overhead] {
    controller_->SetTransportOverhead(overhead);
    MaybeProcessPackets(Timestamp::MinusInfinity());
  });
}

void PacedSender::SetQueueTimeLimit(TimeDelta limit) {
  RunOrPost([this, limit] {
    controller_->SetQueueTimeLimit(limit);
    MaybeProcessPackets(Timestamp::MinusInfinity());
  });
}

TimeDelta PacedSender::OldestPacketAge() const {
  Timestamp oldest;
  {
    MutexLock lock(&stats_mutex_);
    oldest = stats_oldest_enqueue_;
  }
  const Timestamp now = clock_->Now();
  // An infinite time means there is no queued packet to measure, and a snapshot time later than
  // now would give a negative age; both return zero.
  if (oldest.IsInfinite() || oldest > now) return TimeDelta::Zero();
  return now - oldest;
}

DataSize PacedSender::QueuedDataSize() const {
  MutexLock lock(&stats_mutex_);
  return stats_queued_size_;
}

std::optional<Timestamp> PacedSender::FirstSentPacketTime() const {
  MutexLock lock(&stats_mutex_);
  return stats_first_sent_;
}

TimeDelta PacedSender::ExpectedQueueDelay() const {
  MutexLock lock(&stats_mutex_);
  return stats_queue_delay_;
}

std::vector<uint16_t> PacedSender::HeldSequenceNumbers() const {
  std::vector<uint16_t> seqs;
  for (const auto& h : held_) seqs.push_back(h.packet->sequence_number);
  return seqs;
}

// Slot 0 holds the sum and reason i sits at i + 1. The sum is built from the values just read, so
// it matches the other slots even while drops are being counted.
PacedSender::DropStats PacedSender::RetransmissionDropStats() const {
  DropStats stats{};
  for (int i = 0; i < kNumDropReasons; ++i) {
    stats[i + 1] = rtx_drops_[i].load();
    stats[0] += stats[i + 1];
  }
  return stats;
}

bool PacedSender::PostDelayedTask(AnyInvocable task, webrtc::TimeDelta delay) {
  if (stopped_.load()) return false;
  return queue_->PostDelayedTask(std::move(task), delay);
}

}  // namespace sorvane
