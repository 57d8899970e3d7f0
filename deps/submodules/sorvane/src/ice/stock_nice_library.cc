/*
 * Implements the IceLibrary interface on top of libnice. The object keeps nothing but a fixed set
 * of capabilities; the agent, stream and component come in with each call, so one instance can
 * serve several agents. Features that a given libnice may lack are gated by those capabilities,
 * and their methods report failure or do nothing when the gate is closed. The factories at the end
 * decide whether the capabilities are the defaults or are probed from the linked library.
 */
#include <address.h>
#include <agent.h>
#include <candidate.h>

#include <algorithm>
#include <cstring>

#include "ice/ice_library.h"

namespace sorvane {
namespace {

std::string AddressText(const NiceAddress& address) {
  gchar text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&address, text);
  return text;
}

// Cuts the description before its second "m=" line and keeps the session lines ahead of the first.
// In "v=0\nm=a\nm=b\n" the second section starts at 8, so the first 8 characters are returned.
// With one section or none the input comes back whole.
std::string FirstMediaSection(const std::string& sdp) {
  size_t pos = 0;
  bool seen_media = false;
  while (pos < sdp.size()) {
    if (sdp.compare(pos, 2, "m=") == 0) {
      if (seen_media) return sdp.substr(0, pos);
      seen_media = true;
    }
    const size_t end = sdp.find('\n', pos);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return sdp;
}

// A library reporting a different number, higher or lower, has its punch calls left alone.
constexpr uint32_t kPunchAbiVersion = 2;

// Takes over a list from libnice: the candidates move into the owning pointers, so g_slist_free
// must release the nodes alone. A null list, which is GLib's empty list, gives an empty vector.
std::vector<NiceCandidatePtr> TakeCandidates(GSList* list) {
  std::vector<NiceCandidatePtr> out;
  for (GSList* item = list; item; item = item->next) out.emplace_back(static_cast<NiceCandidate*>(item->data));
  g_slist_free(list);
  return out;
}

class NiceLibrary final : public IceLibrary {
 public:
  explicit NiceLibrary(const IceLibraryCapabilities& capabilities) : capabilities_(capabilities) {}

  const IceLibraryCapabilities& Capabilities() const override { return capabilities_; }

  NiceAgent* CreateAgent(GMainContext* context, const IceLibraryOptions& options) override {
    // These three are set for every agent; trickle and reliable depend on the options. The new
    // agent carries a reference that the caller has to release.
    int flags = NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_SUPPORT_RENOMINATION |
                NICE_AGENT_OPTION_CONSENT_FRESHNESS;
    if (options.trickle) flags |= NICE_AGENT_OPTION_ICE_TRICKLE;
    if (options.reliable) flags |= NICE_AGENT_OPTION_RELIABLE;
    return nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, static_cast<NiceAgentOption>(flags));
  }

  void SetControllingMode(NiceAgent* agent, bool controlling) override {
    // g_object_set is variadic, so the compiler checks neither the names nor the value types: each
    // value must have the type the property is declared with, and the list must end in nullptr.
    g_object_set(agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
  }
  void SetMaxConnectivityChecks(NiceAgent* agent, unsigned count) override {
    g_object_set(agent, "max-connectivity-checks", count, nullptr);
  }
  void SetTransports(NiceAgent* agent, bool udp, bool tcp) override {
    g_object_set(agent, "ice-udp", udp ? TRUE : FALSE, "ice-tcp", tcp ? TRUE : FALSE, nullptr);
  }
  void SetUpnp(NiceAgent* agent, bool enabled, unsigned timeout_ms) override {
    g_object_set(agent, "upnp", enabled ? TRUE : FALSE, "upnp-timeout", timeout_ms, nullptr);
  }
  void SetForceRelay(NiceAgent* agent, bool force) override {
    g_object_set(agent, "force-relay", force ? TRUE : FALSE, nullptr);
  }
  void SetStunServer(NiceAgent* agent, const std::string& host, unsigned port) override {
    g_object_set(agent, "stun-server", host.c_str(), "stun-server-port", port, nullptr);
  }
  bool SetStunServers(NiceAgent* agent, const std::string& list) override {
    // Setting a property the class does not have only makes GLib log a warning, so the capability
    // is tested first and false tells the caller that nothing was set. The next two setters follow
    // the same pattern.
    if (!capabilities_.stun_servers) return false;
    g_object_set(agent, "stun-servers", list.c_str(), nullptr);
    return true;
  }
  bool SetDirectPeerAddress(NiceAgent* agent, const std::string& address) override {
    if (!capabilities_.direct_peer_address) return false;
    g_object_set(agent, "direct-peer-address", address.c_str(), nullptr);
    return true;
  }
  bool SetRelayUpgradeTimeout(NiceAgent* agent, unsigned timeout_ms) override {
    if (!capabilities_.relay_upgrade_timeout) return false;
    g_object_set(agent, "relay-upgrade-timeout", timeout_ms, nullptr);
    return true;
  }

  bool AddLocalAddress(NiceAgent* agent, const std::string& address) override {
    NiceAddress parsed;
    nice_address_init(&parsed);
    // False covers both text that is not an IP address and an address the agent declines.
    if (!nice_address_set_from_string(&parsed, address.c_str())) return false;
    return nice_agent_add_local_address(agent, &parsed) != FALSE;
  }

  // Handlers left null are not connected. The two gathering signals carry their own data pointers,
  // the others share agent_data, so each handler must cast its last argument accordingly.
  void ConnectSignals(NiceAgent* agent, const IceLibrarySignals& s) override {
    if (s.gathering_done) {
      g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(s.gathering_done), s.gathering_done_data);
    }
    if (s.new_candidate) {
      g_signal_connect(agent, "new-candidate-full", G_CALLBACK(s.new_candidate), s.new_candidate_data);
    }
    if (s.selected_pair) {
      g_signal_connect(agent, "new-selected-pair", G_CALLBACK(s.selected_pair), s.agent_data);
    }
    if (s.state_changed) {
      g_signal_connect(agent, "component-state-changed", G_CALLBACK(s.state_changed), s.agent_data);
    }
    // GLib cannot connect to a signal the type does not define, so these two optional ones also
    // need their capability. The stun-mapping signal has no flag of its own: stun_servers is
    // probed as true only when the property and the signal both exist.
    if (s.check_status && capabilities_.ice_check_status) {
      g_signal_connect(agent, "ice-check-status", G_CALLBACK(s.check_status), s.agent_data);
    }
    if (s.stun_mapping && capabilities_.stun_servers) {
      g_signal_connect(agent, "stun-mapping", G_CALLBACK(s.stun_mapping), s.agent_data);
    }
  }

  guint AddStream(NiceAgent* agent, guint components) override { return nice_agent_add_stream(agent, components); }
  // libnice uses the range while gathering, so it has to be set before GatherCandidates.
  void SetPortRange(NiceAgent* agent, guint stream, guint component, guint min_port, guint max_port) override {
    nice_agent_set_port_range(agent, stream, component, min_port, max_port);
  }
  // The name becomes the media type on the "m=" line that GenerateLocalSdp writes, so it should be
  // set before that call.
  bool SetStreamName(NiceAgent* agent, guint stream, const char* name) override {
    return nice_agent_set_stream_name(agent, stream, name) != FALSE;
  }
  // Can be called again for the same component to add further relay servers. The tcp flag chooses
  // how the agent reaches the relay, not the transport of the peer's media.
  bool SetRelayInfo(NiceAgent* agent, guint stream, guint component, const std::string& host, unsigned port,
                    const std::string& username, const std::string& credential, bool tcp) override {
    return nice_agent_set_relay_info(agent, stream, component, host.c_str(), port, username.c_str(),
                                     credential.c_str(), tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP) !=
           FALSE;
  }
  bool AttachRecv(NiceAgent* agent, guint stream, guint component, GMainContext* context,
                  NiceAgentRecvFromFunc func, gpointer data) override {
    return nice_agent_attach_recv_from(agent, stream, component, context, func, data) != FALSE;
  }
  bool GatherCandidates(NiceAgent* agent, guint stream) override {
    return nice_agent_gather_candidates(agent, stream) != FALSE;
  }

  // Returns null when the line does not parse; otherwise the caller owns the candidate and must
  // free it.
  NiceCandidate* ParseRemoteCandidate(NiceAgent* agent, guint stream, const std::string& line) override {
    return nice_agent_parse_remote_candidate_sdp(agent, stream, line.c_str());
  }
  int AddRemoteCandidates(NiceAgent* agent, guint stream, guint component,
                          const std::vector<const NiceCandidate*>& candidates) override {
    GSList* list = nullptr;
    // Prepending is constant time but reverses, so the walk runs backwards: C, B, A are prepended
    // and the list reads A, B, C, as the caller gave them.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      list = g_slist_prepend(list, const_cast<NiceCandidate*>(*it));
    }
    const int added = nice_agent_set_remote_candidates(agent, stream, component, list);
    // Frees the nodes only; the candidates still belong to the caller.
    g_slist_free(list);
    return added;
  }
  std::vector<NiceCandidatePtr> RemoteCandidates(NiceAgent* agent, guint stream, guint component) override {
    return TakeCandidates(nice_agent_get_remote_candidates(agent, stream, component));
  }
  std::vector<NiceCandidatePtr> LocalCandidates(NiceAgent* agent, guint stream, guint component) override {
    return TakeCandidates(nice_agent_get_local_candidates(agent, stream, component));
  }
  // Tells the agent that no more remote candidates will come, so a component without a working
  // pair can stop waiting and fail.
  bool PeerGatheringDone(NiceAgent* agent, guint stream) override {
    return nice_agent_peer_candidate_gathering_done(agent, stream) != FALSE;
  }

