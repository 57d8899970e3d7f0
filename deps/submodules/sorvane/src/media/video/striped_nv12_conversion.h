#pragma once

// I420 to NV12 in horizontal stripes run side by side. At 4K one thread's
// conversion costs about a third of what dav1d's own decode takes on eight.

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "common/condition_variable.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace sorvane {

// A fixed set of helper threads, started once and joined by the destructor,
// that share the parts of one job with the caller.
class StripeWorkers {
 public:
  explicit StripeWorkers(int helpers);
  ~StripeWorkers();
  StripeWorkers(const StripeWorkers&) = delete;
  StripeWorkers& operator=(const StripeWorkers&) = delete;

  int helpers() const { return static_cast<int>(threads_.size()); }
  // Runs task(0) .. task(count - 1), the caller taking parts too, and returns
  // once all are done. One caller at a time; the task must not throw.
  void Run(int count, const std::function<void(int)>& task) EXCLUDES(mutex_);

 private:
  void Loop() EXCLUDES(mutex_);
  // Takes and runs parts until none is left.
  void RunParts() REQUIRES(mutex_);

  Mutex mutex_;
  ConditionVariable work_;
  ConditionVariable done_;
  const std::function<void(int)>* task_ GUARDED_BY(mutex_) = nullptr;
  int count_ GUARDED_BY(mutex_) = 0;
  int next_ GUARDED_BY(mutex_) = 0;
  int unfinished_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  // Written only by the constructor and destructor.
  std::vector<std::thread> threads_;
};

struct I420Planes {
  const uint8_t* y;
  int y_stride;
  const uint8_t* u;
  int u_stride;
  const uint8_t* v;
  int v_stride;
};

// The same bytes as libyuv::I420ToNV12 over the whole picture: stripes start
// on even rows, so each owns whole chroma rows. Without workers or with one
// stripe it is that single call. 0, or -1 on bad arguments.
int I420ToNv12Striped(const I420Planes& src, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride,
                      int width, int height, int stripes, StripeWorkers* workers);

}  // namespace sorvane
