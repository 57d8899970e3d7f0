#pragma once

// Received-datagram demultiplexing of one transport: RTCP is walked packet
// by packet and dispatched, RTP is unprotected where SRTP applies and handed
// on by media kind. Runs on the agent thread, one datagram at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/system_clock.h"
#include "common/thread_annotations.h"
#include "rtcp/common_header.h"
#include "rtcp/congestion_control_feedback.h"
#include "rtcp/report_block.h"
#include "rtcp/sender_report.h"
#include "common/log_rate_limiter.h"

namespace sorvane {

// Where demultiplexed packets and feedback go; the transport forwards these
// to its controller.
class RtpDemuxSink {
 public:
  virtual ~RtpDemuxSink() = default;
  virtual int UnprotectRtpPacket(uint8_t* data, int32_t* length, uint32_t* ssrc) = 0;
  virtual void OnReceiveVideoRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) = 0;
  virtual void OnReceiveAudioRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) = 0;
  virtual void OnReceiveSendStreamRtpPacket(const uint8_t* data, size_t length, const std::string& label) = 0;
  virtual void OnReceiveDataRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) = 0;
  virtual void OnSenderReport(const SenderReport& report) = 0;
  virtual void OnReceiveNack(uint32_t media_ssrc, const std::vector<uint16_t>& sequence_numbers) = 0;
  virtual void OnCongestionControlFeedback(const webrtc::rtcp::CongestionControlFeedback& feedback) = 0;
  virtual void FullIntraRequest(uint32_t ssrc) = 0;
  virtual void OnReceiverReportBlocks(const std::vector<ReportBlock>& blocks) = 0;
};

// Extended reports are the transport's own business (round trips).
class ExtendedReportHandler {
 public:
  virtual ~ExtendedReportHandler() = default;
  virtual bool HandleExtendedReport(const CommonHeader& header) = 0;
};

enum class RtpKind { kNone, kVideo, kAudio, kData };

// Payload type of an RTP packet, 0 when the buffer is not RTP we accept.
uint8_t CheckIsRtpPacket(const uint8_t* data, size_t length);
RtpKind KindOfPayloadType(uint8_t payload_type);
// Version 2 and a second byte in 0xC0..0xDF.
bool LooksLikeRtcp(const uint8_t* data, size_t length);

struct RtcpAccumulator {
  uint32_t receiver_report_sender_ssrc = 0;
  std::optional<int64_t> last_rtt_ms;
  std::vector<ReportBlock> report_blocks;
};

class RtpDemuxer {
 public:
  struct Counters {
    uint64_t rtcp = 0;
    uint64_t rtcp_failed = 0;
    uint64_t unprotect_failed = 0;
    uint64_t unknown = 0;
    uint64_t dispatched = 0;
    uint64_t dropped = 0;
  };

  RtpDemuxer(std::shared_ptr<SystemClock> clock, ExtendedReportHandler* xr_handler);

  void SetSrtp(bool srtp_enabled, bool audio_data_srtp);
  void SetLocalDataSsrcs(std::map<std::string, uint32_t> ssrcs);

  // `sink` may be null (no controller yet): everything is parsed, nothing handed on.
  // `bytes` is decrypted in place.
  void OnReceiveBuffer(uint8_t* bytes, size_t length, RtpDemuxSink* sink);
  bool HandleRtcp(const uint8_t* bytes, size_t length, RtcpAccumulator& accumulator, RtpDemuxSink* sink);
  bool HandleReceiverReport(const CommonHeader& header, RtcpAccumulator& accumulator);
  void HandleReportBlock(const ReportBlock& block, RtcpAccumulator& accumulator, uint32_t sender_ssrc);

  Counters counters() const;

 private:
  std::optional<std::string> LocalDataLabel(uint32_t ssrc);

  const std::shared_ptr<SystemClock> clock_;
  ExtendedReportHandler* const xr_handler_;
  std::atomic<bool> srtp_enabled_{false};
  std::atomic<bool> audio_data_srtp_{false};
  Mutex mutex_;
  std::map<std::string, uint32_t> local_data_ssrcs_ GUARDED_BY(mutex_);
  // Agent thread only.
  Counters counters_;
  LogRateLimiter unprotect_log_{1000, 5};
  LogRateLimiter unknown_log_{1000, 5};
  LogRateLimiter diagnostic_log_{1000, 5};
};

}  // namespace sorvane
