#pragma once

// The one interface through which IceAgent drives its ICE library. The
// extensions of our libnice build (properties and signals) are announced in
// the capability table, so the agent never probes the class itself; a
// library without them gets the stock fallbacks.

#include <agent.h>
#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvane {

struct NiceCandidateDeleter {
  void operator()(NiceCandidate* candidate) const { nice_candidate_free(candidate); }
};
using NiceCandidatePtr = std::unique_ptr<NiceCandidate, NiceCandidateDeleter>;

// What a send answers for a datagram the socket refused (a firewall rule, a
// full buffer, a network that just went away): the datagram is lost on the
// way, as one the network drops is, and the path stays usable.
inline constexpr int kSendRefused = -3;

struct IceLibraryCapabilities {
  bool stun_servers = false;           // several STUN servers, "stun-mapping"
  bool direct_peer_address = false;    // "direct-peer-address"
  bool direct_peer_ipv6 = false;       // "direct-peer-ipv6"
  bool relay_upgrade_timeout = false;  // "relay-upgrade-timeout"
  bool ice_check_status = false;       // "ice-check-status"
  uint32_t punch_abi_version = 0;      // punch socket interface; 0 when absent
};

struct IceLibraryOptions {
  bool controlling = false;
  bool trickle = false;
  bool reliable = false;
};

// Handlers of the library's signals; user data is passed back unchanged.
struct IceLibrarySignals {
  void (*gathering_done)(NiceAgent*, guint stream_id, gpointer user_data) = nullptr;
  gpointer gathering_done_data = nullptr;
  void (*new_candidate)(NiceAgent*, NiceCandidate*, gpointer user_data) = nullptr;
  gpointer new_candidate_data = nullptr;
  void (*selected_pair)(NiceAgent*, guint stream_id, guint component, gchar* local_foundation,
                        gchar* remote_foundation, gpointer user_data) = nullptr;
  void (*state_changed)(NiceAgent*, guint stream_id, guint component, guint state,
                        gpointer user_data) = nullptr;
  // Extended backends only (capabilities); user data is agent_data.
  void (*check_status)(NiceAgent*, guint stream_id, guint component, gchar* text, gpointer user_data) = nullptr;
  void (*stun_mapping)(NiceAgent*, NiceCandidate* mapping, gchar* server, guint server_port, guint binding_seq,
                       gpointer user_data) = nullptr;
  gpointer agent_data = nullptr;  // for selected_pair, state_changed and the extended ones
};

// Handler of "punch-packet": a probe on a punch socket; `from` holds the
// sender in addr and the punch socket's address in base_addr.
using PunchPacketHandler = void (*)(NiceAgent*, guint stream_id, guint component, guint64 owner, guint64 punch_id,
                                    NiceCandidate* from, GBytes* datagram, gpointer user_data);

struct LocalCandidatePair {
  bool valid = false;
  bool local_relayed = false;
  bool remote_relayed = false;
  std::string local_address;   // numeric, no port
  std::string remote_address;
  NiceAddress remote{};        // with its port
  NiceAddress local{};         // with its port
  NiceAddress local_base{};    // the local candidate's base; invalid when it has none
};

class IceLibrary {
 public:
  virtual ~IceLibrary() = default;

  virtual const IceLibraryCapabilities& Capabilities() const = 0;

  // A new agent on `context` with RFC 5245 compatibility, regular nomination,
  // renomination and consent freshness; null on failure. The caller owns one
  // reference (g_object_unref).
  virtual NiceAgent* CreateAgent(GMainContext* context, const IceLibraryOptions& options) = 0;

  virtual void SetControllingMode(NiceAgent* agent, bool controlling) = 0;
  virtual void SetMaxConnectivityChecks(NiceAgent* agent, unsigned count) = 0;
  virtual void SetTransports(NiceAgent* agent, bool udp, bool tcp) = 0;
  virtual void SetUpnp(NiceAgent* agent, bool enabled, unsigned timeout_ms) = 0;
  virtual void SetForceRelay(NiceAgent* agent, bool force) = 0;
  virtual void SetStunServer(NiceAgent* agent, const std::string& host, unsigned port) = 0;
  // Extended backends only (capabilities); stock returns false.
  virtual bool SetStunServers(NiceAgent* agent, const std::string& list) = 0;
  virtual bool SetDirectPeerAddress(NiceAgent* agent, const std::string& address) = 0;
  virtual bool SetRelayUpgradeTimeout(NiceAgent* agent, unsigned timeout_ms) = 0;

  virtual bool AddLocalAddress(NiceAgent* agent, const std::string& address) = 0;
  virtual void ConnectSignals(NiceAgent* agent, const IceLibrarySignals& signals) = 0;

