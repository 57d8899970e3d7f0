#include "common/thread_base.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace sorvane {
namespace {

// The condition variable adds a relative wait to its own clock; keep it small
// enough never to overflow.
constexpr int64_t kMaxWaitSliceNs = int64_t{24} * 3600 * 1000000000;

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

}  // namespace

ThreadBase::ThreadBase() = default;

ThreadBase::ThreadBase(SteadyTimeSource now) : now_(std::move(now)) {}

ThreadBase::~ThreadBase() { Stop(); }

int64_t ThreadBase::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ReadSteady(now_).time_since_epoch()).count();
}

void ThreadBase::SetName(std::string name) {
  MutexLock lock(&mutex_);
  name_ = std::move(name);
}

std::string ThreadBase::name() const {
  MutexLock lock(&mutex_);
  return name_;
}

void ThreadBase::Start() {
  MutexLock lock(&mutex_);
  if (running_.load()) return;
  running_.store(true);
  // The thread takes the mutex first thing, so it starts after we release it.
  thread_ = std::thread([this] { ThreadLoop(); });
}

void ThreadBase::WakeUpAfter(int64_t ms) {
  const int64_t delay_ns = ms > INT64_MAX / 1000000 ? INT64_MAX : std::max<int64_t>(ms, 0) * 1000000;
  const int64_t target = SaturatingAdd(NowNs(), delay_ns);
  {
    MutexLock lock(&mutex_);
    if (target >= next_wakeup_ns_) return;
    next_wakeup_ns_ = target;
  }
  wakeup_.NotifyOne();
}

void ThreadBase::Stop() {
  std::thread thread;
  {
    MutexLock lock(&mutex_);
    if (!running_.load()) return;
    running_.store(false);
    thread = std::move(thread_);
  }
  wakeup_.NotifyAll();
  if (thread.joinable()) thread.join();
}

void ThreadBase::ThreadLoop() {
  mutex_.Lock();
  while (running_.load()) {
    for (;;) {
      if (!running_.load()) break;
      const int64_t now = NowNs();
      if (now >= next_wakeup_ns_) break;
      if (next_wakeup_ns_ == kNoWakeup) {
        wakeup_.Wait(mutex_);
      } else {
        const int64_t remaining = std::min(next_wakeup_ns_ - now, kMaxWaitSliceNs);
        if (remaining >= 1) wakeup_.WaitFor(mutex_, std::chrono::nanoseconds(remaining));
      }
    }
    if (!running_.load()) break;
    next_wakeup_ns_ = kNoWakeup;
    mutex_.Unlock();
    Process();
    mutex_.Lock();
  }
  mutex_.Unlock();
}

}  // namespace sorvane
