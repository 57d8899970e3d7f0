#pragma once

// Attacks on a host's LAN listener from a client of the test's own (sockets
// and OpenSSL, requests and frames written by hand; testing/raw_ws_peer.h),
// each a table of what is sent and what must come back, and the bounds
// checked after each: a well-behaved controller still authenticates with
// the host's LAN password within five times the time it took before the
// attacks (at most 10 s), and the host's resident memory never rises more
// than kLanAttackRssBoundMib above where it was when the attack began.
// Shared by the tests of the runtime's LAN service and of the built program.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lan/discovery.h"
#include "lan/endpoints.h"
#include "lan/transport.h"
#include "testing/network_namespace.h"
#include "testing/process_stats.h"
#include "testing/raw_ws_peer.h"

namespace brennvale::testing {

constexpr double kLanAttackRssBoundMib = 64;

// Where the attacks go and whence: sockets are made in `attacker_ns`, whose
// lan0 holds `controller` (the well-behaved one's address), `attacker` and
// `neighbour`.
struct LanAttackTarget {
  const NetworkNamespace* attacker_ns = nullptr;
  std::string host;
  uint16_t port = lan::kDefaultLanPort;
  std::string password;
  std::string controller, attacker, neighbour;
  pid_t host_pid = -1;
  std::function<std::string()> host_tail = [] { return std::string(); };
};

// The first discovery announcement heard in `ns` within `wait`, as sent;
// empty when none came.
inline std::string HeardLanAnnouncement(const NetworkNamespace& ns, std::chrono::seconds wait) {
  std::string datagram;
  ns.Run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(lan::kDiscoveryPort);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (datagram.empty() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) continue;
      char buffer[2048];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) datagram.assign(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  return datagram;
}

class LanListenerAttacks {
 public:
  using Clock = std::chrono::steady_clock;
  using json = nlohmann::json;

  explicit LanListenerAttacks(LanAttackTarget target) : t_(std::move(target)) {}

  static double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  static json AuthMessage(const std::string& password) {
    return {{"type", "auth"},
            {"version", 2},
            {"request_id", "0123456789abcdef0123456789abcdef"},
            {"password", password},
            {"lan_direct", false},
            {"capabilities", {"host-only-ipv4", "host-only-ipv6", "dtls-srtp-all", "password-auth-v1"}}};
  }

  // Connected (from `source`), TLS 1.3 and upgraded to the LAN protocol;
  // null when a step failed.
  std::unique_ptr<RawWsPeer> OpenLan(const std::string& source, int* status = nullptr) const {
    auto peer = std::make_unique<RawWsPeer>();
    int code = 0;
    t_.attacker_ns->Run([&] {
      if (!peer->ConnectTcp(t_.host, t_.port, source) || !peer->Tls(TLS1_3_VERSION)) return;
      code = peer->Upgrade(t_.host, lan::kLanPath, std::string("Sec-WebSocket-Protocol: ") + lan::kLanSubprotocol + "\r\n");
    });
    if (status != nullptr) *status = code;
    return code == 101 ? std::move(peer) : nullptr;
  }

  // A well-behaved controller's authentication with the host's password,
  // connection included; seconds, or -1.
  double TimedLanLogin(const std::string& source) const {
    const auto start = Clock::now();
    auto peer = OpenLan(source);
    if (!peer || !peer->SendJson(AuthMessage(t_.password))) return -1;
    const std::optional<json> result = peer->ReadType("auth_result", std::chrono::seconds(10));
    return result && result->value("success", false) ? SecondsSince(start) : -1;
  }
  double TimedLanLogin() const { return TimedLanLogin(t_.controller); }

  void BeginAttack() {
    if (before_login_ == 0) {
      std::vector<double> times;
      for (int i = 0; i < 3; ++i) times.push_back(TimedLanLogin());
      std::sort(times.begin(), times.end());
      before_login_ = times[1];
      ASSERT_GT(times[0], 0) << t_.host_tail();
    }
    rss_ = std::make_unique<ResidentPeak>(t_.host_pid);
  }

