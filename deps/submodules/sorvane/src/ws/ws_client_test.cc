/*
 * Drives WsClient over real sockets against a TestWsServer on loopback, with a fake clock, so that
 * heartbeats, backoffs and timeouts come due when a test advances it. A typical test starts a
 * server, opens the client and lets its threads settle, then provokes an event from one side and
 * reads the result from the reconnect snapshot, the server's counters, the log, or what the owner
 * recorded. The client works on threads of its own, so effects are polled with WaitFor, and the
 * clock may move only after the client has reached the expected point. Tests that loop over rows
 * take down client and server in each round.
 */
#include "ws/ws_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/testing/log_capture.h"
#include "testing/test_pki.h"
#include "ws/testing/test_ws_server.h"
#include "ws/testing/ws_client_fixture.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using brennvale::testing::TestCertificate;
using testing::FakeWsClock;
using testing::TestWsServer;
using ::testing::ElementsAre;

// The first ConnectAndOpen of a test leaves one "sync" message in the owner's record, so message
// counts and indexes in the tests below start from 1, not 0.
class WsClientTest : public testing::WsClientFixture {
 protected:
  // The client goes first: a server stopped under a live client would look like a lost connection
  // and set off a reconnect. server_ is null in tests that never start one.
  void TearDown() override {
    ShutdownClient();
    if (server_) server_->Stop();
  }

  // The default port 0 leaves the choice of port to the system. A fixed port is for bringing a
  // server back where a client is already trying to connect.
  void StartServer(const TestCertificate& cert, const std::string& host = "127.0.0.1",
                   uint16_t port = 0) {
    server_ = std::make_unique<TestWsServer>(
        testing::TestWsServerOptions{cert.cert_path, cert.key_path, host});
    // A fatal assertion in a helper only returns from the helper; the calling test runs on unless
    // it wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(server_->Start(port));
  }

  void ConnectAndOpen(const std::string& host = "localhost") {
    MakeClient();
    ASSERT_EQ(client_->Connect(server_->Url(host)), 0);
    ASSERT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; }));
    // The two ends notice the open connection at different moments, and a test may use the
    // server's side right away. Exactly 1 also means that no earlier connection to this server is
    // still alive.
    ASSERT_TRUE(WaitFor([&] { return server_->ActiveCount() == 1; }));
    SyncWithIoThread();
  }

  // A message round trip: the I/O thread has finished the open handler
  // (and started the heartbeat) once the message is through, and the
  // heartbeat has read the clocks it measures from.
  void SyncWithIoThread() {
    FlushFromServer();
    // If a test advanced the clock before this point, the heartbeat could take its start time
    // after the step, and the ping expected 3 s later would not come.
    WaitHeartbeatCaughtUp();
  }

  // A message behind everything the server sent so far: the client handles
  // frames in order, so once it is delivered so is all before it (pongs too).
  void FlushFromServer() {
    // Read before the send, so the new message cannot already be in the count. The owner's gate
    // must be open here, or "sync" stays in the queue and the wait runs out.
    const size_t before = owner_.messages().size();
    ASSERT_TRUE(server_->SendToLatest("sync"));
    ASSERT_TRUE(WaitFor([&] { return owner_.messages().size() == before + 1; }));
    EXPECT_EQ(owner_.messages().back(), "sync");
  }

  std::unique_ptr<TestWsServer> server_;
};

TEST_F(WsClientTest, OpensSendsAndReceivesWithStatusSequence) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  // The owner can hear of a status later than GetStatus shows it, so the count is waited for
  // before the order is compared.
  EXPECT_TRUE(WaitFor([&] { return owner_.statuses().size() == 3; }));
  EXPECT_THAT(owner_.statuses(), ElementsAre(0, 2, 1));

  client_->Send("hello");
  EXPECT_TRUE(WaitFor([&] { return server_->Received().size() == 1; }));
  EXPECT_EQ(server_->Received()[0], "hello");
  ASSERT_TRUE(server_->SendToLatest("welcome"));
  EXPECT_TRUE(WaitFor([&] { return owner_.messages().size() == 2; }));
  // Index 0 is the "sync" from ConnectAndOpen.
  EXPECT_EQ(owner_.messages()[1], "welcome");
}

