/*
 * Joins ICE, DTLS-SRTP and SCTP data channels into one session steered by offer and answer.
 * setLocalDescription and setRemoteDescription move the signalling state, and once both
 * descriptions are stored, StartTransportsLocked builds DTLS on top of ICE and the channels on top
 * of DTLS. Events climb back through the On... handlers, which update the fields guarded by mutex_
 * and call the application after releasing it. Tracks and channels may be made before any of this:
 * tracks are described in the next offer or answer, channels wait in pending_channels_. close()
 * empties the guarded layer pointers first and then stops the layers unlocked.
 */
#include "datachannel/peer_connection.h"

#include <stdexcept>
#include <utility>
#include <variant>
#include <utility>

namespace rtc {

using impl::DtlsTransport;
using impl::IceTransport;
using impl::TransportLog;
using impl::TransportLogLevel;

namespace {

// Announced in offers and answers, used as the local port, and assumed for a peer whose
// application section names no port.
constexpr uint16_t kSctpPort = 5000;
// What a peer accepts when its description names no maximum (RFC 8841).
constexpr size_t kRemoteDefaultMaxMessageSize = 65536;

// There is no default label, so a compiler can warn when the transport gains a state; a value
// outside the enumeration ends up as Failed.
PeerConnection::IceState ToIceState(IceTransport::State state) {
  switch (state) {
    case IceTransport::State::New: return PeerConnection::IceState::New;
    case IceTransport::State::Checking: return PeerConnection::IceState::Checking;
    case IceTransport::State::Connected: return PeerConnection::IceState::Connected;
    case IceTransport::State::Completed: return PeerConnection::IceState::Completed;
    case IceTransport::State::Failed: return PeerConnection::IceState::Failed;
    case IceTransport::State::Disconnected: return PeerConnection::IceState::Disconnected;
    case IceTransport::State::Closed: return PeerConnection::IceState::Closed;
  }
  return PeerConnection::IceState::Failed;
}

const char* StateName(PeerConnection::State state) {
  switch (state) {
    case PeerConnection::State::New: return "New";
    case PeerConnection::State::Connecting: return "Connecting";
    case PeerConnection::State::Connected: return "Connected";
    case PeerConnection::State::Disconnected: return "Disconnected";
    case PeerConnection::State::Failed: return "Failed";
    case PeerConnection::State::Closed: return "Closed";
  }
  return "Unknown";
}

}  // namespace

// The certificate's fingerprint goes into each offer and answer, so the peer can check the DTLS
// handshake against the signalled description. ICE gets config_ because the parameter has been
// moved from by then. Its handlers capture this, so the object must live until close() has stopped
// ICE, which the destructor sees to.
PeerConnection::PeerConnection(Configuration config)
    : config_(std::move(config)), certificate_(impl::DtlsCertificate::Generate()) {
  ice_ = std::make_unique<IceTransport>(
      config_, [this](std::string line) { OnLocalCandidate(std::move(line)); },
      [this](IceTransport::State state) { OnIceState(state); },
      [this](IceTransport::GatheringState state) { OnGathering(state); });
}

PeerConnection::~PeerConnection() { close(); }

// Handlers call the copy with mutex_ released, so a callback may itself use methods of this object
// that lock. Calling it with the std::mutex held would deadlock there.
PeerConnection::Callbacks PeerConnection::CallbacksCopy() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

Description PeerConnection::MakeOffer() {
  // ActPass leaves the DTLS role open; the answerer's choice is what StartTransportsLocked reads
  // later.
  Description offer("", Description::Type::Offer, Description::Role::ActPass);
  const auto [ufrag, pwd] = ice_->LocalCredentials();
  offer.setIceAttribute(ufrag, pwd);
  offer.setFingerprint({Description::CertificateFingerprint::Algorithm::Sha256, certificate_->fingerprint()});
  for (const auto& track : tracks_) offer.addMedia(track->description());
  // Channels made later reuse this section: no renegotiation for them.
  offer.addApplication("data");
  offer.application()->setSctpPort(kSctpPort);
  // SCTP is set up with the same expression in StartTransportsLocked, so the announced limit and
  // the configured one agree. Change them together, and MakeAnswer too.
  offer.application()->setMaxMessageSize(config_.maxMessageSize.value_or(impl::SctpTransport::kDefaultMaxMessageSize));
  return offer;
}

// remote_ is dereferenced without a check: HaveRemoteOffer, the only state in which this is
// called, is entered in the same locked section that stores remote_.
Description PeerConnection::MakeAnswer() {
  impl::AnswerParameters local;
  std::tie(local.iceUfrag, local.icePwd) = ice_->LocalCredentials();
  local.fingerprint = Description::CertificateFingerprint{Description::CertificateFingerprint::Algorithm::Sha256,
                                                          certificate_->fingerprint()};
  Description::Application application("data");
  application.setSctpPort(kSctpPort);
  application.setMaxMessageSize(config_.maxMessageSize.value_or(impl::SctpTransport::kDefaultMaxMessageSize));
  local.localApplication = application;
  for (const auto& track : tracks_) local.localMedia.push_back(track->description());
  return impl::DeriveAnswer(*remote_, local);
}

// The signalling state helps pick the description: Unspec yields an offer in Stable and an answer
// in HaveRemoteOffer. A type that contradicts the state throws before anything is changed.
void PeerConnection::setLocalDescription(Description::Type type) {
  Description description;
  bool offered = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::logic_error("Peer connection is closed");
    if (signaling_ == SignalingState::Stable && type != Description::Type::Answer) {
      local_ = MakeOffer();
      signaling_ = SignalingState::HaveLocalOffer;
      offered = true;
    } else if (signaling_ == SignalingState::HaveRemoteOffer && type != Description::Type::Offer) {
      local_ = MakeAnswer();
      signaling_ = SignalingState::Stable;
      StartTransportsLocked();
    } else {
      throw std::logic_error("Unexpected local description in the current signaling state");
    }
    // Copied under the lock, because OnLocalCandidate may add to local_ as soon as it is released.
    description = *local_;
  }
  if (offered) ice_->SetControlling(true);
  if (auto callback = CallbacksCopy().local_description) impl::GuardedCall("Local description", callback, description);
  // Comes after the callback, so candidates from a gathering started here are reported after the
  // description they belong to.
  if (!config_.disableAutoGathering) gatherLocalCandidates();
}

