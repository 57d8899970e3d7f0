#pragma once

// The single thread that applies queued signalling work to connections and
// destroys retired ones, so neither the signalling callback thread nor the
// application's threads run that work.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/thread_annotations.h"
#include "pc/connection_interface.h"
#include "pc/ice_work_msg.h"

namespace sorvane {

class IceWorkQueue {
 public:
  virtual ~IceWorkQueue() = default;
  virtual void Push(IceWorkMsg msg) = 0;
  virtual void ScheduleDestroy(std::shared_ptr<ConnectionInterface> connection) = 0;
};

class IceWorker final : public IceWorkQueue {
 public:
  // `process` runs each work message on the worker thread.
  explicit IceWorker(std::function<void(const IceWorkMsg&)> process);
  ~IceWorker() override;

  void Start();
  // Destroys every retired connection, drops queued work, ends the thread.
  void Stop();

  void Push(IceWorkMsg msg) override;
  void ScheduleDestroy(std::shared_ptr<ConnectionInterface> connection) override;

 private:
  void Run();

  const std::function<void(const IceWorkMsg&)> process_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<IceWorkMsg> work_ GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<ConnectionInterface>> retired_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace sorvane
