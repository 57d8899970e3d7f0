// The password change against a recording host: requests, their refusals,
// the outcome shown on the tick (reply, no reply in 10 s), and the
// recovery a reconnection's login decides.
#include "gui/main_window/password_change.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/translation.h"
#include "trust/testing/log_capture.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RecordingSettings : public runtime::SettingsManager {
 public:
  std::string PendingPasswordChange(bool self_hosted, const std::string& host, int32_t port,
                                    std::string* request_id) override {
    if (request_id) request_id->clear();
    if (staged.empty() || self_hosted != staged_self_hosted || host != staged_host || port != staged_port) return {};
    if (request_id) *request_id = staged_request;
    return staged;
  }
  bool StagePendingPasswordChange(const std::string& credential, bool self_hosted, const std::string& host,
                                  int32_t port, const std::string& request_id) override {
    calls.push_back("stage " + credential);
    if (!stage_ok) return false;
    staged = credential;
    staged_self_hosted = self_hosted;
    staged_host = host;
    staged_port = port;
    staged_request = request_id;
    return true;
  }
  bool PromotePendingPassword() override {
    calls.push_back("promote");
    if (!promote_ok) return false;
    if (!staged.empty()) identity = staged;
    staged.clear();
    return true;
  }
  bool ClearPendingPassword() override {
    calls.push_back("clear");
    if (!clear_ok) return false;
    staged.clear();
    return true;
  }

  std::vector<std::string> calls;
  bool stage_ok = true, promote_ok = true, clear_ok = true;
  std::string identity = "123456789@old001";
  std::string staged, staged_host, staged_request;
  bool staged_self_hosted = false;
  int32_t staged_port = 0;
};

class FakeHost : public PasswordChangeHost {
 public:
  bool IsIdConnectionAllowed() const override { return id_allowed; }
  bool ServerPeerExists() const override { return peer; }
  bool ServerPeerOnline() const override { return online; }
  std::string LocalDeviceId() const override { return "123456789"; }
  std::string CurrentPassword() const override { return password; }
  int SendSignalMessage(const std::string& text) override {
    sent.push_back(text);
    return send_result;
  }
  void CloseServerPeer() override {
    ++peer_closes;
    peer = false;
  }
  std::mutex& Lock() override { return lock; }
  PasswordChangeState& State() override { return state; }
  runtime::SettingsManager& Settings() override { return settings; }
  ServerScope Scope() const override { return {true, "wss://signal.test", 9099}; }
  void SetConfirmedPassword(const std::string& p) override { password = p; }
  void PostNotice(const std::string& text) override { notices.push_back(text); }
  int32_t Language() const override { return kLanguageEnglish; }
  std::chrono::steady_clock::time_point Now() const override { return now; }
  int64_t UnixMicros() const override { return 1780000000123456; }
  std::optional<uint32_t> RandomDeviceValue() override { return random_device; }
  std::optional<uint8_t> RandomByte() override {
    if (bytes.empty()) return std::nullopt;
    const uint8_t b = bytes.front();
    bytes.pop_front();
    return b;
  }

  // The reply of the service to the last request, as the runtime's reply
  // handler records it.
  void Reply(bool success, const std::string& reason = {}) {
    std::lock_guard guard(lock);
    state.succeeded = success;
    state.server_message = reason.empty() ? "Password change failed" : reason;
    state.outcome_unknown = state.recovery_attempt && !success;
    state.outcome_ready = true;
  }
  json LastRequest() const { return sent.empty() ? json() : json::parse(sent.back()); }

  bool id_allowed = true, peer = true, online = true;
  int send_result = 0;
  int peer_closes = 0;
  std::string password = "old001";
  std::optional<uint32_t> random_device = 424242u;
  std::deque<uint8_t> bytes;
  std::vector<std::string> sent, notices;
  std::chrono::steady_clock::time_point now{};
  std::mutex lock;
  PasswordChangeState state;
  RecordingSettings settings;
};

std::string Failed() { return LocalizeText("failed", kLanguageEnglish); }
std::string Disconnected() { return LocalizeText("signal_disconnected", kLanguageEnglish); }

class PasswordChangeTest : public ::testing::Test {
 protected:
  FakeHost host_;
  PasswordChange change_{host_};
};

