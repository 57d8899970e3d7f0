#include "testing/delayed_forwarding.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>

namespace brennvale::testing {
namespace {

constexpr const char* kDevice = kDelayedForwardingDevice;
constexpr char kTable[] = "100";
constexpr char kPriority[] = "100";
// Like netem's default limit: beyond it a burst is dropped, not held.
constexpr size_t kHoldLimit = 10000;

using Clock = std::chrono::steady_clock;

int OpenTun() {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DelayedForwarding::DelayedForwarding(const NetworkNamespace& ns, std::vector<std::string> interfaces,
                                     std::chrono::microseconds delay)
    : DelayedForwarding(ns, std::move(interfaces), [delay] {
        LinkImpairment impairment;
        impairment.delay = delay;
        return impairment;
      }()) {}

DelayedForwarding::DelayedForwarding(const NetworkNamespace& ns, std::vector<std::string> interfaces,
                                     LinkImpairment impairment)
    : ns_(ns), interfaces_(std::move(interfaces)), impairment_(std::move(impairment)) {
  // The device belongs to the namespace of the thread that creates it.
  ns_.Run([this] { tun_fd_ = OpenTun(); });
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (tun_fd_ < 0 || stop_fd_ < 0) return;
  // Packets coming back out of the device take the main table; the ones
  // arriving on the interfaces go into it. Their sources are not routed
  // through the device, so reverse-path filtering must not judge them.
  // The device's own queue towards this thread must hold a burst as long
  // as the hold queue does, or the kernel drops it while the thread is busy.
  ok_ = ns_.Ip({"link", "set", kDevice, "txqueuelen", std::to_string(kHoldLimit), "up"}) &&
        ns_.Ip({"route", "add", "default", "dev", kDevice, "table", kTable}) &&
        ns_.Sysctl("net.ipv4.conf.all.rp_filter", "0") &&
        ns_.Sysctl(std::string("net.ipv4.conf.") + kDevice + ".rp_filter", "0") &&
        ns_.Sysctl(std::string("net.ipv4.conf.") + kDevice + ".forwarding", "1");
  for (const std::string& interface : interfaces_) {
    ok_ = ok_ && ns_.Ip({"rule", "add", "iif", interface, "lookup", kTable, "priority", kPriority});
  }
  if (ok_) thread_ = std::thread([this] { Run(); });
}

DelayedForwarding::~DelayedForwarding() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (const std::string& interface : interfaces_) {
    ns_.Ip({"rule", "del", "iif", interface, "lookup", kTable, "priority", kPriority});
  }
  if (tun_fd_ >= 0) close(tun_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

uint64_t DelayedForwarding::dropped() const { return dropped_.load(); }

void DelayedForwarding::Run() {
  // By due time; packets due at the same time keep their order.
  std::multimap<Clock::time_point, std::vector<uint8_t>> held;
  std::vector<uint8_t> buffer(65536);
  std::mt19937 random(impairment_.seed);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  std::uniform_int_distribution<int64_t> jitter(0, impairment_.jitter.count());
  while (true) {
    timespec timeout{};
    timespec* wait = nullptr;
    if (!held.empty()) {
      const auto left = std::max(held.begin()->first - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      wait = &timeout;
    }
    pollfd fds[2] = {{tun_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (ppoll(fds, 2, wait, nullptr) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    const Clock::time_point arrived = Clock::now();
    while (true) {
      const ssize_t n = read(tun_fd_, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (impairment_.observer) impairment_.observer(buffer.data(), static_cast<size_t>(n));
      if (held.size() >= kHoldLimit) {
        dropped_.fetch_add(1);
        continue;
      }
      auto due = arrived + impairment_.delay + std::chrono::microseconds(jitter(random));
      if (impairment_.reorder > 0 && share(random) < impairment_.reorder) {
        due += impairment_.reorder_hold;
        reordered_.fetch_add(1);
      }
      std::vector<uint8_t> packet(buffer.begin(), buffer.begin() + n);
      if (impairment_.duplicate > 0 && share(random) < impairment_.duplicate) {
        held.emplace(due, packet);
        duplicated_.fetch_add(1);
      }
      held.emplace(due, std::move(packet));
    }
    const Clock::time_point now = Clock::now();
    while (!held.empty() && held.begin()->first <= now) {
      const std::vector<uint8_t>& packet = held.begin()->second;
      if (write(tun_fd_, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) dropped_.fetch_add(1);
      held.erase(held.begin());
    }
  }
}

}  // namespace brennvale::testing