TEST_F(WsClientTest, ConnectsOverIpv4AndIpv6Literals) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // The server listens on the very literal the client dials, so the ::1 round cannot pass by way
    // of IPv4.
    StartServer(pki_->valid(), host);
    ConnectAndOpen(host);
    client_->Shutdown();
    client_.reset();
    server_->Stop();
  }
}

TEST_F(WsClientTest, SendWithoutConnectionIsDroppedWithReason) {
  LogCapture logs;
  MakeClient();
  client_->Send("early");
  // Before Connect there is no endpoint to send on; after Connect, with the handshake unfinished,
  // the same call fails for another reason. The two log texts tell these cases apart.
  EXPECT_TRUE(logs.WaitFor("Send failed: WebSocket endpoint is unavailable"));

  // A listener that never answers the TLS handshake keeps the client between
  // Connect and open.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel for a free port, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes TCP connections into the backlog without an accept call, so the client
  // gets through to TLS and then waits for an answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(client_->Connect("wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"), 0);
  client_->Send("still early");
  EXPECT_TRUE(logs.WaitFor("Send failed: not connected or error:"));
  client_->Shutdown();
  ::close(fd);
}

TEST_F(WsClientTest, RejectsMalformedUrl) {
  LogCapture logs;
  MakeClient();
  EXPECT_EQ(client_->Connect("not a url"), -1);
  EXPECT_TRUE(logs.WaitFor("get_connection error"));
  // A URL that does not parse is refused by Connect itself and not retried. An unreachable server
  // is different: there Connect returns 0 and the reconnect logic takes over, as in the backoff
  // test.
  EXPECT_EQ(client_->GetReconnectSnapshot().state, 0);
}

TEST_F(WsClientTest, CertificateFailuresAreReportedWithTheirCode) {
  for (const auto& row : testing::TlsCases()) {
    SCOPED_TRACE(row.name);
    // row.cert is a pointer to a member function of the PKI object, so each row names the
    // certificate its server presents.
    StartServer((pki_->*row.cert)());
    // The counter is passed as a callable because the helper is shared with the signalling
    // server's tests, which count connections from that server's output instead.
    ExpectCertificateOutcome(row, server_->Url(row.url_host), [&] { return server_->OpenCount(); });
    ShutdownClient();
    server_->Stop();
  }
}

TEST_F(WsClientTest, WithoutSystemAnchorsFallsBackAndRejects) {
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied at once, since the setenv below may invalidate the pointer getenv returned.
  const std::string saved_value = saved ? saved : "";
  setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  LogCapture logs;
  StartServer(pki_->valid());
  MakeClient();
  ASSERT_EQ(client_->Connect(server_->Url("localhost")), 0);
  EXPECT_TRUE(logs.WaitFor("fallback to OpenSSL default verify paths"));
  // The fallback must not let the connection through: the certificate is one the other tests
  // accept, yet without the test's CA it has to be refused.
  EXPECT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kCertificateError; }));
  EXPECT_EQ(client_->LastTlsVerifyError(), 20);
  client_->Shutdown();
  setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
}

