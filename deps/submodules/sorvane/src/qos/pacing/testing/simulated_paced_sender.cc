#include "qos/pacing/testing/simulated_paced_sender.h"

#include <algorithm>

#include "qos/pacing/paced_sender.h"

namespace sorvane::testing {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::Timestamp;
using webrtc::TimeDelta;
using webrtc::testing::SimulatedPacer;
using Kind = webrtc::RtpPacketToSend::Kind;

constexpr uint32_t kVideoSsrc = 0x1234;
constexpr int64_t kMaxPaddingBytes = 1200;

// Everything in the simulation runs on its one event loop.
class LoopQueue : public PacerTaskQueue {
 public:
  LoopQueue(std::shared_ptr<webrtc::Clock> clock, std::function<void(Timestamp, std::function<void()>)> post_at)
      : clock_(std::move(clock)), post_at_(std::move(post_at)) {}
  bool PostDelayedTask(AnyInvocable task, TimeDelta delay) override {
    auto shared = std::make_shared<AnyInvocable>(std::move(task));
    post_at_(clock_->Now() + std::max(delay, TimeDelta::Zero()), [shared] { (*shared)(); });
    return true;
  }
  bool IsCurrent() const override { return true; }

 private:
  std::shared_ptr<webrtc::Clock> clock_;
  std::function<void(Timestamp, std::function<void()>)> post_at_;
};

class SimulatedPacedSender : public SimulatedPacer {
 public:
  SimulatedPacedSender(Hooks hooks, bool relay, bool host_direct)
      : hooks_(std::move(hooks)),
        pacer_(nullptr, hooks_.clock, std::make_shared<LoopQueue>(hooks_.clock, hooks_.post_at), false, false) {
    pacer_.SetOnSentPacketFunc([this](std::unique_ptr<webrtc::RtpPacketToSend> p, const webrtc::PacedPacketInfo& info) {
      hooks_.send(static_cast<int64_t>(p->payload_offset + p->payload_size + p->padding_size), p->kind == Kind::kVideo,
                  info);
    });
    pacer_.SetGeneratePaddingFunc([](uint32_t size, int64_t) {
      PacedSender::PacketList out;
      int64_t left = std::max<int64_t>(size, 1);
      while (left > 0 && out.size() < 16) {
        auto p = std::make_unique<webrtc::RtpPacketToSend>();
        p->ssrc = kVideoSsrc;
        p->padding_size = static_cast<uint64_t>(std::min(left, kMaxPaddingBytes));
        left -= static_cast<int64_t>(p->padding_size);
        out.push_back(std::move(p));
      }
      return out;
    });
    pacer_.SetProbeCompletedCallback(
        [this](int32_t id, int32_t packets, Timestamp at) { hooks_.probe_completed(id, packets, at); });
    pacer_.SetProbeAbortedCallback([this](int32_t id, Timestamp, const std::string&) { hooks_.probe_aborted(id); });
    pacer_.SetSendBurstInterval(relay ? TimeDelta::Millis(5) : host_direct ? TimeDelta::Millis(2) : TimeDelta::Millis(40));
    pacer_.SetMaxBurstSize(DataSize::Bytes(63000));
    pacer_.SetMaxHoldBackWindow(TimeDelta::Millis(5));
    pacer_.SetQueueTimeLimit(TimeDelta::Seconds(2));
    pacer_.SetTransportReady(true);
    pacer_.EnsureStarted();
  }
  ~SimulatedPacedSender() override { pacer_.Shutdown(); }

  void EnqueueVideo(int64_t size_bytes, bool marker) override {
    auto p = std::make_unique<webrtc::RtpPacketToSend>();
    p->ssrc = kVideoSsrc;
    p->kind = Kind::kVideo;
    p->payload_size = static_cast<uint64_t>(size_bytes);
    p->marker = marker;
    p->capture_time = hooks_.clock->Now().us();
    pacer_.EnqueuePacket(std::move(p));
  }
  void SetPacingRates(DataRate pacing, DataRate padding) override { pacer_.SetPacingRates(pacing, padding); }
  void CreateProbeClusters(std::vector<webrtc::ProbeClusterConfig> configs) override {
    pacer_.CreateProbeClusters(std::move(configs));
  }

 private:
  Hooks hooks_;
  PacedSender pacer_;
};

}  // namespace

std::function<std::unique_ptr<SimulatedPacer>(SimulatedPacer::Hooks)> MakePacedSenderFactory(bool relay,
                                                                                          bool host_direct) {
  return [relay, host_direct](SimulatedPacer::Hooks hooks) -> std::unique_ptr<SimulatedPacer> {
    return std::make_unique<SimulatedPacedSender>(std::move(hooks), relay, host_direct);
  };
}

}  // namespace sorvane::testing
