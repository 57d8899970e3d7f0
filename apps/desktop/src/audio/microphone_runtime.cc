/*
 * Runs both ends of microphone sharing. As controller, ToggleMicrophone sends a request,
 * ApplyMicrophoneStatus stores the answer under the session's mic_lock, and TickMicrophone picks
 * it up, starts the recorder and pumps blocks to the peer; StopMicrophone ends the sharing with
 * the state it is given. As host, the request and audio handlers share the virtual microphone, its
 * holder and the holder's request ID under virtual_mic_lock_, and send status messages only after
 * releasing that lock.
 */
#include "audio/microphone_runtime.h"

#include "logging/app_logger.h"

namespace brennvale {
namespace {

// Packs the state above the ID: Value(1, 5) is 0x100000005, from which StateOf gives 1 and IdOf
// gives 5.
constexpr uint64_t Value(uint32_t state, uint32_t id) { return (uint64_t{state} << 32) | id; }
constexpr uint32_t StateOf(uint64_t value) { return static_cast<uint32_t>(value >> 32); }
constexpr uint32_t IdOf(uint64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

MicrophoneRuntime::MicrophoneRuntime(MicrophoneRuntimeServices& services, std::unique_ptr<MicrophoneRecorder> recorder,
                                     std::unique_ptr<VirtualMicrophone> virtual_mic, Clock clock)
    : services_(services), clock_(std::move(clock)), mic_recorder_(std::move(recorder)), virtual_mic_(std::move(virtual_mic)) {}

uint32_t MicrophoneRuntime::NextRequestIdAfter(uint32_t counter) {
  // 4294967295 fails the upper bound and wraps to 1, since an ID of 0 means that nothing is
  // pending.
  return counter >= 1 && counter <= 4294967294u ? counter + 1 : 1;
}

uint32_t MicrophoneRuntime::NextRequestId() {
  mic_request_counter_ = NextRequestIdAfter(mic_request_counter_);
  return mic_request_counter_;
}

void MicrophoneRuntime::ToggleMicrophone(const std::shared_ptr<MicrophoneSession>& session) {
  if (session && session == mic_session_) {
    StopMicrophone(0);
    return;
  }
  // A session that cannot share is ignored before StopMicrophone, so sharing with another session
  // goes on.
  if (!session || session->view_only() || session->closing() || !session->window_wanted() ||
      !session->host_supports_microphone() || session->status() != 1) {
    return;
  }
  StopMicrophone(0);
  mic_session_ = session;
  const uint32_t id = NextRequestId();
  SessionMicrophone& mic = session->microphone();
  {
    std::lock_guard lock(mic.mic_lock);
    // The ID is stored before the request goes out; otherwise a quick answer would not match it
    // and would be dropped.
    mic.mic_request_id = id;
    mic.mic_answer_received = false;
  }
  mic.mic_state = 1;
  mic_deadline_ = clock_() + kAnswerTimeout;
  if (SendMicrophoneRequest(*session, Value(1, id)) != 0) StopMicrophone(6);
}

void MicrophoneRuntime::StopMicrophone(int32_t final_state) {
  // Taking the session out first makes a second call do nothing.
  std::shared_ptr<MicrophoneSession> session = std::move(mic_session_);
  mic_session_.reset();
  if (!session) return;
  mic_recorder_->Stop();
  mic_recording_ = false;
  SessionMicrophone& mic = session->microphone();
  mic.mic_state = final_state;
  uint32_t id = 0;
  {
    std::lock_guard lock(mic.mic_lock);
    id = mic.mic_request_id;
    // With the ID at 0, a late answer to this request no longer matches.
    mic.mic_request_id = 0;
    mic.mic_answer_received = false;
  }
  // The stop carries the old ID so that the host can tell it from a stop for another request.
  if (id != 0 && !session->closing() && session->status() == 1) SendMicrophoneRequest(*session, Value(0, id));
}

int32_t MicrophoneRuntime::SendMicrophoneRequest(MicrophoneSession& session, uint64_t value) {
  // Stays -1 if the gate is closed and the body never runs, so the caller sees a failed send.
  int32_t result = -1;
  const std::shared_ptr<MicrophonePeerHandler> handler = session.handler();
  if (!session.has_media_handle() || !handler || !handler->IsDataAllowed()) return result;
  handler->WithinCallbackGate([&] {
    const std::string text = services_.SerializeRemoteAction({kMicrophoneRequestType, IdOf(value), StateOf(value)});
    result = session.SendReliableDataFrameToPeer(text, kControlDataLabel, handler->RemoteUserId(session.remote_id()));
  });
  return result;
}

void MicrophoneRuntime::ApplyMicrophoneStatus(MicrophoneSession& session, uint32_t request_id, int32_t state) {
  SessionMicrophone& mic = session.microphone();
  std::lock_guard lock(mic.mic_lock);
  if (request_id == 0 || request_id != mic.mic_request_id) return;
  mic.mic_answer_state = state;
  mic.mic_answer_received = true;
}

void MicrophoneRuntime::TickMicrophone() {
  const std::shared_ptr<MicrophoneSession> session = mic_session_;
  if (!session) return;
  if (!session->host_supports_microphone() || !session->window_wanted() || session->closing() ||
      session->status() != 1) {
    StopMicrophone(0);
    return;
  }
  SessionMicrophone& mic = session->microphone();
  bool released = false;
  bool answered = false;
  int32_t answer = 0;
  {
    std::lock_guard lock(mic.mic_lock);
    if (mic.mic_request_id == 0) {
      released = true;
    } else if (mic.mic_answer_received) {
      mic.mic_answer_received = false;
      answered = true;
      answer = mic.mic_answer_state;
    }
  }
  if (released) {
    StopMicrophone(0);
    return;
  }
  if (answered) {
    switch (answer) {
      case 1:
        // A repeated grant while recording does not start the recorder again.
        if (!mic_recording_) {
          if (!mic_recorder_->Start()) {
            BV_LOG_WARN("Cannot start microphone recording: {}", mic_recorder_->ErrorText());
            StopMicrophone(5);
            return;
          }
          mic_recording_ = true;
        }
        Pump(*session);
        return;
      case 2:
        StopMicrophone(3);
        return;
      case 3:
        StopMicrophone(4);
        return;
      default:
        StopMicrophone(0);
        return;
    }
  }
  // Once recording, the answer deadline no longer matters.
  if (mic_recording_) {
    Pump(*session);
  } else if (clock_() >= mic_deadline_) {
    StopMicrophone(6);
  }
}

void MicrophoneRuntime::Pump(MicrophoneSession& session) {
  const std::shared_ptr<MicrophonePeerHandler> handler = session.handler();
  if (!handler || !handler->IsDataAllowed() || !session.has_media_handle()) {
    StopMicrophone(0);
    return;
  }
  bool read_ok = true;
  bool sent_ok = true;
  const bool inside = handler->WithinCallbackGate([&] {
    const std::string user = handler->RemoteUserId(session.remote_id());
    read_ok = mic_recorder_->Read([&](const uint8_t* data, size_t bytes) {
      // The sink cannot stop Read, so after a failed send the remaining blocks of this call are
      // dropped.
      if (!sent_ok) return;
      sent_ok = session.SendAudioFrameToPeer(data, bytes, session.GetSystemTimeMicros(), kMicrophoneLabel, user) == 0;
      if (sent_ok) session.microphone().mic_state = 2;
    });
  });
  // Stops are made only after the gated body has returned, because StopMicrophone enters the gate
  // again to send its message.
  if (!inside) {
    StopMicrophone(0);
  } else if (!read_ok) {
    BV_LOG_WARN("Microphone recording stopped: {}", mic_recorder_->ErrorText());
    StopMicrophone(5);
  } else if (!sent_ok) {
    StopMicrophone(6);
  }
}

void MicrophoneRuntime::HandleMicrophoneRequest(const std::string& peer_id,
                                                const std::shared_ptr<MicrophonePeerHandler>& handler,
                                                uint64_t value) {
  if (peer_id.empty()) return;
  const uint32_t id = IdOf(value);
  uint32_t state = 0;
  {
    std::lock_guard lock(virtual_mic_lock_);
    // A replaced handler or an inactive controller gets no answer at all.
    if (!SameHandler(services_.FindPeerHandler(peer_id), handler) || !services_.IsActiveController(peer_id)) return;
    if (StateOf(value) != 0) {
      // The holder itself may ask again; its new ID then replaces the old one.
      if (!virtual_mic_holder_.empty() && virtual_mic_holder_ != peer_id) {
        state = 2;
      } else if (!virtual_mic_->Open()) {
        state = 3;
      } else {
        virtual_mic_holder_ = peer_id;
        virtual_mic_request_id_ = id;
        state = StateOf(value);
      }
    } else if (virtual_mic_holder_ == peer_id && virtual_mic_request_id_ == id) {
      virtual_mic_->Close();
      virtual_mic_holder_.clear();
      virtual_mic_request_id_ = 0;
    }
  }
  // A stop with ID 4 against a grant with ID 5 changes nothing, yet is still answered with state
  // 0.
  SendMicrophoneStatus(peer_id, Value(state, id));
}

void MicrophoneRuntime::SendMicrophoneStatus(const std::string& peer_id, uint64_t value) {
  const std::string text = services_.SerializeRemoteAction({kMicrophoneStatusType, IdOf(value), StateOf(value)});
  services_.SendControllerData(peer_id, text, kControlDataLabel);
}

void MicrophoneRuntime::OnMicrophoneAudio(const std::string& peer_id,
                                          const std::shared_ptr<MicrophonePeerHandler>& handler, const uint8_t* data,
                                          size_t length) {
  // An odd length would split a 16-bit sample. The limit of 11520 bytes is 120 ms at 96 bytes per
  // ms.
  if (!data || length == 0 || length % 2 != 0 || length > kMaxFrameBytes || peer_id.empty()) return;
  uint32_t failed_id = 0;
  {
    std::lock_guard lock(virtual_mic_lock_);
    if (virtual_mic_holder_ != peer_id || !SameHandler(services_.FindPeerHandler(peer_id), handler) ||
        !services_.IsActiveController(peer_id)) {
      return;
    }
    if (virtual_mic_->Push(data, length)) return;
    virtual_mic_->Close();
    virtual_mic_holder_.clear();
    // The ID is kept for the status, which goes out after the lock is released.
    failed_id = std::exchange(virtual_mic_request_id_, 0);
  }
  SendMicrophoneStatus(peer_id, Value(3, failed_id));
}

void MicrophoneRuntime::ReleaseMicrophoneOf(const std::string& peer_id) {
  std::lock_guard lock(virtual_mic_lock_);
  // The empty check matters: an empty peer_id would equal the holder string of a free microphone.
  if (peer_id.empty() || virtual_mic_holder_ != peer_id) return;
  virtual_mic_->Close();
  virtual_mic_holder_.clear();
  virtual_mic_request_id_ = 0;
}

void MicrophoneRuntime::CloseVirtualMicrophone() {
  std::lock_guard lock(virtual_mic_lock_);
  // Closes without checking the holder, so Close may reach a virtual microphone that is not open.
  virtual_mic_->Close();
  virtual_mic_holder_.clear();
  virtual_mic_request_id_ = 0;
}

void MicrophoneRuntime::HandleMicrophoneDeviceRemoved(uint32_t device_id) {
  std::string holder;
  uint32_t id = 0;
  {
    std::lock_guard lock(virtual_mic_lock_);
    if (!virtual_mic_->HandleDeviceRemoved(device_id)) return;
    holder = std::move(virtual_mic_holder_);
    // A moved-from string has no guaranteed content, so it is cleared explicitly.
    virtual_mic_holder_.clear();
    id = std::exchange(virtual_mic_request_id_, 0);
  }
  // With no holder the ID is 0 and nobody is told.
  if (id != 0) SendMicrophoneStatus(holder, Value(3, id));
}

std::string MicrophoneRuntime::VirtualMicrophoneHolder() const {
  std::lock_guard lock(virtual_mic_lock_);
  return virtual_mic_holder_;
}

}  // namespace brennvale
