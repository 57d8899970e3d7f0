#include "privacy/privacy_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/app_logger.h"

namespace brennvale {
namespace {

// The controller logs every publication; into a folder of the test's own.
class LogsInTemporaryFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("bv-privacy-controller-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    InitLogger(folder_.string(), "privacy-controller-test");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

 private:
  std::filesystem::path folder_;
};
[[maybe_unused]] ::testing::Environment* const kLogs = ::testing::AddGlobalTestEnvironment(new LogsInTemporaryFolder);

using ::testing::ElementsAre;

// What the fake backend answers and what it was asked.
struct FakeBackendState {
  std::mutex mutex;
  PrivacyAvailability availability{true, true, "Fake privacy available"};
  bool enable_ok = true;
  std::string enable_error = "Fake enable failed";
  bool recovered = true;
  int recovering_answers = 0;  // IsRecovering answers true this often
  PrivacyPollResult poll;
  std::vector<std::string> calls;
  std::vector<PrivacyScreenText> enabled_texts;
  std::vector<PrivacyScreenText> updated_texts;
  std::vector<bool> enabled_block_input;
  std::vector<uint32_t> waits;
  std::condition_variable changed;
  int recovers = 0;
  int wakes = 0;
  // Wait really waits (until woken) only for the worker-thread test.
  bool real_waits = false;
  bool woken = false;
  std::condition_variable wake;

  void Note(const std::string& call) {
    calls.push_back(call);
    changed.notify_all();
  }
};

class FakeBackend final : public PrivacyBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeBackendState> state) : state_(std::move(state)) {}
  ~FakeBackend() override {
    std::lock_guard lock(state_->mutex);
    state_->Note("destroyed");
  }
  PrivacyAvailability Availability() override { return Availability(false); }
  PrivacyAvailability Availability(bool display_off) override {
    std::lock_guard lock(state_->mutex);
    state_->Note(display_off ? "availability display_off" : "availability");
    return state_->availability;
  }
  bool Enable(bool block_input, const PrivacyScreenText& text, std::string& error) override {
    std::lock_guard lock(state_->mutex);
    state_->Note("enable");
    state_->enabled_texts.push_back(text);
    state_->enabled_block_input.push_back(block_input);
    if (!state_->enable_ok) error = state_->enable_error;
    return state_->enable_ok;
  }
  void UpdateText(const PrivacyScreenText& text) override {
    std::lock_guard lock(state_->mutex);
    state_->Note("text");
    state_->updated_texts.push_back(text);
  }
  void Recover() override {
    std::lock_guard lock(state_->mutex);
    state_->Note("recover");
    ++state_->recovers;
  }
  bool IsRecovered() override {
    std::lock_guard lock(state_->mutex);
    return state_->recovered;
  }
  bool IsRecovering() override {
    std::lock_guard lock(state_->mutex);
    if (state_->recovering_answers == 0) return false;
    --state_->recovering_answers;
    return true;
  }
  PrivacyPollResult Poll() override {
    std::lock_guard lock(state_->mutex);
    PrivacyPollResult result = state_->poll;
    state_->poll.local_unlock = false;  // reported once
    return result;
  }
  void Wait(uint32_t milliseconds) override {
    std::unique_lock lock(state_->mutex);
    state_->waits.push_back(milliseconds);
    if (!state_->real_waits) return;
    state_->wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return state_->woken; });
    state_->woken = false;
    state_->waits.clear();
  }
  void Wake() override {
    std::lock_guard lock(state_->mutex);
    ++state_->wakes;
    state_->woken = true;
    state_->wake.notify_all();
  }

 private:
  std::shared_ptr<FakeBackendState> state_;
};

class PrivacyControllerTest : public ::testing::Test {
 public:
  PrivacyControllerTest() {
    PrivacyScreenController::Options options;
    options.now_ms = [this] { return now_ms_; };
    options.start_worker = false;
    controller_ = std::make_unique<PrivacyScreenController>(
        [state = fake_] { return std::make_unique<FakeBackend>(state); }, options);
  }

