// The authentication limiter on a fake clock: lock-outs per address that
// double, a global budget that answers "busy", and a second controller that
// still gets in while an attacker is locked out.

#include "lan/auth_limiter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brennvale::lan {
namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  DeviceAuthLimiter::Clock Function() {
    return [this] { return now; };
  }
};

constexpr char kDevice[] = "device";

struct Counted {
  int runs = 0;
  bool answer = false;
  std::function<bool()> Fn() {
    return [this] {
      ++runs;
      return answer;
    };
  }
};

TEST(DeviceAuthLimiter, LimitsMustBePositive) {
  FakeClock clock;
  for (auto [budget, limit] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 5}, {20, 0}}) {
    try {
      DeviceAuthLimiter limiter(clock.Function(), budget, limit);
      ADD_FAILURE() << budget << "/" << limit << " constructed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Authentication failure limits must be positive");
    }
  }
  EXPECT_NO_THROW(DeviceAuthLimiter(clock.Function(), 20, 5));
}

TEST(DeviceAuthLimiter, FailuresBackOffIntoLongerLockouts) {
  FakeClock clock;
  DeviceAuthLimiter limiter(clock.Function(), 1000, 5);
  Counted wrong;
  // Four free failures, the fifth locks out for 30 s.
  for (int i = 1; i <= 4; ++i) {
    const auto result = limiter.Attempt("10.0.0.9", kDevice, wrong.Fn());
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.retry_after, 0) << "failure " << i;
  }
  auto result = limiter.Attempt("10.0.0.9", kDevice, wrong.Fn());
  EXPECT_EQ(result.retry_after, 30);
  EXPECT_FALSE(result.busy);
  EXPECT_EQ(limiter.RetryAfter("10.0.0.9"), 30);

  // While locked out, the verification is not run.
  const int runs = wrong.runs;
  clock.now += 10s;
  result = limiter.Attempt("10.0.0.9", kDevice, wrong.Fn());
  EXPECT_EQ(result.retry_after, 20);
  EXPECT_EQ(wrong.runs, runs);
  clock.now += 500ms;
  EXPECT_EQ(limiter.RetryAfter("10.0.0.9"), 20) << "rounded up";

  // Each further failure doubles the lock-out, up to 900 s.
  const std::vector<int32_t> lockouts = {60, 120, 240, 480, 900, 900};
  for (int32_t expected : lockouts) {
    clock.now += std::chrono::seconds(limiter.RetryAfter("10.0.0.9"));
    EXPECT_EQ(limiter.RetryAfter("10.0.0.9"), 0);
    result = limiter.Attempt("10.0.0.9", kDevice, wrong.Fn());
    EXPECT_EQ(result.retry_after, expected);
  }
}

TEST(DeviceAuthLimiter, AttackerLockedOutWhileASecondControllerConnects) {
  FakeClock clock;
  DeviceAuthLimiter limiter(clock.Function(), 20, 5);
  Counted wrong;
  Counted right;
  right.answer = true;
  for (int i = 0; i < 5; ++i) limiter.Attempt("10.0.0.66", kDevice, wrong.Fn());
  ASSERT_GT(limiter.RetryAfter("10.0.0.66"), 0);
  for (int i = 0; i < 50; ++i) {
    EXPECT_GT(limiter.Attempt("10.0.0.66", kDevice, wrong.Fn()).retry_after, 0);
  }
  EXPECT_EQ(wrong.runs, 5) << "a locked-out address runs no verification";

  const auto result = limiter.Attempt("10.0.0.7", kDevice, right.Fn());
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.retry_after, 0);
  EXPECT_GT(limiter.RetryAfter("10.0.0.66"), 0) << "a success clears only its own address";
}

TEST(DeviceAuthLimiter, SuccessClearsTheAddressRecord) {
  FakeClock clock;
  DeviceAuthLimiter limiter(clock.Function(), 100, 5);
  Counted wrong;
  Counted right;
  right.answer = true;
  for (int i = 0; i < 4; ++i) limiter.Attempt("10.0.0.5", kDevice, wrong.Fn());
  EXPECT_TRUE(limiter.Attempt("10.0.0.5", kDevice, right.Fn()).accepted);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter.Attempt("10.0.0.5", kDevice, wrong.Fn()).retry_after, 0);
}

TEST(DeviceAuthLimiter, GlobalBudgetAnswersBusyAndLocksNobodyOut) {
  FakeClock clock;
  DeviceAuthLimiter limiter(clock.Function(), 20, 5);
  Counted wrong;
  Counted right;
  right.answer = true;
  // Many addresses, each below its own limit, spend the budget.
  for (int i = 0; i < 20; ++i) {
    const auto result = limiter.Attempt("10.1.0." + std::to_string(i), kDevice, wrong.Fn());
    EXPECT_FALSE(result.busy) << i;
  }
  auto result = limiter.Attempt("10.0.0.7", kDevice, right.Fn());
  EXPECT_TRUE(result.busy);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.retry_after, 3) << "one verification per 3 s refills";
  EXPECT_EQ(right.runs, 0);
  EXPECT_EQ(limiter.RetryAfter("10.0.0.7"), 0) << "busy is no lock-out";
  clock.now += 3s;
  result = limiter.Attempt("10.0.0.7", kDevice, right.Fn());
  EXPECT_TRUE(result.accepted);
}

TEST(DeviceAuthLimiter, AddressTableStaysBounded) {
  FakeClock clock;
  DeviceAuthLimiter limiter(clock.Function(), 1000000, 5);
  Counted wrong;
  for (int i = 0; i < 2; ++i) limiter.Attempt("10.0.0.66", kDevice, wrong.Fn());
  for (size_t i = 0; i < DeviceAuthLimiter::kMaxAddresses + 100; ++i) {
    limiter.Attempt("fd00::" + std::to_string(i), kDevice, wrong.Fn());
  }
  EXPECT_EQ(limiter.AddressCount(), DeviceAuthLimiter::kMaxAddresses);
  // Locked-out records outlive a flood of new addresses.
  for (int i = 0; i < 3; ++i) limiter.Attempt("10.0.0.77", kDevice, wrong.Fn());
  for (int i = 0; i < 2; ++i) limiter.Attempt("10.0.0.77", kDevice, wrong.Fn());
  ASSERT_GT(limiter.RetryAfter("10.0.0.77"), 0);
  for (size_t i = 0; i < 200; ++i) limiter.Attempt("fd01::" + std::to_string(i), kDevice, wrong.Fn());
  EXPECT_GT(limiter.RetryAfter("10.0.0.77"), 0);
}

TEST(DeviceAuthLimiter, VerificationExceptionsPassThrough) {
  FakeClock clock;
  DeviceAuthLimiter limiter(clock.Function(), 20, 5);
  EXPECT_THROW(limiter.Attempt("10.0.0.1", kDevice, []() -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace brennvale::lan
