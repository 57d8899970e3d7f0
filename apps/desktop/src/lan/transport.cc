/*
 * Runs encrypted WebSocket channels on a local network, inbound through listeners and outbound by
 * address or by name. One network thread runs the io_context and owns the maps of listeners,
 * channels and dials; the public methods post steps to it, and what happens comes back as events
 * that TakeEvents hands over. A dial by name looks the name up on a separate thread pool and then
 * races up to two connection attempts; the first to pass the opening checks lends its send, close
 * and abort functions to the parent channel the caller holds. A channel's end goes through Fail,
 * which acts once per channel and reports Closed or moves the dial on. Stop posts the shutdown and
 * joins the network thread, so it has to run on some other thread.
 */
#include "lan/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <resolv.h>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/server.hpp>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "lan/certificate_check.h"
#include "lan/local_addresses.h"
#include "lan/websocket_frames.h"
#include "rtc/sorvane.h"

namespace brennvale::lan {

using Channel = Transport::Channel;
using ChannelPtr = std::shared_ptr<Channel>;
using Clock = std::chrono::steady_clock;

namespace {

using ServerEndpoint = websocketpp::server<LanServerConfig>;
using ClientEndpoint = websocketpp::client<LanClientConfig>;
using Hdl = websocketpp::connection_hdl;
using SslContext = asio::ssl::context;
using SslContextPtr = std::shared_ptr<SslContext>;
using Message = LanServerConfig::message_type::ptr;

// Counts entries in the channels map, where an ended connection stays until OnEnded erases it. The
// parent channel of a dial by name has no entry; its attempts do.
constexpr size_t kMaxChannels = 24;
// Only dials by name are counted, but ConnectStep refuses a dial by plain address as well while
// this many are running.
constexpr size_t kMaxDials = 24;
// Holds back new connections only. PushEvent does not look at it, so channels that already exist
// can still queue messages and their Closed event beyond this number.
constexpr size_t kMaxWaitingEvents = 64;
// Inbound channels that the application has not yet passed to Accept, over all listeners of one
// transport.
constexpr uint64_t kMaxPendingInbound = 16;
// Of those, how many one source address may hold.
constexpr size_t kMaxPendingPerAddress = 4;
constexpr size_t kMaxCandidates = 16;
// Per dial. ContinueDial throws away the addresses still waiting once this many attempts were
// started.
constexpr uint32_t kMaxAttempts = 16;
// Lookups queued and running together, for the whole process and not per transport. With four
// resolver threads, up to twenty of them are waiting for a thread.
constexpr int kMaxLookupsInFlight = 24;

// Address text of a socket end: IPv4 dotted (also for a mapped IPv6), IPv6
// standard text with "%" and the numeric scope when it has one.
std::string AddressText(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const asio::ip::address_v6 v6 = address.to_v6();
  // On a dual-stack socket an IPv4 peer shows up as ::ffff:a.b.c.d. Writing it as a.b.c.d lets it
  // compare equal to the same address seen on an IPv4 socket.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  const auto bytes = v6.to_bytes();
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) return {};
  std::string out = text;
  // inet_ntop knows nothing of scopes, so the zone is appended by hand: fe80::1 on interface 3
  // becomes "fe80::1%3".
  if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
  return out;
}

std::string Base64(const unsigned char* bytes, size_t length) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44
  // characters. The zero byte that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((length + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

// Compares text, so the address has to be spelled the way ListLocalAddresses spells it, including
// the zone if there is one.
bool IsListedLocalAddress(const std::string& address) {
  for (const LocalAddress& local : ListLocalAddresses(LocalAddressFilter::AnyInterface)) {
    if (local.address == address) return true;
  }
  return false;
}

// The WebSocket layer passes socket errors on in categories of its own, so
// the system value decides.
bool IsErrno(const std::error_code& ec, int value, std::errc portable) {
  return ec == portable || ec.value() == value;
}

// The two fixed texts can be matched by a caller; any other error carries the system's message.
// Also used directly where an error is already known to be set.
[[noreturn]] void ThrowListenErrorCode(const std::error_code& ec) {
  if (IsErrno(ec, EADDRINUSE, std::errc::address_in_use)) throw std::runtime_error("LanPortInUse");
  if (IsErrno(ec, EACCES, std::errc::permission_denied)) throw std::runtime_error("LanPortPermissionDenied");
  throw std::runtime_error("Cannot listen on LAN port: " + ec.message());
}

// Does nothing when ec is clear, so it can follow each socket step directly.
void ThrowListenError(const std::error_code& ec) {
  if (ec) ThrowListenErrorCode(ec);
}

// The query is an absolute name ("studio.lan."). glibc's hosts-file source
// never matches a name written with the root dot, so the name goes out
// without it, and this resolver thread is told not to try the search list:
// the same lookup of the name alone, the hosts file included.
int SystemResolve(const std::string& query, uint32_t port, std::vector<std::string>& addresses) {
  std::string name = query;
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
    // A fresh read of resolv.conf per lookup; NORELOAD keeps the two
    // changes for the getaddrinfo below.
    if (res_init() == 0) {
      _res.options &= ~static_cast<decltype(_res.options)>(RES_DNSRCH | RES_DEFNAMES);
      _res.options |= RES_NORELOAD;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type; the stream hint
  // keeps it to one entry.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port goes in as decimal digits, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &result);
  // An EAI_ code, not an errno. Nothing was allocated in this case, so there is nothing to free.
  if (rc != 0) return rc;
  for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &v4->sin_addr, 4);
      addresses.push_back(AddressText(asio::ip::address_v4(bytes)));
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6->sin6_addr, 16);
      // The scope has to travel with the address: a link-local address such as fe80::1 cannot be
      // connected to without knowing its interface.
      addresses.push_back(AddressText(asio::ip::address_v6(bytes, v6->sin6_scope_id)));
    }
  }
  freeaddrinfo(result);
  return 0;
}

// The name query's shared state: who waits for the answer.
struct NameLookup {
  std::mutex mutex;
  // Null means nobody waits any more. The resolver thread calls it with the mutex held and
  // FinishDial clears it under the same mutex, so once FinishDial has passed that point no call is
  // running or can start. This matters because the function holds a plain pointer to the Impl.
  std::function<void(int, std::vector<std::string>)> deliver GUARDED_BY(mutex);
};

// Process-wide pool of four resolver threads; jobs wait in an unbounded
// queue, lookups in flight are bounded by the counter.
class ResolverPool {
 public:
  static ResolverPool& Instance() {
    // Never deleted, because the detached threads go on using the mutex and the queue until the
    // process ends.
    static ResolverPool* pool = new ResolverPool();  // outlives every transport
    return *pool;
  }
  // Raised by Resolve before it queues a job and lowered once on each path through that job. A
  // path that forgot to would use up a slot for good.
  std::atomic<int> in_flight{0};
  void Queue(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    ready_.notify_one();
  }

 private:
  ResolverPool() {
    for (int i = 0; i < 4; ++i) std::thread([this] { Work(); }).detach();
  }
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The condition covers spurious wakeups and also a job queued before this thread began to
        // wait, whose notification nobody heard.
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so a lookup that takes seconds holds up neither Queue nor the other
      // three threads. An exception leaving the job would end the process; the job built in
      // Resolve catches std::exception around the resolver call for that reason.
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
};

}  // namespace

// The comparisons are exact. A query string after the path fails, and so does a second subprotocol
// offered beside the right one. Content-Length may be missing or "0"; "00" is refused.
bool IsLanUpgradeRequest(const std::string& target, const std::string& body, const std::string& transfer_encoding,
                         const std::string& content_length, const std::vector<std::string>& subprotocols) {
  return target == kLanPath && body.empty() && transfer_encoding.empty() &&
         (content_length.empty() || content_length == "0") && subprotocols.size() == 1 &&
         subprotocols.front() == kLanSubprotocol;
}

