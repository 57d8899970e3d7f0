/*
 * Runs one worker thread that takes a capturer through its whole life: create, Init, Start, poll,
 * Destroy, then retry or wait. SetEnabled, SetMuteLocalAudio and Shutdown change flags in the
 * shared State under its mutex and wake the worker, which notices through Current. Captured bytes
 * go from the capturer's callback into a ring and leave it as fixed-size chunks for the sink,
 * called on the worker with the mutex released. Generation and attempt numbers tie a callback to
 * its attempt, so late data is dropped.
 */
#include "audio/speaker_capture_controller.h"

#include <SDL3/SDL_thread.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "logging/app_logger.h"

namespace brennvale {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SpeakerCaptureController::State {
  Factory factory;
  Options options;
  std::mutex mutex;
  std::condition_variable wake;
  bool enabled GUARDED_BY(mutex) = false;
  bool shut_down GUARDED_BY(mutex) = false;
  bool mute_requested GUARDED_BY(mutex) = false;
  bool mute_active GUARDED_BY(mutex) = false;
  std::atomic<bool> mute_failure_notice{false};
  // Bumped on each real change of the enabled or mute wish, so switching off and on again still
  // ends the old attempt, even if the worker never saw the off state.
  uint64_t generation GUARDED_BY(mutex) = 0;
  uint8_t ring[kRingBytes] GUARDED_BY(mutex) = {};
  size_t write_pos GUARDED_BY(mutex) = 0;
  size_t fill GUARDED_BY(mutex) = 0;
  Sink sink GUARDED_BY(mutex);
  std::condition_variable delivered;
  // Attempt number of the sink call in progress, 0 when there is none; attempt numbers start at 1,
  // so the two can't be confused.
  uint64_t delivering GUARDED_BY(mutex) = 0;
  uint64_t attempt_id GUARDED_BY(mutex) = 0;