  void EndAttack(const std::string& what) {
    rss_->Stop();
    EXPECT_LT(rss_->GrowthMib(), kLanAttackRssBoundMib)
        << what << ": from " << rss_->start_kib() << " KiB to a peak of " << rss_->peak_kib() << " KiB";
    const double after = TimedLanLogin();
    EXPECT_GT(after, 0) << what << "\n" << t_.host_tail();
    EXPECT_LE(after, std::min(5 * before_login_, 10.0)) << what << ": " << before_login_ << " s before";
    std::printf("%s: authenticated in %.0f ms before, %.0f ms after; resident %ld KiB at the start, peak +%.1f MiB\n",
                what.c_str(), before_login_ * 1000, after * 1000, rss_->start_kib(), rss_->GrowthMib());
  }

  // Opening requests: only RFC 6455 is taken, and nothing after a refused
  // request is read (a hybi-00 message without end meets a closed
  // connection).
  void Handshakes() {
    BeginAttack();
    const std::string head = std::string("GET ") + lan::kLanPath + " HTTP/1.1\r\nHost: " + t_.host +
                             "\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: " + lan::kLanSubprotocol + "\r\n";
    const std::string hybi00 = head +
                               "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                               "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nOrigin: http://x\r\n\r\n";
    const std::string rfc6455 = head + "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Row {
      const char* attack;
      std::string request;
      int status;
      bool flood = false;
    };
    const std::vector<Row> rows = {
        {"hybi-00 (draft-76) with its key, then a message without end", hybi00 + "^n:ds[4U", 426, true},
        {"hybi-00 whose key never comes", hybi00, 426, true},
        {"hybi-08", rfc6455 + "Sec-WebSocket-Version: 8\r\n\r\n", 426},
        {"an upgrade without a version", rfc6455 + "\r\n", 426},
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: " + t_.host + "\r\n\r\n", 426},
        {"a request announcing a body", head + "Content-Length: 33554432\r\n\r\n", 413, true},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.attack);
      t_.attacker_ns->Run([&] {
        RawWsPeer peer;
        ASSERT_TRUE(peer.ConnectTcp(t_.host, t_.port, t_.attacker));
        ASSERT_TRUE(peer.Tls(TLS1_3_VERSION));
        ASSERT_TRUE(peer.SendRaw(row.request));
        std::string answer;
        EXPECT_EQ(peer.ReadResponseHead(&answer), row.status) << answer;
        if (row.status == 426) {
          EXPECT_NE(answer.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << answer;
        }
        if (row.flood) {
          bool sent_all = peer.SendRaw(std::string(1, '\0'), std::chrono::seconds(2));
          for (int mib = 0; sent_all && mib < 64; ++mib)
            sent_all = peer.SendRaw(std::string(1 << 20, 'A'), std::chrono::seconds(2));
          EXPECT_FALSE(sent_all);
        }
        EXPECT_TRUE(peer.WaitClosed(std::chrono::seconds(5)));
      });
    }
    EndAttack("pre-standard and other handshakes");
  }

  // TLS below 1.3 and oversized or too many messages before the password.
  void BeforeThePassword() {
    BeginAttack();
    struct Row {
      const char* attack;
      std::function<bool()> closed;  // whether the host ended the connection
    };
    const std::vector<Row> rows = {
        {"TLS 1.2",
         [&] {
           bool refused = false;
           t_.attacker_ns->Run([&] {
             RawWsPeer peer;
             refused = peer.ConnectTcp(t_.host, t_.port, t_.attacker) && !peer.Tls(TLS1_2_VERSION, TLS1_2_VERSION);
           });
           return refused;
         }},
        {"a 16 MiB message before the password",
         [&] {
           auto peer = OpenLan(t_.attacker);
           if (!peer) return false;
           peer->SendFrameHeader(0x1, 16u << 20);
           for (int mib = 0; mib < 16 && peer->SendRaw(std::string(1 << 20, 'x'), std::chrono::seconds(2)); ++mib) {
           }
           return peer->WaitClosed(std::chrono::seconds(5));
         }},
        {"300 messages before the password",
         [&] {
           auto peer = OpenLan(t_.attacker);
           if (!peer) return false;
           for (int i = 0; i < 300 && peer->SendText(R"({"type":"hello"})", std::chrono::seconds(2)); ++i) {
           }
           return peer->WaitClosed(std::chrono::seconds(5));
         }},
    };
    for (const Row& row : rows) EXPECT_TRUE(row.closed()) << row.attack;
    EndAttack("TLS 1.2 and messages before the password");
  }

