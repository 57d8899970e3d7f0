// Network control of the transport controller: route changes, congestion
// feedback, the budget split with FEC, per-stream encoder targets, the frame
// dropper and the bandwidth rule for the encode size.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "channels/media_channel.h"
#include "common/logger.h"
#include "media/video/video_resolution_policy.h"
#include "qos/clock.h"
#include "qos/congestion_control.h"
#include "qos/pacing/paced_sender.h"
#include "qos/transport_feedback_adapter.h"
#include "transport/ice_transport_controller.h"

namespace sorvane {
namespace {

// Turns controller output into pacer rates, FEC and RTX budgets, encoder bitrates and encode
// sizes. Packet feedback is matched to sent packets on the feedback queue and moves to the
// congestion queue, where PostUpdates spreads each result; a self-rescheduling 25 ms step feeds
// the same method. PostUpdates needs its order: UpdateFecProtection writes each stream's
// media_bitrate_bps, which the resolution rule and the encoder targets then read. Pacer changes
// are posted to the pacer queue and codec bitrates to the encode queue, both through tasks that
// read the newest state when they run. Stream state is shared under send_streams_lock_, and the
// feedback adapter and loss tracker under feedback_lock_.
int64_t RoundUsToMs(int64_t us) { return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000); }

int64_t Pixels(int64_t w, int64_t h) { return w * h; }

// Time since the last media within which AdaptResolutionToBandwidth still counts a stream as
// active. Screen content gets 2500 ms, so a still screen that sends a frame every second or two
// stays active; other content drops out after 100 ms.
int32_t ActivityWindowMs(uint8_t content_type) { return content_type == kContentTypeScreen ? 2500 : 100; }

}  // namespace

// ---------------------------------------------------------------------------
// Route changes, the periodic step and congestion feedback.

void IceTransportController::SetRelayPath(bool relayed, bool host_direct) {
  // A relayed path is never a direct host path, so relayed wins when both flags are set.
  const bool host = host_direct && !relayed;
  // Both states are stored before the early return, so they follow the path even while there is no
  // congestion queue or controller.
  relay_path_state_.store(relayed ? 1 : 0);
  host_direct_state_.store(host ? 1 : 0);
  if (!congestion_queue_ || !congestion_control_) return;
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  // Held to the end of the method, across the post below. Two concurrent route changes therefore
  // queue their tasks in the order their route ids were assigned, and the last id stored is the
  // newest one.
  std::lock_guard lock(feedback_lock_);
  webrtc::NetworkRoute route;
  route.connected = true;
  route.local.uses_turn = relayed;
  route.last_sent_packet_id = -1;
  const int64_t route_id = transport_feedback_adapter_->SetNetworkRoute(route);
  // Posting only takes the queue's own lock; the task never runs here.
  congestion_queue_->PostTask([weak, relayed, host, route_id] {
    auto self = weak.lock();
    if (!self || !self->congestion_control_) return;
    // From here on OnCongestionControlFeedback drops reports whose route_generation differs from
    // this id. The store runs on the congestion queue, the same queue that makes the comparison.
    self->network_route_id_.store(route_id);
    // Passing false keeps the packets in the loss tracker; the cached reports and each stream's
    // FEC policy start over.
    self->ResetLossStatistics(false);
    const webrtc::Timestamp now = self->webrtc_clock_->Now();
    if (self->paced_sender_) {
      self->paced_sender_->PauseProbingUntil(now);
      // Burst interval by path: 5 ms when relayed, 2 ms for a direct host path, 40 ms for the
      // rest.
      self->paced_sender_->SetSendBurstInterval(webrtc::TimeDelta::Micros(relayed ? 5000 : (host ? 2000 : 40000)));
      self->paced_sender_->SetMaxBurstSize(webrtc::DataSize::Bytes(63000));
      self->paced_sender_->SetMaxHoldBackWindow(webrtc::TimeDelta::Micros(5000));
    }
    self->PostUpdates(self->congestion_control_->SetRelayPath(relayed, now, true, host));
  });
}

// One step of the periodic loop: run the controller's interval processing, then post itself again
// in 25 ms. The task holds a weak pointer, so a queued step doesn't keep the controller alive, and
// the loop ends by itself once running_ or media_ready_ is false.
void IceTransportController::ScheduleCongestionControl() {
  // Cleared first because this call may be the scheduled step itself; left set, the exchange below
  // would read true and the loop would stop after one round.
  congestion_process_scheduled_.store(false);
  if (running_.load() && media_ready_.load() && congestion_control_) {
    PostUpdates(congestion_control_->OnProcessInterval(webrtc_clock_->Now()));
  }
  // The state is read again because it may have changed during PostUpdates. The exchange lets one
  // caller through, so a second call made while a step is pending doesn't start a second loop.
  if (!running_.load() || !media_ready_.load() || congestion_process_scheduled_.exchange(true)) return;
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  const bool posted = congestion_queue_->PostDelayedTask(
      [weak] {
        if (auto self = weak.lock()) self->ScheduleCongestionControl();
      },
      std::chrono::milliseconds(25));
  // Without this a failed post would leave the flag set with no step queued.
  if (!posted) congestion_process_scheduled_.store(false);
}

// Works in two hops. The feedback queue matches the report against sent packets and feeds the loss
// tracker under feedback_lock_; the congestion queue then runs the controller on the result. The
// feedback is copied into the task, so the caller's object may go away after the call.
void IceTransportController::OnCongestionControlFeedback(const webrtc::rtcp::CongestionControlFeedback& feedback) {
  if (!running_.load() || !feedback_queue_) return;
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  feedback_queue_->PostTask([weak, feedback] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<webrtc::TransportFeedbackReport> result;
    {
      std::lock_guard lock(self->feedback_lock_);
      result = self->transport_feedback_adapter_->ProcessCongestionControlFeedback(feedback,
                                                                                   self->webrtc_clock_->Now());
      // An empty result means the adapter had nothing to report; then neither the tracker nor the
      // controller sees this feedback.
      if (result) {
        const int64_t now_ms = self->NowMs();
        for (const webrtc::PacketFeedbackResult& packet : result->packet_feedbacks) {
          // A finite receive time marks a packet that arrived; an infinite one is recorded as not
          // received.
          self->loss_tracker_.OnFeedback(packet.sent_packet.sequence_number, packet.receive_time.IsFinite(), now_ms);
        }
      }
    }
    if (!result || !self->congestion_queue_) return;
    self->congestion_queue_->PostTask([weak, report = std::move(*result)] {
      auto self = weak.lock();
      // Feedback about a route that has since been replaced says nothing about this one.
      if (!self || !self->congestion_control_ || report.route_generation != self->network_route_id_.load()) return;
      self->PostUpdates(self->congestion_control_->OnTransportPacketsFeedback(report));
      // Feedback can change the amount of outstanding data even when the update carries no new
      // window, so the congested state is checked again here.
      self->UpdateCongestedState();
    });
  });
}

// Compares the bytes in flight with the last congestion window and tells the pacer only when the
// answer changes. With a window of 30000 bytes, 30000 outstanding is congested and 29999 is not.
// Until a first window arrives the state is never congested.
void IceTransportController::UpdateCongestedState() {
  int64_t outstanding;
  {
    std::lock_guard lock(feedback_lock_);
    outstanding = transport_feedback_adapter_->GetOutstandingData().bytes();
  }
  const bool now_congested = congestion_window_bytes_ && outstanding >= *congestion_window_bytes_;
  if (now_congested == congested_.load()) return;
  congested_.store(now_congested);
  if (pacer_queue_ && paced_sender_) {
    pacer_queue_->PostTask([pacer = paced_sender_, now_congested] { pacer->SetCongested(now_congested); });
  }
}

