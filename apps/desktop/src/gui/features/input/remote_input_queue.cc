#include "gui/features/input/remote_input_queue.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace brennvale {
namespace {

using namespace std::chrono_literals;

constexpr auto kSlow = 50ms;
constexpr auto kReportInterval = 2s;
constexpr int kMaxBackoffMs = 1000;

bool IsAbsoluteMove(const RemoteAction& action) {
  return action.type == RemoteAction::kMouse && action.flag == RemoteAction::kMove && !action.relative;
}

bool TouchMovesMatch(const RemoteAction& queued, const RemoteAction& incoming) {
  if (queued.type != RemoteAction::kContacts || queued.display != incoming.display) return false;
  if (queued.contacts.size() != incoming.contacts.size()) return false;
  for (size_t i = 0; i < queued.contacts.size(); ++i) {
    const TouchContact& a = queued.contacts[i];
    const TouchContact& b = incoming.contacts[i];
    if (a.id != b.id || a.phase != 1 || b.phase != 1 || a.pen || b.pen) return false;
  }
  return true;
}

// Motion only moves a pointer or a contact: skipping some of it loses no
// press, release or character.
bool IsMotion(const RemoteAction& action) {
  if (action.type == RemoteAction::kMouse) return action.flag == RemoteAction::kMove;
  if (action.type != RemoteAction::kContacts || action.contacts.empty()) return false;
  return std::all_of(action.contacts.begin(), action.contacts.end(),
                     [](const TouchContact& c) { return c.phase == 1; });
}

int64_t WholeMs(RemoteInputQueue::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

const char* InputOutcomeName(InputOutcome outcome) {
  switch (outcome) {
    case InputOutcome::kApplied:
      return "applied";
    case InputOutcome::kIgnored:
      return "ignored";
    case InputOutcome::kFailed:
      return "failed";
  }
  return "failed";
}

RemoteInputQueue::RemoteInputQueue(ExecuteCallback execute, ResetPeerCallback reset_peer, ReportCallback report,
                                   ResetDisplayCallback reset_display, ReleaseButtonsCallback release_buttons)
    : execute_(std::move(execute)),
      reset_peer_(std::move(reset_peer)),
      report_(std::move(report)),
      reset_display_(std::move(reset_display)),
      release_buttons_(std::move(release_buttons)) {
  worker_ = std::thread([this] { WorkerLoop(); });
}

RemoteInputQueue::~RemoteInputQueue() { Shutdown(); }

void RemoteInputQueue::RegisterPeer(const std::string& peer) {
  if (peer.empty()) return;
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (registered_.insert(peer).second) {
    throttle_.erase(peer);
    RemoveDisplayResetsLocked();
    work_cv_.notify_all();
  }
}

int RemoteInputQueue::Enqueue(const std::string& peer, const RemoteAction& action, Completion completion) {
  if (action.type < 0 || action.type >= 18 || ((kAcceptedKinds >> action.type) & 1) == 0) return kRefused;
  std::lock_guard lock(mutex_);
  if (stopping_ || registered_.count(peer) == 0) return kRefused;

  if (action.type == RemoteAction::kMouse && action.seq != 0) {
    uint64_t& last = last_mouse_seq_[peer];
    if (action.flag == RemoteAction::kMove && action.seq <= last) return kRefused;
    last = std::max(last, action.seq);
  }

  if (!completion && !queue_.empty()) {
    Entry& tail = queue_.back();
    const bool mergeable_tail = tail.kind == kAction && tail.peer == peer && !tail.completion && tail.action;
    if (mergeable_tail && IsAbsoluteMove(action) && IsAbsoluteMove(*tail.action)) {
      tail.action = action;
      tail.enqueued_at = Clock::now();
      return kMerged;
    }
    if (mergeable_tail && action.type == RemoteAction::kContacts && !action.contacts.empty() &&
        TouchMovesMatch(*tail.action, action)) {
      tail.action = action;
      return kMerged;
    }
  }

  // A worker that fell behind skips motion; it never drops a key or a button
  // to catch up, nor releases what the controller still holds.
  const bool motion = IsMotion(action);
  if (motion && motion_counts_[peer] >= kMaxQueuedMotionPerPeer) return kOverflow;
  if (!motion) {
    const auto all = queued_counts_.find(peer);
    const auto moving = motion_counts_.find(peer);
    const size_t queued = all == queued_counts_.end() ? 0 : all->second;
    const size_t motion_queued = moving == motion_counts_.end() ? 0 : moving->second;
    const size_t held = queued > motion_queued ? queued - motion_queued : 0;
    // Past the hard bound the peer is flooding, not typing: its queue goes,
    // and what it holds down is released once.
    if (held >= kMaxQueuedEntriesPerPeer) {
      ResetPeerLocked(peer);
      return kOverflow;
    }
  }
  queue_.push_back(Entry{peer, action, Clock::now(), kAction, 0, std::move(completion)});
  ++queued_counts_[peer];
  if (motion) ++motion_counts_[peer];
  work_cv_.notify_all();
  return kQueued;
}

void RemoteInputQueue::DropPeer(const std::string& peer) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (registered_.erase(peer) != 0) {
    last_mouse_seq_.erase(peer);
    ResetPeerLocked(peer);
    if (registered_.empty() && reset_display_) {
      RemoveDisplayResetsLocked();
      queue_.push_back(Entry{"", std::nullopt, Clock::now(), kDisplayReset, 0, {}});
    }
  }
  work_cv_.notify_all();
}

void RemoteInputQueue::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this]() REQUIRES(mutex_) { return queue_.empty() && !executing_; });
}