TEST_F(WsClientTest, BackoffDoublesToSixtySecondsWithJitter) {
  // A port nobody listens on: every attempt fails at once.
  StartServer(pki_->valid());
  // The URL is taken while the server still runs and has its port.
  const std::string url = server_->Url("localhost");
  server_->Stop();
  MakeClient();
  ASSERT_EQ(client_->Connect(url), 0);
  uint64_t count = 0;
  for (int64_t base : {2, 4, 8, 16, 32, 60, 60, 60}) {
    SCOPED_TRACE(base);
    auto s = WaitScheduled(count);
    ASSERT_EQ(s.state, 1);
    // Passing the last count to the next WaitScheduled makes each round wait for a newer schedule,
    // so it cannot pass on the snapshot of the round before.
    count = s.schedule_count;
    EXPECT_EQ(s.base_seconds, base);
    EXPECT_GE(s.delay_ms, base * 1000);
    // Jitter adds up to half the base: 2 s gives 2000 to 3000 ms, 60 s gives 60000 to 90000 ms.
    EXPECT_LE(s.delay_ms, base * 1500);
    EXPECT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kReconnecting; }));
    // One millisecond past the delay, so the reconnect is due however the deadline is compared.
    clock_->Advance(std::chrono::milliseconds(s.delay_ms + 1));
  }
}

TEST_F(WsClientTest, RetryAfterShapesOnlyTheNextBackoff) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  // A retry-after schedules a reconnect by itself, though the connection is open. 5000 is above
  // the limit and becomes 900 s; with jitter of up to half, the delay lies between 900000 and
  // 1350000 ms.
  client_->SetRetryAfter(5000);
  auto s = WaitScheduled(0);
  EXPECT_EQ(s.base_seconds, 900);
  EXPECT_GE(s.delay_ms, 900'000);
  EXPECT_LE(s.delay_ms, 1'350'000);
  // The schedule has used the value up, so it cannot stretch the backoff after this one.
  EXPECT_EQ(s.retry_after_s, 0);

  // A retry-after of 0 counts as 1 s and never shortens the 2 s floor.
  client_->SetRetryAfter(0);
  EXPECT_EQ(client_->GetReconnectSnapshot().retry_after_s, 1);
}

TEST_F(WsClientTest, ForceReconnectFiresAScheduledReconnectAtOnce) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  // The clock is not advanced in this test, so a reconnect 600 s away cannot fire by itself; the
  // second open has to come from ForceReconnect.
  client_->SetRetryAfter(600);
  auto s = WaitScheduled(0);
  EXPECT_EQ(s.attempt, 1);
  client_->ForceReconnect();
  EXPECT_TRUE(WaitFor([&] { return server_->OpenCount() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; }));
  EXPECT_EQ(client_->GetReconnectSnapshot().attempt, 0);
}

TEST_F(WsClientTest, ForceReconnectWhileAReconnectRunsOnlyResetsTheCounter) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  // A callback held in the owner keeps the reconnect's teardown waiting, so
  // the reconnect is caught while it runs.
  owner_.CloseGate();
  ASSERT_TRUE(server_->SendToLatest("gate"));
  // The callback must be running before the reconnect starts. One still in the queue would be
  // dropped by the teardown and hold nothing up.
  ASSERT_TRUE(owner_.WaitInGate());
  client_->SetRetryAfter(1);
  auto s = WaitScheduled(0);
  ASSERT_EQ(s.attempt, 1);
  clock_->Advance(std::chrono::milliseconds(s.delay_ms + 1));
  // In the snapshot, state 0 is idle, 1 a scheduled reconnect and 2 a running one. The closed gate
  // keeps it at 2 while the checks below read it.
  ASSERT_TRUE(WaitFor([&] { return client_->GetReconnectSnapshot().state == 2; }));

  client_->ForceReconnect();
  s = client_->GetReconnectSnapshot();
  EXPECT_EQ(s.attempt, 0);
  EXPECT_EQ(s.state, 2);
  // Neither a second schedule nor a pending request may come of the call, or the client would drop
  // the fresh connection and connect once more.
  EXPECT_EQ(s.schedule_count, 1u);
  EXPECT_FALSE(s.pending);

  owner_.OpenGate();
  ASSERT_TRUE(WaitFor([&] { return server_->OpenCount() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; }));
  ASSERT_TRUE(WaitFor([&] { return client_->GetReconnectSnapshot().state == 0; }));
  // The reconnect thread decides on a follow-up before it reports idle; the
  // round trip lets any late event of the old connection through as well.
  FlushFromServer();
  s = client_->GetReconnectSnapshot();
  EXPECT_EQ(s.schedule_count, 1u);
  EXPECT_EQ(s.attempt, 0);
  EXPECT_EQ(server_->OpenCount(), 2);
  // A real reconnect from here is seen by the same counters.
  client_->ForceReconnect();
  EXPECT_TRUE(WaitFor([&] { return server_->OpenCount() == 3; }));
  EXPECT_EQ(client_->GetReconnectSnapshot().schedule_count, 2u);
}

