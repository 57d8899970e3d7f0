// The host's capture side of the wiring: the session device manager with
// the platform's devices (X11 capturers, power assertions, headless
// display, the sound of the default sink), sending every captured frame and
// sound chunk to the runtime's active controllers.

#include <memory>
#include <mutex>

#include "host/host_platform.h"
#include "host/session_device_manager.h"
#include "platform/linux/speaker_capturer_linux.h"
#include "runtime_wiring/wired_types.h"

namespace brennvale::runtime_wiring {
namespace {

SessionDeviceManager::Dependencies X11Dependencies(std::shared_ptr<InteractionDevices> input) {
  SessionDeviceManager::Dependencies deps = PlatformSessionDeviceDependencies();
  deps.input = std::move(input);
  return deps;
}

class X11CaptureBackend : public CaptureBackend {
 public:
  X11CaptureBackend(SessionDeviceRuntime& runtime, std::shared_ptr<InteractionDevices> input)
      : runtime_(runtime), manager_(runtime, X11Dependencies(std::move(input))) {
    manager_.Initialize();
    // A run killed while it muted this machine's sound left it on its
    // private sink: the sound comes back at start, not at the next capture.
    RestoreMutedAudioLeftovers();
  }
  ~X11CaptureBackend() override { Shutdown(); }

  int EnsureScreenCapturer() override { return manager_.EnsureScreenCapturer(); }

  std::vector<WiredDisplay> Displays() override {
    std::vector<WiredDisplay> out;
    for (const DisplayInfo& d : manager_.GetDisplays()) {
      out.push_back({d.display_id, d.name, d.is_main, d.left, d.top, d.right, d.bottom, d.width, d.height});
    }
    return out;
  }

  int SwitchDisplay(int index) override { return manager_.SwitchDisplay(index); }
  WiredOutcome ResetToInitialDisplay() override {
    return static_cast<WiredOutcome>(manager_.ResetToInitialDisplay());
  }
  void UpdateInteractions() override { manager_.UpdateInteractions(runtime_.fullscreen_key_held); }
  void StartSpeakerCapture() override { manager_.StartSpeakerCapture(); }
  void StopSpeakerCapture() override { manager_.StopSpeakerCapture(); }
  bool TakeMuteFailureNotice() override { return manager_.speaker_capture().TakeMuteFailureNotice(); }
  bool TouchAvailable() override { return manager_.touch_available(); }
  bool PenAvailable() override { return manager_.pen_available(); }
  void SetAutoVirtualDisplay(bool enabled) override { manager_.SetAutoVirtualDisplay(enabled); }
  void Shutdown() override {
    std::call_once(shutdown_once_, [this] { manager_.Shutdown(); });
  }

 private:
  SessionDeviceRuntime& runtime_;  // before the manager, which it outlives
  SessionDeviceManager manager_;
  std::once_flag shutdown_once_;
};

}  // namespace

std::unique_ptr<CaptureBackend> MakeX11CaptureBackend(SessionDeviceRuntime& runtime,
                                                      std::shared_ptr<InteractionDevices> input) {
  return std::make_unique<X11CaptureBackend>(runtime, std::move(input));
}

}  // namespace brennvale::runtime_wiring
