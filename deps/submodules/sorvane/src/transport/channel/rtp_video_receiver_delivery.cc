// Frame delivery, recovery deadlines and the receiver's RTCP.

#include <algorithm>
#include <chrono>

#include "common/logger.h"
#include "rtcp/fir.h"
#include "rtcp/nack.h"
#include "transport/channel/rtp_video_receiver.h"

namespace sorvane {

namespace {

// Raises the atomic maximum without a lock. A failed exchange reloads current, so the loop retries
// until the write succeeds or another thread has stored a value at least as large.
template <typename T>
void RaiseMax(std::atomic<T>& max, T value) {
  T current = max.load();
  while (value > current && !max.compare_exchange_weak(current, value)) {
  }
}

// Rounds up so that a timer does not fire before its due time: 1 us gives 1 ms, 1000 gives 1, 1001
// gives 2. Zero or a time already past gives 0.
int64_t CeilMs(int64_t us) { return us <= 0 ? 0 : (us + 999) / 1000; }

}  // namespace

RtpVideoReceiver::Deadlines RtpVideoReceiver::ComputeDeadlines() {
  std::optional<int64_t> rtt;
  return DeadlinesLocked(&rtt);
}

// Takes nack_mutex_ itself, in spite of its name, so Process calls it before entering its locked
// block. rtt_out stays empty when there is no repair stream or the RTT is not known yet, and fixed
// deadlines apply.
RtpVideoReceiver::Deadlines RtpVideoReceiver::DeadlinesLocked(std::optional<int64_t>* rtt_out) {
  rtt_out->reset();
  if (repair_ssrc() == 0) return {80, 0, 200};
  int64_t r = 0;
  {
    MutexLock lock(&nack_mutex_);
    if (!nack_rtt_known_) return {200, 100, 600};
    r = (nack_.rtt().us() + 500) / 1000;
  }
  // A rounded RTT of 0 is published as 1, because SendKeyFrameRequest reads an rtt_ms_ of 0 as
  // unknown.
  const int64_t r1 = std::max<int64_t>(r, 1);
  rtt_ms_.store(r1);
  *rtt_out = r;
  Deadlines d;
  // An RTT of 100 ms gives a soft deadline of 230, a FIR delay of 100 and a hard deadline of 580.
  // The formulas meet the constants at the limits: 2 * 35 + 30 = 100 and 5 * 54 + 80 = 350.
  d.soft_ms = r < 35 ? 100 : std::min<int64_t>(2 * r1 + 30, 500);
  d.soft_fir_delay_ms = std::min<int64_t>(std::max<int64_t>(r, 75), 150);
  d.hard_ms = r < 54 ? 350 : std::min<int64_t>(5 * r1 + 80, 1000);
  return d;
}

void RtpVideoReceiver::Process() {
  if (!running_.load()) return;
  SendDueNacks();
  MaybeLogRecoveryStats(false);
  MaybeRetryKeyFrameRequest();
  std::optional<int64_t> rtt;
  const Deadlines d = DeadlinesLocked(&rtt);
  enum class Outcome { kDropped, kHardTimeout, kSoftStall, kSoftFir, kDelivered };
  // Each pass settles the front frame. Dropped and delivered frames lead on to the next one; the
  // other outcomes schedule a wake-up and return, leaving the rest to a later call.
  for (;;) {
    if (!running_.load()) return;
    const int64_t now = NowMs();
    // Every path below that does not return sets it; the start value only
    // keeps the compiler from guessing otherwise.
    Outcome outcome = Outcome::kHardTimeout;
    uint32_t ts = 0;
    bool key_frame = false;
    bool soft_fir_avoided = false;
    int64_t epoch = 0;
    StallContext stall_context;
    std::unique_ptr<ReceivedFrame> delivered;
    {
      // nack_mutex_ comes before frames_mutex_, as in OnRttUpdate. Both are released before the
      // switch below, because SendKeyFrameRequest takes rtcp_mutex_ first and then these two.
      MutexLock nack_lock(&nack_mutex_);
      MutexLock frames_lock(&frames_mutex_);
      if (frames_.empty()) return;
      auto it = frames_.begin();
      PendingFrame& e = it->second;
      ts = it->first;
      const int64_t age = now - e.first_packet_ms;
      const int64_t budget = e.key_frame ? 5000 : 1500;
      const int64_t now_us = NowUs();
      const auto oldest_missing = nack_.OldestNackCreatedTime(e.last_sequence);
      int64_t stall;
      const bool has_missing = oldest_missing.has_value();
      if (has_missing) {
        stall = (now_us - oldest_missing->us()) / 1000;
        // A key frame that is still growing is judged by its latest packet, not by an old gap:
        // with a gap 400 ms old and a packet 20 ms ago, stall is 20. The age budget still bounds
        // it.
        if (e.key_frame && !e.complete) stall = std::min(stall, now - e.last_packet_ms);
      } else {
        stall = e.complete ? age : now - e.last_packet_ms;
      }
      const bool need_key = key_frame_required_ || !last_delivered_ts_;
      const bool obsolete = last_delivered_ts_ && !IsNewerTimestamp(ts, *last_delivered_ts_);
      const bool complete_key = e.complete && e.key_frame;
      bool drop = false;
      bool chain_broken = false;
      // When the front frame is stalled or cannot be used yet, a complete key frame further back
      // makes waiting pointless, so everything before it is skipped. A front frame that is itself
      // a complete key frame is exempt.
      if ((need_key || (e.key_frame && !e.complete) || e.soft_stalled) && !complete_key) {
        for (auto next = std::next(it); next != frames_.end(); ++next) {
          if (next->second.complete && next->second.key_frame) {
            // Skipping a frame breaks the reference chain, so the delta frames before that key
            // frame must go as well. An obsolete frame is no newer than the last delivered one and
            // leaves the chain as it was.
            if (!obsolete) key_frame_required_ = true;
            drop = true;
            break;
          }
        }
      }
      if (obsolete) drop = true;
      enum class Step { kDeliver, kDeadline, kNone } step = Step::kNone;
      if (drop) {
        outcome = Outcome::kDropped;
      } else if (e.complete) {
        if (key_frame_required_) {
          if (e.key_frame) {
            step = Step::kDeliver;
          } else {
            // The frame is given up, so its missing packets need no more NACKs. Its timestamp is
            // kept because SendKeyFrameRequest uses the newest dropped one to decide which key
            // frame is recent enough to be an answer.
            if (e.last_sequence) nack_.ClearUpTo(*e.last_sequence);
            if (!newest_dropped_ts_ || IsNewerTimestamp(ts, *newest_dropped_ts_)) newest_dropped_ts_ = ts;
            outcome = Outcome::kDropped;
            drop = true;
          }
        } else if (e.key_frame) {
          // A key frame does not depend on earlier frames, so gaps before it do not hold it back.
          step = Step::kDeliver;
        } else if (has_missing) {
          step = Step::kDeadline;
        } else if (last_delivered_ts_ && !FollowsLastDelivered(e) && GapNotListedYet(e)) {
          // A repair completed this frame before any packet after the gap
          // arrived, so the gap is not NACKed yet: it is awaited all the same.
          step = Step::kDeadline;
        } else if (!last_delivered_ts_ || !FollowsLastDelivered(e)) {
          // Nothing is awaited that could fill the gap, or no key frame came
          // before this delta frame: it cannot be decoded, go on at a key frame.
          chain_broken = true;
        } else if (age <= budget) {
          step = Step::kDeliver;
        } else {
          // The age is over budget here, so the deadline step below turns this into a hard
          // timeout.
          step = Step::kDeadline;
        }
      } else {
        step = Step::kDeadline;
      }
      bool hard = chain_broken;
      if (step == Step::kDeadline) {
        // The wait escalates in stages. With an RTT of 100 ms, stall passes 230 for the soft
        // stall, 330 for the FIR and 580 for the hard timeout. The flags in the entry let each of
        // the first two stages happen once per frame.
        int64_t wait_target = -1;
        if (age > budget || stall > d.hard_ms) {
          hard = true;
        } else if (!e.soft_stalled) {
          if (stall <= d.soft_ms) {
            wait_target = d.soft_ms;
          } else {
            e.soft_stalled = true;
            outcome = Outcome::kSoftStall;
          }
        } else if (e.soft_fir_sent) {
          wait_target = d.hard_ms;
        } else if (stall <= d.soft_ms + d.soft_fir_delay_ms) {
          wait_target = d.soft_ms + d.soft_fir_delay_ms;
        } else {
          e.soft_fir_sent = true;
          outcome = Outcome::kSoftFir;
        }
        if (wait_target >= 0) {
          // Sleeps until the next stage or the end of the age budget, whichever is nearer. The
          // extra 1 ms is needed because the limits are passed only when exceeded: stall 50 with
          // target 230 waits 181 ms and wakes at 231.
          WakeUpAfter(std::max<int64_t>(std::min(wait_target - stall, budget - age), 0) + 1);
          return;
        }
      }
      if (step == Step::kDeliver) {
        // Without a check installed, every frame is admitted. A refused frame stays at the front
        // and is tried again after 5 ms, so later frames wait behind it.
        const bool admitted = !admission_check_ || admission_check_(e.key_frame);
        if (!admitted) {
          admission_stalls_.fetch_add(1);
          WakeUpAfter(5);
          if (!e.key_frame) return;
          if (!e.admission_blocked_since_ms) {
            e.admission_blocked_since_ms = now;
            return;
          }
          // A key frame reaches this step whatever its age, so refusals need a limit of their own:
          // 2 s from the first one. A refused delta frame is bounded by its age budget instead.
          if (now - *e.admission_blocked_since_ms < 2000) return;
          hard = true;
        } else {
          // Packets missing before a delivered key frame are no longer needed, so their NACKs end
          // here.
          if (e.key_frame && e.last_sequence) nack_.ClearUpTo(*e.last_sequence);
          key_frame_required_ = false;
          soft_fir_avoided = e.soft_stalled && !e.soft_fir_sent;
          last_delivered_ts_ = ts;
          last_delivered_sequence_ = e.last_sequence;
          key_frame = e.key_frame;
          // Everything needed later is copied or moved out first, as e refers into the map and is
          // invalid once the entry is erased.
          epoch = e.epoch;
          delivered = std::move(e.frame);
          frame_bytes_ -= e.bytes;
          frames_.erase(it);
          outcome = Outcome::kDelivered;
        }
      }
      if (hard) {
        key_frame_required_ = true;
        // Only a lost key frame fills the context. With it, SendKeyFrameRequest can tell that the
        // answer to the last FIR was itself lost and may skip the backoff.
        if (e.key_frame) stall_context = {e.first_packet_ms, e.epoch, ts, true};
        if (e.last_sequence) nack_.ClearUpTo(*e.last_sequence);
        frame_bytes_ -= e.bytes;
        frames_.erase(it);
        if (!newest_dropped_ts_ || IsNewerTimestamp(ts, *newest_dropped_ts_)) newest_dropped_ts_ = ts;
        outcome = Outcome::kHardTimeout;
      } else if (drop) {
        frame_bytes_ -= e.bytes;
        frames_.erase(it);
      }
    }
    // Runs with the locks released, so the frame callback and the RTCP sending do not block packet
    // intake on them.
    switch (outcome) {
      case Outcome::kDropped:
        discarded_frames_.fetch_add(1);
        PurgeFramePackets(ts);
        continue;
      case Outcome::kHardTimeout:
        discarded_frames_.fetch_add(1);
        PurgeFramePackets(ts);
        hard_timeouts_.fetch_add(1);
        // After a lost delta frame a FIR is tried only when the backoff has passed; otherwise
        // MaybeRetryKeyFrameRequest sends it later, since key_frame_required_ is set by now.
        if (stall_context.valid || now >= next_fir_allowed_ms_.load()) {
          SendKeyFrameRequest(false, stall_context, std::nullopt);
        }
        WakeUpAfter(0);
        return;
      case Outcome::kSoftStall:
        soft_stalls_.fetch_add(1);
        WakeUpAfter(0);
        return;
      case Outcome::kSoftFir:
        // Passing ts as the target lets OnCompleteRecoveryFrame count a late repair of this very
        // frame as recovery, not just a new key frame.
        if (now >= next_fir_allowed_ms_.load() && SendKeyFrameRequest(false, StallContext{}, ts)) {
          soft_fir_sent_.fetch_add(1);
        }
        WakeUpAfter(0);
        return;
      case Outcome::kDelivered:
        if (soft_fir_avoided) soft_fir_avoided_.fetch_add(1);
        OnCompleteRecoveryFrame(ts, key_frame, now, epoch);
        completed_frames_.fetch_add(1);
        if (frame_callback_) frame_callback_(std::move(delivered));
        continue;
    }
  }
}

void RtpVideoReceiver::MaybeLogRecoveryStats(bool force) {
  const int64_t now = NowMs();
  const int64_t interval = now - last_stats_log_ms_;
  if (!force && interval < 5000) return;
  last_stats_log_ms_ = now;
  // The order matters: the checks and the log call below address these counters by index, so a new
  // entry must keep the existing positions or update every v[i].
  const std::atomic<uint64_t>* all[] = {
      &completed_frames_,     &discarded_frames_,   &soft_stalls_,         &hard_timeouts_,
      &obsolete_packets_,     &accepted_rtx_packets_, &late_rtx_packets_,  &fir_sent_,
      &fir_suppressed_,       &fir_failed_,         &soft_fir_sent_,       &soft_fir_avoided_,
      &soft_fir_repaired_,    &soft_fir_repair_sum_, &fir_response_count_, &fir_response_sum_,
      &admission_stalls_};
  constexpr size_t kCount = sizeof(all) / sizeof(all[0]);
  if (logged_counters_.size() != kCount) logged_counters_.assign(kCount, 0);
  uint64_t v[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    const uint64_t current = all[i]->load();
    v[i] = current - logged_counters_[i];
    logged_counters_[i] = current;
  }
  // Reading also resets the maximum, so each one covers a single interval.
  const uint64_t repair_max = soft_fir_repair_max_.exchange(0);
  const uint64_t response_max = fir_response_max_.exchange(0);
  bool any = false;
  for (size_t i = 1; i < kCount; ++i) {
    if (i != 6 && i != 13 && i != 15) any |= v[i] != 0;  // sums and late RTX alone do not count
  }
  // The baselines and maxima have already moved on, so the counts of an interval without a hard
  // timeout are left out of the next log line.
  if (!any || v[3] == 0) return;
  std::optional<int64_t> rtt;
  const Deadlines d = DeadlinesLocked(&rtt);
  // An average over no samples is logged as -1, which keeps it apart from a real 0 ms.
  auto avg = [](uint64_t sum, uint64_t count) { return count == 0 ? int64_t{-1} : static_cast<int64_t>(sum / count); };
  SV_LOG_WARN(
      "Video recovery degraded: channel={} media_ssrc={} interval_ms={} rtt_ms={} soft_deadline_ms={} "
      "soft_fir_delay_ms={} hard_deadline_ms={} completed_frames={} discarded_frames={} soft_stalls={} "
      "hard_timeouts={} obsolete_packets={} accepted_rtx_packets={} late_rtx_packets={} fir_pending={} fir_sent={} "
      "fir_suppressed={} fir_failed={} soft_fir_sent={} soft_fir_avoided={} soft_fir_repaired={} "
      "soft_fir_repair_avg_ms={} soft_fir_repair_max_ms={} fir_response_count={} fir_response_avg_ms={} "
      "fir_response_max_ms={} admission_stalls={}",
      label_, media_ssrc(), interval, rtt.value_or(-1), d.soft_ms, d.soft_fir_delay_ms, d.hard_ms, v[0], v[1], v[2],
      v[3], v[4], v[5], v[6], fir_pending_.load() ? "true" : "false", v[7], v[8], v[9], v[10], v[11], v[12],
      avg(v[13], v[12]), repair_max, v[14], avg(v[15], v[14]), response_max, v[16]);
}

// RTCP.

void RtpVideoReceiver::RtcpThreadLoop() {
  // Without a report awaited it sleeps until the next receiver report, or,
  // before any media, until a packet comes (kUntilWoken).
  constexpr int64_t kUntilWoken = -1;
  int64_t wait_ms = 25;
  // Backdated so that the first receiver report goes out on the first pass after media has
  // arrived, without waiting a full interval.
  auto last_rr = std::chrono::steady_clock::now() - std::chrono::hours(1);
  while (!rtcp_stop_.load()) {
    {
      std::unique_lock<std::mutex> lock(rtcp_wait_mutex_);
      // Testing the flags under the mutex covers spurious wake-ups and also a request made before
      // the wait began, which a bare notification would lose.
      const auto woken = [&] { return rtcp_stop_.load() || rtcp_due_; };
      if (wait_ms != kUntilWoken)
        rtcp_wakeup_.wait_for(lock, std::chrono::milliseconds(wait_ms), woken);
      else
        rtcp_wakeup_.wait(lock, woken);
      rtcp_due_ = false;
    }
    if (rtcp_stop_.load()) break;
    {
      MutexLock lock(&fec_mutex_);
      if (fec_decoder_) fec_decoder_->PurgeExpired(NowMs());
    }
    const webrtc::TimeDelta feedback = congestion_->MaybeProcess();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_rr >= std::chrono::milliseconds(kReceiverReportIntervalMs) && media_received_.load()) {
      SendReceiverReport();
      last_rr = now;
    }
    wait_ms = kUntilWoken;
    // At least 1 ms, so that feedback already due does not turn the loop into a busy one. An
    // infinite value sets no timer.
    if (feedback.IsFinite()) wait_ms = std::clamp<int64_t>((feedback.us() + 500) / 1000, 1, kMaxRtcpWaitMs);
    if (media_received_.load()) {
      // last_rr - now is zero or negative, so this is the rest of the interval. If media arrives
      // just after the check above, last_rr is still backdated and the clamp turns the large
      // negative value into 1 ms.
      const int64_t until_rr =
          std::chrono::duration_cast<std::chrono::milliseconds>(last_rr - now).count() + kReceiverReportIntervalMs;
      wait_ms = std::clamp<int64_t>(wait_ms == kUntilWoken ? until_rr : std::min(wait_ms, until_rr), 1,
                                    kReceiverReportIntervalMs);
    }
  }
}

