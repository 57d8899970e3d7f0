// Random sequences of enqueues, rate changes, probes, pauses, congestion and
// time steps against the pacing controller: it must never crash, leak or
// release more packets than it was given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qos/pacing/pacing_controller.h"
#include "qos/pacing/testing/packets.h"
#include "qos/testing/simulated_clock.h"

namespace {

using namespace sorvane::webrtc;  // NOLINT(build/namespaces)
using Kind = RtpPacketToSend::Kind;

// Tallies what leaves the controller. Padding is kept out of sent_media because this sender makes
// it up itself, and counting it would break the comparison with the number of enqueued packets.
class CountingSender : public PacingController::PacketSender {
 public:
  void SendPacket(std::unique_ptr<RtpPacketToSend> p, const PacedPacketInfo&) override {
    if (p->kind != Kind::kPadding) ++sent_media;
  }
  std::vector<std::unique_ptr<RtpPacketToSend>> TakeFecPackets() override { return {}; }
  std::vector<std::unique_ptr<RtpPacketToSend>> GeneratePadding(DataSize size) override {
    std::vector<std::unique_ptr<RtpPacketToSend>> out;
    if (!padding) return out;
    sorvane::testing::PacketSpec spec;
    spec.ssrc = 999;  // never flushed, so drops count only enqueued packets
    spec.kind = Kind::kPadding;
    spec.payload_bytes = 0;
    auto p = sorvane::testing::MakePacket(spec);
    // Keeps the size within 1 to 224 bytes, so a zero or negative request still yields a packet
    // with some size. An infinite request is replaced by 224 before bytes() is read.
    p->padding_size = static_cast<uint64_t>(std::clamp<int64_t>(size.IsFinite() ? size.bytes() : 224, 1, 224));
    out.push_back(std::move(p));
    return out;
  }
  // Enqueued SSRCs are 1 to 4, so the answers 101 to 104 name streams that hold no packets and a
  // flush has to cope with that.
  std::optional<uint32_t> RtxSsrcOf(uint32_t ssrc) const override { return ssrc + 100; }
  void OnRtpPacketDropped(const RtpPacketToSend&) override { ++dropped; }
  void OnKeyFrameFlushed(uint32_t, Timestamp) override {}
  bool padding = true;
  int64_t sent_media = 0;
  int64_t dropped = 0;
};

}  // namespace

// Reads the input as pairs of bytes, an operation and its argument. A trailing odd byte is ignored
// and an empty input performs no operation. Time comes from the simulated clock, so the same input
// replays the same run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::SimulatedClock clock(Timestamp::Seconds(1));
  CountingSender sender;
  PacingControllerConfig config;
  config.packet_ttl.video = TimeDelta::Millis(300);
  config.packet_ttl.retransmission = TimeDelta::Millis(200);
  PacingController controller(&clock, &sender, config);
  int64_t enqueued = 0;
  uint16_t seq = 0;
  int32_t probe_id = 1;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i] % 10;
    const uint8_t arg = data[i + 1];
    switch (op) {
      case 0:
      case 1: {
        sorvane::testing::PacketSpec spec;
        spec.ssrc = 1 + arg % 4;
        // One argument byte sets several fields. For example 193 gives SSRC 2, kind value 3, 822
        // payload bytes and both frame flags.
        spec.kind = static_cast<Kind>(arg % 5);
        spec.payload_bytes = 50 + arg * 4;
        spec.sequence_number = seq++;
        spec.key_frame = arg & 0x40;
        spec.first_packet_of_frame = arg & 0x80;
        spec.capture_time_us = clock.Now().us();
        controller.EnqueuePacket(sorvane::testing::MakePacket(spec));
        ++enqueued;
        break;
      }
      case 2:
        // Pacing runs from 50 to 51050 kbps and padding from 0 to 5100 kbps, so padding stays
        // below pacing for each argument.
        controller.SetPacingRates(DataRate::KilobitsPerSec(50 + arg * 200), DataRate::KilobitsPerSec(arg * 20));
        break;
      case 3: {
        ProbeClusterConfig probe{clock.Now(), DataRate::KilobitsPerSec(100 + arg * 100), TimeDelta::Millis(15),
                                 TimeDelta::Millis(2), 5, probe_id++};
        controller.CreateProbeClusters({probe});
        break;
      }
      case 4:
        (arg & 1) ? controller.Pause() : controller.Resume();
        break;
      case 5:
        controller.SetCongested(arg & 1);
        break;
      case 6:
        // One step is at most 24.735 ms, so a packet passes the 300 ms video limit only after 13
        // or more such steps.
        clock.Advance(TimeDelta::Micros(arg * 97));
        break;
      case 7:
        controller.DropPacketsForSsrc(1 + arg % 4);
        break;
      case 8:
        sender.padding = arg & 1;
        controller.SetAllowProbeWithoutMediaPacket(arg & 2);
        break;
      default:
        if (controller.ComputeNextSendTime() <= clock.Now()) controller.ProcessPackets();
        break;
    }
    // Runs after each operation, whether or not a send is due, so calls that come too early are
    // covered as well.
    controller.ProcessPackets();
  }
  // Media leaves only once: sent, dropped by a flush, or still queued (old
  // packets may also expire silently).
  const int64_t queued_media = controller.packet_queue().SizeInPackets() -
                               controller.packet_queue().SizeInPacketsPerRtpPacketMediaType()[4];
  // The test is an upper bound, not an equality, because expired packets and enqueued padding that
  // was sent appear in none of the three terms. The trap aborts the process so that the fuzzer
  // records the input.
  if (sender.sent_media + sender.dropped + queued_media > enqueued) __builtin_trap();
  return 0;
}
