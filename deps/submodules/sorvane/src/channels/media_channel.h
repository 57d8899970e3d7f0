#pragma once

// The one interface through which the transport controller moves media of one
// stream in one direction. Each channel overrides what concerns it; the rest
// keeps a harmless default, logged where calling it points at a wiring fault.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "channels/reliable_drain.h"
#include "fec/fec_protection_settings.h"
#include "media/media_codec.h"
#include "rtcp/receiver_report.h"
#include "rtcp/report_block.h"
#include "rtcp/sender_report.h"
#include "rtp/rtp_packet_to_send.h"
#include "rtp/rtp_payload_type.h"

namespace sorvane {

class PacedSender;

// Sends one datagram: 0 or more when it went out, negative on failure, -2
// when the transport is gone.
using MediaSendFunction = std::function<int(const uint8_t* data, size_t size)>;
// Sends datagrams in order as one hand-off to the transport: how many went
// out (the others are lost), or -2 when the transport is gone.
using MediaBatchSendFunction = std::function<int(const uint8_t* const* data, const size_t* sizes, size_t count)>;

class MediaChannel {
 public:
  using PacketList = std::vector<std::unique_ptr<webrtc::RtpPacketToSend>>;

  virtual ~MediaChannel() = default;

  virtual void Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer);
  virtual void Initialize(rtp::PAYLOAD_TYPE type);
  virtual void SetFecEnabled(bool /*enabled*/) {}
  virtual void SetFecProtection(const FecProtectionSettings& /*settings*/) {}
  virtual void SetPaused(bool /*paused*/) {}
  virtual void Destroy();
  virtual void SetAbsSendTimeExtensionId(std::optional<uint8_t> /*id*/) {}
  virtual uint32_t GetSsrc();
  virtual uint32_t GetRtxSsrc();
  virtual int SendVideo(const EncodedFrame& frame, uint32_t* rtp_timestamp_out);
  virtual int SendAudio(const uint8_t* data, size_t size, uint32_t samples_per_channel, int64_t capture_time_us);
  virtual int SendData(const uint8_t* data, size_t size);
  virtual int SendReliableData(const uint8_t* data, size_t size);
  virtual void OnReceiverReport(const ReportBlock& block);
  virtual void OnRttUpdate(int64_t /*rtt_ms*/) {}
  virtual void UpdateRemoteClockOffset(int64_t /*offset_us*/, int64_t /*rtt_us*/) {}
  virtual void ResetRemoteClockOffset() {}
  virtual int OnReceiveRtpPacket(const uint8_t* data, size_t size);
  virtual void OnSenderReport(const SenderReport& report);
  virtual void OnSentRtpPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet);
  // The packets one pacer wake-up sent, in order; by default one at a time.
  virtual void OnSentRtpPackets(PacketList packets);
  virtual void OnRtpPacketSendFailed(const webrtc::RtpPacketToSend& /*packet*/) {}
  virtual void OnReceiveNack(const std::vector<uint16_t>& sequence_numbers);
  virtual void RequestKeyFrame();
  virtual PacketList GeneratePadding(uint32_t bytes, int64_t time_us);
  virtual bool CanGeneratePadding() { return false; }
  // Blocks until every reliable message handed over so far is acknowledged,
  // the channel is destroyed or `deadline` passes; a channel without
  // reliable messages has nothing to wait for.
  virtual ReliableDrain WaitReliableDrained(std::chrono::steady_clock::time_point /*deadline*/) {
    return ReliableDrain::kDrained;
  }

  // Written by the controller while wiring, before any traffic; the batch
  // form is given to data streams and may stay empty.
  MediaSendFunction send_func_;
  MediaBatchSendFunction batch_send_func_;
};

}  // namespace sorvane
