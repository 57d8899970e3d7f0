#pragma once

// rtc::PeerConnection: ICE, DTLS-SRTP and the data channels of one peer,
// negotiated by offer and answer. Callbacks run on the layer's threads and
// never after close() has returned.

#include <functional>
#include <map>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datachannel/candidate.h"
#include "datachannel/data_channel.h"
#include "datachannel/description.h"
#include "datachannel/dtls_certificate.h"
#include "datachannel/ice_configuration.h"
#include "datachannel/ice_transport.h"
#include "datachannel/srtp_transport.h"
#include "datachannel/track.h"
#include "thread_annotations/thread_annotations.h"

namespace rtc {

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
  enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
  enum class GatheringState { New, InProgress, Complete };
  enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer, HaveLocalPranswer, HaveRemotePranswer };

  explicit PeerConnection(Configuration config = {});
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Makes the offer in the stable state and the answer after a remote
  // offer; throws std::logic_error in any other state.
  void setLocalDescription(Description::Type type = Description::Type::Unspec) EXCLUDES(mutex_);
  // Throws std::invalid_argument for a description that does not fit the
  // signalling state or lacks ICE credentials or a fingerprint.
  void setRemoteDescription(Description description) EXCLUDES(mutex_);
  // Throws std::logic_error without a remote description and
  // std::invalid_argument for a candidate libnice cannot use.
  void addRemoteCandidate(Candidate candidate) EXCLUDES(mutex_);
  void gatherLocalCandidates(std::vector<IceServer> additionalIceServers = {}) EXCLUDES(mutex_);

  std::optional<Description> localDescription() const EXCLUDES(mutex_);
  std::optional<Description> remoteDescription() const EXCLUDES(mutex_);
  SignalingState signalingState() const EXCLUDES(mutex_);
  State state() const EXCLUDES(mutex_);
  IceState iceState() const EXCLUDES(mutex_);
  GatheringState gatheringState() const EXCLUDES(mutex_);
  bool getSelectedCandidatePair(Candidate* local, Candidate* remote) EXCLUDES(mutex_);

  std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {}) EXCLUDES(mutex_);
  // The section goes into the next offer, or answers the offered one with
  // its mid.
  std::shared_ptr<Track> addTrack(Description::Media description) EXCLUDES(mutex_);
  void close() EXCLUDES(mutex_);

  void onStateChange(std::function<void(State)> callback) EXCLUDES(mutex_);
  void onIceStateChange(std::function<void(IceState)> callback) EXCLUDES(mutex_);
  void onGatheringStateChange(std::function<void(GatheringState)> callback) EXCLUDES(mutex_);
  void onLocalDescription(std::function<void(Description)> callback) EXCLUDES(mutex_);
  void onLocalCandidate(std::function<void(Candidate)> callback) EXCLUDES(mutex_);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) EXCLUDES(mutex_);

 private:
  struct PendingChannel {
    std::shared_ptr<DataChannel> channel;
    DataChannelInit init;
  };
  struct Callbacks {
    std::function<void(State)> state;
    std::function<void(IceState)> ice_state;
    std::function<void(GatheringState)> gathering;
    std::function<void(Description)> local_description;
    std::function<void(Candidate)> local_candidate;
    std::function<void(std::shared_ptr<DataChannel>)> data_channel;
  };

  Description MakeOffer() REQUIRES(mutex_);
  Description MakeAnswer() REQUIRES(mutex_);
  void StartTransportsLocked() REQUIRES(mutex_);
  void OnIceState(impl::IceTransport::State state) EXCLUDES(mutex_);
  void OnDtlsState(impl::DtlsTransport::State state) EXCLUDES(mutex_);
  void OnLocalCandidate(std::string line) EXCLUDES(mutex_);
  void OnMedia(std::span<const uint8_t> packet, bool is_rtcp) EXCLUDES(mutex_);
  void OnGathering(impl::IceTransport::GatheringState state) EXCLUDES(mutex_);
  void ChangeState(State state) EXCLUDES(mutex_);
  Callbacks CallbacksCopy() const EXCLUDES(mutex_);

  const Configuration config_;
  const std::shared_ptr<const impl::DtlsCertificate> certificate_;

  mutable std::mutex mutex_;
  Callbacks callbacks_ GUARDED_BY(mutex_);
  std::optional<Description> local_ GUARDED_BY(mutex_);
  std::optional<Description> remote_ GUARDED_BY(mutex_);
  SignalingState signaling_ GUARDED_BY(mutex_) = SignalingState::Stable;
  State state_ GUARDED_BY(mutex_) = State::New;
  IceState ice_state_ GUARDED_BY(mutex_) = IceState::New;
  GatheringState gathering_ GUARDED_BY(mutex_) = GatheringState::New;
  std::vector<PendingChannel> pending_channels_ GUARDED_BY(mutex_);
  bool wants_application_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool dtls_started_ GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<Track>> tracks_ GUARDED_BY(mutex_);
  // Remote SSRCs by the track of the same mid, from the remote description.
  std::map<uint32_t, std::shared_ptr<Track>> tracks_by_ssrc_ GUARDED_BY(mutex_);
  const std::shared_ptr<impl::TrackSink> track_sink_ = std::make_shared<impl::TrackSink>();

  // Made in the constructor (ICE) or once both descriptions exist; torn
  // down in close(), top first.
  std::unique_ptr<impl::IceTransport> ice_;
  std::unique_ptr<impl::DtlsSrtpTransport> dtls_ GUARDED_BY(mutex_);
  std::shared_ptr<impl::DataChannelSet> channels_ GUARDED_BY(mutex_);
};

}  // namespace rtc
