/*
 * Keeps one TLS WebSocket connection alive and passes its messages and status changes to an
 * owner's callbacks. Connect builds a fresh endpoint with its own I/O thread, and OnOpen starts
 * the ping loop. A failure, a close, a missed pong or a throwing callback leads to a reconnect
 * thread that waits out a delay and calls Connect again. Library handlers put owner work into a
 * bounded queue that a callback thread empties. Mutexes nest as reconnect, client, queue, and as
 * heartbeat, client. Shutdown is final: Connect then returns -1.
 */
#include "ws/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "common/logger.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "ws/ws_client_tls.h"

namespace sorvane {

namespace {

using WsClientConfig = websocketpp::config::asio_tls_client;
using Endpoint = websocketpp::client<WsClientConfig>;
using EndpointPtr = std::shared_ptr<Endpoint>;
using ConnectionHdl = websocketpp::connection_hdl;
using MessagePtr = WsClientConfig::message_type::ptr;
using SslContext = websocketpp::lib::asio::ssl::context;
using SslContextPtr = websocketpp::lib::shared_ptr<SslContext>;
using namespace std::chrono_literals;

// Applies to items with a size above zero, while zero-size ones are held to the next limit: with
// 130 items waiting, a text message is refused and a status report still gets in.
constexpr size_t kMaxQueuedMessages = 128;
constexpr size_t kMaxQueuedItems = 144;  // 16 places kept for status reports
constexpr uint64_t kMaxQueuedBytes = 1048576;
constexpr auto kPingInterval = 3s;
// This and the lateness mark below count from the moment a ping is handed to the I/O thread's
// queue, not from when it is sent, so a blocked I/O thread runs into the timeout as well.
constexpr auto kPongTimeout = 15s;
constexpr auto kPongLate = 5s;
constexpr auto kRouteProbeInterval = 5s;
constexpr auto kStableAfter = 60s;
// Route probes are due about 5 s apart. Wall time that moves ahead by more than this between two
// readings, as after a sleep or a clock change, prompts an immediate ping.
constexpr int64_t kWallJumpMs = 10000;
// How long a shutdown waits for the server to answer its closing handshake.
constexpr auto kCloseWait = 1s;

// Marks the client whose owner callback the current thread is running.
thread_local const void* g_running_callback_client = nullptr;

// Two weak handles are the same when they share an owner. The expired check matters for empty
// handles, which compare equal to each other: before the first open connection_ is empty and must
// match nothing.
bool SameHandle(const ConnectionHdl& a, const ConnectionHdl& b) {
  return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

int64_t MsBetween(WsClock::TimePoint from, WsClock::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Waits for a thread to end, or lets it go when it is the caller.
void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  // A thread cannot join itself. This case arises when an owner callback calls Shutdown, which
  // then reaches the callback thread it is running on.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

// Peer address of the open socket. Port 0 means it could not be read, and the ping loop then
// leaves route probing out.
struct RemoteAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  uint16_t port = 0;
};

// Identifies the local side of a route by address and IPv6 scope. The local port is left out on
// purpose in comparisons: each probe uses a new socket, so the port would differ without any
// change of network.
struct LocalRoute {
  bool ipv6 = false;
  uint32_t v4 = 0;
  uint8_t v6[16] = {};
  uint32_t scope = 0;
  bool operator==(const LocalRoute& o) const {
    return ipv6 == o.ipv6 && v4 == o.v4 && std::memcmp(v6, o.v6, 16) == 0 && scope == o.scope;
  }
};

// Local address the kernel would use towards `remote`; nothing is sent.
LocalRoute ProbeLocalRoute(const RemoteAddress& remote) {
  LocalRoute route;
  const int family = remote.addr.ss_family;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A failed probe yields the default, all-zero route. Two failures in a row therefore compare
  // equal, while losing or regaining a network compares as a change.
  if (fd.get() < 0) return route;
  // For a datagram socket, connect just fixes the peer and makes the kernel choose a source
  // address, which getsockname can then read.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote.addr), remote.len) != 0) {
    return route;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return route;
  if (local.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
    route.ipv6 = true;
    std::memcpy(route.v6, &a->sin6_addr, 16);
    route.scope = a->sin6_scope_id;
  } else if (local.ss_family == AF_INET) {
    route.v4 = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr;
  }
  return route;
}

}  // namespace

// Returns a uniformly spread value from 0 to max_ms, both ends included, and 0 for a zero or
// negative maximum. The engine is per thread, so callers need no lock, and each thread seeds its
// own on first use.
int64_t RandomJitterMs(int64_t max_ms) {
  if (max_ms <= 0) return 0;
  thread_local std::mt19937 engine([] {
    std::random_device device("/dev/urandom");
    return device();
  }());
  std::uniform_int_distribution<int64_t> dist(0, max_ms);
  return dist(engine);
}

// Doubles per attempt and is capped: attempts 1 to 6 give 2, 4, 8, 16, 32 and 60 s, the last being
// 64 cut to 60. Attempts outside that range are clamped to it.
int64_t BackoffBaseSeconds(int32_t attempt) {
  const int32_t a = std::clamp(attempt, 1, 6);
  return std::min<int64_t>(int64_t{1} << a, 60);
}

// Holds the state and threads behind the WsClient shell. It must be owned by a shared_ptr, because
// handlers and threads take weak or shared references to it through weak_from_this and
// shared_from_this.
class WsClientCore : public std::enable_shared_from_this<WsClientCore> {
 public:
  WsClientCore(WsClient::MessageCallback on_message, WsClient::StatusCallback on_status,
               std::string proxy, std::shared_ptr<WsClock> clock)
      : clock_(clock ? std::move(clock) : SystemWsClock()),
        proxy_(std::move(proxy)),
        queue_(std::make_shared<CallbackQueue>()),
        message_callback_(std::move(on_message)),
        status_callback_(std::move(on_status)) {}

  ~WsClientCore() {
    // Threads still joinable here were left by a Shutdown run on one of them.
    for (std::thread* t : {&io_thread_, &ping_thread_, &reconnect_thread_, &callback_thread_}) {
      // Destroying a std::thread that is still joinable terminates the process. Joining is no
      // option, since the last reference may be dropped on one of these very threads.
      if (t->joinable()) t->detach();
    }
    for (auto& t : retired_reconnect_threads_) {
      if (t.joinable()) t.detach();
    }
  }

  int Connect(const std::string& url);
  void Send(const std::string& text);
  WsStatus GetStatus() const { return status_.load(); }
  void Shutdown();
  void ForceReconnect();
  void SetRetryAfter(int32_t seconds);
  void SetServerHeartbeat(int32_t seconds);
  void RequestProbe();
  WsReconnectSnapshot Snapshot();
  // Code of the newest verification failure. A later successful handshake does not set it back to
  // 0, so it has to be read together with the status.
  int32_t LastTlsVerifyError() const { return last_tls_error_.load(); }
  uint64_t PingSequence() {
    std::lock_guard lock(heartbeat_mutex_);
    return ping_sequence_;
  }
  uint64_t PongSequence() {
    std::lock_guard lock(heartbeat_mutex_);
    return pong_sequence_;
  }
  // The default time point stands for "not yet sent"; the ping loop puts it back before it queues
  // a new ping.
  bool PingDispatched() {
    std::lock_guard lock(heartbeat_mutex_);
    return ping_dispatched_ != WsClock::TimePoint{};
  }
  // Time at which the ping loop last went to wait. When it equals the clock's current time, the
  // loop has handled everything due by then, which is how tests with a fake clock synchronise with
  // it.
  WsClock::TimePoint HeartbeatCheckedAt() {
    std::lock_guard lock(heartbeat_mutex_);
    return heartbeat_checked_at_;
  }
  size_t QueuedCallbacks() {
    std::lock_guard lock(queue_->mutex);
    return queue_->items.size();
  }