// Spreads one controller result. Each optional part is handled only when present, but the three
// calls at the end run for every update, even an empty one, so the 25 ms step keeps protection,
// resolution and encoder targets current.
void IceTransportController::PostUpdates(webrtc::NetworkControlUpdate update) {
  if (update.congestion_window) {
    congestion_window_bytes_ = update.congestion_window->bytes();
    UpdateCongestedState();
  }
  if (update.pacer_config && pacer_queue_ && paced_sender_) {
    const webrtc::PacerConfig& config = *update.pacer_config;
    const int64_t window_us = config.time_window.us();
    // Bytes per window become bits per second: 12500 bytes over 1000000 us gives 12500 * 8000000 /
    // 1000000 = 100000 bps. A zero-length window yields rate 0 instead of a division by zero.
    const int64_t pacing = window_us == 0 ? 0 : config.data_window.bytes() * 8000000 / window_us;
    const int64_t padding = window_us == 0 ? 0 : config.pad_window.bytes() * 8000000 / window_us;
    pacer_queue_->PostTask([pacer = paced_sender_, burst = config.max_burst_size, hold = config.max_hold_back_window,
                            pacing, padding] {
      // The limits are set only when the config carries them, so otherwise the pacer keeps what it
      // had; the two rates are replaced each time.
      if (burst) pacer->SetMaxBurstSize(*burst);
      if (hold) pacer->SetMaxHoldBackWindow(*hold);
      pacer->SetPacingRates(webrtc::DataRate::BitsPerSec(pacing), webrtc::DataRate::BitsPerSec(padding));
    });
  }
  if (!update.probe_cluster_configs.empty() && pacer_queue_ && paced_sender_) {
    pacer_queue_->PostTask([pacer = paced_sender_, probes = std::move(update.probe_cluster_configs)]() mutable {
      pacer->CreateProbeClusters(std::move(probes));
    });
  }
  if (update.target_rate) {
    {
      // ScheduleVideoBitrateUpdates reads this ratio under the same lock.
      std::unique_lock lock(send_streams_lock_);
      cwnd_reduce_ratio_ = update.target_rate->cwnd_reduce_ratio;
    }
    fec_total_bitrate_bps_ = std::max<int64_t>(update.target_rate->target_rate.bps(), 0);
    // Stays true from the first target rate on. Before that, media_bitrate_bps_ keeps its start
    // value and no encoder target is posted.
    budget_known_ = true;
    network_estimate_ = update.target_rate->network_estimate;
  }
  // Must come before the two calls below, which read the media_bitrate_bps it stores in each
  // stream; in another order they would work with the previous budget.
  UpdateFecProtection();
  if (network_estimate_) AdaptResolutionToBandwidth(NowMs());
  ScheduleVideoBitrateUpdates();
}

// ---------------------------------------------------------------------------
// Pacer admission statistics.

namespace {
// Histogram slot for a delay, with each bound belonging to the higher slot: 79 ms falls in 0, 80
// in 1, 150 in 2, and 300 or more in 3.
int Bucket(int64_t ms) { return ms < 80 ? 0 : (ms < 150 ? 1 : (ms < 300 ? 2 : 3)); }
}  // namespace

// Tracks runs of rejected frames. An episode opens at the first rejection and closes at the next
// accepted frame. Rejections at 1000, 1040 and 1100 ms make an episode of 100 ms; a single
// rejection counts as one of length 0.
void IceTransportController::StreamContext::AdmissionStats::Record(int64_t now_ms, bool was_rejected,
                                                                   int64_t queue_ms, int64_t wait_ms) {
  if (first_use_ms < 0) first_use_ms = now_ms;
  if (!was_rejected) {
    episode_active = false;
    return;
  }
  if (!episode_active) {
    episode_active = true;
    episode_start_ms = now_ms;
  }
  last_reject_ms = now_ms;
  ++rejected;
  longest_episode_ms = std::max(longest_episode_ms, now_ms - episode_start_ms);
  ++queue_buckets[Bucket(queue_ms)];
  ++wait_buckets[Bucket(wait_ms)];
  max_queue_ms = std::max(max_queue_ms, queue_ms);
  max_wait_ms = std::max(max_wait_ms, wait_ms);
}

// Returns the figures since the previous snapshot and zeroes them. An open episode is left open
// with its original start, so when it runs across a snapshot the next rejection reports its full
// length, not just the part after the snapshot.
IceTransportController::StreamContext::AdmissionStats::Snapshot
IceTransportController::StreamContext::AdmissionStats::TakeSnapshot(int64_t now_ms) {
  Snapshot snapshot;
  // The first snapshot has no predecessor and reports 0, as does a clock that went backwards.
  snapshot.interval_ms = snapshot_time_ms < 0 ? 0 : std::max<int64_t>(0, now_ms - snapshot_time_ms);
  snapshot.rejected = rejected;
  snapshot.expected_queue_max_ms = max_queue_ms;
  snapshot.oldest_wait_max_ms = max_wait_ms;
  snapshot.longest_episode_ms = longest_episode_ms;
  rejected = 0;
  max_queue_ms = 0;
  max_wait_ms = 0;
  longest_episode_ms = 0;
  std::fill(std::begin(queue_buckets), std::end(queue_buckets), 0);
  std::fill(std::begin(wait_buckets), std::end(wait_buckets), 0);
  snapshot_time_ms = now_ms;
  return snapshot;
}

// ---------------------------------------------------------------------------
// Budget split and FEC protection.

void IceTransportController::ResetLossStatistics(bool reset_tracker) {
  // The tracker's lock is released at the end of this block, before send_streams_lock_ is taken,
  // so the two are not nested here.
  if (reset_tracker) {
    std::lock_guard lock(feedback_lock_);
    loss_tracker_.Clear();
  }
  loss_reports_.clear();
  // A negative time makes the next UpdateFecProtection recompute the reports at once instead of
  // waiting out its 200 ms.
  loss_reports_time_ms_ = -1;
  std::unique_lock lock(send_streams_lock_);
  for (auto& [label, stream] : send_streams_) {
    if (stream) stream->fec_state = FecProtectionPolicy();
  }
}