// One close frame from the server, and whether the client must treat it as a restart or as a
// normal reconnect.
struct CloseRow {
  uint16_t code;
  const char* reason;
  bool restart;
};

TEST_F(WsClientTest, ServerCloseSchedulesNormalOrSpreadRestart) {
  // Code 1001 does not decide alone: with the reason "Server shutdown" it is a restart, with
  // "Going away" a normal reconnect. 1012 is a restart even without a reason.
  const CloseRow rows[] = {
      {1012, "", true},
      {1001, "Server shutdown", true},
      {1001, "Going away", false},
      {1000, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + " " + row.reason);
    // The owner's record outlives each round's client, so statuses from the row before could
    // otherwise satisfy this row's checks.
    owner_.ClearStatuses();
    StartServer(pki_->valid());
    ConnectAndOpen();
    ASSERT_TRUE(server_->CloseLatest(row.code, row.reason));
    ExpectReconnectAfterClose(row.restart);
    client_->Shutdown();
    client_.reset();
    server_->Stop();
  }
}

TEST_F(WsClientTest, RestartStatusStaysUntilTheNewConnectionOpens) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  ASSERT_TRUE(server_->CloseLatest(1012, ""));
  auto s = WaitScheduled(0);
  // The first 8 must be recorded before the clear. Arriving later, it would be mistaken for the
  // one Connect reports.
  ASSERT_TRUE(WaitFor([&] { return owner_.HasStatus(8); }));
  owner_.ClearStatuses();
  clock_->Advance(std::chrono::milliseconds(s.delay_ms + 1));
  ASSERT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; }));
  EXPECT_TRUE(WaitFor([&] { return owner_.statuses().size() == 2; }));
  // Connect's "connecting" is reported as 8 again; 5 and 2 are not reported.
  EXPECT_THAT(owner_.statuses(), ElementsAre(8, 1));
}

TEST_F(WsClientTest, RestartCloseWhileNormalReconnectIsScheduledSpreadsIt) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  client_->SetRetryAfter(30);
  auto s = WaitScheduled(0);
  // Reason 0 is a normal reconnect, 1 a restart.
  ASSERT_EQ(s.scheduled_reason, 0);
  const int64_t old_delay = s.delay_ms;
  ASSERT_TRUE(server_->CloseLatest(1012, ""));
  ASSERT_TRUE(WaitFor([&] { return client_->GetReconnectSnapshot().scheduled_reason == 1; }));
  s = client_->GetReconnectSnapshot();
  EXPECT_GE(s.delay_ms, old_delay);
  // The spread is added to the delay already drawn: 30 s with jitter gives 30000 to 45000 ms, and
  // the restart puts 0 to 90000 ms on top, so the reconnect never moves forward.
  EXPECT_LE(s.delay_ms, old_delay + 90000);
  // The waiting schedule is changed in place; a second one would raise the count.
  EXPECT_EQ(s.schedule_count, 1u);
  EXPECT_TRUE(WaitFor([&] { return owner_.HasStatus(8); }));
}

