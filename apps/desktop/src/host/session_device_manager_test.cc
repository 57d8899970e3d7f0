/*
 * Drives the manager through ticks, frames and display calls against recording fakes, then checks
 * what reached the media library, the input devices, the power assertions and the headless
 * display. The fixture's Make builds a manager whose factories hand out fakes, and tests steer
 * those fakes by changing fixture fields, some of them copied only when a capturer is made. Time
 * is the now_ field, so pacing and retry delays pass only when a test adds to it; tests that
 * capture sound also wait for a real worker thread. The free-standing tests cover PacePreviewFrame
 * and ScreenSharingPower without a manager.
 */
#include "host/session_device_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "audio/testing/fake_speaker_capturer.h"
#include "audio/testing/log_capture.h"
#include "capture/testing/fake_screen_capturer.h"
#include "host/testing/recording_interaction_devices.h"
#include "host/testing/recording_session_device_runtime.h"

namespace brennvale {
namespace {

using testing::FakeCapturerFactory;
using testing::FakeScreenCapturer;
using testing::MediaRecord;
using testing::RecordingInteractionDevices;
using testing::RecordingSessionDeviceRuntime;

// Times are in nanoseconds, as the manager's now_ns returns them.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;

// Hands out ids 1, 2, 3 and so on, and refuses the one kind named in refuse with id 0 and error
// -7. The manager owns this object, so the two logs are shared pointers: a test keeps its own copy
// and can still read them after the manager is gone.
class RecordingPower : public PowerAssertions {
 public:
  uint32_t PreventSystemIdleSleep(int& error) override { return Make("system", error); }
  uint32_t PreventDisplayIdleSleep(int& error) override { return Make("display", error); }
  uint32_t DeclareUserActivity(int& error) override { return Make("activity", error); }
  void Release(uint32_t id) override { released->push_back(id); }
  uint32_t Make(const std::string& kind, int& error) {
    // Logged before the refusal is decided, so created lists attempts and not successes; a refused
    // kind still appears in it.
    created->push_back(kind);
    if (kind == refuse) {
      error = -7;
      return 0;
    }
    return ++next;
  }
  std::shared_ptr<std::vector<std::string>> created = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<uint32_t>> released = std::make_shared<std::vector<uint32_t>>();
  std::string refuse;
  uint32_t next = 0;
};

// Writes both kinds of update into one list, with now telling UpdateNow from Update, so a test
// sees their order too. The list and the counter belong to the fixture and must outlive the
// manager that owns this object.
class RecordingHeadless : public HeadlessDisplayControl {
 public:
  struct Call {
    bool now, enabled, streaming;
    int rate;
  };
  explicit RecordingHeadless(std::vector<Call>* calls, int* releases) : calls_(calls), releases_(releases) {}
  void Update(bool enabled, bool streaming, int rate) override { calls_->push_back({false, enabled, streaming, rate}); }
  void UpdateNow(bool enabled, bool streaming, int rate) override { calls_->push_back({true, enabled, streaming, rate}); }
  void Release() override { ++*releases_; }

 private:
  std::vector<Call>* calls_;
  int* releases_;
};

class SessionDeviceManagerTest : public ::testing::Test {
 protected:
  // The media record is shared by the whole process, so what an earlier test sent has to be
  // cleared before this one counts anything.
  SessionDeviceManagerTest() {
    MediaRecord::Get().Clear();
    Make();
  }

  // Replaces the manager and its input, sound and power fakes, which gives a table row fresh
  // schedules, an empty display list and no last stream id. The runtime, the clock, the call
  // counters and made_ carry over, so a test that counts across a second Make resets them itself.
  void Make() {
    // The old manager goes first, while the fakes its destructor may still use are in place.
    manager_.reset();
    SessionDeviceManager::Dependencies deps;
    // The results and the display list are copied into the fake when the manager asks for a
    // capturer, not when Make runs. A test can therefore set init_result_ or displays_ after Make,
    // but to change a capturer that already exists it has to go through capturer_.
    deps.make_capturer = [this]() -> std::unique_ptr<ScreenCapturer> {
      auto capturer = std::make_unique<FakeScreenCapturer>(&calls_);
      capturer->displays = displays_;
      capturer->init_result = init_result_;
      capturer->start_result = start_result_;
      // A borrowed pointer, good only while the manager keeps this capturer; a failed Init or a
      // new Make leaves it dangling.
      capturer_ = capturer.get();
      ++made_;
      return capturer;
    };
    deps.make_display_capturer = [this]() -> std::unique_ptr<ScreenCapturer> {
      auto capturer = std::make_unique<FakeScreenCapturer>(&display_calls_);
      capturer->displays = displays_;
      display_capturers_.push_back(capturer.get());
      return capturer;
    };
    deps.now_ns = [this] { return now_; };
    deps.media = MediaRecord::Api();
    auto power = std::make_unique<RecordingPower>();
    power_ = power.get();
    power_created_ = power->created;
    power_released_ = power->released;
    deps.power_assertions = std::move(power);
    deps.headless_display = std::make_unique<RecordingHeadless>(&headless_calls_, &headless_releases_);
    speakers_ = std::make_shared<FakeCapturerFactory>();
    // Holds its own reference to the factory, so the callable stays usable even after Make has put
    // a new factory into speakers_.
    deps.make_speaker_capturer = [speakers = speakers_] { return speakers->Create(); };
    // The sound worker waits in real time and not on now_, so short delays keep these tests quick.
    deps.speaker_options.retry_delay_ms = 10;
    deps.speaker_options.poll_interval_ms = 5;
    input_ = std::make_shared<RecordingInteractionDevices>();
    deps.input = input_;
    manager_ = std::make_unique<SessionDeviceManager>(runtime_, std::move(deps));
  }

  // Flattens the sent frames to "peer/stream" in sending order, so one comparison checks who got a
  // frame, under which label, how often and in what order.
  std::vector<std::string> SentPeers() {
    std::vector<std::string> peers;
    for (const auto& f : MediaRecord::Get().frames()) peers.push_back(f.peer_id + "/" + f.stream_id);
    return peers;
  }

