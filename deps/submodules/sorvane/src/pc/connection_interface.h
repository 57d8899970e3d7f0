#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pc/ice_work_msg.h"
#include "rtc/sorvane.h"

namespace sorvane {

// The per-remote-user connection as the peer connection drives it.
// Signalling work and Destroy come from the ICE worker; the media
// operations from application threads while the map lock is held shared.
class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  virtual int32_t Init() = 0;
  virtual int32_t Destroy() = 0;
  virtual int32_t SendVideoFrame(const SorvaneVideoFrame& frame, const char* label) = 0;
  virtual int32_t RequestKeyFrame(const char* label) = 0;
  virtual int32_t RequestKeyFrames() = 0;
  virtual int32_t UpdateVideoBitrateLimit(int32_t limit_bps) = 0;
  virtual int32_t SetVideoSendPaused(bool paused) = 0;
  virtual int32_t SetAudioSendPaused(bool paused) = 0;
  virtual int32_t UpdateVideoResolution(int32_t width, int32_t height) = 0;
  virtual int32_t UpdateVideoSettings(SorvaneVideoQuality quality, int32_t frame_rate,
                                      SorvaneVideoDegradationPreference preference) = 0;
  virtual int32_t SendAudioFrame(const SorvaneAudioFrame& frame, const char* label) = 0;
  virtual int32_t SendDataFrame(const uint8_t* data, size_t size, const char* label) = 0;
  virtual int32_t SendReliableDataFrame(const uint8_t* data, size_t size, const char* label) = 0;
  // A SORVANE_FLUSH_* result; blocks until `deadline` at the latest, with
  // no lock of the caller's held.
  virtual int32_t FlushReliableData(std::chrono::steady_clock::time_point deadline) = 0;
  virtual void ProcessIceWorkMsg(const IceWorkMsg& msg) = 0;
};

}  // namespace sorvane
