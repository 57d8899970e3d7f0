/*
 * Exercises the ICE transport alone and then as the bottom layer of a full data-channel stack.
 * IcePair joins two transports in one process by handing credentials and candidates straight
 * across, so no signalling is involved. The tests check the STUN list text, connect a pair and
 * pass a datagram, try bad candidates and a stopped transport, and finally run DTLS and a data
 * channel over the pair. Callbacks may come from another thread, so they record what they get
 * under a mutex.
 */
#include "datachannel/ice_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datachannel/data_channel.h"
#include "datachannel/dtls_transport.h"
#include "datachannel/testing/channel_pair.h"
#include "testing/wait_until.h"

namespace rtc::impl {
namespace {

using brennvale::testing::WaitUntil;
using State = IceTransport::State;
constexpr auto kTimeout = std::chrono::seconds(15);

TEST(StunServerListTest, FirstEightStunServersInOrder) {
  std::vector<IceServer> servers;
  for (int i = 0; i < 10; ++i) servers.emplace_back("stun" + std::to_string(i) + ".example", uint16_t(19302));
  servers.insert(servers.begin() + 1, IceServer("turn.example", 3478, "u", "p"));
  servers.insert(servers.begin() + 2, IceServer("", 3478));
  // After both inserts the list is stun0, the TURN server, the empty host, then stun1 to stun9.
  // Replacing stun0 adds an IPv6 literal with port 0. With the TURN and empty entries skipped, ten
  // remain, and the limit of eight drops stun8 and stun9.
  servers[0] = IceServer("2001:db8::1", 0);
  EXPECT_EQ(StunServerList(servers),
            "[2001:db8::1]:3478,stun1.example:19302,stun2.example:19302,stun3.example:19302,"
            "stun4.example:19302,stun5.example:19302,stun6.example:19302,stun7.example:19302");
  EXPECT_EQ(StunServerList({IceServer("turn.example", 3478, "u", "p")}), "");
}

// Two agents on loopback that trickle their candidates to each other.
class IcePair {
 public:
  IcePair() {
    Configuration config;
    config.bindAddress = "127.0.0.1";
    config.enableUpnp = false;
    for (int i = 0; i < 2; ++i) {
      ice[i] = std::make_unique<IceTransport>(
          config,
          [this, i](std::string candidate) {
            {
              // Held for the push alone: the peer's state callback locks the same mutex, so it is
              // free again before the call into the peer.
              std::lock_guard lock(mutex);
              candidates[i].push_back(candidate);
            }
            // Trickled at once; the peer exists before gathering starts.
            ice[1 - i]->AddRemoteCandidate(candidate);
          },
          [this, i](State state) {
            std::lock_guard lock(mutex);
            states[i].push_back(state);
          },
          nullptr);
    }
    ice[1]->SetControlling(false);
    for (int i = 0; i < 2; ++i) {
      const auto [ufrag, pwd] = ice[1 - i]->LocalCredentials();
      EXPECT_TRUE(ice[i]->SetRemoteCredentials(ufrag, pwd));
    }
  }
  ~IcePair() {
    // Members are destroyed in reverse order, so the vectors and the mutex go before the
    // transports. Stopping both here keeps a late callback from touching them.
    for (auto& transport : ice) transport->Stop();
  }
  bool Connect() {
    for (auto& transport : ice) transport->GatherLocalCandidates();
    return WaitUntil(kTimeout, [&] {
      for (auto& transport : ice) {
        // Completed counts as well, since a transport may already have moved past Connected when
        // it is polled.
        if (transport->state() != State::Connected && transport->state() != State::Completed) return false;
      }
      return true;
    });
  }

