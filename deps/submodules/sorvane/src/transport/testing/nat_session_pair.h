#pragma once

// Two sessions, each behind a NAT router of its own, that meet on a core
// router: the five namespaces and their links, and the offerer in A and the
// answerer in B trickling to each other through a worker that runs each
// side's calls in its namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ice/testing/ice_test_peer.h"
#include "ice/testing/network_namespace.h"
#include "transport/ice_transport.h"
#include "transport/testing/signal_worker.h"
#include "transport/testing/signalled_pair.h"

namespace sorvane::testing {

struct NatPairAddresses {
  std::string peer_a, nat_a_lan, nat_a_wan, core_to_a;
  std::string core_to_b, nat_b_wan, nat_b_lan, peer_b;
  // The LAN subnets; the core routes them to their NATs, which drop what
  // comes unasked: coturn closes an allocation whose relayed send has no route.
  std::string lan_a, lan_b;
};

class NatPairNetwork {
 public:
  // Namespaces a, nat_a, core, nat_b and b under these base names; empty on
  // success, else what failed.
  std::string Build(const std::array<std::string, 5>& names, const NatPairAddresses& at) {
    a_ = std::make_unique<NetworkNamespace>(names[0]);
    nat_a_ = std::make_unique<NetworkNamespace>(names[1]);
    core_ = std::make_unique<NetworkNamespace>(names[2]);
    nat_b_ = std::make_unique<NetworkNamespace>(names[3]);
    b_ = std::make_unique<NetworkNamespace>(names[4]);
    const auto cidr = [](const std::string& address) { return address + "/24"; };
    const bool built =
        a_->ok() && nat_a_->ok() && core_->ok() && nat_b_->ok() && b_->ok() &&
        LinkNamespaces(*a_, "lan0", cidr(at.peer_a), *nat_a_, "lan1", cidr(at.nat_a_lan)) &&
        LinkNamespaces(*nat_a_, "wan0", cidr(at.nat_a_wan), *core_, "core0", cidr(at.core_to_a)) &&
        LinkNamespaces(*nat_b_, "wan0", cidr(at.nat_b_wan), *core_, "core1", cidr(at.core_to_b)) &&
        LinkNamespaces(*b_, "lan0", cidr(at.peer_b), *nat_b_, "lan1", cidr(at.nat_b_lan)) &&
        a_->Ip({"route", "add", "default", "via", at.nat_a_lan}) &&
        b_->Ip({"route", "add", "default", "via", at.nat_b_lan}) &&
        nat_a_->Ip({"route", "add", "default", "via", at.core_to_a}) &&
        nat_b_->Ip({"route", "add", "default", "via", at.core_to_b}) &&
        nat_a_->Sysctl("net.ipv4.ip_forward", "1") && nat_b_->Sysctl("net.ipv4.ip_forward", "1") &&
        core_->Sysctl("net.ipv4.ip_forward", "1") && core_->Ip({"route", "add", at.lan_a, "via", at.nat_a_wan}) &&
        core_->Ip({"route", "add", at.lan_b, "via", at.nat_b_wan});
    return built ? std::string() : "could not build the NAT namespaces: " + NamespaceSupportProblem();
  }
  void Reset() {
    b_.reset();
    nat_b_.reset();
    core_.reset();
    nat_a_.reset();
    a_.reset();
  }

  const NetworkNamespace& a() const { return *a_; }
  const NetworkNamespace& nat_a() const { return *nat_a_; }
  const NetworkNamespace& core() const { return *core_; }
  const NetworkNamespace& nat_b() const { return *nat_b_; }
  const NetworkNamespace& b() const { return *b_; }
  bool built() const { return core_ != nullptr; }

 private:
  std::unique_ptr<NetworkNamespace> a_, nat_a_, core_, nat_b_, b_;
};

class NatSessionPair : public SignalledPair {
  ReceivedData received_;

 public:
  ~NatSessionPair() { Release(); }

  // Both transports made with `environment`, given a "keyboard" data
  // stream (and whatever `prepare` adds) and started with `config`; fails
  // the test unless both reach secure ready.
  void Start(const NatPairNetwork& network, const IceTransportEnvironment& environment,
             const IceServerConfiguration& config, const std::string& name,
             const std::function<void(IceTransport&)>& prepare = nullptr) {
    Make(network.a(), network.b(), name, environment, environment);
    IceTransport::MediaCallbacks media;
    media.data = &ReceivedData::OnData;
    media.user_data = &received_;
    two->SetMediaCallbacks(media);
    IceTransportSettings settings;
    settings.turn_mode = 1;
    Connect(settings, config, [&](IceTransport& transport) {
      if (prepare) prepare(transport);
      transport.AddLocalDataStream("keyboard", true);
    });
  }

  // Whether a transport's selected pair has a relayed end; none while unknown.
  static std::optional<bool> Relayed(const IceTransport& transport) {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    const auto agent = transport.agent();
    if (!agent || !nice_agent_get_selected_pair(agent->nice_agent(), agent->stream_id(), 1, &local, &remote) ||
        !local || !remote) {
      return std::nullopt;
    }
    return local->type == NICE_CANDIDATE_TYPE_RELAYED || remote->type == NICE_CANDIDATE_TYPE_RELAYED;
  }
  bool BothRelayed() const { return Relayed(*one) == true && Relayed(*two) == true; }
  bool BothDirect() const { return one->route() == 0 && Relayed(*one) == false && Relayed(*two) == false; }

  // Keyboard data from A reaches B, encrypted on the session's keys.
  bool KeyReachesB(const std::string& text) {
    return one->SendReliableDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "keyboard") >= 0 &&
           received_.WaitFor("keyboard", text, std::chrono::seconds(10));
  }

  // Every state after the first "ready" is ready or secure ready, on both
  // sides. With `rechecks`, "connected" may come between them too: a pair
  // added while the relay is ready (a late or predicted candidate) rechecks
  // on the established media path, and the session must end ready again.
  void ExpectReadyThroughout(bool rechecks = false) {
    for (auto [states, side] : {std::pair{&one_states, "offerer"}, std::pair{&two_states, "answerer"}}) {
      const std::vector<std::string> seen = states->states();
      const auto ready = std::find(seen.begin(), seen.end(), "ready");
      ASSERT_NE(ready, seen.end()) << side;
      for (auto it = ready; it != seen.end(); ++it) {
        EXPECT_TRUE(*it == "ready" || *it == "secure_ready" || (rechecks && *it == "connected"))
            << side << " went to " << *it;
      }
      EXPECT_NE(seen.back(), "connected") << side << " did not end ready";
    }
  }
};

}  // namespace sorvane::testing
