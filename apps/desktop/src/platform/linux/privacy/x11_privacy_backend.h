#pragma once

// The privacy screen on X11. Cover mode: one override-redirect black window
// per RandR monitor that takes no input, mapped only once the capture has
// taken their window ids out of its picture, and the cursor hidden with
// XFixes. Physical-display-off mode: the display guard process switches the
// CRTCs off and holds a virtual RandR monitor. In both modes local input is
// locked out by an active XInput2 grab of every physical slave device, which
// floats it off its master while the XTest devices stay attached, so the
// session's injected input still reaches applications. Everything of this
// kind is tied to our X connection, so the server undoes it when the process
// dies; a watchdog severs the connection when the worker stops polling, and
// the guard process ends it when the whole process stops (SIGSTOP).

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/privacy/display_guard_process.h"
#include "platform/linux/privacy/x11_privacy_backend_factory.h"
#include "platform/linux/screen_capturer/x11_monitors.h"
#include "privacy/privacy_backend.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class X11Connection;
class X11CoverFonts;

// The window name of the cover windows, for other clients to find them.
inline constexpr char kPrivacyCoverWindowName[] = "Brennvale privacy cover";

// What the backend reports, shown to controllers as the privacy status
// reason. They name what X11 lacks or did, not the macOS facilities.
inline constexpr char kX11PrivacyNoDisplay[] = "No X11 display for the privacy screen";
inline constexpr char kX11PrivacyAvailable[] = "X11 privacy screen available (XInput2)";
inline constexpr char kX11PrivacyAvailableWithoutInputLock[] =
    "X11 privacy screen available; XInput 2.2 missing, local input stays";
inline constexpr char kX11PrivacyNeedsXFixes[] = "XFixes 4 is needed to hide the local cursor";
inline constexpr char kX11PrivacyNeedsRandr[] = "RandR 1.5 is needed to switch the displays off";
inline constexpr char kX11PrivacyCannotLockInput[] = "Cannot lock out local input on X11";
inline constexpr char kX11PrivacyDisplayNotCaptured[] = "X11 capture could not capture the privacy display";
inline constexpr char kX11PrivacyCoverFilterNotUpdated[] = "X11 capture did not update the privacy cover filter";

class X11PrivacyBackend final : public PrivacyBackend {
 public:
  struct Options {
    // Empty: $DISPLAY.
    std::string display_name;
    // Empty: this process's own executable.
    std::string guard_executable;
    // How long the worker may stop polling before local input is released.
    std::chrono::milliseconds watchdog_timeout{5000};
    // Steady-clock nanoseconds of the cover checks; empty: the steady clock.
    std::function<int64_t()> now_ns;
  };

  explicit X11PrivacyBackend(Options options);
  ~X11PrivacyBackend() override;

  PrivacyAvailability Availability() override { return Availability(false); }
  PrivacyAvailability Availability(bool display_off) override;
  bool Enable(bool block_input, const PrivacyScreenText& text, std::string& error) override;
  void UpdateText(const PrivacyScreenText& text) override;
  void Recover() override;
  bool IsRecovered() override;
  bool IsRecovering() override { return false; }
  PrivacyPollResult Poll() override;
  void Wait(uint32_t milliseconds) override;
  void Wake() override;

  // Key events of the physical keyboards (the grabbed, floating devices)
  // arrive here; any thread.
  void HandleLocalKey(unsigned long keysym, bool pressed);

  std::vector<Window> cover_windows() const;
  pid_t guard_pid() const { return guard_.pid(); }
  uint32_t isolated_display() const { return guard_.isolated_display(); }

 private:
  struct Cover {
    Window window = 0;
    X11Monitor monitor;
  };

  bool EnsureConnection();
  void ReleaseConnection();
  bool Alive() const;
  // The window of this connection that names it to the guard.
  bool MakeGuardMarker();
  bool LockInput(std::string& error);
  void UnlockInput();
  // The passive grab that keeps the unlock chord from the focused application
  // while local input passes.
  void GrabUnlockKey(bool grab);
  void RequestLocalUnlock();
  // One cover per monitor; publishes the windows when the set changed.
  bool SyncCovers(std::string& error);
  Window MakeCover(const X11Monitor& monitor);
  void DrawCover(Window window);
  std::string CheckCovers();
  // The covers against a fresh reading of the monitors; a mismatch may
  // last a while after a display change.
  std::string CheckCoverTopology();
  int64_t Now() const;
  void DrainEvents();
  void StartWatchdog();
  void StopWatchdog();
  void Beat();

  const Options options_;
  std::unique_ptr<X11Connection> connection_;
  int xi_opcode_ = -1;
  int wake_fd_ = -1;
  DisplayGuardProcess guard_;

  Window guard_marker_ = 0;
  bool display_off_ = false;
  std::vector<Cover> covers_;
  std::vector<int> grabbed_devices_;
  std::vector<int> xtest_devices_;
  bool raw_keys_selected_ = false;
  bool unlock_key_grabbed_ = false;
  int unlock_keycode_ = 0;
  // Whether the last raw Escape press came from XTest; its grabbed press is
  // then replayed to the application. Unknown counts as injected.
  bool escape_injected_ = true;
  std::unique_ptr<X11CoverFonts> fonts_;  // of this connection
  bool font_warning_logged_ = false;
  bool cursor_hidden_ = false;
  bool covers_shown_ = false;
  bool block_input_ = false;
  int64_t next_check_ns_ = 0;
  int64_t next_isolation_check_ns_ = 0;
  // When the covers were first seen not to match the monitors; 0: they match.
  int64_t settle_started_ns_ = 0;

  mutable std::mutex keys_mutex_;
  PrivacyScreenText text_ GUARDED_BY(keys_mutex_);
  bool unlock_requested_ GUARDED_BY(keys_mutex_) = false;
  unsigned held_modifiers_ GUARDED_BY(keys_mutex_) = 0;

  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_wake_;
  bool watchdog_stop_ GUARDED_BY(watchdog_mutex_) = false;
  std::thread watchdog_;
  std::atomic<int64_t> heartbeat_ns_{0};
  std::atomic<bool> watchdog_fired_{false};
};

}  // namespace brennvale
