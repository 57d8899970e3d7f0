#pragma once

// What the microphone runtime uses of the session runtime, served by it:
// the runtime's controller lookups and data sending, its peer handlers and
// its remote sessions.

#include <memory>
#include <string>

#include "audio/microphone_runtime_services.h"
#include "runtime/remote_session.h"

namespace brennvale {

class GuiRuntime;
class MicrophoneRecorder;
class MicrophoneRuntime;
class PeerEventHandler;
class VirtualMicrophone;

// The handler of a running callback as the microphone's host side takes it;
// it does not keep the handler alive past the callback.
std::shared_ptr<MicrophonePeerHandler> LentMicrophoneHandler(PeerEventHandler* handler);

// The runtime's microphone over the devices it was given; a missing one
// never opens.
std::unique_ptr<MicrophoneRuntime> MakeRuntimeMicrophone(MicrophoneRuntimeServices& services,
                                                         const MicrophoneRecorderFactory& recorder,
                                                         const VirtualMicrophoneFactory& virtual_mic);

class RuntimeMicrophoneServices : public MicrophoneRuntimeServices {
 public:
  explicit RuntimeMicrophoneServices(GuiRuntime& runtime) : runtime_(runtime) {}
  std::shared_ptr<MicrophonePeerHandler> FindPeerHandler(const std::string& peer_id) override;
  bool IsActiveController(const std::string& peer_id) override;
  int32_t SendControllerData(const std::string& peer_id, const std::string& data, const char* label) override;
  std::string SerializeRemoteAction(const MicrophoneMessage& message) override;

 private:
  GuiRuntime& runtime_;
};

// A remote session as the microphone sees it; its microphone block is the
// session's own, which the status handler and the stream window read.
class RemoteSessionMicrophone : public MicrophoneSession {
 public:
  explicit RemoteSessionMicrophone(std::shared_ptr<gui_detail::RemoteSession> session);
  bool view_only() const override;
  bool closing() const override;
  bool window_wanted() const override;
  bool host_supports_microphone() const override;
  int32_t status() const override;
  const std::string& remote_id() const override;
  std::shared_ptr<MicrophonePeerHandler> handler() const override;
  bool has_media_handle() const override;
  SessionMicrophone& microphone() override;
  int32_t SendReliableDataFrameToPeer(const std::string& data, const char* label,
                                      const std::string& remote_user_id) override;
  int32_t SendAudioFrameToPeer(const uint8_t* data, size_t size, int64_t timestamp_us, const char* label,
                               const std::string& remote_user_id) override;
  int64_t GetSystemTimeMicros() override;
  const std::shared_ptr<gui_detail::RemoteSession>& session() const { return session_; }

 private:
  const std::shared_ptr<gui_detail::RemoteSession> session_;
};

}  // namespace brennvale
