// SignalHub with a fake transport and clock: the time-driven behaviour.

#include "signal_server/signal_hub.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "signal_server/testing/fake_hub_transport.h"

namespace brennvale::signal_server {
namespace {

using nlohmann::json;
using testing::FakeHubClock;
using testing::FakeHubTransport;

// Drives a SignalHub by hand: the test picks connection ids, calls OnOpen, OnMessage, OnClose and
// Tick itself, and reads what the hub sent from the fake transport by connection id and message
// type. hub_ and transport_ are null until Make runs, so a test sets up its config and calls Make
// before anything else.
class SignalHubTest : public ::testing::Test {
 protected:
  // May be called again within one test: each call gives a new transport and hub, so connection
  // ids can be reused, while clock_ carries on from where it stood.
  void Make(ServerConfig config = {}) {
    transport_ = std::make_unique<FakeHubTransport>(clock_);
    hub_ = std::make_unique<SignalHub>(config, *transport_, clock_);
  }

  // Opens the connection and logs it in with each listed feature at version 1. Keys in extra
  // replace the defaults, so {"reconnect_version", 0} logs in without a reconnect token. The reply
  // is taken out of the transport, which leaves later Take calls with newer messages. If no reply
  // came, the expectation fails and a null json is returned.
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

  // Declared first so that it is destroyed last: the transport is built on the clock, and the hub
  // on both. Members go in reverse order, hub, transport, clock.
  FakeHubClock clock_;
  std::unique_ptr<FakeHubTransport> transport_;
  std::unique_ptr<SignalHub> hub_;
};

TEST_F(SignalHubTest, ConnectionThatDoesNotLogInInTimeIsClosed) {
  ServerConfig config;
  config.login_timeout_ms = 1000;
  Make(config);
  hub_->OnOpen(1, "127.0.0.1");
  // Exactly 1000 ms is still within the limit; the connection is closed at the first Tick past it,
  // at 1001 ms.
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
  // One Tick a second, so each heartbeat falls due on its own Tick: at 20 s and at 40 s, which
  // makes the two pings expected below.
  for (int s = 1; s <= 40; ++s) {
    transport_->Advance(1000);
    hub_->Tick();
  }
  EXPECT_EQ(transport_->pings[1], 2);
  // Restarts the count of silence, which stands at 40 s since the login. Without it the 56th
  // silent second would come 16 ticks into the next loop, and the connection would be closed
  // there.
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
  // With the login these four spend the whole burst of 5, and the connection is still open at zero
  // tokens.
  for (int i = 0; i < 4; ++i) Send(1, {{"type", "session_resumed"}});
  EXPECT_FALSE(transport_->closed.count(1));
  // At 10 messages a second, 100 ms earns 100 / 1000 x 10 = 1 token. The next message spends it
  // and the one after finds none, which closes the connection.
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
  // The id comes without its password: a valid token is accepted in its place. At 3599 s it has
  // one second left, and the login hands out a new token with a lifetime of its own.
  json ok = LoginReply(2, "111111111", {{"reconnect_token", first["reconnect_token"]}});
  EXPECT_EQ(ok["status"], "success");
  hub_->OnClose(2);
  // The second token was issued at this moment less 3600 s, so it is refused exactly at its
  // expiry, not one second later.
  transport_->Advance(3600 * 1000);
  hub_->Tick();
  json late = LoginReply(3, "111111111", {{"reconnect_token", ok["reconnect_token"]}});
  EXPECT_EQ(late["error_code"], "RECONNECT_TOKEN_INVALID");
}

// At the cap of 65,536 reconnect records the one that would expire first
// makes room for a new one; the others still log in.
TEST_F(SignalHubTest, FullReconnectRecordsGiveWayFromTheFirstToExpire) {
  constexpr int kCap = 65536;
  spdlog::set_level(spdlog::level::warn);  // two lines a login otherwise
  Make();
  std::vector<std::string> tokens;
  // Runs to kCap inclusive, so 65,537 logins are made, one more than the cap. The last one is what
  // pushes out a record.
  for (int i = 0; i <= kCap; ++i) {
    tokens.push_back(LoginReply(i + 1, "C-" + std::to_string(i))["reconnect_token"].get<std::string>());
    // The first two expire before the rest, the second after the first.
    if (i < 2) transport_->Advance(1000);
  }
  // The level belongs to the process-wide logger, so it is put back for the tests that run after
  // this one.
  spdlog::set_level(spdlog::level::info);
  // The loop used connection ids 1 to kCap + 1, so kCap + 10 + i starts beyond them. The old
  // connections are still open here; the token is what lets the new one take over an id in use.
  auto again = [&](int i) {
    return LoginReply(kCap + 10 + i, "C-" + std::to_string(i), {{"reconnect_token", tokens[i]}});
  };
  EXPECT_EQ(again(0)["error_code"], "RECONNECT_TOKEN_INVALID");
  EXPECT_EQ(again(1)["status"], "success");
  EXPECT_EQ(again(kCap)["status"], "success");
}

TEST_F(SignalHubTest, AuthFailureWindowEndsAfterAMinute) {
  ServerConfig config;
  config.max_auth_failures = 2;
  Make(config);
  LoginReply(1, "111111111@pw");
  LoginReply(2, "C-2");
  // An admitted join sends user_join_transmission to the host, not to the guest, so no such
  // message on connection 2 is read as "admitted". A refusal comes back to the guest with an
  // error_code.
  auto join = [&](const std::string& tid) {
    Send(2, {{"type", "join_transmission"}, {"transmission_id", tid}, {"request_id", "1"}});
    auto replies = transport_->Take(2, "user_join_transmission");
    return replies.empty() ? std::string("admitted") : replies.back().value("error_code", "");
  };
  EXPECT_EQ(join("111111111@x"), "AUTHENTICATION_FAILED");
  EXPECT_EQ(join("111111111@y"), "AUTHENTICATION_FAILED");
  // Two failures have reached max_auth_failures, so even the right password is turned away until
  // the window ends.
  EXPECT_EQ(join("111111111@pw"), "AUTHENTICATION_THROTTLED");
  transport_->Advance(60000);
  // The right password works again after 60 s, and the wrong one that follows is answered as a
  // plain failure, so the count has started over.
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
  // 499 ms is one short of the delay. Advance alone runs what has fallen due; this test calls no
  // Tick.
  transport_->Advance(499);
  EXPECT_TRUE(transport_->Take(1, "user_join_transmission").empty());
  transport_->Advance(1);
  auto joins = transport_->Take(1, "user_join_transmission");
  ASSERT_EQ(joins.size(), 2u);
  // Both copies carry the same delivery_id, which is how a receiver can tell a repeat from a
  // second join.
  EXPECT_EQ(joins[0]["delivery_id"], joins[1]["delivery_id"]);
}

TEST_F(SignalHubTest, FaultCloseAfterLoginUsesTheConfiguredCode) {
  ServerConfig config;
  config.fault.close_after_ms = 200;
  config.fault.close_code = 1001;
  Make(config);
  LoginReply(1, "111111111");
  // The close is a scheduled task counted from the login, so it runs inside Advance at 200 ms
  // without a Tick.
  transport_->Advance(199);
  EXPECT_FALSE(transport_->closed.count(1));
  transport_->Advance(1);
  ASSERT_TRUE(transport_->closed.count(1));
  EXPECT_EQ(transport_->closed[1].code, 1001);
  EXPECT_EQ(transport_->closed[1].reason, "Server shutdown");
}

TEST_F(SignalHubTest, WithheldPasswordChangeRepliesStillChangeThePassword) {
  // Withheld after one answered change: the second change gets no reply, yet
  // only its password admits a join; with the fault off every change is answered.
  struct Row {
    // How many password changes are answered before replies stop; -1 turns the fault off.
    int withhold_after;
    // Replies expected to the second change: none when withheld after one, one when the fault is
    // off.
    size_t second_replies;
  };
  // Each row calls Make, so the second starts with no logins or passwords left from the first and
  // can use connections 1 and 2 again.
  for (const Row row : {Row{1, 0}, Row{-1, 1}}) {
    SCOPED_TRACE(row.withhold_after);
    ServerConfig config;
    config.fault.withhold_password_change_replies_after = row.withhold_after;
    Make(config);
    LoginReply(1, "111111111@old001");
    LoginReply(2, "C-2");
    Send(1, {{"type", "change_password"}, {"new_password", "new001"}, {"request_id", "r1"}});
    const auto first = transport_->Take(1, "change_password");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].value("status", ""), "success");
    EXPECT_EQ(first[0].value("request_id", ""), "r1");
    Send(1, {{"type", "change_password"}, {"new_password", "new002"}, {"request_id", "r2"}});
    EXPECT_EQ(transport_->Take(1, "change_password").size(), row.second_replies);
    auto join = [&](const std::string& tid) {
      Send(2, {{"type", "join_transmission"}, {"transmission_id", tid}, {"request_id", "1"}});
      auto replies = transport_->Take(2, "user_join_transmission");
      return replies.empty() ? std::string("admitted") : replies.back().value("error_code", "");
    };
    // new001 was confirmed to the host but has since been replaced, so it must fail in both rows,
    // whether or not the second change was answered.
    EXPECT_EQ(join("111111111@new001"), "AUTHENTICATION_FAILED");
    EXPECT_EQ(join("111111111@new002"), "admitted");
  }
}