  bool Current(uint64_t g) REQUIRES(mutex) { return enabled && !shut_down && generation == g; }
};

namespace {

using State = SpeakerCaptureController::State;

void OnCaptured(const std::weak_ptr<State>& weak, uint64_t generation, uint64_t attempt, const void* data,
                size_t bytes) {
  // Half a 16-bit sample would shift every later one by a byte, so odd sizes are dropped whole.
  if (data == nullptr || bytes == 0 || bytes % 2 != 0) return;
  const std::shared_ptr<State> state = weak.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->shut_down || state->generation != generation || state->attempt_id != attempt) return;
  constexpr size_t kRing = SpeakerCaptureController::kRingBytes;
  const size_t length = std::min(bytes, kRing);
  // An oversized call keeps only its newest bytes: of 20000, copying starts at offset 12320 and
  // takes 7680.
  const auto* from = static_cast<const uint8_t*>(data) + (bytes - length);
  const size_t first = std::min(length, kRing - state->write_pos);
  std::memcpy(state->ring + state->write_pos, from, first);
  std::memcpy(state->ring, from + first, length - first);
  state->write_pos = (state->write_pos + length) % kRing;
  const size_t before = state->fill;
  // On overrun fill stays at the ring size; the reader works out its position from write_pos and
  // fill, so the oldest bytes are lost first.
  state->fill = std::min(state->fill + length, kRing);
  // One wake at the crossing is enough: the worker rechecks fill under the mutex before it sleeps
  // again.
  if (before < SpeakerCaptureController::kChunkBytes && state->fill >= SpeakerCaptureController::kChunkBytes) {
    state->wake.notify_one();
  }
}

void Run(std::shared_ptr<State> state) NO_THREAD_SAFETY_ANALYSIS {
  // Capturers call into SDL on this thread; SDL frees its thread-local
  // records only for threads it made itself.
  struct CleanupTls {
    ~CleanupTls() { SDL_CleanupTLS(); }
  } cleanup_tls;
  // The sink encodes and sends each chunk on this thread: at normal
  // priority beside busy encoders it hands the sound on in clumps. Where the
  // system does not allow more, it stays as it is.
  SDL_SetCurrentThreadPriority(SDL_THREAD_PRIORITY_HIGH);
  constexpr size_t kRing = SpeakerCaptureController::kRingBytes;
  constexpr size_t kChunk = SpeakerCaptureController::kChunkBytes;
  uint64_t next_attempt_id = 1;
  std::unique_lock lock(state->mutex);
  while (!state->shut_down) {
    state->wake.wait(lock, [&] { return state->enabled || state->shut_down; });
    if (state->shut_down) return;
    const uint64_t g = state->generation;
    int attempt = 1;
    while (state->Current(g)) {
      state->attempt_id = next_attempt_id++;
      // Read under the same lock hold as the Current check, so the flag belongs to generation g.
      state->mute_active = state->mute_requested;
      const bool muted = state->mute_active;
      const uint64_t attempt_id = state->attempt_id;

      // The mutex is released around capturer calls because OnCaptured needs it: a call that waits
      // for its delivery thread would otherwise deadlock.
      lock.unlock();
      std::unique_ptr<SpeakerCapturer> capturer = state->factory ? state->factory() : nullptr;
      int init = -1;
      if (capturer) {
        capturer->mute_local_audio = muted;
        std::weak_ptr<State> weak = state;
        init = capturer->Init([weak, g, attempt_id](const void* data, size_t bytes, const char*) {
          OnCaptured(weak, g, attempt_id, data, bytes);
        });
      }
      lock.lock();
      bool started = false;
      if (capturer && init == 0 && state->Current(g)) {
        lock.unlock();
        const int start = capturer->Start();
        lock.lock();
        started = start == 0 && state->Current(g);
      }

      if (started) {
        BV_LOG_INFO("System audio capture started (attempt {})", attempt);
        const auto stable_deadline = Clock::now() + milliseconds(state->options.retry_delay_ms);
        auto next_check = Clock::now() + milliseconds(state->options.poll_interval_ms);
        while (state->Current(g)) {
          state->wake.wait_until(lock, next_check, [&] { return !state->Current(g) || state->fill >= kChunk; });
          if (!state->Current(g)) break;
          // Tested by the clock on each pass, so a steady flow of chunks can't put off the
          // liveness poll.
          if (Clock::now() >= next_check) {
            lock.unlock();
            const bool running = capturer->IsRunning();
            lock.lock();
            if (!running) {
              BV_LOG_WARN("System audio capture stopped unexpectedly");
              break;
            }
            // A capturer still running after retry_delay_ms wipes out earlier failures: its later
            // death counts as attempt 1 again.
            if (Clock::now() >= stable_deadline) attempt = 1;
            // A disable during IsRunning may already have returned; going on would deliver a chunk
            // after it.
            if (!state->Current(g)) break;
            next_check = Clock::now() + milliseconds(state->options.poll_interval_ms);
          }
          if (state->fill >= kChunk) {
            uint8_t chunk[kChunk];
            // The oldest unread byte lies fill bytes behind write_pos. With write_pos 480 and fill
            // 960 it is (480 + 7680 - 960) % 7680 = 7200, so 480 bytes come from the end of the
            // ring and 480 from its start.
            const size_t read_pos = (state->write_pos + kRing - state->fill) % kRing;
            const size_t first = std::min(kChunk, kRing - read_pos);
            std::memcpy(chunk, state->ring + read_pos, first);
            std::memcpy(chunk + first, state->ring, kChunk - first);
            state->fill -= kChunk;
            if (state->sink) {
              state->delivering = attempt_id;
              SpeakerCaptureController::Sink sink = state->sink;
              lock.unlock();
              sink(chunk, kChunk, "audio");
              lock.lock();
              state->delivering = 0;
              state->delivered.notify_all();
            }
          }
        }
      }

      // Cleared before Destroy, so data arriving during teardown is refused and a leftover partial
      // chunk never joins the next attempt's sound.
      state->attempt_id = 0;
      state->fill = 0;
      state->write_pos = 0;
      lock.unlock();
      if (capturer) {
        capturer->Destroy();
        capturer.reset();
      }
      lock.lock();
      // Shutdown waits for this flag, so it falls only once the capturer is destroyed.
      state->mute_active = false;
      state->wake.notify_all();

      if (!state->Current(g)) break;
      if (attempt < state->options.max_attempts) {
        // Doubles per attempt and stops growing at 32 times the base: with 1000 ms the waits are
        // 1000, 2000, 4000 and so on up to 32000.
        const int64_t delay = state->options.retry_delay_ms * (int64_t{1} << std::min(attempt - 1, 5));
        BV_LOG_WARN("System audio capture failed (attempt {}); retry in {} ms", attempt, delay);
        state->wake.wait_for(lock, milliseconds(delay), [&] { return !state->Current(g); });
        ++attempt;
        continue;
      }
      // The notice is up before the line that reports it.
      state->mute_failure_notice.store(muted);
      BV_LOG_ERROR("System audio capture disabled after {} attempts; toggle audio or reconnect to retry", attempt);
      state->wake.wait(lock, [&] { return !state->Current(g); });
    }
  }
}

}  // namespace

