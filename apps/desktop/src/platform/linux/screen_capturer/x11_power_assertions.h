#pragma once

// Power assertions on X11: the display stays lit through a suspended screen
// saver and DPMS switched off (both restored on release), user activity
// resets the saver and forces the display on. System idle sleep belongs to
// logind's idle inhibitor on the system bus; where none runs the assertion
// is kept in memory.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "capture/power_assertions.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class X11Connection;

class X11PowerAssertions : public PowerAssertions {
 public:
  // An empty display name means $DISPLAY.
  explicit X11PowerAssertions(std::string display_name = {});
  ~X11PowerAssertions() override;

  uint32_t PreventSystemIdleSleep(int& error) override;
  uint32_t PreventDisplayIdleSleep(int& error) override;
  uint32_t DeclareUserActivity(int& error) override;
  void Release(uint32_t id) override;

  // What is held now, for tests and the diagnostics.
  bool display_sleep_prevented();
  bool system_sleep_prevented();

 private:
  enum class Kind { kSystem, kDisplay, kActivity };
  X11Connection* Connection() REQUIRES(mutex_);

  const std::string display_name_;
  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_ GUARDED_BY(mutex_);
  std::map<uint32_t, Kind> held_ GUARDED_BY(mutex_);
  uint32_t next_id_ GUARDED_BY(mutex_) = 1;
  bool dpms_was_enabled_ GUARDED_BY(mutex_) = false;
};

}  // namespace brennvale
