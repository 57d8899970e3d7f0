// Host and controller sides of the device-trust protocol talking to each
// other: each side's outgoing "control_data" frames are handed to the other
// side's dispatcher, and the host's tick runs every 100 ms of a fake clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/testing/temp_dir.h"
#include "trust/device_trust_runtime.h"
#include "trust/testing/recording_trust_runtime.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeControllerSession;
using testing::HandlerId;

constexpr char kHostKey[] = "123456789";  // the controller's key for its host
const std::string kHostInformation = R"({"device_trust_version":1,"type":3})";

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One controller installation with its own identity and one session to the host.
struct Controller {
  // The host's handler and the session's own handler get different ids, 1 and 11 for the first
  // controller, so mixing up the two sides would show as a handler mismatch.
  Controller(const std::filesystem::path& folder, const std::string& user_id, int handler)
      : user_id(user_id), handler(HandlerId(handler)) {
    gate.SetStore(std::make_unique<TrustedDevices>(folder / "store", folder / "cache", false));
    session = std::make_shared<FakeControllerSession>(HandlerId(10 + handler));
    session->local_device_id = user_id;
    runtime.sessions[kHostKey] = session;
    runtime.host_name = "box-" + user_id;
  }
  std::string user_id;
  const PeerEventHandler* handler;  // the host's handler for this controller
  testing::FakeTrustClock clock;
  testing::RecordingTrustRuntime runtime;
  // Declared after runtime and clock because it takes references to both; members are built in
  // this order and destroyed in reverse.
  DeviceTrustRuntime gate{runtime, clock};
  std::shared_ptr<FakeControllerSession> session;
  // The host's call log only grows, so this marks how many of its sends have already been
  // delivered.
  size_t host_sends_seen = 0;
};

// One host gate in trusted-only mode serves several controllers. The fixture's clock drives the
// host alone; each controller has a clock of its own, which Run does not advance.
class DeviceTrustProtocolTest : public ::testing::Test {
 protected:
  DeviceTrustProtocolTest() {
    host_.trusted_only = true;
    host_gate_.SetStore(std::make_unique<TrustedDevices>(temp_.Path() / "host", temp_.Path() / "host-cache", false));
  }

  void Connect(Controller& controller) {
    host_.registered[controller.user_id] = controller.handler;
    // Under the restriction a first call is always refused, because no proof can have arrived yet;
    // the connection is held instead.
    EXPECT_FALSE(host_gate_.BeginControllerTrust(controller.user_id, controller.handler));
    // The controller's host information when its session connects.
    controller.session->SendControlData(kHostInformation);
  }

  // Delivers every frame sent so far in both directions.
  void Pump(Controller& controller) {
    // Frames the host does not consume are logged as "data", just like a frame replayed on
    // admission. A test can therefore count both in one place.
    for (size_t i = 0; i < controller.session->sent.size(); ++i) {
      if (!host_gate_.HandleTrustMessage(controller.user_id, controller.handler, Bytes(controller.session->sent[i])))
        host_.calls.push_back("data " + controller.user_id + " " + controller.session->sent[i]);
    }
    controller.session->sent.clear();
    const std::string prefix = "send " + controller.user_id + " ";
    const auto sends = host_.CallsStartingWith(prefix);
    // An answer the controller gives here lands in its sent list after the clear above, so the
    // host sees it in the next round. A handshake thus takes at least three rounds: challenge,
    // proof, verdict.
    for (size_t i = controller.host_sends_seen; i < sends.size(); ++i)
      controller.gate.HandleTrustMessage(kHostKey, controller.session->Handler(), Bytes(sends[i].substr(prefix.size())));
    controller.host_sends_seen = sends.size();
  }

  void Run(Controller& controller, std::chrono::milliseconds duration) {
    // The tick comes before the delivery, so a proof delivered in one round is judged in the next.
    // One second gives ten rounds, at 0 to 900 ms.
    for (auto t = 0ms; t < duration; t += 100ms) {
      host_gate_.TickControllerTrust();
      Pump(controller);
      clock_.Advance(100ms);
    }
  }

  size_t HostCalls(const std::string& prefix) const { return host_.CallsStartingWith(prefix).size(); }

  testing::TempDir temp_{"bv-trust-protocol"};
  testing::FakeTrustClock clock_;
  testing::RecordingTrustRuntime host_;
  DeviceTrustRuntime host_gate_{host_, clock_};
};

TEST_F(DeviceTrustProtocolTest, PairedControllerIsAdmittedAndUnpairedOneRefused) {
  Controller paired(temp_.Path() / "paired", "C-111111111", 1);
  // Never imported by the host, so its proof can verify while its key stays unknown.
  Controller stranger(temp_.Path() / "stranger", "C-222222222", 2);
  // Pairing: the host imports the controller's pairing text.
  const std::string code = paired.gate.Store()->EncodePairingCode(paired.user_id, "box-C-111111111");
  // Carries the pairing text through the same encode and decode steps a user's import would take,
  // instead of copying the key directly.
  const std::optional<TrustedDevice> device = TrustedDevices::DecodePairingCode(Bytes(code));
  ASSERT_TRUE(device.has_value());
  ASSERT_TRUE(host_gate_.AddTrustedDevice(*device));

  Connect(paired);
  Run(paired, 1s);
  EXPECT_EQ(host_.CallsStartingWith("connected "), std::vector<std::string>{"connected C-111111111"});
  const std::vector<std::string> replayed = {"data C-111111111 " + kHostInformation};
  // Exactly one entry shows that the frame was consumed while held and then replayed once. Two
  // entries would mean it had also gone through as ordinary data.
  EXPECT_EQ(host_.CallsStartingWith("data C-111111111"), replayed) << "the held host information is replayed";
  // With the same handler, a repeated call judges the existing record again and now admits,
  // without a new challenge.
  EXPECT_TRUE(host_gate_.BeginControllerTrust(paired.user_id, paired.handler));
  EXPECT_TRUE(host_gate_.PassesTrustedDevicesOnly(paired.user_id));
  EXPECT_EQ(host_gate_.VerifiedControllerDevice(paired.user_id)->device_id, "C-111111111");
  EXPECT_EQ(host_gate_.VerifiedControllerDevice(paired.user_id)->name, "box-C-111111111");

  Connect(stranger);
  Run(stranger, 1s);
  EXPECT_FALSE(host_gate_.PassesTrustedDevicesOnly(stranger.user_id));
  // The notice has arrived and the file transfers are cancelled, but the link is still open,
  // because closing at once could cut the notice off.
  EXPECT_EQ(stranger.session->rejection_marks, 1) << "the controller learned why";
  EXPECT_EQ(HostCalls("cancel C-222222222"), 1u);
  EXPECT_EQ(HostCalls("close C-222222222"), 0u);
  // Two more seconds take the host past the notice delay. The close must come exactly once,
  // although the tick runs twenty more times.
  Run(stranger, 2s);
  EXPECT_EQ(HostCalls("close C-222222222"), 1u) << "disconnected after the notice";
  EXPECT_EQ(HostCalls("connected C-222222222"), 0u);
  // The held host information of a refused controller is never passed on.
  EXPECT_EQ(HostCalls("data C-222222222"), 0u);
  // The paired controller was untouched.
  EXPECT_EQ(HostCalls("close C-111111111"), 0u);
  EXPECT_TRUE(host_gate_.PassesTrustedDevicesOnly(paired.user_id));
}

}  // namespace
}  // namespace brennvale