bool RemoteInputQueue::IsBusy() {
  std::lock_guard lock(mutex_);
  return executing_ || !queue_.empty() || !pending_resets_.empty();
}

void RemoteInputQueue::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      std::set<std::string> peers;
      peers.swap(registered_);
      peers.insert(pending_resets_.begin(), pending_resets_.end());
      for (const Entry& entry : queue_) {
        if (entry.kind != kDisplayReset) peers.insert(entry.peer);
      }
      queue_.clear();
      queued_counts_.clear();
      motion_counts_.clear();
      retries_.clear();
      for (const std::string& peer : peers) {
        queue_.push_back(Entry{peer, std::nullopt, Clock::now(), kPeerReset, 0, {}});
        queued_counts_[peer] = 1;
      }
      work_cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  });
}

void RemoteInputQueue::ResetPeerLocked(const std::string& peer) {
  std::erase_if(queue_, [&](const Entry& entry) { return entry.kind != kDisplayReset && entry.peer == peer; });
  queued_counts_.erase(peer);
  motion_counts_.erase(peer);
  pending_resets_.insert(peer);
  auto retry = retries_.find(peer);
  if (retry != retries_.end()) {
    retry->second.mask = 0;
  } else {
    queue_.push_back(Entry{peer, std::nullopt, Clock::now(), kPeerReset, 0, {}});
    queued_counts_[peer] = 1;
  }
  work_cv_.notify_all();
}

void RemoteInputQueue::DeferButtonReleaseLocked(const std::string& peer, uint32_t mask) {
  if (pending_resets_.count(peer) != 0) return;
  pending_resets_.insert(peer);
  queue_.push_front(Entry{peer, std::nullopt, Clock::now(), kPeerReset, mask, {}});
  ++queued_counts_[peer];
  work_cv_.notify_all();
}

void RemoteInputQueue::RemoveDisplayResetsLocked() {
  std::erase_if(queue_, [](const Entry& entry) { return entry.kind == kDisplayReset; });
}

void RemoteInputQueue::DecrementCountLocked(const std::string& peer) {
  auto it = queued_counts_.find(peer);
  if (it == queued_counts_.end()) return;
  if (it->second <= 1) {
    queued_counts_.erase(it);
  } else {
    --it->second;
  }
}

void RemoteInputQueue::ForgetMotionLocked(const Entry& entry) {
  if (entry.kind != kAction || !entry.action || !IsMotion(*entry.action)) return;
  auto it = motion_counts_.find(entry.peer);
  if (it == motion_counts_.end()) return;
  if (it->second <= 1) {
    motion_counts_.erase(it);
  } else {
    --it->second;
  }
}

void RemoteInputQueue::RemoveQueuedResetsLocked(const std::string& peer) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->kind == kPeerReset && it->peer == peer) {
      it = queue_.erase(it);
      DecrementCountLocked(peer);
    } else {
      ++it;
    }
  }
}

bool RemoteInputQueue::PickLocked(Entry& picked) {
  const auto now = Clock::now();
  auto earliest = retries_.end();
  for (auto it = retries_.begin(); it != retries_.end(); ++it) {
    if (earliest == retries_.end() || it->second.due < earliest->second.due) earliest = it;
  }
  auto candidate = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->kind == kAction && pending_resets_.count(it->peer) != 0) continue;
    candidate = it;
    break;
  }
  if (earliest != retries_.end() && earliest->second.due <= now &&
      (candidate == queue_.end() || !last_pick_was_retry_)) {
    picked = Entry{earliest->first, std::nullopt, earliest->second.due, kPeerReset, earliest->second.mask, {}};
    last_pick_was_retry_ = true;
    return true;
  }
  if (candidate != queue_.end()) {
    picked = std::move(*candidate);
    queue_.erase(candidate);
    last_pick_was_retry_ = false;
    if (picked.kind != kDisplayReset) DecrementCountLocked(picked.peer);
    ForgetMotionLocked(picked);
    return true;
  }
  return false;
}