  // Members are destroyed in reverse order, so the runtime and the call records declared up here
  // outlive manager_, which holds a reference to the first and fakes that write into the others.
  // Keep manager_ last.
  RecordingSessionDeviceRuntime runtime_;
  FakeScreenCapturer::Calls calls_;
  FakeScreenCapturer::Calls display_calls_;
  FakeScreenCapturer* capturer_ = nullptr;
  std::vector<FakeScreenCapturer*> display_capturers_;
  std::vector<DisplayInfo> displays_{{11, "A", true, 0, 0, 640, 360, 640, 360}};
  int init_result_ = 0;
  int start_result_ = 0;
  int made_ = 0;
  // Starts well above zero: the manager's probe and retry times begin at 0, so they are already
  // due at the first tick.
  int64_t now_ = 100 * kSecond;
  RecordingPower* power_ = nullptr;
  std::shared_ptr<std::vector<std::string>> power_created_;
  std::shared_ptr<std::vector<uint32_t>> power_released_;
  std::vector<RecordingHeadless::Call> headless_calls_;
  int headless_releases_ = 0;
  std::shared_ptr<FakeCapturerFactory> speakers_;
  std::shared_ptr<RecordingInteractionDevices> input_;
  std::unique_ptr<SessionDeviceManager> manager_;
};

// --- Pacing and routing -----------------------------------------------------

TEST(PacePreviewFrameTest, Rates) {
  // 15 fps fed at 60 fps: every fourth frame, the due time advancing by the
  // interval while it keeps up.
  PreviewPacing fifteen{15, {}};
  int delivered = 0;
  // Frames come 16,666,667 ns apart and the 15 fps interval is 66,666,666 ns. The third frame
  // after a delivered one is too early at 50,000,001 ns, the fourth arrives at 66,666,668 ns and
  // passes, so i = 0, 4, 8 up to 56 are delivered, which makes 15.
  for (int i = 0; i < 60; ++i) delivered += PacePreviewFrame(&fifteen, i * 16'666'667LL + kSecond, "Display1");
  EXPECT_EQ(delivered, 15);
  // After a gap longer than one interval it starts from now.
  EXPECT_TRUE(PacePreviewFrame(&fifteen, 10 * kSecond, "Display1"));
  // The due time had stopped near 2 s. Had it moved on by single intervals from there, the frames
  // after the gap would pass in a burst until it caught up; 1,000,000,000 / 15 is cut to
  // 66,666,666.
  EXPECT_EQ(fifteen.next_due_ns["Display1"], 10 * kSecond + 66'666'666);
  // Each stream has its own schedule.
  EXPECT_TRUE(PacePreviewFrame(&fifteen, 10 * kSecond, "Display2"));

  PreviewPacing eight{8, {}};
  std::vector<int64_t> times;
  for (int64_t t = 0; t < kSecond; t += 16 * kMs) {
    if (PacePreviewFrame(&eight, kSecond + t, "Display1")) times.push_back(t);
  }
  // The interval of 125 ms does not fit the 16 ms feed, so the shortest gap that satisfies this is
  // 128 ms. Eight frames that far apart run from 0 to 896 ms, and a ninth at 1,024 ms falls
  // outside the second.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 125 * kMs);
  EXPECT_EQ(times.size(), 8u);

  PreviewPacing one{1, {}};
  EXPECT_TRUE(PacePreviewFrame(&one, kSecond, "Display1"));
  // 999 ms is still too early and exactly 1,000 ms is enough: a frame that arrives right on its
  // due time passes.
  EXPECT_FALSE(PacePreviewFrame(&one, kSecond + 999 * kMs, "Display1"));
  EXPECT_TRUE(PacePreviewFrame(&one, 2 * kSecond, "Display1"));

  // For 0 and 60 there is no schedule at all: two frames with the very same time both pass. The
  // same goes for a controller that has no pacing, given as null below.
  for (int fps : {0, 60}) {
    PreviewPacing free_running{fps, {}};
    EXPECT_TRUE(PacePreviewFrame(&free_running, 1, "Display1"));
    EXPECT_TRUE(PacePreviewFrame(&free_running, 1, "Display1"));
  }
  EXPECT_TRUE(PacePreviewFrame(nullptr, 1, "Display1"));
}

TEST_F(SessionDeviceManagerTest, HandsEveryFrameOnEarlyOnesToo) {
  runtime_.AddController("c1");
  ASSERT_EQ(manager_->InitializeScreenCapturer(), 0);
  capturer_->Deliver("Display1");  // first frame, and it carries the key-frame request
  ASSERT_EQ(MediaRecord::Get().frames().size(), 1u);
  // Integer division gives 16,666,666 ns, so the first row's frame comes about 14.7 ms after the
  // one before it.
  const int64_t interval = kSecond / 60;
  const int64_t start = now_;
  const struct {
    const char* name;
    int64_t at;  // from the first frame
    bool routed;
  } rows[] = {
      // Early frames are handed on too (the media library holds the latest
      // until it is due): a still desktop sends nothing after them.
      {"2 ms early is routed", interval - 2 * kMs, true},
      {"0.5 ms early is routed", interval - kMs / 2, true},
      {"right on the next due time", 2 * interval, true},
      {"a second stall: routed", 2 * interval + kSecond, true},
      {"1 ms after the stall's frame", 2 * interval + kSecond + kMs, true},
      {"one interval after the stall", 3 * interval + kSecond + kMs, true},
  };
  size_t expected = 1;
  for (const auto& row : rows) {
    // Each row's time counts from the first frame and not from the previous row, so the rows have
    // to stay in rising order.
    now_ = start + row.at;
    capturer_->Deliver("Display1");
    expected += row.routed ? 1 : 0;
    EXPECT_EQ(MediaRecord::Get().frames().size(), expected) << row.name;
  }
  for (const auto& f : MediaRecord::Get().frames()) {
    EXPECT_EQ(f.stream_id, "Display1");
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
    EXPECT_EQ(f.size, 640u * 360 * 3 / 2);
    // The timestamp is the media library's clock, not now_, which serves only for pacing and
    // retries.
    EXPECT_EQ(f.timestamp_us, MediaRecord::Get().clock_us);
    EXPECT_NE(f.native_frame, nullptr);
  }
  // The manager starts with a key frame due, so the first frame asks for one. The six frames after
  // it, the one following a one-second stall included, ask for none.
  EXPECT_EQ(MediaRecord::Get().key_frame_requests().size(), 1u);
}

TEST_F(SessionDeviceManagerTest, RestartMarkerAsksEveryControllerForAKeyFrame) {
  runtime_.AddController("full");
  runtime_.AddController("preview");
  // One frame per second: the frame sent before the record is cleared uses up this controller's
  // slot until a full second has passed.
  runtime_.SetHubPreview("preview", 1);
  ASSERT_EQ(manager_->InitializeScreenCapturer(), 0);
  capturer_->Deliver("Display1");
  MediaRecord::Get().Clear();
  now_ += 100 * kMs;  // the 1 fps preview is not due yet
  capturer_->DeliverRestartMarker();
  capturer_->Deliver("Display1");
  // The marker itself is not sent on. Only the frame after it arrives, and only at the full-rate
  // controller, 100 ms being too early for the preview.
  EXPECT_EQ(SentPeers(), (std::vector<std::string>{"full/Display1"}));
  const auto keys = MediaRecord::Get().key_frame_requests();
  // The preview controller is asked as well although this frame was held back from it: the request
  // follows the restart and not the delivery. Otherwise its next due frame would have to build on
  // a sequence that has ended.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (std::pair<std::string, std::string>{"full", "Display1"}));
  EXPECT_EQ(keys[1], (std::pair<std::string, std::string>{"preview", "Display1"}));
  // An early frame right after a restart is still routed (it starts a sequence).
  now_ += kMs;
  capturer_->DeliverRestartMarker();
  capturer_->Deliver("Display1");
  // Two in all since the record was cleared, both for "full"; 101 ms is still too early for the
  // preview.
  EXPECT_EQ(MediaRecord::Get().frames().size(), 2u);
}

TEST_F(SessionDeviceManagerTest, NamesStreams) {
  const struct {
    const char* name;
    // Labels count from 1 in list order, so with two displays "Display1" and "Display2" are
    // registered and "Display3" is not.
    std::vector<DisplayInfo> displays;
    std::vector<const char*> reported;  // successive frames, 20 ms apart
    // An empty list means that each frame was dropped. With several displays and no earlier label
    // to fall back on, sending would show a picture under the wrong display's name.
    std::vector<std::string> sent;
  } rows[] = {
      {"one display, null id", {{1, "A"}}, {nullptr}, {"c/Display1"}},
      {"two displays, an unregistered number follows the last id",
       {{1, "A"}, {2, "B"}},
       {"Display2", "Display3"},
       {"c/Display2", "c/Display2"}},
      {"two displays, no last id: dropped", {{1, "A"}, {2, "B"}}, {"Display3", "Display9"}, {}},
  };
  for (const auto& row : rows) {
    displays_ = row.displays;
    // The last stream id lives in the manager. Without a new one, the "Display2" of the second row
    // would give the third row's unknown labels something to follow.
    Make();
    MediaRecord::Get().Clear();
    runtime_.AddController("c");
    ASSERT_EQ(manager_->InitializeScreenCapturer(), 0) << row.name;
    EXPECT_EQ(manager_->display_count(), row.displays.size());
    for (const char* id : row.reported) {
      // 20 ms is longer than a 60 fps interval, so pacing has no say in what these rows send.
      now_ += 20 * kMs;
      capturer_->Deliver(id);
    }
    EXPECT_EQ(SentPeers(), row.sent) << row.name;
  }
}

TEST_F(SessionDeviceManagerTest, ControllersWithoutVideoOrTrustGetNothing) {
  for (const char* peer : {"a", "settling", "untrusted"}) runtime_.AddController(peer);
  // The 0 leaves this controller short of active, so neither frames nor key-frame requests go to
  // it.
  runtime_.AddController("connecting", 0);
  runtime_.video_blocked = {"settling"};
  runtime_.untrusted = {"untrusted"};
  ASSERT_EQ(manager_->InitializeScreenCapturer(), 0);
  capturer_->Deliver("Display1");
  EXPECT_EQ(SentPeers(), (std::vector<std::string>{"a/Display1"}));
  // Key frames still go to a settling controller, never to an untrusted one.
  const auto keys = MediaRecord::Get().key_frame_requests();
  // Four controllers, two requests: "a" and "settling". The untrusted one and the one still
  // connecting are left out.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].first, "settling");
  // Without controllers nothing is sent at all.
  for (const char* peer : {"a", "settling", "untrusted", "connecting"}) runtime_.RemoveController(peer);
  MediaRecord::Get().Clear();
  now_ += kSecond;
  capturer_->Deliver("Display1");
  EXPECT_TRUE(MediaRecord::Get().frames().empty());
}

// --- Capturer life ----------------------------------------------------------

TEST_F(SessionDeviceManagerTest, CapturerLife) {
  EXPECT_EQ(manager_->EnsureScreenCapturer(), 0);
  // The second call finds the capturer in place and returns 0 without making or initialising
  // another, as the two counts show.
  EXPECT_EQ(manager_->EnsureScreenCapturer(), 0);
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(calls_.init, 1);
  // The capturer is given the runtime's own privacy object and not a copy, so both see the same
  // state.
  EXPECT_EQ(calls_.privacy, &runtime_.privacy);
  EXPECT_EQ(manager_->GetDisplays(), displays_);
  ASSERT_EQ(manager_->GetHostDisplays().size(), 1u);
  EXPECT_EQ(manager_->GetHostDisplays()[0].name, "A");
  EXPECT_EQ(manager_->GetHostDisplays()[0].right, 640);

  // A failed Init deletes the capturer; the next start makes a new one.
  Make();
  // Make leaves this counter alone, so it is set back to count only the failed attempt and the one
  // after it.
  made_ = 0;
  init_result_ = -1;
  EXPECT_EQ(manager_->EnsureScreenCapturer(), -1);
  EXPECT_FALSE(manager_->HasScreenCapturer());
  init_result_ = 0;
  runtime_.AddController("web-123");
  // Starting also creates what is missing: the failed capturer was thrown away, so this makes the
  // second one, initialises it and starts it.
  EXPECT_EQ(manager_->StartScreenCapturer(), 0);
  EXPECT_EQ(made_, 2);
  EXPECT_EQ(calls_.show_cursor.back(), true);  // a browser controller draws no cursor of its own

  // The permission is asked for at each call, not just when the capturer is made: with one already
  // in place, both calls are now refused.
  runtime_.permission = false;
  EXPECT_EQ(manager_->StartScreenCapturer(), -1);
  EXPECT_EQ(manager_->InitializeScreenCapturer(), -1);
}

TEST_F(SessionDeviceManagerTest, SwitchAndResetDisplays) {
  // Set after the constructor has run Make, but early enough, because the list is read only when
  // EnsureScreenCapturer asks for a capturer.
  displays_ = {{1, "A"}, {2, "B"}};
  EXPECT_EQ(manager_->SwitchDisplay(1), -1);  // no capturer
  // Without a capturer a reset counts as ignored (1), while a switch is a plain failure (-1).
  EXPECT_EQ(manager_->ResetToInitialDisplay(), 1);
  ASSERT_EQ(manager_->EnsureScreenCapturer(), 0);
  EXPECT_EQ(manager_->SwitchDisplay(1), 0);
  EXPECT_EQ(runtime_.current_display_index.load(), 1);
  // An index past the end is refused and the current index stays at 1, so frames keep being
  // matched to the display really shown.
  EXPECT_EQ(manager_->SwitchDisplay(5), -1);
  EXPECT_EQ(runtime_.current_display_index.load(), 1);
  EXPECT_EQ(manager_->ResetToInitialDisplay(), 0);
  EXPECT_EQ(runtime_.current_display_index.load(), 0);
  // Emptied on the live capturer: there is no first display left to go back to, which is a failure
  // (2) and not an ignored request (1).
  capturer_->displays.clear();
  EXPECT_EQ(manager_->ResetToInitialDisplay(), 2);
}

// --- Reconciliation ---------------------------------------------------------

TEST_F(SessionDeviceManagerTest, NothingStartsWithoutControllers) {
  manager_->UpdateInteractions(false);
  EXPECT_EQ(made_, 0);
  EXPECT_FALSE(manager_->power().sharing());
  // The headless display hears from the manager even on an idle tick, with streaming false and a
  // rate of 160, not the 60 that capture_frame_rate() starts from.
  ASSERT_EQ(headless_calls_.size(), 1u);
  EXPECT_FALSE(headless_calls_[0].streaming);
  EXPECT_EQ(headless_calls_[0].rate, 160);
  EXPECT_EQ(runtime_.resolution_calls, 1);
}

TEST_F(SessionDeviceManagerTest, FrameRateFollowsTheFastestFullRateController) {
  const struct {
    const char* name;
    // An empty rate means the controller never asked for one and counts as 60; an empty preview
    // fps means it takes full-rate video.
    std::vector<std::tuple<std::string, std::optional<int>, std::optional<int>>> controllers;  // id, rate, preview fps
    // The highest rate among the full-rate controllers, and at least 30. With 30 and 120 it is
    // 120; a lone 15 fps preview does not count, which leaves the floor of 30. A 60 fps preview
    // does count, so the 90 it asked for stands.
    int expected;
  } rows[] = {
      {"never asked: 60", {{"a", std::nullopt, std::nullopt}}, 60},
      {"30 and 120: 120", {{"a", 30, std::nullopt}, {"b", 120, std::nullopt}}, 120},
      {"only a 15 fps preview: 30", {{"a", std::nullopt, 15}}, 30},
      {"a 60 fps preview counts", {{"a", 90, 60}}, 90},
      {"asked for 24: never below 30", {{"a", 24, std::nullopt}}, 30},
  };
  for (const auto& row : rows) {
    Make();
    for (const auto& [id, rate, fps] : row.controllers) {
      runtime_.AddController(id);
      if (rate) runtime_.SetRequestedFrameRate(id, *rate);
      if (fps) runtime_.SetHubPreview(id, *fps);
    }
    // The first tick makes and starts the capturer; the rate reaches it from the next.
    manager_->UpdateInteractions(false);
    manager_->UpdateInteractions(false);
    EXPECT_EQ(manager_->capture_frame_rate(), row.expected) << row.name;
    EXPECT_EQ(calls_.frame_rates.back(), row.expected) << row.name;
    EXPECT_EQ(headless_calls_.back().rate, row.expected) << row.name;
    EXPECT_TRUE(headless_calls_.back().streaming) << row.name;
    // The runtime outlives each row's manager, so the controllers and the running flag have to be
    // undone here; a flag left on would make the next row's manager believe that capture had
    // already started.
    for (const auto& [id, rate, fps] : row.controllers) runtime_.RemoveController(id);
    manager_->UpdateInteractions(false);
    runtime_.screen_capture_running = false;
  }
}

TEST_F(SessionDeviceManagerTest, StartsStopsAndRetriesCaptureOncePerSecond) {
  runtime_.AddController("a");
  start_result_ = -1;
  manager_->UpdateInteractions(false);
  EXPECT_EQ(calls_.start, 1);
  EXPECT_FALSE(runtime_.screen_capture_running);
  // Power follows the presence of a controller and not the success of the capture, so it is held
  // even while the start is being retried.
  EXPECT_TRUE(manager_->power().sharing());
  // Changed on the capturer itself, because the failed start kept it and start_result_ is read
  // only when a new one is made.
  capturer_->start_result = 0;
  now_ += 16 * kMs;
  manager_->UpdateInteractions(false);
  EXPECT_EQ(calls_.start, 1) << "not retried at the next tick";
  // Together with the 16 ms before it, 1,016 ms have passed since the failed attempt, so the
  // one-second wait is over.
  now_ += kSecond;
  manager_->UpdateInteractions(false);
  EXPECT_EQ(calls_.start, 2);
  EXPECT_TRUE(runtime_.screen_capture_running);
  manager_->UpdateInteractions(false);
  EXPECT_EQ(calls_.start, 2);

  // The last controller leaves: stop and the idle refresh in the same call.
  runtime_.RemoveController("a");
  manager_->UpdateInteractions(false);
  EXPECT_EQ(calls_.stop, 1);
  EXPECT_FALSE(runtime_.screen_capture_running);
  // Idle work needs no second tick: once capture has stopped, the same call goes on to refresh the
  // displays.
  EXPECT_EQ(calls_.refresh_idle, 1);
  EXPECT_EQ(runtime_.privacy.resumed, 1);
  EXPECT_FALSE(manager_->power().sharing());
}

TEST_F(SessionDeviceManagerTest, NoStartWhileAResolutionChangeSettles) {
  runtime_.AddController("a");
  runtime_.video_blocked = {"a"};
  manager_->UpdateInteractions(false);
  EXPECT_EQ(calls_.start, 0);
  runtime_.video_blocked.clear();
  // The clock has not moved, so the blocked tick cannot have counted as a failed attempt; a
  // one-second retry delay would keep start at 0 here.
  manager_->UpdateInteractions(false);
  EXPECT_EQ(calls_.start, 1);
}

TEST_F(SessionDeviceManagerTest, IdleDisplayRefresh) {
  ASSERT_EQ(manager_->EnsureScreenCapturer(), 0);
  const std::vector<DisplayInfo> two{{21, "A"}, {22, "B"}};
  const struct {
    const char* name;
    // Each of these can hold the refresh back alone, which is why each has a row of its own. A
    // controller that is still connecting, state 0, is enough too.
    bool trust_pending, lan, hosting, gate_idle, controller;
    size_t count;
    bool applied;
    // The hosting peer is closed only if the number of displays changed and there is such a peer:
    // from 1 to 2 gives one call, from 1 to 1 or without a peer none.
    int close_calls;
  } rows[] = {
      {"trust pending: not yet", true, false, true, true, false, 2, false, 0},
      {"LAN session: not yet", false, true, true, true, false, 2, false, 0},
      {"a controller connecting: not yet", false, false, true, true, true, 2, false, 0},
      {"busy callbacks: not yet", false, false, true, false, false, 2, false, 0},
      {"count changes: peer closed once", false, false, true, true, false, 2, true, 1},
      {"same count: list only", false, false, true, true, false, 1, true, 0},
      {"no hosting peer", false, false, false, true, false, 2, true, 0},
  };
  for (const auto& row : rows) {
    Make();
    ASSERT_EQ(manager_->EnsureScreenCapturer(), 0);
    // Make keeps the runtime and its counters, so each row starts this one from zero.
    runtime_.close_server_peer_calls = 0;
    runtime_.trust_pending = row.trust_pending;
    runtime_.lan_active = row.lan;
    runtime_.hosting_peer = row.hosting;
    runtime_.gate_idle = row.gate_idle;
    if (row.controller) runtime_.AddController("x", 0);
    // A value other than 0, so that an applied refresh can be seen to put the shown display back
    // to the first.
    runtime_.current_display_index = 1;
    capturer_->idle_refresh_count = row.count;
    capturer_->displays_after_refresh = row.count == 2 ? two : std::vector<DisplayInfo>{{13, "C"}};
    manager_->RefreshIdleDisplays();
    // Both halves are needed. In the row with an unchanged count the size alone proves nothing, so
    // the id is checked against 11, the display the fixture starts with; after the refresh it is
    // 13.
    EXPECT_EQ(manager_->GetDisplays().size() == row.count && manager_->GetDisplays()[0].display_id != 11, row.applied)
        << row.name;
    EXPECT_EQ(runtime_.close_server_peer_calls, row.close_calls) << row.name;
    if (row.applied) {
      EXPECT_EQ(manager_->display_count(), row.count) << row.name;
      EXPECT_EQ(runtime_.current_display_index.load(), 0) << row.name;
    }
    runtime_.RemoveController("x");
    // The controllers lock is released in every case.
    EXPECT_TRUE(runtime_.ControllersLockFree()) << row.name;
  }
}

// --- Per-display capture ----------------------------------------------------

TEST_F(SessionDeviceManagerTest, PerDisplayCapture) {
  displays_ = {{11, "A", true, 0, 0, 640, 360, 640, 360},
               {12, "B", false, 640, 0, 1280, 360, 640, 360},
               {0, "placeholder"}};
  runtime_.AddController("a");
  runtime_.AddController("b");
  manager_->UpdateInteractions(false);
  ASSERT_TRUE(runtime_.screen_capture_running);

  // The current display needs no extra capturer; the placeholder never gets one.
  runtime_.SetDisplayWindows("a", {0, 2}, false);
  manager_->UpdateInteractions(false);
  EXPECT_EQ(manager_->display_capture_count(), 0u);

  // Display 2 wanted with and without the separate cursor: two capturers.
  runtime_.SetDisplayWindows("a", {1}, false);
  // The cursor setting is part of the capture key: index 1 without and index 1 with a separate
  // cursor are two keys, so the same display is captured twice.
  runtime_.SetDisplayWindows("b", {1}, true);
  manager_->UpdateInteractions(false);
  EXPECT_EQ(manager_->display_capture_count(), 2u);
  ASSERT_EQ(display_capturers_.size(), 2u);
  EXPECT_EQ(display_calls_.switched_to, (std::vector<int>{1, 1}));
  // The reverse of separate_cursor: the capturer for "a" draws the cursor into the picture, and
  // the one for "b" leaves it out because that controller gets it separately.
  EXPECT_EQ(display_calls_.show_cursor, (std::vector<bool>{true, false}));

  // Frames go only to the controllers that asked, under the display's label.
  MediaRecord::Get().Clear();
  display_capturers_[0]->Deliver("Display2");
  // This capturer was opened for index 1, whose label is "Display2", so a frame that names another
  // display is not passed on.
  display_capturers_[0]->Deliver("Display1");  // another display during a switch: not sent
  EXPECT_EQ(SentPeers(), (std::vector<std::string>{"a/Display2"}));

  // The main capture moves to that display: its frames stop at once and the
  // capturers go on the next tick.
  runtime_.current_display_index = 1;
  MediaRecord::Get().Clear();
  // No tick has run since the index changed, so the capturer still exists. The frame is stopped by
  // a check made for each frame; without it, controllers would get the display from two captures
  // at once.
  display_capturers_[0]->Deliver("Display2");
  EXPECT_TRUE(MediaRecord::Get().frames().empty());
  manager_->UpdateInteractions(false);
  // The capturers are destroyed with their entries, so the pointers kept in display_capturers_ are
  // dead from here on; the lines below use only the size of that vector.
  EXPECT_EQ(manager_->display_capture_count(), 0u);
  runtime_.current_display_index = 0;

  // None while the privacy screen is active.
  manager_->UpdateInteractions(false);
  EXPECT_EQ(manager_->display_capture_count(), 2u);
  runtime_.privacy.active = true;
  manager_->UpdateInteractions(false);
  EXPECT_EQ(manager_->display_capture_count(), 0u);
  runtime_.privacy.active = false;

  // A failed start is retried after two seconds, not before.
  const size_t made = display_capturers_.size();
  // The manager's own list still has 12 for this display while a newly made capturer reports 99.
  // The display is looked up by id and not by position, so the start fails.
  displays_[1].display_id = 99;  // the new capturers cannot find the display
  // With "b" asking for nothing a single key is left, so each attempt makes exactly one capturer
  // and the counts below go up by one.
  runtime_.SetDisplayWindows("b", {}, true);
  manager_->UpdateInteractions(false);
  EXPECT_EQ(display_capturers_.size(), made + 1);
  manager_->UpdateInteractions(false);
  EXPECT_EQ(display_capturers_.size(), made + 1);
  now_ += 2 * kSecond;
  manager_->UpdateInteractions(false);
  EXPECT_EQ(display_capturers_.size(), made + 2);
  // A display that only waits for its next attempt is not counted as a capture.
  EXPECT_EQ(manager_->display_capture_count(), 0u);
}

// --- System sound -------------------------------------------------------------

TEST_F(SessionDeviceManagerTest, SystemSoundGoesToEveryTrustedActiveController) {
  runtime_.AddController("a");
  runtime_.AddController("b");
  runtime_.AddController("connecting", 0);
  runtime_.untrusted = {"b"};
  // Building the manager opens no sound device; the first capturer is made after
  // StartSpeakerCapture.
  EXPECT_EQ(speakers_->Created(), 0u);
  manager_->StartSpeakerCapture();
  // The capturer is opened on the worker thread, so a chunk delivered before it runs would have
  // nowhere to go. The number is the capturer's place in order of creation.
  ASSERT_TRUE(speakers_->WaitRunning(0));
  // Exactly one full chunk, so it can be sent at once as one piece and compared byte for byte.
  const std::string chunk(SpeakerCaptureController::kChunkBytes, '\x05');
  speakers_->Deliver(0, chunk.data(), chunk.size());
  ASSERT_TRUE(MediaRecord::Get().WaitForAudio(1, std::chrono::seconds(10)));
  // Stopping before the record is read means that nothing can still be added to it while it is
  // checked.
  manager_->StopSpeakerCapture();  // returns once the chunk on its way arrived
  const auto audio = MediaRecord::Get().audio_sent();
  // One entry for three controllers: "b" is not trusted and "connecting" is not active.
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].peer_id, "a");
  EXPECT_EQ(audio[0].stream_id, "audio");
  EXPECT_EQ(audio[0].bytes, chunk);
  EXPECT_EQ(audio[0].timestamp_us, MediaRecord::Get().clock_us);
}

