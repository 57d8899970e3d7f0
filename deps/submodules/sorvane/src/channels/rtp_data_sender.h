#pragma once

// Sends the RTP packets of one data stream in batches of at most 16 on the
// controller's "data channels" queue, one batch a task, so streams sharing
// that queue take turns batch by batch.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "common/io_statistics.h"
#include "common/task_queue.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rtp/rtp_packet_to_send.h"
#include "rtp/rtp_packetizer.h"

namespace sorvane {

// Sends one datagram: 0 or more sent, negative failed, -2 transport gone.
using DataSendFunction = std::function<int(const uint8_t* data, size_t size)>;
// Sends datagrams in order as one hand-off: how many went out, or -2 when
// the transport is gone.
using DataBatchSendFunction = std::function<int(const uint8_t* const* data, const size_t* sizes, size_t count)>;

class RtpDataSender : public std::enable_shared_from_this<RtpDataSender> {
 public:
  static constexpr size_t kMaxQueuedPackets = 1280;
  static constexpr size_t kBatchSize = 16;
  static constexpr int kTransportGone = -2;
  // Sent packets kept for their producer to free; beyond this the sending
  // thread frees them itself.
  static constexpr size_t kMaxSpentPackets = 1024;
  // The producer frees sent packets once this many wait, not at every enqueue.
  static constexpr size_t kSpentFreedTogether = 64;

  using PacketList = std::vector<std::unique_ptr<webrtc::RtpPacketToSend>>;

  // Packets a packetizer made for sending, as the sender queues them.
  static PacketList FromPacketizer(RtpPacketizer::PacketList packets);

  // `max_queued` bounds the packets waiting; a reliable stream's sender
  // holds a whole send window of segments.
  RtpDataSender(TaskQueue* queue, std::shared_ptr<IOStatistics> statistics,
                size_t max_queued = kMaxQueuedPackets);
  ~RtpDataSender();
  RtpDataSender(const RtpDataSender&) = delete;
  RtpDataSender& operator=(const RtpDataSender&) = delete;

  void SetSendFunction(DataSendFunction send);
  // When set, a batch leaves through it in one call instead.
  void SetBatchSendFunction(DataBatchSendFunction send);
  // Leaves the sender without a send function and frees what is queued; a
  // running batch finishes first.
  void Stop();
  // All or nothing: false when the list does not fit or the queue stopped.
  bool EnqueuePackets(PacketList packets);

  uint32_t ssrc() const { return ssrc_; }
  size_t queued_packets() const;
  size_t spent_packets() const;

 private:
  bool ScheduleBatchLocked() REQUIRES(queue_mutex_);
  // One task: up to kBatchSize packets from the front of the queue.
  void SendBatch();
  // False when the transport is gone.
  bool SendOneBatch(std::unique_ptr<webrtc::RtpPacketToSend>* packets, size_t count) REQUIRES(send_mutex_);

  TaskQueue* const queue_;
  const std::shared_ptr<IOStatistics> statistics_;
  const uint32_t ssrc_;
  const size_t max_queued_;
  Mutex send_mutex_;
  DataSendFunction send_ GUARDED_BY(send_mutex_);
  DataBatchSendFunction send_batch_ GUARDED_BY(send_mutex_);
  mutable Mutex queue_mutex_;
  std::deque<std::unique_ptr<webrtc::RtpPacketToSend>> packets_ GUARDED_BY(queue_mutex_);
  bool batch_scheduled_ GUARDED_BY(queue_mutex_) = false;
  // The batch's packets; only the running batch touches it, and it keeps
  // its capacity so a batch allocates nothing.
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> batch_;
  // Sent packets, freed by the next EnqueuePackets on the thread that
  // makes packets: freeing them on the sending thread cost it a fifth of
  // its time in the allocator's cross-thread path.
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> spent_ GUARDED_BY(queue_mutex_);
};

}  // namespace sorvane
