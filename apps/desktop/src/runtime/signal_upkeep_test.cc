// The signalling connection's offline rule on a fake clock, and the
// reconnect with a new identity after the service refused this device's.

#include "runtime/signal_upkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/gui_runtime.h"
#include "runtime/testing/recording_services.h"
#include "runtime/testing/refusing_server_config.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = SignalRetryTimer::Clock;

TEST(SignalRetryTimerTest, OfflineForTwoMinutesForcesOneReconnectEveryTwoMinutes) {
  for (int32_t status : {0, 2, 3, 5}) {
    SCOPED_TRACE(status);
    SignalRetryTimer timer;
    const Clock::time_point start{std::chrono::hours(1)};
    EXPECT_FALSE(timer.Tick(start, true, false, status, 0));
    EXPECT_TRUE(timer.Counting());
    EXPECT_FALSE(timer.Tick(start + 120s - 1ms, true, false, status, 0));
    EXPECT_TRUE(timer.Tick(start + 120s, true, false, status, 0));
    EXPECT_FALSE(timer.Counting());
    // Still offline: the next tick counts again from there.
    EXPECT_FALSE(timer.Tick(start + 121s, true, false, status, 0));
    EXPECT_FALSE(timer.Tick(start + 240s, true, false, status, 0));
    EXPECT_TRUE(timer.Tick(start + 241s, true, false, status, 0));
  }
}

TEST(SignalRetryTimerTest, NothingIsForcedWhileFineRetriedRefusedOrWaitingForTheUser) {
  struct Case {
    const char* name;
    bool has_peer;
    bool ip_direct_only;
    int32_t status;
    int32_t mode;
  };
  const std::vector<Case> cases = {
      {"connected", true, false, 1, 0},          {"reconnecting", true, false, 4, 0},
      {"certificate refused", true, false, 6, 0}, {"server restarting", true, false, 7, 0},
      {"identity refused", true, false, 2, 1},    {"no server peer", false, false, 2, 0},
      {"IP direct only", true, true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRetryTimer timer;
    const Clock::time_point start{std::chrono::hours(1)};
    // Offline for almost the whole limit, then this state: the count is dropped.
    ASSERT_FALSE(timer.Tick(start, true, false, 2, 0));
    EXPECT_FALSE(timer.Tick(start + 119s, c.has_peer, c.ip_direct_only, c.status, c.mode));
    EXPECT_FALSE(timer.Counting());
    for (auto at : {start + 120s, start + 600s}) EXPECT_FALSE(timer.Tick(at, c.has_peer, c.ip_direct_only, c.status, c.mode));
    // Offline again: a full two minutes from the first offline tick.
    EXPECT_FALSE(timer.Tick(start + 601s, true, false, 2, 0));
    EXPECT_FALSE(timer.Tick(start + 720s, true, false, 2, 0));
    EXPECT_TRUE(timer.Tick(start + 721s, true, false, 2, 0));
  }
}

// The presence subscription's timing: which ticks send, on a clock in ms
// from an hour in; each row's send succeeds unless it says otherwise.
TEST(PresenceScheduleTest, AtOnceWhenAskedAtMostOnceASecondElseEvery30Seconds) {
  struct Step {
    int64_t at_ms;
    bool mark_dirty;  // a login or a list change before this tick
    bool sends;
    bool send_fails;
  };
  const std::vector<Step> steps = {
      {0, true, true, false},        // after the login
      {500, true, false, false},     // a change within the second: held
      {999, false, false, false},
      {1000, false, true, false},    // the held change
      {20000, false, false, false},
      {30999, false, false, false},
      {31000, false, true, true},    // 30 s after the last send: due again, fails
      {31999, false, false, false},  // the repeat waits for the second
      {32000, false, true, false},
      {61999, false, false, false},
      {62000, false, true, false},
  };

  PresenceSchedule schedule;
  std::atomic<bool> dirty{false};
  const Clock::time_point start{std::chrono::hours(1)};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    if (step.mark_dirty) dirty = true;
    const Clock::time_point now = start + std::chrono::milliseconds(step.at_ms);
    const bool due = schedule.Due(now, dirty);
    EXPECT_EQ(due, step.sends);
    if (due) {
      EXPECT_FALSE(dirty.load());
      schedule.Sent(now, !step.send_fails, dirty);
      EXPECT_EQ(dirty.load(), step.send_fails);
    }
  }
}

