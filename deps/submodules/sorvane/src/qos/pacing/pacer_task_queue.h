#pragma once

// The queue the paced sender runs on: a real task queue in the transport,
// a simulated one in tests and in the network simulation.

#include <memory>

#include "common/any_invocable.h"
#include "common/task_queue.h"
#include "qos/units.h"

namespace sorvane {

class PacerTaskQueue {
 public:
  virtual ~PacerTaskQueue() = default;
  // False when the queue is stopped; the task is then destroyed unrun.
  virtual bool PostDelayedTask(AnyInvocable task, webrtc::TimeDelta delay) = 0;
  virtual bool IsCurrent() const = 0;
};

// Runs the pacer on a library task queue, keeping it alive.
class TaskQueuePacerQueue : public PacerTaskQueue {
 public:
  explicit TaskQueuePacerQueue(std::shared_ptr<TaskQueue> queue) : queue_(std::move(queue)) {}
  bool PostDelayedTask(AnyInvocable task, webrtc::TimeDelta delay) override;
  bool IsCurrent() const override { return queue_->IsCurrent(); }
  TaskQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<TaskQueue> queue_;
};

}  // namespace sorvane
