#pragma once

// Whether the desktop asks applications for reduced motion. On Linux the
// desktop's switch is GNOME/GTK's "enable-animations" setting; a desktop
// without it never asks.

#include <functional>
#include <memory>
#include <optional>

namespace brennvale::platform {

class AnimationSetting {
 public:
  virtual ~AnimationSetting() = default;
  // True while the desktop's animations are on; nullopt when it has no such setting.
  virtual std::optional<bool> AnimationsEnabled() = 0;
  // Hands over the changes the desktop announced since the last call: the
  // change handler runs from inside this call, on the caller's thread.
  virtual void DeliverChanges() {}
  void SetChangeHandler(std::function<void()> handler) { on_change_ = std::move(handler); }

 protected:
  std::function<void()> on_change_;
};

bool ReducedMotionRequested(AnimationSetting& setting);

// The boolean `key` of the GSettings schema `schema`; reports nullopt when
// the schema or a boolean key of that name is not installed.
std::unique_ptr<AnimationSetting> GSettingsAnimationSetting(const char* schema = "org.gnome.desktop.interface",
                                                            const char* key = "enable-animations");

}  // namespace brennvale::platform
