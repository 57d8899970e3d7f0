#pragma once

// The outgoing side of one video stream: packetizes encoded frames for the
// paced sender, keeps what went out for retransmission as RTX, protects it
// with Reed-Solomon repair packets and reports once a second.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "channels/ice_path.h"
#include "channels/media_channel.h"
#include "common/io_statistics.h"
#include "common/mutex.h"
#include "common/system_clock.h"
#include "common/task_queue.h"
#include "common/thread_annotations.h"
#include "fec/fec_encoder.h"
#include "rtp/rtp_packet_history.h"
#include "rtp/rtp_packetizer.h"

namespace sorvane {

class IceAgent;
class PacedSender;

// A uniformly random RTP timestamp from a freshly seeded generator.
uint32_t GenerateRandomRtpTimestamp();

// 90 kHz RTP timestamps counted from the first frame's capture time.
class RtpTimestampGenerator {
 public:
  static constexpr uint32_t kClockRate = 90000;

  explicit RtpTimestampGenerator(uint32_t initial_timestamp) : initial_timestamp_(initial_timestamp) {}

  // The first call fixes the base.
  uint32_t TimestampForCapture(int64_t capture_us);
  uint32_t TimestampAt(int64_t t_us);
  uint32_t initial_timestamp() const { return initial_timestamp_; }

 private:
  uint32_t TimestampAtLocked(int64_t t_us) REQUIRES(mutex_);

  const uint32_t initial_timestamp_;
  Mutex mutex_;
  int64_t base_time_us_ GUARDED_BY(mutex_) = 0;
  bool base_set_ GUARDED_BY(mutex_) = false;
};

class VideoChannelSend : public MediaChannel, public std::enable_shared_from_this<VideoChannelSend> {
 public:
  // Ties the FEC encoder to the channel; shared with the pacer's flush
  // callback and a queued flush task, and used only on the pacer's queue.
  struct FecSendState {
    FecEncoder encoder;
    std::weak_ptr<PacedSender> pacer;
    std::shared_ptr<SystemClock> clock;
    std::string label;
    uint32_t repair_ssrc = 0;
    bool flush_scheduled = false;
    std::atomic<bool> enabled{true};
  };

  static constexpr size_t kMaxPendingNacks = 10000;
  static constexpr size_t kNackBatchSize = 512;
  static constexpr uint32_t kFecMediaPayloadSize = 1100;

  VideoChannelSend(std::string label, std::shared_ptr<SystemClock> clock, std::shared_ptr<IceAgent> ice_agent,
                   std::shared_ptr<IOStatistics> stats);
  // The same with the agent's RTCP path given directly.
  VideoChannelSend(std::string label, std::shared_ptr<SystemClock> clock, IcePath ice_path,
                   std::shared_ptr<IOStatistics> stats);
  ~VideoChannelSend() override;
  VideoChannelSend(const VideoChannelSend&) = delete;
  VideoChannelSend& operator=(const VideoChannelSend&) = delete;

  using MediaChannel::Initialize;
  void Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer) override;
  void Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer, bool rtx_enabled);
  void SetFecEnabled(bool enabled) override { fec_enabled_ = enabled; }
  void SetFecProtection(const FecProtectionSettings& settings) override;
  void Destroy() override;
  void SetAbsSendTimeExtensionId(std::optional<uint8_t> id) override;
  uint32_t GetSsrc() override { return ssrc_; }
  uint32_t GetRtxSsrc() override { return rtx_ssrc_; }
  int SendVideo(const EncodedFrame& frame, uint32_t* rtp_timestamp_out) override;
  void OnReceiverReport(const ReportBlock& block) override;
  void OnRttUpdate(int64_t rtt_ms) override;
  void OnSentRtpPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet) override;
  // The same for a pacer wake-up's packets, with one history task for all.
  void OnSentRtpPackets(PacketList packets) override;
  void OnRtpPacketSendFailed(const webrtc::RtpPacketToSend& packet) override;
  void OnReceiveNack(const std::vector<uint16_t>& sequence_numbers) override;
  PacketList GeneratePadding(uint32_t bytes, int64_t time_us) override;
  bool CanGeneratePadding() override;

  void ResetSendState();
  int ReSendPacket(uint16_t sequence_number);
  void ProcessPendingNacks();
  static void ScheduleFecFlush(const std::shared_ptr<FecSendState>& state);
  static void SendFecPackets(const std::shared_ptr<FecSendState>& state, std::vector<std::vector<uint8_t>> repairs);

  // For tests.
  uint32_t initial_timestamp() const { return rtp_timestamp_.initial_timestamp(); }
  std::shared_ptr<FecSendState> fec_state() const;
  uint32_t media_max_payload_size() const;
  uint32_t padding_ssrc() const { return padding_ssrc_; }
  // Runs `probe` on the history queue and waits for it (bounded).
  bool RunOnHistoryQueue(std::function<void(RtpPacketHistory&)> probe);

 private:
  void MaybeSendSenderReport(const webrtc::RtpPacketToSend& packet);
  bool PostHistoryTask(AnyInvocable task);
  std::shared_ptr<TaskQueue> history_queue() const;

  const std::string label_;
  std::shared_ptr<PacedSender> pacer_;
  const IcePath ice_path_;
  const std::shared_ptr<IOStatistics> stats_;
  std::unique_ptr<RtpPacketizer> packetizer_;
  std::unique_ptr<RtpPacketizer> padding_packetizer_;
  std::optional<uint8_t> abs_send_time_id_;
  const uint32_t ssrc_;
  const uint32_t rtx_ssrc_;
  uint32_t padding_ssrc_ = 0;
  bool rtx_enabled_ = false;
  bool fec_enabled_ = false;
  std::shared_ptr<FecSendState> fec_state_;
  const std::shared_ptr<SystemClock> clock_;
  RtpTimestampGenerator rtp_timestamp_;
  RtpPacketHistory history_;  // only on the history queue

  Mutex nack_mutex_;
  std::unordered_set<uint16_t> pending_nacks_ GUARDED_BY(nack_mutex_);
  bool nack_processing_scheduled_ GUARDED_BY(nack_mutex_) = false;
  std::atomic<bool> stopped_{false};

  Mutex sr_mutex_;
  int64_t last_sr_time_us_ GUARDED_BY(sr_mutex_) = 0;
  uint32_t packets_sent_ GUARDED_BY(sr_mutex_) = 0;
  uint32_t octets_sent_ GUARDED_BY(sr_mutex_) = 0;

  std::shared_ptr<TaskQueue> history_queue_;
};

}  // namespace sorvane