TEST_F(WsClientTest, PongTimeoutReconnects) {
  LogCapture logs;
  StartServer(pki_->valid());
  ConnectAndOpen();
  server_->SetWithholdPongs(true);
  clock_->Advance(3s);
  // The ping has to be out before the clock moves on, because its age is measured from then. It
  // leaves at 3 s, is only logged as delayed at 8 s, and times out at 18 s, 15 s after it was
  // sent.
  ASSERT_TRUE(WaitFor([&] { return server_->PingCount() == 1; }));
  clock_->Advance(5s);
  EXPECT_TRUE(logs.WaitFor("WebSocket heartbeat delayed: seq=1"));
  EXPECT_EQ(client_->GetReconnectSnapshot().state, 0);
  clock_->Advance(10s);
  EXPECT_TRUE(logs.WaitFor("Pong timeout exceeded: seq=1 dispatched=true"));
  auto s = WaitScheduled(0);
  EXPECT_EQ(s.scheduled_reason, 0);
  clock_->Advance(std::chrono::milliseconds(s.delay_ms + 1));
  EXPECT_TRUE(WaitFor([&] { return server_->OpenCount() == 2; }));
}

TEST_F(WsClientTest, PongWithAnotherPayloadDoesNotCount) {
  struct Row {
    const char* payload;  // the first ping carries "1"
    bool counts;
  };
  for (const Row& row : {Row{"1", true}, Row{"999", false}, Row{"", false}}) {
    SCOPED_TRACE(row.payload);
    LogCapture logs;
    StartServer(pki_->valid());
    ConnectAndOpen();
    server_->SetPongPayload(row.payload);
    clock_->Advance(3s);
    ASSERT_TRUE(WaitFor([&] { return server_->PingCount() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return client_->PingSequence() == 1; }));
    FlushFromServer();  // the pong is in
    // A plain read is enough: the "sync" came in behind the pong, so a pong that was going to
    // count has done so by now.
    EXPECT_EQ(client_->PongSequence(), row.counts ? 1u : 0u);
    // 15 s suits both outcomes: it is well past the 3 s interval after an answered ping, and it is
    // the full timeout for an unanswered one.
    clock_->Advance(15s);
    if (row.counts) {
      // The next ping goes out instead of a timeout.
      EXPECT_TRUE(WaitFor([&] { return server_->PingCount() == 2; }));
      EXPECT_EQ(logs.Count("Pong timeout exceeded"), 0);
      EXPECT_EQ(client_->GetReconnectSnapshot().schedule_count, 0u);
    } else {
      EXPECT_TRUE(logs.WaitFor("Pong timeout exceeded: seq=1 dispatched=true"));
      EXPECT_EQ(WaitScheduled(0).state, 1);
      // No second ping went out while the first was unanswered.
      EXPECT_EQ(client_->PingSequence(), 1u);
      EXPECT_EQ(server_->PingCount(), 1);
    }
    client_->Shutdown();
    client_.reset();
    server_->Stop();
  }
}

TEST_F(WsClientTest, PingsEveryThreeSecondsWhilePongsArrive) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  for (int i = 1; i <= 3; ++i) {
    clock_->Advance(3s);
    ASSERT_TRUE(WaitFor([&] { return server_->PingCount() == i; })) << i;
    // The pong must be in before the next interval starts counting.
    ASSERT_TRUE(WaitFor([&] { return client_->PongSequence() == static_cast<uint64_t>(i); })) << i;
  }
  EXPECT_EQ(client_->GetReconnectSnapshot().state, 0);
}