  std::unique_ptr<IceTransport> ice[2];
  std::mutex mutex;
  std::vector<std::string> candidates[2];
  std::vector<State> states[2];
};

TEST(IceTransportTest, ConnectsOnLoopbackWithTrickledCandidates) {
  IcePair pair;
  ASSERT_TRUE(pair.Connect());
  // Trickling lets the pair connect before gathering has ended, so the end of gathering needs its
  // own wait.
  ASSERT_TRUE(WaitUntil(kTimeout, [&] {
    return pair.ice[0]->gatheringState() == IceTransport::GatheringState::Complete;
  }));
  {
    std::lock_guard lock(pair.mutex);
    ASSERT_FALSE(pair.candidates[0].empty());
    EXPECT_EQ(pair.candidates[0][0].rfind("candidate:", 0), 0u) << pair.candidates[0][0];
    EXPECT_NE(pair.candidates[0][0].find("127.0.0.1"), std::string::npos);
    EXPECT_NE(pair.candidates[0][0].find("typ host"), std::string::npos);
    EXPECT_EQ(pair.states[0].front(), State::Checking);
  }
  const auto selected = pair.ice[0]->SelectedPair();
  ASSERT_TRUE(selected);
  EXPECT_NE(selected->first.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(selected->second.find("127.0.0.1"), std::string::npos);

  std::mutex mutex;
  std::vector<std::vector<uint8_t>> got;
  pair.ice[1]->OnReceive([&](std::span<const uint8_t> datagram) {
    std::lock_guard lock(mutex);
    got.emplace_back(datagram.begin(), datagram.end());
  });
  const std::vector<uint8_t> datagram = {23, 1, 2, 3};
  ASSERT_TRUE(pair.ice[0]->Send(datagram));
  ASSERT_TRUE(WaitUntil(kTimeout, [&] {
    std::lock_guard lock(mutex);
    return !got.empty();
  }));
  EXPECT_EQ(got[0], datagram);
  // The callback refers to the local mutex and vector, which are destroyed before pair, so it is
  // removed while they still exist.
  pair.ice[1]->OnReceive({});
}

TEST(IceTransportTest, UnreadableCandidateIsRefused) {
  IcePair pair;
  EXPECT_FALSE(pair.ice[0]->AddRemoteCandidate("candidate:garbage"));
  EXPECT_FALSE(pair.ice[0]->AddRemoteCandidate(""));
  // The destructor of IcePair stops this transport again, so Stop has to accept a second call.
  pair.ice[0]->Stop();
  EXPECT_EQ(pair.ice[0]->state(), State::Closed);
  EXPECT_FALSE(pair.ice[0]->Send(std::vector<uint8_t>{1}));
  EXPECT_FALSE(pair.ice[0]->GatherLocalCandidates());
}

TEST(IceTransportTest, DataChannelOverIceDtlsAndSctp) {
  IcePair pair;
  ASSERT_TRUE(pair.Connect());
  std::shared_ptr<const DtlsCertificate> certificates[2] = {DtlsCertificate::Generate(),
                                                            DtlsCertificate::Generate()};
  std::unique_ptr<DtlsTransport> dtls[2];
  std::shared_ptr<DataChannelSet> sets[2];
  std::mutex mutex;
  std::shared_ptr<DataChannel> remote;
  for (int i = 0; i < 2; ++i) {
    DtlsTransport::Config config;
    config.certificate = certificates[i];
    config.role = i == 0 ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
    // Each end is told to expect the other's certificate, hence the crossed index.
    config.remote_fingerprint = certificates[1 - i]->fingerprint();
    dtls[i] = std::make_unique<DtlsTransport>(pair.ice[i].get(), config, nullptr);
    // Both sets share this callback, but only sets[0] creates a channel, so remote ends up as the
    // far end that sets[1] announces.
    sets[i] = DataChannelSet::Create(dtls[i].get(), config.role, {}, nullptr, [&](std::shared_ptr<DataChannel> c) {
      std::lock_guard lock(mutex);
      remote = std::move(c);
    });
  }
  auto channel = sets[0]->CreateChannel("over-ice", {});
  // The server end starts first, so it is already running when the client begins the handshake.
  dtls[1]->Start();
  dtls[0]->Start();
  ASSERT_TRUE(WaitUntil(kTimeout, [&] {
    return dtls[0]->state() == DtlsTransport::State::Connected && dtls[1]->state() == DtlsTransport::State::Connected;
  }));
  for (auto& set : sets) set->Start();
  ASSERT_TRUE(WaitUntil(kTimeout, [&] {
    std::lock_guard lock(mutex);
    return remote != nullptr && channel->isOpen();
  }));
  testing::Inbox inbox(*remote);
  ASSERT_TRUE(channel->send(std::string("through every layer")));
  ASSERT_TRUE(inbox.WaitFor(1, kTimeout));
  EXPECT_EQ(inbox.messages()[0], message_variant(std::string("through every layer")));
  // Stopped from the top down, because each layer was built on a raw pointer to the one below;
  // pair stops the ICE ends last, in its destructor.
  for (auto& set : sets) set->Stop();
  for (auto& layer : dtls) layer->Stop();
}

}  // namespace
}  // namespace rtc::impl