SpeakerCaptureController::SpeakerCaptureController(Factory factory, Sink sink)
    : SpeakerCaptureController(std::move(factory), std::move(sink), Options{}) {}

// Everything the worker reads is in place before its thread starts; a max_attempts below 1 becomes
// 1.
SpeakerCaptureController::SpeakerCaptureController(Factory factory, Sink sink, Options options)
    : state_(std::make_shared<State>()) {
  state_->factory = std::move(factory);
  options.max_attempts = std::max(options.max_attempts, 1);
  state_->options = options;
  {
    std::lock_guard lock(state_->mutex);
    state_->sink = std::move(sink);
  }
  worker_ = std::thread(Run, state_);
}

SpeakerCaptureController::~SpeakerCaptureController() { Shutdown(); }

// Must not be called with false from the sink: the wait ends only after the sink has returned.
void SpeakerCaptureController::SetEnabled(bool enabled) {
  std::unique_lock lock(state_->mutex);
  if (!state_->shut_down && enabled != state_->enabled) {
    state_->enabled = enabled;
    state_->mute_failure_notice.store(false);
    state_->generation++;
    state_->wake.notify_all();
  }
  // A chunk on its way to the sink arrives before disabling returns.
  if (!enabled) state_->delivered.wait(lock, [&]() REQUIRES(state_->mutex) { return state_->delivering == 0; });
}

void SpeakerCaptureController::SetMuteLocalAudio(bool mute) {
  std::lock_guard lock(state_->mutex);
  if (state_->shut_down || mute == state_->mute_requested) return;
  state_->mute_requested = mute;
  state_->mute_failure_notice.store(false);
  state_->generation++;
  state_->wake.notify_all();
}

bool SpeakerCaptureController::TakeMuteFailureNotice() { return state_->mute_failure_notice.exchange(false); }

// A second call, such as the destructor's, finds the worker already joined; shutdown_mutex_ keeps
// two callers from joining at once. Not to be called from the sink, which runs on the thread being
// joined.
void SpeakerCaptureController::Shutdown() {
  std::lock_guard shutdown_lock(shutdown_mutex_);
  {
    std::unique_lock lock(state_->mutex);
    state_->enabled = false;
    state_->shut_down = true;
    state_->delivered.wait(lock, [&]() REQUIRES(state_->mutex) { return state_->delivering == 0; });
    state_->sink = nullptr;
    state_->wake.notify_all();
    if (!state_->wake.wait_for(lock, std::chrono::seconds(5),
                               [&]() REQUIRES(state_->mutex) { return !state_->mute_active; })) {
      BV_LOG_WARN("Timed out restoring local audio output");
    }
  }
  // Joined, not detached: a worker that outlived its owner could still hold
  // a capturer (and local sound muted) after the audio layer is gone.
  if (worker_.joinable()) worker_.join();
}

}  // namespace brennvale