TEST_F(SessionDeviceManagerTest, LocalSoundIsMutedOnlyWhileAControllerWantsIt) {
  const struct {
    const char* name;
    bool setting;
    bool wants;
    // Both conditions have to hold. Muting with nobody listening would silence this computer for
    // no gain.
    bool muted;
  } rows[] = {
      {"setting on, sound wanted: muted", true, true, true},
      {"setting on, nobody wants sound", true, false, false},
      {"setting off", false, true, false},
  };
  for (const auto& row : rows) {
    Make();
    runtime_.AddController("a");
    runtime_.mute_local_audio = row.setting;
    runtime_.wants_audio.clear();
    if (row.wants) runtime_.wants_audio.insert("a");
    // The tick comes before the start, so that the very first capturer is already expected in the
    // right mode and a restart cannot hide a wrong one.
    manager_->UpdateInteractions(false);
    manager_->StartSpeakerCapture();
    ASSERT_TRUE(speakers_->WaitRunning(0)) << row.name;
    EXPECT_EQ(speakers_->At(0)->muted, row.muted) << row.name;
    manager_->StopSpeakerCapture();
    runtime_.RemoveController("a");
  }
  // The wish changing while capture runs restarts it in the other mode.
  Make();
  runtime_.AddController("a");
  runtime_.mute_local_audio = true;
  runtime_.wants_audio.clear();
  manager_->UpdateInteractions(false);
  manager_->StartSpeakerCapture();
  ASSERT_TRUE(speakers_->WaitRunning(0));
  EXPECT_FALSE(speakers_->At(0)->muted);
  runtime_.wants_audio = {"a"};
  manager_->UpdateInteractions(false);
  // The change shows up as a second capturer: the running one is not switched over but replaced,
  // and the worker needs a moment to do it.
  ASSERT_TRUE(speakers_->WaitRunning(1));
  EXPECT_TRUE(speakers_->At(1)->muted);
}

