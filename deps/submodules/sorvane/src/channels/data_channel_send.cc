/*
 * Sends one stream's messages, either packetized directly or cut into segments by KCP, and takes
 * in the acknowledgements that come back. mutex_ guards the packetizer, KCP and the window.
 * Sending and receiving both drive KCP forward, then leave one timer posted while segments wait;
 * the timer renews itself until none do. Acknowledgements also resize the window and wake
 * WaitReliableDrained. Sends fail before Initialize and after Destroy.
 */
#include "channels/data_channel_send.h"

#include "common/logger.h"
#include "rtp/rtp_packet.h"

namespace sorvane {
DataChannelSend::DataChannelSend(TaskQueue* queue, std::string label,
                                 std::shared_ptr<IceAgent> ice_agent,
                                 std::shared_ptr<IOStatistics> statistics, bool reliable)
    : queue_(queue),
      label_(std::move(label)),
      reliable_(reliable),
      ice_agent_(std::move(ice_agent)),
      statistics_(std::move(statistics)),
      // A reliable stream's sender holds up to a whole window of segments.
      sender_(std::make_shared<RtpDataSender>(
          queue, statistics_,
          reliable ? ReliableWindow::kMaxSegments + RtpDataSender::kMaxQueuedPackets
                   : RtpDataSender::kMaxQueuedPackets)) {}

DataChannelSend::~DataChannelSend() = default;

void DataChannelSend::Initialize(rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer) {
  pacer_ = std::move(pacer);
  {
    MutexLock lock(&mutex_);
    packetizer_ = RtpPacketizer::Create(type, sender_->ssrc());
  }
  sender_->SetSendFunction(send_func_);
  sender_->SetBatchSendFunction(batch_send_func_);
}

uint32_t DataChannelSend::GetSsrc() { return sender_ ? sender_->ssrc() : 0; }

int DataChannelSend::SendData(const uint8_t* data, size_t size) {
  // Held through packetizing and queueing, so messages from two threads can't interleave their
  // packets.
  MutexLock lock(&mutex_);
  if (!sender_ || !packetizer_) {
    SV_LOG_ERROR("DataChannelSend not initialized");
    return -1;
  }
  // The cast below would turn 2^32 bytes into 0.
  if (size > UINT32_MAX) return -1;
  auto packets = packetizer_->Packetize(data, static_cast<uint32_t>(size), 0, true);
  return sender_->EnqueuePackets(RtpDataSender::FromPacketizer(std::move(packets))) ? 0 : -1;
}

bool DataChannelSend::InitKcpLocked() {
  if (kcp_) return true;
  if (!packetizer_) return false;
  // The conversation is this stream's own SSRC, which the receiver knows as its remote one. Just
  // acknowledgements arrive here, so the receive window stays at the minimum.
  kcp_ = CreateReliableKcp(KcpConversationId(GetSsrc(), this, label_), this,
                           &DataChannelSend::KcpOutputThunk, label_,
                           static_cast<int>(ReliableWindow::kMinSegments));
  return kcp_ != nullptr;
}

int DataChannelSend::KcpOutputThunk(const char* buf, int len, ikcpcb*, void* user) {
  if (buf == nullptr || user == nullptr || len <= 0) return -1;
  auto* self = static_cast<DataChannelSend*>(user);
  return self->OnKcpOutput(buf, len);
}

int DataChannelSend::OnKcpOutput(const char* buf, int len) {
  return SendKcpOutput(packetizer_.get(), sender_.get(), buf, len, kcp_ ? kcp_->conv : 0, nullptr);
}

int DataChannelSend::SendReliableData(const uint8_t* data, size_t size) {
  MutexLock lock(&mutex_);
  // ikcp_send takes an int, in which 2^31 would become negative. After Destroy InitKcpLocked
  // refuses as well.
  if (!reliable_ || size >= (size_t{1} << 31) || !InitKcpLocked()) return -1;
  const int rc = ikcp_send(kcp_.get(), reinterpret_cast<const char*>(data), static_cast<int>(size));
  // KCP's own code is passed on, so callers should test for a negative result, not for -1.
  if (rc < 0) {
    SV_LOG_ERROR("ikcp_send failed, ret={}", rc);
    return rc;
  }
  const uint32_t now = NowMs();
  ikcp_update(kcp_.get(), now);
  // ikcp_update flushes only when its interval is due. Segments still queued go now, as far as the
  // window lets them.
  if (kcp_->nsnd_que > 0) ikcp_flush(kcp_.get());
  ScheduleUpdateLocked(now);
  return 0;
}

int DataChannelSend::OnReceiveRtpPacket(const uint8_t* data, size_t size) {
  if (!reliable_) return -1;
  RtpPacket packet;
  std::span<const uint8_t> payload;
  // A packet that doesn't parse leaves the payload empty; ikcp_input refuses that, and the call
  // ends in -1.
  if (data != nullptr && packet.Build(data, size)) payload = packet.payload_view();
  MutexLock lock(&mutex_);
  if (!InitKcpLocked()) return -1;
  const uint32_t now = NowMs();
  kcp_->current = now;
  const int rc = ikcp_input(kcp_.get(), reinterpret_cast<const char*>(payload.data()),
                            static_cast<long>(payload.size()));
  if (rc < 0) {
    SV_LOG_ERROR("ikcp_input failed, ret={}, size={}, conv={}", rc, size, kcp_->conv);
    return -1;
  }
  // Needs the loss and round-trip figures ikcp_input has just refreshed, and must precede the
  // update and flush below so that they send under the new limits.
  window_.Update(now, kcp_->nacked, kcp_->rx_rtt);
  kcp_->snd_flight = window_.segments();
  // The 0 leaves the receive window as it is.
  if (window_.span() != kcp_->snd_wnd) ikcp_wndsize(kcp_.get(), static_cast<int>(window_.span()), 0);
  ikcp_update(kcp_.get(), now);
  if (kcp_->nsnd_que > 0 || kcp_->ackcount > 0 || kcp_->probe != 0) ikcp_flush(kcp_.get());
  ScheduleUpdateLocked(now);
  if (WaitingSegmentsLocked() == 0) drained_.NotifyAll();
  return 0;
}

void DataChannelSend::ScheduleUpdateLocked(uint32_t current_ms) {
  // One task at a time, and none while nothing waits, so an idle channel costs the queue nothing.
  if (update_scheduled_ || !kcp_ || ikcp_waitsnd(kcp_.get()) == 0) return;
  const uint32_t next = ikcp_check(kcp_.get(), current_ms);
  // The signed difference survives the clock's wrap: from 0xFFFFFFFE to 3 gives 5. A time due now
  // or already past becomes 1 ms, so the timer can't spin.
  const int32_t diff = static_cast<int32_t>(next - current_ms);
  const int64_t delay_ms = diff > 1 ? diff : 1;
  std::weak_ptr<DataChannelSend> weak = weak_from_this();
  // Stays false if the queue refuses the task, so a later call tries again.
  update_scheduled_ = queue_->PostTaskAt(
      [weak] {
        if (auto self = weak.lock()) self->OnUpdateTimer();
      },
      queue_->Now() + std::chrono::milliseconds(delay_ms));
}

void DataChannelSend::OnUpdateTimer() {
  MutexLock lock(&mutex_);
  // Must come before ScheduleUpdateLocked, which does nothing while the flag is set.
  update_scheduled_ = false;
  if (!kcp_ || ikcp_waitsnd(kcp_.get()) == 0) return;
  const uint32_t now = NowMs();
  ikcp_update(kcp_.get(), now);
  ScheduleUpdateLocked(now);
}

void DataChannelSend::Destroy() {
  sender_->Stop();
  MutexLock lock(&mutex_);
  packetizer_.reset();
  kcp_.reset();
  // Set under the same lock that drops KCP, so a waiter sees both changes together.
  destroyed_ = true;
  drained_.NotifyAll();
}

ReliableDrain DataChannelSend::WaitReliableDrained(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(&mutex_);
  for (;;) {
    // Tested first: without KCP the waiting count is 0 and a closed channel would pass for a
    // drained one. A stream that has not sent anything yet does count as drained.
    if (destroyed_) return ReliableDrain::kClosed;
    if (WaitingSegmentsLocked() == 0) return ReliableDrain::kDrained;
    // Checked after the count, so a deadline already past still reports a drained stream as
    // drained.
    if (std::chrono::steady_clock::now() >= deadline) return ReliableDrain::kTimedOut;
    drained_.WaitUntil(mutex_, deadline);
  }
}

bool DataChannelSend::update_scheduled() const {
  MutexLock lock(&mutex_);
  return update_scheduled_;
}

int DataChannelSend::WaitingSegments() const {
  MutexLock lock(&mutex_);
  return WaitingSegmentsLocked();
}

uint32_t DataChannelSend::SendWindow() const {
  MutexLock lock(&mutex_);
  return window_.segments();
}

}  // namespace sorvane
