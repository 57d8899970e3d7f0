#include "host/session_device_manager.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "capture/privacy_controller.h"
#include "capture/stream_id.h"
#include "logging/app_logger.h"

namespace brennvale {

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int kHeadlessIdleRate = 160;

SorvaneVideoFrame MakeFrame(const uint8_t* data, int size, int width, int height,
                            const SorvaneNativeVideoFrame* native_frame) {
  SorvaneVideoFrame frame{};
  frame.data = data;
  frame.size = size > 0 ? static_cast<size_t>(size) : 0;
  frame.width = width > 0 ? static_cast<uint32_t>(width) : 0;
  frame.height = height > 0 ? static_cast<uint32_t>(height) : 0;
  frame.native_frame = native_frame;
  return frame;
}

}  // namespace

bool PacePreviewFrame(PreviewPacing* pacing, int64_t now_ns, const std::string& stream_id) {
  if (!pacing || pacing->fps == 0 || pacing->fps == 60) return true;
  int64_t& due = pacing->next_due_ns[stream_id];
  if (pacing->fps == 15) {
    constexpr int64_t kInterval = 66'666'666;
    if (now_ns + 1'000'000 < due) return false;
    const int64_t base = (due == 0 || now_ns - due > kInterval) ? now_ns : due;
    due = base + kInterval;
    return true;
  }
  if (now_ns < due) return false;
  due = now_ns + static_cast<int64_t>(1000 / std::max(pacing->fps, 1)) * 1'000'000;
  return true;
}

