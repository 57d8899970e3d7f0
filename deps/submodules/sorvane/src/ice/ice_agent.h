#pragma once

// One native-peer ICE session: an ICE library agent on a GLib main loop of
// its own thread, DTLS-SRTP on the selected pair, and the description lines
// of ICE, DTLS and punching.

#include <agent.h>
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/ice_server_configuration.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ice/dtls_handshake_timer.h"
#include "ice/dtls_identity.h"
#include "ice/ice_library.h"
#include "ice/network_interfaces.h"
#include "ice/nice_punch_agent_port.h"
#include "ice/punch_config.h"
#include "ice/punch_mapping.h"
#include "ice/punch_runtime.h"
#include "ice/turn_relays.h"
#include "ice/openssl_holders.h"
#include "ice/stun_mapping.h"

namespace sorvane {

// How the transport reached this session: mode 1 is a direct session between
// two known addresses, anything else a normal ICE session.
struct TraversalRecord {
  int32_t mode = 0;
  std::string local_direct_address;
  std::string peer_direct_address;
};

inline constexpr int32_t kDirectTraversalMode = 1;

// Seams of the agent; the defaults are the production ones.
struct IceAgentEnvironment {
  std::shared_ptr<IceLibrary> library;  // the linked libnice when empty
  // Candidate host addresses; the filtered interface list when empty.
  std::function<std::vector<std::string>()> local_addresses;
  bool allow_upnp = true;
  // Punching may be offered at all, when the punch configuration and the
  // peer allow it; off for an agent that must never punch.
  bool punch_enabled = true;
  // Punch tunables; the process configuration when empty. Punching also needs
  // their enabled field at 1.
  std::optional<PunchConfig> punch_config;
  int dtls_handshake_timeout_ms = 20000;
  // How long a relayed session keeps checking direct pairs once the peer
  // agreed to relay upgrade; tests shorten it.
  unsigned relay_upgrade_timeout_ms = 30000;
  std::function<std::optional<DtlsIdentity>(int validity_days)> make_identity;
  std::function<int64_t()> now_unix_s;
};

// Inclusive UDP port range from "P" or "A-B" (1..65535, B >= A).
std::optional<std::pair<uint16_t, uint16_t>> ParseDirectUdpPortRange(std::string_view text);


class IceAgent {
 public:
  using StateChangedCallback = void (*)(NiceAgent*, guint stream_id, guint component, guint state, gpointer);
  using NewCandidateCallback = void (*)(NiceAgent*, NiceCandidate*, gpointer);
  using GatheringDoneCallback = void (*)(NiceAgent*, guint stream_id, gpointer);
  using SelectedPairCallback = void (*)(NiceAgent*, guint stream_id, guint component, const char* local_foundation,
                                        const char* remote_foundation, gpointer);
  // `from` is the datagram's source; null when the library cannot tell.
  using ReceiveCallback = void (*)(NiceAgent*, guint stream_id, guint component, guint length, gchar* bytes,
                                   const NiceAddress* from, gpointer);
  using DtlsDoneCallback = void (*)(gpointer);
  using DirectErrorCallback = std::function<void(int32_t)>;

  IceAgent(bool controlling, bool trickle, bool reliable, uint8_t turn_mode, bool srtp,
           IceServerConfiguration config, TraversalRecord traversal, IceAgentEnvironment environment = {});
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  void SetDirectErrorCallback(DirectErrorCallback callback) { direct_error_callback_ = std::move(callback); }

  int CreateIceAgent(StateChangedCallback state_changed, NewCandidateCallback new_candidate,
                     GatheringDoneCallback gathering_done, SelectedPairCallback selected_pair,
                     ReceiveCallback receive, DtlsDoneCallback dtls_done, gpointer user_data);
  void BeginStop();
  void Stop();

  int GatherCandidates();
  int AddRemoteCandidate(const std::string& candidate);
  int SetRemoteCandidateGatheringDone();
  int GetComponentState();
  // 0 when the datagram went out; kSendRefused when the socket refused it,
  // which is a lost datagram and not the end of the path; -1 otherwise.
  int Send(const uint8_t* data, size_t length);
  // Datagrams in order, handed to the library together: how many went out
  // (the first ones), -1 when none did.
  int SendBatch(const uint8_t* const* data, const size_t* lengths, size_t count);
  void DispatchIceCallback(std::function<void()> callable);

  // Session description (ICE, DTLS and punch lines).
  std::string GenerateLocalSdp();
  std::string AppendDtlsSdpAttributes(const std::string& sdp) const;
  int SetRemoteSdp(const std::string& sdp);
  bool IsUdpPunchSupported() const;

  // NAT analysis: adds guessed ports of the peer's NAT as remote candidates
  // while the path is not direct; after each remote description or candidate.
  void ProbePredictedRemoteCandidates();

