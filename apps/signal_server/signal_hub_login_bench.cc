// What one login costs the signalling server with 1,000 and with 10,000
// peers logged in; "ratio" is the cost at 10,000 over the cost at 1,000 and
// stays near 1 when a login's work does not depend on the number of peers.
// BM_ServerRoutedMessages: messages per second the server routes between
// the two ends of admitted sessions, with its guessing and binding limits
// at their defaults and switched off; "ratio" is the first over the second.
//
// BM_ServerLoginCost runs two built servers on loopback, logs 1,000 real TLS
// WebSocket clients in to one and 10,000 to the other (one client endpoint
// and I/O thread per server), and measures them in alternation. A measured
// login is a burst of kBurst logins sent at once on freshly opened
// connections, timed until every reply is back; each burst id is watched by
// one peer, so every login also sends one presence update. The burst then
// disconnects, and the watchers' offline updates show the server has
// handled that before the next burst. BM_HubLoginCost does the same against
// the hub alone (in-memory transport), both sizes interleaved.
// BM_HubLoginPastTokenCap: logins with reconnect tokens once the hub holds
// as many as it keeps. BM_HubDisconnectCost: what a disconnect costs the hub
// with 1,000 and with 10,000 sessions admitted.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <string>
#include <thread>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "signal_server/signal_hub.h"
#include "signal_server/testing/fake_hub_transport.h"
#include "testing/signal_server_process.h"

namespace brennvale::signal_server {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using TlsClient = websocketpp::client<websocketpp::config::asio_tls_client>;

constexpr size_t kSmall = 1000;
constexpr size_t kLarge = 10000;
constexpr size_t kBurst = 200;
constexpr int kBursts = 15;
// Connections opened or logged in at once while the population grows.
constexpr size_t kWindow = 250;
// Bound on every wait of the server benchmark.
constexpr auto kStepTimeout = std::chrono::seconds(60);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Enough descriptors for this process's clients and, inherited, the server's.
bool EnsureDescriptors(size_t needed, std::string* error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *error = "getrlimit failed";
    return false;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
      *error = "descriptor limit " + std::to_string(limit.rlim_max) + " is below " +
               std::to_string(needed);
      return false;
    }
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      *error = "setrlimit failed";
      return false;
    }
  }
  return true;
}

// Many TLS WebSocket connections on one client endpoint and one I/O thread;
// counts what the benchmark waits for.
class LoadClient {
 public:
  struct Counts {
    size_t opened = 0;
    size_t failed = 0;
    size_t closed = 0;
    size_t logins = 0;
    size_t refused = 0;
    size_t presence_replies = 0;
    size_t online_updates = 0;
    size_t offline_updates = 0;
    size_t tickets = 0;
    size_t routed = 0;
  };

  LoadClient() {
    client_.clear_access_channels(websocketpp::log::alevel::all);
    client_.clear_error_channels(websocketpp::log::elevel::all);
    client_.init_asio();
    client_.start_perpetual();
    client_.set_tls_init_handler([](websocketpp::connection_hdl) {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      ctx->set_verify_mode(asio::ssl::verify_none);  // the server's own self-signed pair
      return ctx;
    });
    client_.set_open_handler([this](websocketpp::connection_hdl) { Count(&Counts::opened); });
    client_.set_fail_handler([this](websocketpp::connection_hdl) { Count(&Counts::failed); });
    client_.set_close_handler([this](websocketpp::connection_hdl) { Count(&Counts::closed); });
    client_.set_message_handler([this](websocketpp::connection_hdl, TlsClient::message_ptr msg) {
      json m = json::parse(msg->get_payload(), nullptr, false);
      const std::string type = m.is_object() ? m.value("type", "") : "";
      if (type == "login") {
        Count(m.value("status", "") == "success" ? &Counts::logins : &Counts::refused);
      } else if (type == "presence") {
        Count(&Counts::presence_replies);
      } else if (type == "presence_update") {
        Count(m.value("online", false) ? &Counts::online_updates : &Counts::offline_updates);
      } else if (type == "session_ticket") {
        Count(&Counts::tickets);
      } else if (type == "new_candidate") {
        Count(&Counts::routed);
      }
    });
    thread_ = std::thread([this] { client_.run(); });
  }

  ~LoadClient() {
    client_.stop_perpetual();
    client_.stop();
    thread_.join();
  }

