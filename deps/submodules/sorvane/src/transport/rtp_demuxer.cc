/*
 * Sorts each received datagram into RTCP or RTP and passes the result to the sink. RTCP is
 * recognised first; its packets are walked in order, and report blocks are gathered in an
 * accumulator until the whole datagram has proved good. RTP is either decrypted through the sink
 * or checked against a fixed list of payload types, then routed by kind. The SRTP flags are
 * atomics and the local label map has a mutex, so they can be set from another thread, but the
 * counters and log limiters have no lock and belong to the receiving thread.
 */
#include "transport/rtp_demuxer.h"

#include <utility>

#include "common/logger.h"
#include "rtcp/byte_io.h"
#include "rtcp/fir.h"
#include "rtcp/nack.h"
#include "rtcp/receiver_report.h"
#include "srtp/srtp_engine.h"

namespace sorvane {
namespace {

constexpr uint8_t kSenderReportType = 200;
constexpr uint8_t kReceiverReportType = 201;
constexpr uint8_t kTransportFeedbackType = 205;
constexpr uint8_t kPayloadFeedbackType = 206;
constexpr uint8_t kExtendedReportType = 207;

// The version is the top two bits, so first bytes 0x80 to 0xBF pass whatever their padding,
// extension and count bits say.
bool IsVersion2(uint8_t first) { return (first & 0xC0) == 0x80; }

}  // namespace

// Twelve bytes is the fixed RTP header. The mask drops the marker bit, so a second byte of 0xE0
// reads as 0x60, type 96. As 0 means "not accepted", payload type 0 itself can never be accepted.
uint8_t CheckIsRtpPacket(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 12 || !IsVersion2(data[0])) return 0;
  const uint8_t pt = data[1] & 0x7F;
  switch (pt) {
    case 95:
    case 96:
    case 98:
    case 99:
    case 100:
    case 101:
    case 110:
    case 111:
    case 120:
    case 121:
    case 122:
    case 126:
    case 127:
      return pt;
    default:
      return 0;
  }
}

// This must agree with CheckIsRtpPacket: a type accepted there but without a kind here, such as
// 110, is counted as dropped instead of unknown.
RtpKind KindOfPayloadType(uint8_t payload_type) {
  switch (payload_type) {
    case 95:
    case 96:
    case 98:
    case 99:
    case 100:
    case 101:
    case 122:
    case 126:
    case 127:
      return RtpKind::kVideo;
    case 111:
      return RtpKind::kAudio;
    case 120:
    case 121:
      return RtpKind::kData;
    default:
      return RtpKind::kNone;
  }
}

// The whole second byte is compared, marker bit included. RTP types from 96 up give 0xE0 or more
// with the marker and less than 0x80 without it, so they stay out of this range.
bool LooksLikeRtcp(const uint8_t* data, size_t length) {
  return data != nullptr && length >= 2 && IsVersion2(data[0]) && data[1] >= 0xC0 && data[1] <= 0xDF;
}

RtpDemuxer::RtpDemuxer(std::shared_ptr<SystemClock> clock, ExtendedReportHandler* xr_handler)
    : clock_(std::move(clock)), xr_handler_(xr_handler) {}

// The second flag matters only while the first is set; with SRTP off everything is read as plain
// RTP.
void RtpDemuxer::SetSrtp(bool srtp_enabled, bool audio_data_srtp) {
  srtp_enabled_ = srtp_enabled;
  audio_data_srtp_ = audio_data_srtp;
}

void RtpDemuxer::SetLocalDataSsrcs(std::map<std::string, uint32_t> ssrcs) {
  MutexLock lock(&mutex_);
  local_data_ssrcs_ = std::move(ssrcs);
}

RtpDemuxer::Counters RtpDemuxer::counters() const { return counters_; }

// The map is keyed by label, so finding an SSRC takes a scan; if two labels shared one, the first
// in label order would win. The label is returned as a copy because the map may be replaced once
// the lock is released.
std::optional<std::string> RtpDemuxer::LocalDataLabel(uint32_t ssrc) {
  MutexLock lock(&mutex_);
  for (const auto& [label, local] : local_data_ssrcs_) {
    if (local == ssrc) return label;
  }
  return std::nullopt;
}

