// Discovery between two network namespaces joined by a veth pair: datagram
// tables from a raw UDP sender, expiry and the sticky address on a fake
// clock, the table bound under a flood, and what the announcer puts on the
// wire (TTL 1 on the multicast copy).

#include "lan/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/network_namespace.h"
#include "testing/wait_until.h"

namespace brennvale::lan {
namespace {

using brennvale::testing::NetworkNamespace;
using brennvale::testing::UdpSocket;
using brennvale::testing::WaitUntil;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kSender[] = "10.79.0.1";
constexpr char kSecondSender[] = "10.79.0.3";
constexpr char kReceiver[] = "10.79.0.2";
const std::string kFingerprint(64, 'a');

// Time moves only when a test calls Advance, so ages come out exact to the nanosecond however
// slowly the machine runs. The count is atomic because a Discovery may read it from another thread
// while the test moves it.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds step) { ns_ += step.count(); }
  // The returned function captures this, so the clock must outlive every Discovery that was given
  // it.
  Discovery::Clock Function() {
    return [this] { return Now(); };
  }

 private:
  // Starts at one hour, 3.6e12 ns, so taking several seconds off the current time never goes below
  // zero. The product does not fit in 32 bits, hence the int64_t operand.
  std::atomic<int64_t> ns_{int64_t{3600} * 1000000000};
};

// A datagram that is accepted as it stands; the tests change one field at a time, so a refusal can
// be put down to that field.
json Datagram(const std::string& device_id) {
  return {{"magic", kDiscoveryMagic}, {"device_id", device_id}, {"port", 52888}, {"host_name", "h-" + device_id},
          {"platform", "macos"},      {"fingerprint", kFingerprint}, {"preferred_ip", ""}};
}

class DiscoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with discovery_
    // still null.
    if (!brennvale::testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "no network namespaces on this kernel";
    ASSERT_EQ(brennvale::testing::NamespaceSupportProblem(), "");
    sender_ns_ = std::make_unique<NetworkNamespace>("dscsend");
    receiver_ns_ = std::make_unique<NetworkNamespace>("dscrecv");
    ASSERT_TRUE(sender_ns_->ok() && receiver_ns_->ok());
    ASSERT_TRUE(brennvale::testing::LinkNamespaces(*sender_ns_, "en0", std::string(kSender) + "/24", *receiver_ns_,
                                                   "en0", std::string(kReceiver) + "/24"));
    // A second source address on the same interface lets one device id appear to arrive from two
    // hosts.
    ASSERT_TRUE(sender_ns_->Ip({"addr", "add", std::string(kSecondSender) + "/24", "dev", "en0"}));
    sender_ = std::make_unique<UdpSocket>(*sender_ns_, kSender, 0);
    second_sender_ = std::make_unique<UdpSocket>(*sender_ns_, kSecondSender, 0);
    ASSERT_TRUE(sender_->ok() && second_sender_->ok());
  }
  // Ends the Discovery first, while the clock it reads and the namespace it was built in still
  // exist.
  void TearDown() override { discovery_.reset(); }

  void StartReceiver(size_t max_devices = 256) {
    Discovery::Options options;
    options.clock = clock_.Function();
    options.max_devices = max_devices;
    // A socket belongs to the network namespace of the thread that opens it, and a new thread
    // inherits its creator's namespace. Built outside Run, the Discovery would work on the host's
    // network and hear nothing from the veth pair.
    receiver_ns_->Run([&] { discovery_ = std::make_unique<Discovery>(options); });
    ASSERT_TRUE(discovery_->Receiving());
  }
  void Send(const std::string& payload, const UdpSocket* from = nullptr) {
    ASSERT_TRUE((from ? from : sender_.get())->SendTo(kReceiver, kDiscoveryPort, payload));
  }
  // Returns a copy from a fresh listing on each call, so callers can poll it; nullopt means the id
  // is not listed at this moment of the fake clock.
  std::optional<DiscoveredDevice> Find(const std::string& device_id) {
    for (auto& device : discovery_->Devices()) {
      if (device.device_id == device_id) return device;
    }
    return std::nullopt;
  }
  // Datagrams from one socket arrive in order: once a later one is listed,
  // every earlier one has been handled.
  void SendSentinel(const std::string& id, const UdpSocket* from = nullptr) {
    // The id must be new to the table. One that is already listed would end the wait at once and
    // prove nothing about the datagrams sent before it.
    Send(Datagram(id).dump(), from);
    ASSERT_TRUE(WaitUntil(5s, [&] { return Find(id).has_value(); })) << id;
  }

