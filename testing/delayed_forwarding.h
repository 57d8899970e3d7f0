#pragma once

// A fixed delay on the packets a namespace routes, for links slower than a
// veth pair: this kernel has no netem. Packets arriving on the given
// interfaces are routed into a TUN device, held for the delay by a thread of
// ours and written back, after which the kernel forwards them as usual.
// Traffic to the namespace's own addresses is not delayed.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testing/network_namespace.h"

namespace brennvale::testing {

class DelayedForwarding {
 public:
  // `ns` must outlive this object and forward IPv4 between `interfaces`.
  DelayedForwarding(const NetworkNamespace& ns, std::vector<std::string> interfaces,
                    std::chrono::microseconds delay);
  ~DelayedForwarding();
  DelayedForwarding(const DelayedForwarding&) = delete;
  DelayedForwarding& operator=(const DelayedForwarding&) = delete;

  bool ok() const { return ok_; }
  // Packets dropped because the hold queue was full.
  uint64_t dropped() const;

 private:
  void Run();

  const NetworkNamespace& ns_;
  std::vector<std::string> interfaces_;
  std::chrono::microseconds delay_;
  int tun_fd_ = -1;
  int stop_fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace brennvale::testing