// Drops unusable, repeated and already known addresses, then alternates between the families,
// starting with that of the first usable address. For the input v6 a, v6 b, v4 c the result is a,
// c, b, so a broken family delays the other by one attempt at most.
std::vector<std::string> OrderCandidates(const std::vector<std::string>& addresses,
                                         std::set<std::string>& known_addresses) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  std::set<std::string> seen;
  bool v6_first = false;
  bool decided = false;
  for (const std::string& text : addresses) {
    // inet_pton rejects a zone suffix, so "%3" is cut off for this test; the later checks use the
    // full text.
    const std::string bare = text.substr(0, text.find('%'));
    in6_addr mapped{};
    if (inet_pton(AF_INET6, bare.c_str(), &mapped) == 1 && IN6_IS_ADDR_V4MAPPED(&mapped)) continue;
    if (!IsValidAddress(text)) continue;
    // insert reports false for a repeat within this answer; known_addresses catches those returned
    // by an earlier call for the same dial.
    if (!seen.insert(text).second || known_addresses.count(text) != 0) continue;
    const bool is_v6 = text.find(':') != std::string::npos;
    if (!decided) {
      v6_first = is_v6;
      decided = true;
    }
    (is_v6 ? v6 : v4).push_back(text);
  }
  std::vector<std::string> out;
  size_t i4 = 0;
  size_t i6 = 0;
  bool take_v6 = v6_first;
  // When the family whose turn it is has run out, the pass adds nothing and merely flips the turn.
  // The loop still ends, since each second pass takes an address from the family that has some
  // left.
  while ((i4 < v4.size() || i6 < v6.size()) && out.size() < kMaxCandidates) {
    if (take_v6 && i6 < v6.size()) {
      out.push_back(v6[i6++]);
    } else if (!take_v6 && i4 < v4.size()) {
      out.push_back(v4[i4++]);
    }
    take_v6 = !take_v6;
  }
  // Only what is returned becomes known. Addresses cut off by kMaxCandidates are not remembered
  // and could be offered again.
  for (const std::string& address : out) known_addresses.insert(address);
  return out;
}

// Orders failure reasons by how much they tell the user, so that one attempt's clear answer is not
// hidden by another's plain connection error. Fail replaces a dial's reason only with a strictly
// higher rank; between equals the first one stays.
int FailureRank(const std::string& reason) {
  if (reason.empty()) return 0;
  // Compared as a prefix, because PinningCheck appends the fingerprint it saw to this reason.
  if (reason.rfind("HostKeyChanged:", 0) == 0) return 4;
  if (reason == "InvalidCertificate" || reason == "FingerprintMissing") return 3;
  if (reason == "IncompatibleProtocol" || reason == "UnsupportedNetworkPath") return 2;
  return 1;
}

// Apart from the atomics, the event list with its mutex and the options, which stay unchanged
// after construction, the members belong to the network thread. Code on another thread has to post
// a step instead of touching them.
struct Transport::Impl {
  // One dial by name. The dials map owns it under the parent channel's id, while the timers and
  // the resolver's answer hold weak pointers, so a finished dial is not kept alive or revived by a
  // late callback.
  struct Dial {
    explicit Dial(asio::io_context& io) : attempt_timer(io), deadline_timer(io) {}
    std::shared_ptr<NameLookup> lookup = std::make_shared<NameLookup>();
    asio::steady_timer attempt_timer;
    asio::steady_timer deadline_timer;
    // Addresses that passed OrderCandidates so far; its size is also the candidates number in the
    // statistics.
    std::set<std::string> known_addresses;
    ChannelPtr parent;
    uint32_t port = 0;
    std::string fingerprint;
    // The highest-ranked reason so far. It reaches the caller only if no attempt wins.
    std::string error;
    // While this is true an empty queue does not end the dial, since the answer may still bring
    // addresses.
    bool dns_pending = true;
    bool local_name = false;
    uint32_t attempts = 0;
    int64_t dns_ms = 0;
    int32_t resolver_error = 0;
    std::deque<std::string> queue;
    // Attempts in progress, at most two. Ids only grow, so the first entry is the oldest attempt,
    // which ArmAttemptTimer relies on.
    std::map<uint64_t, ChannelPtr> running;
  };
  using DialPtr = std::shared_ptr<Dial>;

  explicit Impl(Options opts)
      : options(std::move(opts)), work(asio::make_work_guard(io)), heartbeat(io) {
    if (!options.resolve) options.resolve = SystemResolve;
    // Armed before the thread exists, so the timer needs no posting here.
    ArmHeartbeat(Clock::now());
    // Started in the body and not in the initializer list: by then the members are built,
    // including those declared after the thread.
    thread = std::thread([this] { io.run(); });
  }

  Options options;
  asio::io_context io;
  // Keeps io.run from returning while nothing is pending. ShutdownStep lets go of it, and the
  // thread then ends once the remaining handlers have run.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer heartbeat;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> next_id{1};
  // Keeps the endpoints alive. A stopped listener stays here until Beat finds no channel with its
  // id.
  std::map<uint64_t, std::shared_ptr<ServerEndpoint>> listeners;
  // One endpoint per outgoing connection, under the id of the channel that uses the socket; for a
  // dial by name that is the attempt, not the parent.
  std::map<uint64_t, std::shared_ptr<ClientEndpoint>> client_endpoints;
  // The handle is a weak pointer and has no order of its own. owner_less compares the control
  // blocks, so a lookup works even after the connection has gone.
  std::map<Hdl, ChannelPtr, std::owner_less<Hdl>> channels;
  std::map<uint64_t, DialPtr> dials;
  // Goes up in OnAccepted and down once per channel: in Accept, or in Fail if the channel ends
  // unaccepted.
  uint64_t pending_inbound = 0;
  std::set<uint64_t> retired_listeners;
  std::mutex event_mutex;
  std::vector<Event> events GUARDED_BY(event_mutex);

  // Connect calls this on the caller's thread, so it may use nothing of the Impl but the atomic id
  // counter.
  ChannelPtr NewChannel(bool inbound, uint64_t listener_id) {
    auto channel = std::make_shared<Channel>();
    channel->id = next_id.fetch_add(1);
    channel->inbound = inbound;
    channel->listener_id = listener_id;
    channel->state = std::make_shared<Channel::State>();
    const auto now = Clock::now();
    channel->state->created_at = now;
    // Counting from creation makes the first ping wait a full ping_interval.
    channel->state->last_ping_at = now;
    channel->state->peer_ping_window_start = now;
    return channel;
  }

  size_t WaitingEvents() {
    std::lock_guard lock(event_mutex);
    return events.size();
  }

  void PushEvent(EventKind kind, const ChannelPtr& channel, std::string text) {
    std::lock_guard lock(event_mutex);
    events.push_back(Event{kind, channel, std::move(text)});
  }

  // Ends a channel at once, without a closing handshake. The caller sets the reason beforehand,
  // since abort leads to Fail, which reports whatever reason is there. For the parent of a running
  // dial, abort finishes the dial.
  static void AbortChannel(const ChannelPtr& channel) {
    if (!channel || channel->state->closed) return;
    channel->state->closing = true;
    if (channel->state->abort) channel->state->abort();
  }

  ChannelPtr Find(const Hdl& hdl) {
    auto found = channels.find(hdl);
    return found == channels.end() ? nullptr : found->second;
  }

