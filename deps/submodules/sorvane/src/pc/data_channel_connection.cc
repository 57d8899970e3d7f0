#include "pc/data_channel_connection.h"

#include "common/logger.h"
#include "pc/connection_status.h"

namespace sorvane {

DataChannelConnection::DataChannelConnection(std::shared_ptr<SystemClock> clock,
                                             std::shared_ptr<SignalSender> sender,
                                             ConnectionInfo info, MediaStreamIds streams,
                                             ConnectionCallbacks callbacks)
    : clock_(std::move(clock)),
      sender_(std::move(sender)),
      info_(std::move(info)),
      streams_(std::move(streams)),
      callbacks_(std::move(callbacks)) {}

int32_t DataChannelConnection::Init() { return 0; }

int32_t DataChannelConnection::Destroy() {
  connected_.store(false, std::memory_order_release);
  return 0;
}

int32_t DataChannelConnection::SendVideoFrame(const SorvaneVideoFrame&, const char*) {
  return WhileConnected();
}

int32_t DataChannelConnection::RequestKeyFrame(const char*) { return WhileConnected(); }

int32_t DataChannelConnection::RequestKeyFrames() { return WhileConnected(); }

// Browsers get no bitrate, pause or resolution control.
int32_t DataChannelConnection::UpdateVideoBitrateLimit(int32_t) { return -1; }
int32_t DataChannelConnection::SetVideoSendPaused(bool) { return -1; }
int32_t DataChannelConnection::SetAudioSendPaused(bool) { return -1; }
int32_t DataChannelConnection::UpdateVideoResolution(int32_t, int32_t) { return -1; }

int32_t DataChannelConnection::UpdateVideoSettings(SorvaneVideoQuality, int32_t,
                                                   SorvaneVideoDegradationPreference) {
  return WhileConnected();
}

int32_t DataChannelConnection::SendAudioFrame(const SorvaneAudioFrame&, const char*) {
  return WhileConnected();
}

int32_t DataChannelConnection::SendDataFrame(const uint8_t*, size_t, const char*) {
  return WhileConnected();
}

int32_t DataChannelConnection::SendReliableDataFrame(const uint8_t*, size_t, const char*) {
  return WhileConnected();
}

int32_t DataChannelConnection::FlushReliableData(std::chrono::steady_clock::time_point) {
  return SORVANE_FLUSH_NOT_CONNECTED;  // never connected, so nothing was sent
}

void DataChannelConnection::ProcessIceWorkMsg(const IceWorkMsg& msg) {
  // Answers, candidates and media-id candidates have nothing to apply to.
  if (msg.kind != IceWorkMsg::kRemoteJoined && msg.kind != IceWorkMsg::kRemoteOffer) return;
  if (failure_reported_.exchange(true)) return;
  SV_LOG_WARN("Browser peer connections are not supported; refusing the session");
  if (callbacks_.on_status) callbacks_.on_status(kStatusFailed);
}

}  // namespace sorvane
