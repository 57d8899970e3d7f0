/*
 * Turns a link profile into router state and takes it off again. Delay, jitter and duplicates go
 * to a DelayedForwarding, loss becomes an nftables table built as text, and the rate becomes a tbf
 * qdisc on each interface. AppliedLinkProfile sets these up in that order, stops at the first that
 * fails and records which it was; its destructor removes what was put in place. LinkCut does the
 * same for a table that drops everything, and LinkRig holds one of each over its own namespaces.
 * Table names are fixed, so an old profile or cut must be gone before its successor is made.
 */
#include "testing/link_profile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "testing/desktop_services.h"

namespace brennvale::testing {
namespace {

using namespace std::chrono_literals;

// The table names tie loading, counter reads and deletion together. They are two so that a cut can
// come and go while a profile's loss rules and counters stay in place.
constexpr char kLinkTable[] = "bvlink";
constexpr char kCutTable[] = "bvcut";
// Probabilities in the rules are counted out of this.
constexpr long kOutOf = 100000;

// A share as the threshold for "numgen random mod 100000 < n": 0.02 gives 2000. Shares below
// 0.000005 round to 0, which never matches.
long PerOutOf(double share) { return std::lround(std::clamp(share, 0.0, 1.0) * kOutOf); }

// Two names wan0 and wan1 become { "wan0", "wan1" }, an anonymous nftables set.
std::string InterfaceSet(const std::vector<std::string>& interfaces) {
  std::string set = "{ ";
  for (size_t i = 0; i < interfaces.size(); ++i) set += (i ? ", \"" : "\"") + interfaces[i] + "\"";
  return set + " }";
}

// Each way has its own burst state: the set holds the interfaces whose
// packets are in a burst. A packet in one ends it with probability r, one
// outside starts one (and is its first loss) with p.
std::string LossRules(const LinkProfile& profile, const std::vector<std::string>& interfaces) {
  // Rule order matters here: packets leaving by other interfaces are accepted first, then bursts
  // are ended, continued or started, and random loss comes last.
  std::string rules = std::string("table inet ") + kLinkTable + " {\n" +
                      "  set bursting { type ifname; flags dynamic; }\n"
                      "  counter random_drops {}\n"
                      "  counter burst_drops {}\n"
                      "  chain forward {\n"
                      "    type filter hook forward priority 0; policy accept;\n"
                      "    oifname != " + InterfaceSet(interfaces) + " accept\n";
  if (profile.burst_loss > 0 && profile.burst_length >= 1) {
    // With burst_loss 0.10 and burst_length 4, end is 0.25 and start is 0.025 / 0.925, about
    // 0.027, so the thresholds are 25000 and 2703. The last term of the divisor is there because a
    // packet that ends a burst can start the next one at once; without it the share lost would
    // come out too high.
    const double end = 1.0 / profile.burst_length;
    // So that the chain spends `burst_loss` of the packets in a burst.
    const double start = profile.burst_loss * end / (1.0 - profile.burst_loss + profile.burst_loss * end);
    // This has to stand before the drop rule: a packet that takes its interface out of the set no
    // longer matches there and goes on to the start rule below.
    rules += "    oifname @bursting numgen random mod " + std::to_string(kOutOf) + " < " +
             std::to_string(PerOutOf(end)) + " delete @bursting { oifname }\n";
    rules += "    oifname @bursting counter name \"burst_drops\" drop\n";
    rules += "    numgen random mod " + std::to_string(kOutOf) + " < " + std::to_string(PerOutOf(start)) +
             " add @bursting { oifname } counter name \"burst_drops\" drop\n";
  }
  // Only packets the burst rules let through get here, which is why TotalLoss() applies `loss` to
  // the remainder.
  if (profile.loss > 0) {
    rules += "    numgen random mod " + std::to_string(kOutOf) + " < " + std::to_string(PerOutOf(profile.loss)) +
             " counter name \"random_drops\" drop\n";
  }
  return rules + "  }\n}\n";
}

// Runs tc inside the namespace; true only when it exits with 0.
bool Tc(const NetworkNamespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "netns", "exec", ns.name(), "tc"});
  return RunCommand(args) == 0;
}

