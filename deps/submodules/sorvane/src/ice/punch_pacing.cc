#include "ice/punch_pacing.h"

#include <openssl/rand.h>

#include <algorithm>

namespace sorvane::punch {

bool PunchRandom32(uint32_t& out) {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  out = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  return true;
}

std::vector<uint16_t> PickTargetPorts(uint32_t count, const std::set<uint16_t>& excluded, const Random32& random) {
  if (count < 1 || count > 1024 || !random) return {};
  std::vector<uint16_t> candidates;
  candidates.reserve(65536 - 1024);
  for (uint32_t port = 1024; port <= 65535; ++port) {
    if (!excluded.contains(static_cast<uint16_t>(port))) candidates.push_back(static_cast<uint16_t>(port));
  }
  if (candidates.size() < count) return {};
  // Partial Fisher-Yates with rejection sampling, so every port is equally likely.
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t a = candidates.size() - i;
    const uint64_t limit = ((uint64_t{1} << 32) / a) * a;
    std::optional<uint32_t> accepted;
    for (int draw = 0; draw < 32 && !accepted; ++draw) {
      uint32_t r = 0;
      if (!random(r)) return {};
      if (r < limit) accepted = r;
    }
    if (!accepted) return {};
    std::swap(candidates[i], candidates[i + *accepted % a]);
  }
  candidates.resize(count);
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

ProbeWindow ProbeWindowFor(int64_t start_ms, int64_t deadline_ms, uint32_t round_duration_ms, uint32_t reserve_ms) {
  if (start_ms < 0 || start_ms >= deadline_ms) return {};
  if (reserve_ms < 3000 || reserve_ms > 15000 || round_duration_ms < 1 || round_duration_ms > 15000) return {};
  if (static_cast<int64_t>(reserve_ms) >= deadline_ms - start_ms) return {};
  ProbeWindow window;
  window.probe_end_ms = start_ms + std::min<int64_t>(deadline_ms - start_ms - reserve_ms, round_duration_ms);
  window.round_end_ms = std::min<int64_t>(window.probe_end_ms + reserve_ms, deadline_ms);
  return window;
}

void ProbeBucket::Init(uint32_t rate_pps, uint32_t burst, int64_t now_ms) {
  rate_pps_ = rate_pps;
  burst_ = burst;
  tokens_ = int64_t{burst} * 1000;
  last_refill_ms_ = now_ms;
}

bool ProbeBucket::Refill(int64_t now_ms) {
  if (now_ms < last_refill_ms_) return false;
  const int64_t cap = int64_t{burst_} * 1000;
  // Capping the elapsed time keeps rate x elapsed from overflowing after a long pause.
  const int64_t elapsed = std::min(now_ms - last_refill_ms_, cap);
  tokens_ = std::min(tokens_ + int64_t{rate_pps_} * elapsed, cap);
  last_refill_ms_ = now_ms;
  return tokens_ >= 1000;
}

bool ProbeBucket::TryTake(int64_t now_ms) {
  Refill(now_ms);
  if (tokens_ < 1000) return false;
  tokens_ -= 1000;
  return true;
}

std::optional<uint64_t> RoundPacer::Due(int64_t now_ms) const {
  if (items_per_round_ == 0 || rounds_done_ >= rounds_allowed_ || now_ms < next_round_start_ms_) return std::nullopt;
  return index_;
}

void RoundPacer::Advance(int64_t now_ms) {
  if (items_per_round_ == 0 || rounds_done_ >= rounds_allowed_ || now_ms < next_round_start_ms_) return;
  if (index_ == 0) round_start_ms_ = now_ms;
  ++index_;
  if (index_ == items_per_round_) {
    index_ = 0;
    ++rounds_done_;
    next_round_start_ms_ = std::max(now_ms, round_start_ms_ + 1000);
  }
}

}  // namespace sorvane::punch
