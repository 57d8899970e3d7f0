/*
 * Keeps one process-wide snapshot under a mutex and calls the registered observers after a
 * publication changes it. Each change raises the revision and starts a new settle period; the
 * capture reads a copy, applies it and hands the revision back through
 * MarkPrivacyCoverRevisionApplied. Covers and an isolated display replace each other, so
 * publishing one clears the other.
 */
#include "capture/privacy_cover_snapshot.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

namespace {

constexpr int64_t kSettleNs = 3'000'000'000;

struct Observer {
  PrivacyCoversObserver callback;
  std::mutex running;  // held while the callback runs
};

struct State {
  std::mutex mutex;
  PrivacyCoverSnapshot snapshot GUARDED_BY(mutex);
  std::mutex observers_mutex;
  uint64_t next_token GUARDED_BY(observers_mutex) = 1;
  std::map<uint64_t, std::shared_ptr<Observer>> observers GUARDED_BY(observers_mutex);
};

State& GetState() {
  static State* state = new State();  // lives to process exit; capture threads may outlive statics
  return *state;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Notify() {
  State& state = GetState();
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard lock(state.observers_mutex);
    // Shared pointers are copied so that callbacks run without observers_mutex; an observer can
    // then add or remove others, and a removed one stays alive until this loop is done with it.
    for (const auto& [token, observer] : state.observers) observers.push_back(observer);
  }
  for (const auto& observer : observers) {
    std::lock_guard running(observer->running);
    // Empty once RemovePrivacyCoversObserver has cleared it between the copy above and this call.
    if (observer->callback) observer->callback();
  }
}

template <typename Change>
void Publish(Change change) {
  State& state = GetState();
  {
    std::lock_guard lock(state.mutex);
    change(state.snapshot);
    ++state.snapshot.revision;
    state.snapshot.settle_deadline_ns = NowNs() + kSettleNs;
  }
  Notify();
}

}  // namespace

PrivacyCoverSnapshot GetPrivacyCoverSnapshot() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return state.snapshot;
}

void BumpPrivacyCoverRevision() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  // Same step as in Publish but without Notify, so observers don't hear of this revision.
  ++state.snapshot.revision;
  state.snapshot.settle_deadline_ns = NowNs() + kSettleNs;
}

bool MarkPrivacyCoverRevisionApplied(uint64_t revision) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  // A late acknowledgement must not pass for the current state: if revision 5 was applied while 6
  // was published, 5 is refused and applied_revision stays.
  if (revision != state.snapshot.revision) return false;
  state.snapshot.applied_revision = revision;
  return true;
}

void PublishPrivacyCovers(std::vector<int32_t> window_numbers, int32_t auxiliary_window_number) {
  Publish([&](PrivacyCoverSnapshot& s) {
    s.cover_window_numbers = std::move(window_numbers);
    s.auxiliary_window_number = auxiliary_window_number;
    s.isolated_display_id = 0;
  });
}

void PublishIsolatedDisplay(uint32_t display_id) {
  Publish([&](PrivacyCoverSnapshot& s) {
    s.cover_window_numbers.clear();
    s.auxiliary_window_number = 0;
    s.isolated_display_id = display_id;
  });
}

void ClearPrivacyCovers() {
  Publish([](PrivacyCoverSnapshot& s) {
    s.cover_window_numbers.clear();
    s.auxiliary_window_number = 0;
    s.isolated_display_id = 0;
  });
}

uint64_t AddPrivacyCoversObserver(PrivacyCoversObserver observer) {
  State& state = GetState();
  auto entry = std::make_shared<Observer>();
  entry->callback = std::move(observer);
  std::lock_guard lock(state.observers_mutex);
  const uint64_t token = state.next_token++;
  state.observers.emplace(token, std::move(entry));
  return token;
}

void RemovePrivacyCoversObserver(uint64_t token) {
  State& state = GetState();
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard lock(state.observers_mutex);
    auto it = state.observers.find(token);
    if (it == state.observers.end()) return;
    observer = std::move(it->second);
    state.observers.erase(it);
  }
  // Waits for a running callback to return. An observer must therefore not remove itself from
  // inside its own callback, where this thread already holds the mutex.
  std::lock_guard running(observer->running);
  observer->callback = nullptr;
}

}  // namespace brennvale