  void Step(int times = 1) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(controller_->Step());
  }
  PrivacyStatus Status() { return controller_->GetStatus(); }
  std::string Reason() { return Status().reason; }
  void SetPoll(bool ready, std::string message = {}, bool local_unlock = false) {
    std::lock_guard lock(fake_->mutex);
    fake_->poll = {std::move(message), local_unlock, ready};
  }
  int Count(const std::string& call) {
    std::lock_guard lock(fake_->mutex);
    return static_cast<int>(std::count(fake_->calls.begin(), fake_->calls.end(), call));
  }
  // Up to "Privacy screen is on" in the cover mode.
  void TurnOn(bool block_input = true) {
    controller_->OnCaptureChanged(true);
    Step();
    controller_->Enable(block_input, false);
    SetPoll(true);
    Step();
    ASSERT_EQ(Status().state, kPrivacyOn) << Reason();
  }

  int64_t now_ms_ = 50'000;
  std::shared_ptr<FakeBackendState> fake_ = std::make_shared<FakeBackendState>();
  std::unique_ptr<PrivacyScreenController> controller_;
};

TEST_F(PrivacyControllerTest, StartsUnavailableAndTakesTheBackendsFirstAnswer) {
  PrivacyStatus status = Status();
  EXPECT_EQ(status.state, kPrivacyUnavailable);
  EXPECT_STREQ(status.reason, "Privacy screen is not available on this platform");
  EXPECT_EQ(status.revision, 0);
  Step();
  status = Status();
  EXPECT_EQ(status.state, kPrivacyOff);
  EXPECT_STREQ(status.reason, "Fake privacy available");
  EXPECT_EQ(status.revision, 1);
  EXPECT_TRUE(status.supported);
  EXPECT_TRUE(status.input_block_supported);
  // Idle: one query per 2 s, a publication only when the answer changed.
  Step(3);
  EXPECT_EQ(Count("availability"), 1);
  now_ms_ += 2000;
  Step();
  EXPECT_EQ(Count("availability"), 2);
  EXPECT_EQ(Status().revision, 1);
  {
    std::lock_guard lock(fake_->mutex);
    fake_->availability = {false, false, "Fake gone"};
  }
  now_ms_ += 2000;
  Step();
  EXPECT_EQ(Status().state, kPrivacyUnavailable);
  EXPECT_STREQ(Status().reason, "Fake gone");
  EXPECT_THAT(fake_->waits.back(), 2000u);
}

TEST_F(PrivacyControllerTest, CoverModeGoesOnAndOffThroughEveryState) {
  controller_->OnCaptureChanged(true);
  Step();
  controller_->Enable(true, false);
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  EXPECT_EQ(Reason(), "Enabling privacy screen");
  EXPECT_TRUE(controller_->active);
  SetPoll(false);
  Step();
  EXPECT_EQ(Count("enable"), 1);
  EXPECT_THAT(fake_->enabled_block_input, ElementsAre(true));
  EXPECT_TRUE(Status().overlay_active);
  EXPECT_TRUE(Status().input_blocked);
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  EXPECT_EQ(fake_->waits.back(), 25u);
  SetPoll(true);
  Step();
  EXPECT_EQ(Status().state, kPrivacyOn);
  EXPECT_EQ(Reason(), "Privacy screen is on");
  EXPECT_TRUE(controller_->IsScreenOn());

  controller_->Restore();
  EXPECT_EQ(Status().state, kPrivacyRestoring);
  EXPECT_EQ(Reason(), "Restoring local desktop and input");
  Step();
  EXPECT_EQ(Status().state, kPrivacyOff);
  EXPECT_EQ(Reason(), "Privacy screen is off");
  EXPECT_FALSE(Status().overlay_active);
  EXPECT_FALSE(Status().input_blocked);
  EXPECT_FALSE(controller_->active);
  EXPECT_EQ(Count("recover"), 1);
}

