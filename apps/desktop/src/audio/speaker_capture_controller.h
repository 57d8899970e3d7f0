#pragma once

// Keeps system-sound capture running while the host wants it: a worker
// creates capturers, retries failed starts with exponential back-off,
// restarts on death or a change of the muting wish, gives up after a fixed
// number of attempts, and hands 10 ms chunks to one sink.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/speaker_capturer.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class SpeakerCaptureController {
 public:
  using Factory = std::function<std::unique_ptr<SpeakerCapturer>()>;
  using Sink = AudioCallback;

  struct Options {
    int max_attempts = 3;
    int64_t retry_delay_ms = 1000;
    int64_t poll_interval_ms = 100;
  };

  static constexpr size_t kRingBytes = 7680;  // 80 ms
  static constexpr size_t kChunkBytes = 960;  // 10 ms

  SpeakerCaptureController(Factory factory, Sink sink);
  SpeakerCaptureController(Factory factory, Sink sink, Options options);
  ~SpeakerCaptureController();
  SpeakerCaptureController(const SpeakerCaptureController&) = delete;
  SpeakerCaptureController& operator=(const SpeakerCaptureController&) = delete;

  void SetEnabled(bool enabled);
  void SetMuteLocalAudio(bool mute);
  bool TakeMuteFailureNotice();
  // Final: stops capture, waits for the muting capturer to give the sound
  // back and joins the worker.
  void Shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread worker_;
  std::mutex shutdown_mutex_;
};

}  // namespace brennvale
