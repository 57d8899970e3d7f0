#pragma once

// In-memory stand-ins for the hub's network layer and clock: sent texts and
// closes are recorded, scheduled tasks run when the fake time passes them.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "signal_server/signal_hub.h"

namespace brennvale::signal_server::testing {

class FakeHubClock : public HubClock {
 public:
  int64_t NowSeconds() override { return wall_s + steady_ms / 1000; }
  int64_t SteadyMs() override { return steady_ms; }
  int64_t wall_s = 1'800'000'000;
  int64_t steady_ms = 1'000'000;
};

class FakeHubTransport : public HubTransport {
 public:
  struct Closed {
    int code;
    std::string reason;
  };

  explicit FakeHubTransport(FakeHubClock& clock) : clock_(clock) {}

  void Send(ConnectionId id, const std::string& text) override { sent[id].push_back(text); }
  void Close(ConnectionId id, int code, const std::string& reason) override {
    closed.emplace(id, Closed{code, reason});
  }
  void Ping(ConnectionId id) override { ++pings[id]; }
  bool IsOpen(ConnectionId id) override { return !closing.count(id); }
  void Schedule(int64_t delay_ms, std::function<void()> task) override {
    tasks.emplace(clock_.steady_ms + delay_ms, std::move(task));
  }

  // Moves the fake time on by `ms`, running tasks that come due.
  void Advance(int64_t ms) {
    int64_t until = clock_.steady_ms + ms;
    while (!tasks.empty() && tasks.begin()->first <= until) {
      auto node = tasks.extract(tasks.begin());
      clock_.steady_ms = node.key();
      node.mapped()();
    }
    clock_.steady_ms = until;
  }

  // Parsed messages sent to `id` since the last call, optionally one type.
  std::vector<nlohmann::json> Take(ConnectionId id, const std::string& type = "") {
    std::vector<nlohmann::json> out;
    for (const auto& text : sent[id]) {
      auto msg = nlohmann::json::parse(text);
      if (type.empty() || msg.value("type", "") == type) out.push_back(std::move(msg));
    }
    sent[id].clear();
    return out;
  }

  std::map<ConnectionId, std::vector<std::string>> sent;
  std::map<ConnectionId, Closed> closed;
  std::map<ConnectionId, int> pings;
  // Connections whose close has begun.
  std::set<ConnectionId> closing;
  std::multimap<int64_t, std::function<void()>> tasks;

 private:
  FakeHubClock& clock_;
};

}  // namespace brennvale::signal_server::testing
