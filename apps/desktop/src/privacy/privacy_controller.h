#pragma once

// The platform-neutral privacy screen: requests from the session runtime and
// the capture engine go in, a worker thread drives the platform backend, and
// a status record comes out that the host publishes to its controllers.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/privacy_controller.h"
#include "privacy/privacy_backend.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

enum PrivacyState : int32_t {
  kPrivacyUnavailable = 0,
  kPrivacyOff = 1,
  kPrivacyEnabling = 2,
  kPrivacyOn = 3,
  kPrivacyRestoring = 4,
  kPrivacyFailed = 5,
};

struct PrivacyStatus {
  int32_t state = kPrivacyUnavailable;
  bool supported = false;
  bool input_block_supported = false;
  bool overlay_active = false;
  bool input_blocked = false;
  // Carried for the controllers, which refuse an "on" status that has it;
  // nothing on this host pauses a privacy screen that is up.
  bool remote_paused = false;
  int32_t revision = 0;
  char reason[256] = {};
  int32_t local_unlock_revision = 0;
};

// Steady-clock milliseconds.
using PrivacyClock = std::function<int64_t()>;

// The concrete controller behind the capture engine's view of it
// (capture/privacy_controller.h), which already holds that name.
class PrivacyScreenController final : public PrivacyController {
 public:
  struct Options {
    // Empty: steady clock.
    PrivacyClock now_ms;
    // False: no worker; a test drives the loop with Step().
    bool start_worker = true;
  };

  // The platform's backend comes from the factory; an empty one gives none,
  // and the screen stays unavailable.
  explicit PrivacyScreenController(PrivacyBackendFactory factory);
  PrivacyScreenController(PrivacyBackendFactory factory, Options options);
  ~PrivacyScreenController() override;
  PrivacyScreenController(const PrivacyScreenController&) = delete;
  PrivacyScreenController& operator=(const PrivacyScreenController&) = delete;

  void Shutdown();
  PrivacyStatus GetStatus();
  PrivacyScreenText GetText();
  void SetText(const PrivacyScreenText& text);

  void Enable(bool block_input, bool force);
  void EnableOnConnection();
  void Restore();
  void RestoreOnDisconnect();
  void Fail(const std::string& reason) override;
  void ReportError(const std::string& text);
  void CancelConnectionEnable();
  void OnCaptureChanged(bool running) override;
  void NotifyCaptureRecovering() override;
  void ResumeAfterCaptureChange() override;

  // What the session runtime asks of it.
  bool IsScreenOn();
  void RequestSecurityShortcut(const std::string& reason) { Fail(reason); }

  // Without a worker: the first call installs the backend, every call runs
  // one pass of the worker's loop. False once stopping.
  bool Step();

 private:
  void Run();
  // One pass of the loop; the lock is released around backend calls.
  bool Iterate(std::unique_lock<std::mutex>& lock) REQUIRES(mutex_);
  void InstallBackend();
  void Finish();

  void EnableOnConnectionLocked() REQUIRES(mutex_);
  // Asks the worker to enable; the state reads `message` until it has.
  void RequestEnableLocked(bool block_input, bool on_connection, const char* message) REQUIRES(mutex_);
  void RestoreLocked() REQUIRES(mutex_);
  void FailLocked(const std::string& reason) REQUIRES(mutex_);
  void SetState(int32_t state, const std::string& reason) REQUIRES(mutex_);
  void WakeLocked() REQUIRES(mutex_);
  int64_t Now() const;

  PrivacyBackendFactory factory_;
  const PrivacyClock now_ms_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
  bool threaded_ = false;           // set before the worker starts
  bool backend_installed_ = false;  // worker (or Step) only

  std::unique_ptr<PrivacyBackend> backend_ GUARDED_BY(mutex_);
  PrivacyStatus status_ GUARDED_BY(mutex_);
  PrivacyScreenText text_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool enable_requested_ GUARDED_BY(mutex_) = false;
  bool restore_requested_ GUARDED_BY(mutex_) = false;
  bool text_dirty_ GUARDED_BY(mutex_) = false;
  bool block_input_ GUARDED_BY(mutex_) = false;
  bool on_connection_ GUARDED_BY(mutex_) = false;
  bool capture_running_ GUARDED_BY(mutex_) = false;
  bool display_off_in_effect_ GUARDED_BY(mutex_) = false;
  bool black_screen_in_effect_ GUARDED_BY(mutex_) = false;
  std::string pending_reason_ GUARDED_BY(mutex_);
  int64_t enable_time_ms_ GUARDED_BY(mutex_) = 0;
  int64_t enable_start_ms_ GUARDED_BY(mutex_) = 0;
  std::optional<int64_t> first_ready_ms_ GUARDED_BY(mutex_);
  // Empty forces a query.
  std::optional<int64_t> last_availability_check_ms_ GUARDED_BY(mutex_);
};

inline constexpr char kCaptureChangedReason[] = "Capture changed; privacy screen is being turned off";

}  // namespace brennvale
