#pragma once

// Plays the microphone a controller shares into the output side of the
// virtual microphone device "Brennvale Microphone", whose input local
// applications record. The device plays only once 60 ms wait, at the start
// and again after it ran dry: blocks arrive unevenly (up to 36 ms apart
// from the controller's tick, later on a busy machine) and the device takes
// them in its own chunks of about 21 ms, so with less room each late one
// would leave a silence that stays in the delay; what dry
// spells left queued is caught up as the speakers' playback does. Every
// member runs under the object's mutex.

#include <SDL3/SDL_audio.h>

#include <cstdint>
#include <mutex>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

inline constexpr char kVirtualMicrophoneName[] = "Brennvale Microphone";

class VirtualMicrophone {
 public:
  static constexpr size_t kMaxQueuedBytes = 24000;  // 250 ms
  static constexpr size_t kStartBytes = 5760;       // 60 ms

  VirtualMicrophone() = default;
  virtual ~VirtualMicrophone();
  VirtualMicrophone(const VirtualMicrophone&) = delete;
  VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

  // Virtual so that the microphone runtime's tests can stand in for the device.
  virtual bool Open();
  virtual bool Push(const uint8_t* data, size_t bytes);
  virtual void Close();
  // True when the open stream played on `device` and was closed.
  virtual bool HandleDeviceRemoved(SDL_AudioDeviceID device);

  bool IsOpen() const;
  SDL_AudioDeviceID DeviceId() const;
  // The stream's own (logical) device.
  SDL_AudioDeviceID StreamDeviceId() const;
  // Bytes waiting in the stream, -1 when closed.
  int Queued() const;
  // The rate the queue plays at: above 1 while it catches up.
  float Ratio() const;

 private:
  void CloseLocked() REQUIRES(mutex_);

  mutable std::mutex mutex_;
  SDL_AudioStream* stream_ GUARDED_BY(mutex_) = nullptr;
  SDL_AudioDeviceID device_id_ GUARDED_BY(mutex_) = 0;
  SDL_AudioDeviceID stream_device_id_ GUARDED_BY(mutex_) = 0;
  // The device is resumed and takes what is queued.
  bool playing_ GUARDED_BY(mutex_) = false;
};

}  // namespace brennvale