// Building a block also starts the next loss interval, so call it once per report sent; an extra
// call would take losses away from the next report.
ReportBlock RtpVideoReceiver::BuildReportBlock() {
  const uint32_t now_compact = CompactNtp(clock_->CurrentNtpTime());
  MutexLock lock(&stats_mutex_);
  ReportBlock block;
  const int32_t delta_seq = static_cast<int32_t>(last_seq_) - static_cast<int32_t>(base_seq_at_last_rr_);
  const int32_t delta_lost = lost_ - lost_at_last_rr_;
  // Loss since the last report, as a share of 255: 5 lost of 100 gives 1275 / 100 = 12. No
  // progress or no net loss gives 0, which also avoids dividing by zero.
  block.fraction_lost =
      delta_seq >= 1 && delta_lost >= 1 ? static_cast<uint8_t>((255 * delta_lost / delta_seq) & 0xFF) : 0;
  int32_t cumulative = lost_ + lost_offset_;
  if (cumulative < 0) {
    // A negative total is rebased to zero and later losses count from there: lost_ at -3 sets the
    // offset to 3, and lost_ at 2 then reports 5.
    lost_offset_ = -lost_;
    cumulative = 0;
  } else if (cumulative > ReportBlock::kMaxCumulativeLost) {
    cumulative = ReportBlock::kMaxCumulativeLost;
  }
  block.source_ssrc = media_ssrc();
  block.cumulative_lost = cumulative;
  block.extended_highest_sequence_number = last_seq_;
  block.jitter = jitter_;
  block.last_sr = lsr_;
  // Zero while no sender report has been received. The unsigned subtraction stays correct when the
  // compact NTP time wraps.
  block.delay_since_last_sr = lsr_ != 0 ? now_compact - sr_received_compact_ntp_ : 0;
  base_seq_at_last_rr_ = last_seq_;
  lost_at_last_rr_ = lost_;
  return block;
}

