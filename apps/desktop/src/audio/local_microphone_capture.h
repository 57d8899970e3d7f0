#pragma once

// Records the default microphone in 10 ms blocks for the runtime's
// microphone tick. Main thread only; SDL's audio thread only trims the
// stream's backlog.

#include <SDL3/SDL_audio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/audio_format.h"
#include "audio/microphone_access.h"

namespace brennvale {

class LocalMicrophoneCapture {
 public:
  using Sink = std::function<void(const uint8_t* data, size_t bytes)>;
  static constexpr int kMaxBacklogBytes = 24000;  // 250 ms
  static constexpr int kMaxBlocksPerRead = 16;
  static constexpr char kNoDeviceText[] = "No audio recording device is available.";

  explicit LocalMicrophoneCapture(std::shared_ptr<MicrophonePermissionPlatform> permission = SystemMicrophonePermission());
  ~LocalMicrophoneCapture();
  LocalMicrophoneCapture(const LocalMicrophoneCapture&) = delete;
  LocalMicrophoneCapture& operator=(const LocalMicrophoneCapture&) = delete;

  // True when capture is open or the permission request is under way.
  bool Open();
  // Hands over complete blocks, at most 16 per call; false when capture failed.
  bool Read(const Sink& sink);
  void Close();

  const std::string& ErrorText() const { return error_; }
  bool WaitingForPermission() const { return waiting_; }
  bool IsOpen() const { return stream_ != nullptr; }

 private:
  bool OpenDevice();
  void Fail(const std::string& error);

  std::shared_ptr<MicrophonePermissionPlatform> permission_;
  bool waiting_ = false;
  SDL_AudioStream* stream_ = nullptr;
  uint8_t block_[kAudioBlockBytes] = {};
  size_t filled_ = 0;
  std::string error_;
};

}  // namespace brennvale
