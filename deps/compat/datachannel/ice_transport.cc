/*
 * Connects two peers through libnice: it gathers local candidates, takes the remote ones, and
 * carries datagrams over the pair that ICE selects. One shared IceMainLoop runs the GLib loop on
 * its own thread, and the signals and received datagrams of the agents arrive there as static
 * callbacks that forward to their IceTransport. Public calls may come from other threads; they
 * borrow the agent by reference under agent_mutex_, while mutex_ guards the reported states. The
 * usual order is construct, set the roles and credentials, gather, add remote candidates, and
 * Stop, which detaches the callbacks before the agent is closed.
 */
#include "datachannel/ice_transport.h"

#include <agent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <random>
#include <stdexcept>

namespace rtc::impl {
namespace {

// Regular nomination and consent freshness (RFC 7675); libnice's own trickle
// mode stays off.
constexpr guint kAgentOptions = NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_CONSENT_FRESHNESS;
// The agent's stream is created with a single component, and libnice numbers components from 1.
constexpr guint kComponent = 1;
constexpr size_t kMaxStunServers = 8;

// Lets unique_ptr give back exactly one GObject reference, whether it came from creating the agent
// or from Agent().
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AgentRef = std::unique_ptr<NiceAgent, Unref>;

std::string WithoutAttributePrefix(std::string line) {
  // Candidates are accepted with or without the SDP prefix and line ending: "a=candidate:1\r\n"
  // and "candidate:1" both come out as "candidate:1".
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string CandidateLine(NiceAgent* agent, NiceCandidate* candidate) {
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
  // A candidate that libnice can't write gives an empty line, which OnCandidate drops. The string
  // is ours to free, and g_free accepts null.
  std::string line = sdp ? WithoutAttributePrefix(sdp) : std::string();
  g_free(sdp);
  return line;
}

// Every numeric address `host` resolves to, in the resolver's order.
std::vector<std::string> ResolveAll(const std::string& host) {
  // Blocks for as long as the resolver takes. A failed lookup gives an empty list, not an error.
  std::vector<std::string> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without one socket type the resolver would list an address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return addresses;
  for (addrinfo* it = results; it != nullptr; it = it->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(it->ai_addr, it->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(results);
  return addresses;
}

}  // namespace

const char* IceStateName(IceTransport::State state) {
  switch (state) {
    case IceTransport::State::New: return "New";
    case IceTransport::State::Checking: return "Checking";
    case IceTransport::State::Connected: return "Connected";
    case IceTransport::State::Completed: return "Completed";
    case IceTransport::State::Failed: return "Failed";
    case IceTransport::State::Disconnected: return "Disconnected";
    case IceTransport::State::Closed: return "Closed";
  }
  return "Unknown";
}

std::string StunServerList(const std::vector<IceServer>& servers) {
  std::string list;
  size_t count = 0;
  for (const IceServer& server : servers) {
    // Entries skipped here don't count towards the limit, so eight usable servers are taken
    // however many others stand between them.
    if (server.type != IceServer::Type::Stun || server.hostname.empty()) continue;
    if (count++ == kMaxStunServers) break;
    if (!list.empty()) list += ',';
    // A colon in the host can only be an IPv6 address, which needs brackets to keep it apart from
    // the port. Host "a" with port 0 and host "::1" with port 5000 give "a:3478,[::1]:5000".
    const bool ipv6 = server.hostname.find(':') != std::string::npos;
    list += ipv6 ? "[" + server.hostname + "]" : server.hostname;
    list += ':' + std::to_string(server.port == 0 ? 3478 : server.port);
  }
  return list;
}

IceMainLoop::IceMainLoop() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Returns null when no thread can be started. Shared() turns that into a null loop, and the
  // IceTransport constructor into an exception.
  thread_ = g_thread_try_new("rtc ice", [](gpointer loop) -> gpointer {
    // The loop's context is this thread's default, so completions that
    // libnice posts there (the agents' asynchronous close) run here.
    GMainContext* context = g_main_loop_get_context(static_cast<GMainLoop*>(loop));
    g_main_context_push_thread_default(context);
    g_main_loop_run(static_cast<GMainLoop*>(loop));
    g_main_context_pop_thread_default(context);
    // Parked, not ended, while the process exits: what OpenSSL and GLib keep
    // for this thread stays theirs, and nothing runs here any more.
    Shared()->Park();
    return nullptr;
  }, loop_, nullptr);
}

IceMainLoop* IceMainLoop::Shared() {
  // Created on the first call and never deleted, since the parked thread goes on using it during
  // exit. A failure to start is remembered too: later calls return null without another try.
  static IceMainLoop* const loop = [] {
    auto* created = new IceMainLoop;
    if (created->thread_ == nullptr) return static_cast<IceMainLoop*>(nullptr);
    std::atexit([] { Shared()->Shutdown(); });
    return created;
  }();
  return loop;
}

void IceMainLoop::CloseAgent(NiceAgent* agent) {
  {
    std::lock_guard lock(closing_mutex_);
    // Counted before the close begins, so Shutdown can't see zero while one is under way.
    ++closing_;
  }
  nice_agent_close_async(agent, [](GObject* source, GAsyncResult*, gpointer data) {
    // Gives up the reference that the transport handed over. It has to last until here because the
    // close works on the agent until it completes.
    g_object_unref(source);
    auto* loop = static_cast<IceMainLoop*>(data);
    std::lock_guard lock(loop->closing_mutex_);
    --loop->closing_;
    loop->closed_.notify_all();
  }, this);
}

void IceMainLoop::Shutdown() {
  {
    std::unique_lock lock(closing_mutex_);
    // The loop must still be running for this wait, because the completions that lower the count
    // run on it. Each of the two waits is limited to 2 s, so exit is held up by about 4 s at most.
    closed_.wait_for(lock, std::chrono::seconds(2), [&] { return closing_ == 0; });
  }
  g_main_loop_quit(loop_);
  std::unique_lock lock(closing_mutex_);
  closed_.wait_for(lock, std::chrono::seconds(2), [&] { return parked_; });
}

void IceMainLoop::Park() {
  std::unique_lock lock(closing_mutex_);
  // Tells Shutdown that the loop has returned. The wait below gives the mutex back, so Shutdown
  // can go on.
  parked_ = true;
  closed_.notify_all();
  // The process ends around this wait.
  closed_.wait(lock, [] { return false; });
}

void IceMainLoop::Run(const std::function<void()>& task) {
  // On the loop thread the task runs at once; queueing it and waiting would block the only thread
  // that could run it.
  if (OnLoopThread()) {
    task();
    return;
  }
  // Lives on the caller's stack, which is sound only because Run does not return before done is
  // set.
  struct Call {
    const std::function<void()>* task;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  } call{&task, {}, {}, false};
  g_main_context_invoke(context_, [](gpointer data) -> gboolean {
    auto* c = static_cast<Call*>(data);
    (*c->task)();
    // The notification is made with the mutex held. Otherwise the caller could see done, return
    // and destroy the condition variable before it is notified.
    std::lock_guard lock(c->mutex);
    c->done = true;
    c->done_cv.notify_all();
    return G_SOURCE_REMOVE;
  }, &call);
  std::unique_lock lock(call.mutex);
  call.done_cv.wait(lock, [&] { return call.done; });
}

IceTransport::IceTransport(const Configuration& config, CandidateCallback on_candidate, StateCallback on_state,
                           GatheringStateCallback on_gathering)
    : loop_(IceMainLoop::Shared()),
      on_candidate_(std::move(on_candidate)),
      on_state_(std::move(on_state)),
      on_gathering_(std::move(on_gathering)) {
  TransportLog(TransportLogLevel::Debug, "Initializing ICE transport (libnice)");
  if (loop_ == nullptr) throw std::logic_error("Main loop for nice agent is not created");
  // Held by AgentRef until the last line, so that each throw below releases the agent. It is bound
  // to the shared loop's context, where its timers and sockets are served.
  AgentRef agent(nice_agent_new_full(loop_->context(), NICE_COMPATIBILITY_RFC5245,
                                     static_cast<NiceAgentOption>(kAgentOptions)));
  if (!agent) throw std::runtime_error("Failed to create the nice agent");
  stream_ = nice_agent_add_stream(agent.get(), 1);
  // libnice numbers streams from 1 and returns 0 for failure.
  if (stream_ == 0) throw std::runtime_error("Failed to add a stream");

  const bool relay_only = config.iceTransportPolicy == TransportPolicy::Relay;
  g_object_set(agent.get(), "controlling-mode", TRUE, nullptr);
  g_object_set(agent.get(), "ice-udp", TRUE, nullptr);
  g_object_set(agent.get(), "ice-tcp", config.enableIceTcp ? TRUE : FALSE, nullptr);
  g_object_set(agent.get(), "stun-initial-timeout", 500u, nullptr);
  g_object_set(agent.get(), "stun-max-retransmissions", 3u, nullptr);
  g_object_set(agent.get(), "stun-pacing-timer", 25u, nullptr);
  g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
  // Relay-only wins over enableUpnp, because a mapped port would offer a direct path.
  const bool upnp = config.enableUpnp && !relay_only;
  g_object_set(agent.get(), "force-relay", relay_only ? TRUE : FALSE, "upnp", upnp ? TRUE : FALSE, nullptr);
  g_object_set(agent.get(), "upnp-timeout", 3000u, nullptr);

  if (config.proxyServer) {
    const ProxyServer& proxy = *config.proxyServer;
    // Stays 0, which is libnice's "no proxy", when the type is not one of the two known ones.
    guint type = 0;
    if (proxy.type == ProxyServer::Type::Http) {
      type = NICE_PROXY_TYPE_HTTP;
    } else if (proxy.type == ProxyServer::Type::Socks5) {
      type = NICE_PROXY_TYPE_SOCKS5;
    } else {
      TransportLog(TransportLogLevel::Warning, "Proxy server type is not supported");
    }
    g_object_set(agent.get(), "proxy-type", type, nullptr);
    g_object_set(agent.get(), "proxy-ip", proxy.hostname.c_str(), nullptr);
    g_object_set(agent.get(), "proxy-port", guint{proxy.port}, nullptr);
    if (proxy.username) g_object_set(agent.get(), "proxy-username", proxy.username->c_str(), nullptr);
    if (proxy.password) g_object_set(agent.get(), "proxy-password", proxy.password->c_str(), nullptr);
  }
  if (config.enableIceUdpMux) TransportLog(TransportLogLevel::Warning, "ICE UDP mux is not available with libnice");

  // TURN servers in random order, so that peers spread over them.
  std::vector<IceServer> shuffled = config.iceServers;
  // One generator per thread, seeded once, so transports built at the same time need no lock. Only
  // the TURN loop uses the shuffled copy; STUN servers keep their configured order.
  thread_local std::mt19937 random{std::random_device{}()};
  std::shuffle(shuffled.begin(), shuffled.end(), random);

  // Asked at run time, because not every libnice has this property. Without it a single server can
  // be set, so the first STUN host that resolves is taken and the others are left unused.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "stun-servers") != nullptr) {
    const std::string list = StunServerList(config.iceServers);
    if (!list.empty()) g_object_set(agent.get(), "stun-servers", list.c_str(), nullptr);
  } else {
    for (const IceServer& server : config.iceServers) {
      if (server.type != IceServer::Type::Stun || server.hostname.empty()) continue;
      const auto addresses = ResolveAll(server.hostname);
      if (addresses.empty()) continue;
      g_object_set(agent.get(), "stun-server", addresses[0].c_str(), "stun-server-port",
                   guint{server.port == 0 ? uint16_t{3478} : server.port}, nullptr);
      break;
    }
  }
  for (const IceServer& server : shuffled) {
    if (server.type == IceServer::Type::Turn && !server.hostname.empty()) AddTurnServer(agent.get(), server);
  }
  if (config.bindAddress) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, config.bindAddress->c_str()) ||
        !nice_agent_add_local_address(agent.get(), &address)) {
      // The agent has not been stored in agent_ yet, so AgentRef frees it, and no signal handler
      // holds this pointer.
      throw std::runtime_error("Invalid ICE bind address " + *config.bindAddress);
    }
  }

  // Connected before gathering can start, so no candidate or state change is missed. The handlers
  // get a bare pointer to this object, which is why Stop must remove them before it goes away.
  g_signal_connect(agent.get(), "component-state-changed", G_CALLBACK(&IceTransport::OnComponentState), this);
  g_signal_connect(agent.get(), "new-candidate-full", G_CALLBACK(&IceTransport::OnCandidate), this);
  g_signal_connect(agent.get(), "candidate-gathering-done", G_CALLBACK(&IceTransport::OnGatheringDone), this);
  nice_agent_set_stream_name(agent.get(), stream_, "application");
  nice_agent_set_port_range(agent.get(), stream_, kComponent, config.portRangeBegin, config.portRangeEnd);
  nice_agent_attach_recv(agent.get(), stream_, kComponent, loop_->context(), &IceTransport::OnNiceReceive, this);
  std::lock_guard lock(agent_mutex_);
  // Publishes the finished agent; from here Stop, not AgentRef, is responsible for its reference.
  agent_ = agent.release();
}