TEST_F(SignalHubTest, ScheduledTasksDoNothingAfterTheHubIsGone) {
  ServerConfig config;
  config.fault.close_after_ms = 100;
  Make(config);
  LoginReply(1, "111111111");
  // The close is still scheduled for 100 ms when the hub goes. Advancing to 200 ms runs past that
  // point while the transport and clock are alive, so the task has to notice that its hub no
  // longer exists.
  hub_.reset();
  transport_->Advance(200);
  EXPECT_TRUE(transport_->closed.empty());
}

TEST_F(SignalHubTest, SessionReportWithWrongTokenIsIgnoredAndAliveFalseEndsTheSession) {
  Make();
  LoginReply(1, "111111111@pw");
  LoginReply(2, "C-2");
  Send(2, {{"type", "join_transmission"}, {"transmission_id", "111111111@pw"}});
  // The host's copy of the ticket serves as the base for both reports below, so they name the real
  // session. The guest's queue is then emptied so that it holds nothing but what the offers bring.
  json ticket = transport_->Take(1, "session_ticket").at(0);
  transport_->Take(2);
  // Probes whether the session exists: the host's offer reaches the guest while it does, giving 1,
  // and is not delivered once it has ended, giving 0.
  auto offer = [&] {
    Send(1, {{"type", "offer"}, {"transmission_id", "111111111"}, {"remote_user_id", "C-2"}, {"sdp", "s"}});
    return transport_->Take(2, "offer").size();
  };
  json forged = ticket;
  forged["type"] = "session_report";
  forged["alive"] = false;
  // The token is the one field that differs from the genuine report sent later, so the different
  // outcome can come from nothing else.
  forged["token"] = std::string(64, '0');
  Send(2, forged);
  EXPECT_EQ(offer(), 1u);
  json report = ticket;
  report["type"] = "session_report";
  report["alive"] = false;
  Send(2, report);
  EXPECT_EQ(offer(), 0u);
}

