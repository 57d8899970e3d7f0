/*
 * Splits sending between a channel, which keeps the sample clock and packetizes on the caller's
 * thread, and a sender it owns, which empties a ring on its own thread. The two meet in
 * EnqueuePackets. Destroy stops the thread but keeps the sender object, so the SSRC can still be
 * read afterwards.
 */
#pragma once

// The outgoing side of one audio stream: each Opus frame gets its RTP
// timestamp and capture time and is packetized; a sender thread sends the
// packets unpaced, stamping abs-send-time as they leave, and reports once a
// second.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/media_channel.h"
#include "common/io_statistics.h"
#include "common/mutex.h"
#include "common/system_clock.h"
#include "common/thread_annotations.h"
#include "common/thread_base.h"
#include "rtp/rtp_packetizer.h"

namespace sorvane {

class IceAgent;
class PacedSender;

class RtpAudioSender : public ThreadBase {
 public:
  static constexpr uint32_t kCapacity = 1280;
  // Upper limit on the packets sent in one Process call before it returns and asks to be run
  // again.
  static constexpr int kBurst = 10;

  RtpAudioSender(std::shared_ptr<SystemClock> clock, std::shared_ptr<IOStatistics> statistics);
  ~RtpAudioSender() override;

  void EnqueuePackets(std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets, int64_t capture_time_us);
  void SetPaused(bool paused);
  void SetDataSendFunc(MediaSendFunction send);
  void SetAbsSendTimeExtensionId(std::optional<uint8_t> id);
  uint32_t ssrc() const { return ssrc_; }
  // For tests.
  uint32_t queued();

 protected:
  void Process() override;

 private:
  // A queued packet with the generation_ value current when it was queued; a mismatch at send time
  // means a pause came in between.
  struct Entry {
    std::unique_ptr<webrtc::RtpPacketToSend> packet;
    int64_t capture_time_us = 0;
    uint64_t generation = 0;
  };

  // Both call the send function with mutex_ held, so a slow send also holds up EnqueuePackets and
  // SetPaused.
  int SendRtpPacket(Entry& entry) REQUIRES(mutex_);
  int SendRtcpSR(uint32_t rtp_timestamp, int64_t now, int64_t capture_time_us) REQUIRES(mutex_);

  MediaSendFunction data_send_func_ GUARDED_BY(mutex_);
  std::vector<Entry> ring_ GUARDED_BY(mutex_);
  uint32_t head_ GUARDED_BY(mutex_) = 0;
  uint32_t tail_ GUARDED_BY(mutex_) = 0;
  Mutex mutex_;
  bool paused_ GUARDED_BY(mutex_) = false;
  // Goes up each time sending is paused, not when it resumes.
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  const uint32_t ssrc_;
  const std::shared_ptr<SystemClock> clock_;
  const std::shared_ptr<IOStatistics> statistics_;
  // This and the packet count wrap modulo 2^32, like the 32-bit report fields they fill.
  uint32_t octets_sent_ GUARDED_BY(mutex_) = 0;
  uint32_t packets_sent_ GUARDED_BY(mutex_) = 0;
  // In clock microseconds; 0 means no report has been attempted yet.
  int64_t last_report_time_ GUARDED_BY(mutex_) = 0;
  std::optional<uint8_t> abs_send_time_id_ GUARDED_BY(mutex_);
};

class AudioChannelSend : public MediaChannel {
 public:
  // Also the RTP clock rate here, so the sample counts given to SendAudio must be at 48 kHz: a 20
  // ms frame is 960.
  static constexpr uint32_t kSampleRate = 48000;

  AudioChannelSend(std::string label, std::shared_ptr<SystemClock> clock, std::shared_ptr<IceAgent> ice_agent,
                   std::shared_ptr<IOStatistics> statistics);
  ~AudioChannelSend() override;

  using MediaChannel::Initialize;
  void Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer) override;
  void SetAbsSendTimeExtensionId(std::optional<uint8_t> id) override;
  void SetPaused(bool paused) override;
  void Destroy() override;
  uint32_t GetSsrc() override { return sender_ ? sender_->ssrc() : 0; }
  int SendAudio(const uint8_t* data, size_t size, uint32_t samples_per_channel, int64_t capture_time_us) override;
  void OnReceiverReport(const ReportBlock& /*block*/) override {}

  uint32_t initial_timestamp() const { return initial_timestamp_; }
  RtpAudioSender* sender() { return sender_.get(); }

 private:
  const std::string label_;
  std::shared_ptr<PacedSender> pacer_;
  const std::shared_ptr<IceAgent> ice_agent_;
  const std::shared_ptr<IOStatistics> statistics_;
  std::unique_ptr<RtpPacketizer> packetizer_;
  std::unique_ptr<RtpAudioSender> sender_;
  // Kept in the channel because the id may be set before Initialize creates the packetizer, which
  // then picks it up.
  std::optional<uint8_t> abs_send_time_id_;
  const uint32_t initial_timestamp_;
  Mutex mutex_;
  // 64 bits wide, so the derived capture time keeps rising when the 32-bit RTP timestamp wraps.
  uint64_t samples_sent_ GUARDED_BY(mutex_) = 0;
  int64_t base_capture_time_ GUARDED_BY(mutex_) = 0;
  // A separate flag is needed because 0 is a valid first capture time.
  bool has_base_capture_time_ GUARDED_BY(mutex_) = false;
};

}  // namespace sorvane
