/*
 * Runs one ICE transport over libnice: gathers and checks candidates, exchanges descriptions and
 * carries packets, with DTLS and UDP hole punching on top. CreateIceAgent starts a thread that
 * owns a GLib main context, waits for its set-up and then makes the certificate. State and pair
 * signals are moved to that thread, where they start DTLS and punching, while received bytes are
 * sorted into punch frames, DTLS records and payload. Other threads share the agent through
 * atomics and a few mutexes. Stop closes the stream on the agent thread, joins it and only then
 * releases the GLib objects.
 */
#include "ice/ice_agent.h"

#include <address.h>
#include <candidate.h>
#include <gio/gio.h>
#include <gio/gnetworking.h>
#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "common/direct_address.h"
#include "common/handoff_annotations.h"
#include "common/logger.h"
#include "ice/local_interfaces.h"
#include "ice/punch_frame.h"
#include "ice/remote_candidate.h"
#include "ice/sdp_attributes.h"
#include "ice/ufrag_pair.h"

namespace sorvane {
namespace {

constexpr guint kComponent = 1;
constexpr unsigned kMaxConnectivityChecks = 512;
constexpr unsigned kUpnpTimeoutMs = 3000;
// Descriptions are a few KiB; anything far larger is not one of ours.
constexpr size_t kMaxRemoteSdpBytes = 64 * 1024;

// Steady clock, so the intervals measured with it survive a change of the wall clock.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A DTLS record header is 13 bytes: content type, two version bytes, epoch, sequence number and
// length. RTP and RTCP packets start with a byte from 128 to 191, so the type range 20 to 25
// cannot match them.
bool IsDtlsRecord(const uint8_t* data, size_t length) {
  return length >= 13 && data[0] >= 20 && data[0] <= 25 && data[1] == 0xFE &&
         (data[2] == 0xFC || data[2] == 0xFD || data[2] == 0xFF);
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so a long run of digits ends here before the 32-bit value can
    // overflow. "65535" passes, "65536" is refused at its last digit, and "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Replaces every occurrence, left to right; `from` must not be empty, or the search would never
// move on.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains `from` is not replaced
    // again.
    pos += to.size();
  }
  return text;
}

// Comparable form of an address text: parsed and printed again, zone dropped.
std::string CanonicalAddress(std::string_view text) {
  std::string bare(text.substr(0, text.find('%')));
  if (!bare.empty() && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  NiceAddress address;
  nice_address_init(&address);
  // An empty result means the text is not an address. Callers must test for it, since two
  // unreadable texts would otherwise compare as equal.
  if (!nice_address_set_from_string(&address, bare.c_str())) return {};
  gchar out[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&address, out);
  return out;
}

}  // namespace

// Reads "5000" as 5000 to 5000 and "5000-5010" as an inclusive range. "5010-5000", "5000-" and
// "1-2-3" give nothing, as does a space anywhere, because both halves must be plain digits.
std::optional<std::pair<uint16_t, uint16_t>> ParseDirectUdpPortRange(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    const auto port = ParsePort(text);
    if (!port) return std::nullopt;
    return std::make_pair(*port, *port);
  }
  const auto first = ParsePort(text.substr(0, dash));
  const auto second = ParsePort(text.substr(dash + 1));
  if (!first || !second || *second < *first) return std::nullopt;
  return std::make_pair(*first, *second);
}

// The later initialisers read the members environment_ and punch_config_, not the moved-from
// parameter, so those members must be declared before the ones that use them. Punching needs the
// environment switch, a configuration with enabled equal to 1, and valid settings.
IceAgent::IceAgent(bool controlling, bool trickle, bool reliable, uint8_t turn_mode, bool srtp,
                   IceServerConfiguration config, TraversalRecord traversal, IceAgentEnvironment environment)
    : controlling_(controlling),
      trickle_(trickle),
      reliable_(reliable),
      turn_mode_(turn_mode),
      srtp_(srtp),
      config_(std::move(config)),
      traversal_(std::move(traversal)),
      environment_(std::move(environment)),
      library_(environment_.library ? environment_.library : MakeNiceLibrary()),
      punch_config_(environment_.punch_config ? *environment_.punch_config : ProcessPunchConfig()),
      punch_enabled_(environment_.punch_enabled && punch_config_.enabled == 1 && IsValidPunchConfig(punch_config_)) {}

IceAgent::~IceAgent() {
  // Stop joins the agent thread first, so no handler on it can still be using the identity when it
  // is released.
  Stop();
  MutexLock lock(&identity_mutex_);
  identity_.reset();
}

// Wall-clock time, because it is compared with the expiry of the server credentials; NowMs serves
// for intervals.
int64_t IceAgent::NowUnixS() const {
  return environment_.now_unix_s ? environment_.now_unix_s() : static_cast<int64_t>(std::time(nullptr));
}

int64_t IceAgent::NowMs() { return MonotonicMs(); }

bool IceAgent::IsActive() const { return !stopping_.load() && !closing_.load(); }

// The thread running the main loop owns the context. Before creation and after Stop the pointer is
// null and the answer is false.
bool IceAgent::OnAgentThread() const {
  GMainContext* context = context_.load();
  return context && g_main_context_is_owner(context);
}

// Empty while there is no identity, which CreateIceAgent uses to tell whether the certificate was
// made.
std::string IceAgent::local_fingerprint() const {
  MutexLock lock(&identity_mutex_);
  return identity_ ? identity_->fingerprint : std::string();
}

