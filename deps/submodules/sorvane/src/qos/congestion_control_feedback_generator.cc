/*
 * Turns packet arrivals into feedback in two stages: a tracker per SSRC collects arrivals, and the
 * generator decides when all trackers are read out into one report. OnReceivedPacket and Process
 * test the same due time, so a report can leave on an arrival or on a timer. Sending clears the
 * marker and first-arrival state and books the report's size as debt, which sets the earliest time
 * for the next one. Arrival records outlive a report, so a late packet can reopen a range already
 * covered.
 */
#include "qos/congestion_control_feedback_generator.h"

#include <algorithm>
#include <cassert>

namespace sorvane::webrtc {

void FeedbackStreamTracker::ReceivedPacket(const ReceivedPacketInfo& packet) {
  const int64_t n = unwrapper_.Unwrap(packet.sequence_number);
  // A late or repeated packet moves the range back so that the next report covers it again. If 4
  // was reported last and 3 now arrives, the next report starts at 3.
  if (last_sequence_number_in_feedback_ && *last_sequence_number_in_feedback_ >= n) {
    last_sequence_number_in_feedback_ = n - 1;
  }
  auto it = arrivals_.find(n);
  if (it != arrivals_.end()) {
    // The earliest arrival is kept, and a CE mark (3) sticks once a copy carried it.
    it->second.arrival = std::min(it->second.arrival, packet.arrival_time);
    if (packet.ecn == 3) it->second.ecn = 3;
  } else {
    arrivals_.emplace(n, Received{packet.ssrc, n, packet.arrival_time, packet.ecn});
    arrival_order_.push_back(n);
    // Eviction follows the order of first arrival, not of sequence numbers, and bounds the memory
    // of a long stream.
    if (arrival_order_.size() > kMaxArrivalRecords) {
      arrivals_.erase(arrival_order_.front());
      arrival_order_.pop_front();
    }
  }
  received_.push_back({packet.ssrc, n, packet.arrival_time, packet.ecn});
}

void FeedbackStreamTracker::AddPacketReports(Timestamp report_time,
                                             std::vector<rtcp::CongestionControlFeedback::PacketReport>& out) {
  // A stream without new packets takes no space in the report.
  if (received_.empty()) return;
  // Sorting puts the copies of one packet side by side, earliest first; the forward-only scan with
  // copy relies on it.
  std::sort(received_.begin(), received_.end(), [](const Received& a, const Received& b) {
    if (a.unwrapped != b.unwrapped) return a.unwrapped < b.unwrapped;
    return a.arrival < b.arrival;
  });
  // The first report starts at the lowest number received, so nothing before it is called missing.
  if (!last_sequence_number_in_feedback_) last_sequence_number_in_feedback_ = received_.front().unwrapped - 1;
  const uint32_t ssrc = received_.front().ssrc;
  const int64_t highest = received_.back().unwrapped;
  size_t copy = 0;
  // Visits gaps too, so a missing packet gets its own entry.
  for (int64_t k = *last_sequence_number_in_feedback_ + 1; k <= highest; ++k) {
    rtcp::CongestionControlFeedback::PacketReport report;
    report.ssrc = ssrc;
    report.sequence_number = static_cast<uint16_t>(k);
    Timestamp earliest = Timestamp::PlusInfinity();
    int32_t stored_ecn = 0;
    // Supplies the arrival of a number that was reported before and has no new copy this time.
    auto rec = arrivals_.find(k);
    if (rec != arrivals_.end()) {
      earliest = rec->second.arrival;
      stored_ecn = rec->second.ecn;
    }
    while (copy < received_.size() && received_[copy].unwrapped < k) ++copy;
    bool any_copy = false, any_ce = false;
    int32_t first_copy_ecn = 0;
    for (size_t c = copy; c < received_.size() && received_[c].unwrapped == k; ++c) {
      if (!any_copy) first_copy_ecn = received_[c].ecn;
      any_copy = true;
      any_ce |= received_[c].ecn == 3;
      earliest = std::min(earliest, received_[c].arrival);
    }
    if (any_copy) {
      // CE on a copy wins over the stored mark, and a nonzero stored mark over that of the first
      // copy.
      report.ecn = any_ce ? 3 : (stored_ecn != 0 ? stored_ecn : first_copy_ecn);
    } else {
      report.ecn = rec != arrivals_.end() ? stored_ecn : 0;
    }
    report.arrival_time_offset_us = earliest.IsPlusInfinity() ? rtcp::CongestionControlFeedback::kNotReceived
                                                              : (report_time - earliest).us();
    out.push_back(report);
  }
  last_sequence_number_in_feedback_ = highest;
  received_.clear();
}

CongestionControlFeedbackGenerator::CongestionControlFeedbackGenerator(std::shared_ptr<Clock> clock,
                                                                       RtcpSender sender)
    : clock_(std::move(clock)), sender_(std::move(sender)) {}

void CongestionControlFeedbackGenerator::OnSendBandwidthEstimateChanged(DataRate estimate) {
  // Feedback may use 5% of the estimate: 20 Mbps allows 1 Mbps.
  max_feedback_rate_ = estimate * 0.05;
}

Timestamp CongestionControlFeedbackGenerator::NextFeedbackTime() const {
  if (!first_arrival_since_feedback_) {
    // Without an arrival the time stays at least 25 ms ahead of the clock, so a timer call at the
    // clock's time sends no empty report.
    return std::max(clock_->Now() + kMinTimeBetweenFeedback, next_possible_feedback_send_time_);
  }
  if (marker_seen_) return next_possible_feedback_send_time_;
  return std::max(*first_arrival_since_feedback_ + kMaxWaitForMarker, next_possible_feedback_send_time_);
}

void CongestionControlFeedbackGenerator::OnReceivedPacket(const ReceivedPacketInfo& packet) {
  marker_seen_ |= packet.marker;
  if (!first_arrival_since_feedback_) first_arrival_since_feedback_ = packet.arrival_time;
  trackers_[packet.ssrc].ReceivedPacket(packet);
  // The comparison is strict: a report due exactly at this arrival is left to Process.
  if (NextFeedbackTime() < packet.arrival_time) SendFeedback(clock_->Now());
}

TimeDelta CongestionControlFeedbackGenerator::Process(Timestamp now) {
  if (NextFeedbackTime() <= now) SendFeedback(now);
  // Nothing to report until a packet comes, whose arrival says so.
  if (!first_arrival_since_feedback_) return TimeDelta::PlusInfinity();
  return NextFeedbackTime() - now;
}

void CongestionControlFeedbackGenerator::SendFeedback(Timestamp now) {
  const uint32_t compact_ntp = static_cast<uint32_t>(clock_->ToNtpTime(now) >> 16);
  std::vector<rtcp::CongestionControlFeedback::PacketReport> reports;
  for (auto& [ssrc, tracker] : trackers_) tracker.AddPacketReports(now, reports);
  marker_seen_ = false;
  first_arrival_since_feedback_.reset();
  auto feedback = std::make_unique<rtcp::CongestionControlFeedback>(std::move(reports), compact_ntp);
  // The encoded size has to be read before feedback is moved away.
  CalculateNextPossibleSendTime(DataSize::Bytes(static_cast<int64_t>(feedback->EncodedSize())), now);
  assert(sender_);
  std::vector<std::unique_ptr<RtcpPacket>> packets;
  packets.push_back(std::move(feedback));
  // Called last, when the state for the next report is already set.
  sender_(std::move(packets));
}

void CongestionControlFeedbackGenerator::CalculateNextPossibleSendTime(DataSize feedback_size, Timestamp now) {
  const TimeDelta since_last = now - last_feedback_sent_time_;
  const DataSize debt_payed = max_feedback_rate_ * since_last;
  // Elapsed time pays off debt but builds up no credit. At 1 Mbps, 25 ms pay for 3125 bytes.
  send_rate_debt_ = send_rate_debt_ > debt_payed ? send_rate_debt_ - debt_payed : DataSize::Zero();
  send_rate_debt_ += feedback_size + packet_overhead_;
  last_feedback_sent_time_ = now;
  // A zero rate must not reach the division; its infinite interval is cut to 250 ms by the clamp.
  // A debt of 4964 bytes at 1 Mbps gives 39712 microseconds.
  TimeDelta interval = max_feedback_rate_.IsZero()
                           ? TimeDelta::PlusInfinity()
                           : TimeDelta::Micros(send_rate_debt_.bytes() * 8000000 / max_feedback_rate_.bps());
  interval = std::clamp(interval, kMinTimeBetweenFeedback, kMaxTimeBetweenFeedback);
  next_possible_feedback_send_time_ = now + interval;
}

}  // namespace sorvane::webrtc
