#pragma once

// One ordered queue for the input of every connected controller, executed on
// a single worker. Absolute mouse moves and touch moves coalesce; keys, text,
// buttons and key states are not dropped to catch up: pointer and touch
// motion has a small bound, and motion past it is skipped without releasing
// anything. Only a peer flooding far past any real burst is reset, which
// drops what it queued. A peer that leaves or fails ends with its keys,
// buttons and touches released.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "gui/features/input/remote_action.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class RemoteInputQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using ExecuteCallback = std::function<InputOutcome(const std::string& peer, const RemoteAction& action)>;
  using ResetPeerCallback = std::function<InputOutcome(const std::string& peer)>;
  using ReportCallback =
      std::function<void(const std::string& peer, int64_t queue_ms, int64_t execution_ms, InputOutcome outcome)>;
  using ResetDisplayCallback = std::function<InputOutcome()>;
  using ReleaseButtonsCallback = std::function<InputOutcome(const std::string& peer, uint32_t mask)>;
  using Completion = std::function<void(InputOutcome)>;

  enum EnqueueResult : int { kQueued = 0, kMerged = 1, kRefused = 2, kOverflow = 3 };

  // Queued motion entries of one peer; more motion is refused (kOverflow).
  static constexpr size_t kMaxQueuedMotionPerPeer = 128;
  // Queued keys, text, buttons and other non-motion entries of one peer; one
  // more resets the peer (kOverflow). Far above any burst a worker catches up
  // on, it bounds what a flooding peer holds here (a text carries up to 16 KiB).
  static constexpr size_t kMaxQueuedEntriesPerPeer = 4096;
  static constexpr uint32_t kAcceptedKinds = 0x220D3;

  RemoteInputQueue(ExecuteCallback execute, ResetPeerCallback reset_peer, ReportCallback report,
                   ResetDisplayCallback reset_display, ReleaseButtonsCallback release_buttons);
  ~RemoteInputQueue();
  RemoteInputQueue(const RemoteInputQueue&) = delete;
  RemoteInputQueue& operator=(const RemoteInputQueue&) = delete;

  void RegisterPeer(const std::string& peer);
  int Enqueue(const std::string& peer, const RemoteAction& action, Completion completion = {});
  void DropPeer(const std::string& peer);
  void WaitIdle();
  bool IsBusy();
  void Shutdown();

 private:
  enum Kind : int { kAction = 0, kPeerReset = 1, kDisplayReset = 2 };
  struct Entry {
    std::string peer;
    std::optional<RemoteAction> action;
    Clock::time_point enqueued_at;
    Kind kind = kAction;
    uint32_t button_mask = 0;
    Completion completion;
  };
  struct Retry {
    Clock::time_point due;
    int backoff_ms = 100;
    uint32_t mask = 0;
  };
  struct Throttle {
    std::optional<Clock::time_point> slow;
    std::optional<Clock::time_point> action_failure;
    std::optional<Clock::time_point> reset_failure;
  };

  void WorkerLoop();
  bool PickLocked(Entry& picked) REQUIRES(mutex_);
  void ResetPeerLocked(const std::string& peer) REQUIRES(mutex_);
  void DeferButtonReleaseLocked(const std::string& peer, uint32_t mask) REQUIRES(mutex_);
  void HandleResetOutcomeLocked(const std::string& peer, uint32_t mask, InputOutcome outcome,
                                Clock::time_point end) REQUIRES(mutex_);
  void ScheduleRetryLocked(const std::string& peer, uint32_t mask, Clock::time_point end) REQUIRES(mutex_);
  void RemoveQueuedResetsLocked(const std::string& peer) REQUIRES(mutex_);
  void DecrementCountLocked(const std::string& peer) REQUIRES(mutex_);
  void ForgetMotionLocked(const Entry& entry) REQUIRES(mutex_);
  void RemoveDisplayResetsLocked() REQUIRES(mutex_);

  const ExecuteCallback execute_;
  const ResetPeerCallback reset_peer_;
  const ReportCallback report_;
  const ResetDisplayCallback reset_display_;
  const ReleaseButtonsCallback release_buttons_;

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Entry> queue_ GUARDED_BY(mutex_);
  std::set<std::string> registered_ GUARDED_BY(mutex_);
  std::set<std::string> pending_resets_ GUARDED_BY(mutex_);
  std::map<std::string, size_t> queued_counts_ GUARDED_BY(mutex_);
  std::map<std::string, size_t> motion_counts_ GUARDED_BY(mutex_);
  std::map<std::string, uint64_t> last_mouse_seq_ GUARDED_BY(mutex_);
  std::map<std::string, Retry> retries_ GUARDED_BY(mutex_);
  std::map<std::string, Throttle> throttle_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool executing_ GUARDED_BY(mutex_) = false;
  bool last_pick_was_retry_ GUARDED_BY(mutex_) = false;
  std::once_flag shutdown_once_;
  std::thread worker_;
};

}  // namespace brennvale