void PeerConnection::setRemoteDescription(Description description) {
  // Both checks run before any state changes, so a refused description leaves the connection as it
  // was. StartTransportsLocked depends on the second one when it dereferences the remote
  // fingerprint.
  if (!description.iceUfrag() || !description.icePwd()) {
    throw std::invalid_argument("Remote description has no ICE credentials");
  }
  if (!description.fingerprint()) throw std::invalid_argument("Remote description has no fingerprint");
  // Taken out now because description is moved into remote_ below, while ICE needs these values
  // after the lock is gone.
  const std::string ufrag = *description.iceUfrag();
  const std::string pwd = *description.icePwd();
  const std::vector<Candidate> candidates = description.candidates();
  const bool ended = description.ended();
  bool answer_now = false;
  bool offered = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::logic_error("Peer connection is closed");
    // An untyped description counts as an offer in Stable and as an answer otherwise. An offer
    // that arrives in HaveLocalOffer fits neither branch and throws: when both sides offer at
    // once, nothing is rolled back here.
    offered = description.type() == Description::Type::Offer ||
              (description.type() == Description::Type::Unspec && signaling_ == SignalingState::Stable);
    if (offered && signaling_ == SignalingState::Stable) {
      description.hintType(Description::Type::Offer);
      signaling_ = SignalingState::HaveRemoteOffer;
      answer_now = !config_.disableAutoNegotiation;
    } else if (!offered && signaling_ == SignalingState::HaveLocalOffer) {
      description.hintType(Description::Type::Answer);
      signaling_ = SignalingState::Stable;
    } else {
      throw std::invalid_argument("Unexpected remote description in the current signaling state");
    }
    remote_ = std::move(description);
  }
  // Outside the lock: libnice reports the state changes these cause (leaving
  // "gathering" once candidates were gathered before the answer) from inside
  // the call, on this thread, and the state handler takes the lock.
  if (offered) ice_->SetControlling(false);
  ice_->SetRemoteCredentials(ufrag, pwd);
  // A candidate that ICE turns down is passed over, so one unusable line does not reject the whole
  // description; addRemoteCandidate throws in that case.
  for (const Candidate& candidate : candidates) ice_->AddRemoteCandidate(candidate.candidate());
  if (ended) ice_->SetRemoteGatheringDone();
  if (!offered) {
    std::lock_guard lock(mutex_);
    // close() may have run since the first locked section. It empties dtls_, so without this check
    // new layers would be built on a stopped ICE transport.
    if (!closed_) StartTransportsLocked();
  }
  // Storing the answer is what starts the transports on the offered side. The call takes mutex_
  // itself, so no lock may be held here.
  if (answer_now) setLocalDescription(Description::Type::Answer);
}