// A session lasts until both of its ends are gone or one leaves it; a
// host's leave ends every session of its transmission, a guest's only its own.
TEST_F(SignalHubTest, SessionsEndWithBothEndsOrALeave) {
  Make();
  const std::string a = "111111111", b = "222222222";
  LoginReply(1, a + "@pw");
  LoginReply(2, b + "@pw");
  LoginReply(3, "C-3");
  LoginReply(4, "C-4");
  auto join = [&](ConnectionId guest, const std::string& host) {
    Send(guest, {{"type", "join_transmission"}, {"transmission_id", host + "@pw"}});
    EXPECT_EQ(transport_->Take(guest, "session_ticket").size(), 1u) << host;
  };
  // Whether a candidate from `from` (user `from_id`) reaches host `host` on `to`.
  auto routes = [&](ConnectionId from, const std::string& host, ConnectionId to) {
    // A guest addresses the host by the host's id in both fields. Delivery depends on a session
    // between the two users, so this doubles as a test of whether one exists.
    Send(from, {{"type", "new_candidate"}, {"transmission_id", host}, {"remote_user_id", host}, {"sdp", "c"}});
    return transport_->Take(to, "new_candidate").size() == 1;
  };
  join(3, a);
  join(3, b);
  join(4, a);
  transport_->Take(1);
  transport_->Take(2);

  // The guest's end went and came back: its hosts stayed, so did the sessions.
  hub_->OnClose(3);
  // The same user on a new connection, without joining again: sessions belong to user ids, so both
  // still route from connection 5.
  LoginReply(5, "C-3");
  EXPECT_TRUE(routes(5, a, 1));
  EXPECT_TRUE(routes(5, b, 2));

  // The host leaves its transmission: both of its guests are told, the
  // guest's session with the other host stays.
  Send(1, {{"type", "user_leave_transmission"}, {"transmission_id", a}});
  EXPECT_EQ(transport_->Take(5, "user_leave_transmission").size(), 1u);
  EXPECT_EQ(transport_->Take(4, "user_leave_transmission").size(), 1u);
  EXPECT_FALSE(routes(5, a, 1));
  EXPECT_FALSE(routes(4, a, 1));
  EXPECT_TRUE(routes(5, b, 2));

  // A guest leaving ends only its own session with that host.
  join(4, b);
  Send(5, {{"type", "user_leave_transmission"}, {"transmission_id", b}});
  EXPECT_EQ(transport_->Take(2, "user_leave_transmission").size(), 1u);
  EXPECT_FALSE(routes(5, b, 2));
  // C-4 joined the same host just before, and its session must outlive the other guest's leave.
  EXPECT_TRUE(routes(4, b, 2));

  // Host first, then guest: with both ends gone the session is over.
  hub_->OnClose(2);
  hub_->OnClose(4);
  LoginReply(6, b + "@pw");
  LoginReply(7, "C-4");
  EXPECT_FALSE(routes(7, b, 6));
  // Logging in again under the same ids did not bring the session back; it takes a new join.
  join(7, b);
  EXPECT_TRUE(routes(7, b, 6));
}

}  // namespace
}  // namespace brennvale::signal_server

