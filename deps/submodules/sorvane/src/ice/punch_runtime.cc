#include "ice/punch_runtime.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "common/logger.h"

namespace sorvane {

using nlohmann::json;
using punch::Kind;

namespace {

constexpr int64_t kInterfaceRecheckMs = 100;
constexpr size_t kOpensPerCall = 8;
constexpr int64_t kOpenBudgetUs = 4000;
constexpr size_t kMaxQueuedAcks = 8;
constexpr size_t kAckCacheEntries = 256;

bool CryptoRandom(std::span<uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

}  // namespace

PunchRuntime::PunchRuntime(PunchAgentPort& agent, const Options& options, const PunchConfig& config,
                           const punch::Keys& keys, const punch::SessionTag& session_tag, PunchMappingSnapshot snapshot,
                           Seams seams)
    : agent_(agent),
      options_(options),
      seams_(std::move(seams)),
      config_(config),
      effective_(config),
      keys_(keys),
      session_tag_(session_tag),
      snapshot_(std::move(snapshot)),
      local_{snapshot_.base_ip, snapshot_.base_port} {
  if (!seams_.random_bytes) seams_.random_bytes = CryptoRandom;
  if (!seams_.random32) seams_.random32 = punch::PunchRandom32;
  if (!seams_.limiter) seams_.limiter = &PunchPacketLimiter::Instance();
  // This read counts as the first interface check: the next one is due a full
  // recheck interval later.
  interface_index_ = agent_.InterfaceIndex(local_);
  interface_ok_ = interface_index_ != 0;
  interface_checked_ms_ = agent_.MonotonicUs() / 1000;

  PunchNegotiation::Callbacks callbacks;
  callbacks.send_control = [this](std::span<const uint8_t> frame) { agent_.SendControl(frame); };
  callbacks.peer_hello_received = [this](const json& hello, int64_t now_ms) {
    int64_t oldest = 0;
    for (const json& sample : hello["samples"]) oldest = std::max(oldest, sample["age_ms"].get<int64_t>());
    peer_mapping_valid_until_ms_ = now_ms + config_.sample_max_age_ms - oldest;
  };
  callbacks.build_plan = [this](const json& own, const json& peer) {
    return options_.is_offerer ? BuildPlanBody(own, peer, options_.peer_stable_pair)
                               : BuildPlanBody(peer, own, options_.peer_stable_pair);
  };
  callbacks.begin_allocation = [this](const json& plan) { return ApplyPlan(plan); };
  callbacks.poll_allocation = [this] { return PrepareSockets(); };
  callbacks.start_probing = [this](const punch::NegotiationId& id, const json&, int64_t now_ms) {
    StartProbing(id, now_ms);
  };
  callbacks.stopped = [this](std::string_view reason) { Stop(std::string(reason), false, true); };
  callbacks.draw_negotiation_id = [this](punch::NegotiationId& id) { return seams_.random_bytes(id); };
  callbacks.state_changed = [](std::string_view) {};
  negotiation_ = std::make_unique<PunchNegotiation>(
      options_.is_offerer ? PunchNegotiation::Role::Offerer : PunchNegotiation::Role::Answerer, session_tag_, keys_,
      std::move(callbacks));
}

PunchRuntime::~PunchRuntime() {
  Stop("disconnect", false, true);
  negotiation_.reset();
  budget_.reset();
  pacer_.reset();
  ticket_.Release();
  keys_.Wipe();
}

// An HMAC failure must not unwind through the agent thread: it ends the
// attempt with "resources" instead.
template <typename F>
auto PunchRuntime::Guarded(F&& step, decltype(step()) on_error) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    SV_LOG_ERROR("UDP punch stopped: {}", e.what());
    Stop("resources", false, true);
    return on_error;
  }
}

bool PunchRuntime::Start(int64_t now_ms) {
  now_ms_ = now_ms;
  if (stopped_) return false;
  const std::optional<json> hello = BuildHelloBody(snapshot_, config_, options_.owner_token, now_ms,
                                                   options_.deadline_ms - now_ms, options_.peer_retry);
  if (!hello) {
    Stop("ineligible", false, true);
    return false;
  }
  return Guarded([&] { return negotiation_->Start(*hello, now_ms, options_.deadline_ms); }, false) && !stopped_;
}

bool PunchRuntime::Tick(int64_t now_ms) {
  now_ms_ = now_ms;
  if (stopped_) return false;
  return Guarded([&] { return TickSteps(now_ms); }, false);
}