// --- Mouse injector, touch and pen ----------------------------------------------

TEST_F(SessionDeviceManagerTest, MouseInjectorFollowsRemoteControl) {
  const struct {
    const char* name;
    bool remote_control;
    int start_result;
    // 1 stands for a stop that could not be done yet. The injector then still counts as started
    // and the stop is tried again at the next tick.
    int stop_result;
    const char* call;  // the mouse call of this tick, "" for none
    bool started_after;
    bool accessibility = true;
  } steps[] = {
      {"off: nothing", false, 0, 0, "", false},
      {"on without accessibility: not started", true, 0, 0, "", false, false},
      {"on, the start fails", true, -1, 0, "start_mouse", false},
      {"tried again at the next tick", true, 0, 0, "start_mouse", true},
      {"running: nothing", true, 0, 0, "", true},
      {"off, the input queue is busy", false, 0, 1, "stop_mouse", true},
      {"stopped at the next tick", false, 0, 0, "stop_mouse", false},
      {"stopped: nothing", false, 0, 0, "", false},
  };
  for (const auto& step : steps) {
    runtime_.remote_control_active = step.remote_control;
    runtime_.accessibility = step.accessibility;
    input_->start_mouse_result = step.start_result;
    input_->stop_mouse_result = step.stop_result;
    input_->calls.clear();
    manager_->UpdateInteractions(false);
    const size_t starts = input_->Count("start_mouse");
    const size_t stops = input_->Count("stop_mouse");
    // The sum catches a call of the wrong kind too: a tick that stopped and started again would
    // give 2. The clock stands still throughout, so a failed start is retried at the very next
    // tick, without the wait that screen capture has.
    EXPECT_EQ(starts + stops, std::string(step.call).empty() ? 0u : 1u) << step.name;
    if (!std::string(step.call).empty()) {
      EXPECT_EQ(input_->Count(step.call), 1u) << step.name;
    }
    EXPECT_EQ(runtime_.mouse_control_started, step.started_after) << step.name;
  }
}

