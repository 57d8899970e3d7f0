#pragma once

// Network namespaces for tests that need real routing, NAT and servers
// without touching the host's network. Everything made here is removed by
// the destructors, also when a test fails.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brennvale::testing {

// False only when this kernel cannot make network namespaces at all; the
// suites skip then and only then.
bool KernelHasNetworkNamespaces();

// Empty when the harness can make namespaces here, else why not. On a kernel
// that has them, any reason it gives (no root, no ip tool, a failing
// `ip netns add`) fails the run.
std::string NamespaceSupportProblem();

class NetworkNamespace {
 public:
  // The name gets the process id appended so parallel runs never collide.
  explicit NetworkNamespace(const std::string& base_name);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }

  // `ip -n <ns> <args...>`; true on exit status 0.
  bool Ip(const std::vector<std::string>& args) const;
  bool Nft(const std::string& ruleset) const;
  // Packets the named counter of an inet table has counted; -1 when it
  // cannot be read.
  long NftCounterPackets(const std::string& table, const std::string& counter) const;
  bool Sysctl(const std::string& key, const std::string& value) const;

  // Runs fn on a thread that lives in this namespace; sockets it (and the
  // threads it starts) opens belong to the namespace.
  void Run(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// A UDP socket of a namespace, bound to one of its addresses.
class UdpSocket {
 public:
  UdpSocket(const NetworkNamespace& ns, const std::string& address, uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool SendTo(const std::string& address, uint16_t port, const std::string& payload) const;

  struct Datagram {
    std::string payload;
    std::chrono::system_clock::time_point arrived;  // the kernel's stamp
  };
  // The next datagram; an empty one when none comes within the time-out.
  Datagram Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  int fd_ = -1;
};

// A veth pair between two namespaces, addressed and up.
bool LinkNamespaces(const NetworkNamespace& a, const std::string& a_interface, const std::string& a_cidr,
                    const NetworkNamespace& b, const std::string& b_interface, const std::string& b_cidr);

// `left` and `right` each on a link of their own to `router`, which forwards
// between them: router wan0 10.<subnet>.1.1 to left lan0 10.<subnet>.1.2,
// router wan1 10.<subnet>.2.1 to right lan0 10.<subnet>.2.2; both sides route
// everything through the router.
bool RouteThrough(const NetworkNamespace& router, const NetworkNamespace& left, const NetworkNamespace& right,
                  int subnet);

// coturn in a namespace with long-term credentials, stopped by the destructor.
// With `classic_stun` it also answers Binding requests without the RFC 5389
// magic cookie, which libnice's server-reflexive discovery sends.
// A `CoturnSecret` instead of a user makes it take the time-limited
// credentials our signalling server computes from that shared secret.
struct CoturnSecret {
  std::string secret;
};

class CoturnServer {
 public:
  CoturnServer(const NetworkNamespace& ns, const std::string& address, uint16_t port, const std::string& user,
               const std::string& password, bool classic_stun = false);
  CoturnServer(const NetworkNamespace& ns, const std::string& address, uint16_t port, const CoturnSecret& secret);
  ~CoturnServer();
  CoturnServer(const CoturnServer&) = delete;
  CoturnServer& operator=(const CoturnServer&) = delete;
  // Waits (bounded) until the server accepts TCP connections.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  void Launch(std::vector<std::string> auth, bool classic_stun);

  const NetworkNamespace& ns_;
  std::string address_;
  uint16_t port_;
  pid_t pid_ = -1;
  std::string log_path_;
};

}  // namespace brennvale::testing
