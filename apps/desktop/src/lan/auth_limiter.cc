#include "lan/auth_limiter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brennvale::lan {

namespace {

int32_t CeilSeconds(std::chrono::steady_clock::duration wait) {
  if (wait <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return static_cast<int32_t>(std::min<int64_t>(seconds, INT32_MAX));
}

}  // namespace

// A record is forgotten a while after its last failure and its lock-out have
// both passed, so waiting out a lock-out does not buy fresh free attempts.
bool DeviceAuthLimiter::Expired(const AddressRecord& record, TimePoint now) {
  return now - std::max(record.last_failure, record.locked_until) >= kRecordLife;
}

DeviceAuthLimiter::DeviceAuthLimiter(Clock clock, uint64_t budget, uint64_t address_limit,
                                     std::chrono::seconds budget_window)
    : clock_(std::move(clock)), budget_(budget), address_limit_(address_limit), budget_window_(budget_window) {
  if (budget == 0 || address_limit == 0 || budget_window.count() <= 0) {
    throw std::invalid_argument("Authentication failure limits must be positive");
  }
}

int32_t DeviceAuthLimiter::LockoutSecondsLocked(const std::string& address, TimePoint now) {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return 0;
  return CeilSeconds(it->second.locked_until - now);
}

void DeviceAuthLimiter::MakeRoomLocked(TimePoint now) {
  if (addresses_.size() < kMaxAddresses) return;
  std::erase_if(addresses_, [&](const auto& entry) { return Expired(entry.second, now); });
  if (addresses_.size() < kMaxAddresses) return;
  // Still full: the record closest to its end goes, so a flood of new
  // addresses cannot free the longest lock-outs.
  auto oldest = std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
    return std::max(a.second.locked_until, a.second.last_failure) <
           std::max(b.second.locked_until, b.second.last_failure);
  });
  addresses_.erase(oldest);
}

void DeviceAuthLimiter::RecordFailureLocked(const std::string& address, TimePoint now) {
  auto it = addresses_.find(address);
  if (it != addresses_.end() && Expired(it->second, now)) {
    addresses_.erase(it);
    it = addresses_.end();
  }
  if (it == addresses_.end()) {
    MakeRoomLocked(now);
    it = addresses_.emplace(address, AddressRecord{}).first;
  }
  AddressRecord& record = it->second;
  record.failures += 1;
  record.last_failure = now;
  if (record.failures < address_limit_) return;
  const uint64_t doublings = std::min<uint64_t>(record.failures - address_limit_, 10);
  const auto lockout = std::min<std::chrono::seconds>(kFirstLockout * (int64_t{1} << doublings), kLongestLockout);
  record.locked_until = now + lockout;
}

DeviceAuthLimiter::Result DeviceAuthLimiter::Attempt(const std::string& address, const std::string& device_id,
                                                     const std::function<bool()>& verify) {
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_();
    if (const int32_t wait = LockoutSecondsLocked(address, now); wait > 0) return {false, wait, false};
    Budget& budget = budgets_.try_emplace(device_id, Budget{static_cast<double>(budget_), now}).first->second;
    const double capacity = static_cast<double>(budget_);
    const double window = static_cast<double>(budget_window_.count());
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - budget.refilled_at).count());
    budget.tokens = std::min(capacity, budget.tokens + elapsed * capacity / window);
    budget.refilled_at = now;
    if (budget.tokens < 1.0) {
      const int32_t wait = std::max(1, static_cast<int32_t>(std::ceil((1.0 - budget.tokens) * window / capacity)));
      return {false, wait, true};
    }
    budget.tokens -= 1.0;
  }
  const bool accepted = verify();
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_();
  if (accepted) {
    addresses_.erase(address);
    return {true, 0, false};
  }
  RecordFailureLocked(address, now);
  return {false, LockoutSecondsLocked(address, now), false};
}

int32_t DeviceAuthLimiter::RetryAfter(const std::string& address) {
  std::lock_guard lock(mutex_);
  return LockoutSecondsLocked(address, clock_());
}

size_t DeviceAuthLimiter::AddressCount() {
  std::lock_guard lock(mutex_);
  return addresses_.size();
}

}  // namespace brennvale::lan
