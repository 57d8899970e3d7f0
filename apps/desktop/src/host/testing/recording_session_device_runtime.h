#pragma once

// A session runtime for the device manager's tests: controllers, preview
// requests and display-window requests are set by the test; every call the
// manager makes is counted, and frames "sent" to a controller are recorded
// through the recording media calls below.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "capture/privacy_controller.h"
#include "host/session_device_runtime.h"

namespace brennvale::testing {

struct SentFrame {
  std::string peer_id;
  std::string stream_id;
  uint32_t width = 0, height = 0;
  size_t size = 0;
  int64_t timestamp_us = 0;
  const SorvaneNativeVideoFrame* native_frame = nullptr;  // valid only during the send
  int64_t inspected = -1;  // what `inspect` read from the picture
};

struct SentAudio {
  std::string peer_id;
  std::string stream_id;
  std::string bytes;
  int64_t timestamp_us = 0;
};

// Frames, sound and key-frame requests the media library would have received.
class MediaRecord {
 public:
  static MediaRecord& Get();
  static MediaSendApi Api();
  void Clear();
  std::vector<SentFrame> frames();
  std::vector<std::pair<std::string, std::string>> key_frame_requests();  // peer handle name, stream
  std::vector<SentAudio> audio_sent();
  bool WaitForAudio(size_t count, std::chrono::milliseconds timeout);
  int64_t clock_us = 1'000'000;
  // Called during each send with the frame's native picture (e.g. to read
  // a painted number from it); set before frames flow.
  std::function<int64_t(const SorvaneNativeVideoFrame*)> inspect;

  std::mutex mutex;
  std::vector<SentFrame> sent;
  std::vector<std::pair<std::string, std::string>> key_frames;
  std::vector<SentAudio> audio;
  std::condition_variable changed;
};

class RecordingPrivacyController : public PrivacyController {
 public:
  void OnCaptureChanged(bool running) override { ++capture_changes; }
  void Fail(const std::string& reason) override { failures.push_back(reason); }
  void NotifyCaptureRecovering() override { ++recovering; }
  void ResumeAfterCaptureChange() override { ++resumed; }
  int capture_changes = 0;
  int recovering = 0;
  int resumed = 0;
  std::vector<std::string> failures;
};

class RecordingSessionDeviceRuntime : public SessionDeviceRuntime {
 public:
  RecordingSessionDeviceRuntime();

  // Set by the test.
  void AddController(const std::string& peer_id, int state = 1);
  void RemoveController(const std::string& peer_id);
  void SetHubPreview(const std::string& peer_id, int fps);
  void SetRequestedFrameRate(const std::string& peer_id, int rate);
  void SetDisplayWindows(const std::string& peer_id, std::vector<int32_t> displays, bool separate_cursor);
  std::set<std::string> video_blocked;  // IsVideoAllowed false for these ("" = any settling)
  std::set<std::string> untrusted;      // WithControllerPeer refuses these
  bool permission = true;
  bool auto_virtual_display = false;
  bool hosting_peer = false;
  bool gate_idle = true;
  bool trust_pending = false;
  bool lan_active = false;
  RecordingPrivacyController privacy;
  bool accessibility = true;
  int accessibility_checks = 0;
  bool input_blocked = false;
  bool mute_local_audio = false;
  std::set<std::string> wants_audio;

  // Nobody holds the controllers lock (tried without waiting).
  bool ControllersLockFree();

  // Counted calls.
  int close_server_peer_calls = 0;
  int resolution_calls = 0;
  std::vector<std::string> announced;

  std::vector<std::string> ActiveControllers() override;
  bool IsActiveController(const std::string& peer_id) override;
  bool IsVideoAllowed(const std::string& peer_id) override;
  int WithControllerPeer(const std::string& peer_id, const std::function<int(SorvanePeer*, const std::string&)>& step,
                         bool check_trusted) override;
  bool PacePreviewFrame(const std::string& peer_id, int64_t now_ns, const std::string& stream_id) override;
  std::optional<int> HubPreviewFps(const std::string& peer_id) override;
  std::optional<int> RequestedFrameRate(const std::string& peer_id) override;
  std::shared_lock<std::shared_mutex> LockControllersShared() override;
  std::map<std::string, int> ControllersLocked() override;
  std::map<std::string, DisplayWindowRequest> DisplayWindowRequestsLocked() override;
  bool CheckScreenRecordingPermission() override { return permission; }
  bool CheckAccessibilityPermission() override {
    ++accessibility_checks;
    return accessibility;
  }
  PrivacyController* privacy_controller() override { return &privacy; }
  void HandleDisplayResolutionChanges() override { ++resolution_calls; }
  void AnnounceHostCapabilities(const std::string& peer_id) override { announced.push_back(peer_id); }
  bool HasHostingPeer() override { return hosting_peer; }
  bool CloseHostingGateIfIdle() override { return gate_idle; }
  void CloseServerPeer() override { ++close_server_peer_calls; }
  bool HasPendingControllerTrust() override { return trust_pending; }
  bool LanSessionActive() override { return lan_active; }
  bool AutoVirtualDisplay() override { return auto_virtual_display; }
  bool AccessibilityGranted() override { return accessibility; }
  bool LocalInputBlocked() override { return input_blocked; }
  bool MuteLocalAudio() override { return mute_local_audio; }
  bool WantsSystemAudio(const std::vector<std::string>& controllers) override;

 private:
  std::shared_mutex controllers_lock_;
  std::mutex controllers_mutex_;
  std::map<std::string, int> controllers_;
  std::map<std::string, PreviewPacing> previews_;
  std::map<std::string, int> requested_rates_;
  std::map<std::string, DisplayWindowRequest> display_windows_;
};

}  // namespace brennvale::testing
