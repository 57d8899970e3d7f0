#pragma once

// What the microphone runtime uses of the session runtime: the least of
// GuiRuntime, RemoteSession and PeerEventHandler, under the names those
// classes give it. The session runtime implements these; the tests use the
// recording stand-ins in testing/.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

inline constexpr int kMicrophoneRequestType = 18;
inline constexpr int kMicrophoneStatusType = 19;
inline constexpr char kControlDataLabel[] = "control_data";
inline constexpr char kMicrophoneLabel[] = "microphone";

// A MicrophoneRequest or MicrophoneStatus, as the message codec writes it.
struct MicrophoneMessage {
  int type = kMicrophoneRequestType;
  uint32_t request_id = 0;
  uint32_t state = 0;
};

// PeerEventHandler, as far as the microphone uses it.
class MicrophonePeerHandler {
 public:
  virtual ~MicrophonePeerHandler() = default;
  virtual bool IsDataAllowed() = 0;
  // Runs `body` inside the handler's CallbackGate; false when it is closed.
  virtual bool WithinCallbackGate(const std::function<void()>& body) = 0;
  virtual std::string RemoteUserId(const std::string& remote_id) = 0;
  // The handler this one stands for: lookups may hand out a fresh wrapper
  // of the same handler each time.
  virtual const void* Identity() const { return this; }
};

inline bool SameHandler(const std::shared_ptr<MicrophonePeerHandler>& a,
                        const std::shared_ptr<MicrophonePeerHandler>& b) {
  return a && b && a->Identity() == b->Identity();
}

// The microphone block of a remote session.
struct SessionMicrophone {
  int32_t mic_state = 0;  // main thread: 0 off .. 6 no answer or send failed
  std::mutex mic_lock;
  uint32_t mic_request_id GUARDED_BY(mic_lock) = 0;
  int32_t mic_answer_state GUARDED_BY(mic_lock) = 0;
  bool mic_answer_received GUARDED_BY(mic_lock) = false;
};

// RemoteSession, with its media handle's calls of the C interface.
class MicrophoneSession {
 public:
  virtual ~MicrophoneSession() = default;
  virtual bool view_only() const = 0;
  virtual bool closing() const = 0;
  virtual bool window_wanted() const = 0;
  virtual bool host_supports_microphone() const = 0;
  virtual int32_t status() const = 0;  // 1 connected
  virtual const std::string& remote_id() const = 0;
  virtual std::shared_ptr<MicrophonePeerHandler> handler() const = 0;
  virtual bool has_media_handle() const = 0;
  virtual SessionMicrophone& microphone() = 0;

  // SorvaneSendReliableDataFrameToPeer, SorvaneSendAudioFrameToPeer and
  // SorvaneGetSystemTimeMicros on the session's media handle.
  virtual int32_t SendReliableDataFrameToPeer(const std::string& data, const char* label,
                                              const std::string& remote_user_id) = 0;
  virtual int32_t SendAudioFrameToPeer(const uint8_t* data, size_t size, int64_t timestamp_us, const char* label,
                                       const std::string& remote_user_id) = 0;
  virtual int64_t GetSystemTimeMicros() = 0;
};

// GuiRuntime, as far as the microphone uses it.
class MicrophoneRuntimeServices {
 public:
  virtual ~MicrophoneRuntimeServices() = default;
  virtual std::shared_ptr<MicrophonePeerHandler> FindPeerHandler(const std::string& peer_id) = 0;
  virtual bool IsActiveController(const std::string& peer_id) = 0;
  virtual int32_t SendControllerData(const std::string& peer_id, const std::string& data, const char* label) = 0;
  virtual std::string SerializeRemoteAction(const MicrophoneMessage& message) = 0;
};

}  // namespace brennvale
