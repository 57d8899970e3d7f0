// SignalHub with a fake transport and clock: the time-driven behaviour.

#include "signal_server/signal_hub.h"

#include <gtest/gtest.h>

#include "signal_server/testing/fake_hub_transport.h"

namespace brennvale::signal_server {
namespace {

using nlohmann::json;
using testing::FakeHubClock;
using testing::FakeHubTransport;

class SignalHubTest : public ::testing::Test {
 protected:
  void Make(ServerConfig config = {}) {
    transport_ = std::make_unique<FakeHubTransport>(clock_);
    hub_ = std::make_unique<SignalHub>(config, *transport_, clock_);
  }

  json LoginReply(ConnectionId id, const std::string& user_id, json extra = json::object()) {
    hub_->OnOpen(id, "127.0.0.1");
    json login = {{"type", "login"}, {"user_id", user_id}, {"heartbeat_version", 1},
                  {"reconnect_version", 1}, {"join_delivery_version", 1}, {"ice_config_version", 1}};
    login.update(extra);
    hub_->OnMessage(id, login.dump());
    auto replies = transport_->Take(id, "login");
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? json() : replies.back();
  }

  void Send(ConnectionId id, const json& msg) { hub_->OnMessage(id, msg.dump()); }

  FakeHubClock clock_;
  std::unique_ptr<FakeHubTransport> transport_;
  std::unique_ptr<SignalHub> hub_;
};

TEST_F(SignalHubTest, ConnectionThatDoesNotLogInInTimeIsClosed) {
  ServerConfig config;
  config.login_timeout_ms = 1000;
  Make(config);
  hub_->OnOpen(1, "127.0.0.1");
  transport_->Advance(1000);
  hub_->Tick();
  EXPECT_FALSE(transport_->closed.count(1));
  transport_->Advance(1);
  hub_->Tick();
  ASSERT_TRUE(transport_->closed.count(1));
  EXPECT_EQ(transport_->closed[1].code, 1008);
}

TEST_F(SignalHubTest, PingsAtTheHeartbeatAndDropsSilentConnections) {
  ServerConfig config;
  config.heartbeat_seconds = 20;
  Make(config);
  EXPECT_EQ(LoginReply(1, "111111111")["heartbeat_seconds"], 20);
  for (int s = 1; s <= 40; ++s) {
    transport_->Advance(1000);
    hub_->Tick();
  }
  EXPECT_EQ(transport_->pings[1], 2);
  hub_->OnAlive(1);  // a pong
  for (int s = 1; s <= 55; ++s) {
    transport_->Advance(1000);
    hub_->Tick();
  }
  EXPECT_FALSE(transport_->closed.count(1));  // 2 x 20 + 15 s of silence is allowed
  transport_->Advance(1000);
  hub_->Tick();
  ASSERT_TRUE(transport_->closed.count(1));
  EXPECT_EQ(transport_->closed[1].reason, "Heartbeat timeout");
}

TEST_F(SignalHubTest, RateLimitRefillsOverTime) {
  ServerConfig config;
  config.messages_per_second = 10;
  config.message_burst = 5;
  Make(config);
  LoginReply(1, "111111111");  // spends one token
  for (int i = 0; i < 4; ++i) Send(1, {{"type", "session_resumed"}});
  EXPECT_FALSE(transport_->closed.count(1));
  transport_->Advance(100);  // one more token
  Send(1, {{"type", "session_resumed"}});
  EXPECT_FALSE(transport_->closed.count(1));
  Send(1, {{"type", "session_resumed"}});
  ASSERT_TRUE(transport_->closed.count(1));
  EXPECT_EQ(transport_->closed[1].code, 1008);
}

TEST_F(SignalHubTest, ReconnectTokenExpires) {
  ServerConfig config;
  config.reconnect_ttl_seconds = 3600;
  Make(config);
  json first = LoginReply(1, "111111111@pw");
  EXPECT_EQ(first["reconnect_expires_at"], clock_.NowSeconds() + 3600);
  hub_->OnClose(1);
  transport_->Advance(3599 * 1000);
  json ok = LoginReply(2, "111111111", {{"reconnect_token", first["reconnect_token"]}});
  EXPECT_EQ(ok["status"], "success");
  hub_->OnClose(2);
  transport_->Advance(3600 * 1000);
  hub_->Tick();
  json late = LoginReply(3, "111111111", {{"reconnect_token", ok["reconnect_token"]}});
  EXPECT_EQ(late["error_code"], "RECONNECT_TOKEN_INVALID");
}

TEST_F(SignalHubTest, AuthFailureWindowEndsAfterAMinute) {
  ServerConfig config;
  config.max_auth_failures = 2;
  Make(config);
  LoginReply(1, "111111111@pw");
  LoginReply(2, "C-2");
  auto join = [&](const std::string& tid) {
    Send(2, {{"type", "join_transmission"}, {"transmission_id", tid}, {"request_id", "1"}});
    auto replies = transport_->Take(2, "user_join_transmission");
    return replies.empty() ? std::string("admitted") : replies.back().value("error_code", "");
  };
  EXPECT_EQ(join("111111111@x"), "AUTHENTICATION_FAILED");
  EXPECT_EQ(join("111111111@y"), "AUTHENTICATION_FAILED");
  EXPECT_EQ(join("111111111@pw"), "AUTHENTICATION_THROTTLED");
  transport_->Advance(60000);
  EXPECT_EQ(join("111111111@pw"), "admitted");
  // Another client address is counted on its own.
  EXPECT_EQ(join("111111111@x"), "AUTHENTICATION_FAILED");
}

TEST_F(SignalHubTest, DelayedAndDuplicatedDeliveriesRunOnTheScheduler) {
  ServerConfig config;
  config.fault.delivery_delay_ms = 500;
  config.fault.duplicate_delivery = true;
  Make(config);
  LoginReply(1, "111111111@pw");
  LoginReply(2, "C-2");
  Send(2, {{"type", "join_transmission"}, {"transmission_id", "111111111@pw"}, {"request_id", "1"}});
  EXPECT_TRUE(transport_->Take(1, "user_join_transmission").empty());
  transport_->Advance(499);
  EXPECT_TRUE(transport_->Take(1, "user_join_transmission").empty());
  transport_->Advance(1);
  auto joins = transport_->Take(1, "user_join_transmission");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0]["delivery_id"], joins[1]["delivery_id"]);
}