void RtpVideoReceiver::SendReceiverReport() {
  ReceiverReport rr;
  rr.SetSenderSsrc(own_ssrc_);
  rr.AddReportBlock(BuildReportBlock());
  SendRtcpRR(rr);
}

// Sends through data_send_func_ directly, not rtcp_sender_, but under the same rtcp_mutex_.
// Returns -1 when there is no send function, the build fails or the send reports a negative
// result.
int RtpVideoReceiver::SendRtcpRR(ReceiverReport& rr) {
  MutexLock lock(&rtcp_mutex_);
  if (!data_send_func_) {
    SV_LOG_ERROR("data_send_func_ is nullptr");
    return -1;
  }
  const uint8_t* bytes = rr.Build();
  if (bytes == nullptr || data_send_func_(bytes, rr.size()) < 0) {
    SV_LOG_ERROR("Send RR failed");
    return -1;
  }
  return 0;
}

void RtpVideoReceiver::OnSenderReport(const SenderReport& sr) {
  const SenderInfo& info = sr.sender_info();
  const uint64_t ntp = static_cast<uint64_t>(info.ntp_seconds) << 32 | info.ntp_fraction;
  // Reports from another SSRC or without an NTP time are ignored, as they would corrupt the clock
  // mapping and the round-trip fields.
  if (!clock_ || sr.sender_ssrc() != media_ssrc() || ntp == 0) return;
  estimator_.AddSenderReportSample(info.rtp_timestamp, clock_->ConvertNtpTimeToUnixUs(ntp), NowUs());
  MutexLock lock(&stats_mutex_);
  sr_ssrc_ = sr.sender_ssrc();
  // BuildReportBlock echoes this value along with the time elapsed since sr_received_compact_ntp_,
  // from which the sender can work out the round-trip time.
  lsr_ = CompactNtp(ntp);
  sr_rtp_ts_ = info.rtp_timestamp;
  sr_receive_ms_ = NowMs();
  sr_received_compact_ntp_ = CompactNtp(clock_->CurrentNtpTime());
  sr_packets_ = info.packet_count;
  sr_octets_ = info.octet_count;
  ++sr_count_;
}

