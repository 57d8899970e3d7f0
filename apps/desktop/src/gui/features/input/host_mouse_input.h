#pragma once

// The host's mouse injector while a controller is active: its life, which
// controller holds which button, and the touch session of one controller on
// one display. The session device manager owns one and forwards to it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/features/input/device_controller.h"
#include "gui/features/input/remote_action.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class RemoteInputQueue;

class HostMouseInput {
 public:
  struct Dependencies {
    DeviceControllerFactory* factory = nullptr;
    std::function<bool()> accessibility_permission;       // empty: granted
    std::function<void()> refresh_display_list;           // may be empty
    std::function<std::vector<DisplayInfo>()> displays;   // copy of the display list
    RemoteInputQueue* input_queue = nullptr;               // may be null
  };

  explicit HostMouseInput(Dependencies deps);
  ~HostMouseInput();

  int StartMouseController();
  // 1 when `wait` is false and the input queue is busy.
  int StopMouseController(bool wait);
  // The queue whose worker applies the actions, in place of the one given at
  // construction; null: none.
  void SetInputQueue(RemoteInputQueue* queue);
  // Told after every release of all buttons which of them are up; empty: nobody.
  void SetButtonsReleasedListener(std::function<void(uint32_t up)> listener);
  bool ReleaseMouseButtons();
  bool ReleasePeerButtons(const std::string& peer, uint32_t mask);
  bool SendMouseCommand(const RemoteAction& action, int display_index, uint32_t modifier_flags);
  // The runtime's mouse path with the button ownership rules.
  InputOutcome ApplyMouseAction(const std::string& peer, const RemoteAction& action, int display_index,
                                uint32_t modifier_flags);
  InputOutcome ApplyTouchContacts(const std::string& peer, const RemoteAction& action, int current_display);
  bool CancelPeerTouch(const std::string& peer);
  // Cancels an open touch session (display change or switch, loss of touch).
  bool CancelTouchSession();
  // Asks the injector whether touch and pen can be injected (both false
  // without one) and keeps the touch answer; touch going away cancels an
  // open touch session.
  struct TouchAndPen {
    bool touch = false;
    bool pen = false;
  };
  TouchAndPen ProbeTouchAndPen();
  // Cancels an open touch session, then hands the list to the injector.
  void UpdateDisplays(const std::vector<DisplayInfo>& displays);

  bool HasMouseController();
  std::string ButtonOwner(int button_bit);
  std::atomic<bool> touch_available{false};

 private:
  bool CancelTouchLocked() REQUIRES(device_mutex_);
  InputOutcome MergeLocked(const std::string& peer, const DisplayInfo& display,
                           const std::vector<TouchContact>& incoming) REQUIRES(device_mutex_);

  Dependencies deps_;
  // Held while the queue is asked, so it cannot go away meanwhile.
  std::mutex queue_mutex_;
  RemoteInputQueue* input_queue_ GUARDED_BY(queue_mutex_);
  std::mutex listener_mutex_;  // held with none of the others
  std::function<void(uint32_t up)> buttons_released_ GUARDED_BY(listener_mutex_);
  std::mutex owners_mutex_;  // taken before device_mutex_
  std::string owners_[3] GUARDED_BY(owners_mutex_);
  std::mutex device_mutex_;
  std::unique_ptr<MouseController> mouse_ GUARDED_BY(device_mutex_);
  TouchSession touch_ GUARDED_BY(device_mutex_);
};

}  // namespace brennvale