  FakeClock clock_;
  std::unique_ptr<NetworkNamespace> sender_ns_;
  std::unique_ptr<NetworkNamespace> receiver_ns_;
  std::unique_ptr<UdpSocket> sender_;
  std::unique_ptr<UdpSocket> second_sender_;
  std::unique_ptr<Discovery> discovery_;
};

// Sends the whole table first, then a sentinel, and only then looks. A row that is absent at that
// point was refused, not merely late.
TEST_F(DiscoveryNetns, DatagramTable) {
  StartReceiver();
  // Gives the receiver an identity of its own, which the "self-device" row then repeats to show
  // that a host does not list itself. Port 0 keeps it from announcing.
  discovery_->SetAnnouncement({"self-device", "me", "macos", "", 0, ""});
  auto with = [](const std::string& id, const char* key, json value) {
    json d = Datagram(id);
    d[key] = std::move(value);
    return d.dump();
  };
  auto without = [](const std::string& id, const char* key) {
    json d = Datagram(id);
    d.erase(key);
    return d.dump();
  };
  // Pads a datagram to an exact length. The dump with an empty pad already counts the key and its
  // quotes, and each 'p' adds one byte: a base of 200 would need 824 of them to reach 1024. The
  // size must not be below the base, or the unsigned subtraction wraps.
  auto of_size = [](const std::string& id, size_t size) {
    json d = Datagram(id);
    d["pad"] = "";
    const size_t base = d.dump().size();
    d["pad"] = std::string(size - base, 'p');
    return d.dump();
  };
  const std::string long_id(100, 'L');
  struct Row {
    std::string id;
    std::string payload;
    bool listed;
    uint32_t port = 52888;
  };
  // The odd ports that are listed pin the conversion to an unsigned 32-bit number that comes
  // before the range check: 52888.9 loses its fraction, true becomes 1, and 4294967296 + 52888
  // keeps its low 32 bits, 52888. The last two payloads carry no id at all, so what they show is
  // that the receiver still handles the sentinel after them.
  const std::vector<Row> rows = {
      {"valid", Datagram("valid").dump(), true},
      {"magic-wrong", with("magic-wrong", "magic", "Tolvaren-LAN-v2"), false},
      {"magic-number", with("magic-number", "magic", 1), false},
      {"magic-missing", without("magic-missing", "magic"), false},
      {"port-0", with("port-0", "port", 0), false},
      {"port-65536", with("port-65536", "port", 65536), false},
      {"port-negative", with("port-negative", "port", -52888), false},
      {"port-string", with("port-string", "port", "52888"), false},
      {"port-null", with("port-null", "port", nullptr), false},
      {"port-1", with("port-1", "port", 1), true, 1},
      {"port-65535", with("port-65535", "port", 65535), true, 65535},
      {"port-fraction", with("port-fraction", "port", 52888.9), true, 52888},
      {"port-true", with("port-true", "port", true), true, 1},
      {"port-wraps", with("port-wraps", "port", uint64_t{4294967296} + 52888), true, 52888},
      {"", with("", "device_id", ""), false},
      {"size-1024", of_size("size-1024", 1024), true},
      {"size-1025", of_size("size-1025", 1025), false},
      {"self-device", Datagram("self-device").dump(), false},
      {"not-json", "{\"magic\":", false},
      {"array", "[1]", false},
  };
  for (const Row& row : rows) Send(row.payload);
  Send(Datagram(long_id).dump());
  SendSentinel("sentinel");
  for (const Row& row : rows) {
    const auto found = Find(row.id);
    EXPECT_EQ(found.has_value(), row.listed) << row.id;
    if (found && row.listed) { EXPECT_EQ(found->port, row.port) << row.id; }
  }
  // The id went out as 100 letters and must be found under its first 64.
  const auto cut = Find(long_id.substr(0, 64));
  ASSERT_TRUE(cut.has_value()) << "a long device id is cut to 64 bytes";
  const auto valid = Find("valid");
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->address, kSender);
  EXPECT_EQ(valid->host_name, "h-valid");
  EXPECT_EQ(valid->platform, "macos");
  EXPECT_EQ(valid->fingerprint, kFingerprint);

  // Host name falls back to the source address; an upper-case fingerprint is
  // not stored, a later valid one is.
  Send(without("nameless", "host_name"));
  Send(with("fp", "fingerprint", std::string(64, 'A')));
  SendSentinel("sentinel-2");
  EXPECT_EQ(Find("nameless")->host_name, kSender);
  EXPECT_EQ(Find("fp")->fingerprint, "");
  // The same id again, now with the lower-case fingerprint: the listed entry is filled in by a
  // later datagram.
  Send(Datagram("fp").dump());
  SendSentinel("sentinel-3");
  EXPECT_EQ(Find("fp")->fingerprint, kFingerprint);
}

