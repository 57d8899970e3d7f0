// Feeds arbitrary SCTP packets to one end of a live association. Inputs are
// split into packets by a two-byte length; a set low bit of the first byte
// gives the packet the association's ports and verification tag, so most
// of them reach the chunk parsers behind the header checks.
#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "datachannel/sctp_checksum.h"
#include "datachannel/sctp_transport.h"
#include "datachannel/testing/datagram_pipe.h"

namespace {

using namespace rtc::impl;

struct Association {
  Association() {
    pipe.SetFilter([this](int from, std::span<const uint8_t> packet) {
      if (from == 0 && packet.size() >= 12) {
        uint32_t tag = 0;
        std::memcpy(&tag, packet.data() + 4, sizeof(tag));
        if (tag != 0) tag_to_1 = tag;
      }
      return true;
    });
    for (int i = 0; i < 2; ++i) {
      SctpTransport::Callbacks callbacks;
      callbacks.on_message = [](uint16_t, Ppid, std::span<const uint8_t>) {};
      ends[i] = std::make_unique<SctpTransport>(pipe.end(i), SctpTransport::Config{}, callbacks);
    }
    for (auto& end : ends) end->Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(Alive() && tag_to_1 != 0) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool Alive() const { return ends[1]->state() == SctpTransport::State::Connected; }

  testing::DatagramPipe pipe;
  std::unique_ptr<SctpTransport> ends[2];
  std::atomic<uint32_t> tag_to_1{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Association> association;
  // An input may abort or shut the association down; the next one gets a fresh one.
  if (!association || !association->Alive()) {
    association.reset();
    association = std::make_unique<Association>();
  }
  size_t pos = 0;
  std::vector<uint8_t> packet;
  while (pos + 2 <= size) {
    size_t length = (size_t{data[pos]} << 8 | data[pos + 1]) % 1500;
    pos += 2;
    if (length > size - pos) length = size - pos;
    packet.assign(data + pos, data + pos + length);
    pos += length;
    if (packet.size() >= 12 && (packet[0] & 1)) {
      const uint8_t ports[] = {0x13, 0x88, 0x13, 0x88};  // 5000 to 5000
      std::memcpy(packet.data(), ports, sizeof(ports));
      const uint32_t tag = association->tag_to_1;
      std::memcpy(packet.data() + 4, &tag, sizeof(tag));
    }
    // Sealed, so packets reach the parsers rather than stop at the checksum.
    SealSctpPacket(packet.data(), packet.size());
    association->pipe.DeliverNow(1, packet);
  }
  return 0;
}