  // DTLS-SRTP.
  void GenerateDtlsCertificate(int validity_days);
  int StartDtls(bool is_client);
  void MaybeStartDtls();
  bool CompleteDtlsHandshake();
  bool ExportSrtpKeys(std::vector<uint8_t>& local_key, std::vector<uint8_t>& local_salt,
                      std::vector<uint8_t>& remote_key, std::vector<uint8_t>& remote_salt, bool is_client);
  bool ExportPunchKeys(std::array<uint8_t, 128>& keys, std::array<uint8_t, 16>& tag);
  // Keying material of the verified connection (RFC 5705) filling `out`; no
  // context is not the same as an empty one. False before verification.
  bool ExportKeyingMaterial(std::string_view label, std::optional<std::span<const uint8_t>> context,
                            std::span<uint8_t> out);

  // Read-only views for the transport and tests.
  bool controlling() const { return controlling_; }
  bool srtp_enabled() const { return srtp_.load(); }
  std::string local_fingerprint() const;
  uint64_t generation() const { return generation_.load(); }
  uint64_t punch_session_id() const { return punch_session_id_.load(); }
  bool punch_negotiated() const { return punch_negotiated_.load(); }
  // No further punch attempt in this session.
  bool punch_finished() const { return punch_finished_.load(); }
  // End of the punch window read from the library, monotonic ms; 0 when unknown.
  int64_t punch_deadline_ms() const { return punch_deadline_ms_.load(); }
  bool direct_path_enhancement_negotiated() const { return p2p_enhancement_negotiated_.load(); }
  bool dtls_verified() const { return dtls_done_.load() && dtls_result_.load(); }
  bool failed() const { return ice_failed_.load(); }
  int64_t first_ready_time_ms() const { return first_ready_ms_.load(); }
  int64_t relayed_pair_time_ms() const { return relayed_pair_ms_.load(); }
  size_t queued_dtls_datagrams();
  NiceAgent* nice_agent() const { return agent_.load(); }
  guint stream_id() const { return stream_id_.load(); }

  // Handlers of the library (user data = the agent).
  static void OnNiceStateChangedStatic(NiceAgent* agent, guint stream_id, guint component, guint state,
                                       gpointer user_data);
  static void OnIceCheckStatusStatic(NiceAgent* agent, guint stream_id, guint component, gchar* text,
                                     gpointer user_data);
  static void OnNiceSelectedPairStatic(NiceAgent* agent, guint stream_id, guint component, gchar* local_foundation,
                                       gchar* remote_foundation, gpointer user_data);
  static void OnNiceRecv(NiceAgent* agent, guint stream_id, guint component, guint length, gchar* bytes,
                         const NiceAddress* from, gpointer user_data);
  static void OnStunMappingStatic(NiceAgent* agent, NiceCandidate* mapping, gchar* server, guint server_port,
                                  guint sequence, gpointer user_data);
  // "punch-packet": a probe on one of the punch runtime's sockets.
  static void OnPunchPacketStatic(NiceAgent* agent, guint stream_id, guint component, guint64 owner,
                                  guint64 punch_id, NiceCandidate* from, GBytes* datagram, gpointer user_data);
  // True when `from` is the selected pair's remote address (address and
  // port); false before any pair is selected. A null source (a reliable
  // agent, whose library checked the sender) counts as selected.
  bool FromSelectedRemote(const NiceAddress* from);

 private:
  friend struct DtlsBio;

  bool direct_mode() const { return traversal_.mode == kDirectTraversalMode; }
  bool IsActive() const;
  // The library agent when initialised, present and not closing; else logs why.
  NiceAgent* UsableAgent();
  bool OnAgentThread() const;
  static int64_t NowMs();  // monotonic
  int64_t NowUnixS() const;
  void AgentThreadMain(std::optional<std::pair<uint16_t, uint16_t>> port_range);
  bool ConfigureAgent(NiceAgent* agent, const std::optional<std::pair<uint16_t, uint16_t>>& port_range);
  void ConfigureLocalAddresses(NiceAgent* agent);
  bool ConfigureRelays(NiceAgent* agent);
  void ReportReady(int result);
  void RunCloseProcedure();
  static void OnCloseDone(GObject* source, GAsyncResult* result, gpointer user_data);
  bool AcceptsDirectCandidate(std::string_view candidate_line) const;
  std::string FilterDirectCandidates(const std::string& sdp) const;

  void HandleStateChanged(guint stream_id, guint component, guint state);
  void HandleSelectedPair(NiceAgent* agent, guint stream_id, guint component, const std::string& local_foundation,
                          const std::string& remote_foundation);
  void HandleReceive(NiceAgent* agent, guint stream_id, guint component, guint length, gchar* bytes,
                     const NiceAddress* from);
  void HandleStunMapping(const NiceCandidate& mapping, std::string_view server, guint server_port, guint sequence);
  // Punch driver (ice_agent_punch.cc): snapshots from the mapping samples,
  // the 10 ms tick that starts and drives one punch runtime, and its stop.
  void UpdatePunchMappingSnapshots(const NiceCandidate& mapping, const StunMappingSample& sample)
      REQUIRES(sample_mutex_);
  void MaybeStartUdpPunch();
  bool PunchTick();
  bool StartPunchRuntime(NiceAgent* agent, PunchMappingSnapshot snapshot, int64_t now_ms);
  void ReleasePunchTick();
  void EndPunchAttempt();
  void StopPunch();
  void ReadPunchDeadline(NiceAgent* agent);
  void RoutePunchFrame(const uint8_t* data, size_t length);
  void ResetPunchSession();
  void OnDtlsRecord(const uint8_t* data, size_t length);
  void ReportDtlsFailure(int code);
  void OnHandshakeTimerFailure(DtlsHandshakeTimer::Failure failure);
  void ResetDtls();
  bool DtlsNegotiated();
  std::string RemoteFingerprint();

