// Connection statuses of direct sessions: which are reported, and that the
// application may call the direct-session functions from its callback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>

#include "pc/peer_connection.h"
#include "pc/testing/fake_connection.h"

namespace sorvane {
namespace {

using nlohmann::json;
using testing::FakeConnectionFactory;
using ::testing::ElementsAre;
using ::testing::Pair;

void NoStatus(SorvaneConnectionStatus, const char*, size_t, void*) {}
int32_t Accept(const char*, size_t, void*) { return 0; }
void NoError(SorvaneDirectError, void*) {}

// A call that deadlocks would hang the whole run; end it with a message.
void RunBounded(const char* what, const std::function<void()>& call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: deadlock\n", what);
    std::_Exit(1);
  }
  done.get();
}

class DirectStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerConnectionCallbacks callbacks;
    callbacks.on_connection_status = [this](int32_t status, const std::string& id) {
      std::function<void(int32_t)> hook;
      {
        std::lock_guard lock(mutex_);
        statuses_.emplace_back(status, id);
        hook = on_status_;
      }
      if (hook) hook(status);
    };
    PeerConnectionDeps deps;
    deps.connection_factory = factory_;
    peer_ = std::make_unique<PeerConnection>("", callbacks, deps);
    params_.on_connection_status = NoStatus;
    options_.struct_size = sizeof options_;
    options_.version = 1;
    options_.local_user_id = "guest-b";
    options_.remote_user_id = "host-a";
    options_.session_id = "session-1";
    options_.local_address = "192.168.1.11";
    options_.remote_address = "192.168.1.10";
    options_.offerer = 0;
    options_.send_signal = Accept;
    options_.on_error = NoError;
  }
  void TearDown() override { peer_->Destroy(); }

  int Receive(const json& message) {
    const std::string text = message.dump();
    return peer_->ReceiveDirectSignal(text.data(), text.size());
  }
  std::vector<std::pair<int32_t, std::string>> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  void OnStatus(std::function<void(int32_t)> hook) {
    std::lock_guard lock(mutex_);
    on_status_ = std::move(hook);
  }
  json Offer() const {
    return {{"type", "offer"}, {"session_id", "session-1"}, {"sdp", "v=0\r\na=ice-ufrag:u1\r\n"}};
  }
  json Candidate(int port, size_t pad = 0) const {
    return {{"type", "candidate"}, {"session_id", "session-1"}, {"ufrag", "u1"},
            {"candidate", "candidate:7 1 UDP 100 192.168.1.50 " + std::to_string(port) + " typ host"},
            {"pad", std::string(pad, 'x')}};
  }

  std::shared_ptr<FakeConnectionFactory> factory_ = std::make_shared<FakeConnectionFactory>();
  std::unique_ptr<PeerConnection> peer_;
  PeerConnectionParams params_;
  SorvaneDirectOptions options_{};
  std::mutex mutex_;
  std::vector<std::pair<int32_t, std::string>> statuses_;
  std::function<void(int32_t)> on_status_;
};

TEST_F(DirectStatusTest, OffersAndAnswersReportNoConnecting) {
  ASSERT_EQ(peer_->InitDirect(params_, options_), 0);
  ASSERT_EQ(peer_->StartDirectSession(0), 0);
  ASSERT_EQ(Receive(Offer()), 0);
  ASSERT_EQ(factory_->Created().size(), 1u);
  ASSERT_TRUE(factory_->Created()[0]->WaitForWork(1));
  EXPECT_EQ(factory_->Created()[0]->Work()[0].kind, IceWorkMsg::kRemoteOffer);
  EXPECT_TRUE(Statuses().empty()) << "the transport reports its own states";
}

TEST_F(DirectStatusTest, StatusesAfterTheSessionStoppedAreDropped) {
  ASSERT_EQ(peer_->InitDirect(params_, options_), 0);
  ASSERT_EQ(peer_->StartDirectSession(0), 0);
  auto connection = factory_->Created().at(0);
  connection->callbacks.on_status(2);
  EXPECT_THAT(Statuses(), ElementsAre(Pair(2, "host-a")));
  peer_->FailDirectSession(1);
  EXPECT_THAT(Statuses(), ElementsAre(Pair(2, "host-a"), Pair(4, "host-a")));
  for (int32_t status : {0, 1, 2}) connection->callbacks.on_status(status);
  EXPECT_THAT(Statuses(), ElementsAre(Pair(2, "host-a"), Pair(4, "host-a")));
}

// The failed connection's status arrives while StartDirectSession runs; the
// callback calls back into the direct-session functions.
TEST_F(DirectStatusTest, CallbackMayReenterTheDirectSessionFunctions) {
  factory_->init_result = -1;
  ASSERT_EQ(peer_->InitDirect(params_, options_), 0);
  std::vector<int> reentered;
  OnStatus([&](int32_t) {
    const std::string text = Offer().dump();
    reentered.push_back(peer_->ReceiveDirectSignal(text.data(), text.size()));
    reentered.push_back(peer_->StartDirectSession(0));
    reentered.push_back(peer_->CloseDirectSession());
  });
  int started = 0;
  RunBounded("StartDirectSession", [&] { started = peer_->StartDirectSession(0); });
  EXPECT_EQ(started, -1) << "the connection could not be made";
  EXPECT_THAT(Statuses(), ElementsAre(Pair(4, "host-a")));
  // Not started, so no message is taken and no second start runs; closing works.
  EXPECT_THAT(reentered, ElementsAre(-1, -1, 0));
}

TEST_F(DirectStatusTest, CallbackMayCloseTheSessionFromAConnectionReport) {
  ASSERT_EQ(peer_->InitDirect(params_, options_), 0);
  ASSERT_EQ(peer_->StartDirectSession(0), 0);
  ASSERT_EQ(Receive(Offer()), 0);
  int closed = -1;
  OnStatus([&](int32_t status) {
    if (status == 1) closed = peer_->CloseDirectSession();
  });
  auto connection = factory_->Created().at(0);
  RunBounded("the connected report", [&] { connection->callbacks.on_status(1); });
  EXPECT_EQ(closed, 0);
  EXPECT_THAT(Statuses(), ElementsAre(Pair(1, "host-a"), Pair(5, "host-a")));
  EXPECT_EQ(Receive(Candidate(4000)), -1) << "a closed session takes nothing";
}

// At most 1048576 bytes in all: four messages of 262144 bytes fill it.
TEST_F(DirectStatusTest, TotalOfOneMebibyte) {
  ASSERT_EQ(peer_->InitDirect(params_, options_), 0);
  ASSERT_EQ(peer_->StartDirectSession(0), 0);
  auto padded = [](json message) {
    message["pad"] = "";
    const size_t base = message.dump().size();
    message["pad"] = std::string(PeerConnection::kMaxDirectMessageBytes - base, 'x');
    return message;
  };
  ASSERT_EQ(padded(Offer()).dump().size(), PeerConnection::kMaxDirectMessageBytes);
  ASSERT_EQ(Receive(padded(Offer())), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Receive(padded(Candidate(4000 + i))), 0) << i;
  EXPECT_EQ(Receive(Candidate(5000)), -1) << "one more byte than the total allows";
}

}  // namespace
}  // namespace sorvane
