// Connection map: stale reports, callbacks outside locks, throwing callbacks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

#include "pc/peer_connection.h"
#include "pc/testing/fake_connection.h"
#include "pc/testing/fake_signaling_client.h"

namespace sorvane {
namespace {

using nlohmann::json;
using testing::FakeConnectionFactory;
using testing::FakeSignalingClient;
using ::testing::ElementsAre;
using ::testing::Pair;

class ConnectionMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerConnectionCallbacks callbacks;
    callbacks.on_connection_status = [this](int32_t s, const std::string& id) {
      {
        std::lock_guard lock(mutex_);
        statuses_.emplace_back(s, id);
      }
      // Calling back into the peer from the callback must not deadlock.
      peer_->ConnectionCount();
      if (throw_next_) {
        throw_next_ = false;
        throw std::runtime_error("application failure");
      }
    };
    PeerConnectionDeps deps;
    deps.connection_factory = factory_;
    deps.unix_seconds = [] { return int64_t{1'800'000'000}; };
    peer_ = std::make_unique<PeerConnection>("123456789", callbacks, deps);
    client_ = std::make_shared<FakeSignalingClient>();
    peer_->AttachSignalingClient(client_);
    peer_->OnSignalingStatus(WsStatus::kOpen);
    peer_->OnSignalingMessage(
        json{{"type", "login"}, {"status", "success"}, {"user_id", "123456789"}}.dump());
  }
  void TearDown() override { peer_->Destroy(); }
  void Join(const std::string& user) {
    json turn = {{"host", "relay.test"}, {"port", 3478}, {"username", "u"}, {"password", "p"},
                 {"expires_at", 1'800'003'600}};
    peer_->OnSignalingMessage(json{{"type", "user_join_transmission"},
                                   {"transmission_id", "123456789"},
                                   {"status", "success"},
                                   {"user_id", user},
                                   {"turn", turn}}
                                  .dump());
  }
  std::vector<std::pair<int32_t, std::string>> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  std::shared_ptr<FakeConnectionFactory> factory_ = std::make_shared<FakeConnectionFactory>();
  std::shared_ptr<FakeSignalingClient> client_;
  std::unique_ptr<PeerConnection> peer_;
  std::mutex mutex_;
  std::vector<std::pair<int32_t, std::string>> statuses_;
  bool throw_next_ = false;
};

TEST_F(ConnectionMapTest, ReplacedConnectionReportsNothing) {
  Join("555");
  Join("555");
  ASSERT_EQ(factory_->Created().size(), 2u);
  auto stale = factory_->Created()[0];
  auto current = factory_->Created()[1];
  stale->callbacks.on_status(1);
  stale->callbacks.on_status(4);
  EXPECT_THAT(Statuses(), ElementsAre(Pair(5, "555"))) << "only the replacement's closed";
  EXPECT_EQ(peer_->FindConnection("555"), current);
  current->callbacks.on_status(1);
  EXPECT_THAT(Statuses(), ElementsAre(Pair(5, "555"), Pair(1, "555")));
}

TEST_F(ConnectionMapTest, ThrowingCallbackIsLoggedAndTheNextStatusStillArrives) {
  Join("555");
  Join("777");
  throw_next_ = true;
  factory_->Created()[0]->callbacks.on_status(1);
  factory_->Created()[1]->callbacks.on_status(1);
  EXPECT_THAT(Statuses(), ElementsAre(Pair(1, "555"), Pair(1, "777")));
  // Destroy closes both, each delivered though the first throws.
  throw_next_ = true;
  peer_->Destroy();
  auto statuses = Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::make_pair(5, std::string("555"))), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::make_pair(5, std::string("777"))), 1);
}

TEST_F(ConnectionMapTest, ForwardersReachOnlyTheNamedUser) {
  Join("555");
  Join("777");
  auto a = factory_->Created()[0];
  auto b = factory_->Created()[1];
  b->media_result = -1;
  EXPECT_EQ(peer_->RequestKeyFrame(""), 0) << "one connection accepted";
  EXPECT_EQ(peer_->SetVideoSendPaused("777", true), -1);
  EXPECT_EQ(peer_->SetVideoSendPaused("555", true), 0);
  EXPECT_EQ(peer_->SetVideoSendPaused("999", true), -1);
  SorvaneAudioFrame audio{};
  EXPECT_EQ(peer_->SendAudioFrameToPeer(audio, "a", "777"), 0) << "taken whatever it did";
  EXPECT_EQ(peer_->SendReliableDataFrameToPeer(nullptr, 0, "d", "777"), -1);
  a->media_result = -1;
  EXPECT_EQ(peer_->RequestKeyFrame(""), -1);
}

}  // namespace
}  // namespace sorvane
