#pragma once

// The connection of one browser peer over standard WebRTC: it offers or
// answers through our WebRTC layer, trades candidates through the
// signalling service, opens the tracks and data channels a browser
// understands and hands media and data to a DataChannelTransport.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/system_clock.h"
#include "datachannel/ice_configuration.h"
#include "datachannel/peer_connection.h"
#include "pc/connection_info.h"
#include "pc/connection_interface.h"
#include "transport/browser_session_description.h"
#include "transport/datachannel_transport.h"
#include "transport/signal_sender.h"

namespace sorvane {

inline constexpr size_t kMaxPendingBrowserCandidates = 256;

// Whether the connection's ICE configuration is present and neither it nor
// any relay entry expires within five seconds of `now_s`.
bool BrowserIceCredentialsFresh(const ConnectionInfo& info, int64_t now_s);

// The relay entries `turn_mode` selects, each host replaced by its resolved
// addresses: first addresses of every server before second ones, at most 8.
std::vector<IceServer> BuildBrowserRelayList(
    const ConnectionInfo& info, int64_t now_s,
    const std::function<std::vector<std::string>(const std::string&)>& resolve);

class DataChannelConnection final : public ConnectionInterface {
 public:
  // `base` is the WebRTC configuration Init builds on (the layer's defaults
  // unless a caller pins addresses, as tests do).
  DataChannelConnection(std::shared_ptr<SystemClock> clock, std::shared_ptr<SignalSender> sender,
                        ConnectionInfo info, MediaStreamIds streams, ConnectionCallbacks callbacks,
                        rtc::Configuration base = {});
  ~DataChannelConnection() override;
  DataChannelConnection(const DataChannelConnection&) = delete;
  DataChannelConnection& operator=(const DataChannelConnection&) = delete;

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

  // A new transport on a new WebRTC peer, or empty after reporting failure.
  std::shared_ptr<DataChannelTransport> CreateDataChannelConnection(bool offerer, const std::string& transmission_id,
                                                                    const std::string& remote_user_id);
  void ApplyRemoteIceCandidate(const IceWorkMsg& msg);

  bool connected() const { return state_->connected.load(std::memory_order_acquire); }
  std::shared_ptr<DataChannelTransport> transport() const { return state_->Current(); }
  const rtc::Configuration& configuration() const { return configuration_; }
  size_t pending_candidates() const { return pending_.size(); }

 private:
  // What the WebRTC layer's callbacks reach, held by them weakly.
  struct SharedState {
    std::shared_ptr<DataChannelTransport> Current() const;
    bool IsCurrent(const std::weak_ptr<DataChannelTransport>& transport) const;
    void Report(int32_t status) const;
    // Sets the flag and reports connected once per transport.
    void MarkConnected();
    // Connected once the peer is and the "data-stream" channel is open.
    void CheckConnected(const std::weak_ptr<rtc::PeerConnection>& peer,
                        const std::weak_ptr<DataChannelTransport>& transport);

    ConnectionCallbacks callbacks;
    std::atomic<bool> connected{false};
    mutable std::mutex mutex;
    std::shared_ptr<DataChannelTransport> transport;  // guarded by mutex
  };

  // The transport while connected, else empty.
  std::shared_ptr<DataChannelTransport> Sending() const;
  bool CredentialsFresh() const;
  void AddOfferMedia(const std::shared_ptr<rtc::PeerConnection>& peer,
                     const std::shared_ptr<DataChannelTransport>& transport, BrowserOfferMedia& media);
  void ApplyPendingCandidates();
  void SendSignal(const std::string& type, const std::string& transmission_id, const std::string& remote_user_id,
                  const rtc::Description& description);
  void InstallCallbacks(const std::shared_ptr<rtc::PeerConnection>& peer,
                        const std::shared_ptr<DataChannelTransport>& transport);

  const std::shared_ptr<SystemClock> clock_;
  const std::shared_ptr<SignalSender> sender_;
  const ConnectionInfo info_;
  const MediaStreamIds streams_;
  const ConnectionCallbacks callbacks_;
  const rtc::Configuration base_;
  const std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>();
  rtc::Configuration configuration_;
  // Below: the ICE worker's (and the destructor's) alone.
  std::shared_ptr<rtc::PeerConnection> peer_;
  std::vector<IceWorkMsg> pending_;
  std::string transmission_id_;
  bool offerer_ = false;
  // The offered sections' SSRCs, reserved while their transport lives.
  std::unique_ptr<BrowserOfferMedia> offer_media_;
};

}  // namespace sorvane