// Call with nack_mutex_ held. A NACK due in 1500 us wakes after 2 ms; one already overdue wakes
// after 1 ms, not 0.
void RtpVideoReceiver::WakeIfDue(int64_t now_us) {
  const webrtc::Timestamp next = nack_.NextNackTime();
  if (!next.IsFinite()) return;
  int64_t ms = CeilMs(next.us() - now_us);
  if (ms < 2) ms = 1;
  WakeUpAfter(ms);
}

void RtpVideoReceiver::SendDueNacks() {
  if (repair_ssrc() == 0) return;
  std::vector<uint16_t> due;
  {
    // The batch is taken under the lock but sent after its release: SendNack takes rtcp_mutex_,
    // and SendKeyFrameRequest takes nack_mutex_ while holding that one, so nesting them here could
    // deadlock.
    MutexLock lock(&nack_mutex_);
    due = nack_.PrepareNackBatch(NackRequester::BatchMode::kTimeOnly);
    if (due.empty()) {
      WakeIfDue(NowUs());
      return;
    }
  }
  SendPreparedNackBatch(due);
}

void RtpVideoReceiver::SendPreparedNackBatch(const std::vector<uint16_t>& list) {
  for (size_t start = 0; start < list.size(); start += kMaxNackChunk) {
    const std::vector<uint16_t> chunk(list.begin() + static_cast<ptrdiff_t>(start),
                                      list.begin() + static_cast<ptrdiff_t>(std::min(list.size(), start + kMaxNackChunk)));
    const bool ok = SendNack(chunk);
    {
      MutexLock lock(&nack_mutex_);
      // The result is reported per chunk, failures included, before the next wake-up time is read,
      // so one failed chunk does not affect the record of the others.
      nack_.OnNacksSent(chunk, ok);
      WakeIfDue(NowUs());
    }
    if (!ok && !rtcp_stop_.load()) {

      uint64_t suppressed = 0;
      if (packet_log_.Allow(NowMs(), &suppressed)) {
        SV_LOG_WARN("Failed sending NACK datagram containing {} packets", chunk.size());
      }
    }
  }
}

