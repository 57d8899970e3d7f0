#pragma once

// Owns the host's capture devices: the main screen capturer and the
// per-display capturers, the power assertions, the headless display, the
// system-sound capture and the display list; paces captured frames and
// routes them, and the captured sound, to every active controller; starts
// and stops the mouse injector and this side's keyboard capture.
// UpdateInteractions runs on every tick of the main thread; the frame
// callbacks run on the capturers' delivery threads, the sound sink on the
// sound capture's worker.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/speaker_capture_controller.h"
#include "capture/headless_display_control.h"
#include "capture/power_assertions.h"
#include "capture/screen_capturer.h"
#include "host/interaction_devices.h"
#include "host/screen_sharing_power.h"
#include "host/session_device_runtime.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

// The hosting peer's stream of the captured system sound.
inline constexpr char kHostAudioStreamLabel[] = "audio";

class SessionDeviceManager {
 public:
  struct Dependencies {
    // The main capturer (the factory's Create) and the per-display ones.
    std::function<std::unique_ptr<ScreenCapturer>()> make_capturer;
    std::function<std::unique_ptr<ScreenCapturer>()> make_display_capturer;
    std::function<int64_t()> now_ns;  // steady clock
    MediaSendApi media;
    std::unique_ptr<PowerAssertions> power_assertions;
    std::unique_ptr<HeadlessDisplayControl> headless_display;
    // System sound: one capturer per capture attempt; none captures nothing.
    std::function<std::unique_ptr<SpeakerCapturer>()> make_speaker_capturer;
    SpeakerCaptureController::Options speaker_options;
    // Mouse injection and keyboard capture; none leaves them alone.
    std::shared_ptr<InteractionDevices> input;
  };

  SessionDeviceManager(SessionDeviceRuntime& runtime, Dependencies dependencies);
  ~SessionDeviceManager();
  SessionDeviceManager(const SessionDeviceManager&) = delete;
  SessionDeviceManager& operator=(const SessionDeviceManager&) = delete;

  void Initialize();
  void Shutdown();
  void ReleaseFactories();

  int InitializeScreenCapturer();
  int EnsureScreenCapturer();
  int StartScreenCapturer();
  int StopScreenCapturer();
  bool HasScreenCapturer() const { return screen_capturer_ != nullptr; }

  std::vector<DisplayInfo> GetDisplays();
  struct HostDisplay {
    std::string name;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
  };
  std::vector<HostDisplay> GetHostDisplays();
  bool RefreshDisplayList();
  void RefreshIdleDisplays();
  int SwitchDisplay(int display_index);
  int ResetToInitialDisplay();  // InputOutcome: 0 applied, 1 ignored, 2 failed
  uint32_t display_count() const { return display_count_.load(); }

  void SetAutoVirtualDisplay(bool enabled);

  // System sound for the controllers; stopping returns once a chunk on its
  // way to them has arrived.
  void StartSpeakerCapture();
  void StopSpeakerCapture();
  SpeakerCaptureController& speaker_capture() { return *speaker_capture_; }

  // Announced to controllers as "supports_native_touch" and "supports_native_pen".
  bool touch_available() const { return touch_available_.load(); }
  bool pen_available() const { return pen_available_.load(); }

  // The tick's reconciliation (capture side).
  void UpdateInteractions(bool fullscreen_key_held);
  int capture_frame_rate() const { return capture_frame_rate_.load(); }

  // The main capturer's frame callback.
  void OnCapturedFrame(const uint8_t* data, int size, int width, int height, const char* stream_id,
                       const SorvaneNativeVideoFrame* native_frame);

  // Per-display capture.
  struct DisplayCaptureKey {
    int32_t index = 0;
    bool separate_cursor = false;
    friend auto operator<=>(const DisplayCaptureKey&, const DisplayCaptureKey&) = default;
  };
  void UpdateDisplayCaptures(const std::vector<std::string>& controllers);
  static bool SupportsDisplayWindows() { return true; }
  size_t display_capture_count();
  bool HasDisplayCapture(const DisplayCaptureKey& key);

  ScreenSharingPower& power() { return power_; }

 private:
  struct DisplayCapture {
    struct Source {
      std::string stream_id;
    };
    std::optional<DisplayInfo> display;
    std::shared_ptr<Source> source;
    int64_t retry_ns = 0;
    std::unique_ptr<ScreenCapturer> capturer;
  };

  bool StartDisplayWindowCapture(const DisplayCaptureKey& key, DisplayCapture& entry,
                                 std::unique_ptr<ScreenCapturer> capturer, int frame_rate);
  void OnDisplayFrame(const DisplayCaptureKey& key, const std::string& label,
                      const std::shared_ptr<DisplayCapture::Source>& source, int size, int width, int height,
                      const char* stream_id, const SorvaneNativeVideoFrame* native_frame);
  int64_t Now() const { return now_ns_(); }
  void SendSystemAudio(const void* data, size_t bytes);
  void UpdateMouseController(const std::vector<std::string>& controllers);
  void UpdateControllerKeyboard(bool fullscreen_key_held);

  SessionDeviceRuntime& runtime_;
  std::function<std::unique_ptr<ScreenCapturer>()> make_capturer_;
  std::function<std::unique_ptr<ScreenCapturer>()> make_display_capturer_;
  std::function<int64_t()> now_ns_;
  const MediaSendApi media_;

  std::mutex display_captures_mutex_;
  std::map<DisplayCaptureKey, DisplayCapture> display_captures_ GUARDED_BY(display_captures_mutex_);

  std::unique_ptr<ScreenCapturer> screen_capturer_;  // main thread
  ScreenSharingPower power_;
  std::unique_ptr<HeadlessDisplayControl> headless_display_;
  std::unique_ptr<SpeakerCaptureController> speaker_capture_;
  const std::shared_ptr<InteractionDevices> input_;
  bool factories_released_ = false;

  // Input (main thread, but the two answers are read by the host report).
  int64_t next_touch_probe_ns_ = 0;
  std::atomic<bool> touch_available_{false};
  std::atomic<bool> pen_available_{false};
  int64_t next_keyboard_retry_ns_ = 0;

  std::mutex display_list_mutex_;
  std::vector<DisplayInfo> display_list_ GUARDED_BY(display_list_mutex_);
  std::atomic<uint32_t> display_count_{0};

  // Frame routing.
  std::mutex frame_mutex_;
  std::atomic<bool> force_key_frame_{true};
  std::atomic<int> capture_frame_rate_{60};
  std::string last_stream_id_ GUARDED_BY(frame_mutex_);
  bool drop_logged_ GUARDED_BY(frame_mutex_) = false;
  int64_t next_capture_start_ns_ = 0;  // main thread
};

}  // namespace brennvale
