/*
 * Runs signalling work and connection teardown one item at a time on its own thread. Push and
 * ScheduleDestroy fill two queues under one mutex, and Run takes from them, retired connections
 * first. Stop ends the loop and then destroys what was retired too late for it.
 */
#include "pc/ice_worker.h"

#include <optional>

#include "common/logger.h"

namespace sorvane {

IceWorker::IceWorker(std::function<void(const IceWorkMsg&)> process)
    : process_(std::move(process)) {}

IceWorker::~IceWorker() { Stop(); }

void IceWorker::Start() {
  std::lock_guard lock(mutex_);
  // A second Start is a no-op while the thread object is still joinable.
  if (thread_.joinable()) return;
  running_ = true;
  thread_ = std::thread(&IceWorker::Run, this);
}

void IceWorker::Stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    condition_.notify_all();
  }
  if (thread_.joinable()) {
    // Stop may be reached from a task on the worker itself, and a thread that joins itself gets an
    // error.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Connections retired after the thread ended still get their Destroy.
  std::deque<std::shared_ptr<ConnectionInterface>> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
    work_.clear();
  }
  for (auto& c : retired) c->Destroy();
}

void IceWorker::Push(IceWorkMsg msg) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(msg));
  condition_.notify_one();
}

void IceWorker::ScheduleDestroy(std::shared_ptr<ConnectionInterface> connection) {
  if (!connection) return;
  std::lock_guard lock(mutex_);
  retired_.push_back(std::move(connection));
  condition_.notify_one();
}

void IceWorker::Run() {
  while (true) {
    std::shared_ptr<ConnectionInterface> retired;
    std::optional<IceWorkMsg> msg;
    {
      std::unique_lock lock(mutex_);
      condition_.wait(lock, [&] { return !retired_.empty() || !running_ || !work_.empty(); });
      // Teardown goes ahead of work and continues after Stop clears running_; queued work is then
      // dropped.
      if (!retired_.empty()) {
        retired = std::move(retired_.front());
        retired_.pop_front();
      } else if (running_ && !work_.empty()) {
        msg = std::move(work_.front());
        work_.pop_front();
      } else if (!running_) {
        work_.clear();
        return;
      } else {
        continue;
      }
    }
    // An exception that left the thread function would end the process.
    try {
      if (retired) {
        retired->Destroy();
        retired.reset();
      } else {
        process_(*msg);
      }
    } catch (const std::exception& e) {
      SV_LOG_ERROR("ICE worker task failed");
    } catch (...) {
      SV_LOG_ERROR("ICE worker task failed with an unknown exception");
    }
  }
}

}  // namespace sorvane