  std::string GenerateLocalSdp(NiceAgent* agent) override {
    gchar* sdp = nice_agent_generate_local_sdp(agent);
    // libnice allocates the text, so it is copied and released with g_free; null becomes an empty
    // string.
    if (!sdp) return {};
    std::string text(sdp);
    g_free(sdp);
    return text;
  }
  int ParseRemoteSdp(NiceAgent* agent, const std::string& sdp) override {
    // Stock libnice refuses a description with more media sections than the
    // agent has streams; the agent's one stream is the first section, the
    // others repeat its credentials and candidates.
    return nice_agent_parse_remote_sdp(agent, FirstMediaSection(sdp).c_str());
  }
  std::string LocalUfrag(NiceAgent* agent, guint stream) override {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    std::string text;
    // The library hands out both credentials together as new strings, so the password has to be
    // released here too although only the ufrag is returned.
    if (nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd) && ufrag) text = ufrag;
    g_free(ufrag);
    if (pwd) {
      memset(pwd, 0, strlen(pwd));
      g_free(pwd);
    }
    return text;
  }
  LocalCandidatePair SelectedPair(NiceAgent* agent, guint stream, guint component) override {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    LocalCandidatePair pair;
    // Both candidates remain the agent's property and are not freed; what the caller needs is
    // copied into the pair. Without a selected pair, the default-constructed result is returned.
    if (!nice_agent_get_selected_pair(agent, stream, component, &local, &remote) || !local || !remote) return pair;
    pair.valid = true;
    pair.local_relayed = local->type == NICE_CANDIDATE_TYPE_RELAYED;
    pair.remote_relayed = remote->type == NICE_CANDIDATE_TYPE_RELAYED;
    pair.local_address = AddressText(local->addr);
    pair.remote_address = AddressText(remote->addr);
    pair.remote = remote->addr;
    pair.local = local->addr;
    pair.local_base = local->base_addr;
    return pair;
  }
  int ComponentState(NiceAgent* agent, guint stream, guint component) override {
    return static_cast<int>(nice_agent_get_component_state(agent, stream, component));
  }

  int Send(NiceAgent* agent, guint stream, guint component, const uint8_t* data, size_t length) override {
    GOutputVector vector = {data, length};
    NiceOutputMessage message = {&vector, 1};
    GError* error = nullptr;
    const gint rc = nice_agent_send_messages_nonblocking(agent, stream, component, &message, 1, nullptr, &error);
    // The return value counts messages, not bytes, so 1 means the whole datagram was accepted.
    if (rc == 1) return static_cast<int>(length);
    // The library reports a socket's error as a failed write, and a full
    // socket buffer as a write that would block, which it also answers when
    // no pair is selected yet.
    const bool refused = error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED) ||
                                   (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) &&
                                    HasSelectedPair(agent, stream, component)));
    // Has to follow the tests above, which still read the error.
    if (error) g_error_free(error);
    return refused ? kSendRefused : -1;
  }
  // Lets Send tell a full socket buffer from an agent that has no pair yet, since both are
  // answered as would-block. It is reached only in that case, so successful sends do not pay for
  // the lookup.
  static bool HasSelectedPair(NiceAgent* agent, guint stream, guint component) {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    return nice_agent_get_selected_pair(agent, stream, component, &local, &remote) && local && remote;
  }
  // One hand-off to the agent, which sends trains of equal datagrams at once.
  int SendMessages(NiceAgent* agent, guint stream, guint component, const uint8_t* const* data,
                   const size_t* lengths, size_t count) override {
    constexpr size_t kMaxMessages = 64;
    GOutputVector vectors[kMaxMessages];
    NiceOutputMessage messages[kMaxMessages];
    size_t sent = 0;
    // Sends in rounds of up to 64, so 150 datagrams go as 64, 64 and 22. The messages point into
    // the vectors array, and both are refilled in each round.
    while (sent < count) {
      const size_t n = std::min(kMaxMessages, count - sent);
      for (size_t i = 0; i < n; ++i) {
        vectors[i] = {data[sent + i], lengths[sent + i]};
        messages[i] = {&vectors[i], 1};
      }
      const gint rc = nice_agent_send_messages_nonblocking(agent, stream, component, messages,
                                                           static_cast<guint>(n), nullptr, nullptr);
      if (rc <= 0) break;
      sent += static_cast<size_t>(rc);
      // A short round ends the loop, so what was sent is a prefix of the input: if the second
      // round of 150 accepts 10, the result is 74 and the caller can resume at index 74.
      if (static_cast<size_t>(rc) < n) break;
    }
    // Minus one means that nothing went out; an error after a partial success is reported as the
    // partial count. An empty batch returns 0. Unlike Send, this gives no separate answer for a
    // refusing socket.
    return sent == 0 && count > 0 ? -1 : static_cast<int>(sent);
  }

  int64_t PunchDeadline(NiceAgent* agent, guint stream, guint component) override {
    // Every call into the punch functions is preceded by this version test. When it fails, the
    // result is the neutral one for the method: 0 for a deadline, punch id or handler id, -1 for a
    // send, false for a promotion.
    if (!punch()) return 0;
    return nice_agent_punch_get_deadline(agent, stream, component);
  }
  uint64_t PunchOpen(NiceAgent* agent, guint stream, guint component, uint64_t owner, const NiceAddress& local,
                     bool pool, NiceAddress* bound) override {
    // On this path bound is not written, so the caller must look at the returned id before using
    // it.
    if (!punch()) return 0;
    return nice_agent_punch_open_v1(agent, stream, component, owner, &local, pool ? TRUE : FALSE, bound);
  }
  int PunchSend(NiceAgent* agent, guint stream, guint component, uint64_t owner, uint64_t punch_id,
                const NiceAddress& to, const uint8_t* data, size_t length) override {
    if (!punch()) return -1;
    return nice_agent_punch_send(agent, stream, component, owner, punch_id, &to, data, length);
  }
  bool PunchPromote(NiceAgent* agent, guint stream, guint component, uint64_t owner, uint64_t punch_id,
                    const NiceAddress& remote) override {
    return punch() && nice_agent_punch_promote(agent, stream, component, owner, punch_id, &remote) != FALSE;
  }
  void PunchStop(NiceAgent* agent, guint stream, guint component, uint64_t owner, bool force) override {
    if (punch()) nice_agent_punch_stop(agent, stream, component, owner, force ? TRUE : FALSE);
  }
  gulong ConnectPunchPackets(NiceAgent* agent, PunchPacketHandler handler, gpointer data) override {
    if (!punch()) return 0;
    return g_signal_connect(agent, "punch-packet", G_CALLBACK(handler), data);
  }
  void DisconnectPunchPackets(NiceAgent* agent, gulong handler_id) override {
    // Accepts the 0 that ConnectPunchPackets returns when punching is unavailable, so callers can
    // disconnect without a test of their own.
    if (handler_id != 0) g_signal_handler_disconnect(agent, handler_id);
  }

  // Returns before the agent is closed; completion is reported through the callback.
  void CloseAsync(NiceAgent* agent, GAsyncReadyCallback callback, gpointer data) override {
    nice_agent_close_async(agent, callback, data);
  }
  void RemoveStream(NiceAgent* agent, guint stream) override { nice_agent_remove_stream(agent, stream); }

 private:
  // The only version of the punch socket calls this code speaks.
  bool punch() const { return capabilities_.punch_abi_version == kPunchAbiVersion; }

  // Fixed at construction, so a gate gives the same answer throughout the object's life.
  const IceLibraryCapabilities capabilities_;
};

}  // namespace

