#pragma once

// Pacer queue in simulated time: delayed tasks are due at the simulated
// clock's time plus their delay and run only when the test advances time.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "qos/pacing/pacer_task_queue.h"
#include "qos/testing/simulated_clock.h"

namespace sorvane::testing {

class SimulatedPacerQueue : public PacerTaskQueue {
 public:
  explicit SimulatedPacerQueue(webrtc::testing::SimulatedClock* clock) : clock_(clock) {}

  bool PostDelayedTask(AnyInvocable task, webrtc::TimeDelta delay) override {
    if (stopped_) return false;
    const webrtc::Timestamp due = clock_->Now() + std::max(delay, webrtc::TimeDelta::Zero());
    tasks_.emplace(std::make_pair(due, next_sequence_++), std::move(task));
    return true;
  }
  bool IsCurrent() const override { return running_; }

  // Runs due tasks, moving the clock to each task's due time, up to `until`.
  void RunUntil(webrtc::Timestamp until) {
    while (!tasks_.empty() && tasks_.begin()->first.first <= until) {
      auto node = tasks_.extract(tasks_.begin());
      if (node.key().first > clock_->Now()) clock_->SetNow(node.key().first);
      running_ = true;
      node.mapped()();
      running_ = false;
    }
    if (clock_->Now() < until) clock_->SetNow(until);
  }
  void AdvanceTime(webrtc::TimeDelta d) { RunUntil(clock_->Now() + d); }
  void RunPending() { RunUntil(clock_->Now()); }
  webrtc::Timestamp NextDueTime() const {
    return tasks_.empty() ? webrtc::Timestamp::PlusInfinity() : tasks_.begin()->first.first;
  }
  size_t pending() const { return tasks_.size(); }
  void Stop() { stopped_ = true; }

 private:
  webrtc::testing::SimulatedClock* clock_;
  std::map<std::pair<webrtc::Timestamp, uint64_t>, AnyInvocable> tasks_;
  uint64_t next_sequence_ = 0;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace sorvane::testing
