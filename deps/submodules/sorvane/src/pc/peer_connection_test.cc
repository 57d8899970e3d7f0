#include "pc/peer_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "common/testing/log_capture.h"
#include "pc/testing/fake_connection.h"
#include "pc/testing/fake_signaling_client.h"

namespace sorvane {
namespace {

using nlohmann::json;
using testing::FakeConnection;
using testing::FakeConnectionFactory;
using testing::FakeSignalingClient;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr int64_t kNow = 1'800'000'000;
constexpr const char* kUrl = "wss://signal.test:443/ws";
const std::string kToken(64, 'a');
constexpr const char* kCandidate = "candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host";

json Turn(int64_t expires = kNow + 3600) {
  return {{"host", "relay.test"}, {"port", 3478}, {"username", "u"}, {"password", "p"},
          {"expires_at", expires}};
}

json IceWithRelays(bool udp, bool tcp) {
  json servers = json::array({{{"urls", "stun:stun.test"}}});
  if (udp) {
    servers.push_back({{"urls", "turn:relay.test?transport=udp"}, {"username", "u"},
                       {"credential", "c"}, {"expires_at", kNow + 600}});
  }
  if (tcp) {
    servers.push_back({{"urls", "turn:relay.test?transport=tcp"}, {"username", "u"},
                       {"credential", "c"}, {"expires_at", kNow + 600}});
  }
  return {{"version", 1}, {"id", "abc-1"}, {"expires_at", kNow + 600}, {"servers", servers}};
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { Make("123456789@secret"); }
  void TearDown() override {
    if (peer_) peer_->Destroy();
  }

  void Make(const std::string& user_id, bool with_adapter = false) {
    if (peer_) peer_->Destroy();
    PeerConnectionCallbacks callbacks;
    callbacks.on_signal_status = [this](int32_t s, const std::string& id) {
      std::lock_guard lock(mutex_);
      signal_statuses_.push_back(s);
      last_bare_ = id;
    };
    callbacks.on_signal_message = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      app_messages_.push_back(text);
    };
    callbacks.on_connection_status = [this](int32_t s, const std::string& id) {
      std::lock_guard lock(mutex_);
      connection_statuses_.emplace_back(s, id);
    };
    callbacks.on_login_report = [this](const std::string& user, int32_t mode, const std::string& bare) {
      std::lock_guard lock(mutex_);
      login_reports_.push_back(user + "|" + std::to_string(mode) + "|" + bare);
    };
    if (with_adapter) {
      callbacks.on_signal_exchange = [this](int32_t dir, const std::string& text, char* out,
                                            size_t size) { return adapter_(dir, text, out, size); };
    }
    PeerConnectionDeps deps;
    deps.connection_factory = factory_;
    deps.unix_seconds = [this] { return now_s_.load(); };
    deps.classify_join_failure = [](const std::string& m) {
      return json::parse(m).value("error_code", "") == "BAD_PASSWORD" ? 6 : 4;
    };
    peer_ = std::make_unique<PeerConnection>(user_id, callbacks, deps);
    client_ = std::make_shared<FakeSignalingClient>();
    peer_->AttachSignalingClient(client_, kUrl);
  }

  void Receive(const json& message) { peer_->OnSignalingMessage(message.dump()); }

  // Opens the WebSocket and answers the login.
  void LogIn(json extra = json::object()) {
    peer_->OnSignalingStatus(WsStatus::kOpen);
    json reply = {{"type", "login"}, {"status", "success"}, {"user_id", "123456789"},
                  {"join_delivery_version", 1}};
    reply.update(extra);
    Receive(reply);
    ASSERT_EQ(peer_->GetSignalStatus(), SignalStatus::kConnected);
  }

  void RemoteJoins(const std::string& user, json extra = json::object()) {
    json message = {{"type", "user_join_transmission"}, {"transmission_id", "987654321"},
                    {"status", "success"},             {"user_id", user},
                    {"turn", Turn()}};
    message.update(extra);
    Receive(message);
  }

  std::vector<int32_t> SignalStatuses() {
    std::lock_guard lock(mutex_);
    return signal_statuses_;
  }
  std::vector<std::pair<int32_t, std::string>> ConnectionStatuses() {
    std::lock_guard lock(mutex_);
    return connection_statuses_;
  }
  std::vector<std::string> AppMessages() {
    std::lock_guard lock(mutex_);
    return app_messages_;
  }