 private:
  // One unit of owner work. The size is the message's byte count, or 0 for a status report, and it
  // decides both the limit that applies and the bytes given back when the item is taken out.
  struct CallbackItem {
    uint64_t generation = 0;
    WsClock::TimePoint enqueued;
    uint64_t size = 0;
    std::function<void(WsClientCore&)> task;
  };
  // Shared by the client and the callback thread, so the thread can still lock the mutex and see
  // stopped after the client itself has been destroyed.
  struct CallbackQueue {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<CallbackItem> items GUARDED_BY(mutex);
    uint64_t generation GUARDED_BY(mutex) = 0;
    uint64_t queued_bytes GUARDED_BY(mutex) = 0;
    // True from taking an item out until its task has run and been released. Teardown waits on it
    // so that no callback of the old connection is still running when a new one is set up.
    bool busy GUARDED_BY(mutex) = false;
    bool stopped GUARDED_BY(mutex) = false;
  };

  void RegisterHandlers(const EndpointPtr& endpoint);
  void TearDownConnection();
  void StopHeartbeat();
  void StopEndpointAndJoin();
  void CloseOpenConnection();
  void NoteConnectionEnded();
  void SetStatus(WsStatus status);
  bool EnqueueCallback(std::function<void(WsClientCore&)> task, uint64_t size);
  void StartCallbackThread();
  static void CallbackThreadMain(std::shared_ptr<CallbackQueue> queue,
                                 std::weak_ptr<WsClientCore> weak);
  void ClearCallbackQueue();
  bool IsCurrentEndpoint(const Endpoint* endpoint);
  // The caller must hold client_mutex_, because connection_ is read here without locking.
  // IsCurrentEndpoint, in contrast, takes that mutex itself.
  bool IsCurrentConnection(const ConnectionHdl& hdl);

  SslContextPtr OnTlsInit();
  bool VerifyServerCertificate(bool preverified, X509_STORE_CTX* store_ctx);
  void OnOpen(const Endpoint* endpoint, ConnectionHdl hdl);
  void OnFail(const Endpoint* endpoint, ConnectionHdl hdl);
  void OnClose(const Endpoint* endpoint, ConnectionHdl hdl);
  void OnMessage(ConnectionHdl hdl, MessagePtr msg);
  bool OnPing(ConnectionHdl hdl);
  void OnPong(ConnectionHdl hdl, const std::string& payload);

  void ScheduleReconnect();
  void RequestReconnect(int32_t reason);
  // The Locked methods expect the mutex named in their annotation to be held already; taking it
  // again inside would deadlock.
  void NormalRequestLocked() REQUIRES(reconnect_mutex_);
  void StartReconnectLocked(int32_t reason) REQUIRES(reconnect_mutex_);
  void SpreadServerRestartLocked(WsClock::TimePoint now) REQUIRES(reconnect_mutex_);
  static void ReconnectThreadMain(std::weak_ptr<WsClientCore> weak, uint64_t generation);
  int ReConnect();

  void StartPingLoop(const EndpointPtr& endpoint, ConnectionHdl hdl);
  void PingLoop(EndpointPtr endpoint, ConnectionHdl hdl, RemoteAddress remote);
  void DispatchPing(const EndpointPtr& endpoint, ConnectionHdl hdl, const std::string& payload);
  void MarkStableLocked(WsClock::TimePoint now, bool log) REQUIRES(heartbeat_mutex_);

  const std::shared_ptr<WsClock> clock_;