IceLibraryCapabilities LinkedNiceCapabilities() {
  // Taking a class reference makes GLib initialize the agent class, which registers its properties
  // and signals. The lookups below depend on that, so the reference comes first and is dropped
  // after the last of them.
  auto* agent_class = static_cast<GObjectClass*>(g_type_class_ref(NICE_TYPE_AGENT));
  const auto has_property = [agent_class](const char* name) {
    return g_object_class_find_property(agent_class, name) != nullptr;
  };
  const auto has_signal = [](const char* name) { return g_signal_lookup(name, NICE_TYPE_AGENT) != 0; };
  IceLibraryCapabilities caps;
  caps.stun_servers = has_property("stun-servers") && has_signal("stun-mapping");
  caps.direct_peer_address = has_property("direct-peer-address");
  caps.direct_peer_ipv6 = has_property("direct-peer-ipv6");
  caps.relay_upgrade_timeout = has_property("relay-upgrade-timeout");
  caps.ice_check_status = has_signal("ice-check-status");
  // The library is asked for its version only when the packet signal exists. Zero differs from
  // kPunchAbiVersion and therefore turns the punch methods off.
  caps.punch_abi_version = has_signal("punch-packet") ? nice_agent_punch_get_v1_abi() : 0;
  g_type_class_unref(agent_class);
  return caps;
}

// Skips the probe: the gates follow the default values of IceLibraryCapabilities, whatever the
// linked library offers.
std::shared_ptr<IceLibrary> MakeStockNiceLibrary() { return std::make_shared<NiceLibrary>(IceLibraryCapabilities{}); }

std::shared_ptr<IceLibrary> MakeNiceLibrary() { return std::make_shared<NiceLibrary>(LinkedNiceCapabilities()); }

}  // namespace sorvane
