/*
 * Checks SRTP protection from end to end: round trips, refusals with their exact status codes, the
 * binding of sessions to an SSRC, and the wiping of keys. The fixture tests share a sender and a
 * receiver with the same key, while the session tests build their own pairs to vary SSRC and
 * flags. Packets are changed in place and lengths through a pointer, so tests copy a packet before
 * a call whenever they need its earlier bytes. Sequence numbers matter throughout, since a
 * repeated one is refused as a replay.
 */
#include "srtp/srtp_engine.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

#include "srtp/srtp_key_block.h"

namespace sorvane {
namespace {

constexpr uint32_t kSsrc = 0x11223344;

// Two configurations with equal arguments give sessions that understand each other. The seed
// shifts only the master key: 1 gives bytes 1 to 16, 99 gives 99 to 114, while the salt stays the
// same.
SrtpEngine::SessionConfig Config(uint32_t ssrc, uint8_t key_seed = 1) {
  SrtpEngine::SessionConfig config;
  for (size_t i = 0; i < config.master_key.size(); ++i) config.master_key[i] = static_cast<uint8_t>(key_seed + i);
  for (size_t i = 0; i < config.master_salt.size(); ++i) config.master_salt[i] = static_cast<uint8_t>(0xA0 + i);
  config.ssrc = ssrc;
  return config;
}

// A plain RTP packet (12-byte header, payload type 96) of `size` bytes, with
// room for the authentication tag behind it.
std::vector<uint8_t> RtpPacket(size_t size, uint16_t seq, uint32_t ssrc = kSsrc) {
  // The vector is longer than the packet, so callers pass `size` as the length and not
  // packet.size(). `size` must be at least 12 to cover the header.
  std::vector<uint8_t> packet(size + SrtpEngine::kAuthTagBytes, 0);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[2] = static_cast<uint8_t>(seq >> 8);
  packet[3] = static_cast<uint8_t>(seq);
  packet[4] = 0x00;
  packet[5] = 0x01;
  packet[6] = 0x02;
  packet[7] = 0x03;
  packet[8] = static_cast<uint8_t>(ssrc >> 24);
  packet[9] = static_cast<uint8_t>(ssrc >> 16);
  packet[10] = static_cast<uint8_t>(ssrc >> 8);
  packet[11] = static_cast<uint8_t>(ssrc);
  // A varying pattern makes misplaced bytes show up; it wraps at 256, so byte 37 holds 259 - 256 =
  // 3.
  for (size_t i = 12; i < size; ++i) packet[i] = static_cast<uint8_t>(i * 7);
  return packet;
}

// GoogleTest builds a new fixture for each test, so replay state starts fresh and tests may reuse
// each other's sequence numbers.
class SrtpEngineTest : public ::testing::Test {
 protected:
  SrtpEngine::SrtpSession sender_ = SrtpEngine::CreateSenderSession(Config(kSsrc));
  SrtpEngine::SrtpSession receiver_ = SrtpEngine::CreateReceiverSession(Config(kSsrc));

  // Protects a fresh packet; returns it trimmed to its protected length.
  std::vector<uint8_t> Protected(size_t size, uint16_t seq) {
    auto packet = RtpPacket(size, seq);
    int32_t length = static_cast<int32_t>(size);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a vector.
    EXPECT_EQ(SrtpEngine::ProtectRtp(sender_, packet.data(), &length), 0);
    // Drops unused room, so size() is the length to hand to UnprotectRtp: 116 for a 100-byte
    // packet.
    packet.resize(length);
    return packet;
  }
};

TEST_F(SrtpEngineTest, SessionsAreCreated) {
  EXPECT_FALSE(sender_.empty());
  EXPECT_FALSE(receiver_.empty());
}

TEST_F(SrtpEngineTest, RoundTripRestoresThePacket) {
  // 12 is a header with no payload at all, and 13 has a single payload byte.
  const std::vector<size_t> sizes = {12, 13, 100, 1200};
  uint16_t seq = 1000;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // The sessions are shared by all sizes, so each packet needs its own sequence number.
    const auto original = RtpPacket(size, seq++);
    auto packet = original;
    int32_t length = static_cast<int32_t>(size);
    ASSERT_EQ(SrtpEngine::ProtectRtp(sender_, packet.data(), &length), 0);
    EXPECT_EQ(length, static_cast<int32_t>(size) + 16);
    // The header travels in the clear; a payload is encrypted.
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 12, packet.begin()));
    if (size > 12) {
      EXPECT_FALSE(std::equal(original.begin() + 12, original.begin() + size, packet.begin() + 12));
    }
    ASSERT_EQ(SrtpEngine::UnprotectRtp(receiver_, packet.data(), &length), 0);
    EXPECT_EQ(length, static_cast<int32_t>(size));
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + size, packet.begin()));
  }
}

