#pragma once

// Finding SDL audio devices by the names PulseAudio gives them.

#include <SDL3/SDL_audio.h>

#include <chrono>
#include <string>

namespace brennvale {

// Sets what SDL must know before its audio subsystem starts: monitors of
// sinks are recording devices (system sound is recorded from them).
void PrepareAudioLayer();

// The first recording device named exactly `name`, waiting up to `timeout`
// for it to appear (SDL learns of new sources asynchronously); 0 when none.
SDL_AudioDeviceID FindRecordingDevice(const std::string& name, std::chrono::milliseconds timeout);
// Whether `device` is still among the recording devices.
bool RecordingDevicePresent(SDL_AudioDeviceID device);

}  // namespace brennvale
