/*
 * Drains one stream's packets through tasks that never overlap. EnqueuePackets appends under
 * queue_mutex_ and posts a task unless one is pending; SendBatch takes up to 16 packets, sends
 * them under send_mutex_ with the queue unlocked, and posts the next task while packets remain.
 * Sent packets pass through spent_ back to the enqueuing thread to be freed.
 */
#include "channels/rtp_data_sender.h"

#include <algorithm>

#include "common/ssrc_allocator.h"

namespace sorvane {

RtpDataSender::PacketList RtpDataSender::FromPacketizer(RtpPacketizer::PacketList packets) {
  PacketList out;
  out.reserve(packets.size());
  // Ownership moves with release(); the downcast is unchecked, so each packet must really be an
  // RtpPacketToSend.
  for (auto& p : packets) out.emplace_back(static_cast<webrtc::RtpPacketToSend*>(p.release()));
  return out;
}

RtpDataSender::RtpDataSender(TaskQueue* queue, std::shared_ptr<IOStatistics> statistics, size_t max_queued)
    : queue_(queue), statistics_(std::move(statistics)), ssrc_(GenerateUniqueSsrc()), max_queued_(max_queued) {
  batch_.reserve(kBatchSize);
}

RtpDataSender::~RtpDataSender() { ReleaseSsrc(ssrc_); }

void RtpDataSender::SetSendFunction(DataSendFunction send) {
  MutexLock lock(&send_mutex_);
  send_ = std::move(send);
}

void RtpDataSender::SetBatchSendFunction(DataBatchSendFunction send) {
  MutexLock lock(&send_mutex_);
  send_batch_ = std::move(send);
}

void RtpDataSender::Stop() {
  {
    // Taking send_mutex_ waits out a running batch. A batch already taken from the queue but not
    // yet sent then finds no send function and goes nowhere.
    MutexLock lock(&send_mutex_);
    send_ = nullptr;
    send_batch_ = nullptr;
  }
  MutexLock lock(&queue_mutex_);
  packets_.clear();
  spent_.clear();
}

size_t RtpDataSender::queued_packets() const {
  MutexLock lock(&queue_mutex_);
  return packets_.size();
}

size_t RtpDataSender::spent_packets() const {
  MutexLock lock(&queue_mutex_);
  return spent_.size();
}

bool RtpDataSender::EnqueuePackets(PacketList packets) {
  if (packets.empty()) return true;
  // Declared first, so the sent packets are freed here once the lock is let go.
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> spent;
  MutexLock lock(&queue_mutex_);
  // Several batches' worth at a time, so the list is not made anew per batch.
  if (spent_.size() >= kSpentFreedTogether) {
    spent.swap(spent_);
    spent_.reserve(kMaxSpentPackets);
  }
  // Free room is computed without unsigned wrap: with a limit of 1280 and 1279 queued, one place
  // is left, so a list of two is refused whole.
  if (max_queued_ - std::min(max_queued_, packets_.size()) < packets.size()) return false;
  for (auto& p : packets) packets_.push_back(std::move(p));
  // The pending task rechecks packets_ under this lock before it ends, so it also covers what was
  // just added.
  if (batch_scheduled_) return true;
  return ScheduleBatchLocked();
}

bool RtpDataSender::ScheduleBatchLocked() {
  // The task holds a reference to the sender, which must therefore be owned by a shared_ptr.
  batch_scheduled_ =
      queue_ != nullptr &&
      queue_->PostTaskAt([self = shared_from_this()] { self->SendBatch(); }, queue_->Now());
  if (!batch_scheduled_) {
    packets_.clear();
    return false;
  }
  return true;
}

bool RtpDataSender::SendOneBatch(std::unique_ptr<webrtc::RtpPacketToSend>* packets, size_t count) {
  // A lone packet takes the single path even when a batch function is set.
  if (send_ && send_batch_ && count > 1) {
    const uint8_t* data[kBatchSize];
    size_t sizes[kBatchSize];
    for (size_t i = 0; i < count; ++i) {
      const auto bytes = packets[i]->bytes();
      data[i] = bytes.data();
      sizes[i] = bytes.size();
    }
    const int rc = send_batch_(data, sizes, count);
    if (rc == kTransportGone) return false;
    // A negative result counts nothing; a partial one counts just the datagrams that went out.
    for (int i = 0; i < rc && statistics_; ++i) statistics_->CountDataOutboundPacket();
    return true;  // sent, or lost like single packets that fail
  }
  for (size_t i = 0; i < count; ++i) {
    if (!send_) break;
    const auto bytes = packets[i]->bytes();
    const int rc = send_(bytes.data(), bytes.size());
    if (rc == kTransportGone) return false;
    if (rc >= 0 && statistics_) statistics_->CountDataOutboundPacket();
    // Other failures lose this packet only; plain data is not repeated.
  }
  return true;
}

void RtpDataSender::SendBatch() {
  {
    MutexLock lock(&queue_mutex_);
    const size_t take = std::min(packets_.size(), kBatchSize);
    for (size_t i = 0; i < take; ++i) {
      batch_.push_back(std::move(packets_.front()));
      packets_.pop_front();
    }
  }
  bool transport_gone = false;
  {
    MutexLock lock(&send_mutex_);
    transport_gone = !SendOneBatch(batch_.data(), batch_.size());
  }
  MutexLock lock(&queue_mutex_);
  for (auto& packet : batch_) {
    // Packets past the bound stay in batch_ and are freed by the clear below.
    if (spent_.size() >= kMaxSpentPackets) break;
    spent_.push_back(std::move(packet));
  }
  batch_.clear();
  if (transport_gone) packets_.clear();
  // Reset and repost happen under one lock, so no enqueue can slip in a second task that would
  // share batch_.
  batch_scheduled_ = false;
  if (!packets_.empty()) ScheduleBatchLocked();
}

}  // namespace sorvane
