// The LAN listener of a host under attack, each attack a table of what is
// sent and what must come back. The host is the session runtime driver with
// the LAN service on (the program's runtime and LAN service in a process of
// its own, without the GUI) in a network namespace; the attacker is a
// client of the test's own (sockets and OpenSSL, requests and frames
// written by hand; testing/raw_ws_peer.h) in another, with several source
// addresses. After each attack a well-behaved controller still
// authenticates with the host's LAN password within five times the time it
// took before the attacks (at most 10 s), and the host's resident memory
// never rises more than kRssBoundMib above where it was when the attack
// began.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "lan/endpoints.h"
#include "lan/transport.h"
#include "runtime/testing/session_netns_rig.h"
#include "testing/network_namespace.h"
#include "testing/process_stats.h"
#include "testing/raw_ws_peer.h"
#include "testing/scoped_env.h"

namespace brennvale {
namespace {

using brennvale::testing::NetworkNamespace;
using brennvale::testing::RawWsPeer;
using brennvale::testing::ResidentPeak;
using brennvale::testing::SessionNetnsRig;
using nlohmann::json;
using sorvane::testing::PeerDriverProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kRssBoundMib = 64;
constexpr uint16_t kPort = lan::kDefaultLanPort;
// The controller side's other addresses (the rig's own is kRigControllerAddress).
constexpr char kAttacker[] = "10.78.2.3";
constexpr char kNeighbour[] = "10.78.2.4";

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

json AuthMessage(const std::string& password) {
  return {{"type", "auth"},
          {"version", 2},
          {"request_id", "0123456789abcdef0123456789abcdef"},
          {"password", password},
          {"lan_direct", false},
          {"capabilities", {"host-only-ipv4", "host-only-ipv6", "dtls-srtp-all", "password-auth-v1"}}};
}

class LanListenerAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = brennvale::testing::NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    rig_ = std::make_unique<SessionNetnsRig>();
    ASSERT_EQ(rig_->Start(), "");
    for (const char* address : {kAttacker, kNeighbour}) {
      ASSERT_TRUE(rig_->controller_ns().Ip({"addr", "add", std::string(address) + "/24", "dev", "lan0"}));
    }
    // ASan keeps freed memory aside (256 MiB by default) before reusing it,
    // which would read as growth; the host's own use is what counts here.
    const char* asan = getenv("ASAN_OPTIONS");
    brennvale::testing::ScopedEnv quarantine(
        "ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=16");
    bool started = false;
    host_ = &rig_->StartDriver(rig_->host_ns(), "host",
                               {"--role", "host", "--identity", "123456789@hostpw", "--lan", "--seconds", "280"},
                               &started);
    ASSERT_TRUE(started);
    host_->WaitForLine(
        [&](const std::string& line) {
          char text[16] = {};
          if (std::sscanf(line.c_str(), "lan_password %15s", text) != 1) return false;
          password_ = text;
          return true;
        },
        30s);
    ASSERT_FALSE(password_.empty()) << host_->Tail();
  }

  void TearDown() override { rig_.reset(); }

  const NetworkNamespace& attacker_ns() const { return rig_->controller_ns(); }

  // Connected (from `source`), TLS 1.3 and upgraded to the LAN protocol;
  // null when a step failed. Sockets are made in the controller's namespace.
  std::unique_ptr<RawWsPeer> OpenLan(const std::string& source, int* status = nullptr) {
    auto peer = std::make_unique<RawWsPeer>();
    int code = 0;
    attacker_ns().Run([&] {
      if (!peer->ConnectTcp(testing::kRigHostAddress, kPort, source) || !peer->Tls(TLS1_3_VERSION)) return;
      code = peer->Upgrade(testing::kRigHostAddress, lan::kLanPath,
                           std::string("Sec-WebSocket-Protocol: ") + lan::kLanSubprotocol + "\r\n");
    });
    if (status != nullptr) *status = code;
    return code == 101 ? std::move(peer) : nullptr;
  }

  // A well-behaved controller's authentication with the host's password,
  // connection included; seconds, or -1.
  double TimedLanLogin(const std::string& source = testing::kRigControllerAddress) {
    const auto start = Clock::now();
    auto peer = OpenLan(source);
    if (!peer || !peer->SendJson(AuthMessage(password_))) return -1;
    const std::optional<json> result = peer->ReadType("auth_result", 10s);
    return result && result->value("success", false) ? SecondsSince(start) : -1;
  }

  void BeginAttack() {
    if (before_login_ == 0) {
      std::vector<double> times;
      for (int i = 0; i < 3; ++i) times.push_back(TimedLanLogin());
      std::sort(times.begin(), times.end());
      before_login_ = times[1];
      ASSERT_GT(times[0], 0) << host_->Tail();
    }
    rss_ = std::make_unique<ResidentPeak>(host_->pid());
  }

  void EndAttack(const std::string& what) {
    rss_->Stop();
    EXPECT_LT(rss_->GrowthMib(), kRssBoundMib) << what << ": from " << rss_->start_kib() << " KiB to a peak of "
                                               << rss_->peak_kib() << " KiB";
    const double after = TimedLanLogin();
    EXPECT_GT(after, 0) << what << "\n" << host_->Tail();
    EXPECT_LE(after, std::min(5 * before_login_, 10.0)) << what << ": " << before_login_ << " s before";
    std::printf("%s: authenticated in %.0f ms before, %.0f ms after; resident %ld KiB at the start, peak +%.1f MiB\n",
                what.c_str(), before_login_ * 1000, after * 1000, rss_->start_kib(), rss_->GrowthMib());
  }