bool PunchRuntime::TickSteps(int64_t now_ms) {
  const std::optional<bool> relayed = agent_.SelectedPairRelayed();
  if (relayed && !*relayed) {
    Stop("direct_selected", false, true);
    return false;
  }
  if (now_ms >= options_.deadline_ms) {
    Stop("timeout", true, true);
    return false;
  }
  if (!CheckLocalInterface(false, now_ms)) {
    Stop("interface-change", true, true);
    return false;
  }
  negotiation_->OnTick(now_ms);
  if (stopped_) return false;
  if (!budget_) return true;
  if (now_ms >= round_end_ms_) {
    if (single_attempt_) {
      Stop("round-complete", false, false);
      return false;
    }
    if (!StartNextRound(now_ms)) {
      Stop("timeout", true, true);
      return false;
    }
  }
  if (!probing_paused_ &&
      (now_ms >= probe_end_ms_ || !budget_->CanSend(false) || !pacer_ || pacer_->items_per_round() == 0 ||
       pacer_->Finished())) {
    PauseProbing();
  }
  SendFrames(now_ms);
  return !stopped_;
}

void PunchRuntime::OnControlMessage(const uint8_t* bytes, size_t length, int64_t now_ms) {
  now_ms_ = now_ms;
  if (stopped_) return;
  Guarded(
      [&] {
        negotiation_->OnControlFrame(bytes, length, now_ms);
        return 0;
      },
      0);
}

void PunchRuntime::OnPunchPacket(uint64_t owner, uint64_t socket_id, const PunchCandidate* info, const uint8_t* bytes,
                                 size_t length, int64_t now_ms) {
  now_ms_ = now_ms;
  if (stopped_) return;
  Guarded(
      [&] {
        HandlePunchPacket(owner, socket_id, info, bytes, length, now_ms);
        return 0;
      },
      0);
}

void PunchRuntime::Stop(const std::string& reason, bool tell_peer, bool force) {
  if (stopped_) return;
  stopped_ = true;
  stop_reason_ = reason;
  try {
    negotiation_->Stop(reason, tell_peer);
  } catch (const std::exception& e) {
    SV_LOG_ERROR("UDP punch stop notice not sent: {}", e.what());
    negotiation_->Stop(reason, false);
  }
  agent_.PunchStop(options_.owner_token, force);
  ticket_.Release();
  outgoing_acks_.clear();
  pending_probes_.clear();
  ack_cache_.clear();
  pacer_.reset();
  keys_.Wipe();
  SV_LOG_INFO("UDP punch stopped: reason={} round={} promoted={}", reason, round_, promoted_count_);
}

bool PunchRuntime::Eligible(int64_t now_ms) const {
  return ClassifyPunchMapping(snapshot_, options_.owner_token, now_ms, config_.sample_max_age_ms) != kMappingUnusable;
}

bool PunchRuntime::PeerMappingStale(int64_t now_ms) const { return now_ms >= peer_mapping_valid_until_ms_; }

bool PunchRuntime::CheckLocalInterface(bool forced, int64_t now_ms) {
  if (forced || now_ms - interface_checked_ms_ >= kInterfaceRecheckMs) {
    interface_ok_ = agent_.InterfaceIndex(local_) == interface_index_;
    interface_checked_ms_ = now_ms;
  }
  if (interface_index_ == 0 || !interface_ok_) return false;
  const std::vector<PunchCandidate> locals = agent_.LocalCandidates();
  return std::any_of(locals.begin(), locals.end(), [this](const PunchCandidate& c) {
    return c.host && c.udp && !c.relayed && c.address == local_ && c.foundation == snapshot_.foundation;
  });
}

