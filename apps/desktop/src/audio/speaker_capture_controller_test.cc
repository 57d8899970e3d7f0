/*
 * Drives the controller with scripted capturers and checks retries, back-off, ring overflow,
 * restarts, the mute notice and the two blocking calls, SetEnabled(false) and Shutdown. The worker
 * runs on its own thread, so the tests wait for a log line, a running capturer or a byte count
 * before they assert. Options are given as attempts, retry delay and poll interval, the last two
 * in milliseconds and mostly short. The fake factory, the log capture and the received audio are
 * declared before the controller, so they outlive its worker.
 */
#include "audio/speaker_capture_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/testing/fake_speaker_capturer.h"
#include "audio/testing/log_capture.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::FakeCapturerFactory;
using testing::LogCapture;

// Filled on the controller's worker and read by the test thread, hence the mutex. The sink
// captures `this`, so the object must outlive the controller it is given to.
struct ReceivedAudio {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint8_t> bytes;
  std::vector<size_t> chunk_sizes;
  std::vector<std::string> labels;

  SpeakerCaptureController::Sink Sink() {
    return [this](const void* data, size_t size, const char* label) {
      std::lock_guard lock(mutex);
      const auto* p = static_cast<const uint8_t*>(data);
      bytes.insert(bytes.end(), p, p + size);
      chunk_sizes.push_back(size);
      labels.emplace_back(label);
      cv.notify_all();
    };
  }
  // False means the timeout passed first; bytes that arrived before the call count too.
  bool WaitBytes(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return bytes.size() >= count; });
  }
  size_t Size() {
    std::lock_guard lock(mutex);
    return bytes.size();
  }
};

// The returned function shares ownership of the fake, so the controller can create capturers for
// as long as it lives.
SpeakerCaptureController::Factory FactoryOf(const std::shared_ptr<FakeCapturerFactory>& fake) {
  return [fake] { return fake->Create(); };
}

// Init succeeds and Start fails here. The row with 0 shows the constructor raising the limit to 1:
// one capturer is still created before the controller gives up.
TEST(SpeakerCaptureControllerTest, AttemptsPerGenerationFollowTheFloor) {
  struct Row {
    int max_attempts;
    size_t expected;
  } rows[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const Row& row : rows) {
    LogCapture log;
    auto fake = std::make_shared<FakeCapturerFactory>();
    fake->SetStartResult(-1);
    ReceivedAudio received;
    SpeakerCaptureController controller(FactoryOf(fake), received.Sink(), {row.max_attempts, 5, 5});
    controller.SetEnabled(true);
    const std::string give_up = "disabled after " + std::to_string(row.expected) + " attempts";
    ASSERT_TRUE(log.WaitFor(give_up)) << "max_attempts " << row.max_attempts;
    EXPECT_EQ(fake->Created(), row.expected) << "max_attempts " << row.max_attempts;
    // No further wait is needed, because the worker destroys the failed capturer before it logs
    // that it gave up.
    EXPECT_EQ(fake->Alive(), 0) << "every failed capturer is destroyed";
  }
}

// With a base of 40 ms the waits after attempts 1 to 3 are 40, 80 and 160 ms; the fourth failure
// ends in giving up, without a wait. The gaps are checked only from below, since a busy machine
// can stretch them.
TEST(SpeakerCaptureControllerTest, RetriesBackOffExponentially) {
  LogCapture log;
  auto fake = std::make_shared<FakeCapturerFactory>();
  fake->SetStartResult(-1);
  ReceivedAudio received;
  SpeakerCaptureController controller(FactoryOf(fake), received.Sink(), {4, 40, 10});
  controller.SetEnabled(true);
  ASSERT_TRUE(log.WaitFor("disabled after 4 attempts", 1, 10s));
  ASSERT_EQ(fake->Created(), 4u);
  const int64_t expected_ms[] = {40, 80, 160};
  for (size_t i = 0; i < 3; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(fake->At(i + 1)->created -
                                                                            fake->At(i)->created);
    EXPECT_GE(gap.count(), expected_ms[i]) << "retry " << i + 1;
  }
  EXPECT_EQ(log.Count("System audio capture failed (attempt 1); retry in 40 ms"), 1);
  EXPECT_EQ(log.Count("System audio capture failed (attempt 3); retry in 160 ms"), 1);
}