bool RtpVideoReceiver::SendNack(const std::vector<uint16_t>& chunk) {
  if (repair_ssrc() == 0 || chunk.empty() || rtcp_stop_.load()) return false;
  webrtc::rtcp::Nack nack;
  nack.SetSenderSsrc(own_ssrc_);
  nack.SetMediaSsrc(media_ssrc());
  std::vector<uint16_t> sorted = chunk;
  // Orders from oldest to newest by IsNewerSequence, not by plain value, since sequence numbers
  // wrap.
  std::sort(sorted.begin(), sorted.end(), [&](uint16_t a, uint16_t b) { return IsNewerSequence(b, a); });
  nack.SetPacketIds(std::move(sorted));
  MutexLock lock(&rtcp_mutex_);
  rtcp_sender_->AppendPacket(nack);
  const bool ok = rtcp_sender_->SendPending();
  if (ok) nacks_sent_.fetch_add(1);
  return ok;
}

bool RtpVideoReceiver::IsKeyFrameInFlight() {
  // Must come before frames_mutex_ is taken, because it locks nack_mutex_, which goes first.
  const Deadlines d = ComputeDeadlines();
  const int64_t now = NowMs();
  MutexLock lock(&frames_mutex_);
  for (const auto& [ts, f] : frames_) {
    if (!f.key_frame) continue;
    if (f.complete) return true;
    // An incomplete key frame counts only while it is still arriving: begun within the 5 s budget
    // that Process allows, and with a packet inside the soft deadline.
    if (f.first_packet_ms >= now - 5000 && f.last_packet_ms >= now - d.soft_ms) return true;
  }
  return false;
}

