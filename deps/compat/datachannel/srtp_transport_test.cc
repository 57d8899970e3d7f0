/*
 * Runs two DTLS-SRTP transports over an in-process datagram pipe and checks that media arrives
 * intact, leaves protected, and is refused when replayed, altered, sent too early or not RTP. A
 * pair's two ends report what they decrypt into one shared Received, indexed by the receiving end,
 * while a pipe filter records what end 0 puts on the wire. Media callbacks run away from the test
 * thread, so each test waits for a packet count before it looks at the contents.
 */
#include "datachannel/srtp_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "datachannel/testing/transport_pair.h"
#include "testing/wait_until.h"

namespace rtc::impl {
namespace {

using brennvale::testing::WaitUntil;
using Packet = std::vector<uint8_t>;
constexpr auto kTimeout = std::chrono::seconds(10);

// Twelve header bytes in network order, then the payload. 0x80 is RTP version 2 with no padding,
// extension or CSRC entries, so the payload starts at offset 12. The pattern repeats after 256
// bytes, because i is cut to eight bits.
Packet RtpPacket(uint16_t sequence, uint32_t ssrc, size_t payload) {
  Packet packet = {0x80, 96, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0x10, 0,
                   uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  for (size_t i = 0; i < payload; ++i) packet.push_back(uint8_t(0x5A ^ i));
  return packet;
}

// An RTCP receiver report with no report blocks. Its length field counts 32-bit words minus one,
// so 1 stands for these 8 bytes.
Packet ReceiverReport(uint32_t ssrc) {
  return {0x80, 201, 0, 1, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
}

struct Received {
  std::mutex mutex;
  std::vector<Packet> rtp[2];
  std::vector<Packet> rtcp[2];
  // Adds RTP and RTCP together, so a wait on it doesn't tell which kind arrived.
  size_t Count(int end) {
    std::lock_guard lock(mutex);
    return rtp[end].size() + rtcp[end].size();
  }
};

class SrtpPair : public testing::BasicDtlsPair<DtlsSrtpTransport, DtlsSrtpTransport::MediaCallback> {
 public:
  SrtpPair(Received& received, std::string client_profiles, std::string server_profiles)
      : BasicDtlsPair(
            [=](int index, DtlsTransport::Config& config) {
              config.srtp_profiles = index == 0 ? client_profiles : server_profiles;
            },
            [&received](int index) {
              return std::tuple<DtlsSrtpTransport::MediaCallback>(
                  [&received, index](std::span<const uint8_t> packet, bool is_rtcp) {
                    // The two pipe directions deliver on separate threads, and both write into the
                    // same Received.
                    std::lock_guard lock(received.mutex);
                    (is_rtcp ? received.rtcp : received.rtp)[index].emplace_back(packet.begin(), packet.end());
                  });
            }) {}
};

TEST(SrtpTransportTest, BothProfilesCarryRtpAndRtcp) {
  struct Row {
    std::string client_profiles;
    std::string server_profiles;
    SrtpProfile expected;
  };
  // In the second and third rows one side names a single profile, and both ends must settle on it
  // whichever side that is.
  const Row rows[] = {
      {"", "", SrtpProfile::AeadAes128Gcm},
      {"", "SRTP_AES128_CM_SHA1_80", SrtpProfile::Aes128CmHmacSha1_80},
      {"SRTP_AES128_CM_SHA1_80", "", SrtpProfile::Aes128CmHmacSha1_80},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(SrtpProfileName(row.expected));
    Received received;
    SrtpPair pair(received, row.client_profiles, row.server_profiles);
    std::mutex wire_mutex;
    std::vector<Packet> wire;
    pair.pipe.SetFilter([&](int from, std::span<const uint8_t> datagram) {
      if (from == 0 && ClassifyDatagram(datagram) == DatagramKind::RtpOrRtcp) {
        std::lock_guard lock(wire_mutex);
        wire.emplace_back(datagram.begin(), datagram.end());
      }
      return true;
    });
    pair.Start();
    ASSERT_TRUE(pair.WaitConnected(kTimeout));
    EXPECT_EQ(pair.dtls[0]->profile(), row.expected);
    EXPECT_EQ(pair.dtls[1]->profile(), row.expected);

    const Packet rtp = RtpPacket(7, 0x11223344, 1000);
    const Packet rtcp = ReceiverReport(0x55667788);
    ASSERT_TRUE(pair.dtls[0]->SendMedia(rtp));
    ASSERT_TRUE(pair.dtls[0]->SendMedia(rtcp));
    ASSERT_TRUE(pair.dtls[1]->SendMedia(RtpPacket(9, 0x01020304, 20)));
    // Delivery is asynchronous. Without this wait the [0] lookups below could index empty vectors.
    ASSERT_TRUE(WaitUntil(kTimeout, [&] { return received.Count(1) == 2 && received.Count(0) == 1; }));
    {
      std::lock_guard lock(received.mutex);
      EXPECT_EQ(received.rtp[1][0], rtp);
      EXPECT_EQ(received.rtcp[1][0], rtcp);
      EXPECT_EQ(received.rtp[0][0], RtpPacket(9, 0x01020304, 20));
    }
    std::lock_guard lock(wire_mutex);
    // The filter keeps media from end 0 alone, so end 1's packet isn't counted: wire[0] is the RTP
    // packet and wire[1] the report.
    ASSERT_EQ(wire.size(), 2u);
    // Protected: the payload does not appear on the wire, and an auth tag
    // (and for RTCP the index) follows.
    EXPECT_GT(wire[0].size(), rtp.size());
    // SRTP leaves the RTP header readable, so the comparison starts after its 12 bytes.
    EXPECT_FALSE(std::equal(rtp.begin() + 12, rtp.end(), wire[0].begin() + 12));
    EXPECT_GT(wire[1].size(), rtcp.size());
  }
}

TEST(SrtpTransportTest, ReplaysAndForgeriesAreDropped) {
  Received received;
  SrtpPair pair(received, "", "");
  std::mutex wire_mutex;
  Packet first;
  pair.pipe.SetFilter([&](int from, std::span<const uint8_t> datagram) {
    std::lock_guard lock(wire_mutex);
    // Later packets don't overwrite the capture, which stays the protected form of sequence 1.
    if (from == 0 && ClassifyDatagram(datagram) == DatagramKind::RtpOrRtcp && first.empty()) {
      first.assign(datagram.begin(), datagram.end());
    }
    return true;
  });
  pair.Start();
  ASSERT_TRUE(pair.WaitConnected(kTimeout));
  ASSERT_TRUE(pair.dtls[0]->SendMedia(RtpPacket(1, 42, 100)));
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return received.Count(1) == 1; }));
  Packet forged;
  {
    std::lock_guard lock(wire_mutex);
    forged = first;
    // Inject queues straight to the receiving end and doesn't run the filter, so holding
    // wire_mutex here can't deadlock.
    pair.pipe.Inject(1, first);
  }
  // Offset 20 is past the 12-byte header, so this flips one bit of the encrypted payload.
  forged[20] ^= 1;
  // Takes the low sequence byte from 1 to 2, which leaves 3 for the genuine packet below.
  forged[3] += 1;  // a fresh sequence number, so only the tag can refuse it
  pair.pipe.Inject(1, forged);
  // A later genuine packet shows the two injected ones were processed first.
  ASSERT_TRUE(pair.dtls[0]->SendMedia(RtpPacket(3, 42, 100)));
  // Using >= lets an injected packet that got through end the wait too; the size check below then
  // reports it.
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return received.Count(1) >= 2; }));
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.rtp[1].size(), 2u);
  EXPECT_EQ(received.rtp[1][1], RtpPacket(3, 42, 100));
}

TEST(SrtpTransportTest, NothingIsSentBeforeTheKeysOrWhenNotRtp) {
  Received received;
  SrtpPair pair(received, "", "");
  // The handshake hasn't started, so there are no keys to protect this with.
  EXPECT_FALSE(pair.dtls[0]->SendMedia(RtpPacket(1, 1, 10)));
  pair.Start();
  ASSERT_TRUE(pair.WaitConnected(kTimeout));
  EXPECT_FALSE(pair.dtls[0]->SendMedia(Packet(20, 0x17)));  // a DTLS first byte
  // The first byte fits RTP, but three bytes are too short for a header.
  EXPECT_FALSE(pair.dtls[0]->SendMedia(Packet{0x80, 96, 0}));
}

}  // namespace
}  // namespace rtc::impl