TEST_F(WsClientTest, StableConnectionResetsTheAttemptCounter) {
  StartServer(pki_->valid());
  // The client must fail once, so that its attempt counter stands at 1, and then find a server at
  // the same address. The port is therefore kept for the second StartServer.
  const uint16_t port = server_->port();
  const std::string url = server_->Url("localhost");
  server_->Stop();
  MakeClient();
  ASSERT_EQ(client_->Connect(url), 0);
  auto s = WaitScheduled(0);
  ASSERT_EQ(s.attempt, 1);
  StartServer(pki_->valid(), "127.0.0.1", port);
  clock_->Advance(std::chrono::milliseconds(s.delay_ms + 1));
  ASSERT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; }));
  ASSERT_TRUE(WaitFor([&] { return server_->ActiveCount() == 1; }));
  // Done by hand, since ConnectAndOpen would make a new client and lose the counter under test.
  SyncWithIoThread();

  clock_->Advance(59s);  // one ping, answered before 60 s have passed
  ASSERT_TRUE(WaitFor([&] { return server_->PingCount() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return client_->PongSequence() == 1; }));
  EXPECT_EQ(client_->GetReconnectSnapshot().attempt, 1);

  // Now 62 s after the open, past the 60 s that make a connection stable; at 59 s the counter
  // still stood at 1.
  clock_->Advance(3s);
  ASSERT_TRUE(WaitFor([&] { return server_->PingCount() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return client_->GetReconnectSnapshot().attempt == 0; }));
}

TEST_F(WsClientTest, ServerHeartbeatReplacesPingsWhileMessagesFlow) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  // Five steps of 9 s make 45 s, yet a message after each keeps every silence below 20 s, so no
  // ping is needed. On the normal 3 s interval there would have been pings.
  client_->SetServerHeartbeat(20);
  for (int i = 1; i <= 5; ++i) {
    clock_->Advance(9s);
    // Each step on its own: two at once would look like a wall-clock jump.
    WaitHeartbeatCaughtUp();
    ASSERT_TRUE(server_->SendToLatest("tick"));
    ASSERT_TRUE(WaitFor([&] { return owner_.messages().size() == static_cast<size_t>(i + 1); }));
  }
  WaitHeartbeatCaughtUp();
  EXPECT_EQ(client_->PingSequence(), 0u);
  EXPECT_EQ(server_->PingCount(), 0);
  // One step of 33 s also looks like a wall-clock jump to the route probe,
  // which may add a second ping.
  clock_->Advance(33s);
  EXPECT_TRUE(WaitFor([&] { return server_->PingCount() >= 1; }));
}

TEST_F(WsClientTest, IgnoresHeartbeatOtherThanTwentyOrSixty) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  client_->SetServerHeartbeat(45);
  // Had 45 been accepted, 3 s of silence would not bring a ping; that one comes shows the default
  // interval still holds.
  clock_->Advance(3s);
  EXPECT_TRUE(WaitFor([&] { return server_->PingCount() == 1; }));
}

TEST_F(WsClientTest, WallClockJumpTriggersAnImmediateProbe) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  // With a 60 s heartbeat no regular ping is due within the 5 s step, so the ping below can only
  // come from the clock jump.
  client_->SetServerHeartbeat(60);
  clock_->JumpWall(3600s);
  clock_->Advance(5s);
  EXPECT_TRUE(WaitFor([&] { return server_->PingCount() == 1; }));
}

TEST_F(WsClientTest, RequestProbePingsAtOnce) {
  StartServer(pki_->valid());
  ConnectAndOpen();
  client_->SetServerHeartbeat(60);
  client_->RequestProbe();
  // The clock never moves here, so no timer can account for this ping.
  EXPECT_TRUE(WaitFor([&] { return server_->PingCount() == 1; }));
}

