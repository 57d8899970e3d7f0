/*
 * Finds recording devices by polling: each lookup takes a fresh list from SDL, compares names or
 * ids, and frees the list before it returns. The hint has to be set before SDL's audio starts, or
 * sinks' monitors never show up in those lists.
 */
#include "platform/linux/sdl_audio_devices.h"

#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_stdinc.h>
#include <SDL3/SDL_timer.h>

namespace brennvale {

void PrepareAudioLayer() { SDL_SetHint(SDL_HINT_AUDIO_INCLUDE_MONITORS, "1"); }

SDL_AudioDeviceID FindRecordingDevice(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int count = 0;
    SDL_AudioDeviceID* devices = SDL_GetAudioRecordingDevices(&count);
    SDL_AudioDeviceID found = 0;
    for (int i = 0; devices && i < count && found == 0; ++i) {
      const char* device_name = SDL_GetAudioDeviceName(devices[i]);
      if (device_name && name == device_name) found = devices[i];
    }
    SDL_free(devices);
    // The list is read before the clock, so a zero timeout still gets one full try.
    if (found != 0 || std::chrono::steady_clock::now() >= deadline) return found;
    SDL_Delay(10);
  }
}

bool RecordingDevicePresent(SDL_AudioDeviceID device) {
  int count = 0;
  SDL_AudioDeviceID* devices = SDL_GetAudioRecordingDevices(&count);
  bool present = false;
  for (int i = 0; devices && i < count && !present; ++i) present = devices[i] == device;
  SDL_free(devices);
  return present;
}

}  // namespace brennvale