void IceTransport::AddTurnServer(NiceAgent* agent, const IceServer& server) {
  NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
  if (server.relayType == IceServer::RelayType::TurnTcp) type = NICE_RELAY_TYPE_TURN_TCP;
  if (server.relayType == IceServer::RelayType::TurnTls) type = NICE_RELAY_TYPE_TURN_TLS;
  // With port 0 a TLS relay gets 5349, and UDP and TCP relays get 3478.
  const guint port = server.port != 0 ? server.port : (type == NICE_RELAY_TYPE_TURN_TLS ? 5349 : 3478);
  const auto addresses = ResolveAll(server.hostname);
  // A server that does not resolve is only logged; the loop below then has nothing to add, and the
  // transport can still use other candidates.
  if (addresses.empty()) {
    TransportLog(TransportLogLevel::Warning, "TURN server address resolution failed: " + server.hostname);
  }
  // Each address becomes a relay entry of its own, so a host with both IPv4 and IPv6 addresses can
  // be reached over either.
  for (const std::string& address : addresses) {
    nice_agent_set_relay_info(agent, stream_, kComponent, address.c_str(), port, server.username.c_str(),
                              server.password.c_str(), type);
  }
}

IceTransport::~IceTransport() { Stop(); }

void IceTransport::Stop() {
  NiceAgent* agent = nullptr;
  {
    std::lock_guard lock(agent_mutex_);
    // The swap lets one caller take the agent; a later or concurrent call finds null and returns.
    // Agent() also gives null from now on, so new operations fail quietly.
    std::swap(agent, agent_);
  }
  if (agent == nullptr) return;
  // On the loop thread no signal of this agent is running, and after the
  // handlers are gone none can start.
  loop_->Run([&] {
    // Run waits for this task, so when it returns no callback can still be using this object.
    // Called from a callback on the loop thread, the task runs directly.
    g_signal_handlers_disconnect_by_data(agent, this);
    nice_agent_attach_recv(agent, stream_, kComponent, loop_->context(), nullptr, nullptr);
    // Passes on our reference. Threads that borrowed the agent through Agent() keep theirs until
    // they are done.
    loop_->CloseAgent(agent);
  });
  // Comes last and is final: ChangeState accepts nothing after Closed.
  ChangeState(State::Closed);
}