// Blocks until the agent thread has reported its set-up, and returns 0 only when both the library
// agent and the certificate exist. Each refusal returns -1, and those before the thread starts
// leave the state of an existing agent untouched.
int IceAgent::CreateIceAgent(StateChangedCallback state_changed, NewCandidateCallback new_candidate,
                             GatheringDoneCallback gathering_done, SelectedPairCallback selected_pair,
                             ReceiveCallback receive, DtlsDoneCallback dtls_done, gpointer user_data) {
  if (!direct_mode()) {
    if (IceServerConfigurationExpiresSoon(config_, NowUnixS())) return -1;
  } else {
    const std::string& local = traversal_.local_direct_address;
    const std::string& peer = traversal_.peer_direct_address;
    // Direct mode takes only a valid address pair on an unreliable SRTP transport without TURN;
    // any other mix is refused before a thread is started.
    if (!IsDirectAddressPair(local.data(), local.size(), peer.data(), peer.size()) || reliable_ || turn_mode_ != 0 ||
        !srtp_.load()) {
      return -1;
    }
  }
  // Both conditions are cleared by Stop, so the same object can be created again after it.
  if (thread_.joinable() || initialized_.load()) {
    SV_LOG_ERROR("Nice agent has already been created");
    return -1;
  }
  std::optional<std::pair<uint16_t, uint16_t>> port_range;
  // Only the controlled side of a direct connection reads the port range. A malformed value fails
  // the creation instead of falling back to arbitrary ports.
  if (direct_mode() && !controlling_) {
    if (const char* env = std::getenv("SORVANE_DIRECT_UDP_PORT_RANGE")) {
      port_range = ParseDirectUdpPortRange(env);
      if (!port_range) {
        SV_LOG_ERROR(
            "Invalid SORVANE_DIRECT_UDP_PORT_RANGE: expected a port or an inclusive range between 1 and 65535");
        if (direct_error_callback_) direct_error_callback_(6);
        return -1;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    // Cleared before the thread starts; a result left from an earlier run would end the wait below
    // too soon.
    start_ready_ = false;
    start_result_ = -1;
  }
  closing_ = false;
  closed_ = false;
  // These flags must be down before the thread runs, because DispatchIceCallback drops its work
  // while either stopping_ or closing_ is set.
  stopping_ = false;
  initialized_ = false;
  setup_failed_ = false;
  ice_failed_ = false;
  first_ready_ms_ = 0;
  relayed_pair_ms_ = 0;
  p2p_enhancement_negotiated_ = false;
  punch_negotiated_ = false;
  punch_retry_ = false;
  punch_stable_pair_ = false;
  punch_active_ = false;
  punch_session_id_ = 0;
  {
    MutexLock lock(&sample_mutex_);
    stun_samples_.Clear();
  }
  ResetPunchSession();
  {
    MutexLock lock(&prediction_mutex_);
    predicted_ports_.Clear();
  }
  stream_id_ = 0;
  generation_.fetch_add(1);

  // Stored before the thread starts, since ConfigureAgent hands some of these pointers straight to
  // the library.
  on_state_changed_ = state_changed;
  on_new_candidate_ = new_candidate;
  on_gathering_done_ = gathering_done;
  on_selected_pair_ = selected_pair;
  on_receive_ = receive;
  on_dtls_done_ = dtls_done;
  user_data_ = user_data;
  g_networking_init();
  thread_ = std::thread([this, port_range] { AgentThreadMain(port_range); });

  int result = -1;
  {
    std::unique_lock<std::mutex> lock(start_mutex_);
    // The predicate covers a report that arrives before this wait begins as well as spurious
    // wake-ups.
    start_cv_.wait(lock, [this] { return start_ready_; });
    result = start_result_;
  }
  if (result == 0 && !setup_failed_.load()) {
    GenerateDtlsCertificate(kDtlsCertificateValidityDays);
    if (!local_fingerprint().empty()) return 0;
    // Without a certificate the peer could never verify us; fail now rather
    // than announce a session that can only fail later.
    SV_LOG_ERROR("DTLS certificate could not be made, failing the ICE agent");
    Stop();
    return -1;
  }
  // After a failed set-up the thread ends by itself but stays joinable. Without this join the next
  // CreateIceAgent would be refused, and destroying the thread object would terminate the process.
  if (thread_.joinable()) thread_.join();
  SV_LOG_ERROR("Nice agent initialization failed");
  return -1;
}

// Called once per thread run, either by the fail path or after a complete set-up.
void IceAgent::ReportReady(int result) {
  std::lock_guard<std::mutex> lock(start_mutex_);
  start_ready_ = true;
  start_result_ = result;
  start_cv_.notify_all();
}

// Body of the agent thread: builds context, loop and agent, configures them, reports the result
// and then runs the loop until the close procedure quits it. On failure it releases what it has
// built; after a normal run the references stay for Stop to drop.
void IceAgent::AgentThreadMain(std::optional<std::pair<uint16_t, uint16_t>> port_range) {
  auto fail = [this](NiceAgent* agent, GMainLoop* loop, GMainContext* context) {
    // The shared pointers are cleared before the objects are released, so other threads find null
    // and not a freed object. The report comes last because CreateIceAgent joins this thread as
    // soon as it wakes.
    setup_failed_ = true;
    agent_ = nullptr;
    loop_ = nullptr;
    context_ = nullptr;
    stream_id_ = 0;
    if (agent) g_object_unref(agent);
    if (loop) g_main_loop_unref(loop);
    if (context) {
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    }
    ReportReady(-1);
  };

  GMainContext* context = g_main_context_new();
  if (!context) {
    SV_LOG_ERROR("Failed to create glib main context");
    fail(nullptr, nullptr, nullptr);
    return;
  }
  // GLib code that asks for the thread's default context now attaches its sources to this one, so
  // their callbacks run in the loop below.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  if (!loop) {
    SV_LOG_ERROR("Failed to create glib main loop");
    fail(nullptr, nullptr, context);
    return;
  }
  SV_LOG_INFO(
      "Nice agent init with [trickle ice|{}], [reliable mode|{}], [nomination|regular], [renomination|true], "
      "[consent freshness|true], [turn mode|{}]",
      trickle_, reliable_, TurnModeName(turn_mode_));
  NiceAgent* agent = library_->CreateAgent(context, {controlling_, trickle_, reliable_});
  if (!agent) {
    SV_LOG_ERROR("Failed to create agent_");
    fail(nullptr, loop, context);
    return;
  }
  // Published before ConfigureAgent, which reads context_ back when it attaches the receive
  // callback.
  context_ = context;
  loop_ = loop;
  agent_ = agent;
  if (!ConfigureAgent(agent, port_range)) {
    fail(agent, loop, context);
    return;
  }
  // Set before the report, because the creator may call GatherCandidates or Send as soon as it
  // wakes, and both demand it.
  initialized_ = true;
  setup_failed_ = false;
  ReportReady(0);
  g_main_loop_run(loop);
  g_main_context_pop_thread_default(context);
}

void IceAgent::ConfigureLocalAddresses(NiceAgent* agent) {
  std::vector<std::string> addresses =
      environment_.local_addresses ? environment_.local_addresses() : LocalIpAddresses(/*include_loopback=*/false);
  size_t dropped = 0;
  std::vector<std::string> kept;
  for (const std::string& text : addresses) {
    const DirectAddress parsed = ParseDirectAddress(std::string_view(text).substr(0, text.find('%')), false);
    // A zone suffix alone is enough to drop an address; without one, only an IPv6 address in the
    // link-local range goes. IPv4 addresses without a zone are kept, whatever their range.
    const bool link_local = text.find('%') != std::string::npos ||
                            (parsed.kind == DirectAddressKind::kIpv6 && parsed.IsLinkLocal());
    if (link_local) {
      ++dropped;
    } else {
      kept.push_back(text);
    }
  }
  // Stock libnice gathers on every interface it sees, virtual ones included;
  // the filtered list is therefore always given explicitly.
  // Wired interfaces first, as the extended library orders its gathering;
  // not with a forced relay, where host candidates are never used.
  if (turn_mode_ <= 1) kept = PreferWiredAddresses(*MakeSystemInterfaceSource(), std::move(kept));
  for (const std::string& text : kept) library_->AddLocalAddress(agent, text);
  if (dropped > 0 && !kept.empty()) {
    SV_LOG_INFO("ICE local address policy: excluded {} IPv6 link-local addresses; retained {} addresses", dropped,
                kept.size());
  }
}

// Registers the relays of the signaling configuration with the stream, so stream_id_ must be set
// first. One relay the library accepts is enough; rejected ones are only logged.
bool IceAgent::ConfigureRelays(NiceAgent* agent) {
  if (turn_mode_ == 0) return true;
  // One clock reading serves both the relay credentials and the expiry test, so the two cannot
  // disagree.
  const int64_t now = NowUnixS();
  int registered = 0;
  for (const TurnRelay& relay : BuildTurnRelays(config_, turn_mode_, now)) {
    if (library_->SetRelayInfo(agent, stream_id_.load(), kComponent, relay.host, relay.port, relay.username,
                               relay.credential, relay.is_tcp)) {
      ++registered;
    } else {
      SV_LOG_WARN("libnice rejected TURN/{} relay", relay.is_tcp ? "TCP" : "UDP");
    }
  }
  const bool expiring = IceServerConfigurationExpiresSoon(config_, now);
  if (registered == 0 || expiring) {
    SV_LOG_WARN("No TURN endpoint could be registered from signaling configuration");
    // Mode 1 can still connect without a relay, so it goes on with none registered; the higher
    // modes fail. Credentials about to expire fail every mode that gets here: mode 1 with two
    // registered relays and an expiring configuration returns false.
    return turn_mode_ == 1 && !expiring;
  }
  return true;
}

// Runs on the agent thread before its loop starts, so work queued by a signal waits until set-up
// is over. The stream must exist before the port range, name, relays and receive callback are set,
// as each of them needs its id.
bool IceAgent::ConfigureAgent(NiceAgent* agent, const std::optional<std::pair<uint16_t, uint16_t>>& port_range) {
  const IceLibraryCapabilities& caps = library_->Capabilities();
  if (direct_mode()) {
    const std::string& local = traversal_.local_direct_address;
    const DirectAddress parsed = ParseDirectAddress(local, false);
    // Stock libnice has no peer-address policy; the agent pins the local
    // address and filters remote candidates itself.
    const bool ipv6_ok = parsed.kind != DirectAddressKind::kIpv6 || caps.direct_peer_ipv6 || !caps.direct_peer_address;
    // An IPv6 address is refused only when the library has the peer-address policy but not its
    // IPv6 part. Without any policy it passes, because the agent then filters candidates itself.
    if (!ipv6_ok || !library_->AddLocalAddress(agent, local)) {
      SV_LOG_ERROR("Direct ICE requires the peer-address policy extension");
      return false;
    }
    library_->SetTransports(agent, true, false);
    library_->SetUpnp(agent, false, kUpnpTimeoutMs);
    if (caps.direct_peer_address) library_->SetDirectPeerAddress(agent, traversal_.peer_direct_address);
  } else {
    ConfigureLocalAddresses(agent);
  }
  library_->SetMaxConnectivityChecks(agent, kMaxConnectivityChecks);
  if (!caps.relay_upgrade_timeout) SV_LOG_WARN("libnice has no relay upgrade extension; rebuild dependencies");

  // Mapping samples are only taken from a list the agent gave.
  bool stun_servers_given = false;
  // STUN servers are left out in direct mode and in the relay-only modes, which have no use for a
  // mapped address.
  if (!direct_mode() && turn_mode_ <= 1) {
    const std::string stun_list = FormatStunServerList(config_);
    if (!stun_list.empty()) {
      if (caps.stun_servers) {
        stun_servers_given = library_->SetStunServers(agent, stun_list);
      } else {
        for (const IceServer& entry : config_.servers) {
          // The fallback takes a single server, the first entry that is not a relay.
          // stun_servers_given stays false here, so no mapping signal is connected below.
          if (entry.relay) continue;
          library_->SetStunServer(agent, entry.host, entry.port);
          break;
        }
        SV_LOG_WARN("libnice lacks multi-STUN support; using first endpoint; rebuild dependencies");
      }
    }
  }
  library_->SetControllingMode(agent, controlling_);
  const bool upnp = !direct_mode() && turn_mode_ <= 1 && environment_.allow_upnp;
  library_->SetUpnp(agent, upnp, kUpnpTimeoutMs);

  IceLibrarySignals signals;
  // The gathering and candidate signals go straight to the caller's callbacks with the caller's
  // data, so they skip the IsActive test. The others enter through static members that get this
  // object from agent_data.
  signals.gathering_done = on_gathering_done_;
  signals.gathering_done_data = user_data_;
  signals.new_candidate = on_new_candidate_;
  signals.new_candidate_data = user_data_;
  signals.selected_pair = &IceAgent::OnNiceSelectedPairStatic;
  signals.state_changed = &IceAgent::OnNiceStateChangedStatic;
  signals.check_status = &IceAgent::OnIceCheckStatusStatic;
  if (stun_servers_given) signals.stun_mapping = &IceAgent::OnStunMappingStatic;
  signals.agent_data = this;
  library_->ConnectSignals(agent, signals);
  if (!caps.ice_check_status) SV_LOG_WARN("libnice lacks ICE readiness diagnostics; rebuild dependencies");

  const guint stream = library_->AddStream(agent, 1);
  // libnice numbers streams from 1, so 0 means failure; it also serves as "no stream" throughout
  // this class.
  if (stream == 0) {
    SV_LOG_ERROR("Failed to add stream");
    return false;
  }
  stream_id_ = stream;
  if (port_range) {
    // Has to happen before GatherCandidates, which is when libnice binds its sockets.
    library_->SetPortRange(agent, stream, kComponent, port_range->first, port_range->second);
    SV_LOG_INFO("Direct host ICE UDP port range: {}-{}", port_range->first, port_range->second);
  }
  // GenerateLocalSdp turns this very name into "audio" and "data" for its other two sections; with
  // another name all three would be identical.
  library_->SetStreamName(agent, stream, "video");
  if (!ConfigureRelays(agent)) return false;
  if (turn_mode_ >= 2 && turn_mode_ <= 4) library_->SetForceRelay(agent, true);
  GMainContext* context = context_.load();
  // Attached to the agent's own context, so received data is delivered on the agent thread.
  library_->AttachRecv(agent, stream, kComponent, context, &IceAgent::OnNiceRecv, this);
  return true;
}

// Raises the flag without waiting: from now on Send returns -1 and queued callbacks are dropped.
// Stop is still needed to end the thread and release the agent.
void IceAgent::BeginStop() { stopping_ = true; }

// Callers are serialised, so a second one waits for the first and then returns at once. It must
// not be called on the agent thread, because it joins that thread.
void IceAgent::Stop() {
  MutexLock stop_lock(&stop_mutex_);
  stopping_ = true;
  if (closing_.exchange(true)) return;
  GMainContext* context = context_.load();
  GMainLoop* loop = loop_.load();
  if (context && loop) {
    if (thread_.joinable()) {
      // While the loop runs, its thread owns the context, so the close procedure is queued there
      // and does not race with the signal handlers.
      g_main_context_invoke(
          context,
          [](gpointer self) -> gboolean {
            static_cast<IceAgent*>(self)->RunCloseProcedure();
            return G_SOURCE_REMOVE;
          },
          this);
    } else {
      g_main_loop_quit(loop);
    }
  } else if (loop) {
    g_main_loop_quit(loop);
  }
  // Everything released below is used by the loop, so nothing may go before the thread has ended.
  if (thread_.joinable()) thread_.join();
  {
    // A Send that has passed its checks holds this mutex, so the last reference cannot vanish
    // under it; a later one finds stopping_ set.
    MutexLock send_lock(&send_mutex_);
    if (NiceAgent* agent = agent_.exchange(nullptr)) g_object_unref(agent);
  }
  if (GMainLoop* l = loop_.exchange(nullptr)) g_main_loop_unref(l);
  if (GMainContext* c = context_.exchange(nullptr)) {
    // Sources still queued (dispatched callables) are freed with the context.
    g_main_context_unref(c);
  }
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    start_ready_ = false;
    start_result_ = -1;
  }
  initialized_ = false;
  setup_failed_ = false;
  // Together with the null pointers and the joined thread this puts the object back to where
  // CreateIceAgent accepts it again.
  stream_id_ = 0;
  ResetDtls();
}

