// One machine's ceiling for the built signalling server, as a deployment
// would meet it: N TLS WebSocket clients of our own, spread over several
// 127.0.0.x source addresses, log in as the desktop does (half as hosts
// with their device key and password, half as session peers with their
// device key), stay connected answering the server's heartbeats, join their
// pairs' sessions and route candidates both ways; then the peers drop their
// connections. docs/signal_server_capacity.md has the figures.
//
// Counters (server CPU time from /proc, so "per_core" is per CPU second of
// the server's one I/O thread):
//   kib_per_connection, connections_per_gib  resident growth over N held
//   host_logins_per_s, peer_logins_per_s     wall rate, connect to reply
//   *_logins_per_core_s                      the same per server CPU second
//   hold_cpu_percent                         server CPU holding N idle
//   joins_per_s                              sessions admitted (password)
//   routed_per_s, routed_per_core_s          messages carried between pairs
//   disconnects_per_s, disconnects_per_core_s peers gone until the server
//                                            released their descriptors
//
// BV_SIGNAL_CAPACITY_CONNECTIONS sets N (default 2,000; up to the
// descriptor limit less a margin, 19,900 at a limit of 20,000),
// BV_SIGNAL_CAPACITY_ADDRESSES the source addresses, one client thread
// each (6: 127.0.0.2-7),
// BV_SIGNAL_CAPACITY_LOGIN=password logs in with passwords and reconnect
// tokens instead of the desktop's device keys (an Ed25519 challenge, and
// the host's password in the answer),
// BV_SIGNAL_CAPACITY_GROUPS the key-exchange groups the clients offer, in
// order (default "X25519:P-256", what browsers and stock OpenSSL send
// first; a system policy may put P-384 first, which costs the server far
// more per handshake).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "signal_server/testing/test_device_key.h"
#include "testing/process_stats.h"
#include "testing/raw_ws_peer.h"
#include "testing/signal_server_process.h"

namespace brennvale::signal_server {
namespace {

using Clock = std::chrono::steady_clock;

// Bound on every phase.
constexpr auto kPhaseTimeout = std::chrono::seconds(120);
// Connections in their handshake or login at once, per source address.
constexpr size_t kWindow = 128;
// Candidates each end sends its pair in a routing round, and the rounds:
// within the server's default per-connection message burst.
constexpr int kMessagesPerRound = 20;
constexpr int kRoutingRounds = 3;
// Held without traffic but the server's heartbeats, to read its idle cost.
constexpr auto kHold = std::chrono::seconds(5);
// Descriptors of ours and the server's besides the connections.
constexpr size_t kDescriptorMargin = 100;

size_t EnvSize(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return end && *end == '\0' && value > 0 ? static_cast<size_t>(value) : fallback;
}

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

std::string HostId(size_t pair) { return std::to_string(100000000 + pair); }
std::string HostPassword(size_t pair) { return "pw" + std::to_string(100000 + pair); }
std::string PeerId(size_t pair) { return "C-" + std::to_string(500000000 + pair); }

// What follows the login's user id: the fields the desktop sends.
constexpr char kLoginFields[] =
    R"("join_delivery_version":1,"heartbeat_version":1,"heartbeat_profile":"desktop",)"
    R"("session_resume_version":1,"ice_config_version":1})";

// A password login, with a reconnect token asked for.
std::string PasswordLoginText(const std::string& user_id) {
  return R"({"type":"login","user_id":")" + user_id + R"(","reconnect_version":1,)" + kLoginFields;
}

// The desktop's fields besides those a device-key login message has.
void AddDesktopFields(nlohmann::json& login) {
  login["heartbeat_profile"] = "desktop";
  login["session_resume_version"] = 1;
}

std::string CandidateText(const std::string& host, const std::string& remote) {
  return R"({"type":"new_candidate","transmission_id":")" + host + R"(","remote_user_id":")" + remote +
         R"(","sdp":"candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0","ufrag":"abcd",)"
         R"("mid":"0","mline_index":0})";
}

void AppendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
  out += brennvale::testing::ClientFrameHeader(opcode, payload.size());
  out.append(payload);
}

// One TLS WebSocket connection, driven without blocking.
struct Conn {
  enum class State { kIdle, kTcp, kTls, kUpgrade, kLogin, kOpen, kFailed, kGone };
  State state = State::kIdle;
  int fd = -1;
  SSL* ssl = nullptr;
  size_t pair = 0;
  bool host = false;
  std::string in;
  std::string out;
  size_t out_pos = 0;
  int tickets = 0;
  int candidates = 0;
  std::unique_ptr<testing::TestDeviceKey> key;  // device-key logins
};

// The connections from one source address: one thread, one epoll set.
// Phases run one at a time on every shard at once; between them the
// sockets just wait in the kernel.
class Shard {
 public:
  Shard(SSL_CTX* ctx, std::string source, uint16_t port, bool device_keys)
      : ctx_(ctx), source_(std::move(source)), port_(port), device_keys_(device_keys) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
  }
  ~Shard() {
    for (Conn& c : conns_) Drop(c);
    if (epoll_ >= 0) close(epoll_);
  }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  void Add(size_t pair, bool host) {
    conns_.emplace_back();
    conns_.back().pair = pair;
    conns_.back().host = host;
  }

  // Opens and logs in the connections of one kind, kWindow at a time.
  bool Login(bool hosts, Clock::time_point deadline) {
    std::vector<size_t> order;
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].host == hosts) order.push_back(i);
    }
    const size_t open_before = open_;
    size_t next = 0;
    while (open_ - open_before < order.size()) {
      if (ended_) return Fail("a connection failed or its login was refused");
      while (next < order.size() && next - (open_ - open_before) < kWindow) {
        const size_t index = order[next++];
        if (!Open(conns_[index], index)) return Fail(std::string("connect failed: ") + std::strerror(errno));
      }
      if (!Poll(deadline)) return Fail("login timed out");
    }
    return !ended_ || Fail("a connection ended");
  }

  // Answers heartbeats until `until`.
  bool Hold(Clock::time_point until) {
    while (Clock::now() < until) {
      if (!Poll(until, false)) break;
    }
    return Healthy();
  }

  // Every session peer asks to join its host.
  bool Join(Clock::time_point deadline) {
    for (Conn& c : conns_) {
      if (!c.host) {
        Send(c, R"({"type":"join_transmission","transmission_id":")" + HostId(c.pair) + "@" +
                    HostPassword(c.pair) + R"(","request_id":"r)" + std::to_string(c.pair) + R"("})");
      }
    }
    return WaitAll(deadline, &tickets_, conns_.size(), [](const Conn& c) { return c.tickets == 1; });
  }

  // Both ends send kMessagesPerRound candidates to each other.
  bool Route(int round, Clock::time_point deadline) {
    for (Conn& c : conns_) {
      const std::string text =
          c.host ? CandidateText(HostId(c.pair), PeerId(c.pair)) : CandidateText(HostId(c.pair), HostId(c.pair));
      for (int m = 0; m < kMessagesPerRound; ++m) Send(c, text);
    }
    const int target = (round + 1) * kMessagesPerRound;
    return WaitAll(deadline, &candidates_, conns_.size() * static_cast<size_t>(target),
                   [target](const Conn& c) { return c.candidates == target; });
  }

  // Drops the session peers' connections at once.
  void DropPeers() {
    for (Conn& c : conns_) {
      if (c.host) continue;
      if (c.state == Conn::State::kOpen) --open_;
      Drop(c);
    }
  }

  size_t peers() const {
    return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.host; }));
  }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = source_ + ": " + what + " (" + Describe() + ")";
    return false;
  }

  std::string Describe() const {
    size_t counts[8] = {};
    for (const Conn& c : conns_) ++counts[static_cast<int>(c.state)];
    return "idle " + std::to_string(counts[0]) + " tcp " + std::to_string(counts[1]) + " tls " +
           std::to_string(counts[2]) + " upgrade " + std::to_string(counts[3]) + " login " +
           std::to_string(counts[4]) + " open " + std::to_string(counts[5]) + " failed " +
           std::to_string(counts[6]) + " gone " + std::to_string(counts[7]) + (last_.empty() ? "" : "; " + last_);
  }

  bool Healthy() {
    for (const Conn& c : conns_) {
      if (c.state != Conn::State::kOpen && c.state != Conn::State::kGone) return Fail("a connection ended");
    }
    return true;
  }

  // Polls until `*count` reaches `target`, then checks every connection.
  template <typename Done>
  bool WaitAll(Clock::time_point deadline, const size_t* count, size_t target, Done done) {
    while (*count < target) {
      if (ended_) return Fail("a connection ended");
      if (!Poll(deadline)) return Fail("timed out");
    }
    for (const Conn& c : conns_) {
      if (c.state != Conn::State::kOpen || !done(c)) return Fail("a connection fell behind");
    }
    return true;
  }

  bool Open(Conn& c, size_t index) {
    if (device_keys_ && !c.key) c.key = std::make_unique<testing::TestDeviceKey>();
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    // The port is picked at connect, per destination: each address has its
    // own ~28,000.
    const int one = 1;
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    ev.data.u64 = index;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) return false;
    c.state = Conn::State::kTcp;
    return true;
  }

  // One wait for events and the work they bring; false past the deadline
  // (with `strict`, only when work was still expected).
  bool Poll(Clock::time_point deadline, bool strict = true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return !strict;
    epoll_event events[256];
    const int n = epoll_wait(epoll_, events, 256, static_cast<int>(std::min<long long>(left, 100)));
    for (int i = 0; i < n; ++i) Pump(conns_[events[i].data.u64]);
    return true;
  }

  void Send(Conn& c, std::string_view text) {
    AppendFrame(c.out, 0x1, text);
    Flush(c);
  }

  void Drop(Conn& c) {
    if (c.ssl) SSL_free(c.ssl);
    if (c.fd >= 0) close(c.fd);
    c.ssl = nullptr;
    c.fd = -1;
    c.state = Conn::State::kGone;
  }

  void Failed(Conn& c, const std::string& why) {
    last_ = why;
    if (c.state == Conn::State::kOpen) --open_;
    ++ended_;
    Drop(c);
    c.state = Conn::State::kFailed;
  }

  void Flush(Conn& c) {
    if (!c.ssl || c.state == Conn::State::kTcp || c.state == Conn::State::kTls) return;
    while (c.out_pos < c.out.size()) {
      const int n = SSL_write(c.ssl, c.out.data() + c.out_pos, static_cast<int>(c.out.size() - c.out_pos));
      if (n > 0) {
        c.out_pos += static_cast<size_t>(n);
        continue;
      }
      const int err = SSL_get_error(c.ssl, n);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return;
      return Failed(c, "write failed");
    }
    c.out.clear();
    c.out_pos = 0;
  }

  void Pump(Conn& c) {
    if (c.state == Conn::State::kTcp) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return Failed(c, std::string("connect: ") + std::strerror(err));
      }
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, c.fd);
      SSL_set_connect_state(c.ssl);
      c.state = Conn::State::kTls;
    }
    if (c.state == Conn::State::kTls) {
      const int r = SSL_connect(c.ssl);
      if (r != 1) {
        const int err = SSL_get_error(c.ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
        return Failed(c, "TLS handshake failed");
      }
      c.state = Conn::State::kUpgrade;
      c.out = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n";
      c.out_pos = 0;
    }
    if (c.state == Conn::State::kFailed || c.state == Conn::State::kGone) return;
    Flush(c);
    // Everything readable now: edge-triggered, so until the socket is dry.
    char buffer[16384];
    for (;;) {
      if (!c.ssl) return;
      const int n = SSL_read(c.ssl, buffer, sizeof buffer);
      if (n > 0) {
        c.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(c.ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      Parse(c);
      return Failed(c, "the server ended the connection");
    }
    Parse(c);
    Flush(c);
  }

  void Parse(Conn& c) {
    size_t pos = 0;
    if (c.state == Conn::State::kUpgrade) {
      const size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) return Failed(c, "upgrade refused");
      pos = end + 4;
      c.state = Conn::State::kLogin;
      if (device_keys_) {
        nlohmann::json claim = c.key->Claim(UserId(c));
        AddDesktopFields(claim);
        AppendFrame(c.out, 0x1, claim.dump());
      } else {
        AppendFrame(c.out, 0x1, PasswordLoginText(c.host ? UserId(c) + "@" + HostPassword(c.pair) : UserId(c)));
      }
    }
    while (c.in.size() - pos >= 2) {
      const uint8_t b0 = static_cast<uint8_t>(c.in[pos]);
      uint64_t length = static_cast<uint8_t>(c.in[pos + 1]) & 0x7f;
      size_t head = 2;
      if (length == 126) {
        if (c.in.size() - pos < 4) break;
        length = (uint64_t(uint8_t(c.in[pos + 2])) << 8) | uint8_t(c.in[pos + 3]);
        head = 4;
      } else if (length == 127) {
        if (c.in.size() - pos < 10) break;
        length = 0;
        for (int k = 0; k < 8; ++k) length = (length << 8) | uint8_t(c.in[pos + 2 + k]);
        head = 10;
      }
      if (c.in.size() - pos - head < length) break;
      const std::string_view payload(c.in.data() + pos + head, length);
      pos += head + length;
      const uint8_t opcode = b0 & 0x0f;
      if (opcode == 0x9) {
        AppendFrame(c.out, 0xA, payload);
      } else if (opcode == 0x8) {
        c.in.clear();
        return Failed(c, "closed by the server");
      } else if (opcode == 0x1) {
        OnText(c, payload);
        if (c.state == Conn::State::kFailed) return;
      }
    }
    c.in.erase(0, pos);
  }

  static std::string UserId(const Conn& c) { return c.host ? HostId(c.pair) : PeerId(c.pair); }

  void OnText(Conn& c, std::string_view text) {
    if (text.find(R"("type":"login_challenge")") != std::string_view::npos) {
      const nlohmann::json challenge = nlohmann::json::parse(text, nullptr, false);
      if (!c.key || !challenge.is_object()) return Failed(c, "unexpected challenge");
      // Hosts are asked for their password; session peers have none.
      nlohmann::json answer = c.key->Answer(challenge, c.host ? HostPassword(c.pair) : "");
      AddDesktopFields(answer);
      AppendFrame(c.out, 0x1, answer.dump());
    } else if (text.find(R"("type":"new_candidate")") != std::string_view::npos) {
      ++c.candidates;
      ++candidates_;
    } else if (text.find(R"("type":"session_ticket")") != std::string_view::npos) {
      ++c.tickets;
      ++tickets_;
    } else if (text.find(R"("type":"login")") != std::string_view::npos) {
      if (text.find(R"("status":"success")") == std::string_view::npos) {
        return Failed(c, "login refused: " + std::string(text.substr(0, 200)));
      }
      c.state = Conn::State::kOpen;
      ++open_;
    } else if (text.find(R"("type":"error")") != std::string_view::npos) {
      last_ = std::string(text.substr(0, 200));
    }
  }

  SSL_CTX* ctx_;
  const std::string source_;
  const uint16_t port_;
  const bool device_keys_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  std::string error_;
  std::string last_;
  // Logged in and open; ended by the server or failed; messages received.
  size_t open_ = 0;
  size_t ended_ = 0;
  size_t tickets_ = 0;
  size_t candidates_ = 0;
};