  // Three kinds of channel end here. One without a parent reports Closed. An adopted attempt
  // passes its reason to the parent, which then reports Closed. An attempt that was not adopted
  // leaves its dial's running list and the dial continues.
  void Fail(const ChannelPtr& channel) {
    auto& state = *channel->state;
    // abort calls Fail directly and the WebSocket layer's handler may bring the same channel here
    // again later; this check keeps the event and the counter from being handled twice.
    if (state.closed) return;
    state.closing = true;
    state.closed = true;
    if (channel->inbound && !state.accepted && pending_inbound > 0) --pending_inbound;
    if (!state.parent) {
      PushEvent(EventKind::Closed, channel, state.reason);
      return;
    }
    if (state.adopted) {
      state.parent->state->reason = state.reason;
      Fail(state.parent);
      return;
    }
    auto found = dials.find(state.parent->id);
    // The dial is already decided. FinishDial takes it out of the map before it aborts the losing
    // attempts, so they end here silently.
    if (found == dials.end()) return;
    DialPtr dial = found->second;
    dial->running.erase(channel->id);
    if (FailureRank(state.reason) > FailureRank(dial->error)) dial->error = state.reason;
    // Posted instead of called, because Fail may be running inside OpenClient, called from
    // ContinueDial itself. A direct call would start the next attempt before the current step had
    // finished.
    asio::post(io, [this, dial] { ContinueDial(dial); });
  }

  // Heartbeat: opening deadline, unanswered pings, the next ping, and the
  // release of retired listeners without channels.
  void ArmHeartbeat(Clock::time_point now) {
    heartbeat.expires_at(now + options.heartbeat_period);
    heartbeat.async_wait([this](const std::error_code& ec) {
      // ec is set when the timer was cancelled. Not arming it again is what lets the io_context
      // run dry at shutdown.
      if (ec || stopping) return;
      Beat();
    });
  }

  void Beat() {
    const auto now = Clock::now();
    // Collected here and aborted after the loop, so the iteration does not depend on what an abort
    // does to the map.
    std::vector<ChannelPtr> timed_out;
    for (auto& [hdl, channel] : channels) {
      auto& state = *channel->state;
      if (state.closed || state.closing) continue;
      // Covers the time from creation to OnOpen, thus TCP, TLS and the upgrade together. Parents
      // of dials by name are not in this map; the dial's deadline timer covers them.
      if (!state.open && now - state.created_at >= options.open_timeout) {
        state.reason = "ConnectionTimeout";
        timed_out.push_back(channel);
      } else if (!state.ping_payload.empty() && now - state.ping_sent_at >= options.pong_timeout) {
        state.reason = "HeartbeatTimeout";
        timed_out.push_back(channel);
      } else if (state.open && state.ping_payload.empty() && now - state.last_ping_at >= options.ping_interval) {
        // A payload that is not empty marks an unanswered ping. Until OnPong clears it no second
        // ping goes out, and pong_timeout runs from ping_sent_at.
        state.ping_payload = RandomHex(8);
        state.last_ping_at = now;
        state.ping_sent_at = now;
        if (state.ping) state.ping(state.ping_payload);
      }
    }
    for (const ChannelPtr& channel : timed_out) AbortChannel(channel);
    // Handlers reach a listener's endpoint through a weak pointer. Were it released while a
    // connection of that listener was still opening, OnOpen would find no endpoint and abort the
    // connection.
    for (auto it = retired_listeners.begin(); it != retired_listeners.end();) {
      bool used = false;
      for (auto& [hdl, channel] : channels) used = used || channel->listener_id == *it;
      if (!used) {
        listeners.erase(*it);
        it = retired_listeners.erase(it);
      } else {
        ++it;
      }
    }
    ArmHeartbeat(now);
  }

  template <typename Endpoint>
  void Attach(const std::shared_ptr<Endpoint>& endpoint, const Hdl& hdl, const ChannelPtr& channel) {
    (void)endpoint;
    // Registers the channel under its handle and gives its state the functions that act on the
    // socket. They hide whether the connection is a server's or a client's, so the rest of the
    // code, and a parent that borrows them, need not know.
    channels[hdl] = channel;
    using Connection = typename Endpoint::connection_type;
    // The channel's state owns the functions built below. A shared pointer in them would form a
    // cycle and the channel would never be freed.
    const std::weak_ptr<Channel> weak_channel = channel;
    // Does nothing once the connection or the channel is gone. An error returned by the body
    // aborts the channel, so a failed send is not passed over: the channel ends.
    const auto with_connection = [hdl, weak_channel](auto&& body) {
      auto con = std::static_pointer_cast<Connection>(hdl.lock());
      auto ch = weak_channel.lock();
      if (!con || !ch) return;
      const std::error_code ec = body(*con);
      if (ec) AbortChannel(ch);
    };
    auto& state = *channel->state;
    // The text moves into the frame's message instead of being copied.
    state.send = [with_connection](std::string text) {
      with_connection([&](Connection& con) {
        auto message = con.get_message(websocketpp::frame::opcode::text, 0);
        if (!message) return websocketpp::error::make_error_code(websocketpp::error::no_outgoing_buffers);
        message->get_raw_payload().swap(text);
        return con.send(message);
      });
    };
    state.ping = [with_connection](const std::string& payload) {
      with_connection([&](Connection& con) {
        std::error_code ec;
        con.ping(payload, ec);
        return ec;
      });
    };
    // Starts the closing handshake and returns. The channel is ended later by OnEnded, or after
    // the one-second close timeout if the peer does not answer.
    state.close = [with_connection]() {
      with_connection([&](Connection& con) {
        std::error_code ec;
        con.close(websocketpp::close::status::going_away, "", ec);
        return ec;
      });
    };
    // Closes the socket and calls Fail right away instead of waiting for the WebSocket layer to
    // notice. Errors are ignored because the socket may already be closed.
    state.abort = [this, hdl, weak_channel]() {
      if (auto con = std::static_pointer_cast<Connection>(hdl.lock())) {
        std::error_code ignored;
        auto& socket = con->get_raw_socket();
        socket.cancel(ignored);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      }
      if (auto ch = weak_channel.lock()) Fail(ch);
    };
  }

  template <typename Endpoint>
  void Configure(const std::shared_ptr<Endpoint>& endpoint) {
    endpoint->clear_access_channels(websocketpp::log::alevel::all);
    endpoint->clear_error_channels(websocketpp::log::elevel::all);
    std::error_code ec;
    // Sharing the Impl's io_context is what puts each endpoint's handlers on the one network
    // thread, so the maps need no lock.
    endpoint->init_asio(&io, ec);
    if (ec) throw std::runtime_error("Cannot listen on LAN port: " + ec.message());
    endpoint->set_max_message_size(kMaxLanText);
    // An upgrade request carries no body, so none is allowed for.
    endpoint->set_max_http_body_size(0);
    endpoint->set_open_handshake_timeout(8000);
    endpoint->set_close_handshake_timeout(1000);
    // The endpoint stores these handlers; a shared pointer in them would make it keep itself
    // alive.
    const std::weak_ptr<Endpoint> weak = endpoint;
    endpoint->set_open_handler([this, weak](Hdl hdl) { OnOpen<Endpoint>(weak.lock(), hdl); });
    endpoint->set_close_handler([this, weak](Hdl hdl) { OnEnded<Endpoint>(weak.lock(), hdl); });
    endpoint->set_fail_handler([this, weak](Hdl hdl) { OnEnded<Endpoint>(weak.lock(), hdl); });
    endpoint->set_message_handler([this](Hdl hdl, Message message) { OnMessage(hdl, message); });
    endpoint->set_ping_handler([this](Hdl hdl, std::string payload) { return OnPing(hdl, payload); });
    endpoint->set_pong_handler([this](Hdl hdl, std::string payload) { OnPong(hdl, payload); });
  }