TEST_F(PasswordChangeTest, RequestsAreRefusedOrAnsweredWithANotice) {
  struct Row {
    const char* name;
    std::string password;
    bool id_allowed = true, online = true, stage_ok = true;
    int send_result = 0;
    std::optional<uint32_t> random = 7u;
    bool answer = true;
    std::string notice;
    size_t sent = 0;
    bool in_flight = false;
    std::string staged;
  };
  const std::vector<Row> rows = {
      {"accepted", "Ab12cd", true, true, true, 0, 7u, true, "", 1, true, "123456789@Ab12cd"},
      {"five symbols", "Ab12c", true, true, true, 0, 7u, false, "", 0, false, ""},
      {"seven symbols", "Ab12cde", true, true, true, 0, 7u, false, "", 0, false, ""},
      {"a dash", "Ab-2cd", true, true, true, 0, 7u, false, "", 0, false, ""},
      {"ID connections off", "Ab12cd", false, true, true, 0, 7u, false, "", 0, false, ""},
      {"not signed in", "Ab12cd", true, false, true, 0, 7u, true, Disconnected(), 0, false, ""},
      {"staging fails", "Ab12cd", true, true, false, 0, 7u, true, Failed(), 0, false, ""},
      {"send fails", "Ab12cd", true, true, true, -1, 7u, true, Disconnected(), 1, false, ""},
      {"no random device", "Ab12cd", true, true, true, 0, std::nullopt, true, Failed(), 0, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost host;
    host.id_allowed = row.id_allowed;
    host.online = row.online;
    host.settings.stage_ok = row.stage_ok;
    host.send_result = row.send_result;
    host.random_device = row.random;
    PasswordChange change(host);
    EXPECT_EQ(change.RequestPasswordChange(row.password), row.answer);
    EXPECT_EQ(host.notices.empty() ? std::string() : host.notices.back(), row.notice);
    EXPECT_EQ(host.sent.size(), row.sent);
    EXPECT_EQ(change.InFlight(), row.in_flight);
    EXPECT_EQ(host.settings.staged, row.staged) << "an unsent change is not left staged";
    if (!row.in_flight) {
      EXPECT_TRUE(host.state.new_password.empty());
    }
  }
}

TEST_F(PasswordChangeTest, TheRequestIsCompactWithItsKeysInOrderAndIdsDiffer) {
  ASSERT_TRUE(change_.RequestPasswordChange("Ab12cd"));
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].rfind("{\"new_password\":\"Ab12cd\",\"request_id\":\"", 0), 0u) << host_.sent[0];
  const json first = host_.LastRequest();
  EXPECT_EQ(first.dump(), host_.sent[0]) << "the same text a JSON writer gives";
  EXPECT_EQ(first["type"], "change_password");
  EXPECT_EQ(first["request_id"], "1780000000123456-424242-1");
  EXPECT_EQ(host_.settings.staged_request, "1780000000123456-424242-1");
  // A second request while the first waits sends nothing.
  EXPECT_TRUE(change_.RequestPasswordChange("Zz99zz"));
  EXPECT_EQ(host_.sent.size(), 1u);
  host_.Reply(true);
  change_.HandlePasswordChangeResult();
  host_.peer = true;
  ASSERT_TRUE(change_.RequestPasswordChange("Zz99zz"));
  EXPECT_EQ(host_.LastRequest()["request_id"], "1780000000123456-424242-2");
}