TEST_F(WsClientTest, FullQueueDropsMessagesButStillTakesStatusReports) {
  LogCapture logs;
  StartServer(pki_->valid());
  ConnectAndOpen();
  ASSERT_TRUE(WaitFor([&] { return owner_.statuses().size() == 3; }));
  owner_.CloseGate();
  ASSERT_TRUE(server_->SendToLatest("gate"));
  ASSERT_TRUE(owner_.WaitInGate());
  // The "gate" message is already running and takes no place in the queue. m0 to m127 fill its 128
  // places, and m128 is refused.
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(server_->SendToLatest("m" + std::to_string(i)));
  EXPECT_TRUE(logs.WaitFor("WebSocket application queue full; reconnecting"));
  // The clock stands still, so the reconnect stays scheduled. If it ran, its teardown would drop
  // the queue before the owner could receive it.
  auto s = WaitScheduled(0);
  EXPECT_EQ(s.state, 1);
  owner_.OpenGate();
  // 1 + 128 messages, and the reconnect thread's status report behind them.
  EXPECT_TRUE(WaitFor([&] { return owner_.messages().size() == 130; }));
  EXPECT_TRUE(WaitFor([&] { return owner_.HasStatus(5); }));
  EXPECT_EQ(owner_.messages().back(), "m127");
}

TEST_F(WsClientTest, QueueHoldsAtMostOneMebibyteOfPayload) {
  LogCapture logs;
  StartServer(pki_->valid());
  ConnectAndOpen();
  owner_.CloseGate();
  ASSERT_TRUE(server_->SendToLatest("gate"));
  ASSERT_TRUE(owner_.WaitInGate());
  // One byte over 1 MiB is refused even by an empty queue. The next message, exactly 1048576
  // bytes, fits and fills it, so the single byte of "c" is refused in turn.
  ASSERT_TRUE(server_->SendToLatest(std::string(1048577, 'a')));
  EXPECT_TRUE(logs.WaitFor("WebSocket application queue full; reconnecting"));
  ASSERT_TRUE(server_->SendToLatest(std::string(1048576, 'b')));
  ASSERT_TRUE(server_->SendToLatest("c"));
  EXPECT_TRUE(WaitFor([&] { return logs.Count("WebSocket application queue full") == 2; }));
  owner_.OpenGate();
  // "sync", "gate" and the message that filled the queue.
  ASSERT_TRUE(WaitFor([&] { return owner_.messages().size() == 3; }));
  EXPECT_EQ(owner_.messages()[2].size(), 1048576u);
  // The next message is the fourth: neither refused one came in after all.
  FlushFromServer();
  EXPECT_EQ(owner_.messages().size(), 4u);
}

TEST_F(WsClientTest, CallbacksQueuedBeforeATeardownAreNeverDelivered) {
  LogCapture logs;
  StartServer(pki_->valid());
  ConnectAndOpen();
  owner_.CloseGate();
  ASSERT_TRUE(server_->SendToLatest("gate"));
  ASSERT_TRUE(owner_.WaitInGate());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server_->SendToLatest("stale"));
  // The five must really be queued before the reconnect, or the test would pass without anything
  // having been dropped. "gate" is running and not counted.
  ASSERT_TRUE(WaitFor([&] { return client_->QueuedCallbacks() == 5; }));
  client_->ForceReconnect();
  // Only once the teardown has dropped the queue and waits for the running
  // callback may the gate open; earlier, delivering the queue would be right.
  ASSERT_TRUE(logs.WaitFor("Teardown waits for the running WebSocket callback"));
  owner_.OpenGate();
  ASSERT_TRUE(WaitFor([&] { return server_->OpenCount() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; }));
  ASSERT_TRUE(WaitFor([&] { return server_->ActiveCount() == 1; }));
  // A message on the new connection comes straight after the gate.
  FlushFromServer();
  // "gate" had already started, so it is allowed to finish; the five "stale" messages behind it
  // are gone.
  EXPECT_THAT(owner_.messages(), ElementsAre("sync", "gate", "sync"));
}

