// The signalling client against our own server, the built
// brennvale_signal_server, over real sockets on loopback: certificate
// checks, the faults the server can inject, and what a remote peer can push
// through the server at the client.

#include <gtest/gtest.h>

#include <chrono>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "testing/signal_server_process.h"
#include "testing/ws_test_client.h"
#include "ws/testing/ws_client_fixture.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::TestCertificate;
using brennvale::testing::WsTestClient;
using nlohmann::json;

constexpr auto kWait = 5000ms;
constexpr auto kQuiet = 300ms;

void Pause(std::chrono::milliseconds d) { testing::TestWsServer::WaitFor([] { return false; }, d); }

json LoginMessage(const std::string& user_id) {
  return {{"type", "login"},         {"user_id", user_id},           {"reconnect_version", 1},
          {"join_delivery_version", 1}, {"heartbeat_version", 1},     {"ice_config_version", 1}};
}

class WsClientSignalServerTest : public testing::WsClientFixture {
 protected:
  void TearDown() override {
    ShutdownClient();
    server_.reset();
  }

  void StartServer(const TestCertificate& cert, std::vector<std::string> extra = {}) {
    SignalServerOptions options;
    options.cert_path = cert.cert_path;
    options.key_path = cert.key_path;
    options.extra_args = std::move(extra);
    server_ = std::make_unique<SignalServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  std::string UrlFor(const std::string& host) const {
    return "wss://" + host + ":" + std::to_string(server_->port()) + "/";
  }

  void ConnectAndOpen() {
    MakeClient();
    ASSERT_EQ(client_->Connect(UrlFor("localhost")), 0);
    ASSERT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; }));
  }

  // The first message of `type` the owner got at or after index `from`.
  std::optional<json> WaitForType(const std::string& type, size_t from = 0,
                                  std::chrono::milliseconds timeout = kWait) {
    std::optional<json> found;
    WaitFor(
        [&] {
          auto all = owner_.messages();
          for (size_t i = from; i < all.size(); ++i) {
            json msg = json::parse(all[i], nullptr, false);
            if (msg.is_object() && msg.value("type", "") == type) {
              found = msg;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // Sends the login and returns the reply, as the client's owner would.
  std::optional<json> LogIn(const std::string& user_id) {
    const size_t from = owner_.messages().size();
    client_->Send(LoginMessage(user_id).dump());
    return WaitForType("login", from);
  }

  std::unique_ptr<WsTestClient> LoggedInGuest(const std::string& user_id) {
    auto guest = std::make_unique<WsTestClient>(pki_->ca_cert_path());
    std::string error;
    EXPECT_TRUE(guest->Connect(server_->LocalhostUrl(), &error)) << error;
    guest->SendJson(LoginMessage(user_id));
    auto reply = guest->ReceiveType("login", kWait);
    EXPECT_TRUE(reply && (*reply)["status"] == "success");
    return guest;
  }

  // The client logs in as host "123456789" and a guest joins it.
  std::unique_ptr<WsTestClient> AdmittedGuest() {
    auto reply = LogIn("123456789@pw1234");
    EXPECT_TRUE(reply && (*reply)["status"] == "success");
    auto guest = LoggedInGuest("C-987654321");
    guest->SendJson({{"type", "join_transmission"},
                     {"user_id", "C-987654321"},
                     {"transmission_id", "123456789@pw1234"},
                     {"request_id", "1"}});
    EXPECT_TRUE(WaitForType("user_join_transmission"));
    return guest;
  }

  int ConnectionsOpened() const {
    const std::string out = server_->Output();
    int n = 0;
    for (size_t at = out.find("opened from"); at != std::string::npos;
         at = out.find("opened from", at + 1)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<SignalServerProcess> server_;
};

TEST_F(WsClientSignalServerTest, CertificateFailuresAreReportedWithTheirCode) {
  for (const auto& row : testing::TlsCases()) {
    SCOPED_TRACE(row.name);
    StartServer((pki_->*row.cert)());
    ExpectCertificateOutcome(row, UrlFor(row.url_host), [&] { return ConnectionsOpened(); });
    if (row.expected_error == 0) {
      auto reply = LogIn("111111111");
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["status"], "success");
    }
    ShutdownClient();
    server_.reset();
  }
}

TEST_F(WsClientSignalServerTest, WithheldPongsEndInAPongTimeout) {
  for (const bool withhold : {false, true}) {
    SCOPED_TRACE(withhold ? "withheld" : "answered");
    LogCapture logs;
    StartServer(pki_->valid(), withhold ? std::vector<std::string>{"--fault-withhold-pongs"}
                                        : std::vector<std::string>{});
    ConnectAndOpen();
    ASSERT_TRUE(LogIn("111111111"));
    WaitHeartbeatCaughtUp();
    clock_->Advance(3s);
    ASSERT_TRUE(WaitFor([&] { return client_->PingSequence() == 1; }));
    // The ping is handed to the I/O thread first and written after; the
    // timeout below is about a ping that really went out.
    ASSERT_TRUE(WaitFor([&] { return client_->PingDispatched(); }));
    if (!withhold) {
      ASSERT_TRUE(WaitFor([&] { return client_->PongSequence() == 1; }));
    }
    clock_->Advance(15s);
    if (withhold) {
      EXPECT_TRUE(logs.WaitFor("Pong timeout exceeded: seq=1 dispatched=true"));
      EXPECT_EQ(client_->PongSequence(), 0u);
      auto s = WaitScheduled(0);
      clock_->Advance(std::chrono::milliseconds(s.delay_ms + 1));
      EXPECT_TRUE(WaitFor([&] { return ConnectionsOpened() == 2; }));
    } else {
      // The next ping goes out where a timeout would have been.
      EXPECT_TRUE(WaitFor([&] { return client_->PingSequence() == 2; }));
      WaitHeartbeatCaughtUp();
      EXPECT_EQ(logs.Count("Pong timeout exceeded"), 0);
      EXPECT_EQ(client_->GetReconnectSnapshot().schedule_count, 0u);
    }
    ShutdownClient();
    server_.reset();
  }
}

TEST_F(WsClientSignalServerTest, ServerClosesAreClassifiedAsTheServerMeansThem) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool by_stop;  // SIGTERM instead of SIGUSR1
    bool restart;
  };
  const std::vector<Row> rows = {
      {"1012 restart", {}, false, true},
      {"1001 Server shutdown", {"--fault-close-code", "1001"}, false, true},
      {"stopping server", {}, true, true},
      {"normal close", {"--fault-close-code", "1000"}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    owner_.ClearStatuses();
    StartServer(pki_->valid(), row.args);
    ConnectAndOpen();
    ASSERT_TRUE(LogIn("111111111"));
    if (row.by_stop) {
      server_->Stop();
    } else {
      ASSERT_TRUE(server_->CloseAllConnections());
    }
    ExpectReconnectAfterClose(row.restart);
    ShutdownClient();
    server_.reset();
  }
}

TEST_F(WsClientSignalServerTest, RetryAfterRefusalDelaysTheNextLogin) {
  StartServer(pki_->valid(),
              {"--fault-refuse-login-retry-after", "7", "--fault-refuse-login-count", "1"});
  ConnectAndOpen();
  auto reply = LogIn("111111111");
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["status"], "fail");
  ASSERT_TRUE((*reply)["retry_after"].is_number_integer());
  // What the owner does with a refused login that names a delay.
  client_->SetRetryAfter((*reply)["retry_after"].get<int32_t>());
  auto s = WaitScheduled(0);
  EXPECT_EQ(s.base_seconds, 7);
  EXPECT_GE(s.delay_ms, 7000);
  EXPECT_LE(s.delay_ms, 10500);
  clock_->Advance(std::chrono::milliseconds(s.delay_ms + 1));
  ASSERT_TRUE(WaitFor([&] { return ConnectionsOpened() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; }));
  reply = LogIn("111111111");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "success");
}

TEST_F(WsClientSignalServerTest, DuplicateAndDelayedDeliveriesKeepOneDeliveryId) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    size_t copies;
    std::chrono::milliseconds not_before;
  };
  const std::vector<Row> rows = {
      {"duplicated", {"--fault-duplicate-delivery"}, 2, 0ms},
      {"delayed", {"--fault-delivery-delay-ms", "600"}, 1, 400ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartServer(pki_->valid(), row.args);
    ConnectAndOpen();
    auto login = LogIn("123456789@pw1234");
    ASSERT_TRUE(login && (*login)["status"] == "success");
    auto guest = LoggedInGuest("C-987654321");
    const size_t from = owner_.messages().size();
    guest->SendJson({{"type", "join_transmission"},
                     {"user_id", "C-987654321"},
                     {"transmission_id", "123456789@pw1234"},
                     {"request_id", "1"}});
    if (row.not_before > 0ms) {
      EXPECT_FALSE(WaitForType("user_join_transmission", from, row.not_before));
    }
    std::vector<json> joins;
    WaitFor([&] {
      joins.clear();
      auto all = owner_.messages();
      for (size_t i = from; i < all.size(); ++i) {
        json msg = json::parse(all[i], nullptr, false);
        if (msg.is_object() && msg.value("type", "") == "user_join_transmission") joins.push_back(msg);
      }
      return joins.size() >= row.copies;
    });
    Pause(kQuiet);
    ASSERT_EQ(joins.size(), row.copies);
    for (const json& join : joins) {
      EXPECT_EQ(join["delivery_id"], joins[0]["delivery_id"]);
      EXPECT_EQ(join["user_id"], "C-987654321");
      // Every copy is acknowledged, as the owner does.
      client_->Send(json{{"type", "join_receipt"},
                         {"delivery_id", join["delivery_id"]},
                         {"transmission_id", "123456789"},
                         {"user_id", "C-987654321"}}
                        .dump());
    }
    auto queued = guest->ReceiveType("join_delivery", kWait);
    ASSERT_TRUE(queued);
    EXPECT_EQ((*queued)["status"], "queued");
    auto received = guest->ReceiveType("join_delivery", kWait);
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["status"], "received");
    EXPECT_FALSE(guest->ReceiveType("join_delivery", kQuiet));
    ShutdownClient();
    server_.reset();
  }
}

