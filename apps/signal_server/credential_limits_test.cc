// The hub's limits on guessing and on claiming IDs, with a fake clock: the
// failure limit per ID across addresses on every password check, the
// budget of new IDs per address, the tables of bindings and remembered IDs
// when full, and logins that may not take an offline ID over.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "signal_server/device_key.h"
#include "signal_server/signal_hub.h"
#include "signal_server/testing/fake_hub_transport.h"
#include "signal_server/testing/test_device_key.h"

namespace brennvale::signal_server {
namespace {

using nlohmann::json;
using testing::FakeHubClock;
using testing::FakeHubTransport;
using testing::TestDeviceKey;

class CredentialLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  void Make(ServerConfig config = {}) {
    config.password_hash_iterations = 1;
    transport_ = std::make_unique<FakeHubTransport>(clock_);
    hub_ = std::make_unique<SignalHub>(config, *transport_, clock_);
  }

  void Send(ConnectionId id, const json& msg) { hub_->OnMessage(id, msg.dump()); }

  // A password login (no key, no token) from `address`; the reply.
  json PasswordLogin(ConnectionId id, const std::string& full_id, const std::string& address = "127.0.0.1") {
    hub_->OnOpen(id, address);
    Send(id, {{"type", "login"}, {"user_id", full_id}});
    auto replies = transport_->Take(id, "login");
    return replies.empty() ? json() : replies.back();
  }

  // A device-key login from `address`; the reply (or the refused claim).
  json KeyLogin(ConnectionId id, const TestDeviceKey& key, const std::string& user_id, const std::string& password,
                const std::string& address = "127.0.0.1") {
    hub_->OnOpen(id, address);
    Send(id, key.Claim(user_id));
    auto replies = transport_->Take(id);
    if (replies.size() != 1 || replies[0].value("type", "") != "login_challenge") {
      return replies.empty() ? json() : replies.back();
    }
    Send(id, key.Answer(replies[0], password));
    replies = transport_->Take(id, "login");
    return replies.empty() ? json() : replies.back();
  }

  // A join by a fresh session peer from `address`: its refusal, or
  // {"error_code": "admitted"}.
  json Join(const std::string& tid, const std::string& address) {
    const ConnectionId id = next_peer_++;
    hub_->OnOpen(id, address);
    Send(id, {{"type", "login"}, {"user_id", "C-" + std::to_string(id)}});
    Send(id, {{"type", "join_transmission"}, {"transmission_id", tid}});
    auto replies = transport_->Take(id, "user_join_transmission");
    hub_->OnClose(id);
    return replies.empty() ? json{{"error_code", "admitted"}} : replies.back();
  }