// Returns true only if a FIR was sent. A suppressed or failed request leaves key_frame_required_
// set, so Process tries again later.
bool RtpVideoReceiver::SendKeyFrameRequest(bool key_frame_required, StallContext ctx, std::optional<uint32_t> target) {
  if (key_frame_required) {
    MutexLock lock(&frames_mutex_);
    key_frame_required_ = true;
  }
  MutexLock lock(&rtcp_mutex_);
  if (IsKeyFrameInFlight()) {
    fir_suppressed_.fetch_add(1);
    return false;
  }
  const int64_t now = NowMs();
  const int64_t rtt = rtt_ms_.load();
  // Three round trips but at least 300 ms: an RTT of 50 gives 300 and one of 200 gives 600. An
  // unknown RTT gives 600.
  const int64_t backoff = rtt > 0 ? std::max<int64_t>(3 * rtt, 300) : 600;
  bool immediate = false;
  // Skips the backoff when the lost key frame carries the current FIR epoch and began no earlier
  // than the last FIR, unless it is older than the FIR's target. Waiting would then be for an
  // answer that has already failed.
  if (ctx.valid && fir_outstanding_.load() && ctx.epoch == fir_epoch_.load() && ctx.first_packet_ms >= last_fir_ms_) {
    immediate = !(fir_target_ts_ && IsNewerTimestamp(*fir_target_ts_, ctx.ts));
  }
  if (!immediate && now < next_fir_allowed_ms_.load()) {
    fir_suppressed_.fetch_add(1);
    return false;
  }
  const bool was_pending = fir_pending_.load();
  // Each new request needs a new number, since the same number marks a repetition of the earlier
  // FIR.
  ++fir_sequence_number_;
  webrtc::rtcp::Fir fir;
  fir.SetSenderSsrc(own_ssrc_);
  fir.AddRequestTo(media_ssrc(), fir_sequence_number_);
  {
    MutexLock frames_lock(&frames_mutex_);
    // The target becomes the newest of the last delivered, newest dropped and requested
    // timestamps; an older key frame does not settle the request.
    fir_target_ts_ = last_delivered_ts_;
    if (newest_dropped_ts_ && (!fir_target_ts_ || IsNewerTimestamp(*newest_dropped_ts_, *fir_target_ts_))) {
      fir_target_ts_ = newest_dropped_ts_;
    }
    if (target && (!fir_target_ts_ || IsNewerTimestamp(*target, *fir_target_ts_))) fir_target_ts_ = target;
    fir_epoch_.fetch_add(1);
  }
  fir_outstanding_.store(false);
  rtcp_sender_->AppendPacket(fir);
  const bool sent = rtcp_sender_->SendPending();
  if (sent) {
    // Further FIRs keep the first send time, so the logged response time covers the whole wait and
    // not just the last attempt.
    if (!was_pending) {
      first_fir_ms_ = now;
      fir_pending_target_ts_ = target;
      fir_pending_.store(true);
    }
    next_fir_allowed_ms_.store(now + backoff);
    last_fir_ms_ = now;
    fir_outstanding_.store(true);
    fir_sent_.fetch_add(1);
  } else {
    next_fir_allowed_ms_.store(now + 500);
    fir_failed_.fetch_add(1);
    uint64_t suppressed = 0;
    if (packet_log_.Allow(now, &suppressed)) SV_LOG_WARN("Failed sending FIR for media SSRC {}", media_ssrc());
  }
  return sent;
}