// Splits the target rate into media, FEC and RTX shares. It takes audio and data off the top,
// divides the rest evenly among active video streams, lets each stream's policy decide its
// protection, and posts a pacer task if the outcome differs from what was last applied. Without a
// pacer there is no split at all.
void IceTransportController::UpdateFecProtection() {
  if (!pacer_queue_ || !paced_sender_) return;
  const int64_t now = NowMs();
  int64_t rtt = 0;
  if (network_estimate_ && network_estimate_->round_trip_time.IsFinite()) {
    // An unknown round trip counts as 0, a known one is limited to 2 seconds.
    rtt = std::clamp<int64_t>(RoundUsToMs(network_estimate_->round_trip_time.us()), 0, 2000);
  }
  // This method runs at least every 25 ms while the periodic loop is active, but the loss
  // statistics are recomputed only once 200 ms have passed; calls in between reuse the cached
  // reports.
  if (loss_reports_time_ms_ < 0 || now - loss_reports_time_ms_ >= 200) {
    std::lock_guard lock(feedback_lock_);
    loss_reports_ = loss_tracker_.ComputeStats(now, rtt);
    loss_reports_time_ms_ = now;
    loss_report_refreshes_.fetch_add(1);
  }
  // The larger of the delay the pacer expects and the age of its oldest packet, so a queue that is
  // stuck shows up even when the expected delay looks small.
  const int64_t pacer_delay = std::max(RoundUsToMs(paced_sender_->ExpectedQueueDelay().us()),
                                       RoundUsToMs(paced_sender_->OldestPacketAge().us()));
  const int level = video_fec_enabled_ ? fec_mode_.load() : 0;
  // Both a full congestion window and media that isn't ready are presented to the policies as
  // congestion.
  const bool hold = congested_.load() || !media_ready_.load();
  const bool admission_due = admission_check_time_ms_ < 0 || now - admission_check_time_ms_ >= 5000;
  bool was_pending;
  {
    std::unique_lock lock(send_streams_lock_);
    ++fec_update_count_;
    int64_t all_bits = 0;
    int64_t protection_bits = 0;
    // Share of sent bits that went to retransmissions and FEC, over all reported streams: 150000
    // of 1000000 bits gives 0.15. With nothing sent it is 0, which also avoids dividing by zero.
    for (const auto& [ssrc, report] : loss_reports_) {
      for (int64_t bits : report.sent_bits) all_bits += bits;
      protection_bits += report.sent_bits[static_cast<int>(FecPacketKind::kRetransmission)] +
                         report.sent_bits[static_cast<int>(FecPacketKind::kFec)];
    }
    const double protection_share = all_bits > 0 ? static_cast<double>(protection_bits) / all_bits : 0.0;

    int active_video = 0, active_audio = 0, active_data = 0;
    for (auto& [label, stream] : send_streams_) {
      if (!stream) continue;
      if (stream->media_type == kStreamVideo) {
        if (IsStreamRecentlyActive(*stream, now, true)) ++active_video;
        continue;
      }
      const int64_t media = stream->last_media_time_ms.load();
      // Audio and data streams count as active for 100 ms after their last media; a stream that
      // never sent has a negative time and is skipped.
      if (media >= 0 && now - media < 100) (stream->media_type == kStreamAudio ? active_audio : active_data)++;
    }
    // Reserves 64 kbps for each active audio stream and a tenth of the total for data, however
    // many data streams there are. At 2000000 bps with one audio and two data streams, video gets
    // 2000000 - 64000 - 200000 = 1736000.
    int64_t video_budget =
        fec_total_bitrate_bps_ - 64000 * active_audio - (active_data > 0 ? fec_total_bitrate_bps_ / 10 : 0);
    video_budget = std::max<int64_t>(video_budget, 0);
    const int32_t limit = max_allocated_bitrate_bps_.load();
    // A limit of 0 or less means no cap.
    if (limit > 0) video_budget = std::min<int64_t>(video_budget, limit);
    // An even split: 1736000 over two active streams is 868000 each. The divisor is at least 1, so
    // with no active video this is the whole video budget, which the fallback further down relies
    // on.
    const int64_t per_stream = video_budget / std::max(active_video, 1);

    int64_t total_media = 0;
    int64_t total_fec = 0;
    for (auto& [label, stream] : send_streams_) {
      if (!stream || stream->media_type != kStreamVideo || !stream->channel) continue;
      FecPolicyInput input;
      input.now_ms = now;
      input.rtt_ms = rtt;
      input.queue_delay_ms = pacer_delay;
      input.target_bitrate_bps = fec_total_bitrate_bps_;
      input.congested = hold ? 1 : 0;
      const auto report = loss_reports_.find(stream->ssrc.value_or(0));
      if (report != loss_reports_.end()) input.loss = report->second;
      // An idle stream keeps this split with zero bitrates, so its media_bitrate_bps becomes 0 and
      // it takes nothing from the totals.
      FecProtectionSettings split{0, 0.0, 0, 0, 0, 150, 0, 1};
      if (IsStreamRecentlyActive(*stream, now, true)) {
        stream->fec_state_time_ms = now;
        const FecProtectionSettings decided = stream->fec_state.Update(static_cast<FecMode>(level), input);
        split = SplitFecBitrate(decided, per_stream, input.loss.payload_ratio, protection_share);
        total_media += split.media_budget_bps;
        total_fec += split.fec_bitrate_bps;
      } else if (stream->fec_state_time_ms >= 0 && now - stream->fec_state_time_ms > 1000) {
        // Idle for a second: its loss history no longer describes the link.
        stream->fec_state = FecProtectionPolicy();
        stream->fec_state_time_ms = -1;
      }
      // The counter was raised once at the top, so streams updated in the same pass carry the same
      // version.
      split.version = static_cast<int64_t>(fec_update_count_);
      stream->protection_parameters = split;
      // Input for both SetEncodeRateTargets and AdaptResolutionToBandwidth.
      stream->media_bitrate_bps = split.media_budget_bps;
      if (admission_due) {
        StreamContext::AdmissionStats::Snapshot snapshot;
        {
          // Taken while send_streams_lock_ is held, so code holding admission_mutex must not wait
          // for the map lock.
          std::lock_guard admission(stream->admission_mutex);
          snapshot = stream->admission_stats.TakeSnapshot(now);
        }
        if (snapshot.rejected != 0) {
          SV_LOG_INFO(
              "Video admission blocked: stream={} interval_ms={} rejected={} expected_queue_max_ms={} "
              "oldest_wait_max_ms={}",
              label, snapshot.interval_ms, snapshot.rejected, snapshot.expected_queue_max_ms,
              snapshot.oldest_wait_max_ms);
        }
      }
    }
    // Retransmissions may use half the video budget less what FEC already takes. With 1736000 for
    // video and 300000 for FEC that leaves 868000 - 300000 = 568000; when FEC takes more than
    // half, it is 0.
    rtx_budget_bps_ = video_rtx_enabled_ ? std::max<int64_t>(0, video_budget / 2 - total_fec) : 0;
    // With no active video the sum would be 0. A fixed split of the whole video budget, by FEC
    // level, gives the media rate instead.
    if (active_video == 0) {
      FecProtectionSettings fixed{0, level == 0 ? 0.0 : (level == 1 ? 0.25 : 0.10), -1, 0, 0, 150, 0, 1};
      total_media = SplitFecBitrate(fixed, per_stream, 0.94, 0.0).media_budget_bps;
    }
    // Before the first target rate there is no budget: keep the start value.
    if (budget_known_) media_bitrate_bps_.store(total_media);
    if (admission_due) admission_check_time_ms_ = now;
    // A pending task reads the stream settings under this lock when it runs, so it will pick up
    // the values just written and no second task is needed.
    was_pending = fec_task_pending_;
    // The process interval runs this every 25 ms: unchanged protection wakes
    // no pacer.
    if (!was_pending && fec_applied_ && *fec_applied_ == FecApplyKeyLocked()) return;
    fec_task_pending_ = true;
  }
  // Called after the lock is released: when posting fails, PostFecApplyTask takes
  // send_streams_lock_ itself and would deadlock.
  if (!was_pending) PostFecApplyTask();
}

// Builds a text key from the RTX budget and the protection settings of each video stream with a
// channel; equal keys mean there is nothing new to apply. The caller must hold send_streams_lock_.
// The version is left out on purpose: it rises with each update, so with it no two keys would
// match. The protection rate is written with six decimals, so smaller changes don't count.
std::string IceTransportController::FecApplyKeyLocked() const {
  std::string key = std::to_string(rtx_budget_bps_);
  for (const auto& [label, stream] : send_streams_) {
    if (!stream || stream->media_type != kStreamVideo || !stream->channel) continue;
    const FecProtectionSettings& s = stream->protection_parameters;
    key += '|';
    key += label;
    for (int64_t v : {int64_t(stream->rtx_ssrc.value_or(0)), s.fec_bitrate_bps, s.media_budget_bps,
                      s.spare_bitrate_bps, s.max_delay_ms, int64_t(s.adaptive), int64_t(s.reason)}) {
      key += ',';
      key += std::to_string(v);
    }
    key += ',';
    key += std::to_string(s.protection_rate);
  }
  return key;
}

