/*
 * Cuts what SDL records from the default device into 960-byte blocks and passes them to the
 * caller's sink. While permission is undecided, Open only sets waiting_; Read then asks again
 * without prompting and opens the device itself once access is granted. A failed open or read
 * leaves its text in error_ and no stream behind.
 */
#include "audio/local_microphone_capture.h"

#include <SDL3/SDL_error.h>

#include <cstring>

namespace brennvale {
namespace {

// A reader that stalls loses the backlog rather than hearing it late.
void SDLCALL OnRecorded(void*, SDL_AudioStream* stream, int, int) {
  if (SDL_GetAudioStreamAvailable(stream) > LocalMicrophoneCapture::kMaxBacklogBytes) SDL_ClearAudioStream(stream);
}

}  // namespace

LocalMicrophoneCapture::LocalMicrophoneCapture(std::shared_ptr<MicrophonePermissionPlatform> permission)
    : permission_(std::move(permission)) {}

LocalMicrophoneCapture::~LocalMicrophoneCapture() { Close(); }

bool LocalMicrophoneCapture::Open() {
  if (stream_) return true;
  error_.clear();
  // Returning here keeps a second Open from asking the user again.
  if (waiting_) return true;
  switch (CheckMicrophoneAccess(*permission_, &error_, /*ask=*/true)) {
    case 0:
      waiting_ = true;
      return true;
    case 1:
      return OpenDevice();
    default:
      return false;
  }
}

bool LocalMicrophoneCapture::OpenDevice() {
  const char* driver = SDL_GetCurrentAudioDriver();
  if (driver && std::strcmp(driver, "dummy") == 0) {
    error_ = kNoDeviceText;
    return false;
  }
  const SDL_AudioSpec spec = AudioSpec();
  stream_ = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_RECORDING, &spec, OnRecorded, nullptr);
  // SDL opens the device paused, so nothing is recorded until the resume. If that fails, Fail
  // destroys the open stream again.
  if (stream_ && SDL_ResumeAudioStreamDevice(stream_)) return true;
  Fail(SDL_GetError());
  return false;
}

void LocalMicrophoneCapture::Fail(const std::string& error) {
  error_ = error;
  waiting_ = false;
  if (stream_) SDL_DestroyAudioStream(stream_);
  stream_ = nullptr;
  filled_ = 0;
}

bool LocalMicrophoneCapture::Read(const Sink& sink) {
  if (waiting_) {
    const int access = CheckMicrophoneAccess(*permission_, &error_, /*ask=*/false);
    if (access == 0) return true;
    waiting_ = false;
    if (access == 2) return false;
    if (!OpenDevice()) return false;
  }
  if (!stream_) return true;
  int delivered = 0;
  while (true) {
    // A partial block stays in block_ for the next Read: with 600 bytes held, this asks for the
    // remaining 360.
    const int got = SDL_GetAudioStreamData(stream_, block_ + filled_, static_cast<int>(kAudioBlockBytes - filled_));
    if (got < 0) {
      Fail(SDL_GetError());
      return false;
    }
    filled_ += static_cast<size_t>(got);
    if (filled_ < kAudioBlockBytes) return true;
    filled_ = 0;
    sink(block_, kAudioBlockBytes);
    // The sink may have called Close, so stream_ is checked again before the next read from it.
    if (!stream_ || ++delivered >= kMaxBlocksPerRead) return true;
  }
}

void LocalMicrophoneCapture::Close() {
  waiting_ = false;
  if (stream_) SDL_DestroyAudioStream(stream_);
  stream_ = nullptr;
  filled_ = 0;
}

}  // namespace brennvale
