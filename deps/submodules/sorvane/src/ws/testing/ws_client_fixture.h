#pragma once

// Common ground of the signalling client's tests: a test PKI trusted
// through SSL_CERT_FILE, a fake clock, a recording owner, the client, and
// the certificate cases checked the same way against every server.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "testing/test_pki.h"
#include "ws/testing/fake_ws_clock.h"
#include "ws/testing/recording_owner.h"
#include "ws/testing/test_ws_server.h"
#include "ws/testing/tls_cases.h"
#include "ws/ws_client.h"

namespace sorvane::testing {

class WsClientFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new brennvale::testing::TestPki();
    pki_->InstallAsTrustStore();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static bool WaitFor(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return TestWsServer::WaitFor(pred, timeout);
  }

  void MakeClient() {
    client_ = WsClient::Create([this](const std::string& m) { owner_.OnMessage(m); },
                               [this](WsStatus s) { owner_.OnStatus(s); }, "", clock_);
  }

  // Waits until the heartbeat has done what the clock's current time asks of
  // it and gone back to waiting.
  void WaitHeartbeatCaughtUp() {
    ASSERT_TRUE(WaitFor([&] { return client_->HeartbeatCheckedAt() == clock_->SteadyNow(); }))
        << "the heartbeat never caught up with the clock";
  }

  // Waits until a new reconnect has been scheduled after `count` earlier ones.
  WsReconnectSnapshot WaitScheduled(uint64_t count) {
    WsReconnectSnapshot s;
    WaitFor([&] {
      s = client_->GetReconnectSnapshot();
      return s.schedule_count > count && s.state == 1;
    });
    return s;
  }

  // Connects to `url` of a server presenting the case's certificate and
  // checks the outcome; `opened` counts the WebSocket connections the server
  // has seen open.
  void ExpectCertificateOutcome(const TlsCase& row, const std::string& url,
                                const std::function<int()>& opened) {
    owner_.ClearStatuses();
    MakeClient();
    ASSERT_EQ(client_->Connect(url), 0);
    if (row.expected_error == 0) {
      EXPECT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; }));
      EXPECT_EQ(client_->LastTlsVerifyError(), 0);
      return;
    }
    EXPECT_TRUE(WaitFor([&] { return client_->GetReconnectSnapshot().state == 1; }));
    EXPECT_EQ(client_->GetStatus(), WsStatus::kCertificateError);
    EXPECT_EQ(client_->LastTlsVerifyError(), row.expected_error);
    EXPECT_TRUE(WaitFor([&] { return owner_.HasStatus(7); }));
    // The retry keeps verification on and fails the same way.
    clock_->Advance(std::chrono::seconds(4));
    EXPECT_TRUE(WaitFor([&] { return client_->GetReconnectSnapshot().attempt == 2; }));
    EXPECT_EQ(client_->GetStatus(), WsStatus::kCertificateError);
    EXPECT_EQ(client_->LastTlsVerifyError(), row.expected_error);
    EXPECT_EQ(opened(), 0);
  }

  // After the server closed the connection: a restart is spread over 5 to
  // 95 s and reported as status 8, anything else retries after 2 to 3 s.
  void ExpectReconnectAfterClose(bool restart) {
    WsReconnectSnapshot s = WaitScheduled(0);
    EXPECT_EQ(s.scheduled_reason, restart ? 1 : 0);
    if (restart) {
      EXPECT_GE(s.delay_ms, 5000);
      EXPECT_LE(s.delay_ms, 95000);
      EXPECT_TRUE(WaitFor([&] { return owner_.HasStatus(8); }));
      EXPECT_EQ(client_->GetStatus(), WsStatus::kServerRestarting);
    } else {
      EXPECT_GE(s.delay_ms, 2000);
      EXPECT_LE(s.delay_ms, 3000);
      EXPECT_TRUE(WaitFor([&] { return client_->GetStatus() == WsStatus::kReconnecting; }));
      EXPECT_FALSE(owner_.HasStatus(8));
    }
  }

  void ShutdownClient() {
    if (client_) client_->Shutdown();
    client_.reset();
  }

  inline static brennvale::testing::TestPki* pki_ = nullptr;
  std::shared_ptr<FakeWsClock> clock_ = std::make_shared<FakeWsClock>();
  RecordingOwner owner_;
  std::shared_ptr<WsClient> client_;
};

}  // namespace sorvane::testing