TEST_F(SrtpEngineTest, ExactlySizedBufferIsEnough) {
  // Heap buffer of exactly packet + tag: the sanitizer flags any write past it.
  auto packet = RtpPacket(1200, 7);
  ASSERT_EQ(packet.size(), 1216u);
  int32_t length = 1200;
  EXPECT_EQ(SrtpEngine::ProtectRtp(sender_, std::span<uint8_t>(packet), &length), 0);
  EXPECT_EQ(length, 1216);
}

TEST_F(SrtpEngineTest, ReplayedPacketIsRefused) {
  auto first = Protected(100, 5);
  // Copied before the first delivery, which decrypts `first` in place; the copy is still the
  // datagram as it was sent.
  auto second = first;
  int32_t length = static_cast<int32_t>(first.size());
  ASSERT_EQ(SrtpEngine::UnprotectRtp(receiver_, first.data(), &length), 0);
  length = static_cast<int32_t>(second.size());
  EXPECT_EQ(SrtpEngine::UnprotectRtp(receiver_, second.data(), &length), -9);
  // A refused packet leaves the length as it was, tag included.
  EXPECT_EQ(length, static_cast<int32_t>(second.size()));
}

TEST_F(SrtpEngineTest, PacketOlderThanTheReplayWindowIsRefused) {
  auto old_packet = Protected(100, 1);
  // These packets never reach the receiver, which sees only 1301 and then 1. The gap of 1300 has
  // to exceed its replay window.
  for (uint16_t seq = 2; seq <= 1300; ++seq) Protected(20, seq);
  auto newest = Protected(100, 1301);
  int32_t length = static_cast<int32_t>(newest.size());
  ASSERT_EQ(SrtpEngine::UnprotectRtp(receiver_, newest.data(), &length), 0);
  length = static_cast<int32_t>(old_packet.size());
  // -10 means too old to judge, unlike the -9 for a packet known to have been received.
  EXPECT_EQ(SrtpEngine::UnprotectRtp(receiver_, old_packet.data(), &length), -10);
}

TEST_F(SrtpEngineTest, TamperedPacketsFailAuthentication) {
  struct Row {
    const char* name;
    size_t offset_from_end;  // byte to flip, counted from the end
  };
  // A protected packet is 12 header, 88 payload and 16 tag bytes. Offset 1 hits index 115, 16 hits
  // 100, 17 hits 99, and 111 hits index 5, inside the timestamp at 4 to 7. The last row shows that
  // the header is authenticated although it is not encrypted.
  const std::vector<Row> rows = {
      {"last byte of the tag", 1},
      {"first byte of the tag", 16},
      {"last payload byte", 17},
      {"timestamp in the header", 116 - 5},
  };
  uint16_t seq = 200;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh sequence number per row keeps the sender from refusing a repeat and leaves the
    // flipped bit as the only cause of failure.
    auto packet = Protected(100, seq++);
    ASSERT_EQ(packet.size(), 116u);
    packet[packet.size() - row.offset_from_end] ^= 0x01;
    int32_t length = static_cast<int32_t>(packet.size());
    EXPECT_EQ(SrtpEngine::UnprotectRtp(receiver_, packet.data(), &length), -7);
  }
}

TEST_F(SrtpEngineTest, WrongKeyFailsAuthentication) {
  // Same SSRC and salt, different master key: the stream is found, so the refusal comes from the
  // tag and not from a missing context.
  auto stranger = SrtpEngine::CreateReceiverSession(Config(kSsrc, 99));
  auto packet = Protected(100, 9);
  int32_t length = static_cast<int32_t>(packet.size());
  EXPECT_EQ(SrtpEngine::UnprotectRtp(stranger, packet.data(), &length), -7);
}

