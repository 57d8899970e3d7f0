#include "audio/virtual_microphone.h"

#include <SDL3/SDL_error.h>
#include <SDL3/SDL_stdinc.h>

#include <SDL3/SDL_thread.h>
#include <unistd.h>

#include <cstring>

#include "audio/audio_format.h"
#include "audio/peer_audio_output.h"
#include "logging/app_logger.h"

namespace brennvale {
namespace {

// Open and a failing Push run on the media library's threads, which SDL did
// not make: its thread-local records would outlive them. The main thread's
// records (GL contexts among them) are left alone.
struct ReleaseSdlThreadRecords {
  ~ReleaseSdlThreadRecords() {
    if (gettid() != getpid()) SDL_CleanupTLS();
  }
};

}  // namespace

VirtualMicrophone::~VirtualMicrophone() { Close(); }

bool VirtualMicrophone::Open() {
  ReleaseSdlThreadRecords release;
  std::lock_guard lock(mutex_);
  if (stream_) return true;
  int count = 0;
  SDL_AudioDeviceID* devices = SDL_GetAudioPlaybackDevices(&count);
  SDL_AudioDeviceID found = 0;
  for (int i = 0; devices && i < count && found == 0; ++i) {
    const char* name = SDL_GetAudioDeviceName(devices[i]);
    if (name && std::strcmp(name, kVirtualMicrophoneName) == 0) found = devices[i];
  }
  SDL_free(devices);
  if (found == 0) {
    BV_LOG_WARN("Core Audio did not publish the bundled Brennvale Microphone");
    return false;
  }
  const SDL_AudioSpec spec = AudioSpec();
  // Opened paused: the first 60 ms resume it.
  stream_ = SDL_OpenAudioDeviceStream(found, &spec, nullptr, nullptr);
  if (stream_) {
    device_id_ = found;
    stream_device_id_ = SDL_GetAudioStreamDevice(stream_);
    playing_ = false;
    return true;
  }
  BV_LOG_WARN("Cannot open the virtual microphone output: {}", SDL_GetError());
  CloseLocked();
  return false;
}

bool VirtualMicrophone::Push(const uint8_t* data, size_t bytes) {
  if (data == nullptr || bytes == 0 || bytes > kMaxQueuedBytes || bytes % 2 != 0) return false;
  std::lock_guard lock(mutex_);
  if (!stream_) return false;
  const int queued = SDL_GetAudioStreamQueued(stream_);
  bool ok = queued >= 0;
  // Run dry, the device waits for 60 ms again rather than play every late
  // block the moment it comes.
  if (ok && playing_ && queued == 0) {
    ok = SDL_PauseAudioStreamDevice(stream_);
    playing_ = false;
  }
  // The newest sound wins over a backlog that would be heard late.
  if (ok && static_cast<size_t>(queued) > kMaxQueuedBytes - bytes) ok = SDL_ClearAudioStream(stream_);
  if (ok) ok = SDL_PutAudioStreamData(stream_, data, static_cast<int>(bytes));
  // Every dry spell leaves its silence in the queue for good: like the
  // speakers' playback, it is played 0.5 % fast from 100 ms queued until
  // 50 ms are left, so that the delay comes back.
  if (ok) {
    const int now_queued = SDL_GetAudioStreamQueued(stream_);
    float ratio = SDL_GetAudioStreamFrequencyRatio(stream_);
    if (now_queued >= PeerAudioOutput::kBehindQueuedBytes) {
      ratio = PeerAudioOutput::kCatchUpRatio;
    } else if (now_queued <= PeerAudioOutput::kSteadyQueuedBytes) {
      ratio = 1.0f;
    }
    if (ratio != SDL_GetAudioStreamFrequencyRatio(stream_)) ok = SDL_SetAudioStreamFrequencyRatio(stream_, ratio);
  }
  if (ok && !playing_ && SDL_GetAudioStreamQueued(stream_) >= static_cast<int>(kStartBytes)) {
    ok = SDL_ResumeAudioStreamDevice(stream_);
    playing_ = ok;
  }
  if (ok) return true;
  ReleaseSdlThreadRecords release;
  BV_LOG_WARN("Cannot feed the virtual microphone: {}", SDL_GetError());
  CloseLocked();
  return false;
}

void VirtualMicrophone::Close() {
  std::lock_guard lock(mutex_);
  CloseLocked();
}

void VirtualMicrophone::CloseLocked() {
  if (stream_) SDL_DestroyAudioStream(stream_);
  stream_ = nullptr;
  device_id_ = 0;
  stream_device_id_ = 0;
  playing_ = false;
}

bool VirtualMicrophone::HandleDeviceRemoved(SDL_AudioDeviceID device) {
  std::lock_guard lock(mutex_);
  if (!stream_ || (device != device_id_ && device != stream_device_id_)) return false;
  CloseLocked();
  return true;
}

bool VirtualMicrophone::IsOpen() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

SDL_AudioDeviceID VirtualMicrophone::DeviceId() const {
  std::lock_guard lock(mutex_);
  return device_id_;
}

SDL_AudioDeviceID VirtualMicrophone::StreamDeviceId() const {
  std::lock_guard lock(mutex_);
  return stream_device_id_;
}

int VirtualMicrophone::Queued() const {
  std::lock_guard lock(mutex_);
  return stream_ ? SDL_GetAudioStreamQueued(stream_) : -1;
}

float VirtualMicrophone::Ratio() const {
  std::lock_guard lock(mutex_);
  return stream_ ? SDL_GetAudioStreamFrequencyRatio(stream_) : 1.0f;
}

}  // namespace brennvale
