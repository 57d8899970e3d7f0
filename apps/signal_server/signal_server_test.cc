// The server executable driven over TLS WebSockets on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/signal_server_process.h"
#include "testing/test_pki.h"
#include "testing/ws_test_client.h"

namespace brennvale::signal_server {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::TestPki;
using brennvale::testing::WsTestClient;

// Starts the real server process for each test and talks to it as its clients do, as JSON messages
// over TLS WebSockets. The fixture creates one set of test certificates for the whole suite, while
// each test gets its own server, started with the flags that test needs. Most scenarios log in a
// host and a guest, let the guest join with the host's password, and then check what each side
// receives. Order matters throughout: a login must precede a join, a join must precede routing,
// and an answer is passed on only after an offer of the same session.
constexpr milliseconds kWait{5000};
// Absence can only be shown by waiting, so checks that nothing arrives spend this whole time. It
// is kept short because a passing test pays it in full, whereas a kWait for an expected message
// ends when the message comes.
constexpr milliseconds kQuiet{300};

// Builds a login that announces the optional features, each at version 1. `user_id` may be a bare
// id or "id@password"; the server splits it at the '@'. Tests add "reconnect_token" to the
// returned object when they log in by token.
json Login(const std::string& user_id) {
  return {{"type", "login"},
          {"user_id", user_id},
          {"reconnect_version", 1},
          {"join_delivery_version", 1},
          {"heartbeat_version", 1},
          {"heartbeat_profile", "desktop"},
          {"session_resume_version", 1},
          {"ice_config_version", 1}};
}

class SignalServerTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the whole suite shares the same certificates. Tests must
  // not alter them.
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  // Replaces any server the test already has: the assignment destroys the old process object
  // before the new one is started. It returns void because gtest's ASSERT macros need that;
  // helpers that return a value use EXPECT instead.
  void StartServer(std::vector<std::string> extra = {}, const std::string& host = "127.0.0.1") {
    SignalServerOptions options;
    options.host = host;
    options.cert_path = pki_->valid().cert_path;
    options.key_path = pki_->valid().key_path;
    options.extra_args = std::move(extra);
    server_ = std::make_unique<SignalServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // Returns the client even when the connection failed, with the failure recorded, so callers
  // never get null from here. It needs a server from StartServer, as it dereferences `server_`.
  std::unique_ptr<WsTestClient> Connect() {
    // The client is given the test CA's certificate, so that it can verify the certificate the
    // server was started with.
    auto client = std::make_unique<WsTestClient>(pki_->ca_cert_path());
    std::string error;
    EXPECT_TRUE(client->Connect(server_->LocalhostUrl(), &error)) << error;
    return client;
  }

  // Connects and logs in; returns the login reply through `reply`.
  std::unique_ptr<WsTestClient> LoggedIn(const std::string& user_id, json* reply = nullptr) {
    // Both helpers that log in send exactly one request and then wait for the "login" reply, so on
    // return the server has already handled the login and later steps can build on it.
    auto client = Connect();
    client->SendJson(Login(user_id));
    auto answer = client->ReceiveType("login", kWait);
    EXPECT_TRUE(answer.has_value());
    // Without an answer `reply` keeps its old value, and the test goes on with the failure
    // recorded.
    if (answer) {
      EXPECT_EQ(answer->value("status", ""), "success") << answer->dump();
      if (reply) *reply = *answer;
    }
    return client;
  }

  // After a client closes, the server releases its id a moment later (once
  // the TLS shutdown ends); log in again, retrying while the id is in use.
  std::unique_ptr<WsTestClient> LoggedInAfterClose(const json& login, json* reply) {
    // One deadline covers all attempts, but it is checked only after an answer, so the last
    // attempt may run past it.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // Each attempt uses a new connection; the refused one is closed when `client` goes out of
      // scope.
      auto client = Connect();
      client->SendJson(login);
      auto answer = client->ReceiveType("login", kWait);
      // Null means that no reply came at all and `reply` was not written, so callers must check
      // the pointer before they read the reply.
      if (!answer) return nullptr;
      *reply = *answer;
      // Only USER_ID_IN_USE is retried. A success has no "error_code", so value() yields "" and
      // the loop ends. Any other refusal, or an id still in use at the deadline, is handed back
      // too, which is why callers check "status" themselves.
      if (answer->value("error_code", "") != "USER_ID_IN_USE" ||
          std::chrono::steady_clock::now() > deadline) {
        return client;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  // Only sends the request; the caller reads the answers. `tid` is "id@password", or a bare id to
  // leave the password out, and `request_id` comes back in the replies to the guest.
  void Join(WsTestClient& client, const std::string& tid, const std::string& request_id) {
    // The "user_id" is deliberately not the guest's: the host must be told the id the connection
    // logged in with, not the one written in the message.
    client.SendJson({{"type", "join_transmission"},
                     {"user_id", "ignored"},
                     {"transmission_id", tid},
                     {"request_id", request_id}});
  }

  // Host "123456789" with password "pw1234", controller "C-987654321"
  // admitted to it; returns the host's join notification.
  json Admit(WsTestClient& host, WsTestClient& guest) {
    // The id and password are fixed here, so the host must have logged in as "123456789@pw1234" or
    // the join is refused and the wait below runs out.
    Join(guest, "123456789@pw1234", "1");
    auto join = host.ReceiveType("user_join_transmission", kWait);
    EXPECT_TRUE(join.has_value());
    // If no notification came, an empty object lets the helper return after the failure is
    // recorded. Messages sent to the guest, such as "join_delivery", are not read here.
    return join.value_or(json::object());
  }

  // Static because SetUpTestSuite runs before any fixture object exists. `server_` is an ordinary
  // member, so it ends with its test, after the clients held in the test body are gone.
  static std::unique_ptr<TestPki> pki_;
  std::unique_ptr<SignalServerProcess> server_;
};

std::unique_ptr<TestPki> SignalServerTest::pki_;

TEST_F(SignalServerTest, LoginReplyCarriesNegotiatedVersionsAndToken) {
  StartServer();
  json reply;
  auto client = LoggedIn("123456789@secret1", &reply);
  EXPECT_EQ(reply["user_id"], "123456789");  // never the password
  // The interval expected when no --heartbeat-seconds is given; ServerPingsAtItsHeartbeat sets its
  // own.
  EXPECT_EQ(reply["heartbeat_seconds"], 20);
  EXPECT_EQ(reply["ice_config_version"], 1);
  EXPECT_EQ(reply["join_delivery_version"], 1);
  EXPECT_EQ(reply["reconnect_version"], 1);
  ASSERT_TRUE(reply["reconnect_token"].is_string());
  std::string token = reply["reconnect_token"];
  // The token is exactly 64 lower-case hex digits. WrongOrReusedReconnectTokenIsRefused relies on
  // this form for its upper-case and 63-character rows.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(reply["reconnect_expires_at"].is_number_integer());
  EXPECT_EQ(reply["reconnected"], false);
  // The password travels inside "user_id", so a server that logged the raw field would reveal it.
  // Output() is searched to show that it does not.
  EXPECT_EQ(server_->Output().find("secret1"), std::string::npos);
}

TEST_F(SignalServerTest, ListensOnIpv6Loopback) {
  StartServer({}, "::1");
  // Built by hand because Connect() uses LocalhostUrl(), while this test needs the server's own
  // Url() for the "::1" it listens on.
  auto client = std::make_unique<WsTestClient>(pki_->ca_cert_path());
  std::string error;
  ASSERT_TRUE(client->Connect(server_->Url(), &error)) << error;
  client->SendJson(Login("111111111"));
  auto reply = client->ReceiveType("login", kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "success");
}

TEST_F(SignalServerTest, ReconnectTokenLogsInWithoutPasswordAndKeepsIt) {
  StartServer();
  json first;
  auto host = LoggedIn("123456789@pw1234", &first);
  // The first connection must end before the second login, so that this is a plain reconnect and
  // not the takeover tested in ReconnectTokenTakesOverALingeringLogin.
  host->Close();
  ASSERT_TRUE(host->WaitClosed(kWait));

  // No "@password" here: the token alone has to prove who is logging in.
  json login = Login("123456789");
  login["reconnect_token"] = first["reconnect_token"];
  json reply;
  auto again = LoggedInAfterClose(login, &reply);
  ASSERT_TRUE(again);
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["reconnected"], true);
  // Each successful login issues a new token, so a client has to store the latest one.
  EXPECT_NE(reply["reconnect_token"], first["reconnect_token"]);

  // The password registered by the first login still guards the ID.
  auto guest = LoggedIn("C-987654321");
  // Admit joins with "pw1234", which the second login never sent. It succeeds only if the server
  // kept the password from the first login.
  json join = Admit(*again, *guest);
  EXPECT_EQ(join["user_id"], "C-987654321");
}

TEST_F(SignalServerTest, WrongOrReusedReconnectTokenIsRefused) {
  StartServer();
  json first;
  auto host = LoggedIn("123456789@pw1234", &first);
  host->Close();
  ASSERT_TRUE(host->WaitClosed(kWait));
  json second;
  // This login uses the password, not the token, and still replaces the token. That makes
  // first["reconnect_token"] a once valid token for the "superseded" row.
  auto again = LoggedInAfterClose(Login("123456789@pw1234"), &second);  // rotates the token
  ASSERT_TRUE(again);
  ASSERT_EQ(second["status"], "success");
  again->Close();
  ASSERT_TRUE(again->WaitClosed(kWait));

  struct Row {
    const char* name;
    std::string token;
  };
  // Every row must get the same error code, whether the token is outdated, unknown or malformed.
  // The upper-case row has the right length but the wrong alphabet; the short one has the right
  // alphabet but is one digit too few.
  const std::vector<Row> rows = {
      {"superseded", first["reconnect_token"]},
      {"unknown", std::string(64, 'a')},
      {"upper case", std::string(64, 'A')},
      {"short", std::string(63, 'a')},
  };
  for (const Row& row : rows) {
    auto client = Connect();
    json login = Login("123456789");
    login["reconnect_token"] = row.token;
    client->SendJson(login);
    auto reply = client->ReceiveType("login", kWait);
    ASSERT_TRUE(reply) << row.name;
    EXPECT_EQ((*reply)["status"], "fail") << row.name;
    EXPECT_EQ((*reply)["error_code"], "RECONNECT_TOKEN_INVALID") << row.name;
  }
}

TEST_F(SignalServerTest, LoginWithIdInUseIsRefused) {
  StartServer();
  auto first = LoggedIn("123456789@pw1234");
  auto second = Connect();
  // The right password is not enough to push out a live login; only the reconnect token does that,
  // as the takeover test shows.
  second->SendJson(Login("123456789@pw1234"));
  auto reply = second->ReceiveType("login", kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "fail");
  EXPECT_EQ((*reply)["error_code"], "USER_ID_IN_USE");
  // The first login is untouched and the ID is free again once it leaves.
  EXPECT_TRUE(first->open());
  first->Close();
  ASSERT_TRUE(first->WaitClosed(kWait));
  json third;
  ASSERT_TRUE(LoggedInAfterClose(Login("123456789@pw1234"), &third));
  EXPECT_EQ(third["status"], "success");
}

TEST_F(SignalServerTest, ReconnectTokenTakesOverALingeringLogin) {
  StartServer();
  json first_reply;
  auto first = LoggedIn("123456789@pw1234", &first_reply);
  auto second = Connect();
  json login = Login("123456789");
  login["reconnect_token"] = first_reply["reconnect_token"];
  second->SendJson(login);
  auto reply = second->ReceiveType("login", kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "success");
  // The old connection is closed by the server, not by the test. Code 4001 is from the range
  // WebSocket leaves to applications, so the client can tell being replaced from an ordinary
  // close.
  auto closed = first->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 4001);
}

TEST_F(SignalServerTest, InvalidLoginsAreRefused) {
  StartServer();
  // In "@pw" everything before the '@' is the id, so the id is empty although the field is not. A
  // missing or numeric "user_id" must lead to the same error as a badly formed one.
  const std::vector<std::pair<const char*, json>> rows = {
      {"no user id", {{"type", "login"}}},
      {"numeric user id", {{"type", "login"}, {"user_id", 5}}},
      {"empty id", {{"type", "login"}, {"user_id", "@pw"}}},
      {"space in id", {{"type", "login"}, {"user_id", "12 34"}}},
  };
  for (const auto& [name, login] : rows) {
    auto client = Connect();
    client->SendJson(login);
    auto reply = client->ReceiveType("login", kWait);
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ((*reply)["status"], "fail") << name;
    EXPECT_EQ((*reply)["error_code"], "INVALID_USER_ID") << name;
  }
}

TEST_F(SignalServerTest, JoinChecksThePassword) {
  StartServer();
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  struct Row {
    const char* tid;
    const char* error_code;  // nullptr: refused by reason only
    const char* reason;
  };
  // "123456789" and "123456789@" both count as no password, not as a wrong one. The last row is
  // the guest's own id, which is answered like an unknown id. For those two rows the reply must
  // have no "error_code" at all.
  const std::vector<Row> rows = {
      {"123456789@zz9bad", "AUTHENTICATION_FAILED", "Incorrect password"},
      {"123456789", "PASSWORD_REQUIRED", "Password required"},
      {"123456789@", "PASSWORD_REQUIRED", "Password required"},
      {"555555555@pw1234", nullptr, "No such transmission id"},
      {"C-987654321@x", nullptr, "No such transmission id"},
  };
  int request = 0;
  for (const Row& row : rows) {
    // The ids run from "1" to "5", so each reply can be matched to its own join, and "9" below is
    // still unused.
    std::string rid = std::to_string(++request);
    Join(*guest, row.tid, rid);
    auto reply = guest->ReceiveType("user_join_transmission", kWait);
    ASSERT_TRUE(reply) << row.tid;
    EXPECT_EQ((*reply)["status"], "failed") << row.tid;
    EXPECT_EQ((*reply)["request_id"], rid) << row.tid;
    EXPECT_EQ((*reply)["reason"], row.reason) << row.tid;
    // The reply names the id without the password: "123456789@zz9bad" becomes "123456789". For a
    // row without '@', find() returns npos and substr(0, npos) keeps the whole string.
    EXPECT_EQ((*reply)["transmission_id"], std::string(row.tid).substr(0, std::string(row.tid).find('@')))
        << row.tid;
    if (row.error_code) {
      EXPECT_EQ((*reply)["error_code"], row.error_code) << row.tid;
    } else {
      EXPECT_FALSE(reply->contains("error_code")) << row.tid;
    }
  }
  // The host must hear nothing of refused joins, not even that someone tried.
  EXPECT_TRUE(host->NothingReceived(kQuiet));

  Join(*guest, "123456789@pw1234", "9");
  // An admitted join has two effects: the guest learns that it was queued, under its own request
  // id, and the host gets the join itself with a "delivery_id" to acknowledge.
  auto queued = guest->ReceiveType("join_delivery", kWait);
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)["request_id"], "9");
  EXPECT_EQ((*queued)["transmission_id"], "123456789");
  EXPECT_EQ((*queued)["status"], "queued");
  auto join = host->ReceiveType("user_join_transmission", kWait);
  ASSERT_TRUE(join);
  EXPECT_EQ((*join)["status"], "success");
  EXPECT_EQ((*join)["user_id"], "C-987654321");
  EXPECT_EQ((*join)["transmission_id"], "123456789");
  EXPECT_FALSE(join->contains("request_id"));  // the host would drop it
  EXPECT_EQ((*join)["route_generation"].get<std::string>().size(), 32u);
  EXPECT_EQ((*join)["ice"]["version"], 1);
  EXPECT_TRUE((*join)["delivery_id"].is_string());

  // Both the right and the wrong password must stay out of the log, since a mistyped password is
  // often close to the real one.
  std::string output = server_->Output();
  EXPECT_EQ(output.find("pw1234"), std::string::npos);
  EXPECT_EQ(output.find("zz9bad"), std::string::npos);
}