  bool ExportKeyingMaterialLocked(std::string_view label, std::optional<std::span<const uint8_t>> context,
                                  std::span<uint8_t> out) REQUIRES(ssl_mutex_);

  // BIO side.
  int BioWrite(const uint8_t* data, int length);
  int BioRead(uint8_t* out, int capacity);

  // Construction inputs.
  const bool controlling_;
  const bool trickle_;
  const bool reliable_;
  const uint8_t turn_mode_;
  std::atomic<bool> srtp_;
  const IceServerConfiguration config_;
  const TraversalRecord traversal_;
  const IceAgentEnvironment environment_;
  const std::shared_ptr<IceLibrary> library_;
  DirectErrorCallback direct_error_callback_;

  // Transport callbacks.
  StateChangedCallback on_state_changed_ = nullptr;
  NewCandidateCallback on_new_candidate_ = nullptr;
  GatheringDoneCallback on_gathering_done_ = nullptr;
  SelectedPairCallback on_selected_pair_ = nullptr;
  ReceiveCallback on_receive_ = nullptr;
  DtlsDoneCallback on_dtls_done_ = nullptr;
  gpointer user_data_ = nullptr;

  std::thread thread_;
  std::atomic<GMainContext*> context_{nullptr};
  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<NiceAgent*> agent_{nullptr};
  std::atomic<guint> stream_id_{0};

  std::atomic<bool> initialized_{false};
  std::atomic<bool> setup_failed_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ice_failed_{false};
  std::atomic<uint64_t> generation_{1};
  std::atomic<int64_t> first_ready_ms_{0};
  std::atomic<int64_t> relayed_pair_ms_{0};

  std::mutex start_mutex_;
  std::condition_variable start_cv_;
  bool start_ready_ = false;  // guarded by start_mutex_
  int start_result_ = -1;     // guarded by start_mutex_

  Mutex stop_mutex_;
  Mutex send_mutex_;

  // Negotiated description state.
  Mutex selected_mutex_;
  std::optional<NiceAddress> selected_remote_ GUARDED_BY(selected_mutex_);
  Mutex remote_mutex_;
  std::string remote_ufrag_ GUARDED_BY(remote_mutex_);
  std::string remote_fingerprint_ GUARDED_BY(remote_mutex_);
  bool rfc5764_key_layout_ GUARDED_BY(remote_mutex_) = false;
  std::atomic<bool> p2p_enhancement_negotiated_{false};
  std::atomic<bool> punch_negotiated_{false};
  std::atomic<bool> punch_retry_{false};
  std::atomic<bool> punch_stable_pair_{false};
  std::atomic<bool> punch_active_{false};
  std::atomic<uint64_t> punch_session_id_{0};
  std::atomic<bool> punch_local_mapping_ready_{false};

  // Punch driver; agent thread unless guarded.
  const PunchConfig punch_config_;
  const bool punch_enabled_;
  std::atomic<bool> punch_finished_{false};
  std::atomic<int64_t> punch_deadline_ms_{0};
  GSource* punch_tick_ = nullptr;
  gulong punch_packet_handler_ = 0;
  std::unique_ptr<NetworkInterfaceSource> punch_interfaces_;
  std::unique_ptr<NicePunchAgentPort> punch_port_;  // outlives the runtime that uses it
  std::unique_ptr<PunchRuntime> punch_runtime_;

  // NAT analysis.
  Mutex sample_mutex_;
  StunSampleStore stun_samples_ GUARDED_BY(sample_mutex_);
  std::map<std::string, PunchMappingSnapshot> punch_snapshots_ GUARDED_BY(sample_mutex_);
  uint64_t punch_socket_counter_ GUARDED_BY(sample_mutex_) = 0;  // never reset
  Mutex prediction_mutex_;
  PredictedPortStore predicted_ports_ GUARDED_BY(prediction_mutex_);

  // DTLS.
  mutable Mutex identity_mutex_;
  std::optional<DtlsIdentity> identity_ GUARDED_BY(identity_mutex_);
  Mutex ssl_mutex_;  // the engine objects; agent thread and key export
  UniqueSslCtx ssl_ctx_ GUARDED_BY(ssl_mutex_);
  UniqueSsl ssl_ GUARDED_BY(ssl_mutex_);
  std::atomic<bool> dtls_started_{false};
  std::atomic<bool> dtls_done_{false};
  std::atomic<bool> dtls_result_{false};
  Mutex queue_mutex_;
  std::deque<std::vector<uint8_t>> dtls_queue_ GUARDED_BY(queue_mutex_);
  DtlsHandshakeTimer handshake_timer_;  // agent thread
};

}  // namespace sorvane