// Punching and the handshake timer stop first, so neither acts on a closing stream. Each path must
// end in g_main_loop_quit, here or in OnCloseDone, or the join in Stop would wait forever.
void IceAgent::RunCloseProcedure() {
  StopPunch();
  handshake_timer_.Cancel();
  NiceAgent* agent = agent_.load();
  if (initialized_.load() && agent && stream_id_.load() != 0) {
    library_->CloseAsync(agent, &IceAgent::OnCloseDone, this);
    return;
  }
  closed_ = true;
  if (GMainLoop* loop = loop_.load()) g_main_loop_quit(loop);
}

// Runs when the asynchronous close has finished. The stream is removed while the loop is still
// alive, and quitting the loop lets AgentThreadMain return.
void IceAgent::OnCloseDone(GObject*, GAsyncResult*, gpointer user_data) {
  auto* self = static_cast<IceAgent*>(user_data);
  if (NiceAgent* agent = self->agent_.load(); agent && self->stream_id_.load() != 0) {
    self->library_->RemoveStream(agent, self->stream_id_.load());
  }
  self->stream_id_ = 0;
  self->closed_ = true;
  if (GMainLoop* loop = self->loop_.load()) g_main_loop_quit(loop);
}

// Brings work to the agent thread. A caller already on it runs the callable before this returns;
// from another thread it is queued. Work is dropped silently once stopping has begun.
void IceAgent::DispatchIceCallback(std::function<void()> callable) {
  GMainContext* context = context_.load();
  if (!context || !IsActive() || !callable) return;
  if (g_main_context_is_owner(context)) {
    callable();
    return;
  }
  struct Task {
    IceAgent* agent;
    std::function<void()> callable;
  };
  // The source owns the task: its destroy function deletes it whether the callable ran or the
  // context was freed with the source still queued.
  auto* task = new Task{this, std::move(callable)};
  SV_HANDOFF_RELEASE(task);
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        SV_HANDOFF_ACQUIRE(data);
        auto* task = static_cast<Task*>(data);
        // Asked again because Stop or BeginStop may have come between queueing and running.
        if (task->agent->IsActive()) task->callable();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<Task*>(data); });
}

