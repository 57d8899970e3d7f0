#include "datachannel/testing/datagram_pipe.h"

namespace rtc::impl::testing {

DatagramPipe::DatagramPipe() {
  for (int i = 0; i < 2; ++i) {
    ends_[i].pipe = this;
    ends_[i].index = i;
  }
  std::lock_guard lock(mutex_);
  for (int to = 0; to < 2; ++to) directions_[to].worker = std::thread([this, to] { Run(to); });
}

DatagramPipe::~DatagramPipe() {
  std::thread workers[2];
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int i = 0; i < 2; ++i) workers[i] = std::move(directions_[i].worker);
  }
  wake_.notify_all();
  for (auto& worker : workers) worker.join();
}

void DatagramPipe::SetFilter(Filter filter) {
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
}

bool DatagramPipe::End::Send(std::span<const uint8_t> datagram) {
  Filter filter;
  {
    std::lock_guard lock(pipe->mutex_);
    if (pipe->stopping_) return false;
    filter = pipe->filter_;
  }
  if (filter && !filter(index, datagram)) return true;
  pipe->Inject(1 - index, datagram);
  return true;
}

void DatagramPipe::Inject(int to, std::span<const uint8_t> datagram) {
  {
    std::lock_guard lock(mutex_);
    directions_[to].queue.emplace_back(datagram.begin(), datagram.end());
  }
  wake_.notify_all();
}

void DatagramPipe::Run(int to) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !directions_[to].queue.empty(); });
    if (stopping_) return;
    std::vector<uint8_t> datagram = std::move(directions_[to].queue.front());
    directions_[to].queue.pop_front();
    lock.unlock();
    ends_[to].Deliver(datagram);
    lock.lock();
  }
}

}  // namespace rtc::impl::testing