TEST_F(SignalHubTest, FaultCloseAfterLoginUsesTheConfiguredCode) {
  ServerConfig config;
  config.fault.close_after_ms = 200;
  config.fault.close_code = 1001;
  Make(config);
  LoginReply(1, "111111111");
  transport_->Advance(199);
  EXPECT_FALSE(transport_->closed.count(1));
  transport_->Advance(1);
  ASSERT_TRUE(transport_->closed.count(1));
  EXPECT_EQ(transport_->closed[1].code, 1001);
  EXPECT_EQ(transport_->closed[1].reason, "Server shutdown");
}

TEST_F(SignalHubTest, ScheduledTasksDoNothingAfterTheHubIsGone) {
  ServerConfig config;
  config.fault.close_after_ms = 100;
  Make(config);
  LoginReply(1, "111111111");
  hub_.reset();
  transport_->Advance(200);
  EXPECT_TRUE(transport_->closed.empty());
}

TEST_F(SignalHubTest, SessionReportWithWrongTokenIsIgnoredAndAliveFalseEndsTheSession) {
  Make();
  LoginReply(1, "111111111@pw");
  LoginReply(2, "C-2");
  Send(2, {{"type", "join_transmission"}, {"transmission_id", "111111111@pw"}});
  json ticket = transport_->Take(1, "session_ticket").at(0);
  transport_->Take(2);
  auto offer = [&] {
    Send(1, {{"type", "offer"}, {"transmission_id", "111111111"}, {"remote_user_id", "C-2"}, {"sdp", "s"}});
    return transport_->Take(2, "offer").size();
  };
  json forged = ticket;
  forged["type"] = "session_report";
  forged["alive"] = false;
  forged["token"] = std::string(64, '0');
  Send(2, forged);
  EXPECT_EQ(offer(), 1u);
  json report = ticket;
  report["type"] = "session_report";
  report["alive"] = false;
  Send(2, report);
  EXPECT_EQ(offer(), 0u);
}

}  // namespace
}  // namespace brennvale::signal_server

namespace brennvale::signal_server {
namespace {

TEST_F(SignalHubTest, OfflineHostIsRememberedOnlyWhileItsTokenLives) {
  ServerConfig config;
  config.reconnect_ttl_seconds = 60;
  Make(config);
  LoginReply(1, "111111111@pw");                                            // with a token
  LoginReply(2, "222222222@pw", {{"reconnect_version", 0}});                // without
  LoginReply(3, "C-3");
  hub_->OnClose(1);
  hub_->OnClose(2);
  auto refusal = [&](const std::string& tid) {
    Send(3, {{"type", "join_transmission"}, {"transmission_id", tid}});
    auto replies = transport_->Take(3, "user_join_transmission");
    return replies.empty() ? json() : replies.back();
  };
  EXPECT_EQ(refusal("111111111@pw")["error_code"], "REMOTE_UNAVAILABLE");
  EXPECT_EQ(refusal("222222222@pw")["reason"], "No such transmission id");
  transport_->Advance(61000);
  hub_->Tick();
  EXPECT_EQ(refusal("111111111@pw")["reason"], "No such transmission id");
}

}  // namespace
}  // namespace brennvale::signal_server
