#pragma once

// Control-plane state machine of one hole-punch attempt: hellos, plan,
// ready and start, with retransmission, the control budget, replay checks
// and the stop protocol. No I/O and no clock: the runtime passes the time,
// the ticks and the received frames, and acts through the callbacks.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ice/punch_frame.h"

namespace sorvane {

class PunchNegotiation {
 public:
  enum class Role : uint8_t { Answerer = 0, Offerer = 1 };
  enum class Preparation : uint8_t { Pending = 0, Ready = 1, Failed = 2 };
  enum class State : uint8_t { Idle = 0, Hello, Allocating, AwaitReady, AwaitStart, Probing, Stopped };

  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> send_control;
    std::function<void(const nlohmann::json&, int64_t)> peer_hello_received;
    std::function<std::optional<nlohmann::json>(const nlohmann::json&, const nlohmann::json&)> build_plan;
    std::function<bool(const nlohmann::json&)> begin_allocation;
    std::function<Preparation()> poll_allocation;
    std::function<void(const punch::NegotiationId&, const nlohmann::json&, int64_t)> start_probing;
    std::function<void(std::string_view)> stopped;
    std::function<bool(punch::NegotiationId&)> draw_negotiation_id;
    std::function<void(std::string_view)> state_changed;
  };

  PunchNegotiation(Role role, const punch::SessionTag& session_tag, const punch::Keys& keys, Callbacks callbacks);
  ~PunchNegotiation();
  PunchNegotiation(const PunchNegotiation&) = delete;
  PunchNegotiation& operator=(const PunchNegotiation&) = delete;

  bool Start(const nlohmann::json& hello, int64_t now_ms, int64_t deadline_ms);
  void OnTick(int64_t now_ms);
  void OnControlFrame(const uint8_t* bytes, size_t length, int64_t now_ms);
  void Stop(std::string_view reason, bool notify_peer);

  State state() const { return state_; }
  const punch::NegotiationId& negotiation_id() const { return negotiation_id_; }
  const std::string& plan_digest() const { return plan_digest_; }
  uint32_t control_frames_sent() const { return control_sent_; }
  bool KeysWiped() const;

  static const char* StateName(State state);

 private:
  enum Stage : uint8_t { kNoStage = 0, kHelloStage = 1, kPlanStage = 2, kReadyStage = 3, kStartStage = 4 };

  bool Offerer() const { return role_ == Role::Offerer; }
  void SetState(State state);
  std::vector<uint8_t> BuildControlFrame(punch::Kind kind, const nlohmann::json& body);
  bool SendControl(const std::vector<uint8_t>& frame);
  void ArmRetransmission(Stage stage, const std::vector<uint8_t>& frame, int64_t now_ms);
  void DropRetransmission();
  void BeginAllocation(int64_t now_ms);
  void CompleteAllocation(int64_t now_ms);
  void EnterProbing(int64_t now_ms);
  void OnHello(const nlohmann::json& body, const punch::PunchFrame& frame, int64_t now_ms);
  void OnPlan(const nlohmann::json& body, const punch::PunchFrame& frame, int64_t now_ms);
  void OnReady(const nlohmann::json& body, int64_t now_ms);
  void OnStart(const nlohmann::json& body, int64_t now_ms);
  std::optional<nlohmann::json> DerivePlan() const;

  const Role role_;
  const punch::SessionTag session_tag_;
  punch::NegotiationId negotiation_id_{};
  punch::DirectionKey send_key_{};
  punch::DirectionKey receive_key_{};
  Callbacks callbacks_;
  State state_ = State::Idle;
  int64_t deadline_ms_ = 0;
  punch::PunchReplayWindow replay_;

  nlohmann::json own_hello_;
  nlohmann::json peer_hello_;
  std::vector<uint8_t> peer_hello_payload_;
  nlohmann::json plan_;
  std::string plan_digest_;

  std::vector<uint8_t> hello_frame_;
  std::vector<uint8_t> plan_frame_;
  std::vector<uint8_t> ready_frame_;
  std::vector<uint8_t> start_frame_;
  std::vector<uint8_t> start_ack_frame_;

  std::vector<uint8_t> pending_frame_;
  Stage pending_stage_ = kNoStage;
  int pending_repeats_ = 0;
  int64_t next_repeat_ms_ = 0;

  uint32_t next_sequence_ = 1;
  uint32_t control_sent_ = 0;
  uint32_t control_budget_ = 48;
};

}  // namespace sorvane