  std::shared_ptr<FakeConnectionFactory> factory_ = std::make_shared<FakeConnectionFactory>();
  std::shared_ptr<FakeSignalingClient> client_;
  std::unique_ptr<PeerConnection> peer_;
  std::atomic<int64_t> now_s_{kNow};
  std::function<int32_t(int32_t, const std::string&, char*, size_t)> adapter_;
  std::mutex mutex_;
  std::vector<int32_t> signal_statuses_;
  std::vector<std::pair<int32_t, std::string>> connection_statuses_;
  std::vector<std::string> app_messages_;
  std::vector<std::string> login_reports_;
  std::string last_bare_;
};

TEST_F(PeerConnectionTest, StatusHandlerTable) {
  struct Row {
    WsStatus ws;
    SignalStatus signal;
    int reported;  // -1: nothing reported
    bool clears;
  } rows[] = {
      {WsStatus::kConnecting, SignalStatus::kConnecting, 0, false},
      {WsStatus::kFailed, SignalStatus::kFailed, 2, true},
      {WsStatus::kClosed, SignalStatus::kClosed, 3, true},
      {WsStatus::kReconnecting, SignalStatus::kReconnecting, 4, false},
      {WsStatus::kServerClosed, SignalStatus::kServerClosed, 5, true},
      {WsStatus::kCertificateError, SignalStatus::kTlsCertError, 6, true},
      {WsStatus::kServerRestarting, SignalStatus::kServerRestarting, 7, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.ws));
    Make("123456789");
    LogIn();
    RemoteJoins("555");
    ASSERT_EQ(peer_->ConnectionCount(), 1u);
    peer_->OnSignalingStatus(row.ws);
    EXPECT_EQ(peer_->GetSignalStatus(), row.signal);
    EXPECT_EQ(SignalStatuses().back(), row.reported);
    EXPECT_EQ(peer_->ConnectionCount(), row.clears ? 0u : 1u);
    signal_statuses_.clear();
  }
  // "connect issued" changes nothing.
  peer_->OnSignalingStatus(WsStatus::kConnectIssued);
  EXPECT_TRUE(SignalStatuses().empty());
}

TEST_F(PeerConnectionTest, LoginMessageAndSuccess) {
  peer_->OnSignalingStatus(WsStatus::kOpen);
  auto logins = client_->SentOfType("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0], (json{{"type", "login"},
                             {"user_id", "123456789@secret"},
                             {"reconnect_version", 1},
                             {"join_delivery_version", 1},
                             {"heartbeat_version", 1},
                             {"heartbeat_profile", "desktop"},
                             {"session_resume_version", 1},
                             {"ice_config_version", 1}}));
  // Keys go out sorted.
  EXPECT_EQ(json::parse(logins[0].dump()).dump(), logins[0].dump());
  Receive({{"type", "login"}, {"status", "success"}, {"user_id", "123456789"},
           {"heartbeat_seconds", 20}});
  EXPECT_EQ(client_->heartbeat, 20);
  EXPECT_THAT(SignalStatuses(), ElementsAre(1));
  EXPECT_THAT(login_reports_, ElementsAre("123456789|2|123456789"));
  EXPECT_EQ(peer_->BareUserId(), "123456789");
  EXPECT_EQ(peer_->FullUserId(), "123456789@secret");
}

TEST_F(PeerConnectionTest, ReconnectTokenIsOfferedWithTheBareId) {
  LogIn({{"reconnect_version", 1}, {"reconnect_expires_at", kNow + 100}, {"reconnect_token", kToken}});
  EXPECT_TRUE(peer_->HasReconnectToken());
  client_->ClearSent();
  peer_->OnSignalingStatus(WsStatus::kOpen);
  auto login = client_->SentOfType("login").at(0);
  EXPECT_EQ(login["user_id"], "123456789");
  EXPECT_EQ(login["reconnect_token"], kToken);

  // Refused: one retry in the password form, then failure.
  client_->ClearSent();
  Receive({{"type", "login"}, {"status", "fail"}, {"error_code", "BAD_TOKEN"}});
  login = client_->SentOfType("login").at(0);
  EXPECT_EQ(login["user_id"], "123456789@secret");
  EXPECT_FALSE(login.contains("reconnect_token"));
  Receive({{"type", "login"}, {"status", "fail"}, {"error_code", "BAD_PASSWORD"}});
  EXPECT_EQ(peer_->GetSignalStatus(), SignalStatus::kFailed);
  EXPECT_EQ(SignalStatuses().back(), 2);
}