// A server peer whose signalling server (loopback port 1) refuses, so it
// never logs in.
class SignalReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeServices services;
    services.trust = std::make_unique<testing::RecordingControllerTrust>();
    services.settings = std::make_unique<testing::StaticSettingsManager>("111111111@pw");
    services.input_queue = testing::RecordingRemoteInputQueue::Factory(&queue_log_);
    services.host_name = "unit-host";
    runtime_ = std::make_unique<GuiRuntime>(std::move(services));
    config_ = testing::GiveRefusingServerConfig(*runtime_, dir_.Path());
    ASSERT_NE(config_, nullptr);
    ASSERT_EQ(config_->SetVideoEncodeFormat(3), 0);
    runtime_->SetLogDirectory(dir_.Path() / "logs");
  }

  DeviceLoginState& Login() { return runtime_->FindPeerHandler("C-1")->login; }

  testing::TempDir dir_{"bv-signal-upkeep"};
  testing::CallLog queue_log_;
  ConfigCenter* config_ = nullptr;
  std::unique_ptr<GuiRuntime> runtime_;
};

TEST_F(SignalReconnectTest, WithoutServerPeerNothingReconnects) {
  EXPECT_FALSE(runtime_->CanForceSignalReconnect());
  EXPECT_EQ(runtime_->ForceSignalReconnect(false), -1);
  EXPECT_EQ(runtime_->ForceSignalReconnect(true), -1);
}

TEST_F(SignalReconnectTest, UserReconnectOnlyAfterARefusedIdentityAndAsksForANewOne) {
  ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  ASSERT_TRUE(runtime_->FindPeerHandler("C-1"));
  EXPECT_FALSE(runtime_->CanForceSignalReconnect());  // identity not refused
  EXPECT_EQ(runtime_->ForceSignalReconnect(true), -1);
  EXPECT_EQ(Login().mode.load(), 0);

  Login().mode = 1;
  ASSERT_EQ(config_->SetEnableSelfHosted(false), 0);
  EXPECT_FALSE(runtime_->CanForceSignalReconnect());  // only for a self-hosted server
  EXPECT_EQ(runtime_->ForceSignalReconnect(true), -1);
  ASSERT_EQ(config_->SetEnableSelfHosted(true), 0);
  EXPECT_TRUE(runtime_->CanForceSignalReconnect());

  // A connected controller: offered, but refused so its session keeps its peer.
  auto handler = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(1), "C-222222222", 11, handler.get());
  ASSERT_TRUE(runtime_->HasActiveSessions());
  EXPECT_TRUE(runtime_->CanForceSignalReconnect());
  EXPECT_EQ(runtime_->ForceSignalReconnect(true), -1);
  EXPECT_EQ(Login().mode.load(), 1);
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(5), "C-222222222", 11, handler.get());
  ASSERT_FALSE(runtime_->HasActiveSessions());

  // A password change, or the recovery of one, would be lost with the identity.
  const auto set = [this](bool in_flight, bool recovery) {
    std::lock_guard lock(runtime_->password_change_lock());
    runtime_->password_change().in_flight = in_flight;
    runtime_->password_change().credential_recovery = recovery;
  };
  for (const auto& [in_flight, recovery] : {std::pair{true, false}, std::pair{false, true}}) {
    set(in_flight, recovery);
    EXPECT_FALSE(runtime_->CanForceSignalReconnect()) << in_flight << recovery;
    EXPECT_EQ(runtime_->ForceSignalReconnect(true), -1) << in_flight << recovery;
    EXPECT_EQ(Login().mode.load(), 1);
  }
  set(false, false);

  EXPECT_EQ(runtime_->ForceSignalReconnect(true), 0);
  EXPECT_EQ(Login().mode.load(), 2);  // the next login names no user ID
  EXPECT_FALSE(runtime_->CanForceSignalReconnect());
  EXPECT_EQ(runtime_->ForceSignalReconnect(true), -1);
  // The tick's own reconnect needs no refused identity.
  EXPECT_EQ(runtime_->ForceSignalReconnect(false), 0);
  EXPECT_EQ(Login().mode.load(), 2);
}

}  // namespace
}  // namespace brennvale
