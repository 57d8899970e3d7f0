#pragma once

// Sending side of one data stream: plain messages become RTP packets of
// payload type 120; reliable messages (121) go through KCP, whose segments
// each travel as one RTP packet and whose acknowledgements come back on the
// same stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/condition_variable.h"
#include "common/io_statistics.h"
#include "common/task_queue.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtp_payload_type.h"
#include "channels/kcp_link.h"
#include "channels/media_channel.h"
#include "channels/reliable_window.h"
#include "channels/rtp_data_sender.h"

namespace sorvane {

class IceAgent;
class PacedSender;

class DataChannelSend : public MediaChannel, public std::enable_shared_from_this<DataChannelSend> {
 public:
  DataChannelSend(TaskQueue* queue, std::string label, std::shared_ptr<IceAgent> ice_agent,
                  std::shared_ptr<IOStatistics> statistics, bool reliable);
  ~DataChannelSend() override;
  DataChannelSend(const DataChannelSend&) = delete;
  DataChannelSend& operator=(const DataChannelSend&) = delete;

  using MediaChannel::Initialize;
  void Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer) override;
  int SendData(const uint8_t* data, size_t size) override;
  int SendReliableData(const uint8_t* data, size_t size) override;
  // Acknowledgements and window probes from the receiving side.
  int OnReceiveRtpPacket(const uint8_t* data, size_t size) override;
  void Destroy() override;
  uint32_t GetSsrc() override;
  void OnReceiverReport(const ReportBlock& /*block*/) override {}
  // Woken by the acknowledgement that empties KCP's send window, or by Destroy.
  ReliableDrain WaitReliableDrained(std::chrono::steady_clock::time_point deadline) override;

  // For tests: whether a KCP update task is posted, KCP's pending segments
  // and its send window.
  bool update_scheduled() const;
  int WaitingSegments() const;
  uint32_t SendWindow() const;

 private:
  // Runs inside a KCP call, so the channel's mutex is held; clang cannot
  // follow that through KCP.
  static int KcpOutputThunk(const char* buf, int len, ikcpcb* kcp, void* user)
      NO_THREAD_SAFETY_ANALYSIS;
  bool InitKcpLocked() REQUIRES(mutex_);
  int OnKcpOutput(const char* buf, int len) REQUIRES(mutex_);
  void ScheduleUpdateLocked(uint32_t current_ms) REQUIRES(mutex_);
  int WaitingSegmentsLocked() const REQUIRES(mutex_) { return kcp_ ? ikcp_waitsnd(kcp_.get()) : 0; }
  void OnUpdateTimer();
  uint32_t NowMs() const { return KcpNowMs(queue_->Now()); }

  TaskQueue* const queue_;
  const std::string label_;
  const bool reliable_;
  std::shared_ptr<PacedSender> pacer_;
  const std::shared_ptr<IceAgent> ice_agent_;
  const std::shared_ptr<IOStatistics> statistics_;
  const std::shared_ptr<RtpDataSender> sender_;
  mutable Mutex mutex_;
  std::unique_ptr<RtpPacketizer> packetizer_ GUARDED_BY(mutex_);
  KcpPtr kcp_ GUARDED_BY(mutex_);
  bool update_scheduled_ GUARDED_BY(mutex_) = false;
  ReliableWindow window_ GUARDED_BY(mutex_);
  bool destroyed_ GUARDED_BY(mutex_) = false;
  // Waits on mutex_; notified when nothing is left waiting in KCP.
  ConditionVariable drained_;
};

}  // namespace sorvane