TEST_F(PeerConnectionTest, ReconnectTokenRules) {
  struct Row {
    const char* name;
    json reply;
    bool stored;
  } rows[] = {
      {"valid", {{"reconnect_version", 1}, {"reconnect_expires_at", kNow + 1}, {"reconnect_token", kToken}},
       true},
      {"63 characters",
       {{"reconnect_version", 1}, {"reconnect_expires_at", kNow + 9}, {"reconnect_token", kToken.substr(1)}},
       false},
      {"upper case",
       {{"reconnect_version", 1}, {"reconnect_expires_at", kNow + 9}, {"reconnect_token", std::string(64, 'A')}},
       false},
      {"expires now", {{"reconnect_version", 1}, {"reconnect_expires_at", kNow}, {"reconnect_token", kToken}},
       false},
      {"version 2", {{"reconnect_version", 2}, {"reconnect_expires_at", kNow + 9}, {"reconnect_token", kToken}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Make("123456789@secret");
    LogIn(row.reply);
    EXPECT_EQ(peer_->HasReconnectToken(), row.stored);
  }
}

TEST_F(PeerConnectionTest, BusyLoginPassesRetryAfterAndReportsNothing) {
  peer_->OnSignalingStatus(WsStatus::kOpen);
  Receive({{"type", "login"}, {"status", "fail"}, {"error_code", "CREDENTIAL_RATE_LIMITED"}});
  Receive({{"type", "login"}, {"status", "fail"}, {"error_code", "CREDENTIAL_SERVICE_BUSY"},
           {"retry_after", 30}});
  EXPECT_THAT(client_->retry_after, ElementsAre(1, 30));
  EXPECT_TRUE(SignalStatuses().empty());
}

TEST_F(PeerConnectionTest, JoinIsQueuedUntilLoginAndLastOneWins) {
  peer_->OnSignalingStatus(WsStatus::kReconnecting);
  EXPECT_EQ(peer_->Join("111@a"), 0);
  EXPECT_EQ(peer_->Join("222@b"), 0);
  EXPECT_TRUE(client_->SentOfType("join_transmission").empty());
  LogIn();
  auto joins = client_->SentOfType("join_transmission");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0], (json{{"type", "join_transmission"}, {"user_id", "123456789"},
                            {"transmission_id", "222@b"}, {"request_id", "1"}}));
  EXPECT_EQ(client_->probes, 1);
  EXPECT_EQ(peer_->PendingJoinCount(), 1u);
  EXPECT_FALSE(peer_->QueuedJoin());
}

TEST_F(PeerConnectionTest, JoinWhileFailedOrClosedIsRefused) {
  EXPECT_EQ(peer_->Join("111"), -1);  // closed
  peer_->OnSignalingStatus(WsStatus::kFailed);
  EXPECT_EQ(peer_->Join("111"), -1);
  EXPECT_TRUE(client_->Sent().empty());
}

TEST_F(PeerConnectionTest, JoinWhileTheSocketDroppedStaysQueued) {
  LogIn();
  client_->SetStatus(WsStatus::kReconnecting);
  EXPECT_EQ(peer_->Join("111"), 0);
  EXPECT_EQ(peer_->QueuedJoin(), "111");
  client_->SetStatus(WsStatus::kOpen);
  LogIn();
  EXPECT_EQ(client_->SentOfType("join_transmission").size(), 1u);
}

TEST_F(PeerConnectionTest, JoinWithoutAClientFails) {
  PeerConnection peer("1", {}, {});
  EXPECT_EQ(peer.Join("111"), -1);
}

TEST_F(PeerConnectionTest, LeaveDropsQueuedJoinAndClosesConnections) {
  LogIn();
  RemoteJoins("555");
  peer_->OnSignalingStatus(WsStatus::kReconnecting);
  peer_->Join("111");
  client_->ClearSent();
  EXPECT_EQ(peer_->Leave("111"), 0);
  EXPECT_TRUE(client_->Sent().empty());
  EXPECT_FALSE(peer_->QueuedJoin());
  EXPECT_EQ(peer_->ConnectionCount(), 0u);
  EXPECT_EQ(ConnectionStatuses().back(), std::make_pair(5, std::string("555")));
}

TEST_F(PeerConnectionTest, LeaveWhenConnectedTellsTheService) {
  LogIn();
  EXPECT_EQ(peer_->Leave("111@pw"), 0);
  EXPECT_EQ(client_->SentOfType("user_leave_transmission").at(0),
            (json{{"type", "user_leave_transmission"}, {"user_id", "123456789"},
                  {"transmission_id", "111@pw"}}));
  peer_->OnSignalingStatus(WsStatus::kClosed);
  EXPECT_EQ(peer_->Leave("111"), -1);
}