  virtual guint AddStream(NiceAgent* agent, guint components) = 0;
  virtual void SetPortRange(NiceAgent* agent, guint stream, guint component, guint min_port,
                            guint max_port) = 0;
  virtual bool SetStreamName(NiceAgent* agent, guint stream, const char* name) = 0;
  virtual bool SetRelayInfo(NiceAgent* agent, guint stream, guint component, const std::string& host,
                            unsigned port, const std::string& username, const std::string& credential,
                            bool tcp) = 0;
  // The callback learns each datagram's source (null on reliable agents).
  virtual bool AttachRecv(NiceAgent* agent, guint stream, guint component, GMainContext* context,
                          NiceAgentRecvFromFunc func, gpointer data) = 0;
  virtual bool GatherCandidates(NiceAgent* agent, guint stream) = 0;

  // Parsed candidate (owned by the caller, nice_candidate_free), or null.
  virtual NiceCandidate* ParseRemoteCandidate(NiceAgent* agent, guint stream, const std::string& line) = 0;
  // Number of candidates the library accepted, negative when it refused the list.
  virtual int AddRemoteCandidates(NiceAgent* agent, guint stream, guint component,
                                  const std::vector<const NiceCandidate*>& candidates) = 0;
  // Copies of the component's remote candidates, in the library's order.
  virtual std::vector<NiceCandidatePtr> RemoteCandidates(NiceAgent* agent, guint stream, guint component) = 0;
  virtual std::vector<NiceCandidatePtr> LocalCandidates(NiceAgent* agent, guint stream, guint component) = 0;
  virtual bool PeerGatheringDone(NiceAgent* agent, guint stream) = 0;

  virtual std::string GenerateLocalSdp(NiceAgent* agent) = 0;
  // Number of candidates added, negative on failure.
  virtual int ParseRemoteSdp(NiceAgent* agent, const std::string& sdp) = 0;
  virtual std::string LocalUfrag(NiceAgent* agent, guint stream) = 0;
  virtual LocalCandidatePair SelectedPair(NiceAgent* agent, guint stream, guint component) = 0;
  virtual int ComponentState(NiceAgent* agent, guint stream, guint component) = 0;

  // Bytes accepted; kSendRefused when the socket refused the datagram; -1
  // when there is nothing to send it on.
  virtual int Send(NiceAgent* agent, guint stream, guint component, const uint8_t* data, size_t length) = 0;
  // Several datagrams in order: how many went out (the first ones), negative
  // when none could. A library that sends them together overrides this.
  virtual int SendMessages(NiceAgent* agent, guint stream, guint component, const uint8_t* const* data,
                           const size_t* lengths, size_t count) {
    size_t sent = 0;
    while (sent < count) {
      const int rc = Send(agent, stream, component, data[sent], lengths[sent]);
      if (rc < 0 || static_cast<size_t>(rc) != lengths[sent]) break;
      ++sent;
    }
    return sent == 0 && count > 0 ? -1 : static_cast<int>(sent);
  }

  // Punch sockets (capabilities: punch_abi_version 2; stock refuses all).
  // Agent thread only, except the deadline: monotonic us, 0 when the
  // component cannot punch now.
  virtual int64_t PunchDeadline(NiceAgent* agent, guint stream, guint component) = 0;
  // The punch socket's id and its address in `bound`; 0 on failure.
  virtual uint64_t PunchOpen(NiceAgent* agent, guint stream, guint component, uint64_t owner,
                             const NiceAddress& local, bool pool, NiceAddress* bound) = 0;
  // Bytes sent, negative on failure.
  virtual int PunchSend(NiceAgent* agent, guint stream, guint component, uint64_t owner, uint64_t punch_id,
                        const NiceAddress& to, const uint8_t* data, size_t length) = 0;
  virtual bool PunchPromote(NiceAgent* agent, guint stream, guint component, uint64_t owner, uint64_t punch_id,
                            const NiceAddress& remote) = 0;
  virtual void PunchStop(NiceAgent* agent, guint stream, guint component, uint64_t owner, bool force) = 0;
  // Handler id for DisconnectPunchPackets, 0 when the library has no punch sockets.
  virtual gulong ConnectPunchPackets(NiceAgent* agent, PunchPacketHandler handler, gpointer data) = 0;
  virtual void DisconnectPunchPackets(NiceAgent* agent, gulong handler_id) = 0;

  virtual void CloseAsync(NiceAgent* agent, GAsyncReadyCallback callback, gpointer data) = 0;
  virtual void RemoveStream(NiceAgent* agent, guint stream) = 0;
};

// libnice without extensions (the fallbacks of a library that lacks them).
std::shared_ptr<IceLibrary> MakeStockNiceLibrary();

// The linked libnice with the extensions its agent class has.
std::shared_ptr<IceLibrary> MakeNiceLibrary();

// What the linked libnice's agent class offers of the extensions.
IceLibraryCapabilities LinkedNiceCapabilities();

}  // namespace sorvane
