// The agent's side of UDP hole punching: mapping snapshots from the STUN
// samples, the 10 ms tick that waits for a relayed session to settle and
// then drives one punch runtime, and the stop of it all.

#include <candidate.h>
#include <openssl/crypto.h>

#include "ice/ice_agent.h"

namespace sorvane {
namespace {

constexpr guint kPunchComponent = 1;
constexpr guint kPunchTickMs = 10;

std::string AddressText(const NiceAddress& address) {
  gchar text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&address, text);
  return text;
}

// Microseconds to milliseconds, half away from zero.
int64_t RoundedMs(int64_t us) { return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000); }

}  // namespace

void IceAgent::ResetPunchSession() {
  punch_local_mapping_ready_ = false;
  punch_finished_ = false;
  punch_deadline_ms_ = 0;
  MutexLock lock(&sample_mutex_);
  punch_snapshots_.clear();
}

// Takes no lock itself, although ResetPunchSession and PunchTick guard punch_snapshots_ with
// sample_mutex_, so the caller has to hold that mutex. One snapshot gathers the samples of one
// local socket.
void IceAgent::UpdatePunchMappingSnapshots(const NiceCandidate& mapping, const StunMappingSample& sample) {
  const std::string key = StunMappingBaseKey(mapping.stream_id, mapping.component_id, mapping.base_addr);
  auto it = punch_snapshots_.find(key);
  if (it == punch_snapshots_.end()) {
    // At the limit only new sockets are turned away; sockets already in the map go on collecting.
    if (punch_snapshots_.size() >= StunSampleStore::kMaxKeys) return;
    PunchMappingSnapshot snapshot;
    snapshot.socket = ++punch_socket_counter_;
    snapshot.generation = generation_.load();
    snapshot.base_ip = AddressText(mapping.base_addr);
    snapshot.base_port = static_cast<uint16_t>(nice_address_get_port(&mapping.base_addr));
    snapshot.component = mapping.component_id;
    // The foundation keeps its default when the agent is gone or no UDP host candidate has the
    // mapping's base address and port.
    if (NiceAgent* agent = agent_.load()) {
      for (const NiceCandidatePtr& local : library_->LocalCandidates(agent, mapping.stream_id, mapping.component_id)) {
        if (local->type == NICE_CANDIDATE_TYPE_HOST && local->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
            nice_address_equal(&local->addr, &mapping.base_addr)) {
          snapshot.foundation = local->foundation;
        }
      }
    }
    it = punch_snapshots_.emplace(key, std::move(snapshot)).first;
  }
  PunchMappingSnapshot& snapshot = it->second;
  // A full snapshot keeps its earliest samples and drops newer ones, so its newest timestamp stops
  // advancing.
  if (snapshot.samples.size() >= StunSampleStore::kMaxSamplesPerKey) return;
  snapshot.samples.push_back({snapshot.socket, snapshot.generation, sample.destination_host, sample.destination_port,
                              sample.mapped_address, sample.mapped_port, NowMs(), sample.sequence});
}

// The library reports microseconds: 1499 becomes 1 ms and 1500 becomes 2. Zero stays zero, which
// MaybeStartUdpPunch reads as no known deadline.
void IceAgent::ReadPunchDeadline(NiceAgent* agent) {
  punch_deadline_ms_ = RoundedMs(library_->PunchDeadline(agent, stream_id_.load(), kPunchComponent));
}

