#pragma once

// The offline rule of the signalling connection: a server peer that stays
// offline for two minutes is made to reconnect, unless the library is
// already retrying, the server's certificate was refused or the service
// refused this device's identity (then only the user asks again). The
// presence subscription goes out at most once a second: at once when asked
// for (a login, a list change, a failed send), else every 30 s.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brennvale {

class SignalRetryTimer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kOfflineLimit{120};

  // One tick; true when this tick must force a reconnect, which also
  // returns the timer to idle. `status` is the server peer's signalling
  // status, `login_mode` its device login mode.
  bool Tick(Clock::time_point now, bool has_peer, bool ip_direct_only, int32_t status, int32_t login_mode);
  void Reset() { deadline_ = {}; }
  bool Counting() const { return deadline_ != Clock::time_point{}; }

 private:
  Clock::time_point deadline_{};
};

class PresenceSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kMinGap{999'999'999};
  static constexpr std::chrono::seconds kRepeat{30};

  // Whether the subscription is to be sent now; `dirty` is taken (cleared)
  // only once the gap since the last send allows one.
  bool Due(Clock::time_point now, std::atomic<bool>& dirty);
  // After the send: a failed one is asked for again.
  void Sent(Clock::time_point now, bool ok, std::atomic<bool>& dirty);

 private:
  Clock::time_point due_{};
  Clock::time_point sent_{};
};

}  // namespace brennvale