TEST_F(SessionDeviceManagerTest, TouchAndPenAreProbedOncePerSecondAndChangesAnnounced) {
  runtime_.AddController("a");
  runtime_.AddController("b");
  // Not trusted, so this one must be missing from every announcement below.
  runtime_.untrusted = {"b"};
  runtime_.remote_control_active = true;
  const struct {
    const char* name;
    // Counted from the step before. The second step is 16 ms after the first probe, so its new
    // answer goes unread; the third is 1,016 ms after it and picks the same answer up.
    int64_t advance;
    InteractionDevices::TouchAndPen answer;
    size_t probes;
    bool touch, pen;
    // Only a change is announced. The first probe returns two times false, which is what the
    // manager starts from, so it announces nothing.
    std::vector<std::string> announced;
  } steps[] = {
      {"first tick: probed, nothing new", 0, {false, false}, 1, false, false, {}},
      {"16 ms later: not probed", 16 * kMs, {true, false}, 0, false, false, {}},
      {"a second later: touch arrives", kSecond, {true, false}, 1, true, false, {"a"}},
      {"unchanged: not announced", kSecond, {true, false}, 1, true, false, {}},
      {"pen arrives", kSecond, {true, true}, 1, true, true, {"a"}},
  };
  for (const auto& step : steps) {
    now_ += step.advance;
    input_->touch_and_pen = step.answer;
    input_->calls.clear();
    runtime_.announced.clear();
    manager_->UpdateInteractions(false);
    EXPECT_EQ(input_->Count("probe_touch"), step.probes) << step.name;
    EXPECT_EQ(manager_->touch_available(), step.touch) << step.name;
    EXPECT_EQ(manager_->pen_available(), step.pen) << step.name;
    EXPECT_EQ(runtime_.announced, step.announced) << step.name;
  }
  // Without the injector touch is off, and the probe runs at once when it is back.
  runtime_.remote_control_active = false;
  manager_->UpdateInteractions(false);
  EXPECT_FALSE(manager_->touch_available());
  // The clock has not moved since the last probe, so probing now shows that switching the injector
  // off also cleared the one-second wait.
  runtime_.remote_control_active = true;
  input_->calls.clear();
  manager_->UpdateInteractions(false);
  EXPECT_EQ(input_->Count("probe_touch"), 1u);
  EXPECT_TRUE(manager_->touch_available());
}