// Uses %g so that whole values stay short: 20000 us gives "20", 1500 us gives "1.5".
std::string Milliseconds(std::chrono::microseconds us) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", us.count() / 1000.0);
  return text;
}

}  // namespace

// The two losses follow one another, so they don't simply add: 0.10 in bursts and 0.02 at random
// make 0.10 + 0.90 * 0.02 = 0.118. A burst_length below 1 counts as no bursts, matching the
// condition in LossRules.
double LinkProfile::TotalLoss() const {
  const double bursts = burst_length >= 1 ? burst_loss : 0;
  return bursts + (1 - bursts) * loss;
}

std::string LinkProfile::Describe() const {
  char text[160];
  std::snprintf(text, sizeof text, "%s: %.1f %% loss (%.1f %% in bursts of %.1f), %s±%s ms, %lld kbit/s", name.c_str(),
                TotalLoss() * 100, burst_loss * 100, burst_length, Milliseconds(delay).c_str(),
                Milliseconds(jitter).c_str(), static_cast<long long>(rate_kbit));
  return text;
}

const std::vector<LinkProfile>& NamedLinkProfiles() {
  // "bad" loses its packets in bursts of four on average, as a fading radio does.
  static const std::vector<LinkProfile> profiles = {
      {.name = "clean"},
      {.name = "wifi", .delay = 20ms, .jitter = 10ms, .loss = 0.02, .rate_kbit = 50000},
      {.name = "mobile", .delay = 60ms, .jitter = 20ms, .loss = 0.01, .rate_kbit = 5000},
      {.name = "bad", .delay = 100ms, .jitter = 50ms, .burst_loss = 0.10, .burst_length = 4, .rate_kbit = 2000},
  };
  return profiles;
}

// Matches the exact name and returns a copy, so a caller can adjust it without touching the shared
// list.
std::optional<LinkProfile> FindLinkProfile(std::string_view name) {
  for (const LinkProfile& profile : NamedLinkProfiles()) {
    if (profile.name == name) return profile;
  }
  return std::nullopt;
}

AppliedLinkProfile::AppliedLinkProfile(const NetworkNamespace& router, std::vector<std::string> interfaces,
                                       LinkProfile profile)
    : router_(router), interfaces_(std::move(interfaces)), profile_(std::move(profile)) {
  if (profile_.delay.count() > 0 || profile_.jitter.count() > 0 || profile_.duplicate > 0) {
    // DelayedForwarding holds each packet for delay + [0, jitter].
    LinkImpairment impairment;
    // Turns delay ± jitter into a base and a one-sided spread: 20±10 ms becomes 10 ms plus [0,
    // 20]. Capping the spread at the delay keeps the base from going negative, so 20±50 ms is held
    // for [0, 40] ms.
    const auto spread = std::min(profile_.jitter, profile_.delay);
    impairment.delay = profile_.delay - spread;
    impairment.jitter = 2 * spread;
    impairment.duplicate = profile_.duplicate;
    impairment.seed = profile_.seed;
    delay_ = std::make_unique<DelayedForwarding>(router_, interfaces_, impairment);
    if (!delay_->ok()) {
      error_ = "delayed forwarding";
      return;
    }
  }
  // A profile without loss loads no table, and rules_ stays false so that the destructor deletes
  // none.
  if (profile_.TotalLoss() > 0) {
    rules_ = router_.Nft(LossRules(profile_, interfaces_));
    if (!rules_) {
      error_ = "the loss rules";
      return;
    }
  }
  if (profile_.rate_kbit > 0) {
    // A bucket of 10 ms at the rate (at least a few packets) and a queue of
    // 200 ms, as a home router has.
    const int64_t burst = std::max<int64_t>(4000, profile_.rate_kbit * 1000 / 8 / 100);
    for (const std::string& interface : interfaces_) {
      if (!Tc(router_, {"qdisc", "replace", "dev", interface, "root", "tbf", "rate",
                        std::to_string(profile_.rate_kbit) + "kbit", "burst", std::to_string(burst), "latency",
                        "200ms"})) {
        error_ = "the token bucket on " + interface;
        return;
      }
      // Recorded only after tc succeeded, so a failure on a later interface still leaves the
      // destructor an exact list to undo.
      limited_.push_back(interface);
    }
  }
}