  template <typename Endpoint>
  void OnOpen(const std::shared_ptr<Endpoint>& endpoint, const Hdl& hdl) {
    // Checks the connection before anyone hears of it: the address pair, the subprotocol and, for
    // an attempt, the address it was meant to reach. A failed check sets its reason and aborts, so
    // Opened is pushed only for a connection that passed them.
    const ChannelPtr channel = Find(hdl);
    if (!channel) return;
    auto& state = *channel->state;
    // Close may have been called while the handshake was still running.
    if (state.closing) return AbortChannel(channel);
    std::error_code ec;
    auto con = endpoint ? endpoint->get_con_from_hdl(hdl, ec) : nullptr;
    if (!con || ec) return AbortChannel(channel);
    const auto local = con->get_raw_socket().local_endpoint(ec);
    if (ec) return AbortChannel(channel);
    const auto remote = con->get_raw_socket().remote_endpoint(ec);
    if (ec) return AbortChannel(channel);
    channel->local_address = AddressText(local.address());
    channel->remote_address = AddressText(remote.address());

    const std::string& l = channel->local_address;
    const std::string& r = channel->remote_address;
    // Both conditions are needed: the pair has to count as direct, and the local end has to be an
    // address that this machine lists at this moment.
    if (SorvaneIsDirectAddressPair(l.data(), l.size(), r.data(), r.size()) != 1 || !IsListedLocalAddress(l)) {
      state.reason = "UnsupportedNetworkPath";
      return AbortChannel(channel);
    }
    const std::string subprotocol =
        channel->inbound ? con->get_subprotocol() : con->get_response_header("Sec-WebSocket-Protocol");
    if (subprotocol != kLanSubprotocol) {
      state.reason = "IncompatibleProtocol";
      return AbortChannel(channel);
    }
    if (state.parent && channel->remote_address != state.expected_address) {
      state.reason = "UnsupportedNetworkPath";
      return AbortChannel(channel);
    }
    unsigned char exported[32] = {};
    SSL* ssl = con->get_socket().native_handle();
    // Both ends of one TLS session export the same 32 bytes, and another session gives different
    // ones. The resulting text thus identifies this connection on both sides, without the bytes
    // ever being sent.
    if (ssl != nullptr &&
        SSL_export_keying_material(ssl, exported, sizeof exported, kLanExporterLabel, sizeof(kLanExporterLabel) - 1,
                                   nullptr, 0, 0) == 1) {
      channel->binding = Base64(exported, sizeof exported);
    }
    // The raw key material is wiped from the stack; an ordinary memset could be optimized away.
    OPENSSL_cleanse(exported, sizeof exported);
    state.open = true;
    if (!state.parent) {
      PushEvent(EventKind::Opened, channel, "");
      return;
    }
    const ChannelPtr parent = state.parent;
    auto found = dials.find(parent->id);
    // The parent was closed in the meantime, or another attempt has won and its dial is gone.
    if (parent->state->closing || found == dials.end()) return AbortChannel(channel);
    // From here on Fail and OnMessage forward to the parent what happens on this attempt.
    state.adopted = true;
    parent->local_address = channel->local_address;
    parent->remote_address = channel->remote_address;
    parent->peer_fingerprint = channel->peer_fingerprint;
    parent->binding = channel->binding;
    parent->state->open = true;
    // The parent has no socket of its own, so it takes over the winner's functions. The new abort
    // replaces the one from Resolve, which would only have finished the dial.
    parent->state->send = state.send;
    parent->state->abort = state.abort;
    parent->state->close = state.close;
    const DialPtr dial = found->second;  // FinishDial erases the map entry
    // Called before the event is pushed, so the parent's statistics are filled in by the time the
    // application sees Opened. It also aborts the other attempt, if one is running.
    FinishDial(dial, channel);
    PushEvent(EventKind::Opened, parent, "");
  }

  template <typename Endpoint>
  void OnEnded(const std::shared_ptr<Endpoint>& endpoint, const Hdl& hdl) {
    const ChannelPtr channel = Find(hdl);
    if (!channel) return;
    auto& state = *channel->state;
    // Only a connection that failed by itself before opening needs a reason worked out here. One
    // that was aborted already carries its own, and one that had opened ends with whatever reason
    // is set, possibly none.
    if (state.reason.empty() && !state.open && !state.closing) {
      std::error_code ec;
      auto con = endpoint ? endpoint->get_con_from_hdl(hdl, ec) : nullptr;
      if (!con || ec) {
        state.reason = "ConnectionFailed";
      } else {
        const std::error_code failure = con->get_ec();
        // Tells a peer that answered, though not with an upgrade, from one that could not be
        // reached. For an attempt of a dial the first becomes IncompatibleProtocol, rank 2, which
        // then outweighs a plain connection failure, rank 1, from another address.
        const bool http_answer = failure == websocketpp::error::make_error_code(websocketpp::error::http_parse_error) ||
                                 failure == websocketpp::error::make_error_code(websocketpp::error::general) ||
                                 con->get_response_code() != websocketpp::http::status_code::uninitialized;
        if (state.parent && http_answer) {
          state.reason = "IncompatibleProtocol";
        } else {
          state.reason = "ConnectionFailed: " + failure.message();
        }
      }
    }
    Fail(channel);
    channels.erase(hdl);
    if (!channel->inbound) {
      const uint64_t id = channel->id;
      // Posted, because this runs inside a handler of the very endpoint that the map may be the
      // last to own. Erasing it here could destroy it while its code is still on the stack.
      asio::post(io, [this, id] { client_endpoints.erase(id); });
    }
  }

  void OnMessage(const Hdl& hdl, const Message& message) {
    const ChannelPtr channel = Find(hdl);
    if (!channel) return;
    auto& state = *channel->state;
    if (state.closing) return;
    const std::string& payload = message->get_payload();
    // The order counts: the checks stop at the first violation, so the message and byte totals
    // grow only for text frames of a permitted size. Both totals include the current message, so
    // one that brings them exactly to the limit still passes.
    const bool violation = message->get_opcode() != websocketpp::frame::opcode::text || payload.empty() ||
                           payload.size() > kMaxLanText || ++state.received_messages > kMaxLanMessages ||
                           (state.received_bytes += payload.size()) > kMaxLanBytes;
    if (violation) return AbortChannel(channel);
    // The message is not read again: its payload moves into the event.
    if (!state.parent) {
      PushEvent(EventKind::Message, channel, std::move(message->get_raw_payload()));
    } else if (state.adopted) {
      PushEvent(EventKind::Message, state.parent, std::move(message->get_raw_payload()));
    }
  }

  // Returning true lets the WebSocket layer send the pong. Two pings per window are answered; the
  // third raises peer_pings to 3 and aborts the channel, as does a payload that is not 16 bytes
  // long.
  bool OnPing(const Hdl& hdl, const std::string& payload) {
    const ChannelPtr channel = Find(hdl);
    if (!channel) return false;
    auto& state = *channel->state;
    const auto now = Clock::now();
    // A new window begins with the first ping after the old one has run out, not on a fixed grid.
    if (now - state.peer_ping_window_start >= options.peer_ping_window) {
      state.peer_ping_window_start = now;
      state.peer_pings = 0;
    }
    if (!state.closing && payload.size() == 16 && ++state.peer_pings < 3) return true;
    AbortChannel(channel);
    return false;
  }

  void OnPong(const Hdl& hdl, const std::string& payload) {
    const ChannelPtr channel = Find(hdl);
    if (!channel) return;
    auto& state = *channel->state;
    // A pong with another payload is ignored, so it cannot stop the timeout of the ping that is
    // really waiting.
    if (!state.ping_payload.empty() && state.ping_payload == payload) state.ping_payload.clear();
  }

  // --- listeners ---

