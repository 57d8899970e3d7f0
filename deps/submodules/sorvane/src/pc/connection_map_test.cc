// Connection map: stale reports, callbacks outside locks, throwing callbacks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/testing/gate.h"
#include "common/testing/log_capture.h"
#include "pc/peer_connection.h"
#include "pc/testing/fake_connection.h"
#include "pc/testing/fake_signaling_client.h"
#include "testing/wait_until.h"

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
  void Answer(const std::string& user) {
    peer_->OnSignalingMessage(json{{"type", "answer"},
                                   {"transmission_id", "123456789"},
                                   {"remote_user_id", user},
                                   {"sdp", "v=0"}}
                                  .dump());
  }
  bool WaitOffer(const std::string& user) {
    return brennvale::testing::WaitUntil(std::chrono::seconds(5), [&] {
      for (const auto& offer : client_->SentOfType("offer")) {
        if (offer.value("remote_user_id", "") == user) return true;
      }
      return false;
    });
  }
  bool WaitStatus(int32_t status, const std::string& user) {
    for (int i = 0; i < 500; ++i) {
      auto statuses = Statuses();
      if (std::find(statuses.begin(), statuses.end(), std::make_pair(status, user)) != statuses.end()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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
  LogCapture log;
  Join("555");
  Join("777");
  throw_next_ = true;
  factory_->Created()[0]->callbacks.on_status(1);
  factory_->Created()[1]->callbacks.on_status(1);
  EXPECT_THAT(Statuses(), ElementsAre(Pair(1, "555"), Pair(1, "777")));
  log.Sync();
  EXPECT_EQ(log.Count("Connection status callback failed"), 1);
  // Destroy closes both, each delivered though the first throws.
  throw_next_ = true;
  peer_->Destroy();
  auto statuses = Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::make_pair(5, std::string("555"))), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::make_pair(5, std::string("777"))), 1);
  log.Sync();
  EXPECT_EQ(log.Count("Connection status callback failed"), 2) << "once per throw";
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

TEST_F(ConnectionMapTest, FlushWaitsOnEveryConnectionOutsideTheMapLock) {
  EXPECT_EQ(peer_->FlushReliableData(std::chrono::milliseconds(100)), SORVANE_FLUSH_NOT_CONNECTED) << "none";
  Join("555");
  Join("777");
  auto a = factory_->Created()[0];
  auto b = factory_->Created()[1];
  struct Row {
    int32_t a;
    int32_t b;
    int32_t expected;
  };
  for (const Row& row : {Row{SORVANE_FLUSH_DRAINED, SORVANE_FLUSH_DRAINED, SORVANE_FLUSH_DRAINED},
                         Row{SORVANE_FLUSH_DRAINED, SORVANE_FLUSH_NOT_CONNECTED, SORVANE_FLUSH_DRAINED},
                         Row{SORVANE_FLUSH_NOT_CONNECTED, SORVANE_FLUSH_NOT_CONNECTED, SORVANE_FLUSH_NOT_CONNECTED},
                         Row{SORVANE_FLUSH_TIMED_OUT, SORVANE_FLUSH_DRAINED, SORVANE_FLUSH_TIMED_OUT},
                         Row{SORVANE_FLUSH_DRAINED, SORVANE_FLUSH_TIMED_OUT, SORVANE_FLUSH_TIMED_OUT}}) {
    a->flush_result = row.a;
    b->flush_result = row.b;
    EXPECT_EQ(peer_->FlushReliableData(std::chrono::milliseconds(100)), row.expected) << row.a << " " << row.b;
  }
  // One deadline for all; a connection that waits finds the map free.
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  a->flush_result = b->flush_result = SORVANE_FLUSH_DRAINED;
  a->on_flush = b->on_flush = [&](std::chrono::steady_clock::time_point deadline) {
    deadlines.push_back(deadline);
    peer_->ClearPeerConnections("flushing");  // takes the map lock exclusively
  };
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(peer_->FlushReliableData(std::chrono::milliseconds(300)), SORVANE_FLUSH_DRAINED);
  ASSERT_EQ(deadlines.size(), 2u) << "both taken before waiting";
  EXPECT_EQ(deadlines[0], deadlines[1]);
  EXPECT_GE(deadlines[0], before + std::chrono::milliseconds(300));
  EXPECT_EQ(peer_->ConnectionCount(), 0u);
}