  // Also serialises SetStatus, and may be taken while reconnect_mutex_ or heartbeat_mutex_ is
  // held. Code that holds it must not go on to take either of those two.
  std::mutex client_mutex_;
  EndpointPtr endpoint_ GUARDED_BY(client_mutex_);
  // Set in OnOpen and cleared at teardown, so it names the newest opened connection. Events that
  // carry another handle are ignored.
  ConnectionHdl connection_ GUARDED_BY(client_mutex_);
  // Host name or address without brackets, against which the server's leaf certificate is checked
  // on the I/O thread.
  std::string url_host_ GUARDED_BY(client_mutex_);
  std::thread io_thread_;
  std::thread ping_thread_;
  std::thread reconnect_thread_ GUARDED_BY(threads_mutex_);
  // Reconnect threads that have been replaced by a successor. A thread often schedules its own
  // successor and so cannot be joined at that point; the next teardown or the shutdown collects
  // it.
  std::vector<std::thread> retired_reconnect_threads_ GUARDED_BY(threads_mutex_);
  std::mutex threads_mutex_;
  std::condition_variable reconnect_condition_;
  std::mutex reconnect_mutex_;
  // 0: nothing scheduled. 1: a thread is waiting for the deadline. 2: the attempt has begun and
  // the old connection is being torn down. 3: the new endpoint is in place. Requests in state 2
  // concern the old connection and are dropped; those in state 3 may concern the new one and are
  // kept as pending.
  int32_t reconnect_state_ GUARDED_BY(reconnect_mutex_) = 0;
  int32_t pending_reason_ GUARDED_BY(reconnect_mutex_) = 0;
  bool pending_ GUARDED_BY(reconnect_mutex_) = false;
  // 0: ordinary backoff. 1: the server announced a restart. 2: forced, without delay.
  int32_t scheduled_reason_ GUARDED_BY(reconnect_mutex_) = 0;
  WsClock::TimePoint reconnect_deadline_ GUARDED_BY(reconnect_mutex_);
  int64_t last_base_seconds_ GUARDED_BY(reconnect_mutex_) = 0;
  uint64_t schedule_count_ GUARDED_BY(reconnect_mutex_) = 0;
  std::mutex shutdown_mutex_;
  std::mutex close_mutex_;
  std::condition_variable close_condition_;
  // Counts connections that failed or closed. CloseOpenConnection compares it with an earlier
  // reading, so an end that comes before the wait begins is not missed.
  uint64_t ended_connections_ GUARDED_BY(close_mutex_) = 0;
  const std::string proxy_;
  std::string url_;
  std::shared_ptr<CallbackQueue> queue_;
  std::thread callback_thread_;
  std::atomic<int64_t> last_callback_queue_ms_{0};
  std::atomic<int64_t> last_callback_execution_ms_{0};
  // Atomic for readers without the lock, yet the writes that stop the loop are made under
  // heartbeat_mutex_ so that a waiting loop cannot miss the notification.
  std::atomic<bool> heartbeat_running_{false};
  std::mutex heartbeat_mutex_;
  std::condition_variable heartbeat_condition_;
  // 0 until SetServerHeartbeat is called on the current connection. While it is 0 the client pings
  // on its own 3 s interval; otherwise it pings after too long a silence.
  int32_t server_heartbeat_s_ GUARDED_BY(heartbeat_mutex_) = 0;
  bool ping_now_ GUARDED_BY(heartbeat_mutex_) = false;
  WsClock::TimePoint last_receive_ GUARDED_BY(heartbeat_mutex_);
  // Payload of the ping awaiting its pong, or empty when there is none. At most one ping is
  // outstanding at a time.
  std::string outstanding_ping_ GUARDED_BY(heartbeat_mutex_);
  // Runs on across reconnects, so a payload is not reused and a late pong to an earlier ping
  // cannot match the present one.
  uint64_t ping_sequence_ GUARDED_BY(heartbeat_mutex_) = 0;
  uint64_t pong_sequence_ GUARDED_BY(heartbeat_mutex_) = 0;
  WsClock::TimePoint heartbeat_checked_at_ GUARDED_BY(heartbeat_mutex_);
  WsClock::TimePoint heartbeat_start_ GUARDED_BY(heartbeat_mutex_);
  WsClock::TimePoint ping_sent_ GUARDED_BY(heartbeat_mutex_);
  WsClock::TimePoint ping_dispatched_ GUARDED_BY(heartbeat_mutex_);
  int64_t last_ping_to_pong_ms_ GUARDED_BY(heartbeat_mutex_) = 0;
  bool ping_dispatch_failed_ GUARDED_BY(heartbeat_mutex_) = false;
  bool stable_ GUARDED_BY(heartbeat_mutex_) = false;
  std::atomic<WsStatus> status_{WsStatus::kClosed};
  std::atomic<bool> shutting_down_{false};
  std::atomic<int32_t> reconnect_attempt_{0};
  // Minimum delay requested for the next scheduled reconnect. Scheduling one takes the value and
  // leaves 0, so it takes effect once.
  std::atomic<int32_t> retry_after_s_{0};
  // Set back to 0 by every Connect, so a value above 0 in OnFail means that this very attempt was
  // refused over its certificate.
  std::atomic<int32_t> tls_failures_{0};
  std::atomic<int32_t> last_tls_error_{0};
  // Raised by teardown and shutdown. A waiting reconnect thread that finds a value other than the
  // one it was started with gives up, as a newer Connect has taken over.
  std::atomic<uint64_t> generation_{0};
  const WsClient::MessageCallback message_callback_;
  const WsClient::StatusCallback status_callback_;
};

// ---------------------------------------------------------------------------
// Connection

int WsClientCore::Connect(const std::string& url) {
  if (shutting_down_.load()) return -1;
  SV_LOG_INFO("Connecting WebSocket");
  TearDownConnection();

  // ReConnect passes url_ itself, which makes this a self-assignment; std::string allows that.
  url_ = url;
  StartCallbackThread();
  tls_failures_ = 0;

  auto endpoint = std::make_shared<Endpoint>();
  websocketpp::lib::error_code ec;
  endpoint->init_asio(ec);
  if (ec) {
    SV_LOG_ERROR("get_connection error: {}", ec.message());
    return -1;
  }
  // Keeps run() from returning while no connection exists yet. It has to come before the I/O
  // thread starts, or the loop could end at once for lack of work.
  endpoint->start_perpetual();
  {
    std::lock_guard lock(client_mutex_);
    // The endpoint is published before any handler can run, since the handlers ignore events from
    // an endpoint that is not the current one.
    endpoint_ = endpoint;
    url_host_.clear();
  }
  SetStatus(WsStatus::kConnecting);
  RegisterHandlers(endpoint);
  {
    std::lock_guard lock(reconnect_mutex_);
    // From here on a reconnect request can come from the new endpoint, so it is remembered rather
    // than dropped. A Connect made outside a reconnect finds another state and leaves it alone.
    if (reconnect_state_ == 2) reconnect_state_ = 3;
  }

  // The thread shares ownership of the endpoint, which therefore outlives run() even when the
  // client lets go of it first.
  io_thread_ = std::thread([endpoint] {
    try {
      endpoint->run();
    } catch (const std::exception& e) {
      SV_LOG_ERROR("WebSocket I/O loop failed: {}", e.what());
    }
  });

  Endpoint::connection_ptr con;
  try {
    con = endpoint->get_connection(url, ec);
    if (!ec && con) {
      auto uri = con->get_uri();
      std::string host = uri->get_host();
      if (!proxy_.empty()) {
        // A colon marks an IPv6 literal. It goes into the URI in brackets, ::1 becoming [::1], so
        // that its colons stay apart from the one before the port when the proxy is given the
        // target.
        if (host.find(':') != std::string::npos) {
          con->set_uri(std::make_shared<websocketpp::uri>(uri->get_secure(), "[" + host + "]",
                                                          uri->get_port(), uri->get_resource()));
        }
        con->set_proxy(proxy_, ec);
      }
      // The certificate check needs the bare address: [::1] is stored as ::1.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      std::lock_guard lock(client_mutex_);
      url_host_ = host;
    }
  } catch (const std::exception& e) {
    ec = websocketpp::error::make_error_code(websocketpp::error::invalid_uri);
    SV_LOG_ERROR("get_connection error: {}", e.what());
  }
  if (ec || !con) {
    SV_LOG_ERROR("get_connection error: {}", ec ? ec.message() : std::string("no connection"));
    TearDownConnection();
    return -1;
  }

  // Set before the dial is issued. Afterwards the I/O thread could already have reported kOpen,
  // which this status would overwrite.
  SetStatus(WsStatus::kConnectIssued);
  endpoint->connect(con);
  return 0;
}

// Handlers hold a weak reference, because the client owns the endpoint and a strong one would form
// a cycle. The raw endpoint pointer serves as an identity to compare and is not dereferenced.
void WsClientCore::RegisterHandlers(const EndpointPtr& endpoint) {
  endpoint->clear_access_channels(websocketpp::log::alevel::all);
  endpoint->clear_error_channels(websocketpp::log::elevel::all);
  std::weak_ptr<WsClientCore> weak = weak_from_this();
  const Endpoint* ep = endpoint.get();
  endpoint->set_tls_init_handler([weak](ConnectionHdl) -> SslContextPtr {
    auto self = weak.lock();
    if (!self) return nullptr;
    return self->OnTlsInit();
  });
  // Signalling messages are small and answered at once: Nagle's wait for
  // the peer's delayed acknowledgement would hold each reply ~40 ms. A
  // burst queued together still leaves in one write.
  endpoint->set_tcp_pre_init_handler([](ConnectionHdl hdl) {
    if (auto con = std::static_pointer_cast<Endpoint::connection_type>(hdl.lock())) {
      // An error is ignored here, since failing to set the option costs latency and nothing else.
      websocketpp::lib::asio::error_code ignored;
      con->get_raw_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true), ignored);
    }
  });
  endpoint->set_open_handler([weak, ep](ConnectionHdl hdl) {
    if (auto self = weak.lock()) self->OnOpen(ep, hdl);
  });
  endpoint->set_fail_handler([weak, ep](ConnectionHdl hdl) {
    if (auto self = weak.lock()) {
      // Comes before the check for the current endpoint in OnFail, so a shutdown waiting for the
      // connection to end is released in any case.
      self->NoteConnectionEnded();
      self->OnFail(ep, hdl);
    }
  });
  endpoint->set_close_handler([weak, ep](ConnectionHdl hdl) {
    if (auto self = weak.lock()) {
      self->NoteConnectionEnded();
      self->OnClose(ep, hdl);
    }
  });
  endpoint->set_ping_handler([weak](ConnectionHdl hdl, std::string) {
    auto self = weak.lock();
    return self ? self->OnPing(hdl) : false;
  });
  endpoint->set_pong_handler([weak](ConnectionHdl hdl, std::string payload) {
    if (auto self = weak.lock()) self->OnPong(hdl, payload);
  });
  // The heartbeat of this client replaces the library's pong timeout.
  endpoint->set_pong_timeout(0);
  endpoint->set_message_handler([weak](ConnectionHdl hdl, MessagePtr msg) {
    if (auto self = weak.lock()) self->OnMessage(hdl, msg);
  });
}

// Ends everything that belongs to the present connection, in an order in which no step waits for a
// thread that has not been told to stop. The callback thread survives, since the next connection
// uses it again.
void WsClientCore::TearDownConnection() {
  StopHeartbeat();
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(reconnect_mutex_);
    // Changed under reconnect_mutex_, so a reconnect thread cannot check the old value and then
    // fall asleep past the notification.
    ++generation_;
    reconnect_condition_.notify_all();
  }
  {
    std::lock_guard lock(threads_mutex_);
    retired.swap(retired_reconnect_threads_);
  }
  // The threads were moved to a local list so that they are joined with no mutex held; a thread
  // that is just finishing may still need reconnect_mutex_.
  for (auto& t : retired) JoinOrDetach(t);

  StopEndpointAndJoin();
  ClearCallbackQueue();
  std::lock_guard lock(client_mutex_);
  endpoint_.reset();
  connection_.reset();
}

void WsClientCore::StopHeartbeat() {
  std::lock_guard lock(heartbeat_mutex_);
  heartbeat_running_ = false;
  heartbeat_condition_.notify_all();
}

// Callers stop the heartbeat first. Otherwise joining the ping thread would last until its loop
// ended for some other reason.
void WsClientCore::StopEndpointAndJoin() {
  EndpointPtr endpoint;
  {
    std::lock_guard lock(client_mutex_);
    endpoint = endpoint_;
  }
  if (endpoint) {
    endpoint->stop_perpetual();
    endpoint->stop();
  }
  // The I/O thread starts ping threads, so it ends before the ping thread is joined.
  JoinOrDetach(io_thread_);
  JoinOrDetach(ping_thread_);
}

void WsClientCore::NoteConnectionEnded() {
  std::lock_guard lock(close_mutex_);
  ++ended_connections_;
  close_condition_.notify_all();
}

