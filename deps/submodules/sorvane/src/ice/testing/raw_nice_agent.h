#pragma once

// A libnice agent driven straight from a test thread, for the library's own
// behaviour: its context is iterated only while the test waits, so the
// signals it records are read without locks.

#include <agent.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/wait_until.h"

namespace sorvane::testing {

struct StunMappingReport {
  std::string mapped;  // numeric IP of the mapping
  uint16_t mapped_port = 0;
  std::string base;  // numeric IP of the local socket
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  NiceCandidateTransport transport = NICE_CANDIDATE_TRANSPORT_UDP;
  std::string server;
  unsigned server_port = 0;
  unsigned binding_seq = 0;
};

inline std::string NiceAddressText(const NiceAddress& address) {
  gchar text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&address, text);
  return text;
}

class RawNiceAgent {
 public:
  // With `options`, made as the session's agents are (nomination mode and
  // consent freshness are fixed at creation).
  explicit RawNiceAgent(NiceAgentOption options = NICE_AGENT_OPTION_NONE)
      : context_(g_main_context_new()),
        agent_(nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245, options)) {
    g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&RawNiceAgent::OnGatheringDone), this);
    g_signal_connect(agent_, "stun-mapping", G_CALLBACK(&RawNiceAgent::OnStunMapping), this);
    g_signal_connect(agent_, "ice-check-status", G_CALLBACK(&RawNiceAgent::OnCheckStatus), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&RawNiceAgent::OnState), this);
    g_signal_connect(agent_, "new-remote-candidate-full", G_CALLBACK(&RawNiceAgent::OnRemoteCandidate), this);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&RawNiceAgent::OnSelectedPair), this);
  }
  ~RawNiceAgent() {
    g_object_unref(agent_);
    Pump();
    g_main_context_unref(context_);
  }
  RawNiceAgent(const RawNiceAgent&) = delete;
  RawNiceAgent& operator=(const RawNiceAgent&) = delete;

  NiceAgent* get() const { return agent_; }
  GMainContext* context() const { return context_; }
  guint stream() const { return stream_; }

  bool AddLocalAddress(const std::string& text) {
    NiceAddress address;
    nice_address_init(&address);
    return nice_address_set_from_string(&address, text.c_str()) && nice_agent_add_local_address(agent_, &address);
  }
  // One stream of one component, received on this agent's context.
  guint AddStream() {
    stream_ = nice_agent_add_stream(agent_, 1);
    if (stream_ != 0) nice_agent_attach_recv(agent_, stream_, 1, context_, &RawNiceAgent::OnReceive, this);
    return stream_;
  }
  // Hands this agent's credentials and local candidates to `peer`; what the
  // peer's library returns for the candidates.
  int IntroduceTo(RawNiceAgent& peer) const {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    nice_agent_set_remote_credentials(peer.agent_, peer.stream_, ufrag, pwd);
    g_free(ufrag);
    g_free(pwd);
    GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
    const int added = nice_agent_set_remote_candidates(peer.agent_, peer.stream_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return added;
  }

  bool Gather(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    gathered_ = false;
    if (!nice_agent_gather_candidates(agent_, stream_)) return false;
    return PumpUntil(timeout, [this] { return gathered_; });
  }

  template <typename Done>
  bool PumpUntil(std::chrono::milliseconds timeout, Done done) {
    return brennvale::testing::WaitUntil(timeout, [&] {
      Pump();
      return done();
    });
  }
  void Pump() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // Copies of the component's local candidates, in the agent's order.
  std::vector<NiceCandidate*> LocalCandidates() const {
    std::vector<NiceCandidate*> out;
    GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* item = list; item; item = item->next) out.push_back(static_cast<NiceCandidate*>(item->data));
    g_slist_free(list);
    return out;
  }
  static void Free(std::vector<NiceCandidate*>& candidates) {
    for (NiceCandidate* candidate : candidates) nice_candidate_free(candidate);
    candidates.clear();
  }

  const std::vector<StunMappingReport>& mappings() const { return mappings_; }
  NiceComponentState state() const { return state_; }
  // Every state the component entered, in order.
  const std::vector<NiceComponentState>& states() const { return states_; }
  // The states entered after the last "candidate-gathering-done".
  std::vector<NiceComponentState> StatesAfterGathering() const {
    return {states_.begin() + static_cast<std::ptrdiff_t>(states_at_gathering_done_), states_.end()};
  }
  size_t selected_pair_changes() const { return selected_pair_changes_; }
  // Whether the selected pair has a relayed candidate on either side; empty
  // when there is no selected pair.
  std::optional<bool> SelectedPairRelayed() const {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote)) return std::nullopt;
    return local->type == NICE_CANDIDATE_TYPE_RELAYED || remote->type == NICE_CANDIDATE_TYPE_RELAYED;
  }
  // Numeric IPs of the remote candidates the library learnt by itself.
  const std::vector<std::string>& learnt_remotes() const { return learnt_remotes_; }
  const std::vector<std::string>& check_status() const { return check_status_; }
  size_t received() const { return received_; }
  // Received datagrams, kept only after KeepDatagrams().
  void KeepDatagrams() { keep_ = true; }
  const std::vector<std::vector<uint8_t>>& datagrams() const { return datagrams_; }

 private:
  static void OnGatheringDone(NiceAgent*, guint, gpointer self) {
    auto* agent = static_cast<RawNiceAgent*>(self);
    agent->gathered_ = true;
    agent->states_at_gathering_done_ = agent->states_.size();
  }
  static void OnReceive(NiceAgent*, guint, guint, guint length, gchar* bytes, gpointer self) {
    auto* agent = static_cast<RawNiceAgent*>(self);
    ++agent->received_;
    if (agent->keep_) agent->datagrams_.emplace_back(bytes, bytes + length);
  }
  static void OnStunMapping(NiceAgent*, NiceCandidate* mapping, gchar* server, guint server_port, guint binding_seq,
                            gpointer self) {
    StunMappingReport report;
    report.mapped = NiceAddressText(mapping->addr);
    report.mapped_port = static_cast<uint16_t>(nice_address_get_port(&mapping->addr));
    report.base = NiceAddressText(mapping->base_addr);
    report.type = mapping->type;
    report.transport = mapping->transport;
    report.server = server ? server : "";
    report.server_port = server_port;
    report.binding_seq = binding_seq;
    static_cast<RawNiceAgent*>(self)->mappings_.push_back(report);
  }
  static void OnState(NiceAgent*, guint, guint, guint state, gpointer self) {
    auto* agent = static_cast<RawNiceAgent*>(self);
    agent->state_ = static_cast<NiceComponentState>(state);
    agent->states_.push_back(agent->state_);
  }
  static void OnSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self) {
    ++static_cast<RawNiceAgent*>(self)->selected_pair_changes_;
  }
  static void OnRemoteCandidate(NiceAgent*, NiceCandidate* candidate, gpointer self) {
    static_cast<RawNiceAgent*>(self)->learnt_remotes_.push_back(NiceAddressText(candidate->addr));
  }
  static void OnCheckStatus(NiceAgent*, guint, guint, gchar* text, gpointer self) {
    static_cast<RawNiceAgent*>(self)->check_status_.emplace_back(text ? text : "");
  }

  GMainContext* context_;
  NiceAgent* agent_;
  guint stream_ = 0;
  bool gathered_ = false;
  size_t received_ = 0;
  bool keep_ = false;
  std::vector<std::vector<uint8_t>> datagrams_;
  NiceComponentState state_ = NICE_COMPONENT_STATE_DISCONNECTED;
  std::vector<NiceComponentState> states_;
  size_t states_at_gathering_done_ = 0;
  size_t selected_pair_changes_ = 0;
  std::vector<std::string> learnt_remotes_;
  std::vector<StunMappingReport> mappings_;
  std::vector<std::string> check_status_;
};

// An agent made as the session's agents are (regular nomination with
// renomination and consent freshness), with STUN and TURN over UDP on
// `server` and the given relay-upgrade window, gathered on `address`; null
// when a step failed.
inline std::unique_ptr<RawNiceAgent> GatheredSessionAgent(const std::string& address, bool controlling,
                                                          const char* server, unsigned port, const char* user,
                                                          const char* password, unsigned window_ms) {
  auto agent = std::make_unique<RawNiceAgent>(static_cast<NiceAgentOption>(
      NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_SUPPORT_RENOMINATION |
      NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  g_object_set(agent->get(), "controlling-mode", controlling, "stun-server", server, "stun-server-port", port,
               "relay-upgrade-timeout", window_ms, nullptr);
  const bool ready = agent->AddLocalAddress(address) && agent->AddStream() != 0 &&
                     nice_agent_set_relay_info(agent->get(), agent->stream(), 1, server, port, user, password,
                                               NICE_RELAY_TYPE_TURN_UDP) &&
                     agent->Gather(std::chrono::seconds(15));
  return ready ? std::move(agent) : nullptr;
}

}  // namespace sorvane::testing
