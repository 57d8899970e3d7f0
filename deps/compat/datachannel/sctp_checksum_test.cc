/*
 * Compares the checksum with usrsctp's own and a known value, then checks that sealing and
 * verifying agree and that damage is noticed. The last test joins two SCTP transports through an
 * in-memory pipe, corrupts one packet on the way and expects the message to arrive whole.
 */
#include "datachannel/sctp_checksum.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "datachannel/sctp_transport.h"
#include "datachannel/testing/datagram_pipe.h"
#include "testing/wait_until.h"

namespace rtc::impl {
namespace {

using brennvale::testing::WaitUntil;
constexpr auto kTimeout = std::chrono::seconds(20);

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // Mixes the seed, the position and the position's group of eight, so neighbouring bytes and
  // words differ.
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 31 + (i >> 3));
  return bytes;
}

TEST(SctpChecksumTest, MatchesTheStackAtEveryLengthAndAlignment) {
  // Large enough for the furthest read, offset 5 plus length 1291, which ends at 1296.
  const std::vector<uint8_t> bytes = Pattern(1300, 7);
  for (size_t offset : {0, 1, 3, 5}) {
    // Lengths around multiples of 8 exercise both the word loop and the byte tail: 17 is two words
    // and one byte.
    for (size_t length : {0, 1, 7, 8, 9, 12, 15, 16, 17, 63, 64, 65, 255, 1100, 1200, 1291}) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << ", length " << length);
      uint8_t* data = const_cast<uint8_t*>(bytes.data() + offset);
      EXPECT_EQ(SctpChecksum(data, length), usrsctp_crc32c(data, length));
    }
  }
}

TEST(SctpChecksumTest, KnownValue) {
  // The CRC-32C check value, stored as the stack stores it on this host.
  const char text[] = "123456789";
  // Nine bytes leave out the string's terminating zero.
  EXPECT_EQ(SctpChecksum(reinterpret_cast<const uint8_t*>(text), 9), 0xE3069283u);
}

TEST(SctpChecksumTest, SealedPacketIsIntactAndAnyDamagedByteIsNot) {
  std::vector<uint8_t> packet = Pattern(96, 3);
  SealSctpPacket(packet.data(), packet.size());
  ASSERT_TRUE(SctpPacketIntact(packet));
  // The field holds what the stack would have computed over the zeroed field.
  std::vector<uint8_t> zeroed = packet;
  std::memset(zeroed.data() + 8, 0, 4);
  uint32_t stored;
  std::memcpy(&stored, packet.data() + 8, 4);
  EXPECT_EQ(stored, usrsctp_crc32c(zeroed.data(), zeroed.size()));
  for (size_t i = 0; i < packet.size(); ++i) {
    std::vector<uint8_t> damaged = packet;
    // For bytes 8 to 11 this damages the stored checksum instead of the summed contents; both must
    // be caught.
    damaged[i] ^= 0x10;
    EXPECT_FALSE(SctpPacketIntact(damaged)) << "byte " << i;
  }
  // One byte short of the 12-byte common header.
  EXPECT_FALSE(SctpPacketIntact(std::span(packet).first(11)));
}

// Two associations joined directly, with no DTLS to catch damage first.
TEST(SctpChecksumTest, AssociationDropsADamagedPacketAndGetsTheMessageAgain) {
  testing::DatagramPipe pipe;
  std::atomic<int> damaged{0};
  // The exchange is tested last, so small packets and those from end 1 do not use up the single
  // chance to damage. Later large packets find it already 1 and are left alone, so a resent piece
  // can get through.
  pipe.SetFilter([&](int from, std::span<const uint8_t> packet) {
    // The first large packet from end 0 (a piece of the message) arrives
    // with one payload byte flipped.
    if (from != 0 || packet.size() < 1000 || damaged.exchange(1) != 0) return true;
    std::vector<uint8_t> copy(packet.begin(), packet.end());
    copy[copy.size() - 5] ^= 0x01;
    pipe.DeliverNow(1, copy);
    return false;
  });
  // Both ends' callbacks append to one vector that the test thread also reads.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> received;
  // Declared after the pipe, mutex and vector that the transports use, so it is destroyed before
  // them.
  std::unique_ptr<SctpTransport> ends[2];
  for (int i = 0; i < 2; ++i) {
    SctpTransport::Callbacks callbacks;
    callbacks.on_message = [&](uint16_t, Ppid, std::span<const uint8_t> message) {
      std::lock_guard lock(mutex);
      received.emplace_back(message.begin(), message.end());
    };
    ends[i] = std::make_unique<SctpTransport>(pipe.end(i), SctpTransport::Config{}, callbacks);
  }
  for (auto& end : ends) end->Start();
  ASSERT_TRUE(WaitUntil(kTimeout, [&] {
    return ends[0]->state() == SctpTransport::State::Connected &&
           ends[1]->state() == SctpTransport::State::Connected;
  }));
  const std::vector<uint8_t> message = Pattern(4000, 11);
  ASSERT_TRUE(ends[0]->Send(1, Ppid::Binary, message, {}));
  ASSERT_TRUE(WaitUntil(kTimeout, [&] {
    std::lock_guard lock(mutex);
    return !received.empty();
  }));
  // Shows that the filter really struck; without this the test could pass on an undamaged
  // exchange.
  EXPECT_EQ(damaged.load(), 1);
  {
    std::lock_guard lock(mutex);
    // Exactly one copy: the resent data must not produce a second message.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == message) << "the damaged copy was taken";
  }
  for (auto& end : ends) end->Stop();
}

}  // namespace
}  // namespace rtc::impl