namespace brennvale::signal_server {
namespace {

// With a token or without, an offline host's password keeps its ID for the
// reconnect lifetime after it left; a session peer without one is gone.
TEST_F(SignalHubTest, OfflineHostIsRememberedForTheReconnectLifetime) {
  // Timeline with a 60 s lifetime: the first host leaves at 0 s and the second at 30 s. At 61 s
  // the first is forgotten while the second, gone for 31 s, is still known; at 91 s the second has
  // been gone for 61 s and is forgotten too.
  ServerConfig config;
  config.reconnect_ttl_seconds = 60;
  Make(config);
  LoginReply(1, "111111111@pw");                                            // with a token
  LoginReply(2, "222222222@pw", {{"reconnect_version", 0}});                // without
  LoginReply(4, "C-4");
  LoginReply(3, "C-3");
  hub_->OnClose(1);
  hub_->OnClose(4);
  transport_->Advance(30000);
  hub_->OnClose(2);
  auto refusal = [&](const std::string& tid) {
    Send(3, {{"type", "join_transmission"}, {"transmission_id", tid}});
    auto replies = transport_->Take(3, "user_join_transmission");
    return replies.empty() ? json() : replies.back();
  };
  EXPECT_EQ(refusal("111111111@pw")["error_code"], "REMOTE_UNAVAILABLE");
  EXPECT_EQ(refusal("222222222@pw")["error_code"], "REMOTE_UNAVAILABLE");
  // C-4 had logged in and left at the same time as the first host, but without a password nothing
  // is kept for it, so it is answered like an id that never existed.
  EXPECT_EQ(refusal("C-4")["reason"], "No such transmission id");
  // The two hosts; C-4 is not counted.
  EXPECT_EQ(hub_->remembered_id_count(), 2u);
  transport_->Advance(31000);
  hub_->Tick();
  EXPECT_EQ(refusal("111111111@pw")["reason"], "No such transmission id");
  EXPECT_EQ(refusal("222222222@pw")["error_code"], "REMOTE_UNAVAILABLE");
  transport_->Advance(30000);
  hub_->Tick();
  EXPECT_EQ(refusal("222222222@pw")["reason"], "No such transmission id");
  EXPECT_EQ(hub_->remembered_id_count(), 0u);
}

// A login whose connection has begun to close no longer holds its ID, but
// the ID's password still guards it.
TEST_F(SignalHubTest, ALoginUnderAnIdWhoseConnectionIsClosingIsCheckedAsForAnOfflineOne) {
  struct Case {
    const char* first;
    const char* second;
    // Whether connection 1 is marked as closing before the second login arrives.
    bool closing;
    const char* error;  // empty: the second login succeeds
  };
  const Case cases[] = {
      {"C-5", "C-5", true, ""},
      {"C-5", "C-5", false, "USER_ID_IN_USE"},
      {"111111111@pw", "111111111@pw", true, ""},
      {"111111111@pw", "111111111@other", true, "AUTHENTICATION_FAILED"},
      {"111111111@pw", "111111111", true, "PASSWORD_REQUIRED"},
      {"111111111@pw", "111111111@pw", false, "USER_ID_IN_USE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second + (c.closing ? ", closing" : ", open"));
    Make();
    ASSERT_EQ(LoginReply(1, c.first)["status"], "success");
    // The transport reports the connection as closing while the hub has not yet had its OnClose,
    // which is the gap between the two that this test is about.
    if (c.closing) transport_->closing.insert(1);
    const json reply = LoginReply(2, c.second);
    if (*c.error) {
      EXPECT_EQ(reply["error_code"], c.error);
      continue;
    }
    EXPECT_EQ(reply["status"], "success");
    // The old connection's close, when it comes, leaves the new login alone.
    hub_->OnClose(1);
    // A third login is refused as in use, which shows that the second still holds the id after the
    // late OnClose of connection 1.
    EXPECT_EQ(LoginReply(3, c.second)["error_code"], "USER_ID_IN_USE");
  }
}

}  // namespace
}  // namespace brennvale::signal_server

namespace brennvale::signal_server {
namespace {

// Adds presence helpers to the fixture and starts each test with a default hub, so these tests do
// not call Make themselves.
class PresenceIndexTest : public SignalHubTest {
 protected:
  void SetUp() override { Make(); }