void RemoteInputQueue::ScheduleRetryLocked(const std::string& peer, uint32_t mask, Clock::time_point end) {
  auto [it, created] = retries_.try_emplace(peer);
  Retry& retry = it->second;
  if (created) {
    retry.backoff_ms = 100;
  } else {
    retry.backoff_ms = std::min(retry.backoff_ms * 2, kMaxBackoffMs);
  }
  retry.mask = mask;
  retry.due = end + std::chrono::milliseconds(retry.backoff_ms);
  pending_resets_.insert(peer);
}

void RemoteInputQueue::HandleResetOutcomeLocked(const std::string& peer, uint32_t mask, InputOutcome outcome,
                                                Clock::time_point end) {
  const bool failed = outcome == InputOutcome::kFailed;
  if (stopping_) {
    retries_.erase(peer);
    pending_resets_.erase(peer);
    return;
  }
  if (mask != 0) {
    const bool full_queued = std::any_of(queue_.begin(), queue_.end(), [&](const Entry& entry) {
      return entry.kind == kPeerReset && entry.peer == peer && entry.button_mask == 0;
    });
    if (full_queued) {
      retries_.erase(peer);
      return;
    }
    auto retry = retries_.find(peer);
    if (retry != retries_.end() && retry->second.mask == 0) {
      if (!failed) {
        retry->second.due = end;
        return;
      }
      ScheduleRetryLocked(peer, 0, end);
      return;
    }
  }
  RemoveQueuedResetsLocked(peer);
  if (!failed) {
    retries_.erase(peer);
    pending_resets_.erase(peer);
    return;
  }
  ScheduleRetryLocked(peer, mask, end);
}

void RemoteInputQueue::WorkerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    Entry entry;
    if (!PickLocked(entry)) {
      if (stopping_) break;
      std::optional<Clock::time_point> due;
      for (const auto& [peer, retry] : retries_) {
        if (!due || retry.due < *due) due = retry.due;
      }
      if (due) {
        work_cv_.wait_until(lock, *due);
      } else {
        work_cv_.wait(lock);
      }
      continue;
    }
    executing_ = true;
    lock.unlock();

    const auto start = Clock::now();
    InputOutcome outcome = InputOutcome::kFailed;
    bool threw = false;
    try {
      switch (entry.kind) {
        case kAction:
          if (!execute_) throw std::bad_function_call();
          outcome = execute_(entry.peer, *entry.action);
          break;
        case kDisplayReset:
          if (!reset_display_) throw std::bad_function_call();
          outcome = reset_display_();
          break;
        case kPeerReset:
          if (entry.button_mask != 0 && release_buttons_) {
            outcome = release_buttons_(entry.peer, entry.button_mask);
          } else {
            if (!reset_peer_) throw std::bad_function_call();
            outcome = reset_peer_(entry.peer);
          }
          break;
      }
    } catch (...) {
      threw = true;
      outcome = InputOutcome::kFailed;
    }
    const auto end = Clock::now();

    lock.lock();
    bool report = false;
    if (entry.kind == kPeerReset) {
      HandleResetOutcomeLocked(entry.peer, entry.button_mask, outcome, end);
    } else if (entry.kind == kAction && !stopping_) {
      if (threw) {
        if (registered_.count(entry.peer) != 0) ResetPeerLocked(entry.peer);
      } else if (outcome == InputOutcome::kFailed) {
        const RemoteAction& action = *entry.action;
        if (action.type == RemoteAction::kContacts) {
          ResetPeerLocked(entry.peer);
        } else if (action.type == RemoteAction::kMouse) {
          if (action.flag == RemoteAction::kLeftUp) DeferButtonReleaseLocked(entry.peer, 1);
          if (action.flag == RemoteAction::kRightUp) DeferButtonReleaseLocked(entry.peer, 2);
          if (action.flag == RemoteAction::kMiddleUp) DeferButtonReleaseLocked(entry.peer, 4);
        }
      }
    }
    if (report_) {
      Throttle& throttle = throttle_[entry.peer];
      auto due = [&](std::optional<Clock::time_point>& last) {
        if (last && end - *last < kReportInterval) return false;
        last = end;
        return true;
      };
      if (outcome == InputOutcome::kFailed) {
        report = due(entry.kind == kAction ? throttle.action_failure : throttle.reset_failure);
      } else if (start - entry.enqueued_at >= kSlow || end - start >= kSlow) {
        report = due(throttle.slow);
      }
    }
    if (registered_.count(entry.peer) == 0 && pending_resets_.count(entry.peer) == 0 &&
        queued_counts_.count(entry.peer) == 0) {
      throttle_.erase(entry.peer);
    }
    lock.unlock();

    try {
      if (entry.completion) entry.completion(outcome);
    } catch (...) {
    }
    if (report) {
      try {
        report_(entry.peer, WholeMs(start - entry.enqueued_at), WholeMs(end - start), outcome);
      } catch (...) {
      }
    }

    lock.lock();
    executing_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  executing_ = false;
  idle_cv_.notify_all();
}

}  // namespace brennvale
