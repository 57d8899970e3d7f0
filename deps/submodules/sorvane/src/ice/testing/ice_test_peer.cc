#include "ice/testing/ice_test_peer.h"

#include "ice/sdp_attributes.h"

namespace sorvane::testing {

IceServerConfiguration FreshConfiguration(std::vector<IceServer> servers) {
  IceServerConfiguration config;
  config.expires = static_cast<int64_t>(std::time(nullptr)) + 3600;
  config.servers = std::move(servers);
  return config;
}

IceTestPeer::IceTestPeer(IceTestPeerOptions options) : keep_received_(options.keep_received) {
  if (options.config.expires == 0) options.config.expires = FreshConfiguration().expires;
  IceAgentEnvironment environment = options.environment;
  environment.allow_upnp = false;
  if (!options.local_addresses.empty()) {
    environment.local_addresses = [addresses = options.local_addresses] { return addresses; };
  }
  agent_ = std::make_unique<IceAgent>(options.controlling, options.trickle, false, options.turn_mode, options.srtp,
                                      options.config, options.traversal, environment);
  agent_->SetDirectErrorCallback([this](int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    direct_errors_.push_back(code);
    cv_.notify_all();
  });
}

IceTestPeer::~IceTestPeer() { agent_->Stop(); }

int IceTestPeer::Create() {
  return agent_->CreateIceAgent(&OnState, &OnCandidate, &OnGatheringDone, &OnSelectedPair, &OnReceive, &OnDtlsDone,
                                this);
}

bool IceTestPeer::GatherAndWait(std::chrono::milliseconds timeout) {
  if (agent_->GatherCandidates() != 0) return false;
  return WaitUntil(timeout, [this] { return gathering_done_; });
}

std::string IceTestPeer::Description() {
  std::string sdp = agent_->GenerateLocalSdp();
  if (agent_->srtp_enabled()) sdp = agent_->AppendDtlsSdpAttributes(sdp);
  return sdp;
}

bool IceTestPeer::WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, done);
}

bool IceTestPeer::WaitForState(int state, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&] {
    for (int s : states_) {
      if (s == state) return true;
    }
    return false;
  });
}

bool IceTestPeer::WaitForDtlsDone(std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&] { return dtls_done_ > 0; });
}

bool IceTestPeer::WaitForReceived(size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&] { return received_count_ >= count; });
}

bool IceTestPeer::WaitForSelectedPair(std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&] { return selected_pair_; });
}

std::vector<int> IceTestPeer::states() {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

std::vector<std::vector<uint8_t>> IceTestPeer::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t IceTestPeer::received_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_count_;
}

std::vector<int32_t> IceTestPeer::direct_errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return direct_errors_;
}

int IceTestPeer::selected_pair_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return selected_pairs_;
}

int IceTestPeer::dtls_done_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtls_done_;
}

void IceTestPeer::OnState(NiceAgent*, guint, guint, guint state, gpointer self) {
  auto* peer = static_cast<IceTestPeer*>(self);
  std::lock_guard<std::mutex> lock(peer->mutex_);
  peer->states_.push_back(static_cast<int>(state));
  peer->cv_.notify_all();
}

void IceTestPeer::OnCandidate(NiceAgent*, NiceCandidate*, gpointer) {}

void IceTestPeer::OnGatheringDone(NiceAgent*, guint, gpointer self) {
  auto* peer = static_cast<IceTestPeer*>(self);
  std::lock_guard<std::mutex> lock(peer->mutex_);
  peer->gathering_done_ = true;
  peer->cv_.notify_all();
}

void IceTestPeer::OnSelectedPair(NiceAgent*, guint, guint, const char*, const char*, gpointer self) {
  auto* peer = static_cast<IceTestPeer*>(self);
  std::lock_guard<std::mutex> lock(peer->mutex_);
  peer->selected_pair_ = true;
  ++peer->selected_pairs_;
  peer->cv_.notify_all();
}

void IceTestPeer::OnReceive(NiceAgent*, guint, guint, guint length, gchar* bytes, const NiceAddress*,
                            gpointer self) {
  auto* peer = static_cast<IceTestPeer*>(self);
  std::lock_guard<std::mutex> lock(peer->mutex_);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes);
  ++peer->received_count_;
  if (peer->keep_received_) peer->received_.emplace_back(data, data + length);
  peer->cv_.notify_all();
}

void IceTestPeer::OnDtlsDone(gpointer self) {
  auto* peer = static_cast<IceTestPeer*>(self);
  std::lock_guard<std::mutex> lock(peer->mutex_);
  ++peer->dtls_done_;
  peer->cv_.notify_all();
}

bool ConnectPeers(IceTestPeer& offerer, IceTestPeer& answerer, const std::function<std::string(std::string)>& edit_offer,
                  const std::function<std::string(std::string)>& edit_answer) {
  if (!offerer.GatherAndWait() || !answerer.GatherAndWait()) return false;
  std::string offer = offerer.Description();
  std::string answer = answerer.Description();
  if (edit_offer) offer = edit_offer(offer);
  if (edit_answer) answer = edit_answer(answer);
  if (answerer.agent().SetRemoteSdp(offer) != 0) return false;
  if (offerer.agent().SetRemoteSdp(answer) != 0) return false;
  return answerer.agent().SetRemoteCandidateGatheringDone() == 0 &&
         offerer.agent().SetRemoteCandidateGatheringDone() == 0;
}

std::string ReplaceFingerprints(const std::string& sdp) {
  std::string other;
  for (int i = 0; i < 32; ++i) other += i ? ":AB" : "AB";
  return WithFingerprint(sdp, other);
}

std::string WithFingerprint(const std::string& sdp, const std::string& fingerprint) {
  std::string out;
  ForEachSdpLine(sdp, [&](std::string_view line) {
    if (line.starts_with("a=fingerprint:sha-256 ")) {
      out += "a=fingerprint:sha-256 " + fingerprint + "\r\n";
      return;
    }
    out.append(line);
    out += "\n";
  });
  return out;
}

std::string RemoveLines(const std::string& sdp, const std::string& prefix) {
  std::string out;
  ForEachSdpLine(sdp, [&](std::string_view line) {
    if (line.starts_with(prefix)) return;
    out.append(line);
    out += "\n";
  });
  return out;
}

}  // namespace sorvane::testing
