/*
 * Applies the mouse and touch actions of several controllers to one injector, so that they cannot
 * disturb each other's buttons or contacts. A button belongs to the peer that pressed it until it
 * is up, and a touch session belongs to one peer on one display. Button actions take owners_mutex_
 * and then device_mutex_, and that order must hold everywhere; touch needs only device_mutex_.
 * Stopping waits for or checks the input queue first, then releases the buttons, cancels touch and
 * destroys the injector.
 */
#include "gui/features/input/host_mouse_input.h"

#include <algorithm>

#include "gui/features/input/remote_input_queue.h"
#include "logging/app_logger.h"

namespace brennvale {
namespace {

// Limits the merged session, not one action: with ten contacts held, an eleventh makes the whole
// action fail.
constexpr size_t kMaxContacts = 10;

// Bit of the button a press or release names; 0 for moves and wheels.
uint32_t ButtonBitOf(int flag) {
  switch (flag) {
    case RemoteAction::kLeftDown:
    case RemoteAction::kLeftUp:
      return kButtonLeft;
    case RemoteAction::kRightDown:
    case RemoteAction::kRightUp:
      return kButtonRight;
    case RemoteAction::kMiddleDown:
    case RemoteAction::kMiddleUp:
      return kButtonMiddle;
    default:
      return 0;
  }
}

// Expects a single button bit: 1 gives 0, 2 gives 1, and any other value gives 2.
int IndexOfBit(uint32_t bit) { return bit == kButtonLeft ? 0 : bit == kButtonRight ? 1 : 2; }

}  // namespace

// input_queue_ can read deps_ here because deps_ is declared, and so initialised, before it.
HostMouseInput::HostMouseInput(Dependencies deps) : deps_(std::move(deps)), input_queue_(deps_.input_queue) {}

HostMouseInput::~HostMouseInput() {
  std::lock_guard lock(device_mutex_);
  if (mouse_) {
    mouse_->Destroy();
    mouse_.reset();
  }
}

// Returns 0 when the injector runs, also if it already did, -1 when it cannot be created, and
// otherwise the code from Init.
int HostMouseInput::StartMouseController() {
  if (deps_.accessibility_permission && !deps_.accessibility_permission()) return -1;
  if (deps_.factory == nullptr) {
    BV_LOG_INFO("Device controller factory is nullptr");
    return -1;
  }
  // Runs before the lock is taken and before the check for a running injector, so a repeated start
  // refreshes the list too.
  if (deps_.refresh_display_list) deps_.refresh_display_list();
  std::lock_guard lock(device_mutex_);
  if (mouse_) return 0;
  std::unique_ptr<DeviceController> created(deps_.factory->Create(0));
  auto* mouse = dynamic_cast<MouseController*>(created.get());
  if (mouse == nullptr) {
    BV_LOG_ERROR("Create mouse controller failed");
    return -1;
  }
  // Ownership moves to holder only after the cast succeeded; on the failure path above, created
  // still deletes the object.
  created.release();
  std::unique_ptr<MouseController> holder(mouse);
  const int init = holder->Init(deps_.displays ? deps_.displays() : std::vector<DisplayInfo>{});
  // mouse_ is set only after a successful Init, so a failed start leaves the next one free to try
  // again.
  if (init != 0) {
    BV_LOG_INFO("Destroy mouse controller");
    holder->Destroy();
    return init;
  }
  mouse_ = std::move(holder);
  return 0;
}

int HostMouseInput::StopMouseController(bool wait) {
  {
    // Held through WaitIdle, so SetInputQueue blocks until the wait is over and the queue cannot
    // be swapped meanwhile.
    std::lock_guard lock(queue_mutex_);
    if (input_queue_ != nullptr) {
      if (wait) {
        input_queue_->WaitIdle();
      } else if (input_queue_->IsBusy()) {
        // Nothing has been released yet, so the caller can simply call again later.
        return 1;
      }
    }
  }
  // Must come before the lock below, because it takes device_mutex_ itself and the mutex is not
  // recursive.
  ReleaseMouseButtons();
  std::lock_guard lock(device_mutex_);
  if (mouse_) {
    CancelTouchLocked();
    mouse_->Destroy();
    // A failed cancel keeps the session, so it is cleared here before the injector goes.
    touch_ = TouchSession{};
    mouse_.reset();
  }
  return 0;
}

void HostMouseInput::SetInputQueue(RemoteInputQueue* queue) {
  std::lock_guard lock(queue_mutex_);
  input_queue_ = queue;
}

void HostMouseInput::SetButtonsReleasedListener(std::function<void(uint32_t up)> listener) {
  std::lock_guard lock(listener_mutex_);
  buttons_released_ = std::move(listener);
}

// Only buttons reported up lose their owner. If the injector answers 5, left and middle are
// cleared, right keeps its owner and the result is false. Without an injector all three count as
// up.
bool HostMouseInput::ReleaseMouseButtons() {
  uint32_t up = kAllButtons;
  {
    std::lock_guard owners(owners_mutex_);
    {
      std::lock_guard lock(device_mutex_);
      if (mouse_) up = mouse_->ReleaseButtons(kAllButtons) & kAllButtons;
    }
    for (uint32_t bit : {kButtonLeft, kButtonRight, kButtonMiddle}) {
      if (up & bit) owners_[IndexOfBit(bit)].clear();
    }
  }
  // Outside the owners mutex: the listener takes the lock of its own record.
  {
    std::lock_guard lock(listener_mutex_);
    // Runs under listener_mutex_, so the listener must not replace itself or release all buttons
    // from inside the call.
    if (buttons_released_) buttons_released_(up);
  }
  return up == kAllButtons;
}

// Releases only what this peer holds: with mask 7 and only the left button owned, 1 is sent to the
// injector. Owning none of them counts as success. The listener is not told.
bool HostMouseInput::ReleasePeerButtons(const std::string& peer, uint32_t mask) {
  if (peer.empty()) return true;
  std::lock_guard owners(owners_mutex_);
  uint32_t owned = 0;
  for (uint32_t bit : {kButtonLeft, kButtonRight, kButtonMiddle}) {
    if ((mask & bit) && owners_[IndexOfBit(bit)] == peer) owned |= bit;
  }
  if (owned == 0) return true;
  uint32_t up = owned;
  {
    std::lock_guard lock(device_mutex_);
    if (mouse_) up = mouse_->ReleaseButtons(owned) & owned;
  }
  for (uint32_t bit : {kButtonLeft, kButtonRight, kButtonMiddle}) {
    if (up & bit) owners_[IndexOfBit(bit)].clear();
  }
  return up == owned;
}

bool HostMouseInput::SendMouseCommand(const RemoteAction& action, int display_index, uint32_t modifier_flags) {
  std::lock_guard lock(device_mutex_);
  if (!mouse_) return false;
  const RemoteAction copy = action;
  return mouse_->SendMouseCommand(copy, display_index, modifier_flags) == 0;
}

// owners_mutex_ stays held while the event is injected, so no other peer can take the button
// between the check and the change of owner.
InputOutcome HostMouseInput::ApplyMouseAction(const std::string& peer, const RemoteAction& action,
                                              int display_index, uint32_t modifier_flags) {
  const uint32_t bit = ButtonBitOf(action.flag);
  // Moves and wheels have no owner and pass even while another peer holds a button.
  if (bit == 0) {
    return SendMouseCommand(action, display_index, modifier_flags) ? InputOutcome::kApplied : InputOutcome::kFailed;
  }
  const bool press = action.flag == RemoteAction::kLeftDown || action.flag == RemoteAction::kRightDown ||
                     action.flag == RemoteAction::kMiddleDown;
  std::lock_guard owners(owners_mutex_);
  std::string& owner = owners_[IndexOfBit(bit)];
  if (!owner.empty() && owner != peer) return InputOutcome::kIgnored;
  // Covers a late release, for example after ReleaseMouseButtons has already cleared the owner.
  if (!press && owner.empty()) return InputOutcome::kIgnored;
  // A failure leaves the owner as it was, so a button whose release failed can still be released
  // through ReleasePeerButtons.
  if (!SendMouseCommand(action, display_index, modifier_flags)) return InputOutcome::kFailed;
  if (press) {
    owner = peer;
  } else {
    owner.clear();
  }
  return InputOutcome::kApplied;
}

bool HostMouseInput::CancelTouchLocked() {
  if (!touch_.open) return true;
  if (!mouse_) return false;
  for (TouchContact& contact : touch_.contacts) contact.phase = 3;
  // On failure the session stays open with its contacts, so the cancel can be tried again.
  if (!mouse_->SendTouchContacts(touch_.contacts, touch_)) return false;
  touch_ = TouchSession{};
  return true;
}

bool HostMouseInput::CancelTouchSession() {
  std::lock_guard lock(device_mutex_);
  return CancelTouchLocked();
}

InputOutcome HostMouseInput::ApplyTouchContacts(const std::string& peer, const RemoteAction& action,
                                                int current_display) {
  std::lock_guard lock(device_mutex_);
  // An empty list ends the peer's own session. It is handled before the availability checks, so it
  // works even when touch is no longer available. For a peer without a session it does nothing and
  // counts as applied.
  if (action.contacts.empty()) {
    if (touch_.open && touch_.owner == peer && !CancelTouchLocked()) return InputOutcome::kFailed;
    return InputOutcome::kApplied;
  }
  if (!mouse_ || !touch_available.load() || action.contacts.front().pen || action.display != current_display) {
    return InputOutcome::kIgnored;
  }
  const std::vector<DisplayInfo> displays = deps_.displays ? deps_.displays() : std::vector<DisplayInfo>{};
  if (current_display < 0 || size_t(current_display) >= displays.size()) return InputOutcome::kIgnored;
  const DisplayInfo& display = displays[size_t(current_display)];
  if (display.width <= 0 || display.height <= 0) return InputOutcome::kIgnored;
  return MergeLocked(peer, display, action.contacts);
}

InputOutcome HostMouseInput::MergeLocked(const std::string& peer, const DisplayInfo& display,
                                         const std::vector<TouchContact>& incoming) {
  if (touch_.open) {
    if (touch_.owner != peer) return InputOutcome::kIgnored;
    // The cancel also empties the session, so on the new display only contacts that begin in this
    // action count.
    if (!(touch_.display == display) && !CancelTouchLocked()) return InputOutcome::kFailed;
  }
  // Merging works on a copy, so an action refused halfway leaves the session untouched.
  std::vector<TouchContact> contacts = touch_.contacts;
  bool changed = false;
  for (const TouchContact& contact : incoming) {
    auto found = contacts.end();
    if (!contacts.empty()) {
      // Pen and touch never mix, and a pen session has a single id. The first contact may come
      // from this same action, so the rule also holds within one action.
      if (contacts.front().pen != contact.pen) return InputOutcome::kIgnored;
      if (contact.pen && contacts.front().id != contact.id) return InputOutcome::kIgnored;
      found = std::find_if(contacts.begin(), contacts.end(), [&](const TouchContact& c) { return c.id == contact.id; });
    }
    // Phase 0 begins a contact; any other phase needs a known id and is skipped without one. If
    // all are skipped, the action is ignored.
    if (contact.phase != 0) {
      if (found != contacts.end()) {
        *found = contact;
        changed = true;
      }
      continue;
    }
    if (found != contacts.end() || contacts.size() >= kMaxContacts) return InputOutcome::kFailed;
    contacts.push_back(contact);
    changed = true;
  }
  if (!changed) return InputOutcome::kIgnored;
  // Stored before sending, so if the injector fails, a later cancel still covers these contacts.
  touch_.owner = peer;
  touch_.open = true;
  touch_.display = display;
  touch_.contacts = contacts;
  if (!mouse_->SendTouchContacts(touch_.contacts, touch_)) return InputOutcome::kFailed;
  // The full list is sent each time, so ended contacts must go and the others must not repeat
  // their last phase. With ids 1 and 2 held and phase 2 arriving for id 2, the injector gets 1
  // with phase 4 and 2 with phase 2; afterwards only id 1 remains.
  std::erase_if(touch_.contacts, [](const TouchContact& c) { return c.phase == 2 || c.phase == 3; });
  if (touch_.contacts.empty()) {
    touch_ = TouchSession{};
  } else {
    for (TouchContact& c : touch_.contacts) c.phase = 4;
  }
  return InputOutcome::kApplied;
}

// True also when the peer has no open session.
bool HostMouseInput::CancelPeerTouch(const std::string& peer) {
  std::lock_guard lock(device_mutex_);
  if (touch_.open && touch_.owner == peer) return CancelTouchLocked();
  return true;
}

HostMouseInput::TouchAndPen HostMouseInput::ProbeTouchAndPen() {
  std::lock_guard lock(device_mutex_);
  TouchAndPen answer;
  if (mouse_) answer = {mouse_->IsTouchAvailable(), mouse_->IsPenAvailable()};
  if (!answer.touch && touch_.open) CancelTouchLocked();
  // This stored answer decides whether ApplyTouchContacts accepts contacts, so touch stays ignored
  // until a probe has found it.
  touch_available.store(answer.touch);
  return answer;
}

void HostMouseInput::UpdateDisplays(const std::vector<DisplayInfo>& displays) {
  std::lock_guard lock(device_mutex_);
  if (!mouse_) return;
  // Comes first so that the open contacts end while the injector still has the display list they
  // were made on.
  CancelTouchLocked();
  mouse_->UpdateDisplays(displays);
}

bool HostMouseInput::HasMouseController() {
  std::lock_guard lock(device_mutex_);
  return mouse_ != nullptr;
}

// Takes the bit (1, 2 or 4), not an index, and returns an empty string when nobody holds the
// button.
std::string HostMouseInput::ButtonOwner(int button_bit) {
  std::lock_guard owners(owners_mutex_);
  return owners_[IndexOfBit(uint32_t(button_bit))];
}

}  // namespace brennvale