TEST_F(SignalServerTest, RepeatedWrongPasswordsAreThrottled) {
  StartServer({"--max-auth-failures", "3"});
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  // Three failures, i = 0 to 2, use up the limit of 3, and each is still reported as a wrong
  // password. The throttle shows only on the fourth join.
  for (int i = 0; i < 3; ++i) {
    Join(*guest, "123456789@bad", std::to_string(i));
    auto reply = guest->ReceiveType("user_join_transmission", kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error_code"], "AUTHENTICATION_FAILED");
  }
  // Even the right password waits now.
  Join(*guest, "123456789@pw1234", "x");
  auto reply = guest->ReceiveType("user_join_transmission", kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error_code"], "AUTHENTICATION_THROTTLED");
  // At least 1, so that a client obeying it never retries at once, and at most a minute.
  EXPECT_GE((*reply)["retry_after"].get<int>(), 1);
  EXPECT_LE((*reply)["retry_after"].get<int>(), 60);
}

TEST_F(SignalServerTest, JoinToOfflineHostIsRemoteUnavailable) {
  StartServer();
  // The host logs in once so that the server knows the id. A known id whose host is gone gives
  // REMOTE_UNAVAILABLE, unlike an id never seen, which gives "No such transmission id".
  auto host = LoggedIn("123456789@pw1234");
  host->Close();
  ASSERT_TRUE(host->WaitClosed(kWait));
  auto guest = LoggedIn("C-987654321");
  // Wait until the server has let the host go (see LoggedInAfterClose):
  // until then the join is still admitted and only gets "join_delivery".
  std::optional<json> reply;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // Each round sends one join under a new request id, and the loop ends as soon as one is refused.
  for (int i = 1; !reply && std::chrono::steady_clock::now() < deadline; ++i) {
    Join(*guest, "123456789@pw1234", std::to_string(i));
    // Reads raw messages because either of two types can end the round; others, such as a
    // "session_ticket", are skipped. If nothing comes within kWait, the round ends as well.
    while (auto text = guest->Receive(kWait)) {
      json msg = json::parse(*text);
      if (msg["type"] == "user_join_transmission") {
        reply = msg;
        break;
      }
      // The join was still admitted, so the server has not yet released the host; pause and try
      // again.
      if (msg["type"] == "join_delivery") break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error_code"], "REMOTE_UNAVAILABLE");
}

TEST_F(SignalServerTest, JoinBeforeLoginIsNotAuthenticated) {
  StartServer();
  auto client = Connect();
  Join(*client, "123456789@pw1234", "1");
  auto reply = client->ReceiveType("user_join_transmission", kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error_code"], "NOT_AUTHENTICATED");
}

TEST_F(SignalServerTest, TicketsReceiptsAndDeliveryStatus) {
  StartServer();
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  Join(*guest, "123456789@pw1234", "1");
  auto guest_ticket = guest->ReceiveType("session_ticket", kWait);
  auto host_ticket = host->ReceiveType("session_ticket", kWait);
  ASSERT_TRUE(guest_ticket && host_ticket);
  // Compares the whole objects: host and guest must hold the same ticket, token included.
  EXPECT_EQ(*guest_ticket, *host_ticket);
  EXPECT_EQ((*host_ticket)["host_id"], "123456789");
  EXPECT_EQ((*host_ticket)["guest_id"], "C-987654321");
  EXPECT_EQ((*host_ticket)["transmission_id"], "123456789");
  EXPECT_EQ((*host_ticket)["token"].get<std::string>().size(), 64u);

  auto join = host->ReceiveType("user_join_transmission", kWait);
  ASSERT_TRUE(join);
  // This takes the "queued" status off the guest's connection, so that the next "join_delivery"
  // read below is the one caused by the host's receipt.
  ASSERT_TRUE(guest->ReceiveType("join_delivery", kWait));  // queued
  json receipt = {{"type", "join_receipt"},
                  {"delivery_id", (*join)["delivery_id"]},
                  {"transmission_id", "123456789"},
                  {"user_id", "C-987654321"}};
  host->SendJson(receipt);
  // A host may see the same delivery twice (see DuplicateDeliveryUsesOneDeliveryId) and
  // acknowledge each copy, yet the guest must be told "received" once.
  host->SendJson(receipt);  // a repeated receipt reports nothing more
  auto received = guest->ReceiveType("join_delivery", kWait);
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["status"], "received");
  EXPECT_EQ((*received)["request_id"], "1");
  EXPECT_TRUE(guest->NothingReceived(kQuiet));

  // Reports with the ticket's token are taken silently; so are routes.
  json report = *host_ticket;
  report["type"] = "session_report";
  report["alive"] = true;
  host->SendJson(report);
  host->SendJson({{"type", "session_route"},
                  {"transmission_id", "123456789"},
                  {"remote_user_id", "C-987654321"},
                  {"route_generation", (*join)["route_generation"]},
                  {"route", "direct"}});
  host->SendJson({{"type", "join_first_frame"},
                  {"transmission_id", "123456789"},
                  {"request_id", "1"},
                  {"elapsed_ms", 120}});
  // An "error" reply to any of the three messages would show up here.
  EXPECT_TRUE(host->NothingReceived(kQuiet));
}

TEST_F(SignalServerTest, RoutesBothWaysWithTheAuthenticatedSender) {
  StartServer();
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  json join = Admit(*host, *guest);

  // "user_id" and "ice" are forged. The server drops the first, sets "remote_user_id" to the real
  // sender and puts its own "ice" in place of the second. This offer must also come before the
  // guest's "answer" below, which would otherwise not be routed.
  host->SendJson({{"type", "offer"},
                  {"transmission_id", "123456789"},
                  {"user_id", "forged"},
                  {"remote_user_id", "C-987654321"},
                  {"sdp", "v=0 offer"},
                  {"ice", {{"version", 1}, {"id", "evil"}}}});
  auto offer = guest->ReceiveType("offer", kWait);
  ASSERT_TRUE(offer);
  // The field changes meaning on the way: the sender writes whom the message is for, the receiver
  // reads whom it is from.
  EXPECT_EQ((*offer)["remote_user_id"], "123456789");
  EXPECT_FALSE(offer->contains("user_id"));
  EXPECT_EQ((*offer)["sdp"], "v=0 offer");
  EXPECT_EQ((*offer)["route_generation"], join["route_generation"]);
  EXPECT_NE((*offer)["ice"]["id"], "evil");
  EXPECT_EQ((*offer)["ice"]["version"], 1);

  const std::vector<json> from_guest = {
      {{"type", "answer"}, {"sdp", "v=0 answer"}},
      {{"type", "new_candidate"}, {"sdp", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"ufrag", "u"}},
      {{"type", "new_candidate_mid"}, {"candidate", "candidate:2 1 udp 1 ::1 5 typ host"}, {"mid", "0"}},
  };
  // Taken by value because the common fields are added to each message.
  for (json msg : from_guest) {
    const std::string type = msg["type"];
    msg["transmission_id"] = "123456789";
    msg["user_id"] = "123456789";  // claims to be the host
    msg["remote_user_id"] = "123456789";
    guest->SendJson(msg);
    auto got = host->ReceiveType(type, kWait);
    ASSERT_TRUE(got) << type;
    EXPECT_EQ((*got)["remote_user_id"], "C-987654321") << type;
    EXPECT_FALSE(got->contains("user_id")) << type;
    // Apart from the two identity fields, everything must arrive unchanged, including "ufrag" and
    // "mid".
    for (const auto& [k, v] : msg.items()) {
      if (k != "user_id" && k != "remote_user_id") {
        EXPECT_EQ((*got)[k], v) << type << " " << k;
      }
    }
  }
}

// Only what the receiving client accepts is routed: anything else would sit
// in its 1 MiB callback queue before being refused there.
TEST_F(SignalServerTest, RoutedMessagesBeyondWhatTheClientAcceptsAreRefused) {
  StartServer();
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  Admit(*host, *guest);
  // The host's offer first: answers go only to an offer of the session.
  host->SendJson({{"type", "offer"}, {"transmission_id", "123456789"},
                  {"remote_user_id", "C-987654321"}, {"sdp", "v=0"}});
  ASSERT_TRUE(guest->ReceiveType("offer", kWait));
  // 128 * 1024 = 131072 bytes, the largest SDP that is routed; the next row adds a single byte.
  const std::string sdp_max(128 * 1024, 's');
  // The candidate text is 43 characters long, so 4096 - 43 = 4053 fillers bring it to the limit of
  // 4096. The assertion below catches a changed prefix whose length no longer fits the 43.
  const std::string cand_max = "candidate:1 1 udp 1 127.0.0.1 5000 typ host" +
                               std::string(4096 - 43, 'x');
  ASSERT_EQ(cand_max.size(), 4096u);
  struct Row {
    const char* name;
    json msg;
    const char* error_code;  // nullptr: routed
  };
  // Limits are tested from both sides: at the limit is routed, one over is refused. The 600 KB
  // candidate is under the 1 MiB at which the connection itself is closed, so it is the field
  // check that must refuse it. In the forged rows nullptr does not mean routed, since the loop
  // handles them before it looks at `error_code`.
  const std::vector<Row> rows = {
      {"SDP at the limit", {{"type", "answer"}, {"sdp", sdp_max}}, nullptr},
      {"SDP one byte over", {{"type", "answer"}, {"sdp", sdp_max + "s"}}, "INVALID_MESSAGE"},
      {"offer without SDP", {{"type", "offer"}}, "INVALID_MESSAGE"},
      {"numeric SDP", {{"type", "offer"}, {"sdp", 5}}, "INVALID_MESSAGE"},
      {"candidate at the limit", {{"type", "new_candidate"}, {"sdp", cand_max}}, nullptr},
      {"candidate over", {{"type", "new_candidate"}, {"sdp", cand_max + "x"}}, "INVALID_MESSAGE"},
      {"600 KB candidate",
       {{"type", "new_candidate"}, {"sdp", std::string(600 * 1000, 'c')}}, "INVALID_MESSAGE"},
      {"long ufrag", {{"type", "new_candidate"}, {"sdp", "c"}, {"ufrag", std::string(257, 'u')}},
       "INVALID_MESSAGE"},
      {"numeric ufrag", {{"type", "new_candidate"}, {"sdp", "c"}, {"ufrag", 1}}, "INVALID_MESSAGE"},
      {"mid candidate over",
       {{"type", "new_candidate_mid"}, {"candidate", cand_max + "x"}, {"mid", "0"}},
       "INVALID_MESSAGE"},
      {"long mid", {{"type", "new_candidate_mid"}, {"candidate", "c"}, {"mid", std::string(257, 'm')}},
       "INVALID_MESSAGE"},
      {"mid missing", {{"type", "new_candidate_mid"}, {"candidate", "c"}}, "INVALID_MESSAGE"},
      {"mid at the limit",
       {{"type", "new_candidate_mid"}, {"candidate", cand_max}, {"mid", std::string(256, 'm')},
        {"ufrag", std::string(256, 'u')}},
       nullptr},
      {"large application message",
       {{"type", "client_info"}, {"pad", std::string(300 * 1000, 'p')}}, "ROUTED_MESSAGE_TOO_LARGE"},
      {"forged login reply", {{"type", "login"}, {"status", "success"}}, nullptr},
      {"forged transmission id", {{"type", "transmission_id"}, {"status", "success"}}, nullptr},
      {"forged join", {{"type", "user_join_transmission"}, {"status", "success"}}, nullptr},
      {"forged ticket", {{"type", "session_ticket"}, {"token", "t"}}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json msg = row.msg;
    const std::string type = msg["type"];
    msg["transmission_id"] = "123456789";
    msg["remote_user_id"] = "123456789";
    guest->SendJson(msg);
    // "login" and the like are not routed at all and draw no error either:
    // the server handles them as its own, or drops what only it may send.
    const bool server_only = type != "answer" && type != "offer" && type != "new_candidate" &&
                             type != "new_candidate_mid" && type != "client_info";
    // These must be tested before `error_code`, or the nullptr of the forged rows would make the
    // loop expect them at the host.
    if (server_only) {
      EXPECT_FALSE(host->ReceiveType(type, kQuiet));
      continue;
    }
    if (row.error_code) {
      auto error = guest->ReceiveType("error", kWait);
      ASSERT_TRUE(error);
      EXPECT_EQ((*error)["error_code"], row.error_code);
      // An error to the sender is not enough; the refused message must not reach the host either.
      EXPECT_FALSE(host->ReceiveType(type, kQuiet));
    } else {
      auto got = host->ReceiveType(type, kWait);
      ASSERT_TRUE(got);
      EXPECT_EQ((*got)["remote_user_id"], "C-987654321");
    }
  }
  // The guest's connection survives every refusal.
  guest->SendJson({{"type", "turn_credentials"}});
  EXPECT_TRUE(guest->ReceiveType("turn_credentials", kWait));
}

TEST_F(SignalServerTest, RoutedBytesAreBudgetedPerSender) {
  // A burst of two maximal answers; the refill is too slow to matter here.
  StartServer({"--routed-burst-bytes", "280000", "--routed-bytes-per-second", "1"});
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  Admit(*host, *guest);
  // Without an offer in this session the answers would be dropped for that reason, and the budget
  // would not be tested.
  host->SendJson({{"type", "offer"}, {"transmission_id", "123456789"},
                  {"remote_user_id", "C-987654321"}, {"sdp", "v=0"}});
  ASSERT_TRUE(guest->ReceiveType("offer", kWait));
  json answer = {{"type", "answer"},
                 {"transmission_id", "123456789"},
                 {"remote_user_id", "123456789"},
                 {"sdp", std::string(128 * 1024, 's')}};
  // Each answer is a little over 131072 bytes. Two come to about 262 KB and fit into 280000; a
  // third would need about 393 KB. So two of the five are routed and three draw an error.
  for (int i = 0; i < 5; ++i) guest->SendJson(answer);
  for (int i = 0; i < 3; ++i) {
    auto error = guest->ReceiveType("error", kWait);
    ASSERT_TRUE(error) << i;
    EXPECT_EQ((*error)["error_code"], "ROUTE_LIMIT_EXCEEDED");
  }
  EXPECT_TRUE(host->ReceiveType("answer", kWait));
  EXPECT_TRUE(host->ReceiveType("answer", kWait));
  // Exactly two answers may arrive, so a third one here would mean that a refused message was
  // routed after all.
  EXPECT_FALSE(host->ReceiveType("answer", kQuiet));
  // The budget is the sender's: the host still reaches the guest.
  host->SendJson({{"type", "offer"}, {"transmission_id", "123456789"},
                  {"remote_user_id", "C-987654321"}, {"sdp", "v=0"}});
  EXPECT_TRUE(guest->ReceiveType("offer", kWait));
}

// A guest that left while the host's offer was on its way answers it after
// it joined again: that answer belongs to no offer of the new session and
// would take the place of the answer to the host's next offer.
TEST_F(SignalServerTest, AnAnswerGoesOnlyToAnOfferOfTheSameSession) {
  StartServer();
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  Admit(*host, *guest);
  const json offer = {{"type", "offer"}, {"transmission_id", "123456789"},
                      {"remote_user_id", "C-987654321"}, {"sdp", "v=0 first"}};
  host->SendJson(offer);
  ASSERT_TRUE(guest->ReceiveType("offer", kWait));
  guest->SendJson({{"type", "user_leave_transmission"}, {"user_id", "C-987654321"},
                   {"transmission_id", "123456789@pw1234"}});
  // Waiting for this message shows that the first session has ended at the server before the guest
  // joins again.
  ASSERT_TRUE(host->ReceiveType("user_leave_transmission", kWait));
  // The new session has no offer yet, so the answer sent next has nothing to belong to.
  Admit(*host, *guest);
  const json stale = {{"type", "answer"}, {"transmission_id", "123456789"},
                      {"remote_user_id", "123456789"}, {"sdp", "v=0 stale"}};
  guest->SendJson(stale);
  // The wait also gives the server time to handle the stale answer before the second offer. The
  // two travel on different connections, so without the pause the offer could come first and the
  // stale answer would then count as its answer.
  EXPECT_FALSE(host->ReceiveType("answer", kQuiet));
  json second = offer;
  second["sdp"] = "v=0 second";
  host->SendJson(second);
  ASSERT_TRUE(guest->ReceiveType("offer", kWait));
  json fresh = stale;
  fresh["sdp"] = "v=0 fresh";
  guest->SendJson(fresh);
  auto answer = host->ReceiveType("answer", kWait);
  ASSERT_TRUE(answer);
  // The SDP text tells which answer got through: "v=0 stale" here would mean the old one was
  // matched to the new offer.
  EXPECT_EQ((*answer)["sdp"], "v=0 fresh");
}

TEST_F(SignalServerTest, NoRoutingOutsideAnAdmittedSession) {
  StartServer();
  auto host = LoggedIn("123456789@pw1234");
  auto stranger = LoggedIn("C-111111111");
  auto guest = LoggedIn("C-987654321");
  Admit(*host, *guest);
  // A stranger cannot reach the host, nor reach the guest, nor use another
  // transmission's id.
  stranger->SendJson({{"type", "offer"}, {"transmission_id", "123456789"},
                      {"remote_user_id", "123456789"}, {"sdp", "x"}});
  stranger->SendJson({{"type", "new_candidate"}, {"transmission_id", "123456789"},
                      {"remote_user_id", "C-987654321"}, {"sdp", "x"}});
  // The guest is admitted to the host, but names another transmission. Being peers is not enough;
  // the id has to be that of their session.
  guest->SendJson({{"type", "answer"}, {"transmission_id", "C-111111111"},
                   {"remote_user_id", "123456789"}, {"sdp", "x"}});
  EXPECT_FALSE(host->ReceiveType("offer", kQuiet));
  EXPECT_FALSE(guest->ReceiveType("new_candidate", kQuiet));
  EXPECT_FALSE(host->ReceiveType("answer", kQuiet));
}

TEST_F(SignalServerTest, LeaveAndDisconnectTellTheOtherSide) {
  StartServer();
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  Admit(*host, *guest);
  guest->SendJson({{"type", "user_leave_transmission"},
                   {"user_id", "C-987654321"},
                   {"transmission_id", "123456789@pw1234"}});
  auto left = host->ReceiveType("user_leave_transmission", kWait);
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["user_id"], "C-987654321");
  // The guest sent "123456789@pw1234", but the password is cut off before the host is told.
  EXPECT_EQ((*left)["transmission_id"], "123456789");
  // After leaving, nothing routes between them.
  host->SendJson({{"type", "offer"}, {"transmission_id", "123456789"},
                  {"remote_user_id", "C-987654321"}, {"sdp", "x"}});
  EXPECT_FALSE(guest->ReceiveType("offer", kQuiet));

  // The same two connections can join again after a leave, so this starts a second session for the
  // host to end.
  Admit(*host, *guest);
  host->SendJson({{"type", "disconnect_peer"},
                  {"user_id", "123456789"},
                  {"transmission_id", "123456789"},
                  {"remote_user_id", "C-987654321"}});
  // The guest gets the same message type as the host did above; "user_id" tells who ended the
  // session.
  auto dropped = guest->ReceiveType("user_leave_transmission", kWait);
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["user_id"], "123456789");
}

// The host's disconnect travels on its own connection, so the guest's next
// join can reach the server first. A disconnect the host sent before it had
// that join (before its receipt, in the order of its connection) ends
// nothing; one after the receipt ends the session it names.
TEST_F(SignalServerTest, AHostsDisconnectOvertakenByTheGuestsNextJoinLeavesTheNewSession) {
  StartServer();
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  // Acknowledges one particular join by its "delivery_id". This is how the server learns which of
  // the guest's joins the host already knew when a later disconnect arrives.
  auto receipt = [&](const json& join) {
    host->SendJson({{"type", "join_receipt"},
                    {"delivery_id", join["delivery_id"]},
                    {"transmission_id", "123456789"},
                    {"user_id", "C-987654321"}});
  };
  const json disconnect = {{"type", "disconnect_peer"},
                           {"user_id", "123456789"},
                           {"transmission_id", "123456789"},
                           {"remote_user_id", "C-987654321"}};
  // Admit runs first, then its result is acknowledged, so the host has the first join on record.
  receipt(Admit(*host, *guest));
  // The guest joins again before the host's disconnect of the first session.
  const json second = Admit(*host, *guest);
  // Names the same two ids as any disconnect would; nothing in the message says which session is
  // meant, only its place relative to the receipts.
  host->SendJson(disconnect);
  EXPECT_FALSE(guest->ReceiveType("user_leave_transmission", kQuiet));
  // Silence alone could also mean that the session ended without notice, so an offer is routed to
  // show that it still exists.
  host->SendJson({{"type", "offer"}, {"transmission_id", "123456789"},
                  {"remote_user_id", "C-987654321"}, {"sdp", "x"}});
  EXPECT_TRUE(guest->ReceiveType("offer", kWait));
  // Once the host has the join, its disconnect ends the session.
  receipt(second);
  host->SendJson(disconnect);
  auto left = guest->ReceiveType("user_leave_transmission", kWait);
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["user_id"], "123456789");
  // Depends on the wording of the server's log line, so a change to that text has to be made here
  // too.
  EXPECT_NE(server_->Output().find("Dropping disconnect from 123456789"), std::string::npos);
}

TEST_F(SignalServerTest, ApplicationMessagesReachTheirHandlers) {
  StartServer();
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  guest->SendJson({{"type", "recent_connections_presence"},
                   {"user_id", "C-987654321"},
                   {"devices", {"123456789", "222222222"}},
                   {"subscribe", true}});
  auto presence = guest->ReceiveType("presence", kWait);
  ASSERT_TRUE(presence);
  // One comparison checks the set of devices, their order as asked for, and the state of each.
  EXPECT_EQ((*presence)["devices"], json::parse(R"([{"id":"123456789","online":true},
                                                    {"id":"222222222","online":false}])"));
  // Logging in is what triggers the update, because the guest subscribed above. The client is held
  // in a variable so that the device stays online.
  auto other = LoggedIn("222222222");
  auto update = guest->ReceiveType("presence_update", kWait);
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["id"], "222222222");
  EXPECT_EQ((*update)["online"], true);

  host->SendJson({{"type", "change_password"}, {"new_password", "newpw9"}, {"request_id", "r1"}});
  auto changed = host->ReceiveType("change_password", kWait);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["status"], "success");
  EXPECT_EQ((*changed)["user_id"], "123456789");
  EXPECT_EQ((*changed)["request_id"], "r1");
  // The change applies at once, without a new login by the host: the old password fails and the
  // new one is accepted.
  Join(*guest, "123456789@pw1234", "1");
  auto old_refused = guest->ReceiveType("user_join_transmission", kWait);
  ASSERT_TRUE(old_refused);
  EXPECT_EQ((*old_refused)["error_code"], "AUTHENTICATION_FAILED");
  Join(*guest, "123456789@newpw9", "2");
  EXPECT_TRUE(host->ReceiveType("user_join_transmission", kWait));

  // Messages of the application between admitted peers pass through.
  guest->SendJson({{"type", "client_info"}, {"remote_user_id", "123456789"}, {"x", 1}});
  auto info = host->ReceiveType("client_info", kWait);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["remote_user_id"], "C-987654321");
  EXPECT_EQ((*info)["x"], 1);
}