NiceAgent* IceAgent::UsableAgent() {
  if (!initialized_.load()) {
    SV_LOG_ERROR("Nice agent has not been initialized");
    return nullptr;
  }
  NiceAgent* agent = agent_.load();
  if (!agent) {
    SV_LOG_ERROR("Nice agent is nullptr");
    return nullptr;
  }
  if (closing_.load()) {
    SV_LOG_ERROR("Nice agent is destroyed");
    return nullptr;
  }
  return agent;
}

int IceAgent::GatherCandidates() {
  NiceAgent* agent = UsableAgent();
  if (!agent) return -1;
  if (!library_->GatherCandidates(agent, stream_id_.load())) {
    SV_LOG_ERROR("Failed to start candidate gathering");
    if (direct_mode() && direct_error_callback_) direct_error_callback_(6);
    return -1;
  }
  return 0;
}

// Checked here even where the library filters too: a candidate of another
// address is reported to the session as well as refused.
bool IceAgent::AcceptsDirectCandidate(std::string_view candidate_line) const {
  if (!direct_mode()) return true;
  const std::string address = CanonicalAddress(CandidateAddress(candidate_line));
  // Both sides are put in the same printed form first, so different spellings of one address
  // match. An unreadable one is refused.
  return !address.empty() && address == CanonicalAddress(traversal_.peer_direct_address);
}