  static bool Validate(ServerEndpoint::connection_ptr con) {
    if (!con) return false;
    const auto& request = con->get_request();
    if (!IsLanUpgradeRequest(request.get_uri(), request.get_body(), request.get_header("Transfer-Encoding"),
                             request.get_header("Content-Length"), con->get_requested_subprotocols())) {
      return false;
    }
    std::error_code ec;
    // The selection puts the subprotocol into the response, where the client's OnOpen looks for
    // it. Without it the client would end with IncompatibleProtocol.
    con->select_subprotocol(kLanSubprotocol, ec);
    return !ec;
  }

  // Inbound channels from `source` that still wait for Accept: neither
  // accepted nor on their way out (a refused one may take a second to close).
  size_t PendingFrom(const std::string& source) {
    size_t count = 0;
    for (const auto& [hdl, channel] : channels) {
      const auto& state = *channel->state;
      if (channel->inbound && !state.accepted && !state.closed && !state.closing &&
          channel->remote_address == source) {
        ++count;
      }
    }
    return count;
  }

  // LAN messages are answered at once; Nagle would hold a reply until the
  // peer's delayed ACK. A frame's header still leaves with its payload.
  template <typename Socket>
  static void SetNoDelay(Socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  // Runs when the TCP connection exists but before TLS starts, so a refused peer costs no
  // handshake. No channel is made for it, hence no event; a later handler call for its handle
  // finds nothing in the map.
  void OnAccepted(const std::weak_ptr<ServerEndpoint>& weak, uint64_t listener_id, const Hdl& hdl) {
    auto endpoint = weak.lock();
    std::error_code ec;
    auto con = endpoint ? endpoint->get_con_from_hdl(hdl, ec) : nullptr;
    if (!con) return;
    const auto remote = con->get_raw_socket().remote_endpoint(ec);
    // Stays empty if the peer has already gone, and the check below refuses that too.
    const std::string source = ec ? std::string() : AddressText(remote.address());
    if (stopping || retired_listeners.count(listener_id) != 0 || pending_inbound >= kMaxPendingInbound ||
        WaitingEvents() >= kMaxWaitingEvents || channels.size() >= kMaxChannels || source.empty() ||
        PendingFrom(source) >= kMaxPendingPerAddress) {
      std::error_code ignored;
      con->get_raw_socket().close(ignored);
      return;
    }
    SetNoDelay(con->get_raw_socket());
    const ChannelPtr channel = NewChannel(true, listener_id);
    channel->remote_address = source;  // what the open step finds again
    // Raised together with Attach, so each counted channel is also in the map, and Fail or Accept
    // will lower the count again.
    ++pending_inbound;
    Attach(endpoint, hdl, channel);
  }

  // Sets up, binds and starts one listener. Any failure throws before the endpoint enters the
  // listeners map, so the half-built endpoint is dropped on the way out; Listen passes the
  // exception on to its caller.
  Listener ListenStep(const std::string& address, uint32_t port, const SslContextPtr& context) {
    auto endpoint = std::make_shared<ServerEndpoint>();
    Configure(endpoint);
    const uint64_t id = next_id.fetch_add(1);
    endpoint->set_tls_init_handler([context](Hdl) { return context; });
    const std::weak_ptr<ServerEndpoint> weak = endpoint;
    endpoint->set_tcp_pre_init_handler([this, weak, id](Hdl hdl) { OnAccepted(weak, id, hdl); });
    endpoint->set_validate_handler([weak](Hdl hdl) {
      auto ep = weak.lock();
      std::error_code ec;
      return ep && Validate(ep->get_con_from_hdl(hdl, ec));
    });
    // Plain HTTP, and every opening handshake but RFC 6455's. The WebSocket
    // layer calls no close or fail handler after an answered HTTP request,
    // so the channel ends here.
    endpoint->set_http_handler([this, weak](Hdl hdl) {
      auto ep = weak.lock();
      if (!ep) return;
      std::error_code ec;
      websocket::AnswerNotUpgraded(ep->get_con_from_hdl(hdl, ec));
      if (const ChannelPtr channel = Find(hdl)) {
        if (channel->state->reason.empty()) channel->state->reason = "IncompatibleProtocol";
        OnEnded<ServerEndpoint>(ep, hdl);
      }
    });
    // The endpoint does not hand out its acceptor, so the bind handler leaves a copy here for the
    // option that is set after binding.
    auto acceptor_holder = std::make_shared<std::shared_ptr<asio::ip::tcp::acceptor>>();
    endpoint->set_tcp_pre_bind_handler([acceptor_holder, address, port](std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
      *acceptor_holder = acceptor;
      std::error_code ec;
      // "::" also takes IPv4 peers, which arrive as mapped addresses; a specific IPv6 address
      // serves IPv6 alone.
      if (address.find(':') != std::string::npos) acceptor->set_option(asio::ip::v6_only(address != "::"), ec);
      // A fixed port must be bindable again while old connections on it linger in TIME_WAIT. With
      // port 0 the system picks the port, and the option stays off until that is done.
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(port != 0), ec);
      return ec;
    });
    endpoint->set_listen_backlog(asio::socket_base::max_listen_connections);
    std::error_code ec;
    const auto bind_address = asio::ip::make_address(address, ec);
    ThrowListenError(ec);
    endpoint->listen(asio::ip::tcp::endpoint(bind_address, static_cast<uint16_t>(port)), ec);
    ThrowListenError(ec);
    const auto bound = endpoint->get_local_endpoint(ec);
    ThrowListenError(ec);
    if (port == 0 && *acceptor_holder) {
      (*acceptor_holder)->set_option(asio::socket_base::reuse_address(true), ec);
      ThrowListenError(ec);
    }
    // Removes the handler, and with it the reference to the acceptor that it shares with this
    // function.
    endpoint->set_tcp_pre_bind_handler(nullptr);
    endpoint->start_accept(ec);
    if (ec) throw std::runtime_error(ec.message());
    listeners[id] = endpoint;
    // With port 0 this is where the caller learns which port the system chose.
    return Listener{id, bound.port()};
  }

  // Channels already accepted live on and keep the endpoint in memory through retired_listeners;
  // those still waiting for Accept end with ListenerChanged. An unknown id is ignored.
  void StopListenerStep(uint64_t id) {
    auto found = listeners.find(id);
    if (found == listeners.end()) return;
    if (found->second->is_listening()) {
      std::error_code ignored;
      found->second->stop_listening(ignored);
    }
    retired_listeners.insert(id);
    std::vector<ChannelPtr> unaccepted;
    for (auto& [hdl, channel] : channels) {
      if (channel->listener_id == id && !channel->state->accepted) unaccepted.push_back(channel);
    }
    for (const ChannelPtr& channel : unaccepted) {
      channel->state->reason = "ListenerChanged";
      AbortChannel(channel);
    }
  }

  // --- outgoing connections ---

  bool Crowded() { return channels.size() > kMaxChannels - 1 || WaitingEvents() >= kMaxWaitingEvents; }

  void ConnectStep(const ChannelPtr& channel, const DialEndpoint& endpoint, const std::string& fingerprint) {
    // Runs some time after Connect returned, so the channel may have been closed by now. It ends
    // here as well, and the caller still gets a Closed event.
    if (stopping || channel->state->closing || Crowded() || dials.size() > kMaxDials - 1) {
      channel->state->reason = "Busy";
      return Fail(channel);
    }
    if (endpoint.kind == DialEndpoint::Kind::Name) return Resolve(channel, endpoint, fingerprint);
    OpenClient(channel, endpoint.host, static_cast<uint32_t>(endpoint.port), fingerprint);
  }