TEST(SpeakerCaptureControllerTest, RingKeepsTheNewestBytesAndDropsOddCalls) {
  auto fake = std::make_shared<FakeCapturerFactory>();
  ReceivedAudio received;
  // A long poll interval: the worker only wakes for full chunks.
  SpeakerCaptureController controller(FactoryOf(fake), received.Sink(), {3, 1000, 1000});
  controller.SetEnabled(true);
  ASSERT_TRUE(fake->WaitRunning(0));

  // One byte more than the ring holds: had the odd call been accepted, its 0x55 bytes would fill
  // the ring.
  std::vector<uint8_t> odd(7681, 0x55);
  fake->Deliver(0, odd.data(), odd.size());
  fake->Deliver(0, nullptr, 960);
  std::vector<uint8_t> big(20000);
  // The values wrap at 256, so a tail taken from a wrong offset would in general not match.
  std::iota(big.begin(), big.end(), 0);
  fake->Deliver(0, big.data(), big.size());
  ASSERT_TRUE(received.WaitBytes(7680));
  // A marker chunk after the drain: it arrives behind anything else the
  // ring still had, so once it is in nothing more of `big` can follow.
  const std::vector<uint8_t> marker(960, 0xA7);
  fake->Deliver(0, marker.data(), marker.size());
  ASSERT_TRUE(received.WaitBytes(7680 + 960));
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.bytes.size(), 7680u + 960u);
  // The last 7680 of the 20000 bytes survive, from offset 12320 on, and arrive as eight chunks of
  // 960.
  EXPECT_TRUE(std::equal(received.bytes.begin(), received.bytes.begin() + 7680, big.end() - 7680));
  EXPECT_TRUE(std::equal(received.bytes.begin() + 7680, received.bytes.end(), marker.begin()));
  for (size_t size : received.chunk_sizes) EXPECT_EQ(size, 960u);
  for (const auto& label : received.labels) EXPECT_EQ(label, "audio");
}

TEST(SpeakerCaptureControllerTest, MuteToggleRestartsWithTheNewFlagAtAttemptOne) {
  LogCapture log;
  auto fake = std::make_shared<FakeCapturerFactory>();
  ReceivedAudio received;
  SpeakerCaptureController controller(FactoryOf(fake), received.Sink(), {3, 1000, 10});
  controller.SetEnabled(true);
  ASSERT_TRUE(log.WaitFor("System audio capture started (attempt 1)"));
  EXPECT_FALSE(fake->At(0)->muted);
  controller.SetMuteLocalAudio(true);
  ASSERT_TRUE(fake->WaitRunning(1));
  // Holds as soon as the second capturer runs, because the worker finishes with the old one before
  // it creates the next.
  EXPECT_TRUE(fake->At(0)->destroyed);
  EXPECT_TRUE(fake->At(1)->muted);
  // Two lines with attempt 1 and none with attempt 2 show that the toggle began a new generation
  // and was not counted as a failure.
  EXPECT_TRUE(log.WaitFor("System audio capture started (attempt 1)", 2));
  EXPECT_EQ(log.Count("(attempt 2)"), 0);

  // The old capturer's late data is dropped; the new one's arrives.
  std::vector<uint8_t> stale(960, 1), fresh(960, 2);
  // Deliver calls back on this thread, so the stale bytes have been refused by their generation
  // before the fresh ones are offered.
  fake->Deliver(0, stale.data(), stale.size());
  fake->Deliver(1, fresh.data(), fresh.size());
  ASSERT_TRUE(received.WaitBytes(960));
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.bytes, fresh);
}