TEST_F(PrivacyControllerTest, EnableIsRefusedWithoutSupport) {
  struct Row {
    PrivacyAvailability availability;
    bool block_input;
  };
  const Row rows[] = {
      {{false, false, "no"}, false},
      {{false, true, "no"}, true},
      {{true, false, "no input"}, true},
  };
  for (const Row& row : rows) {
    fake_ = std::make_shared<FakeBackendState>();
    fake_->availability = row.availability;
    PrivacyScreenController::Options options;
    options.now_ms = [this] { return now_ms_; };
    options.start_worker = false;
    controller_ = std::make_unique<PrivacyScreenController>(
        [state = fake_] { return std::make_unique<FakeBackend>(state); }, options);
    controller_->OnCaptureChanged(true);
    Step();
    const int32_t revision = Status().revision;
    controller_->Enable(row.block_input, false);
    EXPECT_EQ(Status().state, kPrivacyUnavailable) << row.availability.message;
    EXPECT_EQ(Reason(), "Privacy screen is unavailable");
    EXPECT_EQ(Status().revision, revision + 1);
    EXPECT_FALSE(controller_->active);
    Step();
    EXPECT_EQ(Count("enable"), 0);
  }
}

TEST_F(PrivacyControllerTest, EnableWhileOnRepublishesOnlyWhenForced) {
  TurnOn(false);
  const int32_t revision = Status().revision;
  controller_->Enable(false, false);
  EXPECT_EQ(Status().revision, revision);
  controller_->Enable(false, true);
  EXPECT_EQ(Status().revision, revision + 1);
  EXPECT_EQ(Status().state, kPrivacyOn);
  EXPECT_EQ(Reason(), "Privacy screen is on");
  Step();
  EXPECT_EQ(Count("enable"), 1);
}

TEST_F(PrivacyControllerTest, RestoreWhileOffPublishesNothingButDropsTheConnectionEnable) {
  Step();
  const int32_t revision = Status().revision;
  controller_->Restore();
  controller_->RestoreOnDisconnect();
  EXPECT_EQ(Status().revision, revision);
  // An on-connection enable that a restore dropped is not resumed.
  controller_->EnableOnConnection();
  controller_->Restore();
  Step();
  EXPECT_EQ(Status().state, kPrivacyOff);
  controller_->ResumeAfterCaptureChange();
  EXPECT_EQ(Status().state, kPrivacyOff);
}

TEST_F(PrivacyControllerTest, LongReasonsAreCutAndEveryPublicationCounts) {
  TurnOn();
  const int32_t revision = Status().revision;
  controller_->ReportError(std::string(300, 'x'));
  controller_->ReportError(std::string(300, 'x'));
  EXPECT_EQ(Status().revision, revision + 2);
  EXPECT_EQ(Reason(), std::string(255, 'x'));
  EXPECT_EQ(Status().state, kPrivacyOn);
}

TEST_F(PrivacyControllerTest, ReportErrorFollowsTheRequests) {
  Step();
  controller_->ReportError("Could not save the local privacy unlock setting; try again");
  EXPECT_EQ(Status().state, kPrivacyFailed);
  TurnOn();
  controller_->ReportError("while on");
  EXPECT_EQ(Status().state, kPrivacyOn);
  EXPECT_EQ(Reason(), "while on");
  controller_->Restore();
  controller_->ReportError("while restoring");
  EXPECT_EQ(Status().state, kPrivacyFailed);
  Step();
  // The text became the pending reason, published once everything is back.
  EXPECT_EQ(Status().state, kPrivacyFailed);
  EXPECT_EQ(Reason(), "while restoring");
  EXPECT_FALSE(controller_->active);
}

TEST_F(PrivacyControllerTest, CoverModeNeverReadyFailsJustAfterThreeSeconds) {
  controller_->OnCaptureChanged(true);
  Step();
  controller_->Enable(true, false);
  SetPoll(false);
  Step();
  const int64_t accepted = now_ms_;
  now_ms_ = accepted + 3000;
  Step();
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  now_ms_ = accepted + 3001;
  Step();
  EXPECT_EQ(Status().state, kPrivacyFailed);
  EXPECT_EQ(Reason(), "Privacy screen did not become ready");
  EXPECT_TRUE(controller_->active);
  Step();
  EXPECT_EQ(Count("recover"), 1);
  EXPECT_EQ(Status().state, kPrivacyFailed);
  EXPECT_EQ(Reason(), "Privacy screen did not become ready");
  EXPECT_FALSE(controller_->active);
}