bool PunchRuntime::ApplyPlan(const json& plan) {
  const int64_t now_ms = now_ms_;
  if (stopped_ || socket_goal_ != 0 || !pool_.empty() || !CheckLocalInterface(true, now_ms) || !Eligible(now_ms) ||
      PeerMappingStale(now_ms)) {
    return false;
  }
  single_attempt_ = plan.contains("max_attempts") && plan["max_attempts"] == 1;
  pool_side_ = options_.is_offerer != (plan["anchor"] == "offer");
  anchor_endpoint_ = {plan["anchor_endpoint"]["ip"].get<std::string>(),
                      plan["anchor_endpoint"]["port"].get<uint16_t>()};
  peer_ip_ = pool_side_ ? anchor_endpoint_.ip : plan["peer_ip"].get<std::string>();
  // Probes go only to an address the peer itself announced as a direct
  // candidate: a plan can never aim them at a third party.
  bool peer_ip_seen = false;
  bool anchor_seen = false;
  for (const PunchCandidate& c : agent_.RemoteCandidates()) {
    if (c.relayed || !c.udp) continue;
    if (c.address.ip == peer_ip_) {
      known_remote_ports_.insert(c.address.port);
      peer_ip_seen = true;
    }
    if (c.address == anchor_endpoint_) anchor_seen = true;
  }
  if (!peer_ip_seen || (pool_side_ && !anchor_seen)) return false;
  negotiation_id_ = negotiation_->negotiation_id();
  const json& budget = plan["budget"];
  effective_.pool_size = budget["pool_size"].get<uint32_t>();
  effective_.target_port_count = budget["target_port_count"].get<uint32_t>();
  effective_.probe_pps = budget["probe_pps"].get<uint32_t>();
  effective_.burst_packets = budget["burst_packets"].get<uint32_t>();
  effective_.pool_probe_rounds = budget["pool_probe_rounds"].get<uint32_t>();
  effective_.round_duration_ms = plan["duration_ms"].get<uint32_t>();
  effective_.ice_finish_reserve_ms = budget["ice_finish_reserve_ms"].get<uint32_t>();
  effective_.probe_packet_budget = budget["probe_packet_budget"].get<uint32_t>();
  effective_.control_packet_budget = budget["control_packet_budget"].get<uint32_t>();
  effective_.promoted_endpoint_limit = budget["promoted_endpoint_limit"].get<uint32_t>();
  if (!IsValidPunchConfig(effective_)) return false;
  const punch::ProbeWindow window = punch::ProbeWindowFor(now_ms, options_.deadline_ms, effective_.round_duration_ms,
                                                          effective_.ice_finish_reserve_ms);
  if (window == punch::ProbeWindow{}) return false;
  ticket_ = PunchLimiterTicket(*seams_.limiter);
  if (ticket_.id() == 0) return false;
  if (pool_side_) {
    socket_goal_ = effective_.pool_size;
    return true;
  }
  if (!DrawTargets(std::min(ProbeShare(effective_.probe_packet_budget), effective_.target_port_count))) return false;
  socket_goal_ = 1;
  return true;
}

bool PunchRuntime::DrawTargets(uint32_t count) {
  std::vector<uint16_t> ports = punch::PickTargetPorts(count, known_remote_ports_, seams_.random32);
  if (ports.size() < count || ports.empty()) return false;
  known_remote_ports_.insert(ports.begin(), ports.end());
  target_ports_ = std::move(ports);
  return true;
}

PunchNegotiation::Preparation PunchRuntime::PrepareSockets() {
  using Preparation = PunchNegotiation::Preparation;
  const int64_t now_ms = now_ms_;
  if (stopped_ || now_ms >= options_.deadline_ms || PeerMappingStale(now_ms) || !Eligible(now_ms)) {
    return Preparation::Failed;
  }
  // Only a component still checking is worth waiting for. In any other state
  // but ready (a lost relay, say) the library refuses the opens below, and
  // the attempt ends now rather than at the deadline.
  if (agent_.ComponentConnected()) return Preparation::Pending;
  const int64_t began_us = agent_.MonotonicUs();
  size_t opened = 0;
  while (pool_.size() < socket_goal_ && opened < kOpensPerCall && agent_.MonotonicUs() - began_us < kOpenBudgetUs) {
    const std::optional<PunchAgentPort::Opened> socket = agent_.PunchOpen(options_.owner_token, local_, pool_side_);
    if (!socket) return Preparation::Failed;
    pool_.push_back({socket->id, socket->bound, false});
    ++opened;
  }
  // The opens take time of their own; judge the deadline by the clock after them.
  const int64_t after_ms = now_ms + (agent_.MonotonicUs() - began_us) / 1000;
  if (after_ms >= options_.deadline_ms || PeerMappingStale(after_ms)) return Preparation::Failed;
  return pool_.size() >= socket_goal_ ? Preparation::Ready : Preparation::Pending;
}

// A fresh pacer's first sweep is due at once.
punch::RoundPacer PunchRuntime::NewPacer() const {
  return pool_side_ ? punch::RoundPacer(pool_.size(), effective_.pool_probe_rounds)
                    : punch::RoundPacer(target_ports_.size(), 1);
}

