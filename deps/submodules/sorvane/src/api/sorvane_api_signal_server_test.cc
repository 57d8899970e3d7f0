// Two peers driven only through the C function interface meet on our
// signalling server on loopback and connect through the test transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pc/testing/fake_ice_transport.h"
#include "rtc/sorvane.h"
#include "api/transport_registry.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"
#include "ws/testing/test_ws_server.h"

namespace sorvane {
namespace {

using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::TestPki;

// Polls a condition for up to ten seconds and returns whether it came true, so a test can wait on
// callbacks without fixed sleeps. The predicates used here lock a Recorder's mutex, so the caller
// must not hold that mutex while waiting.
bool WaitFor(const std::function<bool()>& pred) {
  return sorvane::testing::TestWsServer::WaitFor(pred, std::chrono::milliseconds(10000));
}

// What one peer's callbacks saw; also its user data.
struct Recorder {
  // Guards the two vectors below, which callbacks append to while the test body's waits scan them.
  std::mutex mutex;
  std::vector<int32_t> signal_statuses;
  std::vector<std::pair<int32_t, std::string>> connection_statuses;
  // The counters and the flag are atomic because Check() runs before a callback takes the mutex,
  // and the test reads and sets them without it.
  std::atomic<int> wrong_user_data{0};
  std::atomic<bool> destroyed{false};
  std::atomic<int> after_destroy{0};
  // Set once at construction. The mutex member makes the type non-copyable, so this address cannot
  // go stale through a copy.
  Recorder* self = this;