AppliedLinkProfile::~AppliedLinkProfile() {
  for (const std::string& interface : limited_) Tc(router_, {"qdisc", "del", "dev", interface, "root"});
  if (rules_) router_.Nft(std::string("delete table inet ") + kLinkTable + "\n");
  delay_.reset();
}

long AppliedLinkProfile::RandomDrops() const {
  return profile_.loss > 0 ? router_.NftCounterPackets(kLinkTable, "random_drops") : 0;
}

long AppliedLinkProfile::BurstDrops() const {
  return profile_.burst_loss > 0 ? router_.NftCounterPackets(kLinkTable, "burst_drops") : 0;
}

// Sums the first "dropped N" of each limited interface's statistics. One unreadable interface
// makes the whole result -1 rather than a partial sum; with no rate limit it is 0.
long AppliedLinkProfile::RateDrops() const {
  long dropped = 0;
  for (const std::string& interface : limited_) {
    std::string out;
    if (RunCommand({"ip", "netns", "exec", router_.name(), "tc", "-s", "qdisc", "show", "dev", interface}, &out) != 0)
      return -1;
    const size_t at = out.find("dropped ");
    if (at == std::string::npos) return -1;
    dropped += std::strtol(out.c_str() + at + 8, nullptr, 10);
  }
  return dropped;
}

uint64_t AppliedLinkProfile::HoldDrops() const { return delay_ ? delay_->dropped() : 0; }

uint64_t AppliedLinkProfile::Duplicated() const { return delay_ ? delay_->duplicated() : 0; }

std::unique_ptr<AppliedLinkProfile> ApplyLinkProfile(const NetworkNamespace& router,
                                                     const std::vector<std::string>& interfaces,
                                                     const LinkProfile& profile) {
  return std::make_unique<AppliedLinkProfile>(router, interfaces, profile);
}

LinkCut::LinkCut(const NetworkNamespace& router, std::vector<std::string> interfaces, bool keep_signalling)
    : router_(router), keep_signalling_(keep_signalling) {
  // Forwarded packets only, or at the devices themselves: a cable pulled
  // loses what comes and what goes, and no sender is told.
  std::string rules;
  if (keep_signalling) {
    // The forward hook never sees traffic to or from the router itself, which is what spares the
    // signalling. Priority -10 runs ahead of the loss chain's 0, so packets lost to the cut don't
    // reach the profile's drop counters.
    rules = std::string("table inet ") + kCutTable + " {\n  chain forward {\n" +
            "    type filter hook forward priority -10; policy accept;\n" + "    oifname " +
            InterfaceSet(interfaces) + " drop\n  }\n}\n";
  } else {
    // A netdev chain is bound to a device, hence one pair per interface; the policy alone drops,
    // with no rules inside.
    rules = std::string("table netdev ") + kCutTable + " {\n";
    for (const std::string& interface : interfaces) {
      rules += "  chain in_" + interface + " { type filter hook ingress device \"" + interface +
               "\" priority 0; policy drop; }\n";
      rules += "  chain out_" + interface + " { type filter hook egress device \"" + interface +
               "\" priority 0; policy drop; }\n";
    }
    rules += "}\n";
  }
  ok_ = router_.Nft(rules);
}

LinkCut::~LinkCut() {
  if (!ok_) return;
  // The family is part of a table's identity, so it must be the one the constructor chose.
  router_.Nft(std::string("delete table ") + (keep_signalling_ ? "inet " : "netdev ") + kCutTable + "\n");
}

