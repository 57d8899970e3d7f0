#pragma once

// The brute-force brake in front of the LAN password check. Failures are
// counted per controller address: a few are free, then the address is locked
// out for a time that doubles with every further failure. Verifications of
// this installation's password are also held to a global budget, so that
// many addresses together cannot run the costly check without end; running
// out of budget asks the controller to come back shortly ("Busy") and locks
// nobody out. A success clears only that address's record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "thread_annotations/thread_annotations.h"

namespace brennvale::lan {

class DeviceAuthLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Result {
    bool accepted = false;
    // Seconds the address must wait; with `busy` the wait is a short one
    // of the global budget, not a lock-out.
    int32_t retry_after = 0;
    bool busy = false;
  };

  static constexpr std::chrono::seconds kFirstLockout{30};
  static constexpr std::chrono::seconds kLongestLockout{900};
  // An address's record is forgotten this long after its last failure and
  // lock-out.
  static constexpr std::chrono::seconds kRecordLife{900};
  static constexpr size_t kMaxAddresses = 4096;

  // `budget` verifications per `budget_window` for one device id, refilled
  // evenly; `address_limit` failures per address before the first lock-out.
  DeviceAuthLimiter(Clock clock, uint64_t budget, uint64_t address_limit,
                    std::chrono::seconds budget_window = std::chrono::seconds(60));

  // Runs `verify` at most once, never while the address is locked out or
  // the budget is spent. Exceptions of `verify` pass through (counted as
  // nothing).
  Result Attempt(const std::string& address, const std::string& device_id, const std::function<bool()>& verify);

  // Whole seconds, rounded up, until the address may try again; 0 when free.
  int32_t RetryAfter(const std::string& address);

  size_t AddressCount();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct AddressRecord {
    uint64_t failures = 0;
    TimePoint last_failure{};
    TimePoint locked_until{};
  };
  struct Budget {
    double tokens = 0;
    TimePoint refilled_at{};
  };

  static bool Expired(const AddressRecord& record, TimePoint now);
  int32_t LockoutSecondsLocked(const std::string& address, TimePoint now) REQUIRES(mutex_);
  void RecordFailureLocked(const std::string& address, TimePoint now) REQUIRES(mutex_);
  void MakeRoomLocked(TimePoint now) REQUIRES(mutex_);

  Clock clock_;
  const uint64_t budget_;
  const uint64_t address_limit_;
  const std::chrono::seconds budget_window_;
  std::mutex mutex_;
  std::unordered_map<std::string, AddressRecord> addresses_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Budget> budgets_ GUARDED_BY(mutex_);
};

}  // namespace brennvale::lan
