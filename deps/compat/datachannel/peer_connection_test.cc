/*
 * Connects two PeerConnection objects to each other inside one process and checks negotiation,
 * data channels, closing and an audio track. In most tests PeerPair carries the descriptions
 * across, with index 0 offering and index 1 answering; one test makes the description and
 * gathering calls by hand because their order is the thing under test. Callbacks store what they
 * see in atomics or mutex-guarded vectors, and the test body polls those with WaitUntil. Handlers
 * go in before the step that triggers them, so no event is missed.
 */
#include "datachannel/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datachannel/rtp_packetizer.h"
#include "datachannel/testing/channel_pair.h"
#include "datachannel/testing/peer_pair.h"
#include "testing/wait_until.h"

namespace rtc {
namespace {

using brennvale::testing::WaitUntil;
using impl::testing::Inbox;
using impl::testing::PeerPair;
using State = PeerConnection::State;
constexpr auto kTimeout = std::chrono::seconds(15);

// Changes the first occurrence only, so a caller that wants them all must loop. When `from` is
// absent the text comes back unchanged, with no sign that nothing matched.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PeerConnectionTest, ConnectsWithEitherDtlsRoleAndCarriesChannels) {
  struct Row {
    const char* name;
    PeerPair::Edit edit_offer;
    uint16_t offerer_parity;  // the DTLS client opens even streams
  };
  // An active answer makes the answerer the DTLS client, which leaves odd ids to the offerer
  // (parity 1). When the offer itself says active, the offerer is the client and gets even ids
  // (parity 0).
  const Row rows[] = {
      {"actpass offer, active answer", nullptr, 1},
      {"active offer, passive answer",
       [](std::string sdp) {
         // The loop ends because the replacement does not contain the searched text: the two
         // differ after "act".
         while (sdp.find("a=setup:actpass") != std::string::npos) {
           sdp = Replace(sdp, "a=setup:actpass", "a=setup:active");
         }
         return sdp;
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerPair pair;
    auto before = pair.pc[0]->createDataChannel("before-offer", {{}, false, std::nullopt, "brennvale-control-v1"});
    pair.Negotiate(row.edit_offer);
    ASSERT_TRUE(pair.WaitState(0, State::Connected));
    ASSERT_TRUE(pair.WaitState(1, State::Connected));
    EXPECT_EQ(pair.pc[0]->signalingState(), PeerConnection::SignalingState::Stable);

    auto remote = pair.WaitRemoteChannel(1, 0);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->label(), "before-offer");
    EXPECT_EQ(remote->protocol(), "brennvale-control-v1");
    // Read only after the connection is up, since the id's parity depends on the DTLS role, which
    // is settled by the answer.
    EXPECT_EQ(before->id() % 2, row.offerer_parity);
    ASSERT_TRUE(WaitUntil(kTimeout, [&] { return before->isOpen(); }));
    Inbox inbox(*remote);
    ASSERT_TRUE(before->send(std::string("hello")));
    ASSERT_TRUE(inbox.WaitFor(1, kTimeout));

    // Opened after connect, from the answering side, without renegotiation.
    auto late = pair.pc[1]->createDataChannel("after-connect", {{true, {}, 0u}, false, std::nullopt, ""});
    auto late_remote = pair.WaitRemoteChannel(0, 0);
    ASSERT_NE(late_remote, nullptr);
    EXPECT_EQ(late_remote->label(), "after-connect");
    // An optional holding 0 means "never resend"; an empty optional would mean no limit. Comparing
    // with a filled optional keeps the two apart.
    EXPECT_EQ(late_remote->reliability().maxRetransmits, std::optional<unsigned>(0u));

    Candidate local, peer;
    ASSERT_TRUE(pair.pc[0]->getSelectedCandidatePair(&local, &peer));
    EXPECT_EQ(local.type(), Candidate::Type::Host);
    EXPECT_EQ(peer.address(), "127.0.0.1");
    ASSERT_TRUE(pair.pc[0]->localDescription()->iceUfrag());
  }
}

TEST(PeerConnectionTest, AnswerWithAnotherFingerprintFails) {
  PeerPair pair;
  pair.pc[0]->createDataChannel("doomed");
  // The offer passes unedited and only the answer is changed. One hex digit becomes 'A', or 'B' if
  // it was 'A', so it always differs while the line stays well formed; the mismatch then shows up
  // against the certificate in the handshake, not in parsing.
  pair.Negotiate(nullptr, [](std::string sdp) {
    const size_t at = sdp.find("a=fingerprint:sha-256 ");
    const size_t digit = at + std::string("a=fingerprint:sha-256 ").size();
    sdp[digit] = sdp[digit] == 'A' ? 'B' : 'A';
    return sdp;
  });
  ASSERT_TRUE(pair.WaitState(0, State::Failed));
  EXPECT_NE(pair.pc[1]->state(), State::Connected);
}

// An offerer that gathered before the answer came: applying the answer
// (its credentials, its candidates, the checks the answerer already sent)
// starts the checks, and the ICE state reported from inside
// setRemoteDescription must not wait for the lock that call holds.
TEST(PeerConnectionTest, AnAnswerAfterGatheringEndedConnects) {
  PeerPair pair;
  std::atomic<bool> gathered{false};
  // Set before gathering starts, so that the Complete event cannot slip by unseen.
  pair.pc[0]->onGatheringStateChange([&](PeerConnection::GatheringState state) {
    if (state == PeerConnection::GatheringState::Complete) gathered.store(true);
  });
  auto channel = pair.pc[0]->createDataChannel("early");
  pair.pc[0]->setLocalDescription();
  pair.pc[0]->gatherLocalCandidates();
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return gathered.load(); }));
  // The offer now carries the offerer's candidates.
  pair.pc[1]->setRemoteDescription(Description(*pair.pc[0]->localDescription(), "offer"));
  std::atomic<bool> answerer_gathered{false};
  pair.pc[1]->onGatheringStateChange([&](PeerConnection::GatheringState state) {
    if (state == PeerConnection::GatheringState::Complete) answerer_gathered.store(true);
  });
  pair.pc[1]->setLocalDescription();
  pair.pc[1]->gatherLocalCandidates();
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return answerer_gathered.load(); }));
  // The answer now carries the answerer's candidates too.
  const std::string answer = *pair.pc[1]->localDescription();
  std::atomic<bool> returned{false};
  // The call runs on its own thread so that a deadlock inside it shows up as a bounded wait and a
  // failure, instead of hanging the test program.
  std::thread applying([&] {
    pair.pc[0]->setRemoteDescription(Description(answer, "answer"));
    returned.store(true);
  });
  if (!WaitUntil(std::chrono::seconds(10), [&] { return returned.load(); })) {
    ADD_FAILURE() << "setRemoteDescription did not return";
    // Joining would block on the stuck call, so the thread is let go. The flush is needed because
    // _Exit skips stdio flushing, and the failure message could be lost with it.
    applying.detach();
    std::fflush(nullptr);
    std::_Exit(1);  // the peer's lock is held for good; its teardown would wait on it
  }
  applying.join();
  ASSERT_TRUE(pair.WaitState(0, State::Connected));
  ASSERT_TRUE(pair.WaitState(1, State::Connected));
  auto remote = pair.WaitRemoteChannel(1, 0);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->label(), "early");
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return channel->isOpen(); }));
  Inbox inbox(*remote);
  ASSERT_TRUE(channel->send(std::string("after an early gathering")));
  EXPECT_TRUE(inbox.WaitFor(1, kTimeout));
}