TEST_F(SessionDeviceManagerTest, UnpluggingTheShownDisplayReleasesTheMouseButtons) {
  displays_ = {{1, "A"}, {2, "B"}};
  ASSERT_EQ(manager_->EnsureScreenCapturer(), 0);
  const struct {
    const char* name;
    // The index being shown, set directly in the runtime; it decides whether a change in the list
    // matters to the mouse.
    int32_t current;
    std::vector<DisplayInfo> fresh;
    // Buttons are released only if the id at the shown index changed or is gone. A button held
    // down on a display that vanished would otherwise stay pressed.
    std::vector<std::string> calls;
  } rows[] = {
      {"identical in every field: nothing", 1, {{1, "A"}, {2, "B"}}, {}},
      {"renamed display: nothing", 1, {{1, "A"}, {2, "B2"}}, {}},
      {"the shown display unplugged", 1, {{1, "A"}}, {"release_buttons"}},
      {"another display at the shown index", 0, {{3, "C"}}, {"release_buttons"}},
      {"a display added after the shown one", 0, {{3, "C"}, {4, "D"}}, {}},
  };
  // The manager carries its list from row to row, so each row is compared with the one above. The
  // fourth turns {1} into {3} and releases the buttons; the fifth only adds {4} behind {3} and
  // does not.
  for (const auto& row : rows) {
    runtime_.current_display_index.store(row.current);
    capturer_->displays = row.fresh;
    input_->calls.clear();
    EXPECT_TRUE(manager_->RefreshDisplayList()) << row.name;
    EXPECT_EQ(input_->calls, row.calls) << row.name;
    // The new list is taken over even when no button had to be released, as for the renamed
    // display.
    EXPECT_EQ(manager_->GetDisplays(), row.fresh) << row.name;
  }
}