TEST_F(SignalServerTest, MalformedMessagesGetAnErrorAndKeepTheConnection) {
  StartServer();
  auto client = LoggedIn("123456789");
  // The rows go from text that is not JSON, through JSON that is not an object, to objects whose
  // "type" is missing, empty or not a string. The row of 40 nested arrays adds depth.
  const std::vector<std::string> rows = {
      "not json", "[1,2]", "{\"type\":5}", "{}", "{\"type\":\"\"}", std::string(40, '[') + std::string(40, ']'),
      "{\"type\":\"offer\",\"remote_user_id\":7}",
  };
  for (const std::string& text : rows) {
    client->Send(text);
    // For the offer row this waits the full kWait, since no reply is expected.
    auto reply = client->ReceiveType("error", kWait);
    if (text.find("offer") != std::string::npos) {
      EXPECT_FALSE(reply) << text;  // a well-formed but useless offer is dropped
      continue;
    }
    ASSERT_TRUE(reply) << text;
    EXPECT_EQ((*reply)["error_code"], "INVALID_MESSAGE") << text;
  }
  client->SendJson({{"type", "turn_credentials"}});
  auto turn = client->ReceiveType("turn_credentials", kWait);
  ASSERT_TRUE(turn);
  EXPECT_EQ((*turn)["status"], "fail");  // no TURN configured
}