// Messages sent just before a shutdown may still wait in the connection's
// queue, and a stopped loop would drop them with the socket. A closing
// handshake goes out behind them; its answer means the server has them and
// knows this login is over, where a bare drop of the socket leaves it to
// notice that later, holding the ID meanwhile.
void WsClientCore::CloseOpenConnection() {
  EndpointPtr endpoint;
  ConnectionHdl hdl;
  {
    std::lock_guard lock(client_mutex_);
    endpoint = endpoint_;
    hdl = connection_;
  }
  // On the I/O thread itself the wait below would block the very loop that has to carry out the
  // closing handshake.
  if (!endpoint || !io_thread_.joinable() || io_thread_.get_id() == std::this_thread::get_id()) return;
  websocketpp::lib::error_code ec;
  auto con = endpoint->get_con_from_hdl(hdl, ec);
  if (ec || !con) return;
  uint64_t ended;
  {
    std::lock_guard lock(close_mutex_);
    // Read before the close is posted: an answer arriving before the wait starts has then already
    // changed the count, and the wait ends at once.
    ended = ended_connections_;
  }
  // The library reads the connection's state on the I/O thread without its
  // lock, so the close that changes it is made there too.
  websocketpp::lib::asio::post(endpoint->get_io_service(), [weak = weak_from_this(), con] {
    websocketpp::lib::error_code not_open;
    con->close(websocketpp::close::status::normal, "", not_open);
    if (not_open) {
      // A connection that is no longer open gets no closing handshake, so its end is noted here to
      // spare the shutdown the full second.
      if (auto self = weak.lock()) self->NoteConnectionEnded();
    }
  });
  std::unique_lock lock(close_mutex_);
  if (!close_condition_.wait_for(lock, kCloseWait, [&] { return ended_connections_ != ended; })) {
    SV_LOG_WARN("WebSocket close not answered within {} ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait).count());
  }
}

// Hands the text to the library's send queue. With no open connection, or on an error, the message
// is logged as failed and dropped; it is neither kept for the next connection nor reported to the
// caller.
void WsClientCore::Send(const std::string& text) {
  EndpointPtr endpoint;
  ConnectionHdl hdl;
  {
    std::lock_guard lock(client_mutex_);
    endpoint = endpoint_;
    hdl = connection_;
  }
  if (!endpoint) {
    SV_LOG_WARN("Send failed: WebSocket endpoint is unavailable");
    return;
  }
  websocketpp::lib::error_code ec;
  auto con = endpoint->get_con_from_hdl(hdl, ec);
  if (ec || !con || con->get_state() != websocketpp::session::state::open) {
    if (!ec) ec = websocketpp::error::make_error_code(websocketpp::error::invalid_state);
    SV_LOG_WARN("Send failed: not connected or error: {}", ec.message());
    return;
  }
  ec = con->send(text, websocketpp::frame::opcode::text);
  if (ec) SV_LOG_ERROR("Sending message error: {}", ec.message());
}

bool WsClientCore::IsCurrentEndpoint(const Endpoint* endpoint) {
  std::lock_guard lock(client_mutex_);
  return endpoint_ && endpoint_.get() == endpoint;
}

bool WsClientCore::IsCurrentConnection(const ConnectionHdl& hdl) {
  return SameHandle(hdl, connection_);
}

// ---------------------------------------------------------------------------
// Status and callback queue

void WsClientCore::SetStatus(WsStatus status) {
  std::lock_guard lock(client_mutex_);
  WsStatus stored = status;
  if (status_.load() == WsStatus::kServerRestarting) {
    // A restart announcement stays visible until the connection opens or fails.
    if (status == WsStatus::kConnecting) {
      // kConnecting is reported as kServerRestarting again, while the statuses in the next branch
      // are dropped. kOpen and kCertificateError replace the announcement.
      stored = WsStatus::kServerRestarting;
    } else if (status == WsStatus::kConnectIssued || status == WsStatus::kReconnecting ||
               status == WsStatus::kServerRestarting) {
      return;
    }
  }
  status_ = stored;
  if (shutting_down_.load() || !status_callback_) return;
  EnqueueCallback([stored](WsClientCore& c) { c.status_callback_(stored); }, 0);
}

// Returns false, with the task discarded, when the client is stopping or a limit is reached. It
// takes only the queue's mutex, so callers may hold client_mutex_.
bool WsClientCore::EnqueueCallback(std::function<void(WsClientCore&)> task, uint64_t size) {
  std::lock_guard lock(queue_->mutex);
  if (shutting_down_.load() || queue_->stopped) return false;
  const size_t limit = size > 0 ? kMaxQueuedMessages : kMaxQueuedItems;
  if (queue_->items.size() >= limit) return false;
  // Subtracting cannot wrap, because queued_bytes never exceeds the limit. With 1000000 bytes
  // queued, a message of 48576 still fits and one of 48577 is refused; comparing a sum instead
  // could overflow for a huge size.
  if (size > kMaxQueuedBytes - queue_->queued_bytes) return false;
  queue_->items.push_back(CallbackItem{queue_->generation, clock_->SteadyNow(), size, std::move(task)});
  queue_->queued_bytes += size;
  queue_->condition.notify_all();
  return true;
}

void WsClientCore::StartCallbackThread() {
  // The thread is started by the first Connect and lives on through reconnects, which call Connect
  // again.
  if (callback_thread_.joinable()) return;
  callback_thread_ = std::thread(&WsClientCore::CallbackThreadMain, queue_, weak_from_this());
}

// Static and given a weak reference, so that an idle callback thread does not keep the client
// alive. The client is held just while a task runs.
void WsClientCore::CallbackThreadMain(std::shared_ptr<CallbackQueue> queue,
                                      std::weak_ptr<WsClientCore> weak) {
  std::unique_lock lock(queue->mutex);
  while (true) {
    queue->condition.wait(lock, [&] { return queue->stopped || !queue->items.empty(); });
    if (queue->stopped) return;
    CallbackItem item = std::move(queue->items.front());
    queue->items.pop_front();
    queue->queued_bytes -= item.size;
    if (item.generation != queue->generation) continue;
    queue->busy = true;
    // The task runs without the queue lock: owner code may take long or call back into the client,
    // and the I/O thread must be able to go on queueing.
    lock.unlock();
    {
      auto self = weak.lock();
      if (self && !self->shutting_down_.load()) {
        // Lets Shutdown and ClearCallbackQueue recognise a call made from inside this client's own
        // callback, where waiting for that callback to end would never finish.
        g_running_callback_client = self.get();
        const auto started = self->clock_->SteadyNow();
        const int64_t queue_ms = MsBetween(item.enqueued, started);
        // Kept for the ping loop, which prints it in its lateness warning to help tell a slow
        // owner from a slow network.
        self->last_callback_queue_ms_ = queue_ms;
        bool failed = false;
        try {
          item.task(*self);
        } catch (const std::exception& e) {
          SV_LOG_ERROR("WebSocket application callback failed");
          SV_LOG_ERROR("Callback error: {}", e.what());
          failed = true;
        } catch (...) {
          SV_LOG_ERROR("WebSocket application callback failed with unknown exception");
          failed = true;
        }
        const int64_t exec_ms = MsBetween(started, self->clock_->SteadyNow());
        self->last_callback_execution_ms_ = exec_ms;
        g_running_callback_client = nullptr;
        if (exec_ms > 999 || queue_ms > 999) {
          SV_LOG_WARN("WebSocket callback delayed: queue_ms={} execution_ms={}", queue_ms, exec_ms);
        }
        // An exception means the owner may not have handled the message, so the connection is
        // started afresh instead of going on.
        if (failed) self->ScheduleReconnect();
      }
      item.task = nullptr;  // owner state captured by the task goes before the client ref
    }
    lock.lock();
    queue->busy = false;
    queue->condition.notify_all();
  }
}

// Drops the waiting items and then waits for the running one, so that a new connection does not
// begin while the owner still handles something from the old one.
void WsClientCore::ClearCallbackQueue() {
  std::unique_lock lock(queue_->mutex);
  ++queue_->generation;
  queue_->items.clear();
  queue_->queued_bytes = 0;
  if (g_running_callback_client == this) return;
  if (queue_->busy) SV_LOG_INFO("Teardown waits for the running WebSocket callback");
  // A shutdown must end this wait too. If the running callback itself calls Shutdown, it joins the
  // reconnect thread standing here, and each would otherwise wait for the other.
  queue_->condition.wait(lock, [&] { return !queue_->busy || shutting_down_.load(); });
}

// ---------------------------------------------------------------------------
// Library handlers

SslContextPtr WsClientCore::OnTlsInit() {
  auto ctx = std::make_shared<SslContext>(SslContext::tls);
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_ALL | SSL_OP_NO_SSLv3);
  // Makes the handshake fail when the server's chain is refused or when it presents no
  // certificate.
  ctx->set_verify_mode(websocketpp::lib::asio::ssl::verify_peer |
                       websocketpp::lib::asio::ssl::verify_fail_if_no_peer_cert);
  try {
    LoadTlsSystemRootCertificates(ctx->native_handle());
    std::weak_ptr<WsClientCore> weak = weak_from_this();
    if (weak.expired()) throw std::runtime_error("client is gone");
    ctx->set_verify_callback(
        [weak](bool preverified, websocketpp::lib::asio::ssl::verify_context& vc) {
          auto self = weak.lock();
          // With the client gone there is no host to compare with, so the certificate is refused.
          if (!self) return false;
          return self->VerifyServerCertificate(preverified, vc.native_handle());
        });
  } catch (const std::exception& e) {
    SV_LOG_ERROR("TLS init error: {}", e.what());
  }
  return ctx;
}