TEST(PeerConnectionTest, DescriptionsOutOfTurnAreRefused) {
  PeerPair pair;
  // No remote description is set yet, so there is nothing a candidate could belong to.
  // EXPECT_THROW also accepts derived types: std::invalid_argument would pass here, but a plain
  // std::logic_error would not pass the two checks below.
  EXPECT_THROW(pair.pc[0]->addRemoteCandidate(Candidate("candidate:1 1 UDP 2122252543 127.0.0.1 5000 typ host")),
               std::logic_error);
  pair.pc[0]->setLocalDescription();
  const std::string offer = *pair.pc[0]->localDescription();
  // An offer is not an answer to our own offer.
  EXPECT_THROW(pair.pc[0]->setRemoteDescription(Description(offer, "offer")), std::invalid_argument);
  // Renaming the attribute leaves the first ice-ufrag line unrecognisable, so the offer lacks that
  // ICE credential.
  EXPECT_THROW(pair.pc[1]->setRemoteDescription(Description(Replace(offer, "a=ice-ufrag", "a=x-ufrag"), "offer")),
               std::invalid_argument);
}

TEST(PeerConnectionTest, CloseEndsChannelsAndReportsClosed) {
  PeerPair pair;
  auto channel = pair.pc[0]->createDataChannel("closing");
  pair.Negotiate();
  ASSERT_TRUE(pair.WaitState(0, State::Connected));
  auto remote = pair.WaitRemoteChannel(1, 0);
  ASSERT_NE(remote, nullptr);
  std::atomic<bool> remote_closed{false};
  remote->onClosed([&] { remote_closed = true; });
  pair.pc[0]->close();
  // Checked without waiting: close() has to have changed the state and closed the local channel by
  // the time it returns. The remote end learns of it over the connection, so that side is polled.
  EXPECT_EQ(pair.pc[0]->state(), State::Closed);
  EXPECT_TRUE(channel->isClosed());
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return remote_closed.load(); }));
  std::lock_guard lock(pair.mutex);
  EXPECT_EQ(pair.states[0].back(), State::Closed);
}

