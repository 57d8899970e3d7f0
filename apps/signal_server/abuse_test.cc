// The built server under attack by a client of the test's own (sockets and
// OpenSSL, opening requests and frames written by hand; testing/raw_ws_peer.h),
// each attack a table of what is sent and what must come back. After each
// attack a well-behaved client still logs in within five times the time a
// login took before it (at most 10 s), and the server's resident memory
// never rises more than kRssBoundMib above where it was when the attack
// began.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "signal_server/testing/test_device_key.h"
#include "testing/process_stats.h"
#include "testing/raw_ws_peer.h"
#include "testing/scoped_env.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"
#include "testing/wait_until.h"

namespace brennvale::signal_server {
namespace {

using brennvale::testing::RawWsPeer;
using brennvale::testing::ResidentPeak;
using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::TestPki;
using nlohmann::json;
using testing::TestDeviceKey;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kRssBoundMib = 64;
constexpr int kLoginSamples = 5;

json LoginMessage(const std::string& user_id) { return {{"type", "login"}, {"user_id", user_id}}; }

// Source addresses on loopback: 127.x.y.z all reach the server.
std::string LoopbackSource(int i) {
  return "127." + std::to_string(10 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
         std::to_string(1 + i % 250);
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class SignalServerAbuseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  void StartServer(std::vector<std::string> extra = {}, int heartbeat_seconds = 20) {
    // ASan keeps freed memory aside (256 MiB by default) before reusing it,
    // which would read as growth; the server's own use is what counts here.
    const char* asan = getenv("ASAN_OPTIONS");
    brennvale::testing::ScopedEnv quarantine(
        "ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=16");
    SignalServerOptions options;
    options.cert_path = pki_->valid().cert_path;
    options.key_path = pki_->valid().key_path;
    options.heartbeat_seconds = heartbeat_seconds;
    options.extra_args = std::move(extra);
    server_ = std::make_unique<SignalServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  uint16_t port() const { return static_cast<uint16_t>(server_->port()); }

  // Connected, TLS and upgraded; null when any step failed.
  std::unique_ptr<RawWsPeer> Open(const std::string& source = "", RawWsPeer::Ms timeout = 5000ms) {
    auto peer = std::make_unique<RawWsPeer>();
    if (!peer->ConnectTcp("127.0.0.1", port(), source, timeout) || !peer->Tls(TLS1_2_VERSION, 0, "", timeout) ||
        peer->Upgrade("localhost", "/", "", nullptr, timeout) != 101) {
      return nullptr;
    }
    return peer;
  }

  // Sends a login; the first answer (a reply or a challenge), an empty
  // object when none came.
  json LogIn(RawWsPeer& peer, const json& login, RawWsPeer::Ms timeout = 5000ms) {
    if (!peer.SendJson(login)) return json::object();
    const std::optional<std::string> text = peer.ReadText(timeout);
    const json answer = text ? json::parse(*text, nullptr, false) : json::object();
    return answer.is_object() ? answer : json::object();
  }

  // One login of a well-behaved client, connection included; seconds, or -1.
  double TimedLogin(const std::string& user_id) {
    const auto start = Clock::now();
    auto peer = Open();
    if (!peer) return -1;
    const json reply = LogIn(*peer, LoginMessage(user_id), 10s);
    return reply.value("status", "") == "success" ? SecondsSince(start) : -1;
  }

  double MedianLogin(const std::string& prefix) {
    std::vector<double> times;
    for (int i = 0; i < kLoginSamples; ++i) times.push_back(TimedLogin(prefix + std::to_string(++logins_)));
    if (std::count(times.begin(), times.end(), -1.0) > 0) return -1;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  // The login time before an attack, and the memory sampler for it.
  void BeginAttack() {
    before_login_ = MedianLogin("C-before-");
    ASSERT_GT(before_login_, 0) << server_->Output();
    rss_ = std::make_unique<ResidentPeak>(server_->pid());
  }

  void EndAttack(const std::string& what) {
    rss_->Stop();
    EXPECT_LT(rss_->GrowthMib(), kRssBoundMib) << what << ": from " << rss_->start_kib() << " KiB to a peak of "
                                               << rss_->peak_kib() << " KiB";
    const double after = MedianLogin("C-after-");
    EXPECT_GT(after, 0) << what << "\n" << server_->Output();
    EXPECT_LE(after, std::min(5 * before_login_, 10.0)) << what << ": " << before_login_ << " s before";
    std::printf("%s: login %.1f ms before, %.1f ms after; resident %ld KiB at the start, peak +%.1f MiB\n",
                what.c_str(), before_login_ * 1000, after * 1000, rss_->start_kib(), rss_->GrowthMib());
  }

  static std::unique_ptr<TestPki> pki_;
  std::unique_ptr<SignalServerProcess> server_;
  std::unique_ptr<ResidentPeak> rss_;
  double before_login_ = 0;
  int logins_ = 0;
};

std::unique_ptr<TestPki> SignalServerAbuseTest::pki_;

const std::string kHybi00Head =
    "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
    "Origin: http://localhost\r\n\r\n";

// No handshake but RFC 6455's opens a connection, and the server reads
// nothing after the refused request: a hybi-00 message without end (a 0x00
// byte, then 64 MiB without its closing 0xFF) meets a closed connection.
TEST_F(SignalServerAbuseTest, OpeningHandshakesOtherThanRfc6455AreRefusedBeforeAnyFrameIsRead) {
  StartServer();
  BeginAttack();
  const std::string rfc6455 =
      "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Row {
    const char* attack;
    std::string request;
    int status;          // expected answer
    bool flood = false;  // then 64 MiB of a frame that never ends
  };
  const std::vector<Row> rows = {
      {"hybi-00 (draft-76) with its key, then a message without end", kHybi00Head + "^n:ds[4U", 426, true},
      {"hybi-00 whose key never comes", kHybi00Head, 426, true},
      {"hybi-07", rfc6455 + "Sec-WebSocket-Version: 7\r\n\r\n", 426},
      {"hybi-08", rfc6455 + "Sec-WebSocket-Version: 8\r\n\r\n", 426},
      {"a version from the future", rfc6455 + "Sec-WebSocket-Version: 14\r\n\r\n", 426},
      {"an upgrade without a version", rfc6455 + "\r\n", 426},
      {"plain HTTP for what the web client does not have", "GET /admin HTTP/1.1\r\nHost: localhost\r\n\r\n", 426},
      {"a request announcing a 32 MiB body", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 33554432\r\n\r\n",
       413, true},
      {"RFC 6455 (version 13)", rfc6455 + "Sec-WebSocket-Version: 13\r\n\r\n", 101},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    RawWsPeer peer;
    ASSERT_TRUE(peer.ConnectTcp("127.0.0.1", port()));
    ASSERT_TRUE(peer.Tls());
    ASSERT_TRUE(peer.SendRaw(row.request));
    std::string head;
    EXPECT_EQ(peer.ReadResponseHead(&head), row.status) << head;
    if (row.status == 426) {
      EXPECT_NE(head.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << head;
    }
    if (row.status == 101) continue;
    if (row.flood) {
      // The server has closed: the write fails long before 64 MiB are in.
      bool sent_all = peer.SendRaw(std::string(1, '\0'), 2s);
      for (int mib = 0; sent_all && mib < 64; ++mib) sent_all = peer.SendRaw(std::string(1 << 20, 'A'), 2s);
      EXPECT_FALSE(sent_all);
    }
    EXPECT_TRUE(peer.WaitClosed(5s));
  }
  EndAttack("pre-standard and other handshakes");
}

// TLS 1.2 only with forward secrecy and AEAD ciphers; TLS 1.3 as before.
TEST_F(SignalServerAbuseTest, TlsTwelveOnlyWithEcdheAndAeadCiphers) {
  StartServer();
  BeginAttack();
  struct Row {
    const char* attack;
    int min_version;
    int max_version;
    const char* ciphers;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "", false},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "", false},
      {"TLS 1.2 ECDHE AES-128-CBC SHA-1", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {"TLS 1.2 ECDHE AES-256-CBC SHA-1", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", false},
      {"TLS 1.2 ECDHE AES-128-CBC SHA-256", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
      {"TLS 1.2 ECDHE AES-256-CBC SHA-384", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
      {"TLS 1.2 every CBC suite at once", TLS1_2_VERSION, TLS1_2_VERSION, "AES:!AESGCM:!AESCCM", false},
      {"TLS 1.2 ECDHE AES-128-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 ECDHE AES-256-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"TLS 1.2 ECDHE ChaCha20-Poly1305", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"TLS 1.3", TLS1_3_VERSION, 0, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    RawWsPeer peer;
    ASSERT_TRUE(peer.ConnectTcp("127.0.0.1", port()));
    // Older versions need OpenSSL's lowest security level to be offered.
    const std::string ciphers = row.min_version < TLS1_2_VERSION ? "DEFAULT:@SECLEVEL=0" : row.ciphers;
    const bool accepted = peer.Tls(row.min_version, row.max_version, ciphers);
    EXPECT_EQ(accepted, row.accepted) << peer.Negotiated();
    if (accepted) {
      EXPECT_EQ(peer.Upgrade("localhost"), 101) << peer.Negotiated();
    }
  }
  EndAttack("TLS versions and suites");
}

// 1,000 addresses guess one host's password at once: at most the ID's
// limit of guesses is checked per window, the rest are throttled with a
// retry time, the host stays logged in, and its controller with the right
// password is admitted once the retry time has passed.
TEST_F(SignalServerAbuseTest, JoinStormFromAThousandAddressesIsThrottledPerId) {
  constexpr int kAddresses = 1000;
  constexpr int kLimit = 20;
  constexpr int kWindowSeconds = 20;  // instead of the minute, to keep the run short
  StartServer({"--auth-window-seconds", std::to_string(kWindowSeconds)}, 0);
  auto host = Open();
  ASSERT_TRUE(host);
  ASSERT_EQ(LogIn(*host, {{"type", "login"}, {"user_id", "123456789@right"}, {"join_delivery_version", 1}})["status"],
            "success");
  BeginAttack();

  struct Answer {
    std::string code;
    int retry_after = 0;
    double at = 0;  // seconds into the storm
  };
  std::vector<Answer> answers(kAddresses);
  std::atomic<int> next{0};
  const auto start = Clock::now();
  const auto deadline = start + 60s;
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < kAddresses && Clock::now() < deadline;) {
        auto peer = Open(LoopbackSource(i));
        if (!peer) continue;
        if (LogIn(*peer, LoginMessage("C-storm-" + std::to_string(i)))["status"] != "success") continue;
        peer->SendJson({{"type", "join_transmission"},
                        {"transmission_id", "123456789@guess" + std::to_string(i)},
                        {"request_id", std::to_string(i)}});
        const json reply = peer->ReadType("user_join_transmission", 10s).value_or(json::object());
        answers[i] = {reply.value("error_code", "none"), reply.value("retry_after", 0), SecondsSince(start)};
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double storm = SecondsSince(start);

  std::vector<double> failed_at;
  int throttled = 0;
  for (const Answer& answer : answers) {
    if (answer.code == "AUTHENTICATION_FAILED") {
      failed_at.push_back(answer.at);
    } else if (answer.code == "AUTHENTICATION_THROTTLED") {
      ++throttled;
      EXPECT_GE(answer.retry_after, 1);
      EXPECT_LE(answer.retry_after, kWindowSeconds);
    } else {
      ADD_FAILURE() << "unexpected answer " << answer.code;
    }
  }
  std::sort(failed_at.begin(), failed_at.end());
  // No window holds more than the limit (less a second for the answers'
  // way back to us).
  for (size_t i = 0; i + kLimit < failed_at.size(); ++i) {
    EXPECT_GE(failed_at[i + kLimit] - failed_at[i], kWindowSeconds - 1.0) << i;
  }
  EXPECT_LE(failed_at.size(), static_cast<size_t>(kLimit) * (1 + static_cast<size_t>(storm / kWindowSeconds)));
  EXPECT_EQ(failed_at.size() + throttled, static_cast<size_t>(kAddresses));
  std::printf("join storm: %d addresses in %.1f s, %zu AUTHENTICATION_FAILED, %d AUTHENTICATION_THROTTLED\n",
              kAddresses, storm, failed_at.size(), throttled);

  // The host is still logged in and answers.
  ASSERT_TRUE(host->SendJson({{"type", "recent_connections_presence"}, {"devices", {"987654321"}}}));
  EXPECT_TRUE(host->ReadType("presence", 5s).has_value());
  // The rightful controller: throttled like everyone, then admitted.
  auto controller = Open();
  ASSERT_TRUE(controller);
  ASSERT_EQ(LogIn(*controller, LoginMessage("C-987654321"))["status"], "success");
  const json join = {{"type", "join_transmission"}, {"transmission_id", "123456789@right"}, {"request_id", "r"}};
  std::optional<json> ticket;
  for (int attempt = 0; attempt < 3 && !ticket; ++attempt) {
    controller->SendJson(join);
    const std::optional<std::string> text = controller->ReadText(5s);
    ASSERT_TRUE(text);
    const json reply = json::parse(*text);
    if (reply.value("type", "") == "session_ticket") {
      ticket = reply;
      break;
    }
    ASSERT_EQ(reply.value("error_code", ""), "AUTHENTICATION_THROTTLED") << reply.dump();
    const int wait = reply.value("retry_after", 0);
    ASSERT_GE(wait, 1);
    ASSERT_LE(wait, kWindowSeconds);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
  ASSERT_TRUE(ticket);
  const std::optional<json> delivered = host->ReadType("user_join_transmission", 5s);
  ASSERT_TRUE(delivered);
  EXPECT_EQ((*delivered)["user_id"], "C-987654321");
  EndAttack("join storm");
}

// Guesses at the password an offline ID left, made through first device-key
// bindings from 20 addresses, 6 each: the ID's limit holds here as well.
TEST_F(SignalServerAbuseTest, FirstKeyGuessesFromManyAddressesAreThrottledPerId) {
  constexpr int kLimit = 20;
  StartServer({"--auth-window-seconds", "20"});
  {
    auto owner = Open();
    ASSERT_TRUE(owner);
    ASSERT_EQ(LogIn(*owner, LoginMessage("111111111@right"))["status"], "success");
  }
  BeginAttack();
  TestDeviceKey key;
  std::map<std::string, int> answers;
  for (int address = 0; address < 20; ++address) {
    for (int guess = 0; guess < 6; ++guess) {
      auto peer = Open(LoopbackSource(address));
      ASSERT_TRUE(peer);
      const json challenge = LogIn(*peer, key.Claim("111111111"));
      std::string code = challenge.value("error_code", "");
      if (code == "USER_ID_IN_USE") {  // the owner's connection is still being released
        --guess;
        std::this_thread::sleep_for(50ms);
        continue;
      }
      ASSERT_EQ(challenge.value("type", ""), "login_challenge") << challenge.dump();
      ASSERT_TRUE(peer->SendJson(key.Answer(challenge, "guess" + std::to_string(guess))));
      ++answers[peer->ReadType("login", 5s).value_or(json::object()).value("error_code", "none")];
    }
  }
  EXPECT_EQ(answers["AUTHENTICATION_FAILED"], kLimit);
  EXPECT_EQ(answers["AUTHENTICATION_THROTTLED"], 120 - kLimit);
  EXPECT_EQ(answers.size(), 2u);
  EndAttack("first-key guesses");
}

// One address binding new IDs as fast as it can: the budget (a burst of
// 30) runs out, the table it could fill stays open to others.
TEST_F(SignalServerAbuseTest, NewBindingsFromOneAddressAreBudgeted) {
  StartServer({"--max-device-bindings", "40"});
  BeginAttack();
  std::map<std::string, int> answers;
  std::vector<int> retry_after;
  for (int i = 0; i < 50; ++i) {
    TestDeviceKey key;
    auto peer = Open("127.0.0.2");
    ASSERT_TRUE(peer);
    const json challenge = LogIn(*peer, key.Claim(i % 2 == 0 ? "" : std::to_string(200000000 + i)));
    ASSERT_EQ(challenge.value("type", ""), "login_challenge") << challenge.dump();
    peer->SendJson(key.Answer(challenge, i % 2 == 0 ? "" : "pw"));
    const json reply = peer->ReadType("login", 5s).value_or(json::object());
    ++answers[reply.value("status", "") == "success" ? "success" : reply.value("error_code", "none")];
    if (reply.contains("retry_after")) retry_after.push_back(reply["retry_after"]);
  }
  EXPECT_EQ(answers["success"], 30);
  EXPECT_EQ(answers["CREDENTIAL_RATE_LIMITED"], 20);
  // A new one every minute.
  for (int wait : retry_after) {
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);
  }
  // Another address still binds a device of its own.
  TestDeviceKey other;
  auto peer = Open("127.0.0.3");
  ASSERT_TRUE(peer);
  const json challenge = LogIn(*peer, other.Claim(""));
  peer->SendJson(other.Answer(challenge));
  EXPECT_EQ(peer->ReadType("login", 5s).value_or(json::object()).value("status", ""), "success");
  EndAttack("binding flood");
}

// An ID whose owner logged in with a password and no token, now offline:
// nothing but that password takes it.
TEST_F(SignalServerAbuseTest, OfflineIdIsNotTakenOver) {
  StartServer();
  {
    auto owner = Open();
    ASSERT_TRUE(owner);
    ASSERT_EQ(LogIn(*owner, LoginMessage("111111111@owner"))["status"], "success");
  }
  BeginAttack();
  TestDeviceKey squatter;
  const auto key_login = [&](const std::string& password) {
    auto peer = Open();
    const json challenge = peer ? LogIn(*peer, squatter.Claim("111111111")) : json::object();
    if (challenge.value("type", "") != "login_challenge") return challenge;
    peer->SendJson(squatter.Answer(challenge, password));
    return peer->ReadType("login", 5s).value_or(json::object());
  };
  const auto password_login = [&](const json& login) {
    auto peer = Open();
    return peer ? LogIn(*peer, login) : json::object();
  };
  struct Row {
    const char* attack;
    std::function<json()> login;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"password-only login with another password", [&] { return password_login(LoginMessage("111111111@mine")); },
       "AUTHENTICATION_FAILED"},
      {"login without a password", [&] { return password_login(LoginMessage("111111111")); }, "PASSWORD_REQUIRED"},
      {"a forged reconnect token",
       [&] {
         return password_login({{"type", "login"}, {"user_id", "111111111"}, {"reconnect_token", std::string(64, 'a')}});
       },
       "RECONNECT_TOKEN_INVALID"},
      {"another device key with a guessed password", [&] { return key_login("mine"); }, "AUTHENTICATION_FAILED"},
  };
  for (const Row& row : rows) {
    json reply;
    // The owner's connection is released a moment after it closed.
    ASSERT_TRUE(brennvale::testing::WaitUntil(5s, [&] {
      reply = row.login();
      return reply.value("error_code", "") != "USER_ID_IN_USE";
    }, 50ms));
    EXPECT_EQ(reply.value("error_code", ""), row.code) << row.attack << ": " << reply.dump();
  }
  // The owner comes back with its password.
  EXPECT_EQ(password_login(LoginMessage("111111111@owner"))["status"], "success");
  EndAttack("squatting an offline ID");

  // After a restart the server knows no ID: the first key takes it (as
  // --help says).
  ASSERT_TRUE(server_->Restart());
  EXPECT_EQ(key_login("anything").value("status", ""), "success");
}

// At a 256-descriptor limit with 300 connections the server neither spins
// nor stops serving: with connections that have not logged in it closes
// the oldest of them for a new one; with every one logged in it pauses
// accepting and serves a new client soon after one closes.
TEST_F(SignalServerAbuseTest, DescriptorLimitNeitherSpinsNorStopsServing) {
  constexpr int kConnections = 300;
  constexpr double kBackoffSeconds = 0.25;
  struct Row {
    const char* attack;
    bool log_in;
  };
  for (const Row row : {Row{"300 connections that never log in", false}, Row{"300 logged-in clients", true}}) {
    SCOPED_TRACE(row.attack);
    StartServer({}, 0);
    BeginAttack();
    const rlimit limit{256, 256};
    ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<std::unique_ptr<RawWsPeer>> held;
    std::vector<std::unique_ptr<RawWsPeer>> waiting;  // still in the server's accept queue
    for (int i = 0; i < kConnections; ++i) {
      if (!waiting.empty()) {
        waiting.push_back(std::make_unique<RawWsPeer>());
        ASSERT_TRUE(waiting.back()->ConnectTcp("127.0.0.1", port()));
        continue;
      }
      auto peer = Open("", 2000ms);
      if (peer && row.log_in) {
        const json reply = LogIn(*peer, LoginMessage("C-held-" + std::to_string(i)), 2000ms);
        if (reply.value("status", "") != "success") peer.reset();
      }
      if (peer) {
        held.push_back(std::move(peer));
      } else {
        ASSERT_TRUE(row.log_in) << "connection " << i << " was not served\n" << server_->Output();
        // Not accepted: the server is at its limit with no one to close.
        waiting.push_back(std::make_unique<RawWsPeer>());
        ASSERT_TRUE(waiting.back()->ConnectTcp("127.0.0.1", port()));
      }
    }
    ASSERT_TRUE(server_->WaitForOutput("No descriptor for a new connection", 5s)) << server_->Output();
    const double cpu = brennvale::testing::CpuShareOver(server_->pid(), 3s);
    EXPECT_GE(cpu, 0);
    EXPECT_LT(cpu, 0.20);
    // One leaves (those in the queue give up too); a new client is served.
    waiting.clear();
    held.front().reset();
    const auto start = Clock::now();
    double served = -1;
    while (served < 0 && SecondsSince(start) < kBackoffSeconds + 2) {
      auto peer = Open("", 3000ms);
      if (peer && LogIn(*peer, LoginMessage("C-newcomer"), 3000ms).value("status", "") == "success") {
        served = SecondsSince(start);
      }
    }
    EXPECT_GE(served, 0);
    EXPECT_LE(served, kBackoffSeconds + 2);
    std::printf("%s: %zu held, CPU %.1f %% of a core over 3 s, a new client served after %.0f ms\n", row.attack,
                held.size(), cpu * 100, served * 1000);
    held.clear();
    EndAttack(row.attack);
    server_->Stop();
  }
}

}  // namespace
}  // namespace brennvale::signal_server