class DisplayOffTest : public PrivacyControllerTest {
 protected:
  void EnableDisplayOff() {
    PrivacyScreenText text;
    text.display_off = true;
    controller_->SetText(text);
    controller_->OnCaptureChanged(true);
    Step();
    EXPECT_EQ(Count("availability display_off"), 1);
    controller_->Enable(true, false);
    SetPoll(false);
    Step();
    accepted_ = now_ms_;
    ASSERT_EQ(fake_->enabled_texts.size(), 1u);
    EXPECT_TRUE(fake_->enabled_texts[0].display_off);
  }
  int64_t accepted_ = 0;
};

TEST_F(DisplayOffTest, WaitsForAFrameOfTheIsolatedDesktop) {
  EnableDisplayOff();
  now_ms_ += 100;
  SetPoll(true);
  Step();
  EXPECT_EQ(Status().state, kPrivacyEnabling) << "ready, but no isolated frame yet";
  controller_->last_isolated_frame_ms = static_cast<uint64_t>(now_ms_);
  now_ms_ += 25;
  Step();
  EXPECT_EQ(Status().state, kPrivacyOn);
}

TEST_F(DisplayOffTest, FailsTenSecondsAfterTheFirstReadyPollWithoutAFrame) {
  EnableDisplayOff();
  now_ms_ += 500;
  SetPoll(true);
  Step();
  const int64_t first_ready = now_ms_;
  // A capture stop while the displays are being switched is expected.
  controller_->OnCaptureChanged(false);
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  now_ms_ = first_ready + 10000;
  Step();
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  now_ms_ = first_ready + 10001;
  Step();
  EXPECT_EQ(Status().state, kPrivacyFailed);
  EXPECT_EQ(Reason(), "No captured frame from the isolated desktop");
}

TEST_F(DisplayOffTest, NeverReadyWaitsUpTo150Seconds) {
  EnableDisplayOff();
  now_ms_ = accepted_ + 150000;
  Step();
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  now_ms_ = accepted_ + 150001;
  Step();
  EXPECT_EQ(Reason(), "Privacy screen did not become ready");
}

TEST_F(DisplayOffTest, TheModeDoesNotSwitchWhileTheCoverIsUp) {
  EnableDisplayOff();
  PrivacyScreenText text;
  text.display_off = false;
  text.black_screen = true;
  text.allow_local_unlock = false;
  controller_->SetText(text);
  Step();
  ASSERT_EQ(fake_->updated_texts.size(), 2u);
  const PrivacyScreenText& handed = fake_->updated_texts.back();
  EXPECT_TRUE(handed.display_off);
  EXPECT_FALSE(handed.black_screen);
  EXPECT_FALSE(handed.allow_local_unlock);
  // Unchanged texts are not handed again.
  controller_->SetText(text);
  Step();
  EXPECT_EQ(fake_->updated_texts.size(), 2u);
}

TEST_F(PrivacyControllerTest, WithoutCaptureAnEnableFailsAndAConnectionEnableWaitsTenSeconds) {
  Step();
  controller_->Enable(true, false);
  Step();
  EXPECT_EQ(Status().state, kPrivacyFailed);
  EXPECT_EQ(Reason(), "No desktop capture available for privacy screen");
  Step();
  EXPECT_FALSE(controller_->active);

  controller_->EnableOnConnection();
  EXPECT_EQ(Reason(), "Enabling privacy on connection");
  const int64_t requested = now_ms_;
  now_ms_ = requested + 10000;
  Step();
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  // Capture stopping while it waits does not fail it.
  controller_->OnCaptureChanged(false);
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  now_ms_ = requested + 10001;
  Step();
  EXPECT_EQ(Reason(), "No desktop capture available for privacy screen");
  EXPECT_EQ(Count("enable"), 0);
}