  // The server certificate is accepted by its public-key fingerprint alone:
  // one self-signed, currently valid certificate whose fingerprint is the
  // expected one (any, when none is expected).
  static bool PinningCheck(const ChannelPtr& channel, const std::string& expected, X509_STORE_CTX* store) {
    const int depth = X509_STORE_CTX_get_error_depth(store);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    auto& state = *channel->state;
    // The depth counts from the server's own certificate, 0. A report about a certificate further
    // up means that a chain was sent, which is refused.
    if (depth != 0 || !IsUsableLanCertificate(cert)) {
      state.reason = "InvalidCertificate";
      return false;
    }
    // OpenSSL may call this more than once in one handshake; each call works the fingerprint out
    // afresh and decides by itself.
    channel->peer_fingerprint = LanCertificateFingerprint(cert);
    if (channel->peer_fingerprint.empty()) {
      state.reason = "FingerprintMissing";
      return false;
    }
    if (expected.empty() || channel->peer_fingerprint == expected) return true;
    // Carries the fingerprint that was actually seen, so the caller can show it or compare it. At
    // rank 4 no other attempt's failure replaces it.
    state.reason = "HostKeyChanged:" + channel->peer_fingerprint;
    return false;
  }

  static SslContextPtr MakeContext() {
    auto context = std::make_shared<SslContext>(SslContext::tls);
    SSL_CTX* native = context->native_handle();
    // Used for listeners and clients alike, so neither side falls back to an older protocol. Early
    // data is off because TLS 1.3 cannot by itself keep such data from being replayed.
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_early_data(native, 0) != 1) {
      throw std::runtime_error("TLS 1.3 is required for LAN connections");
    }
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    // Every TLS 1.3 peer has AES-128-GCM, which moves large messages about a
    // third faster than the library's first choice; the others stay offered.
    SSL_CTX_set_ciphersuites(native, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    return context;
  }

  void OpenClient(const ChannelPtr& channel, const std::string& host, uint32_t port, const std::string& fingerprint) {
    auto endpoint = std::make_shared<ClientEndpoint>();
    ClientEndpoint::connection_ptr con;
    std::error_code ec;
    try {
      Configure(endpoint);
      SslContextPtr context = MakeContext();
      context->set_verify_mode(asio::ssl::verify_peer);
      const std::weak_ptr<Channel> weak_channel = channel;
      // The unnamed flag is OpenSSL's own verdict. It is left out on purpose: a self-signed
      // certificate has no issuer to be checked against, so the fingerprint decides. If the
      // channel is gone the handshake fails.
      context->set_verify_callback([weak_channel, fingerprint](bool, asio::ssl::verify_context& verify) {
        auto ch = weak_channel.lock();
        return ch && PinningCheck(ch, fingerprint, verify.native_handle());
      });
      endpoint->set_tls_init_handler([context](Hdl) { return context; });
      endpoint->set_tcp_pre_init_handler([](Hdl hdl) {
        if (auto con = std::static_pointer_cast<ClientEndpoint::connection_type>(hdl.lock())) {
          SetNoDelay(con->get_raw_socket());
        }
      });
      const std::string uri = "wss://" + FormatEndpoint(host, port) + kLanPath;
      con = endpoint->get_connection(uri, ec);
    } catch (const std::exception&) {
      // Configure and MakeContext throw; clearing the connection sends both cases through the one
      // failure path below.
      con.reset();
    }
    if (!con || ec) {
      channel->state->reason = "ConnectionFailed";
      channel->state->closing = true;
      return Fail(channel);
    }
    con->add_subprotocol(kLanSubprotocol, ec);
    // Has to come before connect, or the handlers would find no channel for the handle. Storing
    // the endpoint keeps it alive after this function returns.
    Attach(endpoint, con->get_handle(), channel);
    client_endpoints[channel->id] = endpoint;
    endpoint->connect(con);
  }

  // --- dials by name ---

  void Resolve(const ChannelPtr& channel, const DialEndpoint& endpoint, const std::string& fingerprint) {
    // Starts a dial by name. The deadline, the abort function and the receiver of the answer are
    // in place before the lookup is queued, since the answer may come back at any moment after
    // that.
    auto dial = std::make_shared<Dial>(io);
    dial->parent = channel;
    dial->port = static_cast<uint32_t>(endpoint.port);
    dial->fingerprint = fingerprint;
    const std::string& host = endpoint.host;
    // Something has to stand before the suffix: "a.local" counts, ".local" alone does not. The
    // result only selects the wording of the failure reason.
    dial->local_name = host.size() > 6 && host.compare(host.size() - 6, 6, ".local") == 0;
    dials[channel->id] = dial;
    const std::weak_ptr<Dial> weak = dial;
    channel->state->abort = [this, weak] {
      if (auto d = weak.lock()) FinishDial(d, nullptr);
    };
    // Measured from the Connect call, so time spent waiting for the network thread or for a
    // resolver thread counts too.
    dial->deadline_timer.expires_at(channel->state->created_at + options.dial_deadline);
    dial->deadline_timer.async_wait([this, weak](const std::error_code& ec) {
      auto d = weak.lock();
      if (ec || !d) return;
      // A reason of rank 2 or more says more than a timeout does and is kept.
      if (FailureRank(d->error) <= 1) {
        if (d->dns_pending && d->known_addresses.empty()) {
          d->error = d->local_name ? "LocalNameTimeout" : "DnsTimeout";
        } else {
          d->error = "DirectPortUnreachable";
        }
      }
      FinishDial(d, nullptr);
    });
    {
      std::lock_guard lock(dial->lookup->mutex);
      dial->lookup->deliver = [this, weak](int error, std::vector<std::string> addresses) {
        // Called on a resolver thread with the lookup's mutex held, so it only posts; the answer
        // is handled on the network thread.
        asio::post(io, [this, weak, error, addresses = std::move(addresses)] { OnAnswer(weak, error, addresses); });
      };
    }
    ResolverPool& pool = ResolverPool::Instance();
    // Adds first and takes back on refusal, so two transports cannot both get the last slot. The
    // 24th lookup sees 23 and goes ahead, the 25th sees 24 and ends as Busy.
    if (pool.in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
      pool.in_flight.fetch_sub(1);
      dial->error = "Busy";
      return FinishDial(dial, nullptr);
    }
    const std::string query = host + ".";
    const uint32_t port = dial->port;
    const NameResolver resolve = options.resolve;
    std::shared_ptr<NameLookup> lookup = dial->lookup;
    // The job may outlast the transport, so it captures copies and the pool but never the Impl.
    pool.Queue([lookup, query, port, resolve, &pool] {
      {
        std::lock_guard lock(lookup->mutex);
        // The dial ended while the job was still in the queue, so the lookup is skipped.
        if (!lookup->deliver) {
          pool.in_flight.fetch_sub(1);
          return;
        }
      }
      std::vector<std::string> addresses;
      int error = 0;
      try {
        // Called without the mutex. Otherwise FinishDial, which takes it on the network thread,
        // would have to wait for the whole lookup.
        error = resolve(query, port, addresses);
      } catch (const std::exception&) {
        error = EAI_FAIL;
      }
      pool.in_flight.fetch_sub(1);
      std::lock_guard lock(lookup->mutex);
      if (lookup->deliver) lookup->deliver(error, std::move(addresses));
    });
  }