TEST_F(SignalServerTest, MessageLargerThanTheLimitClosesWith1009) {
  StartServer();
  auto client = LoggedIn("123456789");
  // The text around the padding is 21 bytes long, so the message is 1048597 bytes, 21 over 1 MiB.
  // Code 1009 is WebSocket's "message too big".
  std::string big = "{\"type\":\"x\",\"pad\":\"" + std::string(1024 * 1024, 'a') + "\"}";
  client->Send(big);
  auto closed = client->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1009);

  // Just under the limit is fine.
  auto other = LoggedIn("222222222");
  // 40 fewer fillers plus the 21 bytes around them give 1048557, 19 bytes below the limit.
  std::string fits = "{\"type\":\"x\",\"pad\":\"" + std::string(1024 * 1024 - 40, 'a') + "\"}";
  ASSERT_LE(fits.size(), 1024u * 1024u);
  other->Send(fits);
  // The type "x" need not draw a reply, so a second request shows that the connection outlived the
  // large message.
  other->SendJson({{"type", "turn_credentials"}});
  EXPECT_TRUE(other->ReceiveType("turn_credentials", kWait));
}

TEST_F(SignalServerTest, MessageFloodClosesWith1008) {
  StartServer({"--messages-per-second", "1", "--message-burst", "10"});
  auto client = LoggedIn("123456789");
  // 100 messages sent without a pause far exceed a burst of 10 refilled at one per second. The
  // loop stops early once the client sees the close. Code 1008 is WebSocket's "policy violation".
  for (int i = 0; i < 100 && client->open(); ++i) client->SendJson({{"type", "session_resumed"}});
  auto closed = client->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1008);
}

