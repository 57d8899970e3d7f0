// The device login as the signalling adapter runs it: the rewritten login,
// the answer to the service's challenge, the login reply, and a round trip
// with our signalling server's hub.

#include "runtime/device_login.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "signal_server/device_key.h"
#include "signal_server/signal_hub.h"
#include "signal_server/testing/fake_hub_transport.h"
#include "signal_server/testing/test_device_key.h"

namespace brennvale {
namespace {

using nlohmann::json;

class TestKey final : public runtime::DeviceKey {
 public:
  std::string PublicKey() const override { return key.PublicHex(); }
  std::string SignHex(std::string_view text) const override { return key.SignHex(std::string(text)); }
  signal_server::testing::TestDeviceKey key;
};

class BrokenKey final : public runtime::DeviceKey {
 public:
  std::string PublicKey() const override { return std::string(64, 'a'); }
  std::string SignHex(std::string_view) const override { throw std::runtime_error("cannot sign"); }
};

const std::string kNonce = std::string(32, '0') + std::string(32, 'f');

json LibraryLogin(const std::string& user_id) {
  return {{"type", "login"},           {"user_id", user_id},        {"join_delivery_version", 1},
          {"heartbeat_version", 1},    {"heartbeat_profile", "desktop"}, {"session_resume_version", 1},
          {"ice_config_version", 1}};
}

class DeviceLoginStateTest : public ::testing::Test {
 protected:
  // The text the state wrote, or the code when it wrote none.
  int Run(int32_t kind, const json& message, const runtime::DeviceKey* identity, size_t capacity = 8192) {
    out_.assign(8192, '\0');
    const int result = state_.Exchange(kind, message, identity, out_.data(), capacity);
    written_ = result > 0 ? json::parse(out_.substr(0, result)) : json();
    return result;
  }

  json Challenge(const std::string& user_id, bool password_required) const {
    return {{"type", "login_challenge"},
            {"device_key_version", 1},
            {"user_id", user_id},
            {"nonce", kNonce},
            {"password_required", password_required}};
  }

