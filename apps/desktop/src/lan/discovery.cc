#include "lan/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lan/endpoints.h"

namespace brennvale::lan {

namespace {

using nlohmann::json;

std::string Cut(const json& object, const char* key, size_t limit) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  const auto& text = it->get_ref<const std::string&>();
  return text.substr(0, limit);
}

std::optional<uint32_t> ReadPort(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<uint32_t>(number);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number >= 0) || number >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint32_t>(static_cast<uint64_t>(number));
  }
  return std::nullopt;
}

bool IsLowerHex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

sockaddr_in Ipv4(const std::string& address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &out.sin_addr);
  return out;
}

std::string DirectedBroadcast(const LocalAddress& local) {
  if (local.prefix_length < 1 || local.prefix_length > 31) return "255.255.255.255";
  in_addr address{};
  if (inet_pton(AF_INET, local.address.c_str(), &address) != 1) return "255.255.255.255";
  const uint32_t host_bits = (uint32_t{1} << (32 - local.prefix_length)) - 1;
  address.s_addr = htonl(ntohl(address.s_addr) | host_bits);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool IsPrivateIpv4(const LocalAddress& local) {
  return local.address.find(':') == std::string::npos && IsPrivateNetworkAddress(local.address);
}

void SendTo(int fd, const std::string& payload, const std::string& address, uint16_t port) {
  const sockaddr_in target = Ipv4(address, port);
  for (;;) {
    if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) >= 0)
      return;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    pollfd entry{fd, POLLOUT, 0};
    poll(&entry, 1, 100);
  }
}

}  // namespace