// Hands the current protection settings to the channels and the pacer, on the pacer queue. The
// task copies what it needs under the map lock and makes its calls after releasing it. At most one
// task is pending at a time, tracked by fec_task_pending_.
void IceTransportController::PostFecApplyTask() {
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  const bool posted = pacer_queue_->PostTask([weak, pacer = paced_sender_] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::pair<std::shared_ptr<MediaChannel>, FecProtectionSettings>> apply;
    std::map<uint32_t, int64_t> fec_by_rtx;
    int64_t total = 0;
    uint64_t version;
    int64_t rtx_budget;
    {
      std::unique_lock lock(self->send_streams_lock_);
      // Cleared under the same lock as the copies below. An update before this point is included
      // in this task, and a later one finds the flag clear and posts its own, so none is lost.
      self->fec_task_pending_ = false;
      if (!self->running_.load()) return;
      // The key is taken from the same locked state as the settings copied below, so it describes
      // exactly what this task applies.
      self->fec_applied_ = self->FecApplyKeyLocked();
      for (auto& [label, stream] : self->send_streams_) {
        if (!stream || stream->media_type != kStreamVideo || !stream->channel) continue;
        const FecProtectionSettings& settings = stream->protection_parameters;
        if (stream->rtx_ssrc) fec_by_rtx[*stream->rtx_ssrc] = settings.fec_bitrate_bps;
        // Negative bitrates stay out of the total. A stream without an RTX SSRC still adds to the
        // total although it has no entry in the map.
        if (settings.fec_bitrate_bps >= 0) total += settings.fec_bitrate_bps;
        apply.emplace_back(stream->channel, settings);
      }
      version = self->fec_update_count_;
      rtx_budget = self->rtx_budget_bps_;
    }
    // Channels are called without the map lock, like the rest of the send path.
    for (auto& [channel, settings] : apply) channel->SetFecProtection(settings);
    pacer->SetFecBudgets(std::move(fec_by_rtx), total, version);
    pacer->SetRtxBudget(rtx_budget, version);
  });
  if (!posted) {
    std::unique_lock lock(send_streams_lock_);
    // A flag left set would make later updates believe a task is on its way, and protection would
    // never be applied again.
    fec_task_pending_ = false;
  }
}

// ---------------------------------------------------------------------------
// Per-stream encoder targets.

int32_t IceTransportController::SetEncodeRateTargets(StreamContext& stream, int64_t t, int64_t p, int64_t now_ms,
                                                     double x) {
  // Derives the encoder target from a media budget t, a floor p and a congestion window ratio x.
  // Part of the cut is made by skipping frames: for t = 1000000, p = 300000 and x = 0.25 the
  // reduction is 250000, drop_interval is 4 and media becomes 750000. The interval is reset first,
  // so a cut ends as soon as x falls to 0.01 or below.
  int64_t media = std::max<int64_t>(t, 0);
  stream.drop_interval = 0;
  if (x > 0.01 && p < t) {
    const double reduction = std::min(static_cast<double>(t - p), std::min(x, 1.0) * static_cast<double>(t));
    if (reduction >= 1) {
      // An interval below 2 would skip every frame. With x = 0.8 in the example above the
      // reduction is 700000 and the quotient 1, so 2 is used and media is halved to 500000.
      stream.drop_interval = std::max<int64_t>(2, static_cast<int64_t>(t / reduction));
      media = t - t / stream.drop_interval;
    }
  }
  // Scales the target by how the encoder has been using its rate: a factor of 1.25 turns 750000
  // into 600000. A negative time skips the correction. A positive budget never rounds down to 0,
  // since 0 is treated as no target.
  const double scale = now_ms < 0 ? 1.0 : stream.encode_rate.UtilizationFactor(now_ms);
  int64_t target = media <= 0 ? 0 : std::max<int64_t>(1, static_cast<int64_t>(media / scale));
  target = std::min<int64_t>(target, 2147483647);
  stream.rate_target_bps = static_cast<int32_t>(target);
  return stream.rate_target_bps;
}

// Returns true when the frame should be skipped before encoding, for one of two reasons: the fixed
// interval set by SetEncodeRateTargets, or the frame dropper finding the budget used up. A wanted
// key frame is never skipped, but it still advances the interval count and the dropper.
bool IceTransportController::DropByEncodeRate(StreamContext& stream, int64_t now_us, bool key_wanted) {
  const int64_t now_ms = now_us / 1000;
  // Starts over on the first frame, when time runs backwards, or after a gap of more than a
  // second, as the old fill level and rate history no longer fit.
  if (stream.dropper_input_us < 0 || stream.dropper_input_us > now_us || now_us - stream.dropper_input_us > 1000000) {
    stream.frame_dropper.Reset();
    stream.interval_count = 0;
    stream.dropper_sample_us = -1;
    stream.encode_rate.Reset();
  }
  stream.dropper_input_us = now_us;
  const int32_t configured = std::max(encoder_config_.frame_rate, 1);
  if (stream.drop_interval > 0) {
    const int64_t before = stream.interval_count++;
    // Skips the first frame of each group: with an interval of 4, frames 0, 4, 8 and so on. It
    // returns before dropper_sample_us is updated, so the dropper below sees the already reduced
    // frame rate.
    if (!key_wanted && before % stream.drop_interval == 0) {
      stream.interval_drops.fetch_add(1);
      // Skipped to lower the frame rate, not for lack of budget.
      stream.encode_rate.RecordInput(now_ms, false);
      return true;
    }
  }
  // Frame rate from the gap to the last frame the dropper saw, never above the configured one:
  // 66666 us gives 15. A gap above one second counts as 1 fps, and two frames with the same
  // timestamp keep the configured rate.
  int32_t rate = configured;
  if (stream.dropper_sample_us >= 0) {
    const int64_t gap = now_us - stream.dropper_sample_us;
    if (gap > 1000000) {
      rate = 1;
    } else if (gap >= 1) {
      rate = static_cast<int32_t>(std::min<int64_t>(configured, 1000000 / gap));
    }
  }
  stream.dropper_sample_us = now_us;
  stream.frame_dropper.SetRates(static_cast<float>(stream.rate_target_bps) / 1000.0f, static_cast<float>(rate));
  // The dropper's level has to drain for this frame interval before it is asked for a decision, or
  // the decision would rest on the level of the previous frame.
  stream.frame_dropper.Leak(static_cast<uint32_t>(std::max(rate, 1)));
  // DropFrame stands first in the condition so that it is called for key frames too and the
  // dropper sees every frame that reaches it.
  if (stream.frame_dropper.DropFrame() && !key_wanted) {
    stream.dropper_drops.fetch_add(1);
    stream.encode_rate.RecordInput(now_ms, true);
    return true;
  }
  stream.encode_rate.RecordInput(now_ms, false);
  return false;
}

