// Dials one LAN name through the system resolver from a mount namespace of
// its own, in which test-made files stand in for /etc/hosts and
// /etc/resolv.conf, inside a given network namespace. Prints one line:
//   Opened <remote address> <statistics>   or   Closed <reason>|<statistics>
//
//   lan_dial_probe --netns NAME --hosts FILE --resolv FILE
//                  [--deadline-ms N] NAME PORT [FINGERPRINT]
// Without --deadline-ms the transport's own dial deadline holds.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lan/transport.h"

namespace {

using brennvale::lan::DialEndpoint;
using brennvale::lan::Transport;

int Usage(const char* why) {
  std::fprintf(stderr, "lan_dial_probe: %s\n", why);
  return 2;
}

// Runs before any thread exists: the mount namespace is the process's own.
bool EnterNamespaces(const std::string& netns, const std::string& hosts, const std::string& resolv) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return false;
  if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return false;
  const std::string path = "/var/run/netns/" + netns;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

}  // namespace

int main(int argc, char** argv) {
  std::string netns, hosts, resolv;
  long deadline_ms = 0;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string key = argv[i];
    if (key == "--netns") {
      netns = argv[i + 1];
    } else if (key == "--hosts") {
      hosts = argv[i + 1];
    } else if (key == "--resolv") {
      resolv = argv[i + 1];
    } else if (key == "--deadline-ms") {
      deadline_ms = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      return Usage("unknown option");
    }
  }
  if (argc - i < 2 || netns.empty() || hosts.empty() || resolv.empty()) return Usage("missing arguments");
  const std::string name = argv[i];
  const int32_t port = static_cast<int32_t>(std::strtol(argv[i + 1], nullptr, 10));
  const std::string fingerprint = argc - i > 2 ? argv[i + 2] : "";
  if (!EnterNamespaces(netns, hosts, resolv)) {
    std::perror("lan_dial_probe: namespaces");
    return 3;
  }

  Transport::Options options;
  if (deadline_ms > 0) options.dial_deadline = std::chrono::milliseconds(deadline_ms);
  Transport transport(options);
  const auto channel = transport.Connect(DialEndpoint{DialEndpoint::Kind::Name, name, port}, fingerprint);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& event : transport.TakeEvents()) {
      if (event.channel != channel) continue;
      if (event.kind == Transport::EventKind::Opened) {
        std::printf("Opened %s %s\n", channel->remote_address.c_str(), channel->statistics.c_str());
        return 0;
      }
      if (event.kind == Transport::EventKind::Closed) {
        std::printf("Closed %s|%s\n", event.text.c_str(), channel->statistics.c_str());
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("NoOutcome\n");
  return 1;
}
