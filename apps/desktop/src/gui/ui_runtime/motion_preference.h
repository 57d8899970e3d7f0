#pragma once

// The system's reduced-motion choice, kept in the `Motion` global of every
// live window: written when a window is created and again whenever the
// choice changes. Main thread only.

#include <memory>

#include "gui/ui_runtime/component_backend.h"
#include "platform/linux/reduced_motion.h"

namespace brennvale::ui {

bool ReducedMotion();
void SetReducedMotion(bool on);

// Takes the choice from `setting` now and after each change it reports;
// nullptr stops following.
void FollowSystemMotionSetting(std::unique_ptr<platform::AnimationSetting> setting);
// Lets the followed setting report its pending changes; the main loop calls it.
void DeliverSystemMotionChanges();

// Held by each generated window that has the `Motion` global.
class MotionSubscription {
 public:
  explicit MotionSubscription(ComponentBackend* backend);
  ~MotionSubscription();
  MotionSubscription(const MotionSubscription&) = delete;
  MotionSubscription& operator=(const MotionSubscription&) = delete;

 private:
  ComponentBackend* backend_;
};

}  // namespace brennvale::ui
