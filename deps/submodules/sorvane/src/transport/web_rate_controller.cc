/*
 * Turns loss, round-trip, REMB and browser reports into one target rate and splits it into audio
 * and video. The On... methods feed the bandwidth estimator and note when things last happened.
 * Update() then drops stale inputs, asks the estimator for a ceiling and moves the target towards
 * it. Floors learned from good reports keep a low receiver estimate from pulling the rate down,
 * and loss or a lasting RTT rise clears them. Times are in milliseconds from the caller's clock,
 * and a negative stored time means unset.
 */
#include "transport/web_rate_controller.h"

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {

using webrtc::DataRate;
using webrtc::Timestamp;

// Both loss checks are strict: 2 lost of 100 is still accepted, 3 of 100 is a loss event.
constexpr double kLossEventFraction = 0.02;
constexpr int32_t kBoostRateBps = 1000000;

Timestamp At(int64_t now_ms) { return Timestamp::Millis(now_ms); }
DataRate Bps(int64_t bps) { return DataRate::BitsPerSec(bps); }
// Clamps in 64 bits before narrowing, so a large rate cannot wrap.
int32_t ClampRate(int64_t bps) {
  return static_cast<int32_t>(std::clamp<int64_t>(bps, WebRateController::kMinRateBps, WebRateController::kMaxRateBps));
}
// True when `since` is set and `now` is at least `span` past it.
bool HeldFor(int64_t since, int64_t span, int64_t now) { return since >= 0 && now - since >= span; }
// An unset time counts as not recent, and a time exactly `span` ago still counts.
bool AtMostAgo(int64_t time, int64_t span, int64_t now) { return time >= 0 && now - time <= span; }

}  // namespace

WebRateController::WebRateController(int64_t now_ms)
    : start_time_(now_ms), last_feedback_(now_ms), last_update_(now_ms) {
  estimator_.SetBitrateLimits(Bps(3000000), Bps(kMinRateBps), Bps(kMaxRateBps), At(now_ms));
}

void WebRateController::Start(int64_t now_ms) {
  // Resets the ages so that time spent before the start is not taken for missing feedback. The
  // target and the estimator are left as they are.
  sent_window_start_ = start_time_ = last_feedback_ = last_update_ = now_ms;
  sent_bytes_ = 0;
  application_limited_ = false;
}

// Raises the rate despite its name: for 3 s Update() holds the target at 1 Mbit/s or more. Nothing
// happens when the target is already there.
void WebRateController::OnPipelineCongestion(int64_t now_ms) {
  if (Within(last_loss_report_, 3000, now_ms) || Within(last_boost_, 8000, now_ms) || target_ >= kBoostRateBps) return;
  last_boost_ = now_ms;
  boost_until_ = now_ms + 3000;
  estimator_.SetStartBitrate(Bps(kBoostRateBps), At(now_ms));
}

// Forgets all that lifts the rate above the estimate. Probing can resume only after a new stable
// period of 3 s.
void WebRateController::DropProbing() {
  stable_since_ = -1;
  boost_floor_ = 0;
  receiver_floor_ = 0;
  boost_until_ = -1;
}

void WebRateController::OnLossEvent(int64_t now_ms) {
  DropProbing();
  last_loss_event_ = now_ms;
}

