#pragma once

// A delay on the packets a namespace routes, for links slower than a veth
// pair: this kernel has no netem. Packets arriving on the given interfaces
// are routed into a TUN device, held by a thread of ours and written back,
// after which the kernel forwards them as usual. Besides the fixed delay the
// thread can add jitter, hold some packets back so later ones pass them, and
// write some twice. Traffic to the namespace's own addresses is not delayed.
// (Loss is the kernel's part: an nftables rule on packets leaving the device.)

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/network_namespace.h"

namespace brennvale::testing {

// What happens to each routed packet; the random choices follow `seed`.
struct LinkImpairment {
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // extra hold, uniform in [0, jitter]
  double reorder = 0;                   // share of packets held `reorder_hold` longer
  std::chrono::microseconds reorder_hold{0};
  double duplicate = 0;  // share of packets written twice
  uint32_t seed = 1;
  // Sees every routed IPv4 packet as it comes in, on the router's thread.
  std::function<void(const uint8_t* packet, size_t size)> observer;
};

// The name of the TUN device the held packets come back out of.
inline constexpr char kDelayedForwardingDevice[] = "dly0";

class DelayedForwarding {
 public:
  // `ns` must outlive this object and forward IPv4 between `interfaces`.
  DelayedForwarding(const NetworkNamespace& ns, std::vector<std::string> interfaces,
                    std::chrono::microseconds delay);
  DelayedForwarding(const NetworkNamespace& ns, std::vector<std::string> interfaces, LinkImpairment impairment);
  ~DelayedForwarding();
  DelayedForwarding(const DelayedForwarding&) = delete;
  DelayedForwarding& operator=(const DelayedForwarding&) = delete;

  bool ok() const { return ok_; }
  // Packets dropped because the hold queue was full.
  uint64_t dropped() const;
  uint64_t reordered() const { return reordered_.load(); }
  uint64_t duplicated() const { return duplicated_.load(); }

 private:
  void Run();

  const NetworkNamespace& ns_;
  std::vector<std::string> interfaces_;
  LinkImpairment impairment_;
  int tun_fd_ = -1;
  int stop_fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> reordered_{0};
  std::atomic<uint64_t> duplicated_{0};
};

}  // namespace brennvale::testing
