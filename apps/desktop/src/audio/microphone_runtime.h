#pragma once

// A controller lends its microphone to one host: it asks with a
// MicrophoneRequest, waits up to 5 s for the MicrophoneStatus, then records
// and sends 10 ms frames on "microphone". The host plays the frames of the
// one controller it granted into the virtual microphone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/local_microphone_capture.h"
#include "audio/microphone_runtime_services.h"
#include "audio/virtual_microphone.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class MicrophoneRecorder {
 public:
  using Sink = LocalMicrophoneCapture::Sink;
  virtual ~MicrophoneRecorder() = default;
  virtual bool Start() = 0;
  virtual bool Read(const Sink& sink) = 0;
  virtual void Stop() = 0;
  virtual std::string ErrorText() const = 0;
};

// The local microphone as the runtime's recorder.
class LocalMicrophoneRecorder final : public MicrophoneRecorder {
 public:
  bool Start() override { return capture_.Open(); }
  bool Read(const Sink& sink) override { return capture_.Read(sink); }
  void Stop() override { capture_.Close(); }
  std::string ErrorText() const override { return capture_.ErrorText(); }

 private:
  LocalMicrophoneCapture capture_;
};

class MicrophoneRuntime {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kAnswerTimeout{5};
  static constexpr size_t kMaxFrameBytes = 11520;

  MicrophoneRuntime(MicrophoneRuntimeServices& services, std::unique_ptr<MicrophoneRecorder> recorder,
                    std::unique_ptr<VirtualMicrophone> virtual_mic,
                    Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Controller side, main thread.
  void ToggleMicrophone(const std::shared_ptr<MicrophoneSession>& session);
  void StopMicrophone(int32_t final_state);
  void TickMicrophone();
  int32_t SendMicrophoneRequest(MicrophoneSession& session, uint64_t value);
  // The status handler's part: stores the host's answer when it is for the
  // pending request.
  static void ApplyMicrophoneStatus(MicrophoneSession& session, uint32_t request_id, int32_t state);

  // Host side, library threads (device removal on the main thread).
  void HandleMicrophoneRequest(const std::string& peer_id, const std::shared_ptr<MicrophonePeerHandler>& handler,
                               uint64_t value);
  void SendMicrophoneStatus(const std::string& peer_id, uint64_t value);
  void OnMicrophoneAudio(const std::string& peer_id, const std::shared_ptr<MicrophonePeerHandler>& handler,
                         const uint8_t* data, size_t length);
  void ReleaseMicrophoneOf(const std::string& peer_id);
  // Closes the virtual microphone whoever holds it; at shutdown.
  void CloseVirtualMicrophone();
  void HandleMicrophoneDeviceRemoved(uint32_t device_id);

  std::shared_ptr<MicrophoneSession> mic_session() const { return mic_session_; }
  // Request IDs run 1..4294967295 and never use 0.
  static uint32_t NextRequestIdAfter(uint32_t counter);
  std::string VirtualMicrophoneHolder() const;

 private:
  uint32_t NextRequestId();
  void Pump(MicrophoneSession& session);

  MicrophoneRuntimeServices& services_;
  Clock clock_;
  // Controller side: main thread only.
  std::shared_ptr<MicrophoneSession> mic_session_;
  uint32_t mic_request_counter_ = 0;
  std::chrono::steady_clock::time_point mic_deadline_{};
  bool mic_recording_ = false;
  std::unique_ptr<MicrophoneRecorder> mic_recorder_;
  // Host side.
  mutable std::mutex virtual_mic_lock_;
  std::unique_ptr<VirtualMicrophone> virtual_mic_ GUARDED_BY(virtual_mic_lock_);
  std::string virtual_mic_holder_ GUARDED_BY(virtual_mic_lock_);
  uint32_t virtual_mic_request_id_ GUARDED_BY(virtual_mic_lock_) = 0;
};

}  // namespace brennvale
