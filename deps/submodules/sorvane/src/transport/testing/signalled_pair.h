#pragma once

// Two transports, the offerer in one namespace and the answerer in another,
// signalling to each other the way the connection does: through a worker
// that delivers each message in the receiving side's namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/system_clock.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/network_namespace.h"
#include "transport/ice_transport.h"
#include "transport/testing/signal_worker.h"

namespace sorvane::testing {

class SignalledPair {
  // First, so that it outlives the transports.
  SignalWorker worker_;

 public:
  SignalledPair() = default;
  SignalledPair(const SignalledPair&) = delete;
  SignalledPair& operator=(const SignalledPair&) = delete;
  ~SignalledPair() { Destroy(); }

  void Make(const NetworkNamespace& one_ns, const NetworkNamespace& two_ns, const std::string& name,
            const IceTransportEnvironment& one_environment, const IceTransportEnvironment& two_environment) {
    one_ns_ = &one_ns;
    two_ns_ = &two_ns;
    auto route_to = [this](std::weak_ptr<IceTransport>* target, const NetworkNamespace* ns) {
      return std::make_shared<CallbackSignalSender>([this, target, ns](const std::string& text) {
        worker_.Post([target, ns, text] { ns->Run([&] { DeliverSignal(target->lock(), text, true); }); });
        return 0;
      });
    };
    auto states_of = [](StateLog* states) {
      return [states](const std::string& state, const std::string&) { states->Add(state); };
    };
    one = std::make_shared<IceTransport>(std::make_shared<SystemClock>(), true, name, "alice", "bob",
                                         route_to(&two_weak_, &two_ns), states_of(&one_states), nullptr,
                                         one_environment);
    two = std::make_shared<IceTransport>(std::make_shared<SystemClock>(), false, name, "bob", "alice",
                                         route_to(&one_weak_, &one_ns), states_of(&two_states), nullptr,
                                         two_environment);
    one_weak_ = one;
    two_weak_ = two;
  }

  // Both set up (`prepare` adds their streams) and initialised in their
  // namespaces, the offer sent; fails the test unless both reach secure ready.
  void Connect(const IceTransportSettings& settings, const IceServerConfiguration& config,
               const std::function<void(IceTransport&)>& prepare) {
    for (auto [transport, ns] : {std::pair{one.get(), one_ns_}, std::pair{two.get(), two_ns_}}) {
      ASSERT_EQ(transport->SetParameters(settings), 0);
      if (prepare) prepare(*transport);
      int32_t init = -1;
      ns->Run([&] { init = transport->InitIceTransmission(config); });
      ASSERT_EQ(init, 0);
    }
    int32_t offered = -1;
    one_ns_->Run([&] { offered = one->SendOffer(); });
    ASSERT_GE(offered, 0);
    ASSERT_TRUE(one_states.WaitFor("secure_ready", std::chrono::seconds(30)))
        << ::testing::PrintToString(one_states.states());
    ASSERT_TRUE(two_states.WaitFor("secure_ready", std::chrono::seconds(30)))
        << ::testing::PrintToString(two_states.states());
  }

  void Destroy() {
    if (two) two->DestroyIceTransmission();
    if (one) one->DestroyIceTransmission();
  }
  // Destroys and lets go of both; a derived pair calls it first in its
  // destructor, before the members the transports' callbacks write into.
  void Release() {
    Destroy();
    one.reset();
    two.reset();
  }

  StateLog one_states, two_states;
  std::shared_ptr<IceTransport> one, two;

 private:
  const NetworkNamespace* one_ns_ = nullptr;
  const NetworkNamespace* two_ns_ = nullptr;
  std::weak_ptr<IceTransport> one_weak_, two_weak_;
};

}  // namespace sorvane::testing
