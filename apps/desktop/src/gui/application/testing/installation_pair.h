#pragma once

// Two installations of the built program, as two people have them, on our
// signalling server: each an installation box (installation_box.cc: its own
// mount namespace with a private /tmp, home, Xvfb and session bus with a
// keyring) and the test process in a network namespace of its own with the
// server on loopback (private_signalling.h). Starting the pair takes
// seconds, so a scenario's checks share one:
//
//   class MyScenarioTest : public testing::InstallationPairTest {
//    protected:
//     static void SetUpTestSuite() { StartPair(Options{...}); }  // optional
//   };
//   TEST_F(MyScenarioTest, SomeCheck) {
//     UseDisplay(host());  // xdotool and screen grabs go to that display
//     ...
//   }
//
// and register the test with SUITES, so CTest runs the suite in one process
// (two installations take two slots of the "e2e" resource):
//   bv_program_test(NAME ... SOURCES ... SUITES E2E_SLOTS 2)
//   (plus BRENNVALE_INSTALLATION_BOX, as brennvale_two_installations_test has)
// Each check leaves the pair as it found it: both programs running on their
// main windows, no session open. TearDownTestSuite quits both programs and
// fails the suite unless each ended cleanly. A pair that did not start fails
// every check with the reason.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gui/application/testing/installation_box.h"
#include "gui/application/testing/private_signalling.h"
#include "gui/application/testing/program_session.h"
#include "testing/network_namespace.h"

namespace brennvale::testing {

// One installation: the box and the test's view of the program in it.
struct Installation {
  ProgramSession session;
  InstallationBox box;

  // Empty once the program in its box runs with a config.ini pointing at
  // `server_url`; `identity` (ID@PASSWORD) is stored first when given.
  std::string Start(const std::string& server_url, const std::string& identity, const std::string& instance,
                    int width, int height, const std::vector<std::string>& shared) {
    if (std::string error = session.WriteConfig(server_url); !error.empty()) return error;
    InstallationBox::Options options;
    options.home = session.home().string();
    options.program = BRENNVALE_EXE;
    options.identity = identity;
    options.shared = shared;
    options.instance = instance;
    options.width = width;
    options.height = height;
    if (std::string error = box.Start(options); !error.empty()) return error;
    session.AdoptProgram(box.program_pid(), [this] { return box.ProgramExitStatus(); });
    return {};
  }

  // Quits the program; empty when it ended with status 0 and logged a clean
  // shutdown.
  std::string Quit() {
    if (!box.Send("quit") || !box.WaitForLine("program_exit ", std::chrono::seconds(30))) {
      return "the program did not end:\n" + box.Output();
    }
    if (!box.WaitForLine("program_exit 0", std::chrono::seconds(1))) {
      return "the program ended badly:\n" + box.Output() + session.Err();
    }
    if (session.Log().find("Shutdown complete") == std::string::npos) return "no clean shutdown:\n" + session.Log();
    return {};
  }
};

class InstallationPair {
 public:
  struct Options {
    std::string host_identity = "123456789@hostpw";
    int host_width = 1280, host_height = 720;
    int controller_width = ProgramSession::kScreenWidth, controller_height = ProgramSession::kScreenHeight;
  };

  // Empty once the server runs and both programs are started (their main
  // windows may still be on their way: WaitForMainWindow).
  std::string Start(const Options& options) {
    if (std::string why = NamespaceSupportProblem(); !why.empty()) return why;
    if (std::string error = signalling.Start(); !error.empty()) return "signalling: " + error;
    // The trust store the test installed is in this /tmp.
    const std::vector<std::string> shared = {signalling.pki->dir()};
    const std::string url = signalling.server->LocalhostUrl();
    if (std::string error = host.Start(url, options.host_identity, "BvHost", options.host_width,
                                       options.host_height, shared);
        !error.empty()) {
      return "host: " + error;
    }
    if (std::string error = controller.Start(url, "", "BvController", options.controller_width,
                                             options.controller_height, shared);
        !error.empty()) {
      return "controller: " + error;
    }
    return {};
  }

  // Both programs quit; what went wrong, or empty.
  std::string Quit() {
    std::string failures;
    for (auto [name, installation] : {std::pair{"controller", &controller}, std::pair{"host", &host}}) {
      if (std::string error = installation->Quit(); !error.empty()) failures += std::string(name) + ": " + error;
    }
    return failures;
  }

  void Stop() {
    controller.box.Stop();
    host.box.Stop();
    signalling.Stop();
  }

  SignalServerProcess& server() { return *signalling.server; }

  PrivateSignalling signalling;
  Installation host, controller;
};

// The shared fixture (see the top of this file).
class InstallationPairTest : public ::testing::Test {
 protected:
  using Options = InstallationPair::Options;
  using ShownWindow = ProgramSession::ShownWindow;

  // Starts the suite's pair; a derived SetUpTestSuite may call it with
  // options of its own.
  static void StartPair(const Options& options) {
    pair_ = std::make_unique<InstallationPair>();
    if (!KernelHasNetworkNamespaces()) {
      skip_ = "no network namespaces on this kernel";
      return;
    }
    start_error_ = pair_->Start(options);
  }
  static void SetUpTestSuite() { StartPair(Options{}); }
  static void TearDownTestSuite() {
    if (pair_ && skip_.empty() && start_error_.empty()) {
      EXPECT_EQ(pair_->Quit(), "") << "the programs of the pair did not end cleanly";
    }
    if (pair_) pair_->Stop();
    pair_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(start_error_, "") << "the installation pair did not start";
  }

  static InstallationPair& pair() { return *pair_; }
  static Installation& host() { return pair_->host; }
  static Installation& controller() { return pair_->controller; }
  static SignalServerProcess& server() { return pair_->server(); }
  // X input and screen grabs of this process go to that installation.
  static void UseDisplay(const Installation& installation) {
    setenv("DISPLAY", installation.box.display().c_str(), 1);
  }

 private:
  static inline std::unique_ptr<InstallationPair> pair_;
  static inline std::string start_error_;
  static inline std::string skip_;
};

}  // namespace brennvale::testing