TEST_F(ConnectionMapTest, BrowserUserIdsGetBrowserConnections) {
  struct Row {
    const char* id;
    bool browser;
  } rows[] = {{"web42", true},  {"42web42", true}, {"42web", true}, {"web", true},
              {"Web42", false}, {"wEb42", false},  {"WEB", false},  {"w-e-b", false},
              {"wbe42", false}, {"123456", false}};
  for (const auto& row : rows) {
    const size_t made = factory_->Created().size();
    Join(row.id);
    EXPECT_EQ(factory_->Created().size(), made + (row.browser ? 0 : 1)) << row.id;
    if (row.browser) {
      // The browser connection offers the session over the signalling service.
      EXPECT_TRUE(WaitOffer(row.id)) << row.id;
      EXPECT_NE(peer_->FindConnection(row.id), nullptr) << row.id;
    } else {
      EXPECT_NE(peer_->FindConnection(row.id), nullptr) << row.id;
    }
  }
}

TEST_F(ConnectionMapTest, ThrowingWorkRetiresTheConnectionAsFailed) {
  struct Row {
    const char* user;
    const char* line;
  } rows[] = {{"555", "ICE connection task failed"},
              {"777", "ICE connection task failed with an unknown exception"}};
  factory_->on_work = [](const IceWorkMsg& msg) {
    if (msg.remote_user_id == "555") throw std::runtime_error("negotiation");
    if (msg.remote_user_id == "777") throw 42;
  };
  LogCapture log;
  for (const auto& row : rows) {
    Join(row.user);
    EXPECT_TRUE(WaitStatus(4, row.user)) << row.user;
    EXPECT_EQ(peer_->FindConnection(row.user), nullptr) << row.user;
    EXPECT_TRUE(log.WaitFor(row.line)) << row.user;
  }
  log.Sync();
  EXPECT_EQ(log.Count("ICE connection task failed with an unknown exception"), 1);
  EXPECT_EQ(log.Count("ICE connection task failed"), 2);
  // The worker goes on with the next connection's work.
  factory_->on_work = nullptr;
  Join("999");
  ASSERT_EQ(factory_->Created().size(), 3u);
  EXPECT_TRUE(factory_->Created()[2]->WaitForWork(1));
}

// Holds the worker inside the work of user "111" until opened.
class BlockedWorkerTest : public ConnectionMapTest {
 protected:
  void BlockWorker() {
    factory_->on_work = [this](const IceWorkMsg& msg) {
      if (msg.remote_user_id != "111") return;
      entered_.Open();
      release_.Wait();
    };
    Join("111");
    ASSERT_TRUE(entered_.Wait());
    factory_->on_work = nullptr;
  }
  void TearDown() override {
    release_.Open();
    ConnectionMapTest::TearDown();
  }
  Gate entered_;
  Gate release_;
};

TEST_F(BlockedWorkerTest, WorkQueuedBeforeAReplacementIsDropped) {
  BlockWorker();
  Join("555");
  Answer("555");
  Join("555");  // replaces the first connection while its work waits
  ASSERT_EQ(factory_->Created().size(), 3u);
  auto stale = factory_->Created()[1];
  auto current = factory_->Created()[2];
  release_.Open();
  ASSERT_TRUE(current->WaitForWork(1));
  EXPECT_TRUE(stale->WaitDestroyed());
  Answer("555");
  ASSERT_TRUE(current->WaitForWork(2));
  EXPECT_TRUE(stale->Work().empty()) << "neither its join nor its answer ran";
  auto work = current->Work();
  EXPECT_EQ(work[0].kind, IceWorkMsg::kRemoteJoined);
  EXPECT_EQ(work[1].kind, IceWorkMsg::kRemoteAnswer);
}

TEST_F(BlockedWorkerTest, DestroyWithWorkStillQueued) {
  BlockWorker();
  Join("555");
  Answer("555");
  Join("777");
  Join("777");  // one connection already retired
  ASSERT_EQ(factory_->Created().size(), 4u);
  std::thread destroy([this] { peer_->Destroy(); });
  ASSERT_TRUE(WaitStatus(5, "555")) << "the map is cleared before the worker is stopped";
  release_.Open();
  destroy.join();
  for (const auto& c : factory_->Created()) EXPECT_TRUE(c->Destroyed());
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(factory_->Created()[i]->Work().empty()) << "queued work never ran, connection " << i;
  }
  EXPECT_EQ(factory_->Created()[0]->Work().size(), 1u) << "the task that was running finished";
}

}  // namespace
}  // namespace sorvane