  // Starts `n` connections; their handles come back in order.
  std::vector<websocketpp::connection_hdl> Connect(const std::string& url, size_t n) {
    std::vector<websocketpp::connection_hdl> out;
    for (size_t i = 0; i < n; ++i) {
      websocketpp::lib::error_code ec;
      TlsClient::connection_ptr con = client_.get_connection(url, ec);
      if (ec) break;
      out.push_back(con->get_handle());
      client_.connect(con);
    }
    return out;
  }

  void Send(websocketpp::connection_hdl hdl, const std::string& text) {
    websocketpp::lib::error_code ec;
    client_.send(hdl, text, websocketpp::frame::opcode::text, ec);
  }

  void Close(websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    client_.close(hdl, websocketpp::close::status::normal, "", ec);
  }

  // Waits until `field` reaches `target`, or a connection fails or a login
  // is refused; bounded by kStepTimeout.
  bool WaitFor(size_t Counts::*field, size_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kStepTimeout,
                        [&] { return counts_.*field >= target || counts_.failed || counts_.refused; }) &&
           counts_.*field >= target;
  }

  Counts counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  void Count(size_t Counts::*field) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(counts_.*field);
    cv_.notify_all();
  }

  TlsClient client_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Counts counts_;
};

std::string Login(const std::string& user) {
  return json{{"type", "login"}, {"user_id", user}}.dump();
}

std::string ProbeId(size_t j) { return "probe-" + std::to_string(j); }

// One server on loopback with its own client and `size` peers logged in.
class ServerWithPeers {
 public:
  explicit ServerWithPeers(size_t size) : size_(size), server_(Options()) {}

  bool Start(std::string* error) {
    if (!server_.Start(error)) return false;
    url_ = server_.Url();
    return true;
  }

  // Logs the peers in, kWindow at a time; peer j < kBurst watches the
  // presence of burst slot j.
  bool Grow() {
    while (peers_.size() < size_) {
      const size_t n = std::min(kWindow, size_ - peers_.size());
      const LoadClient::Counts before = client_.counts();
      auto batch = client_.Connect(url_, n);
      if (batch.size() != n || !client_.WaitFor(&LoadClient::Counts::opened, before.opened + n)) {
        return false;
      }
      for (size_t i = 0; i < n; ++i) {
        const size_t index = peers_.size() + i;
        client_.Send(batch[i], Login("peer-" + std::to_string(index)));
        if (index < kBurst) {
          client_.Send(batch[i], json{{"type", "recent_connections_presence"},
                                      {"devices", {ProbeId(index)}},
                                      {"subscribe", true}}
                                     .dump());
          ++expected_presence_;
        }
      }
      if (!client_.WaitFor(&LoadClient::Counts::logins, before.logins + n)) return false;
      peers_.insert(peers_.end(), batch.begin(), batch.end());
    }
    return client_.WaitFor(&LoadClient::Counts::presence_replies, expected_presence_);
  }

  // Per-login microseconds of one burst of kBurst logins sent at once; the
  // burst then disconnects, and its watchers' offline updates show the
  // server has handled that.
  bool Burst(double* us) {
    const LoadClient::Counts before = client_.counts();
    auto probes = client_.Connect(url_, kBurst);
    if (probes.size() != kBurst ||
        !client_.WaitFor(&LoadClient::Counts::opened, before.opened + kBurst)) {
      return false;
    }
    const auto start = Clock::now();
    for (size_t j = 0; j < kBurst; ++j) client_.Send(probes[j], logins_[j]);
    if (!client_.WaitFor(&LoadClient::Counts::logins, before.logins + kBurst)) return false;
    *us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBurst;
    expected_online_ += kBurst;
    if (!client_.WaitFor(&LoadClient::Counts::online_updates, expected_online_)) return false;
    for (auto& hdl : probes) client_.Close(hdl);
    expected_offline_ += kBurst;
    return client_.WaitFor(&LoadClient::Counts::offline_updates, expected_offline_) &&
           client_.WaitFor(&LoadClient::Counts::closed, before.closed + kBurst);
  }

  // Every burst login reached its one watcher, and no other update was sent.
  bool UpdatesMatchWatchers() {
    const auto c = client_.counts();
    return c.online_updates == expected_online_ && c.offline_updates == expected_offline_;
  }

  std::string Describe() {
    const auto c = client_.counts();
    return std::to_string(peers_.size()) + "/" + std::to_string(size_) + " peers: opened " +
           std::to_string(c.opened) + " failed " + std::to_string(c.failed) + " closed " +
           std::to_string(c.closed) + " logins " + std::to_string(c.logins) + " refused " +
           std::to_string(c.refused);
  }