void PunchRuntime::StartProbing(const punch::NegotiationId& id, int64_t now_ms) {
  if (stopped_ || budget_) return;
  if (!Eligible(now_ms) || PeerMappingStale(now_ms) || !CheckLocalInterface(true, now_ms)) {
    Stop("ineligible", true, true);
    return;
  }
  negotiation_id_ = id;
  const punch::ProbeWindow window = punch::ProbeWindowFor(now_ms, options_.deadline_ms, effective_.round_duration_ms,
                                                          effective_.ice_finish_reserve_ms);
  if (window == punch::ProbeWindow{}) {
    Stop("timeout", true, true);
    return;
  }
  probing_started_ms_ = now_ms;
  probe_end_ms_ = window.probe_end_ms;
  round_end_ms_ = window.round_end_ms;
  round_ = 1;
  const uint32_t rounds_allowed = options_.peer_retry && !single_attempt_ ? 2 : 1;
  budget_ = std::make_unique<PunchProbeBudget>(effective_.probe_pps, effective_.burst_packets,
                                               effective_.probe_packet_budget, rounds_allowed, now_ms);
  pacer_ = NewPacer();
  SV_LOG_INFO("UDP punch probing: pool_side={} sockets={} targets={}", pool_side_, pool_.size(), target_ports_.size());
}

bool PunchRuntime::StartNextRound(int64_t now_ms) {
  if (!options_.peer_retry || round_ != 1 ||
      options_.deadline_ms - now_ms < int64_t{effective_.ice_finish_reserve_ms} + 1000) {
    return false;
  }
  if (!CheckLocalInterface(true, now_ms)) {
    Stop("interface-change", true, true);
    return false;
  }
  const punch::ProbeWindow window = punch::ProbeWindowFor(now_ms, options_.deadline_ms, effective_.round_duration_ms,
                                                          effective_.ice_finish_reserve_ms);
  if (window == punch::ProbeWindow{}) return false;
  if (!pool_side_ && !DrawTargets(std::min(budget_->probe_share(), effective_.target_port_count))) return false;
  if (budget_->rounds_used() >= budget_->rounds_allowed()) return false;
  budget_->StartRetryRound();
  round_ = 2;
  probe_end_ms_ = window.probe_end_ms;
  round_end_ms_ = window.round_end_ms;
  probing_paused_ = false;
  pacer_ = NewPacer();
  return true;
}

void PunchRuntime::PauseProbing() {
  if (probing_paused_ || stopped_) return;
  probing_paused_ = true;
  pacer_.reset();
}

bool PunchRuntime::SendPunchFrame(uint64_t socket_id, const PunchAddress& destination,
                                  const std::vector<uint8_t>& frame, int64_t now_ms, bool acknowledgement) {
  if (stopped_ || ticket_.id() == 0 || !budget_ || frame.empty() || now_ms >= round_end_ms_) return false;
  if (!acknowledgement && (probing_paused_ || now_ms >= probe_end_ms_)) return false;
  if (!budget_->CanSend(acknowledgement)) return false;
  if (!budget_->HasToken(now_ms)) return false;
  if (!ticket_.Acquire(acknowledgement, now_ms)) return false;
  if (!budget_->Consume(now_ms, acknowledgement)) return false;
  // A socket-level failure is not retried; the frame still counts.
  (void)agent_.PunchSend(options_.owner_token, socket_id, destination, frame);
  return true;
}

