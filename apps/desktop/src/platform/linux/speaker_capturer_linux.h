#pragma once

// System sound on PulseAudio, both modes through the MutedAudioTap, so that
// this program's own playback (remote hosts' sound) is never sent on: normal
// mode keeps the captured sound playing on the speakers, muted mode takes it
// off them.

#include <string>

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

 private:
  AudioCallback callback_;
  MutedAudioTap tap_;
  // Normal mode between a successful Start and Stop, or until the capture
  // was found broken (which is logged once).
  bool capturing_ = false;
};

}  // namespace brennvale
