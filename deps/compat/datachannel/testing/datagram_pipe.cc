/*
 * Joins two in-process endpoints with one queue and one worker thread per direction. Send runs the
 * optional filter on the caller's thread and passes the datagram to Inject, which copies it into
 * the other end's queue; Run then delivers whole batches in order and recycles their buffers.
 */
#include "datachannel/testing/datagram_pipe.h"

namespace rtc::impl::testing {
namespace {

// Enough for the bursts the tests and benchmarks send.
constexpr size_t kSpareDatagrams = 4096;

}  // namespace

DatagramPipe::DatagramPipe() {
  for (int i = 0; i < 2; ++i) {
    ends_[i].pipe = this;
    ends_[i].index = i;
  }
  // Workers start last, once both ends know their pipe and index.
  for (int to = 0; to < 2; ++to) directions_[to].worker = std::thread([this, to] { Run(to); });
}

DatagramPipe::~DatagramPipe() {
  // Makes Send refuse and lets a worker abandon the rest of its batch; the flag set under each
  // mutex below wakes an idle one.
  stopping_ = true;
  for (Direction& direction : directions_) {
    {
      std::lock_guard lock(direction.mutex);
      direction.stopping = true;
    }
    direction.wake.notify_all();
  }
  for (Direction& direction : directions_) direction.worker.join();
}

void DatagramPipe::SetFilter(Filter filter) {
  // Shared ownership lets Send call a filter without holding the lock, even while another replaces
  // it.
  auto shared = filter ? std::make_shared<const Filter>(std::move(filter)) : nullptr;
  std::lock_guard lock(filter_mutex_);
  filter_ = std::move(shared);
}

bool DatagramPipe::End::Send(std::span<const uint8_t> datagram) {
  if (pipe->stopping_) return false;
  std::shared_ptr<const Filter> filter;
  {
    std::lock_guard lock(pipe->filter_mutex_);
    filter = pipe->filter_;
  }
  // A dropped datagram still counts as sent, as on a lossy network.
  if (filter && !(*filter)(index, datagram)) return true;
  pipe->Inject(1 - index, datagram);
  return true;
}

void DatagramPipe::Inject(int to, std::span<const uint8_t> datagram) {
  Direction& direction = directions_[to];
  bool was_empty = false;
  {
    std::lock_guard lock(direction.mutex);
    std::vector<uint8_t> copy;
    if (!direction.spare.empty()) {
      copy = std::move(direction.spare.back());
      direction.spare.pop_back();
    }
    copy.assign(datagram.begin(), datagram.end());
    was_empty = direction.queue.empty();
    direction.queue.push_back(std::move(copy));
  }
  // The worker waits only once it found the queue empty under the lock.
  if (was_empty) direction.wake.notify_one();
}

void DatagramPipe::Run(int to) {
  Direction& direction = directions_[to];
  std::deque<std::vector<uint8_t>> batch;
  std::unique_lock lock(direction.mutex);
  for (;;) {
    direction.wake.wait(lock, [&] { return direction.stopping || !direction.queue.empty(); });
    if (direction.stopping) return;
    batch.swap(direction.queue);
    // Delivery runs unlocked, so senders can keep queueing meanwhile.
    lock.unlock();
    for (const auto& datagram : batch) {
      if (stopping_) break;
      ends_[to].Deliver(datagram);
    }
    lock.lock();
    for (auto& datagram : batch) {
      if (direction.spare.size() >= kSpareDatagrams) break;
      direction.spare.push_back(std::move(datagram));
    }
    batch.clear();
  }
}

}  // namespace rtc::impl::testing
