#pragma once

// Token bucket of bytes refilled at a bit rate; a rate of -1 grants all.

#include <cstdint>

namespace sorvane {

class ByteRateBudget {
 public:
  static constexpr double kDefaultCapacityBytes = 4800;

  void SetRate(int64_t rate_bps, int64_t now_ms);
  bool TryConsume(double bytes, int64_t now_ms);
  void SetCapacity(double bytes);
  // Back to unlimited with an empty bucket of the given capacity.
  void Reset(double capacity_bytes);

  int64_t rate_bps() const { return rate_bps_; }
  double level_bytes() const { return level_bytes_; }
  double capacity_bytes() const { return capacity_bytes_; }

 private:
  void Refill(int64_t now_ms);

  int64_t rate_bps_ = -1;
  int64_t last_update_ms_ = -1;
  double level_bytes_ = 0;
  double capacity_bytes_ = kDefaultCapacityBytes;
};

}  // namespace sorvane