TEST_F(PeerConnectionTest, JoinRepliesAreMatchedByRequestId) {
  LogIn();
  peer_->Join("987654321@pw");  // request id "1"
  struct Row {
    const char* name;
    json request_id;
    bool handled;
  } rows[] = {{"other id", "7", false}, {"numeric id", 1, false}, {"same id", "1", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteJoins("555", {{"request_id", row.request_id}});
    EXPECT_EQ(peer_->ConnectionCount(), row.handled ? 1u : 0u);
  }
  EXPECT_EQ(peer_->PendingJoinCount(), 0u);
  // After the match nothing is pending: a late reply is dropped.
  RemoteJoins("556", {{"request_id", "1"}});
  EXPECT_EQ(peer_->ConnectionCount(), 1u);
  EXPECT_TRUE(AppMessages().empty());
}

TEST_F(PeerConnectionTest, JoinDeliveryReachesTheApplicationAndKeepsThePendingJoin) {
  LogIn();
  peer_->Join("987654321@pw");
  const json delivery = {{"type", "join_delivery"}, {"transmission_id", "987654321"}, {"request_id", "1"}};
  Receive(delivery);
  Receive(delivery);
  EXPECT_EQ(AppMessages().size(), 2u);
  EXPECT_EQ(peer_->PendingJoinCount(), 1u);
}

TEST_F(PeerConnectionTest, RepeatedDeliveryIsAcknowledgedTwiceAndHandledOnce) {
  LogIn();
  RemoteJoins("555", {{"delivery_id", "d-1"}});
  RemoteJoins("555", {{"delivery_id", "d-1"}});
  EXPECT_EQ(client_->SentOfType("join_receipt").size(), 2u);
  EXPECT_EQ(client_->SentOfType("join_receipt")[0],
            (json{{"type", "join_receipt"}, {"delivery_id", "d-1"}, {"transmission_id", "987654321"},
                  {"user_id", "555"}}));
  EXPECT_EQ(factory_->Created().size(), 1u);
  ASSERT_TRUE(factory_->Created()[0]->WaitForWork(1));
  EXPECT_EQ(factory_->Created()[0]->Work()[0].kind, IceWorkMsg::kRemoteJoined);
}

TEST_F(PeerConnectionTest, OwnJoinIsIgnored) {
  LogIn();
  RemoteJoins("123456789");
  EXPECT_EQ(peer_->ConnectionCount(), 0u);
}

TEST_F(PeerConnectionTest, RefusedJoinIsReportedWithItsStatus) {
  LogIn();
  Receive({{"type", "user_join_transmission"}, {"transmission_id", "987654321"}, {"status", "failed"},
           {"error_code", "BAD_PASSWORD"}});
  EXPECT_THAT(ConnectionStatuses(), ElementsAre(Pair(6, std::string("987654321"))));
  EXPECT_EQ(AppMessages().size(), 1u);
}

TEST_F(PeerConnectionTest, UnknownAndMalformedMessagesReachTheApplicationUnchanged) {
  LogIn();
  const std::string texts[] = {"not json", "[1,2]", R"({"type":5})", R"({"type":"recent_connections_presence"})"};
  for (const auto& text : texts) peer_->OnSignalingMessage(text);
  EXPECT_THAT(AppMessages(), ElementsAre(texts[0], texts[1], texts[2], texts[3]));
  Receive({{"type", "session_resumed"}});
  EXPECT_EQ(AppMessages().size(), 4u);
}

TEST_F(PeerConnectionTest, NonStringMembersAreRefusedWithoutSideEffects) {
  LogIn();
  // Dropped inside the peer: nothing reaches the signalling client's runner,
  // which would reconnect on an exception.
  EXPECT_NO_THROW(Receive({{"type", "offer"}, {"transmission_id", 1}, {"remote_user_id", "555"}, {"sdp", "v=0"}}));
  EXPECT_NO_THROW(Receive({{"type", "user_leave_transmission"}, {"user_id", json::array()}}));
  EXPECT_NO_THROW(Receive({{"type", "user_join_transmission"}, {"transmission_id", "1"}}));
  EXPECT_NO_THROW(Receive({{"type", "login"}, {"status", "success"}, {"user_id", 7}}));
  EXPECT_NO_THROW(Receive({{"type", "answer"}, {"transmission_id", "t"}, {"remote_user_id", "5"}, {"sdp", 1}}));
  EXPECT_EQ(peer_->ConnectionCount(), 0u);
  EXPECT_EQ(peer_->GetSignalStatus(), SignalStatus::kConnected);
  // Candidates with bad members are dropped without raising.
  Receive({{"type", "new_candidate"}, {"transmission_id", "1"}, {"remote_user_id", 5}, {"sdp", kCandidate}});
  Receive({{"type", "new_candidate"}, {"transmission_id", "1"}, {"remote_user_id", "5"}, {"sdp", kCandidate},
           {"ufrag", 3}});
  EXPECT_TRUE(AppMessages().empty());
}

TEST_F(PeerConnectionTest, ChangePasswordSuccessClearsTheCredentialAndPassesOn) {
  LogIn({{"reconnect_version", 1}, {"reconnect_expires_at", kNow + 100}, {"reconnect_token", kToken}});
  ASSERT_TRUE(peer_->HasReconnectToken());
  Receive({{"type", "change_password"}, {"status", "success"}, {"user_id", "123456789"}});
  EXPECT_FALSE(peer_->HasReconnectToken());
  EXPECT_EQ(AppMessages().size(), 1u);
}

TEST_F(PeerConnectionTest, OfferCreatesAConnectionAndQueuesWork) {
  LogIn();
  Receive({{"type", "offer"}, {"transmission_id", "t"}, {"remote_user_id", "555"}, {"sdp", "v=0"},
           {"turn", Turn()}, {"route_generation", std::string(32, 'r')}});
  ASSERT_EQ(factory_->Created().size(), 1u);
  auto connection = factory_->Created()[0];
  EXPECT_EQ(connection->info.remote_user_id, "555");
  EXPECT_EQ(connection->info.local_user_id, "123456789");
  EXPECT_EQ(connection->info.route_generation, std::string(32, 'r'));
  ASSERT_TRUE(connection->info.ice_configuration);
  EXPECT_EQ(connection->info.ice_configuration->id, "legacy");
  ASSERT_TRUE(connection->WaitForWork(1));
  EXPECT_EQ(connection->Work()[0].kind, IceWorkMsg::kRemoteOffer);
  EXPECT_EQ(connection->Work()[0].sdp, "v=0");
  EXPECT_THAT(ConnectionStatuses(), ElementsAre(Pair(0, std::string("555"))));

  // Candidates go to the same connection, normalised.
  Receive({{"type", "new_candidate"}, {"transmission_id", "t"}, {"remote_user_id", "555"},
           {"sdp", std::string("  ") + kCandidate + " "}});
  Receive({{"type", "new_candidate"}, {"transmission_id", "t"}, {"remote_user_id", "555"},
           {"sdp", "end-of-candidates"}, {"ufrag", "uf"}});
  Receive({{"type", "new_candidate"}, {"transmission_id", "t"}, {"remote_user_id", "555"},
           {"sdp", "candidate:1 1 udp 1 192.0.2.1 1 typ"}});
  Receive({{"type", "new_candidate_mid"}, {"transmission_id", "t"}, {"remote_user_id", "555"},
           {"candidate", kCandidate}, {"mid", "0"}});
  Receive({{"type", "new_candidate_mid"}, {"transmission_id", "t"}, {"remote_user_id", "555"},
           {"candidate", kCandidate}, {"mid", "a b"}});
  Receive({{"type", "new_candidate"}, {"transmission_id", "t"}, {"remote_user_id", "555"},
           {"sdp", std::string(5000, 'x')}});
  ASSERT_TRUE(connection->WaitForWork(4));
  auto work = connection->Work();
  ASSERT_EQ(work.size(), 4u);
  EXPECT_EQ(work[1].kind, IceWorkMsg::kRemoteCandidate);
  EXPECT_EQ(work[1].candidate, std::string("a=") + kCandidate);
  EXPECT_EQ(work[2].candidate, "");
  EXPECT_EQ(work[2].ufrag, "uf");
  EXPECT_EQ(work[3].kind, IceWorkMsg::kRemoteCandidateWithMid);
  EXPECT_EQ(work[3].mid, "0");
}

TEST_F(PeerConnectionTest, AnswerWithoutConnectionIsDropped) {
  LogIn();
  Receive({{"type", "answer"}, {"transmission_id", "t"}, {"remote_user_id", "555"}, {"sdp", "v=0"}});
  EXPECT_TRUE(ConnectionStatuses().empty());
  EXPECT_TRUE(factory_->Created().empty());
}

TEST_F(PeerConnectionTest, JoinForAUserWithAConnectionReportsClosedFirst) {
  LogIn();
  RemoteJoins("555");
  RemoteJoins("555");
  EXPECT_THAT(ConnectionStatuses(), ElementsAre(Pair(5, std::string("555"))));
  ASSERT_TRUE(factory_->Created()[0]->WaitDestroyed());
  EXPECT_EQ(peer_->FindConnection("555"), factory_->Created()[1]);
}

TEST_F(PeerConnectionTest, IceConfigurationChoiceTable) {
  struct Row {
    const char* name;
    uint8_t turn_mode;
    bool ice_required;
    json extra;  // members of the offer
    bool accepted;
  } rows[] = {
      {"ice without relays, auto", 1, false, {{"ice", IceWithRelays(false, false)}}, true},
      {"ice without relays, disabled", 0, false, {{"ice", IceWithRelays(false, false)}}, true},
      {"force tcp, udp relays only", 3, false, {{"ice", IceWithRelays(true, false)}}, false},
      {"force tcp, tcp relay", 3, false, {{"ice", IceWithRelays(false, true)}}, true},
      {"force udp, tcp relay only", 2, false, {{"ice", IceWithRelays(false, true)}}, false},
      {"force udp and tcp, any relay", 4, false, {{"ice", IceWithRelays(false, true)}}, true},
      {"force udp and tcp, no relay", 4, false, {{"ice", IceWithRelays(false, false)}}, false},
      {"ice version 2", 0, false, {{"ice", json{{"version", 2}}}}, false},
      {"required but only turn", 0, true, {{"turn", Turn()}}, false},
      {"legacy turn", 0, false, {{"turn", Turn()}}, true},
      {"expired legacy turn", 0, false, {{"turn", Turn(kNow + 2)}}, false},
      {"nothing at all", 0, false, json::object(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Make("123456789");
    ConnectionInfo info;
    info.turn_mode = row.turn_mode;
    peer_->SetConnectionTemplate(info);
    LogIn(row.ice_required ? json{{"ice_config_version", 1}} : json::object());
    json offer = {{"type", "offer"}, {"transmission_id", "t"}, {"remote_user_id", "555"}, {"sdp", "v=0"}};
    offer.update(row.extra);
    Receive(offer);
    EXPECT_EQ(peer_->ConnectionCount(), row.accepted ? 1u : 0u);
    if (!row.accepted) { EXPECT_EQ(ConnectionStatuses().back(), std::make_pair(4, std::string("555"))); }
    connection_statuses_.clear();
  }
}

TEST_F(PeerConnectionTest, SessionTurnCredentialsServeLaterConnections) {
  LogIn({{"turn", Turn()}});
  Receive({{"type", "offer"}, {"transmission_id", "t"}, {"remote_user_id", "555"}, {"sdp", "v=0"}});
  EXPECT_EQ(peer_->ConnectionCount(), 1u);
  // A refresh that fails keeps them; once expired they no longer serve.
  Receive({{"type", "turn_credentials"}, {"status", "fail"}});
  now_s_ = kNow + 3600;
  Receive({{"type", "offer"}, {"transmission_id", "t"}, {"remote_user_id", "556"}, {"sdp", "v=0"}});
  EXPECT_EQ(peer_->ConnectionCount(), 1u);
  Receive({{"type", "turn_credentials"}, {"status", "success"}, {"turn", Turn(kNow + 7200)}});
  Receive({{"type", "offer"}, {"transmission_id", "t"}, {"remote_user_id", "556"}, {"sdp", "v=0"}});
  EXPECT_EQ(peer_->ConnectionCount(), 2u);
}

json Ticket(const std::string& host, const std::string& guest, size_t token_size = 64) {
  return {{"type", "session_ticket"}, {"transmission_id", "t"}, {"host_id", host},
          {"guest_id", guest}, {"token", std::string(token_size, 'k')}};
}

TEST_F(PeerConnectionTest, SessionReportsFollowTicketsAndRetirement) {
  LogIn();
  Receive(Ticket("123456789", "555"));
  Receive(Ticket("111", "222"));              // not ours
  Receive(Ticket("123456789", "556", 63));    // bad token
  RemoteJoins("555", {{"route_generation", std::string(32, 'g')}});
  RemoteJoins("556");
  auto c555 = factory_->Created()[0];
  c555->callbacks.on_status(1);
  auto reports = client_->SentOfType("session_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (json{{"type", "session_report"}, {"transmission_id", "t"}, {"host_id", "123456789"},
                              {"guest_id", "555"}, {"token", std::string(64, 'k')}, {"alive", true}}));
  ASSERT_TRUE(c555->callbacks.on_route);
  c555->callbacks.on_route(true);
  c555->callbacks.on_route(true);  // unchanged route: sent once
  EXPECT_EQ(client_->SentOfType("session_route").size(), 1u);

  // After a reconnect that kept the connection, the new login re-announces it.
  client_->ClearSent();
  peer_->OnSignalingStatus(WsStatus::kReconnecting);
  LogIn();
  reports = client_->SentOfType("session_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["route"], "relay");
  EXPECT_EQ(reports[0]["route_generation"], std::string(32, 'g'));

  client_->ClearSent();
  c555->callbacks.on_status(3);
  c555->callbacks.on_status(3);
  reports = client_->SentOfType("session_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["alive"], false);
  EXPECT_EQ(peer_->ConnectionCount(), 1u);
}

TEST_F(PeerConnectionTest, UserLeaveRetiresTheConnection) {
  LogIn();
  RemoteJoins("555");
  Receive({{"type", "user_leave_transmission"}, {"user_id", "555"}});
  EXPECT_EQ(peer_->ConnectionCount(), 0u);
  EXPECT_EQ(ConnectionStatuses().back(), std::make_pair(5, std::string("555")));
}

TEST_F(PeerConnectionTest, DisconnectPeer) {
  LogIn();
  EXPECT_EQ(peer_->DisconnectPeer("t", "123456789"), -1);
  EXPECT_EQ(peer_->DisconnectPeer("t", "555"), -1);  // no connection
  RemoteJoins("555");
  EXPECT_EQ(peer_->DisconnectPeer("t", "555"), 0);
  EXPECT_EQ(client_->SentOfType("disconnect_peer").size(), 1u);
  EXPECT_EQ(peer_->ConnectionCount(), 0u);
}

TEST_F(PeerConnectionTest, ApplicationMessages) {
  const std::string big(8193, 'x');
  EXPECT_EQ(peer_->SendSignalMessage(nullptr, 3), -1);
  EXPECT_EQ(peer_->SendSignalMessage("{}", 0), -1);
  EXPECT_EQ(peer_->SendSignalMessage("{}", 2), -1);  // WebSocket not open yet
  peer_->OnSignalingStatus(WsStatus::kOpen);
  client_->ClearSent();
  const std::string message = R"({"type":"recent_connections_presence"})";
  EXPECT_EQ(peer_->SendSignalMessage(message.data(), message.size()), 0);
  EXPECT_EQ(client_->Sent().size(), 1u);
}

TEST_F(PeerConnectionTest, AdapterAnswersOrFails) {
  struct Row {
    const char* name;
    std::string reply;
    int32_t result;
    bool failed;
    bool login_sent;
  } rows[] = {
      {"pass through", "", 0, false, true},
      {"replacement", R"({"type":"device_login"})", -2, false, false},  // length filled below
      {"too long", "", 8193, true, false},
      {"negative", "", -1, true, false},
      {"not an object", "[1]", -2, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    adapter_ = [&row](int32_t, const std::string&, char* out, size_t size) -> int32_t {
      if (row.result != -2) return row.result;
      std::memcpy(out, row.reply.data(), std::min(size, row.reply.size()));
      return static_cast<int32_t>(row.reply.size());
    };
    Make("123456789", true);
    signal_statuses_.clear();
    peer_->OnSignalingStatus(WsStatus::kOpen);
    EXPECT_EQ(!client_->SentOfType("login").empty(), row.login_sent);
    EXPECT_EQ(peer_->GetSignalStatus() == SignalStatus::kFailed, row.failed);
  }
}

TEST_F(PeerConnectionTest, CreateTransmissionReplyRenamesTheBareId) {
  LogIn();
  Receive({{"type", "transmission_id"}, {"status", "success"}, {"transmission_id", "777"}});
  EXPECT_EQ(peer_->BareUserId(), "777");
}

TEST_F(PeerConnectionTest, ForceSignalReconnectProbesWhenLoggedIn) {
  EXPECT_EQ(peer_->ForceSignalReconnect(), 0);
  EXPECT_EQ(client_->force_reconnects, 1);
  LogIn();
  EXPECT_EQ(peer_->ForceSignalReconnect(), 0);
  EXPECT_EQ(client_->probes, 1);
  PeerConnection bare("1", {}, {});
  EXPECT_EQ(bare.ForceSignalReconnect(), -1);
}

TEST_F(PeerConnectionTest, AnnouncementCatalogAnswersAndAppliesItsMessages) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("pc_announcements_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(peer_->SetAnnouncementCacheDirectory(dir.string()), 0);
  const std::string catalog_id(32, 'c');
  LogIn({{"announcement_sync_version", 2}, {"catalog_id", catalog_id}, {"catalog_revision", 4}});
  auto logins = client_->SentOfType("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["announcement_sync_version"], 2);
  EXPECT_EQ(logins[0]["catalog_revision"], -1);
  EXPECT_FALSE(logins[0].contains("catalog_id")) << "none known yet";
  EXPECT_TRUE(peer_->Catalog()->Synced());
  EXPECT_EQ(peer_->Catalog()->FilePath().parent_path(), dir);

  auto send = [&](const json& message) {
    const std::string text = message.dump();
    return peer_->SendSignalMessage(text.data(), text.size());
  };
  auto last_app_message = [&] { return json::parse(AppMessages().back()); };
  client_->ClearSent();
  ASSERT_EQ(send({{"type", "announcements_list"}, {"request_id", "r"}, {"offset", 0},
                  {"summary_only", false}}),
            0);
  EXPECT_EQ(last_app_message()["pending_catalog"], true);
  EXPECT_TRUE(client_->Sent().empty()) << "answered locally";

  Receive({{"type", "announcement_catalog"}, {"catalog_revision", 4}, {"offset", 0}, {"last", true},
           {"items", {{{"id", 1}, {"revision", 1}, {"updated_at", 5}, {"title", "hello"}}}}});
  EXPECT_EQ(last_app_message(), (json{{"type", "announcements_changed"}, {"reset_pages", true}}));
  ASSERT_EQ(send({{"type", "announcements_list"}, {"request_id", "b"}, {"detail_id", 1}, {"revision", 1}}), 0);
  ASSERT_EQ(client_->Sent().size(), 1u);
  EXPECT_EQ(client_->Sent()[0],
            (json{{"type", "announcement_body"}, {"request_id", "b"}, {"id", 1}, {"revision", 1}}));
  Receive({{"type", "announcement_body"}, {"request_id", "b"}, {"id", 1}, {"revision", 1}, {"body", "text"}});
  EXPECT_EQ(last_app_message()["body_ready"], true);

  // Larger than the adapter buffer: goes out unchanged.
  json big = {{"type", "announcements_list"}, {"request_id", "r"}, {"offset", 0},
              {"summary_only", false}, {"pad", ""}};
  big["pad"] = std::string(8193 - big.dump().size(), 'x');
  client_->ClearSent();
  ASSERT_EQ(send(big), 0);
  ASSERT_EQ(client_->Sent().size(), 1u);
  EXPECT_EQ(client_->Sent()[0], big);

  // The next login reports what is cached.
  peer_->OnSignalingStatus(WsStatus::kOpen);
  logins = client_->SentOfType("login");
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.back()["catalog_id"], catalog_id);
  EXPECT_EQ(logins.back()["catalog_revision"], 4);
  std::filesystem::remove_all(dir);
}

TEST_F(PeerConnectionTest, WithoutACatalogAnnouncementsPassThrough) {
  LogIn({{"announcement_sync_version", 2}, {"catalog_id", std::string(32, 'c')}, {"catalog_revision", 4}});
  EXPECT_FALSE(client_->SentOfType("login")[0].contains("announcement_sync_version"));
  const json page = {{"type", "announcement_catalog"}, {"catalog_revision", 4}, {"offset", 0},
                     {"last", true}, {"items", json::array()}};
  Receive(page);
  EXPECT_EQ(json::parse(AppMessages().back()), page);
  client_->ClearSent();
  const std::string request = R"({"type":"announcements_list","request_id":"r","offset":0,"summary_only":false})";
  EXPECT_EQ(peer_->SendSignalMessage(request.data(), request.size()), 0);
  EXPECT_EQ(client_->Sent().size(), 1u);
}

TEST(PeerConnectionInitTest, SecondInitStartsNothingNew) {
  LogCapture log;
  auto owned = std::make_unique<PeerConnection>("1", PeerConnectionCallbacks{}, PeerConnectionDeps{});
  PeerConnection& peer = *owned;
  PeerConnectionParams params;
  params.signal_server_host = "127.0.0.1";
  params.signal_server_port = 9;  // nothing listens; the client keeps trying
  ASSERT_EQ(peer.Init(params), 0);
  EXPECT_NE(peer.GetSystemTimeMicros(), 0);
  params.signal_server_host = "not a host";
  EXPECT_EQ(peer.Init(params), 0);
  log.Sync();
  EXPECT_EQ(log.Count("Peer already inited"), 1);
  EXPECT_EQ(log.Count("Peer initialization finished"), 1) << "one client, one worker";
  EXPECT_EQ(log.Count("Invalid signaling server address"), 0) << "the second call read nothing";
  peer.Destroy();
  owned.reset();  // the destructor finds the peer destroyed
  log.Sync();
  EXPECT_EQ(log.Count("Close websocket"), 1);
}

TEST(BareIdTest, Table) {
  EXPECT_EQ(BareId("123456789@pw@x"), "123456789");
  EXPECT_EQ(BareId("@x"), "");
  EXPECT_EQ(BareId("abc"), "abc");
  EXPECT_STREQ(SignalStatusName(8), "unknown");
  EXPECT_STREQ(ConnectionStatusName(7), "no_such_transmission_id");
}

}  // namespace
}  // namespace sorvane
