#pragma once

// The receive engine of one video stream: restores RTX retransmissions and
// FEC repairs, keeps receive statistics, asks for missing packets and key
// frames, cuts packets into frames per codec and hands complete frames to
// its callback oldest first, waiting for repairs only as long as the round
// trip makes them plausible. Its frame and packet tables are bounded: past
// the bound the oldest incomplete frames go and a key frame is requested.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/io_statistics.h"
#include "common/mutex.h"
#include "common/system_clock.h"
#include "common/thread_annotations.h"
#include "common/thread_base.h"
#include "fec/fec_decoder.h"
#include "media/media_codec.h"
#include "qos/clock.h"
#include "qos/pacing/nack_requester.h"
#include "qos/pacing/receive_side_congestion_controller.h"
#include "rtcp/receiver_report.h"
#include "rtcp/rtcp_sender.h"
#include "rtcp/sender_report.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_packet_av1.h"
#include "rtp/rtp_packet_h264.h"
#include "transport/channel/capture_time_estimator.h"
#include "common/log_rate_limiter.h"

namespace sorvane {

// RTP wrap-around order.
bool IsNewerTimestamp(uint32_t a, uint32_t b);
bool IsNewerSequence(uint16_t a, uint16_t b);

struct TimestampOlder {
  bool operator()(uint32_t a, uint32_t b) const { return IsNewerTimestamp(b, a); }
};

// Counters the receiver keeps; read with RtpVideoReceiver::counters().
struct VideoReceiverCounters {
  uint64_t completed_frames = 0;
  uint64_t discarded_frames = 0;
  uint64_t soft_stalls = 0;
  uint64_t hard_timeouts = 0;
  uint64_t admission_stalls = 0;
  uint64_t obsolete_packets = 0;
  uint64_t accepted_rtx_packets = 0;
  uint64_t late_rtx_packets = 0;
  uint64_t fec_recovered_packets = 0;
  uint64_t fir_sent = 0;
  uint64_t fir_suppressed = 0;
  uint64_t fir_failed = 0;
  uint64_t soft_fir_sent = 0;
  uint64_t nacks_sent = 0;
  uint64_t memory_bound_drops = 0;
};

class RtpVideoReceiver : public ThreadBase {
 public:
  using FrameCallback = std::function<void(std::unique_ptr<ReceivedFrame> frame)>;
  using AdmissionCheck = std::function<bool(bool key_frame)>;
  using SendFunction = std::function<int(const uint8_t* data, size_t size)>;

  // Bounds of the frame and packet tables.
  struct Limits {
    size_t max_frames = 512;
    size_t max_packets = 8192;
    size_t max_bytes = 24 * 1024 * 1024;
  };

  static constexpr int64_t kReceiverReportIntervalMs = 5000;
  static constexpr int64_t kMaxRtcpWaitMs = 200;
  static constexpr size_t kRtcpMaxPacketSize = 1200;
  static constexpr size_t kMinAssemblyBuffer = 1382400;
  static constexpr uint16_t kMaxFrameSpan = 4096;
  static constexpr size_t kMaxNackChunk = 256;

  struct StallContext {
    int64_t first_packet_ms = 0;
    int64_t epoch = 0;
    uint32_t ts = 0;
    bool valid = false;
  };

  struct Deadlines {
    int64_t soft_ms;
    int64_t soft_fir_delay_ms;
    int64_t hard_ms;
  };

  RtpVideoReceiver(std::shared_ptr<SystemClock> clock, std::shared_ptr<IOStatistics> stats);
  RtpVideoReceiver(std::shared_ptr<SystemClock> clock, std::shared_ptr<IOStatistics> stats, Limits limits);
  ~RtpVideoReceiver() override;

  // Configuration, set by the channel before Start.
  void set_label(std::string label) { label_ = std::move(label); }
  const std::string& label() const { return label_; }
  uint32_t own_ssrc() const { return own_ssrc_; }
  uint32_t media_ssrc() const { return media_ssrc_.load(); }
  void set_media_ssrc(uint32_t ssrc) { media_ssrc_.store(ssrc); }
  uint32_t repair_ssrc() const { return repair_ssrc_.load(); }
  void set_repair_ssrc(uint32_t ssrc) { repair_ssrc_.store(ssrc); }
  void set_media_payload_type(int type) { media_payload_type_.store(type); }
  int media_payload_type() const { return media_payload_type_.load(); }
  void set_abs_send_time_id(std::optional<uint8_t> id);
  void set_frame_callback(FrameCallback callback) { frame_callback_ = std::move(callback); }
  void SetAdmissionCheck(AdmissionCheck check);
  void SetRtcpSendFunction(SendFunction send);
  void SetFecEnabled(bool enabled);
  CaptureTimeEstimator& capture_time_estimator() { return estimator_; }

