#pragma once

// Plays the sound of remote hosts on the default output device: one SDL
// audio stream per peer, each with a 40 ms prebuffer that is collected again
// after an underrun, and a 0.5 % faster playback while more than 100 ms
// wait.

#include <SDL3/SDL_audio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class PeerAudioOutput {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  static constexpr size_t kPrebufferBytes = 3840;    // 40 ms
  // What may queue up behind the prebuffer until the device has asked for
  // it and played it (blocks come in pairs); more is an output still
  // starting, or a backlog that arrived at once after a stall.
  static constexpr size_t kStartSlackBytes = 1920;   // 20 ms
  static constexpr size_t kMaxQueuedBytes = 28800;   // 300 ms
  static constexpr int kSteadyQueuedBytes = 4800;    // 50 ms
  static constexpr int kBehindQueuedBytes = 9600;    // 100 ms
  static constexpr float kCatchUpRatio = 1.005f;

  // One peer's stream. Its fields are touched under SDL_LockAudioStream,
  // which SDL also holds while it runs the request callback.
  struct PeerStream {
    explicit PeerStream(const Clock* clock) : clock(clock) {}
    ~PeerStream();
    PeerStream(const PeerStream&) = delete;
    PeerStream& operator=(const PeerStream&) = delete;

    const Clock* clock;
    SDL_AudioStream* stream = nullptr;
    uint8_t prebuffer[kPrebufferBytes] = {};
    size_t prebuffer_bytes = 0;
    TimePoint prebuffer_start{};
    bool priming = false;
    // The device asked for sound since the prebuffer went into the stream,
    // and when that was.
    bool pulled = false;
    TimePoint playing_since{};
    // Underruns the request callback met, how many were logged, and when.
    uint64_t underruns = 0;
    uint64_t underruns_logged = 0;
    TimePoint underruns_logged_at{};
  };

  explicit PeerAudioOutput(Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~PeerAudioOutput();
  PeerAudioOutput(const PeerAudioOutput&) = delete;
  PeerAudioOutput& operator=(const PeerAudioOutput&) = delete;

  // 0 when the output device is open, -1 otherwise (retried at most once a second).
  int InitializeAudioOutput();
  void PushAudio(const std::string& peer_id, const uint8_t* data, size_t bytes);
  void RemoveAudioStream(const std::string& peer_id);
  void CloseAudioOutput();

  SDL_AudioDeviceID OutputDevice() const;
  bool HasStream(const std::string& peer_id) const;

  // The stream plumbing, open for tests that drive an unbound stream.
  // Creates the SDL stream with the request callback installed.
  static bool CreateStream(PeerStream& peer);
  static bool QueueBlock(PeerStream& peer, const uint8_t* data, size_t bytes);

 private:
  int InitializeLocked() REQUIRES(mutex_);
  void RemoveLocked(const std::string& peer_id) REQUIRES(mutex_);

  const Clock clock_;
  mutable std::mutex mutex_;
  SDL_AudioDeviceID device_ GUARDED_BY(mutex_) = 0;
  TimePoint next_open_ GUARDED_BY(mutex_){};
  std::unordered_map<std::string, std::unique_ptr<PeerStream>> streams_ GUARDED_BY(mutex_);
};

}  // namespace brennvale