// May be called whenever one of its conditions changes. A condition that does not hold yet just
// returns, a non-null punch_tick_ keeps a second timer from starting, and only a passed deadline
// closes punching for the session.
void IceAgent::MaybeStartUdpPunch() {
  if (!OnAgentThread() || punch_finished_.load() || !punch_local_mapping_ready_.load() || punch_tick_ ||
      first_ready_ms_.load() == 0 || !punch_negotiated_.load() || !dtls_verified() || !IsActive() ||
      !IsUdpPunchSupported()) {
    return;
  }
  NiceAgent* agent = agent_.load();
  if (!agent) return;
  const int64_t deadline = punch_deadline_ms_.load();
  if (deadline != 0 && NowMs() >= deadline) {
    punch_finished_ = true;
    return;
  }
  const LocalCandidatePair pair = library_->SelectedPair(agent, stream_id_.load(), kPunchComponent);
  if (!pair.valid || (!pair.local_relayed && !pair.remote_relayed)) return;
  // ReleasePunchTick undoes this connection together with the timer, so the two are made as a
  // pair.
  punch_packet_handler_ = library_->ConnectPunchPackets(agent, &IceAgent::OnPunchPacketStatic, this);
  punch_tick_ = g_timeout_source_new(kPunchTickMs);
  g_source_set_callback(
      punch_tick_,
      [](gpointer self) -> gboolean {
        return static_cast<IceAgent*>(self)->PunchTick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(punch_tick_, context_.load());
}

// Waits in phases until the session can punch, then hands each tick to the runtime. Every false
// return follows EndPunchAttempt, which has already destroyed the timer source and cleared
// punch_tick_.
bool IceAgent::PunchTick() {
  const int64_t now = NowMs();
  NiceAgent* agent = agent_.load();
  if (!IsActive() || !agent || !dtls_verified() || !punch_negotiated_.load()) {
    EndPunchAttempt();
    return false;
  }
  if (punch_runtime_) {
    if (punch_runtime_->Tick(now)) return true;
    EndPunchAttempt();
    return false;
  }
  // Let a freshly relayed session settle before punching from it.
  const int64_t relayed = relayed_pair_ms_.load();
  // With a delay of 2000 and a relayed pair at 10000, ticks up to 11999 wait and 12000 goes on.
  // Zero means that no relayed pair has been recorded.
  if (relayed == 0 || now - relayed < int64_t{punch_config_.trigger_delay_ms}) return true;
  // ICE is still checking; it may yet find a direct pair on its own.
  const guint stream = stream_id_.load();
  if (punch_deadline_ms_.load() > now &&
      library_->ComponentState(agent, stream, kPunchComponent) == NICE_COMPONENT_STATE_CONNECTED) {
    return true;
  }
  // The window may have moved since the tick started, so the checks below use a fresh deadline.
  ReadPunchDeadline(agent);
  std::string local_ip;
  uint16_t local_port = 0;
  if (const LocalCandidatePair pair = library_->SelectedPair(agent, stream, kPunchComponent); pair.valid) {
    // Snapshots carry the socket's base address, so the pair's base is compared when the library
    // supplies one.
    const NiceAddress& local = nice_address_is_valid(&pair.local_base) ? pair.local_base : pair.local;
    local_ip = AddressText(local);
    local_port = static_cast<uint16_t>(nice_address_get_port(&local));
  }
  // MaybeStartUdpPunch needs this set again, so a failed attempt is not repeated until another
  // mapping is ready.
  punch_local_mapping_ready_ = false;
  std::vector<PunchMappingSnapshot> snapshots;
  {
    MutexLock lock(&sample_mutex_);
    for (const auto& [key, snapshot] : punch_snapshots_) snapshots.push_back(snapshot);
  }
  std::optional<PunchMappingSnapshot> chosen =
      SelectPunchSnapshot(snapshots, local_ip, local_port, generation_.load(), now, punch_config_.sample_max_age_ms);
  // A deadline that is still zero counts as passed here, unlike in MaybeStartUdpPunch.
  if (now >= punch_deadline_ms_.load()) {
    punch_finished_ = true;
    EndPunchAttempt();
    return false;
  }
  // Without a usable snapshot a later mapping may still allow an attempt.
  if (chosen) punch_finished_ = true;
  // A chosen snapshot spends the session's attempt even if the key export or the start fails.
  if (!chosen || !StartPunchRuntime(agent, std::move(*chosen), now)) {
    EndPunchAttempt();
    return false;
  }
  return true;
}

bool IceAgent::StartPunchRuntime(NiceAgent* agent, PunchMappingSnapshot snapshot, int64_t now_ms) {
  std::array<uint8_t, 128> material{};
  punch::SessionTag tag{};
  const bool exported = ExportPunchKeys(material, tag);
  // Keys must take what it needs now: the material is wiped next, ahead of the check of the
  // export's result, so the wipe covers the failure path too.
  const punch::Keys keys{std::span<const uint8_t, 128>(material)};
  OPENSSL_cleanse(material.data(), material.size());
  if (!exported) return false;
  PunchRuntime::Options options;
  options.is_offerer = controlling_;
  options.owner_token = generation_.load();
  options.deadline_ms = punch_deadline_ms_.load();
  options.punch_session_id = punch_session_id_.load();
  options.peer_retry = punch_retry_.load();
  options.peer_stable_pair = punch_stable_pair_.load();
  // The runtime holds the port by reference: it goes first.
  punch_runtime_.reset();
  punch_port_.reset();
  if (!punch_interfaces_) punch_interfaces_ = MakeSystemInterfaceSource();
  punch_port_ = std::make_unique<NicePunchAgentPort>(library_, agent, stream_id_.load(), *punch_interfaces_);
  punch_runtime_ =
      std::make_unique<PunchRuntime>(*punch_port_, options, punch_config_, keys, tag, std::move(snapshot));
  return punch_runtime_->Start(now_ms);
}

// Can be called repeatedly, since each handle is cleared once released. Destroying detaches the
// timer from its context and the unref drops the reference from its creation.
void IceAgent::ReleasePunchTick() {
  if (punch_tick_) {
    g_source_destroy(punch_tick_);
    g_source_unref(punch_tick_);
    punch_tick_ = nullptr;
  }
  if (punch_packet_handler_ != 0) {
    if (NiceAgent* agent = agent_.load()) library_->DisconnectPunchPackets(agent, punch_packet_handler_);
    punch_packet_handler_ = 0;
  }
}

// The runtime stays until the next attempt replaces it or the agent stops.
void IceAgent::EndPunchAttempt() {
  if (punch_runtime_) punch_runtime_->Stop("state-change", false, true);
  ReleasePunchTick();
}

// Sets the finished flag first so that MaybeStartUdpPunch starts no new tick, and frees the
// runtime before the port it refers to.
void IceAgent::StopPunch() {
  punch_finished_ = true;
  ReleasePunchTick();
  if (punch_runtime_) {
    punch_runtime_->Stop("disconnect", false, true);
    punch_runtime_.reset();
  }
  punch_port_.reset();
}

void IceAgent::RoutePunchFrame(const uint8_t* data, size_t length) {
  if (punch_runtime_ && !stopping_.load() && OnAgentThread()) punch_runtime_->OnControlMessage(data, length, NowMs());
}

void IceAgent::OnPunchPacketStatic(NiceAgent*, guint stream_id, guint component, guint64 owner, guint64 punch_id,
                                   NiceCandidate* from, GBytes* datagram, gpointer user_data) {
  auto* self = static_cast<IceAgent*>(user_data);
  if (!self || !from || !datagram || !self->punch_runtime_ || !self->IsActive() || !self->OnAgentThread() ||
      component != kPunchComponent || stream_id != self->stream_id_.load()) {
    return;
  }
  gsize length = 0;
  const auto* bytes = static_cast<const uint8_t*>(g_bytes_get_data(datagram, &length));
  // Lives only for this call, like the caller's hold on the datagram, so the runtime has to copy
  // whatever it keeps.
  const PunchCandidate info = PunchCandidateOf(*from);
  self->punch_runtime_->OnPunchPacket(owner, punch_id, &info, bytes, length, NowMs());
}

}  // namespace sorvane