  // Sends the whole list of ids to watch. The hub answers with one presence snapshot whether or
  // not it subscribes; taking that here keeps it out of later checks that a queue is empty.
  void Watch(ConnectionId id, const std::vector<std::string>& ids, bool subscribe = true) {
    Send(id, {{"type", "recent_connections_presence"}, {"devices", ids}, {"subscribe", subscribe}});
    EXPECT_EQ(transport_->Take(id, "presence").size(), 1u);
  }

  // The presence updates `id` received since the last call, as "user:online".
  std::vector<std::string> Updates(ConnectionId id) {
    std::vector<std::string> out;
    for (const auto& msg : transport_->Take(id, "presence_update")) {
      out.push_back(msg["id"].get<std::string>() + (msg["online"].get<bool>() ? ":on" : ":off"));
    }
    return out;
  }
};

TEST_F(PresenceIndexTest, SubscribeLoginAndDisconnectReachOnlyWatchers) {
  LoginReply(1, "watcher-a");
  LoginReply(2, "watcher-b");
  LoginReply(3, "bystander");
  Watch(1, {"target", "other"});
  Watch(2, {"target"});
  Watch(3, {"other"}, /*subscribe=*/false);  // asks once, does not watch
  // Ids can be watched before they have ever logged in. The bystander asked about "other" without
  // subscribing, so that count stays at 1.
  EXPECT_EQ(hub_->presence_watcher_count("target"), 2u);
  EXPECT_EQ(hub_->presence_watcher_count("other"), 1u);

  LoginReply(4, "target");
  EXPECT_EQ(Updates(1), std::vector<std::string>{"target:on"});
  EXPECT_EQ(Updates(2), std::vector<std::string>{"target:on"});
  EXPECT_TRUE(Updates(3).empty());
  EXPECT_TRUE(Updates(4).empty());

  hub_->OnClose(4);
  EXPECT_EQ(Updates(1), std::vector<std::string>{"target:off"});
  EXPECT_EQ(Updates(2), std::vector<std::string>{"target:off"});
  EXPECT_TRUE(Updates(3).empty());
}

TEST_F(PresenceIndexTest, ResubscribingReplacesAndUnsubscribingClearsTheWatchList) {
  LoginReply(1, "watcher");
  Watch(1, {"first", "second"});
  // "second" is in both lists and must still count its watcher once, not twice.
  Watch(1, {"second", "third"});
  EXPECT_EQ(hub_->presence_watcher_count("first"), 0u);
  EXPECT_EQ(hub_->presence_watcher_count("second"), 1u);
  EXPECT_EQ(hub_->presence_watcher_count("third"), 1u);
  LoginReply(2, "first");
  LoginReply(3, "third");
  EXPECT_EQ(Updates(1), std::vector<std::string>{"third:on"});

  // The ids sent with subscribe false are not kept: the request empties the connection's watch
  // list.
  Watch(1, {"second", "third"}, /*subscribe=*/false);
  EXPECT_EQ(hub_->presence_watcher_count("second"), 0u);
  EXPECT_EQ(hub_->presence_watcher_count("third"), 0u);
  hub_->OnClose(3);
  LoginReply(4, "second");
  EXPECT_TRUE(Updates(1).empty());
}

TEST_F(PresenceIndexTest, DisconnectedWatcherLeavesTheIndexOthersStayNotified) {
  LoginReply(1, "watcher-a");
  LoginReply(2, "watcher-b");
  Watch(1, {"target"});
  Watch(2, {"target"});
  hub_->OnClose(1);
  EXPECT_EQ(hub_->presence_watcher_count("target"), 1u);
  LoginReply(3, "target");
  // Takes messages of every type, so anything at all sent to the closed connection would fail the
  // test.
  EXPECT_TRUE(transport_->Take(1).empty());
  EXPECT_EQ(Updates(2), std::vector<std::string>{"target:on"});
  hub_->OnClose(2);
  EXPECT_EQ(hub_->presence_watcher_count("target"), 0u);
  hub_->OnClose(3);
  EXPECT_TRUE(transport_->Take(2).empty());
}

TEST_F(PresenceIndexTest, ReplacedConnectionStopsWatching) {
  json first = LoginReply(1, "watcher");
  Watch(1, {"target"});
  // The reconnect token takes the login over on a new connection.
  LoginReply(2, "watcher", {{"reconnect_token", first["reconnect_token"]}});
  ASSERT_TRUE(transport_->closed.count(1));
  // The watch list is dropped at the takeover, before OnClose(1) arrives, and is not handed to the
  // new connection, which has to subscribe for itself.
  EXPECT_EQ(hub_->presence_watcher_count("target"), 0u);
  Watch(2, {"target"});
  LoginReply(3, "target");
  EXPECT_TRUE(Updates(1).empty());
  EXPECT_EQ(Updates(2), std::vector<std::string>{"target:on"});
  hub_->OnClose(1);  // the old connection's close changes nothing for the new one
  EXPECT_EQ(hub_->presence_watcher_count("target"), 1u);
}

// Random subscriptions, logins and disconnects over many connections: every
// presence change reaches exactly the logged-in connections watching the id
// at that moment, as a walk over all of them would find.
TEST_F(PresenceIndexTest, MatchesAWalkOverEveryConnection) {
  // A fixed seed, with plain remainders instead of library distributions, gives the same sequence
  // on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  constexpr int kUsers = 40;
  // What the test believes about one connection. Closed ones stay in the map with open false, so
  // random picks can land on them and are skipped.
  struct Model {
    bool open = false;
    std::string user;
    std::set<std::string> watch;
  };
  std::map<ConnectionId, Model> model;
  ConnectionId next_id = 1;
  auto user_name = [](int i) { return "u" + std::to_string(i); };
  auto online = [&](const std::string& user) {
    for (const auto& [id, m] : model) {
      if (m.open && m.user == user) return true;
    }
    return false;
  };
  size_t notified = 0;
  // Call after each change of presence, once the model is up to date. It empties the queue of
  // every open connection, so a missing, extra or misdirected update shows at the step that caused
  // it.
  auto expect_notified = [&](const std::string& change, const std::string& user) {
    for (auto& [id, m] : model) {
      if (!m.open) continue;
      std::vector<std::string> expected;
      if (m.watch.count(user)) {
        expected.push_back(change);
        ++notified;
      }
      ASSERT_EQ(Updates(id), expected) << "connection " << id << " after " << change;
    }
  };
  for (int step = 0; step < 3000; ++step) {
    clock_.steady_ms += 50;  // keeps every connection within its message rate
    const int action = static_cast<int>(rng() % 3);
    if (action == 0) {  // a new login of an offline user
      const std::string user = user_name(static_cast<int>(rng() % kUsers));
      // A login under an id in use would be refused, and LoginReply's caller here assumes success.
      if (online(user)) continue;
      const ConnectionId id = next_id++;
      LoginReply(id, user);
      model[id] = Model{true, user, {}};
      ASSERT_NO_FATAL_FAILURE(expect_notified(user + ":on", user));
    } else if (action == 1 && !model.empty()) {  // a (re)subscription
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      if (!it->second.open) continue;
      std::vector<std::string> ids;
      // Zero to four ids, possibly repeated. The model's set folds repeats together, so the hub
      // must also notify once and count one watcher for an id listed twice.
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
        ids.push_back(user_name(static_cast<int>(rng() % kUsers)));
      }
      const bool subscribe = rng() % 4 != 0;
      Watch(it->first, ids, subscribe);
      it->second.watch = subscribe ? std::set<std::string>(ids.begin(), ids.end())
                                   : std::set<std::string>{};
    } else if (action == 2 && !model.empty()) {  // a disconnect
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      if (!it->second.open) continue;
      const std::string user = it->second.user;
      hub_->OnClose(it->first);
      // Set before the check, since the closed connection is no longer expected to receive
      // anything, even if it watched its own user.
      it->second.open = false;
      ASSERT_NO_FATAL_FAILURE(expect_notified(user + ":off", user));
    }
  }
  EXPECT_GT(notified, 200u);  // the walk saw real watchers, not only silence
  for (int i = 0; i < kUsers; ++i) {
    size_t watchers = 0;
    // Each open connection watching the id adds 1, so the hub's index must end with neither
    // leftovers from closed connections nor gaps.
    for (const auto& [id, m] : model) watchers += m.open && m.watch.count(user_name(i));
    EXPECT_EQ(hub_->presence_watcher_count(user_name(i)), watchers) << user_name(i);
  }
}

TEST_F(SignalHubTest, TestAnnouncementCatalogIsOfferedPagedAndAnswered) {
  char path[] = "/tmp/bv-hub-announcements-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp is used for a unique name; the file is written through its path below.
  close(fd);
  json items = json::array();
  // One item more than a page of 32 holds, so the catalog needs a second page with a single item.
  for (int i = 1; i <= 33; ++i)
    items.push_back({{"id", i}, {"revision", 1}, {"updated_at", 1780000000}, {"title", "T"}, {"body", "B" + std::to_string(i)}});
  std::ofstream(path) << json{{"catalog_id", std::string(32, 'c')}, {"catalog_revision", 4}, {"items", items}}.dump();
  ServerConfig config;
  config.test_announcements_file = path;
  Make(config);
  // The login reply and the catalog pages after it, in order.
  auto login = [&](ConnectionId id, const std::string& user, json extra) {
    hub_->OnOpen(id, "127.0.0.1");
    json msg = {{"type", "login"}, {"user_id", user}};
    msg.update(extra);
    hub_->OnMessage(id, msg.dump());
    std::vector<json> all = transport_->Take(id);
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.empty() ? json() : all[0]["type"], "login");
    return all;
  };