// Computes a target for each recently active video stream and posts those that differ from the
// applied one. Streams are picked under the lock, and the posts follow once it is released.
void IceTransportController::ScheduleVideoBitrateUpdates() {
  if (!running_.load() || !encode_queue_) return;
  // No target rate yet: there is nothing to hand the encoders.
  if (!budget_known_) return;
  const int64_t now = NowMs();
  struct Pending {
    std::string label;
    std::shared_ptr<StreamContext> stream;
    std::shared_ptr<MediaCodec> codec;
  };
  std::vector<Pending> pending;
  {
    std::unique_lock lock(send_streams_lock_);
    for (auto& [label, stream] : send_streams_) {
      if (!stream || stream->media_type != kStreamVideo) continue;
      if (!IsStreamRecentlyActive(*stream, now, true)) continue;
      const int32_t target = SetEncodeRateTargets(*stream, stream->media_bitrate_bps, encoder_config_.min_bitrate,
                                                  now, cwnd_reduce_ratio_);
      // Stored even while an update is pending, because the queued task reads this value when it
      // runs and so applies the newest target.
      stream->allocated_bitrate_bps = target;
      // One update per stream may be in flight. A target of 0 is never sent to a codec.
      if (target > 0 && stream->codec && !stream->bitrate_update_pending && stream->applied_bitrate_bps != target) {
        stream->bitrate_update_pending = true;
        pending.push_back({label, stream, stream->codec});
      }
    }
  }
  for (const Pending& p : pending) PostVideoBitrateUpdate(p.label, p.stream, p.codec);
}

// Posts with weak pointers, so a queued update keeps neither controller, stream nor codec alive;
// if one of them is gone by then, the task does nothing.
void IceTransportController::PostVideoBitrateUpdate(const std::string& label,
                                                    const std::shared_ptr<StreamContext>& stream,
                                                    const std::shared_ptr<MediaCodec>& codec) {
  if (!encode_queue_) return;
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  if (weak.expired()) return;
  std::weak_ptr<StreamContext> weak_stream = stream;
  std::weak_ptr<MediaCodec> weak_codec = codec;
  encode_queue_->PostTask([weak, weak_stream, weak_codec, label] {
    auto self = weak.lock();
    auto stream = weak_stream.lock();
    auto codec = weak_codec.lock();
    if (self && stream && codec) self->ApplyVideoBitrateUpdateOnEncodeQueue(label, stream, codec);
  });
}

// Applies the newest target in three steps: read it under the lock, call the codec without the
// lock, then lock again to record the outcome. Because the stream or codec can be replaced during
// the call, both locked steps check that they still belong together.
void IceTransportController::ApplyVideoBitrateUpdateOnEncodeQueue(const std::string& label,
                                                                  const std::shared_ptr<StreamContext>& stream,
                                                                  const std::shared_ptr<MediaCodec>& codec) {
  // Needs send_streams_lock_. When it fails, the methods return without touching
  // bitrate_update_pending, since the flag may already belong to the new codec;
  // ResetStreamAdaptation is what clears it.
  auto still_current = [&] {
    const auto it = send_streams_.find(label);
    return running_.load() && it != send_streams_.end() && it->second == stream && stream->codec == codec;
  };
  int32_t target;
  {
    std::unique_lock lock(send_streams_lock_);
    if (!still_current()) return;
    if (!stream->allocated_bitrate_bps || *stream->allocated_bitrate_bps <= 0 ||
        *stream->allocated_bitrate_bps == stream->applied_bitrate_bps) {
      stream->bitrate_update_pending = false;
      return;
    }
    target = *stream->allocated_bitrate_bps;
  }
  const int rc = codec->SetTargetBitrate(target);
  bool again = false;
  {
    std::unique_lock lock(send_streams_lock_);
    if (!still_current()) return;
    // A failure leaves applied_bitrate_bps as it was, so the next ScheduleVideoBitrateUpdates sees
    // a difference and tries again.
    if (rc == 0) {
      stream->applied_bitrate_bps = target;
      stream->encode_rate.SetTargetBps(target, NowMs());
    }
    // If the allocation changed during the codec call, the pending flag stays set and another
    // round is posted, which keeps ScheduleVideoBitrateUpdates from posting a duplicate meanwhile.
    if (!stream->allocated_bitrate_bps || *stream->allocated_bitrate_bps == target) {
      stream->bitrate_update_pending = false;
    } else {
      again = true;
    }
  }
  if (rc != 0) SV_LOG_WARN("Failed to apply video target bitrate: channel={} bitrate={}", label, target);
  if (again) PostVideoBitrateUpdate(label, stream, codec);
}

// ---------------------------------------------------------------------------
// Resolution: fitting, caps and the bandwidth rule.

std::pair<int32_t, int32_t> IceTransportController::FitSize(int64_t w, int64_t h, int64_t max_w, int64_t max_h,
                                                            int64_t limit_w, int64_t limit_h, int64_t pixel_cap) {
  // Scales w x h down, never up, to fit the side limits and the pixel cap, keeping the aspect up
  // to rounding. A max of 0 or less falls back to the matching limit, yet both limits must be
  // valid even when a max is given. Unusable input returns {0, 0}. A 1920 x 1080 source with a cap
  // of 921600 and limits of its own size gives 1280 x 720.
  if (pixel_cap <= 3 || w <= 1 || h <= 1 || limit_w <= 1 || limit_h <= 1) return {0, 0};
  // Exact arithmetic: in floating point a limit of the source's own aspect
  // (1792 x 1008 of 2560 x 1440) came out a unit short, and so 2 px short
  // once made even. Flooring keeps order, so the floor of the smallest
  // scale is the smallest of the floors.
  using Wide = __int128;
  const Wide cap = pixel_cap;
  // min(cap / 2, limit) / side, kept as min(cap, 2 x limit) / (2 x side).
  const Wide width_limit = std::min<Wide>(cap, Wide{2} * (max_w > 0 ? max_w : limit_w));
  const Wide height_limit = std::min<Wide>(cap, Wide{2} * (max_h > 0 ? max_h : limit_h));
  const Wide area = Wide{w} * h;
  auto side = [&](int64_t v) {
    // The smallest of the side itself and its size under the width and the height limit. Applying
    // both limits to both sides is what keeps the aspect.
    Wide r = std::min({Wide{v}, v * width_limit / (2 * Wide{w}), v * height_limit / (2 * Wide{h})});
    if (area > cap) {
      // Above the cap: the largest r with r x r x w x h <= cap x v x v.
      const Wide q = cap * v * v / area;
      // The double root is only a first guess; the two loops move it to the exact integer root, so
      // rounding in sqrt can't change the result.
      Wide root = static_cast<Wide>(std::sqrt(static_cast<double>(q)));
      while (root * root > q) --root;
      while ((root + 1) * (root + 1) <= q) ++root;
      r = std::min(r, root);
    }
    // Clears the lowest bit so the side is even: 853 becomes 852. The clamp then lifts a side that
    // shrank to 0 back to 2, and its upper bound is even too.
    r &= ~Wide{1};
    return static_cast<int32_t>(std::clamp<Wide>(r, 2, 2147483646));
  };
  return {side(w), side(h)};
}

// Makes DropByEncodeRate treat the next frame as the first. drop_interval is not reset here
// because SetEncodeRateTargets sets it anew each time.
void IceTransportController::ResetEncodeRateState(StreamContext& stream) {
  stream.encode_rate.Reset();
  stream.frame_dropper.Reset();
  stream.dropper_input_us = -1;
  stream.dropper_sample_us = -1;
  stream.interval_count = 0;
}

// Starts new measuring windows. The running totals are not zeroed; their present values become the
// snapshots, so the next window counts only what happens after this point.
void IceTransportController::ResetEncodeStatistics(StreamContext& stream) {
  stream.fps_window_start_ms = -1;
  stream.fps_window_outputs = 0;
  stream.fps_window_accepted_snapshot = stream.frames_accepted.load();
  stream.encoded_fps = 0;
  stream.encoded_fps_valid = false;
  stream.fps_ok_since_ms = 0;
  stream.fps_threshold_ok_since_ms = 0;
  stream.encoded_fps_history.clear();
  stream.counter_window_start_ms = -1;
  stream.accepted_snapshot = stream.frames_accepted.load();
  stream.rejects_snapshot = stream.pacer_rejects.load();
  stream.drops_snapshot = stream.encoder_busy_drops.load();
  stream.counter_rates_valid = false;
  stream.low_capture_since_ms = 0;
  stream.high_reject_since_ms = 0;
  stream.high_drop_since_ms = 0;
  stream.frame_rate_estimator.Reset();
}

