// End to end: a host set to trusted devices only and two controller
// processes meet on our signalling server, each in a network namespace made
// here. The controller whose pairing text the host imported is admitted; the
// other one is told why and disconnected.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/desktop_services.h"
#include "testing/signal_netns_rig.h"
#include "testing/wait_until.h"
#include "trust/trusted_devices.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::NetworkNamespace;
namespace fs = std::filesystem;

// Serves as the host's user id and as the controllers' join target, so both sides must use this
// same text.
constexpr char kHostId[] = "123456789@hostpw";

// A driver process inside a namespace; its stdout goes to a file that the
// test reads, and it stops when its stdin closes.
class Driver {
 public:
  bool Start(const std::string& ns, const fs::path& output, std::vector<std::string> args) {
    output_ = output;
    int in[2];
    // With O_CLOEXEC, drivers started later do not inherit this pipe's write end. An inherited
    // copy would keep this driver's stdin open after Stop closes ours.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    testing::ChildProcess::Options options;
    options.stdin_fd = in[0];
    options.stdout_fd = out;
    // Errors and log lines share the file with the protocol lines, so a failed check can print
    // everything the driver said.
    options.stderr_fd = out;
    // The driver is launched through ip netns exec, so the command and namespace must come before
    // the caller's options.
    args.insert(args.begin(), {"ip", "netns", "exec", ns, BV_TRUST_PEER_DRIVER_PATH});
    const bool started = process_.Start(args, options);
    ::close(in[0]);
    ::close(out);
    // Kept even when the start failed, so that Stop closes it in either case.
    stdin_ = in[1];
    return started;
  }
  ~Driver() { Stop(); }
  // Closing stdin asks the driver to finish; it gets up to 10 seconds before the process object is
  // stopped. The -1 keeps a second call, such as the destructor after an explicit Stop, from
  // closing the descriptor again.
  void Stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    process_.Wait(10s);
    process_.Stop();
  }
  std::string Output() const {
    std::ifstream in(output_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool HasLine(const std::string& prefix) const {
    // The added newline lets the first line match like any other and ties the prefix to a line
    // start. Only the start is compared, so "signal 1" would also match "signal 10".
    const std::string text = "\n" + Output();
    return text.find("\n" + prefix) != std::string::npos;
  }
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
    return testing::WaitUntil(timeout, [&] { return HasLine(prefix); }, 50ms);
  }

 private:
  testing::ChildProcess process_;
  fs::path output_;
  int stdin_ = -1;
};

class TrustNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = brennvale::testing::NamespaceSupportProblem();
    // The skip returns from SetUp, and the test body then does not run on machines that cannot
    // create namespaces.
    if (!problem.empty()) GTEST_SKIP() << problem;
    brennvale::testing::SignalNetnsOptions options;
    options.server_ns = "bvtsig";
    options.host_ns = "bvthost";
    options.controller_ns = "bvtguest";
    options.dir_stem = "bv_trust_netns";
    const std::string error = rig_.Start(options);
    ASSERT_TRUE(error.empty()) << error;
    dir_ = rig_.dir();
    // These pointers refer into rig_, so they are valid only while the fixture lives and stay null
    // if the setup stops earlier.
    host_ns_ = &rig_.host_ns();
    guest_ns_ = &rig_.controller_ns();
    server_ = &rig_.server();
  }

  // Stops the drivers while the server and the namespaces they run in still exist.
  void TearDown() override { drivers_.clear(); }

  Driver& StartDriver(const NetworkNamespace& ns, const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", server_->Url(), "--log-folder", (dir_ / ("logs-" + name)).string(),
                               "--state", (dir_ / name).string(), "--seconds", "60"});
    // Holding each driver by pointer keeps the returned reference valid when the vector grows; the
    // test goes on using host after two more starts.
    drivers_.push_back(std::make_unique<Driver>());
    // A fatal assertion cannot be used in a function that returns a value, so a failed start is
    // recorded here and shows up again in the waits that follow.
    EXPECT_TRUE(drivers_.back()->Start(ns.name(), dir_ / (name + ".out"), args)) << name;
    return *drivers_.back();
  }

  brennvale::testing::SignalNetnsRig rig_;
  fs::path dir_;
  const NetworkNamespace* host_ns_ = nullptr;
  const NetworkNamespace* guest_ns_ = nullptr;
  SignalServerProcess* server_ = nullptr;
  std::vector<std::unique_ptr<Driver>> drivers_;
};

TEST_F(TrustNetnsTest, HostAdmitsThePairedControllerAndRefusesAnUnpairedOne) {
  // The paired controller's identity exists before the host imports its
  // pairing text; the driver opens the same store later.
  std::string code;
  {
    // The folder must match the state folder that StartDriver derives from the name "paired";
    // otherwise the driver would present another key. The scope ends this store before the driver
    // opens it.
    TrustedDevices paired(dir_ / "paired" / "trusted-devices", dir_ / "paired" / "cache", false);
    code = paired.EncodePairingCode("C-987654321", "paired-box");
  }
  std::ofstream(dir_ / "pairing.txt") << code;

  Driver& host = StartDriver(*host_ns_, "host",
                             {"--role", "host", "--user-id", kHostId, "--trust", (dir_ / "pairing.txt").string()});
  // The host has to be signed in and must have imported the pairing text before a controller
  // joins, or the paired one could be refused too.
  ASSERT_TRUE(host.WaitForLine("signal 1", 15s)) << host.Output() << server_->Output();
  ASSERT_TRUE(host.HasLine("paired C-987654321")) << host.Output();

  Driver& paired = StartDriver(*guest_ns_, "paired",
                               {"--role", "controller", "--user-id", "C-987654321", "--join", kHostId});
  ASSERT_TRUE(host.WaitForLine("admitted C-987654321", 30s)) << "host:\n"
                                                             << host.Output() << "controller:\n"
                                                             << paired.Output();
  EXPECT_TRUE(paired.HasLine("proof-sent"));
  // The host information arrived before the proof was accepted, so it was held back and must show
  // up now, unchanged.
  EXPECT_TRUE(host.WaitForLine("replayed C-987654321 {\"device_trust_version\":1,\"type\":3}", 5s)) << host.Output();
  EXPECT_FALSE(host.HasLine("closed C-987654321"));
  paired.Stop();

  // A new name means a new state folder and so an identity the host has not imported. Its proof is
  // valid, but the key is not on the list.
  Driver& stranger = StartDriver(*guest_ns_, "stranger",
                                 {"--role", "controller", "--user-id", "C-555555555", "--join", kHostId});
  ASSERT_TRUE(stranger.WaitForLine("rejection-notice", 30s)) << "host:\n"
                                                             << host.Output() << "controller:\n"
                                                             << stranger.Output();
  // The disconnect comes after the notice, with a delay, and so gets its own wait.
  EXPECT_TRUE(host.WaitForLine("closed C-555555555", 5s)) << host.Output();
  EXPECT_NE(host.Output().find("Reject controller: trusted device verification required; reason=public_key_not_trusted"),
            std::string::npos)
      << host.Output();
  EXPECT_FALSE(host.HasLine("admitted C-555555555")) << host.Output();
}

}  // namespace
}  // namespace brennvale
