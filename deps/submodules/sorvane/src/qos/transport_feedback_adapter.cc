#include "qos/transport_feedback_adapter.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {

ProtectionLossHistory::PacketClass ClassOf(const RtpPacketSendInfo& packet) {
  if (!packet.media_type) return ProtectionLossHistory::PacketClass::kOther;
  switch (*packet.media_type) {
    case RtpPacketMediaType::kVideo:
      return ProtectionLossHistory::PacketClass::kVideo;
    case RtpPacketMediaType::kFec:
      return ProtectionLossHistory::PacketClass::kFec;
    case RtpPacketMediaType::kRetransmission:
      return ProtectionLossHistory::PacketClass::kRetransmission;
    default:
      return ProtectionLossHistory::PacketClass::kOther;
  }
}

int64_t ToMs(Timestamp t) { return t.IsFinite() ? t.ms() : (t.IsPlusInfinity() ? INT64_MAX : INT64_MIN); }

}  // namespace

bool TransportFeedbackAdapter::Expired(Timestamp entry_time, Timestamp now) {
  if (entry_time.IsMinusInfinity() || now.IsPlusInfinity()) return true;
  if (now.IsMinusInfinity() || entry_time.IsPlusInfinity()) return false;
  return now - entry_time > kSendTimeHistoryWindow;
}

int64_t TransportFeedbackAdapter::AddPacket(const RtpPacketSendInfo& packet, const PacedPacketInfo& pacing_info,
                                            uint64_t overhead_bytes, Timestamp creation_time) {
  if (!packet.transport_sequence_number) {
    SV_LOG_WARN(
        "AddPacket called without transport_sequence_number (ssrc={}, rtp_seq={}). Packet will not be tracked for "
        "feedback.",
        packet.ssrc, packet.rtp_sequence_number);
    return -1;
  }
  PurgeAcknowledgedKeys(creation_time);

  PacketFeedback entry;
  entry.creation_time = creation_time;
  entry.sent.route_generation = route_generation_;
  entry.sent.send_time = Timestamp::PlusInfinity();
  entry.sent.size = DataSize::Bytes(static_cast<int64_t>(packet.size_bytes + overhead_bytes));
  entry.sent.pacing_info = pacing_info;
  entry.sent.audio = packet.media_type && *packet.media_type == RtpPacketMediaType::kAudio;
  entry.sent.sequence_number = unwrapper_.Unwrap(static_cast<uint16_t>(*packet.transport_sequence_number & 0xFFFF));
  entry.network_route = network_route_;
  entry.ssrc = packet.ssrc;
  entry.rtp_sequence_number = packet.rtp_sequence_number;

  while (!history_.empty() && Expired(history_.begin()->second.creation_time, creation_time)) {
    const PacketFeedback& old = history_.begin()->second;
    if (old.sent.sequence_number > last_ack_seq_num_ && old.sent.route_generation == route_generation_) {
      RemoveInFlightPacketBytes(old);
    }
    rtp_to_transport_.erase({old.ssrc, old.rtp_sequence_number});
    history_.erase(history_.begin());
  }

  const Key key{packet.ssrc, packet.rtp_sequence_number};
  acknowledged_keys_.erase(key);
  const int64_t seq = entry.sent.sequence_number;
  rtp_to_transport_.emplace(key, seq);
  history_.emplace(seq, entry);
  loss_history_.AddPacket(seq, packet.ssrc, ClassOf(packet), entry.sent.size.bytes(), packet.payload_size_bytes,
                          ToMs(creation_time));
  return seq;
}

