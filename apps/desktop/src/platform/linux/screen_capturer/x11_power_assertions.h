#pragma once

// Power assertions on X11: the display stays lit through a suspended screen
// saver and DPMS switched off (both restored when the last display hold
// goes), user activity resets the saver and forces the display on. System
// idle sleep is held off by logind's idle inhibitor on the system bus; with
// no logind to ask the assertion fails.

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
  // Failure codes through `error`.
  static constexpr int kNoXServer = -1;
  static constexpr int kNoScreenSaverExtension = -2;
  static constexpr int kNoSystemBus = -3;
  static constexpr int kInhibitRefused = -4;

  // An empty display name means $DISPLAY; the system bus is the one GIO
  // finds ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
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
  struct Hold {
    Kind kind;
    int inhibitor_fd = -1;  // logind's lock for kSystem: held while open
  };
  X11Connection* Connection() REQUIRES(mutex_);
  int DisplayHolds() REQUIRES(mutex_);

  const std::string display_name_;
  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_ GUARDED_BY(mutex_);
  std::map<uint32_t, Hold> held_ GUARDED_BY(mutex_);
  uint32_t next_id_ GUARDED_BY(mutex_) = 1;
  bool dpms_was_enabled_ GUARDED_BY(mutex_) = false;
};

}  // namespace brennvale
