/*
 * Keeps control input in step with display switches: after a switch is sent, input is held until
 * the other side acknowledges it, then goes out in order. One atomic carries the state: a positive
 * value is the id of the switch being waited for, 0 means settled and -1 failed. SelectDisplay
 * starts a wait, Acknowledge ends it, and Send and Flush deliver what was held.
 */
#include "runtime/display_switch_sequencer.h"

#include <nlohmann/json.hpp>

namespace brennvale {

namespace {
constexpr char kControlLabel[] = "control_data";

int32_t SendReliable(SorvanePeer* peer, const std::string& text) {
  return SorvaneSendReliableDataFrame(peer, text.data(), text.size(), kControlLabel);
}
}  // namespace

DisplaySwitchSequencer::DisplaySwitchSequencer() : DisplaySwitchSequencer(SendReliable, [] { return Clock::now(); }) {}

DisplaySwitchSequencer::DisplaySwitchSequencer(Sender sender, std::function<Clock::time_point()> now)
    : sender_(std::move(sender)), now_(std::move(now)) {}

std::string DisplaySwitchSequencer::WrapAutomationInput(uint64_t id, const std::string& payload_json) {
  nlohmann::json message = {{"arguments", nlohmann::json::parse(payload_json, nullptr, false)},
                            {"id", id},
                            {"method", "input"},
                            {"type", "automation"},
                            {"version", 1}};
  return message.dump();
}

bool DisplaySwitchSequencer::SelectDisplay(SorvanePeer* peer, int32_t display) {
  const Clock::time_point now = now_();
  const int64_t p = pending_.load();
  // Repeating the current choice sends nothing while it is settled or before its deadline. A
  // failed switch thus returns false until the deadline, after which the same display is requested
  // again.
  if (display == last_display_ && (p == 0 || now < deadline_)) return p >= 0;
  last_display_ = display;
  // Input held for the earlier switch would otherwise reach the newly chosen display.
  queue_.clear();
  ++counter_;
  // Stored before sending, so that an acknowledgement arriving during the send finds its id.
  pending_.store(static_cast<int64_t>(counter_));
  deadline_ = now + kSwitchTimeout;
  const nlohmann::json payload = {{"display_id", display}, {"type", 4}};
  if (sender_(peer, WrapAutomationInput(counter_, payload.dump())) != 0) {
    pending_.store(-1);
    return false;
  }
  return true;
}

void DisplaySwitchSequencer::Acknowledge(uint64_t id, bool applied) {
  // Id 1 marks ordinary wrapped input, so its acknowledgements must not settle a switch.
  if (id < 2) return;
  int64_t expected = static_cast<int64_t>(id);
  // Only the awaited id matches: with switch 6 pending, a late answer to 5 changes nothing.
  pending_.compare_exchange_strong(expected, applied ? 0 : -1);
}

void DisplaySwitchSequencer::Flush(SorvanePeer* peer) {
  if (last_display_ < 0 || pending_.load() != 0) return;
  std::deque<Held> held;
  // The queue is emptied up front, so after a failed send the remaining messages are dropped, not
  // sent later.
  held.swap(queue_);
  for (const Held& message : held) {
    if (sender_(peer, message.text) != 0) {
      pending_.store(-1);
      break;
    }
  }
}

int32_t DisplaySwitchSequencer::Send(SorvanePeer* peer, const std::string& text, bool wrap, bool mergeable) {
  const std::string message = wrap ? WrapAutomationInput(1, text) : text;
  if (last_display_ >= 0 && pending_.load() == 0) {
    Flush(peer);
    // The flush may have failed; sending now would let this message overtake lost ones.
    if (last_display_ < 0 || pending_.load() != 0) return -1;
    return sender_(peer, message);
  }
  if (pending_.load() >= 0 && now_() < deadline_) {
    // Only neighbours merge: two mergeable messages in a row leave the newer, but one before and
    // one after a click both stay, keeping the order.
    if (mergeable && !queue_.empty() && queue_.back().mergeable) {
      queue_.back().text = message;
      return 0;
    }
    if (queue_.size() < kMaxHeld) {
      queue_.push_back({message, mergeable});
      return 0;
    }
    // On overflow everything held is dropped and the switch counts as failed, so no sequence with
    // a gap is delivered.
    queue_.clear();
    pending_.store(-1);
  }
  return -1;
}

// counter_ is kept, so ids are not reused and an old acknowledgement cannot match a later switch.
void DisplaySwitchSequencer::Reset() {
  pending_.store(0);
  queue_.clear();
  last_display_ = -1;
}

}  // namespace brennvale