// The two halves are independent: a packet count out of range skips only the loss part, and an RTT
// out of range ends the method after the loss was used.
void WebRateController::OnLossAndRtt(int64_t lost, int64_t packets, int32_t rtt_ms, int64_t now_ms) {
  last_feedback_ = now_ms;
  if (packets >= 1 && packets <= 1000000) {
    // Cumulative loss can go down when duplicates arrive, so a negative count becomes 0. With the
    // upper cap the fraction stays between 0 and 1.
    const int64_t counted = lost < 0 ? 0 : std::min(lost, packets);
    last_loss_report_ = now_ms;
    loss_fraction_ = static_cast<double>(counted) / static_cast<double>(packets);
    if (loss_fraction_ > kLossEventFraction) OnLossEvent(now_ms);
    estimator_.OnPacketsLost(counted, packets, At(now_ms));
  }
  if (rtt_ms < 1 || rtt_ms > 10000) return;
  min_rtt_ = min_rtt_ == 0 ? rtt_ms : std::min(min_rtt_, rtt_ms);
  // Both limits must be passed. With a minimum of 20 ms the RTT has to exceed 120, with a minimum
  // of 300 it has to exceed 450.
  if (rtt_ms > min_rtt_ + 100 && rtt_ms > 1.5 * min_rtt_) {
    if (rtt_high_since_ < 0) rtt_high_since_ = now_ms;
    if (HeldFor(rtt_high_since_, 1000, now_ms)) {
      DropProbing();
      if (!Within(last_rtt_cut_, 1000, now_ms)) {
        last_rtt_cut_ = now_ms;
        // Cuts by 15 %, for example from 2,000,000 to 1,700,000, but not below the minimum rate.
        const int64_t cut = std::max<int64_t>(static_cast<int64_t>(0.85 * target_), kMinRateBps);
        estimator_.SetStartBitrate(Bps(cut), At(now_ms));
        // The estimator may answer with more than the current target. The minimum keeps a cut from
        // raising it.
        target_ = static_cast<int32_t>(std::min<int64_t>(target_, estimator_.TargetBitrate().bps()));
      }
    }
  } else {
    rtt_high_since_ = -1;
  }
  rtt_ = rtt_ms;
  estimator_.OnRoundTripTime(webrtc::TimeDelta::Millis(rtt_ms), At(now_ms));
  estimator_.OnPropagationRtt(At(now_ms), webrtc::TimeDelta::Millis(rtt_ms));
}

void WebRateController::OnReceiverReport(int64_t lost, int64_t packets, int32_t rtt_ms, int64_t now_ms) {
  last_receiver_report_ = now_ms;
  OnLossAndRtt(lost, packets, rtt_ms, now_ms);
}

void WebRateController::ApplyReceiverLimit(int32_t rate_bps, int64_t now_ms) {
  // The largest of the three wins: an estimate of 400,000 with a boost floor of 1,000,000 limits
  // the rate to 1,000,000.
  const int32_t limit = ClampRate(std::max({rate_bps, boost_floor_, receiver_floor_}));
  estimator_.OnReceiverEstimate(At(now_ms), Bps(limit));
}

void WebRateController::OnRemb(int32_t rate_bps, int64_t now_ms) {
  if (rate_bps <= 0) return;
  const bool floor_trusted = AtMostAgo(receiver_floor_time_, 2000, now_ms) && 0.65 * target_ <= receiver_floor_;
  // A browser that estimates less than the host does not even send is not a
  // congested link: the limit stays where the host already is. The browser
  // only has to be reporting: a still desktop gives it few frames or none.
  if ((application_limited_ || floor_trusted) && loss_fraction_ <= kLossEventFraction &&
      Within(last_browser_report_, 1500, now_ms) && !Within(last_loss_event_, 3000, now_ms) &&
      !Within(last_rtt_cut_, 3000, now_ms) && rate_bps < target_) {
    boost_floor_ = std::max(boost_floor_, target_);
  } else if (remb_rate_ > 0 && rate_bps < 0.8 * remb_rate_) {
    // The estimate fell by more than a fifth, so the stable period starts over. The comparison
    // needs the old remb_rate_, which is replaced only afterwards.
    stable_since_ = -1;
    boost_floor_ = 0;
  }
  remb_rate_ = rate_bps;
  last_remb_ = now_ms;
  last_feedback_ = now_ms;
  ApplyReceiverLimit(rate_bps, now_ms);
}

