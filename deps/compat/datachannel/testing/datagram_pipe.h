#pragma once

// Two datagram endpoints joined in-process. Each direction is delivered on
// its own thread, so a layer's send never re-enters the peer's receive path
// on the sending thread, as with a real socket; the directions share no
// lock, as a real link's do not.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "datachannel/transport.h"
#include "thread_annotations/thread_annotations.h"

namespace rtc::impl::testing {

class DatagramPipe {
 public:
  // Sees each datagram sent from endpoint `from` (0 or 1); false drops it.
  using Filter = std::function<bool(int from, std::span<const uint8_t>)>;

  DatagramPipe();
  ~DatagramPipe();
  DatagramPipe(const DatagramPipe&) = delete;
  DatagramPipe& operator=(const DatagramPipe&) = delete;

  Transport* end(int index) { return &ends_[index]; }
  void SetFilter(Filter filter) EXCLUDES(filter_mutex_);
  // Queues `datagram` for endpoint `to` as if the other end had sent it.
  void Inject(int to, std::span<const uint8_t> datagram);
  // Hands `datagram` to the layer above endpoint `to` on the calling thread.
  void DeliverNow(int to, std::span<const uint8_t> datagram) { ends_[to].Deliver(datagram); }

 private:
  class End : public Transport {
   public:
    bool Send(std::span<const uint8_t> datagram) override;
    void Deliver(std::span<const uint8_t> datagram) { DeliverUp(datagram); }
    DatagramPipe* pipe = nullptr;
    int index = 0;
  };
  // One direction: datagrams queued for one endpoint and the thread that
  // delivers them, which takes all that are queued at each wake-up. Buffers
  // go back to the sender's side for reuse: a link costs no allocation per
  // datagram, so the allocator's locks don't weigh on the layers measured.
  struct Direction {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::vector<uint8_t>> queue GUARDED_BY(mutex);
    std::vector<std::vector<uint8_t>> spare GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    std::thread worker;
  };

  void Run(int to);

  End ends_[2];
  Direction directions_[2];
  std::atomic<bool> stopping_{false};
  std::mutex filter_mutex_;
  std::shared_ptr<const Filter> filter_ GUARDED_BY(filter_mutex_);
};

}  // namespace rtc::impl::testing
