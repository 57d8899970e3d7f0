#pragma once

// The X11 capture engine: one display slot at a time, grabbed through MIT-SHM
// when XDamage reports a change inside it, converted to NV12 and handed out
// as a capture pixel buffer. Displays are RandR 1.5 monitors. While privacy
// covers are up the picture is composed without them (X11WindowComposer).
//
// Threads: the owner's (the ScreenCapturer operations); the worker, which
// owns the X connection and runs configuration passes, grabs and display
// watching; the health thread, which runs the once-a-second health check.
// Every delivery, health check and configuration answer runs under the
// delivery lock, so the frame callback never overlaps itself and Destroy
// waits for one in progress. Lock order: delivery lock, engine mutex, then
// the privacy layer's locks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_pixel_buffer.h"
#include "capture/screen_capturer.h"
#include "platform/linux/screen_capturer/x11_monitors.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

enum class CaptureInterruption { kFailure = 0, kSourceLost = 1, kUserStopped = 2 };

// A connected RandR output as a configuration pass sees it.
struct X11OutputState {
  uint32_t display_id = 0;      // the identity of a monitor that this output leads
  bool built_in = false;        // a laptop's own panel
  uint32_t mirror_primary = 0;  // the listed monitor that shows this output behind its first one; 0 = none
};

// The connected outputs of the server; `monitors` are those listed now.
std::vector<X11OutputState> SurveyX11Outputs(Display* display, const std::vector<X11Monitor>& monitors);

struct CaptureMonitorChoice {
  const X11Monitor* monitor = nullptr;  // null: nothing to capture
  uint32_t mirror_primary = 0;          // of the wanted display; 0 = not mirrored
};

// The monitor a pass captures for the display wanted in `slot` (0 = none): the isolated display while one is
// set; else the wanted display, through its mirror set's primary when it is mirrored; else the monitor at the
// slot's place or the first one, unless the wanted display is a connected built-in panel that shows nothing.
CaptureMonitorChoice ChooseCaptureMonitor(const std::vector<X11Monitor>& monitors,
                                          const std::vector<X11OutputState>& outputs, uint32_t wanted,
                                          uint32_t isolated_display, int slot);

class X11Connection;
class X11WindowComposer;

class ScreenCapturerX11Impl : public ScreenCapturer {
 public:
  // An empty display name means $DISPLAY.
  explicit ScreenCapturerX11Impl(std::string display_name = {});
  ~ScreenCapturerX11Impl() override;

  int Init(int frame_rate, ScreenFrameCallback callback) override;
  void SetPrivacyController(PrivacyController* controller) override;
  int Destroy() override;
  int Start(bool show_cursor) override;
  int Stop() override;
  std::vector<DisplayInfo> GetDisplayInfoList() override;
  int SwitchTo(int monitor_index) override;
  int ResetToInitialMonitor() override;
  bool RefreshIdleDisplays(const std::function<bool(size_t)>& accept) override;
  void SetCaptureFrameRate(int frames_per_second) override;

  void StartOrReconfigureCapturer();

  // Observes every recovery (reason, retry delay in seconds or 0 for none).
  using RecoveryObserver = std::function<void(const std::string& reason, int delay_seconds)>;
  void SetRecoveryObserver(RecoveryObserver observer);

 private:
  using Clock = std::chrono::steady_clock;

  struct CaptureConfiguration {
    int32_t width = 0, height = 0;  // delivered size
    bool show_cursor = false;
    int64_t frame_interval_ns = 0;
    int32_t x = 0, y = 0, source_width = 0, source_height = 0;  // grabbed rectangle
    // Top-level windows left out of the picture; none: a plain grab.
    std::vector<unsigned long> excluded_windows;
  };
  struct Pass {
    uint64_t generation = 0;
    uint64_t revision = 0;
  };

  // Display list (under mutex_).
  void SetCaptureDisplays(const std::vector<X11Monitor>& monitors) REQUIRES(mutex_);
  DisplayInfo DescribeMonitor(const X11Monitor& monitor, int index) const;

  // Passes and recovery.
  void RunPass(const Pass& pass);
  void ConfigurationFinished(uint64_t stream, uint64_t generation, uint64_t revision, bool complete,
                             const CaptureConfiguration& configuration, const std::string& error);
  void RecoverCapture(uint64_t generation, const std::string& reason, CaptureInterruption kind, uint64_t stream);
  bool CheckCaptureHealth(uint64_t health_generation);
  void RetryPrivacyFilter();
  void CaptureStopped(uint64_t stream, const std::string& error);
  void CaptureSuspended(uint64_t stream);
  void ScreenParametersChanged();
  void DropLastFrame() REQUIRES(mutex_);

  // Frames.
  void OnNewPixelBuffer(uint64_t stream, CapturePixelBuffer* buffer);
  void DeliverPixelBuffer(const ScreenFrameCallback& callback, const std::string& stream_id,
                          CapturePixelBuffer* buffer);

  // Worker.
  void WorkerLoop();
  void Wake();
  bool EnsureConnection();
  void DropConnection();
  void HandleXEvents();
  bool TakeDamage(const CaptureConfiguration& configuration);
  bool PointerChanged();
  void WatchDisplays();
  bool PrepareGrab(const CaptureConfiguration& configuration);
  void Grab(uint64_t stream, const CaptureConfiguration& configuration);
  void ReleaseGrabResources();
  void UnblockStuckConnection(bool force = false);