  void OnRtpPacket(const RtpPacket& packet);
  void RequestKeyFrame();
  void OnRttUpdate(int64_t rtt_ms);
  void OnSenderReport(const SenderReport& report);
  void StopRtcpThread();

  // For tests and benchmarks.
  VideoReceiverCounters counters() const;
  size_t pending_frames();
  size_t stored_packets();
  bool key_frame_required();
  Deadlines ComputeDeadlines();
  bool has_fec_decoder();
  // One receive-statistics step, as a receiver report would carry it.
  ReportBlock BuildReportBlock();

  static bool IsAnnexBKeyFrame(const uint8_t* data, size_t size);

 protected:
  void Process() override;

 private:
  struct PendingFrame {
    std::unique_ptr<ReceivedFrame> frame;
    bool complete = false;
    int64_t first_packet_ms = 0;
    bool key_frame = false;
    std::optional<uint16_t> last_sequence;
    std::optional<uint16_t> first_sequence;  // where the codec path knows it
    bool soft_stalled = false;
    bool soft_fir_sent = false;
    int64_t last_packet_ms = 0;
    int64_t epoch = 0;
    std::optional<int64_t> admission_blocked_since_ms;
    size_t bytes = 0;
  };
  using FrameTable = std::map<uint32_t, PendingFrame, TimestampOlder>;

  int64_t NowUs() const { return clock_->CurrentTimeUs(); }
  int64_t NowMs() const { return (clock_->CurrentTimeUs() + 500) / 1000; }
  int rtx_payload_type() const { return media_payload_type() == 101 ? 126 : 127; }
  bool IsObsolete(uint32_t ts) REQUIRES(frames_mutex_);
  bool RestoreRtxPacket(const RtpPacket& rtx, RtpPacket& out);
  void InsertMediaPacket(const RtpPacket& packet, bool recovered);
  // Into the packet and frame tables; the codec's name when the payload
  // does not parse, else null.
  const char* Depacketize(const RtpPacket& packet);
  void UpdateReceiveStatistics(const RtpPacket& packet, int64_t now_us);
  // Media and padding are reported as ECT(0) (ecn 2), repairs and RTX as 0.
  void GiveToCongestionControl(const RtpPacket& packet, int32_t ecn);
  void WakeRtcpThread();

  // Depacketisers, with the packet-table mutex held.
  void InsertH264Packet(const RtpPacketH264& packet) REQUIRES(packets_mutex_);
  void InsertH265Packet(const RtpPacket& packet) REQUIRES(packets_mutex_);
  void InsertAv1Packet(const RtpPacketAv1& packet) REQUIRES(packets_mutex_);
  bool GetFrameSequenceRange(uint32_t ts, const char* name, uint16_t* first, uint16_t* last, uint16_t* count)
      REQUIRES(packets_mutex_);
  void ForgetFrameBoundaries(uint32_t ts) REQUIRES(packets_mutex_);
  uint8_t* AssemblyBuffer(size_t needed) REQUIRES(packets_mutex_);
  std::unique_ptr<ReceivedFrame> MakeReceivedFrame(const uint8_t* data, size_t size, uint32_t ts);
  void RegisterFramePacket(uint32_t ts, uint16_t seq, bool key_frame);
  void StoreAssembledFrame(uint32_t ts, std::unique_ptr<ReceivedFrame> frame, bool key_frame, uint16_t last_seq,
                           bool only_if_tracked, std::optional<uint16_t> first_seq = std::nullopt);
  // A delta frame whose first packet does not follow the last delivered
  // frame's last one (padding in between aside): a frame between them is
  // gone, and this one cannot be decoded.
  bool FollowsLastDelivered(const PendingFrame& frame) const REQUIRES(frames_mutex_);
  // The packets just before the frame lie past the newest one that arrived
  // itself (the frame came by RTX or FEC), so they are not NACKed yet.
  bool GapNotListedYet(const PendingFrame& frame) const REQUIRES(nack_mutex_, frames_mutex_);
  void NotePaddingSequence(uint16_t seq);
  void PurgeFramePackets(uint32_t ts);
  void PurgeFramePacketsLocked(uint32_t ts) REQUIRES(packets_mutex_);
  void EnforceMemoryBound();