// OpenSSL calls this while it walks the chain, with its own verdict in preverified. This method
// can turn an acceptance into a refusal but not the reverse.
bool WsClientCore::VerifyServerCertificate(bool preverified, X509_STORE_CTX* store_ctx) {
  bool accept = preverified && store_ctx != nullptr;
  // Depth 0 is the server's own certificate. The issuers above it carry no host name, so comparing
  // them would refuse every chain.
  if (accept && X509_STORE_CTX_get_error_depth(store_ctx) == 0) {
    std::string host;
    {
      std::lock_guard lock(client_mutex_);
      host = url_host_;
    }
    if (!CertificateMatchesHost(X509_STORE_CTX_get_current_cert(store_ctx), host)) {
      // OpenSSL had no complaint at this point, so the mismatch is recorded in the store context;
      // the code read below is then this one (62) and not 0.
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_HOSTNAME_MISMATCH);
      accept = false;
    }
  }
  if (accept) {
    tls_failures_ = 0;
    return true;
  }
  if (store_ctx != nullptr) last_tls_error_ = X509_STORE_CTX_get_error(store_ctx);
  if (LogTlsVerificationError(store_ctx)) SetStatus(WsStatus::kCertificateError);
  ++tls_failures_;
  return false;
}

void WsClientCore::OnOpen(const Endpoint* endpoint, ConnectionHdl hdl) {
  if (shutting_down_.load() || !IsCurrentEndpoint(endpoint)) return;
  SV_LOG_INFO("WebSocket connection opened");
  EndpointPtr ep;
  {
    std::lock_guard lock(client_mutex_);
    connection_ = hdl;
    ep = endpoint_;
  }
  SetStatus(WsStatus::kOpen);
  tls_failures_ = 0;
  // Runs on the I/O thread, whose next events wait until the ping state of the new connection has
  // been reset.
  StartPingLoop(ep, hdl);
}

// Called when a connection never reached the open state. It sorts the failure into TLS or other
// for the log and the status, and asks for a reconnect either way.
void WsClientCore::OnFail(const Endpoint* endpoint, ConnectionHdl hdl) {
  if (shutting_down_.load() || !IsCurrentEndpoint(endpoint)) return;
  EndpointPtr ep;
  {
    std::lock_guard lock(client_mutex_);
    ep = endpoint_;
  }
  websocketpp::lib::error_code lookup_ec;
  auto con = ep ? ep->get_con_from_hdl(hdl, lookup_ec) : nullptr;
  std::string message = "unknown";
  std::string category = "none";
  int code = 0;
  std::string transport_category = "none";
  int transport_code = 0;
  bool ssl_category = false;
  if (con) {
    const auto ec = con->get_ec();
    message = ec.message();
    category = ec.category().name();
    code = ec.value();
    const auto tec = con->get_transport_ec();
    transport_category = tec.category().name();
    transport_code = tec.value();
    ssl_category = tec.category() == websocketpp::lib::asio::error::get_ssl_category() ||
                   std::string(tec.category().name()).find("ssl") != std::string::npos ||
                   std::string(ec.category().name()).find("ssl") != std::string::npos;
  }
  const int32_t failures = tls_failures_.load();
  // Set by VerifyServerCertificate during this handshake, which makes it firmer evidence than the
  // words searched for in the message below.
  const bool certificate_failed = failures > 0;
  SV_LOG_WARN(
      "Signaling transport failure: category={} code={} transport_category={} transport_code={} "
      "certificate_failed={}",
      category, code, transport_category, transport_code, certificate_failed);
  std::string lowered = message;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool tls_failure = certificate_failed || ssl_category;
  for (const char* word : {"ssl", "tls", "certificate", "handshake", "verify"}) {
    if (lowered.find(word) != std::string::npos) tls_failure = true;
  }
  if (tls_failure) {
    SV_LOG_ERROR("TLS connection failed: {} (TLS failure count: {})", message, failures);
    if (certificate_failed) {
      // The verify callback has often set this status already; the check keeps the owner from
      // getting the same report twice.
      if (status_.load() != WsStatus::kCertificateError) SetStatus(WsStatus::kCertificateError);
      SV_LOG_WARN(
          "Server certificate verification failed; retrying automatically with certificate "
          "verification enabled");
    }
  } else {
    SV_LOG_WARN("Connection failed (non-TLS error): {}", message);
  }
  ScheduleReconnect();
}

void WsClientCore::OnClose(const Endpoint* endpoint, ConnectionHdl hdl) {
  if (!IsCurrentEndpoint(endpoint)) return;
  EndpointPtr ep;
  {
    std::lock_guard lock(client_mutex_);
    ep = endpoint_;
  }
  websocketpp::lib::error_code ec;
  auto con = ep ? ep->get_con_from_hdl(hdl, ec) : nullptr;
  int code = 0;
  std::string reason;
  if (con) {
    code = con->get_remote_close_code();
    reason = con->get_remote_close_reason();
  }
  // 1012 is the WebSocket code for a service restart, and 1001 means going away. A plain 1001 is
  // treated as an ordinary close unless its reason is exactly "Server shutdown".
  const bool restart = code == 1012 || (code == 1001 && reason == "Server shutdown");
  SV_LOG_WARN("Signaling transport closed: code={}", code);
  // Stopped before the reconnect is requested, so the ping loop ends quietly and does not report a
  // missing pong as a second fault.
  StopHeartbeat();
  // A reconnect is already on its way in this status. A restart announcement still goes through,
  // because it changes the delay.
  if (!restart && status_.load() == WsStatus::kReconnecting) return;
  RequestReconnect(restart ? 1 : 0);
}

// Any message on the current connection counts as a sign of life and pushes back the silence
// deadline. The text is copied into the task, since it is delivered later on the callback thread.
void WsClientCore::OnMessage(ConnectionHdl hdl, MessagePtr msg) {
  bool current;
  {
    std::lock_guard hb(heartbeat_mutex_);
    std::lock_guard lock(client_mutex_);
    current = IsCurrentConnection(hdl);
    if (current) {
      last_receive_ = clock_->SteadyNow();
      heartbeat_condition_.notify_all();
    }
  }
  if (!current || !message_callback_ || shutting_down_.load() || !msg) return;
  std::string payload = msg->get_payload();
  const uint64_t size = payload.size();
  const bool queued = EnqueueCallback(
      [payload = std::move(payload)](WsClientCore& c) { c.message_callback_(payload); }, size);
  if (!queued) {
    // The message has been refused, so the stream now has a gap, and the client starts a new
    // connection rather than carry on behind it.
    SV_LOG_WARN("WebSocket application queue full; reconnecting");
    if (!shutting_down_.load()) ScheduleReconnect();
  }
}