SessionDeviceManager::SessionDeviceManager(SessionDeviceRuntime& runtime, Dependencies dependencies)
    : runtime_(runtime),
      make_capturer_(std::move(dependencies.make_capturer)),
      make_display_capturer_(std::move(dependencies.make_display_capturer)),
      now_ns_(std::move(dependencies.now_ns)),
      media_(dependencies.media),
      power_(std::move(dependencies.power_assertions)),
      headless_display_(std::move(dependencies.headless_display)),
      speaker_capture_(std::make_unique<SpeakerCaptureController>(
          [make = std::move(dependencies.make_speaker_capturer)]() -> std::unique_ptr<SpeakerCapturer> {
            return make ? make() : nullptr;
          },
          [this](const void* data, size_t bytes, const char*) { SendSystemAudio(data, bytes); },
          dependencies.speaker_options)),
      input_(std::move(dependencies.input)) {
  if (!now_ns_) {
    now_ns_ = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

SessionDeviceManager::~SessionDeviceManager() {
  speaker_capture_->Shutdown();
  {
    std::lock_guard lock(display_captures_mutex_);
    for (auto& [key, entry] : display_captures_) {
      if (entry.capturer) entry.capturer->Destroy();
    }
    display_captures_.clear();
  }
  if (screen_capturer_) screen_capturer_->Destroy();
  screen_capturer_.reset();
}

void SessionDeviceManager::Initialize() {
  if (runtime_.AutoVirtualDisplay() && headless_display_) {
    headless_display_->UpdateNow(true, runtime_.screen_capture_running, kHeadlessIdleRate);
  }
}

void SessionDeviceManager::Shutdown() {
  {
    std::lock_guard lock(display_captures_mutex_);
    for (auto& [key, entry] : display_captures_) {
      if (entry.capturer) entry.capturer->Destroy();
    }
    display_captures_.clear();
  }
  runtime_.screen_capture_running = false;
  power_.SetSharing(false);
  speaker_capture_->Shutdown();
  if (input_) input_->StopMouseController(true);
  if (screen_capturer_) {
    screen_capturer_->Destroy();
    screen_capturer_.reset();
  }
  if (headless_display_) headless_display_->Release();
}

void SessionDeviceManager::ReleaseFactories() { factories_released_ = true; }

// ---------------------------------------------------------------------------
// Main screen capturer.

int SessionDeviceManager::InitializeScreenCapturer() {
  if (!runtime_.CheckScreenRecordingPermission()) return -1;
  const bool auto_virtual_display = runtime_.AutoVirtualDisplay();
  if (headless_display_) headless_display_->Update(auto_virtual_display, false, kHeadlessIdleRate);
  if (!screen_capturer_) {
    if (factories_released_ || !make_capturer_) return -1;
    screen_capturer_ = make_capturer_();
    if (!screen_capturer_) return -1;
  }
  screen_capturer_->SetPrivacyController(runtime_.privacy_controller());
  const int frame_rate = capture_frame_rate_.load();
  BV_LOG_INFO("Init screen capturer with {} fps", frame_rate);
  {
    std::lock_guard frame(frame_mutex_);
    last_stream_id_.clear();
    drop_logged_ = false;
  }
  {
    std::lock_guard lock(display_list_mutex_);
    display_list_.clear();
  }
  display_count_.store(0);
  const int result = screen_capturer_->Init(
      frame_rate, [this](const uint8_t* data, int size, int width, int height, const char* stream_id,
                         const SorvaneNativeVideoFrame* native) {
        OnCapturedFrame(data, size, width, height, stream_id, native);
      });
  if (result == 0) {
    BV_LOG_INFO("Init screen capturer success");
    std::vector<DisplayInfo> displays = screen_capturer_->GetDisplayInfoList();
    display_count_.store(static_cast<uint32_t>(displays.size()));
    if (!displays.empty()) {
      std::lock_guard lock(display_list_mutex_);
      display_list_ = std::move(displays);
    }
    return 0;
  }
  BV_LOG_ERROR("Init screen capturer failed");
  screen_capturer_->Destroy();
  screen_capturer_.reset();
  if (!auto_virtual_display && headless_display_) headless_display_->Release();
  return -1;
}

int SessionDeviceManager::EnsureScreenCapturer() { return screen_capturer_ ? 0 : InitializeScreenCapturer(); }

int SessionDeviceManager::StartScreenCapturer() {
  if (!runtime_.CheckScreenRecordingPermission()) return -1;
  if (!screen_capturer_) {
    BV_LOG_INFO("Screen capturer instance missing, recreating before start");
    if (InitializeScreenCapturer() != 0) {
      BV_LOG_ERROR("Recreate screen capturer failed");
      return -1;
    }
  }
  bool show_cursor = false;
  {
    auto lock = runtime_.LockControllersShared();
    for (const auto& [peer_id, state] : runtime_.ControllersLocked()) {
      if (state == 1 && peer_id.find("web") != std::string::npos) show_cursor = true;
    }
  }
  BV_LOG_INFO("Start screen capturer, show cursor: {}", show_cursor);
  force_key_frame_.store(true);
  const int result = screen_capturer_->Start(show_cursor);
  if (result != 0) BV_LOG_ERROR("Start screen capturer failed: {}", result);
  return result;
}

int SessionDeviceManager::StopScreenCapturer() {
  if (screen_capturer_) {
    BV_LOG_INFO("Stop screen capturer");
    const int result = screen_capturer_->Stop();
    if (result != 0) {
      BV_LOG_WARN("Screen capturer stop failed: {}", result);
      return result;
    }
    BV_LOG_INFO("Screen capturer stopped");
  }
  runtime_.screen_capture_running = false;
  return 0;
}

// ---------------------------------------------------------------------------
// Displays.

std::vector<DisplayInfo> SessionDeviceManager::GetDisplays() {
  std::lock_guard lock(display_list_mutex_);
  return display_list_;
}

std::vector<SessionDeviceManager::HostDisplay> SessionDeviceManager::GetHostDisplays() {
  std::lock_guard lock(display_list_mutex_);
  std::vector<HostDisplay> displays;
  for (const DisplayInfo& d : display_list_) displays.push_back({d.name, d.left, d.top, d.right, d.bottom});
  return displays;
}

bool SessionDeviceManager::RefreshDisplayList() {
  if (!screen_capturer_) return false;
  std::vector<DisplayInfo> fresh = screen_capturer_->GetDisplayInfoList();
  if (fresh.empty()) return false;
  bool current_affected = false;
  {
    std::lock_guard lock(display_list_mutex_);
    if (fresh == display_list_) return true;
    const int32_t current = runtime_.current_display_index.load();
    const auto inside = [current](const std::vector<DisplayInfo>& list) {
      return current >= 0 && static_cast<size_t>(current) < list.size();
    };
    current_affected = inside(display_list_) &&
                       (!inside(fresh) || fresh[static_cast<size_t>(current)].display_id !=
                                              display_list_[static_cast<size_t>(current)].display_id);
    display_list_ = std::move(fresh);
  }
  // A button held on a display that went away would stay down.
  if (current_affected && input_) input_->ReleaseMouseButtons();
  return true;
}

void SessionDeviceManager::RefreshIdleDisplays() {
  if (!screen_capturer_) return;
  // Held from the acceptance until the refresh is done, so no controller
  // registers in between.
  std::shared_lock<std::shared_mutex> controllers_lock;
  const auto release = [&] {
    if (controllers_lock.owns_lock()) controllers_lock.unlock();
  };
  size_t new_count = 0;
  bool count_changed = false;
  const bool refreshed = screen_capturer_->RefreshIdleDisplays([&](size_t count) {
    if (runtime_.LanSessionActive()) return false;
    controllers_lock = runtime_.LockControllersShared();
    if (!runtime_.ControllersLocked().empty()) {
      release();
      return false;
    }
    if (runtime_.HasPendingControllerTrust()) {
      release();
      return false;
    }
    new_count = count;
    if (runtime_.HasHostingPeer()) {
      count_changed = count != display_count_.load();
      if (count_changed) {
        // Waits for a quiet moment of the peer's callbacks.
        const bool closed = runtime_.CloseHostingGateIfIdle();
        if (!closed) release();
        return closed;
      }
    } else {
      count_changed = false;
    }
    return true;
  });
  if (refreshed) {
    RefreshDisplayList();
    display_count_.store(static_cast<uint32_t>(new_count));
    runtime_.current_display_index.store(0);
    release();
    if (count_changed) runtime_.CloseServerPeer();
  }
  release();
}

int SessionDeviceManager::SwitchDisplay(int display_index) {
  if (!screen_capturer_) return -1;
  // Contacts on the old display must not continue on the new one.
  if (display_index != runtime_.current_display_index.load() && input_ && !input_->CancelTouchSession()) return -1;
  const int result = screen_capturer_->SwitchTo(display_index);
  if (result != 0) return result;
  runtime_.current_display_index.store(display_index);
  RefreshDisplayList();
  return 0;
}

int SessionDeviceManager::ResetToInitialDisplay() {
  if (!screen_capturer_) return 1;
  const int result = screen_capturer_->ResetToInitialMonitor();
  if (result == 0) {
    runtime_.current_display_index.store(0);
    RefreshDisplayList();
    return 0;
  }
  BV_LOG_WARN("Reset to initial display failed, ret={}", result);
  return 2;
}

void SessionDeviceManager::SetAutoVirtualDisplay(bool enabled) {
  if (headless_display_) headless_display_->UpdateNow(enabled, runtime_.screen_capture_running, kHeadlessIdleRate);
}

// ---------------------------------------------------------------------------
// System sound.

void SessionDeviceManager::StartSpeakerCapture() { speaker_capture_->SetEnabled(true); }

void SessionDeviceManager::StopSpeakerCapture() { speaker_capture_->SetEnabled(false); }

void SessionDeviceManager::SendSystemAudio(const void* data, size_t bytes) {
  SorvaneAudioFrame frame{static_cast<const char*>(data), bytes, 0};
  for (const std::string& peer : runtime_.ActiveControllers()) {
    runtime_.WithControllerPeer(
        peer,
        [&](SorvanePeer* handle, const std::string& peer_id) {
          frame.timestamp_us = media_.system_time_micros(handle);
          media_.send_audio(handle, &frame, kHostAudioStreamLabel, peer_id.c_str(), peer_id.size());
          return 0;
        },
        true);
  }
}

// ---------------------------------------------------------------------------
// Reconciliation per tick (capture side).

void SessionDeviceManager::UpdateInteractions(bool fullscreen_key_held) {
  const std::vector<std::string> controllers = runtime_.ActiveControllers();
  speaker_capture_->SetMuteLocalAudio(runtime_.MuteLocalAudio() && runtime_.WantsSystemAudio(controllers));
  power_.SetSharing(!controllers.empty());
  runtime_.HandleDisplayResolutionChanges();

  int target = 30;
  for (const std::string& peer : controllers) {
    const std::optional<int> preview_fps = runtime_.HubPreviewFps(peer);
    if (preview_fps && *preview_fps < 60) continue;
    target = std::max(target, runtime_.RequestedFrameRate(peer).value_or(60));
  }

  if (headless_display_) {
    headless_display_->Update(runtime_.AutoVirtualDisplay(),
                              controllers.empty() ? runtime_.screen_capture_running : true,
                              controllers.empty() ? kHeadlessIdleRate : target);
  }
  if (!controllers.empty() && screen_capturer_) {
    capture_frame_rate_.store(target);
    screen_capturer_->SetCaptureFrameRate(target);
  }

  if (!controllers.empty()) {
    if (!runtime_.screen_capture_running) {
      const int64_t now = Now();
      if (now >= next_capture_start_ns_ && runtime_.IsVideoAllowed("")) {
        next_capture_start_ns_ = now + kSecondNs;
        if (StartScreenCapturer() == 0) {
          runtime_.screen_capture_running = true;
          next_capture_start_ns_ = 0;
        }
      }
    }
  } else {
    if (runtime_.screen_capture_running && StopScreenCapturer() == 0) {
      if (PrivacyController* privacy = runtime_.privacy_controller()) privacy->ResumeAfterCaptureChange();
    }
    if (!runtime_.screen_capture_running && screen_capturer_) RefreshIdleDisplays();
    next_capture_start_ns_ = 0;
  }

  UpdateDisplayCaptures(controllers);
  UpdateMouseController(controllers);
  if (runtime_.screen_capture_running) RefreshDisplayList();
  UpdateControllerKeyboard(fullscreen_key_held);
  if (input_) input_->CheckHeartbeatTimeout();
}

void SessionDeviceManager::UpdateMouseController(const std::vector<std::string>& controllers) {
  const bool remote_control = runtime_.RemoteControlActive();
  if (remote_control && !runtime_.mouse_control_started) {
    if (input_ && runtime_.CheckAccessibilityPermission() && input_->StartMouseController() == 0) {
      runtime_.mouse_control_started = true;
    }
  } else if (!remote_control && runtime_.mouse_control_started) {
    // Non-zero while the input queue still works; the next tick tries again.
    if (!input_ || input_->StopMouseController(false) == 0) runtime_.mouse_control_started = false;
  }

  const int64_t now = Now();
  if (!runtime_.mouse_control_started) {
    touch_available_.store(false);
    next_touch_probe_ns_ = 0;
    return;
  }
  if (controllers.empty() || now < next_touch_probe_ns_) return;
  next_touch_probe_ns_ = now + kSecondNs;
  const InteractionDevices::TouchAndPen probe = input_ ? input_->ProbeTouchAndPen() : InteractionDevices::TouchAndPen{};
  const bool touch_changed = touch_available_.exchange(probe.touch) != probe.touch;
  const bool pen_changed = pen_available_.exchange(probe.pen) != probe.pen;
  if (!touch_changed && !pen_changed) return;
  for (const std::string& peer : controllers) {
    if (runtime_.IsActiveController(peer)) runtime_.AnnounceHostCapabilities(peer);
  }
}

void SessionDeviceManager::UpdateControllerKeyboard(bool fullscreen_key_held) {
  if (!input_) return;
  std::atomic<bool>& native = input_->native_keyboard_capture();
  std::atomic<bool>& fallback = input_->slint_keyboard_fallback();
  const bool native_path = runtime_.keyboard_target_active && runtime_.stream_window_focused &&
                           !runtime_.LocalInputBlocked();
  if (!native_path) {
    if (native.load()) {
      input_->ReleaseAllLocalKeys();
      input_->StopKeyboardCapturer();
    }
    return;
  }
  if (fullscreen_key_held && !native.load()) {
    // Capture does not start under a key of a full-screen transition.
    input_->SendKeyboardHeartbeat();
    return;
  }
  const int64_t now = Now();
  if (!fullscreen_key_held) {
    if (native.load() && fallback.load() && input_->HasKeyboardCapturer() && now >= next_keyboard_retry_ns_ &&
        input_->KeyboardHookAvailable() && runtime_.AccessibilityGranted() && !input_->HasPressedLocalKeys()) {
      next_keyboard_retry_ns_ = now + kSecondNs;
      input_->StartKeyboardCapturer();
    }
    if (!native.load()) {
      next_keyboard_retry_ns_ = now + kSecondNs;
      // Without accessibility the toolkit's key events serve; the retry
      // above hooks the keyboard once it is granted.
      if (runtime_.CheckAccessibilityPermission()) {
        input_->StartKeyboardCapturer();
      } else {
        fallback.store(true);
      }
      native.store(true);
    }
  }
  if (!fallback.load() && (!input_->HasKeyboardCapturer() || !input_->KeyboardHooked())) {
    // The hook died: no key may stay pressed on the host.
    input_->StopKeyboardCapturer();
    input_->ReleaseAllLocalKeys();
    native.store(true);
    fallback.store(true);
    next_keyboard_retry_ns_ = now + kSecondNs;
    BV_LOG_WARN("Native keyboard capture stopped; using Slint keyboard events");
  }
  input_->DrainCapturedKeyboardInput();
  if (fullscreen_key_held || native.load()) input_->SendKeyboardHeartbeat();
}

// ---------------------------------------------------------------------------
// Frame pacing and routing.

void SessionDeviceManager::OnCapturedFrame(const uint8_t* data, int size, int width, int height,
                                           const char* stream_id, const SorvaneNativeVideoFrame* native_frame) {
  if (size == -1) {
    force_key_frame_.store(true);
    return;
  }
  std::lock_guard frame_lock(frame_mutex_);
  const int64_t now = Now();
  const uint32_t count = display_count_.load();
  const std::string resolved = ResolveStreamId(stream_id, count, -1, last_stream_id_);
  const bool stream_changed = resolved != last_stream_id_;
  // Every frame goes on, an early one too: the capturer sends only on
  // damage, so a frame dropped here would leave the controller on the
  // picture before it until the next change. The media library's own
  // frame-rate gate keeps the latest frame and sends it once it is due.

  const std::vector<std::string> controllers = runtime_.ActiveControllers();
  if (controllers.empty()) return;
  if (resolved.empty()) {
    if (!drop_logged_) {
      BV_LOG_ERROR(
          "Drop captured frames with an empty or unregistered video stream id, reported='{}', registered_streams={}",
          stream_id ? stream_id : "", count);
      drop_logged_ = true;
    }
    return;
  }
  drop_logged_ = false;
  const bool key_frame = force_key_frame_.exchange(false) || stream_changed;
  SorvaneVideoFrame frame = MakeFrame(data, size, width, height, native_frame);
  for (const std::string& peer : controllers) {
    const bool gets_picture = runtime_.IsVideoAllowed(peer) && runtime_.PacePreviewFrame(peer, now, resolved);
    if (!gets_picture && !key_frame) continue;
    runtime_.WithControllerPeer(
        peer,
        [&](SorvanePeer* handle, const std::string& peer_id) {
          if (key_frame) media_.request_key_frame(handle, resolved.c_str());
          if (gets_picture) {
            frame.timestamp_us = media_.system_time_micros(handle);
            media_.send_video(handle, &frame, resolved.c_str(), peer_id.c_str(), peer_id.size());
          }
          return 0;
        },
        true);
  }
  last_stream_id_ = resolved;
}

// ---------------------------------------------------------------------------
// Per-display capture.

size_t SessionDeviceManager::display_capture_count() {
  std::lock_guard lock(display_captures_mutex_);
  size_t running = 0;
  for (const auto& [key, entry] : display_captures_) running += entry.capturer ? 1 : 0;
  return running;
}

bool SessionDeviceManager::HasDisplayCapture(const DisplayCaptureKey& key) {
  std::lock_guard lock(display_captures_mutex_);
  auto it = display_captures_.find(key);
  return it != display_captures_.end() && it->second.capturer;
}

void SessionDeviceManager::UpdateDisplayCaptures(const std::vector<std::string>& controllers) {
  std::lock_guard lock(display_captures_mutex_);
  std::set<DisplayCaptureKey> wanted;
  PrivacyController* privacy = runtime_.privacy_controller();
  if (runtime_.screen_capture_running && !(privacy && privacy->active.load())) {
    auto controllers_lock = runtime_.LockControllersShared();
    const auto requests = runtime_.DisplayWindowRequestsLocked();
    const int32_t current = runtime_.current_display_index.load();
    for (const std::string& peer : controllers) {
      auto it = requests.find(peer);
      if (it == requests.end()) continue;
      for (int32_t index : it->second.displays) {
        if (index != current) wanted.insert({index, it->second.separate_cursor});
      }
    }
  }
  if (wanted.empty() && display_captures_.empty()) return;

  const std::vector<DisplayInfo> displays = GetDisplays();
  const uint32_t count = display_count_.load();
  std::erase_if(wanted, [&](const DisplayCaptureKey& key) {
    if (key.index < 0 || static_cast<size_t>(key.index) >= displays.size() || static_cast<uint32_t>(key.index) >= count) {
      return true;
    }
    const DisplayInfo& d = displays[static_cast<size_t>(key.index)];
    return d.display_id == 0 || d.width <= 0 || d.height <= 0;
  });

  for (auto it = display_captures_.begin(); it != display_captures_.end();) {
    const bool keep = wanted.contains(it->first) && it->second.display &&
                      *it->second.display == displays[static_cast<size_t>(it->first.index)];
    if (keep) {
      ++it;
      continue;
    }
    if (it->second.capturer) it->second.capturer->Destroy();
    it = display_captures_.erase(it);
  }

  for (const DisplayCaptureKey& key : wanted) {
    DisplayCapture& entry = display_captures_[key];
    const int64_t now = Now();
    if (entry.capturer || now < entry.retry_ns) continue;
    entry.display = displays[static_cast<size_t>(key.index)];
    entry.retry_ns = now + 2 * kSecondNs;
    std::unique_ptr<ScreenCapturer> capturer = make_display_capturer_ ? make_display_capturer_() : nullptr;
    if (!StartDisplayWindowCapture(key, entry, std::move(capturer), 30)) {
      BV_LOG_WARN("Could not start independent capture for {}", DisplayStreamId(key.index));
    }
  }
}

bool SessionDeviceManager::StartDisplayWindowCapture(const DisplayCaptureKey& key, DisplayCapture& entry,
                                                     std::unique_ptr<ScreenCapturer> capturer, int frame_rate) {
  if (!capturer) return false;
  const std::string label = DisplayStreamId(key.index);
  auto source = std::make_shared<DisplayCapture::Source>();
  const int init = capturer->Init(frame_rate, [this, key, label, source](const uint8_t*, int size, int width,
                                                                         int height, const char* stream_id,
                                                                         const SorvaneNativeVideoFrame* native) {
    OnDisplayFrame(key, label, source, size, width, height, stream_id, native);
  });
  if (init == 0 && entry.display) {
    const std::vector<DisplayInfo> list = capturer->GetDisplayInfoList();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].display_id != entry.display->display_id) continue;
      source->stream_id = DisplayStreamId(static_cast<int>(i));
      if (capturer->SwitchTo(static_cast<int>(i)) == 0 && capturer->Start(!key.separate_cursor) == 0) {
        entry.source = source;
        entry.capturer = std::move(capturer);
        return true;
      }
      break;
    }
  }
  capturer->Destroy();
  return false;
}

