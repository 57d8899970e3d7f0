#pragma once

// Scheduling pieces of the punch runtime: target ports of the anchor side,
// the window of one probing round, the probe-rate bucket and the pacer that
// keeps repeated rounds a second apart. No locks, no clock: callers pass
// monotonic milliseconds.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace sorvane::punch {

// Fills the output with random bits; false when the generator failed.
using Random32 = std::function<bool(uint32_t&)>;

bool PunchRandom32(uint32_t& out);

// `count` distinct ports from 1024..65535 outside `excluded`, ascending;
// empty when count is not 1..1024, the random source fails or too few remain.
std::vector<uint16_t> PickTargetPorts(uint32_t count, const std::set<uint16_t>& excluded, const Random32& random);

struct ProbeWindow {
  int64_t probe_end_ms = 0;
  int64_t round_end_ms = 0;
  bool operator==(const ProbeWindow&) const = default;
};

// Probing lasts at most one round and leaves the reserve before the deadline
// for ICE to settle; (0, 0) when no such window fits.
ProbeWindow ProbeWindowFor(int64_t start_ms, int64_t deadline_ms, uint32_t round_duration_ms, uint32_t reserve_ms);

// Token bucket in thousandths of a packet.
class ProbeBucket {
 public:
  void Init(uint32_t rate_pps, uint32_t burst, int64_t now_ms);
  bool Refill(int64_t now_ms);
  bool TryTake(int64_t now_ms);

  int64_t tokens() const { return tokens_; }

 private:
  uint32_t rate_pps_ = 0;
  uint32_t burst_ = 0;
  int64_t tokens_ = 0;
  int64_t last_refill_ms_ = 0;
};

// Hands out one round item by item; a round begins no earlier than 1000 ms
// after the previous one began.
class RoundPacer {
 public:
  RoundPacer() = default;
  RoundPacer(uint64_t items_per_round, uint32_t rounds_allowed)
      : items_per_round_(items_per_round), rounds_allowed_(rounds_allowed) {}

  std::optional<uint64_t> Due(int64_t now_ms) const;
  void Advance(int64_t now_ms);

  uint32_t rounds_done() const { return rounds_done_; }
  uint64_t items_per_round() const { return items_per_round_; }
  bool Finished() const { return rounds_done_ >= rounds_allowed_; }

 private:
  uint64_t items_per_round_ = 0;
  uint64_t index_ = 0;
  uint32_t rounds_allowed_ = 0;
  uint32_t rounds_done_ = 0;
  int64_t next_round_start_ms_ = 0;
  int64_t round_start_ms_ = 0;
};

}  // namespace sorvane::punch