bool WsClientCore::OnPing(ConnectionHdl hdl) {
  std::lock_guard hb(heartbeat_mutex_);
  std::lock_guard lock(client_mutex_);
  // Returning false tells the library not to send a pong, so a connection that has been replaced
  // gets no answer.
  if (!IsCurrentConnection(hdl)) return false;
  const auto now = clock_->SteadyNow();
  last_receive_ = now;
  MarkStableLocked(now, false);
  heartbeat_condition_.notify_all();
  return true;
}

void WsClientCore::OnPong(ConnectionHdl hdl, const std::string& payload) {
  std::lock_guard hb(heartbeat_mutex_);
  std::lock_guard lock(client_mutex_);
  // A pong counts only if it repeats the outstanding payload exactly. An unsolicited or late one
  // changes nothing, so it cannot hide that the present ping goes unanswered.
  if (!heartbeat_running_.load() || outstanding_ping_.empty() || !IsCurrentConnection(hdl) ||
      payload != outstanding_ping_) {
    return;
  }
  const auto now = clock_->SteadyNow();
  last_receive_ = now;
  last_ping_to_pong_ms_ = MsBetween(ping_sent_, now);
  MarkStableLocked(now, true);
  outstanding_ping_.clear();
  // Equal sequence numbers mean that the newest ping has been answered.
  pong_sequence_ = ping_sequence_;
  heartbeat_condition_.notify_all();
}

// Resets the backoff once per connection, at the first ping or matching pong that comes at least
// 60 s after the open. A server that accepts and soon drops connections therefore still meets
// growing delays.
void WsClientCore::MarkStableLocked(WsClock::TimePoint now, bool log) {
  if (stable_ || now - heartbeat_start_ < kStableAfter) return;
  stable_ = true;
  reconnect_attempt_ = 0;
  if (log) SV_LOG_INFO("Signaling connection stable; reconnect backoff reset");
}

// ---------------------------------------------------------------------------
// Shutdown

void WsClientCore::Shutdown() {
  // Another thread may be inside Shutdown with shutdown_mutex_ held, joining this callback thread.
  // Waiting for that mutex here would block both.
  if (g_running_callback_client == this && shutting_down_.load()) return;
  std::lock_guard shutdown_lock(shutdown_mutex_);
  if (shutting_down_.load()) {
    bool reconnect_threads;
    {
      std::lock_guard lock(threads_mutex_);
      reconnect_threads = reconnect_thread_.joinable() || !retired_reconnect_threads_.empty();
    }
    bool endpoint;
    {
      std::lock_guard lock(client_mutex_);
      endpoint = endpoint_ != nullptr;
    }
    // A repeated call returns once the endpoint is gone and no thread is left to end; otherwise it
    // goes through the steps again.
    if (!endpoint && !reconnect_threads && !io_thread_.joinable() && !ping_thread_.joinable() &&
        !callback_thread_.joinable()) {
      return;
    }
  }
  SV_LOG_INFO("WebSocket shutdown started");
  {
    std::lock_guard lock(reconnect_mutex_);
    // Set under reconnect_mutex_, where the code that schedules reconnects checks it, so no new
    // reconnect thread can start after this block.
    shutting_down_ = true;
    pending_ = false;
    ++generation_;
  }
  StopHeartbeat();
  {
    // Taking each mutex before notifying closes the gap with a waiter that
    // checked its condition just before shutting down was set.
    std::lock_guard r(reconnect_mutex_);
    reconnect_condition_.notify_all();
  }
  {
    std::lock_guard q(queue_->mutex);
    // Wakes a teardown waiting in ClearCallbackQueue as well, whose reconnect thread is joined
    // further down.
    queue_->condition.notify_all();
  }
  std::vector<std::thread> reconnects;
  {
    std::lock_guard lock(threads_mutex_);
    reconnects.swap(retired_reconnect_threads_);
    if (reconnect_thread_.joinable()) reconnects.push_back(std::move(reconnect_thread_));
  }
  // These end before the endpoint is closed, because a reconnect under way may still install a new
  // one.
  for (auto& t : reconnects) JoinOrDetach(t);
  // Needed again: a connection that opened during the joins may have started a new ping loop after
  // the first stop.
  StopHeartbeat();
  CloseOpenConnection();
  StopEndpointAndJoin();
  {
    std::lock_guard lock(queue_->mutex);
    // Set last, when no thread remains that feeds the queue. Waiting items are discarded without
    // being run.
    queue_->stopped = true;
    queue_->items.clear();
    queue_->queued_bytes = 0;
    queue_->condition.notify_all();
  }
  // When a callback called Shutdown, this is the current thread and is detached; its loop sees
  // stopped and ends after the callback returns.
  JoinOrDetach(callback_thread_);
  {
    std::lock_guard lock(client_mutex_);
    endpoint_.reset();
    connection_.reset();
  }
  SV_LOG_INFO("WebSocket shutdown completed");
}

// ---------------------------------------------------------------------------
// Reconnect

void WsClientCore::NormalRequestLocked() {
  if (shutting_down_.load()) return;
  if (reconnect_state_ == 0) {
    StartReconnectLocked(0);
  } else if (reconnect_state_ == 3 && !pending_) {
    pending_ = true;
    pending_reason_ = 0;
  }
}

void WsClientCore::ScheduleReconnect() {
  std::lock_guard lock(reconnect_mutex_);
  NormalRequestLocked();
}

// Reason 1 is a server restart and can change what is already planned; other reasons go the
// ordinary way.
void WsClientCore::RequestReconnect(int32_t reason) {
  std::lock_guard lock(reconnect_mutex_);
  if (shutting_down_.load()) return;
  if (reason != 1) {
    NormalRequestLocked();
    return;
  }
  switch (reconnect_state_) {
    case 0:
      // Set before the thread starts, so that the thread's own kReconnecting is ignored by
      // SetStatus and the announcement stays visible.
      SetStatus(WsStatus::kServerRestarting);
      StartReconnectLocked(1);
      break;
    case 1:
      SetStatus(WsStatus::kServerRestarting);
      // Spread once at most: a retry already spread keeps its time, and so does a forced one with
      // reason 2.
      if (scheduled_reason_ == 0) SpreadServerRestartLocked(clock_->SteadyNow());
      break;
    case 3:
      SetStatus(WsStatus::kServerRestarting);
      // Replaces a pending ordinary reason, so the retry after this attempt gets the wide spread.
      pending_ = true;
      pending_reason_ = 1;
      break;
    default:
      break;
  }
}

// Works out the deadline and starts the thread that waits for it. A forced reconnect adds no
// attempt and has no delay, though it uses up a requested retry-after as well.
void WsClientCore::StartReconnectLocked(int32_t reason) {
  const int32_t retry_after = retry_after_s_.exchange(0);
  int64_t base = 0;
  if (reason != 2) {
    // Yields 1 to 6, the range the backoff knows, so the count stops at 6 however often connecting
    // fails.
    const int32_t attempt = std::min(reconnect_attempt_.load(), 5) + 1;
    reconnect_attempt_ = attempt;
    // The longer of the two wins: on attempt 1, a retry-after of 30 beats the backoff of 2 and
    // gives 30 s.
    base = std::max<int64_t>(BackoffBaseSeconds(attempt), retry_after);
    SV_LOG_INFO("Scheduling signaling reconnect: attempt={} base_seconds={}", attempt, base);
  }
  last_base_seconds_ = base;
  ++schedule_count_;
  reconnect_state_ = 1;
  scheduled_reason_ = reason;
  pending_ = false;
  const auto now = clock_->SteadyNow();
  if (reason == 0) {
    // Adds up to half the base, since base * 500 is half of it in milliseconds: a base of 2 s
    // gives 2 to 3 s, one of 60 s gives 60 to 90 s.
    reconnect_deadline_ = now + std::chrono::seconds(base) +
                          std::chrono::milliseconds(RandomJitterMs(base * 500));
  } else if (reason == 1) {
    reconnect_deadline_ = now + std::chrono::seconds(base);
    SpreadServerRestartLocked(now);
  } else {
    reconnect_deadline_ = now;
  }
  SV_LOG_INFO("Will retry connection after {} ms (base backoff: {} seconds)",
              MsBetween(now, reconnect_deadline_), base);
  std::thread next(&WsClientCore::ReconnectThreadMain, weak_from_this(), generation_.load());
  std::lock_guard lock(threads_mutex_);
  // Assigning to a joinable std::thread would terminate the process, and the old thread may be the
  // one running this code, so it is set aside instead of joined.
  if (reconnect_thread_.joinable()) retired_reconnect_threads_.push_back(std::move(reconnect_thread_));
  reconnect_thread_ = std::move(next);
}

