#pragma once

// The test's signalling server for programs in network namespaces of their
// own: a listener on each namespace's loopback carries its connections to
// the server on the test's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "testing/network_namespace.h"

namespace brennvale::testing {

// The signalling server listens on the test's loopback; each installation's
// namespace gets a listener on its own loopback at the same port, whose
// connections are carried to the server. The programs keep the server's
// name (the certificate's) and reach nothing else through it.
class SignallingRelay {
 public:
  ~SignallingRelay() { Stop(); }

  bool Start(const NetworkNamespace& ns, uint16_t port) {
    port_ = port;
    ns.Run([&] {
      listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int off = 0, on = 1;
      setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_port = htons(port);
      at.sin6_addr = in6addr_any;
      if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener_, 16) != 0) {
        close(listener_);
        listener_ = -1;
      }
    });
    if (listener_ < 0) return false;
    running_ = true;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(std::exchange(listener_, -1));
  }

 private:
  // One thread for all: accepts, dials the server from the test's own
  // namespace and copies both ways.
  void Serve() {
    std::vector<std::array<int, 2>> pairs;
    while (running_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& pair : pairs) {
        fds.push_back({pair[0], POLLIN, 0});
        fds.push_back({pair[1], POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      const size_t polled = pairs.size();
      if (fds[0].revents & POLLIN) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client >= 0 && server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          pairs.push_back({client, server});
        } else {
          if (client >= 0) close(client);
          if (server >= 0) close(server);
        }
      }
      std::vector<size_t> ended;
      for (size_t i = 0; i < polled; ++i) {
        for (int side = 0; side < 2; ++side) {
          if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buffer[16384];
          const ssize_t n = read(pairs[i][side], buffer, sizeof buffer);
          if (n <= 0 || !WriteAll(pairs[i][1 - side], buffer, size_t(n))) {
            ended.push_back(i);
            break;
          }
        }
      }
      for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
        close(pairs[*it][0]);
        close(pairs[*it][1]);
        pairs.erase(pairs.begin() + long(*it));
      }
    }
    for (const auto& pair : pairs) {
      close(pair[0]);
      close(pair[1]);
    }
  }
  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }

  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace brennvale::testing