TEST(PeerConnectionTest, TrackFramesArriveAsRtpThroughSrtp) {
  PeerPair pair;
  constexpr uint32_t kSsrc = 0x0BADCAFE;
  std::shared_ptr<Track> tracks[2];
  for (int i = 0; i < 2; ++i) {
    Description::Audio audio("audio", Description::Direction::SendRecv);
    audio.addOpusCodec(111);
    // Only side 0 declares an SSRC, because only side 0 sends in this test. The packetizer config
    // below must carry the same SSRC and payload type as this section.
    if (i == 0) audio.addSSRC(kSsrc, std::string("audio-stream"), std::string("stream"), std::string("audio-stream"));
    tracks[i] = pair.pc[i]->addTrack(audio);
  }
  auto config = std::make_shared<RtpPacketizationConfig>(kSsrc, "audio-stream", 111, 48000);
  tracks[0]->setMediaHandler(std::make_shared<OpusRtpPacketizer>(config));
  std::mutex mutex;
  std::vector<message_ptr> received;
  tracks[1]->onMessage([&](message_ptr message) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(message));
  });
  pair.Negotiate();
  ASSERT_TRUE(pair.WaitState(0, State::Connected));
  // Waits for the tracks themselves, since a connected state on one side does not say that both
  // tracks are open.
  ASSERT_TRUE(WaitUntil(kTimeout, [&] { return tracks[0]->isOpen() && tracks[1]->isOpen(); }));
  EXPECT_NE(std::string(*pair.pc[0]->localDescription()).find("m=audio"), std::string::npos);

  binary frame(80);
  // The bytes count 0 to 79, so a shifted, reordered or cut payload fails the comparison.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = std::byte(i);
  ASSERT_TRUE(tracks[0]->sendFrame(frame.data(), frame.size(), FrameInfo(std::chrono::duration<double>(0.02))));
  ASSERT_TRUE(WaitUntil(kTimeout, [&] {
    std::lock_guard lock(mutex);
    return !received.empty();
  }));
  std::lock_guard lock(mutex);
  const Message& packet = *received[0];
  // 12 is the fixed RTP header with no CSRC entries or extension, so the 80-byte frame must arrive
  // as exactly 92 bytes.
  ASSERT_EQ(packet.size(), 12 + frame.size());
  EXPECT_EQ(packet.type, Message::Binary);
  // The top bit of byte 1 is the marker and the low seven are the payload type. With the marker
  // set, 111 is sent as 0xEF, and 0xEF & 0x7F gives 111 again.
  EXPECT_EQ(std::to_integer<int>(packet[1]) & 0x7F, 111);
  // The SSRC sits in bytes 8 to 11 in network order, here 0B AD CA FE, and is put together by hand
  // so the check does not depend on the host's byte order.
  EXPECT_EQ(std::to_integer<uint32_t>(packet[8]) << 24 | std::to_integer<uint32_t>(packet[9]) << 16 |
                std::to_integer<uint32_t>(packet[10]) << 8 | std::to_integer<uint32_t>(packet[11]),
            kSsrc);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), packet.begin() + 12));
  pair.pc[0]->close();
  EXPECT_TRUE(tracks[0]->isClosed());
  // Sending on a closed track must throw, not merely return false.
  EXPECT_THROW(tracks[0]->sendFrame(frame.data(), frame.size(), FrameInfo(0u)), std::runtime_error);
}

}  // namespace
}  // namespace rtc
