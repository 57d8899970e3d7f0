/*
 * Turns local key events into remote actions on the controller side, and on the host side injects
 * them while tracking what each peer holds. Local events pass through SendKey, which sends a
 * message and records the key in local_keys_; heartbeats then carry that whole set, so the host
 * can repair lost or stale keys by comparing sets. On the host, keys that must come up but cannot
 * be injected wait in pending_releases_ until CheckHeartbeatTimeout retries them. Each side has
 * its own non-recursive mutex: the sender is called with local_mutex_ free, while injection runs
 * under host_mutex_.
 */
#include "gui/features/input/keyboard_controller.h"

#include <algorithm>
#include <fmt/format.h>

#include "logging/app_logger.h"

namespace brennvale {
namespace {

constexpr int kShiftLeft = 160;
constexpr int kShiftRight = 161;
constexpr int kCapsLock = 20;
constexpr int kEscape = 27;

// Scan codes the sender fills in when the caller gives none; these keys are
// extended.
int DefaultScanCode(int key_code) {
  switch (key_code) {
    case 33: return 73;
    case 34: return 81;
    case 35: return 79;
    case 36: return 71;
    case 37: return 75;
    case 38: return 72;
    case 39: return 77;
    case 40: return 80;
    case 45: return 82;
    case 46: return 83;
    case 91: return 91;
    case 92: return 92;
    case 111: return 53;
    case 163: return 29;
    case 165: return 56;
    // Zero means no default, and SendKey then leaves both the scan code and the extended flag as
    // given.
    default: return 0;
  }
}

// Unsigned subtraction keeps this right when the tick counter wraps: with now 100 and then
// 4294967196 the difference is 200.
bool Elapsed(uint32_t now, uint32_t then, uint32_t at_least_ms) { return uint32_t(now - then) >= at_least_ms; }

}  // namespace

// Down and up meet in the same entry even if their extended flags differ: 37 gives {37, false}
// either way, while 13 keeps its flag.
PressedKeyId KeyIdOf(int key_code, bool extended) { return {key_code, key_code == 13 ? extended : false}; }

// Covers the unsided codes 16 to 18 as well as the sided ones. Caps Lock is not included, so
// DiffKeySets orders it with the ordinary keys.
bool IsModifierKey(int key_code) {
  return (key_code >= 16 && key_code <= 18) || key_code == 91 || key_code == 92 ||
         (key_code >= 160 && key_code <= 165);
}

// Keys are looked up by id but compared as whole records, so a key held with another scan code
// lands in both lists and is released before it is pressed again. Going from {65, 160} to {67,
// 162} gives releases 65, 160 and presses 162, 67.
KeySetDifference DiffKeySets(const PressedKeySet& current, const PressedKeySet& target) {
  KeySetDifference diff;
  auto same = [](const PressedKeySet& set, const PressedKey& key) {
    auto it = set.find(KeyIdOf(key.key_value, key.extended));
    return it != set.end() && it->second == key;
  };
  for (const auto& [id, key] : current) {
    if (!same(target, key)) diff.releases.push_back(key);
  }
  for (const auto& [id, key] : target) {
    if (!same(current, key)) diff.presses.push_back(key);
  }
  std::stable_partition(diff.releases.begin(), diff.releases.end(),
                        [](const PressedKey& k) { return !IsModifierKey(k.key_value); });
  // Modifiers go down first because a letter pressed ahead of its Ctrl would act as a plain
  // letter. The stable partition keeps code order within each group.
  std::stable_partition(diff.presses.begin(), diff.presses.end(),
                        [](const PressedKey& k) { return IsModifierKey(k.key_value); });
  return diff;
}

// sender and injector are borrowed, may be null and must outlive this object. ticks must be
// callable, as it is invoked without a check.
KeyboardController::KeyboardController(TickSource ticks, RemoteInputSender* sender, KeyInjector* injector,
                                       AdmissionCheck admission, WarningSink warnings)
    : ticks_(std::move(ticks)),
      sender_(sender),
      injector_(injector),
      admission_(std::move(admission)),
      warnings_(std::move(warnings)) {}

// Host-side callers hold host_mutex_ here, so a warning sink must not call back into the host-side
// methods or it would deadlock.
void KeyboardController::Warn(const std::string& line) {
  BV_LOG_WARN("{}", line);
  if (warnings_) warnings_(line);
}

// ---- controller side -------------------------------------------------------

void KeyboardController::SendKeyMessage(int key_code, bool is_down, int scan_code, bool extended) {
  // With no sender nothing goes out, but SendKey still records the key as pressed or released.
  if (sender_ == nullptr) return;
  RemoteAction action;
  action.type = RemoteAction::kKeyboard;
  action.key_value = key_code;
  // ApplyRemoteKey relies on this encoding: 0 is down and anything else is up.
  action.flag = is_down ? 0 : 1;
  action.scan_code = scan_code;
  action.extended = extended;
  sender_->SendRemoteInput(action);
}

void KeyboardController::SendKey(int key_code, bool is_down, int scan_code, bool extended) {
  // A filled-in scan code also forces the extended flag: SendKey(37, true, 0, false) goes out as
  // scan code 75, extended. Key 65 has no default and is sent unchanged.
  if (scan_code == 0) {
    const int filled = DefaultScanCode(key_code);
    if (filled != 0) {
      scan_code = filled;
      extended = true;
    }
  }
  // The host drops a Caps Lock press if it thinks the key is already held. This heartbeat lists
  // the keys without Caps Lock, so a stale hold is released before the real press arrives. It must
  // run before the lock below, because both calls take local_mutex_ themselves.
  if (key_code == kCapsLock && is_down && !IsKeyPressed(kCapsLock)) SendHeartbeat(true);
  SendKeyMessage(key_code, is_down, scan_code, extended);
  std::lock_guard lock(local_mutex_);
  if (is_down) {
    local_keys_[KeyIdOf(key_code, extended)] = PressedKey{key_code, scan_code, extended};
  } else {
    local_keys_.erase(KeyIdOf(key_code, extended));
  }
  if (key_code == kEscape && is_down) escape_requested_ = true;
}

void KeyboardController::SendTextInput(const std::string& text) {
  if (sender_ == nullptr) return;
  RemoteAction action;
  action.type = RemoteAction::kText;
  action.text = text;
  sender_->SendRemoteInput(action);
}

// Sends the complete set of held keys, not a change. Unforced calls do nothing until 500 ms after
// the last heartbeat, and a forced one restarts that interval.
void KeyboardController::SendHeartbeat(bool force) {
  const uint32_t now = ticks_();
  RemoteAction action;
  action.type = RemoteAction::kKeyboardState;
  size_t total = 0;
  {
    std::lock_guard lock(local_mutex_);
    if (!force && !Elapsed(now, last_heartbeat_tick_, kHeartbeatIntervalMs)) return;
    // Counting starts at 1, since the host takes 0 to mean that there is no sequence number.
    action.state_seq = ++heartbeat_seq_;
    total = local_keys_.size();
    for (const auto& [id, key] : local_keys_) {
      // The set is ordered by code, so the highest codes are cut. The host takes the list as
      // complete and releases whatever is not in it.
      if (action.pressed_keys.size() == kMaxHeartbeatKeys) break;
      action.pressed_keys.push_back(key);
    }
    last_heartbeat_tick_ = now;
  }
  if (total > kMaxHeartbeatKeys) Warn(fmt::format("Keyboard heartbeat truncated, pressed_keys={}", total));
  if (sender_ != nullptr) sender_->SendRemoteInput(action);
}

// The set is emptied under the lock and the key-ups are sent afterwards from the copy. The final
// heartbeat then lists no keys unless new ones were pressed meanwhile, so the host also lets go of
// any key whose key-up was lost.
void KeyboardController::ReleaseAllLocalKeys() {
  PressedKeySet keys;
  {
    std::lock_guard lock(local_mutex_);
    synthetic_shift_ = false;
    keys.swap(local_keys_);
  }
  for (const auto& [id, key] : keys) SendKeyMessage(key.key_value, false, key.scan_code, key.extended);
  SendHeartbeat(true);
}

void KeyboardController::ReconcileLocalKeys(const PressedKeySet& target) {
  PressedKeySet current;
  {
    std::lock_guard lock(local_mutex_);
    // Works on a copy because SendKey takes local_mutex_ for every key.
    current = local_keys_;
  }
  const KeySetDifference diff = DiffKeySets(current, target);
  for (const PressedKey& key : diff.releases) SendKey(key.key_value, false, key.scan_code, key.extended);
  for (const PressedKey& key : diff.presses) SendKey(key.key_value, true, key.scan_code, key.extended);
  SendHeartbeat(true);
}

// An event with text is sent as text on the press alone and never touches the key state. Otherwise
// the recorded shift is first made to match shift_held: if 65 goes down with shift held but none
// recorded, 160 is pressed, marked synthetic, and then 65 is sent.
void KeyboardController::HandleSlintKeyEvent(int key_code, bool is_down, bool shift_held, const std::string& text) {
  if (!text.empty()) {
    if (is_down) SendTextInput(text);
    return;
  }
  if (key_code < 0) return;
  bool left = false;
  bool right = false;
  bool synthetic = false;
  {
    std::lock_guard lock(local_mutex_);
    left = local_keys_.count(KeyIdOf(kShiftLeft, false)) != 0;
    right = local_keys_.count(KeyIdOf(kShiftRight, false)) != 0;
    synthetic = synthetic_shift_;
  }
  auto set_synthetic = [this](bool value) {
    std::lock_guard lock(local_mutex_);
    synthetic_shift_ = value;
  };
  if (key_code != kShiftLeft && key_code != kShiftRight) {
    // A key-up, a modifier or one of the other listed codes does not need shift to have its
    // effect, so no shift is made up for it.
    const bool no_shift_needed = !is_down || (key_code >= 16 && key_code <= 18) || key_code == kCapsLock ||
                                 key_code == 91 || key_code == 92 || key_code == 144 || key_code == 145 ||
                                 (key_code >= 160 && key_code <= 165);
    // A recorded shift, real or synthetic, is released before the key so that the key does not
    // arrive shifted.
    if (!shift_held) {
      if (left) SendKey(kShiftLeft, false, 0, false);
      if (right) SendKey(kShiftRight, false, 0, false);
      set_synthetic(false);
    } else if (!left && !right && !no_shift_needed) {
      SendKey(kShiftLeft, true, 0, false);
      set_synthetic(true);
    }
    SendKey(key_code, is_down, 0, false);
    return;
  }
  // A real left shift takes over the synthetic one. Its press is swallowed because the host
  // already has 160 down, while its release goes on to the normal send below.
  if (key_code == kShiftLeft && synthetic) {
    set_synthetic(false);
    if (is_down) return;
  }
  SendKey(key_code, is_down, 0, false);
  bool still_synthetic = false;
  {
    std::lock_guard lock(local_mutex_);
    still_synthetic = synthetic_shift_;
    synthetic_shift_ = false;
  }
  // Reached with a synthetic left shift when the event was for the right one. Releasing the left
  // only now means that a right press is already down and shift never lapses in between.
  if (still_synthetic) SendKey(kShiftLeft, false, 0, false);
}

// Does the shift matching of HandleSlintKeyEvent without a key event. If either shift is already
// recorded while shift is held, nothing is sent.
void KeyboardController::SyncShiftState(bool shift_held) {
  bool left = false;
  bool right = false;
  {
    std::lock_guard lock(local_mutex_);
    left = local_keys_.count(KeyIdOf(kShiftLeft, false)) != 0;
    right = local_keys_.count(KeyIdOf(kShiftRight, false)) != 0;
  }
  if (!shift_held) {
    if (left) SendKey(kShiftLeft, false, 0, false);
    if (right) SendKey(kShiftRight, false, 0, false);
    std::lock_guard lock(local_mutex_);
    synthetic_shift_ = false;
  } else if (!left && !right) {
    SendKey(kShiftLeft, true, 0, false);
    std::lock_guard lock(local_mutex_);
    synthetic_shift_ = true;
  }
}

// Reading and clearing the flag under one lock lets only one caller send the release. A shift the
// user really pressed is left alone, since the flag is then false.
void KeyboardController::ReleaseSyntheticShift() {
  bool synthetic = false;
  {
    std::lock_guard lock(local_mutex_);
    synthetic = synthetic_shift_;
    synthetic_shift_ = false;
  }
  if (synthetic) SendKey(kShiftLeft, false, 0, false);
}

bool KeyboardController::HasPressedKeys() {
  std::lock_guard lock(local_mutex_);
  return !local_keys_.empty();
}

bool KeyboardController::IsKeyPressed(int key_code) {
  std::lock_guard lock(local_mutex_);
  // Matches on the code alone, so 13 is found whether Return or keypad Enter is down.
  return std::any_of(local_keys_.begin(), local_keys_.end(),
                     [&](const auto& entry) { return entry.first.first == key_code; });
}

bool KeyboardController::TakeEscapeRequested() {
  std::lock_guard lock(local_mutex_);
  // Several Escape presses between two calls are reported as one.
  return std::exchange(escape_requested_, false);
}

// ---- host side -------------------------------------------------------------

bool KeyboardController::InjectLocked(const PressedKey& key, bool is_down) {
  // A missing injector counts as a failed injection, so callers keep the key recorded or pending.
  return injector_ != nullptr && injector_->SendKeyboardCommand(key.key_value, is_down, key.scan_code, key.extended);
}

// Clears the key for every peer, because they all type on the same host keyboard: a leftover retry
// could otherwise release a key that another peer has just pressed. Peers with nothing left are
// dropped, so an empty map means there is nothing to retry.
void KeyboardController::RemoveFromPendingLocked(const PressedKeyId& id) {
  for (auto it = pending_releases_.begin(); it != pending_releases_.end();) {
    it->second.erase(id);
    it = it->second.empty() ? pending_releases_.erase(it) : std::next(it);
  }
}

InputOutcome KeyboardController::ApplyRemoteKey(const std::string& peer, const RemoteAction& action) {
  std::lock_guard lock(host_mutex_);
  RemoteState& state = remote_states_[peer];
  const bool is_down = action.flag == 0;
  const PressedKey key{action.key_value, action.scan_code, action.extended};
  const PressedKeyId id = KeyIdOf(key.key_value, key.extended);
  if (key.key_value == kCapsLock) {
    const bool held = state.keys.count(id) != 0;
    // Caps Lock toggles on a press, so a repeated down must not be injected again. Repeats and
    // unmatched key-ups count as applied and still refresh the activity time.
    if (is_down == held) {
      state.last_activity_tick = ticks_();
      return InputOutcome::kApplied;
    }
  }
  const bool ok = InjectLocked(key, is_down);
  state.last_activity_tick = ticks_();
  // The key set stays as it was on failure, so a key-up that failed is still recorded as held and
  // a later heartbeat can try it again.
  if (!ok) return InputOutcome::kFailed;
  RemoveFromPendingLocked(id);
  if (is_down) {
    state.keys[id] = key;
  } else {
    state.keys.erase(id);
  }
  return InputOutcome::kApplied;
}

InputOutcome KeyboardController::InjectRemoteText(const std::string& text) {
  if (injector_ == nullptr || !injector_->SendText(text)) {
    Warn("Failed to inject committed remote text");
    return InputOutcome::kFailed;
  }
  return InputOutcome::kApplied;
}

InputOutcome KeyboardController::ApplyRemoteText(const std::string& peer, const std::string& text) {
  std::lock_guard lock(host_mutex_);
  // Admission comes first, so a peer that is not admitted gets kIgnored whether or not the
  // injector can handle text.
  if (admission_ && !admission_(peer)) return InputOutcome::kIgnored;
  if (injector_ != nullptr && injector_->SupportsTextInjection()) return InjectRemoteText(text);
  return InputOutcome::kFailed;
}

InputOutcome KeyboardController::ApplyRemoteKeyboardState(const std::string& peer, const RemoteAction& action) {
  std::lock_guard lock(host_mutex_);
  RemoteState& state = remote_states_[peer];
  const int32_t seq = action.state_seq;
  // The signed difference orders sequence numbers across a wrap: after 2147483647, -2147483648 is
  // one step ahead and accepted, while 4 or 5 after 5 is ignored. A 0 on either side skips the
  // test. Ignored messages do not refresh the activity time, so stale traffic cannot hold off the
  // timeout.
  if (seq != 0 && state.last_seq != 0 && int32_t(uint32_t(seq) - uint32_t(state.last_seq)) <= 0) {
    return InputOutcome::kIgnored;
  }
  state.last_seq = seq;
  state.last_activity_tick = ticks_();
  state.heartbeat_seen = true;
  PressedKeySet target;
  for (size_t i = 0; i < action.pressed_keys.size() && i < kMaxHeartbeatKeys; ++i) {
    const PressedKey& key = action.pressed_keys[i];
    // If two entries share an id, the later one wins.
    target[KeyIdOf(key.key_value, key.extended)] = key;
  }
  const KeySetDifference diff = DiffKeySets(state.keys, target);
  bool failed = false;
  for (const PressedKey& key : diff.releases) {
    if (!InjectLocked(key, false)) {
      failed = true;
      // The other releases are still tried, and the failed key stays in state.keys so that the
      // next heartbeat finds it again.
      continue;
    }
    const PressedKeyId id = KeyIdOf(key.key_value, key.extended);
    state.keys.erase(id);
    RemoveFromPendingLocked(id);
  }
  for (const PressedKey& key : diff.presses) {
    // Nothing is pressed after a failed release, since a modifier that is still down would change
    // what the new keys do.
    if (failed) break;
    if (!InjectLocked(key, true)) {
      failed = true;
      break;
    }
    const PressedKeyId id = KeyIdOf(key.key_value, key.extended);
    state.keys[id] = key;
    RemoveFromPendingLocked(id);
  }
  return failed ? InputOutcome::kFailed : InputOutcome::kApplied;
}

// Every value joins a bit shared by both sides with one for its own side, so both shifts give
// 0x20002 | 0x20004 = 0x20006. The unsided codes 16, 17 and 18 count as left.
uint32_t KeyboardController::GetRemoteModifierFlags(const std::string& peer) {
  std::lock_guard lock(host_mutex_);
  auto it = remote_states_.find(peer);
  if (it == remote_states_.end() || it->second.keys.empty()) return 0;
  const PressedKeySet& keys = it->second.keys;
  auto held = [&](int code) { return keys.count(KeyIdOf(code, false)) != 0; };
  uint32_t flags = 0;
  if (held(160) || held(16)) flags |= 0x20002;
  if (held(161)) flags |= 0x20004;
  if (held(162) || held(17)) flags |= 0x40001;
  if (held(163)) flags |= 0x42000;
  if (held(164) || held(18)) flags |= 0x80020;
  if (held(165)) flags |= 0x80040;
  if (held(91)) flags |= 0x100008;
  if (held(92)) flags |= 0x100010;
  return flags;
}

// Moves the peer's held keys to the pending set, forgets its state including the last sequence
// number, then tries every pending key, older leftovers too. Returns true only when none remain:
// with 65 and 160 held and 160 failing, 65 is gone, 160 stays pending and the result is false.
bool KeyboardController::ReleaseRemotePressedKeysLocked(const std::string& peer, const std::string& reason) {
  auto state = remote_states_.find(peer);
  if (state != remote_states_.end()) {
    if (!state->second.keys.empty()) {
      Warn(fmt::format("Releasing {} remote keyboard keys, reason={}", state->second.keys.size(),
                       reason.empty() ? "unknown" : reason));
      PressedKeySet& pending = pending_releases_[peer];
      for (const auto& [id, key] : state->second.keys) pending[id] = key;
    }
    remote_states_.erase(state);
  }
  auto pending = pending_releases_.find(peer);
  if (pending == pending_releases_.end()) return true;
  for (auto it = pending->second.begin(); it != pending->second.end();) {
    it = InjectLocked(it->second, false) ? pending->second.erase(it) : std::next(it);
  }
  if (!pending->second.empty()) return false;
  pending_releases_.erase(pending);
  return true;
}

bool KeyboardController::ReleaseRemotePressedKeys(const std::string& peer, const std::string& reason) {
  std::lock_guard lock(host_mutex_);
  return ReleaseRemotePressedKeysLocked(peer, reason);
}

void KeyboardController::ReleaseAllRemotePressedKeys(const std::string& reason) {
  std::lock_guard lock(host_mutex_);
  // The names are copied first because each release erases from both maps. Removing duplicates
  // gives a peer found in both maps a single attempt.
  std::vector<std::string> peers;
  for (const auto& [peer, state] : remote_states_) peers.push_back(peer);
  for (const auto& [peer, keys] : pending_releases_) peers.push_back(peer);
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  for (const std::string& peer : peers) ReleaseRemotePressedKeysLocked(peer, reason);
}

void KeyboardController::CheckHeartbeatTimeout() {
  std::unique_lock lock(host_mutex_, std::try_to_lock);
  // If another call holds the lock, this round is skipped instead of blocking the caller; a later
  // call picks up the work.
  if (!lock.owns_lock()) return;
  const uint32_t now = ticks_();
  // A last_retry_tick_ of 0 means no retry has run yet, so the first one does not wait for the 250
  // ms interval.
  if (!pending_releases_.empty() && (last_retry_tick_ == 0 || Elapsed(now, last_retry_tick_, kPendingRetryMs))) {
    last_retry_tick_ = now;
    for (auto peer = pending_releases_.begin(); peer != pending_releases_.end();) {
      for (auto it = peer->second.begin(); it != peer->second.end();) {
        it = InjectLocked(it->second, false) ? peer->second.erase(it) : std::next(it);
      }
      peer = peer->second.empty() ? pending_releases_.erase(peer) : std::next(peer);
    }
  }
  std::vector<std::string> silent;
  for (const auto& [peer, state] : remote_states_) {
    // A peer that has sent keys but no heartbeat is never timed out here, as its silence may just
    // mean a key is being held. The limit is strict: 2500 ms of silence is tolerated, 2501 is not.
    if (state.heartbeat_seen && !state.keys.empty() && state.last_activity_tick != 0 &&
        uint32_t(now - state.last_activity_tick) > kHeartbeatTimeoutMs) {
      silent.push_back(peer);
    }
  }
  for (const std::string& peer : silent) ReleaseRemotePressedKeysLocked(peer, "keyboard_heartbeat_timeout");
}

PressedKeySet KeyboardController::RemotePressedKeys(const std::string& peer) {
  std::lock_guard lock(host_mutex_);
  auto it = remote_states_.find(peer);
  return it == remote_states_.end() ? PressedKeySet{} : it->second.keys;
}

size_t KeyboardController::PendingReleaseCount() {
  std::lock_guard lock(host_mutex_);
  size_t count = 0;
  // A key pending for two peers counts twice.
  for (const auto& [peer, keys] : pending_releases_) count += keys.size();
  return count;
}

}  // namespace brennvale
