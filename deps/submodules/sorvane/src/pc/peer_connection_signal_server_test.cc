// Two peers meet through the real signalling server on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "pc/peer_connection.h"
#include "pc/testing/fake_connection.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"
#include "ws/testing/fake_ws_clock.h"
#include "ws/testing/test_ws_server.h"

namespace sorvane {
namespace {

using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::TestPki;
using nlohmann::json;
using testing::FakeConnection;
using testing::FakeConnectionFactory;
using ::testing::ElementsAre;

bool WaitFor(const std::function<bool()>& pred) {
  return sorvane::testing::TestWsServer::WaitFor(pred, std::chrono::milliseconds(10000));
}

struct TestPeer {
  explicit TestPeer(const std::string& user_id, std::shared_ptr<WsClock> clock = nullptr) {
    PeerConnectionCallbacks callbacks;
    callbacks.on_signal_status = [this](int32_t s, const std::string&) {
      std::lock_guard lock(mutex);
      signal_statuses.push_back(s);
    };
    callbacks.on_connection_status = [this](int32_t s, const std::string& id) {
      std::lock_guard lock(mutex);
      connection_statuses.emplace_back(s, id);
    };
    callbacks.on_signal_message = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      app_messages.push_back(text);
    };
    PeerConnectionDeps deps;
    deps.connection_factory = factory;
    deps.clock = std::move(clock);
    peer = std::make_unique<PeerConnection>(user_id, callbacks, deps);
  }
  ~TestPeer() { peer->Destroy(); }

  std::vector<int32_t> Statuses() {
    std::lock_guard lock(mutex);
    return signal_statuses;
  }
  std::shared_ptr<FakeConnection> Connection(size_t i) {
    auto created = factory->Created();
    return i < created.size() ? created[i] : nullptr;
  }

  std::shared_ptr<FakeConnectionFactory> factory = std::make_shared<FakeConnectionFactory>();
  std::unique_ptr<PeerConnection> peer;
  std::mutex mutex;
  std::vector<int32_t> signal_statuses;
  std::vector<std::pair<int32_t, std::string>> connection_statuses;
  std::vector<std::string> app_messages;
};

class PeerOverSignalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_.InstallAsTrustStore();
    SignalServerOptions options;
    options.cert_path = pki_.valid().cert_path;
    options.key_path = pki_.valid().key_path;
    options.extra_args = {"--stun", "stun:127.0.0.1:3478"};
    server_ = std::make_unique<SignalServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  void LogIn(TestPeer& p) {
    ASSERT_EQ(p.peer->StartSignaling(server_->LocalhostUrl() + "/", ""), 0);
    ASSERT_TRUE(WaitFor([&] { return p.peer->GetSignalStatus() == SignalStatus::kConnected; }))
        << server_->Output();
  }

  TestPki pki_;
  std::unique_ptr<SignalServerProcess> server_;
};

