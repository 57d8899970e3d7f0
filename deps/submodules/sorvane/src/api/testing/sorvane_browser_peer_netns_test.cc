// A browser user of a host, end to end with real processes: our signalling
// server in the middle namespace, a host that uses only the C interface (the
// peer driver: synthetic video, an Opus tone, data labels) on one side, and
// headless Chromium running our small web client on the other.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/testing/sorvane_peer_driver_process.h"
#include "ice/testing/network_namespace.h"
#include "testing/signal_netns_rig.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using testing::PeerDriverProcess;

constexpr char kHostId[] = "123456789@hostpw";
constexpr char kWebId[] = "web-guest-1";

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

int CountLines(const PeerDriverProcess& process, const std::string& prefix) {
  const std::vector<std::string> lines = process.Lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return StartsWith(line, prefix); }));
}

// The numbers after "key=" in a "stats" line of the web client.
long StatsValue(const std::string& line, const std::string& key) {
  const size_t at = line.find(key + "=");
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + key.size() + 1, nullptr, 10);
}

class BrowserPeerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = testing::NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
  }

  // Peers first; the rig then stops the server and removes the links.
  void TearDown() override {
    processes_.clear();
    coturn_.reset();
  }

  void StartRig(std::vector<std::string> server_args = {}) {
    brennvale::testing::SignalNetnsOptions options;
    options.server_ns = "svbsig";
    options.host_ns = "svbhost";
    options.controller_ns = "svbweb";
    options.subnet = 91;
    options.dir_stem = "sv_browser_netns";
    options.server_args = std::move(server_args);
    const std::string error = rig_.Start(options);
    ASSERT_TRUE(error.empty()) << error;
  }

  std::string LogFolder(const std::string& name) const { return (rig_.dir() / ("logs-" + name)).string(); }

  PeerDriverProcess& StartHost(std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", rig_.server().Url(), "--log-folder", LogFolder("host"), "--seconds", "90",
                               "--user-id", kHostId});
    processes_.push_back(std::make_unique<PeerDriverProcess>());
    EXPECT_TRUE(processes_.back()->Start(rig_.host_ns().name(), args));
    return *processes_.back();
  }

  PeerDriverProcess& StartBrowser(std::vector<std::string> args = {}) {
    std::vector<std::string> program = {"node", SORVANE_WEB_CLIENT_SCRIPT, "--browser-kit", SORVANE_BROWSER_KIT_DIR,
                                        "--url", rig_.server().Url(), "--user-id", kWebId, "--join", kHostId};
    program.insert(program.end(), args.begin(), args.end());
    processes_.push_back(std::make_unique<PeerDriverProcess>());
    EXPECT_TRUE(processes_.back()->StartProgram(rig_.controller_ns().name(), program));
    return *processes_.back();
  }

  static bool HasLine(const PeerDriverProcess& process, const std::string& prefix, std::chrono::milliseconds timeout) {
    return process.WaitForLine([&](const std::string& line) { return StartsWith(line, prefix); }, timeout);
  }

  // Both sides report the connection; Chromium's start-up takes a while.
  void Connect(PeerDriverProcess& host, PeerDriverProcess& browser) {
    ASSERT_TRUE(HasLine(host, "signal 1", 15s)) << host.Tail() << rig_.server().Output();
    ASSERT_TRUE(HasLine(browser, "signal 1", 40s)) << browser.Tail() << rig_.server().Output();
    ASSERT_TRUE(HasLine(browser, "state connected", 30s)) << "browser:\n" << browser.Tail() << "host:\n" << host.Tail();
    ASSERT_TRUE(HasLine(host, std::string("status 1 ") + kWebId, 15s)) << "host:\n" << host.Tail();
  }

  // The page's stats once it has decoded `frames` video frames (it gives up
  // after 30 s).
  static std::string WaitForDecodedFrames(PeerDriverProcess& browser, long frames) {
    browser.Send("frames " + std::to_string(frames));
    std::string stats;
    browser.WaitForLine([&](const std::string& line) {
      if (StartsWith(line, "stats ")) stats = line;
      return !stats.empty();
    }, 40s);
    return stats;
  }

  brennvale::testing::SignalNetnsRig rig_;
  std::unique_ptr<brennvale::testing::CoturnServer> coturn_;
  std::vector<std::unique_ptr<PeerDriverProcess>> processes_;
};