TEST_F(PrivacyControllerTest, CaptureChangeFailsAndTheDeviceTickResumesAConnectionEnable) {
  controller_->OnCaptureChanged(true);
  Step();
  controller_->EnableOnConnection();
  SetPoll(true);
  Step();
  ASSERT_EQ(Status().state, kPrivacyOn);
  controller_->OnCaptureChanged(false);
  EXPECT_EQ(Status().state, kPrivacyFailed);
  EXPECT_EQ(Reason(), kCaptureChangedReason);
  Step();
  EXPECT_EQ(Reason(), kCaptureChangedReason);
  EXPECT_FALSE(controller_->active);
  controller_->ResumeAfterCaptureChange();
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  EXPECT_EQ(Reason(), "Enabling privacy on connection");
  controller_->OnCaptureChanged(true);
  Step();
  EXPECT_EQ(Status().state, kPrivacyOn);
  EXPECT_EQ(Count("enable"), 2);
}

TEST_F(PrivacyControllerTest, RecoveringCaptureDoesNotFail) {
  TurnOn();
  controller_->NotifyCaptureRecovering();
  Step();
  EXPECT_EQ(Status().state, kPrivacyOn);
}

TEST_F(PrivacyControllerTest, CancelConnectionEnableRestoresOnlyAWaitingConnectionEnable) {
  Step();
  controller_->EnableOnConnection();
  controller_->CancelConnectionEnable();
  EXPECT_EQ(Status().state, kPrivacyRestoring);
  Step();
  EXPECT_EQ(Status().state, kPrivacyOff);
  TurnOn();
  controller_->CancelConnectionEnable();
  EXPECT_EQ(Status().state, kPrivacyOn);
}

TEST_F(PrivacyControllerTest, LocalShortcutRestoresOnlyWhenAllowed) {
  PrivacyScreenText locked;
  locked.allow_local_unlock = false;
  controller_->SetText(locked);
  TurnOn();
  SetPoll(true, {}, true);
  Step();
  EXPECT_EQ(Status().state, kPrivacyOn);
  EXPECT_EQ(Status().local_unlock_revision, 0);

  controller_->SetText(PrivacyScreenText{});
  SetPoll(true, {}, true);
  Step();
  EXPECT_EQ(Status().state, kPrivacyRestoring);
  EXPECT_EQ(Reason(), "Local shortcut: restoring desktop and input");
  EXPECT_EQ(Status().local_unlock_revision, 1);
  Step();
  EXPECT_EQ(Status().state, kPrivacyOff);
}

TEST_F(PrivacyControllerTest, FailuresCarryTheirReasons) {
  struct Row {
    const char* name;
    std::function<void(PrivacyControllerTest&)> cause;
    std::string reason;
  };
  const Row rows[] = {
      {"poll message",
       [](PrivacyControllerTest& t) {
         t.SetPoll(false, "Privacy cover disappeared; privacy screen unavailable");
         t.Step();
       },
       "Privacy cover disappeared; privacy screen unavailable"},
      {"security shortcut",
       [](PrivacyControllerTest& t) {
         t.controller_->RequestSecurityShortcut("Security shortcut requested; privacy screen will turn off");
       },
       "Security shortcut requested; privacy screen will turn off"},
      {"capture reason", [](PrivacyControllerTest& t) { t.controller_->Fail("Capture lost"); }, "Capture lost"},
  };
  for (const Row& row : rows) {
    fake_ = std::make_shared<FakeBackendState>();
    PrivacyScreenController::Options options;
    options.now_ms = [this] { return now_ms_; };
    options.start_worker = false;
    controller_ = std::make_unique<PrivacyScreenController>(
        [state = fake_] { return std::make_unique<FakeBackend>(state); }, options);
    TurnOn();
    row.cause(*this);
    EXPECT_EQ(Status().state, kPrivacyFailed) << row.name;
    EXPECT_EQ(Reason(), row.reason) << row.name;
    Step();
    EXPECT_EQ(Reason(), row.reason) << row.name;
    EXPECT_FALSE(controller_->active) << row.name;
    EXPECT_EQ(Count("recover"), 1) << row.name;
  }
}

TEST_F(PrivacyControllerTest, BackendRefusalsFail) {
  controller_->OnCaptureChanged(true);
  Step();
  {
    std::lock_guard lock(fake_->mutex);
    fake_->enable_ok = false;
  }
  controller_->Enable(true, false);
  Step();
  EXPECT_EQ(Reason(), "Fake enable failed");
  Step();
  {
    std::lock_guard lock(fake_->mutex);
    fake_->enable_ok = true;
  }
  controller_->Enable(true, false);
  {
    std::lock_guard lock(fake_->mutex);
    fake_->availability = {true, false, "input gone"};
  }
  Step();
  EXPECT_EQ(Reason(), "Privacy screen unavailable: input gone");
}

