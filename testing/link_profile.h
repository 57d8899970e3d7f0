#pragma once

// The links a person has, for whole-program tests and benchmarks: a router
// namespace impairs what it forwards between its interfaces, each way on
// its own. Delay, jitter (which reorders, as netem does) and duplicates come
// from DelayedForwarding; loss from nftables, dropping packets as they leave
// the router (on arrival, seen from the sender: its send succeeded), at
// random and in bursts of a two-state (Gilbert) chain; the rate from a
// token bucket (tc tbf) on each interface. Only forwarded packets are
// impaired: a signalling server on the router itself is spared, except by
// the cut that drops everything. Every rule goes with its owner.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/delayed_forwarding.h"
#include "testing/network_namespace.h"
#include "testing/signal_netns_rig.h"

namespace brennvale::testing {

struct LinkProfile {
  std::string name;
  // One way: each packet is held uniformly in [delay - jitter, delay + jitter].
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  double loss = 0;  // share dropped at random, each way
  // Bursts: the share of packets lost in them, and their mean length in
  // packets: a packet inside a burst ends it with r = 1 / burst_length, one
  // outside starts one with the p that makes `burst_loss` the chain's share.
  double burst_loss = 0;
  double burst_length = 0;
  int64_t rate_kbit = 0;  // each way; 0: not limited
  double duplicate = 0;   // share of packets delivered twice
  uint32_t seed = 1;

  // The share of packets lost, each way, as the rules make it.
  double TotalLoss() const;
  // "wifi: 2 % loss, 20±10 ms, 50000 kbit/s", for test output.
  std::string Describe() const;
};

// "clean", "wifi" (2 % loss, 20±10 ms one way, 50 Mbit/s), "mobile" (1 %
// loss, 60±20 ms, 5 Mbit/s) and "bad" (10 % loss in bursts, 100±50 ms,
// 2 Mbit/s).
const std::vector<LinkProfile>& NamedLinkProfiles();
std::optional<LinkProfile> FindLinkProfile(std::string_view name);

// A profile in force on `router` between `interfaces`; taken off by the
// destructor. `router` must outlive it and forward between them.
class AppliedLinkProfile {
 public:
  AppliedLinkProfile(const NetworkNamespace& router, std::vector<std::string> interfaces, LinkProfile profile);
  ~AppliedLinkProfile();
  AppliedLinkProfile(const AppliedLinkProfile&) = delete;
  AppliedLinkProfile& operator=(const AppliedLinkProfile&) = delete;

  // Empty when every part is in force, else what failed.
  const std::string& error() const { return error_; }
  const LinkProfile& profile() const { return profile_; }
  // Packets the rules dropped so far, at random and in bursts (-1 when
  // they cannot be read), and the ones the delay held a second time.
  long RandomDrops() const;
  long BurstDrops() const;
  // Dropped by the rate's token bucket (its queue full), and by the delay's
  // hold queue.
  long RateDrops() const;
  uint64_t HoldDrops() const;
  uint64_t Duplicated() const;

 private:
  const NetworkNamespace& router_;
  std::vector<std::string> interfaces_;
  LinkProfile profile_;
  std::string error_;
  bool rules_ = false;
  std::vector<std::string> limited_;
  std::unique_ptr<DelayedForwarding> delay_;
};

// Puts `profile` in force; check error() of the result.
std::unique_ptr<AppliedLinkProfile> ApplyLinkProfile(const NetworkNamespace& router,
                                                     const std::vector<std::string>& interfaces,
                                                     const LinkProfile& profile);

// Nothing passes between `interfaces` of `router` while this lives. With
// `keep_signalling` the router's own traffic (a signalling server on it)
// still passes; without, the interfaces drop everything in and out, as a
// pulled cable would.
class LinkCut {
 public:
  LinkCut(const NetworkNamespace& router, std::vector<std::string> interfaces, bool keep_signalling);
  ~LinkCut();
  LinkCut(const LinkCut&) = delete;
  LinkCut& operator=(const LinkCut&) = delete;
  bool ok() const { return ok_; }

 private:
  const NetworkNamespace& router_;
  bool keep_signalling_;
  bool ok_ = false;
};

// A cut for `length`, then the link again; false when the cut could not be
// made. Blocks for `length`.
bool CutLink(const NetworkNamespace& router, const std::vector<std::string>& interfaces,
             std::chrono::milliseconds length, bool keep_signalling);

// One side takes another address in mid-session, as a laptop that moves to
// another network: `old_cidr` goes from `interface`, `new_cidr` comes, and
// the default route through `gateway` is set again.
bool ChangeAddress(const NetworkNamespace& side, const std::string& interface, const std::string& old_cidr,
                   const std::string& new_cidr, const std::string& gateway);

// A SignalNetnsRig (our signalling server on the router between a host and
// a controller namespace) whose link between the two sides follows a
// profile, can be cut and lets one side change its address.
class LinkRig {
 public:
  enum class Side { kHost, kController };

  LinkRig() = default;
  ~LinkRig();
  LinkRig(const LinkRig&) = delete;
  LinkRig& operator=(const LinkRig&) = delete;

  // Empty once the namespaces and the server run; what failed else.
  std::string Start(const SignalNetnsOptions& options = {});
  // Replaces the profile in force; empty on success.
  std::string Apply(const LinkProfile& profile);
  // StartCut until EndCut (or the rig's end), or CutLink for a length.
  std::string StartCut(bool keep_signalling);
  void EndCut();
  std::string CutLink(std::chrono::milliseconds length, bool keep_signalling);
  // The side's new address, next in its /24; empty when it failed.
  std::string ChangeAddress(Side side);
  const std::string& Address(Side side) const;

  SignalNetnsRig& net() { return net_; }
  const NetworkNamespace& router() const { return net_.server_ns(); }
  const NetworkNamespace& Namespace(Side side) const;
  // The profile in force, or none.
  const AppliedLinkProfile* applied() const { return applied_.get(); }
  // "wss://<server address>:<port>", which the server's certificate names.
  std::string ServerUrl();

 private:
  SignalNetnsRig net_;
  std::string host_address_, controller_address_;
  std::unique_ptr<AppliedLinkProfile> applied_;
  std::unique_ptr<LinkCut> cut_;
};

}  // namespace brennvale::testing