// An existing dtls_ makes this return, so later negotiations keep the layers built by the first.
// mutex_ is released for a moment around Start, so a caller must not assume that guarded fields
// are unchanged on return.
void PeerConnection::StartTransportsLocked() {
  if (dtls_ || !local_ || !remote_) return;
  // The answer's a=setup decides: "active" is the DTLS client.
  const bool local_answered = local_->type() == Description::Type::Answer;
  const Description::Role answer_role = local_answered ? local_->role() : remote_->role();
  const bool answerer_is_client = answer_role == Description::Role::Active;
  // Equal flags make this side the client. If we answered active, true == true gives Client; if
  // the peer answered active, true == false gives Server; if the peer answered passive, false ==
  // false gives Client. The two peers must arrive at opposite roles, as a handshake needs one of
  // each.
  const DtlsTransport::Role role =
      (answerer_is_client == local_answered) ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;

  DtlsTransport::Config dtls;
  dtls.certificate = certificate_;
  dtls.role = role;
  const auto fingerprint = *remote_->fingerprint();
  dtls.remote_fingerprint_algorithm = Description::CertificateFingerprint::AlgorithmIdentifier(fingerprint.algorithm);
  dtls.remote_fingerprint = fingerprint.value;
  if (config_.mtu) dtls.mtu = *config_.mtu;
  dtls_ = std::make_unique<impl::DtlsSrtpTransport>(
      ice_.get(), dtls, [this](DtlsTransport::State state) { OnDtlsState(state); },
      [this](std::span<const uint8_t> packet, bool is_rtcp) { OnMedia(packet, is_rtcp); });
  // Files the SSRCs announced by the peer under the local track with the same mid, which is how
  // OnMedia routes RTP. Sections that are not media are skipped.
  for (int i = 0; i < remote_->mediaCount(); ++i) {
    const auto entry = std::as_const(*remote_).media(i);
    const auto* const* media = std::get_if<const Description::Media*>(&entry);
    if (media == nullptr) continue;
    for (const auto& track : tracks_) {
      if (track->mid() != (*media)->mid()) continue;
      for (uint32_t ssrc : (*media)->getSSRCs()) tracks_by_ssrc_[ssrc] = track;
    }
  }

  impl::SctpTransport::Config sctp;
  sctp.local_port = kSctpPort;
  // Stays at 65536 both when the peer has no application section and when that section names no
  // maximum.
  size_t remote_max = kRemoteDefaultMaxMessageSize;
  if (const auto* application = remote_->application()) {
    sctp.remote_port = application->sctpPort().value_or(kSctpPort);
    remote_max = application->maxMessageSize().value_or(kRemoteDefaultMaxMessageSize);
  }
  sctp.max_message_size = config_.maxMessageSize.value_or(impl::SctpTransport::kDefaultMaxMessageSize);
  channels_ = impl::DataChannelSet::Create(dtls_.get(), role, sctp, nullptr, [this](std::shared_ptr<DataChannel> c) {
    if (auto callback = CallbacksCopy().data_channel) impl::GuardedCall("Data channel", callback, std::move(c));
  });
  channels_->SetRemoteMaxMessageSize(remote_max);
  for (auto& pending : pending_channels_) {
    // Caught per channel, so one that cannot be adopted is logged and dropped while those queued
    // behind it still get their turn.
    try {
      channels_->Adopt(pending.channel, pending.init);
    } catch (const std::exception& e) {
      TransportLog(TransportLogLevel::Warning, std::string("Data channel not opened: ") + e.what());
    }
  }
  pending_channels_.clear();
  // The server waits for the client's first flight; the client sends it
  // once ICE can carry it.
  const bool ice_up = ice_state_ == IceState::Connected || ice_state_ == IceState::Completed;
  if (role == DtlsTransport::Role::Server || ice_up) {
    // Set before the lock is released; otherwise OnIceState on another thread could see false in
    // the gap and start the handshake a second time.
    dtls_started_ = true;
    impl::DtlsSrtpTransport* layer = dtls_.get();
    // Start reports its state through OnDtlsState, which takes the lock.
    mutex_.unlock();
    layer->Start();
    // The callers hold mutex_ through a std::lock_guard that will unlock it, so it must be locked
    // again before returning.
    mutex_.lock();
  }
}