TEST_F(WsClientTest, ThrowingCallbackIsLoggedAndReconnects) {
  LogCapture logs;
  StartServer(pki_->valid());
  // Created directly to install a callback that throws. The client has to catch the exception on
  // its own thread; one that escaped a thread would end the process.
  client_ = WsClient::Create([](const std::string&) { throw std::runtime_error("boom"); },
                             nullptr, "", clock_);
  ASSERT_EQ(client_->Connect(server_->Url("localhost")), 0);
  // SyncWithIoThread cannot be used here, as its "sync" message would already set off the throw.
  ASSERT_TRUE(WaitFor([&] { return server_->ActiveCount() == 1; }));
  ASSERT_TRUE(server_->SendToLatest("x"));
  EXPECT_TRUE(logs.WaitFor("WebSocket application callback failed"));
  EXPECT_EQ(WaitScheduled(0).state, 1);
}

TEST_F(WsClientTest, ShutdownFromInsideTheMessageCallbackReturns) {
  StartServer(pki_->valid());
  std::atomic<bool> returned{false};
  // The callback reaches its client through a weak pointer. A shared one, stored in a callback the
  // client itself holds, would keep the client alive for good.
  std::weak_ptr<WsClient> weak;
  client_ = WsClient::Create(
      [&](const std::string&) {
        if (auto c = weak.lock()) {
          // Shutdown must not wait here for the running callback, which is its own caller, and the
          // second call must return as well. Either one blocking would leave returned false.
          c->Shutdown();
          c->Shutdown();
        }
        returned = true;
      },
      nullptr, "", clock_);
  // Set before Connect, so no message callback can run while the pointer is still empty or being
  // written.
  weak = client_;
  ASSERT_EQ(client_->Connect(server_->Url("localhost")), 0);
  ASSERT_TRUE(WaitFor([&] { return server_->ActiveCount() == 1; }));
  ASSERT_TRUE(server_->SendToLatest("stop"));
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  EXPECT_TRUE(WaitFor([&] { return server_->ActiveCount() == 0; }));
  client_->Send("after");
  // Shutdown is final: a later Send has no effect to wait for, and Connect refuses to start again.
  EXPECT_EQ(client_->Connect(server_->Url("localhost")), -1);
}

// What was sent just before the shutdown reaches the server, and the
// connection closes, though a probe asked for at the same moment may still
// wait in the I/O queue when the loop stops.
TEST_F(WsClientTest, ShutdownRightAfterASendDeliversItAndClosesTheConnection) {
  StartServer(pki_->valid());
  // Whether the probe is still queued when the loop stops is a matter of timing, so the sequence
  // is repeated. HasFailure ends the loop at the first bad round, which EXPECT alone would not do.
  for (int i = 0; i < 40 && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(ConnectAndOpen());
    client_->SetServerHeartbeat(60);
    // One server serves all rounds and keeps what it received, so the number stops an earlier
    // round's text from passing for this one's.
    const std::string text = "leave " + std::to_string(i);
    client_->Send(text);
    client_->RequestProbe();
    ShutdownClient();
    EXPECT_TRUE(WaitFor([&] { return server_->ActiveCount() == 0; }));
    // Read only after the connection has closed, when nothing more can arrive on it.
    const auto received = server_->Received();
    EXPECT_NE(std::find(received.begin(), received.end(), text), received.end());
  }
}

TEST(WsBackoffTest, BaseAndJitterStayInRange) {
  // Attempt 0 gets the same 2 s as attempt 1. From there the base doubles to 32, and attempt 6
  // gives 60 rather than 64.
  const int64_t expected[] = {2, 2, 4, 8, 16, 32, 60, 60};
  for (int32_t attempt = 0; attempt <= 7; ++attempt) {
    EXPECT_EQ(BackoffBaseSeconds(attempt), expected[attempt]) << attempt;
  }
  for (int i = 0; i < 1000; ++i) {
    const int64_t j = RandomJitterMs(500);
    ASSERT_GE(j, 0);
    // The upper bound is part of the range, which is why the delay limits in the tests above are
    // inclusive.
    ASSERT_LE(j, 500);
  }
  EXPECT_EQ(RandomJitterMs(0), 0);
}

}  // namespace
}  // namespace sorvane
