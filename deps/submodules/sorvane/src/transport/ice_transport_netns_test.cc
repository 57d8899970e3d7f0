// Two sessions on one link between two network namespaces, signalling the
// way the connection does, with trickle on and off.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ice/testing/network_namespace.h"
#include "transport/ice_transport.h"
#include "transport/testing/signal_worker.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;

using Worker = testing::SignalWorker;
using States = testing::StateLog;

class IceTransportNetnsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string problem = testing::NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    one_ = std::make_unique<NetworkNamespace>("svtrx");
    two_ = std::make_unique<NetworkNamespace>("svtry");
    ASSERT_TRUE(one_->ok() && two_->ok() &&
                testing::LinkNamespaces(*one_, "lan0", "10.21.0.2/24", *two_, "lan0", "10.21.0.3/24"));
  }

  std::unique_ptr<NetworkNamespace> one_;
  std::unique_ptr<NetworkNamespace> two_;
};

// What the connection does with a message on its worker thread.
void Deliver(const std::shared_ptr<IceTransport>& target, const std::string& text, bool trickle) {
  if (!target) return;
  const nlohmann::json message = nlohmann::json::parse(text);
  const std::string type = message["type"];
  if (type == "offer") {
    target->SetTransmissionId(message["transmission_id"]);
    ASSERT_EQ(target->SetRemoteSdp(message["sdp"]), 0);
    if (trickle) ASSERT_EQ(target->SendAnswer(), 0);
    ASSERT_GE(target->GatherCandidates(), 0);
  } else if (type == "answer") {
    ASSERT_EQ(target->SetRemoteSdp(message["sdp"]), 0);
    if (trickle) ASSERT_GE(target->GatherCandidates(), 0);
  } else if (type == "new_candidate") {
    ASSERT_TRUE(trickle) << "candidate message with trickle off";
    target->AddRemoteCandidate(message["sdp"], message["ufrag"]);
  }
}

TEST_P(IceTransportNetnsTest, SessionsOnOneLinkReachSecureReady) {
  const bool trickle = GetParam();
  std::weak_ptr<IceTransport> one_weak;
  std::weak_ptr<IceTransport> two_weak;
  Worker worker;
  States one_states;
  States two_states;
  // Each side's calls run in its own namespace, where its sockets live.
  auto route_to = [&worker, trickle](std::weak_ptr<IceTransport>* target, const NetworkNamespace* ns) {
    return std::make_shared<CallbackSignalSender>([&worker, target, ns, trickle](const std::string& text) {
      worker.Post([target, ns, text, trickle] { ns->Run([&] { Deliver(target->lock(), text, trickle); }); });
      return 0;
    });
  };
  IceTransportEnvironment environment;
  environment.agent.allow_upnp = false;
  auto one = std::make_shared<IceTransport>(
      std::make_shared<SystemClock>(), true, "tx-ns", "alice", "bob", route_to(&two_weak, two_.get()),
      [&](const std::string& state, const std::string&) { one_states.Add(state); }, nullptr, environment);
  auto two = std::make_shared<IceTransport>(
      std::make_shared<SystemClock>(), false, "tx-ns", "bob", "alice", route_to(&one_weak, one_.get()),
      [&](const std::string& state, const std::string&) { two_states.Add(state); }, nullptr, environment);
  one_weak = one;
  two_weak = two;
  IceTransportSettings settings;
  settings.trickle_ice = trickle ? 1 : 0;
  IceServerConfiguration config;
  config.id = "ns";
  config.expires = static_cast<int64_t>(std::time(nullptr)) + 3600;
  for (auto* transport : {one.get(), two.get()}) {
    ASSERT_EQ(transport->SetParameters(settings), 0);
    transport->AddLocalVideoStream("screen");
    transport->AddLocalAudioStream("mic", 0);
    transport->AddLocalDataStream("clipboard", true);
  }
  int32_t one_init = -1;
  int32_t two_init = -1;
  one_->Run([&] { one_init = one->InitIceTransmission(config); });
  two_->Run([&] { two_init = two->InitIceTransmission(config); });
  ASSERT_EQ(one_init, 0);
  ASSERT_EQ(two_init, 0);
  int32_t started = -1;
  one_->Run([&] { started = trickle ? one->SendOffer() : one->GatherCandidates(); });
  ASSERT_GE(started, 0);

  EXPECT_TRUE(one_states.WaitFor("secure_ready", 30s)) << ::testing::PrintToString(one_states.states());
  EXPECT_TRUE(two_states.WaitFor("secure_ready", 30s)) << ::testing::PrintToString(two_states.states());
  EXPECT_EQ(one->route(), 0);
  // The SSRC lines are read whether the candidates came inside the description or not.
  EXPECT_EQ(two->remote_video_streams().count("screen"), 1u);
  EXPECT_EQ(one->remote_data_streams().count("clipboard"), 1u);
  if (!trickle) {
    EXPECT_NE(one->local_description().find("a=candidate:"), std::string::npos);
    EXPECT_NE(one->local_description().find("10.21.0.2"), std::string::npos);
  }

  one->DestroyIceTransmission();
  two->DestroyIceTransmission();
}

INSTANTIATE_TEST_SUITE_P(Trickle, IceTransportNetnsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace sorvane