void RtpVideoReceiver::RequestKeyFrame() {
  SendKeyFrameRequest(true, StallContext{}, std::nullopt);
  // Process must run again even if the FIR was suppressed, since key_frame_required_ changes how
  // queued frames are treated.
  WakeUpAfter(0);
}

void RtpVideoReceiver::MaybeRetryKeyFrameRequest() {
  if (!key_frame_required()) return;
  if (NowMs() >= next_fir_allowed_ms_.load()) SendKeyFrameRequest(false, StallContext{}, std::nullopt);
  // Both values are read again because the request above may have moved the next allowed time.
  const int64_t now = NowMs();
  const int64_t next = next_fir_allowed_ms_.load();
  if (now < next) WakeUpAfter(next - now);
}

void RtpVideoReceiver::OnCompleteRecoveryFrame(uint32_t ts, bool key_frame, int64_t now, int64_t epoch) {
  // Cheap exit for the usual case of no FIR in progress; fir_pending_ is tested again under the
  // locks.
  if (!fir_pending_.load() && !fir_outstanding_.load()) return;
  MutexLock rtcp_lock(&rtcp_mutex_);
  MutexLock frames_lock(&frames_mutex_);
  // key_frame_required_ is checked again because it can be set between Process releasing its locks
  // and this call. The epoch ties the frame to the latest FIR.
  if (key_frame && !key_frame_required_ && epoch == fir_epoch_.load() && now >= last_fir_ms_) {
    if (!(fir_target_ts_ && IsNewerTimestamp(*fir_target_ts_, ts))) fir_outstanding_.store(false);
  }
  if (!fir_pending_.load() || key_frame_required_ || now < first_fir_ms_) return;
  if (fir_pending_target_ts_ && IsNewerTimestamp(*fir_pending_target_ts_, ts)) return;
  // A delta frame ends the wait only if it is the stalled frame the FIR was sent for, which means
  // that retransmission or FEC repaired it.
  if (!key_frame && !(fir_pending_target_ts_ && *fir_pending_target_ts_ == ts)) return;
  if (!fir_pending_.exchange(false)) return;
  const int64_t d = now - first_fir_ms_;
  first_fir_ms_ = 0;
  fir_pending_target_ts_.reset();
  const auto ud = static_cast<uint64_t>(std::max<int64_t>(d, 0));
  if (key_frame) {
    fir_response_count_.fetch_add(1);
    fir_response_sum_.fetch_add(ud);
    RaiseMax(fir_response_max_, ud);
    if (d >= 500) {
      SV_LOG_INFO("Delayed recovery keyframe: channel={} ssrc={} rtp_ts={} first_fir_age_ms={}", label_,
                  media_ssrc(), ts, d);
    }
  } else {
    soft_fir_repaired_.fetch_add(1);
    soft_fir_repair_sum_.fetch_add(ud);
    RaiseMax(soft_fir_repair_max_, ud);
  }
}