// Moves the deadline to a random point so that clients do not all return at once. A retry due in 2
// s ends up 5 to 95 s from now, one due in 40 s ends up 40 to 130 s from now.
void WsClientCore::SpreadServerRestartLocked(WsClock::TimePoint now) {
  // The deadline can only move later here, so no notification is needed: a thread that wakes at
  // the old time finds the new one and waits again.
  reconnect_deadline_ = std::max(now + 5s, reconnect_deadline_) +
                        std::chrono::milliseconds(RandomJitterMs(90000));
  scheduled_reason_ = 1;
  SV_LOG_INFO("Server restart: signaling retry in {} ms", MsBetween(now, reconnect_deadline_));
}

// Waits for the deadline, makes one attempt and, if that failed or a request came in meanwhile,
// schedules the next thread. One thread therefore stands for one attempt.
void WsClientCore::ReconnectThreadMain(std::weak_ptr<WsClientCore> weak, uint64_t generation) {
  auto self = weak.lock();
  if (!self) return;
  // A certificate error stays visible through the wait; ReConnect replaces it when the attempt
  // begins.
  if (self->status_.load() != WsStatus::kCertificateError) self->SetStatus(WsStatus::kReconnecting);
  {
    std::unique_lock lock(self->reconnect_mutex_);
    while (true) {
      if (self->shutting_down_.load() || self->generation_.load() != generation) {
        self->reconnect_state_ = 0;
        return;
      }
      if (self->clock_->SteadyNow() >= self->reconnect_deadline_) break;
      // The deadline is read again after each wakeup, because a restart may have put it off or
      // ForceReconnect may have brought it forward.
      self->clock_->WaitUntil(lock, self->reconnect_condition_, self->reconnect_deadline_);
    }
    // The generation is not looked at past this point, which matters because the attempt's own
    // teardown raises it.
    self->reconnect_state_ = 2;
  }
  int result = -1;
  try {
    result = self->ReConnect();
  } catch (const std::exception& e) {
    SV_LOG_ERROR("Signaling reconnect threw: {}", e.what());
    self->TearDownConnection();
  } catch (...) {
    SV_LOG_ERROR("Signaling reconnect threw an unknown exception");
    self->TearDownConnection();
  }
  std::lock_guard lock(self->reconnect_mutex_);
  self->reconnect_state_ = 0;
  if (self->shutting_down_.load()) return;
  // Comes before the result: Connect can return 0 and the handshake fail right after, in which
  // case OnFail has left a pending request.
  if (self->pending_) {
    self->pending_ = false;
    self->StartReconnectLocked(self->pending_reason_);
  } else if (result != 0) {
    self->StartReconnectLocked(0);
  }
}

// A connection that is still open, as after ForceReconnect, is first closed with 1001. Connect
// then does the teardown and the new dial with the stored URL, and its result is returned.
int WsClientCore::ReConnect() {
  if (shutting_down_.load()) return -1;
  SV_LOG_INFO("Reconnecting WebSocket...");
  if (status_.load() != WsStatus::kReconnecting) SetStatus(WsStatus::kReconnecting);
  EndpointPtr endpoint;
  ConnectionHdl hdl;
  {
    std::lock_guard lock(client_mutex_);
    endpoint = endpoint_;
    hdl = connection_;
  }
  if (endpoint) {
    websocketpp::lib::error_code ec;
    auto con = endpoint->get_con_from_hdl(hdl, ec);
    if (!ec && con && con->get_state() == websocketpp::session::state::open) {
      con->close(1001, "Reconnect", ec);
    }
  }
  return Connect(url_);
}

// Drops the backoff and retries at once, either with a new thread or by moving a waiting one's
// deadline to now. An attempt already under way is left to run, with just the attempt count reset.
void WsClientCore::ForceReconnect() {
  std::lock_guard lock(reconnect_mutex_);
  if (shutting_down_.load()) return;
  reconnect_attempt_ = 0;
  SV_LOG_INFO("Forcing a signaling reconnect");
  if (reconnect_state_ == 0) {
    StartReconnectLocked(2);
  } else if (reconnect_state_ == 1) {
    scheduled_reason_ = 2;
    reconnect_deadline_ = clock_->SteadyNow();
    reconnect_condition_.notify_all();
  }
}

// Limits the delay to 1 to 900 s and asks for a reconnect. If one is already waiting, its deadline
// stays as it is and the value is used by the next one scheduled.
void WsClientCore::SetRetryAfter(int32_t seconds) {
  retry_after_s_ = std::clamp(seconds, 1, 900);
  std::lock_guard lock(reconnect_mutex_);
  NormalRequestLocked();
}

WsReconnectSnapshot WsClientCore::Snapshot() {
  std::lock_guard lock(reconnect_mutex_);
  WsReconnectSnapshot s;
  s.state = reconnect_state_;
  s.scheduled_reason = scheduled_reason_;
  s.attempt = reconnect_attempt_.load();
  s.retry_after_s = retry_after_s_.load();
  s.base_seconds = last_base_seconds_;
  // Time left from now, not the delay first chosen, and 0 when no thread is waiting.
  s.delay_ms = reconnect_state_ == 1 ? MsBetween(clock_->SteadyNow(), reconnect_deadline_) : 0;
  s.pending = pending_;
  s.schedule_count = schedule_count_;
  return s;
}

// ---------------------------------------------------------------------------
// Heartbeat

void WsClientCore::SetServerHeartbeat(int32_t seconds) {
  if (seconds != 20 && seconds != 60) return;
  std::lock_guard lock(heartbeat_mutex_);
  server_heartbeat_s_ = seconds;
  last_receive_ = clock_->SteadyNow();
  heartbeat_condition_.notify_all();
}

void WsClientCore::RequestProbe() {
  std::lock_guard lock(heartbeat_mutex_);
  // A ping already outstanding serves as the probe, so no second one is asked for.
  if (outstanding_ping_.empty()) ping_now_ = true;
  heartbeat_condition_.notify_all();
}

void WsClientCore::StartPingLoop(const EndpointPtr& endpoint, ConnectionHdl hdl) {
  if (shutting_down_.load() || !endpoint) return;
  if (ping_thread_.joinable()) {
    {
      std::lock_guard lock(heartbeat_mutex_);
      heartbeat_running_ = false;
      heartbeat_condition_.notify_all();
    }
    // The old loop is stopped and joined before the shared ping state below is reset, so two loops
    // never work on it at once.
    JoinOrDetach(ping_thread_);
  }
  {
    std::lock_guard lock(heartbeat_mutex_);
    outstanding_ping_.clear();
    server_heartbeat_s_ = 0;
    ping_now_ = false;
    last_receive_ = heartbeat_start_ = clock_->SteadyNow();
    // Cleared so that a reading from the previous connection is not taken for this loop having
    // caught up.
    heartbeat_checked_at_ = WsClock::TimePoint{};
    stable_ = false;
    last_ping_to_pong_ms_ = 0;
    heartbeat_running_ = true;
  }
  RemoteAddress remote;
  websocketpp::lib::error_code ec;
  auto con = endpoint->get_con_from_hdl(hdl, ec);
  if (!ec && con) {
    websocketpp::lib::asio::error_code aec;
    auto ep = con->get_raw_socket().remote_endpoint(aec);
    if (!aec && ep.size() <= sizeof(remote.addr)) {
      std::memcpy(&remote.addr, ep.data(), ep.size());
      remote.len = static_cast<socklen_t>(ep.size());
      remote.port = ep.port();
    }
  }
  // The thread owns a reference to the client, so the loop can use it freely until it has been
  // stopped.
  ping_thread_ = std::thread([self = shared_from_this(), endpoint, hdl, remote] {
    self->PingLoop(endpoint, hdl, remote);
  });
}