TEST_F(PrivacyControllerTest, UnreleasedResourcesKeepTheRestorePending) {
  TurnOn();
  {
    std::lock_guard lock(fake_->mutex);
    fake_->recovered = false;
  }
  controller_->Restore();
  Step();
  EXPECT_EQ(Status().state, kPrivacyFailed);
  EXPECT_EQ(Reason(), "Could not release every privacy resource");
  EXPECT_TRUE(controller_->active);
  const int32_t revision = Status().revision;
  Step();
  EXPECT_EQ(Status().revision, revision) << "published once";
  EXPECT_EQ(Count("recover"), 2);
  controller_->Enable(true, false);
  EXPECT_EQ(Status().revision, revision) << "no enable while a restore is pending";
  {
    std::lock_guard lock(fake_->mutex);
    fake_->recovered = true;
  }
  Step();
  EXPECT_EQ(Status().state, kPrivacyOff);
  EXPECT_FALSE(controller_->active);
}

TEST_F(PrivacyControllerTest, RecoveringBackendIsWaitedFor) {
  TurnOn();
  {
    std::lock_guard lock(fake_->mutex);
    fake_->recovering_answers = 2;
  }
  controller_->Restore();
  Step(2);
  EXPECT_EQ(Status().state, kPrivacyRestoring);
  Step();
  EXPECT_EQ(Status().state, kPrivacyOff);
  EXPECT_EQ(Count("recover"), 3);
}

TEST_F(PrivacyControllerTest, EnableDuringARestoreFollowsItWithoutAnOffPublication) {
  TurnOn();
  controller_->Restore();
  controller_->Enable(true, true);
  EXPECT_EQ(Status().state, kPrivacyEnabling);
  const int32_t revision = Status().revision;
  SetPoll(true);
  Step();
  EXPECT_EQ(Count("recover"), 1);
  EXPECT_EQ(Count("enable"), 2);
  EXPECT_EQ(Status().state, kPrivacyOn);
  EXPECT_EQ(Status().revision, revision + 1);
}

TEST_F(PrivacyControllerTest, FailedStateClearsOnceTheBackendIsAvailableAgain) {
  controller_->OnCaptureChanged(true);
  Step();
  {
    std::lock_guard lock(fake_->mutex);
    fake_->enable_ok = false;
  }
  controller_->Enable(true, false);
  Step(2);
  ASSERT_EQ(Status().state, kPrivacyFailed);
  now_ms_ += 2000;
  Step();
  EXPECT_EQ(Status().state, kPrivacyOff);
}

TEST_F(PrivacyControllerTest, ShutdownRecoversAndDestroysTheBackend) {
  TurnOn();
  controller_->Shutdown();
  EXPECT_EQ(Count("recover"), 1);
  EXPECT_EQ(Count("destroyed"), 1);
  EXPECT_FALSE(controller_->Step());
}

TEST(PrivacyControllerThreadTest, WorkerDrivesTheBackendAndShutdownRecovers) {
  auto fake = std::make_shared<FakeBackendState>();
  fake->poll.ready = true;
  fake->real_waits = true;
  PrivacyScreenController controller([fake] { return std::make_unique<FakeBackend>(fake); });
  auto wait_for = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::unique_lock lock(fake->mutex);
      fake->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return condition();
  };
  ASSERT_TRUE(wait_for([&] { return controller.GetStatus().state == kPrivacyOff; }));
  controller.OnCaptureChanged(true);
  controller.Enable(true, false);
  ASSERT_TRUE(wait_for([&] { return controller.GetStatus().state == kPrivacyOn; }));
  {
    std::lock_guard lock(fake->mutex);
    EXPECT_GT(fake->wakes, 0);
  }
  controller.Shutdown();
  std::lock_guard lock(fake->mutex);
  EXPECT_EQ(fake->recovers, 1);
  EXPECT_EQ(fake->calls.back(), "destroyed");
}

}  // namespace
}  // namespace brennvale
