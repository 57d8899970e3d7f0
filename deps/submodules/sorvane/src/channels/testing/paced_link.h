#pragma once

// A real paced sender on its own queue, wired the way the controller's
// egress wires it: every sent packet is recorded as wire bytes and handed
// back to the channel that owns its stream.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "channels/media_channel.h"
#include "common/system_clock.h"
#include "common/task_queue.h"
#include "qos/clock.h"
#include "qos/pacing/paced_sender.h"
#include "qos/pacing/pacer_task_queue.h"
#include "rtp/rtp_packet.h"

namespace sorvane::testing {

struct SentPacket {
  std::vector<uint8_t> bytes;
  webrtc::RtpPacketToSend::Kind kind;
};

class PacedLink {
 public:
  explicit PacedLink(std::shared_ptr<SystemClock> clock)
      : queue_(std::make_shared<TaskQueue>("pacer")),
        pacer_(std::make_shared<PacedSender>(nullptr, MakeWebrtcClock(std::move(clock)),
                                             std::make_shared<TaskQueuePacerQueue>(queue_), false, false)) {
    pacer_->SetPacingRates(webrtc::DataRate::KilobitsPerSec(200000), webrtc::DataRate::Zero());
    pacer_->SetRtxBudget(50'000'000, 1);
    pacer_->SetOnSentPacketFunc([this](std::unique_ptr<webrtc::RtpPacketToSend> packet,
                                       const webrtc::PacedPacketInfo&) {
      const auto bytes = packet->bytes();
      if (on_wire_) on_wire_(bytes);
      SentPacket sent{std::vector<uint8_t>(bytes.begin(), bytes.end()), *packet->kind};
      // Back to the channel first, so a test that saw the packet sent finds
      // its history task already posted.
      if (channel_ && (packet->kind == webrtc::RtpPacketToSend::Kind::kVideo ||
                       packet->kind == webrtc::RtpPacketToSend::Kind::kRetransmission)) {
        channel_->OnSentRtpPacket(std::move(packet));
      }
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(std::move(sent));
      changed_.notify_all();
    });
    pacer_->SetTransportReady(true);
    pacer_->EnsureStarted();
  }
  ~PacedLink() { Stop(); }

  void Stop() {
    pacer_->Shutdown();
    queue_->Stop();
  }
  // The channel gets its sent packets back; set before traffic.
  void set_channel(MediaChannel* channel) { channel_ = channel; }
  // Sees every datagram as it leaves, on the pacer's queue; set before traffic.
  void set_on_wire(std::function<void(std::span<const uint8_t>)> on_wire) { on_wire_ = std::move(on_wire); }
  const std::shared_ptr<PacedSender>& pacer() const { return pacer_; }

  // Waits (bounded) until `pred` holds for the packets sent so far.
  bool WaitFor(const std::function<bool(const std::vector<SentPacket>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(sent_); });
  }
  std::vector<SentPacket> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  size_t CountOf(webrtc::RtpPacketToSend::Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& p : sent_) n += p.kind == kind;
    return n;
  }
  // Runs `task` on the pacer's queue and waits for it.
  void RunOnPacer(std::function<void()> task) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    pacer_->PostDelayedTask(
        [&] {
          task();
          std::lock_guard<std::mutex> lock(m);
          done = true;
          cv.notify_all();
        },
        webrtc::TimeDelta::Zero());
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
  }

 private:
  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<PacedSender> pacer_;
  MediaChannel* channel_ = nullptr;
  std::function<void(std::span<const uint8_t>)> on_wire_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentPacket> sent_;
};

}  // namespace sorvane::testing
