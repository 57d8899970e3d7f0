#pragma once

// The one sample format of every audio path in the application: signed
// 16-bit little-endian, one channel, 48 kHz.

#include <SDL3/SDL_audio.h>

#include <cstddef>

namespace brennvale {

inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannels = 1;
inline constexpr size_t kAudioBytesPerMs = 96;
// 10 ms, the unit that microphone and system sound travel in.
inline constexpr size_t kAudioBlockBytes = 960;

inline constexpr SDL_AudioSpec AudioSpec() { return SDL_AudioSpec{SDL_AUDIO_S16LE, kAudioChannels, kAudioSampleRate}; }

}  // namespace brennvale