// Returns the text unchanged when the library enforces the peer address itself. Otherwise foreign
// candidate lines are left out and all other lines kept, without calling the error callback as
// AddRemoteCandidate does.
std::string IceAgent::FilterDirectCandidates(const std::string& sdp) const {
  if (!direct_mode() || library_->Capabilities().direct_peer_address) return sdp;
  std::string out;
  ForEachSdpLine(sdp, [&](std::string_view line) {
    if (line.starts_with("a=candidate:") && !AcceptsDirectCandidate(line)) return;
    out.append(line);
    out.push_back('\n');
  });
  return out;
}

// Takes one trickled candidate through size, port, parse, component and direct-address checks
// before the library sees it. Returns 0 only when the library added it.
int IceAgent::AddRemoteCandidate(const std::string& candidate) {
  NiceAgent* agent = agent_.load();
  const guint stream = stream_id_.load();
  if (!initialized_.load() || closing_.load() || !agent || stream == 0) {
    SV_LOG_ERROR("Cannot add remote candidate to an inactive ICE agent");
    return -1;
  }
  NiceCandidate* parsed = nullptr;
  // The library wraps an out-of-range port silently; refuse it instead.
  if (candidate.size() <= kMaxRemoteCandidateBytes && candidate.find('\0') == std::string::npos &&
      CandidatePort(candidate)) {
    parsed = library_->ParseRemoteCandidate(agent, stream, candidate);
  }
  if (!parsed) {
    SV_LOG_ERROR("Failed to parse remote ICE candidate");
    return -1;
  }
  // Frees the parsed candidate on every way out, success included, so the call below only borrows
  // it.
  std::unique_ptr<NiceCandidate, decltype(&nice_candidate_free)> holder(parsed, &nice_candidate_free);
  if (parsed->component_id != kComponent) {
    SV_LOG_WARN("Reject ICE candidate for unsupported component {}", parsed->component_id);
    return -1;
  }
  if (!AcceptsDirectCandidate(candidate)) {
    SV_LOG_WARN("Reject ICE candidate outside the direct peer address");
    if (direct_error_callback_) direct_error_callback_(6);
    return -1;
  }
  if (library_->AddRemoteCandidates(agent, stream, kComponent, {parsed}) <= 0) {
    SV_LOG_ERROR("libnice rejected remote ICE candidate");
    return -1;
  }
  // A new remote candidate may give the port prediction something to work with.
  ProbePredictedRemoteCandidates();
  return 0;
}

int IceAgent::SetRemoteCandidateGatheringDone() {
  NiceAgent* agent = agent_.load();
  const guint stream = stream_id_.load();
  if (!initialized_.load() || closing_.load() || !agent || stream == 0) {
    SV_LOG_ERROR("Cannot finish remote gathering on an inactive ICE agent");
    return -1;
  }
  if (!library_->PeerGatheringDone(agent, stream)) {
    SV_LOG_ERROR("libnice rejected remote candidate-gathering-done");
    return -1;
  }
  return 0;
}

// Values from 6 up are this method's own, above libnice's last real state, FAILED, which is 5.
// Stopping is tested first because Stop clears initialized_ but leaves closing_ set, so a stopped
// agent gives 7, not 6.
int IceAgent::GetComponentState() {
  if (stopping_.load() || closing_.load()) return 7;
  if (!initialized_.load()) return 6;
  NiceAgent* agent = agent_.load();
  if (!agent) return 8;
  return library_->ComponentState(agent, stream_id_.load(), kComponent);
}