// Holds heartbeat_mutex_ except while waiting, so ping state changes between waits only by its own
// hand. Each round waits until a ping is due, queues it, then waits for the pong; a ping that
// fails or goes unanswered ends the loop and asks for a reconnect.
void WsClientCore::PingLoop(EndpointPtr endpoint, ConnectionHdl hdl, RemoteAddress remote) {
  std::unique_lock lock(heartbeat_mutex_);
  auto next_ping = heartbeat_start_ + kPingInterval;
  auto next_probe = heartbeat_start_ + kRouteProbeInterval;
  int64_t last_wall_ms = clock_->WallNowMs();
  const bool remote_known = remote.port != 0;
  LocalRoute route = remote_known ? ProbeLocalRoute(remote) : LocalRoute{};

  while (heartbeat_running_.load()) {
    // With a server heartbeat of 20, a ping goes out after 32 s without receiving anything, and
    // with 60 after 72 s. Without one, the next ping follows 3 s after the last was queued.
    const auto deadline = server_heartbeat_s_ > 0
                              ? last_receive_ + std::chrono::seconds(server_heartbeat_s_ + 12)
                              : next_ping;
    auto now = clock_->SteadyNow();
    if (!ping_now_ && now < deadline) {
      const bool probing = server_heartbeat_s_ > 0 && remote_known;
      if (probing && now >= next_probe) {
        const LocalRoute fresh = ProbeLocalRoute(remote);
        const int64_t wall_ms = clock_->WallNowMs();
        // The local address changing or the wall clock leaping ahead suggests the connection may
        // be dead without notice, so it is tested now instead of after the full silence. A clock
        // set back does not count.
        const bool changed = !(fresh == route) || wall_ms - last_wall_ms > kWallJumpMs;
        route = fresh;
        last_wall_ms = wall_ms;
        next_probe = now + kRouteProbeInterval;
        if (changed) {
          ping_now_ = true;
          continue;
        }
      }
      heartbeat_checked_at_ = now;
      // Wakes for the route probe if that comes first; a message or a changed setting wakes the
      // loop too, and the deadline is worked out anew.
      clock_->WaitUntil(lock, heartbeat_condition_, probing ? std::min(deadline, next_probe) : deadline);
      continue;
    }

    ping_now_ = false;
    if (!heartbeat_running_.load()) break;
    ping_sent_ = now;
    ping_dispatched_ = WsClock::TimePoint{};
    ping_dispatch_failed_ = false;
    const std::string payload = std::to_string(++ping_sequence_);
    outstanding_ping_ = payload;
    std::weak_ptr<WsClientCore> weak = weak_from_this();
    // The handler waits in the endpoint's own queue: holding the endpoint
    // there would keep it, and its socket, alive after the loop stopped.
    std::weak_ptr<Endpoint> weak_endpoint = endpoint;
    // The ping is sent on the I/O thread. DispatchPing needs heartbeat_mutex_, so it gets in once
    // the wait below releases it.
    websocketpp::lib::asio::post(endpoint->get_io_service(), [weak, weak_endpoint, hdl, payload] {
      auto self = weak.lock();
      auto ep = weak_endpoint.lock();
      if (self && ep) self->DispatchPing(ep, hdl, payload);
    });

    bool warned = false;
    while (heartbeat_running_.load() && !ping_dispatch_failed_ && !outstanding_ping_.empty()) {
      now = clock_->SteadyNow();
      if (now >= ping_sent_ + kPongTimeout) {
        SV_LOG_WARN("Pong timeout exceeded: seq={} dispatched={} last_rtt_ms={}; reconnecting",
                    ping_sequence_, ping_dispatched_ != WsClock::TimePoint{}, last_ping_to_pong_ms_);
        break;
      }
      if (!warned && now >= ping_sent_ + kPongLate) {
        warned = true;
        // -1 in the log means the I/O thread has not yet come to the ping, which points at a busy
        // loop rather than at the network.
        const int64_t io_ms = ping_dispatched_ == WsClock::TimePoint{}
                                  ? -1
                                  : MsBetween(ping_sent_, ping_dispatched_);
        SV_LOG_WARN(
            "WebSocket heartbeat delayed: seq={} io_queue_ms={} callback_queue_ms={} "
            "callback_execution_ms={} timeout_ms={}",
            ping_sequence_, io_ms, last_callback_queue_ms_.load(),
            last_callback_execution_ms_.load(),
            std::chrono::duration_cast<std::chrono::milliseconds>(kPongTimeout).count());
      }
      heartbeat_checked_at_ = now;
      clock_->WaitUntil(lock, heartbeat_condition_,
                        warned ? ping_sent_ + kPongTimeout : ping_sent_ + kPongLate);
    }
    if (ping_dispatch_failed_ || !outstanding_ping_.empty()) break;
    // Counted from when the ping was queued, not from its pong: an answer that took 4 s means the
    // next ping is due immediately.
    next_ping = ping_sent_ + kPingInterval;
  }

  outstanding_ping_.clear();
  // True means the loop gave up by itself and has to ask for a reconnect. If another method had
  // cleared the flag, that side already deals with the connection.
  const bool ended_itself = heartbeat_running_.exchange(false);
  if (ended_itself && !shutting_down_.load()) {
    // Released first, so heartbeat_mutex_ is not held while ScheduleReconnect takes
    // reconnect_mutex_.
    lock.unlock();
    ScheduleReconnect();
  }
}

void WsClientCore::DispatchPing(const EndpointPtr& endpoint, ConnectionHdl hdl,
                                const std::string& payload) {
  std::lock_guard lock(heartbeat_mutex_);
  // By the time this runs the loop may have stopped or gone on to another connection's ping; the
  // payload tells whether this one is still wanted.
  if (!heartbeat_running_.load() || payload != outstanding_ping_) return;
  ping_dispatched_ = clock_->SteadyNow();
  websocketpp::lib::error_code ec;
  endpoint->ping(hdl, payload, ec);
  if (ec) {
    SV_LOG_WARN("WebSocket ping dispatch failed: {}", ec.message());
    // The ping loop is told at once and ends by itself, instead of sitting out the 15 s for a pong
    // that cannot come.
    ping_dispatch_failed_ = true;
    heartbeat_condition_.notify_all();
  }
}

// ---------------------------------------------------------------------------
// Public shell

std::shared_ptr<WsClient> WsClient::Create(MessageCallback on_message, StatusCallback on_status,
                                           std::string proxy, std::shared_ptr<WsClock> clock) {
  // A null clock selects the system clock. The core gets its own shared_ptr, so its threads can
  // hold it while the shell is being destroyed.
  auto core = std::make_shared<WsClientCore>(std::move(on_message), std::move(on_status),
                                             std::move(proxy), std::move(clock));
  return std::shared_ptr<WsClient>(new WsClient(std::move(core)));
}

WsClient::WsClient(std::shared_ptr<WsClientCore> core) : core_(std::move(core)) {}
// Dropping the shell ends the connection and may block for the closing handshake, up to 1 s, and
// for a running callback, unless it is dropped from that callback.
WsClient::~WsClient() { core_->Shutdown(); }
int WsClient::Connect(const std::string& url) { return core_->Connect(url); }
void WsClient::Send(const std::string& text) { core_->Send(text); }
WsStatus WsClient::GetStatus() const { return core_->GetStatus(); }
void WsClient::Shutdown() { core_->Shutdown(); }
void WsClient::ForceReconnect() { core_->ForceReconnect(); }
void WsClient::SetRetryAfter(int32_t seconds) { core_->SetRetryAfter(seconds); }
void WsClient::SetServerHeartbeat(int32_t seconds) { core_->SetServerHeartbeat(seconds); }
void WsClient::RequestProbe() { core_->RequestProbe(); }
WsReconnectSnapshot WsClient::GetReconnectSnapshot() const { return core_->Snapshot(); }
int32_t WsClient::LastTlsVerifyError() const { return core_->LastTlsVerifyError(); }
uint64_t WsClient::PingSequence() const { return core_->PingSequence(); }
uint64_t WsClient::PongSequence() const { return core_->PongSequence(); }
bool WsClient::PingDispatched() const { return core_->PingDispatched(); }
WsClock::TimePoint WsClient::HeartbeatCheckedAt() const { return core_->HeartbeatCheckedAt(); }
size_t WsClient::QueuedCallbacks() const { return core_->QueuedCallbacks(); }

}  // namespace sorvane
