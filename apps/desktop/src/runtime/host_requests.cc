// The host's side of what controllers send (input application, stream
// requests, host information) and the controller's input sending. Stream
// requests are made on the task queue (host_requests.h).

#include <cmath>

#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"
#include "runtime/host_requests.h"

namespace brennvale {
namespace {

using json = nlohmann::json;

bool Newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------- media controls

int32_t HostMediaControls::UpdateVideoSettings(SorvanePeer* peer, const std::string& remote, uint32_t quality,
                                               int32_t frame_rate, uint32_t preference) {
  return SorvaneUpdateVideoSettings(peer, remote.data(), remote.size(), quality, frame_rate, preference);
}

int32_t HostMediaControls::UpdateVideoBitrateLimit(SorvanePeer* peer, const std::string& remote,
                                                   uint32_t bitrate_bps) {
  return SorvaneUpdateVideoBitrateLimit(peer, remote.data(), remote.size(), bitrate_bps);
}

int32_t HostMediaControls::UpdateVideoResolution(SorvanePeer* peer, const std::string& remote, uint32_t width,
                                                 uint32_t height) {
  return SorvaneUpdateVideoResolution(peer, remote.data(), remote.size(), width, height);
}

int32_t HostMediaControls::SetVideoSendPaused(SorvanePeer* peer, const std::string& remote, bool paused) {
  return SorvaneSetVideoSendPaused(peer, remote.data(), remote.size(), paused);
}

int32_t HostMediaControls::SetAudioSendPaused(SorvanePeer* peer, const std::string& remote, bool paused) {
  return SorvaneSetAudioSendPaused(peer, remote.data(), remote.size(), paused);
}

int32_t HostMediaControls::SendAnswer(SorvanePeer* peer, const std::string& remote, const std::string& text) {
  return SorvaneSendReliableDataFrameToPeer(peer, text.data(), text.size(), "control_data", remote.data(),
                                            remote.size());
}

// ---------------------------------------------------------------- input application

InputOutcome GuiRuntime::ResetPeerInput(const std::string& peer) {
  const bool keys = keyboard_->ReleaseRemotePressedKeys(peer, "input_queue_reset");
  const bool touches = devices_->CancelTouches(peer);
  const bool buttons = devices_->ReleaseMouseButtons(peer, 7);
  {
    std::lock_guard lock(remote_pointer_lock_);
    remote_pointer_activity_.erase(peer);
  }
  return keys && touches && buttons ? InputOutcome::Applied : InputOutcome::Failed;
}

InputOutcome GuiRuntime::ApplyRemoteInput(const std::string& peer_key, const RemoteAction& action) {
  if (!IsActiveController(peer_key)) return InputOutcome::Ignored;
  if (action.Is(RemoteActionType::Mouse) && action.mouse.relative && !IsRelativeMouseSupported()) {
    return InputOutcome::Ignored;
  }
  if (action.Is(RemoteActionType::ServiceCommand)) {
    if (privacy_->IsScreenOn()) {
      privacy_->RequestSecurityShortcut("Security shortcut requested; privacy screen will turn off");
    }
    return InputOutcome::Ignored;
  }
  if (action.Is(RemoteActionType::TextInput)) return keyboard_->HandleRemoteText(peer_key, action.text);
  // The device manager keeps this in step with the capture, also when it
  // falls back to the first display.
  const int32_t display = current_display_index.load();
  if (action.Is(RemoteActionType::Touch)) return devices_->InjectTouch(peer_key, action, display);
  if (hosting_active_.load() && action.Is(RemoteActionType::Mouse)) {
    bool inserted = false;
    {
      std::lock_guard lock(remote_pointer_lock_);
      auto [it, fresh] = remote_pointer_activity_.try_emplace(peer_key, 0);
      inserted = fresh;
      it->second = action.mouse.relative ? 0 : std::max<int64_t>(SteadyNanoseconds(), 1);
    }
    if (inserted) BV_LOG_INFO("Remote pointer input received");
  }
  switch (action.Type()) {
    case RemoteActionType::Mouse:
      return ApplyRemoteMouse(*devices_, peer_key, action.mouse.flag, action, display);
    case RemoteActionType::Keyboard:
      return keyboard_->HandleRemoteKey(peer_key, action);
    case RemoteActionType::SwitchDisplay:
      if (devices_->SwitchDisplay(action.display_id) == 0) {
        current_display_index = action.display_id;
        return InputOutcome::Applied;
      }
      BV_LOG_WARN("Display switch skipped, invalid display_id={}", action.display_id);
      return InputOutcome::Failed;
    case RemoteActionType::KeyboardState:
      return keyboard_->HandleKeyboardState(peer_key, action);
    default:
      return InputOutcome::Ignored;
  }
}

InputOutcome GuiRuntime::ApplyRemoteMouse(SessionDeviceManager& devices, const std::string& peer_key, uint32_t flag,
                                          const RemoteAction& action, int32_t display) {
  if (peer_key.empty()) return InputOutcome::Ignored;
  std::lock_guard lock(devices.input_lock);
  const int32_t target = action.display >= 0 ? action.display : display;
  const uint64_t modifiers = keyboard_->ModifierFlags(peer_key);
  if (flag < 1 || flag > 6) return devices.InjectMouse(peer_key, action, target, modifiers);
  std::string& holder = devices.button_holders[(flag - 1) / 2];
  // Another controller's press is not disturbed.
  if (!holder.empty() && holder != peer_key) return InputOutcome::Ignored;
  const bool press = flag % 2 == 1;
  const bool held = !holder.empty();
  if (!press && !held) return InputOutcome::Ignored;
  // A press that failed may still have gone down, so it keeps its holder; one the device ignored did not.
  if (press) holder = peer_key;
  const InputOutcome outcome = devices.InjectMouse(peer_key, action, target, modifiers);
  if (press && !held && outcome == InputOutcome::Ignored) holder.clear();
  if (!press && outcome == InputOutcome::Applied) holder.clear();
  return outcome;
}

// ---------------------------------------------------------------- stream request tables

bool GuiRuntime::RecordPreviewRequest(const std::string& peer, const PreviewRequest& request) {
  std::lock_guard lock(stream_requests_lock_);
  auto it = preview_requests_.find(peer);
  if (it != preview_requests_.end() && !Newer(request.request_id, it->second.request.request_id)) return false;
  if (it != preview_requests_.end() && it->second.request.fps != request.fps) {
    it->second.frame_schedule.clear();
    it->second.pacing.next_due_ns.clear();
  }
  PreviewState& state = preview_requests_[peer];
  state.request = request;
  state.pacing.fps = request.fps;
  if (request.fps > 0) frame_rate_requests_[peer] = request.frame_rate;
  return true;
}

std::optional<GuiRuntime::PreviewRequest> GuiRuntime::FindPreviewRequest(const std::string& peer) const {
  std::lock_guard lock(stream_requests_lock_);
  auto it = preview_requests_.find(peer);
  if (it == preview_requests_.end()) return std::nullopt;
  return it->second.request;
}

bool GuiRuntime::PacePreviewFrame(const std::string& peer_id, int64_t now_ns, const std::string& stream_id) {
  std::lock_guard lock(stream_requests_lock_);
  auto it = preview_requests_.find(peer_id);
  return ::brennvale::PacePreviewFrame(it == preview_requests_.end() ? nullptr : &it->second.pacing, now_ns,
                                       stream_id);
}

std::optional<int> GuiRuntime::HubPreviewFps(const std::string& peer_id) {
  std::lock_guard lock(stream_requests_lock_);
  auto it = preview_requests_.find(peer_id);
  if (it == preview_requests_.end()) return std::nullopt;
  return it->second.request.fps;
}

std::optional<int> GuiRuntime::RequestedFrameRate(const std::string& peer_id) {
  std::lock_guard lock(stream_requests_lock_);
  auto it = frame_rate_requests_.find(peer_id);
  if (it == frame_rate_requests_.end()) return std::nullopt;
  return it->second;
}

void GuiRuntime::SetRequestedFrameRate(const std::string& peer, int32_t frame_rate) {
  std::lock_guard lock(stream_requests_lock_);
  frame_rate_requests_[peer] = frame_rate;
}

void GuiRuntime::SetAudioRequested(const std::string& peer, bool wanted) {
  std::lock_guard lock(stream_requests_lock_);
  if (wanted) {
    audio_requests_.insert(peer);
  } else {
    audio_requests_.erase(peer);
  }
}

bool GuiRuntime::AnyControllerWantsAudio(const std::vector<std::string>& peers) const {
  std::lock_guard lock(stream_requests_lock_);
  for (const std::string& peer : peers) {
    auto it = preview_requests_.find(peer);
    if (it != preview_requests_.end() ? it->second.request.audio : audio_requests_.count(peer) != 0) return true;
  }
  return false;
}

void GuiRuntime::ForgetStreamRequests(const std::string& peer) {
  std::lock_guard lock(stream_requests_lock_);
  audio_requests_.erase(peer);
  preview_requests_.erase(peer);
  frame_rate_requests_.erase(peer);
}

std::optional<GuiRuntime::PreviewRequest> GuiRuntime::ParsePreviewRequest(const json& object) {
  try {
    PreviewRequest r;
    const json& version = object.at("version");
    if (!version.is_number_integer() || (version != 1 && version != 2)) return std::nullopt;
    r.version = version.get<int32_t>();
    auto unsigned_at = [&](const char* key, uint64_t max, uint64_t* out) {
      const auto it = object.find(key);
      if (it == object.end() || !it->is_number_integer()) return false;
      if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return false;
      *out = it->get<uint64_t>();
      return *out <= max;
    };
    uint64_t id = 0, fps = 0, quality = 0, frame_rate = 0, preference = 0;
    if (!unsigned_at("request_id", 4294967295ULL, &id) || id == 0 || !unsigned_at("fps", 160, &fps) ||
        !unsigned_at("quality", 160, &quality) || !unsigned_at("frame_rate", 160, &frame_rate) ||
        !unsigned_at("preference", 160, &preference)) {
      return std::nullopt;
    }
    r.request_id = static_cast<uint32_t>(id);
    r.fps = static_cast<int32_t>(fps);
    r.quality = static_cast<int32_t>(quality);
    r.frame_rate = static_cast<int32_t>(frame_rate);
    r.preference = static_cast<int32_t>(preference);
    if (r.fps != 0 && r.fps != 1 && r.fps != 8 && r.fps != 15 && r.fps != 60) return std::nullopt;
    if (r.quality > 2 || r.preference > 2) return std::nullopt;
    if (r.frame_rate != 30 && r.frame_rate != 60 && r.frame_rate != 120 && r.frame_rate != 144 && r.frame_rate != 160) {
      return std::nullopt;
    }
    if (const auto audio = object.find("audio"); audio != object.end()) {
      if (!audio->is_boolean()) return std::nullopt;
      r.audio = audio->get<bool>();
    }
    if (r.version == 2) {
      uint64_t width = 0, height = 0;
      if (!unsigned_at("width", 16384, &width) || !unsigned_at("height", 16384, &height)) return std::nullopt;
      if (!(width == 0 && height == 0) && (width < 2 || height < 2)) return std::nullopt;
      r.width = static_cast<int32_t>(width);
      r.height = static_cast<int32_t>(height);
    }
    if (object.contains("max_bitrate_bps")) {
      uint64_t bitrate = 0;
      if (!unsigned_at("max_bitrate_bps", 100000000, &bitrate)) return std::nullopt;
      r.max_bitrate_bps = static_cast<int32_t>(bitrate);
      r.has_max_bitrate = true;
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void GuiRuntime::QueueHostRequest(const std::string& peer_key, SorvanePeer* send_peer,
                                  std::function<void(SorvanePeer* peer)> apply) {
  std::shared_ptr<PeerEventHandler> handler = FindPeerHandler(peer_key);
  uint64_t serial = 0;
  {
    std::shared_lock lock(controllers_mutex_);
    if (const auto it = controller_serials_.find(peer_key); it != controller_serials_.end()) serial = it->second;
  }
  if (!handler || !send_peer || serial == 0) return;
  auto task = [this, handler, peer_key, send_peer, serial, apply = std::move(apply)] {
    // A closed gate: the peer is being destroyed, and the runtime may be too.
    CallbackGate::Guard guard = handler->gate.Enter();
    if (!guard || !handler->IsDataAllowed()) return;
    SorvanePeer* peer = nullptr;
    if (handler->is_lan) {
      peer = handler->peer;
    } else {
      std::shared_lock lock(sessions_mutex_);
      if (server_handler_ == handler) peer = server_peer_;
    }
    if (peer != send_peer) return;
    {
      // A controller that left, or came back since, does not get an older connection's request.
      std::shared_lock lock(controllers_mutex_);
      const auto it = controller_serials_.find(peer_key);
      const auto state = controllers_.find(peer_key);
      if (it == controller_serials_.end() || it->second != serial || state == controllers_.end() ||
          state->second.status != 1) {
        return;
      }
    }
    try {
      apply(peer);
    } catch (const std::exception& e) {
      BV_LOG_ERROR("Host request failed: {}", e.what());
    }
  };
  try {
    task_queue_->Post(std::move(task));
  } catch (const std::exception& e) {
    BV_LOG_WARN("Host request dropped: {}", e.what());
  }
}

void GuiRuntime::HandleVideoSettingsRequest(const RemoteAction& action, const std::string& peer_key,
                                            const std::string& label, const std::string& reply_to,
                                            SorvanePeer* send_peer) {
  QueueHostRequest(peer_key, send_peer, [this, action, peer_key, label, reply_to](SorvanePeer* peer) {
    const VideoSettingsPayload& v = action.video_settings;
    const bool accepted = media_controls_->UpdateVideoSettings(peer, reply_to, static_cast<uint32_t>(v.quality),
                                                               v.frame_rate, static_cast<uint32_t>(v.preference)) == 0;
    if (accepted) SetRequestedFrameRate(peer_key, v.frame_rate);
    BV_LOG_INFO("Video settings: source={} request={} quality={} fps={} preference={} accepted={}", label,
                v.request_id, v.quality, v.frame_rate, v.preference, accepted);
    RemoteAction answer = action;
    answer.SetType(RemoteActionType::VideoSettingsResult);
    answer.video_settings.accepted = accepted;
    media_controls_->SendAnswer(peer, reply_to, SerializeRemoteAction(answer));
  });
}

void GuiRuntime::HandlePreviewRequest(const json& object, const std::string& peer_key, const std::string& reply_to,
                                      SorvanePeer* send_peer) {
  const std::optional<PreviewRequest> parsed = ParsePreviewRequest(object);
  if (!parsed) return;
  QueueHostRequest(peer_key, send_peer, [this, request = *parsed, peer_key, reply_to](SorvanePeer* peer) {
    // Looked up here, so it is the state the controller's earlier requests left.
    const std::optional<PreviewRequest> previous = FindPreviewRequest(peer_key);
    HostMediaControls& media = *media_controls_;
    bool accepted = true;
    auto apply = [&] {
      if (previous && !Newer(request.request_id, previous->request_id)) return;
      if (request.fps != 0) {
        const int32_t preference = request.fps == 60 ? request.preference : 1;
        if (media.UpdateVideoSettings(peer, reply_to, static_cast<uint32_t>(request.quality), request.frame_rate,
                                      static_cast<uint32_t>(preference)) != 0) {
          accepted = false;
          return;
        }
      }
      auto limit = [](const PreviewRequest& r) { return r.has_max_bitrate ? r.max_bitrate_bps : 0; };
      if ((!previous || limit(*previous) != limit(request)) &&
          media.UpdateVideoBitrateLimit(peer, reply_to, static_cast<uint32_t>(limit(request))) != 0) {
        accepted = false;
        return;
      }
      if ((!previous || previous->width != request.width || previous->height != request.height) &&
          media.UpdateVideoResolution(peer, reply_to, static_cast<uint32_t>(request.width),
                                      static_cast<uint32_t>(request.height)) != 0) {
        accepted = false;
        return;
      }
      if (media.SetVideoSendPaused(peer, reply_to, request.fps == 0) != 0 ||
          media.SetAudioSendPaused(peer, reply_to, !request.audio) != 0) {
        accepted = false;
        return;
      }
      if (request.audio) devices_->StartSpeakerCapture();
      RecordPreviewRequest(peer_key, request);
      if ((previous && previous->fps == 0) != (request.fps == 0)) {
        BV_LOG_INFO("Video to a controller {}: request={}", request.fps == 0 ? "paused" : "resumed",
                    request.request_id);
      }
    };
    apply();
    media.SendAnswer(peer, reply_to,
                     json{{"accepted", accepted},
                          {"request_id", request.request_id},
                          {"type", "larvion_preview_status"},
                          {"version", request.version}}
                         .dump());
  });
}

void GuiRuntime::HandleAudioCapture(const RemoteAction& action, const std::string& peer_key,
                                    const std::string& reply_to, SorvanePeer* send_peer) {
  // Queued with the previews, whose sound choice it reads.
  const bool capture = action.audio_capture.capture;
  QueueHostRequest(peer_key, send_peer, [this, capture, peer_key, reply_to](SorvanePeer* peer) {
    SetAudioRequested(peer_key, capture);
    const std::optional<PreviewRequest> preview = FindPreviewRequest(peer_key);
    const bool wanted = preview ? preview->audio : capture;
    const int32_t paused = media_controls_->SetAudioSendPaused(peer, reply_to, !wanted);
    if (capture) {
      devices_->StartSpeakerCapture();
    } else if (paused != 0 && !AnyControllerWantsAudio(ActiveControllers())) {
      devices_->StopSpeakerCapture();
    }
  });
}

void GuiRuntime::HandleDisplayWindows(RemoteAction& action, const std::string& peer_key) {
  if (!devices_->SupportsDisplayWindows()) return;
  std::unique_lock lock(controllers_mutex_);
  if (!controller_serials_.count(peer_key)) return;
  if (action.displays.empty()) {
    controller_display_windows_.erase(peer_key);
  } else {
    controller_display_windows_[peer_key] = {std::move(action.displays), action.separate_cursor};
  }
}

void GuiRuntime::RegisterControllerHostInfo(RemoteAction& action, const std::string& peer_key,
                                            const std::string& label) {
  {
    std::unique_lock lock(controllers_mutex_);
    controller_names_[peer_key] = action.host_info.host_name;
    controllers_changed_ = true;
    UpdateIncomingHostInfo(peer_key, action.host_info.host_name, static_cast<int32_t>(action.host_info.platform));
    if (label == "control_data") {
      if (action.host_info.supports_cursor_image) {
        cursor_image_controllers_.insert(peer_key);
      } else {
        cursor_image_controllers_.erase(peer_key);
      }
      if (action.host_info.supports_video_codec_status) {
        codec_status_controllers_.insert(peer_key);
      } else {
        codec_status_controllers_.erase(peer_key);
      }
    }
  }
  BV_LOG_INFO("Controller host information received: platform={}", PlatformName(action.host_info.platform));
  if (label == "control_data") SetControllerPrivacySupport(peer_key, action.host_info.supports_privacy_screen);
}

// ---------------------------------------------------------------- input sending

void GuiRuntime::SetInputTarget(const std::string& remote_id, bool focus) {
  input_target_id_ = remote_id;
  input_focus_ = focus;
}

bool GuiRuntime::FocusedSessionAcceptsText() {
  if (!stream_window_focused || !keyboard_target_active || input_target_id_.empty()) return false;
  const auto live = [](const std::shared_ptr<RemoteSession>& session) {
    return session->peer.load() && !session->closing.load() && session->status.load() == 1 &&
           !session->view_only.load();
  };
  std::shared_lock lock(sessions_mutex_);
  if (group_control_id_ == input_target_id_) {
    bool any = false;
    for (const auto& [key, session] : sessions_) {
      if (!live(session)) continue;
      if (!session->text_input_enabled.load()) return false;
      any = true;
    }
    return any;
  }
  auto it = sessions_.find(input_target_id_);
  return it != sessions_.end() && live(it->second) && it->second->text_input_enabled.load();
}

int32_t GuiRuntime::ScaleWheelDelta(gui_detail::WheelScaleState& state, bool vertical, int32_t sensitivity,
                                    int64_t now_ns, bool precise, float delta) {
  if (delta == 0 || !std::isfinite(delta)) return 0;
  if (sensitivity != state.sensitivity) {
    state.horizontal = {};
    state.vertical = {};
    state.sensitivity = sensitivity;
  }
  gui_detail::WheelAxisState& axis = vertical ? state.vertical : state.horizontal;
  bool first = false;
  if (axis.precise != precise) {
    axis.remainder = 0;
    axis.fast = false;
    axis.precise = precise;
    axis.started = true;
    axis.last_time = now_ns;
    first = true;
  } else if (!axis.started) {
    axis.started = true;
    axis.last_time = now_ns;
    first = true;
  } else {
    first = now_ns - axis.last_time >= 200000000;
    axis.last_time = now_ns;
  }
  if (precise) {
    const double carry = first || axis.remainder * delta < 0 ? 0.0 : axis.remainder;
    const double value = std::clamp(2.0 * delta * sensitivity / 100.0 + carry, -32768.0, 32767.0);
    const int32_t result = static_cast<int32_t>(std::trunc(value));
    axis.remainder = value - result;
    return result;
  }
  double d = std::clamp(static_cast<double>(delta), -60.0, 60.0);
  if (first) d = std::copysign(60.0, delta);
  const bool keep = sensitivity != 100 && std::fabs(delta) >= 60 ? axis.fast : false;
  double carry = axis.remainder;
  if (axis.remainder * d < 0 || (first && !keep)) carry = 0;
  axis.fast = std::fabs(delta) >= 60;
  const double value = d * sensitivity + carry;
  const int32_t result = static_cast<int32_t>(std::trunc(value / 6000.0));
  axis.remainder = value - result * 6000.0;
  return result;
}

bool GuiRuntime::SwapControlCommand(gui_detail::KeySwapState& state, RemoteAction& action, bool swap) {
  struct SwapRow {
    uint64_t key;
    int32_t bit;
    uint64_t to;
    uint32_t scan;
    bool extended;
  };
  static constexpr SwapRow kTable[] = {
      {17, 1, 91, 91, true}, {162, 2, 91, 91, true}, {163, 4, 92, 92, true}, {91, 8, 162, 29, false},
      {92, 16, 163, 29, true},
  };
  auto find = [](uint64_t key) -> const SwapRow* {
    for (const SwapRow& row : kTable) {
      if (row.key == key) return &row;
    }
    return nullptr;
  };
  if (state.held == 0) state.enabled = swap;
  if (action.Is(RemoteActionType::KeyboardState)) {
    KeyboardStatePayload& ks = action.keyboard_state;
    state.held = 0;
    PressedKey rebuilt[kMaxPressedKeys] = {};
    uint64_t n = 0;
    const uint64_t count = std::min<uint64_t>(ks.count, kMaxPressedKeys);
    for (uint64_t i = 0; i < count; ++i) {
      PressedKey key = ks.keys[i];
      if (const SwapRow* row = find(key.key_value)) {
        state.held |= row->bit;
        if (state.enabled) {
          key = {row->to, row->scan, row->extended};
          bool repeat = false;
          for (uint64_t j = 0; j < n; ++j) repeat = repeat || rebuilt[j].key_value == key.key_value;
          if (repeat) continue;
        }
      }
      rebuilt[n++] = key;
    }
    std::copy(std::begin(rebuilt), std::end(rebuilt), std::begin(ks.keys));
    ks.count = n;
    return state.enabled && state.held != 0;
  }
  if (action.Is(RemoteActionType::Keyboard)) {
    const SwapRow* row = find(action.keyboard.key_value);
    if (!row) return false;
    if (action.keyboard.flag != 0) {
      state.held &= ~row->bit;
    } else {
      state.held |= row->bit;
    }
    if (!state.enabled) return false;
    action.keyboard.key_value = row->to;
    action.keyboard.scan_code = row->scan;
    action.keyboard.extended = row->extended;
    return true;
  }
  return false;
}

void GuiRuntime::SendRemoteInput(RemoteAction& action, bool precise_scroll, float wheel_delta) {
  const bool mouse = action.Is(RemoteActionType::Mouse);
  if (!mouse && !action.Is(RemoteActionType::Keyboard) && !action.Is(RemoteActionType::KeyboardState) &&
      !action.Is(RemoteActionType::TextInput)) {
    return;
  }
  if (input_target_id_.empty()) return;
  const bool unreliable = mouse && action.mouse.flag == 0;
  const bool broadcast = group_control_id_ == input_target_id_;
  const uint32_t flag = action.mouse.flag;
  const bool must_deliver = (mouse && (flag == 2 || flag == 4 || flag == 6)) ||
                            (action.Is(RemoteActionType::Keyboard) && action.keyboard.flag == 1) ||
                            (action.Is(RemoteActionType::KeyboardState) && action.keyboard_state.count == 0);
  const bool wheel = mouse && (flag == 7 || flag == 8);
  std::shared_lock lock(sessions_mutex_);
  if (!must_deliver) {
    auto it = sessions_.find(input_target_id_);
    if (it == sessions_.end() || !it->second->peer.load() || it->second->closing.load() ||
        it->second->status.load() != 1) {
      return;
    }
  }
  std::string shared_text;
  bool swap = false;
  if (!wheel) {
    if (mouse) action.seq = ++mouse_seq_;
    shared_text = SerializeRemoteAction(action);
    if (!action.Is(RemoteActionType::Mouse) && !action.Is(RemoteActionType::TextInput)) {
      swap = config_ && config_->IsSwapMacosCtrlCmd();
    }
  }
  for (const auto& [key, session] : sessions_) {
    if (!broadcast && key != input_target_id_) continue;
    SorvanePeer* peer = session->peer.load();
    if (!peer || session->closing.load() || session->status.load() != 1 || session->view_only.load()) continue;
    if (action.Is(RemoteActionType::TextInput) && !session->text_input_enabled.load()) continue;
    if (mouse && action.mouse.relative && !session->supports_relative_mouse.load()) continue;
    std::string text = shared_text;
    if (wheel) {
      const bool precise = precise_scroll && session->supports_precise_wheel.load();
      const int32_t sensitivity = config_ ? config_->GetDeviceWheelSensitivity(session->device_key) : 100;
      const int32_t n =
          ScaleWheelDelta(session->wheel_state, flag == 7, sensitivity, SteadyNanoseconds(), precise, wheel_delta);
      if (n == 0) continue;
      RemoteAction scaled;
      scaled.SetType(RemoteActionType::Mouse);
      scaled.mouse.x = action.mouse.x;
      scaled.mouse.y = action.mouse.y;
      scaled.mouse.flag = flag;
      scaled.mouse.relative = action.mouse.relative;
      scaled.mouse.dx = action.mouse.dx;
      scaled.mouse.dy = action.mouse.dy;
      scaled.display = action.display;
      scaled.mouse.s = precise ? 0 : n;
      scaled.mouse.wheel_delta = precise ? n : 0;
      text = SerializeRemoteAction(scaled);
    } else if (action.Is(RemoteActionType::Keyboard) || action.Is(RemoteActionType::KeyboardState)) {
      RemoteAction copy = action;
      bool swapped = false;
      {
        std::lock_guard host_lock(session->host_info_lock);
        const bool swap_here = swap && (session->platform == 1 || session->platform == 3);
        swapped = SwapControlCommand(session->key_swap, copy, swap_here);
      }
      if (swapped) {
        const std::string rewritten = SerializeRemoteAction(copy);
        if (!rewritten.empty()) text = rewritten;
      }
    }
    if (text.empty()) continue;
    if (mouse) {
      std::lock_guard cursor(session->cursor_lock);
      session->last_local_mouse_time = gui_detail::TickMilliseconds();
      session->local_mouse_seen = true;
    }
    if (session->sequencer.last_display() != -1 && !session->supports_display_input.load()) {
      if (!input_focus_ && !must_deliver) session->sequencer.SelectDisplay(peer, session->selected_display.load());
      if (wheel && !action.mouse.relative) {
        RemoteAction move;
        move.SetType(RemoteActionType::Mouse);
        move.mouse.x = action.mouse.x;
        move.mouse.y = action.mouse.y;
        move.seq = ++mouse_seq_;
        if (session->sequencer.Send(peer, SerializeRemoteAction(move), false, true) != 0) continue;
      }
      session->sequencer.Send(peer, text, action.Is(RemoteActionType::TextInput),
                              unreliable && !action.mouse.relative);
      continue;
    }
    const int32_t result =
        unreliable && !action.mouse.relative
            ? SorvaneSendDataFrame(peer, text.data(), text.size(), session->data_label.c_str())
            : SorvaneSendReliableDataFrame(peer, text.data(), text.size(), session->keyboard_label.c_str());
    if (result != 0) {
      BV_LOG_WARN("Send remote input failed, ret={}", result);
      continue;
    }
    if (mouse && !action.mouse.relative && !must_deliver) {
      std::lock_guard cursor(session->cursor_lock);
      session->cursor_state.display_id = action.display == -1 ? session->selected_display.load() : action.display;
      session->cursor_state.x = action.mouse.x;
      session->cursor_state.y = action.mouse.y;
      session->cursor_state.position_valid = true;
    }
  }
}

}  // namespace brennvale