// Returns 0 only when the whole packet was taken: 1200 bytes sent of 1200 give 0, 800 of 1200 give
// -1. The upper limit is the largest 32-bit length.
int IceAgent::Send(const uint8_t* data, size_t length) {
  if (!data || length == 0 || length > 4294967295ULL || stopping_.load()) return -1;
  MutexLock lock(&send_mutex_);
  // Tested before the lock to turn senders away without waiting, and again here because stopping
  // may have begun while this one waited.
  if (stopping_.load()) return -1;
  if (!initialized_.load()) {
    SV_LOG_ERROR("Nice agent has not been initialized");
    return -1;
  }
  NiceAgent* agent = agent_.load();
  if (!agent) {
    SV_LOG_ERROR("Nice agent is nullptr");
    return -1;
  }
  if (closing_.load()) return -1;
  if (closed_.load()) {
    SV_LOG_ERROR("Nice agent is closed");
    return -1;
  }
  const int sent = library_->Send(agent, stream_id_.load(), kComponent, data, length);
  // Passed on as it is, so a caller can tell a refusal from a failure; the line below would turn a
  // negative value into -1.
  if (sent == kSendRefused) return kSendRefused;
  return sent >= 0 && static_cast<size_t>(sent) == length ? 0 : -1;
}

int IceAgent::SendBatch(const uint8_t* const* data, const size_t* lengths, size_t count) {
  if (!data || !lengths || count == 0 || stopping_.load()) return -1;
  MutexLock lock(&send_mutex_);
  NiceAgent* agent = agent_.load();
  if (stopping_.load() || !initialized_.load() || !agent || closing_.load() || closed_.load()) return -1;
  // Hands back the library's own result, not the 0 or -1 of Send, so callers must not read the two
  // alike.
  return library_->SendMessages(agent, stream_id_.load(), kComponent, data, lengths, count);
}

// Signal handlers.

void IceAgent::OnNiceStateChangedStatic(NiceAgent*, guint stream_id, guint component, guint state,
                                        gpointer user_data) {
  auto* self = static_cast<IceAgent*>(user_data);
  if (!self) return;
  self->DispatchIceCallback([self, stream_id, component, state] { self->HandleStateChanged(stream_id, component, state); });
}

// Runs on the agent thread. After FAILED has been seen once, no further state reaches the
// callback: READY, FAILED, READY reports the first two only.
void IceAgent::HandleStateChanged(guint stream_id, guint component, guint state) {
  if (component != kComponent || stream_id != stream_id_.load()) return;
  if (state == NICE_COMPONENT_STATE_READY) {
    int64_t unset = 0;
    // Stores the time only while the field is still 0, so later returns to READY keep the first
    // one.
    first_ready_ms_.compare_exchange_strong(unset, MonotonicMs());
    NiceAgent* agent = agent_.load();
    if (agent && IsUdpPunchSupported() && punch_negotiated_.load() && punch_deadline_ms_.load() == 0) {
      ReadPunchDeadline(agent);
    }
    MaybeStartDtls();
  }
  if (ice_failed_.load()) return;
  if (state == NICE_COMPONENT_STATE_FAILED) {
    ice_failed_ = true;
    handshake_timer_.Cancel();
  }
  if (state == NICE_COMPONENT_STATE_READY) MaybeStartUdpPunch();
  if (on_state_changed_) on_state_changed_(agent_.load(), stream_id, kComponent, state, user_data_);
}

void IceAgent::OnIceCheckStatusStatic(NiceAgent*, guint stream_id, guint component, gchar* text,
                                      gpointer user_data) {
  auto* self = static_cast<IceAgent*>(user_data);
  if (!self || !text) return;
  // The library's string is only borrowed for the duration of the signal, while the callable may
  // run later, so it is copied.
  std::string report = text;
  self->DispatchIceCallback([stream_id, component, report] {
    // Relay-upgrade events are the library's own debug trail, not readiness.
    if (report.rfind("relay-upgrade ", 0) == 0) return;
    SV_LOG_INFO("ICE readiness stream={} component={}: {}", stream_id, component, report);
  });
}

void IceAgent::OnNiceSelectedPairStatic(NiceAgent* agent, guint stream_id, guint component, gchar* local_foundation,
                                        gchar* remote_foundation, gpointer user_data) {
  auto* self = static_cast<IceAgent*>(user_data);
  if (!self) return;
  std::string local = local_foundation ? local_foundation : "";
  std::string remote = remote_foundation ? remote_foundation : "";
  self->DispatchIceCallback([self, agent, stream_id, component, local, remote] {
    self->HandleSelectedPair(agent, stream_id, component, local, remote);
  });
}

// Bookkeeping covers this agent's own stream and component, but the callback is told of every
// pair.
void IceAgent::HandleSelectedPair(NiceAgent* agent, guint stream_id, guint component,
                                  const std::string& local_foundation, const std::string& remote_foundation) {
  if (component == kComponent && stream_id == stream_id_.load()) {
    const LocalCandidatePair pair = library_->SelectedPair(agent, stream_id, component);
    // Records the moment of the first relayed pair and never moves it, even if the connection
    // later changes pairs.
    if (relayed_pair_ms_.load() == 0 && pair.valid && (pair.local_relayed || pair.remote_relayed)) {
      relayed_pair_ms_ = MonotonicMs();
    }
    {
      MutexLock lock(&selected_mutex_);
      if (pair.valid) {
        selected_remote_ = pair.remote;
      } else {
        // Without a valid pair FromSelectedRemote must not go on matching the previous peer
        // address.
        selected_remote_.reset();
      }
    }
    MaybeStartDtls();
  }
  if (on_selected_pair_) {
    on_selected_pair_(agent, stream_id, component, local_foundation.c_str(), remote_foundation.c_str(), user_data_);
  }
}

void IceAgent::OnNiceRecv(NiceAgent* agent, guint stream_id, guint component, guint length, gchar* bytes,
                          const NiceAddress* from, gpointer user_data) {
  auto* self = static_cast<IceAgent*>(user_data);
  if (!self || !bytes) return;
  // Called directly and not through DispatchIceCallback, because the receive callback already runs
  // on the agent's context and the bytes need no copy.
  self->HandleReceive(agent, stream_id, component, length, bytes, from);
}

