#include "shell/task_queue_lock_free.h"

#include <new>
#include <stdexcept>
#include <system_error>

namespace brennvale {

namespace {
constexpr size_t kInitialCapacity = 1024;
}

TaskQueueLockFree::TaskQueueLockFree()
    : queue_(std::make_unique<Queue>(kInitialCapacity)) {
  try {
    worker_ = std::thread([this] { RunWorker(); });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

TaskQueueLockFree::~TaskQueueLockFree() {
  Stop();
  queue_.reset();
}

std::future<void> TaskQueueLockFree::Post(std::function<void()> task) {
  std::promise<void> done;
  std::future<void> result = done.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) throw std::runtime_error("Cannot post to a stopped task queue");
    pending_.fetch_add(1);
    if (!queue_->enqueue(TaskItem{std::move(task), std::move(done)})) {
      pending_.fetch_sub(1);
      throw std::bad_alloc();
    }
  }
  wake_.notify_one();
  return result;
}

void TaskQueueLockFree::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  });
}

void TaskQueueLockFree::DrainQueue() {
  TaskItem item;
  while (queue_->try_dequeue(item)) {
    pending_.fetch_sub(1);
    std::exception_ptr error;
    try {
      item.task();
    } catch (...) {
      error = std::current_exception();
    }
    // Whatever the task captured is released before its waiter wakes.
    item.task = nullptr;
    if (error)
      item.done.set_exception(error);
    else
      item.done.set_value();
    item = TaskItem{};
  }
}

void TaskQueueLockFree::RunWorker() {
  for (;;) {
    DrainQueue();
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopped_ || pending_.load() != 0; });
    if (stopped_ && pending_.load() == 0) return;
  }
}

}  // namespace brennvale