bool WebRateController::OnBrowserReport(int64_t lost, int64_t packets, int32_t rtt_ms, bool frozen, int64_t now_ms,
                                        double received_bps, double jitter_ms, double decode_ms, int32_t fps) {
  // Comparisons with NaN are false, so such a value would pass the range checks below.
  if (!std::isfinite(received_bps) || !std::isfinite(jitter_ms) || !std::isfinite(decode_ms)) return false;
  // All checks come before the first state change, so a rejected report leaves no trace. `lost >
  // packets` also catches a negative packet count.
  if (lost < 0 || packets > 1000000 || lost > packets || rtt_ms > 10000 || received_bps > 200000000.0 || fps < 0 ||
      fps > 1000 || decode_ms < 0 || decode_ms > 10000 || jitter_ms < 0 || jitter_ms > 10000) {
    return false;
  }
  // Receiver reports, while they come, are the better loss and RTT source.
  if (last_receiver_report_ < 0 || now_ms - last_receiver_report_ > 2500) OnLossAndRtt(lost, packets, rtt_ms, now_ms);
  last_feedback_ = now_ms;
  // Multiplying instead of dividing makes a report with zero packets simply not lossy.
  const bool lossy = static_cast<double>(lost) > kLossEventFraction * static_cast<double>(packets);
  if (packets > 0) {
    last_loss_report_ = now_ms;
    if (lossy) OnLossEvent(now_ms);
  }
  // The floor acts as a recent maximum: a lower measurement replaces it only after 2 s.
  if (received_bps > 0 && !lossy && loss_fraction_ <= kLossEventFraction && (min_rtt_ == 0 || rtt_ <= min_rtt_ + 50) &&
      !Within(last_loss_event_, 3000, now_ms) &&
      (received_bps >= receiver_floor_ || receiver_floor_time_ < 0 || now_ms - receiver_floor_time_ > 2000)) {
    receiver_floor_ = static_cast<int32_t>(received_bps);
    receiver_floor_time_ = now_ms;
  }
  // Frames arrive in bursts one frame interval apart, so that much jitter is normal: at 30 fps, 40
  // ms counts as about 6.7.
  const double jitter = std::max(jitter_ms - (fps > 0 ? 1000.0 / fps : 0.0), 0.0);
  if (jitter > 100 && jitter > last_jitter_ + 20 && AtMostAgo(last_browser_report_, 1500, now_ms)) {
    if (jitter_rising_since_ < 0) jitter_rising_since_ = now_ms;
  } else {
    jitter_rising_since_ = -1;
  }
  if (fps > 0) last_frame_rate_report_ = now_ms;
  // The browser spends more than three quarters of its time decoding.
  const bool overloaded = decode_ms * fps > 750 && fps >= 5;
  const bool jitter_rising = HeldFor(jitter_rising_since_, 1500, now_ms);
  const bool unstable = frozen || overloaded || jitter_rising || !Within(last_frame_rate_report_, 1500, now_ms) ||
                        lossy || loss_fraction_ > kLossEventFraction || (min_rtt_ > 0 && rtt_ > min_rtt_ + 50);
  if (unstable) {
    stable_since_ = -1;
  } else {
    if (packets > 0 && (application_limited_ || now_ms < boost_until_) && !Within(last_loss_event_, 3000, now_ms) &&
        !Within(last_rtt_cut_, 3000, now_ms)) {
      boost_floor_ = std::max(boost_floor_, target_);
    }
    if (stable_since_ < 0) stable_since_ = now_ms;
  }
  if (overloaded && !Within(last_scale_cut_, 1000, now_ms)) {
    CutDecodeScale(now_ms);
  } else if (!frozen && !overloaded && !jitter_rising && !Within(last_scale_cut_, 5000, now_ms) &&
             !Within(last_browser_report_, 500, now_ms)) {
    // Recovery is slow on purpose of the two waits: 5 s after a cut, then 0.025 per step, so 0.75
    // needs ten steps to reach 1.0.
    decode_scale_ = std::min(decode_scale_ + 0.025, 1.0);
  }
  // Stored last, because the checks above compare with the previous report.
  last_jitter_ = jitter;
  last_browser_report_ = now_ms;
  return true;
}

void WebRateController::CutDecodeScale(int64_t now_ms) {
  // Repeated cuts give 0.75, 0.5625 and so on, down to 0.25.
  decode_scale_ = std::max(0.75 * decode_scale_, 0.25);
  last_scale_cut_ = now_ms;
}

