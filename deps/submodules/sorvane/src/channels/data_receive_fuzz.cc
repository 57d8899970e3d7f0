// RTP datagrams into the receiving end of one of the library's data
// streams: plain (one message per packet) or reliable (KCP segments, whose
// acknowledgements go back out). An input is datagrams, each behind a
// two-byte length, after a first byte: its low bit picks the reliable
// stream, the next gives every datagram the stream's SSRC, payload type and
// KCP conversation. The seeds are real streams: messages sent by the
// library's own data sender, plain and reliable (BV_FUZZ_CAPTURE=DIR
// writes them).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "channels/data_channel_receive.h"
#include "channels/data_channel_send.h"
#include "common/logger.h"
#include "common/task_queue.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_payload_type.h"
#include "testing/fuzz_capture.h"

namespace {

using namespace sorvane;

constexpr uint32_t kSsrc = 0x0D47A;

TaskQueue& Queue() {
  static TaskQueue* queue = new TaskQueue("data channels");  // outlives every channel
  return *queue;
}

// The datagrams the library's own sender makes for a few messages of
// growing size (a reliable one splits the large ones into segments).
std::vector<std::vector<uint8_t>> SentStream(bool reliable) {
  std::vector<std::vector<uint8_t>> wire;
  auto sender = std::make_shared<DataChannelSend>(&Queue(), "data", nullptr, nullptr, reliable);
  sender->send_func_ = [&](const uint8_t* data, size_t size) {
    wire.emplace_back(data, data + size);
    return 0;
  };
  sender->Initialize(reliable ? rtp::RELIABLE_DATA : rtp::DATA, nullptr);
  for (size_t size : {5, 300, 3000}) {
    const std::vector<uint8_t> message(size, static_cast<uint8_t>('a' + size % 26));
    if (reliable) {
      sender->SendReliableData(message.data(), message.size());
    } else {
      sender->SendData(message.data(), message.size());
    }
  }
  // The reliable sender flushes on its queue.
  std::promise<void> flushed;
  Queue().PostTask([&] { flushed.set_value(); });
  flushed.get_future().wait_for(std::chrono::seconds(2));
  sender->Destroy();
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused input is logged line by line; nothing of it is under test.
  sorvane::GetLogger()->set_level(spdlog::level::off);
  if (brennvale::testing::WriteCaptureSeeds("data", {brennvale::testing::JoinWithLengths("\2", SentStream(false)),
                                                    brennvale::testing::JoinWithLengths("\3", SentStream(true))})) {
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool reliable = (data[0] & 1) != 0;
  const bool ours = (data[0] & 2) != 0;
  size_t delivered = 0;
  auto receiver = std::make_shared<DataChannelReceive>(
      &Queue(), "data", kSsrc, nullptr, nullptr, [&](const uint8_t*, size_t bytes) { delivered += bytes; }, reliable);
  receiver->send_func_ = [](const uint8_t*, size_t) { return 0; };
  const uint8_t type = reliable ? rtp::RELIABLE_DATA : rtp::DATA;
  receiver->Initialize(static_cast<rtp::PAYLOAD_TYPE>(type));
  size_t pos = 1;
  std::vector<uint8_t> packet;
  while (pos + 2 <= size) {
    size_t length = (size_t{data[pos]} << 8 | data[pos + 1]) % 1500;
    pos += 2;
    if (length > size - pos) length = size - pos;
    packet.assign(data + pos, data + pos + length);
    pos += length;
    if (ours && packet.size() >= 12) {
      packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | type);
      for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(kSsrc >> (24 - 8 * i));
      // KCP's conversation, little-endian, opens a reliable payload.
      RtpPacket parsed;
      if (reliable && parsed.Build(packet.data(), packet.size()) && parsed.payload_size >= 4 &&
          parsed.payload_offset + 4 <= packet.size()) {
        for (size_t i = 0; i < 4; ++i) packet[parsed.payload_offset + i] = static_cast<uint8_t>(kSsrc >> (8 * i));
      }
    }
    receiver->OnReceiveRtpPacket(packet.data(), packet.size());
  }
  receiver->Destroy();
  return 0;
}