void PeerConnection::addRemoteCandidate(Candidate candidate) {
  {
    std::lock_guard lock(mutex_);
    if (!remote_) throw std::logic_error("No remote description");
  }
  if (!ice_->AddRemoteCandidate(candidate.candidate())) {
    throw std::invalid_argument("Remote candidate was not accepted: " + candidate.candidate());
  }
}

void PeerConnection::gatherLocalCandidates(std::vector<IceServer> /*additionalIceServers*/) {
  {
    std::lock_guard lock(mutex_);
    // setLocalDescription may come here for each description, so a gathering already begun or
    // finished is left alone. gathering_ leaves New through OnGathering.
    if (closed_ || gathering_ != GatheringState::New) return;
  }
  ice_->GatherLocalCandidates();
}

std::optional<Description> PeerConnection::localDescription() const {
  std::lock_guard lock(mutex_);
  return local_;
}

std::optional<Description> PeerConnection::remoteDescription() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

PeerConnection::SignalingState PeerConnection::signalingState() const {
  std::lock_guard lock(mutex_);
  return signaling_;
}

PeerConnection::State PeerConnection::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

PeerConnection::IceState PeerConnection::iceState() const {
  std::lock_guard lock(mutex_);
  return ice_state_;
}

PeerConnection::GatheringState PeerConnection::gatheringState() const {
  std::lock_guard lock(mutex_);
  return gathering_;
}

// Either pointer may be null. If the remote candidate cannot be parsed, *local has already been
// overwritten when false is returned, so use the results only on true.
bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
  const auto pair = ice_->SelectedPair();
  if (!pair) return false;
  try {
    if (local) *local = Candidate(pair->first);
    if (remote) *remote = Candidate(pair->second);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
  std::lock_guard lock(mutex_);
  if (closed_) throw std::logic_error("Peer connection is closed");
  // Tracks share one sink, which is attached to the transport only when DTLS connects, so a track
  // can be made long before there is anything to send through.
  auto track = std::make_shared<Track>(std::move(description), track_sink_);
  tracks_.push_back(track);
  return track;
}

