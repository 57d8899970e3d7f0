#pragma once

// The offline rule of the signalling connection: a server peer that stays
// offline for two minutes is made to reconnect, unless the library is
// already retrying, the server's certificate was refused or the service
// refused this device's identity (then only the user asks again).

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

}  // namespace brennvale