TEST_F(BrowserPeerNetnsTest, BrowserIsServedVideoAudioInputAndQualityAnswers) {
  StartRig();
  PeerDriverProcess& host = StartHost({"--send-to", "-", "--tone", "440", "--messages", "3"});
  PeerDriverProcess& browser = StartBrowser();
  Connect(host, browser);

  // The host's own data label gets a channel of its own, and its reliable
  // messages reach the page whole.
  ASSERT_TRUE(HasLine(browser, "channel-open ping-pong", 10s)) << browser.Tail();
  ASSERT_TRUE(HasLine(browser, "channel-open control", 10s)) << browser.Tail();
  ASSERT_TRUE(browser.WaitFor([](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return StartsWith(line, "binary control "); }) == 3;
  }, 15s)) << browser.Tail();
  std::vector<std::string> sizes;
  for (const std::string& line : browser.Lines()) {
    if (StartsWith(line, "binary control ")) sizes.push_back(line.substr(15));
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"1", "50000", "100000"}));

  const std::string stats = WaitForDecodedFrames(browser, 60);
  EXPECT_GE(StatsValue(stats, "video_frames"), 60) << stats << "\n" << browser.Tail();
  EXPECT_GT(StatsValue(stats, "audio_packets"), 0) << stats;

  // The hello opens the input and quality channels.
  browser.Send("hello");
  ASSERT_TRUE(HasLine(browser, "channel-open brennvale-input-v1", 10s)) << browser.Tail();
  ASSERT_TRUE(HasLine(browser, "channel-open brennvale-qos-v1", 10s)) << browser.Tail();

  // Numbered input: each epoch's reliable key message, then its pointer
  // move on the fast channel. The host's data callback gets them under
  // "data-stream" in order, every reliable one, and a move only after the
  // key message of its epoch.
  constexpr int kEpochs = 20;
  browser.Send("input " + std::to_string(kEpochs));
  ASSERT_TRUE(host.WaitFor([&](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return StartsWith(line, "data data-stream ") &&
             line.find("\"_input_epoch\":" + std::to_string(kEpochs) + ",") != std::string::npos &&
             line.find("\"type\":1") != std::string::npos;
    });
  }, 10s)) << host.Tail();
  // The last epoch's move may still be on its way (or lost: that channel
  // does not retransmit).
  host.WaitForLine([&](const std::string& line) {
    return line.find("\"_input_seq\":" + std::to_string(2 * kEpochs)) != std::string::npos;
  }, 3s);
  std::vector<uint64_t> sequence;
  int reliable = 0;
  for (const std::string& line : host.Lines()) {
    if (!StartsWith(line, "data data-stream ")) continue;
    const size_t text = line.find('{');
    ASSERT_NE(text, std::string::npos) << line;
    const nlohmann::json input = nlohmann::json::parse(line.substr(text), nullptr, false);
    ASSERT_TRUE(input.is_object()) << line;
    const uint64_t epoch = input.value("_input_epoch", uint64_t{0});
    const uint64_t seq = input.value("_input_seq", uint64_t{0});
    if (input.value("type", -1) == 1) {
      ++reliable;
      EXPECT_EQ(seq, 2 * epoch - 1) << line;
    } else {
      EXPECT_EQ(seq, 2 * epoch) << line;
      EXPECT_TRUE(!sequence.empty() && sequence.back() == seq - 1) << "a move came before its key message: " << line;
    }
    EXPECT_TRUE(sequence.empty() || sequence.back() < seq) << "out of order: " << line;
    sequence.push_back(seq);
  }
  EXPECT_EQ(reliable, kEpochs) << host.Tail();

  // Quality reports get their answers on the same channel.
  constexpr int kReports = 8;
  browser.Send("qos " + std::to_string(kReports) + " 400");
  ASSERT_TRUE(HasLine(browser, "qos-sent", 20s)) << browser.Tail();
  browser.WaitFor([&](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return StartsWith(line, "qos-status "); }) == kReports;
  }, 3s);
  int answers = 0;
  for (const std::string& line : browser.Lines()) {
    if (!StartsWith(line, "qos-status ")) continue;
    ++answers;
    const nlohmann::json status = nlohmann::json::parse(line.substr(11), nullptr, false);
    ASSERT_TRUE(status.is_object()) << line;
    EXPECT_EQ(status.size(), 10u) << line;
    EXPECT_EQ(status.value("type", ""), "web_qos_status") << line;
    EXPECT_EQ(status.value("version", 0), 1) << line;
    EXPECT_GT(status.value("network_bps", 0), 0) << line;
    EXPECT_LE(status.value("max_fps", 0), status.value("frame_rate_limit", 0)) << line;
  }
  // Reports bunched under load (under 200 ms apart) go unanswered by design.
  EXPECT_GE(answers, kReports - 2) << browser.Tail();
  EXPECT_LE(answers, kReports);

  EXPECT_EQ(CountLines(host, std::string("status 1 ") + kWebId), 1) << host.Tail();
  EXPECT_EQ(browser.Stop(15s), 0) << browser.Tail();
  EXPECT_EQ(host.Stop(), 0) << host.Tail();
}