// Each RTP datagram ends in exactly one of dropped, unprotect_failed, unknown or dispatched. An
// RTCP datagram counts under rtcp and, if a packet in it fails, under rtcp_failed too.
void RtpDemuxer::OnReceiveBuffer(uint8_t* bytes, size_t length, RtpDemuxSink* sink) {
  if (bytes == nullptr || length < 4) {
    ++counters_.dropped;
    return;
  }
  if (LooksLikeRtcp(bytes, length)) {
    ++counters_.rtcp;
    // A fresh accumulator for each datagram keeps report blocks of a failed one from being
    // delivered with the next.
    RtcpAccumulator accumulator;
    if (!HandleRtcp(bytes, length, accumulator, sink)) ++counters_.rtcp_failed;
    return;
  }
  // The upper bound keeps the cast to int32_t below exact, and the lower one covers the SSRC read
  // at offset 8.
  if (length < 12 || length > static_cast<size_t>(INT32_MAX)) {
    ++counters_.dropped;
    return;
  }
  const uint8_t pt = bytes[1] & 0x7F;
  const bool audio_or_data = IsVersion2(bytes[0]) && (pt == 111 || pt == 120 || pt == 121);
  uint32_t ssrc = 0;
  size_t size = length;
  uint8_t payload_type = pt;
  // With SRTP on and audio_data_srtp off, a version 2 packet of type 111 takes the plain path
  // while type 96 is decrypted.
  if (srtp_enabled_.load() && (!audio_or_data || audio_data_srtp_.load())) {
    int32_t in_out = static_cast<int32_t>(length);
    // Without a sink nobody can decrypt, so the packet counts as an unprotect failure and goes no
    // further.
    const int status = sink ? sink->UnprotectRtpPacket(bytes, &in_out, &ssrc) : -13;
    if (status < 0) {
      ++counters_.unprotect_failed;
      uint64_t suppressed = 0;
      if (unprotect_log_.Allow(clock_->CurrentTimeMs(), &suppressed)) {
        if (suppressed > 0) SV_LOG_INFO("{} similar SRTP unprotect failures suppressed", suppressed);
        SV_LOG_ERROR("SRTP unprotect failed for SSRC {} [{} {}]: {} ({})", ssrc, pt, length,
                     SrtpEngine::ErrorName(-status), -status);
      }
      return;
    }
    if (in_out < 4) {
      ++counters_.dropped;
      return;
    }
    // From here on the length reported by the unprotect call applies, not the length of the
    // datagram.
    size = static_cast<size_t>(in_out);
  } else {
    payload_type = CheckIsRtpPacket(bytes, length);
    // As in CheckIsRtpPacket, only version 2 is looked at; anything else is just unknown.
    if (IsVersion2(bytes[0]) &&
        (pt == 69 || (pt >= 102 && pt != 111 && pt != 120 && pt != 121 && pt != 122 && pt != 126 && pt != 127))) {
      uint64_t suppressed = 0;
      if (diagnostic_log_.Allow(clock_->CurrentTimeMs(), &suppressed)) {
        SV_LOG_ERROR("CheckIsRtpPacket: PT={}, version={}, buffer[0]=0x{:02X}, buffer[1]=0x{:02X}, size={}", pt,
                     bytes[0] >> 6, bytes[0], bytes[1], length);
      }
    }
    if (payload_type == 0) {
      ++counters_.unknown;
      uint64_t suppressed = 0;
      if (unknown_log_.Allow(clock_->CurrentTimeMs(), &suppressed)) {
        if (suppressed > 0) SV_LOG_INFO("{} similar unknown packets suppressed", suppressed);
        SV_LOG_ERROR("Unknown packet [{} {}]", pt, length);
      }
      return;
    }
    ssrc = rtcp_io::ReadU32(bytes + 8);
  }
  // The plain path has already checked the version; this catches packets that came through
  // decryption.
  if (!IsVersion2(bytes[0])) {
    ++counters_.dropped;
    return;
  }
  switch (KindOfPayloadType(payload_type)) {
    case RtpKind::kVideo:
      if (sink) sink->OnReceiveVideoRtpPacket(bytes, size, ssrc);
      break;
    case RtpKind::kAudio:
      if (sink) sink->OnReceiveAudioRtpPacket(bytes, size, ssrc);
      break;
    case RtpKind::kData:
      if (sink) {
        // An SSRC from the local map means the packet belongs to a data stream this side sends, so
        // it is handed on by label instead of by SSRC.
        if (std::optional<std::string> label = LocalDataLabel(ssrc)) {
          sink->OnReceiveSendStreamRtpPacket(bytes, size, *label);
        } else {
          sink->OnReceiveDataRtpPacket(bytes, size, ssrc);
        }
      }
      break;
    case RtpKind::kNone:
      // Returns early so that the packet is not counted as dispatched as well.
      ++counters_.dropped;
      return;
  }
  ++counters_.dispatched;
}