TEST_F(SrtpEngineTest, BadArgumentsAreRefusedWithoutTouchingTheBuffer) {
  auto packet = RtpPacket(100, 3);
  const auto original = packet;
  int32_t zero = 0;
  int32_t negative = -5;
  EXPECT_EQ(SrtpEngine::ProtectRtp(sender_, packet.data(), &zero), -2);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(SrtpEngine::ProtectRtp(sender_, packet.data(), &negative), -2);
  EXPECT_EQ(SrtpEngine::UnprotectRtp(receiver_, packet.data(), &zero), -2);
  // Stays 100 through every refusal below. The span of 115 bytes is one short of the 116 that
  // packet and tag need.
  int32_t length = 100;
  EXPECT_EQ(SrtpEngine::ProtectRtp(sender_, static_cast<uint8_t*>(nullptr), &length), -2);
  EXPECT_EQ(SrtpEngine::ProtectRtp(sender_, packet.data(), nullptr), -2);
  EXPECT_EQ(SrtpEngine::UnprotectRtp(receiver_, nullptr, &length), -2);
  EXPECT_EQ(SrtpEngine::UnprotectRtp(receiver_, packet.data(), nullptr), -2);
  // The checked form refuses a buffer without room for the tag.
  EXPECT_EQ(SrtpEngine::ProtectRtp(sender_, std::span<uint8_t>(packet.data(), 115), &length), -2);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(packet, original);
}

// The empty session is reported ahead of bad arguments: a zero length or null pointers give -2 on
// a live session but -13 here.
TEST_F(SrtpEngineTest, EmptySessionAlwaysAnswersNoContext) {
  SrtpEngine::SrtpSession empty;
  EXPECT_TRUE(empty.empty());
  auto packet = RtpPacket(100, 1);
  int32_t length = 100;
  int32_t zero = 0;
  EXPECT_EQ(SrtpEngine::ProtectRtp(empty, packet.data(), &length), -13);
  EXPECT_EQ(SrtpEngine::UnprotectRtp(empty, packet.data(), &length), -13);
  EXPECT_EQ(SrtpEngine::ProtectRtp(empty, packet.data(), &zero), -13);
  EXPECT_EQ(SrtpEngine::UnprotectRtp(empty, nullptr, nullptr), -13);
  EXPECT_EQ(length, 100);
}

TEST(SrtpEngineSessionTest, SenderNeedsANonZeroSsrc) {
  try {
    SrtpEngine::CreateSenderSession(Config(0));
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sender requires a non-zero SSRC");
  }
  // Only senders refuse SSRC 0; a receiver accepts it as an ordinary value to bind to.
  EXPECT_FALSE(SrtpEngine::CreateReceiverSession(Config(0)).empty());
}

TEST(SrtpEngineSessionTest, SessionsAreBoundToTheirSsrc) {
  auto other_sender = SrtpEngine::CreateSenderSession(Config(0x5555));
  auto packet = RtpPacket(100, 1, 0x5555);
  int32_t length = 100;
  ASSERT_EQ(SrtpEngine::ProtectRtp(other_sender, packet.data(), &length), 0);

  auto bound_to_zero = SrtpEngine::CreateReceiverSession(Config(0));
  // Unprotecting may work on the buffer, so the refused attempt gets a copy and the accepted one
  // below gets the untouched packet.
  auto copy = packet;
  int32_t copy_length = length;
  // SSRC 0 is no wildcard: a packet from 0x5555 finds no stream. Only any_inbound, set below,
  // opens the receiver to other SSRCs.
  EXPECT_EQ(SrtpEngine::UnprotectRtp(bound_to_zero, copy.data(), &copy_length), -13);

  auto any = Config(0);
  any.any_inbound = true;
  auto any_receiver = SrtpEngine::CreateReceiverSession(any);
  EXPECT_EQ(SrtpEngine::UnprotectRtp(any_receiver, packet.data(), &length), 0);
  EXPECT_EQ(length, 100);
}

TEST(SrtpEngineSessionTest, SenderIgnoresAnyInbound) {
  auto config = Config(kSsrc);
  config.any_inbound = true;
  auto sender = SrtpEngine::CreateSenderSession(config);
  auto packet = RtpPacket(100, 1, 0x9999);  // not the session's SSRC
  int32_t length = 100;
  // Had the flag been honoured, a packet from 0x9999 would have been protected; -13 shows the
  // session is still bound to kSsrc.
  EXPECT_EQ(SrtpEngine::ProtectRtp(sender, packet.data(), &length), -13);
}