  static std::string Address(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

  FakeHubClock clock_;
  std::unique_ptr<FakeHubTransport> transport_;
  std::unique_ptr<SignalHub> hub_;
  ConnectionId next_peer_ = 1000;
  TestDeviceKey key_;
  TestDeviceKey other_key_;
};

TEST_F(CredentialLimitsTest, WrongPasswordsFromManyAddressesThrottleTheIdForAWindow) {
  ASSERT_EQ(PasswordLogin(1, "111111111@right")["status"], "success");
  int failed = 0;
  int throttled = 0;
  for (int i = 0; i < 60; ++i) {
    const json reply = Join("111111111@guess" + std::to_string(i), Address(i));
    const std::string code = reply.value("error_code", "");
    if (code == "AUTHENTICATION_FAILED") ++failed;
    if (code == "AUTHENTICATION_THROTTLED") {
      ++throttled;
      // Until the first failure leaves the minute.
      EXPECT_EQ(reply["retry_after"], 60 - i / 10) << reply.dump();
    }
    transport_->Advance(100);
  }
  EXPECT_EQ(failed, 20);
  EXPECT_EQ(throttled, 40);
  // The right password is refused too while the ID is throttled, from an
  // address that never failed.
  const json right = Join("111111111@right", "10.9.9.9");
  EXPECT_EQ(right["error_code"], "AUTHENTICATION_THROTTLED");
  const int wait = right["retry_after"].get<int>();
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  // The window slides: the oldest failure leaves it first.
  transport_->Advance(wait * 1000 - 1100);
  EXPECT_EQ(Join("111111111@right", "10.9.9.9")["error_code"], "AUTHENTICATION_THROTTLED");
  transport_->Advance(1100);
  EXPECT_EQ(Join("111111111@right", "10.9.9.9")["error_code"], "admitted");
  // Another ID was never throttled.
  ASSERT_EQ(PasswordLogin(2, "222222222@other")["status"], "success");
  EXPECT_EQ(Join("222222222@other", Address(1))["error_code"], "admitted");
}

TEST_F(CredentialLimitsTest, IdLimitCountsLoginsAndFirstKeysAndCanBeSwitchedOff) {
  struct Case {
    int limit;
    int wrong_before;  // wrong first-key passwords before the right one
    std::string expected;
  };
  for (const Case& c : {Case{3, 3, "AUTHENTICATION_THROTTLED"}, Case{3, 2, "success"}, Case{0, 30, "success"}}) {
    SCOPED_TRACE(c.limit);
    ServerConfig config;
    config.max_id_auth_failures = c.limit;
    config.max_auth_failures = 1000;
    Make(config);
    ASSERT_EQ(PasswordLogin(1, "111111111@right")["status"], "success");
    hub_->OnClose(1);
    // Guesses through a password login of the offline ID and a first key,
    // each from an address of its own.
    for (int i = 0; i < c.wrong_before; ++i) {
      const json reply = i % 2 == 0 ? PasswordLogin(10 + i, "111111111@guess", Address(i))
                                    : KeyLogin(10 + i, other_key_, "111111111", "guess", Address(i));
      EXPECT_EQ(reply["error_code"], "AUTHENTICATION_FAILED") << i;
    }
    const json reply = KeyLogin(100, key_, "111111111", "right", "10.9.9.9");
    EXPECT_EQ(reply["status"] == "success" ? "success" : reply.value("error_code", ""), c.expected) << reply.dump();
    if (c.expected != "success") {
      EXPECT_GE(reply["retry_after"].get<int>(), 1);
    }
  }
}

TEST_F(CredentialLimitsTest, NewDevicesGetAPasswordOfTheClientsAlphabet) {
  for (int i = 0; i < 200; ++i) {
    const std::string password = RandomPassword();
    ASSERT_EQ(password.size(), 6u);
    EXPECT_EQ(password.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
    EXPECT_NE(password.find_first_not_of("0123456789"), std::string::npos);
  }
  const json reply = KeyLogin(1, key_, "", "");
  ASSERT_EQ(reply["status"], "success");
  const std::string full = reply["user_id"];
  ASSERT_EQ(full.size(), 9u + 1u + 6u) << full;
  EXPECT_EQ(Join(full, "10.1.1.1")["error_code"], "admitted");
}

TEST_F(CredentialLimitsTest, NewBindingsPerAddressAreBudgeted) {
  ServerConfig config;
  config.new_binding_burst = 3;
  config.new_bindings_per_hour = 60;  // one a minute
  Make(config);
  std::vector<std::unique_ptr<TestDeviceKey>> keys;
  auto fresh_key = [&]() -> const TestDeviceKey& { return *keys.emplace_back(std::make_unique<TestDeviceKey>()); };
  ConnectionId id = 1;
  // Keys and passwords both bind new IDs; the same /64 counts as one address.
  EXPECT_EQ(KeyLogin(id++, fresh_key(), "100000001", "pw", "2001:db8::1")["status"], "success");
  EXPECT_EQ(KeyLogin(id++, fresh_key(), "", "", "2001:db8::2")["status"], "success");
  EXPECT_EQ(PasswordLogin(id++, "100000003@pw", "2001:db8::3")["status"], "success");
  json refused = KeyLogin(id++, fresh_key(), "100000004", "pw", "2001:db8::ffff");
  EXPECT_EQ(refused["error_code"], "CREDENTIAL_RATE_LIMITED");
  EXPECT_EQ(refused["retry_after"], 60);
  refused = PasswordLogin(id++, "100000005@pw", "2001:db8::4");
  EXPECT_EQ(refused["error_code"], "CREDENTIAL_RATE_LIMITED");
  // Nothing new: known IDs, session peers and other addresses pass.
  EXPECT_EQ(KeyLogin(id++, *keys[0], "100000001", "pw", "2001:db8::9")["status"], "success");
  EXPECT_EQ(PasswordLogin(id++, "C-100000003", "2001:db8::9")["status"], "success");
  EXPECT_EQ(KeyLogin(id++, fresh_key(), "100000006", "pw", "2001:db8:0:1::1")["status"], "success");
  EXPECT_EQ(KeyLogin(id++, fresh_key(), "100000007", "pw", "192.0.2.1")["status"], "success");
  EXPECT_EQ(hub_->device_binding_count(), 4u);
  transport_->Advance(60000);
  EXPECT_EQ(KeyLogin(id++, fresh_key(), "100000008", "pw", "2001:db8::5")["status"], "success");
  EXPECT_EQ(KeyLogin(id++, fresh_key(), "100000009", "pw", "2001:db8::5")["error_code"], "CREDENTIAL_RATE_LIMITED");
}

TEST_F(CredentialLimitsTest, FullBindingTableGivesWayOnlyToDevicesOfflinePastTheReconnectLifetime) {
  ServerConfig config;
  config.max_device_bindings = 2;
  config.reconnect_ttl_seconds = 3600;
  Make(config);
  TestDeviceKey third;
  ASSERT_EQ(KeyLogin(1, key_, "111111111", "pw")["status"], "success");
  ASSERT_EQ(KeyLogin(2, other_key_, "222222222", "pw")["status"], "success");
  hub_->OnClose(1);
  transport_->Advance(3599 * 1000);
  // Offline, but not for long enough; the other is online.
  EXPECT_EQ(KeyLogin(3, third, "333333333", "pw")["error_code"], "DEVICE_BINDINGS_FULL");
  transport_->Advance(1000);
  hub_->Tick();
  ASSERT_EQ(KeyLogin(4, third, "333333333", "pw")["status"], "success");
  EXPECT_EQ(hub_->device_binding_count(), 2u);
  // The one that gave way is unbound: its old key asks for a first binding
  // again, for which there is no room now.
  EXPECT_EQ(KeyLogin(5, key_, "111111111", "pw")["error_code"], "DEVICE_BINDINGS_FULL");
  // The online device keeps its binding.
  EXPECT_EQ(KeyLogin(6, TestDeviceKey(), "222222222", "pw")["error_code"], "AUTHENTICATION_FAILED");
  EXPECT_EQ(KeyLogin(7, other_key_, "222222222", "pw")["status"], "success");
}

TEST_F(CredentialLimitsTest, OfflineIdIsNotTakenOverWithoutItsPasswordOrToken) {
  ASSERT_EQ(PasswordLogin(1, "111111111@owner")["status"], "success");  // no token asked for
  hub_->OnClose(1);
  struct Attempt {
    const char* what;
    std::function<json()> login;
    std::string code;
  };
  const std::vector<Attempt> attempts = {
      {"another password", [&] { return PasswordLogin(2, "111111111@mine"); }, "AUTHENTICATION_FAILED"},
      {"no password", [&] { return PasswordLogin(3, "111111111"); }, "PASSWORD_REQUIRED"},
      {"another key with a guess", [&] { return KeyLogin(4, other_key_, "111111111", "mine"); },
       "AUTHENTICATION_FAILED"},
      {"a forged token", [&] {
         hub_->OnOpen(5, "127.0.0.1");
         Send(5, {{"type", "login"}, {"user_id", "111111111"}, {"reconnect_token", std::string(64, 'a')}});
         auto replies = transport_->Take(5, "login");
         return replies.empty() ? json() : replies.back();
       },
       "RECONNECT_TOKEN_INVALID"},
  };
  for (const Attempt& attempt : attempts) EXPECT_EQ(attempt.login()["error_code"], attempt.code) << attempt.what;
  EXPECT_EQ(hub_->device_binding_count(), 0u);
  // The owner's password still guards its transmission, and brings it back.
  EXPECT_EQ(PasswordLogin(6, "111111111@owner")["status"], "success");
  EXPECT_EQ(Join("111111111@owner", "10.1.1.1")["error_code"], "admitted");
  hub_->OnClose(6);
  // Its first key needs the same password.
  EXPECT_EQ(KeyLogin(7, key_, "111111111", "owner")["status"], "success");
  EXPECT_EQ(hub_->device_binding_count(), 1u);
}

TEST_F(CredentialLimitsTest, FullTableOfRememberedIdsRefusesNewOnesOnly) {
  ServerConfig config;
  config.max_remembered_ids = 2;
  Make(config);
  for (ConnectionId id : {1, 2}) {
    ASSERT_EQ(PasswordLogin(id, std::to_string(id) + "11111111@pw")["status"], "success");
    hub_->OnClose(id);
  }
  EXPECT_EQ(hub_->remembered_id_count(), 2u);
  EXPECT_EQ(PasswordLogin(3, "311111111@pw")["error_code"], "DEVICE_BINDINGS_FULL");
  EXPECT_EQ(PasswordLogin(4, "C-4")["status"], "success");  // remembers nothing
  EXPECT_EQ(PasswordLogin(5, "111111111@pw")["status"], "success");
  EXPECT_EQ(hub_->remembered_id_count(), 1u);
}

}  // namespace
}  // namespace brennvale::signal_server