// Runs `phase` on every shard at once, each on its own thread.
template <typename Phase>
bool OnEveryShard(std::vector<std::unique_ptr<Shard>>& shards, Phase phase, std::string* error) {
  std::vector<char> ok(shards.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < shards.size(); ++i) {
    threads.emplace_back([&, i] { ok[i] = phase(*shards[i]); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < shards.size(); ++i) {
    if (!ok[i]) {
      *error = shards[i]->error();
      return false;
    }
  }
  return true;
}

// The phase now starting, on stderr: a long run shows where it is, and a
// profiler can be attached to the server for one phase.
void Progress(const char* phase) { std::fprintf(stderr, "signal_server_capacity_bench: %s\n", phase); }

// Wall and server-CPU seconds of one phase.
struct Span {
  explicit Span(pid_t pid) : pid(pid), start(Clock::now()), cpu(brennvale::testing::CpuSeconds(pid)) {}
  double Wall() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
  double Cpu() const { return brennvale::testing::CpuSeconds(pid) - cpu; }
  pid_t pid;
  Clock::time_point start;
  double cpu;
};

void BM_ServerCapacity(benchmark::State& state) {
  const size_t connections = EnvSize("BV_SIGNAL_CAPACITY_CONNECTIONS", 2000) / 2 * 2;
  const size_t addresses = std::min<size_t>(EnvSize("BV_SIGNAL_CAPACITY_ADDRESSES", 6), 250);
  const char* login = std::getenv("BV_SIGNAL_CAPACITY_LOGIN");
  const bool device_keys = !(login && std::string_view(login) == "password");
  // Both processes hold every connection: raise the soft limit, which the
  // server inherits, as far as the hard one allows.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < connections + kDescriptorMargin) {
    return state.SkipWithError(("descriptor limit " + std::to_string(limit.rlim_max) + " is below " +
                                std::to_string(connections + kDescriptorMargin))
                                   .c_str());
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  brennvale::testing::SignalServerOptions options;
  // From a handful of addresses every new host ID would be a binding flood.
  options.extra_args = {"--new-bindings-per-hour", "0"};
  brennvale::testing::SignalServerProcess server(options);
  std::string error;
  if (!server.Start(&error)) return state.SkipWithError(("server: " + error).c_str());
  const pid_t pid = server.pid();

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // the server's own self-signed pair
  const char* groups = std::getenv("BV_SIGNAL_CAPACITY_GROUPS");
  if (SSL_CTX_set1_groups_list(ctx.get(), groups && *groups ? groups : "X25519:P-256") != 1) {
    return state.SkipWithError("unknown key-exchange groups");
  }
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  std::vector<std::unique_ptr<Shard>> shards;
  for (size_t a = 0; a < addresses; ++a) {
    shards.push_back(std::make_unique<Shard>(ctx.get(), "127.0.0." + std::to_string(2 + a),
                                             static_cast<uint16_t>(server.port()), device_keys));
  }
  const size_t pairs = connections / 2;
  for (size_t p = 0; p < pairs; ++p) {
    shards[p % addresses]->Add(p, true);
    shards[(p + 1) % addresses]->Add(p, false);
  }

  for (auto _ : state) {
    const long start_kib = brennvale::testing::ResidentKib(pid);
    const size_t start_fds = OpenDescriptors(pid);
    const auto deadline = [] { return Clock::now() + kPhaseTimeout; };

    Progress("host logins");
    Span hosts(pid);
    if (!OnEveryShard(shards, [&](Shard& s) { return s.Login(true, deadline()); }, &error)) {
      return state.SkipWithError(("host logins: " + error).c_str());
    }
    const double host_wall = hosts.Wall(), host_cpu = hosts.Cpu();
    Progress("peer logins");
    Span peers(pid);
    if (!OnEveryShard(shards, [&](Shard& s) { return s.Login(false, deadline()); }, &error)) {
      return state.SkipWithError(("peer logins: " + error).c_str());
    }
    const double peer_wall = peers.Wall(), peer_cpu = peers.Cpu();

    Progress("hold");
    Span hold(pid);
    const auto until = Clock::now() + kHold;
    if (!OnEveryShard(shards, [&](Shard& s) { return s.Hold(until); }, &error)) {
      return state.SkipWithError(("hold: " + error).c_str());
    }
    const double hold_share = hold.Cpu() / hold.Wall();
    const long held_kib = brennvale::testing::ResidentKib(pid);
    const size_t held_fds = OpenDescriptors(pid);

    Progress("joins");
    Span joins(pid);
    if (!OnEveryShard(shards, [&](Shard& s) { return s.Join(deadline()); }, &error)) {
      return state.SkipWithError(("joins: " + error).c_str());
    }
    const double join_wall = joins.Wall();

    Progress("routing");
    Span routing(pid);
    for (int r = 0; r < kRoutingRounds; ++r) {
      if (!OnEveryShard(shards, [&](Shard& s) { return s.Route(r, deadline()); }, &error)) {
        return state.SkipWithError(("routing: " + error).c_str());
      }
    }
    const double routed = static_cast<double>(connections) * kMessagesPerRound * kRoutingRounds;
    const double route_wall = routing.Wall(), route_cpu = routing.Cpu();
    const long routed_kib = brennvale::testing::ResidentKib(pid);

    // The server has handled a peer's end once it closed its descriptor.
    Progress("disconnects");
    Span drops(pid);
    for (auto& s : shards) s->DropPeers();
    const size_t target = held_fds - pairs;
    while (OpenDescriptors(pid) > target && Clock::now() < deadline()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (OpenDescriptors(pid) > target) return state.SkipWithError("the server did not release the peers");
    const double drop_wall = drops.Wall(), drop_cpu = drops.Cpu();

    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - hosts.start).count());
    const double per_connection_kib = static_cast<double>(held_kib - start_kib) / static_cast<double>(connections);
    state.counters["connections"] = static_cast<double>(connections);
    state.counters["addresses"] = static_cast<double>(addresses);
    state.counters["device_key_logins"] = device_keys ? 1 : 0;
    state.counters["server_fds_held"] = static_cast<double>(held_fds - start_fds);
    state.counters["rss_mib_start"] = static_cast<double>(start_kib) / 1024.0;
    state.counters["rss_mib_held"] = static_cast<double>(held_kib) / 1024.0;
    state.counters["rss_mib_routed"] = static_cast<double>(routed_kib) / 1024.0;
    state.counters["kib_per_connection"] = per_connection_kib;
    state.counters["connections_per_gib"] = per_connection_kib > 0 ? 1024.0 * 1024.0 / per_connection_kib : 0;
    state.counters["host_logins_per_s"] = static_cast<double>(pairs) / host_wall;
    state.counters["host_logins_per_core_s"] = host_cpu > 0 ? static_cast<double>(pairs) / host_cpu : 0;
    state.counters["peer_logins_per_s"] = static_cast<double>(pairs) / peer_wall;
    state.counters["peer_logins_per_core_s"] = peer_cpu > 0 ? static_cast<double>(pairs) / peer_cpu : 0;
    state.counters["hold_cpu_percent"] = 100.0 * hold_share;
    state.counters["joins_per_s"] = static_cast<double>(pairs) / join_wall;
    state.counters["routed_per_s"] = routed / route_wall;
    state.counters["routed_per_core_s"] = route_cpu > 0 ? routed / route_cpu : 0;
    state.counters["disconnects_per_s"] = static_cast<double>(pairs) / drop_wall;
    state.counters["disconnects_per_core_s"] = drop_cpu > 0 ? static_cast<double>(pairs) / drop_cpu : 0;
  }
}
BENCHMARK(BM_ServerCapacity)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brennvale::signal_server