void PunchRuntime::SendFrames(int64_t now_ms) {
  const punch::DirectionKey key = keys_.Key(options_.is_offerer ? 2 : 3);
  for (uint32_t i = 0; i < effective_.burst_packets && !stopped_; ++i) {
    if (!outgoing_acks_.empty()) {
      const OutgoingAck& ack = outgoing_acks_.front();
      if (!SendPunchFrame(ack.socket_id, ack.destination, ack.frame, now_ms, true)) return;
      // Answering the anchor's probe from a pool socket proves the inbound path.
      if (pool_side_ && !stopped_) PromoteSocket(ack.socket_id);
      outgoing_acks_.pop_front();
      continue;
    }
    if (probing_paused_ || !pacer_) return;
    const std::optional<uint64_t> index = pacer_->Due(now_ms);
    if (!index) return;
    const PunchPoolSocket& source = pool_side_ ? pool_[*index] : pool_.front();
    if (source.promoted) {
      pacer_->Advance(now_ms);
      continue;
    }
    const PunchAddress destination = pool_side_ ? anchor_endpoint_ : PunchAddress{peer_ip_, target_ports_[*index]};
    punch::ProbeToken nonce{};
    if (!seams_.random_bytes(nonce) || sequence_ == 0) {
      Stop("resources", true, true);
      return;
    }
    const punch::FrameHeader header{Kind::Probe, session_tag_, negotiation_id_, sequence_};
    const auto body = punch::EncodeProbeBody(source.id, nonce);
    const std::vector<uint8_t> frame = punch::EncodePunchFrame(header, body, key);
    const uint64_t source_id = source.id;
    if (!SendPunchFrame(source_id, destination, frame, now_ms, false)) return;
    ++sequence_;
    pending_probes_.try_emplace(std::string(nonce.begin(), nonce.end()), PendingProbe{source_id, destination});
    if (pacer_) pacer_->Advance(now_ms);
  }
}

PunchPoolSocket* PunchRuntime::FindSocket(uint64_t socket_id) {
  const auto it = std::find_if(pool_.begin(), pool_.end(), [&](const PunchPoolSocket& s) { return s.id == socket_id; });
  return it == pool_.end() ? nullptr : &*it;
}

bool PunchRuntime::PromoteSocket(uint64_t socket_id) {
  if (!pool_side_ || stopped_) return false;
  PunchPoolSocket* socket = FindSocket(socket_id);
  if (!socket || socket->promoted || promoted_count_ >= effective_.promoted_endpoint_limit) return false;
  if (!agent_.PunchPromote(options_.owner_token, socket_id, anchor_endpoint_)) return false;
  socket->promoted = true;
  ++promoted_count_;
  SV_LOG_INFO("UDP punch promoted socket: promoted={}", promoted_count_);
  return true;
}

void PunchRuntime::HandlePunchPacket(uint64_t owner, uint64_t socket_id, const PunchCandidate* info,
                                     const uint8_t* bytes, size_t length, int64_t now_ms) {
  if (!budget_ || now_ms >= round_end_ms_ || !info || owner != options_.owner_token) return;
  const PunchPoolSocket* socket = FindSocket(socket_id);
  // The packet's base address is the local address of the socket it came in on.
  if (!socket || !(socket->bound == info->base)) return;
  const PunchAddress& source = info->address;
  if (source.ip != peer_ip_ || (pool_side_ && !(source == anchor_endpoint_))) return;
  const std::optional<punch::PunchFrame> frame = punch::DecodePunchFrame(
      bytes, length, keys_.Key(options_.is_offerer ? 3 : 2), punch::FrameMode::Probe, session_tag_);
  if (!frame || frame->negotiation_id != negotiation_id_) return;
  const punch::PunchReplayWindow::Result replay = replay_.Check(frame->sequence, std::span(bytes, length));
  if (replay == punch::PunchReplayWindow::Result::Rejected || replay == punch::PunchReplayWindow::Result::Conflict) {
    return;
  }
  const std::optional<punch::ProbeBody> body = punch::DecodeProbeBody(frame->payload);
  if (!body) return;
  if (frame->kind == static_cast<uint8_t>(Kind::ProbeAck)) {
    const auto it = pending_probes_.find(std::string(body->token.begin(), body->token.end()));
    if (it == pending_probes_.end() || it->second.socket_id != socket_id || body->socket_id != socket_id ||
        !(it->second.destination == source)) {
      return;
    }
    pending_probes_.erase(it);
    PromoteSocket(socket_id);
    return;
  }
  if (outgoing_acks_.size() >= kMaxQueuedAcks || sequence_ == 0) return;
  if (const auto cached = ack_cache_.find(frame->sequence); cached != ack_cache_.end()) {
    outgoing_acks_.push_back(cached->second);
    return;
  }
  const punch::FrameHeader header{Kind::ProbeAck, session_tag_, negotiation_id_, sequence_++};
  OutgoingAck ack{socket_id, source,
                  punch::EncodePunchFrame(header, frame->payload, keys_.Key(options_.is_offerer ? 2 : 3))};
  if (ack_cache_.size() >= kAckCacheEntries) ack_cache_.erase(ack_cache_.begin());
  ack_cache_.emplace(frame->sequence, ack);
  outgoing_acks_.push_back(std::move(ack));
}

}  // namespace sorvane
