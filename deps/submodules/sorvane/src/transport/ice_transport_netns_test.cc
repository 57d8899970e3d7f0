// Two sessions on one link between two network namespaces, signalling the
// way the connection does, with trickle on and off; the descriptions they
// wrote match the checked-in ones once the values each session draws anew
// (credentials, fingerprints, SSRCs, ports) are replaced by names.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ice/testing/network_namespace.h"
#include "testing/text_pattern.h"
#include "transport/ice_transport.h"
#include "transport/testing/signal_worker.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using brennvale::testing::TextPattern;
using testing::NetworkNamespace;

using Worker = testing::SignalWorker;
using States = testing::StateLog;

// The description with its drawn values named: SSRCs by order of first
// appearance, every non-zero port as PORT, and each CR shown as "\r".
std::string NormalizeDescription(const std::string& sdp) {
  static const TextPattern kSecret("^(a=ice-ufrag:|a=ice-pwd:|a=fingerprint:sha-256 ).*$");
  static const TextPattern kMediaPort("^(m=[a-z]+ )[1-9][0-9]*");
  static const TextPattern kCandidatePort(
      "^(a=candidate:[^[:space:]]+ [0-9]+ [^[:space:]]+ [0-9]+ [^[:space:]]+ )[1-9][0-9]*");
  // The SSRCs of "a=ssrc:N", "a=x-reliable-data:N flag" and "a=ssrc-group:FID N M".
  static const TextPattern kSsrc("^(a=ssrc:|a=x-reliable-data:|a=ssrc-group:FID )([0-9]+)( [0-9]+)?");
  std::map<std::string, std::string> names;
  auto name = [&names](const std::string& ssrc) {
    return names.emplace(ssrc, "SSRC" + std::to_string(names.size() + 1)).first->second;
  };
  std::string out;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    // The port after a line's fixed head (group 1) named PORT.
    const auto name_port = [&line](const TextPattern& pattern) {
      if (const auto match = pattern.Search(line)) line = (*match)[1] + "PORT" + line.substr(match->end);
    };
    if (const auto match = kSecret.Whole(line)) {
      line = (*match)[1] + "DRAWN";
    } else if (const auto ssrc = kSsrc.Search(line)) {
      const TextPattern::Match& m = *ssrc;
      const std::string rest = line.substr(m.end);
      std::string second;
      if (m.matched(3)) second = m[1] == "a=ssrc-group:FID " ? " " + name(m[3].substr(1)) : m[3];
      line = m[1] + name(m[2]) + second + rest;
    } else {
      name_port(kMediaPort);
      name_port(kCandidatePort);
    }
    out += line + (cr ? "\\r\n" : "\n");
  }
  return out;
}

// Compares with the golden file; on a difference the text written is left
// beside the test's temporary files for review.
void ExpectGolden(const std::string& sdp, const std::string& name) {
  const std::string path = std::string(SORVANE_TRANSPORT_TESTDATA) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  const std::string actual = NormalizeDescription(sdp);
  if (actual != golden.str()) {
    const std::string written = ::testing::TempDir() + name;
    std::ofstream(written, std::ios::binary) << actual;
    ADD_FAILURE() << name << " differs from the golden file; written to " << written;
  }
}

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
      worker.Post([target, ns, text, trickle] { ns->Run([&] { testing::DeliverSignal(target->lock(), text, trickle); }); });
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
  const std::string suffix = trickle ? "_trickle_on.sdp" : "_trickle_off.sdp";
  ExpectGolden(one->local_description(), "offer" + suffix);
  ExpectGolden(two->local_description(), "answer" + suffix);

  one->DestroyIceTransmission();
  two->DestroyIceTransmission();
}

INSTANTIATE_TEST_SUITE_P(Trickle, IceTransportNetnsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace sorvane