void IceAgent::OnStunMappingStatic(NiceAgent*, NiceCandidate* mapping, gchar* server, guint server_port,
                                   guint sequence, gpointer user_data) {
  auto* self = static_cast<IceAgent*>(user_data);
  if (!self || !mapping || !server || !*server) return;
  self->HandleStunMapping(*mapping, server, server_port, sequence);
}

// Feeds one STUN answer into the samples kept per local base address and classifies how the NAT
// maps it. The sample mutex covers adding, snapshots and classification, so they all see the same
// set.
void IceAgent::HandleStunMapping(const NiceCandidate& mapping, std::string_view server, guint server_port,
                                 guint sequence) {
  if (closing_.load()) return;
  const StunMappingSample sample = StunMappingSampleOf(mapping, server, server_port, sequence);
  const std::string key = StunMappingBaseKey(mapping.stream_id, mapping.component_id, mapping.base_addr);
  StunMappingClassification classification;
  {
    MutexLock lock(&sample_mutex_);
    const std::optional<std::vector<StunMappingSample>> samples = stun_samples_.Add(key, sample);
    if (!samples) return;
    if (punch_enabled_) UpdatePunchMappingSnapshots(mapping, sample);
    classification = ClassifyStunMapping(*samples);
  }
  // One sample cannot show how a mapping changes from server to server; two are the least that
  // can. The start is dispatched so that punching begins on the agent thread.
  if (punch_enabled_ && classification.samples > 1) {
    DispatchIceCallback([this] {
      punch_local_mapping_ready_ = true;
      MaybeStartUdpPunch();
    });
  }
  SV_LOG_INFO("ICE STUN sample: sequence={} samples={} mapping={} port_pattern={} step={}", sequence,
              classification.samples, classification.mapping, classification.port_pattern, classification.step);
}

void IceAgent::ProbePredictedRemoteCandidates() {
  NiceAgent* agent = agent_.load();
  const guint stream = stream_id_.load();
  if (!agent || stream == 0 || closing_.load() || !p2p_enhancement_negotiated_.load()) return;
  const LocalCandidatePair pair = library_->SelectedPair(agent, stream, kComponent);
  // A pair with no relay on either side is already direct, so guessing further ports would gain
  // nothing.
  if (pair.valid && !pair.local_relayed && !pair.remote_relayed) return;
  const std::vector<NiceCandidatePtr> remotes = library_->RemoteCandidates(agent, stream, kComponent);
  std::vector<NiceCandidatePtr> predicted;
  {
    MutexLock lock(&prediction_mutex_);
    predicted = PredictRemoteCandidates(remotes, predicted_ports_);
  }
  if (predicted.empty()) return;
  std::vector<const NiceCandidate*> list;
  // The list only borrows the pointers; `predicted` has to outlive the call below.
  for (const NiceCandidatePtr& candidate : predicted) list.push_back(candidate.get());
  const int added = library_->AddRemoteCandidates(agent, stream, kComponent, list);
  SV_LOG_INFO("ICE added {} predicted remote candidates for authenticated checks", std::max(added, 0));
}

// A missing source address counts as a match. With no selected pair, a given address never
// matches.
bool IceAgent::FromSelectedRemote(const NiceAddress* from) {
  if (!from) return true;
  MutexLock lock(&selected_mutex_);
  return selected_remote_ && nice_address_equal(&*selected_remote_, from);
}

void IceAgent::HandleReceive(NiceAgent* agent, guint stream_id, guint component, guint length, gchar* bytes,
                             const NiceAddress* from) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes);
  // Tried on each packet once DTLS is verified, so punching can also start after the last state
  // change or mapping sample.
  if (punch_negotiated_.load() && dtls_verified()) MaybeStartUdpPunch();
  // Punch traffic belongs to the punch runtime alone, never to the transport.
  if (punch_active_.load() && punch::IsPunchFrame(data, length)) {
    RoutePunchFrame(data, length);
    return;
  }
  if (IsDtlsRecord(data, length)) {
    // An unexpected DTLS record is dropped with a warning and does not reach the receive callback
    // as payload.
    if (DtlsNegotiated()) {
      OnDtlsRecord(data, length);
    } else {
      SV_LOG_WARN("Ignoring DTLS record because DTLS was not negotiated");
    }
    return;
  }
  if (on_receive_) on_receive_(agent, stream_id, component, length, bytes, from, user_data_);
}

// Session description.

std::string IceAgent::GenerateLocalSdp() {
  NiceAgent* agent = UsableAgent();
  if (!agent) return {};
  const std::string ice = library_->GenerateLocalSdp(agent);
  // The library describes one stream named "video"; two renamed copies give the audio and data
  // sections, so all three carry the same credentials and candidates.
  std::string sdp = ice + ReplaceAll(ice, "video", "audio") + ReplaceAll(ice, "video", "data");
  const IceLibraryCapabilities& caps = library_->Capabilities();
  // Each extension is announced only when this side can do it; SetRemoteSdp turns it on only if
  // the peer announced it too.
  if (!reliable_ && turn_mode_ <= 1 && caps.relay_upgrade_timeout) {
    sdp += std::string(kRelayUpgradeLine) + "\r\n";
    if (caps.stun_servers) sdp += std::string(kP2pEnhancementLine) + "\r\n";
  }
  if (IsUdpPunchSupported()) {
    sdp += std::string(kUdpPunchLine) + "\r\n";
    sdp += std::string(kUdpPunchRetryLine) + "\r\n";
    sdp += std::string(kUdpPunchStablePairLine) + "\r\n";
    sdp += std::string(kUdpPunchFingerprintPrefix) + std::string(kFingerprintAlgorithm) + local_fingerprint() + "\r\n";
  }
  return sdp;
}

