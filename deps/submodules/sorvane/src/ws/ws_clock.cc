/*
 * Backs the clock interface with std::chrono and a plain condition-variable wait, and hands out
 * one shared instance of it.
 */
#include "ws/ws_clock.h"

namespace sorvane {
namespace {

class RealWsClock final : public WsClock {
 public:
  TimePoint SteadyNow() const override { return std::chrono::steady_clock::now(); }
  int64_t WallNowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<WsClock> SystemWsClock() {
  // Built on the first call, even with several threads calling at once; later calls share the same
  // stateless clock.
  static const std::shared_ptr<WsClock> clock = std::make_shared<RealWsClock>();
  return clock;
}

}  // namespace sorvane