  // Delivery and recovery.
  void MaybeLogRecoveryStats(bool force);
  Deadlines DeadlinesLocked(std::optional<int64_t>* rtt_out);

  // RTCP.
  void RtcpThreadLoop();
  void SendReceiverReport();
  int SendRtcpRR(ReceiverReport& rr);
  void SendDueNacks();
  void SendPreparedNackBatch(const std::vector<uint16_t>& list);
  bool SendNack(const std::vector<uint16_t>& chunk);
  bool SendKeyFrameRequest(bool key_frame_required, StallContext ctx, std::optional<uint32_t> target);
  void MaybeRetryKeyFrameRequest();
  bool IsKeyFrameInFlight();
  void OnCompleteRecoveryFrame(uint32_t ts, bool key_frame, int64_t now_ms, int64_t epoch);
  void SendCombinedRtcpPacket(std::vector<std::unique_ptr<RtcpPacket>> packets);
  void WakeIfDue(int64_t now_us) REQUIRES(nack_mutex_);

  // Configuration.
  std::string label_ = "video";
  const uint32_t own_ssrc_;
  std::atomic<uint32_t> media_ssrc_{0};
  std::atomic<uint32_t> repair_ssrc_{0};
  std::atomic<int> media_payload_type_{96};
  std::atomic<int> abs_send_time_id_{-1};
  const Limits limits_;

  // Callbacks. The RTCP send function is read and written under rtcp_mutex_.
  FrameCallback frame_callback_;
  SendFunction data_send_func_;

  // Codec packet tables.
  Mutex packets_mutex_;
  std::map<uint16_t, RtpPacketH264> h264_packets_ GUARDED_BY(packets_mutex_);
  std::map<uint16_t, RtpPacket> h265_packets_ GUARDED_BY(packets_mutex_);
  std::map<uint16_t, RtpPacketAv1> av1_packets_ GUARDED_BY(packets_mutex_);
  std::unordered_map<uint32_t, uint16_t> first_packets_ GUARDED_BY(packets_mutex_);
  std::unordered_map<uint32_t, uint16_t> last_packets_ GUARDED_BY(packets_mutex_);
  std::vector<uint8_t> assembly_ GUARDED_BY(packets_mutex_);
  size_t stored_bytes_ GUARDED_BY(packets_mutex_) = 0;

  // Frame table.
  Mutex frames_mutex_;
  FrameTable frames_ GUARDED_BY(frames_mutex_);
  std::optional<uint32_t> last_delivered_ts_ GUARDED_BY(frames_mutex_);
  std::optional<uint16_t> last_delivered_sequence_ GUARDED_BY(frames_mutex_);
  // Recent padding packets on the media stream, which take sequence numbers
  // between frames; bounded.
  std::deque<uint16_t> padding_sequences_ GUARDED_BY(frames_mutex_);
  std::optional<uint32_t> newest_dropped_ts_ GUARDED_BY(frames_mutex_);
  bool key_frame_required_ GUARDED_BY(frames_mutex_) = false;
  AdmissionCheck admission_check_ GUARDED_BY(frames_mutex_);
  size_t frame_bytes_ GUARDED_BY(frames_mutex_) = 0;

  // Owned and shared parts.
  const std::shared_ptr<IOStatistics> stats_;
  const std::shared_ptr<SystemClock> clock_;
  const std::shared_ptr<webrtc::WebrtcClock> webrtc_clock_;
  Mutex fec_mutex_;
  std::unique_ptr<FecDecoder> fec_decoder_ GUARDED_BY(fec_mutex_);
  Mutex nack_mutex_;
  NackRequester nack_ GUARDED_BY(nack_mutex_);
  bool nack_rtt_known_ GUARDED_BY(nack_mutex_) = false;
  std::unique_ptr<webrtc::ReceiveSideCongestionController> congestion_;
  CaptureTimeEstimator estimator_;

