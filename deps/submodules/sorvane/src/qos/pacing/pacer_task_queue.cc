/*
 * Turns a relative delay into an absolute post time on the wrapped queue, treating a negative
 * delay as zero.
 */
#include "qos/pacing/pacer_task_queue.h"

#include <algorithm>
#include <chrono>

namespace sorvane {

bool TaskQueuePacerQueue::PostDelayedTask(AnyInvocable task, webrtc::TimeDelta delay) {
  const int64_t us = delay.IsPlusInfinity() ? INT64_MAX / 1000 : std::max<int64_t>(delay.us(), 0);
  return queue_->PostTaskAt(std::move(task), queue_->Now() + std::chrono::microseconds(us));
}

}  // namespace sorvane
