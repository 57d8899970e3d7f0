/*
 * Tests how datagrams are told apart by their first byte, and how two DTLS transports joined by an
 * in-memory pipe shake hands, exchange records, recover from loss, refuse a wrong fingerprint and
 * close. Most tests build a DtlsPair, start it and wait with a deadline for a state, since the
 * transports work on their own threads. Index 0 or 1 names the same end throughout a test.
 */
#include "datachannel/dtls_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datachannel/testing/datagram_pipe.h"
#include "datachannel/testing/transport_pair.h"
#include "testing/wait_until.h"

namespace rtc::impl {
namespace {

using brennvale::testing::WaitUntil;
using testing::DatagramPipe;
using testing::DtlsPair;
using State = DtlsTransport::State;
constexpr auto kTimeout = std::chrono::seconds(10);

TEST(ClassifyDatagramTest, FirstByteRanges) {
  struct Row {
    uint8_t first;
    DatagramKind kind;
  };
  // The rows sit on the edges of the ranges: 19 is still ZRTP and 20 already DTLS, 63 is the last
  // DTLS value and 64 the first TURN channel.
  const Row rows[] = {
      {0, DatagramKind::Stun},         {3, DatagramKind::Stun},       {4, DatagramKind::Unknown},
      {16, DatagramKind::Zrtp},        {19, DatagramKind::Zrtp},      {20, DatagramKind::Dtls},
      {63, DatagramKind::Dtls},        {64, DatagramKind::TurnChannel}, {79, DatagramKind::TurnChannel},
      {80, DatagramKind::Unknown},     {127, DatagramKind::Unknown},  {128, DatagramKind::RtpOrRtcp},
      {191, DatagramKind::RtpOrRtcp},  {192, DatagramKind::Unknown},  {255, DatagramKind::Unknown},
  };
  for (const Row& row : rows) {
    const uint8_t datagram[] = {row.first, 0};
    EXPECT_EQ(ClassifyDatagram(datagram), row.kind) << "first byte " << int{row.first};
  }
  // A datagram without a first byte has no kind.
  EXPECT_EQ(ClassifyDatagram({}), DatagramKind::Unknown);
}

TEST(DtlsTransportTest, HandshakeThenRecordsBothWays) {
  DtlsPair pair;
  pair.Start();
  ASSERT_TRUE(pair.WaitConnected(kTimeout));
  std::mutex mutex;
  std::vector<std::string> got[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the handler outlives the loop step that set it. The
    // mutex guards the vectors against the threads that deliver records.
    pair.dtls[i]->OnReceive([&, i](std::span<const uint8_t> data) {
      std::lock_guard lock(mutex);
      got[i].emplace_back(data.begin(), data.end());
    });
  }
  const std::string hello = "hello over dtls";
  ASSERT_TRUE(pair.dtls[0]->Send({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
  // Only the first five bytes go this way, so the two directions carry different texts and a
  // mix-up would show.
  ASSERT_TRUE(pair.dtls[1]->Send({reinterpret_cast<const uint8_t*>(hello.data()), 5}));
  ASSERT_TRUE(WaitUntil(kTimeout, [&] {
    std::lock_guard lock(mutex);
    return got[0].size() == 1 && got[1].size() == 1;
  }));
  EXPECT_EQ(got[1][0], hello);
  EXPECT_EQ(got[0][0], "hello");
  // The handlers refer to locals that are destroyed before the pair, so they are detached first.
  for (int i = 0; i < 2; ++i) pair.dtls[i]->OnReceive({});
}

TEST(DtlsTransportTest, HandshakeSurvivesLostFlights) {
  DtlsPair pair;
  std::atomic<int> dropped{0};
  // Lose the first two datagrams of each side so both retransmit.
  std::atomic<int> seen[2] = {0, 0};
  pair.pipe.SetFilter([&](int from, std::span<const uint8_t>) {
    // Counts per sender: datagrams 0 and 1 are lost, and the third and later ones pass.
    if (seen[from]++ < 2) {
      ++dropped;
      return false;
    }
    return true;
  });
  pair.Start();
  // Longer than kTimeout, because each lost flight costs a retransmission wait that doubles from
  // 400 ms.
  ASSERT_TRUE(pair.WaitConnected(std::chrono::seconds(20)));
  EXPECT_GE(dropped.load(), 2);
}

TEST(DtlsTransportTest, WrongFingerprintIsRefused) {
  struct Row {
    const char* name;
    std::string algorithm;
    bool corrupt_value;
  };
  const Row rows[] = {{"other value", "sha-256", true}, {"unknown algorithm", "md5", false}};
  for (const Row& row : rows) {
    DtlsPair pair([&](int index, DtlsTransport::Config& config) {
      // Only end 1 gets the bad setting, so the refusal must come from its check of end 0's
      // certificate.
      if (index != 1) return;
      config.remote_fingerprint_algorithm = row.algorithm;
      // Picks a character that surely differs from the present one, while the length stays right.
      if (row.corrupt_value) config.remote_fingerprint[0] = config.remote_fingerprint[0] == 'A' ? 'B' : 'A';
    });
    pair.Start();
    EXPECT_TRUE(WaitUntil(kTimeout, [&] { return pair.dtls[1]->state() == State::Failed; })) << row.name;
    // End 0 has no fault of its own to report, so the test asks only that it never counts as
    // connected.
    EXPECT_NE(pair.dtls[0]->state(), State::Connected) << row.name;
    EXPECT_NE(pair.dtls[1]->state(), State::Connected) << row.name;
    EXPECT_FALSE(pair.dtls[0]->Send(std::vector<uint8_t>{1, 2, 3})) << row.name;
  }
}

TEST(DtlsTransportTest, FingerprintOfOtherAlgorithms) {
  auto certificate = DtlsCertificate::Generate();
  EXPECT_EQ(CertificateFingerprint(certificate->cert(), "sha-256"), certificate->fingerprint());
  // Two digits per byte and a colon between bytes: 32 bytes give 95 characters, and the 20 of
  // SHA-1 give 59.
  EXPECT_EQ(certificate->fingerprint().size(), 32u * 3 - 1);
  EXPECT_EQ(CertificateFingerprint(certificate->cert(), "SHA-1").size(), 20u * 3 - 1);
  EXPECT_EQ(CertificateFingerprint(certificate->cert(), "sha-512").size(), 64u * 3 - 1);
  EXPECT_EQ(CertificateFingerprint(certificate->cert(), "md5"), "");
}

TEST(DtlsTransportTest, CloseNotifyDisconnectsThePeer) {
  DtlsPair pair;
  pair.Start();
  ASSERT_TRUE(pair.WaitConnected(kTimeout));
  pair.dtls[0]->Stop();
  EXPECT_TRUE(WaitUntil(kTimeout, [&] { return pair.States(1).back() == State::Disconnected; }));
  // The full history shows that each state was reported once and in order, and that a close by the
  // peer is not taken for a failure.
  EXPECT_EQ(pair.States(1), (std::vector<State>{State::Connecting, State::Connected, State::Disconnected}));
}

}  // namespace
}  // namespace rtc::impl