TEST_F(PeerOverSignalServerTest, OfferAnswerAndCandidatesTravelBothWays) {
  TestPeer host("123456789@hostpw");
  TestPeer guest("C-987654321");
  LogIn(host);
  LogIn(guest);
  EXPECT_THAT(host.Statuses(), ElementsAre(0, 1));
  EXPECT_THAT(guest.Statuses(), ElementsAre(0, 1));

  ASSERT_EQ(guest.peer->Join("123456789@hostpw"), 0);
  ASSERT_TRUE(WaitFor([&] { return host.Connection(0) != nullptr; })) << server_->Output();
  auto at_host = host.Connection(0);
  ASSERT_TRUE(at_host->WaitForWork(1));
  EXPECT_EQ(at_host->Work()[0].kind, IceWorkMsg::kRemoteJoined);
  EXPECT_EQ(at_host->info.remote_user_id, "C-987654321");
  const std::string tid = at_host->info.transmission_id;

  // The host offers through its connection's signal sender.
  ASSERT_EQ(at_host->sender->Send(json{{"type", "offer"}, {"transmission_id", tid},
                                       {"user_id", "123456789"}, {"remote_user_id", "C-987654321"},
                                       {"sdp", "v=0 host"}}
                                      .dump()),
            0);
  ASSERT_TRUE(WaitFor([&] { return guest.Connection(0) != nullptr; })) << server_->Output();
  auto at_guest = guest.Connection(0);
  ASSERT_TRUE(at_guest->WaitForWork(1));
  EXPECT_EQ(at_guest->Work()[0].kind, IceWorkMsg::kRemoteOffer);
  EXPECT_EQ(at_guest->Work()[0].sdp, "v=0 host");
  EXPECT_EQ(at_guest->info.remote_user_id, "123456789");

  const std::string candidate = "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host";
  at_guest->sender->Send(json{{"type", "answer"}, {"transmission_id", tid}, {"user_id", "C-987654321"},
                              {"remote_user_id", "123456789"}, {"sdp", "v=0 guest"}}
                             .dump());
  at_guest->sender->Send(json{{"type", "new_candidate"}, {"transmission_id", tid},
                              {"user_id", "C-987654321"}, {"remote_user_id", "123456789"},
                              {"sdp", candidate}, {"ufrag", "gUf"}}
                             .dump());
  at_host->sender->Send(json{{"type", "new_candidate"}, {"transmission_id", tid}, {"user_id", "123456789"},
                             {"remote_user_id", "C-987654321"}, {"sdp", candidate}, {"ufrag", "hUf"}}
                            .dump());
  ASSERT_TRUE(at_host->WaitForWork(3)) << server_->Output();
  EXPECT_EQ(at_host->Work()[1].kind, IceWorkMsg::kRemoteAnswer);
  EXPECT_EQ(at_host->Work()[1].sdp, "v=0 guest");
  EXPECT_EQ(at_host->Work()[2].kind, IceWorkMsg::kRemoteCandidate);
  EXPECT_EQ(at_host->Work()[2].candidate, "a=" + candidate);
  EXPECT_EQ(at_host->Work()[2].ufrag, "gUf");
  ASSERT_TRUE(at_guest->WaitForWork(2));
  EXPECT_EQ(at_guest->Work()[1].ufrag, "hUf");

  ASSERT_EQ(guest.peer->Leave("123456789@hostpw"), 0);
  EXPECT_EQ(guest.peer->ConnectionCount(), 0u);
  EXPECT_TRUE(WaitFor([&] { return host.peer->ConnectionCount() == 0; })) << server_->Output();
}

TEST_F(PeerOverSignalServerTest, WrongPasswordIsRefused) {
  TestPeer host("123456789@hostpw");
  TestPeer guest("C-987654321");
  LogIn(host);
  LogIn(guest);
  ASSERT_EQ(guest.peer->Join("123456789@wrong"), 0);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(guest.mutex);
    return !guest.connection_statuses.empty();
  })) << server_->Output();
  std::lock_guard lock(guest.mutex);
  EXPECT_EQ(guest.connection_statuses[0].first, 6);  // incorrect password
  EXPECT_EQ(host.peer->ConnectionCount(), 0u);
}

TEST_F(PeerOverSignalServerTest, ServerRestartIsReportedAndTheJoinWaitsForTheNewLogin) {
  auto clock = std::make_shared<testing::FakeWsClock>();
  TestPeer host("123456789@hostpw");
  TestPeer guest("C-987654321", clock);
  LogIn(host);
  LogIn(guest);
  // SIGTERM: every client is closed with 1001 "Server shutdown".
  std::string error;
  ASSERT_TRUE(server_->Restart(&error)) << error;
  EXPECT_TRUE(WaitFor([&] { return guest.peer->GetSignalStatus() == SignalStatus::kServerRestarting; }));
  EXPECT_EQ(guest.peer->Join("123456789@hostpw"), 0);
  EXPECT_EQ(guest.peer->QueuedJoin(), "123456789@hostpw");
  // The host (real clock) waits out its spread; the guest's clock jumps past it.
  ASSERT_TRUE(WaitFor([&] { return host.peer->GetSignalStatus() == SignalStatus::kServerRestarting; }));
  host.peer->ForceSignalReconnect();
  ASSERT_TRUE(WaitFor([&] { return host.peer->GetSignalStatus() == SignalStatus::kConnected; }))
      << server_->Output();
  clock->Advance(std::chrono::seconds(100));
  ASSERT_TRUE(WaitFor([&] { return guest.peer->GetSignalStatus() == SignalStatus::kConnected; }))
      << server_->Output();
  EXPECT_FALSE(guest.peer->QueuedJoin());
  EXPECT_TRUE(WaitFor([&] { return host.Connection(0) != nullptr; })) << server_->Output();
  auto statuses = guest.Statuses();
  EXPECT_EQ(statuses.back(), 1);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), 7), statuses.end());
}

}  // namespace
}  // namespace sorvane