TEST(SrtpEngineSessionTest, InitializeIsIdempotent) {
  EXPECT_NO_THROW(SrtpEngine::Initialize());
  EXPECT_NO_THROW(SrtpEngine::Initialize());
  // The library is still usable afterwards: a packet makes the round trip.
  auto sender = SrtpEngine::CreateSenderSession(Config(kSsrc));
  auto receiver = SrtpEngine::CreateReceiverSession(Config(kSsrc));
  const auto original = RtpPacket(100, 3);
  auto packet = original;
  int32_t length = 100;
  ASSERT_EQ(SrtpEngine::ProtectRtp(sender, packet.data(), &length), 0);
  EXPECT_EQ(length, 100 + SrtpEngine::kAuthTagBytes);
  EXPECT_NE(std::vector<uint8_t>(packet.begin() + 12, packet.begin() + 100),
            std::vector<uint8_t>(original.begin() + 12, original.begin() + 100));
  SrtpEngine::Initialize();  // again, with sessions open
  // The packet was protected before the repeated call, so success here shows that open sessions
  // kept their keys and state.
  ASSERT_EQ(SrtpEngine::UnprotectRtp(receiver, packet.data(), &length), 0);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 100),
            std::vector<uint8_t>(original.begin(), original.begin() + 100));
}

// ErrorName takes positive codes, so a result from ProtectRtp or UnprotectRtp has to be negated
// first: 7 gives "auth_fail", -7 gives "unknown".
TEST(SrtpEngineSessionTest, ErrorNamesByCode) {
  struct Row {
    int code;
    const char* name;
  };
  const std::vector<Row> rows = {{0, "ok"},          {1, "fail"},       {2, "bad_param"},   {7, "auth_fail"},
                                 {9, "replay_fail"}, {10, "replay_old"}, {13, "no_ctx"},     {23, "semaphore_err"},
                                 {26, "pkt_idx_old"}, {27, "pkt_idx_adv"}, {28, "unknown"},  {-7, "unknown"}};
  for (const auto& row : rows) EXPECT_STREQ(SrtpEngine::ErrorName(row.code), row.name) << "code " << row.code;
}

// Wiping is checked on storage the object occupied: the destructor's wipe
// must survive optimisation.
template <typename T, typename Make>
std::vector<uint8_t> BytesAfterDestruction(Make make) {
  // The storage belongs to this function and not to the object, so its bytes can still be read
  // once the destructor has run.
  alignas(T) unsigned char storage[sizeof(T)];
  // `make` must construct the object with placement new at the address it is given; the destructor
  // is then called by hand, and nothing is deleted.
  T* object = make(storage);
  object->~T();
  return std::vector<uint8_t>(storage, storage + sizeof(T));
}

TEST(SrtpKeyWipeTest, SessionConfigWipesKeyAndSalt) {
  auto config = Config(kSsrc);
  config.Wipe();
  for (uint8_t b : config.master_key) EXPECT_EQ(b, 0);
  for (uint8_t b : config.master_salt) EXPECT_EQ(b, 0);
  // Wipe clears only key and salt; the SSRC is kept.
  EXPECT_EQ(config.ssrc, kSsrc);

  auto bytes = BytesAfterDestruction<SrtpEngine::SessionConfig>(
      [](void* where) { return new (where) SrtpEngine::SessionConfig(Config(kSsrc)); });
  // Only these two ranges are checked, since the other fields are not wiped and padding has no
  // defined value.
  const size_t key_at = offsetof(SrtpEngine::SessionConfig, master_key);
  const size_t salt_at = offsetof(SrtpEngine::SessionConfig, master_salt);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(bytes[key_at + i], 0) << "key byte " << i;
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(bytes[salt_at + i], 0) << "salt byte " << i;
}

TEST(SrtpKeyWipeTest, KeyBlockHoldsKeyThenSaltAndIsWiped) {
  auto config = Config(kSsrc);
  {
    SrtpKeyBlock block(config.master_key, config.master_salt);
    auto bytes = block.bytes();
    EXPECT_TRUE(std::equal(config.master_key.begin(), config.master_key.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(config.master_salt.begin(), config.master_salt.end(), bytes.begin() + 16));
  }
  auto bytes = BytesAfterDestruction<SrtpKeyBlock>(
      [&](void* where) { return new (where) SrtpKeyBlock(config.master_key, config.master_salt); });
  // The block holds nothing but its 28 bytes, so here the whole object must read zero. The source
  // key and salt contain no zero byte, so a skipped wipe would show.
  for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace sorvane