bool CutLink(const NetworkNamespace& router, const std::vector<std::string>& interfaces,
             std::chrono::milliseconds length, bool keep_signalling) {
  // The cut ends when this local goes out of scope, after the sleep.
  const LinkCut cut(router, interfaces, keep_signalling);
  if (!cut.ok()) return false;
  std::this_thread::sleep_for(length);  // the cut's length, not a wait for an effect
  return true;
}

bool ChangeAddress(const NetworkNamespace& side, const std::string& interface, const std::string& old_cidr,
                   const std::string& new_cidr, const std::string& gateway) {
  // The old address goes first, as on a real move; its routes go with it.
  return side.Ip({"addr", "del", old_cidr, "dev", interface}) &&
         side.Ip({"addr", "add", new_cidr, "dev", interface}) &&
         side.Ip({"route", "replace", "default", "via", gateway});
}

// Both undo their rules through the router namespace that net_ owns, so they must go while it
// still exists.
LinkRig::~LinkRig() {
  cut_.reset();
  applied_.reset();
}

std::string LinkRig::Start(const SignalNetnsOptions& options) {
  if (std::string error = net_.Start(options); !error.empty()) return error;
  // Kept as the rig's own copies because ChangeAddress() later moves them on.
  host_address_ = net_.host_address();
  controller_address_ = net_.controller_address();
  return {};
}

std::string LinkRig::Apply(const LinkProfile& profile) {
  // The old profile must go before the new one is built. Were it replaced by the assignment alone,
  // its destructor would run last and delete the new profile's table and qdiscs. After a failure
  // the new object stays in applied_, with the parts that did succeed, until the next Apply() or
  // the rig's end.
  applied_.reset();
  applied_ = ApplyLinkProfile(router(), {"wan0", "wan1"}, profile);
  return applied_->error();
}

std::string LinkRig::StartCut(bool keep_signalling) {
  // Ends an earlier cut first, for the same reason as in Apply(): its destructor would otherwise
  // delete the new cut's table.
  cut_.reset();
  cut_ = std::make_unique<LinkCut>(router(), std::vector<std::string>{"wan0", "wan1"}, keep_signalling);
  return cut_->ok() ? std::string() : "the cut's rules";
}

void LinkRig::EndCut() { cut_.reset(); }

// Replaces a cut already begun with StartCut(), so the link is open again afterwards in either
// case.
std::string LinkRig::CutLink(std::chrono::milliseconds length, bool keep_signalling) {
  if (std::string error = StartCut(keep_signalling); !error.empty()) return error;
  std::this_thread::sleep_for(length);  // the cut's length, not a wait for an effect
  EndCut();
  return {};
}

// Adds one to the last part of the address: a side at .2 moves to .3, with .1 as gateway.
// `address` refers to the rig's own field, which changes only on success, so Address() and the
// next move start from the new value.
std::string LinkRig::ChangeAddress(Side side) {
  std::string& address = side == Side::kHost ? host_address_ : controller_address_;
  const size_t last = address.rfind('.');
  const std::string net = address.substr(0, last + 1);
  const std::string moved = net + std::to_string(std::stoi(address.substr(last + 1)) + 1);
  // The host's gateway is the server's own address on its link.
  const std::string gateway = net + "1";
  // Qualified because the member of the same name hides the free function.
  if (!testing::ChangeAddress(Namespace(side), "lan0", address + "/24", moved + "/24", gateway)) return {};
  address = moved;
  return address;
}

const std::string& LinkRig::Address(Side side) const {
  return side == Side::kHost ? host_address_ : controller_address_;
}

const NetworkNamespace& LinkRig::Namespace(Side side) const {
  return side == Side::kHost ? net_.host_ns() : net_.controller_ns();
}

std::string LinkRig::ServerUrl() { return net_.server().Url(); }

}  // namespace brennvale::testing