// RTCP goes to every track. RTP is matched by SSRC, and with several tracks an unknown SSRC is
// dropped because targets stays empty. The shared pointers are copied so that Incoming runs
// without mutex_.
void PeerConnection::OnMedia(std::span<const uint8_t> packet, bool is_rtcp) {
  std::vector<std::shared_ptr<Track>> targets;
  {
    std::lock_guard lock(mutex_);
    if (is_rtcp) {
      targets = tracks_;
    } else if (packet.size() >= 12) {
      // The fixed RTP header is 12 bytes long, with the SSRC in bytes 8 to 11, most significant
      // first: 00 00 04 D2 gives 1234.
      const uint32_t ssrc = uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 | packet[11];
      auto it = tracks_by_ssrc_.find(ssrc);
      if (it != tracks_by_ssrc_.end()) {
        targets.push_back(it->second);
      } else if (tracks_.size() == 1) {
        targets = tracks_;  // a single track needs no SSRC lines to be found
      }
    }
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(packet.data());
  for (const auto& track : targets) {
    track->Incoming(make_message(bytes, bytes + packet.size(), is_rtcp ? Message::Control : Message::Binary));
  }
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
  std::shared_ptr<impl::DataChannelSet> set;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::logic_error("Peer connection is closed");
    wants_application_ = true;
    set = channels_;
    if (!set) {
      // Its stream follows the DTLS role, known after negotiation.
      auto channel = std::make_shared<DataChannel>(std::move(label), init.protocol, init.reliability);
      // init is moved only after the channel has been given its protocol and reliability.
      // StartTransportsLocked passes both members to Adopt once the transport exists.
      pending_channels_.push_back({channel, std::move(init)});
      return channel;
    }
  }
  // Runs unlocked; the copied shared_ptr keeps the set alive even if close() lets go of channels_
  // meanwhile.
  return set->CreateChannel(std::move(label), std::move(init));
}

void PeerConnection::close() {
  std::shared_ptr<impl::DataChannelSet> channels;
  std::unique_ptr<impl::DtlsSrtpTransport> dtls;
  std::vector<std::shared_ptr<Track>> tracks;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Emptied under the lock, so handlers that run from now on find no layer to start or attach.
    // The stops follow after the lock is released, since they wait for deliveries in progress and
    // those may be waiting for mutex_.
    channels = std::move(channels_);
    dtls = std::move(dtls_);
    tracks = tracks_;
  }
  track_sink_->Attach(nullptr);
  for (const auto& track : tracks) track->close();
  // Top down, so the SCTP abort and the DTLS close_notify still reach the
  // peer; each layer's stop waits out a delivery from below in progress.
  if (channels) channels->Stop();
  if (dtls) dtls->Stop();
  // ICE is stopped but not destroyed, because methods such as getSelectedCandidatePair use ice_
  // without a null check.
  ice_->Stop();
  // Reported while callbacks_ still holds the state callback; clearing first would lose the Closed
  // notification.
  ChangeState(State::Closed);
  std::lock_guard lock(mutex_);
  callbacks_ = {};
}

void PeerConnection::OnIceState(IceTransport::State ice_state) {
  const IceState mapped = ToIceState(ice_state);
  impl::DtlsSrtpTransport* start = nullptr;
  {
    std::lock_guard lock(mutex_);
    ice_state_ = mapped;
    // The flag makes Connected followed by Completed start the handshake once. If ICE comes up
    // before dtls_ exists, the stored ice_state_ lets StartTransportsLocked start it instead.
    if ((mapped == IceState::Connected || mapped == IceState::Completed) && dtls_ && !dtls_started_) {
      dtls_started_ = true;
      start = dtls_.get();
    }
  }
  if (auto callback = CallbacksCopy().ice_state) impl::GuardedCall("ICE state", callback, mapped);
  switch (mapped) {
    case IceState::Checking:
      ChangeState(State::Connecting);
      break;
    case IceState::Failed:
      ChangeState(State::Failed);
      break;
    case IceState::Disconnected:
      ChangeState(State::Disconnected);
      break;
    // ICE being Connected or Completed does not change the overall state; State::Connected is set
    // by OnDtlsState.
    default:
      break;
  }
  if (start) start->Start();
}

