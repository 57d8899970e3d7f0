#pragma once

// Installations on one local network find each other without a server: each
// one with a listener announces itself by UDP broadcast and multicast every
// two seconds and keeps the announcements it hears, for a few seconds, as
// the discovered devices. The discovered fingerprint is only a hint: dialling
// a device still needs the user to accept the host key it presents.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "lan/local_addresses.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale::lan {

inline constexpr char kDiscoveryMagic[] = "Tolvaren-LAN-v1";
inline constexpr uint16_t kDiscoveryPort = 52889;
inline constexpr char kDiscoveryGroup[] = "239.255.77.77";
inline constexpr size_t kDiscoveryDatagramBytes = 1024;

struct Announcement {
  std::string device_id;
  std::string host_name;
  std::string platform;
  std::string preferred_ip;
  uint32_t port = 0;
  std::string fingerprint;
  bool operator==(const Announcement&) const = default;
};

struct DiscoveredDevice {
  std::string device_id;
  std::string host_name;
  std::string platform;
  std::string address;
  uint32_t port = 0;
  std::string fingerprint;
  std::chrono::steady_clock::time_point last_seen{};
};

// What a receiver keeps of one datagram; nothing when it is dropped.
struct ReceivedAnnouncement {
  std::string device_id;
  std::string host_name;
  std::string platform;
  std::string preferred_ip;
  uint32_t port = 0;
  std::string fingerprint;  // cut to 128 bytes, not yet checked
};
std::optional<ReceivedAnnouncement> ParseAnnouncement(std::string_view datagram, const std::string& source_address);
std::string WriteAnnouncement(const Announcement& announcement);

class Discovery {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    uint16_t port = kDiscoveryPort;
    std::chrono::milliseconds first_tick{150};
    std::chrono::milliseconds tick_period{2000};
    std::chrono::seconds entry_life{9};
    std::chrono::seconds sticky_address{4};
    // Entries kept at most; announcements of further devices are dropped
    // until old ones expire.
    size_t max_devices = 256;
    Clock clock;  // the steady clock when empty
    // The interfaces to announce on and join the group on.
    std::function<std::vector<LocalAddress>()> interfaces;
  };

  Discovery();
  explicit Discovery(Options options);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  void SetAnnouncement(Announcement announcement);
  std::vector<DiscoveredDevice> Devices();
  void Stop();

  // Whether the receive socket could be bound.
  bool Receiving() const { return receive_fd_.Valid(); }

  // One received datagram from a source address; the worker's step, public
  // for the table tests.
  void HandleDatagram(std::string_view datagram, const std::string& source_address);

 private:
  void Run();
  void JoinGroup();
  void Announce();
  void Prune();
  void Wake();
  std::chrono::steady_clock::time_point Now() const;
  std::vector<LocalAddress> Interfaces() const;

  Options options_;
  UniqueFd receive_fd_;
  UniqueFd send_fd_;
  UniqueFd wake_fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> announce_now_{false};
  uint64_t ticks_ = 0;  // worker thread
  std::mutex mutex_;
  Announcement local_ GUARDED_BY(mutex_);
  std::map<std::string, DiscoveredDevice> devices_ GUARDED_BY(mutex_);
  std::thread worker_;
};

}  // namespace brennvale::lan
