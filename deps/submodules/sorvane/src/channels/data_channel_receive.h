#pragma once

// Receiving side of one data stream: plain packets are delivered one payload
// per message; reliable packets feed KCP, which hands over whole messages in
// order and sends its acknowledgements back on the stream's SSRC.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/io_statistics.h"
#include "common/task_queue.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtp_payload_type.h"
#include "channels/kcp_link.h"
#include "channels/media_channel.h"
#include "channels/rtp_data_sender.h"

namespace sorvane {

class IceAgent;

class DataChannelReceive : public MediaChannel, public std::enable_shared_from_this<DataChannelReceive> {
 public:
  // The pointer is valid only during the call.
  using DataCallback = std::function<void(const uint8_t* data, size_t size)>;

  DataChannelReceive(TaskQueue* queue, std::string label, uint32_t remote_ssrc,
                     std::shared_ptr<IceAgent> ice_agent, std::shared_ptr<IOStatistics> statistics,
                     DataCallback on_data, bool reliable);
  ~DataChannelReceive() override;
  DataChannelReceive(const DataChannelReceive&) = delete;
  DataChannelReceive& operator=(const DataChannelReceive&) = delete;

  using MediaChannel::Initialize;
  void Initialize(rtp::PAYLOAD_TYPE type) override;
  int OnReceiveRtpPacket(const uint8_t* data, size_t size) override;
  void ReceiveKcpData(const uint8_t* payload, size_t size);
  void Destroy() override;
  void OnSenderReport(const SenderReport& /*report*/) override {}

  // For tests: whether acknowledgements wait for the queue's next turn.
  bool ack_flush_scheduled() const;

 private:
  // Runs inside a KCP call, so the channel's mutex is held; clang cannot
  // follow that through KCP.
  static int KcpOutputThunk(const char* buf, int len, ikcpcb* kcp, void* user)
      NO_THREAD_SAFETY_ANALYSIS;
  bool InitKcpLocked() REQUIRES(mutex_);
  int OnKcpOutput(const char* buf, int len) REQUIRES(mutex_);
  // Acknowledgements of what arrives within a millisecond leave together,
  // instead of one datagram per segment; a full datagram of them at once.
  void ScheduleAckFlushLocked() REQUIRES(mutex_);
  void FlushAcks();

  TaskQueue* const queue_;
  const std::string label_;
  const uint32_t remote_ssrc_;
  const bool reliable_;
  const std::shared_ptr<IceAgent> ice_agent_;
  const std::shared_ptr<IOStatistics> statistics_;
  std::atomic<bool> initialized_{false};  // the receive state
  std::shared_ptr<RtpDataSender> sender_;
  const DataCallback on_data_;
  mutable Mutex mutex_;
  std::unique_ptr<RtpPacketizer> packetizer_ GUARDED_BY(mutex_);
  KcpPtr kcp_ GUARDED_BY(mutex_);
  bool ack_flush_scheduled_ GUARDED_BY(mutex_) = false;
};

}  // namespace sorvane
