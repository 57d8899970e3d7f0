#pragma once

// What the session device manager needs of the session runtime. The
// runtime implements it; tests use the recording stand-in in testing/.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rtc/sorvane.h"

namespace brennvale {

class PrivacyController;

// A controller's wish for separate display windows.
struct DisplayWindowRequest {
  std::vector<int32_t> displays;  // sorted, no duplicates
  bool separate_cursor = false;
};

// Per-controller pacing of hub previews, kept by the runtime with the
// controller's last preview request.
struct PreviewPacing {
  int fps = 0;  // 0, 1, 8, 15 or 60
  std::map<std::string, int64_t> next_due_ns;  // per stream id, steady clock
};

// Whether this controller gets this frame (the runtime calls it under its
// controllers mutex with the controller's pacing state, or null when the
// controller has no hub preview request).
bool PacePreviewFrame(PreviewPacing* pacing, int64_t now_ns, const std::string& stream_id);

class SessionDeviceRuntime {
 public:
  virtual ~SessionDeviceRuntime() = default;

  // Flags of the main thread, and the display the main capture shows.
  bool remote_control_active = false;
  bool mouse_control_started = false;
  bool screen_capture_running = false;
  std::atomic<int32_t> current_display_index{0};
  // This side's stream window has the focus, and is the keyboard target.
  bool stream_window_focused = false;
  bool keyboard_target_active = false;
  // That window holds a key of a full-screen transition down (Super+F).
  bool fullscreen_key_held = false;

  // A controller is active on this host; the runtime may keep it elsewhere.
  virtual bool RemoteControlActive() { return remote_control_active; }
  // The last accessibility result of the permission runtime.
  virtual bool AccessibilityGranted() { return true; }
  // The privacy screen blocks local input.
  virtual bool LocalInputBlocked() { return false; }
  // The setting that mutes local sound while it is captured for a controller.
  virtual bool MuteLocalAudio() { return false; }
  // Under the controllers mutex: one of these controllers wants system
  // sound (its hub preview's `audio`, else its last "audio_capture").
  virtual bool WantsSystemAudio(const std::vector<std::string>& controllers) { return false; }

  // Peer ids of the active controllers.
  virtual std::vector<std::string> ActiveControllers() = 0;
  virtual bool IsActiveController(const std::string& peer_id) = 0;
  // False while a display-resolution change of that controller (empty: of
  // any) is settling.
  virtual bool IsVideoAllowed(const std::string& peer_id) = 0;
  // Runs `step` with the media handle of the peer serving that controller,
  // inside its callback gate; -1 when refused.
  virtual int WithControllerPeer(const std::string& peer_id,
                                 const std::function<int(SorvanePeer*, const std::string&)>& step,
                                 bool check_trusted) = 0;
  // Under the controllers mutex: PacePreviewFrame with the controller's state.
  virtual bool PacePreviewFrame(const std::string& peer_id, int64_t now_ns, const std::string& stream_id) = 0;
  // Under the controllers mutex: the `fps` of the controller's hub preview
  // request, and the frame rate it asked for.
  virtual std::optional<int> HubPreviewFps(const std::string& peer_id) = 0;
  virtual std::optional<int> RequestedFrameRate(const std::string& peer_id) = 0;

  // The controllers map (peer id -> state, 1 = active) under its shared lock.
  virtual std::shared_lock<std::shared_mutex> LockControllersShared() = 0;
  virtual std::map<std::string, int> ControllersLocked() = 0;  // caller holds the shared lock
  virtual std::map<std::string, DisplayWindowRequest> DisplayWindowRequestsLocked() = 0;

  virtual bool CheckScreenRecordingPermission() = 0;
  // Injection and the keyboard hook need it; a refusal raises the
  // permissions panel. Main thread.
  virtual bool CheckAccessibilityPermission() = 0;
  virtual PrivacyController* privacy_controller() = 0;
  virtual void HandleDisplayResolutionChanges() = 0;
  virtual void AnnounceHostCapabilities(const std::string& peer_id) = 0;

  // Hosting peer, trust and LAN, for the idle display refresh.
  virtual bool HasHostingPeer() = 0;
  // Closes the hosting peer's callback gate when it is open and idle.
  virtual bool CloseHostingGateIfIdle() = 0;
  virtual void CloseServerPeer() = 0;
  virtual bool HasPendingControllerTrust() = 0;
  virtual bool LanSessionActive() = 0;

  // Settings read atomically.
  virtual bool AutoVirtualDisplay() = 0;
};

// The media library calls of the capture path; the defaults are the
// library's own functions.
struct MediaSendApi {
  int32_t (*request_key_frame)(SorvanePeer*, const char*) = &SorvaneRequestVideoKeyFrame;
  int64_t (*system_time_micros)(SorvanePeer*) = &SorvaneGetSystemTimeMicros;
  int32_t (*send_video)(SorvanePeer*, const SorvaneVideoFrame*, const char*, const char*, size_t) =
      &SorvaneSendVideoFrameToPeer;
  int32_t (*send_audio)(SorvanePeer*, const SorvaneAudioFrame*, const char*, const char*, size_t) =
      &SorvaneSendAudioFrameToPeer;
};

}  // namespace brennvale
