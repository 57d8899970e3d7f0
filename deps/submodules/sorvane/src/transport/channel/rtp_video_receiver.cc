/*
 * Takes in RTP packets of one video stream and files them by frame, repairing losses on the way.
 * OnRtpPacket() runs a packet through the FEC decoder, then InsertMediaPacket() undoes RTX, drops
 * what is obsolete, updates statistics, congestion control and the NACK list, and hands the
 * payload to the codec's packet table. Frame records, keyed by RTP timestamp, are kept beside the
 * packet tables, and EnforceMemoryBound() trims both. Where mutexes nest, the order is
 * nack_mutex_, packets_mutex_, frames_mutex_; RTCP is sent and the thread woken after they are
 * released.
 */
#include "transport/channel/rtp_video_receiver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/logger.h"
#include "common/ssrc_allocator.h"
#include "fec/fec_encoder.h"
#include "rtcp/fir.h"
#include "rtcp/nack.h"
#include "rtp/rtp_packet_received.h"
#include "qos/rtp_packet_info.h"

namespace sorvane {

// Compares across the 32-bit wrap: 5 is newer than 0xFFFFFFFB because the difference is 10. At
// exactly half the range both directions look alike, so the larger number wins and only one of the
// two orders holds.
bool IsNewerTimestamp(uint32_t a, uint32_t b) {
  if (a == b) return false;
  const uint32_t diff = a - b;
  if (diff == 0x80000000u) return a > b;
  return static_cast<int32_t>(diff) > 0;
}

// The same rule on 16 bits: 2 is newer than 65534, as the difference is 4.
bool IsNewerSequence(uint16_t a, uint16_t b) {
  if (a == b) return false;
  const auto diff = static_cast<uint16_t>(a - b);
  if (diff == 0x8000) return a > b;
  return static_cast<int16_t>(diff) > 0;
}

namespace {

// Warnings a peer can trigger, at most a few per second.
#define SV_PACKET_WARN(limiter, now_ms, fmt, ...)                                       \
  do {                                                                                   \
    uint64_t suppressed_lines = 0;                                                       \
    if ((limiter).Allow(now_ms, &suppressed_lines)) {                                    \
      if (suppressed_lines > 0) {                                                        \
        SV_LOG_WARN(fmt " ({} similar lines suppressed)", __VA_ARGS__, suppressed_lines); \
      } else {                                                                           \
        SV_LOG_WARN(fmt, __VA_ARGS__);                                                   \
      }                                                                                  \
    }                                                                                    \
  } while (0)

}  // namespace

RtpVideoReceiver::RtpVideoReceiver(std::shared_ptr<SystemClock> clock, std::shared_ptr<IOStatistics> stats)
    : RtpVideoReceiver(std::move(clock), std::move(stats), Limits{}) {}

RtpVideoReceiver::RtpVideoReceiver(std::shared_ptr<SystemClock> clock, std::shared_ptr<IOStatistics> stats,
                                   Limits limits)
    : own_ssrc_(GenerateUniqueSsrc()),
      limits_(limits),
      stats_(std::move(stats)),
      clock_(std::move(clock)),
      webrtc_clock_(MakeWebrtcClock(clock_)),
      nack_(webrtc_clock_) {
  SetName("RtpVideoReceiver");
  congestion_ = std::make_unique<webrtc::ReceiveSideCongestionController>(
      webrtc_clock_,
      [this](std::vector<std::unique_ptr<RtcpPacket>> packets) { SendCombinedRtcpPacket(std::move(packets)); },
      [](int64_t, std::vector<uint32_t>) {});
  {
    MutexLock lock(&rtcp_mutex_);
    rtcp_sender_ = std::make_unique<RtcpSender>(
        [this](const uint8_t* data, size_t size) {
          // The send function is set after construction, so until then, and once RTCP is stopped,
          // sending fails with -1 instead of calling an empty function.
          if (!data_send_func_ || rtcp_stop_.load()) return -1;
          return data_send_func_(data, size);
        },
        kRtcpMaxPacketSize);
  }
  last_stats_log_ms_ = NowMs();
  // Started last, since the thread uses this object at once and the congestion controller and RTCP
  // sender must exist by then.
  rtcp_thread_ = std::thread([this] { RtcpThreadLoop(); });
}

RtpVideoReceiver::~RtpVideoReceiver() {
  running_.store(false);
  // The thread's lambda holds this, so it has to be joined before the tables are cleared and the
  // members destroyed.
  StopRtcpThread();
  Stop();
  MaybeLogRecoveryStats(true);
  ReleaseSsrc(own_ssrc_);
  {
    MutexLock lock(&packets_mutex_);
    h264_packets_.clear();
    h265_packets_.clear();
    av1_packets_.clear();
    assembly_.clear();
  }
  MutexLock lock(&frames_mutex_);
  frames_.clear();
}

void RtpVideoReceiver::set_abs_send_time_id(std::optional<uint8_t> id) {
  // -1 stands for "not negotiated", which lets one atomic integer carry the optional ID.
  abs_send_time_id_.store(id ? *id : -1);
}

void RtpVideoReceiver::SetAdmissionCheck(AdmissionCheck check) {
  MutexLock lock(&frames_mutex_);
  admission_check_ = std::move(check);
}

void RtpVideoReceiver::SetRtcpSendFunction(SendFunction send) {
  // The RTCP thread runs from construction; it reads the function under the
  // same mutex.
  MutexLock lock(&rtcp_mutex_);
  data_send_func_ = std::move(send);
}

// Builds the decoder from the SSRCs and payload type known at the time of the call, so those have
// to be set first. Calling it again discards what the old decoder had collected, and a repair SSRC
// of 0 leaves FEC off.
void RtpVideoReceiver::SetFecEnabled(bool enabled) {
  MutexLock lock(&fec_mutex_);
  fec_decoder_.reset();
  if (enabled && repair_ssrc() != 0) {
    fec_decoder_ = std::make_unique<FecDecoder>(media_ssrc(), repair_ssrc(), media_payload_type());
  }
}

bool RtpVideoReceiver::has_fec_decoder() {
  MutexLock lock(&fec_mutex_);
  return fec_decoder_ != nullptr;
}

void RtpVideoReceiver::StopRtcpThread() {
  running_.store(false);
  // The first caller goes on to wake and join the thread. A later one only joins if that is still
  // to be done, and not from the RTCP thread itself, because a thread cannot join itself.
  if (rtcp_stop_.exchange(true)) {
    if (rtcp_thread_.joinable() && rtcp_thread_.get_id() != std::this_thread::get_id()) rtcp_thread_.join();
    return;
  }
  {
    // Taking the wait mutex after setting the flag keeps the notification from falling between a
    // waiter's check of the flag and its sleep.
    std::lock_guard<std::mutex> lock(rtcp_wait_mutex_);
    rtcp_wakeup_.notify_all();
  }
  if (rtcp_thread_.joinable()) rtcp_thread_.join();
}

// Packet intake.

bool RtpVideoReceiver::IsObsolete(uint32_t ts) {
  // A frame already delivered or dropped cannot use more packets, and equal timestamps count as
  // obsolete too. Both marks are guarded by frames_mutex_, which the caller holds.
  if (last_delivered_ts_ && !IsNewerTimestamp(ts, *last_delivered_ts_)) return true;
  if (newest_dropped_ts_ && !IsNewerTimestamp(ts, *newest_dropped_ts_)) return true;
  return false;
}

void RtpVideoReceiver::OnRtpPacket(const RtpPacket& packet) {
  if (stats_) {
    stats_->AddVideoInboundBytes(packet.size());
    stats_->CountVideoInboundPacket();
  }
  const bool repair = packet.payload_type == kFecPayloadType;
  bool obsolete_repair = false;
  if (repair) {
    MutexLock lock(&frames_mutex_);
    // Checked before fec_mutex_ is taken, so the two mutexes are not nested here.
    obsolete_repair = IsObsolete(packet.timestamp);
  }
  FecDecoder::Packets recovered;
  {
    MutexLock lock(&fec_mutex_);
    if (repair) {
      // Without a decoder, or from another SSRC, a repair packet ends here and does not reach
      // congestion control either.
      if (!fec_decoder_ || packet.ssrc != repair_ssrc()) return;
      if (!obsolete_repair) {
        const auto bytes = packet.bytes();
        recovered = fec_decoder_->OnFecPacket(bytes.data(), bytes.size(), NowMs());
      }
    } else if (fec_decoder_ && packet.payload_type == media_payload_type() && packet.ssrc == media_ssrc()) {
      const auto bytes = packet.bytes();
      // Media packets go to the decoder as well: it needs the ones that arrived to rebuild a
      // missing one from the parity.
      recovered = fec_decoder_->OnFecPacket(bytes.data(), bytes.size(), NowMs());
    }
  }
  const bool rtx = packet.payload_type == rtx_payload_type() && repair_ssrc() != 0 && packet.ssrc == repair_ssrc();
  // Reported as received, under the repair SSRC, before RTX is unwrapped; InsertMediaPacket() does
  // not report recovered packets again.
  if (repair || rtx) GiveToCongestionControl(packet, 0);
  // fec_mutex_ is released by now, so it is not held while the NACK, packet and frame mutexes are
  // taken.
  for (const auto& bytes : recovered) {
    RtpPacket restored;
    if (!restored.Build(bytes.data(), bytes.size())) continue;
    fec_recovered_packets_.fetch_add(1);
    InsertMediaPacket(restored, true);
  }
  // A repair packet carries parity rather than media, so only what it recovered is inserted.
  if (!repair) InsertMediaPacket(packet, false);
}

void RtpVideoReceiver::GiveToCongestionControl(const RtpPacket& packet, int32_t ecn) {
  webrtc::RtpPacketReceived received;
  const auto bytes = packet.bytes();
  if (!received.Build(bytes.data(), bytes.size())) return;
  received.arrival_time = NowUs();
  received.clock_rate = 90000;
  received.ecn = ecn;
  const int id = abs_send_time_id_.load();
  // Without a negotiated ID the field keeps its default.
  if (id >= 0) received.abs_send_time_id = static_cast<uint8_t>(id);
  // The RTCP thread sleeps while no report is awaited.
  if (congestion_->OnReceivedPacket(webrtc::ReceivedInfoOf(received))) WakeRtcpThread();
}

void RtpVideoReceiver::WakeRtcpThread() {
  {
    std::lock_guard<std::mutex> lock(rtcp_wait_mutex_);
    // The flag is set under the wait mutex, so a wake-up that comes before the thread sleeps is
    // still seen.
    rtcp_due_ = true;
  }
  rtcp_wakeup_.notify_all();
}

// Rebuilds the original packet from an RTX one, whose payload starts with the original sequence
// number in two bytes. A payload of 12 34 AB CD (hex) becomes sequence 0x1234 with payload AB CD.
// Header extensions, timestamp, marker and padding are kept; payload type and SSRC become those of
// the media stream.
bool RtpVideoReceiver::RestoreRtxPacket(const RtpPacket& rtx, RtpPacket& out) {
  const uint32_t ssrc = media_ssrc();
  const int type = media_payload_type();
  // Two bytes are needed for the sequence number, and a full fixed header because bytes 1 to 11
  // are overwritten below.
  if (rtx.payload_size < 2 || rtx.payload_offset < kRtpHeaderSize || ssrc == 0 || type == 0 || type == 127) {
    return false;
  }
  const auto bytes = rtx.bytes();
  if (rtx.payload_offset + rtx.payload_size + rtx.padding_size > bytes.size()) return false;
  std::vector<uint8_t> restored;
  restored.reserve(bytes.size() - 2);
  restored.insert(restored.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(rtx.payload_offset));
  const uint8_t* payload = bytes.data() + rtx.payload_offset;
  restored.insert(restored.end(), payload + 2, payload + rtx.payload_size);
  restored.insert(restored.end(), payload + rtx.payload_size, payload + rtx.payload_size + rtx.padding_size);
  // The marker is the top bit: marker set with type 96 gives 0xE0.
  restored[1] = static_cast<uint8_t>((rtx.marker ? 0x80 : 0) | (type & 0x7F));
  restored[2] = payload[0];
  restored[3] = payload[1];
  restored[8] = static_cast<uint8_t>(ssrc >> 24);
  restored[9] = static_cast<uint8_t>(ssrc >> 16);
  restored[10] = static_cast<uint8_t>(ssrc >> 8);
  restored[11] = static_cast<uint8_t>(ssrc);
  return out.Build(restored.data(), restored.size());
}

// Handles original, FEC-recovered and RTX packets alike; `recovered` marks the last two. They skip
// the receive statistics and go straight to the NACK list and the frame tables.
void RtpVideoReceiver::InsertMediaPacket(const RtpPacket& incoming, bool recovered) {
  const RtpPacket* packet = &incoming;
  RtpPacket restored;
  bool is_rtx = false;
  if (incoming.payload_type == rtx_payload_type()) {
    if (repair_ssrc() == 0 || incoming.ssrc != repair_ssrc()) {
      SV_PACKET_WARN(packet_log_, NowMs(), "Dropping unnegotiated RTX packet from SSRC {}", incoming.ssrc);
      return;
    }
    if (!RestoreRtxPacket(incoming, restored)) {
      SV_PACKET_WARN(packet_log_, NowMs(), "Failed to restore media packet from RTX SSRC {}", incoming.ssrc);
      return;
    }
    // From here on the packet in hand is the restored one, so the type, sequence and timestamp
    // checks below see the media values.
    packet = &restored;
    recovered = true;
    is_rtx = true;
  }
  const int media_type = media_payload_type();
  if (packet->payload_type == media_type) {
    bool obsolete = false;
    {
      MutexLock lock(&frames_mutex_);
      obsolete = IsObsolete(packet->timestamp);
    }
    // Storing such a packet would open a record for a frame that is already finished. A recovered
    // one is still shown to the NACK list, so that its sequence number counts as received.
    if (obsolete) {
      obsolete_packets_.fetch_add(1);
      if (recovered) {
        bool wake = false;
        {
          MutexLock lock(&nack_mutex_);
          nack_.OnReceivedPacket(packet->sequence_number, true, &wake);
        }
        if (wake) WakeUpAfter(0);
        if (is_rtx) late_rtx_packets_.fetch_add(1);
      }
      return;
    }
  }
  if (is_rtx) accepted_rtx_packets_.fetch_add(1);
  // Padding uses the payload type one below the media's, such as 95 beside 96.
  const bool padding = packet->payload_type == media_type - 1;
  // Counting recovered packets in the receive statistics would hide losses on the path and disturb
  // the jitter, which is measured on original arrivals.
  if (recovered) {
    if (packet->payload_type != media_type) return;
  } else {
    if (packet->ssrc != media_ssrc()) {
      // Padding from another SSRC still informs congestion control but touches neither the
      // statistics nor the frames.
      if (padding) GiveToCongestionControl(*packet, 2);
      return;
    }
    UpdateReceiveStatistics(*packet, NowUs());
    if (packet->payload_type != media_type && !padding) return;
    GiveToCongestionControl(*packet, 2);
  }
  // The NACK list and the frame table change together: the receiver thread
  // must never see a gap closed while the packet that closes it is not yet
  // in a frame (it would give the next frame up as undecodable), nor a frame
  // whose gap is not yet listed.
  std::vector<uint16_t> due;
  bool wake = false;
  bool key_frame_request = false;
  const char* bad_codec = nullptr;
  {
    MutexLock lock(&nack_mutex_);
    // Losses are tracked only with a repair SSRC, on which retransmissions arrive.
    if (repair_ssrc() != 0) {
      due = nack_.OnReceivedPacket(packet->sequence_number, recovered, &wake);
      key_frame_request = nack_.TakeKeyFrameRequest();
    }
    if (padding) {
      // A padding number belongs to no frame, so it is remembered to let FollowsLastDelivered()
      // step over it.
      NotePaddingSequence(packet->sequence_number);
    } else {
      bad_codec = Depacketize(*packet);
    }
  }
  if (wake) WakeUpAfter(0);
  // Sent from the prepared list once nack_mutex_ is released, so the send does not run under it.
  if (!due.empty()) SendPreparedNackBatch(due);
  if (key_frame_request) {
    SendKeyFrameRequest(true, StallContext{}, std::nullopt);
    WakeUpAfter(0);
  }
  if (padding) return;
  if (bad_codec) {
    SV_PACKET_WARN(packet_log_, NowMs(), "Invalid {} RTP payload at sequence {}", bad_codec, packet->sequence_number);
    RequestKeyFrame();
  }
  // Runs after the insertion, with no mutex held, because it takes the packet and frame mutexes
  // itself.
  EnforceMemoryBound();
}

// Returns the codec's name if the payload is malformed, and null if the packet was passed on or
// its type is not one of the three. It takes packets_mutex_ while the caller holds nack_mutex_.
const char* RtpVideoReceiver::Depacketize(const RtpPacket& packet) {
  MutexLock lock(&packets_mutex_);
  const auto bytes = packet.bytes();
  switch (packet.payload_type) {
    case 96: {
      RtpPacketH264 h264;
      if (!h264.Build(bytes.data(), bytes.size()) || !h264.ParsePayloadHeader()) return "H264";
      InsertH264Packet(h264);
      break;
    }
    case 99: {
      RtpPacketAv1 av1;
      if (!av1.Build(bytes.data(), bytes.size()) || !av1.ParseAggregationHeader()) return "AV1";
      InsertAv1Packet(av1);
      break;
    }
    case 101:
      InsertH265Packet(packet);
      break;
    default:
      break;
  }
  return nullptr;
}

void RtpVideoReceiver::UpdateReceiveStatistics(const RtpPacket& packet, int64_t now_us) {
  const uint16_t s = packet.sequence_number;
  const uint32_t t = packet.timestamp;
  {
    MutexLock lock(&stats_mutex_);
    // Each packet takes one off and adds the advance in sequence, so the sum is expected minus
    // received. With 10, 13, 11, 14 the steps are 0, +2, -3, +2, which leaves 1 for the missing
    // 12.
    lost_ -= 1;
    if (!has_base_) {
      base_seq_at_last_rr_ = last_seq_ = static_cast<uint16_t>(s - 1);
      has_base_ = true;
      last_arrival_us_ = now_us;
    }
    lost_ += static_cast<int32_t>(s) - static_cast<int32_t>(last_seq_);
    last_seq_ = s;
    // Packets of one frame share a timestamp, so jitter is updated only when the timestamp
    // changes.
    if (t != last_rtp_ts_) {
      constexpr int32_t kRate = 90000;
      const double ticks = static_cast<double>(now_us - last_arrival_us_) * kRate / 1'000'000.0;
      const auto d = static_cast<int64_t>(std::llround(ticks));
      // Arrival spacing minus RTP spacing, in ticks: 33,000 us are 2970 ticks, and against an RTP
      // step of 3000 the result is -30.
      const auto transit = static_cast<int32_t>(last_rtp_ts_ + static_cast<uint32_t>(d) - t);
      if (clock_rate_seen_ != kRate) {
        if (clock_rate_seen_ != 0) {
          jitter_q4_ = static_cast<uint32_t>(static_cast<uint64_t>(jitter_q4_) * kRate / clock_rate_seen_);
        }
        clock_rate_seen_ = kRate;
      }
      // A difference of 5 s (450000 ticks) or more is taken as a timestamp jump, not as jitter.
      if (transit >= -449999 && transit <= 449999) {
        const auto magnitude = static_cast<int64_t>(std::abs(transit));
        // Moves the jitter a sixteenth of the way to the new difference, in units of 1/16 tick;
        // the 8 rounds. From 0, a difference of 30 gives 488 >> 4 = 30, which jitter_ shows as 1
        // tick.
        const int64_t delta = (16 * magnitude + 8) - static_cast<int64_t>(jitter_q4_);
        jitter_q4_ = static_cast<uint32_t>(static_cast<int64_t>(jitter_q4_) + (delta >> 4));
      }
      jitter_ = jitter_q4_ >> 4;
    }
    last_rtp_ts_ = t;
    last_arrival_us_ = now_us;
  }
  // The first media starts the receiver reports.
  if (!media_received_.exchange(true)) WakeRtcpThread();
  if (stats_) stats_->TrackVideoSequence(s);
}

// Frame table.

void RtpVideoReceiver::RegisterFramePacket(uint32_t ts, uint16_t seq, bool key_frame) {
  bool wake = false;
  {
    MutexLock lock(&frames_mutex_);
    // Creates the record on the frame's first packet; a record without last_sequence is a new one.
    PendingFrame& f = frames_[ts];
    const int64_t now = NowMs();
    if (!f.last_sequence) {
      wake = true;
      f.first_packet_ms = now;
      f.epoch = fir_epoch_.load();
      f.key_frame |= key_frame;
      f.last_sequence = seq;
      f.last_packet_ms = now;
    } else {
      f.key_frame |= key_frame;
      // Only a newer sequence refreshes the time, so a late or repeated packet does not count as
      // progress.
      if (IsNewerSequence(seq, *f.last_sequence)) {
        f.last_sequence = seq;
        f.last_packet_ms = now;
      }
    }
  }
  if (wake) WakeUpAfter(0);
}

// Marks a frame complete and replaces its buffer, keeping the arrival time and the epoch recorded
// by its first packet if there was one.
void RtpVideoReceiver::StoreAssembledFrame(uint32_t ts, std::unique_ptr<ReceivedFrame> frame, bool key_frame,
                                           uint16_t last_seq, bool only_if_tracked, std::optional<uint16_t> first_seq) {
  {
    MutexLock lock(&frames_mutex_);
    auto it = frames_.find(ts);
    if (it == frames_.end()) {
      // Keeps a frame that was dropped in the meantime from coming back.
      if (only_if_tracked) return;
      it = frames_.emplace(ts, PendingFrame{}).first;
    }
    PendingFrame& f = it->second;
    const int64_t first = f.first_packet_ms != 0 ? f.first_packet_ms : NowMs();
    const int64_t epoch = f.last_sequence ? f.epoch : fir_epoch_.load();
    // The old size is taken off first, so storing the same timestamp twice leaves the total right.
    // A null frame counts as 0 bytes.
    frame_bytes_ -= f.bytes;
    f.bytes = frame ? frame->size : 0;
    frame_bytes_ += f.bytes;
    f.frame = std::move(frame);
    f.complete = true;
    f.first_packet_ms = first;
    f.key_frame = key_frame;
    f.last_sequence = last_seq;
    f.first_sequence = first_seq;
    f.soft_stalled = f.soft_fir_sent = false;
    f.last_packet_ms = 0;
    f.epoch = epoch;
    f.admission_blocked_since_ms.reset();
  }
  WakeUpAfter(0);
}

void RtpVideoReceiver::NotePaddingSequence(uint16_t seq) {
  constexpr size_t kKeptPaddingSequences = 512;
  MutexLock lock(&frames_mutex_);
  padding_sequences_.push_back(seq);
  if (padding_sequences_.size() > kKeptPaddingSequences) padding_sequences_.pop_front();
}

// Tells whether only padding lies between the last delivered packet and this frame. After 100, a
// frame starting at 103 follows if 101 and 102 were both padding. If either end is unknown it
// answers true. Reads state guarded by frames_mutex_.
bool RtpVideoReceiver::FollowsLastDelivered(const PendingFrame& frame) const {
  if (!last_delivered_sequence_ || !frame.first_sequence) return true;
  for (uint16_t seq = static_cast<uint16_t>(*last_delivered_sequence_ + 1); seq != *frame.first_sequence; ++seq) {
    if (std::find(padding_sequences_.begin(), padding_sequences_.end(), seq) == padding_sequences_.end()) return false;
    // A gap wider than the padding kept cannot be padding alone.
    if (static_cast<uint16_t>(seq - *last_delivered_sequence_) > padding_sequences_.size()) return false;
  }
  return true;
}

bool RtpVideoReceiver::GapNotListedYet(const PendingFrame& frame) const {
  const std::optional<uint16_t> newest = nack_.newest();
  if (!frame.first_sequence || !newest) return false;
  // With 103 as the newest number listed and a frame starting at 105, 104 is newer than 103, so
  // its loss is not listed yet. Once 104 or later has been seen the answer is false.
  return IsNewerSequence(static_cast<uint16_t>(*frame.first_sequence - 1), *newest);
}

void RtpVideoReceiver::PurgeFramePackets(uint32_t ts) {
  MutexLock lock(&packets_mutex_);
  PurgeFramePacketsLocked(ts);
}

// Needs packets_mutex_ held, which lets EnforceMemoryBound() call it under its own lock. The
// tables are scanned whole because a frame's packets are matched by timestamp, and each size is
// taken off stored_bytes_ as its entry goes.
void RtpVideoReceiver::PurgeFramePacketsLocked(uint32_t ts) {
  first_packets_.erase(ts);
  last_packets_.erase(ts);
  auto purge = [&](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.timestamp == ts) {
        stored_bytes_ -= it->second.payload_size;
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  };
  purge(h264_packets_);
  purge(h265_packets_);
  purge(av1_packets_);
}

void RtpVideoReceiver::EnforceMemoryBound() {
  std::vector<uint32_t> dropped;
  {
    MutexLock packets_lock(&packets_mutex_);
    MutexLock frames_lock(&frames_mutex_);
    auto over = [&] {
      const size_t packets = h264_packets_.size() + h265_packets_.size() + av1_packets_.size();
      return frames_.size() > limits_.max_frames || packets > limits_.max_packets ||
             stored_bytes_ + frame_bytes_ > limits_.max_bytes;
    };
    // Each pass removes one frame with its packets and measures again, so no more is dropped than
    // needed.
    while (!frames_.empty() && over()) {
      // The oldest incomplete frame goes first; only complete ones left means
      // they alone exceed the bound, and the oldest of them goes.
      auto victim = std::find_if(frames_.begin(), frames_.end(), [](const auto& e) { return !e.second.complete; });
      if (victim == frames_.end()) victim = frames_.begin();
      const uint32_t ts = victim->first;
      frame_bytes_ -= victim->second.bytes;
      frames_.erase(victim);
      // Only moves forward; packets that still arrive for a dropped frame are then obsolete and
      // cannot reopen it.
      if (!newest_dropped_ts_ || IsNewerTimestamp(ts, *newest_dropped_ts_)) newest_dropped_ts_ = ts;
      PurgeFramePacketsLocked(ts);
      dropped.push_back(ts);
    }
    // Packets whose frame record is already gone cannot complete.
    if (over()) {
      // The loop above leaves the tables over the bound only when no frame is left, so this pass
      // empties all three.
      auto orphans = [&](auto& table) {
        for (auto it = table.begin(); it != table.end();) {
          if (!frames_.count(it->second.timestamp)) {
            stored_bytes_ -= it->second.payload_size;
            it = table.erase(it);
          } else {
            ++it;
          }
        }
      };
      orphans(h264_packets_);
      orphans(h265_packets_);
      orphans(av1_packets_);
    }
  }
  // Clearing orphans alone loses no tracked frame, so it asks for no key frame.
  if (dropped.empty()) return;
  discarded_frames_.fetch_add(dropped.size());
  memory_bound_drops_.fetch_add(dropped.size());
  SV_PACKET_WARN(packet_log_, NowMs(),
                 "Receive tables full: channel={} media_ssrc={} dropped {} oldest incomplete frames up to {}", label_,
                 media_ssrc(), dropped.size(), dropped.back());
  // Later frames may refer to a dropped one, so decoding needs a fresh start. Both mutexes are
  // released by now.
  SendKeyFrameRequest(true, StallContext{}, std::nullopt);
  WakeUpAfter(0);
}

size_t RtpVideoReceiver::pending_frames() {
  MutexLock lock(&frames_mutex_);
  return frames_.size();
}

size_t RtpVideoReceiver::stored_packets() {
  MutexLock lock(&packets_mutex_);
  return h264_packets_.size() + h265_packets_.size() + av1_packets_.size();
}

bool RtpVideoReceiver::key_frame_required() {
  MutexLock lock(&frames_mutex_);
  return key_frame_required_;
}

// The counters are read one after another, not as one snapshot, so they may differ by packets
// handled during the call.
VideoReceiverCounters RtpVideoReceiver::counters() const {
  VideoReceiverCounters c;
  c.completed_frames = completed_frames_.load();
  c.discarded_frames = discarded_frames_.load();
  c.soft_stalls = soft_stalls_.load();
  c.hard_timeouts = hard_timeouts_.load();
  c.admission_stalls = admission_stalls_.load();
  c.obsolete_packets = obsolete_packets_.load();
  c.accepted_rtx_packets = accepted_rtx_packets_.load();
  c.late_rtx_packets = late_rtx_packets_.load();
  c.fec_recovered_packets = fec_recovered_packets_.load();
  c.fir_sent = fir_sent_.load();
  c.fir_suppressed = fir_suppressed_.load();
  c.fir_failed = fir_failed_.load();
  c.soft_fir_sent = soft_fir_sent_.load();
  c.nacks_sent = nacks_sent_.load();
  c.memory_bound_drops = memory_bound_drops_.load();
  return c;
}

}  // namespace sorvane