// Here -1 marks values that have not been measured, as 0 could be a real reading.
void IceTransportController::ResetQpRecord(StreamContext& stream) {
  stream.last_qp = -1;
  stream.qp_min = 0;
  stream.qp_max = 0;
  stream.qp_ratio = -1.0;
}

void IceTransportController::ResetDelayWindow(StreamContext& stream) {
  stream.delay_samples.clear();
  stream.delay_window_first_ms = -1;
  stream.delay_window_complete = false;
  stream.delay_avg_ms = 0;
  stream.delay_p95_ms = 0;
  stream.delay_high_since_ms = 0;
  stream.p95_over_budget_since_ms = 0;
  stream.p95_severe_since_ms = 0;
}

void IceTransportController::ResetEncodeMeasurements(StreamContext& stream) {
  ResetEncodeStatistics(stream);
  ResetQpRecord(stream);
  ResetDelayWindow(stream);
}

// Ends the current probe but keeps the failure count and the backoff, so a failed probe still
// delays the next one. ResetUpgradeProbe clears those as well.
void IceTransportController::ClearUpgradeProbe(StreamContext& stream) {
  stream.upgrade_probe_active = false;
  stream.probe_rollback = {};
  stream.probe_target = {};
  stream.probe_samples = 0;
  stream.probe_started_ms = 0;
  stream.probe_eval_started_ms = -1;
  stream.probe_eval_accepted = 0;
}

void IceTransportController::ResetUpgradeProbe(StreamContext& stream) {
  ClearUpgradeProbe(stream);
  stream.probe_fast = false;
  stream.probe_failures = 0;
  stream.probe_backoff_until_ms = 0;
  stream.probe_at_source_size = false;
}

// Puts a stream back to the state for a fresh encoder: measurements, rate control, key-frame
// budget and probe history all start over.
void IceTransportController::ResetStreamAdaptation(StreamContext& stream) {
  ResetEncodeMeasurements(stream);
  stream.slow_encode_count = 0;
  stream.frame_rate_hint.reset();
  ResetEncodeRateState(stream);
  // An update still queued for the old codec returns early without clearing this flag; left set,
  // it would block further bitrate updates for the stream.
  stream.bitrate_update_pending = false;
  stream.resolution_change_pending = false;
  // Key-frame budget: what the old encoder's key frames weighed says
  // nothing about the new one's.
  ResetKeyFrameBudget(stream);
  ResetUpgradeProbe(stream);
  // Counts as a resize, so ShouldApplyDowngrade waits five seconds from here.
  stream.last_resize_ms = NowMs();
}

void IceTransportController::ResetKeyFrameBudget(StreamContext& stream) {
  stream.keyframe_hold_active = false;
  stream.keyframe_hold_started_ms = 0;
  // Back to the base value rather than 0, undoing whatever adjustments were made for the old
  // encoder.
  stream.keyframe_budget = stream.keyframe_budget_base;
  stream.keyframe_retries = 0;
  stream.hold_overruns = 0;
  stream.cap_applied = false;
  stream.rejected_keyframe = {};
  stream.oversize_recovery = false;
  stream.accepted_keyframe = {};
  stream.oversize_marker = {};
  stream.last_retry_capture_us = 0;
}

// Limits a stream to the given size and marks a resolution change as pending. The cap only ever
// shrinks: a stream at 960 x 540 stays there when the cap is 1280 x 720. If a probe was running,
// it is ended and counted as failed.
void IceTransportController::ApplyResolutionCap(StreamContext& stream, int32_t width, int32_t height) {
  const int64_t now_ms = NowMs();
  // Remember the larger size whose key frame went out, as the size to come back to.
  const auto& accepted = stream.accepted_keyframe;
  if (!stream.upgrade_probe_active && !stream.resolution_change_pending && accepted.valid &&
      accepted.until_ms > now_ms && accepted.width > width && accepted.height > height &&
      !stream.oversize_marker.valid) {
    stream.oversize_marker = {accepted.width, accepted.height, accepted.until_ms,
                              static_cast<double>(accepted.bytes), true};
  }
  stream.encode_width = std::min(stream.encode_width.value_or(stream.source_width), width);
  stream.encode_height = std::min(stream.encode_height.value_or(stream.source_height), height);
  if (stream.upgrade_probe_active) {
    // The probe's size did not hold: never above where it started.
    auto& marker = stream.oversize_marker;
    // A marker naming the size that just failed is dropped, so the stream isn't sent back to it.
    if (marker.valid && marker.width == stream.probe_target.width && marker.height == stream.probe_target.height) {
      marker.valid = false;
    }
    stream.encode_width = std::min(*stream.encode_width, stream.probe_rollback.width);
    stream.encode_height = std::min(*stream.encode_height, stream.probe_rollback.height);
  }
  // A cap on a stream that has somewhere to grow to counts against its next probe.
  const bool counts = !(stream.resolution_change_pending && !stream.oversize_recovery) &&
                      (stream.upgrade_probe_active || stream.recovery_ceiling_width);
  // Comes after the test above, which reads upgrade_probe_active before it is cleared here.
  ClearUpgradeProbe(stream);
  if (counts) {
    stream.probe_failures = std::min(stream.probe_failures + 1, 3);
    stream.resize_evaluation_pending = false;
    // The wait doubles with each failure and stops growing at the third: 6000, 12000, then 24000
    // ms.
    stream.probe_backoff_until_ms = now_ms + (int64_t{3000} << stream.probe_failures);
  }
  stream.cap_applied = true;
  stream.resolution_change_pending = true;
  stream.oversize_recovery = false;
}

// Gate for a bandwidth downgrade. It must be allowed, save at least 20 % of the pixels, and come
// at least five seconds after both the encoder start and the last resize. A size that isn't
// smaller is refused, as is a start time of 0 or less.
bool IceTransportController::ShouldApplyDowngrade(bool allowed, int64_t now_ms, int64_t encoder_started_ms,
                                                  int64_t last_resize_ms, int64_t current_pixels,
                                                  int64_t new_pixels) {
  if (!allowed || new_pixels <= 0 || current_pixels <= 0 || new_pixels >= current_pixels) return false;
  // From 1280 x 720 (921600 pixels) the new size may have at most 737280: 960 x 540 with 518400
  // passes, 1200 x 675 with 810000 doesn't.
  if (current_pixels * 80 < new_pixels * 100) return false;  // less than a 20 % cut
  if (encoder_started_ms <= 0 || now_ms - encoder_started_ms < 5000) return false;
  return now_ms >= last_resize_ms && now_ms - last_resize_ms >= 5000;
}

// Bits encoded in the last 1000 ms, which equals bits per second: 30 frames of 5000 bytes give
// 1200000. The sum stops at 1000000000.
int64_t IceTransportController::RecentEncodedBitrate(const std::deque<EncodeRateTracker::EncodedEntry>& frames,
                                                     int64_t now_ms) {
  int64_t bits = 0;
  for (const auto& frame : frames) {
    if (now_ms - frame.time_ms < 1000) bits += static_cast<int64_t>(frame.size_bytes) * 8;
    if (bits >= 1000000000) return 1000000000;
  }
  return bits;
}