std::optional<SentPacketInfo> TransportFeedbackAdapter::ProcessSentPacket(const SentPacketNotice& notice) {
  const Timestamp send_time = Timestamp::Millis(notice.send_time_ms);
  if (notice.included_in_feedback || notice.packet_id != -1) {
    const int64_t seq = unwrapper_.Unwrap(static_cast<uint16_t>(notice.packet_id & 0xFFFF));
    auto it = history_.find(seq);
    if (it == history_.end()) return std::nullopt;
    PacketFeedback& entry = it->second;
    const bool already_sent = entry.sent.send_time.IsFinite();
    entry.sent.send_time = send_time;
    last_send_time_ = std::max(last_send_time_, send_time);
    if (!pending_untracked_size_.IsZero()) {
      if (send_time < last_untracked_send_time_) {
        SV_LOG_WARN("appending acknowledged data for out of order packet. (Diff: {} ms.)",
                    ToString(last_untracked_send_time_ - send_time));
      }
      entry.sent.prior_unacked_data += pending_untracked_size_;
      pending_untracked_size_ = DataSize::Zero();
    }
    if (already_sent) return std::nullopt;
    if (entry.sent.sequence_number > last_ack_seq_num_) AddInFlightPacketBytes(entry);
    entry.sent.data_in_flight = GetOutstandingData();
    return entry.sent;
  }
  if (notice.included_in_allocation) {
    if (send_time < last_send_time_) SV_LOG_WARN("ignoring untracked data for out of order packet.");
    pending_untracked_size_ += DataSize::Bytes(static_cast<int64_t>(notice.packet_size_bytes));
    last_untracked_send_time_ = std::max(last_untracked_send_time_, send_time);
  }
  return std::nullopt;
}

std::optional<TransportFeedbackReport> TransportFeedbackAdapter::ProcessCongestionControlFeedback(
    const rtcp::CongestionControlFeedback& feedback, Timestamp feedback_time) {
  PurgeAcknowledgedKeys(feedback_time);
  if (feedback.packets().empty()) return std::nullopt;

  if (current_offset_.IsInfinite()) current_offset_ = feedback_time;
  const uint32_t report_timestamp = feedback.report_timestamp_compact_ntp();
  const TimeDelta delta =
      last_timestamp_ ? CompactNtpToTimeDelta(report_timestamp - *last_timestamp_) : TimeDelta::Zero();
  const Timestamp base = current_offset_ + delta;
  if (delta >= TimeDelta::Zero()) {
    current_offset_ = base;
    last_timestamp_ = report_timestamp;
  }

  std::vector<PacketFeedbackResult> results;
  bool ecn_supported = true;
  int failed_lookups = 0;
  const int64_t feedback_ms = ToMs(feedback_time);
  for (const rtcp::CongestionControlFeedback::PacketReport& report : feedback.packets()) {
    // Both extreme offsets (not received, too large to express) count as lost.
    const TimeDelta arrival_offset = TimeDelta::Micros(report.arrival_time_offset_us);
    const bool lost = arrival_offset.IsInfinite();
    const Key key{report.ssrc, report.sequence_number};
    std::optional<PacketFeedback> entry;
    auto map_it = rtp_to_transport_.find(key);
    if (map_it != rtp_to_transport_.end()) entry = RetrievePacketFeedback(map_it->second, !lost);
    if (!entry) {
      if (!lost && acknowledged_keys_.count(key)) continue;
      ++failed_lookups;
      continue;
    }
    if (lost) {
      if (entry->sent.route_generation != route_generation_ || entry->reported_lost) continue;
    } else {
      MarkAcknowledged(key, feedback_time);
      if (entry->sent.route_generation != route_generation_) continue;
    }
    loss_history_.RecordFeedback(entry->sent.sequence_number, !lost, feedback_ms);
    PacketFeedbackResult result;
    result.sent_packet = entry->sent;
    if (!lost) {
      result.receive_time = base - arrival_offset;
      result.arrival_time_offset = arrival_offset;
      if (report.ecn == 0) ecn_supported = false;
    }
    result.previously_reported_lost = entry->reported_lost;
    result.ecn = report.ecn;
    results.push_back(result);
  }
  if (failed_lookups > 0) {
    SV_LOG_WARN("Failed to lookup send time for {} packet{}. Packets reordered or send time history too small?",
                failed_lookups, failed_lookups > 1 ? "s" : "");
  }
  std::sort(results.begin(), results.end(), [](const PacketFeedbackResult& a, const PacketFeedbackResult& b) {
    return a.sent_packet.sequence_number < b.sent_packet.sequence_number;
  });
  if (results.empty()) return std::nullopt;
  TransportFeedbackReport out;
  out.route_generation = route_generation_;
  out.feedback_time = feedback_time;
  out.data_in_flight = GetOutstandingData();
  out.ecn_supported = ecn_supported;
  out.packet_feedbacks = std::move(results);
  return out;
}