  void Check(void* user_data) {
    if (user_data != self) wrong_user_data++;
    if (destroyed) after_destroy++;
  }
  // Scans the whole history, not just the latest entry, so a status that was quickly followed by
  // another still counts. The id stored with it is ignored.
  bool SawConnection(int32_t status) {
    std::lock_guard lock(mutex);
    for (const auto& [s, id] : connection_statuses) {
      if (s == status) return true;
    }
    return false;
  }
  bool SawSignal(int32_t status) {
    std::lock_guard lock(mutex);
    for (int32_t s : signal_statuses) {
      if (s == status) return true;
    }
    return false;
  }
};

void OnSignalStatus(int32_t status, const char*, size_t, void* user_data) {
  auto* r = static_cast<Recorder*>(user_data);
  r->Check(user_data);
  std::lock_guard lock(r->mutex);
  r->signal_statuses.push_back(status);
}

void OnConnectionStatus(SorvaneConnectionStatus status, const char* id, size_t size,
                        void* user_data) {
  auto* r = static_cast<Recorder*>(user_data);
  r->Check(user_data);
  std::lock_guard lock(r->mutex);
  // Copies exactly size bytes, so the record needs neither a terminator nor the caller's buffer
  // after the callback returns.
  r->connection_statuses.emplace_back(status, std::string(id, size));
}

void OnSignalMessage(const char*, size_t, void* user_data) {
  static_cast<Recorder*>(user_data)->Check(user_data);
}

void OnNetStatus(const char*, size_t, SorvaneTraversalMode, const SorvaneNetTrafficStats*,
                 const char*, size_t, void* user_data) {
  static_cast<Recorder*>(user_data)->Check(user_data);
}

class ApiSignalServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, while TearDown still runs.
  void SetUp() override {
    // Installed before any peer exists; the test later reads the transports that this same factory
    // created.
    SetDefaultIceTransportFactory(transports_);
    pki_.InstallAsTrustStore();
    SignalServerOptions options;
    options.cert_path = pki_.valid().cert_path;
    options.key_path = pki_.valid().key_path;
    options.extra_args = {"--stun", "stun:127.0.0.1:3478"};
    server_ = std::make_unique<SignalServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  // The default factory is global, so it is cleared to keep the fake from leaking into later
  // tests.
  void TearDown() override { SetDefaultIceTransportFactory(nullptr); }

  // Builds one peer's settings. The recorder is passed by address, so it must outlive the peer's
  // callbacks.
  SorvaneParams Params(const char* user_id, Recorder& recorder) {
    SorvaneParams p{};
    std::snprintf(p.signal_server_host, sizeof p.signal_server_host, "%s",
                  server_->LocalhostUrl().c_str());
    p.signal_server_port = -1;
    p.enable_srtp = true;
    p.video_content_type = 1;
    p.video_quality = 2;
    p.video_frame_rate = 60;
    p.video_degradation_preference = 1;
    p.on_signal_status = OnSignalStatus;
    p.on_signal_message = OnSignalMessage;
    p.on_connection_status = OnConnectionStatus;
    p.on_net_status_report = OnNetStatus;
    p.user_id = user_id;
    p.user_data = &recorder;
    return p;
  }

  std::shared_ptr<testing::FakeIceTransportFactory> transports_ =
      std::make_shared<testing::FakeIceTransportFactory>();
  TestPki pki_;
  // Declared last, so it is destroyed before pki_, whose certificate and key paths it was given.
  std::unique_ptr<SignalServerProcess> server_;
};

TEST_F(ApiSignalServerTest, TwoPeersJoinConnectLeaveAndStopCallingBack) {
  Recorder host_events;
  Recorder guest_events;
  SorvaneParams host_params = Params("123456789@hostpw", host_events);
  SorvaneParams guest_params = Params("C-987654321", guest_events);

  SorvanePeer* host = SorvaneCreatePeerWithSignalingProxy(&host_params, nullptr, 0, "");
  SorvanePeer* guest = SorvaneCreatePeerWithSignalingProxy(&guest_params, nullptr, 0, "");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(SorvaneAddVideoStream(host, "screen"), 0);
  EXPECT_EQ(SorvaneAddAudioStream(host, "speaker"), 0);
  EXPECT_EQ(SorvaneAddDataStream(host, "control", 1), 0);
  EXPECT_EQ(SorvaneAddDataStream(guest, "control", 1), 0);
  EXPECT_EQ(SorvaneGetSystemTimeMicros(host), 0);

  ASSERT_EQ(SorvaneInit(host), 0);
  ASSERT_EQ(SorvaneInit(guest), 0);
  EXPECT_GT(SorvaneGetSystemTimeMicros(host), 0);
  // Both peers must have recorded signal status 1 before the guest joins by the host's user id.
  ASSERT_TRUE(WaitFor([&] { return host_events.SawSignal(1) && guest_events.SawSignal(1); }))
      << server_->Output();

  ASSERT_EQ(SorvaneJoinConnection(guest, "123456789@hostpw"), 0);
  ASSERT_TRUE(WaitFor([&] {
    return host_events.SawConnection(1) && guest_events.SawConnection(1);
  })) << server_->Output();

  // The host's transport was the offerer and got the streams in order.
  auto created = transports_->Created();
  ASSERT_GE(created.size(), 2u);
  std::shared_ptr<testing::FakeIceTransport> host_transport;
  // Picks the offering side; if several transports were offerers, the last one created wins.
  for (auto& t : created) {
    if (t->args().offerer) host_transport = t;
  }
  ASSERT_NE(host_transport, nullptr);
  EXPECT_EQ(host_transport->args().remote_user_id, "C-987654321");
  // IsSupersetOf ignores order and tolerates extra calls, so only the presence of these entries is
  // checked.
  EXPECT_THAT(host_transport->Calls(),
              ::testing::IsSupersetOf({"video:screen", "audio:speaker", "data:control:reliable",
                                       "SendOffer"}));

  // Media reaches the connected user's transport; an unknown user is refused.
  const char data[] = "hello";
  // Lengths are passed explicitly and leave out the terminator: 5 for "hello", 11 for
  // "C-987654321" and 6 for "nobody".
  EXPECT_EQ(SorvaneSendReliableDataFrameToPeer(host, data, 5, "control", "C-987654321", 11), 0);
  EXPECT_EQ(SorvaneSendReliableDataFrameToPeer(host, data, 5, "control", "nobody", 6), -1);
  EXPECT_EQ(SorvaneRequestVideoKeyFrame(host, "screen"), 0);
  EXPECT_THAT(host_transport->Calls(),
              ::testing::IsSupersetOf({"SendReliableDataFrame:control", "RequestKeyFrame:screen"}));

  // The guest leaves, but the wait is on the host's recorder, so this checks that the departure
  // reaches the other side.
  EXPECT_EQ(SorvaneLeaveConnection(guest, "123456789@hostpw"), 0);
  EXPECT_TRUE(WaitFor([&] { return host_events.SawConnection(5); })) << server_->Output();

  SorvaneDestroyPeer(&guest);
  // Set only once the destroy call has returned, so callbacks during teardown are allowed and only
  // later ones are counted.
  guest_events.destroyed = true;
  SorvaneDestroyPeer(&host);
  host_events.destroyed = true;
  EXPECT_EQ(guest, nullptr);
  EXPECT_EQ(host, nullptr);
  // Stopping the server after destruction must not reach either application.
  server_.reset();
  EXPECT_EQ(host_events.wrong_user_data.load(), 0);
  EXPECT_EQ(guest_events.wrong_user_data.load(), 0);
  EXPECT_EQ(host_events.after_destroy.load(), 0);
  EXPECT_EQ(guest_events.after_destroy.load(), 0);
}

}  // namespace
}  // namespace sorvane