NiceAgent* IceTransport::Agent() const {
  std::lock_guard lock(agent_mutex_);
  // The extra reference is taken under the lock, so a Stop on another thread can't free the agent
  // in between. The caller must release it, which the methods here do with AgentRef. Null after
  // Stop.
  return agent_ ? static_cast<NiceAgent*>(g_object_ref(agent_)) : nullptr;
}

void IceTransport::SetControlling(bool controlling) {
  AgentRef agent(Agent());
  if (agent) g_object_set(agent.get(), "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

std::pair<std::string, std::string> IceTransport::LocalCredentials() const {
  AgentRef agent(Agent());
  std::pair<std::string, std::string> credentials;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (agent && nice_agent_get_local_credentials(agent.get(), stream_, &ufrag, &pwd)) {
    // Both strings stay empty when the transport is stopped or libnice has no credentials to give.
    credentials = {ufrag ? ufrag : "", pwd ? pwd : ""};
  }
  g_free(ufrag);
  g_free(pwd);
  return credentials;
}

bool IceTransport::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  AgentRef agent(Agent());
  return agent && nice_agent_set_remote_credentials(agent.get(), stream_, ufrag.c_str(), pwd.c_str());
}

bool IceTransport::AddRemoteCandidate(const std::string& candidate) {
  AgentRef agent(Agent());
  if (!agent) return false;
  // Strips a prefix that may be there and adds it again, so the parser gets exactly one "a=" and
  // no line ending.
  const std::string line = "a=" + WithoutAttributePrefix(candidate);
  NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(agent.get(), stream_, line.c_str());
  if (parsed == nullptr) {
    TransportLog(TransportLogLevel::Warning, "Unreadable remote ICE candidate");
    return false;
  }
  GSList* list = g_slist_append(nullptr, parsed);
  const int added = nice_agent_set_remote_candidates(agent.get(), stream_, kComponent, list);
  // Frees the list and the parsed candidate in it, whether or not libnice took the candidate.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  // The call returns the number of candidates added and a negative value on error, so both 0 and
  // an error count as refused.
  return added > 0;
}

void IceTransport::SetRemoteGatheringDone() {
  AgentRef agent(Agent());
  if (agent) nice_agent_peer_candidate_gathering_done(agent.get(), stream_);
}

bool IceTransport::GatherLocalCandidates() {
  AgentRef agent(Agent());
  if (!agent) return false;
  // Set before the start, because the done signal can arrive on the loop thread before the call
  // returns. Set afterwards, InProgress could overwrite Complete.
  ChangeGathering(GatheringState::InProgress);
  if (!nice_agent_gather_candidates(agent.get(), stream_)) {
    TransportLog(TransportLogLevel::Error, "ICE candidate gathering could not start");
    return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> IceTransport::SelectedPair() const {
  AgentRef agent(Agent());
  // These point to candidates that belong to the agent and are not freed here; the borrowed
  // reference keeps the agent alive while they are turned into text.
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!agent || !nice_agent_get_selected_pair(agent.get(), stream_, kComponent, &local, &remote) || !local ||
      !remote) {
    return std::nullopt;
  }
  return std::make_pair(CandidateLine(agent.get(), local), CandidateLine(agent.get(), remote));
}

bool IceTransport::Send(std::span<const uint8_t> datagram) {
  AgentRef agent(Agent());
  if (!agent) return false;
  const State current = state();
  // Datagrams are refused, not queued, until a pair works, and again after a disconnect. A
  // negative result from libnice below is reported as false as well.
  if (current != State::Connected && current != State::Completed) return false;
  return nice_agent_send(agent.get(), stream_, kComponent, static_cast<guint>(datagram.size()),
                         reinterpret_cast<const gchar*>(datagram.data())) >= 0;
}

IceTransport::State IceTransport::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

IceTransport::GatheringState IceTransport::gatheringState() const {
  std::lock_guard lock(mutex_);
  return gathering_;
}

void IceTransport::ChangeState(State state) {
  {
    std::lock_guard lock(mutex_);
    // Repeats are dropped, and Closed can't be left: a Failed that arrives after Stop changes
    // nothing and is not reported.
    if (state_ == state || state_ == State::Closed) return;
    state_ = state;
  }
  TransportLog(TransportLogLevel::Info, std::string("ICE state: ") + IceStateName(state));
  // Runs after mutex_ is released, so the callback may read state() or call Stop. It runs on the
  // thread that caused the change: the loop thread for libnice's signals, the caller's for Stop.
  GuardedCall("ICE state", on_state_, state);
}

void IceTransport::ChangeGathering(GatheringState state) {
  {
    std::lock_guard lock(mutex_);
    // Repeated values are not reported, and as with ChangeState the callback runs outside the
    // lock.
    if (gathering_ == state) return;
    gathering_ = state;
  }
  GuardedCall("ICE gathering state", on_gathering_, state);
}

void IceTransport::OnComponentState(NiceAgent*, guint, guint, guint nice_state, gpointer data) {
  auto* self = static_cast<IceTransport*>(data);
  // Runs on the loop thread. CONNECTED means that a pair works, and READY that nomination has
  // finished, hence Completed; data can be sent in both.
  switch (nice_state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      self->ChangeState(State::Checking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
      self->ChangeState(State::Connected);
      break;
    case NICE_COMPONENT_STATE_READY:
      self->ChangeState(State::Completed);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      self->ChangeState(State::Failed);
      break;
    case NICE_COMPONENT_STATE_DISCONNECTED: {
      // libnice starts there; only a fall from a working pair counts.
      const State current = self->state();
      // DISCONNECTED while New or Checking leaves the state alone; after Connected it becomes
      // Disconnected, and a later CONNECTING moves it back to Checking.
      if (current == State::Connected || current == State::Completed) self->ChangeState(State::Disconnected);
      break;
    }
    default:
      break;
  }
}

void IceTransport::OnCandidate(NiceAgent* agent, void* candidate, gpointer data) {
  auto* self = static_cast<IceTransport*>(data);
  const std::string line = CandidateLine(agent, static_cast<NiceCandidate*>(candidate));
  // Each candidate is passed on as it is found, without "a=", on the loop thread; a slow callback
  // holds up the other agents too.
  if (!line.empty()) GuardedCall("ICE candidate", self->on_candidate_, line);
}

void IceTransport::OnGatheringDone(NiceAgent*, guint, gpointer data) {
  static_cast<IceTransport*>(data)->ChangeGathering(GatheringState::Complete);
}

void IceTransport::OnNiceReceive(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self) {
  // The span points into the buffer libnice passed to this call, so a receiver that needs the
  // bytes later must copy them.
  static_cast<IceTransport*>(self)->DeliverUp({reinterpret_cast<const uint8_t*>(data), length});
}

}  // namespace rtc::impl