  // Without announcement sync nothing is offered.
  EXPECT_EQ(login(1, "111111111", json::object()).size(), 1u);

  std::vector<json> pages = login(2, "222222222", {{"announcement_sync_version", 2}});
  const json reply = pages[0];
  pages.erase(pages.begin());
  EXPECT_EQ(reply["announcement_sync_version"], 2);
  EXPECT_EQ(reply["catalog_id"], std::string(32, 'c'));
  EXPECT_EQ(reply["catalog_revision"], 4);
  ASSERT_EQ(pages.size(), 2u) << "32 summaries a page";
  EXPECT_EQ(pages[0]["offset"], 0);
  EXPECT_EQ(pages[0]["last"], false);
  EXPECT_EQ(pages[0]["items"].size(), 32u);
  EXPECT_FALSE(pages[0]["items"][0].contains("body")) << "summaries only";
  EXPECT_EQ(pages[1]["offset"], 32);
  EXPECT_EQ(pages[1]["last"], true);
  EXPECT_EQ(pages[1]["catalog_revision"], 4);

  Send(2, {{"type", "announcement_body"}, {"request_id", "r1"}, {"id", 7}, {"revision", 1}});
  // Item 7 exists only at revision 1. The request is still answered, but without a body, so the
  // client is not left waiting.
  Send(2, {{"type", "announcement_body"}, {"request_id", "r2"}, {"id", 7}, {"revision", 2}});
  const auto bodies = transport_->Take(2, "announcement_body");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], json({{"type", "announcement_body"}, {"request_id", "r1"}, {"id", 7}, {"revision", 1}, {"body", "B7"}}));
  EXPECT_FALSE(bodies[1].contains("body")) << "no such revision";

  // A client that already holds this catalog gets no pages.
  EXPECT_EQ(login(3, "333333333",
                  {{"announcement_sync_version", 2}, {"catalog_id", std::string(32, 'c')}, {"catalog_revision", 4}})
                .size(),
            1u);
  // An empty catalog is one empty last page.
  std::ofstream(path, std::ios::trunc) << json{{"catalog_id", std::string(32, 'd')}, {"catalog_revision", 0}, {"items", json::array()}}.dump();
  // The hub was not rebuilt after the file was rewritten, so this login shows that the catalog is
  // picked up from the file again. The two messages are the login reply and the empty page.
  const std::vector<json> empty = login(4, "444444444", {{"announcement_sync_version", 2}});
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[1]["type"], "announcement_catalog");
  EXPECT_TRUE(empty[1]["items"].empty());
  EXPECT_EQ(empty[1]["last"], true);
  std::remove(path);

  std::string error;
  // The file has just been removed: loading it must fail, and a command line that names it must
  // yield no config.
  EXPECT_FALSE(LoadTestAnnouncements(path, &error));
  EXPECT_FALSE(ParseServerArgs({"--test-announcements", path}).config);
}

}  // namespace
}  // namespace brennvale::signal_server
