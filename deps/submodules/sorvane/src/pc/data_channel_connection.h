#pragma once

// The connection of one browser peer. Browsers speak standard WebRTC, which
// this library does not carry yet: the connection takes its work like any
// other and refuses to negotiate, so the browser is told at once that the
// session failed instead of waiting for an answer that never comes.

#include <atomic>
#include <memory>

#include "common/system_clock.h"
#include "pc/connection_info.h"
#include "pc/connection_interface.h"
#include "pc/signal_sender.h"

namespace sorvane {

class DataChannelConnection final : public ConnectionInterface {
 public:
  DataChannelConnection(std::shared_ptr<SystemClock> clock, std::shared_ptr<SignalSender> sender,
                        ConnectionInfo info, MediaStreamIds streams, ConnectionCallbacks callbacks);

  int32_t Init() override;
  int32_t Destroy() override;
  int32_t SendVideoFrame(const SorvaneVideoFrame& frame, const char* label) override;
  int32_t RequestKeyFrame(const char* label) override;
  int32_t RequestKeyFrames() override;
  int32_t UpdateVideoBitrateLimit(int32_t limit_bps) override;
  int32_t SetVideoSendPaused(bool paused) override;
  int32_t SetAudioSendPaused(bool paused) override;
  int32_t UpdateVideoResolution(int32_t width, int32_t height) override;
  int32_t UpdateVideoSettings(SorvaneVideoQuality quality, int32_t frame_rate,
                              SorvaneVideoDegradationPreference preference) override;
  int32_t SendAudioFrame(const SorvaneAudioFrame& frame, const char* label) override;
  int32_t SendDataFrame(const uint8_t* data, size_t size, const char* label) override;
  int32_t SendReliableDataFrame(const uint8_t* data, size_t size, const char* label) override;
  int32_t FlushReliableData(std::chrono::steady_clock::time_point deadline) override;
  void ProcessIceWorkMsg(const IceWorkMsg& msg) override;

  bool connected() const { return connected_.load(std::memory_order_acquire); }

 private:
  int32_t WhileConnected() const { return connected() ? 0 : -1; }

  const std::shared_ptr<SystemClock> clock_;
  const std::shared_ptr<SignalSender> sender_;
  const ConnectionInfo info_;
  const MediaStreamIds streams_;
  const ConnectionCallbacks callbacks_;
  // Never set until browser sessions can be negotiated.
  std::atomic<bool> connected_{false};
  std::atomic<bool> failure_reported_{false};
};

}  // namespace sorvane
