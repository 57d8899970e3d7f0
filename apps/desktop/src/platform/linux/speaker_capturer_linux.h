#pragma once

// System sound on PulseAudio: normal mode records the default sink's
// monitor through SDL; muted mode is the MutedAudioTap.

#include <SDL3/SDL_audio.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "audio/speaker_capturer.h"
#include "platform/linux/muted_audio_tap.h"

namespace brennvale {

// For start-up: gives back the sound a killed earlier run left muted; the
// number of private sinks undone.
int RestoreMutedAudioLeftovers();

class SpeakerCapturerLinux final : public SpeakerCapturer {
 public:
  SpeakerCapturerLinux() = default;
  ~SpeakerCapturerLinux() override;

  int Init(AudioCallback callback) override;
  int Destroy() override;
  int Start() override;
  int Stop() override;
  bool IsRunning() override;

  // Shared with SDL's audio thread, which delivers under its mutex so that
  // Stop can revoke the callback against a running delivery.
  struct CallbackState {
    std::mutex mutex;
    AudioCallback callback;
    std::atomic<bool> active{false};
  };

 private:
  AudioCallback callback_;
  MutedAudioTap tap_;
  std::shared_ptr<CallbackState> state_;
  SDL_AudioStream* stream_ = nullptr;
  SDL_AudioDeviceID device_ = 0;
};

}  // namespace brennvale