std::optional<ReceivedAnnouncement> ParseAnnouncement(std::string_view datagram, const std::string& source_address) {
  if (!IsPrivateNetworkAddress(source_address)) return std::nullopt;
  const json document = json::parse(datagram.begin(), datagram.end(), nullptr, false, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  auto magic = document.find("magic");
  if (magic == document.end() || !magic->is_string() || *magic != kDiscoveryMagic) return std::nullopt;
  ReceivedAnnouncement out;
  out.device_id = Cut(document, "device_id", 64);
  auto port = document.find("port");
  if (out.device_id.empty() || port == document.end()) return std::nullopt;
  const std::optional<uint32_t> number = ReadPort(*port);
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  out.port = *number;
  out.host_name = Cut(document, "host_name", 64);
  if (out.host_name.empty()) out.host_name = source_address;
  out.platform = Cut(document, "platform", 24);
  out.preferred_ip = Cut(document, "preferred_ip", 64);
  out.fingerprint = Cut(document, "fingerprint", 128);
  return out;
}

std::string WriteAnnouncement(const Announcement& a) {
  const json document = {{"device_id", a.device_id},     {"fingerprint", a.fingerprint}, {"host_name", a.host_name},
                         {"magic", kDiscoveryMagic},     {"platform", a.platform},       {"port", a.port},
                         {"preferred_ip", a.preferred_ip}};
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

Discovery::Discovery() : Discovery(Options{}) {}

Discovery::Discovery(Options options) : options_(std::move(options)) {
  wake_fd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  receive_fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (receive_fd_.Valid()) {
    const int on = 1;
    setsockopt(receive_fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(receive_fd_.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    const sockaddr_in any = Ipv4("0.0.0.0", options_.port);
    if (bind(receive_fd_.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      receive_fd_.Reset();
    } else {
      JoinGroup();
    }
  }
  send_fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (send_fd_.Valid()) {
    const int on = 1;
    const unsigned char ttl = 1;
    const unsigned char loop = 0;
    setsockopt(send_fd_.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(send_fd_.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(send_fd_.Get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  }
  worker_ = std::thread([this] { Run(); });
}

Discovery::~Discovery() { Stop(); }

std::chrono::steady_clock::time_point Discovery::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::vector<LocalAddress> Discovery::Interfaces() const {
  return options_.interfaces ? options_.interfaces() : ListMulticastAddresses();
}

void Discovery::Wake() {
  if (!wake_fd_.Valid()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_.Get(), &one, sizeof one);
}

void Discovery::Stop() {
  if (stopping_.exchange(true)) return;
  Wake();
  if (worker_.joinable()) worker_.join();
  receive_fd_.Reset();
  send_fd_.Reset();
}

void Discovery::SetAnnouncement(Announcement announcement) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    now = announcement.port != local_.port || announcement.preferred_ip != local_.preferred_ip ||
          announcement.device_id != local_.device_id;
    local_ = std::move(announcement);
  }
  if (now && !stopping_.load()) {
    announce_now_.store(true);
    Wake();
  }
}

std::vector<DiscoveredDevice> Discovery::Devices() {
  std::vector<DiscoveredDevice> out;
  {
    std::lock_guard lock(mutex_);
    const auto now = Now();
    for (const auto& [id, device] : devices_) {
      if (now - device.last_seen <= options_.entry_life) out.push_back(device);
    }
  }
  std::sort(out.begin(), out.end(), [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
    return std::tie(a.host_name, a.address) < std::tie(b.host_name, b.address);
  });
  return out;
}

void Discovery::JoinGroup() {
  if (!receive_fd_.Valid()) return;
  for (const LocalAddress& local : Interfaces()) {
    if (!IsPrivateIpv4(local)) continue;
    ip_mreq request{};
    inet_pton(AF_INET, kDiscoveryGroup, &request.imr_multiaddr);
    inet_pton(AF_INET, local.address.c_str(), &request.imr_interface);
    setsockopt(receive_fd_.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
  }
}

void Discovery::Announce() {
  if (!send_fd_.Valid() || stopping_.load()) return;
  Announcement local;
  {
    std::lock_guard lock(mutex_);
    local = local_;
  }
  if (local.device_id.empty() || local.port == 0) return;
  const std::string datagram = WriteAnnouncement(local);
  SendTo(send_fd_.Get(), datagram, "255.255.255.255", options_.port);
  for (const LocalAddress& address : Interfaces()) {
    if (!IsPrivateIpv4(address)) continue;
    SendTo(send_fd_.Get(), datagram, DirectedBroadcast(address), options_.port);
    in_addr interface{};
    inet_pton(AF_INET, address.address.c_str(), &interface);
    if (setsockopt(send_fd_.Get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) == 0) {
      SendTo(send_fd_.Get(), datagram, kDiscoveryGroup, options_.port);
    }
  }
}

void Discovery::Prune() {
  std::lock_guard lock(mutex_);
  const auto now = Now();
  std::erase_if(devices_, [&](const auto& entry) { return now - entry.second.last_seen > options_.entry_life; });
}

void Discovery::HandleDatagram(std::string_view datagram, const std::string& source_address) {
  std::optional<ReceivedAnnouncement> received = ParseAnnouncement(datagram, source_address);
  if (!received) return;
  std::lock_guard lock(mutex_);
  if (received->device_id == local_.device_id) return;
  const auto now = Now();
  auto it = devices_.find(received->device_id);
  if (it == devices_.end()) {
    if (devices_.size() >= options_.max_devices) {
      std::erase_if(devices_, [&](const auto& entry) { return now - entry.second.last_seen > options_.entry_life; });
      if (devices_.size() >= options_.max_devices) return;
    }
    it = devices_.emplace(received->device_id, DiscoveredDevice{}).first;
  }
  DiscoveredDevice& device = it->second;
  const bool sticks = !device.address.empty() && device.address == received->preferred_ip &&
                      now - device.last_seen < options_.sticky_address;
  device.device_id = received->device_id;
  device.host_name = std::move(received->host_name);
  device.platform = std::move(received->platform);
  device.port = received->port;
  if (IsLowerHex64(received->fingerprint)) device.fingerprint = std::move(received->fingerprint);
  if (!sticks) device.address = source_address;
  device.last_seen = now;
}

void Discovery::Run() {
  using std::chrono::steady_clock;
  auto next_tick = steady_clock::now() + options_.first_tick;
  char buffer[kDiscoveryDatagramBytes];
  while (!stopping_.load()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - steady_clock::now());
    pollfd entries[2] = {{wake_fd_.Get(), POLLIN, 0}, {receive_fd_.Get(), POLLIN, 0}};
    const int count = poll(entries, receive_fd_.Valid() ? 2 : 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (stopping_.load()) break;
    if (count > 0 && (entries[0].revents & POLLIN) != 0) {
      uint64_t value = 0;
      [[maybe_unused]] const ssize_t got = read(wake_fd_.Get(), &value, sizeof value);
      if (announce_now_.exchange(false)) Announce();
    }
    if (count > 0 && receive_fd_.Valid() && (entries[1].revents & POLLIN) != 0) {
      for (int i = 0; i < 64 && !stopping_.load(); ++i) {
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t size =
            recvfrom(receive_fd_.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
        if (size <= 0) break;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
        HandleDatagram(std::string_view(buffer, static_cast<size_t>(size)), text);
      }
    }
    if (steady_clock::now() >= next_tick) {
      ticks_ += 1;
      if (ticks_ % 5 == 0) JoinGroup();
      Announce();
      Prune();
      next_tick = steady_clock::now() + options_.tick_period;
    }
  }
}

}  // namespace brennvale::lan