TEST_F(SessionDeviceManagerTest, SwitchingDisplayCancelsTouchFirst) {
  displays_ = {{1, "A"}, {2, "B"}};
  ASSERT_EQ(manager_->EnsureScreenCapturer(), 0);
  input_->cancel_touch_result = false;
  EXPECT_EQ(manager_->SwitchDisplay(1), -1) << "contacts that cannot be cancelled refuse the switch";
  // The refusal comes before the capturer is asked, so capture and touch input still agree on the
  // display.
  EXPECT_TRUE(calls_.switched_to.empty());
  EXPECT_EQ(manager_->SwitchDisplay(0), 0) << "the shown display needs no cancellation";
  input_->cancel_touch_result = true;
  input_->calls.clear();
  EXPECT_EQ(manager_->SwitchDisplay(1), 0);
  EXPECT_EQ(input_->Count("cancel_touch"), 1u);
  EXPECT_EQ(runtime_.current_display_index.load(), 1);
}

// --- This side's keyboard -------------------------------------------------------

TEST_F(SessionDeviceManagerTest, NativeKeyboardCaptureFollowsTheFocusedStreamWindow) {
  struct Row {
    const char* name;
    bool focused = true;      // keyboard target and focused window
    bool blocked = false;     // privacy screen blocks local input
    bool fullscreen = false;  // full-screen key held
    // Together these give three states: native alone means the keyboard hook delivers the keys,
    // both mean the toolkit's keys are used instead, and neither means that no capture is on.
    bool native = false, fallback = false;
    bool hooked = true;
    bool accessibility = true;
    bool pressed = false;
    bool retry_due = true;
    // The full list of calls in order. A dead hook is stopped first and its keys are released
    // after; on lost focus or blocked input the keys are released first, so no key stays down on
    // the other side. Input is drained in just those rows that end with native on, while the
    // timeout check closes every row.
    std::vector<std::string> calls;
    bool native_after = false, fallback_after = false;
  };
  const Row rows[] = {
      {.name = "not focused, not capturing: nothing", .focused = false, .calls = {"heartbeat_timeout"}},
      {.name = "focused: capture starts, input drained, heartbeat",
       .calls = {"start_keyboard", "drain", "heartbeat", "heartbeat_timeout"},
       .native_after = true},
      {.name = "capturing: drained and heartbeat",
       .native = true,
       .calls = {"drain", "heartbeat", "heartbeat_timeout"},
       .native_after = true},
      {.name = "full-screen key held: heartbeat only, no start",
       .fullscreen = true,
       .calls = {"heartbeat", "heartbeat_timeout"}},
      {.name = "full-screen key held while capturing: no retry",
       .fullscreen = true,
       .native = true,
       .fallback = true,
       .calls = {"drain", "heartbeat", "heartbeat_timeout"},
       .native_after = true,
       .fallback_after = true},
      {.name = "the hook died: stopped, keys released, fallback",
       .native = true,
       .hooked = false,
       .calls = {"stop_keyboard", "release_local_keys", "drain", "heartbeat", "heartbeat_timeout"},
       .native_after = true,
       .fallback_after = true},
      {.name = "fallback, retry due: started again",
       .native = true,
       .fallback = true,
       .calls = {"start_keyboard", "drain", "heartbeat", "heartbeat_timeout"},
       .native_after = true},
      {.name = "fallback, retry not due",
       .native = true,
       .fallback = true,
       .retry_due = false,
       .calls = {"drain", "heartbeat", "heartbeat_timeout"},
       .native_after = true,
       .fallback_after = true},
      {.name = "fallback, a local key held: no retry",
       .native = true,
       .fallback = true,
       .pressed = true,
       .calls = {"drain", "heartbeat", "heartbeat_timeout"},
       .native_after = true,
       .fallback_after = true},
      {.name = "focused without accessibility: the toolkit's keys, no hook",
       .accessibility = false,
       .calls = {"drain", "heartbeat", "heartbeat_timeout"},
       .native_after = true,
       .fallback_after = true},
      {.name = "fallback, no accessibility: no retry",
       .native = true,
       .fallback = true,
       .accessibility = false,
       .calls = {"drain", "heartbeat", "heartbeat_timeout"},
       .native_after = true,
       .fallback_after = true},
      {.name = "privacy screen blocks input: keys released, capture stopped",
       .blocked = true,
       .native = true,
       .calls = {"release_local_keys", "stop_keyboard", "heartbeat_timeout"}},
      {.name = "focus lost while capturing: keys released, capture stopped",
       .focused = false,
       .native = true,
       .fallback = true,
       .calls = {"release_local_keys", "stop_keyboard", "heartbeat_timeout"}},
  };
  for (const Row& row : rows) {
    // A new manager has no retry time set, so the attempt made below is the one that each row's
    // wait is measured from.
    Make();
    // The retry is due a second after the last attempt.
    runtime_.accessibility = true;
    runtime_.input_blocked = false;
    runtime_.keyboard_target_active = true;
    runtime_.stream_window_focused = true;
    // With both flags on, the manager is in fallback and the tick that follows makes a start
    // attempt, which sets the next retry one second ahead.
    input_->native_keyboard_capture() = true;
    input_->slint_keyboard_fallback() = true;
    manager_->UpdateInteractions(false);  // an attempt now
    // One second reaches the retry time exactly, which is enough; 500 ms leaves it half a second
    // away.
    now_ += row.retry_due ? kSecond : 500 * kMs;

    runtime_.keyboard_target_active = row.focused;
    runtime_.stream_window_focused = row.focused;
    runtime_.input_blocked = row.blocked;
    runtime_.accessibility = row.accessibility;
    // The flags are overwritten after that first tick, so a row begins in the state it names
    // whatever the attempt left behind.
    input_->native_keyboard_capture() = row.native;
    input_->slint_keyboard_fallback() = row.fallback;
    input_->hooked = row.hooked;
    input_->pressed_local_keys = row.pressed;
    // Drops the calls of the first tick, because the comparison below is exact.
    input_->calls.clear();
    manager_->UpdateInteractions(row.fullscreen);
    EXPECT_EQ(input_->calls, row.calls) << row.name;
    EXPECT_EQ(input_->native_keyboard_capture().load(), row.native_after) << row.name;
    EXPECT_EQ(input_->slint_keyboard_fallback().load(), row.fallback_after) << row.name;
  }
}