// Chooses encode sizes from each stream's media bitrate. Static content is recognised first and
// held at its size or returned to the full one. For the rest, the size the policy maps to the
// bitrate must last about two seconds before it counts. An upward result raises the recovery
// ceiling; a downward one can also shrink the encode size.
void IceTransportController::AdaptResolutionToBandwidth(int64_t now) {
  std::unique_lock lock(send_streams_lock_);
  if (!resolution_policy_ || !network_estimate_) return;
  const bool screen = encoder_config_.content_type == kContentTypeScreen;
  const int64_t window = ActivityWindowMs(encoder_config_.content_type);
  std::vector<std::shared_ptr<StreamContext>> active;
  for (auto& [label, stream] : send_streams_) {
    if (!stream || stream->media_type != kStreamVideo || video_send_paused_) continue;
    const int64_t media = stream->last_media_time_ms.load();
    if (media >= 0 && now - media < window) active.push_back(stream);
  }
  if (active.empty()) return;

  const webrtc::NetworkEstimate& estimate = *network_estimate_;
  // An unknown round trip becomes infinity, so it fails each comparison below and is treated as a
  // poor network.
  const double rtt = estimate.round_trip_time.IsFinite() ? static_cast<double>(RoundUsToMs(estimate.round_trip_time.us()))
                                                        : std::numeric_limits<double>::infinity();
  const double loss = estimate.loss_rate_ratio;
  const bool good_network = !std::isnan(loss) && loss < 0.05 && rtt < 300;
  const uint8_t preference = encoder_config_.degradation_preference;
  const char* policy = preference == kDegradationMaintainFrameRate ? "frame_rate" : "balanced";
  const char* leave_reason = !screen ? "content_type" : (good_network ? "alr_exit_hysteresis" : "network_conditions");
  const bool quiet_link = screen && rtt < 151 && loss <= 0.02 && estimate.application_limited;
  const bool hold_downgrades = screen && preference != kDegradationMaintainResolution && !good_network;
  const bool must_leave = !screen || !good_network;
  const bool eligible = resolution_policy_->IsH265BalancedScreenMode();

  for (const auto& stream_ptr : active) {
    StreamContext& s = *stream_ptr;
    if (!s.codec || s.source_width < 1 || s.source_height < 1) continue;
    const int64_t bitrate = s.media_bitrate_bps;
    s.hold_downgrades = hold_downgrades;

    // Detects nearly still content on a good link: at most 15 fps, the largest delta frame of the
    // last second below bitrate / 240 bytes, and less than a quarter of the bitrate used. At
    // 2400000 bps that means frames under 10000 bytes, a thirtieth of a second's budget, and under
    // 600000 bits in the second.
    bool small_frames = false;
    if (good_network && eligible && s.encoded_fps_valid && s.encoded_fps >= 1 && s.encoded_fps <= 15 &&
        !s.encode_rate.encoded_frames().empty()) {
      uint64_t largest = 0;
      for (const auto& frame : s.encode_rate.encoded_frames()) {
        if (now - frame.time_ms < 1000 && !frame.key_frame) largest = std::max(largest, frame.size_bytes);
      }
      small_frames = largest > 0 && static_cast<int64_t>(largest) < std::max<int64_t>(bitrate, 0) / 240 &&
                     RecentEncodedBitrate(s.encode_rate.encoded_frames(), now) < bitrate / 4;
    }
    const bool candidate = quiet_link || small_frames;
    // The timer restarts whenever the verdict flips, so held is the time the present verdict has
    // lasted.
    if (!s.static_candidate || *s.static_candidate != candidate) {
      s.static_candidate = candidate;
      s.static_candidate_since_ms = now;
    }
    const int64_t held = now - s.static_candidate_since_ms;
    const bool was_holding = s.static_hold;
    // Hysteresis: one second as a candidate starts the hold and three seconds as a non-candidate
    // end it, so brief motion doesn't toggle the size. A poor network or non-screen content ends
    // it at once.
    if (!s.static_hold && candidate && held >= 1000) {
      s.static_hold = true;
    } else if (s.static_hold && (must_leave || (!candidate && held >= 3000))) {
      s.static_hold = false;
    }
    const bool holding = s.static_hold;
    auto clear_candidate = [&s] {
      s.downgrade_width.reset();
      s.downgrade_height.reset();
      s.downgrade_count = 0;
      s.downgrade_since_ms = 0;
      s.upgrade_history.clear();
    };

    int32_t mapped_w = 0, mapped_h = 0;
    if (resolution_policy_->ResolutionForBitrate(bitrate, s.source_width, s.source_height, &mapped_w, &mapped_h) != 0) {
      continue;
    }
    const int32_t current_w = s.encode_width.value_or(s.source_width);
    const int32_t current_h = s.encode_height.value_or(s.source_height);
    if (preference == kDegradationMaintainResolution) {
      // Static but not yet held for a second: wait, rather than resize just before the hold
      // begins.
      if (!holding && candidate) continue;
    } else if (holding) {
      // Remembers the size at the start of the hold; later mappings are judged against it.
      if (!s.recovery_ceiling_width || !s.recovery_ceiling_height) {
        s.recovery_ceiling_width = current_w;
        s.recovery_ceiling_height = current_h;
      }
      if (!was_holding) {
        SV_LOG_INFO("Hold static-content bandwidth downgrades: channel={} policy={} current={}x{} recovery_ceiling={}x{}",
                    s.label, policy, current_w, current_h, *s.recovery_ceiling_width, *s.recovery_ceiling_height);
      }
    }

    // Returning to full size is tried at most once in 15 seconds, and not while another resize or
    // probe is under way.
    const bool upgrade_probe = small_frames && !s.resolution_change_pending && !s.upgrade_probe_active &&
                               (s.last_upgrade_probe_ms < 0 || now - s.last_upgrade_probe_ms > 14999);
    if (holding && (preference == kDegradationMaintainResolution || upgrade_probe)) {
      int32_t native_w = 0, native_h = 0;
      // Asking for the largest possible bitrate yields the size the policy would pick if bandwidth
      // were no limit.
      if (resolution_policy_->ResolutionForBitrate(2147483647, s.source_width, s.source_height, &native_w,
                                                   &native_h) != 0) {
        continue;
      }
      s.recovery_ceiling_width = native_w;
      s.recovery_ceiling_height = native_h;
      clear_candidate();
      bool resized = false;
      // If even that size is below the source, it is set explicitly. Otherwise the override is
      // removed, since an empty encode_width means the source size is used.
      if (Pixels(native_w, native_h) < Pixels(s.source_width, s.source_height)) {
        if (!(s.encode_width == native_w && s.encode_height == native_h)) {
          s.encode_width = native_w;
          s.encode_height = native_h;
          resized = true;
        }
      } else if (s.encode_width) {
        s.encode_width.reset();
        s.encode_height.reset();
        resized = true;
      }
      if (resized) {
        if (upgrade_probe) s.last_upgrade_probe_ms = now;
        s.last_resize_ms = now;
        ResetEncodeStatistics(s);
        SV_LOG_INFO("Static-content resolution: channel={} target={}x{} native={}x{}", s.label,
                    s.encode_width.value_or(s.source_width), s.encode_height.value_or(s.source_height),
                    s.source_width, s.source_height);
      } else if (!was_holding) {
        SV_LOG_INFO("Freeze resolution for static content: channel={}", s.label);
      }
      continue;
    }
    if (was_holding && !holding) {
      SV_LOG_INFO("Leave static-content resolution hold: channel={} reason={}", s.label, leave_reason);
      clear_candidate();
      // After a hold, judging starts from the size in use now, not from the ceiling kept during
      // it.
      s.recovery_ceiling_width = current_w;
      s.recovery_ceiling_height = current_h;
    }

    const int64_t ceiling_px = Pixels(s.recovery_ceiling_width.value_or(current_w),
                                      s.recovery_ceiling_height.value_or(current_h));
    const int64_t mapped_px = Pixels(mapped_w, mapped_h);
    // On a poor network, screen content may not collect evidence for a larger size.
    if (mapped_px > ceiling_px && hold_downgrades) {
      clear_candidate();
      continue;
    }
    // Static content needs little bandwidth, so a mapping at or below the ceiling is no reason to
    // shrink.
    if (preference != kDegradationMaintainResolution && mapped_px <= ceiling_px && (holding || candidate)) {
      clear_candidate();
      continue;
    }

    const int64_t candidate_px = (s.downgrade_width && s.downgrade_height)
                                     ? Pixels(*s.downgrade_width, *s.downgrade_height)
                                     : 0;
    const bool same_as_candidate = s.downgrade_width == mapped_w && s.downgrade_height == mapped_h;
    // Restarts the two-second clock when there is no candidate, when a smaller size differs from
    // the candidate, or when the direction turns upward or an upward size falls below the
    // candidate. A growing upward mapping doesn't restart it.
    if (candidate_px < 1 || (mapped_px <= ceiling_px && !same_as_candidate) ||
        (mapped_px > ceiling_px && (candidate_px <= ceiling_px || mapped_px < candidate_px))) {
      s.downgrade_width = mapped_w;
      s.downgrade_height = mapped_h;
      s.downgrade_count = 1;
      s.downgrade_since_ms = now;
      s.upgrade_history.clear();
      if (mapped_px > ceiling_px) s.upgrade_history.push_back({mapped_w, mapped_h, now});
      continue;
    }
    if (mapped_px > ceiling_px) {
      int64_t since = now;
      // Keeps a sliding minimum of upward sizes, smallest first. Larger entries are removed and
      // the new one inherits their time, because the mapping has been at least this large since
      // then. With 1920x1080 recorded at 300 ms, a drop to 1280x720 at 400 ms is stored with time
      // 300.
      while (!s.upgrade_history.empty() &&
             Pixels(s.upgrade_history.back().width, s.upgrade_history.back().height) > mapped_px) {
        since = s.upgrade_history.back().time_ms;
        s.upgrade_history.pop_back();
      }
      if (s.upgrade_history.empty() || s.upgrade_history.back().width != mapped_w ||
          s.upgrade_history.back().height != mapped_h) {
        s.upgrade_history.push_back({mapped_w, mapped_h, since});
      }
      // The smallest entry goes once the next one has held for 500 ms, so the front is the lowest
      // size of roughly the last half second.
      while (s.upgrade_history.size() >= 2 && now - s.upgrade_history[1].time_ms >= 500) {
        s.upgrade_history.pop_front();
      }
    }
    ++s.downgrade_count;
    if (s.downgrade_since_ms < 1 || now < s.downgrade_since_ms || now - s.downgrade_since_ms < 2000) continue;
    int32_t new_w, new_h;
    if (mapped_px <= ceiling_px) {
      new_w = *s.downgrade_width;
      new_h = *s.downgrade_height;
    } else {
      if (s.upgrade_history.empty()) continue;
      const StreamContext::SizeRecord front = s.upgrade_history.front();
      // The mapping is still climbing above the front entry: wait up to 500 ms more, so a larger
      // size can become the front.
      if (mapped_px > Pixels(front.width, front.height) && now - s.downgrade_since_ms < 2500) continue;
      new_w = front.width;
      new_h = front.height;
    }
    // The ceiling moves in either direction. ShouldApplyDowngrade refuses sizes not below the
    // current one, so a real raise changes only the ceiling, not the encode size.
    s.recovery_ceiling_width = new_w;
    s.recovery_ceiling_height = new_h;
    clear_candidate();
    const int64_t current_px = Pixels(current_w, current_h);
    const int64_t new_px = Pixels(new_w, new_h);
    const bool allowed = preference != kDegradationMaintainResolution && !(holding || candidate);
    if (!ShouldApplyDowngrade(allowed, now, s.encoder_started_ms, s.last_resize_ms, current_px, new_px)) continue;
    int32_t result_w = new_w, result_h = new_h;
    const uint64_t step = resolution_policy_->StepDown(current_w, current_h, s.source_width, s.source_height);
    if (step != VideoResolutionPolicy::kNoStep) {
      const int32_t step_w = static_cast<int32_t>(PackedWidth(step));
      const int32_t step_h = static_cast<int32_t>(PackedHeight(step));
      // Prefers the policy's next step when it isn't below the target: going from 1920x1080
      // towards 640x360, a step of 1280x720 is taken first. Going further needs a new candidate
      // and another five seconds.
      if (step_w >= 1 && step_h >= 1 && Pixels(step_w, step_h) >= new_px) {
        result_w = step_w;
        result_h = step_h;
      }
    }
    SV_LOG_INFO("Bandwidth resolution downgrade: channel={} bitrate={} mapped={}x{} {}x{} -> {}x{}", s.label, bitrate,
                new_w, new_h, current_w, current_h, result_w, result_h);
    s.encode_width = result_w;
    s.encode_height = result_h;
    s.last_resize_ms = now;
    s.slow_encode_count = 0;
    // The size just changed, so a running probe would be judging one that is no longer in use.
    ClearUpgradeProbe(s);
    ResetEncodeStatistics(s);
  }
}