void RtpVideoReceiver::OnRttUpdate(int64_t rtt_ms) {
  if (repair_ssrc() == 0) return;
  bool changed = false;
  bool non_empty = false;
  {
    MutexLock lock(&nack_mutex_);
    nack_.UpdateRtt(rtt_ms);
    // One RTT from 1 to 2000 ms is enough to switch from the fixed deadlines to the computed ones;
    // a later value outside the range does not switch back.
    if (rtt_ms >= 1 && rtt_ms <= 2000) nack_rtt_known_ = true;
    if (nack_rtt_known_) {
      const int64_t r = std::max<int64_t>(1, (nack_.rtt().us() + 500) / 1000);
      changed = rtt_ms_.exchange(r) != r;
    }
    non_empty = nack_.nack_list_size() > 0;
    if (!non_empty) {
      MutexLock frames_lock(&frames_mutex_);
      non_empty = !frames_.empty();
    }
  }
  // New deadlines matter only if packets or frames are being waited for, so an idle receiver is
  // not woken.
  if (changed && non_empty) WakeUpAfter(0);
}

void RtpVideoReceiver::SendCombinedRtcpPacket(std::vector<std::unique_ptr<RtcpPacket>> packets) {
  MutexLock lock(&rtcp_mutex_);
  if (!data_send_func_) SV_LOG_ERROR("data_send_func_ is nullptr");
  // Each packet is sent on its own, and a failure does not stop the ones after it. Feedback
  // packets get this receiver's SSRC as sender, replacing whatever they carried.
  for (auto& packet : packets) {
    if (auto* feedback = dynamic_cast<RtpFeedback*>(packet.get())) feedback->SetSenderSsrc(own_ssrc_);
    rtcp_sender_->AppendPacket(*packet);
    if (!rtcp_sender_->SendPending()) {
      uint64_t suppressed = 0;
      if (packet_log_.Allow(NowMs(), &suppressed)) SV_LOG_WARN("Failed sending combined RTCP packet");
    }
  }
}

}  // namespace sorvane