void PeerConnection::OnDtlsState(DtlsTransport::State dtls_state) {
  switch (dtls_state) {
    case DtlsTransport::State::Connected: {
      std::shared_ptr<impl::DataChannelSet> channels;
      std::vector<std::shared_ptr<Track>> tracks;
      {
        std::lock_guard lock(mutex_);
        channels = channels_;
        tracks = tracks_;
        // Attached under the lock and only while dtls_ is set. close() takes dtls_ under the same
        // lock and detaches the sink afterwards, so its nullptr is what remains.
        if (dtls_) track_sink_->Attach(dtls_.get());
      }
      if (channels) channels->Start();
      for (const auto& track : tracks) track->Opened();
      // Comes last, so channels have been started and tracks opened by the time the application
      // hears of Connected.
      ChangeState(State::Connected);
      break;
    }
    case DtlsTransport::State::Failed:
      ChangeState(State::Failed);
      break;
    case DtlsTransport::State::Disconnected:
      ChangeState(State::Disconnected);
      break;
    default:
      break;
  }
}

void PeerConnection::OnLocalCandidate(std::string line) {
  std::optional<Candidate> candidate;
  {
    std::lock_guard lock(mutex_);
    try {
      // Without a local description there is no section to name yet, so the candidate is filed
      // under "0".
      candidate.emplace(std::move(line), local_ ? local_->bundleMid() : std::string("0"));
    } catch (const std::exception& e) {
      TransportLog(TransportLogLevel::Warning, std::string("Local candidate not readable: ") + e.what());
      return;
    }
    // Kept in the description as well, so an application that does not pass candidates on singly
    // can read them all from localDescription().
    if (local_) local_->addCandidate(*candidate);
  }
  if (auto callback = CallbacksCopy().local_candidate) impl::GuardedCall("Local candidate", callback, *candidate);
}

void PeerConnection::OnGathering(IceTransport::GatheringState ice_gathering) {
  GatheringState mapped = GatheringState::New;
  if (ice_gathering == IceTransport::GatheringState::InProgress) mapped = GatheringState::InProgress;
  if (ice_gathering == IceTransport::GatheringState::Complete) mapped = GatheringState::Complete;
  {
    std::lock_guard lock(mutex_);
    gathering_ = mapped;
    // Marked before the callback, so an application that waits for Complete and then reads
    // localDescription() finds the end already recorded.
    if (mapped == GatheringState::Complete && local_) local_->endCandidates();
  }
  if (auto callback = CallbacksCopy().gathering) impl::GuardedCall("Gathering state", callback, mapped);
}

void PeerConnection::ChangeState(State state) {
  std::function<void(State)> callback;
  {
    std::lock_guard lock(mutex_);
    // Closed is final: a late Failed or Disconnected from a layer cannot overwrite it. Repeats of
    // the current state are swallowed.
    if (state_ == state || (state_ == State::Closed)) return;
    state_ = state;
    callback = callbacks_.state;
  }
  TransportLog(TransportLogLevel::Info, std::string("Peer connection state: ") + StateName(state));
  impl::GuardedCall("Peer connection state", callback, state);
}

// Replaces the earlier callback. An event that has already copied the old one may still call it
// after this returns.
void PeerConnection::onStateChange(std::function<void(State)> callback) {
  std::lock_guard lock(mutex_);
  callbacks_.state = std::move(callback);
}
void PeerConnection::onIceStateChange(std::function<void(IceState)> callback) {
  std::lock_guard lock(mutex_);
  callbacks_.ice_state = std::move(callback);
}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
  std::lock_guard lock(mutex_);
  callbacks_.gathering = std::move(callback);
}
void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
  std::lock_guard lock(mutex_);
  callbacks_.local_description = std::move(callback);
}
// Candidates are not replayed, so register before setLocalDescription, which starts gathering
// unless disableAutoGathering is set.
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
  std::lock_guard lock(mutex_);
  callbacks_.local_candidate = std::move(callback);
}
// Looked up when a channel arrives; one that arrives while no callback is set is not reported
// later.
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  std::lock_guard lock(mutex_);
  callbacks_.data_channel = std::move(callback);
}

}  // namespace rtc
