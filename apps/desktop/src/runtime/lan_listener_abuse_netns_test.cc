// The LAN listener of a host under attack (testing/lan_listener_attacks.h
// has the tables and the bounds checked after each). The host is the
// session runtime driver with the LAN service on (the program's runtime and
// LAN service in a process of its own, without the GUI) in a network
// namespace; the attacker is in another, with several source addresses.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/testing/sorvane_peer_driver_process.h"
#include "runtime/testing/lan_listener_attacks.h"
#include "runtime/testing/session_netns_rig.h"
#include "testing/network_namespace.h"
#include "testing/scoped_env.h"

namespace brennvale {
namespace {

using brennvale::testing::LanListenerAttacks;
using brennvale::testing::SessionNetnsRig;
using nlohmann::json;
using sorvane::testing::PeerDriverProcess;
using namespace std::chrono_literals;

// The controller side's other addresses (the rig's own is kRigControllerAddress).
constexpr char kAttacker[] = "10.78.2.3";
constexpr char kNeighbour[] = "10.78.2.4";

class LanListenerAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = brennvale::testing::NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    rig_ = std::make_unique<SessionNetnsRig>();
    ASSERT_EQ(rig_->Start(), "");
    for (const char* address : {kAttacker, kNeighbour}) {
      ASSERT_TRUE(rig_->controller_ns().Ip({"addr", "add", std::string(address) + "/24", "dev", "lan0"}));
    }
    // ASan keeps freed memory aside (256 MiB by default) before reusing it,
    // which would read as growth; the host's own use is what counts here.
    const char* asan = getenv("ASAN_OPTIONS");
    brennvale::testing::ScopedEnv quarantine(
        "ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=16");
    bool started = false;
    host_ = &rig_->StartDriver(rig_->host_ns(), "host",
                               {"--role", "host", "--identity", "123456789@hostpw", "--lan", "--seconds", "280"},
                               &started);
    ASSERT_TRUE(started);
    host_->WaitForLine(
        [&](const std::string& line) {
          char text[16] = {};
          if (std::sscanf(line.c_str(), "lan_password %15s", text) != 1) return false;
          password_ = text;
          return true;
        },
        30s);
    ASSERT_FALSE(password_.empty()) << host_->Tail();
  }

  void TearDown() override { rig_.reset(); }

  LanListenerAttacks Attacks() {
    testing::LanAttackTarget target;
    target.attacker_ns = &rig_->controller_ns();
    target.host = testing::kRigHostAddress;
    target.password = password_;
    target.controller = testing::kRigControllerAddress;
    target.attacker = kAttacker;
    target.neighbour = kNeighbour;
    target.host_pid = host_->pid();
    target.host_tail = [this] { return host_->Tail(); };
    return LanListenerAttacks(target);
  }

  std::unique_ptr<SessionNetnsRig> rig_;
  PeerDriverProcess* host_ = nullptr;
  std::string password_;
};

TEST_F(LanListenerAbuseTest, AttacksBeforeAuthenticationAreRefusedAndLeaveTheListenerServing) {
  LanListenerAttacks attacks = Attacks();
  ASSERT_NO_FATAL_FAILURE(attacks.Handshakes());
  ASSERT_NO_FATAL_FAILURE(attacks.BeforeThePassword());
  ASSERT_NO_FATAL_FAILURE(attacks.IdleConnectionsFromOneAddress());
  ASSERT_NO_FATAL_FAILURE(attacks.PasswordGuessing());
}

// What the host announces to the LAN names its own platform.
TEST_F(LanListenerAbuseTest, AnnouncementNamesTheHostPlatform) {
  const std::string datagram = testing::HeardLanAnnouncement(rig_->host_ns(), 10s);
  const json announcement = json::parse(datagram, nullptr, false);
  ASSERT_TRUE(announcement.is_object()) << datagram;
  EXPECT_EQ(announcement.value("magic", ""), "Tolvaren-LAN-v1");
  EXPECT_EQ(announcement.value("platform", ""), "linux");
}

}  // namespace
}  // namespace brennvale