TEST_F(SignalServerTest, AnswersPingsUnlessTold) {
  StartServer();
  auto client = LoggedIn("123456789");
  ASSERT_TRUE(client->Ping("1"));
  EXPECT_TRUE(client->WaitPong(kWait));

  // Starts a second server in the same test, as the flag can only be given at start.
  StartServer({"--fault-withhold-pongs"});
  auto silent = LoggedIn("123456789");
  ASSERT_TRUE(silent->Ping("2"));
  EXPECT_FALSE(silent->WaitPong(milliseconds(1000)));
  // The missing pong must look like a silent server, not a lost connection, or clients' heartbeat
  // timeouts could not be tested with this flag.
  EXPECT_TRUE(silent->open());
}

TEST_F(SignalServerTest, ServerPingsAtItsHeartbeat) {
  StartServer({"--heartbeat-seconds", "1"});
  auto client = LoggedIn("123456789");
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // Two pings, not one, show that they repeat. At one per second they fit well within kWait.
  while (client->pings_received() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GE(client->pings_received(), 2);
}

TEST_F(SignalServerTest, FaultCloseCodes) {
  struct Row {
    std::vector<std::string> args;
    int code;
    const char* reason;
  };
  // Without --fault-close-code the server closes with 1012 (service restart). The second row shows
  // that the reason text follows the code.
  const std::vector<Row> rows = {
      {{"--fault-close-after-ms", "100"}, 1012, "Server restart"},
      {{"--fault-close-after-ms", "100", "--fault-close-code", "1001"}, 1001, "Server shutdown"},
  };
  for (const Row& row : rows) {
    StartServer(row.args);
    auto client = LoggedIn("123456789");
    auto closed = client->WaitClosed(kWait);
    ASSERT_TRUE(closed) << row.code;
    EXPECT_EQ(closed->code, row.code);
    EXPECT_EQ(closed->reason, row.reason);
  }
}

TEST_F(SignalServerTest, SignalsCloseEveryConnection) {
  StartServer();
  auto a = LoggedIn("111111111");
  auto b = LoggedIn("222222222");
  // This closes the connections but leaves the server running, as the login of `c` below shows.
  // Clients can tell the cases apart: 1012 here, 1001 when the server stops.
  ASSERT_TRUE(server_->CloseAllConnections());
  for (auto* client : {a.get(), b.get()}) {
    auto closed = client->WaitClosed(kWait);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1012);
  }
  auto c = LoggedIn("333333333");
  EXPECT_EQ(server_->Stop(), 0);
  auto closed = c->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1001);
  EXPECT_EQ(closed->reason, "Server shutdown");
}

