/*
 * Feeds one stream's incoming RTP packets to the application's callback. A plain payload goes
 * straight through; a reliable one enters KCP under mutex_, and the messages it completes are
 * handed over once the lock is released. Acknowledgements travel the other way, from KCP's output
 * callback through the packetizer to the sender, at once or by a short delayed task on the queue.
 * Packets are ignored until Initialize has run, and after Destroy a reliable stream drops them.
 */
#include "channels/data_channel_receive.h"

#include <chrono>
#include <exception>
#include <vector>

#include "channels/reliable_window.h"
#include "common/logger.h"
#include "rtp/rtp_packet.h"

namespace sorvane {

DataChannelReceive::DataChannelReceive(TaskQueue* queue, std::string label, uint32_t remote_ssrc,
                                       std::shared_ptr<IceAgent> ice_agent,
                                       std::shared_ptr<IOStatistics> statistics,
                                       DataCallback on_data, bool reliable)
    : queue_(queue),
      label_(std::move(label)),
      remote_ssrc_(remote_ssrc),
      reliable_(reliable),
      ice_agent_(std::move(ice_agent)),
      statistics_(std::move(statistics)),
      on_data_(std::move(on_data)) {}

DataChannelReceive::~DataChannelReceive() = default;

// A plain stream needs just the flag, since it sends nothing back. For a reliable one send_func_
// and batch_send_func_ are handed to the sender here, so the owner sets them beforehand.
void DataChannelReceive::Initialize(rtp::PAYLOAD_TYPE type) {
  initialized_ = true;
  if (!reliable_) return;
  sender_ = std::make_shared<RtpDataSender>(queue_, statistics_);
  {
    MutexLock lock(&mutex_);
    // Acknowledgements carry the SSRC of the data they acknowledge.
    packetizer_ = RtpPacketizer::Create(type, remote_ssrc_);
  }
  sender_->SetSendFunction(send_func_);
  sender_->SetBatchSendFunction(batch_send_func_);
}

void DataChannelReceive::Destroy() {
  // Null for a plain stream or before Initialize.
  if (sender_) sender_->Stop();
  MutexLock lock(&mutex_);
  packetizer_.reset();
  kcp_.reset();
}

namespace {

// The application's callback must not unwind through the receive thread.
void Deliver(const DataChannelReceive::DataCallback& on_data, const uint8_t* data, size_t size,
             const std::string& label) {
  // An exception is logged and dropped, so the remaining messages of the same packet still get
  // delivered.
  try {
    on_data(data, size);
  } catch (const std::exception& e) {
    SV_LOG_ERROR("Data callback of [{}] threw: {}", label, e.what());
  } catch (...) {
    SV_LOG_ERROR("Data callback of [{}] threw", label);
  }
}

}  // namespace

// Returns 0 in every case, so the caller can't tell a refused packet from a delivered one.
int DataChannelReceive::OnReceiveRtpPacket(const uint8_t* data, size_t size) {
  if (!initialized_) return 0;
  RtpPacket packet;
  if (data == nullptr || !packet.Build(data, size)) return 0;
  if (statistics_) {
    // Counted once the packet has parsed, with the RTP header included in the bytes.
    statistics_->AddDataInboundBytes(size);
    statistics_->CountDataInboundPacket();
    statistics_->TrackDataSequence(packet.sequence_number);
  }
  const auto payload = packet.payload_view();
  if (reliable_) {
    ReceiveKcpData(payload.data(), payload.size());
  } else if (on_data_) {
    Deliver(on_data_, payload.data(), payload.size(), label_);
  }
  return 0;
}

namespace {
// Long enough for a fast sender's segments to share acknowledgement
// datagrams, short next to any round trip that needs a large window.
constexpr std::chrono::microseconds kAckDelay{1000};
}  // namespace

// The first segment at 0 ms posts a flush for 1 ms; segments at 0.3 and 0.8 ms find the flag set
// and share it, unless KCP flushes earlier.
void DataChannelReceive::ScheduleAckFlushLocked() {
  if (ack_flush_scheduled_) return;
  // Weak, so a pending flush doesn't prolong the channel's life. It is expired when no shared_ptr
  // owns the channel, as for one on the stack.
  std::weak_ptr<DataChannelReceive> weak = weak_from_this();
  ack_flush_scheduled_ =
      !weak.expired() && queue_ != nullptr && queue_->PostTaskAt(
                                                  [weak] {
                                                    if (auto self = weak.lock()) self->FlushAcks();
                                                  },
                                                  queue_->Now() + kAckDelay);
  // With no task posted, the acknowledgements would otherwise wait for a later packet.
  if (!ack_flush_scheduled_) ikcp_flush(kcp_.get());
}

void DataChannelReceive::FlushAcks() {
  MutexLock lock(&mutex_);
  // Cleared even if KCP is gone or has nothing to send, so the next packet can post again.
  ack_flush_scheduled_ = false;
  if (kcp_ && (kcp_->ackcount > 0 || kcp_->probe != 0)) ikcp_flush(kcp_.get());
}

bool DataChannelReceive::ack_flush_scheduled() const {
  MutexLock lock(&mutex_);
  return ack_flush_scheduled_;
}

bool DataChannelReceive::InitKcpLocked() {
  if (kcp_) return true;
  // Destroy resets the packetizer, which keeps a late packet from creating KCP anew.
  if (!packetizer_) return false;
  kcp_ = CreateReliableKcp(KcpConversationId(remote_ssrc_, this, label_), this,
                           &DataChannelReceive::KcpOutputThunk, label_,
                           static_cast<int>(ReliableWindow::kMaxSegments));
  return kcp_ != nullptr;
}

int DataChannelReceive::KcpOutputThunk(const char* buf, int len, ikcpcb*, void* user) {
  if (buf == nullptr || user == nullptr || len <= 0) return -1;
  return static_cast<DataChannelReceive*>(user)->OnKcpOutput(buf, len);
}

int DataChannelReceive::OnKcpOutput(const char* buf, int len) {
  return SendKcpOutput(packetizer_.get(), sender_.get(), buf, len, kcp_ ? kcp_->conv : 0, &label_);
}

void DataChannelReceive::ReceiveKcpData(const uint8_t* payload, size_t size) {
  std::vector<std::vector<uint8_t>> messages;
  {
    MutexLock lock(&mutex_);
    if (!InitKcpLocked()) return;
    const uint32_t now = KcpNowMs(queue_->Now());
    // Input measures round trips against this clock, and ikcp_update sets it only further down.
    kcp_->current = now;
    const int rc = ikcp_input(kcp_.get(), reinterpret_cast<const char*>(payload),
                              static_cast<long>(size));
    if (rc < 0) {
      SV_LOG_ERROR("ikcp_input failed, ret={}, size={}, conv={}", rc, size, kcp_->conv);
      return;
    }
    // A negative size means no complete message is left; zero is an empty message and is delivered
    // too.
    for (;;) {
      const int n = ikcp_peeksize(kcp_.get());
      if (n < 0) break;
      std::vector<uint8_t> message(static_cast<size_t>(n));
      if (ikcp_recv(kcp_.get(), reinterpret_cast<char*>(message.data()), n) < 0) break;
      messages.push_back(std::move(message));
    }
    // May flush by itself when KCP's interval is due, so what is still owed is checked afterwards.
    ikcp_update(kcp_.get(), now);
    // A full datagram of acknowledgements, or a window update, leaves at once.
    if (kcp_->ackcount >= kKcpAcksPerDatagram || kcp_->probe != 0) {
      ikcp_flush(kcp_.get());
    } else if (kcp_->ackcount > 0) {
      ScheduleAckFlushLocked();
    }
  }
  if (!on_data_) return;
  // Outside the lock, so a slow callback doesn't hold up FlushAcks and may call methods that take
  // mutex_.
  for (const auto& m : messages) Deliver(on_data_, m.data(), m.size(), label_);
}

}  // namespace sorvane
