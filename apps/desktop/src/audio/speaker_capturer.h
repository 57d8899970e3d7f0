#pragma once

// What captures the sound the machine plays: 16-bit mono 48 kHz PCM handed
// to one callback labelled "audio". Normal mode leaves the local speakers
// playing; muted mode takes the other applications' sound away from them
// while it records it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace brennvale {

using AudioCallback = std::function<void(const void* data, size_t bytes, const char* label)>;

class SpeakerCapturer {
 public:
  virtual ~SpeakerCapturer() = default;
  virtual int Init(AudioCallback callback) = 0;
  // Stop, then forget the callback.
  virtual int Destroy() = 0;
  // 0 capturing, -1 failed.
  virtual int Start() = 0;
  // 0 stopped, -1 the stop did not complete in time.
  virtual int Stop() = 0;
  virtual bool IsRunning() = 0;

  // Written once, after creation and before Init.
  bool mute_local_audio = false;
};

class SpeakerCapturerFactory {
 public:
  virtual ~SpeakerCapturerFactory() = default;
  std::unique_ptr<SpeakerCapturer> Create();
  // Muted mode can work here: the sound server that takes other
  // applications' streams away from the speakers answers. `reason` says why
  // not.
  static bool MutedCaptureAvailable(std::string* reason = nullptr);
};

}  // namespace brennvale
