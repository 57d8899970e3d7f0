#pragma once

// For hosts that take pointer input only for the display they stream: sends
// the display switch as an automation request with a sequence number, holds
// the input that follows until the host acknowledges that number, then
// releases it in order. All but Acknowledge run on the main thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "rtc/sorvane.h"

namespace brennvale {

class DisplaySwitchSequencer {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one reliable frame on "control_data"; 0 on success.
  using Sender = std::function<int32_t(SorvanePeer* peer, const std::string& text)>;

  static constexpr std::chrono::seconds kSwitchTimeout{2};
  static constexpr size_t kMaxHeld = 128;

  DisplaySwitchSequencer();
  DisplaySwitchSequencer(Sender sender, std::function<Clock::time_point()> now);

  bool SelectDisplay(SorvanePeer* peer, int32_t display);
  // The send result when sent, 0 when held, -1 when refused.
  int32_t Send(SorvanePeer* peer, const std::string& text, bool wrap, bool mergeable);
  void Flush(SorvanePeer* peer);
  // From a media-library thread: touches only `pending_`.
  void Acknowledge(uint64_t id, bool applied);
  void Reset();

  int32_t last_display() const { return last_display_; }
  int64_t pending() const { return pending_.load(); }
  size_t held() const { return queue_.size(); }

  static std::string WrapAutomationInput(uint64_t id, const std::string& payload_json);

 private:
  struct Held {
    std::string text;
    bool mergeable = false;
  };

  Sender sender_;
  std::function<Clock::time_point()> now_;
  int32_t last_display_ = -1;
  uint64_t counter_ = 1;
  std::atomic<int64_t> pending_{0};
  Clock::time_point deadline_{};
  std::deque<Held> queue_;
};

}  // namespace brennvale