void SessionDeviceManager::OnDisplayFrame(const DisplayCaptureKey& key, const std::string& label,
                                          const std::shared_ptr<DisplayCapture::Source>& source, int size, int width,
                                          int height, const char* stream_id,
                                          const SorvaneNativeVideoFrame* native_frame) {
  if (size <= 0 || !stream_id) return;
  if (source->stream_id != stream_id) return;
  PrivacyController* privacy = runtime_.privacy_controller();
  if (runtime_.current_display_index.load() == key.index || (privacy && privacy->active.load())) return;
  std::vector<std::string> peers;
  {
    auto lock = runtime_.LockControllersShared();
    for (const auto& [peer, request] : runtime_.DisplayWindowRequestsLocked()) {
      if (request.separate_cursor == key.separate_cursor &&
          std::binary_search(request.displays.begin(), request.displays.end(), key.index)) {
        peers.push_back(peer);
      }
    }
  }
  SorvaneVideoFrame frame = MakeFrame(nullptr, size, width, height, native_frame);
  const int64_t now = Now();
  for (const std::string& peer : peers) {
    if (!runtime_.IsVideoAllowed(peer) || !runtime_.PacePreviewFrame(peer, now, label)) continue;
    runtime_.WithControllerPeer(
        peer,
        [&](SorvanePeer* handle, const std::string& peer_id) {
          frame.timestamp_us = media_.system_time_micros(handle);
          media_.send_video(handle, &frame, label.c_str(), peer_id.c_str(), peer_id.size());
          return 0;
        },
        true);
  }
}

}  // namespace brennvale