TEST_F(DiscoveryNetns, EntriesExpireAfterNineSeconds) {
  StartReceiver();
  SendSentinel("device");
  clock_.Advance(9s);
  EXPECT_TRUE(Find("device")) << "exactly nine seconds old is still listed";
  // The limit is inclusive: an age of 9 s is kept and 9 s plus 1 ns is dropped.
  clock_.Advance(1ns);
  EXPECT_FALSE(Find("device"));
}

TEST_F(DiscoveryNetns, PreferredAddressSticksForFourSeconds) {
  StartReceiver();
  auto from = [&](const UdpSocket& socket, const char* expected) {
    // Moves the clock so that this datagram gets a last_seen of its own. The wait below compares
    // it with Now(), which tells the new datagram from the one before it.
    clock_.Advance(1ms);
    json d = Datagram("mover");
    d["preferred_ip"] = kSender;
    ASSERT_TRUE(socket.SendTo(kReceiver, kDiscoveryPort, d.dump()));
    ASSERT_TRUE(WaitUntil(5s, [&] {
      auto found = Find("mover");
      return found && found->last_seen == clock_.Now();
    }));
    EXPECT_EQ(Find("mover")->address, expected);
  };
  // On the fake clock the four datagrams arrive at 1 ms, 2 ms, 3 ms and 4.004 s. The third comes 1
  // ms after the preferred address was heard, so that address stays. The fourth comes 4.002 s
  // after it, past the four seconds, so the entry takes the real source again.
  from(*second_sender_, kSecondSender);
  from(*sender_, kSender);
  from(*second_sender_, kSender);  // within 4 s: the preferred address sticks
  clock_.Advance(4s);
  from(*second_sender_, kSecondSender);
}

TEST_F(DiscoveryNetns, FloodStaysWithinTheTableBound) {
  constexpr size_t kBound = 64;
  StartReceiver(kBound);
  // 400 distinct ids against 64 slots. The fake clock stands still meanwhile, so no entry can
  // expire and make room during the flood.
  for (int i = 0; i < 400; ++i) Send(Datagram("flood-" + std::to_string(i)).dump());
  ASSERT_TRUE(WaitUntil(10s, [&] { return discovery_->Devices().size() >= kBound; }));
  // A device already listed is still refreshed.
  const std::string first = discovery_->Devices().front().device_id;
  json update = Datagram(first);
  update["host_name"] = "renamed";
  // Announced again while it is not seen, as hosts repeat theirs: a receive
  // buffer still full of the flood drops a single datagram.
  auto last_sent = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(WaitUntil(5s, [&] {
    auto found = Find(first);
    if (found && found->host_name == "renamed") return true;
    if (std::chrono::steady_clock::now() - last_sent >= 250ms) {
      Send(update.dump());
      last_sent = std::chrono::steady_clock::now();
    }
    return false;
  }));
  // Exactly the bound: the refresh changed the entry in place, and the rest of the flood added
  // nothing.
  EXPECT_EQ(discovery_->Devices().size(), kBound);
  // Once the flood has expired, new devices get in again.
  clock_.Advance(10s);
  // Ten seconds is past the nine-second expiry, so the 64 old entries no longer hold their slots
  // and a new id can be listed.
  SendSentinel("after-flood");
}

// A raw receiver in the other namespace: every copy of one announcement,
// with its destination and TTL.
struct Copy {
  std::string payload;
  std::string destination;
  // Stays -1 when the kernel attached no TTL, which can't be mistaken for a real one.
  int ttl = -1;
};

