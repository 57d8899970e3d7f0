#pragma once

// One hole-punch attempt on component 1 while the selected pair is relayed:
// negotiates a plan with the peer, opens punch sockets, exchanges probes and
// acknowledgements and promotes proven sockets into ICE. Runs on the agent
// thread; callers pass monotonic milliseconds.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ice/punch_agent_port.h"
#include "ice/punch_config.h"
#include "ice/punch_frame.h"
#include "ice/punch_mapping.h"
#include "ice/punch_negotiation.h"
#include "ice/punch_packet_limiter.h"
#include "ice/punch_pacing.h"

namespace sorvane {

struct PunchPoolSocket {
  uint64_t id = 0;
  PunchAddress bound;
  bool promoted = false;
};

class PunchRuntime {
 public:
  struct Options {
    bool is_offerer = false;
    uint64_t owner_token = 0;
    int64_t deadline_ms = 0;
    uint64_t punch_session_id = 0;
    bool peer_retry = false;
    bool peer_stable_pair = false;
  };

  // Seams for tests: the random sources and the limiter.
  struct Seams {
    punch::Random32 random32 = punch::PunchRandom32;
    std::function<bool(std::span<uint8_t>)> random_bytes;
    PunchPacketLimiter* limiter = nullptr;
  };

  PunchRuntime(PunchAgentPort& agent, const Options& options, const PunchConfig& config, const punch::Keys& keys,
               const punch::SessionTag& session_tag, PunchMappingSnapshot snapshot, Seams seams);
  PunchRuntime(PunchAgentPort& agent, const Options& options, const PunchConfig& config, const punch::Keys& keys,
               const punch::SessionTag& session_tag, PunchMappingSnapshot snapshot)
      : PunchRuntime(agent, options, config, keys, session_tag, std::move(snapshot), Seams()) {}
  ~PunchRuntime();
  PunchRuntime(const PunchRuntime&) = delete;
  PunchRuntime& operator=(const PunchRuntime&) = delete;

  bool Start(int64_t now_ms);
  bool Tick(int64_t now_ms);
  void OnControlMessage(const uint8_t* bytes, size_t length, int64_t now_ms);
  void OnPunchPacket(uint64_t owner, uint64_t socket_id, const PunchCandidate* info, const uint8_t* bytes,
                     size_t length, int64_t now_ms);
  void Stop(const std::string& reason, bool tell_peer, bool force);

  bool stopped() const { return stopped_; }
  const std::string& stop_reason() const { return stop_reason_; }
  bool pool_side() const { return pool_side_; }
  uint32_t socket_goal() const { return socket_goal_; }
  int round() const { return round_; }
  bool probing_paused() const { return probing_paused_; }
  const std::vector<PunchPoolSocket>& pool() const { return pool_; }
  const std::vector<uint16_t>& target_ports() const { return target_ports_; }
  const std::string& peer_ip() const { return peer_ip_; }
  uint32_t promoted_count() const { return promoted_count_; }
  const PunchProbeBudget* budget() const { return budget_.get(); }
  const PunchNegotiation& negotiation() const { return *negotiation_; }
  int64_t probing_started_ms() const { return probing_started_ms_; }
  int64_t probe_end_ms() const { return probe_end_ms_; }
  int64_t round_end_ms() const { return round_end_ms_; }
  bool KeysWiped() const { return punch::IsAllZero(keys_.bytes); }

 private:
  struct PendingProbe {
    uint64_t socket_id;
    PunchAddress destination;
  };
  struct OutgoingAck {
    uint64_t socket_id;
    PunchAddress destination;
    std::vector<uint8_t> frame;
  };

  template <typename F>
  auto Guarded(F&& step, decltype(step()) on_error) -> decltype(step());

  bool Eligible(int64_t now_ms) const;
  bool PeerMappingStale(int64_t now_ms) const;
  bool CheckLocalInterface(bool forced, int64_t now_ms);
  bool ApplyPlan(const nlohmann::json& plan);
  PunchNegotiation::Preparation PrepareSockets();
  void StartProbing(const punch::NegotiationId& id, int64_t now_ms);
  bool StartNextRound(int64_t now_ms);
  bool DrawTargets(uint32_t count);
  void PauseProbing();
  bool TickSteps(int64_t now_ms);
  void SendFrames(int64_t now_ms);
  bool SendPunchFrame(uint64_t socket_id, const PunchAddress& destination, const std::vector<uint8_t>& frame,
                      int64_t now_ms, bool acknowledgement);
  bool PromoteSocket(uint64_t socket_id);
  void HandlePunchPacket(uint64_t owner, uint64_t socket_id, const PunchCandidate* info, const uint8_t* bytes,
                         size_t length, int64_t now_ms);
  PunchPoolSocket* FindSocket(uint64_t socket_id);
  punch::RoundPacer NewPacer() const;
  uint32_t ProbeShare(uint32_t budget) const { return budget - std::min<uint32_t>(budget / 8, 32); }

  PunchAgentPort& agent_;
  const Options options_;
  Seams seams_;
  const PunchConfig config_;
  PunchConfig effective_;
  punch::Keys keys_;
  const punch::SessionTag session_tag_;
  punch::NegotiationId negotiation_id_{};
  PunchMappingSnapshot snapshot_;
  const PunchAddress local_;
  uint32_t interface_index_ = 0;
  int64_t interface_checked_ms_ = 0;
  bool interface_ok_ = false;

  int64_t now_ms_ = 0;
  uint32_t socket_goal_ = 0;
  bool pool_side_ = false;
  bool stopped_ = false;
  std::string stop_reason_;
  bool probing_paused_ = false;
  bool single_attempt_ = false;
  int round_ = 0;
  int64_t peer_mapping_valid_until_ms_ = 0;
  int64_t probing_started_ms_ = 0;
  int64_t probe_end_ms_ = 0;
  int64_t round_end_ms_ = 0;
  PunchAddress anchor_endpoint_;
  std::string peer_ip_;
  std::vector<PunchPoolSocket> pool_;
  std::vector<uint16_t> target_ports_;
  std::set<uint16_t> known_remote_ports_;

  std::map<std::string, PendingProbe> pending_probes_;
  std::deque<OutgoingAck> outgoing_acks_;
  std::map<uint32_t, OutgoingAck> ack_cache_;
  punch::PunchReplayWindow replay_;
  uint32_t sequence_ = 1;
  uint32_t promoted_count_ = 0;

  PunchLimiterTicket ticket_;
  std::unique_ptr<PunchProbeBudget> budget_;
  std::optional<punch::RoundPacer> pacer_;
  std::unique_ptr<PunchNegotiation> negotiation_;
};

}  // namespace sorvane