TEST_F(SignalServerTest, RestartKeepsThePort) {
  StartServer();
  int port = server_->port();
  std::string error;
  // Clients keep the URL they connected to, so a restarted server has to listen on the same port
  // for them to find it.
  ASSERT_TRUE(server_->Restart(&error)) << error;
  EXPECT_EQ(server_->port(), port);
  // The returned client is dropped at once; the checks inside LoggedIn are what matters.
  LoggedIn("123456789");
}

TEST_F(SignalServerTest, RefusesLoginsWithRetryAfter) {
  StartServer({"--fault-refuse-login-retry-after", "7", "--fault-refuse-login-count", "1"});
  auto client = Connect();
  client->SendJson(Login("123456789"));
  auto reply = client->ReceiveType("login", kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "fail");
  EXPECT_EQ((*reply)["error_code"], "CREDENTIAL_SERVICE_BUSY");
  EXPECT_EQ((*reply)["retry_after"], 7);
  // Sent on the same connection: a refused login leaves it open. The refusal count of 1 is used
  // up, so this one succeeds, without waiting out the 7 seconds.
  client->SendJson(Login("123456789"));
  reply = client->ReceiveType("login", kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "success");
}

TEST_F(SignalServerTest, DuplicateDeliveryUsesOneDeliveryId) {
  StartServer({"--fault-duplicate-delivery"});
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  // Admit reads the first copy and leaves the second to be read below. The shared "delivery_id" is
  // what lets a host recognise the repeat.
  json first = Admit(*host, *guest);
  auto second = host->ReceiveType("user_join_transmission", kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(first["delivery_id"], (*second)["delivery_id"]);
}

TEST_F(SignalServerTest, DelayedDeliveryArrivesLater) {
  StartServer({"--fault-delivery-delay-ms", "600"});
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  // Uses Join, not Admit, because Admit would wait for the notification and hide the delay.
  Join(*guest, "123456789@pw1234", "1");
  // 300 ms is half of the 600 ms delay, which leaves room for slow timing on either side.
  EXPECT_FALSE(host->ReceiveType("user_join_transmission", milliseconds(300)));
  EXPECT_TRUE(host->ReceiveType("user_join_transmission", kWait));
}

TEST_F(SignalServerTest, HandsOutStunAndTurnWithPerUserCredentials) {
  // The secret is passed as a file, so it does not appear in the process's arguments. The
  // directory belongs to the shared test PKI.
  std::string secret_file = pki_->dir() + "/turn-secret";
  FILE* f = fopen(secret_file.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("s3cr3t\n", f);
  fclose(f);
  StartServer({"--stun", "stun:127.0.0.1:3478", "--turn", "turn:127.0.0.1:3478?transport=udp",
               "--turn", "turn:127.0.0.1:3478?transport=tcp", "--turn-secret-file", secret_file});
  auto host = LoggedIn("123456789@pw1234");
  auto guest = LoggedIn("C-987654321");
  json join = Admit(*host, *guest);
  const json& ice = join["ice"];
  // One entry for STUN and one for TURN: the two --turn addresses differ only in transport and
  // share one set of credentials, so they become two "urls" of a single server.
  ASSERT_EQ(ice["servers"].size(), 2u);
  EXPECT_EQ(ice["servers"][0]["urls"], json::array({"stun:127.0.0.1:3478"}));
  const json& turn = ice["servers"][1];
  EXPECT_EQ(turn["urls"].size(), 2u);
  std::string username = turn["username"];
  // The username is the expiry time and the user id, as in "1700000000:123456789". The id is the
  // host's, as this configuration went to the host.
  EXPECT_EQ(username, std::to_string(turn["expires_at"].get<int64_t>()) + ":123456789");
  EXPECT_FALSE(turn["credential"].get<std::string>().empty());
  EXPECT_EQ(server_->Output().find("s3cr3t"), std::string::npos);

  // A client without per-connection configuration gets the legacy form.
  auto legacy = Connect();
  // Leaves out "ice_config_version", which Login() always sends. The reply then has "turn" with
  // host and port taken apart from the address, and no "ice_config_version".
  legacy->SendJson({{"type", "login"}, {"user_id", "333333333"}});
  auto reply = legacy->ReceiveType("login", kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["turn"]["host"], "127.0.0.1");
  EXPECT_EQ((*reply)["turn"]["port"], 3478);
  EXPECT_FALSE(reply->contains("ice_config_version"));
}

TEST_F(SignalServerTest, ConnectionThatNeverLogsInIsClosed) {
  StartServer({"--login-timeout-ms", "300"});
  // Connects and sends nothing, so only the 300 ms login timeout can end the connection within the
  // wait.
  auto client = Connect();
  auto closed = client->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1008);
}

}  // namespace
}  // namespace brennvale::signal_server