  DeviceLoginState state_;
  TestKey key_;
  std::string out_;
  json written_;
};

TEST_F(DeviceLoginStateTest, LoginIsRewrittenWithTheKeyAndWithoutPasswordOrToken) {
  json login = LibraryLogin("111111111@secret");
  login["reconnect_token"] = std::string(64, 'a');
  login["reconnect_version"] = 1;
  const int length = Run(0, login, &key_);
  ASSERT_GT(length, 0);
  EXPECT_EQ(out_.substr(0, length).find("secret"), std::string::npos);
  EXPECT_EQ(written_["user_id"], "111111111");
  EXPECT_EQ(written_["device_key"], (json{{"public_key", key_.PublicKey()}, {"version", 1}}));
  EXPECT_FALSE(written_.contains("reconnect_token"));
  EXPECT_FALSE(written_.contains("reconnect_version"));
  EXPECT_EQ(written_["heartbeat_profile"], "desktop");
  EXPECT_EQ(written_, state_.sent_login);
  EXPECT_EQ(state_.password, "secret");
  EXPECT_EQ(state_.phase, 1);
}

TEST_F(DeviceLoginStateTest, ChallengeIsAnsweredWithTheSignatureAndThePasswordWhenAsked) {
  ASSERT_GT(Run(0, LibraryLogin("111111111@secret"), &key_), 0);
  ASSERT_GT(Run(1, Challenge("111111111", true), &key_), 0);
  EXPECT_EQ(written_["user_id"], "111111111@secret");
  EXPECT_EQ(written_["device_key"]["nonce"], kNonce);
  EXPECT_EQ(written_["device_key"]["public_key"], key_.PublicKey());
  const std::string signature = written_["device_key"]["signature"];
  EXPECT_TRUE(signal_server::VerifyDeviceSignature(
      key_.PublicKey(), signal_server::DeviceLoginSignedText("111111111", key_.PublicKey(), kNonce), signature));
  EXPECT_EQ(state_.phase, 2);
  EXPECT_TRUE(state_.password_required);
  EXPECT_TRUE(state_.password.empty());
}

TEST_F(DeviceLoginStateTest, ChallengesThatDoNotMatchTheLoginFail) {
  struct Case {
    const char* name;
    std::string login_id;
    std::function<void(json&)> change;
    int expected;  // -1, or 1 for an answer
  };
  const std::vector<Case> cases = {
      {"no at sign, password asked", "111111111", [](json&) {}, -1},
      {"no at sign, no password asked", "111111111", [](json& c) { c["password_required"] = false; }, 1},
      {"session peer, password asked", "C-111111111@pw", [](json& c) { c["user_id"] = "C-111111111"; }, -1},
      {"session peer, no password asked", "C-111111111",
       [](json& c) {
         c["user_id"] = "C-111111111";
         c["password_required"] = false;
       },
       1},
      {"upper-case A in the nonce", "111111111@pw", [](json& c) { c["nonce"] = "A" + kNonce.substr(1); }, -1},
      {"short nonce", "111111111@pw", [](json& c) { c["nonce"] = kNonce.substr(1); }, -1},
      {"key version 2", "111111111@pw", [](json& c) { c["device_key_version"] = 2; }, -1},
      {"key version as text", "111111111@pw", [](json& c) { c["device_key_version"] = "1"; }, -1},
      {"another user id", "111111111@pw", [](json& c) { c["user_id"] = "222222222"; }, -1},
      {"no user id", "111111111@pw", [](json& c) { c.erase("user_id"); }, -1},
      {"new identity, password asked", "", [](json& c) { c["user_id"] = ""; }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(Run(0, LibraryLogin(c.login_id), &key_), 0);
    json challenge = Challenge("111111111", true);
    c.change(challenge);
    const int result = Run(1, challenge, &key_);
    EXPECT_EQ(result > 0 ? 1 : result, c.expected);
    EXPECT_EQ(state_.phase, c.expected > 0 ? 2 : 1);
  }
}

TEST_F(DeviceLoginStateTest, ChallengeOutsideItsPhaseOrWithoutIdentityFailsAndOthersPassThrough) {
  // Before any login the adapter leaves incoming messages alone.
  EXPECT_EQ(Run(1, Challenge("111111111", true), &key_), 0);
  ASSERT_GT(Run(0, LibraryLogin("111111111@pw"), &key_), 0);
  EXPECT_EQ(Run(1, {{"type", "offer"}, {"sdp", "v=0"}}, &key_), 0);
  EXPECT_EQ(state_.phase, 1);
  EXPECT_EQ(Run(1, Challenge("111111111", true), nullptr), -1);
  ASSERT_GT(Run(1, Challenge("111111111", true), &key_), 0);
  EXPECT_EQ(Run(1, Challenge("111111111", true), &key_), -1);  // already answered
  // No identity: the login itself fails.
  EXPECT_EQ(Run(0, LibraryLogin("111111111@pw"), nullptr), -1);
  // A key that cannot sign throws, for the adapter to log.
  BrokenKey broken;
  ASSERT_GT(Run(0, LibraryLogin("111111111@pw"), &broken), 0);
  EXPECT_THROW(Run(1, Challenge("111111111", true), &broken), std::runtime_error);
}

TEST_F(DeviceLoginStateTest, LoginRepliesSetTheModeAndEndTheLogin) {
  struct Case {
    const char* name;
    std::string login_id;
    int32_t mode_before;
    int32_t mode_asked;  // set while the login is out; -1 none
    bool answered;
    json reply;
    int expected;
    int32_t mode_after;
  };
  const json success = {{"type", "login"}, {"status", "success"}, {"user_id", "111111111"}, {"device_key_version", 1}};
  json without_version = success;
  without_version.erase("device_key_version");
  json other_device = success;
  other_device["user_id"] = "222222222";
  json new_identity = success;
  new_identity["user_id"] = "333333333@abcdef";
  const json refused = {{"type", "login"}, {"status", "fail"}, {"error_code", "AUTHENTICATION_FAILED"}};
  const json busy = {{"type", "login"}, {"status", "fail"}, {"error_code", "CREDENTIAL_SERVICE_BUSY"}};
  const std::vector<Case> cases = {
      {"success", "111111111@pw", 1, -1, true, success, 0, 0},
      {"success before the answer", "111111111@pw", 0, -1, false, success, -1, 0},
      {"success without the key version", "111111111@pw", 0, -1, true, without_version, -1, 0},
      {"success naming another device", "111111111@pw", 0, -1, true, other_device, -1, 0},
      {"new identity assigned", "111111111@pw", 2, -1, true, new_identity, 0, 0},
      {"identity refused", "111111111@pw", 0, -1, true, refused, 0, 1},
      {"identity refused while a new one is asked", "111111111@pw", 0, 2, true, refused, 0, 2},
      {"busy", "111111111@pw", 0, -1, true, busy, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.mode = c.mode_before;
    ASSERT_GT(Run(0, LibraryLogin(c.login_id), &key_), 0);
    if (c.mode_asked >= 0) state_.mode = c.mode_asked;
    if (c.answered) {
      json challenge = Challenge(state_.sent_login["user_id"], !state_.sent_login["user_id"].get<std::string>().empty());
      ASSERT_GT(Run(1, challenge, &key_), 0);
    }
    EXPECT_EQ(Run(1, c.reply, &key_), c.expected);
    EXPECT_EQ(state_.mode.load(), c.mode_after);
    EXPECT_EQ(state_.phase, 0);
    EXPECT_TRUE(state_.sent_login.is_null());
  }
}

TEST_F(DeviceLoginStateTest, RequestedNewIdentityLogsInWithoutUserIdOnce) {
  state_.mode = 2;
  ASSERT_GT(Run(0, LibraryLogin("111111111@pw"), &key_), 0);
  EXPECT_EQ(written_["user_id"], "");
  EXPECT_EQ(state_.mode.load(), 0);
  EXPECT_TRUE(state_.password.empty());
  // A refused new identity does not mark the device as refused.
  EXPECT_EQ(Run(1, {{"type", "login"}, {"status", "fail"}, {"error_code", "AUTHENTICATION_FAILED"}}, &key_), 0);
  EXPECT_EQ(state_.mode.load(), 0);
  ASSERT_GT(Run(0, LibraryLogin("111111111@pw"), &key_), 0);
  EXPECT_EQ(written_["user_id"], "111111111");
}

TEST_F(DeviceLoginStateTest, MessagesBeyondTheBufferOrMissingMembersFail) {
  const json login = LibraryLogin("111111111@pw");
  const int length = Run(0, login, &key_);
  ASSERT_GT(length, 0);
  EXPECT_EQ(Run(0, login, &key_, static_cast<size_t>(length)), length);
  EXPECT_EQ(Run(0, login, &key_, static_cast<size_t>(length) - 1), -1);
  EXPECT_EQ(WriteSignalMessage(out_.data(), 8192, json("")), 2);  // the dump of an empty text is ""
  json no_user = login;
  no_user.erase("user_id");
  EXPECT_THROW(Run(0, no_user, &key_), std::exception);
  ASSERT_GT(Run(0, login, &key_), 0);
  EXPECT_THROW(Run(1, {{"type", "login"}}, &key_), std::exception);
  ASSERT_GT(Run(0, login, &key_), 0);
  json no_nonce = Challenge("111111111", true);
  no_nonce.erase("nonce");
  EXPECT_THROW(Run(1, no_nonce, &key_), std::exception);
}

// The state machine against our signalling server's hub.
class DeviceLoginHubTest : public ::testing::Test {
 protected:
  DeviceLoginHubTest() : transport_(clock_), hub_(Config(), transport_, clock_) {}

  static signal_server::ServerConfig Config() {
    signal_server::ServerConfig config;
    config.password_hash_iterations = 1;
    return config;
  }

  // Runs one login of `state` on connection `id`; the last login reply.
  json LogIn(signal_server::ConnectionId id, DeviceLoginState& state, const runtime::DeviceKey& key,
             const std::string& user_id, int* last_result) {
    hub_.OnOpen(id, "127.0.0.1");
    std::string out(8192, '\0');
    int result = state.Exchange(0, LibraryLogin(user_id), &key, out.data(), out.size());
    EXPECT_GT(result, 0);
    if (result > 0) hub_.OnMessage(id, out.substr(0, result));
    for (int round = 0; round < 3; ++round) {
      std::vector<json> replies = transport_.Take(id);
      if (replies.size() != 1) break;
      result = state.Exchange(1, replies.back(), &key, out.data(), out.size());
      if (replies.back()["type"] == "login") {
        *last_result = result;
        return replies.back();
      }
      if (result <= 0) break;
      hub_.OnMessage(id, out.substr(0, result));
    }
    *last_result = result;
    return json();
  }

  signal_server::testing::FakeHubClock clock_;
  signal_server::testing::FakeHubTransport transport_;
  signal_server::SignalHub hub_;
};

TEST_F(DeviceLoginHubTest, DeviceKeyLogsInAndAnotherKeyForTheSameIdIsRefused) {
  TestKey key;
  TestKey other;
  DeviceLoginState state;
  int result = 99;
  json reply = LogIn(1, state, key, "111111111@pw", &result);
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(result, 0);  // the library completes the login itself
  EXPECT_EQ(state.mode.load(), 0);
  EXPECT_EQ(hub_.device_binding_count(), 1u);
  hub_.OnClose(1);

  DeviceLoginState stranger;
  reply = LogIn(2, stranger, other, "111111111@pw", &result);
  EXPECT_EQ(reply["status"], "fail");
  EXPECT_EQ(reply["error_code"], "AUTHENTICATION_FAILED");
  EXPECT_EQ(stranger.mode.load(), 1);

  // The owner logs in again; a new identity for the stranger gets its own ID.
  reply = LogIn(3, state, key, "111111111@pw", &result);
  EXPECT_EQ(reply["status"], "success");
  stranger.mode = 2;
  reply = LogIn(4, stranger, other, "111111111@pw", &result);
  ASSERT_EQ(reply["status"], "success");
  EXPECT_EQ(result, 0);
  EXPECT_NE(reply.value("user_id", "").substr(0, 9), "111111111");
  EXPECT_EQ(stranger.mode.load(), 0);
}

}  // namespace
}  // namespace brennvale
