// The media library's callbacks: each enters its handler's gate before it
// touches the handler or the runtime, then brings runtime state in line
// under the runtime's locks. They run on library threads and never block on
// the UI.

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "video_frames/nv12_scale.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"
#include "video_frames/video_renderer.h"

namespace brennvale {
namespace {

using json = nlohmann::json;
using gui_detail::RemoteSession;

// A null pointer or a zero size gives an empty string; building a std::string from a null pointer
// and a size would be undefined. The text is copied, so it outlives the callback's buffer.
std::string Text(const char* data, size_t size) { return data && size ? std::string(data, size) : std::string(); }

// Used for the fixed character arrays of the traffic statistics. strnlen stops at the terminator
// or at the capacity, so an 8-byte array holding eight letters and no terminator gives all eight
// and is not read past its end.
std::string Bounded(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

// A plain substring search that knows nothing of JSON and also matches inside a value. The callers
// use it to spare other frames a parse, and test the parsed object's type before they act on a
// match.
bool Contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

// An exception from our handling must never unwind through a library thread.
template <typename F>
void Guarded(const char* what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    BV_LOG_ERROR("{} failed: {}", what, e.what());
  } catch (...) {
    BV_LOG_ERROR("{} failed", what);
  }
}

// The tile picture's size for a W x H frame and a longest side P: the
// larger side becomes P, rounded down to even, the smaller in proportion;
// never enlarged, never below 2. Integer arithmetic, so a side that should
// come out at P does not lose a pixel to rounding.
std::pair<uint32_t, uint32_t> PreviewSize(uint32_t width, uint32_t height, uint32_t longest) {
  // With a longest side of 320, 1920x1080 gives 320 and 1080 * 320 / 1920 = 180. 1366x768 gives
  // 320 and 768 * 320 / 1366 = 179, which the mask turns into 178. 16384x2 would get 0 for its
  // short side and gets 2. 200x100 is small enough already and stays as it is.
  const uint64_t larger = std::max(width, height);
  const auto side = [&](uint32_t v) {
    // The product is taken in 64 bits, as two 32-bit factors can overflow 32.
    const uint64_t scaled = larger > longest ? uint64_t(v) * longest / larger : v;
    return std::max<uint32_t>(uint32_t(scaled) & ~1u, 2);
  };
  return {side(width), side(height)};
}

}  // namespace

// ---------------------------------------------------------------- handler

PeerEventHandler::PeerEventHandler(GuiRuntime* runtime, std::shared_ptr<runtime::Thumbnail> history_store)
    : runtime_(runtime), history_store_(std::move(history_store)) {
  // The runtime must be non-null and its file_transfers_ already set, since the constructor calls
  // into it. The key is empty because no peer ID is known at this point.
  runtime_->file_transfers_->ReopenPeer(this, "");
}

bool PeerEventHandler::IsDataAllowed() const {
  // A LAN handler depends on its own session being live and is not stopped by IpDirectOnly(),
  // which silences the other handlers. The audio and video callbacks ask this themselves; for data
  // frames DispatchDataFrame does.
  if (is_lan) return LanSessionLive();
  return !runtime_->IpDirectOnly();
}

std::string PeerEventHandler::RuntimePeerId(const std::string& user_id) const {
  // The result is the key for sessions_ and controllers_. A LAN handler ignores the ID the library
  // reports, so lookups have to use this key and not the raw user_id.
  if (is_lan) return LanPeerId();
  return user_id;
}

// ---------------------------------------------------------------- C callbacks

void OnReceiveDataBuffer(const char* data, size_t size, const char* user_id, size_t user_id_size, const char* label,
                         size_t label_size, void* user_data) {
  auto* handler = static_cast<PeerEventHandler*>(user_data);
  if (!handler) return;
  // The guard lives until the function returns and so covers the dispatch too. If it tests false,
  // the frame is dropped.
  CallbackGate::Guard guard = handler->gate.Enter();
  // A frame that QueueEarlyLanData takes goes no further here.
  if (!guard || handler->QueueEarlyLanData(data, size, label, label_size)) return;
  Guarded("Data dispatch", [&] {
    handler->runtime()->DispatchDataFrame(handler, data, size, Text(user_id, user_id_size), Text(label, label_size));
  });
}

void OnReceiveAudioFrame(const char* data, size_t size, const char* user_id, size_t user_id_size, const char* label,
                         size_t label_size, void* user_data) {
  auto* handler = static_cast<PeerEventHandler*>(user_data);
  if (!handler) return;
  CallbackGate::Guard guard = handler->gate.Enter();
  if (!guard || !handler->IsDataAllowed()) return;
  Guarded("Audio frame", [&] {
    handler->runtime()->HandleReceivedAudioFrame(handler, data, size, Text(user_id, user_id_size),
                                                 Text(label, label_size));
  });
}

void OnReceiveVideoFrame(const SorvaneDecodedVideoFrame* frame, const char* user_id, size_t user_id_size, const char* label,
                         size_t label_size, void* user_data) {
  auto* handler = static_cast<PeerEventHandler*>(user_data);
  if (!handler) return;
  CallbackGate::Guard guard = handler->gate.Enter();
  if (!guard || !handler->IsDataAllowed() || !frame) return;
  // The picture as the frame path reads it; the capture time is its stamp.
  SorvaneVideoFrame picture{};
  // Pointers are copied and not pixels, so picture is valid no longer than the frame the library
  // passed in.
  picture.data = frame->data;
  picture.size = static_cast<size_t>(frame->size);
  picture.width = static_cast<uint32_t>(frame->width);
  picture.height = static_cast<uint32_t>(frame->height);
  picture.timestamp_us = frame->capture_time_us;
  picture.native_frame = frame->native_frame;
  // Any non-zero flag becomes 1. The copying paths later compare the result with FrameColour{} to
  // tell whether the colours need converting.
  const FrameColour colour{frame->full_range != 0 ? 1u : 0u, frame->bt709 != 0 ? 1u : 0u};
  // The frame comes straight from its decode, so the decode time stands for
  // the library's now.
  const int64_t capture_ns = CaptureOnSteadyClock(frame->capture_time_us, frame->decode_time_us, SteadyNowNs());
  Guarded("Video frame", [&] {
    handler->runtime()->HandleReceivedVideoFrame(handler, picture, colour, capture_ns, Text(user_id, user_id_size),
                                                 Text(label, label_size));
  });
}

void OnConnectionStatus(SorvaneConnectionStatus status, const char* user_id, size_t user_id_size, void* user_data) {
  auto* handler = static_cast<PeerEventHandler*>(user_data);
  if (!handler) return;
  // LAN and other handlers part here. A LAN status goes to NoteDirectStatus alone, and is dropped
  // if the session no longer exists. For the others DispatchConnectionStatus enters the gate
  // itself, and the 0 passed as connect time makes it use the current time.
  if (handler->is_lan) {
    // A closed gate: the session is being torn down and hears nothing more.
    CallbackGate::Guard guard = handler->gate.Enter();
    if (!guard) return;
    // The LAN manager decides when the session counts as connected or failed.
    if (auto session = handler->lan_session.lock()) lan::NoteDirectStatus(*session, static_cast<int32_t>(status));
    return;
  }
  Guarded("Connection status", [&] {
    handler->runtime()->DispatchConnectionStatus(static_cast<int32_t>(status), Text(user_id, user_id_size), handler, 0);
  });
}

void OnSignalStatus(int32_t status, const char* user_id, size_t user_id_size, void* user_data) {
  auto* handler = static_cast<PeerEventHandler*>(user_data);
  if (!handler) return;
  CallbackGate::Guard guard = handler->gate.Enter();
  if (!guard || handler->runtime()->IpDirectOnly()) return;
  Guarded("Signal status",
          [&] { handler->runtime()->HandleSignalStatus(handler, status, Text(user_id, user_id_size)); });
}

void OnSignalMessage(const char* message, size_t size, void* user_data) {
  auto* handler = static_cast<PeerEventHandler*>(user_data);
  if (!handler) return;
  CallbackGate::Guard guard = handler->gate.Enter();
  if (!guard || !message || size == 0 || handler->runtime()->IpDirectOnly()) return;
  Guarded("Signal message", [&] { handler->runtime()->HandleSignalMessage(std::string(message, size)); });
}

int32_t OnSignalExchange(int32_t kind, const char* message, size_t size, char* out, size_t capacity,
                         void* user_data) {
  auto* handler = static_cast<PeerEventHandler*>(user_data);
  // The result is -1 for a null message or handler, a closed gate, IpDirectOnly() or an exception.
  // Kind 1 gives 0 while login.phase is 0, whatever the message holds, because that test comes
  // before the parse. Otherwise the result is what Exchange returns.
  if (!message || !handler) return -1;
  CallbackGate::Guard guard = handler->gate.Enter();
  if (!guard || handler->runtime()->IpDirectOnly()) return -1;
  if (kind == 1 && handler->login.phase == 0) return 0;
  // The library waits for a result, so exceptions are caught here and turned into -1; Guarded
  // would swallow them and leave no value to return.
  try {
    const nlohmann::json parsed = nlohmann::json::parse(std::string_view(message, size));
    return handler->login.Exchange(kind, parsed, handler->runtime()->trust().DeviceLoginKey(), out, capacity);
  } catch (const std::exception&) {
    // The exception's own text stays out of the log: a parse error from nlohmann quotes part of
    // its input, which here is a login message.
    BV_LOG_ERROR("Device login protocol or identity unavailable");
    return -1;
  }
}

void OnNetStatusReport(const char* id, size_t id_size, SorvaneTraversalMode mode, const SorvaneNetTrafficStats* stats,
                       const char* user_id, size_t user_id_size, void* user_data) {
  auto* handler = static_cast<PeerEventHandler*>(user_data);
  if (!handler) return;
  CallbackGate::Guard guard = handler->gate.Enter();
  if (!guard) return;
  Guarded("Traffic report", [&] {
    handler->runtime()->HandleNetStatusReport(handler, id ? std::string(id) : std::string(), mode, stats,
                                              Text(user_id, user_id_size));
  });
}

// ---------------------------------------------------------------- connection status

void GuiRuntime::DispatchConnectionStatus(int32_t status, const std::string& user_id, PeerEventHandler* handler,
                                          int64_t connect_time) {
  // Brings a status into the runtime in one of two roles. If sessions_ has the key, the other end
  // is a host this device controls; if not, it is a controller of this device. Status 1 is handled
  // as connected, and 3, 4 and 5 as the end of the connection. sessions_mutex_ is held for the
  // lookup alone, and the shared pointer keeps the session alive afterwards.
  if (!handler) return;
  CallbackGate::Guard guard = handler->gate.Enter();
  if (!guard) return;
  const std::string key = handler->RuntimePeerId(user_id);
  // File transfers are told before the role is known, so an ended connection cancels its transfers
  // in either role.
  if (status == 1) {
    file_transfers_->ReopenPeer(handler, key);
  } else if (status == 3 || status == 4 || status == 5) {
    file_transfers_->CancelPeer(handler, key);
  }
  std::shared_ptr<RemoteSession> session;
  {
    std::shared_lock lock(sessions_mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) session = it->second;
  }
  // With IpDirectOnly() these three statuses of a non-LAN handler stop here. 3, 4 and 5 go on, so
  // a connection that ends while the setting is on is still cleaned up.
  if ((status == 0 || status == 1 || status == 2) && !handler->is_lan && IpDirectOnly()) return;

  if (!session) {
    // A controller of this host.
    if (status == 1) {
      // A refusal returns before controllers_ is touched, so the refused controller is not entered
      // as connected.
      if (!trust_->BeginControllerTrust(key, handler)) return;
      // A value below 1 means that no connect time was given; the wall clock in whole seconds
      // since the epoch takes its place.
      if (connect_time < 1) {
        connect_time = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      }
      // Awaited before the controller turns active, so no frame goes out
      // ahead of the sizes it remembered. A browser remembers none: its
      // picture would wait the whole 2 s for nothing.
      if (key.find("web") == std::string::npos) AwaitControllerDisplayResolutions(key, handler);
    } else {
      // A status other than 1 drops the controller's trust and remembered sizes first. After that
      // 3, 4 and 5 go through the disconnect handling and stop, 0 and 2 go on to update the entry,
      // and other values leave it alone.
      trust_->ForgetControllerTrust(key, handler);
      display_resolutions_->ForgetController(key);
      if (status == 3 || status == 4 || status == 5) {
        HandleServerControllerDisconnected(key, "connection_closed");
        return;
      }
      if (status != 0 && status != 2) return;  // join refusals name no controller
    }
    {
      std::unique_lock lock(controllers_mutex_);
      if (status == 1) {
        // A repeated status 1 must not count as a new connection: the statuses 1, 1 use one
        // serial, and 1, 2, 1 use two. The test reads the old status, so the assignment of the new
        // one has to come after it.
        auto it = controllers_.find(key);
        if (it == controllers_.end() || it->second.status != 1) {
          controller_serials_[key] = ++controller_serial_counter_;
          controller_display_windows_.erase(key);
          ForgetStreamRequests(key);
          handler->RecordIncomingController(key, connect_time);
        }
        lock_on_disconnect_controllers_.insert(key);
        lock_screen_requested_ = false;
      } else if (controller_serials_.erase(key)) {
        // erase() returns how many entries it removed, so this runs on the step out of connected
        // and not for a second 0 or 2 in a row.
        cursor_image_controllers_.erase(key);
        controller_display_windows_.erase(key);
      }
      controllers_[key].status = status;
      controllers_changed_ = true;
      if (status == 1) {
        input_queue_->ActivatePeer(key);
        remaining_controller_id_ = key;
        // A missing config_ counts as no privacy screen on connection; the controller is
        // registered either way.
        const bool on_connection = config_ && config_->IsPrivacyScreenEnabled();
        ApplyConnectionPrivacy(privacy_registry_.RegisterController(key, on_connection));
      }
      devices_->RequestInteractionUpdate();
    }
    if (status == 1) {
      // Done with controllers_mutex_ released, so the send does not hold it, and after the
      // controller has been entered with status 1.
      AnnounceHostCapabilities(key);
      hosting_active_ = true;
      devices_->StartSpeakerCapture();
      BV_LOG_INFO("Remote controller connected");
    }
    return;
  }

  // The host of one of this installation's sessions.
  if (status == 1) {
    // exchange() stores the new status and returns the old one in one atomic step, so the service
    // status and the cursor are reset on entry to connected and not by a repeated 1. The host
    // information below is sent in both cases.
    const int32_t old = session->status.exchange(1);
    if (old != 1) {
      session->ResetRemoteServiceStatus();
      session->ResetCursor();
    }
    const std::vector<RemoteDisplayResolution> sizes = display_sizes_->Lookup(session->device_key);
    const std::string text = BuildHostInformation(true, sizes);
    if (SorvanePeer* peer = session->peer.load()) {
      const int32_t result = SorvaneSendReliableDataFrame(peer, text.data(), text.size(), "control_data");
      if (result != 0) BV_LOG_WARN("Host information send failed, ret={}", result);
    }
    // Set after the host information has gone out; until then HandleReceivedVideoFrame drops this
    // session's frames. A failed send is logged and does not stop the session from counting as
    // connected.
    session->connected = true;
    session->ever_connected = true;
    session->recent_save_pending = true;
    BV_LOG_INFO("Connected to remote host");
    WakeUi();
    return;
  }
  session->status.exchange(status);
  // Out of connected: the host's next offer starts the unlock exchange afresh.
  trust_->ResetUnlock(key);
  if (status == 3 || status == 4 || status == 5) ResetEndedSession(*session, handler, key, status);
}

void GuiRuntime::ResetEndedSession(RemoteSession& session, PeerEventHandler* handler, const std::string& key,
                                   int32_t status) {
  {
    // Clears what the ended connection had learned about its host, so the next connection of the
    // same session object does not start from it. The blocks take their locks one after another
    // and not nested, which means a reader can find one group reset and another not yet.
    std::lock_guard lock(session.credential.lock);
    session.credential.password_present = false;
  }
  keyboard_->ReleaseRemotePressedKeys(key, "connection_closed");
  session.connected = false;
  {
    std::lock_guard lock(session.host_info_lock);
    session.host_info_received = false;
    session.wayland_share_ended = false;
    session.display_windows_announced = false;
    // Input sent before the next host's information must not count on this one's.
    session.supports_relative_mouse = false;
    session.supports_precise_wheel = false;
    session.text_input_enabled = false;
    session.platform = 0;
    session.app_version.clear();
    session.remote_displays.clear();
  }
  session.net_stats.Reset();
  session.video_stats.Reset();
  session.traversal_mode = 2;
  session.video_wanted = false;
  session.supports_display_windows = false;
  session.supports_display_input = false;
  session.supports_separate_display_cursor = false;
  session.display_windows_reset = true;
  session.supports_larvion_preview = false;
  session.supports_larvion_resolution = false;
  session.supports_high_frame_rate = false;
  session.supports_larvion_fps15 = false;
  session.supports_larvion_bandwidth = false;
  session.audio_ui_dirty = true;
  session.audio_playing = false;
  session.host_supports_microphone = false;
  {
    std::lock_guard lock(session.microphone.mic_lock);
    // The ID and the answer flag are cleared together under mic_lock, so no old answer is left
    // standing for a request of the next connection.
    session.microphone.mic_request_id = 0;
    session.microphone.mic_answer_received = false;
  }
  {
    // The map belongs to the handler and is keyed by peer, so this peer's entry alone goes. The
    // entry also holds whether the peer accepts chunked text, which the next host information sets
    // again.
    std::lock_guard lock(handler->clipboard_lock);
    handler->clipboard_assemblies.erase(key);
  }
  session.ResetRemoteServiceStatus();
  {
    std::lock_guard lock(session.video_settings_lock);
    // Previews that still wait for an answer end with the connection, and so does the last
    // acknowledged ID.
    session.pending_previews.clear();
    session.acked_preview_id = 0;
    session.acked_preview_accepted = false;
    // The window's pace follows the next connection's confirmations only.
    session.confirmed_frame_rate = 0;
    session.confirmed_frame_rate_known = false;
    session.confirmed_preview_fps = 0;
    session.confirmed_preview_fps_known = false;
    session.current_frame_rate_known = false;
    session.supports_video_settings = false;
    session.video_settings_pending = false;
    session.video_settings_rejected = false;
    session.applied_video_settings.accepted = false;
  }
  {
    std::lock_guard lock(session.display_lock);
    session.display_resolutions.clear();
    session.pending_resolution_change = {};
    session.resolution_pending = false;
    session.resolution_failed = false;
  }
  session.ResetCursor();
  // The measuring periods end with the connection.
  {
    std::lock_guard lock(session.preview_mutex);
    session.preview_timing = {};
  }
  session.preview_latency->TakeSnapshot(SteadyNowNs());
  // Frames the renderer took were never copied: its last one stays as the
  // session's saved picture.
  bool has_latest = false;
  {
    std::lock_guard lock(session.video_mutex);
    has_latest = session.latest_frame && !session.latest_frame->empty();
  }
  // The renderer's frame is copied with video_mutex released, and only if there is no CPU picture
  // and saving previews is on. A frame can be stored in the meantime, so latest_frame is tested
  // again under the lock before the copy goes in.
  uint32_t copy_width = 0, copy_height = 0;
  const gui_detail::FrameBuffer copy = !has_latest && config_ && config_->IsSaveRemotePreviews()
                                           ? session.CopyRendererFrame(&copy_width, &copy_height)
                                           : nullptr;
  {
    std::lock_guard lock(session.video_mutex);
    session.latest_frame_timing = {};
    session.cpu_frame.reset();
    session.spare_frame.reset();
    if (copy && (!session.latest_frame || session.latest_frame->empty())) {
      session.latest_frame = copy;
      session.latest_frame_size[0] = copy_width;
      session.latest_frame_size[1] = copy_height;
    }
    session.frame_width = 0;
    session.frame_height = 0;
    session.frame_bytes = 0;
  }
  session.video_latency->TakeSnapshot(SteadyNowNs());
  session.view_refresh = true;
  if (status == 5) session.peer_closed = true;
  WakeUi();
}

// ---------------------------------------------------------------- host information

std::string GuiRuntime::BuildHostInformation(bool as_controller, const std::vector<RemoteDisplayResolution>& preferred) {
  // Serves both directions. As controller the message also announces cursor images and the device
  // trust version, and preferred carries the sizes saved for that host. AnnounceHostCapabilities
  // sends it as the controlled side, with an empty list.
  const std::vector<HostDisplay> displays = devices_->GetHostDisplayList();
  RemoteAction info = MakeHostInfoAction(host_name_, displays, true, kAnnouncedAppVersion, kAnnouncedPlatform);
  info.preferred_display_resolutions = preferred;
  info.display_resolutions = ListDisplayResolutions();
  HostInfoPayload& h = info.host_info;
  h.supports_video_settings = true;
  h.supports_microphone = true;
  h.supports_high_frame_rate = true;
  h.supports_video_codec_status = true;
  h.supports_text_input = devices_->CanTypeText();
  h.supports_relative_mouse = IsRelativeMouseSupported();
  h.supports_precise_wheel = false;
  h.supports_display_windows = h.supports_display_input = h.supports_separate_display_cursor =
      devices_->SupportsDisplayWindows();
  h.supports_native_touch = devices_->NativeTouch();
  h.supports_native_pen = devices_->NativePen();
  h.uses_wayland_pointer = devices_->PointerMode();
  h.supports_larvion_preview = h.supports_larvion_resolution = h.supports_larvion_fps15 =
      h.supports_larvion_bandwidth = true;
  h.supports_file_browser = h.supports_chunked_clipboard_text = h.supports_file_clipboard = true;
  h.file_clipboard_version = 2;
  h.supports_cursor_image = as_controller;
  for (size_t i = 0; i < displays.size(); ++i) {
    BV_LOG_INFO("Local display [{}:{}] {}x{}", i + 1, displays[i].name, displays[i].right - displays[i].left,
                displays[i].bottom - displays[i].top);
  }
  // The text has to be made before info is cleared. It is parsed again because the fields below
  // are added to the JSON itself and not through HostInfoPayload.
  const std::string text = SerializeRemoteAction(info);
  ClearHostInfo(info);
  json message = json::parse(text);
  message["host_info"]["supports_web_file_browser"] = true;
  if (as_controller) message["device_trust_version"] = 1;
  return message.dump();
}

void GuiRuntime::AnnounceHostCapabilities(const std::string& peer_key) {
  const std::string text = BuildHostInformation(false, {});
  const int result = SendControllerData(peer_key, text.data(), text.size(), "control_data");
  if (result != 0) BV_LOG_WARN("Host information send failed, ret={}", result);
}

void GuiRuntime::SendClientInfo(SorvanePeer* peer) {
  if (!peer) return;
  const std::string text =
      json{{"platform", PlatformName(kAnnouncedPlatform)}, {"type", "client_info"}, {"version", kAnnouncedAppVersion}}
          .dump();
  if (SorvaneSendSignalMessage(peer, text.data(), text.size()) != 0) BV_LOG_WARN("Failed to report client information");
}

// ---------------------------------------------------------------- signalling

void GuiRuntime::HandleSignalStatus(PeerEventHandler* handler, int32_t status, const std::string& user_id) {
  if (handler->is_lan) return;
  // Session peers record nothing. Before its first login the server peer
  // and this device both have an empty ID, and its failures count too.
  if (user_id != LocalDeviceId()) return;
  signal_status_.store(status, std::memory_order_release);
  {
    std::lock_guard lock(presence_lock_);
    // The list is cleared when validity changes in either direction, so entries from before a lost
    // login are not read after it. A second status 1 in a row finds the flag already true and
    // keeps the list.
    if (presence_valid_ != (status == 1)) {
      presence_valid_ = status == 1;
      presence_.clear();
    }
  }
  if (status == 1) {
    signal_logged_in_.store(true, std::memory_order_release);
    presence_dirty_.store(true, std::memory_order_release);
    BV_LOG_INFO("Connected to signal server");
    SorvanePeer* peer = nullptr;
    {
      // The pointer is read under the lock and used after it, so the send does not hold up
      // sessions_mutex_.
      std::shared_lock lock(sessions_mutex_);
      peer = server_peer_;
    }
    SendClientInfo(peer);
    // A device-key login proves the password only when the service asks.
    const bool needed_password =
        handler->login.password_required || (!trust_->DeviceLoginKey() && login_carried_password_.load());
    std::lock_guard lock(password_change_lock_);
    PasswordChangeState& change = password_change_;
    if (change.credential_recovery) {
      // A login that needed no password says nothing about which password is in force, so the
      // change has to be sent again. If one was needed, its acceptance settles the matter: the
      // staged password proves the change, the old one proves that it was not made.
      change.recovery_step = !needed_password                       ? CredentialRecoveryStep::kResend
                             : change.login_with_pending_credential ? CredentialRecoveryStep::kPendingAccepted
                                                                    : CredentialRecoveryStep::kActiveAccepted;
    }
  } else {
    signal_logged_in_.store(false, std::memory_order_release);
    if (status == 2) {
      // A refusal tells something about the change only if the staged password was the one tried;
      // with the old one the step stays as it was.
      std::lock_guard lock(password_change_lock_);
      PasswordChangeState& change = password_change_;
      if (change.credential_recovery && change.login_with_pending_credential)
        change.recovery_step = CredentialRecoveryStep::kPendingRefused;
    }
  }
}

void GuiRuntime::ApplyJoinFailure(RemoteSession& session, const json& message) {
  // The library parses text, so the message is dumped for it, while error_code is read from the
  // JSON directly. Codes 0, 1 and 4 ask for a password, and 1 also marks the last one as rejected.
  // Code 4 starts a cooldown: a retry_after of 30 gives failure_value 30 and an end 30 s from now,
  // and a negative one counts as 0.
  const std::string compact = message.dump();
  const SorvaneJoinFailure failure = SorvaneParseJoinFailure(compact.data(), compact.size());
  const auto code = message.find("error_code");
  std::lock_guard lock(session.credential.lock);
  ++session.credential.failure_count;
  session.credential.password_required = failure.code == 0 || failure.code == 1 || failure.code == 4;
  session.credential.password_rejected = failure.code == 1;
  session.credential.remote_unresponsive =
      code != message.end() && code->is_string() && code->get<std::string>() == "REMOTE_UNRESPONSIVE";
  session.credential.failure_kind = failure.code;
  session.credential.failure_value = static_cast<uint32_t>(std::max(failure.retry_after, 0));
  if (failure.code == 4)
    session.credential.cooldown_until = SteadyClock::now() + std::chrono::seconds(session.credential.failure_value);
}

void GuiRuntime::HandleSignalMessage(const std::string& text) {
  // Parsed with exceptions off: malformed text gives a discarded value, which is not an object and
  // is dropped here like an array or a number.
  const json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();
  auto string_member = [&](const char* key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (type == "join_delivery") {
    std::shared_ptr<RemoteSession> session = FindRemoteSession(string_member("transmission_id"));
    if (!session || session->closing.load()) return;
    // One of the two flags is set and the other cleared. A status that is missing or anything
    // other than "received" counts as undelivered.
    const bool received = string_member("status") == "received";
    std::lock_guard lock(session->credential.lock);
    session->credential.join_delivered = received;
    session->credential.join_undelivered = !received;
  } else if (type == "user_join_transmission") {
    const auto id = message.find("transmission_id");
    if (string_member("status") != "failed" || id == message.end() || !id->is_string()) return;
    std::shared_ptr<RemoteSession> session = FindRemoteSession(id->get<std::string>());
    if (!session || session->closing.load()) return;
    ApplyJoinFailure(*session, message);
    uint8_t kind = 7;
    {
      std::lock_guard lock(session->credential.lock);
      // Read under the lock again, because ApplyJoinFailure has released it by now.
      kind = session->credential.failure_kind;
    }
    BV_LOG_WARN("Join failed: failure_kind={}", kind);
    WakeUi();
  } else if (type == "presence") {
    const auto devices = message.find("devices");
    if (devices == message.end() || !devices->is_array()) return;
    // The whole list gets one time stamp. A malformed entry is skipped by itself and does not cost
    // the others their update.
    const auto now = SteadyClock::now();
    for (const json& device : *devices) {
      if (!device.is_object()) continue;
      const auto id = device.find("id");
      const auto online = device.find("online");
      if (id == device.end() || !id->is_string() || online == device.end() || !online->is_boolean()) continue;
      UpdatePresence(id->get<std::string>(), online->get<bool>(), now);
    }
  } else if (type == "announcements_changed" || type == "announcements") {
    {
      // Held across the call into the receiver and released before the UI is woken.
      std::lock_guard lock(announcement_receiver_lock_);
      if (!announcement_receiver_) return;
      if (type == "announcements") {
        announcement_receiver_->HandleAnnouncementsReply(message);
      } else {
        const auto reset = message.find("reset_pages");
        announcement_receiver_->OnAnnouncementsChanged(reset != message.end() && reset->is_boolean() &&
                                                       reset->get<bool>());
      }
    }
    WakeUi();
  } else if (type == "change_password") {
    HandlePasswordChangeReply(message);
  } else if (type == "presence_update") {
    const auto id = message.find("id");
    const auto online = message.find("online");
    if (id == message.end() || !id->is_string() || online == message.end() || !online->is_boolean()) return;
    if (id->get_ref<const std::string&>().empty()) return;
    UpdatePresence(id->get<std::string>(), online->get<bool>(), SteadyClock::now());
  }
}

void GuiRuntime::HandlePasswordChangeReply(const json& message) {
  const auto text = [&](const char* key) -> const std::string* {
    // Returns a pointer into message and not a copy; null stands for a missing or non-string
    // member, which keeps it apart from an empty text.
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const char* ignored = nullptr;
  {
    std::lock_guard lock(password_change_lock_);
    PasswordChangeState& change = password_change_;
    const std::string* request_id = text("request_id");
    const std::string* user_id = text("user_id");
    // A reply counts if a change is in flight, the request_id matches, and the user_id, where one
    // is given and not empty, is this device's. A reply without a user_id is accepted, one without
    // a request_id is not.
    if (!change.in_flight) {
      ignored = "Ignore unexpected password change response";
    } else if (!request_id || *request_id != change.request_id) {
      ignored = "Ignore password change response with unexpected request id";
    } else if (user_id && !user_id->empty() && *user_id != LocalDeviceId()) {
      ignored = "Ignore password change response for unexpected device";
    } else {
      const std::string* status = text("status");
      const std::string* reason = text("reason");
      change.succeeded = status && *status == "success";
      change.server_message = reason ? *reason : std::string("Password change failed");
      // A failed answer to a re-sent change does not show what became of the first attempt, so the
      // outcome is marked unknown. For a first attempt that fails, succeeded and outcome_unknown
      // are both false.
      change.outcome_unknown = change.recovery_attempt && !change.succeeded;
      change.outcome_ready = true;
    }
  }
  if (ignored) {
    BV_LOG_WARN("{}", ignored);
    return;
  }
  WakeUi();
}

void GuiRuntime::HandleNetStatusReport(PeerEventHandler* handler, const std::string& first_id,
                                       SorvaneTraversalMode mode, const SorvaneNetTrafficStats* stats,
                                       const std::string& second_id) {
  if (!handler->is_lan) {
    if (IpDirectOnly()) return;
    // An '@' in first_id and no '-' in second_id mark a login result. With the '@' at position 9,
    // characters 0 to 8 are the device ID and 10 to 15 the password, and the first 16 together are
    // kept as the credential.
    const size_t at = first_id.find('@');
    if (at != std::string::npos && second_id.find('-') == std::string::npos) {
      // The login result of the server peer: device ID and password.
      const std::string whole = first_id.substr(0, 16);
      std::string cloud;
      {
        std::lock_guard lock(identity_lock_);
        local_device_id_ = first_id.substr(0, std::min<size_t>(at, 9));
        device_password_ = first_id.substr(at + 1, 6);
        if (SelfHosted()) {
          self_hosted_credential_ = whole;
        } else {
          cloud_credential_ = whole;
          cloud = whole;
        }
      }
      // Names the device ID and leaves the password out. The settings are then written from local
      // copies, with identity_lock_ already released.
      BV_LOG_INFO("Signed in as device {}", first_id.substr(0, std::min<size_t>(at, 9)));
      if (SelfHosted()) {
        settings_->PersistSelfHostedIdentity(whole);
      } else {
        settings_->Save(cloud);
      }
    }
  }
  const std::string key = handler->RuntimePeerId(second_id);
  if (std::shared_ptr<RemoteSession> session = FindRemoteSession(key)) {
    // Another mode means another route, so the RTT measurement starts afresh and does not mix the
    // two. The mode is taken over even when stats is null.
    if (mode != session->traversal_mode.load()) {
      session->net_stats.RestartRtt();
      session->traversal_mode = mode;
      BV_LOG_INFO("Net mode: [{}]", mode);
    }
    if (stats) {
      session->net_stats.Update(*stats);
      session->traffic_record.Update(*stats);
    }
    return;
  }
  if (!stats) return;
  {
    // Without a session the peer is a controller, and it gets the encoder names only while
    // connected and listed in codec_status_controllers_. The lock ends before anything is sent.
    std::shared_lock lock(controllers_mutex_);
    auto it = controllers_.find(key);
    if (it == controllers_.end() || it->second.status != 1 || !codec_status_controllers_.count(key)) return;
  }
  RemoteAction codec;
  codec.SetType(RemoteActionType::VideoCodecStatus);
  codec.video_codec.encoder = Bounded(stats->video_encoder_names, sizeof stats->video_encoder_names).substr(0, 127);
  codec.video_codec.hevc_timeout_stream =
      Bounded(stats->capable_video_stream, sizeof stats->capable_video_stream).substr(0, 127);
  const std::string text = SerializeRemoteAction(codec);
  if (!text.empty()) SendControllerData(key, text.data(), text.size(), "control_data");
}

// ---------------------------------------------------------------- received media

void gui_detail::RemoteSession::BuildPreview(const SorvaneVideoFrame& frame, const SorvaneNativeVideoFrame* native,
                                             uint32_t width, uint32_t height, FrameColour colour, int32_t longest,
                                             SteadyClock::time_point now, int64_t capture_ns) {
  // Scales a frame to tile size, converts it to RGBA and publishes it. preview_build_mutex covers
  // the whole build because the scratch buffers are reused from frame to frame. preview_mutex is
  // taken just to swap in the finished image, so a reader does not wait for the scaling.
  std::lock_guard build(preview_build_mutex);
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  VideoFrameTiming timing = VideoLatencyStats::Issue(preview_latency, now_ns, capture_ns);
  MarkFrameStage(timing, kStageReceived, now_ns);
  // Turns down empty, odd and oversized pictures before a buffer size is worked out from them.
  // NV12 has one chroma pair for each 2x2 pixels, so both sides must be even: 1919x1080 is
  // refused. As on the other early returns, the earlier tile stays.
  if (width < 2 || height < 2 || width > 16384 || height > 16384 || (width | height) & 1u) return;
  PreviewScratch& scratch = preview_scratch;
  const size_t luma = size_t(width) * height;
  const uint8_t* y = nullptr;
  const uint8_t* uv = nullptr;
  int y_stride = int(width);
  int uv_stride = int(width);
  if (native) {
    if (native->format == SORVANE_NATIVE_FORMAT_BIPLANAR && native->plane0 && native->plane1 &&
        native->stride0 >= width && native->stride1 >= width) {
      // Both planes are readable where they are: scaled without a copy.
      y = static_cast<const uint8_t*>(native->plane0);
      uv = static_cast<const uint8_t*>(native->plane1);
      y_stride = int(native->stride0);
      uv_stride = int(native->stride1);
    } else {
      // Other layouts are copied into one packed NV12 block, luma first and then half as many
      // bytes of chroma. For 1920x1080 that is 2,073,600 + 1,036,800 = 3,110,400 bytes, with uv
      // starting at 2,073,600.
      scratch.copy.resize(luma * 3 / 2);
      if (native->copy_planes(native->handle, scratch.copy.data(), scratch.copy.size()) != 0) return;
      y = scratch.copy.data();
      uv = y + luma;
    }
  } else {
    // Fewer bytes than the stated size needs would let the scaler read past the end of the frame.
    if (!frame.data || frame.size < luma * 3 / 2) return;
    y = frame.data;
    uv = y + luma;
  }
  const auto [pw, ph] = PreviewSize(width, height, uint32_t(longest));
  const size_t preview_luma = size_t(pw) * ph;
  scratch.scaled.resize(preview_luma * 3 / 2);
  uint8_t* dst_y = scratch.scaled.data();
  uint8_t* dst_uv = dst_y + preview_luma;
  constexpr int kBilinear = 2;
  if (ScaleNv12(y, y_stride, uv, uv_stride, int(width), int(height), dst_y, int(pw), dst_uv, int(pw), int(pw), int(ph),
                kBilinear, &scratch.planes) != 0) {
    return;
  }
  // The tiles read limited-range BT.601, as the CPU copies do.
  if (!native && colour != FrameColour{}) {
    SorvaneNormalizeNv12Colors(static_cast<uint8_t>(colour.full_range), static_cast<uint8_t>(colour.bt709), dst_y,
                               int32_t(pw), int32_t(ph));
  }
  std::shared_ptr<std::vector<uint8_t>>& image = scratch.image;
  if (!image) image = std::make_shared<std::vector<uint8_t>>();
  // Four bytes a pixel, so a 320x180 tile takes 230,400 bytes.
  image->resize(preview_luma * 4);
  // libyuv's ABGR is R, G, B, A in memory order.
  if (libyuv::NV12ToABGR(dst_y, int(pw), dst_uv, int(pw), image->data(), int(pw) * 4, int(pw), int(ph)) != 0) return;
  std::shared_ptr<const std::vector<uint8_t>> replaced;
  {
    // Image, size, time and timing change in one locked step, so they belong together for a reader
    // that takes the same lock. The old image comes out in replaced and, if no reader holds it,
    // serves as the next build's target; a steady preview thus alternates between two buffers
    // without allocating.
    std::lock_guard lock(preview_mutex);
    replaced = std::exchange(preview_image, std::move(image));
    preview_width = pw;
    preview_height = ph;
    preview_time = now;
    preview_timing = std::move(timing);
    ++preview_count;
  }
  // Made here as mutable; written again only when this is its last holder.
  if (replaced.use_count() == 1) image = std::const_pointer_cast<std::vector<uint8_t>>(std::move(replaced));
}

void GuiRuntime::HandleReceivedVideoFrame(PeerEventHandler* handler, const SorvaneVideoFrame& frame, FrameColour colour,
                                          int64_t capture_ns, const std::string& user_id, const std::string& label) {
  // A frame passes the statistics and the tile, then the attached renderer, and last the CPU copy.
  // One that the renderer accepts is not copied.
  std::shared_ptr<RemoteSession> session = FindRemoteSession(handler->RuntimePeerId(user_id));
  if (!session || !session->connected.load()) return;
  // A frame that Route turns down goes no further and is not counted in the statistics.
  if (!session->display_frames.Route(label, session->selected_display.load(), frame, colour)) return;
  const auto now = SteadyClock::now();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  uint32_t width = frame.width;
  uint32_t height = frame.height;
  const SorvaneNativeVideoFrame* native = frame.native_frame;
  // A native frame without a handle or copy_planes, or with a struct_size below 80, is set aside
  // and the plain bytes are used. Negative native sides become 0, which ends the CPU path at its
  // test for an empty picture.
  const bool usable_native = native && native->struct_size >= 80 && native->handle && native->copy_planes;
  if (usable_native) {
    width = static_cast<uint32_t>(std::max(native->width, 0));
    height = static_cast<uint32_t>(std::max(native->height, 0));
  } else {
    native = nullptr;
  }
  session->video_stats.OnFrame(width, height, now);
  if (const int32_t longest = session->preview_size.load(); longest > 0) {
    session->BuildPreview(frame, native, width, height, colour, longest, now, capture_ns);
  }
  // A gallery session without a stream window shows only its tile.
  if (session->larvion_mode.load() && !session->window_wanted.load()) {
    std::lock_guard lock(session->video_mutex);
    session->frame_width = width;
    session->frame_height = height;
    return;
  }
  // A background frame belongs to a stream the window does not show: it is not offered to the
  // renderer and does not wake the UI, but it can still be copied below.
  const bool background = label != session->ShownStreamLabel();
  // Every frame gets its token, whichever path shows it.
  const VideoFrameTiming timing = VideoLatencyStats::Issue(session->video_latency, now_ns, capture_ns);
  MarkFrameStage(timing, kStageReceived, now_ns);
  // An attached renderer takes the shown display's frames here, on the
  // decode thread; a frame it took is not copied at all.
  std::shared_ptr<VideoRenderer> renderer = background ? nullptr : session->CurrentRenderer();
  if (renderer && renderer->IsAttached()) {
    // An accepted frame ends here. A busy renderer, or one that fails and is still attached, drops
    // the frame. A failure from a renderer that has detached meanwhile, and any other result,
    // leads on to the CPU copy.
    int result = native ? renderer->SubmitNativeFrame(label, *native, timing, colour)
                        : renderer->SubmitFrame(label, frame.data, frame.size, int(width), int(height), timing, colour);
    if (result == kSubmitFailed && native && native->format == SORVANE_NATIVE_FORMAT_BIPLANAR) {
      // The renderer cannot hold this buffer: its NV12 goes in as bytes.
      thread_local std::vector<uint8_t> fallback;
      const size_t n = size_t(width) * height * 3 / 2;
      if (fallback.size() != n) fallback.resize(n);
      if (n > 0 && native->copy_planes(native->handle, fallback.data(), n) == 0) {
        result = renderer->SubmitFrame(label, fallback.data(), n, int(width), int(height), timing, colour);
      }
    }
    if (result == kSubmitAccepted) {
      {
        std::lock_guard lock(session->video_mutex);
        session->frame_width = width;
        session->frame_height = height;
        session->frame_bytes = native ? uint64_t(width) * height * 3 / 2 : frame.size;
        // The picture is now in the renderer, so the CPU buffers are let go; at the end of the
        // session ResetEndedSession can ask the renderer for its last frame. Clearing
        // last_background_copy lets the next background frame be copied at once.
        session->cpu_frame.reset();
        session->spare_frame.reset();
        session->latest_frame.reset();
        session->latest_frame_size[0] = session->latest_frame_size[1] = 0;
        session->last_background_copy = {};
        session->latest_frame_in_renderer = true;
        session->latest_frame_arrival = now;
        session->latest_frame_timing = timing;
        ++session->frames_received;
      }
      session->view_refresh = true;
      WakeUi();
      return;
    }
    // Dropped, or refused by a renderer that goes on showing what it has.
    if (result == kSubmitBusy || (result == kSubmitFailed && renderer->IsAttached())) return;
    // Refused as another stream: the window has not followed a display
    // switch yet, so the copy below wakes it to catch up.
  }
  // A unique_lock, so that it can be released before the UI is woken at the end.
  std::unique_lock lock(session->video_mutex);
  // A display the window does not show is copied at most once a second.
  if (background && session->latest_frame && !session->latest_frame->empty() &&
      session->last_background_copy != SteadyClock::time_point{} &&
      now - session->last_background_copy <= std::chrono::nanoseconds(999999999)) {
    return;
  }
  const uint64_t n = native ? static_cast<uint64_t>(width) * height * 3 / 2 : frame.size;
  if (n == 0) return;
  // The spare buffer is overwritten only while nobody else holds it. A use count above 1 means
  // that a reader still has that picture, so a new buffer is made and the reader's stays
  // unchanged.
  if (!session->spare_frame || session->spare_frame.use_count() > 1) {
    session->spare_frame = std::make_shared<std::vector<uint8_t>>();
  }
  session->spare_frame->resize(n);
  bool copied = false;
  if (native) {
    copied = native->copy_planes(native->handle, session->spare_frame->data(), n) == 0;
  } else if (frame.data && frame.size >= n) {
    std::memcpy(session->spare_frame->data(), frame.data, n);
    // The CPU path reads limited-range BT.601.
    if (colour != FrameColour{}) {
      SorvaneNormalizeNv12Colors(static_cast<uint8_t>(colour.full_range), static_cast<uint8_t>(colour.bt709),
                                 session->spare_frame->data(), static_cast<int32_t>(width),
                                 static_cast<int32_t>(height));
    }
    copied = true;
  }
  // After a failed copy the previous picture, its size and the frame count stand; only the spare
  // buffer has been touched.
  if (!copied) return;
  session->frame_width = width;
  session->frame_height = height;
  session->frame_bytes = n;
  // Say cpu_frame and latest_frame are A and the new picture is in spare buffer B. After the swap
  // cpu_frame and latest_frame are B and A is the spare, to be reused for the next frame unless a
  // reader still holds it.
  std::swap(session->cpu_frame, session->spare_frame);
  session->latest_frame = session->cpu_frame;
  session->latest_frame_size[0] = width;
  session->latest_frame_size[1] = height;
  session->latest_frame_in_renderer = false;
  session->latest_frame_arrival = now;
  session->latest_frame_timing = timing;
  if (background) session->last_background_copy = now;
  ++session->frames_received;
  lock.unlock();
  if (!background) {
    session->view_refresh = true;
    WakeUi();
  }
}

void GuiRuntime::HandleReceivedAudioFrame(PeerEventHandler* handler, const char* data, size_t size,
                                          const std::string& user_id, const std::string& label) {
  // Microphone frames branch off before audio_mutex_ is taken. OnMicrophoneAudio then drops those
  // whose key belongs to a session.
  if (label == "microphone") return OnMicrophoneAudio(handler->RuntimePeerId(user_id), handler, data, size);
  std::lock_guard lock(audio_mutex_);
  std::shared_ptr<RemoteSession> session = FindRemoteSession(handler->RuntimePeerId(user_id));
  if (session && !session->closing.load() && session->audio_playing.load()) {
    devices_->PushAudio(session->remote_id, data, size);
  }
}

// ---------------------------------------------------------------- data frames

void GuiRuntime::DispatchDataFrame(PeerEventHandler* handler, const char* data, size_t size, const std::string& user_id,
                                   const std::string& label) {
  // Sorts a frame by label and content, and the first part that claims it ends the handling.
  // Transfers and clipboard go by label, the automation and preview messages by their JSON type,
  // and what is left is parsed as a RemoteAction.
  if (!handler->IsDataAllowed()) return;
  const std::string peer_key = handler->RuntimePeerId(user_id);
  // Offered ahead of the PassesTrustedDevicesOnly check, which would otherwise drop the trust
  // messages of a controller that does not pass it.
  if (label == "control_data" && trust_->HandleTrustMessage(peer_key, handler, data, size)) return;
  std::shared_ptr<RemoteSession> session = FindRemoteSession(peer_key);
  if (session) {
    if (session->handler.get() != handler) return;  // a frame from a replaced or foreign peer
  } else if (!trust_->PassesTrustedDevicesOnly(peer_key)) {
    return;
  }
  if ((label == "control_data" || label == "data-stream") &&
      file_transfers_->HandleBrowserMessage(data, size, handler, peer_key)) {
    return;
  }
  if (label == "web-clipboard") return clipboard_->ReceiveWebFrame(data, size, peer_key, handler);
  if (label == "clipboard_files") return clipboard_->ReceiveFileFrame(data, size, peer_key, handler);
  if (label == "file") return file_transfers_->ReceiveFileData(data, size, handler, peer_key);
  if (label == "clipboard") return clipboard_->ReceiveNativeText(data, size, peer_key, handler);
  if (label == "file_feedback") return file_transfers_->ReceiveFileFeedback(data, size, handler, peer_key);

  // Answers go out on the handler's own peer for a LAN connection and on the shared server peer
  // otherwise, whose pointer is read under sessions_mutex_.
  const std::string reply_to = handler->RemoteUserId(peer_key);
  SorvanePeer* send_peer = nullptr;
  if (handler->is_lan) {
    send_peer = handler->peer;
  } else {
    std::shared_lock lock(sessions_mutex_);
    send_peer = server_peer_;
  }
  const std::string text = Text(data, size);

  if (session && label == session->control_label && Contains(text, "\"automation_result\"")) {
    const json object = json::parse(text, nullptr, false);
    // Read as json and then compared, so a type that is a number or an object is simply unequal;
    // asking value() for a string would throw on it.
    if (object.is_object() && object.value("type", json()) == "automation_result") {
      ReportAutomationResult(session->remote_id, text);
      const json version = object.value("version", json());
      const json id = object.value("id", json());
      // The report has been passed on already; this decides only about the sequencer. nlohmann
      // stores negative integers as signed, so is_number_unsigned() refuses them, and the bound
      // keeps the ID below 2^63.
      if (version.is_number_integer() && version.get<int64_t>() == 1 && id.is_number_unsigned() &&
          id.get<uint64_t>() < (uint64_t{1} << 63)) {
        const json result = object.value("result", json());
        const bool applied = object.value("ok", json()) == true && result.is_object() &&
                             result.value("state", json()) == "applied";
        session->sequencer.Acknowledge(id.get<uint64_t>(), applied);
      }
      return;
    }
  }
  // The closing quote keeps "automation_result" from matching. A recognised message ends here even
  // with the wrong label or sender, so it does not reach the parse error below.
  if (Contains(text, "\"automation\"")) {
    const json object = json::parse(text, nullptr, false);
    if (object.is_object() && object.value("type", json()) == "automation") {
      if (label == "control_data" && IsActiveController(peer_key)) HandleAutomation(peer_key, object);
      return;
    }
  }
  // Without a closing quote the search finds both larvion_preview and larvion_preview_status.
  if (Contains(text, "\"larvion_preview")) {
    const json object = json::parse(text, nullptr, false);
    if (object.is_object()) {
      const json type = object.value("type", json());
      if (type == "larvion_preview") {
        if (label == "control_data" && IsActiveController(peer_key)) {
          HandlePreviewRequest(object, peer_key, reply_to, send_peer);
        }
        return;
      }
      if (type == "larvion_preview_status") {
        if (session && label == session->control_label) {
          const json version = object.value("version", json());
          const json id = object.value("request_id", json());
          const json accepted = object.value("accepted", json());
          // Request ID 0 is never sent: it would pass for an answer to nothing.
          if (version.is_number_integer() && (version.get<int64_t>() == 1 || version.get<int64_t>() == 2) &&
              id.is_number_unsigned() && id.get<uint64_t>() != 0 && id.get<uint64_t>() <= 0xFFFFFFFFu &&
              accepted.is_boolean()) {
            // The range was tested before this cast; without that, 4294967297 would become 1 and
            // pass for the answer to request 1.
            session->ApplyPreviewAck(static_cast<uint32_t>(id.get<uint64_t>()), accepted.get<bool>());
          }
        }
        return;
      }
    }
  }
  RemoteAction action;
  if (!ParseRemoteAction(action, text)) {
    const json object = json::parse(text, nullptr, false);
    if (object.is_object() && object.value("type", json()) == 20) {
      BV_LOG_WARN("Invalid cursor image packet");
    } else {
      BV_LOG_ERROR("Failed to parse RemoteAction JSON payload");
    }
    return;
  }
  DispatchRemoteAction(handler, action, peer_key, label, session, reply_to, send_peer);
}

void GuiRuntime::DispatchRemoteAction(PeerEventHandler* handler, RemoteAction& action, const std::string& peer_key,
                                      const std::string& label, const std::shared_ptr<RemoteSession>& session,
                                      const std::string& reply_to, SorvanePeer* send_peer) {
  // Messages from a host act on session and are checked against that session's own labels. Those
  // from a controller are checked against fixed names or need an active controller. A message in
  // the wrong role or on the wrong label is dropped without a log entry.
  const bool control = label == "control_data";
  switch (action.Type()) {
    case RemoteActionType::Mouse:
    case RemoteActionType::Keyboard:
    case RemoteActionType::SwitchDisplay:
    case RemoteActionType::ServiceCommand:
    case RemoteActionType::KeyboardState:
    case RemoteActionType::TextInput:
    case RemoteActionType::Touch: {
      if (action.Is(RemoteActionType::Touch) && label != "mouse") return;
      // A browser's text comes through its input router, like its keys.
      if (action.Is(RemoteActionType::TextInput) && label != "keyboard" && label != "data-stream") return;
      if (!IsActiveController(peer_key)) return;
      // Input is queued here and not carried out on the library thread. A result of 3 is logged
      // and nothing is sent again.
      if (input_queue_->Enqueue(peer_key, action) == 3) {
        BV_LOG_WARN("Remote input queue overflow: skipping stale pointer motion");
      }
      return;
    }
    case RemoteActionType::AudioCapture:
      if (IsActiveController(peer_key)) HandleAudioCapture(action, peer_key, reply_to, send_peer);
      return;
    case RemoteActionType::HostInfo: {
      if (control || label == "data-stream") {
        {
          std::lock_guard lock(handler->clipboard_lock);
          // Created on demand, so the capability can be stored before the peer has sent any
          // clipboard text.
          auto& entry = handler->clipboard_assemblies[peer_key];
          if (!entry) entry = std::make_shared<ClipboardAssembly>();
          entry->accepts_chunked_text = action.host_info.supports_chunked_clipboard_text;
        }
        file_transfers_->SetPeerCapabilities(handler, peer_key, action.host_info.supports_file_browser,
                                             action.host_info.platform);
        clipboard_->SetPeerFileSupport(peer_key, handler,
                                       action.host_info.file_clipboard_version == 2 &&
                                           action.host_info.supports_file_clipboard);
      }
      bool ours = false;
      {
        // Looked up again because the map can change after the caller's lookup. If a session has
        // appeared since, ours is true while session is null, and neither branch below runs.
        std::shared_lock lock(sessions_mutex_);
        ours = sessions_.count(peer_key) != 0;
      }
      if (ours && session) {
        session->ApplyHostInfo(action, label, handler);
        BV_LOG_INFO("Host information received");
        WakeUi();
      } else if (!ours) {
        if (label == "control_data") {
          StoreRememberedDisplayResolutions(peer_key, handler, std::move(action.preferred_display_resolutions));
        }
        RegisterControllerHostInfo(action, peer_key, label);
      }
      return;
    }
    case RemoteActionType::ServiceStatus:
      if (session) session->ApplyServiceStatus(action.service_status);
      return;
    case RemoteActionType::CursorState:
      if (session && label == session->mouse_label) session->ApplyCursorState(action);
      return;
    case RemoteActionType::PrivacyCommand:
      if (control) QueuePrivacyCommand(peer_key, action.privacy_command);
      return;
    case RemoteActionType::PrivacyStatus:
      if (session && label == session->control_label) session->ApplyPrivacyStatus(action);
      return;
    case RemoteActionType::VideoSettingsRequest:
      if ((control || label == "data-stream") && IsActiveController(peer_key)) {
        HandleVideoSettingsRequest(action, peer_key, label, reply_to, send_peer);
      }
      return;
    case RemoteActionType::VideoSettingsResult:
      if (session && label == session->control_label) session->ApplyVideoSettingsResult(action);
      return;
    case RemoteActionType::VideoCodecStatus:
      // The closing and status tests keep a late message from writing into a session that is
      // ending or no longer connected.
      if (session && label == session->control_label && !session->closing.load() && session->status.load() == 1) {
        session->net_stats.SetCodecStatus(action.video_codec.encoder, action.video_codec.hevc_timeout_stream);
        session->traffic_record.SetHostCodec(action.video_codec.encoder, action.video_codec.hevc_timeout_stream);
      }
      return;
    case RemoteActionType::DisplayResolutionRequest:
      if (!session && (control || label == "data-stream")) {
        QueueDisplayResolutionRequest(peer_key, handler, action.display_resolution);
      }
      return;
    case RemoteActionType::DisplayResolutionResult:
      if (session && label == session->control_label && !session->closing.load() && session->status.load() == 1) {
        // An answer counts only if it repeats the pending request in all five fields. If 1920x1080
        // was asked for in request 3, an answer naming request 2 or 1280x720 changes nothing and
        // the request stays pending. result refers to action.display_resolution, which the move of
        // the list below leaves intact.
        std::lock_guard lock(session->display_lock);
        const DisplayResolutionChange& result = action.display_resolution;
        const DisplayResolutionChange& pending = session->pending_resolution_change;
        if (result.request_id != pending.request_id || result.display_id != pending.display_id ||
            result.display_key != pending.display_key || result.width != pending.width ||
            result.height != pending.height) {
          return;
        }
        session->display_resolutions = std::move(action.display_resolutions);
        session->resolution_pending = false;
        session->resolution_failed = !result.accepted;
        if (result.accepted) {
          // Acceptance is not enough: the new list must also contain the size, or the change
          // counts as failed. What is saved for the device comes from the matching entry,
          // including its pixel size, and a failed save is only logged.
          bool found = false;
          for (const DisplayResolutionEntry& entry : session->display_resolutions) {
            if (entry.display_id == result.display_id && entry.display_key == result.display_key &&
                entry.width == result.width && entry.height == result.height) {
              found = true;
              RemoteDisplayResolution saved{entry.display_key, entry.width,       entry.height,
                                            entry.pixel_width, entry.pixel_height, entry.has_pixel_size};
              if (!display_sizes_->Save(session->device_key, saved)) {
                BV_LOG_WARN("Could not save remote display resolution");
              }
            }
          }
          if (!found) session->resolution_failed = true;
        }
      }
      return;
    case RemoteActionType::MicrophoneRequest:
      // Requests go from controller to host, so one from a peer that is itself a session's host is
      // ignored.
      if (!session && control) HandleMicrophoneRequest(peer_key, handler, action.microphone);
      return;
    case RemoteActionType::MicrophoneStatus:
      if (session && label == session->control_label) session->ApplyMicrophoneStatus(action);
      return;
    case RemoteActionType::CursorImage:
      if (session && (label == session->mouse_label || label == "cursor_image")) session->AddCursorImage(action);
      return;
    case RemoteActionType::DisplayWindows:
      if (!session && control && IsActiveController(peer_key)) HandleDisplayWindows(action, peer_key);
      return;
    case RemoteActionType::None:
      return;
  }
}

}  // namespace brennvale
