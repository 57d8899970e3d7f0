#include "ice/punch_negotiation.h"

#include <openssl/crypto.h>

namespace sorvane {

using nlohmann::json;
using punch::Kind;

namespace {

constexpr int64_t kFirstRepeatMs = 200;
constexpr int64_t kRepeatGapsMs[3] = {400, 800, 800};
constexpr int kMaxRepeats = 3;

}  // namespace

PunchNegotiation::PunchNegotiation(Role role, const punch::SessionTag& session_tag, const punch::Keys& keys,
                                   Callbacks callbacks)
    : role_(role), session_tag_(session_tag), callbacks_(std::move(callbacks)) {
  send_key_ = keys.Key(Offerer() ? 0 : 1);
  receive_key_ = keys.Key(Offerer() ? 1 : 0);
}

PunchNegotiation::~PunchNegotiation() {
  OPENSSL_cleanse(send_key_.data(), send_key_.size());
  OPENSSL_cleanse(receive_key_.data(), receive_key_.size());
}

bool PunchNegotiation::KeysWiped() const { return punch::IsAllZero(send_key_) && punch::IsAllZero(receive_key_); }

const char* PunchNegotiation::StateName(State state) {
  switch (state) {
    case State::Idle:
      return "";
    case State::Hello:
      return "hello";
    case State::Allocating:
      return "allocating";
    case State::AwaitReady:
      return "await-ready";
    case State::AwaitStart:
      return "await-start";
    case State::Probing:
      return "probing";
    case State::Stopped:
      return "stopped";
  }
  return "";
}

void PunchNegotiation::SetState(State state) {
  state_ = state;
  if (callbacks_.state_changed) callbacks_.state_changed(StateName(state));
}

bool PunchNegotiation::Start(const json& hello, int64_t now_ms, int64_t deadline_ms) {
  if (state_ != State::Idle || deadline_ms - now_ms <= 0 || deadline_ms - now_ms > 30000) return false;
  if (!callbacks_.build_plan || !callbacks_.begin_allocation || !callbacks_.draw_negotiation_id) return false;
  if (punch::EncodeControlBody(Kind::Hello, hello).empty()) return false;
  SetState(State::Hello);
  if (state_ == State::Stopped) return false;
  deadline_ms_ = deadline_ms;
  own_hello_ = hello;
  control_budget_ = hello["budget"]["control_packet_budget"].get<uint32_t>();
  hello_frame_ = BuildControlFrame(Kind::Hello, own_hello_);
  ArmRetransmission(kHelloStage, hello_frame_, now_ms);
  return state_ != State::Stopped;
}

std::vector<uint8_t> PunchNegotiation::BuildControlFrame(Kind kind, const json& body) {
  if (state_ == State::Stopped || next_sequence_ == 0) return {};
  punch::FrameHeader header;
  header.kind = kind;
  header.session_tag = session_tag_;
  if (kind != Kind::Hello) header.negotiation_id = negotiation_id_;
  header.sequence = next_sequence_++;
  const std::vector<uint8_t> payload = punch::EncodeControlBody(kind, body);
  if (payload.empty()) return {};
  return punch::EncodePunchFrame(header, payload, send_key_);
}

bool PunchNegotiation::SendControl(const std::vector<uint8_t>& frame) {
  if (frame.empty() || state_ == State::Stopped) return false;
  if (control_sent_ >= control_budget_) {
    Stop("budget", false);
    return false;
  }
  ++control_sent_;
  if (callbacks_.send_control) callbacks_.send_control(frame);
  return true;
}

void PunchNegotiation::ArmRetransmission(Stage stage, const std::vector<uint8_t>& frame, int64_t now_ms) {
  pending_frame_ = frame;
  pending_stage_ = stage;
  pending_repeats_ = 0;
  next_repeat_ms_ = now_ms + kFirstRepeatMs;
  SendControl(pending_frame_);
}

void PunchNegotiation::DropRetransmission() {
  pending_frame_.clear();
  pending_stage_ = kNoStage;
  pending_repeats_ = 0;
}

void PunchNegotiation::OnTick(int64_t now_ms) {
  if (state_ == State::Idle || state_ == State::Stopped) return;
  if (now_ms >= deadline_ms_) {
    Stop("timeout", true);
    return;
  }
  if (state_ == State::Allocating) {
    if (!callbacks_.poll_allocation) return;
    switch (callbacks_.poll_allocation()) {
      case Preparation::Ready:
        CompleteAllocation(now_ms);
        break;
      case Preparation::Failed:
        Stop("resources", true);
        break;
      case Preparation::Pending:
        break;
    }
    return;
  }
  if (pending_frame_.empty() || now_ms < next_repeat_ms_) return;
  if (pending_repeats_ >= kMaxRepeats) {
    // Hellos stop repeating without ending the attempt; the other stages give up.
    if (pending_stage_ == kHelloStage) {
      DropRetransmission();
    } else {
      Stop("timeout", true);
    }
    return;
  }
  if (pending_stage_ == kPlanStage && !SendControl(hello_frame_)) return;
  // Copy: a send callback may stop the negotiation and clear the pending frame.
  const std::vector<uint8_t> frame = pending_frame_;
  if (SendControl(frame) && !pending_frame_.empty()) {
    next_repeat_ms_ = now_ms + kRepeatGapsMs[pending_repeats_];
    ++pending_repeats_;
  }
}

void PunchNegotiation::OnControlFrame(const uint8_t* bytes, size_t length, int64_t now_ms) {
  if (state_ == State::Idle || state_ == State::Stopped) return;
  if (now_ms >= deadline_ms_) {
    Stop("timeout", true);
    return;
  }
  const std::optional<punch::PunchFrame> frame =
      punch::DecodePunchFrame(bytes, length, receive_key_, punch::FrameMode::Control, session_tag_);
  if (!frame) return;
  const Kind kind = static_cast<Kind>(frame->kind);
  const bool first_plan = kind == Kind::Plan && !Offerer() && punch::IsAllZero(negotiation_id_) &&
                          state_ == State::Hello;
  if (kind != Kind::Hello && frame->negotiation_id != negotiation_id_ && !first_plan) return;
  const punch::PunchReplayWindow::Result replay = replay_.Check(frame->sequence, std::span(bytes, length));
  if (replay == punch::PunchReplayWindow::Result::Rejected) return;
  if (replay == punch::PunchReplayWindow::Result::Conflict) {
    Stop("conflict", true);
    return;
  }
  const std::optional<json> body = punch::ParseControl(kind, frame->payload);
  if (!body) return;
  switch (kind) {
    case Kind::Hello:
      OnHello(*body, *frame, now_ms);
      break;
    case Kind::Plan:
      if (!Offerer()) OnPlan(*body, *frame, now_ms);
      break;
    case Kind::Ready:
      if (Offerer()) OnReady(*body, now_ms);
      break;
    case Kind::Start:
      if (!Offerer()) OnStart(*body, now_ms);
      break;
    case Kind::StartAck:
      if (Offerer() && state_ == State::Probing && (*body)["digest"] == plan_digest_) DropRetransmission();
      break;
    case Kind::Stop:
      if (replay != punch::PunchReplayWindow::Result::Duplicate) {
        Stop((*body)["reason"].get_ref<const std::string&>(), false);
      }
      break;
    default:
      break;
  }
}

void PunchNegotiation::OnHello(const json& body, const punch::PunchFrame& frame, int64_t now_ms) {
  if (!peer_hello_payload_.empty()) {
    if (body != peer_hello_ || frame.payload != peer_hello_payload_) {
      Stop("conflict", true);
    } else if (Offerer() && state_ == State::AwaitReady && !plan_frame_.empty()) {
      if (SendControl(hello_frame_)) SendControl(plan_frame_);
    }
    return;
  }
  peer_hello_ = body;
  peer_hello_payload_ = frame.payload;
  if (callbacks_.peer_hello_received) callbacks_.peer_hello_received(peer_hello_, now_ms);
  if (state_ == State::Stopped) return;
  if (!Offerer()) {
    SendControl(hello_frame_);
    return;
  }
  std::optional<json> plan = DerivePlan();
  if (state_ == State::Stopped) return;
  if (!plan || punch::EncodeControlBody(Kind::Plan, *plan).empty()) {
    Stop("ineligible", false);
    return;
  }
  plan_ = std::move(*plan);
  punch::NegotiationId id{};
  if (!callbacks_.draw_negotiation_id(id) || punch::IsAllZero(id)) {
    Stop("resources", false);
    return;
  }
  negotiation_id_ = id;
  BeginAllocation(now_ms);
}

std::optional<json> PunchNegotiation::DerivePlan() const {
  std::optional<json> plan = callbacks_.build_plan(own_hello_, peer_hello_);
  if (!plan || !plan->is_object()) return std::nullopt;
  // The hello a peer sent is hashed as received; our own as encoded.
  const std::string own_digest = punch::CanonicalDigest(Kind::Hello, own_hello_);
  const std::string peer_digest = punch::DigestHex(peer_hello_payload_);
  (*plan)["offer_hello"] = Offerer() ? own_digest : peer_digest;
  (*plan)["answer_hello"] = Offerer() ? peer_digest : own_digest;
  return plan;
}

void PunchNegotiation::OnPlan(const json& body, const punch::PunchFrame& frame, int64_t now_ms) {
  if (!plan_.is_null()) {
    if (body != plan_) {
      Stop("conflict", true);
    } else if (!ready_frame_.empty()) {
      SendControl(ready_frame_);
    }
    return;
  }
  if (state_ != State::Hello || peer_hello_payload_.empty()) return;
  const std::optional<json> derived = DerivePlan();
  if (state_ != State::Hello || !derived || *derived != body) return;
  negotiation_id_ = frame.negotiation_id;
  plan_ = body;
  BeginAllocation(now_ms);
}

void PunchNegotiation::OnReady(const json& body, int64_t now_ms) {
  if (body["digest"] != plan_digest_ || plan_.is_null() || body["budget"] != plan_["budget"]) return;
  if (state_ == State::Probing) {
    if (!start_frame_.empty()) SendControl(start_frame_);
    return;
  }
  if (state_ != State::AwaitReady) return;
  start_frame_ = BuildControlFrame(Kind::Start, {{"digest", plan_digest_}});
  EnterProbing(now_ms);
  if (state_ == State::Stopped) return;
  ArmRetransmission(kStartStage, start_frame_, now_ms);
}

void PunchNegotiation::OnStart(const json& body, int64_t now_ms) {
  if (body["digest"] != plan_digest_) return;
  if (state_ == State::Probing) {
    SendControl(start_ack_frame_);
    return;
  }
  if (state_ != State::AwaitStart) return;
  DropRetransmission();
  start_ack_frame_ = BuildControlFrame(Kind::StartAck, {{"digest", plan_digest_}});
  EnterProbing(now_ms);
  SendControl(start_ack_frame_);
}

void PunchNegotiation::BeginAllocation(int64_t now_ms) {
  SetState(State::Allocating);
  DropRetransmission();
  if (state_ == State::Stopped) return;
  if (!callbacks_.begin_allocation(plan_)) {
    Stop("resources", true);
    return;
  }
  if (state_ == State::Allocating && !callbacks_.poll_allocation) CompleteAllocation(now_ms);
}

void PunchNegotiation::CompleteAllocation(int64_t now_ms) {
  if (state_ != State::Allocating) return;
  plan_digest_ = punch::CanonicalDigest(Kind::Plan, plan_);
  if (Offerer()) {
    plan_frame_ = BuildControlFrame(Kind::Plan, plan_);
    SetState(State::AwaitReady);
    if (state_ == State::Stopped) return;
    SendControl(hello_frame_);
    if (state_ == State::Stopped) return;
    ArmRetransmission(kPlanStage, plan_frame_, now_ms);
  } else {
    ready_frame_ = BuildControlFrame(Kind::Ready, {{"digest", plan_digest_}, {"budget", plan_["budget"]}});
    SetState(State::AwaitStart);
    if (state_ == State::Stopped) return;
    ArmRetransmission(kReadyStage, ready_frame_, now_ms);
  }
}

void PunchNegotiation::EnterProbing(int64_t now_ms) {
  if (state_ == State::Probing || state_ == State::Stopped) return;
  SetState(State::Probing);
  if (state_ == State::Probing && callbacks_.start_probing) callbacks_.start_probing(negotiation_id_, plan_, now_ms);
}

void PunchNegotiation::Stop(std::string_view reason, bool notify_peer) {
  if (state_ == State::Stopped) return;
  const std::string why(reason);
  if (notify_peer && !punch::IsAllZero(negotiation_id_) && control_sent_ < control_budget_) {
    SendControl(BuildControlFrame(Kind::Stop, {{"reason", why}}));
    if (state_ == State::Stopped) return;
  }
  SetState(State::Stopped);
  DropRetransmission();
  OPENSSL_cleanse(send_key_.data(), send_key_.size());
  OPENSSL_cleanse(receive_key_.data(), receive_key_.size());
  if (callbacks_.stopped) callbacks_.stopped(why);
}

}  // namespace sorvane
