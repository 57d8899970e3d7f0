// Hot paths of the RTP layer: parse and RTX build, packetizing a 1 MB key
// frame per codec, and the packet history at full capacity.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "rtp/rtp_packet_history.h"
#include "rtp/rtp_packet_to_send.h"
#include "rtp/rtp_packetizer.h"

namespace sorvane {
namespace {

constexpr size_t kKeyFrameSize = 1 << 20;

// Builds a 1172-byte packet with a 20-byte header: 12 fixed bytes, 4 of extension header and one
// 4-byte extension word. In that word 0x32 means ID 3 with 2 + 1 = 3 data bytes, the element that
// SetAbsSendTimeExtension(3, ...) looks for. The padding bit is clear, so the 0x5A filler is all
// payload.
std::vector<uint8_t> MediaPacketBytes() {
  static constexpr uint8_t kHeader[] = {0x90, 0x60, 0x12, 0x34, 0, 0, 0x10, 0, 0x11, 0x22,
                                        0x33, 0x44, 0xBE, 0xDE, 0x00, 0x01, 0x32, 0x01, 0x02, 0x03};
  std::vector<uint8_t> bytes(1172, 0x5A);
  std::copy(std::begin(kHeader), std::end(kHeader), bytes.begin());
  return bytes;
}

void BM_RtpParseAndBuild(benchmark::State& state) {
  const auto bytes = MediaPacketBytes();
  for (auto _ : state) {
    webrtc::RtpPacketToSend packet;
    benchmark::DoNotOptimize(packet.Build(bytes.data(), bytes.size()));
    packet.SetAbsSendTimeExtension(3, 0x123456);
    benchmark::DoNotOptimize(packet.buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RtpParseAndBuild);

void BM_RtxBuild(benchmark::State& state) {
  const auto bytes = MediaPacketBytes();
  webrtc::RtpPacketToSend media;
  media.Build(bytes.data(), bytes.size());
  for (auto _ : state) {
    // The copy is timed along with the RTX build; media itself stays unchanged for the next
    // iteration.
    webrtc::RtpPacketToSend packet(media);
    packet.retransmitted_sequence_number = packet.sequence_number;
    packet.ssrc = 0x55667788;
    packet.payload_type = 127;
    benchmark::DoNotOptimize(packet.BuildRtxPacket());
  }
}
BENCHMARK(BM_RtxBuild);

std::vector<uint8_t> KeyFrame(int payload_type) {
  std::vector<uint8_t> frame(kKeyFrameSize, 0x5A);
  if (payload_type == rtp::H265) {
    // One IDR slice behind a start code.
    frame[0] = 0;
    frame[1] = 0;
    frame[2] = 0;
    frame[3] = 1;
    // The H.265 type sits above the lowest bit: 0x26 >> 1 is 19, an IDR slice.
    frame[4] = 0x26;
    frame[5] = 0x01;
  } else if (payload_type == rtp::AV1) {
    // One frame OBU without a size field: it takes the rest of the data.
    frame[0] = 0x30;
  }
  return frame;
}

void BM_PacketizeKeyFrame(benchmark::State& state) {
  const int payload_type = static_cast<int>(state.range(0));
  const auto frame = KeyFrame(payload_type);
  // One packetizer serves the whole run, so its creation stays outside the timed loop.
  auto packetizer = RtpPacketizer::Create(static_cast<rtp::PAYLOAD_TYPE>(payload_type), 0x1234);
  packetizer->SetAbsSendTimeExtensionId(3);
  packetizer->SetKeyFrame(true);
  size_t packets = 0;
  for (auto _ : state) {
    auto list = packetizer->Packetize(frame.data(), static_cast<uint32_t>(frame.size()), 0, true);
    packets = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["packets"] = static_cast<double>(packets);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_PacketizeKeyFrame)->Arg(rtp::H264)->Arg(rtp::H265)->Arg(rtp::AV1)->Unit(benchmark::kMicrosecond);

void BM_HistoryPutGet(benchmark::State& state) {
  // Both clock functions return 0, so no packet ever gets old and only the capacity limit removes
  // slots.
  auto clock = std::make_shared<SystemClock>([] { return int64_t{0}; }, [] { return int64_t{0}; });
  RtpPacketHistory history(clock);
  const auto bytes = MediaPacketBytes();
  webrtc::RtpPacketToSend prototype;
  prototype.Build(bytes.data(), bytes.size());
  uint16_t seq = 0;
  // Fill to capacity: every put then also trims the oldest slot.
  for (size_t i = 0; i < RtpPacketHistory::kMaxCapacity; ++i) {
    auto p = std::make_unique<webrtc::RtpPacketToSend>(prototype);
    p->sequence_number = seq++;
    history.PutRtpPacket(std::move(p), 0);
  }
  // Returns a copy, so the stored packet stays in the history.
  auto copy = [](const webrtc::RtpPacketToSend& p) { return std::make_unique<webrtc::RtpPacketToSend>(p); };
  for (auto _ : state) {
    auto p = std::make_unique<webrtc::RtpPacketToSend>(prototype);
    p->sequence_number = seq;
    history.PutRtpPacket(std::move(p), 0);
    // Lies 5000 behind the newest number, well inside the 10001 slots held. The cast wraps below
    // zero: with seq at 100 it gives 60636.
    const uint16_t wanted = static_cast<uint16_t>(seq - 5000);
    auto rtx = history.PrepareRetransmission(wanted, copy);
    // Takes back the pending mark set by PrepareRetransmission. MarkRetransmitted is not called,
    // so the repeat spacing never comes into play.
    history.ClearPending(wanted);
    benchmark::DoNotOptimize(rtx.get());
    ++seq;
  }
  // Reads 10001: each put reaches 10002 slots and the closing cull drops one.
  state.counters["slots"] = static_cast<double>(history.slot_count());
}
BENCHMARK(BM_HistoryPutGet);

}  // namespace
}  // namespace sorvane
