#pragma once

// Collects datagrams handed to a data sender's send function, with bounded
// waits for the test thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace sorvane {

class PacketSink {
 public:
  // Result the send function returns for datagram number n (0-based).
  using ResultFor = std::function<int(size_t n)>;

  explicit PacketSink(ResultFor result = nullptr) : result_(std::move(result)) {}

  // Runs inside every send, before it returns (what a peer answers at once).
  void SetDuringSend(std::function<void(const uint8_t* data, size_t size)> during_send) {
    std::lock_guard<std::mutex> lock(mutex_);
    during_send_ = std::move(during_send);
  }

  int Send(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (during_send_) during_send_(data, size);
    const size_t n = attempts_++;
    const int rc = result_ ? result_(n) : 0;
    if (rc >= 0) packets_.emplace_back(data, data + size);
    changed_.notify_all();
    return rc;
  }

  bool WaitForAttempts(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return attempts_ >= n; });
  }

  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  size_t attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }

 private:
  ResultFor result_;
  std::function<void(const uint8_t*, size_t)> during_send_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t attempts_ = 0;
  std::vector<std::vector<uint8_t>> packets_;
};

}  // namespace sorvane
