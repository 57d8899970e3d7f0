#pragma once

// An in-memory host: interface addresses, link states, wired flags and
// route answers described by the test.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ice/network_interfaces.h"

namespace sorvane::testing {

inline sockaddr_storage MakeAddress(const std::string& text, uint32_t scope = 0) {
  sockaddr_storage out{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_scope_id = scope;
  }
  return out;
}

class FakeNetworkInterfaces final : public NetworkInterfaceSource {
 public:
  static constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

  void Add(const std::string& name, const std::string& address, unsigned flags = kUpRunning, unsigned scope = 0) {
    InterfaceAddress entry;
    entry.name = name;
    entry.flags = flags;
    entry.has_address = !address.empty();
    if (entry.has_address) entry.address = MakeAddress(address, scope);
    entries_.push_back(entry);
    if (!indices_.count(name)) indices_[name] = static_cast<unsigned>(indices_.size() + 1);
  }
  void SetLink(const std::string& name, std::optional<bool> active) { links_[name] = active; }
  void SetWired(const std::string& name) { wired_[name] = true; }
  // getifaddrs fails with `error`.
  void FailListing(int error = ENOMEM) { fail_error_ = error; }
  // An entry of the fallback configuration list; no flags when they cannot be read.
  void AddConfigured(const std::string& name, const std::string& address, std::optional<unsigned> flags = kUpRunning) {
    configured_.push_back(ConfiguredInterface{name, MakeAddress(address), flags});
  }
  void FailConfigured() { configured_fails_ = true; }

  std::optional<std::vector<InterfaceAddress>> Addresses() const override {
    if (fail_error_ != 0) {
      errno = fail_error_;
      return std::nullopt;
    }
    return entries_;
  }
  std::optional<std::vector<ConfiguredInterface>> ConfiguredInterfaces() const override {
    if (configured_fails_) return std::nullopt;
    return configured_;
  }
  std::optional<bool> LinkActive(const std::string& name) const override {
    const auto it = links_.find(name);
    return it == links_.end() ? std::nullopt : it->second;
  }
  bool IsWired(const std::string& name) const override { return wired_.count(name) > 0; }
  unsigned IndexOf(const std::string& name) const override {
    const auto it = indices_.find(name);
    return it == indices_.end() ? 0 : it->second;
  }
  std::vector<std::string> InterfaceNames() const override {
    std::vector<std::string> names;
    for (const auto& entry : entries_) {
      bool seen = false;
      for (const auto& n : names) seen = seen || n == entry.name;
      if (!seen) names.push_back(entry.name);
    }
    return names;
  }

 private:
  std::vector<InterfaceAddress> entries_;
  std::map<std::string, std::optional<bool>> links_;
  std::map<std::string, bool> wired_;
  std::map<std::string, unsigned> indices_;
  std::vector<ConfiguredInterface> configured_;
  int fail_error_ = 0;
  bool configured_fails_ = false;
};

class FakeRoutes final : public RouteSource {
 public:
  explicit FakeRoutes(std::optional<RouteFlags> answer) : answer_(answer) {}
  std::optional<RouteFlags> Query(const sockaddr_storage& local, const sockaddr_storage& remote) const override {
    last_local_ = local;
    last_remote_ = remote;
    ++queries_;
    return answer_;
  }
  const sockaddr_storage& last_remote() const { return last_remote_; }
  const sockaddr_storage& last_local() const { return last_local_; }
  int queries() const { return queries_; }

 private:
  std::optional<RouteFlags> answer_;
  mutable sockaddr_storage last_local_{};
  mutable sockaddr_storage last_remote_{};
  mutable int queries_ = 0;
};

}  // namespace sorvane::testing