// Listens inside ns until the multicast copy arrives or the window ends. An empty result can also
// mean that the socket could not be opened or bound, so a test that expects silence needs a second
// run that hears something.
std::vector<Copy> ReceiveCopies(const NetworkNamespace& ns, const char* join_on, std::chrono::milliseconds window) {
  std::vector<Copy> copies;
  ns.Run([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    // Lets this socket share the discovery port with another one that sets the same option.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // These two options make the kernel attach the TTL and the destination address to each
    // datagram; a plain receive would give only the payload and the source.
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in any{};
    // The address stays zero, which is any local address. A socket bound to the unicast address
    // would not be handed the broadcast and multicast copies.
    any.sin_family = AF_INET;
    any.sin_port = htons(kDiscoveryPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      close(fd);
      return;
    }
    ip_mreq request{};
    inet_pton(AF_INET, kDiscoveryGroup, &request.imr_multiaddr);
    // Names the interface to join on by its address, so the choice does not depend on the
    // namespace having a route for the group.
    inet_pton(AF_INET, join_on, &request.imr_interface);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    const auto end = std::chrono::steady_clock::now() + window;
    bool multicast_seen = false;
    while (!multicast_seen && std::chrono::steady_clock::now() < end) {
      pollfd entry{fd, POLLIN, 0};
      // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
      // arrives.
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[2048];
      char control[256];
      iovec io{buffer, sizeof buffer};
      // Built anew for each datagram, because recvmsg overwrites the control length with what it
      // used.
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t size = recvmsg(fd, &message, 0);
      if (size <= 0) continue;
      Copy copy;
      copy.payload.assign(buffer, static_cast<size_t>(size));
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP) continue;
        if (c->cmsg_type == IP_TTL) copy.ttl = *reinterpret_cast<int*>(CMSG_DATA(c));
        if (c->cmsg_type == IP_PKTINFO) {
          const auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
          char text[INET_ADDRSTRLEN] = {};
          // ipi_addr is the destination from the packet header, which is what tells a broadcast
          // copy from a multicast one.
          inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
          copy.destination = text;
        }
      }
      // The multicast copy ends the loop, so a broadcast copy is in the result only if it came
      // before it.
      multicast_seen = copy.destination == kDiscoveryGroup;
      copies.push_back(std::move(copy));
    }
    close(fd);
  });
  return copies;
}

TEST_F(DiscoveryNetns, AnnouncerSendsBroadcastAndMulticastWithTtlOne) {
  sender_ns_->Run([&] { discovery_ = std::make_unique<Discovery>(); });
  const Announcement announcement{"dev-1", "host-one", "macos", kSender, 52888, kFingerprint};
  discovery_->SetAnnouncement(announcement);
  const std::vector<Copy> copies = ReceiveCopies(*receiver_ns_, kReceiver, 8s);
  ASSERT_FALSE(copies.empty());
  // nlohmann::json keeps object keys sorted, so the bytes on the wire are fixed and can be
  // compared as text, whatever order the fields were set in.
  const std::string expected =
      R"({"device_id":"dev-1","fingerprint":")" + kFingerprint +
      R"(","host_name":"host-one","magic":"Tolvaren-LAN-v1","platform":"macos","port":52888,"preferred_ip":"10.79.0.1"})";
  bool multicast = false;
  bool broadcast = false;
  for (const Copy& copy : copies) {
    EXPECT_EQ(copy.payload, expected) << copy.destination;
    if (copy.destination == kDiscoveryGroup) {
      multicast = true;
      EXPECT_EQ(copy.ttl, 1);
    }
    // Either form will do: the subnet's own broadcast address for a /24, or the limited one.
    broadcast |= copy.destination == "10.79.0.255" || copy.destination == "255.255.255.255";
  }
  EXPECT_TRUE(multicast);
  EXPECT_TRUE(broadcast);
}

TEST_F(DiscoveryNetns, NothingIsSentWithoutAListenerPort) {
  sender_ns_->Run([&] { discovery_ = std::make_unique<Discovery>(); });
  discovery_->SetAnnouncement({"dev-1", "host-one", "macos", kSender, 0, kFingerprint});
  // The positive control: the same announcer with a port is heard.
  std::vector<Copy> copies = ReceiveCopies(*receiver_ns_, kReceiver, 2500ms);
  // With no multicast copy to end it early, the first wait lasts the full 2.5 s.
  EXPECT_TRUE(copies.empty());
  discovery_->SetAnnouncement({"dev-1", "host-one", "macos", kSender, 52888, kFingerprint});
  copies = ReceiveCopies(*receiver_ns_, kReceiver, 8s);
  EXPECT_FALSE(copies.empty());
}

}  // namespace
}  // namespace brennvale::lan
