#pragma once

// Desktop automation requests of a connected controller: validation,
// short-lived snapshots that later requests refer to, and the reply objects.
// Runs on the main thread, one request per tick.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "gui/features/automation/desktop_snapshot.h"

namespace brennvale {

struct StoredDesktopSnapshot {
  std::string id;
  std::string owner;
  std::chrono::steady_clock::time_point expiry;
  std::vector<DesktopElement> elements;
  bool truncated = false;
};

class DesktopSnapshotStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxSnapshots = 8;

  explicit DesktopSnapshotStore(std::function<Clock::time_point()> clock = [] { return Clock::now(); })
      : clock_(std::move(clock)) {}

  Clock::time_point Now() const { return clock_(); }
  std::deque<StoredDesktopSnapshot>& snapshots() { return snapshots_; }
  uint64_t issued = 0;

 private:
  std::function<Clock::time_point()> clock_;
  std::deque<StoredDesktopSnapshot> snapshots_;
};

// Raises std::invalid_argument or std::runtime_error whose message is the
// error code; JSON type errors pass through with the library's message.
nlohmann::json HandleDesktopRequest(DesktopBackend& backend, DesktopSnapshotStore& store,
                                    const std::string& controller_id, const nlohmann::json& request);

}  // namespace brennvale