TEST_F(BrowserPeerNetnsTest, AnIceConfigurationAboutToExpireIsRefused) {
  StartRig({"--fault-ice-ttl-seconds", "3"});
  PeerDriverProcess& host = StartHost({"--send-to", "-"});
  PeerDriverProcess& browser = StartBrowser();
  ASSERT_TRUE(HasLine(host, "signal 1", 15s)) << host.Tail() << rig_.server().Output();
  ASSERT_TRUE(HasLine(browser, "admitted", 40s)) << browser.Tail() << rig_.server().Output();
  // The join reached the host, which made no connection of it.
  ASSERT_TRUE(HasLine(host, std::string("status 4 ") + kWebId, 10s)) << host.Tail();
  EXPECT_FALSE(HasLine(browser, "offer", 3s)) << browser.Tail();
  EXPECT_EQ(CountLines(host, "status 1 "), 0) << host.Tail();
  EXPECT_EQ(browser.Stop(15s), 0) << browser.Tail();
  EXPECT_EQ(host.Stop(), 0) << host.Tail();
}

TEST_F(BrowserPeerNetnsTest, RelayOverTcpThroughCoturn) {
  const std::string problem = testing::CoturnProblem();
  ASSERT_TRUE(problem.empty()) << problem;
  const std::string secret = "browser-turn-secret";
  const std::filesystem::path secret_file =
      std::filesystem::path("/var/tmp") / ("sv_browser_turn_secret_" + std::to_string(getpid()));
  std::ofstream(secret_file) << secret;
  const std::string turn_address = "10.91.1.1";
  StartRig({"--turn", "turn:" + turn_address + ":3478?transport=tcp", "--turn-secret-file", secret_file.string()});
  std::filesystem::remove(secret_file);
  coturn_ = std::make_unique<brennvale::testing::CoturnServer>(rig_.server_ns(), turn_address, 3478,
                                                               brennvale::testing::CoturnSecret{secret});
  ASSERT_TRUE(coturn_->WaitReady()) << "coturn did not start";

  // Relay over TCP only, on both sides.
  PeerDriverProcess& host = StartHost({"--send-to", "-", "--turn-mode", "3"});
  PeerDriverProcess& browser = StartBrowser({"--relay-only"});
  Connect(host, browser);
  const std::string stats = WaitForDecodedFrames(browser, 30);
  EXPECT_GE(StatsValue(stats, "video_frames"), 30) << stats << "\n" << browser.Tail();
  browser.Send("pair");
  ASSERT_TRUE(HasLine(browser, "pair ", 5s)) << browser.Tail();
  for (const std::string& line : browser.Lines()) {
    if (StartsWith(line, "pair ")) {
      EXPECT_EQ(line, "pair relay tcp");
    } else if (StartsWith(line, "local-candidate ")) {
      EXPECT_NE(line.find(" relay "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(browser.Stop(15s), 0) << browser.Tail();
  EXPECT_EQ(host.Stop(), 0) << host.Tail();
}

}  // namespace
}  // namespace sorvane
