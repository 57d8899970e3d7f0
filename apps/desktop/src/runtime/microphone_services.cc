/*
 * Adapts peer handlers, the GUI runtime and remote sessions to the interfaces the microphone code
 * works through. Lookups and sends pass straight on to the runtime or to the held session, and a
 * missing handler comes back as a null wrapper. A handler found by lookup is shared and so kept
 * alive, while one lent from a callback is only pointed at. The session's sends load its peer
 * pointer anew on each call and fail with -1 when there is none.
 */
#include "runtime/microphone_services.h"

#include <utility>

#include "remote_action/remote_action.h"
#include "runtime/gui_runtime.h"
#include "runtime/peer_event_handler.h"

namespace brennvale {
namespace {

// A peer handler of the runtime, as the microphone uses it; it keeps the
// handler alive while the microphone holds it, unless it only lends it for
// the callback the handler is running.
class MicrophoneHandler : public MicrophonePeerHandler {
 public:
  explicit MicrophoneHandler(std::shared_ptr<PeerEventHandler> handler)
      : owner_(std::move(handler)), handler_(owner_.get()) {}
  explicit MicrophoneHandler(PeerEventHandler* handler) : handler_(handler) {}
  bool IsDataAllowed() override { return handler_->IsDataAllowed(); }
  // Holds the guard for the whole of body. When the gate lets nobody in, body does not run and the
  // result is false.
  bool WithinCallbackGate(const std::function<void()>& body) override {
    CallbackGate::Guard guard = handler_->gate.Enter();
    if (!guard) return false;
    body();
    return true;
  }
  std::string RemoteUserId(const std::string& remote_id) override { return handler_->RemoteUserId(remote_id); }
  // Each lookup makes a new wrapper, so comparing wrappers tells nothing. Two wrappers of one
  // handler return the same pointer here.
  const void* Identity() const override { return handler_; }

 private:
  // Must stay declared before handler_: members are initialized in this order, and the sharing
  // constructor reads owner_ to set handler_.
  const std::shared_ptr<PeerEventHandler> owner_;
  PeerEventHandler* const handler_;
};

std::shared_ptr<MicrophonePeerHandler> Wrap(std::shared_ptr<PeerEventHandler> handler) {
  if (!handler) return nullptr;
  return std::make_shared<MicrophoneHandler>(std::move(handler));
}

}  // namespace

std::shared_ptr<MicrophonePeerHandler> LentMicrophoneHandler(PeerEventHandler* handler) {
  if (!handler) return nullptr;
  return std::make_shared<MicrophoneHandler>(handler);
}

std::shared_ptr<MicrophonePeerHandler> RuntimeMicrophoneServices::FindPeerHandler(const std::string& peer_id) {
  return Wrap(runtime_.FindPeerHandler(peer_id));
}

bool RuntimeMicrophoneServices::IsActiveController(const std::string& peer_id) {
  return runtime_.IsActiveController(peer_id);
}

int32_t RuntimeMicrophoneServices::SendControllerData(const std::string& peer_id, const std::string& data,
                                                      const char* label) {
  return runtime_.SendControllerData(peer_id, data.data(), data.size(), label);
}

std::string RuntimeMicrophoneServices::SerializeRemoteAction(const MicrophoneMessage& message) {
  RemoteAction action;
  action.type = message.type;
  action.microphone.request_id = message.request_id;
  action.microphone.state = static_cast<int32_t>(message.state);
  // The qualification is needed: the plain name would find this member function, which takes a
  // MicrophoneMessage, and not the free function.
  return ::brennvale::SerializeRemoteAction(action);
}

RemoteSessionMicrophone::RemoteSessionMicrophone(std::shared_ptr<gui_detail::RemoteSession> session)
    : session_(std::move(session)) {}

SessionMicrophone& RemoteSessionMicrophone::microphone() { return session_->microphone; }

bool RemoteSessionMicrophone::view_only() const { return session_->view_only.load(); }
bool RemoteSessionMicrophone::closing() const { return session_->closing.load(); }
bool RemoteSessionMicrophone::window_wanted() const { return session_->window_wanted.load(); }
bool RemoteSessionMicrophone::host_supports_microphone() const { return session_->host_supports_microphone.load(); }
int32_t RemoteSessionMicrophone::status() const { return session_->status.load(); }
const std::string& RemoteSessionMicrophone::remote_id() const { return session_->remote_id; }
std::shared_ptr<MicrophonePeerHandler> RemoteSessionMicrophone::handler() const { return Wrap(session_->handler); }
bool RemoteSessionMicrophone::has_media_handle() const { return session_->peer.load() != nullptr; }

int32_t RemoteSessionMicrophone::SendReliableDataFrameToPeer(const std::string& data, const char* label,
                                                             const std::string& remote_user_id) {
  // Loaded once into a local, so the null test and the send see the same pointer even if the
  // session's peer changes in between.
  SorvanePeer* peer = session_->peer.load();
  if (!peer) return -1;
  return SorvaneSendReliableDataFrameToPeer(peer, data.data(), data.size(), label, remote_user_id.data(),
                                            remote_user_id.size());
}

int32_t RemoteSessionMicrophone::SendAudioFrameToPeer(const uint8_t* data, size_t size, int64_t timestamp_us,
                                                      const char* label, const std::string& remote_user_id) {
  SorvanePeer* peer = session_->peer.load();
  if (!peer) return -1;
  // The frame borrows the caller's bytes; nothing is copied here, so data must stay valid until
  // the call returns.
  const SorvaneAudioFrame frame{reinterpret_cast<const char*>(data), size, timestamp_us};
  return SorvaneSendAudioFrameToPeer(peer, &frame, label, remote_user_id.data(), remote_user_id.size());
}

int64_t RemoteSessionMicrophone::GetSystemTimeMicros() {
  SorvanePeer* peer = session_->peer.load();
  // 0 stands for a session without a peer.
  return peer ? SorvaneGetSystemTimeMicros(peer) : 0;
}

}  // namespace brennvale
