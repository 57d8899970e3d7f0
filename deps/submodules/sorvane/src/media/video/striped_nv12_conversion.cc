/*
 * Converts I420 to NV12 in horizontal stripes and holds the thread pool that shares them out. Run
 * publishes a job under the mutex, wakes the helpers and then takes parts itself; all of them draw
 * part numbers from one counter until it reaches the count. Whoever finishes the last part signals
 * the caller.
 */
#include "media/video/striped_nv12_conversion.h"

#include <libyuv/convert_from.h>

#include <algorithm>
#include <atomic>

namespace sorvane {

StripeWorkers::StripeWorkers(int helpers) {
  threads_.reserve(std::max(helpers, 0));
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { Loop(); });
}

StripeWorkers::~StripeWorkers() {
  {
    MutexLock lock(&mutex_);
    stop_ = true;
  }
  work_.NotifyAll();
  for (std::thread& thread : threads_) thread.join();
}

void StripeWorkers::RunParts() {
  while (next_ < count_) {
    const int part = next_++;
    const std::function<void(int)>* task = task_;
    // Unlocked so that parts run side by side. The task pointer stays valid because Run cannot
    // return before this part is counted off.
    mutex_.Unlock();
    (*task)(part);
    mutex_.Lock();
    if (--unfinished_ == 0) done_.NotifyAll();
  }
}

void StripeWorkers::Loop() {
  MutexLock lock(&mutex_);
  while (!stop_) {
    RunParts();
    // The lock is held from the last look at the counter until the wait, so a job posted in
    // between is not missed. RunParts may have released it, hence the second look at stop_.
    if (!stop_) work_.Wait(mutex_);
  }
}

void StripeWorkers::Run(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  MutexLock lock(&mutex_);
  task_ = &task;
  count_ = count;
  next_ = 0;
  unfinished_ = count;
  if (count > 1) work_.NotifyAll();
  RunParts();
  while (unfinished_ > 0) done_.Wait(mutex_);
  task_ = nullptr;
  count_ = 0;
  next_ = 0;
}

int I420ToNv12Striped(const I420Planes& src, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride,
                      int width, int height, int stripes, StripeWorkers* workers) {
  if (width <= 0 || height <= 0) return -1;
  // Even stripe heights keep every chroma row inside one stripe.
  const int rows = std::max(2, ((height + std::max(stripes, 1) - 1) / std::max(stripes, 1) + 1) & ~1);
  // Height 361 in 4 stripes: 91 rows round up to 92, giving 4 stripes, the last with 85.
  const int count = (height + rows - 1) / rows;
  auto convert = [&](int part) {
    const int first = part * rows;
    const int chroma = first / 2;
    return libyuv::I420ToNV12(src.y + static_cast<ptrdiff_t>(first) * src.y_stride, src.y_stride,
                              src.u + static_cast<ptrdiff_t>(chroma) * src.u_stride, src.u_stride,
                              src.v + static_cast<ptrdiff_t>(chroma) * src.v_stride, src.v_stride,
                              dst_y + static_cast<ptrdiff_t>(first) * dst_y_stride, dst_y_stride,
                              dst_uv + static_cast<ptrdiff_t>(chroma) * dst_uv_stride, dst_uv_stride, width,
                              std::min(rows, height - first));
  };
  if (workers == nullptr || count == 1) {
    for (int part = 0; part < count; ++part) {
      if (convert(part) != 0) return -1;
    }
    return 0;
  }
  std::atomic<bool> failed{false};
  workers->Run(count, [&](int part) {
    if (convert(part) != 0) failed.store(true, std::memory_order_relaxed);
  });
  return failed.load() ? -1 : 0;
}

}  // namespace sorvane