// ---------------------------------------------------------------------------
// Codec names for the traffic record.

std::string IceTransportController::JoinCodecNames(const std::vector<std::shared_ptr<MediaCodec>>& codecs,
                                                   bool encoders) {
  // The set removes duplicates and sorts the names, so the joined text doesn't depend on the order
  // of the streams. Missing codecs and empty names are skipped.
  std::set<std::string> names;
  for (const auto& codec : codecs) {
    if (!codec) continue;
    std::string name = encoders ? codec->EncoderName() : codec->DecoderName();
    if (!name.empty()) names.insert(std::move(name));
  }
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += " / ";
    joined += name;
  }
  return joined;
}

// Writes the names of the codecs in use into the record. Codecs are collected as shared pointers
// under each map's lock, one lock after the other, and asked for their names once both are
// released; the pointers keep them alive until then.
void IceTransportController::FillCodecNames(SorvaneNetTrafficStats& record) const {
  std::vector<std::shared_ptr<MediaCodec>> encoders;
  std::vector<std::shared_ptr<MediaCodec>> decoders;
  {
    std::shared_lock lock(send_streams_lock_);
    for (const auto& [label, stream] : send_streams_) {
      if (stream && stream->media_type == kStreamVideo && stream->codec) encoders.push_back(stream->codec);
    }
  }
  {
    std::shared_lock lock(receive_streams_lock_);
    for (const auto& [label, stream] : receive_streams_) {
      if (stream && stream->media_type == kStreamVideo && stream->codec) decoders.push_back(stream->codec);
    }
  }
  // No codec of this library reports the capability that names a stream here.
  std::memset(record.capable_video_stream, 0, sizeof record.capable_video_stream);
  auto write = [](char* out, size_t capacity, const std::string& text) {
    // Zeroing the whole field and copying at most capacity - 1 bytes leaves the text terminated; a
    // field of 16 bytes takes 15 characters and cuts off the rest.
    std::memset(out, 0, capacity);
    std::memcpy(out, text.data(), std::min(text.size(), capacity - 1));
  };
  write(record.video_encoder_names, sizeof record.video_encoder_names, JoinCodecNames(encoders, true));
  write(record.video_decoder_names, sizeof record.video_decoder_names, JoinCodecNames(decoders, false));
}

}  // namespace sorvane