  // RTCP.
  Mutex rtcp_mutex_;
  std::unique_ptr<RtcpSender> rtcp_sender_ GUARDED_BY(rtcp_mutex_);
  std::thread rtcp_thread_;
  std::mutex rtcp_wait_mutex_;
  std::condition_variable rtcp_wakeup_;
  std::atomic<bool> rtcp_stop_{false};
  bool rtcp_due_ = false;  // under rtcp_wait_mutex_: the RTCP thread has work before its wait ends
  int64_t last_rr_ms_ = 0;  // RTCP thread only

  // Key-frame requests.
  uint8_t fir_sequence_number_ GUARDED_BY(rtcp_mutex_) = 0;
  std::atomic<int64_t> fir_epoch_{0};
  std::atomic<int64_t> next_fir_allowed_ms_{0};
  int64_t last_fir_ms_ GUARDED_BY(rtcp_mutex_) = 0;
  std::atomic<bool> fir_outstanding_{false};
  std::optional<uint32_t> fir_target_ts_ GUARDED_BY(rtcp_mutex_);
  std::atomic<bool> fir_pending_{false};
  int64_t first_fir_ms_ GUARDED_BY(rtcp_mutex_) = 0;
  std::optional<uint32_t> fir_pending_target_ts_ GUARDED_BY(rtcp_mutex_);
  std::atomic<int64_t> rtt_ms_{0};

  // Recovery counters.
  std::atomic<uint64_t> completed_frames_{0}, discarded_frames_{0}, soft_stalls_{0}, hard_timeouts_{0},
      admission_stalls_{0}, obsolete_packets_{0}, accepted_rtx_packets_{0}, late_rtx_packets_{0},
      fec_recovered_packets_{0}, fir_sent_{0}, fir_suppressed_{0}, fir_failed_{0}, soft_fir_sent_{0},
      soft_fir_avoided_{0}, soft_fir_repaired_{0}, soft_fir_repair_sum_{0}, soft_fir_repair_max_{0},
      fir_response_count_{0}, fir_response_sum_{0}, fir_response_max_{0}, nacks_sent_{0}, memory_bound_drops_{0};
  // The counters are lifetime totals; the log reports what changed since the
  // last line (receiver thread only).
  std::vector<uint64_t> logged_counters_;
  int64_t last_stats_log_ms_ = 0;

  // Receive statistics.
  Mutex stats_mutex_;
  uint16_t last_seq_ GUARDED_BY(stats_mutex_) = 0;
  uint16_t base_seq_at_last_rr_ GUARDED_BY(stats_mutex_) = 0;
  int32_t lost_ GUARDED_BY(stats_mutex_) = 0;
  int32_t lost_at_last_rr_ GUARDED_BY(stats_mutex_) = 0;
  int32_t lost_offset_ GUARDED_BY(stats_mutex_) = 0;
  bool has_base_ GUARDED_BY(stats_mutex_) = false;
  int64_t last_arrival_us_ GUARDED_BY(stats_mutex_) = 0;
  uint32_t last_rtp_ts_ GUARDED_BY(stats_mutex_) = 0;
  int32_t clock_rate_seen_ GUARDED_BY(stats_mutex_) = 0;
  uint32_t jitter_q4_ GUARDED_BY(stats_mutex_) = 0;
  uint32_t jitter_ GUARDED_BY(stats_mutex_) = 0;
  uint32_t sr_ssrc_ GUARDED_BY(stats_mutex_) = 0;
  uint32_t lsr_ GUARDED_BY(stats_mutex_) = 0;
  uint32_t sr_rtp_ts_ GUARDED_BY(stats_mutex_) = 0;
  int64_t sr_receive_ms_ GUARDED_BY(stats_mutex_) = 0;
  uint32_t sr_received_compact_ntp_ GUARDED_BY(stats_mutex_) = 0;
  uint32_t sr_packets_ GUARDED_BY(stats_mutex_) = 0;
  uint32_t sr_octets_ GUARDED_BY(stats_mutex_) = 0;
  uint64_t sr_count_ GUARDED_BY(stats_mutex_) = 0;
  std::atomic<bool> media_received_{false};
  std::atomic<bool> running_{true};

  // Per-packet warnings a peer can trigger.
  LogRateLimiter packet_log_{1000, 5};
};

}  // namespace sorvane