// Appends without a separator, so the given text must already end with a line break.
std::string IceAgent::AppendDtlsSdpAttributes(const std::string& sdp) const {
  return sdp + std::string(kSrtpKeyLayoutLine) + "\r\n" + std::string(kDtlsFingerprintPrefix) +
         std::string(kFingerprintAlgorithm) + local_fingerprint() + "\r\n";
}

// Decides both what GenerateLocalSdp announces and what SetRemoteSdp accepts. It needs a live
// agent, so the answer is false before creation and after Stop, and only mode 1 qualifies.
bool IceAgent::IsUdpPunchSupported() const {
  const IceLibraryCapabilities& caps = library_->Capabilities();
  return !direct_mode() && agent_.load() && !closing_.load() && caps.punch_abi_version == 2 && turn_mode_ == 1 &&
         !reliable_ && caps.relay_upgrade_timeout && caps.stun_servers && punch_enabled_;
}

// Accepts the peer's description, also repeatedly for one session, and settles which extensions
// are used. Once a description has been accepted, the ufrag, the fingerprint and the key layout
// may no longer change.
int IceAgent::SetRemoteSdp(const std::string& sdp) {
  NiceAgent* agent = UsableAgent();
  if (!agent) return -1;
  if (sdp.size() > kMaxRemoteSdpBytes || sdp.find('\0') != std::string::npos) {
    SV_LOG_WARN("Remote SDP refused: {} bytes", sdp.size());
    return -1;
  }
  const std::string ufrag = ParseIceUfragFromSdp(sdp);
  const bool layout = SdpHasLine(sdp, kSrtpKeyLayoutLine);
  RemoteSdpFingerprints fingerprints;
  {
    MutexLock lock(&remote_mutex_);
    // A different ufrag would mean an ICE restart, which this transport does not take; the peer
    // needs a new agent for it.
    if (ufrag.empty() || (!remote_ufrag_.empty() && remote_ufrag_ != ufrag)) return -1;
    fingerprints = ParseDtlsFingerprintFromSdp(sdp);
    if (!fingerprints.ok || fingerprints.sdp.empty()) return -1;
    // The DTLS fingerprint takes precedence; the one on the punch line serves only when it is
    // absent.
    const std::string& expected = !fingerprints.dtls.empty() ? fingerprints.dtls : fingerprints.punch;
    if (!remote_fingerprint_.empty() && remote_fingerprint_ != expected) return -1;
    if (!remote_ufrag_.empty() && layout != rfc5764_key_layout_) {
      SV_LOG_ERROR("Changed SRTP key layout requires a new ICE transport");
      return -1;
    }
    remote_fingerprint_ = expected;
    rfc5764_key_layout_ = layout;
  }
  // Without a DTLS fingerprint the peer does not offer SRTP over DTLS, so it is switched off for
  // this side too.
  if (fingerprints.dtls.empty()) srtp_ = false;

  const IceLibraryCapabilities& caps = library_->Capabilities();
  bool relay_upgrade = false;
  if (!direct_mode() && caps.relay_upgrade_timeout) {
    // Needs both peers, an unreliable transport and a mode that may still find a direct path.
    // Otherwise the timeout is set to 0, which also takes back what an earlier description had
    // set.
    relay_upgrade = !reliable_ && SdpHasRelayUpgrade(sdp) && turn_mode_ <= 1;
    if (relay_upgrade) {
      p2p_enhancement_negotiated_ = SdpHasP2pEnhancement(sdp) && caps.stun_servers;
      library_->SetRelayUpgradeTimeout(agent, environment_.relay_upgrade_timeout_ms);
    } else {
      p2p_enhancement_negotiated_ = false;
      library_->SetRelayUpgradeTimeout(agent, 0);
    }
  }

  const std::string local_ufrag = library_->LocalUfrag(agent, stream_id_.load());
  // The controlling side's ufrag goes first on both ends, so the two peers derive the same session
  // id from swapped local and remote values.
  const std::vector<uint8_t> pair =
      controlling_ ? punch::EncodeUfragPair(local_ufrag, ufrag) : punch::EncodeUfragPair(ufrag, local_ufrag);
  uint64_t session_id = 0;
  if (!pair.empty()) {
    const auto tag = punch::SessionTagOf(pair);
    // Packs the first eight tag bytes with the first one highest: 01, 02, 03 and so on give
    // 0x010203... An empty pair leaves the id at 0.
    for (int i = 0; i < 8; ++i) session_id = (session_id << 8) | tag[static_cast<size_t>(i)];
  }
  punch_session_id_ = session_id;

  const bool punch = relay_upgrade && IsUdpPunchSupported() && SdpHasUdpPunch(sdp) &&
                     (srtp_.load() || !fingerprints.punch.empty());
  punch_negotiated_ = punch;
  punch_retry_ = punch && SdpHasUdpPunchRetry(sdp);
  // Each step builds on the one before: stable pair needs retry, and retry needs punching.
  punch_stable_pair_ = punch_retry_.load() && SdpHasUdpPunchStablePair(sdp);

  // The flags are set first because the agent thread may report READY as soon as the library has
  // the candidates, and HandleStateChanged reads them. A failed parse takes them back.
  if (library_->ParseRemoteSdp(agent, FilterDirectCandidates(fingerprints.sdp)) < 0) {
    punch_negotiated_ = false;
    punch_retry_ = false;
    punch_stable_pair_ = false;
    SV_LOG_ERROR("Failed to parse remote SDP");
    return -1;
  }
  {
    MutexLock lock(&remote_mutex_);
    // Bound only after the library took the description, so a failed attempt may be repeated with
    // another ufrag, though the fingerprint stored above must still match.
    if (remote_ufrag_.empty()) remote_ufrag_ = ufrag;
  }
  // Raised last, so a first description that is refused never makes HandleReceive divert packets
  // to the punch code.
  if (punch) punch_active_ = true;
  ProbePredictedRemoteCandidates();
  return 0;
}

}  // namespace sorvane
