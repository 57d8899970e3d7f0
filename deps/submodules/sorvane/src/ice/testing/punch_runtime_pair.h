#pragma once

// Two punch runtimes on a scripted clock, wired through recording agent
// ports and a fake network with two NATs: the offerer's keeps its port
// (the anchor), the answerer's draws a new port per destination (the pool
// side). A datagram gets in only where the receiving side has sent to the
// sender before, as a NAT's filter would.

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ice/punch_runtime.h"
#include "ice/testing/punch_bodies.h"
#include "ice/testing/recording_punch_agent_port.h"

namespace sorvane::testing {

inline constexpr int64_t kStartMs = 100000;
inline constexpr int64_t kTickMs = 10;
inline const PunchAddress kAnchorPublic{"203.0.113.10", 40000};
inline const std::string kPoolPublicIp = "198.51.100.20";

struct Side {
  RecordingPunchAgentPort port;
  PunchMappingSnapshot snapshot;
  PunchRuntime::Options options;
  PunchConfig config = punch::testing::EnabledConfig();
  std::unique_ptr<PunchRuntime> runtime;
  size_t sends_seen = 0;
  std::deque<std::vector<uint8_t>> inbox;  // control frames from the peer
};

inline PunchCandidate Candidate(const PunchAddress& address, bool relayed, bool host = false, const std::string& f = "") {
  PunchCandidate c;
  c.address = address;
  c.base = address;
  c.relayed = relayed;
  c.host = host;
  c.foundation = f;
  return c;
}

// Two samples from two public STUN servers, mapped to `ip` at the ports given.
inline PunchMappingSnapshot MappedSnapshot(uint64_t generation, const PunchAddress& local, const std::string& foundation,
                                    const std::string& ip, uint16_t first, uint16_t second) {
  PunchMappingSnapshot s;
  s.socket = 1;
  s.generation = generation;
  s.base_ip = local.ip;
  s.base_port = local.port;
  s.foundation = foundation;
  s.component = 1;
  s.samples = {{1, generation, "192.0.2.1", 3478, ip, first, kStartMs - 1000, 1},
               {1, generation, "192.0.2.2", 3478, ip, second, kStartMs - 900, 2}};
  return s;
}

class PunchPair {
 public:
  PunchPair() {
    const PunchAddress offer_local{"10.1.0.2", 5000};
    const PunchAddress answer_local{"10.2.0.2", 6000};
    offerer.options = {true, 5, kStartMs + 20000, 1, false, false};
    answerer.options = {false, 7, kStartMs + 20000, 1, false, false};
    offerer.snapshot = MappedSnapshot(5, offer_local, "1", kAnchorPublic.ip, 40000, 40000);
    answerer.snapshot = MappedSnapshot(7, answer_local, "2", kPoolPublicIp, 50001, 50007);
    offerer.port.local_candidates = {Candidate(offer_local, false, true, "1")};
    answerer.port.local_candidates = {Candidate(answer_local, false, true, "2")};
    offerer.port.remote_candidates = {Candidate({kPoolPublicIp, 50001}, false), Candidate({"192.0.2.50", 3478}, true)};
    answerer.port.remote_candidates = {Candidate(kAnchorPublic, false), Candidate({"192.0.2.50", 3479}, true)};
    offerer.port.on_control = [this](std::span<const uint8_t> f) { answerer.inbox.emplace_back(f.begin(), f.end()); };
    answerer.port.on_control = [this](std::span<const uint8_t> f) { offerer.inbox.emplace_back(f.begin(), f.end()); };
  }

  void Create() {
    for (Side* side : {&offerer, &answerer}) {
      PunchRuntime::Seams seams;
      seams.limiter = &limiter;
      side->runtime = std::make_unique<PunchRuntime>(side->port, side->options, side->config,
                                                     punch::testing::TestKeys(), punch::testing::TestSessionTag(),
                                                     side->snapshot, seams);
    }
  }

  void Start() {
    Create();
    offerer_running = offerer.runtime->Start(now);
    answerer_running = answerer.runtime->Start(now);
  }

  void RunUntil(int64_t end_ms) {
    while (now < end_ms) {
      now += kTickMs;
      for (Side* side : {&offerer, &answerer}) {
        while (!side->inbox.empty()) {
          const std::vector<uint8_t> frame = std::move(side->inbox.front());
          side->inbox.pop_front();
          side->runtime->OnControlMessage(frame.data(), frame.size(), now);
        }
      }
      if (offerer_running) offerer_running = offerer.runtime->Tick(now);
      if (answerer_running) answerer_running = answerer.runtime->Tick(now);
      Route();
    }
  }

  // Probe datagrams of this tick through both NATs.
  void Route() {
    if (!network_up) {
      offerer.sends_seen = offerer.port.sent.size();
      answerer.sends_seen = answerer.port.sent.size();
      return;
    }
    sends_per_second[(now - kStartMs) / 1000] +=
        static_cast<int>(offerer.port.sent.size() - offerer.sends_seen + answerer.port.sent.size() - answerer.sends_seen);
    for (; offerer.sends_seen < offerer.port.sent.size(); ++offerer.sends_seen) {
      const auto& s = offerer.port.sent[offerer.sends_seen];
      anchor_sent_to.insert(s.to.ip);
      for (const auto& [socket, port] : external) {
        if (s.to.ip == kPoolPublicIp && s.to.port == port && pool_sent_to_anchor.contains(socket)) {
          Deliver(answerer, 7, socket, kAnchorPublic, s.frame);
        }
      }
    }
    for (; answerer.sends_seen < answerer.port.sent.size(); ++answerer.sends_seen) {
      const auto& s = answerer.port.sent[answerer.sends_seen];
      external.try_emplace(s.socket_id, static_cast<uint16_t>(20000 + s.socket_id));
      if (s.to == kAnchorPublic) pool_sent_to_anchor.insert(s.socket_id);
      if (s.to == kAnchorPublic && anchor_sent_to.contains(kPoolPublicIp)) {
        Deliver(offerer, 5, offerer.port.opened.front().id, {kPoolPublicIp, external[s.socket_id]}, s.frame);
      }
    }
  }

  void Deliver(Side& to, uint64_t owner, uint64_t socket, const PunchAddress& from, const std::vector<uint8_t>& f) {
    PunchCandidate info = Candidate(from, false);
    for (const auto& opened : to.port.opened) {
      if (opened.id == socket) info.base = opened.bound;
    }
    to.runtime->OnPunchPacket(owner, socket, &info, f.data(), f.size(), now);
  }

  PunchPacketLimiter limiter;
  Side offerer;
  Side answerer;
  int64_t now = kStartMs;
  bool network_up = true;
  bool offerer_running = false;
  bool answerer_running = false;
  std::set<std::string> anchor_sent_to;
  std::set<uint64_t> pool_sent_to_anchor;
  std::map<uint64_t, uint16_t> external;
  std::map<int64_t, int> sends_per_second;
};

}  // namespace sorvane::testing