 private:
  static brennvale::testing::SignalServerOptions Options() {
    brennvale::testing::SignalServerOptions options;
    options.heartbeat_seconds = 0;  // no pings during the run
    return options;
  }

  const size_t size_;
  brennvale::testing::SignalServerProcess server_;
  std::string url_;
  LoadClient client_;
  std::vector<websocketpp::connection_hdl> peers_;
  size_t expected_presence_ = 0;
  size_t expected_online_ = 0;
  size_t expected_offline_ = 0;
  const std::vector<std::string> logins_ = [] {
    std::vector<std::string> v;
    for (size_t j = 0; j < kBurst; ++j) v.push_back(Login(ProbeId(j)));
    return v;
  }();
};

// Two servers, one with 1,000 peers and one with 10,000, measured in
// alternation so both see the same machine load.
void BM_ServerLoginCost(benchmark::State& state) {
  std::string error;
  if (!EnsureDescriptors(kSmall + kLarge + 2 * kBurst + 512, &error)) {
    return state.SkipWithError(error.c_str());
  }
  ServerWithPeers small(kSmall), large(kLarge);
  if (!small.Start(&error) || !large.Start(&error)) {
    return state.SkipWithError(("server: " + error).c_str());
  }
  std::vector<double> at_small, at_large;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!small.Grow()) return state.SkipWithError(("stalled at " + small.Describe()).c_str());
    if (!large.Grow()) return state.SkipWithError(("stalled at " + large.Describe()).c_str());
    for (int b = 0; b < kBursts; ++b) {
      double us = 0;
      if (!small.Burst(&us)) return state.SkipWithError(("stalled at " + small.Describe()).c_str());
      at_small.push_back(us);
      if (!large.Burst(&us)) return state.SkipWithError(("stalled at " + large.Describe()).c_str());
      at_large.push_back(us);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (!small.UpdatesMatchWatchers() || !large.UpdatesMatchWatchers()) {
    return state.SkipWithError("presence updates do not match the watchers");
  }
  const double s = Median(at_small), l = Median(at_large);
  state.counters["login_us_1000"] = s;
  state.counters["login_us_10000"] = l;
  state.counters["ratio"] = s > 0 ? l / s : 0;
}
BENCHMARK(BM_ServerLoginCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr size_t kPairs = 16;
constexpr size_t kMessagesPerPair = 2000;
constexpr int kRoutingRounds = 15;

// One server with kPairs admitted sessions (host "host-i", guest
// "C-guest-i"); a round has every guest send kMessagesPerPair candidates
// to its host at once and is timed until the hosts have them all. The
// per-connection message and routed-byte limits are raised out of the way
// on both servers: only the limits under test differ.
class ServerWithSessions {
 public:
  explicit ServerWithSessions(std::vector<std::string> limits) : server_(Options(std::move(limits))) {}

  bool Start(std::string* error) {
    if (!server_.Start(error)) return false;
    const std::string url = server_.Url();
    hosts_ = client_.Connect(url, kPairs);
    guests_ = client_.Connect(url, kPairs);
    if (hosts_.size() != kPairs || guests_.size() != kPairs ||
        !client_.WaitFor(&LoadClient::Counts::opened, 2 * kPairs)) {
      *error = "connections did not open";
      return false;
    }
    for (size_t i = 0; i < kPairs; ++i) {
      client_.Send(hosts_[i], Login("host-" + std::to_string(i) + "@pw"));
      client_.Send(guests_[i], Login("C-guest-" + std::to_string(i)));
    }
    if (!client_.WaitFor(&LoadClient::Counts::logins, 2 * kPairs)) {
      *error = "logins: " + Describe();
      return false;
    }
    for (size_t i = 0; i < kPairs; ++i) {
      client_.Send(guests_[i], json{{"type", "join_transmission"},
                                    {"transmission_id", "host-" + std::to_string(i) + "@pw"}}
                                   .dump());
    }
    // Both ends get the ticket.
    if (!client_.WaitFor(&LoadClient::Counts::tickets, 2 * kPairs)) {
      *error = "joins: " + Describe();
      return false;
    }
    return true;
  }

  // Messages per second of one round.
  bool Round(double* per_second) {
    const size_t before = client_.counts().routed;
    const auto start = Clock::now();
    for (size_t m = 0; m < kMessagesPerPair; ++m) {
      for (size_t i = 0; i < kPairs; ++i) client_.Send(guests_[i], candidates_[i]);
    }
    if (!client_.WaitFor(&LoadClient::Counts::routed, before + kPairs * kMessagesPerPair)) return false;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *per_second = static_cast<double>(kPairs * kMessagesPerPair) / seconds;
    return true;
  }

  std::string Describe() {
    const auto c = client_.counts();
    return "opened " + std::to_string(c.opened) + " logins " + std::to_string(c.logins) + " refused " +
           std::to_string(c.refused) + " tickets " + std::to_string(c.tickets) + " routed " +
           std::to_string(c.routed);
  }

 private:
  static brennvale::testing::SignalServerOptions Options(std::vector<std::string> limits) {
    brennvale::testing::SignalServerOptions options;
    options.heartbeat_seconds = 0;
    options.extra_args = {"--messages-per-second", "1000000", "--message-burst", "1000000",
                          "--routed-bytes-per-second", "1073741824", "--routed-burst-bytes", "1073741824"};
    options.extra_args.insert(options.extra_args.end(), limits.begin(), limits.end());
    return options;
  }

  brennvale::testing::SignalServerProcess server_;
  LoadClient client_;
  std::vector<websocketpp::connection_hdl> hosts_;
  std::vector<websocketpp::connection_hdl> guests_;
  const std::vector<std::string> candidates_ = [] {
    std::vector<std::string> v;
    for (size_t i = 0; i < kPairs; ++i) {
      v.push_back(json{{"type", "new_candidate"},
                       {"transmission_id", "host-" + std::to_string(i)},
                       {"remote_user_id", "host-" + std::to_string(i)},
                       {"sdp", "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host"},
                       {"ufrag", "abcd"}}
                      .dump());
    }
    return v;
  }();
};

// The same traffic through a server with the new limits at their defaults
// and one with them off, in alternating rounds.
void BM_ServerRoutedMessages(benchmark::State& state) {
  std::string error;
  ServerWithSessions on({}), off({"--max-id-auth-failures", "0", "--new-bindings-per-hour", "0"});
  if (!on.Start(&error) || !off.Start(&error)) return state.SkipWithError(error.c_str());
  std::vector<double> with_limits, without;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int r = 0; r < kRoutingRounds; ++r) {
      // Each goes first in every other round.
      for (int k = 0; k < 2; ++k) {
        const bool limits = (r + k) % 2 == 0;
        ServerWithSessions& server = limits ? on : off;
        double rate = 0;
        if (!server.Round(&rate)) return state.SkipWithError(("stalled: " + server.Describe()).c_str());
        (limits ? with_limits : without).push_back(rate);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double a = Median(with_limits), b = Median(without);
  state.counters["msgs_per_s_limits_on"] = a;
  state.counters["msgs_per_s_limits_off"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_ServerRoutedMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Bursts of two hubs in alternation, both seeing the same machine load:
// their medians, and "ratio", the second's over the first's. The hubs were
// made with the log at warnings only; it is back at info after.
template <typename Hub>
void CompareBursts(benchmark::State& state, Hub& small, Hub& large, const char* small_name,
                   const char* large_name) {
  std::vector<double> at_small, at_large;
  for (auto _ : state) {
    at_small.push_back(small.Burst());
    at_large.push_back(large.Burst());
  }
  spdlog::set_level(spdlog::level::info);
  const double a = Median(at_small), b = Median(at_large);
  state.counters[small_name] = a;
  state.counters[large_name] = b;
  state.counters["ratio"] = a > 0 ? b / a : 0;
}

// The hub alone: two hubs with 1,000 and 10,000 peers logged in, each peer
// watching another's id; a measured step logs kBurst more peers in (each
// watched by one peer) and out again, alternating between the two hubs.
class HubWithPeers {
 public:
  // With `reconnect`, every login asks for a reconnect token, and each burst
  // logs in new IDs, as arriving users do.
  explicit HubWithPeers(size_t peers, bool reconnect = false)
      : reconnect_(reconnect), transport_(clock_), hub_(ServerConfig{}, transport_, clock_) {
    for (size_t i = 0; i < peers; ++i) {
      const ConnectionId id = next_id_++;
      hub_.OnOpen(id, "127.0.0.1");
      hub_.OnMessage(id, LoginOf("peer-" + std::to_string(i)));
      const std::string watched = i < kBurst ? ProbeId(i) : "peer-" + std::to_string((i + 1) % peers);
      hub_.OnMessage(id, json{{"type", "recent_connections_presence"},
                              {"devices", {watched}},
                              {"subscribe", true}}
                             .dump());
      clock_.steady_ms += 1;  // keeps the connections apart in time, like real ones
    }
    transport_.sent.clear();
  }

  // Microseconds per login of one burst; the burst logs out untimed.
  double Burst() {
    std::vector<ConnectionId> ids;
    std::vector<std::string> logins;
    for (size_t j = 0; j < kBurst; ++j) {
      ids.push_back(next_id_++);
      hub_.OnOpen(ids.back(), "127.0.0.1");
      logins.push_back(LoginOf(reconnect_ ? ProbeId(j) + "-" + std::to_string(bursts_) : ProbeId(j)));
    }
    ++bursts_;
    const auto start = Clock::now();
    for (size_t j = 0; j < kBurst; ++j) hub_.OnMessage(ids[j], logins[j]);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBurst;
    for (ConnectionId id : ids) hub_.OnClose(id);
    transport_.sent.clear();
    clock_.steady_ms += 1000;  // the per-connection message budget refills
    return us;
  }

 private:
  std::string LoginOf(const std::string& user) const {
    return reconnect_ ? json{{"type", "login"}, {"user_id", user}, {"reconnect_version", 1}}.dump() : Login(user);
  }

  const bool reconnect_;
  testing::FakeHubClock clock_;
  testing::FakeHubTransport transport_;
  SignalHub hub_;
  ConnectionId next_id_ = 1;
  int bursts_ = 0;
};

void BM_HubLoginCost(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);  // the hub logs every login
  HubWithPeers small(kSmall), large(kLarge);
  CompareBursts(state, small, large, "login_us_1000", "login_us_10000");
}
BENCHMARK(BM_HubLoginCost)->Iterations(50)->Unit(benchmark::kMillisecond);

// Logins asking for a reconnect token into a hub with 1,000 tokens and
// into one whose 65,536 are all taken, where each makes room by forgetting
// the token that expires first; "ratio" stays near 1 when finding that one
// does not walk them all.
void BM_HubLoginPastTokenCap(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  HubWithPeers small(kSmall, true), full(70000, true);
  CompareBursts(state, small, full, "login_us_1000", "login_us_full");
}
BENCHMARK(BM_HubLoginPastTokenCap)->Iterations(20)->Unit(benchmark::kMillisecond);

// The hub alone with 1,000 and 10,000 admitted sessions: a measured step
// has kBurst more guests, each in a session with a host, disconnect, which
// looks up the sessions each of them is an end of; they log in and join
// again untimed. "ratio" stays near 1 when a disconnect does not walk every
// session.
class HubWithSessions {
 public:
  explicit HubWithSessions(size_t pairs) : transport_(clock_), hub_(Config(), transport_, clock_) {
    for (size_t i = 0; i < pairs; ++i) {
      const ConnectionId host = Open();
      hub_.OnMessage(host, Login(HostId(i) + "@pw"));
      const ConnectionId guest = Open();
      hub_.OnMessage(guest, Login("C-guest-" + std::to_string(i)));
      hub_.OnMessage(guest, Join(i));
    }
    JoinBurst();
  }

  // Microseconds per disconnect of one burst.
  double Burst() {
    const auto start = Clock::now();
    for (ConnectionId id : burst_) hub_.OnClose(id);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBurst;
    JoinBurst();
    return us;
  }

 private:
  static ServerConfig Config() {
    ServerConfig config;
    // Password hashing is not what is measured here.
    config.password_hash_iterations = 1;
    config.new_bindings_per_hour = 0;
    config.messages_per_second = 1e9;
    config.message_burst = 1e9;
    return config;
  }
  static std::string HostId(size_t i) { return "host-" + std::to_string(i); }
  static std::string Join(size_t i) {
    return json{{"type", "join_transmission"}, {"transmission_id", HostId(i) + "@pw"}}.dump();
  }
  ConnectionId Open() {
    const ConnectionId id = next_id_++;
    hub_.OnOpen(id, "127.0.0.1");
    return id;
  }
  void JoinBurst() {
    burst_.clear();
    for (size_t j = 0; j < kBurst; ++j) {
      burst_.push_back(Open());
      hub_.OnMessage(burst_.back(), Login("C-" + ProbeId(j)));
      hub_.OnMessage(burst_.back(), Join(j));
    }
    transport_.sent.clear();
  }

  testing::FakeHubClock clock_;
  testing::FakeHubTransport transport_;
  SignalHub hub_;
  ConnectionId next_id_ = 1;
  std::vector<ConnectionId> burst_;
};

void BM_HubDisconnectCost(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  HubWithSessions small(kSmall), large(kLarge);
  CompareBursts(state, small, large, "disconnect_us_1000", "disconnect_us_10000");
}
BENCHMARK(BM_HubDisconnectCost)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennvale::signal_server