  // One address holding idle connections: it gets four places of the
  // sixteen, the others are dropped before TLS, and a controller from
  // another address is served every time; the four go by the opening
  // deadline.
  void IdleConnectionsFromOneAddress() {
    using Ms = RawWsPeer::Ms;
    BeginAttack();
    std::vector<std::unique_ptr<RawWsPeer>> idle(40);
    t_.attacker_ns->Run([&] {
      for (auto& peer : idle) {
        peer = std::make_unique<RawWsPeer>();
        ASSERT_TRUE(peer->ConnectTcp(t_.host, t_.port, t_.attacker));
      }
    });
    const auto opened = Clock::now();
    int served = 0;
    for (int attempt = 0; attempt < 3; ++attempt) served += TimedLanLogin(t_.neighbour) > 0;
    EXPECT_EQ(served, 3);
    size_t dropped = 0;
    for (auto& peer : idle) dropped += peer->WaitClosed(Ms(200));
    EXPECT_EQ(dropped, idle.size() - 4);
    // The four it held end by the opening deadline (8 s, checked once a
    // second; the TLS layer gives up on a silent handshake after 5 s).
    double first_end = -1;
    size_t ended = 0;
    for (auto& peer : idle) {
      const bool already = peer->closed();
      const auto left = std::chrono::duration_cast<Ms>(opened + Ms(10500) - Clock::now());
      if (peer->WaitClosed(std::max(left, Ms(1)))) {
        ++ended;
        if (first_end < 0 && !already) first_end = SecondsSince(opened);
      }
    }
    EXPECT_EQ(ended, idle.size());
    EXPECT_GT(first_end, 4.0);
    EXPECT_LE(first_end, 9.5);
    std::printf("40 idle connections from one address: %zu dropped at once, the others ended %.1f s after opening\n",
                dropped, first_end);
    EndAttack("40 idle connections from one address");
  }

  // Guessing the password from one address: four wrong guesses are told
  // so, the fifth locks the address out for 30 s and then even the right
  // password is refused there, while a controller from another address
  // still gets in.
  void PasswordGuessing() {
    BeginAttack();
    const std::string wrong = t_.password == "zzzzzz" ? "yyyyyy" : "zzzzzz";
    struct Row {
      const char* attempt;
      const std::string& password;
      const char* error;
      int retry_after;
    };
    const std::vector<Row> rows = {
        {"first wrong guess", wrong, "InvalidCredentials", 0},
        {"second wrong guess", wrong, "InvalidCredentials", 0},
        {"third wrong guess", wrong, "InvalidCredentials", 0},
        {"fourth wrong guess", wrong, "InvalidCredentials", 0},
        {"fifth wrong guess", wrong, "AuthenticationRateLimited", 30},
        {"the right password while locked out", t_.password, "AuthenticationRateLimited", 30},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.attempt);
      auto peer = OpenLan(t_.attacker);
      ASSERT_TRUE(peer) << t_.host_tail();
      ASSERT_TRUE(peer->SendJson(AuthMessage(row.password)));
      const std::optional<json> answer = peer->ReadType("error", std::chrono::seconds(10));
      ASSERT_TRUE(answer) << t_.host_tail();
      EXPECT_EQ(answer->value("error", ""), row.error) << answer->dump();
      const int retry_after = answer->value("retry_after", 0);
      if (row.retry_after == 0) {
        EXPECT_EQ(retry_after, 0) << answer->dump();
      } else {
        EXPECT_GE(retry_after, row.retry_after - 2) << answer->dump();
        EXPECT_LE(retry_after, row.retry_after) << answer->dump();
      }
    }
    EndAttack("password guessing from one address");
  }

 private:
  LanAttackTarget t_;
  std::unique_ptr<ResidentPeak> rss_;
  double before_login_ = 0;
};

}  // namespace brennvale::testing