std::optional<PacketFeedback> TransportFeedbackAdapter::RetrievePacketFeedback(int64_t seq, bool received) {
  if (seq > last_ack_seq_num_) {
    for (auto it = history_.upper_bound(last_ack_seq_num_); it != history_.end() && it->first <= seq; ++it) {
      if (it->second.sent.route_generation == route_generation_) RemoveInFlightPacketBytes(it->second);
    }
    last_ack_seq_num_ = seq;
  }
  auto it = history_.find(seq);
  if (it == history_.end()) {
    SV_LOG_WARN("Failed to lookup send time for packet with transport_seq_num {}. Send time history too small?", seq);
    return std::nullopt;
  }
  if (it->second.sent.send_time.IsInfinite()) {
    SV_LOG_ERROR("Received feedback before packet was indicated as sent");
    return std::nullopt;
  }
  PacketFeedback copy = it->second;
  if (received) {
    rtp_to_transport_.erase({copy.ssrc, copy.rtp_sequence_number});
    history_.erase(it);
  } else {
    it->second.reported_lost = true;
  }
  return copy;
}

void TransportFeedbackAdapter::PurgeAcknowledgedKeys(Timestamp now) {
  while (!acknowledged_queue_.empty() && Expired(acknowledged_queue_.front().at, now)) {
    const AckedKey& front = acknowledged_queue_.front();
    auto it = acknowledged_keys_.find(front.key);
    if (it != acknowledged_keys_.end() && it->second == front.number) acknowledged_keys_.erase(it);
    acknowledged_queue_.pop_front();
  }
}

void TransportFeedbackAdapter::MarkAcknowledged(const Key& key, Timestamp at) {
  ++ack_counter_;
  acknowledged_keys_[key] = ack_counter_;
  acknowledged_queue_.push_back({key, at, ack_counter_});
}

bool TransportFeedbackAdapter::RemovePacket(const RtpPacketSendInfo& packet) {
  auto map_it = rtp_to_transport_.find({packet.ssrc, packet.rtp_sequence_number});
  if (map_it == rtp_to_transport_.end()) return false;
  auto it = history_.find(map_it->second);
  if (it != history_.end()) {
    const PacketFeedback& e = it->second;
    if (e.sent.send_time.IsFinite() && e.sent.sequence_number > last_ack_seq_num_ &&
        e.sent.route_generation == route_generation_) {
      RemoveInFlightPacketBytes(e);
    }
    history_.erase(it);
  }
  rtp_to_transport_.erase(map_it);
  return true;
}

int64_t TransportFeedbackAdapter::SetNetworkRoute(const NetworkRoute& route) {
  network_route_ = route;
  ++route_generation_;
  loss_history_.Reset();
  in_flight_.clear();
  pending_untracked_size_ = DataSize::Zero();
  return route_generation_;
}

DataSize TransportFeedbackAdapter::GetOutstandingData() const {
  auto it = in_flight_.find(network_route_);
  return it == in_flight_.end() ? DataSize::Zero() : it->second;
}

void TransportFeedbackAdapter::AddInFlightPacketBytes(const PacketFeedback& packet) {
  auto [it, inserted] = in_flight_.try_emplace(packet.network_route, packet.sent.size);
  if (!inserted) it->second += packet.sent.size;
}

void TransportFeedbackAdapter::RemoveInFlightPacketBytes(const PacketFeedback& packet) {
  if (packet.sent.send_time.IsInfinite()) return;
  auto it = in_flight_.find(packet.network_route);
  if (it == in_flight_.end()) return;
  it->second -= packet.sent.size;
  if (it->second.IsZero()) in_flight_.erase(it);
}

}  // namespace sorvane::webrtc
