/*
 * Keeps what each fake was given, in call order, and answers with results a test sets through
 * public fields. The lists are filled under a mutex because calls may come from another thread.
 * Mouse controllers write to a MouseRecord held by their factory, so the record outlives each
 * controller but the factory must outlive them all.
 */
#pragma once

// Recording stand-ins for the input path's neighbours: the runtime's sender
// of remote input, the host's key injector, and a mouse controller with its
// factory.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gui/features/input/device_controller.h"
#include "gui/features/input/keyboard_controller.h"

namespace brennvale::testing {

class RecordingRemoteInputSender : public RemoteInputSender {
 public:
  void SendRemoteInput(const RemoteAction& action) override {
    std::lock_guard lock(mutex);
    sent.push_back(action);
  }
  // Empties the list, so each call returns only what was sent since the previous one.
  std::vector<RemoteAction> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }
  std::mutex mutex;
  std::vector<RemoteAction> sent;
};

struct InjectedKey {
  int key_code;
  bool is_down;
  int scan_code;
  bool extended;
  bool operator==(const InjectedKey&) const = default;
};

class RecordingKeyInjector : public KeyInjector {
 public:
  bool SupportsTextInjection() override { return supports_text; }
  // The text is kept even when fail is set, so texts lists attempts and not successes.
  bool SendText(const std::string& text) override {
    std::lock_guard lock(mutex);
    texts.push_back(text);
    return !fail;
  }
  // With fail set, a call shows up in attempts but not in keys, which lets a test tell a refused
  // injection from one never tried.
  bool SendKeyboardCommand(int key_code, bool is_down, int scan_code, bool extended) override {
    std::lock_guard lock(mutex);
    attempts.push_back({key_code, is_down, scan_code, extended});
    if (fail) return false;
    keys.push_back({key_code, is_down, scan_code, extended});
    return true;
  }
  // Clears attempts too, so both lists cover the same span; texts are left in place.
  std::vector<InjectedKey> TakeKeys() {
    std::lock_guard lock(mutex);
    attempts.clear();
    return std::exchange(keys, {});
  }
  std::mutex mutex;
  bool supports_text = true;
  bool fail = false;
  std::vector<InjectedKey> keys;      // successful injections
  std::vector<InjectedKey> attempts;  // every call
  std::vector<std::string> texts;
};

struct MouseCommandRecord {
  RemoteAction action;
  int display_index;
  uint32_t modifier_flags;
};

// Shared record of what the mouse controllers made by one factory did.
struct MouseRecord {
  std::mutex mutex;
  std::vector<MouseCommandRecord> commands;
  std::vector<std::vector<TouchContact>> touches;
  // Masks exactly as asked for, including the full mask that Destroy passes.
  std::vector<uint32_t> release_requests;
  // Bit mask of the buttons now down: 1, 2 and 4.
  uint32_t held = 0;
  int destroyed = 0;
  int init_result = 0;
  bool fail_commands = false;
  bool fail_touch = false;
  uint32_t stuck_buttons = 0;  // buttons that never come up
  bool touch = true;
  bool pen = false;
  std::vector<std::vector<DisplayInfo>> display_updates;
};

class RecordingMouseController : public MouseController {
 public:
  explicit RecordingMouseController(MouseRecord* record) : record_(record) {}
  int Init(const std::vector<DisplayInfo>& displays) override {
    displays_ = displays;
    return record_->init_result;
  }
  int Destroy() override {
    {
      std::lock_guard lock(record_->mutex);
      ++record_->destroyed;
    }
    // Fails if a stuck button is still down.
    return ReleaseButtons(kAllButtons) == kAllButtons ? 0 : -1;
  }
  int SendMouseCommand(const RemoteAction& action, int display_index, uint32_t modifier_flags) override {
    std::lock_guard lock(record_->mutex);
    record_->commands.push_back({action, display_index, modifier_flags});
    // Returns before held changes, so a failed press leaves nothing held and a failed release
    // leaves the button down.
    if (record_->fail_commands) return -1;
    // Odd flags press and even flags release: flags 1 then 3 give held = 3, and flag 2 then leaves
    // 2.
    if (action.flag == 1) record_->held |= 1;
    if (action.flag == 2) record_->held &= ~1u;
    if (action.flag == 3) record_->held |= 2;
    if (action.flag == 4) record_->held &= ~2u;
    if (action.flag == 5) record_->held |= 4;
    if (action.flag == 6) record_->held &= ~4u;
    return 0;
  }
  bool IsTouchAvailable() override { return record_->touch; }
  bool IsPenAvailable() override { return record_->pen; }
  bool SendTouchContacts(const std::vector<TouchContact>& contacts, const TouchSession&) override {
    std::lock_guard lock(record_->mutex);
    record_->touches.push_back(contacts);
    return !record_->fail_touch;
  }
  uint32_t ReleaseButtons(uint32_t mask) override {
    std::lock_guard lock(record_->mutex);
    record_->release_requests.push_back(mask);
    // With held = 3, stuck_buttons = 2 and mask = 3, only bit 1 clears. The result leaves out bit
    // 2, while a button that was not down counts as released.
    record_->held &= ~(mask & ~record_->stuck_buttons);
    return mask & kAllButtons & ~record_->held;
  }
  void UpdateDisplays(const std::vector<DisplayInfo>& displays) override {
    {
      std::lock_guard lock(record_->mutex);
      record_->display_updates.push_back(displays);
    }
    // An empty list is recorded but does not replace the displays already known.
    if (!displays.empty()) displays_ = displays;
  }

 private:
  MouseRecord* record_;
  std::vector<DisplayInfo> displays_;
};

class RecordingDeviceControllerFactory : public DeviceControllerFactory {
 public:
  DeviceController* Create(int device_type) override {
    // Counts every request, including those answered with nullptr.
    ++created;
    if (device_type == 0 && make_mouse) return new RecordingMouseController(&record);
    return nullptr;
  }
  // Shared by all controllers this factory makes, so held buttons and counts carry over from one
  // to the next.
  MouseRecord record;
  bool make_mouse = true;
  int created = 0;
};

}  // namespace brennvale::testing
