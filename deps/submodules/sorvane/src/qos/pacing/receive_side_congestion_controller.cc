/*
 * Runs two independent paths: RTCP feedback under feedback_mutex_ and the receive-side estimate
 * with its REMB messages. Received packets and MaybeProcess drive the generator, whose callback
 * collects reports in pending_, and SendPendingRtcp then passes them on with the lock released.
 * The estimator reports to the throttler, which decides under its own mutex and also sends after
 * unlocking.
 */
#include "qos/pacing/receive_side_congestion_controller.h"

#include <algorithm>

namespace sorvane::webrtc {

RembThrottler::RembThrottler(RembSender sender, std::shared_ptr<Clock> clock)
    : sender_(std::move(sender)), clock_(std::move(clock)) {}

void RembThrottler::OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate_bps) {
  const Timestamp now = clock_->Now();
  int64_t value = 0;
  {
    MutexLock lock(&mutex_);
    const DataRate bitrate = DataRate::BitsPerSec(bitrate_bps);
    // With 1,000,000 sent last, 980,000 is raised to 1,009,400 and waits, while 970,000 becomes
    // 999,100 and goes out. The widening to 64 bits matters: a 32-bit product would wrap above
    // about 41.7 Mbps. The first call always passes, since the last bitrate starts at infinity.
    const DataRate raised = DataRate::BitsPerSec(static_cast<int64_t>(bitrate_bps) * 103 / 100);
    // Falls below about 97 % go out at once; other changes at most every 200 ms.
    if (raised > last_send_bitrate_ && now < last_remb_time_ + kRembSendInterval) return;
    last_remb_time_ = now;
    // Stores the bitrate before the cap, so later changes are compared with the uncapped value.
    last_send_bitrate_ = bitrate;
    value = std::min(max_remb_bitrate_, bitrate).bps();
  }
  sender_(value, ssrcs);
}

// The generator callback captures this and the estimator keeps the throttler's address, so the
// throttler has to be declared before the estimator to outlive it.
ReceiveSideCongestionController::ReceiveSideCongestionController(std::shared_ptr<Clock> clock, RtcpSender rtcp_sender,
                                                                 RembThrottler::RembSender remb_sender)
    : clock_(clock),
      remb_throttler_(std::move(remb_sender), clock),
      rtcp_sender_(std::move(rtcp_sender)),
      generator_(clock, [this](std::vector<std::unique_ptr<RtcpPacket>> packets) { AppendPending(std::move(packets)); }),
      estimator_(clock, &remb_throttler_) {}

ReceiveSideCongestionController::~ReceiveSideCongestionController() = default;

void ReceiveSideCongestionController::OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) {
  MutexLock lock(&estimator_mutex_);
  estimator_.OnRttUpdate(avg_rtt_ms, max_rtt_ms);
}

bool ReceiveSideCongestionController::OnReceivedPacket(const ReceivedPacketInfo& packet) {
  bool first = false;
  {
    MutexLock lock(&feedback_mutex_);
    const bool awaiting = generator_.AwaitingReport();
    generator_.OnReceivedPacket(packet);
    // True only on the change from nothing awaited to a report awaited; a packet arriving while
    // one is already awaited gives false.
    first = !awaiting && generator_.AwaitingReport();
  }
  // Must come after the block above, because it takes the same mutex.
  SendPendingRtcp();
  return first;
}

TimeDelta ReceiveSideCongestionController::MaybeProcess() {
  TimeDelta next;
  {
    MutexLock lock(&feedback_mutex_);
    next = generator_.Process(clock_->Now());
  }
  SendPendingRtcp();
  return std::max(next, TimeDelta::Zero());
}

void ReceiveSideCongestionController::AppendPending(std::vector<std::unique_ptr<RtcpPacket>> packets) {
  for (auto& p : packets) pending_.push_back(std::move(p));
}

void ReceiveSideCongestionController::SendPendingRtcp() {
  feedback_mutex_.Lock();
  // Another thread, or the send function calling back in, leaves here. Its packets are not lost:
  // the active sender checks pending_ again after each batch.
  if (sending_) {
    feedback_mutex_.Unlock();
    return;
  }
  sending_ = true;
  while (!pending_.empty()) {
    std::vector<std::unique_ptr<RtcpPacket>> batch = std::move(pending_);
    // A moved-from vector has an unspecified state, so it is emptied explicitly before reuse.
    pending_.clear();
    feedback_mutex_.Unlock();
    rtcp_sender_(std::move(batch));
    feedback_mutex_.Lock();
  }
  // Reset under the same lock hold that saw pending_ empty, so no packet can slip in between and
  // stay unsent.
  sending_ = false;
  feedback_mutex_.Unlock();
}

}  // namespace sorvane::webrtc