// A remote peer cannot make the client drop its connection: what the server
// routes to it never fills the client's 1 MiB callback queue, even while the
// client's owner is busy.
TEST_F(WsClientSignalServerTest, LargeRoutedMessagesCannotOverflowTheClientQueue) {
  LogCapture logs;
  StartServer(pki_->valid());
  ConnectAndOpen();
  auto guest = AdmittedGuest();
  // The host's offer first: answers go only to an offer of the session.
  client_->Send(json{{"type", "offer"}, {"transmission_id", "123456789"}, {"remote_user_id", "C-987654321"},
                     {"sdp", "v=0"}}
                    .dump());
  ASSERT_TRUE(guest->ReceiveType("offer", kWait));
  owner_.CloseGate();
  guest->SendJson({{"type", "client_info"}, {"remote_user_id", "123456789"}});
  ASSERT_TRUE(owner_.WaitInGate());

  const auto routed = [&](json msg) {
    msg["transmission_id"] = "123456789";
    msg["remote_user_id"] = "123456789";
    guest->SendJson(msg);
  };
  const auto burst_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    routed({{"type", "new_candidate"}, {"sdp", std::string(600 * 1000, 'c')}, {"ufrag", "u"}});
  }
  for (int i = 0; i < 9; ++i) routed({{"type", "answer"}, {"sdp", std::string(128 * 1024, 's')}});
  // Hold the owner while the server works through the burst; under load the
  // refusals can be far apart.
  int refused = 0;
  while (refused < 2 + 1 && guest->ReceiveType("error", kWait)) ++refused;
  while (guest->ReceiveType("error", 1500ms)) ++refused;
  EXPECT_GE(refused, 2 + 1);  // the candidates, and the answers past the burst
  const double burst_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - burst_start).count();

  owner_.OpenGate();
  // Every routed message ends either refused or delivered to the owner.
  const auto answers_delivered = [&] {
    size_t answers = 0;
    for (const auto& text : owner_.messages()) {
      EXPECT_EQ(text.find("\"new_candidate\""), std::string::npos);
      if (text.find("\"answer\"") != std::string::npos) ++answers;
    }
    return answers;
  };
  ASSERT_TRUE(WaitFor([&] {
    while (guest->ReceiveType("error", 10ms)) ++refused;
    return answers_delivered() + static_cast<size_t>(refused - 2) >= 9u;
  }));
  Pause(kQuiet);
  while (guest->ReceiveType("error", 10ms)) ++refused;
  const size_t answers = answers_delivered();
  EXPECT_EQ(logs.Count("WebSocket application queue full"), 0);
  EXPECT_EQ(client_->GetReconnectSnapshot().schedule_count, 0u);
  EXPECT_EQ(client_->GetStatus(), WsStatus::kOpen);
  EXPECT_EQ(ConnectionsOpened(), 2);  // the client and the guest, once each
  EXPECT_GE(answers, 1u);
  EXPECT_EQ(answers, 9u - static_cast<size_t>(refused - 2));
  // What reached the held client is the server's routing budget: its 384 KiB
  // burst plus 128 KiB/s over the time the server took to work through the
  // messages (long on a loaded machine), plus the answer that drew on it last.
  EXPECT_LE(static_cast<double>(answers * 128 * 1024), 384.0 * 1024 + 128.0 * 1024 * burst_seconds + 128.0 * 1024)
      << burst_seconds << " s";
}

}  // namespace
}  // namespace sorvane