TEST(SpeakerCaptureControllerTest, DeadCapturerIsReplaced) {
  LogCapture log;
  auto fake = std::make_shared<FakeCapturerFactory>();
  ReceivedAudio received;
  SpeakerCaptureController controller(FactoryOf(fake), received.Sink(), {3, 10, 10});
  controller.SetEnabled(true);
  ASSERT_TRUE(fake->WaitRunning(0));
  // The worker learns of this only at its next poll, at most about 10 ms away, then waits the
  // retry delay and creates the second capturer.
  fake->At(0)->running = false;
  ASSERT_TRUE(fake->WaitRunning(1));
  EXPECT_TRUE(log.WaitFor("System audio capture stopped unexpectedly"));
}

// Init fails, and with a limit of 1 the controller gives up at once. The notice is stored before
// the log line, so waiting for that line is enough to read it.
TEST(SpeakerCaptureControllerTest, MuteFailureNoticeOnlyForMutedGiveUps) {
  for (bool muted : {false, true}) {
    LogCapture log;
    auto fake = std::make_shared<FakeCapturerFactory>();
    fake->SetInitResult(-1);
    ReceivedAudio received;
    SpeakerCaptureController controller(FactoryOf(fake), received.Sink(), {1, 5, 5});
    controller.SetMuteLocalAudio(muted);
    controller.SetEnabled(true);
    ASSERT_TRUE(log.WaitFor("disabled after 1 attempts"));
    EXPECT_EQ(controller.TakeMuteFailureNotice(), muted) << muted;
    EXPECT_FALSE(controller.TakeMuteFailureNotice()) << "taken once";
  }
}

TEST(SpeakerCaptureControllerTest, DisablingWaitsForTheSinkCallInProgress) {
  auto fake = std::make_shared<FakeCapturerFactory>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sink_done{false};
  std::atomic<int> calls{0};
  SpeakerCaptureController controller(
      FactoryOf(fake),
      [&](const void*, size_t, const char*) {
        // Only the first call blocks; setting the promise a second time would throw.
        if (calls++ == 0) {
          entered.set_value();
          released.wait();
          sink_done = true;
        }
      },
      {3, 1000, 1000});
  controller.SetEnabled(true);
  ASSERT_TRUE(fake->WaitRunning(0));
  std::vector<uint8_t> chunk(960, 7);
  fake->Deliver(0, chunk.data(), chunk.size());
  entered.get_future().wait();
  auto disabled = std::async(std::launch::async, [&] {
    controller.SetEnabled(false);
    return sink_done.load();
  });
  // A timeout is the wanted result: the sink is still held by `released`, so the disabling thread
  // must still be waiting.
  EXPECT_EQ(disabled.wait_for(100ms), std::future_status::timeout) << "returned while the sink ran";
  release.set_value();
  EXPECT_TRUE(disabled.get()) << "the sink call finished before SetEnabled(false) returned";
}

TEST(SpeakerCaptureControllerTest, ShutdownWaitsForTheMutingCapturerAndJoinsTheWorker) {
  auto fake = std::make_shared<FakeCapturerFactory>();
  // The fake marks itself destroyed only after this delay, so a Shutdown that returned early would
  // be caught by the checks below.
  fake->SetDestroyDelay(300ms);
  ReceivedAudio received;
  auto controller =
      std::make_unique<SpeakerCaptureController>(FactoryOf(fake), received.Sink(), SpeakerCaptureController::Options{});
  controller->SetMuteLocalAudio(true);
  controller->SetEnabled(true);
  ASSERT_TRUE(fake->WaitRunning(0));
  controller->Shutdown();
  EXPECT_TRUE(fake->At(0)->destroyed) << "local sound is given back before Shutdown returns";
  EXPECT_EQ(fake->Alive(), 0) << "the worker let go of every capturer";
  // After shutdown nothing restarts and nothing reaches the sink.
  controller->SetEnabled(true);
  std::vector<uint8_t> chunk(960, 3);
  // The fake still holds the old callback, so this really reaches the controller, which refuses it
  // because it is shut down.
  fake->Deliver(0, chunk.data(), chunk.size());
  // The destructor runs Shutdown a second time, with no worker left to join.
  controller.reset();
  EXPECT_EQ(fake->Created(), 1u);
  EXPECT_EQ(received.Size(), 0u);
}

}  // namespace
}  // namespace brennvale