TEST_F(SessionDeviceManagerTest, ShutdownStopsSoundAndWaitsForTheMouseInjector) {
  runtime_.AddController("a");
  runtime_.remote_control_active = true;
  manager_->UpdateInteractions(false);
  manager_->StartSpeakerCapture();
  ASSERT_TRUE(speakers_->WaitRunning(0));
  input_->calls.clear();
  manager_->Shutdown();
  // The capturer is already destroyed when Shutdown returns, so no sound can reach the manager
  // from the worker later on.
  EXPECT_TRUE(speakers_->At(0)->destroyed.load()) << "the sound worker is joined";
  // The waiting form of the stop is used here. A tick can leave a busy injector for the next one,
  // but after Shutdown there is no next tick.
  EXPECT_EQ(input_->calls, (std::vector<std::string>{"stop_mouse_wait"}));
  // Nothing restarts sound afterwards.
  manager_->StartSpeakerCapture();
  // Still the one from before: Shutdown is final for sound, and a later start is ignored without
  // making a capturer.
  EXPECT_EQ(speakers_->Created(), 1u);
}

// --- Power ------------------------------------------------------------------

TEST_F(SessionDeviceManagerTest, PowerAssertionsFollowTheControllers) {
  runtime_.AddController("a");
  for (int i = 0; i < 10; ++i) manager_->UpdateInteractions(false);
  // Ten ticks, one set of three: the assertions are taken when sharing begins and not renewed at
  // each tick.
  EXPECT_EQ(*power_created_, (std::vector<std::string>{"system", "display", "activity"}));
  // Destroying the manager while sharing releases all three.
  manager_.reset();
  // Read through the fixture's shared pointer. The recording object itself went with the manager,
  // so power_ must not be used any more.
  EXPECT_EQ(power_released_->size(), 3u);
}

TEST(ScreenSharingPowerTest, ARefusedAssertionLeavesTheOthers) {
  auto assertions = std::make_unique<RecordingPower>();
  assertions->refuse = "display";
  auto created = assertions->created;
  auto released = assertions->released;
  {
    ScreenSharingPower power(std::move(assertions));
    power.SetSharing(true);
    // Sharing is already on, so this changes nothing; even the refused assertion is not tried a
    // second time.
    power.SetSharing(true);
    EXPECT_EQ(*created, (std::vector<std::string>{"system", "display", "activity"}));
    power.SetSharing(false);
    // The two that succeeded have ids 1 and 2. The refused one got 0, which must not be passed to
    // Release.
    EXPECT_EQ(released->size(), 2u);  // only the ones that were made
    power.SetSharing(false);
  }
  // The destructor has nothing left to give back, so no id is released twice.
  EXPECT_EQ(released->size(), 2u);
}

// A refused assertion is logged as a failure, and the line that reports the
// inhibition held appears only when both idle sleeps really are held off.
TEST(ScreenSharingPowerTest, ARefusalIsReportedAsAFailureNeverAsHeld) {
  constexpr char kHeld[] = "Requested display and system idle-sleep inhibition for screen sharing";
  const struct {
    std::string refuse;
    std::string warning;  // empty: none
    // True when both the system and the display assertion were granted. The activity one only
    // wakes the display, so its refusal brings a warning but leaves this true.
    bool inhibited;
  } rows[] = {
      {"", "", true},
      {"system", "Cannot prevent system idle sleep: -7", false},
      {"display", "Cannot prevent display idle sleep: -7", false},
      {"activity", "Cannot wake the display for screen sharing: -7", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.refuse);
    // Made anew for each row, so the counts cover this row's messages only.
    testing::LogCapture log;
    auto assertions = std::make_unique<RecordingPower>();
    assertions->refuse = row.refuse;
    ScreenSharingPower power(std::move(assertions));
    power.SetSharing(true);
    EXPECT_EQ(power.inhibited(), row.inhibited);
    EXPECT_EQ(log.Count(kHeld), row.inhibited ? 1 : 0);
    if (!row.warning.empty()) {
      EXPECT_EQ(log.Count(row.warning), 1);
    }
    // Counts every failure message, so a second, unexpected warning fails the row even if the
    // expected one is there.
    EXPECT_EQ(log.Count("Cannot "), row.warning.empty() ? 0 : 1);
    power.SetSharing(false);
    EXPECT_FALSE(power.inhibited());
  }
  // Without any power assertions nothing is held, and it says so.
  testing::LogCapture log;
  // Null is allowed: sharing can still be switched on, but nothing is held and the log says why.
  ScreenSharingPower none(nullptr);
  none.SetSharing(true);
  EXPECT_FALSE(none.inhibited());
  EXPECT_EQ(log.Count(kHeld), 0);
  EXPECT_EQ(log.Count("No power assertions on this system"), 1);
}

}  // namespace
}  // namespace brennvale