  std::unique_ptr<SessionNetnsRig> rig_;
  PeerDriverProcess* host_ = nullptr;
  std::string password_;
  std::unique_ptr<ResidentPeak> rss_;
  double before_login_ = 0;
};

const std::string kLanHead = std::string("GET ") + lan::kLanPath + " HTTP/1.1\r\nHost: " + testing::kRigHostAddress +
                             "\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: " + lan::kLanSubprotocol + "\r\n";

TEST_F(LanListenerAbuseTest, AttacksBeforeAuthenticationAreRefusedAndLeaveTheListenerServing) {
  // Opening requests: only RFC 6455 is taken, and nothing after a refused
  // request is read (a hybi-00 message without end meets a closed
  // connection).
  {
    BeginAttack();
    const std::string hybi00 = kLanHead +
                               "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                               "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nOrigin: http://x\r\n\r\n";
    const std::string rfc6455 = kLanHead + "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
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
        {"plain HTTP", std::string("GET / HTTP/1.1\r\nHost: ") + testing::kRigHostAddress + "\r\n\r\n", 426},
        {"a request announcing a body", kLanHead + "Content-Length: 33554432\r\n\r\n", 413, true},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.attack);
      attacker_ns().Run([&] {
        RawWsPeer peer;
        ASSERT_TRUE(peer.ConnectTcp(testing::kRigHostAddress, kPort, kAttacker));
        ASSERT_TRUE(peer.Tls(TLS1_3_VERSION));
        ASSERT_TRUE(peer.SendRaw(row.request));
        std::string head;
        EXPECT_EQ(peer.ReadResponseHead(&head), row.status) << head;
        if (row.status == 426) {
          EXPECT_NE(head.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << head;
        }
        if (row.flood) {
          bool sent_all = peer.SendRaw(std::string(1, '\0'), 2s);
          for (int mib = 0; sent_all && mib < 64; ++mib) sent_all = peer.SendRaw(std::string(1 << 20, 'A'), 2s);
          EXPECT_FALSE(sent_all);
        }
        EXPECT_TRUE(peer.WaitClosed(5s));
      });
    }
    EndAttack("pre-standard and other handshakes");
  }

  // TLS below 1.3 and oversized or too many messages before the password.
  {
    BeginAttack();
    struct Row {
      const char* attack;
      std::function<bool()> closed;  // whether the host ended the connection
    };
    const std::vector<Row> rows = {
        {"TLS 1.2",
         [&] {
           bool refused = false;
           attacker_ns().Run([&] {
             RawWsPeer peer;
             refused = peer.ConnectTcp(testing::kRigHostAddress, kPort, kAttacker) &&
                       !peer.Tls(TLS1_2_VERSION, TLS1_2_VERSION);
           });
           return refused;
         }},
        {"a 16 MiB message before the password",
         [&] {
           auto peer = OpenLan(kAttacker);
           if (!peer) return false;
           peer->SendFrameHeader(0x1, 16u << 20);
           for (int mib = 0; mib < 16 && peer->SendRaw(std::string(1 << 20, 'x'), 2s); ++mib) {
           }
           return peer->WaitClosed(5s);
         }},
        {"300 messages before the password",
         [&] {
           auto peer = OpenLan(kAttacker);
           if (!peer) return false;
           for (int i = 0; i < 300 && peer->SendText(R"({"type":"hello"})", 2s); ++i) {
           }
           return peer->WaitClosed(5s);
         }},
    };
    for (const Row& row : rows) EXPECT_TRUE(row.closed()) << row.attack;
    EndAttack("TLS 1.2 and messages before the password");
  }

  // One address holding idle connections: it gets four places of the
  // sixteen, the others are dropped before TLS, and a controller from
  // another address is served every time; the four go by the opening
  // deadline.
  {
    BeginAttack();
    std::vector<std::unique_ptr<RawWsPeer>> idle(40);
    attacker_ns().Run([&] {
      for (auto& peer : idle) {
        peer = std::make_unique<RawWsPeer>();
        ASSERT_TRUE(peer->ConnectTcp(testing::kRigHostAddress, kPort, kAttacker));
      }
    });
    const auto opened = Clock::now();
    int served = 0;
    for (int attempt = 0; attempt < 3; ++attempt) served += TimedLanLogin(kNeighbour) > 0;
    EXPECT_EQ(served, 3);
    size_t dropped = 0;
    for (auto& peer : idle) dropped += peer->WaitClosed(200ms);
    EXPECT_EQ(dropped, idle.size() - 4);
    // The four it held end by the opening deadline (8 s, checked once a
    // second; the TLS layer gives up on a silent handshake after 5 s).
    double first_end = -1;
    size_t ended = 0;
    for (auto& peer : idle) {
      const bool already = peer->closed();
      const auto left = std::chrono::duration_cast<RawWsPeer::Ms>(opened + 10500ms - Clock::now());
      if (peer->WaitClosed(std::max(left, RawWsPeer::Ms(1)))) {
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
}

// What the host announces to the LAN names its own platform.
TEST_F(LanListenerAbuseTest, AnnouncementNamesTheHostPlatform) {
  std::string datagram;
  rig_->host_ns().Run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(52889);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto deadline = Clock::now() + 10s;
    while (datagram.empty() && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) continue;
      char buffer[2048];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) datagram.assign(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  const json announcement = json::parse(datagram, nullptr, false);
  ASSERT_TRUE(announcement.is_object()) << datagram;
  EXPECT_EQ(announcement.value("magic", ""), "Tolvaren-LAN-v1");
  EXPECT_EQ(announcement.value("platform", ""), "linux");
}

}  // namespace
}  // namespace brennvale
