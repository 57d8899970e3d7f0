// The runtime's share of microphone sharing: its remote sessions and peer
// handlers as the microphone runtime sees them, the host's requests and
// frames from the data and audio callbacks, and the stops that follow a
// session or a controller ending.

#include <memory>
#include <mutex>
#include <utility>

#include "audio/local_microphone_capture.h"
#include "audio/microphone_runtime.h"
#include "runtime/gui_runtime.h"

namespace brennvale {
namespace {

// Stands in when the runtime is given no local microphone.
class AbsentRecorder final : public MicrophoneRecorder {
 public:
  bool Start() override { return false; }
  bool Read(const Sink&) override { return false; }
  void Stop() override {}
  std::string ErrorText() const override { return LocalMicrophoneCapture::kNoDeviceText; }
};

// Stands in when the runtime is given no virtual microphone.
class AbsentVirtualMicrophone final : public VirtualMicrophone {
 public:
  bool Open() override { return false; }
  bool Push(const uint8_t*, size_t) override { return false; }
  void Close() override {}
  bool HandleDeviceRemoved(SDL_AudioDeviceID) override { return false; }
};

constexpr uint64_t RequestValue(const MicrophonePayload& request) {
  return (uint64_t{static_cast<uint32_t>(request.state)} << 32) | request.request_id;
}

}  // namespace

std::unique_ptr<MicrophoneRuntime> MakeRuntimeMicrophone(MicrophoneRuntimeServices& services,
                                                         const MicrophoneRecorderFactory& make_recorder,
                                                         const VirtualMicrophoneFactory& make_virtual_mic) {
  std::unique_ptr<MicrophoneRecorder> recorder = make_recorder ? make_recorder() : nullptr;
  std::unique_ptr<VirtualMicrophone> virtual_mic = make_virtual_mic ? make_virtual_mic() : nullptr;
  if (!recorder) recorder = std::make_unique<AbsentRecorder>();
  if (!virtual_mic) virtual_mic = std::make_unique<AbsentVirtualMicrophone>();
  return std::make_unique<MicrophoneRuntime>(services, std::move(recorder), std::move(virtual_mic));
}

std::shared_ptr<MicrophoneSession> GuiRuntime::SharedMicrophoneSession(const RemoteSession& session) const {
  std::shared_ptr<MicrophoneSession> shared = microphone_->mic_session();
  const auto* view = dynamic_cast<const RemoteSessionMicrophone*>(shared.get());
  return view && view->session().get() == &session ? shared : nullptr;
}

void GuiRuntime::ToggleMicrophone(const std::shared_ptr<RemoteSession>& session) {
  if (!session) return;
  std::lock_guard lock(mic_mutex_);
  std::shared_ptr<MicrophoneSession> shared = SharedMicrophoneSession(*session);
  if (!shared) shared = std::make_shared<RemoteSessionMicrophone>(session);
  microphone_->ToggleMicrophone(shared);
}

void GuiRuntime::StopMicrophone(int32_t final_state) {
  std::lock_guard lock(mic_mutex_);
  microphone_->StopMicrophone(final_state);
}

void GuiRuntime::StopMicrophoneOf(const RemoteSession& session, int32_t final_state) {
  std::lock_guard lock(mic_mutex_);
  if (SharedMicrophoneSession(session)) microphone_->StopMicrophone(final_state);
}

bool GuiRuntime::SharesMicrophoneWith(const RemoteSession& session) const {
  std::lock_guard lock(mic_mutex_);
  return SharedMicrophoneSession(session) != nullptr;
}

void GuiRuntime::TickMicrophone() {
  std::lock_guard lock(mic_mutex_);
  microphone_->TickMicrophone();
}

std::string GuiRuntime::VirtualMicrophoneHolder() const { return microphone_->VirtualMicrophoneHolder(); }

void GuiRuntime::HandleMicrophoneDeviceRemoved(uint32_t device_id) {
  microphone_->HandleMicrophoneDeviceRemoved(device_id);
}

void GuiRuntime::HandleMicrophoneRequest(const std::string& peer_key, PeerEventHandler* handler,
                                         const MicrophonePayload& request) {
  microphone_->HandleMicrophoneRequest(peer_key, LentMicrophoneHandler(handler), RequestValue(request));
}

void GuiRuntime::OnMicrophoneAudio(const std::string& peer_key, PeerEventHandler* handler, const char* data,
                                   size_t size) {
  // A session of ours is a host sending to us: only controllers lend a microphone.
  if (FindRemoteSession(peer_key)) return;
  microphone_->OnMicrophoneAudio(peer_key, LentMicrophoneHandler(handler), reinterpret_cast<const uint8_t*>(data),
                                 size);
}

}  // namespace brennvale