TEST_F(PasswordChangeTest, AnOutcomeIsShownOnTheTick) {
  struct Row {
    const char* name;
    bool reply;
    bool success;
    std::string reason;
    std::chrono::nanoseconds wait;
    std::string notice;
    std::string password;  // shown after the tick
    int peer_closes;
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows = {
      {"success", true, true, "", 1s, "", "New456", 1, {"stage 123456789@New456", "promote"}},
      {"refused with a reason", true, false, "Invalid password", 1s, Failed() + ": Invalid password", "old001", 0,
       {"stage 123456789@New456", "clear"}},
      {"refused without one", true, false, "", 1s, Failed() + ": Password change failed", "old001", 0,
       {"stage 123456789@New456", "clear"}},
      {"no reply within 10 s", false, false, "", 10s, Failed() + ": Server did not respond", "old001", 1,
       {"stage 123456789@New456"}},
      {"still waiting", false, false, "", 9999ms, "", "old001", 0, {"stage 123456789@New456"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost host;
    PasswordChange change(host);
    testing::LogCapture log;
    ASSERT_TRUE(change.RequestPasswordChange("New456"));
    if (row.reply) host.Reply(row.success, row.reason);
    host.now += row.wait;
    change.HandlePasswordChangeResult();
    EXPECT_EQ(host.notices.empty() ? std::string() : host.notices.back(), row.notice);
    EXPECT_EQ(host.password, row.password);
    EXPECT_EQ(host.peer_closes, row.peer_closes);
    EXPECT_EQ(host.settings.calls, row.calls);
    const bool ended = row.reply || row.wait >= 10s;
    EXPECT_EQ(change.InFlight(), !ended);
    if (ended) {
      EXPECT_TRUE(host.state.new_password.empty()) << "the password is wiped with the request";
    }
    if (row.name == std::string("no reply within 10 s")) {
      EXPECT_TRUE(log.Contains("Password change outcome is unknown; re-authenticating"));
    }
  }
}

TEST_F(PasswordChangeTest, TheLoginAfterAReconnectionSettlesAStagedChange) {
  struct Row {
    const char* name;
    CredentialRecoveryStep step;
    std::string log;
    std::vector<std::string> calls;
    int peer_closes;
    bool recovery_after;
    std::string shown;  // the page's password afterwards
  };
  const std::vector<Row> rows = {
      {"new password refused", CredentialRecoveryStep::kPendingRefused,
       "Pending credential was not accepted; retrying active credential", {}, 1, true, "old001"},
      {"new password accepted", CredentialRecoveryStep::kPendingAccepted,
       "Recovered password change with pending credential", {"promote"}, 0, false, "New456"},
      {"old password accepted", CredentialRecoveryStep::kActiveAccepted,
       "Password change was not committed; retained active credential", {"clear"}, 0, false, "old001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost host;
    PasswordChange change(host);
    host.settings.staged = "123456789@New456";
    host.settings.staged_self_hosted = true;
    host.settings.staged_host = "wss://signal.test";
    host.settings.staged_port = 9099;
    host.password = "old001";
    host.state.credential_recovery = true;
    host.state.login_with_pending_credential = true;
    host.state.recovery_step = row.step;
    testing::LogCapture log;
    change.HandleCredentialRecovery();
    EXPECT_TRUE(log.Contains(row.log));
    EXPECT_EQ(host.settings.calls, row.calls);
    EXPECT_EQ(host.peer_closes, row.peer_closes);
    EXPECT_EQ(host.state.credential_recovery, row.recovery_after);
    EXPECT_FALSE(host.state.login_with_pending_credential);
    EXPECT_EQ(host.state.recovery_step, CredentialRecoveryStep::kNone);
    EXPECT_EQ(host.password, row.shown);
  }
}

TEST_F(PasswordChangeTest, AStagedChangeIsSentAgainOnlyForThisDeviceAndServer) {
  struct Row {
    const char* name;
    std::string staged;
    std::string host;
    bool in_flight;
    int send_result;
    size_t sent;
    bool outcome_unknown;
  };
  const std::vector<Row> rows = {
      {"sent again", "123456789@New456", "wss://signal.test", false, 0, 1, false},
      {"another device", "987654321@New456", "wss://signal.test", false, 0, 0, false},
      {"another server", "123456789@New456", "wss://other.test", false, 0, 0, false},
      {"one in flight", "123456789@New456", "wss://signal.test", true, 0, 0, false},
      {"no connection", "123456789@New456", "wss://signal.test", false, -1, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost host;
    PasswordChange change(host);
    host.settings.staged = row.staged;
    host.settings.staged_self_hosted = true;
    host.settings.staged_host = row.host;
    host.settings.staged_port = 9099;
    host.settings.staged_request = "old-request-7";
    host.send_result = row.send_result;
    host.state.in_flight = row.in_flight;
    if (row.in_flight) host.state.request_id = "kept";
    host.state.recovery_step = CredentialRecoveryStep::kResend;
    change.HandleCredentialRecovery();
    ASSERT_EQ(host.sent.size(), row.sent);
    if (row.sent) {
      EXPECT_EQ(host.LastRequest()["request_id"], "old-request-7");
      EXPECT_EQ(host.LastRequest()["new_password"], "New456");
    }
    EXPECT_EQ(host.state.outcome_unknown, row.outcome_unknown);
    if (row.in_flight) {
      EXPECT_EQ(host.state.request_id, "kept") << "the change in flight stays";
    }
    if (row.outcome_unknown) {
      change.HandlePasswordChangeResult();
      EXPECT_EQ(host.notices.back(), Failed() + ": Password recovery connection unavailable");
    }
  }
  // A re-sent change the service refuses is still of unknown outcome.
  FakeHost host;
  PasswordChange change(host);
  host.settings.staged = "123456789@New456";
  host.settings.staged_self_hosted = true;
  host.settings.staged_host = "wss://signal.test";
  host.settings.staged_port = 9099;
  host.settings.staged_request = "r";
  host.state.recovery_step = CredentialRecoveryStep::kResend;
  change.HandleCredentialRecovery();
  host.Reply(false);
  EXPECT_TRUE(host.state.outcome_unknown);
}

TEST_F(PasswordChangeTest, ARandomPasswordIsUniformNeverTheCurrentOneAndFailsSafely) {
  // 250 is discarded (at or above 248), 247 is "z"; the first six symbols
  // spell the current password and are drawn again.
  host_.password = "012345";
  host_.bytes = {0, 1, 2, 3, 4, 5, 250, 247, 61, 10, 36, 62, 0};
  ASSERT_TRUE(change_.GenerateRandomPassword());
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.LastRequest()["new_password"], "zzAa00");
  EXPECT_TRUE(host_.bytes.empty());

  FakeHost failing;
  PasswordChange change(failing);
  testing::LogCapture log;
  failing.bytes = {1, 2};
  EXPECT_FALSE(change.GenerateRandomPassword());
  EXPECT_TRUE(failing.sent.empty());
  EXPECT_EQ(failing.notices, std::vector<std::string>{Failed()});
  EXPECT_TRUE(log.Contains("Could not generate a random password"));
  EXPECT_EQ(failing.password, "old001");
}

}  // namespace
}  // namespace brennvale