// Returns true only if the packets fill the datagram exactly and each one was handled. A failed
// packet does not stop the walk, but a bad header or a size past the end does. Sender reports,
// NACKs and other feedback go to the sink at once, so those ahead of a failure have already been
// delivered.
bool RtpDemuxer::HandleRtcp(const uint8_t* bytes, size_t length, RtcpAccumulator& accumulator, RtpDemuxSink* sink) {
  bool all_ok = true;
  size_t offset = 0;
  while (offset < length) {
    CommonHeader header;
    if (!CommonHeader::Parse(&header, bytes + offset, length - offset)) return false;
    const size_t packet_size = header.packet_size();
    if (packet_size > length - offset) return false;
    bool ok = true;
    switch (header.packet_type) {
      case kSenderReportType: {
        SenderReport report;
        ok = report.Parse(header);
        if (ok && sink) sink->OnSenderReport(report);
        break;
      }
      case kReceiverReportType:
        ok = HandleReceiverReport(header, accumulator);
        break;
      case kTransportFeedbackType:
        if (header.count_or_format == webrtc::rtcp::Nack::kFeedbackMessageType) {
          webrtc::rtcp::Nack nack;
          // Unlike a sender report, a NACK or FIR without a sink counts as failed.
          ok = nack.Parse(header) && sink != nullptr;
          if (ok) sink->OnReceiveNack(nack.media_ssrc(), nack.packet_ids());
        } else if (header.count_or_format == webrtc::rtcp::CongestionControlFeedback::kFeedbackMessageType) {
          webrtc::rtcp::CongestionControlFeedback feedback;
          ok = feedback.Parse(header) && !feedback.packets().empty();
          if (ok && sink) sink->OnCongestionControlFeedback(feedback);
        }
        break;
      case kPayloadFeedbackType:
        if (header.count_or_format == webrtc::rtcp::Fir::kFeedbackMessageType) {
          webrtc::rtcp::Fir fir;
          ok = fir.Parse(header) && sink != nullptr;
          if (ok) {
            for (const auto& request : fir.requests()) sink->FullIntraRequest(request.ssrc);
          }
        }
        break;
      case kExtendedReportType:
        // Without a handler an extended report fails, which also holds back the report blocks of
        // the same datagram.
        ok = xr_handler_ ? xr_handler_->HandleExtendedReport(header) : false;
        break;
      // Unknown packet types are stepped over by their size and do not count as failures; the same
      // goes for unhandled formats of the two feedback types.
      default:
        break;
    }
    all_ok = all_ok && ok;
    offset += packet_size;
    if (offset == length) {
      // Blocks from all receiver reports in the datagram go out in one call, and only if nothing
      // in it failed.
      if (all_ok && !accumulator.report_blocks.empty() && sink) sink->OnReceiverReportBlocks(accumulator.report_blocks);
      return all_ok;
    }
  }
  return false;
}

// Several receiver reports in one datagram add to the same accumulator; the sender SSRC kept there
// is that of the last one.
bool RtpDemuxer::HandleReceiverReport(const CommonHeader& header, RtcpAccumulator& accumulator) {
  ReceiverReport report;
  if (report.Parse(header) == 0) return false;
  accumulator.receiver_report_sender_ssrc = report.sender_ssrc();
  for (const ReportBlock& block : report.report_blocks()) HandleReportBlock(block, accumulator, report.sender_ssrc());
  return true;
}

void RtpDemuxer::HandleReportBlock(const ReportBlock& block, RtcpAccumulator& accumulator, uint32_t sender_ssrc) {
  // The clock is read once so that the arrival time and the round trip refer to the same instant.
  const int64_t now_us = clock_->CurrentTimeUs();
  const uint64_t ntp = clock_->ConvertTimestampToNtpTime(now_us);
  ReportBlock record;
  record.SetFromReceived(sender_ssrc, block, clock_->ConvertNtpTimeToUnixUs(ntp), now_us);
  record.last_sr = block.last_sr;
  record.delay_since_last_sr = block.delay_since_last_sr;
  // A last_sr of 0 means the peer has not yet received a sender report, so there is nothing to
  // measure a round trip from.
  if (block.last_sr != 0) {
    // Compact NTP counts 1/65536 seconds. With now 0x00050000, last_sr 0x00030000 and a delay of
    // 0x00018000, the interval is 0x00008000, half a second. Unsigned arithmetic keeps the
    // difference right when the compact clock wraps between the two reports.
    const uint32_t interval = CompactNtp(ntp) - block.last_sr - block.delay_since_last_sr;
    const int64_t rtt_ms = CompactNtpRttToMs(interval);
    record.AddRttSample(rtt_ms);
    accumulator.last_rtt_ms = rtt_ms;
  }
  accumulator.report_blocks.push_back(record);
}

}  // namespace sorvane