  void OnAnswer(const std::weak_ptr<Dial>& weak, int error, const std::vector<std::string>& addresses) {
    auto dial = weak.lock();
    if (!dial) return;
    auto found = dials.find(dial->parent->id);
    // The same parent id is not enough; it has to be this very dial, still undecided.
    if (found == dials.end() || found->second != dial) return;
    dial->dns_pending = false;
    dial->resolver_error = error;
    dial->dns_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dial->parent->state->created_at)
                       .count();
    // Done whatever the error says: addresses delivered along with an error are still tried, and
    // the failure reasons below apply only if none was usable.
    AddCandidates(*dial, addresses);
    if (dial->known_addresses.empty()) {
      if (error != 0) {
        dial->error = dial->local_name ? "LocalNameFailed" : "DnsFailed";
      } else {
        dial->error = "DnsNoUsableAddress";
      }
    }
    ContinueDial(dial);
  }

  static bool AddCandidates(Dial& dial, const std::vector<std::string>& addresses) {
    const std::vector<std::string> out = OrderCandidates(addresses, dial.known_addresses);
    for (const std::string& address : out) {
      dial.queue.push_back(address);
    }
    // Set in advance as the reason for a dial whose attempts merely fail to connect. Their
    // ConnectionFailed has rank 1, which is not above this one, so the caller sees
    // DirectPortUnreachable unless an attempt had something more telling to report.
    if (!out.empty() && FailureRank(dial.error) <= 1) dial.error = "DirectPortUnreachable";
    return !out.empty();
  }

  // Starts at most one attempt per call, or finishes the dial when nothing is left to do. It is
  // called when the answer arrives, when an attempt has ended and when the attempt timer fires.
  void ContinueDial(const DialPtr& dial) {
    auto found = dials.find(dial->parent->id);
    if (found == dials.end() || found->second != dial) return;
    if (stopping || dial->parent->state->closing) return FinishDial(dial, nullptr);
    if (dial->attempts >= kMaxAttempts) dial->queue.clear();
    if (!dial->queue.empty()) {
      if (dial->running.size() >= 2) return;
      if (Crowded()) {
        // With another attempt still running the dial just waits, as the end of that attempt calls
        // this again. With none running nothing would wake it, so it ends as Busy.
        if (dial->running.empty()) {
          dial->error = "Busy";
          return FinishDial(dial, nullptr);
        }
        return;
      }
      ChannelPtr attempt = NewChannel(false, 0);
      attempt->state->parent = dial->parent;
      attempt->state->expected_address = dial->queue.front();
      dial->queue.pop_front();
      dial->running[attempt->id] = attempt;
      ++dial->attempts;
      OpenClient(attempt, attempt->state->expected_address, dial->port, dial->fingerprint);
      ArmAttemptTimer(dial);
      return;
    }
    if (dial->running.empty() && !dial->dns_pending) FinishDial(dial, nullptr);
  }

  // Decides how long the running attempts have before the next address gets its turn. With one
  // running, the next starts after 250 ms. With two, the time left is shared out: 6000 ms and
  // three waiting addresses give 6000 / 4 = 1500 ms, after which the oldest attempt is aborted.
  // The clamp keeps the share between 250 and 2000 ms.
  void ArmAttemptTimer(const DialPtr& dial) {
    // With no address waiting there is nobody to make room for, so the running attempts may use
    // the time up to the deadline.
    if (dial->queue.empty()) return;
    int64_t delay_ms = 250;
    if (dial->running.size() == 2) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dial->deadline_timer.expiry() - Clock::now())
                            .count();
      delay_ms = std::clamp<int64_t>(left / static_cast<int64_t>(dial->queue.size() + 1), 250, 2000);
    }
    dial->attempt_timer.cancel();
    dial->attempt_timer.expires_after(std::chrono::milliseconds(delay_ms));
    const std::weak_ptr<Dial> weak = dial;
    dial->attempt_timer.async_wait([this, weak](const std::error_code& ec) {
      auto d = weak.lock();
      if (ec || !d || d->queue.empty() || dials.count(d->parent->id) == 0) return;
      if (d->running.size() < 2) return ContinueDial(d);
      const ChannelPtr oldest = d->running.begin()->second;
      // Fail then takes it off the running list and posts ContinueDial, which puts the next
      // address in the free place.
      AbortChannel(oldest);
    });
  }

  // Ends a dial once, with the winning attempt or with null for failure. Later calls for the same
  // dial return at the check below.
  void FinishDial(const DialPtr& dial, const ChannelPtr& winner) {
    auto found = dials.find(dial->parent->id);
    if (found == dials.end() || found->second != dial) return;
    // Erased before the aborts below, so that Fail finds no dial for the losing attempts and posts
    // no further ContinueDial.
    dials.erase(found);
    {
      std::lock_guard lock(dial->lookup->mutex);
      dial->lookup->deliver = nullptr;
    }
    const auto total_ms =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - dial->parent->state->created_at).count() /
        1000000;
    const char* selected = "none";
    if (winner) selected = winner->remote_address.find(':') != std::string::npos ? "IPv6" : "IPv4";
    // If no answer ever came, the whole duration counts as lookup time. A result may read
    // "dns_ms=12 resolver_error=0 candidates=2 mdns=0 attempts=1 selected=IPv6 total_ms=40".
    dial->parent->statistics = "dns_ms=" + std::to_string(dial->dns_pending ? total_ms : dial->dns_ms) +
                               " resolver_error=" + std::to_string(dial->resolver_error) +
                               " candidates=" + std::to_string(dial->known_addresses.size()) +
                               " mdns=0 attempts=" + std::to_string(dial->attempts) + " selected=" + selected +
                               " total_ms=" + std::to_string(total_ms);
    dial->attempt_timer.cancel();
    dial->deadline_timer.cancel();
    const auto running = dial->running;
    for (const auto& [id, attempt] : running) {
      if (attempt != winner) AbortChannel(attempt);
    }
    if (!winner) {
      // Only a failed dial is reported here. For a winner, OnOpen has already opened the parent
      // and pushes its event after this returns.
      dial->parent->state->reason = dial->error;
      Fail(dial->parent);
    }
  }

  void ShutdownStep() {
    heartbeat.cancel();
    // FinishDial erases the entry, so the loop moves on. It also cuts off the resolver threads,
    // which must not reach the Impl after shutdown.
    while (!dials.empty()) {
      const DialPtr dial = dials.begin()->second;
      FinishDial(dial, nullptr);
    }
    for (auto& [id, endpoint] : listeners) {
      std::error_code ignored;
      if (endpoint->is_listening()) endpoint->stop_listening(ignored);
    }
    std::vector<ChannelPtr> open;
    for (auto& [hdl, channel] : channels) {
      if (!channel->state->closed) open.push_back(channel);
    }
    for (const ChannelPtr& channel : open) AbortChannel(channel);
    // With the guard gone, io.run returns once the handlers of the aborted connections are
    // through, and the join in Stop can complete.
    work.reset();
  }
};

namespace {

// Runs before the listen step on the calling thread, which Listen blocks
// anyway, so the network thread never waits for a probe; Listen first lets
// the steps posted before it run.
std::string WildcardFallback(const std::string& address) {
  if (address != "::") return address;
  asio::io_context scratch;
  asio::ip::tcp::socket socket(scratch);
  std::error_code ec;
  socket.open(asio::ip::tcp::v6(), ec);
  // Tries exactly what the listener will need, an IPv6 socket that also takes IPv4. Port 0 keeps
  // the test from colliding with anything.
  if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), 0), ec);
  std::error_code ignored;
  socket.close(ignored);
  if (!ec) return address;
  const int value = ec.value();
  // These errors mean that the machine offers no usable IPv6, so the IPv4 wildcard takes over. Any
  // other error is thrown.
  if (value == EAFNOSUPPORT || value == EPROTONOSUPPORT || value == ENOPROTOOPT || value == EOPNOTSUPP ||
      value == EADDRNOTAVAIL || ec == std::errc::address_family_not_supported ||
      ec == std::errc::address_not_available) {
    return "0.0.0.0";
  }
  ThrowListenErrorCode(ec);
}