WebRateStats WebRateController::Update(int64_t now_ms, int64_t queue_ms) {
  if (now_ms - sent_window_start_ >= 1000) {
    // Bytes times 8000 over milliseconds gives bits per second: 125,000 bytes in 1000 ms are
    // 1,000,000.
    const double sent_bps = static_cast<double>(sent_bytes_) * 8000.0 / static_cast<double>(now_ms - sent_window_start_);
    application_limited_ = sent_bps < 0.65 * target_ && queue_ms < 50;
    sent_bytes_ = 0;
    sent_window_start_ = now_ms;
  }
  feedback_age_ = std::max<int64_t>(now_ms - last_feedback_, 0);
  if (loss_fraction_ > kLossEventFraction || receiver_floor_time_ < 0 || now_ms - receiver_floor_time_ > 2000) {
    receiver_floor_ = 0;
  }
  if (last_remb_ >= 0 && now_ms - last_remb_ > 5000) {
    estimator_.OnReceiverEstimate(At(now_ms), DataRate::PlusInfinity());
    // Stops the old estimate from being applied again below. remb_rate_ stays, so the controller
    // still knows it was heard.
    last_remb_ = -1;
  }
  if (queue_ms > 150) {
    if (queue_high_since_ < 0) queue_high_since_ = now_ms;
    if (HeldFor(queue_high_since_, 1000, now_ms) && !Within(last_scale_cut_, 1000, now_ms)) CutDecodeScale(now_ms);
  } else {
    queue_high_since_ = -1;
  }
  const bool probing = HeldFor(stable_since_, 3000, now_ms) && AtMostAgo(last_browser_report_, 1500, now_ms) &&
                       !(application_limited_ && target_ >= 3000000) && !Within(last_rtt_cut_, 3000, now_ms);
  if (feedback_age_ > 1500 || loss_fraction_ > kLossEventFraction) boost_floor_ = 0;
  if (probing && !Within(last_floor_raise_, 1000, now_ms)) {
    // Probes about 8 % upwards: 1,000,000 becomes 1,088,000. It acts through ApplyReceiverLimit(),
    // so it has to be set before that call.
    boost_floor_ = static_cast<int32_t>(1.08 * target_) + 8000;
    last_floor_raise_ = now_ms;
  }
  if (last_remb_ >= 0) ApplyReceiverLimit(remb_rate_, now_ms);
  estimator_.UpdateEstimate(At(now_ms));
  int64_t ceiling = estimator_.TargetBitrate().bps();
  const bool never_heard = remb_rate_ <= 0 && last_receiver_report_ < 0 && last_browser_report_ < 0;
  if (feedback_age_ > 5000 || (never_heard && now_ms - start_time_ > 2000)) ceiling = std::min<int64_t>(ceiling, 500000);
  const bool boosting = now_ms < boost_until_;
  // Applied after the 500,000 cap so that a boost overrides it.
  if (boosting) ceiling = std::max<int64_t>(ceiling, kBoostRateBps);

  // Limits the step to one second, so a long pause cannot cause a jump and a clock that steps back
  // cannot lower the target.
  const double dt = std::clamp(static_cast<double>(now_ms - last_update_) / 1000.0, 0.0, 1.0);
  // At 1,000,000 the target gains at most 160,000 per second, but it drops to a lower ceiling at
  // once.
  int64_t next = target_ + static_cast<int64_t>((0.15 * target_ + 10000) * dt);
  next = std::min(next, ceiling);
  target_ = ClampRate(next);
  if (boosting && next < kBoostRateBps) target_ = kBoostRateBps;

  // Audio gets 40 % until it reaches 96,000, which happens at a target of 240,000.
  audio_rate_ = std::min(2 * target_ / 5, 96000);
  const int32_t video = static_cast<int32_t>(0.85 * target_) - audio_rate_;
  video_rate_ = std::max(video, 16000);
  // Uses the video rate before its floor of 16,000. A target of 3,000,000 leaves 2,454,000 and
  // allows 160 fps.
  max_frame_rate_ = video < 250000 ? 10 : video < 700000 ? 20 : video < 1800000 ? 30 : 160;
  if (decode_scale_ < 0.75) max_frame_rate_ = std::min(max_frame_rate_, 30);
  last_update_ = now_ms;
  return {target_, remb_rate_, video_rate_, audio_rate_, max_frame_rate_, decode_scale_, key_frame_scale_,
          loss_fraction_, rtt_, feedback_age_};
}

}  // namespace sorvane