  void HealthLoop();

  const std::string display_name_;

  std::mutex delivery_mutex_;  // the delivery lock
  bool detached_ GUARDED_BY(delivery_mutex_) = false;

  std::mutex mutex_;  // the engine mutex
  std::condition_variable changed_;
  bool running_ GUARDED_BY(mutex_) = false;
  bool configured_ GUARDED_BY(mutex_) = false;
  bool first_frame_delivered_ GUARDED_BY(mutex_) = false;
  bool waiting_for_retry_ GUARDED_BY(mutex_) = false;
  bool privacy_hold_ GUARDED_BY(mutex_) = false;
  bool show_cursor_ GUARDED_BY(mutex_) = false;
  int frame_rate_ GUARDED_BY(mutex_) = 60;
  uint32_t retry_count_ GUARDED_BY(mutex_) = 0;
  uint64_t health_generation_ GUARDED_BY(mutex_) = 0;
  Clock::time_point start_time_ GUARDED_BY(mutex_);
  Clock::time_point configuration_start_time_ GUARDED_BY(mutex_);
  std::optional<Clock::time_point> suspended_since_ GUARDED_BY(mutex_);
  Clock::time_point retry_due_time_ GUARDED_BY(mutex_);
  std::optional<Clock::time_point> display_change_due_time_ GUARDED_BY(mutex_);
  CapturePixelBufferRef last_frame_ GUARDED_BY(mutex_);
  Clock::time_point last_delivery_time_ GUARDED_BY(mutex_);
  bool drop_warning_given_ GUARDED_BY(mutex_) = false;
  bool native_output_logged_ GUARDED_BY(mutex_) = false;
  PrivacyController* privacy_controller_ = nullptr;
  uint64_t configuration_generation_ GUARDED_BY(mutex_) = 0;
  bool configuring_ GUARDED_BY(mutex_) = false;
  bool reconfigure_pending_ GUARDED_BY(mutex_) = false;
  std::optional<CaptureConfiguration> last_configuration_ GUARDED_BY(mutex_);
  uint64_t applied_revision_ GUARDED_BY(mutex_) = 0;
  uint64_t stream_ GUARDED_BY(mutex_) = 0;  // 0 = no stream
  uint64_t next_stream_ GUARDED_BY(mutex_) = 0;
  bool isolated_ GUARDED_BY(mutex_) = false;
  std::optional<Pass> pending_pass_ GUARDED_BY(mutex_);
  std::optional<CaptureConfiguration> stream_configuration_ GUARDED_BY(mutex_);
  bool retry_privacy_due_ GUARDED_BY(mutex_) = false;
  Clock::time_point retry_privacy_time_ GUARDED_BY(mutex_);
  // Health timer: generation and next firing; none when stopped.
  std::optional<uint64_t> health_timer_ GUARDED_BY(mutex_);
  Clock::time_point next_health_check_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;
  RecoveryObserver recovery_observer_ GUARDED_BY(mutex_);

  // Display slots (Init, SetCaptureDisplays, SwitchTo).
  std::vector<DisplayInfo> display_list_ GUARDED_BY(mutex_);
  std::map<int, uint32_t> slot_map_ GUARDED_BY(mutex_);
  int current_index_ GUARDED_BY(mutex_) = 0;
  int initial_index_ GUARDED_BY(mutex_) = 0;
  uint32_t current_display_id_ GUARDED_BY(mutex_) = 0;
  std::string current_stream_id_ GUARDED_BY(mutex_);
  ScreenFrameCallback callback_ GUARDED_BY(mutex_);
  // What the worker saw last, for the display choice and the privacy check.
  std::vector<X11Monitor> seen_monitors_ GUARDED_BY(mutex_);

  // Worker-only state.
  std::unique_ptr<X11Connection> connection_;
  int damage_event_base_ = 0;
  int randr_event_base_ = 0;
  int fixes_event_base_ = 0;
  bool cursor_changed_ = false;
  int pointer_x_ = -1;
  int pointer_y_ = -1;
  unsigned long damage_ = 0;
  bool damaged_ = false;
  bool composed_changed_ = false;  // the composed picture changed since the last grab
  Clock::time_point next_grab_;  // the earliest the next grab may come
  Clock::time_point next_pointer_check_;
  Clock::time_point next_composed_refresh_;
  bool displays_changed_ = false;  // the monitors are to be listed again
  Clock::time_point next_connect_;
  uint64_t grab_stream_ = 0;
  uint64_t logged_privacy_revision_ = 0;
  bool grab_first_ = false;
  struct ShmImage;
  std::unique_ptr<ShmImage> shm_;
  std::unique_ptr<X11WindowComposer> composer_;  // while windows are left out
  std::vector<uint8_t> scale_scratch_;
  std::atomic<int64_t> x_call_started_ns_{0};  // 0 = not inside an X call
  std::atomic<int> x_fd_{-1};
  std::atomic<bool> worker_done_{false};

  int wake_fd_ = -1;
  std::thread worker_;
  std::thread health_;
  uint64_t privacy_observer_ = 0;
};

}  // namespace brennvale