// Binds without listening and lets go at once; a port held by someone else surfaces as
// LanPortInUse. Reuse is switched on so that old connections in TIME_WAIT do not count as use.
void BindProbe(const asio::ip::address& probe, uint32_t port) {
  asio::io_context scratch;
  asio::ip::tcp::socket socket(scratch);
  std::error_code ec;
  socket.open(probe.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
  ThrowListenError(ec);
  if (probe.is_v6()) {
    socket.set_option(asio::ip::v6_only(true), ec);
    ThrowListenError(ec);
  }
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  ThrowListenError(ec);
  socket.bind(asio::ip::tcp::endpoint(probe, static_cast<uint16_t>(port)), ec);
  ThrowListenError(ec);
  socket.close(ec);
}

// Tests a specific address by connecting to it. An answer means that somebody is listening there,
// a refusal means that the port is free, and silence until the timeout gives LanPortCheckFailed.
void ConnectProbe(const std::string& address, uint32_t port, std::chrono::milliseconds timeout) {
  asio::io_context scratch;
  asio::ip::tcp::socket socket(scratch);
  asio::steady_timer timer(scratch);
  std::error_code ec;
  const auto target = asio::ip::make_address(address, ec);
  ThrowListenError(ec);
  bool timed_out = false;
  std::error_code connect_result;
  socket.async_connect(asio::ip::tcp::endpoint(target, static_cast<uint16_t>(port)),
                       [&](const std::error_code& result) {
                         connect_result = result;
                         timer.cancel();
                       });
  // Set after the connect was started, which is fine: no handler runs before scratch.run below.
  timer.expires_after(timeout);
  timer.async_wait([&](const std::error_code& result) {
    if (result) return;
    timed_out = true;
    std::error_code ignored;
    socket.close(ignored);
  });
  scratch.run();
  std::error_code ignored;
  socket.close(ignored);
  // Checked first, because closing the socket on timeout also leaves an error in connect_result.
  if (timed_out) throw std::runtime_error("LanPortCheckFailed");
  if (!connect_result) throw std::runtime_error("LanPortInUse");
  if (IsErrno(connect_result, ECONNREFUSED, std::errc::connection_refused)) return;
  ThrowListenErrorCode(connect_result);
}

}  // namespace

Transport::Transport() : Transport(Options{}) {}

Transport::Transport(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Transport::~Transport() { Stop(); }

void Transport::Stop() {
  // Only the first caller goes on, so an explicit Stop followed by the destructor is fine. The
  // Closed events pushed during shutdown can still be taken afterwards.
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_.get()] { impl->ShutdownStep(); });
  if (impl_->thread.joinable()) impl_->thread.join();
}

Transport::Listener Transport::Listen(const Identity& identity, const std::string& address, uint32_t port) {
  if (port > 65535) throw std::runtime_error("Invalid LAN port");
  // "::" is the one address that need not be on the list; everything else has to be valid and
  // present on this machine.
  if (address != "::" && (!IsValidAddress(address) || !IsListedLocalAddress(address))) {
    throw std::runtime_error("Selected LAN interface is unavailable");
  }
  SslContextPtr context = Impl::MakeContext();
  std::error_code ec;
  context->use_certificate_chain_file(IdentityCertificateFile(identity), ec);
  if (ec) throw std::system_error(ec, "use_certificate_chain_file");
  context->use_private_key_file(IdentityPrivateKeyFile(identity), SslContext::pem, ec);
  if (ec) throw std::system_error(ec, "use_private_key_file");

  // A StopListener posted just before must have freed its port, or the
  // probes find the old listener still there.
  auto barrier = std::make_shared<std::promise<void>>();
  std::future<void> drained = barrier->get_future();
  asio::post(impl_->io, [barrier] { barrier->set_value(); });
  // Steps run in the order they were posted, so once this one has run the earlier ones have too.
  // It blocks the calling thread, which therefore must not be the network thread.
  drained.wait();

  const std::string bind_address = WildcardFallback(address);
  // Port 0 asks for a port chosen by the system, so there is nothing to probe.
  if (port != 0) {
    if (bind_address == "::" || bind_address == "0.0.0.0") {
      BindProbe(asio::ip::make_address("127.0.0.1"), port);
      if (bind_address == "::") BindProbe(asio::ip::make_address("::1"), port);
    } else {
      ConnectProbe(bind_address, port, impl_->options.port_probe_timeout);
    }
  }

  auto promise = std::make_shared<std::promise<Listener>>();
  std::future<Listener> future = promise->get_future();
  asio::post(impl_->io, [impl = impl_.get(), promise, bind_address, port, context] {
    try {
      promise->set_value(impl->ListenStep(bind_address, port, context));
    } catch (...) {
      // Carries an error of ListenStep over to the waiting thread, where future.get throws it
      // again.
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

void Transport::StopListener(uint64_t id) {
  asio::post(impl_->io, [impl = impl_.get(), id] { impl->StopListenerStep(id); });
}

// Returns at once with a channel that is not open yet. The outcome arrives as an Opened or Closed
// event for this same channel, also when the dial is refused as Busy.
std::shared_ptr<Channel> Transport::Connect(const DialEndpoint& endpoint, const std::string& expected_fingerprint) {
  ChannelPtr channel = impl_->NewChannel(false, 0);
  asio::post(impl_->io, [impl = impl_.get(), channel, endpoint, expected_fingerprint] {
    impl->ConnectStep(channel, endpoint, expected_fingerprint);
  });
  return channel;
}

// True means that the text was queued, not that it was delivered. The limits on count and bytes
// are the ones OnMessage applies on receipt, so a sender stops before its peer would abort the
// channel.
bool Transport::Send(const std::shared_ptr<Channel>& channel, std::string text, bool drop_if_closing) {
  if (!channel || impl_->stopping || channel->state->closing) return false;
  if (text.empty() || text.size() > kMaxLanText) return false;
  {
    auto& state = *channel->state;
    std::lock_guard lock(state.send_mutex);
    // Check and increase happen under one lock, so threads sending at the same time cannot pass
    // the limit together.
    if (state.sent_messages >= kMaxLanMessages || state.sent_bytes + text.size() > kMaxLanBytes) return false;
    ++state.sent_messages;
    state.sent_bytes += text.size();
  }
  asio::post(impl_->io, [channel, text = std::move(text), drop_if_closing]() mutable {
    auto& state = *channel->state;
    // Close sets closing at once but posts its own step, so a text queued earlier gets here before
    // the socket is closed. drop_if_closing decides whether it still goes out.
    if (state.closed || (drop_if_closing && state.closing)) return;
    if (state.send) state.send(std::move(text));
  });
  return true;
}

void Transport::Accept(const std::shared_ptr<Channel>& channel) {
  if (!channel) return;
  asio::post(impl_->io, [impl = impl_.get(), channel] {
    auto& state = *channel->state;
    if (!channel->inbound || state.closed || state.accepted) return;
    // Frees the pending slot just below and also lets the channel outlive StopListener, which ends
    // unaccepted ones.
    state.accepted = true;
    if (impl->pending_inbound > 0) --impl->pending_inbound;
  });
}

void Transport::Close(const std::shared_ptr<Channel>& channel) {
  if (!channel) return;
  // Set right away on the caller's thread, so Send refuses from now on and OnMessage drops what
  // still comes in, before the posted step has run.
  channel->state->closing = true;
  asio::post(impl_->io, [channel] {
    auto& state = *channel->state;
    if (state.closed) return;
    // An open channel says goodbye with a closing handshake; one still connecting has nobody to
    // tell and is cut off.
    if (state.open && state.close) {
      state.close();
      return;
    }
    state.closing = true;
    if (state.abort) state.abort();
  });
}

std::vector<Transport::Event> Transport::TakeEvents() {
  std::lock_guard lock(impl_->event_mutex);
  // Leaves an empty list behind and returns the events in the order they were pushed. Taking them
  // also makes room under kMaxWaitingEvents, so new connections are let in again.
  return std::exchange(impl_->events, {});
}

}  // namespace brennvale::lan
