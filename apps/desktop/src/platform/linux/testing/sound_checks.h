#pragma once

// Checks of what came out of a sound path on PulseAudio: waiting on a
// condition, telling a tone from silence, and recording a source with parec
// as another application would.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/testing/tone.h"
#include "platform/linux/testing/heard_tone.h"
#include "testing/desktop_services.h"

namespace brennvale::testing {

using namespace std::chrono_literals;

inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The tone is strong at its own frequency and weak at its neighbours.
inline ::testing::AssertionResult IsTone(const std::vector<int16_t>& s, double hz) {
  const double rms = testing::Rms(s);
  const double at = testing::PowerAt(s, hz);
  const double off = std::max(testing::PowerAt(s, hz * 0.44), testing::PowerAt(s, hz * 1.5));
  if (rms > 0.05 && at > 20 * off) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "rms " << rms << ", power at " << hz << " Hz " << at << ", off " << off;
}

// `seconds` of what another application (parec) records from `source`,
// after `skip` seconds of its start-up; empty when it did not deliver.
inline std::vector<int16_t> RecordFrom(const std::string& source, double seconds, double skip = 0.1,
                                   const std::function<void()>& while_recording = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  brennvale::testing::ChildProcess recorder;
  brennvale::testing::ChildProcess::Options options;
  options.stdout_fd = fds[1];
  const bool started = recorder.Start({"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                       "--latency-msec=20", "--device=" + source},
                                      options);
  close(fds[1]);
  std::string bytes;
  const size_t skip_bytes = static_cast<size_t>(skip * 48000) * 2;
  const size_t wanted = skip_bytes + static_cast<size_t>(seconds * 48000) * 2;
  std::thread player;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000) + 10000);
  char buffer[4096];
  while (started && bytes.size() < wanted && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (!player.joinable() && bytes.size() >= skip_bytes && while_recording) player = std::thread(while_recording);
  }
  if (player.joinable()) player.join();
  close(fds[0]);
  recorder.Stop();
  if (bytes.size() < wanted) return {};
  return testing::Samples(reinterpret_cast<const uint8_t*>(bytes.data()) + skip_bytes, bytes.size() - skip_bytes);
}


// A ToneFeed of `seconds` heard whole: as long as it was played (within
// 1 %), without a silence of 20 ms or more, within 250 ms of being played,
// and the mark as long after as the tone's start (within 40 ms). The
// sending side's own record must be whole too: the player and the recorders
// kept up. `context` goes with every failure.
inline void ExpectToneHeardWhole(const std::optional<ToneThrough>& through, double seconds,
                                 const std::string& direction, const std::string& context) {
  ASSERT_TRUE(through) << direction << ": the tone or the mark missing on either side\n" << context;
  std::printf("%s: %s\n", direction.c_str(), through->Describe().c_str());
  EXPECT_TRUE(through->said.gaps.empty()) << direction << ", said: " << through->said.Describe();
  EXPECT_NEAR(through->said.Seconds(), seconds, seconds / 100) << direction << ", said: " << through->said.Describe();
  ::testing::Test::RecordProperty("gaps", static_cast<int>(through->heard.gaps.size()));
  ::testing::Test::RecordProperty("heard_ms", static_cast<int>(through->heard.Seconds() * 1000));
  ::testing::Test::RecordProperty("delay_start_ms", static_cast<int>(through->start_delay_ms));
  ::testing::Test::RecordProperty("delay_mark_ms", static_cast<int>(through->mark_delay_ms));
  EXPECT_TRUE(through->heard.gaps.empty()) << direction << ": " << through->Describe() << "\n" << context;
  EXPECT_NEAR(through->heard.Seconds(), seconds, seconds / 100) << direction << ": " << through->Describe();
  EXPECT_GT(through->start_delay_ms, 0) << direction;
  EXPECT_LE(through->start_delay_ms, 250) << direction << ": " << through->Describe();
  EXPECT_LE(std::abs(through->mark_delay_ms - through->start_delay_ms), 40)
      << direction << ": the delay holds over the tone; " << through->Describe() << "\n" << context;
}

}  // namespace brennvale::testing
