// A host runtime and a controller runtime, each in its own process with its
// own home and /tmp, meet on our signalling server inside network
// namespaces made here (the ICE agent ignores loopback). The controller
// connects by ID: a wrong password gives the join failure, the right one a
// connection over which host information, video and input travel; then the
// ways a session ends, each drained within the runtime's deadline (a key let
// go just before the close still reaches the host). The last
// case runs the host on its real devices: an Xvfb in the host's namespace
// is captured and sent, and the controller's input reaches it through XTest.
// Files cross the session both ways through the real transfer manager, and
// the controller's file browser window, shown under an Xvfb of its own, is
// driven with real input.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "platform/linux/muted_audio_tap.h"
#include "platform/linux/testing/cpu_burner.h"
#include "platform/linux/testing/heard_tone.h"
#include "platform/linux/testing/sound_checks.h"
#include "platform/linux/virtual_microphone_driver.h"
#include "remote_files/testing/file_browser_geometry.h"
#include "runtime/testing/file_digest.h"
#include "runtime/testing/session_netns_rig.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "testing/signal_server_process.h"
#include "testing/text_pattern.h"

// Last: Xlib's macros clash with names above.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include "platform/linux/cursor/testing/x11_cursor_window.h"
#include "platform/linux/input/testing/x11_probe_window.h"
#include "platform/linux/screen_capturer/testing/x11_test_support.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using brennvale::testing::FileSha256;
using brennvale::testing::NetworkNamespace;
using brennvale::testing::ScopedEnv;
using brennvale::testing::SessionNetnsRig;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::WriteRandomFile;
using ui::testing::MismatchedProbes;
using sorvane::testing::PeerDriverProcess;

// Polls another process's effect (a screen, a clipboard) until `done` or the
// deadline.
bool PollUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  return ::brennvale::testing::WaitUntil(timeout, done, 50ms);
}

// A host screen whose root colour outlives xsetroot, the server's only
// client then.
testing::XvfbServer::Options KeptScreen(int width, int height) {
  testing::XvfbServer::Options x;
  x.width = width;
  x.height = height;
  return x;
}

constexpr char kHostId[] = "123456789";
constexpr char kHostIdentity[] = "123456789@hostpw";
constexpr char kControllerIdentity[] = "987654321@ctrlpw";
constexpr char kControllerKey[] = "C-987654321";

bool StartsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }
std::string S(int v) { return std::to_string(v); }
// Keeps a grab of a live window where the test build collects screenshots.
void SaveLiveShot(const ui::Image& shot, const std::string& name) {
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(ui::testing::WritePng(shot, std::string(dir) + "/" + name));
  }
}

// Reads a child's output from `fd` into `output` until it holds the line
// `want`, up to `timeout`.
bool OutputSays(int fd, std::string* output, const std::string& want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output->find(want + "\n") != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    output->append(chunk, static_cast<size_t>(n));
  }
  return false;
}

class SessionRuntimeNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = brennvale::testing::NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    rig_ = std::make_unique<SessionNetnsRig>();
    ASSERT_EQ(rig_->Start(), "");
    dir_ = rig_->dir();
    host_ns_ = &rig_->host_ns();
    controller_ns_ = &rig_->controller_ns();
    server_ = &rig_->server();
  }

  void TearDown() override { rig_.reset(); }

  PeerDriverProcess& StartDriver(const NetworkNamespace& ns, const std::string& name, std::vector<std::string> args) {
    bool started = false;
    PeerDriverProcess& driver = rig_->StartDriver(ns, name, std::move(args), &started);
    EXPECT_TRUE(started) << name;
    return driver;
  }

  PeerDriverProcess& StartHost() {
    PeerDriverProcess& host = StartDriver(*host_ns_, "host", {"--role", "host", "--identity", kHostIdentity});
    EXPECT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
    return host;
  }

  // Paints the root window of the host's X server one colour (xsetroot's
  // exit status).
  int PaintHostRoot(const char* colour) {
    int painted = -1;
    host_ns_->Run([&] { painted = testing::RunCommand({"xsetroot", "-solid", colour}); });
    return painted;
  }

  // A host on the real devices of the X server `display`, signed in.
  PeerDriverProcess& StartRealHost(const std::string& display) {
    PeerDriverProcess& host = StartDriver(
        *host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--real-devices", "--display", display});
    EXPECT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
    return host;
  }

    PeerDriverProcess& StartController(const std::string& name, const std::string& password,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--role",    "controller", "--identity", kControllerIdentity,
                                      "--connect", kHostId,      "--password", password};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartDriver(*controller_ns_, name, args);
  }

  // The LAN password a LAN host shows; empty when it shows none in time.
  static std::string LanPassword(const PeerDriverProcess& host) {
    std::string password;
    host.WaitForLine(
        [&](const std::string& line) {
          char text[16] = {};
          if (std::sscanf(line.c_str(), "lan_password %15s", text) != 1) return false;
          password = text;
          return true;
        },
        30s);
    return password;
  }

  static bool HasLine(const PeerDriverProcess& driver, const std::string& prefix, std::chrono::milliseconds timeout) {
    return driver.WaitForLine([&](const std::string& line) { return StartsWith(line, prefix); }, timeout);
  }

  static std::optional<long> DrainedMs(const PeerDriverProcess& driver) {
    for (const std::string& line : driver.Lines()) {
      long ms = -1;
      if (std::sscanf(line.c_str(), "drained %ld", &ms) == 1) return ms;
    }
    return std::nullopt;
  }

  // Stops a driver and checks its quit drained within the deadline.
  static void StopDrained(PeerDriverProcess& driver, const char* name) {
    EXPECT_EQ(driver.Stop(20s), 0) << name << ":\n" << driver.Tail();
    const std::optional<long> ms = DrainedMs(driver);
    ASSERT_TRUE(ms) << name << " never drained:\n" << driver.Tail();
    EXPECT_LE(*ms, 5500) << name;
    EXPECT_TRUE(HasLine(driver, "exit", 1s)) << name << ":\n" << driver.Tail();
  }

  // Controller connected and host information arrived.
  void ExpectConnected(PeerDriverProcess& controller, PeerDriverProcess& host) {
    ASSERT_TRUE(HasLine(controller, "status 1", 30s)) << "controller:\n" << controller.Tail() << "host:\n"
                                                      << host.Tail();
    ASSERT_TRUE(HasLine(host, std::string("controller ") + kControllerKey + " active", 10s)) << host.Tail();
    ASSERT_TRUE(HasLine(controller, "host_info host=host-machine platform=3 displays=1", 10s)) << controller.Tail();
  }

  // Controller connected and frames with intact pixels arrived.
  void ExpectConnectedWithVideo(PeerDriverProcess& controller, PeerDriverProcess& host) {
    ASSERT_TRUE(HasLine(controller, "status 1", 30s)) << "controller:\n" << controller.Tail() << "host:\n"
                                                      << host.Tail();
    ASSERT_TRUE(HasLine(host, std::string("controller ") + kControllerKey + " active", 10s)) << host.Tail();
    ASSERT_TRUE(HasLine(controller, "host_info host=host-machine platform=3 displays=1", 10s)) << controller.Tail();
    ExpectIntactFrames(controller, host);
  }

  // At least 30 synthetic 640x360 pictures arrived intact.
  static void ExpectIntactFrames(PeerDriverProcess& controller, PeerDriverProcess& host) {
    ASSERT_TRUE(controller.WaitForLine(
        [](const std::string& line) {
          unsigned long long frames = 0;
          return std::sscanf(line.c_str(), "frames %llu 640x360 pixels=ok", &frames) == 1 && frames >= 30;
        },
        40s))
        << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  }

  std::unique_ptr<SessionNetnsRig> rig_;
  std::filesystem::path dir_;
  const NetworkNamespace* host_ns_ = nullptr;
  const NetworkNamespace* controller_ns_ = nullptr;
  SignalServerProcess* server_ = nullptr;
};

// Over the LAN: the controller dials the host's address, learns and accepts
// its key on the first dial (which sends no password), then authenticates
// with the host's LAN password and receives video without the signalling
// server carrying the session; a 256 MiB file it sends lands whole.
TEST_F(SessionRuntimeNetnsTest, ConnectsByLanAddressWithTheAcceptedHostKeyReceivesVideoAndMovesAFileWhole) {
  constexpr uint64_t kLanFileBytes = uint64_t{256} << 20;
  const std::filesystem::path file = dir_ / "outbox-controller" / "lan.bin";
  const std::string file_sha = WriteRandomFile(file, kLanFileBytes);
  ASSERT_FALSE(file_sha.empty());
  PeerDriverProcess& host = StartDriver(*host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--lan"});
  const std::string password = LanPassword(host);
  ASSERT_FALSE(password.empty()) << host.Tail();
  PeerDriverProcess& controller =
      StartDriver(*controller_ns_, "controller",
                  {"--role", "controller", "--identity", kControllerIdentity, "--lan", "--connect-lan",
                   testing::kRigHostAddress, "--password", password, "--send-file", file.string()});
  ASSERT_TRUE(HasLine(controller, "lan_host_key ", 30s)) << "controller:\n" << controller.Tail() << "host:\n"
                                                         << host.Tail();
  ASSERT_TRUE(HasLine(controller, "status 1", 30s)) << "controller:\n" << controller.Tail() << "host:\n"
                                                    << host.Tail();
  ASSERT_TRUE(HasLine(host, "controller lan/", 10s)) << host.Tail();
  ExpectIntactFrames(controller, host);
  EXPECT_TRUE(HasLine(host,
                      "file_done in lan.bin completed bytes=" + std::to_string(kLanFileBytes) + " sha256=" + file_sha,
                      120s))
      << "host:\n" << host.Tail() << "controller:\n" << controller.Tail();
  EXPECT_EQ(FileSha256(dir_ / "home-host" / "Desktop" / "lan.bin"), file_sha);
  for (const std::string& line : controller.Lines()) EXPECT_FALSE(StartsWith(line, "lan_closed")) << line;
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

TEST_F(SessionRuntimeNetnsTest, ConnectsByIdAndCarriesHostInformationVideoAndInputThenCloses) {
  PeerDriverProcess& host = StartHost();

  // An installation of its own, so under an ID of its own: the controller's ID is bound to the controller's key.
  PeerDriverProcess& intruder = StartController("intruder", "wrongp", {"--identity", "876543210@intrpw"});
  ASSERT_TRUE(HasLine(intruder, "join_failure kind=1 count=1", 20s)) << intruder.Tail() << server_->Output();
  StopDrained(intruder, "intruder");
  for (const std::string& line : intruder.Lines()) EXPECT_FALSE(StartsWith(line, "status 1")) << line;
  for (const std::string& line : host.Lines()) EXPECT_FALSE(StartsWith(line, "controller ")) << line;

  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--close-after-frames", "60"});
  ExpectConnectedWithVideo(controller, host);

  // Remote input reaches the host's input application in order.
  const std::string peer = kControllerKey;
  for (const std::string& expected :
       {std::string("input mouse flag=0 x=0.250 y=0.750 display=0"), std::string("input mouse flag=1"),
        std::string("input mouse flag=2"), "input key " + peer + " value=65 flag=0"}) {
    EXPECT_TRUE(HasLine(host, expected, 10s)) << expected << "\nhost:\n" << host.Tail();
  }

  // Closing the session: the host sees its controller leave and the
  // controller's peer is reaped.
  ASSERT_TRUE(HasLine(controller, "closed", 20s)) << controller.Tail();
  ASSERT_TRUE(HasLine(controller, "cleanup_done", 10s)) << controller.Tail();
  EXPECT_TRUE(HasLine(host, "controller " + peer + " gone", 20s)) << host.Tail();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// The same input through a stream view's window: pointer, click and a key
// reach the host in order, the key is let go when the window loses the
// keyboard, and the window's close button ends the session.
TEST_F(SessionRuntimeNetnsTest, AStreamViewsWindowForwardsInputAndItsCloseButtonEndsTheSession) {
  PeerDriverProcess& host = StartHost();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--input-via-stream-view"});
  ExpectConnectedWithVideo(controller, host);
  const std::string peer = kControllerKey;
  const std::vector<std::string> expected{"input mouse flag=0 x=0.250 y=0.750", "input mouse flag=1",
                                          "input mouse flag=2", "input key " + peer + " value=65 flag=0",
                                          "input key " + peer + " value=65 flag=1"};
  ASSERT_TRUE(HasLine(host, expected.back(), 20s)) << host.Tail();
  std::vector<std::string> seen;
  for (const std::string& line : host.Lines()) {
    for (const std::string& e : expected) {
      if (StartsWith(line, e)) seen.push_back(e);
    }
  }
  EXPECT_EQ(seen, expected) << host.Tail();
  ASSERT_TRUE(HasLine(controller, "closed", 20s)) << controller.Tail();
  EXPECT_TRUE(HasLine(host, "controller " + peer + " gone", 20s)) << host.Tail();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// The controller's namespace loses every reliable-data message (RTP payload
// type 121 with the marker, larger than acknowledgements) it sends to the
// host for 150 ms from the first one: a message sent then is still
// unacknowledged when a close right after it would leave.
std::string LoseReliableMessagesBriefly() {
  const std::string match = std::string("ip daddr ") + testing::kRigHostAddress + " udp length > 100 @th,72,8 0xf9";
  return "table inet bv_reliable_loss {\n"
         "  set armed { type ipv4_addr; flags dynamic; }\n"
         "  set window { type ipv4_addr; flags dynamic, timeout; }\n"
         "  chain out {\n"
         "    type filter hook output priority 0; policy accept;\n"
         "    " + match + " ip daddr @window drop\n"
         "    " + match + " ip daddr != @armed add @armed { ip daddr } add @window { ip daddr timeout 150ms } drop\n"
         "  }\n"
         "}\n";
}

// A key let go just before the controller closes its session still reaches
// the host, though its first transmissions are lost: the close waits for
// its acknowledgement before leaving, so the host holds no key afterwards.
TEST_F(SessionRuntimeNetnsTest, AKeyUpSentJustBeforeTheCloseReachesTheHost) {
  PeerDriverProcess& host = StartHost();
  const std::filesystem::path release = dir_ / "release-and-close";
  PeerDriverProcess& controller =
      StartController("controller", "hostpw", {"--release-and-close-on-file", release.string()});
  ExpectConnected(controller, host);
  const std::string peer = kControllerKey;
  ASSERT_TRUE(HasLine(host, "input key " + peer + " value=65 flag=0", 20s)) << host.Tail();
  ASSERT_TRUE(controller_ns_->Nft(LoseReliableMessagesBriefly()));
  std::ofstream(release) << "now\n";
  ASSERT_TRUE(HasLine(controller, "closed", 20s)) << controller.Tail();
  ASSERT_TRUE(HasLine(host, "controller " + peer + " gone", 20s)) << host.Tail();
  // The rule lost a message: deleting what it marked fails otherwise.
  EXPECT_TRUE(controller_ns_->Nft(std::string("delete element inet bv_reliable_loss armed { ") +
                                  testing::kRigHostAddress + " }"));

  // The host's input queue may apply the key-up after it printed the
  // controller gone.
  EXPECT_TRUE(HasLine(host, "input key " + peer + " value=65 flag=1", 5s)) << host.Tail();
  // The keys the controller's own messages left held at the host (a release
  // on disconnect is not such a message).
  const testing::TextPattern key_line("^input key " + peer + " value=([0-9]+) flag=([01])");
  std::set<std::string> held;
  for (const std::string& line : host.Lines()) {
    const std::optional<testing::TextPattern::Match> m = key_line.Search(line);
    if (!m) continue;
    if ((*m)[2] == "0") {
      held.insert((*m)[1]);
    } else {
      held.erase((*m)[1]);
    }
  }
  EXPECT_TRUE(held.empty()) << host.Tail();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

TEST_F(SessionRuntimeNetnsTest, DeviceKeyLoginIsAcceptedAndAnotherKeyUnderTheSameIdIsRefused) {
  PeerDriverProcess& host = StartHost();
  ASSERT_TRUE(server_->WaitForOutput(std::string("Device ") + kHostId + " bound to its device key", 5s))
      << server_->Output();
  EXPECT_NE(server_->Output().find(std::string("User ") + kHostId + " logged in on connection"), std::string::npos);
  EXPECT_NE(server_->Output().find(" with its device key"), std::string::npos) << server_->Output();

  // Another installation (its own home, so its own key) with the same stored identity.
  PeerDriverProcess& impostor =
      StartDriver(*controller_ns_, "impostor", {"--role", "host", "--identity", kHostIdentity});
  EXPECT_TRUE(HasLine(impostor, "signal 2", 20s)) << impostor.Tail();
  EXPECT_TRUE(server_->WaitForOutput(
      std::string("Login for ") + kHostId + " with another device key than the bound one refused", 5s))
      << server_->Output();

  // The ID still reaches the device that holds the key.
  PeerDriverProcess& controller = StartController("controller", "hostpw");
  ExpectConnected(controller, host);
  for (const std::string& line : impostor.Lines()) EXPECT_NE(line, "signal 1") << impostor.Tail();
}

TEST_F(SessionRuntimeNetnsTest, ControllerDepartingMidSessionIsForgottenByTheHost) {
  PeerDriverProcess& host = StartHost();
  PeerDriverProcess& controller = StartController("controller", "hostpw");
  ExpectConnectedWithVideo(controller, host);
  StopDrained(controller, "controller");
  EXPECT_TRUE(HasLine(host, std::string("controller ") + kControllerKey + " gone", 30s)) << host.Tail();
  StopDrained(host, "host");
}

// With trusted devices only, the host holds each controller until its proof
// arrives: one whose key it does not know is told why and then closed, the
// one whose pairing text it imported is admitted and gets the session.
TEST_F(SessionRuntimeNetnsTest, TrustedDevicesOnlyAdmitsThePairedControllerAndRefusesAnother) {
  const std::string pairing = (dir_ / "controller.pairing").string();
  PeerDriverProcess& exporter = StartDriver(
      *controller_ns_, "controller", {"--role", "controller", "--identity", kControllerIdentity, "--export-pairing", pairing});
  ASSERT_TRUE(HasLine(exporter, "pairing written", 20s)) << exporter.Tail();
  ASSERT_EQ(exporter.Stop(10s), 0) << exporter.Tail();

  PeerDriverProcess& host = StartDriver(
      *host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--trusted-only", "--pair", pairing});
  ASSERT_TRUE(HasLine(host, "paired 987654321", 20s)) << host.Tail();
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();

  PeerDriverProcess& stranger =
      StartDriver(*controller_ns_, "stranger",
                  {"--role", "controller", "--identity", "555666777@strapw", "--connect", kHostId, "--password", "hostpw"});
  ASSERT_TRUE(HasLine(stranger, "trust_rejected", 40s)) << "stranger:\n" << stranger.Tail() << "host:\n" << host.Tail();
  EXPECT_TRUE(stranger.WaitForLine(
      [](const std::string& line) { return line == "status 3" || line == "status 4" || line == "status 5"; }, 20s))
      << "the host closes a refused controller:\n" << stranger.Tail();
  StopDrained(stranger, "stranger");
  for (const std::string& line : stranger.Lines()) {
    EXPECT_FALSE(StartsWith(line, "host_info") || StartsWith(line, "frames")) << "held controller got " << line;
  }
  for (const std::string& line : host.Lines()) EXPECT_FALSE(StartsWith(line, "controller C-555666777")) << line;

  PeerDriverProcess& controller = StartController("controller", "hostpw");
  ExpectConnectedWithVideo(controller, host);
  for (const std::string& line : controller.Lines()) EXPECT_NE(line, "trust_rejected");
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// The quit finds its server peer's close queued behind a close that never
// ends: at the deadline the server peer is torn down all the same (the
// signalling server sees it leave), and the process exits cleanly, with no
// sanitizer report and no leak.
TEST_F(SessionRuntimeNetnsTest, AServerPeerCloseQueuedBehindAStuckCloseIsTornDownAtTheDeadline) {
  PeerDriverProcess& host = StartDriver(*host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--stuck-close"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  const std::string gone = std::string("User ") + kHostId + " disconnected";
  ASSERT_EQ(server_->Output().find(gone), std::string::npos);
  EXPECT_EQ(host.Stop(20s), 0) << host.Tail();
  EXPECT_TRUE(HasLine(host, "stuck_close queued", 1s)) << host.Tail();
  const std::optional<long> ms = DrainedMs(host);
  ASSERT_TRUE(ms) << host.Tail();
  EXPECT_GE(*ms, 5000);
  EXPECT_LE(*ms, 7500);
  EXPECT_TRUE(HasLine(host, "exit", 1s)) << host.Tail();
  EXPECT_TRUE(server_->WaitForOutput(gone, 5s)) << server_->Output();
  // The library's own record of the signalling client's shutdown: a peer
  // never destroyed leaves none.
  std::ifstream log(dir_ / "home-host" / "logs" / "sorvane.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("WebSocket shutdown completed"), std::string::npos) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  for (const std::string& line : host.Lines()) {
    for (const char* report : {"runtime error", "AddressSanitizer", "LeakSanitizer"}) {
      EXPECT_EQ(line.find(report), std::string::npos) << host.Tail();
    }
  }
}

TEST_F(SessionRuntimeNetnsTest, HostQuittingMidSessionDrainsAndEndsTheControllersSession) {
  PeerDriverProcess& host = StartHost();
  PeerDriverProcess& controller = StartController("controller", "hostpw");
  ExpectConnectedWithVideo(controller, host);
  StopDrained(host, "host");
  EXPECT_TRUE(controller.WaitForLine(
      [](const std::string& line) { return line == "status 3" || line == "status 4" || line == "status 5"; }, 30s))
      << controller.Tail();
  StopDrained(controller, "controller");
}

constexpr uint64_t kTransferBytes = uint64_t{64} << 20;

std::vector<std::string> Entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The progress lines of one transfer: at least one short of the end, none
// going backwards, each of the whole size.
void ExpectProgress(const PeerDriverProcess& driver, const std::string& direction, const std::string& name) {
  const std::string prefix = "file_progress " + direction + " " + name + " ";
  unsigned long long last = 0;
  size_t partial = 0;
  for (const std::string& line : driver.Lines()) {
    if (!StartsWith(line, prefix)) continue;
    unsigned long long bytes = 0;
    unsigned long long total = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%llu/%llu", &bytes, &total), 2) << line;
    EXPECT_EQ(total, kTransferBytes) << line;
    EXPECT_GE(bytes, last) << line;
    last = bytes;
    if (bytes > 0 && bytes < total) ++partial;
  }
  EXPECT_GE(partial, 1u) << prefix << "\n" << driver.Tail();
}

TEST_F(SessionRuntimeNetnsTest, TheFileBrowserWindowDownloadsByDragUploadsByButtonAndCancelsFromItsTaskList) {
  constexpr uint64_t kBigUpload = uint64_t{256} << 20;
  const std::filesystem::path local = dir_ / "browse-controller";
  const std::filesystem::path remote = dir_ / "browse-host";
  std::filesystem::create_directories(remote / "Albums");
  const std::string report_sha = WriteRandomFile(remote / "report.pdf", 3 << 20);
  ASSERT_FALSE(WriteRandomFile(remote / "notes.txt", 1000).empty());
  const std::string upload_sha = WriteRandomFile(local / "upload.bin", 2 << 20);
  ASSERT_FALSE(WriteRandomFile(local / "big.bin", kBigUpload).empty());
  ASSERT_FALSE(report_sha.empty() || upload_sha.empty());

  PeerDriverProcess& host = StartDriver(*host_ns_, "host",
                                        {"--role", "host", "--identity", kHostIdentity, "--seconds", "170"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController(
      "controller", "hostpw",
      {"--browse-local", local.string(), "--browse-remote", remote.string(), "--browse-download", "report.pdf",
       "--browse-upload", "upload.bin", "--browse-cancel", "big.bin", "--seconds", "170"});
  ExpectConnected(controller, host);

  // Both panes list their folders, folders first; sorting and filtering
  // work on the host's listing.
  ASSERT_TRUE(HasLine(controller, "browse_listed local=big.bin,upload.bin, remote=Albums,notes.txt,report.pdf,", 30s))
      << controller.Tail();
  EXPECT_TRUE(HasLine(controller, "browse_sorted remote=Albums,report.pdf,notes.txt,", 1s)) << controller.Tail();
  EXPECT_TRUE(HasLine(controller, "browse_filtered remote=1", 1s)) << controller.Tail();
  ASSERT_TRUE(HasLine(controller, "browse_drag active=1 count=1 drop=1", 1s)) << controller.Tail();

  // The dragged file arrives whole, its row reaching "Completed".
  ASSERT_TRUE(HasLine(controller, "browse_task in report.pdf Completed", 60s)) << controller.Tail();
  EXPECT_EQ(FileSha256(local / "report.pdf"), report_sha);
  ASSERT_TRUE(HasLine(controller, "browse_upload 1", 20s)) << controller.Tail();
  ASSERT_TRUE(HasLine(controller, "browse_task out upload.bin Completed", 60s)) << controller.Tail();
  EXPECT_EQ(FileSha256(remote / "upload.bin"), upload_sha);

  // The large upload is cancelled from its file row before it ends.
  ASSERT_TRUE(HasLine(controller, "browse_cancel_upload 1", 20s)) << controller.Tail();
  ASSERT_TRUE(HasLine(controller, "browse_cancel_asked big.bin", 30s)) << controller.Tail();
  EXPECT_TRUE(HasLine(controller, "file_done out big.bin cancelled", 30s)) << controller.Tail();
  const bool left = std::filesystem::exists(remote / "big.bin");
  EXPECT_TRUE(!left || std::filesystem::file_size(remote / "big.bin") < kBigUpload) << "no cancelled file is left whole";
}

TEST_F(SessionRuntimeNetnsTest, FilesCrossTheSessionBothWaysIntactAndAHostFileTheControllerNeverAskedForIsRefused) {
  const std::filesystem::path to_host = dir_ / "outbox-controller" / "to-host.bin";
  const std::filesystem::path to_controller = dir_ / "outbox-host" / "to-controller.bin";
  const std::filesystem::path unasked = dir_ / "outbox-host" / "unasked.bin";
  const std::string to_host_sha = WriteRandomFile(to_host, kTransferBytes);
  const std::string to_controller_sha = WriteRandomFile(to_controller, kTransferBytes);
  ASSERT_FALSE(to_host_sha.empty());
  ASSERT_FALSE(to_controller_sha.empty());
  ASSERT_NE(to_host_sha, to_controller_sha);
  ASSERT_FALSE(WriteRandomFile(unasked, uint64_t{1} << 20).empty());

  // The host pushes a file of its own at its controller; the controller
  // sends one, then asks the host for one into its desktop.
  PeerDriverProcess& host = StartDriver(
      *host_ns_, "host",
      {"--role", "host", "--identity", kHostIdentity, "--send-file", unasked.string(), "--seconds", "170"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController(
      "controller", "hostpw",
      {"--send-file", to_host.string(), "--fetch-file", to_controller.string(), "--seconds", "170"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "file_queued to-host.bin 1", 20s)) << controller.Tail();
  const auto started = std::chrono::steady_clock::now();
  auto seconds_since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count() /
           1000.0;
  };

  // The controller's receiver takes only what it asked for.
  ASSERT_TRUE(HasLine(host, "file_queued unasked.bin 1", 20s)) << host.Tail();
  EXPECT_TRUE(HasLine(host, "file_done out unasked.bin failed", 40s)) << host.Tail();

  const std::string size = " bytes=" + std::to_string(kTransferBytes);
  ASSERT_TRUE(HasLine(host, "file_done in to-host.bin completed" + size + " sha256=" + to_host_sha, 100s))
      << "host:\n" << host.Tail() << "controller:\n" << controller.Tail();
  const double upload_seconds = seconds_since(started);
  ASSERT_TRUE(HasLine(controller, "fetch_asked 1", 20s)) << controller.Tail();
  const auto fetched = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      HasLine(controller, "file_done in to-controller.bin completed" + size + " sha256=" + to_controller_sha, 100s))
      << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  std::printf("%llu bytes: controller to host in %.1f s, host to controller in %.1f s\n",
              static_cast<unsigned long long>(kTransferBytes), upload_seconds, seconds_since(fetched));
  EXPECT_TRUE(HasLine(controller, "file_done out to-host.bin completed" + size, 10s)) << controller.Tail();
  EXPECT_TRUE(HasLine(host, "file_done out to-controller.bin completed" + size, 10s)) << host.Tail();
  ExpectProgress(controller, "out", "to-host.bin");
  ExpectProgress(host, "in", "to-host.bin");
  ExpectProgress(host, "out", "to-controller.bin");
  ExpectProgress(controller, "in", "to-controller.bin");

  // Each desktop holds exactly the file it was meant to get, whole; nothing
  // of the refused file and no partial data is left.
  const std::filesystem::path host_desktop = dir_ / "home-host" / "Desktop";
  const std::filesystem::path controller_desktop = dir_ / "home-controller" / "Desktop";
  EXPECT_EQ(Entries(host_desktop), std::vector<std::string>{"to-host.bin"});
  EXPECT_EQ(Entries(controller_desktop), std::vector<std::string>{"to-controller.bin"});
  EXPECT_EQ(FileSha256(host_desktop / "to-host.bin"), to_host_sha);
  EXPECT_EQ(FileSha256(controller_desktop / "to-controller.bin"), to_controller_sha);
  for (const std::string& line : controller.Lines()) {
    EXPECT_FALSE(StartsWith(line, "file_done in unasked.bin completed")) << line;
  }

  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

}  // namespace
}  // namespace brennvale

namespace brennvale {
namespace {

// An Xvfb whose sockets belong to a network namespace. The server dies with
// the thread that started it, so one thread of the namespace keeps it.
class NamespacedXvfb {
 public:
  bool Start(const NetworkNamespace& ns, const testing::XvfbServer::Options& options, std::string* error) {
    thread_ = std::thread([&ns, options, this] {
      ns.Run([&] {
        std::string why;
        const bool ok = server_.Start(options, &why);
        {
          std::lock_guard lock(mutex_);
          started_ = ok;
          error_ = why;
          ready_ = true;
        }
        changed_.notify_all();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_; });
        lock.unlock();
        server_.Stop();
      });
      std::lock_guard lock(mutex_);
      ready_ = true;  // also when the namespace could not be entered
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
    if (error) *error = error_;
    return started_;
  }
  ~NamespacedXvfb() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& display() const { return server_.display(); }

 private:
  testing::XvfbServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool started_ = false;
  bool stop_ = false;
  std::string error_;
  std::thread thread_;
};

// Near a colour's BT.601 value, limited or full range.
bool NearColour(int value, int limited, int full) { return std::abs(value - limited) <= 14 || std::abs(value - full) <= 14; }

// A colour as the controller's picture carries it, in BT.601 video range
// and in full range.
struct PictureColour {
  int y, y_full, u, u_full, v, v_full;
};
constexpr PictureColour kRed{81, 76, 90, 85, 240, 255};
constexpr PictureColour kGreen{145, 150, 54, 44, 34, 21};
constexpr PictureColour kBlue{41, 29, 240, 255, 110, 107};

// Whether the controller's picture comes to show `c` at its sample point.
bool ShowsColour(PeerDriverProcess& controller, const PictureColour& c, std::chrono::milliseconds timeout) {
  const testing::TextPattern colour_line("colour y=([0-9]+) u=([0-9]+) v=([0-9]+)");
  return controller.WaitForLine(
      [&](const std::string& line) {
        const std::optional<testing::TextPattern::Match> m = colour_line.Whole(line);
        return m && NearColour(std::stoi((*m)[1]), c.y, c.y_full) && NearColour(std::stoi((*m)[2]), c.u, c.u_full) &&
               NearColour(std::stoi((*m)[3]), c.v, c.v_full);
      },
      timeout);
}

// The state lines of a watched file browser window (remote_files/testing/
// browse_script.h): the newest one of a pane settled on `path`, and the
// names it lists.
std::optional<std::string> SettledPane(const PeerDriverProcess& driver, const std::string& side,
                                       const std::string& path) {
  const std::string prefix = "browse_pane " + side + " path=" + path + " loading=0 ";
  std::optional<std::string> newest;
  for (const std::string& line : driver.Lines()) {
    if (StartsWith(line, "browse_pane " + side + " ")) newest = line;
  }
  if (newest && StartsWith(*newest, prefix)) return newest;
  return std::nullopt;
}

std::vector<std::string> ListedNames(const std::string& pane_line) {
  std::vector<std::string> names;
  const size_t at = pane_line.find(" entries=");
  if (at == std::string::npos) return names;
  std::string rest = pane_line.substr(at + 9);
  for (size_t comma = 0; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
    names.push_back(rest.substr(0, comma));
  }
  return names;
}

// The controller's file browser is a real window under its own Xvfb, driven
// only by xdotool: it lists both homes, opens a folder on each side, sorts
// and filters the host's, opens a folder through the folder tree, selects,
// drags a host file onto the local pane, uploads with the send button and
// cancels a large upload from its task list.
TEST_F(SessionRuntimeNetnsTest, TheFileBrowserWindowUnderXvfbIsDrivenByRealInputThroughALiveSession) {
  namespace fb = testing::file_browser;
  const std::filesystem::path local_home = dir_ / "home-controller";
  const std::filesystem::path remote_home = dir_ / "home-host";
  const std::filesystem::path local = local_home / "Files";
  const std::filesystem::path remote = remote_home / "Files";
  std::filesystem::create_directories(remote / "Albums");
  std::filesystem::create_directories(local / "Docs");
  const std::string report_sha = WriteRandomFile(remote / "report.pdf", 24 << 20);
  const std::string notes_sha = WriteRandomFile(remote / "notes.txt", 1000);
  ASSERT_FALSE(WriteRandomFile(remote / "Albums" / "cover.jpg", 4000).empty());
  const std::string upload_sha = WriteRandomFile(local / "upload.bin", 2 << 20);
  constexpr uint64_t kBigUpload = uint64_t{256} << 20;
  ASSERT_FALSE(WriteRandomFile(local / "big.bin", kBigUpload).empty());
  ASSERT_FALSE(report_sha.empty() || notes_sha.empty() || upload_sha.empty());

  NamespacedXvfb screen;
  std::string error;
  ASSERT_TRUE(screen.Start(*controller_ns_, KeptScreen(1024, 700), &error)) << error;
  PeerDriverProcess& host = StartDriver(*host_ns_, "host", {"--role", "host", "--identity", kHostIdentity});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  bool started = false;
  PeerDriverProcess& controller = rig_->StartWindowDriver(
      *controller_ns_, "controller",
      {"--role", "controller", "--identity", kControllerIdentity, "--connect", kHostId, "--password", "hostpw",
       "--browse-window", "--browse-local", local.string(), "--browse-remote", remote.string(), "--display",
       screen.display()},
      &started);
  ASSERT_TRUE(started);
  ExpectConnected(controller, host);

  // xdotool and grabs on the controller's screen, whose socket is its
  // namespace's; the drivers were started without it.
  ScopedEnv display("DISPLAY", screen.display());
  const auto xdo = [&](std::vector<std::string> args) {
    bool ok = false;
    controller_ns_->Run([&] { ok = ui::testing::RunXdotool(std::move(args)); });
    return ok;
  };
  const auto click = [&](int x, int y) { return xdo({"mousemove", S(x), S(y), "click", "1"}); };
  const auto type = [&](const std::string& text) {
    bool ok = false;
    controller_ns_->Run([&] { ok = ui::testing::TypeText(text); });
    return ok;
  };
  const auto key = [&](const std::string& name) {
    bool ok = false;
    controller_ns_->Run([&] { ok = ui::testing::PressKey(name); });
    return ok;
  };
  const auto grab = [&] {
    ui::Image shot;
    controller_ns_->Run([&] { shot = ui::testing::GrabScreen(fb::kWidth, fb::kHeight); });
    return shot;
  };
  // Waits for a pane settled on `path` listing `names` (and holding `also`).
  const auto pane = [&](const std::string& side, const std::filesystem::path& path,
                        const std::vector<std::string>& names, const std::string& also = "") {
    std::optional<std::string> line;
    const bool shown = PollUntil(20s, [&] {
      line = SettledPane(controller, side, path.string());
      return line && ListedNames(*line) == names && line->find(also) != std::string::npos;
    });
    EXPECT_TRUE(shown) << side << " " << path << " " << also << "\n" << controller.Tail();
    return shown;
  };
  const auto row_of = [&](const std::string& side, const std::filesystem::path& path, const std::string& name) {
    std::optional<std::string> line;
    int row = -1;
    PollUntil(20s, [&] {
      line = SettledPane(controller, side, path.string());
      if (!line) return false;
      const std::vector<std::string> names = ListedNames(*line);
      const auto at = std::find(names.begin(), names.end(), name);
      row = at == names.end() ? -1 : static_cast<int>(at - names.begin());
      return row >= 0;
    });
    EXPECT_GE(row, 0) << side << " " << name << "\n" << controller.Tail();
    return row;
  };
  // The send button's height on the screen, where the task list left it.
  const auto task_list_height = [&] {
    int height = 0;
    for (const std::string& line : controller.Lines()) {
      int expanded = 0;
      std::sscanf(line.c_str(), "browse_task_panel expanded=%d height=%d", &expanded, &height);
    }
    return height;
  };
  const auto open_row = [&](int pane_x, int row) {
    return xdo({"mousemove", S(fb::NameX(pane_x)), S(fb::RowY(row)), "click", "--repeat", "2", "--delay", "80", "1"});
  };

  // Both panes start in their side's home and open its Files folder on a
  // double click.
  // A double click the loaded machine spreads too far apart is two clicks:
  // it is tried again, a few times at most.
  const auto open_files = [&](const std::string& side, int pane_x, const std::filesystem::path& home,
                              const std::vector<std::string>& names) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int row = row_of(side, home, "Files");
      if (row < 0 || !open_row(pane_x, row)) return false;
      if (PollUntil(5s, [&] {
            const std::optional<std::string> line = SettledPane(controller, side, (home / "Files").string());
            return line && ListedNames(*line) == names;
          })) {
        return true;
      }
    }
    return pane(side, home / "Files", names);
  };
  ASSERT_EQ(PollUntil(20s, [&] { return MismatchedProbes(grab(), {{4, 300, 0xF5F6F8, "window background"}}).empty(); }),
            true)
      << "the window is on the controller's screen";
  ASSERT_TRUE(open_files("local", fb::kLocalX, local_home, {"Docs", "big.bin", "upload.bin"}));
  ASSERT_TRUE(open_files("remote", fb::kRemoteX, remote_home, {"Albums", "notes.txt", "report.pdf"}));

  // The size header sorts the host's files largest first; the name header
  // sorts them back.
  ASSERT_TRUE(click(fb::SizeHeaderX(fb::kRemoteX), fb::kHeaderY));
  ASSERT_TRUE(pane("remote", remote, {"Albums", "report.pdf", "notes.txt"}, " sort=2d "));
  ASSERT_TRUE(click(fb::kRemoteX + 60, fb::kHeaderY));
  ASSERT_TRUE(pane("remote", remote, {"Albums", "notes.txt", "report.pdf"}, " sort=0"));

  // Typing in the filter field narrows the listing.
  ASSERT_TRUE(click(fb::FilterX(fb::kRemoteX), fb::kHeadingY));
  ASSERT_TRUE(type("rep"));
  ASSERT_TRUE(pane("remote", remote, {"report.pdf"}, " filter=rep "));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(key("BackSpace"));
  ASSERT_TRUE(pane("remote", remote, {"Albums", "notes.txt", "report.pdf"}, " filter= "));
  ASSERT_TRUE(key("Return"));

  // The folder tree opens the Albums folder, and Home goes back.
  ASSERT_TRUE(click(fb::TreeButtonX(fb::kRemoteX), fb::kPathRowY));
  ASSERT_TRUE(HasLine(controller, "browse_tree remote Home:0:10,Files:1:11,Albums:2:00,", 1s)) << controller.Tail();
  ASSERT_EQ(MismatchedProbes(grab(), {{fb::kRemoteX + 14 + 5, fb::kPopupY + 60, 0xFFFFFF, "tree popup card"},
                                      {fb::kRemoteX + 14, fb::kPopupY + 60, 0xE2E8F0, "tree popup border", 6}}),
            "");
  SaveLiveShot(grab(), "file_browser_live_tree.png");
  ASSERT_TRUE(click(fb::TreeNameX(fb::kRemoteX, 2), fb::TreeRowY(2)));
  ASSERT_TRUE(pane("remote", remote / "Albums", {"cover.jpg"}));
  ASSERT_TRUE(click(fb::UpButtonX(fb::kRemoteX), fb::kPathRowY));
  ASSERT_TRUE(pane("remote", remote, {"Albums", "notes.txt", "report.pdf"}));

  // Clicks select the notes and the report; dragging them onto the local
  // pane downloads both into the local folder, their request's row moving
  // through its progress to "Completed".
  ASSERT_TRUE(click(fb::NameX(fb::kRemoteX), fb::RowY(1)));
  ASSERT_TRUE(pane("remote", remote, {"Albums", "notes.txt", "report.pdf"}, " selected=1 "));
  ASSERT_TRUE(click(fb::NameX(fb::kRemoteX), fb::RowY(2)));
  ASSERT_TRUE(pane("remote", remote, {"Albums", "notes.txt", "report.pdf"}, " selected=2 "));
  ASSERT_TRUE(xdo({"mousemove", S(fb::NameX(fb::kRemoteX)), S(fb::RowY(2)), "mousedown", "1"}));
  for (int x = fb::NameX(fb::kRemoteX) - 10; x >= 200; x -= 40) {
    ASSERT_TRUE(xdo({"mousemove", S(x), S(fb::RowY(2) + 60)}));
  }
  ASSERT_TRUE(HasLine(controller, "browse_drag active=1 count=2 target=0", 10s)) << controller.Tail();
  ASSERT_TRUE(xdo({"mouseup", "1"}));
  const std::string download = "browse_task in notes.txt +1 ";
  ASSERT_TRUE(HasLine(controller, download + "Completed", 30s)) << controller.Tail();
  EXPECT_TRUE(HasLine(controller, download + "Receiving ", 1s)) << "a progress row before the end";
  EXPECT_EQ(FileSha256(local / "report.pdf"), report_sha);
  EXPECT_EQ(FileSha256(local / "notes.txt"), notes_sha);
  const std::vector<std::string> local_names = {"Docs", "big.bin", "notes.txt", "report.pdf", "upload.bin"};
  ASSERT_TRUE(pane("local", local, local_names));

  // The send button uploads the selected local file into the host's folder.
  ASSERT_TRUE(click(fb::NameX(fb::kLocalX), fb::RowY(4)));
  ASSERT_TRUE(pane("local", local, local_names, " selected=1 "));
  ASSERT_TRUE(click(fb::kButtonProbeX + 40, fb::ButtonY(task_list_height())));
  ASSERT_TRUE(HasLine(controller, "browse_task out upload.bin Completed", 30s)) << controller.Tail();
  EXPECT_EQ(FileSha256(remote / "upload.bin"), upload_sha);
  // The host's pane lists its new file once the upload ended.
  ASSERT_TRUE(pane("remote", remote, {"Albums", "notes.txt", "report.pdf", "upload.bin"}));

  ASSERT_TRUE(click(fb::NameX(fb::kLocalX), fb::RowY(1)));
  ASSERT_TRUE(pane("local", local, local_names, " selected=1 "));
  ASSERT_TRUE(click(fb::kButtonProbeX + 40, fb::ButtonY(task_list_height())));
  // Both panes and the task panel show where they belong, the finished
  // rows' bars filled.
  ASSERT_TRUE(HasLine(controller, "browse_task_row 2 ", 10s)) << controller.Tail();
  ASSERT_TRUE(HasLine(controller, "browse_task_panel expanded=1 height=144", 10s)) << controller.Tail();
  const ui::Image tasks_shot = grab();
  SaveLiveShot(tasks_shot, "file_browser_live_tasks.png");
  EXPECT_EQ(MismatchedProbes(tasks_shot, {{fb::kLocalX + 200, fb::kPaneY + 4, 0xFFFFFF, "local pane card"},
                                          {fb::kRemoteX + 200, fb::kPaneY + 4, 0xFFFFFF, "remote pane card"},
                                          {fb::kLocalX + fb::kPaneW + 6, 300, 0xF5F6F8, "gap between the panes"}}),
            "");
  for (const int row : {1, 2}) {
    const int y = fb::TaskListRowY(144, row);
    EXPECT_TRUE(ui::testing::FindColour(tasks_shot, 540, y - 8, 690, y + 8, 0x2563EB, 12).found())
        << "the filled bar of finished row " << row;
  }

  // The large upload is cancelled from its file row, under its request's
  // row, once it has made progress.
  ASSERT_TRUE(controller.WaitForLine(
      [](const std::string& line) {
        int percent = 0;
        return std::sscanf(line.c_str(), "browse_task out big.bin Sending %d%%", &percent) == 1 && percent >= 1;
      },
      30s))
      << controller.Tail();
  ASSERT_TRUE(HasLine(controller, "browse_task_row 0 ", 1s));
  ASSERT_TRUE(click(fb::kTaskExpandX, fb::TaskListRowY(144, 0) - 8));
  ASSERT_TRUE(controller.WaitForLine(
      [](const std::string& line) {
        return StartsWith(line, "browse_task_row 1 ") &&
               line.find(" out big.bin child=1 cancellable=1 ") != std::string::npos;
      },
      10s))
      << controller.Tail();
  SaveLiveShot(grab(), "file_browser_live_cancel.png");
  ASSERT_TRUE(click(fb::kTaskCancelX, fb::TaskListRowY(144, 1)));
  ASSERT_TRUE(HasLine(controller, "file_done out big.bin cancelled", 20s)) << controller.Tail();
  EXPECT_TRUE(HasLine(controller, "browse_task out big.bin Cancelled", 10s)) << controller.Tail();
  const bool left = std::filesystem::exists(remote / "big.bin");
  EXPECT_TRUE(!left || std::filesystem::file_size(remote / "big.bin") < kBigUpload) << "no cancelled file is left whole";

  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

TEST_F(SessionRuntimeNetnsTest, TheHostsRealDevicesSendItsDesktopAndApplyTheControllersInput) {
  // The host's X server, reachable from the host's network namespace (its
  // private /tmp hides the socket file; the abstract socket stays).
  NamespacedXvfb xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(*host_ns_, KeptScreen(640, 360), &error)) << error;
  // Every client of the test connects from inside the namespace too: the
  // display number is only unique among the servers this /tmp can see.
  ScopedEnv display("DISPLAY", xvfb.display());
  ASSERT_EQ(PaintHostRoot("#ff0000"), 0);
  // A window of the test's own catches the injected clicks and keys; it
  // leaves the sampled middle of the top half showing the red root.
  testing::X11ProbeWindow probe;
  bool probing = false;
  host_ns_->Run([&] { probing = probe.Start(40, 200, 240, 140); });
  ASSERT_TRUE(probing);

  PeerDriverProcess& host = StartRealHost(xvfb.display());
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--close-after-frames", "1"});
  ExpectConnected(controller, host);

  // The captured desktop arrives, red.
  EXPECT_TRUE(ShowsColour(controller, kRed, 40s)) << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();

  // The controller's move to (0.25, 0.75), click and key reach the X server.
  EXPECT_TRUE(probe.WaitFor(
      [](const std::vector<testing::ProbeEvent>& events) {
        bool clicked = false;
        bool typed = false;
        for (const testing::ProbeEvent& e : events) {
          clicked |= e.type == XI_ButtonRelease && e.detail == 1 && e.root_x == 160 && e.root_y == 270;
          typed |= e.type == XI_KeyPress && e.text == "a";
        }
        return clicked && typed;
      },
      20s))
      << "host:\n" << host.Tail();
  std::string location;
  int located = -1;
  host_ns_->Run([&] { located = testing::RunCommand({"xdotool", "getmouselocation"}, &location); });
  EXPECT_EQ(located, 0);
  EXPECT_EQ(location.rfind("x:160 y:270 ", 0), 0u) << location;

  ASSERT_TRUE(HasLine(controller, "closed", 20s)) << controller.Tail();
  ASSERT_TRUE(HasLine(controller, "cleanup_done", 10s)) << controller.Tail();
  EXPECT_TRUE(HasLine(host, std::string("controller ") + kControllerKey + " gone", 20s)) << host.Tail();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// A still host desktop sends its picture again once a second; the
// controller takes each repeat like a new frame and draws it again, and the
// next change on the host's screen is drawn at once.
TEST_F(SessionRuntimeNetnsTest, AStillDesktopsRepeatedPictureIsDrawnAgainAndSoIsItsNextChange) {
  NamespacedXvfb xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(*host_ns_, KeptScreen(640, 360), &error)) << error;
  ScopedEnv display("DISPLAY", xvfb.display());
  ASSERT_EQ(PaintHostRoot("#ff0000"), 0);
  PeerDriverProcess& host = StartRealHost(xvfb.display());
  PeerDriverProcess& controller = StartController("controller", "hostpw");
  ExpectConnected(controller, host);

  ASSERT_TRUE(ShowsColour(controller, kRed, 30s)) << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();

  // Two repeats of the same pixels, each taken as a frame of its own.
  const testing::TextPattern repeat_line("repeat ([0-9]+) frames=([0-9]+)");
  long long first = -1;
  long long later = -1;
  EXPECT_TRUE(controller.WaitForLine(
      [&](const std::string& line) {
        const std::optional<testing::TextPattern::Match> m = repeat_line.Whole(line);
        if (!m) return false;
        const long long frames = std::stoll((*m)[2]);
        if (first < 0) {
          first = frames;
          return false;
        }
        later = frames;
        return later > first;
      },
      30s))
      << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  ASSERT_GT(later, first);

  ASSERT_EQ(PaintHostRoot("#00ff00"), 0);
  EXPECT_TRUE(ShowsColour(controller, kGreen, 30s)) << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();

  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// The controller's renderer takes the live session's decoded frames on the
// decode thread and draws them into its video window: the controller's own
// screen, read back, shows the host's synthetic pictures with their frame
// stamps advancing.
TEST_F(SessionRuntimeNetnsTest, TheControllersRendererDrawsTheLiveSessionsDecodedFrames) {
  NamespacedXvfb xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(*controller_ns_, KeptScreen(640, 360), &error)) << error;
  PeerDriverProcess& host = StartHost();
  PeerDriverProcess& controller =
      StartController("controller", "hostpw", {"--render", xvfb.display(), "--close-after-frames", "300"});
  ExpectConnectedWithVideo(controller, host);
  // Once the host's sender reports place its capture times here, each
  // shown frame counts its age since capture: under a second on loopback.
  const testing::TextPattern presented(
      "presented ([0-9]+) 640x360 displayed=([0-9]+) glass=([0-9]+) p50=(-?[0-9]+) p99=(-?[0-9]+)");
  int p50 = -1;
  EXPECT_TRUE(controller.WaitForLine(
      [&](const std::string& line) {
        const std::optional<testing::TextPattern::Match> m = presented.Whole(line);
        if (!m || std::stoi((*m)[1]) < 15 || std::stoi((*m)[2]) < 15) return false;
        p50 = std::stoi((*m)[4]);
        return std::stoi((*m)[3]) >= 10;
      },
      40s))
      << controller.Tail();
  EXPECT_GE(p50, 1) << controller.Tail();
  EXPECT_LT(p50, 1000) << controller.Tail();
  // Two different frames read back intact from the screen.
  const testing::TextPattern screen("screen frame=([0-9]+) ok=1");
  std::set<int> frames;
  EXPECT_TRUE(controller.WaitForLine(
      [&](const std::string& line) {
        if (const auto m = screen.Whole(line)) frames.insert(std::stoi((*m)[1]));
        return frames.size() >= 2;
      },
      40s))
      << controller.Tail();
  ASSERT_TRUE(HasLine(controller, "closed", 30s)) << controller.Tail();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// What the host's screen shows at (x, y), read by a client inside its namespace.
uint32_t HostScreenPixel(const NetworkNamespace& ns, const std::string& display, int x, int y) {
  uint32_t pixel = 0xFFFFFFFF;
  ns.Run([&] { pixel = testing::ScreenPixel(display, x, y); });
  return pixel;
}

bool WaitForHostPixel(const NetworkNamespace& ns, const std::string& display, int x, int y, uint32_t rgb,
                      std::chrono::milliseconds timeout) {
  return PollUntil(timeout, [&] { return HostScreenPixel(ns, display, x, y) == rgb; });
}

// With the privacy screen on for a connection, the host's own screen shows
// black covers while the controller's decoded frames show the host's
// desktop, also as a window under the covers is repainted; when the
// controller leaves the host's desktop shows again.
TEST_F(SessionRuntimeNetnsTest, PrivacyCoversBlackenTheHostsScreenButNotTheControllersPicture) {
  NamespacedXvfb xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(*host_ns_, KeptScreen(640, 360), &error)) << error;
  ScopedEnv display("DISPLAY", xvfb.display());
  ASSERT_EQ(PaintHostRoot("#ff0000"), 0);
  // A window of the test's own over the sample point of the controller's colour line.
  std::unique_ptr<testing::SolidWindow> window;
  host_ns_->Run([&] { window = std::make_unique<testing::SolidWindow>(xvfb.display(), 200, 40, 240, 120, 0x0000FF); });
  ASSERT_TRUE(window->ok());

  PeerDriverProcess& host = StartDriver(*host_ns_, "host",
                                        {"--role", "host", "--identity", kHostIdentity, "--real-devices", "--display",
                                         xvfb.display(), "--privacy-screen"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController("controller", "hostpw");
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "privacy state=3", 30s)) << "controller:\n" << controller.Tail();

  // The sample point and a corner of the root, black here.
  EXPECT_EQ(HostScreenPixel(*host_ns_, xvfb.display(), 320, 90), 0x000000u);
  EXPECT_EQ(HostScreenPixel(*host_ns_, xvfb.display(), 20, 20), 0x000000u);
  EXPECT_TRUE(ShowsColour(controller, kBlue, 30s)) << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();

  // The window repainted green under the covers, which stay on top: only
  // the capture's own composition can show it to the controller.
  host_ns_->Run([&] { window->Fill(0x00FF00); });
  EXPECT_TRUE(ShowsColour(controller, kGreen, 30s)) << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  EXPECT_EQ(HostScreenPixel(*host_ns_, xvfb.display(), 320, 90), 0x000000u);

  StopDrained(controller, "controller");
  EXPECT_TRUE(HasLine(host, std::string("controller ") + kControllerKey + " gone", 20s)) << host.Tail();
  // The privacy screen goes with the last controller.
  EXPECT_TRUE(WaitForHostPixel(*host_ns_, xvfb.display(), 320, 90, 0x00FF00, 10s));
  EXPECT_EQ(HostScreenPixel(*host_ns_, xvfb.display(), 20, 20), 0xFF0000u);
  window.reset();
  StopDrained(host, "host");
}

// The host's input devices and privacy covers as a client inside its
// namespace sees them: whether a physical device is floated off its master
// (the privacy lock's grab), and how many covers are mapped.
struct HostLocalState {
  bool read = false;
  bool input_locked = false;
  int covers = 0;
};

HostLocalState ReadHostLocalState(const NetworkNamespace& ns, const std::string& display) {
  HostLocalState state;
  ns.Run([&] {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return;
    int major = 2, minor = 2;
    if (XIQueryVersion(x, &major, &minor) == Success) {
      int count = 0;
      XIDeviceInfo* devices = XIQueryDevice(x, XIAllDevices, &count);
      for (int i = 0; i < count; ++i) state.input_locked = state.input_locked || devices[i].use == XIFloatingSlave;
      if (devices) XIFreeDeviceInfo(devices);
      state.read = devices != nullptr;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(x, children[i], &name) && name && std::string(name) == "Brennvale privacy cover" &&
            XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable) {
          ++state.covers;
        }
        if (name) XFree(name);
      }
      if (children) XFree(children);
    }
    XCloseDisplay(x);
  });
  return state;
}

// The driver process started with `--home <home>`.
pid_t DriverPid(const std::filesystem::path& home) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(std::string("--home") + '\0' + home.string() + '\0') != std::string::npos &&
        cmdline.rfind("ip", 0) != 0) {
      return std::stoi(name);
    }
  }
  return -1;
}

// A host whose application stops (SIGSTOP) with its privacy screen up for a
// controller: its guard gives the people in front of it their keyboard and
// mouse back and takes the covers down after the guard's 5 s; continued,
// the host ends the privacy screen and tells the controller why.
TEST_F(SessionRuntimeNetnsTest, AStoppedHostsGuardGivesTheLocalInputBackAndTheControllerIsTold) {
  NamespacedXvfb xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(*host_ns_, KeptScreen(640, 360), &error)) << error;
  PeerDriverProcess& host = StartDriver(*host_ns_, "host",
                                        {"--role", "host", "--identity", kHostIdentity, "--real-devices", "--display",
                                         xvfb.display(), "--privacy-screen", "--seconds", "120"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--seconds", "120"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "privacy state=3", 30s)) << "controller:\n" << controller.Tail();
  const HostLocalState locked = ReadHostLocalState(*host_ns_, xvfb.display());
  ASSERT_TRUE(locked.read);
  EXPECT_TRUE(locked.input_locked);
  EXPECT_EQ(locked.covers, 1);

  const pid_t application = DriverPid(dir_ / "home-host");
  ASSERT_GT(application, 0);
  ASSERT_EQ(::kill(application, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  HostLocalState state;
  const bool released = PollUntil(12s, [&] {
    state = ReadHostLocalState(*host_ns_, xvfb.display());
    return state.read && !state.input_locked && state.covers == 0;
  });
  const auto took = std::chrono::steady_clock::now() - stopped;
  ::kill(application, SIGCONT);
  RecordProperty("released_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(released) << "locked=" << state.input_locked << " covers=" << state.covers;
  EXPECT_GE(took, 4s) << "the guard waits out its heartbeat";
  EXPECT_LE(took, 10s);

  EXPECT_TRUE(HasLine(controller,
                      "privacy state=5 reason=Local input protection interrupted; privacy screen unavailable", 30s))
      << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  const HostLocalState after = ReadHostLocalState(*host_ns_, xvfb.display());
  EXPECT_FALSE(after.input_locked);
  EXPECT_EQ(after.covers, 0);
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// The host's screen size as xrandr inside `ns` reports it: "W x H".
std::string ScreenSizeIn(const NetworkNamespace& ns) {
  std::string output;
  int status = -1;
  ns.Run([&] { status = testing::RunCommand({"xrandr"}, &output, 5s); });
  const std::optional<testing::TextPattern::Match> m = testing::TextPattern("current ([0-9]+ x [0-9]+)").Search(output);
  return status == 0 && m ? (*m)[1] : std::string();
}

bool WaitForScreenSize(const NetworkNamespace& ns, const std::string& size, std::chrono::milliseconds timeout) {
  return PollUntil(timeout, [&] { return ScreenSizeIn(ns) == size; });
}

TEST_F(SessionRuntimeNetnsTest, AControllersResolutionRequestResizesTheHostsScreenUntilItLeaves) {
  NamespacedXvfb xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(*host_ns_, KeptScreen(1280, 720), &error)) << error;
  ScopedEnv display("DISPLAY", xvfb.display());
  ASSERT_EQ(ScreenSizeIn(*host_ns_), "1280 x 720");

  PeerDriverProcess& host = StartDriver(
      *host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--real-devices", "--display", xvfb.display()});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--request-resolution", "800x600"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "resolution accepted=1 800x600", 20s))
      << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  EXPECT_EQ(ScreenSizeIn(*host_ns_), "800 x 600");

  // The last controller leaves: the host's screen gets its size back.
  StopDrained(controller, "controller");
  EXPECT_TRUE(HasLine(host, std::string("controller ") + kControllerKey + " gone", 20s)) << host.Tail();
  EXPECT_TRUE(WaitForScreenSize(*host_ns_, "1280 x 720", 10s)) << ScreenSizeIn(*host_ns_) << "\n" << host.Tail();
  StopDrained(host, "host");
}

// 60 s of a 440 Hz tone at a third of full scale on the default sink of a
// PulseAudio whose socket the drivers reach through the shared /tmp: what
// a host's speakers play.
class SpeakerTone {
 public:
  void Start() {
    std::string error;
    ASSERT_TRUE(pulse_.Start(&error)) << error;
    env_.emplace("PULSE_SERVER", pulse_.server());
    const std::vector<int16_t> tone = testing::Tone(440, 48000 * 60, 1.0 / 3);
    const std::filesystem::path file = pulse_.directory() / "tone.raw";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
    ASSERT_TRUE(player_.Start({"pacat", "--server=" + pulse_.server(), "--raw", "--format=s16le", "--rate=48000",
                               "--channels=1", file.string()}));
  }

  bool Playing() { return player_.Running(); }

  // How many of the 100 ms pieces of `heard` are the tone. Short pieces,
  // since playback may run 0.5 % fast to catch up, which puts a long
  // window's narrow 440 Hz bin beside the tone.
  static int PiecesHeard(const std::vector<int16_t>& heard) {
    int found = 0;
    for (size_t at = 0; at + 4800 <= heard.size(); at += 4800) {
      if (testing::IsTone({heard.begin() + at, heard.begin() + at + 4800}, 440)) ++found;
    }
    return found;
  }

  // Where the pieces were lost: '+' for a piece of the tone, '-' for one
  // that is not, each followed by why.
  static std::string PieceMap(const std::vector<int16_t>& heard) {
    std::string map;
    std::string reasons;
    for (size_t at = 0; at + 4800 <= heard.size(); at += 4800) {
      const ::testing::AssertionResult tone = testing::IsTone({heard.begin() + at, heard.begin() + at + 4800}, 440);
      map += tone ? '+' : '-';
      if (!tone) reasons += "\n  piece " + std::to_string(at / 4800) + ": " + tone.message();
    }
    return map + reasons;
  }

 private:
  testing::PulseAudioServer pulse_;
  std::optional<ScopedEnv> env_;
  testing::ChildProcess player_;
};

// A controller that asks for sound hears what the host's speakers play: the
// tone is captured from the default sink's monitor and arrives as audio.
TEST_F(SessionRuntimeNetnsTest, AControllerAskingForSoundHearsTheHostsSpeakers) {
  SpeakerTone tone;
  ASSERT_NO_FATAL_FAILURE(tone.Start());
  NamespacedXvfb xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(*host_ns_, KeptScreen(640, 360), &error)) << error;
  PeerDriverProcess& host = StartDriver(*host_ns_, "host",
                                        {"--role", "host", "--identity", kHostIdentity, "--real-devices", "--display",
                                         xvfb.display(), "--sound", "--shared-tmp"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--sound"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "sound asked", 20s)) << controller.Tail();

  const testing::TextPattern sound_line("sound chunks=([0-9]+) peak=([0-9]+)");
  EXPECT_TRUE(controller.WaitForLine(
      [&](const std::string& line) {
        const std::optional<testing::TextPattern::Match> m = sound_line.Whole(line);
        return m && std::stoull((*m)[1]) >= 100 && std::stoi((*m)[2]) >= 5000;
      },
      40s))
      << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  EXPECT_TRUE(tone.Playing()) << "the tone played throughout";
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// The same controller on its production devices plays the host's sound on
// its default output: the tone is recorded from the monitor of that sink,
// on a PulseAudio of the controller's own, which the host's sound can reach
// only through the session.
TEST_F(SessionRuntimeNetnsTest, AControllerPlaysTheHostsSpeakersOnItsDefaultOutput) {
  SpeakerTone tone;
  ASSERT_NO_FATAL_FAILURE(tone.Start());
  testing::PulseAudioServer::Options speakers_options;
  speakers_options.null_sinks = {{"controller_speakers", "Controller speakers"}};
  testing::PulseAudioServer speakers;
  std::string error;
  ASSERT_TRUE(speakers.Start(speakers_options, &error)) << error;
  NamespacedXvfb xvfb;
  ASSERT_TRUE(xvfb.Start(*host_ns_, KeptScreen(640, 360), &error)) << error;
  PeerDriverProcess& host = StartDriver(*host_ns_, "host",
                                        {"--role", "host", "--identity", kHostIdentity, "--real-devices", "--display",
                                         xvfb.display(), "--sound", "--shared-tmp"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  std::optional<ScopedEnv> controller_pulse(std::in_place, "PULSE_SERVER", speakers.server());
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--play-sound", "--shared-tmp"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "sound asked", 20s)) << controller.Tail();

  // The tone comes out, a whole second of it, once the host's capture and
  // the path have started.
  std::vector<int16_t> heard;
  const bool came_out = testing::WaitUntil(
      [&] {
        heard = testing::RecordFrom("controller_speakers.monitor", 1.0);
        return SpeakerTone::PiecesHeard(heard) == 10;
      },
      30s);
  EXPECT_TRUE(came_out) << SpeakerTone::PiecesHeard(heard) << " of 10 pieces\ncontroller:\n" << controller.Tail()
                        << "host:\n" << host.Tail();
  // And keeps coming. The coded path colours it and may lose a frame, so
  // nearly every piece counts, and nearly every 100 ms piece holds 20 ms of
  // the pure sine well above chance rather than exactly.
  heard = testing::RecordFrom("controller_speakers.monitor", 2.0);
  EXPECT_GE(SpeakerTone::PiecesHeard(heard), 18) << SpeakerTone::PieceMap(heard) << "\ncontroller:\n"
                                                  << controller.Tail();
  const std::vector<int16_t> piece = testing::Tone(440, 960, 1.0 / 3);
  int clean = 0;
  std::string correlations;
  for (size_t at = 0; at + 4800 + piece.size() <= heard.size(); at += 4800) {
    const double c = testing::BestCorrelation(piece, {heard.begin() + at, heard.begin() + at + 4800 + piece.size()},
                                              4800);
    if (c > 0.9) ++clean;
    correlations += " " + std::to_string(c).substr(0, 4);
  }
  EXPECT_GE(clean, 17) << "best correlation per piece:" << correlations;
  controller_pulse.reset();
  EXPECT_TRUE(tone.Playing()) << "the tone played throughout";
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// A tone sent through a live session, each side on a PulseAudio of its own:
// 3 s of silence, the tone of 880 Hz (10 s), a pause (0.5 s), a 0.5 s mark
// of 660 Hz and 1 s of silence played into one side's sink while that
// side's own record of it (`said`) and the other side's output (`heard`)
// are recorded. What is heard must be the tone whole: as long as it was
// played, without a silence of 20 ms or more, a short time after it was
// said, and the mark as long after as the tone's start (both onsets: the
// coded path smears an end, not a start). By default every CPU but one is
// burnt at normal priority from construction to the end.
class ToneThroughSession {
 public:
  static constexpr double kHz = testing::ToneFeed::kHz;
  static constexpr double kAmplitude = testing::ToneFeed::kAmplitude;

  explicit ToneThroughSession(double seconds = 10, double pause = 0.5, bool busy = true) {
    feed_.seconds = seconds;
    feed_.pause = pause;
    started_ = !busy || burner_.Start();
  }
  bool Burning() const { return started_; }

  // Plays the tone into `sink` of `server`, running `meanwhile` once it
  // started; true once it played to its end and the path had time to bring
  // its end through.
  bool Play(const testing::PulseAudioServer& server, const std::string& sink,
            const std::function<void()>& meanwhile = nullptr) {
    return testing::PlayThroughPulse(server.server(), sink, feed_.Samples(), (server.directory() / "tone.raw").string(),
                                     meanwhile);
  }

  void ExpectHeardWhole(testing::TimedRecording& said, testing::TimedRecording& heard, const std::string& direction,
                        const PeerDriverProcess& controller, const PeerDriverProcess& host) {
    testing::ExpectToneHeardWhole(testing::MeasureToneThrough(said, heard), feed_.seconds,
                                  direction + " (" + std::to_string(burner_.Cpus()) + " CPUs burnt)",
                                  "controller:\n" + controller.Tail() + "host:\n" + host.Tail());
  }

 private:
  testing::ToneFeed feed_;
  testing::CpuBurner burner_;
  bool started_ = false;
};

// The sound tests' sessions: the host on its real devices with its speakers
// on a PulseAudio of its own, the controller playing what comes on its own.
class SessionSoundTest : public SessionRuntimeNetnsTest {
 protected:
  // Both connected and the host's capture started; false (with the
  // failure recorded) otherwise.
  bool StartSpeakerSession() {
    testing::PulseAudioServer::Options host_options;
    host_options.null_sinks = {{"host_speakers", "Host speakers"}};
    testing::PulseAudioServer::Options speakers_options;
    speakers_options.null_sinks = {{"controller_speakers", "Controller speakers"}};
    std::string error;
    if (!host_pulse_.Start(host_options, &error) || !speakers_.Start(speakers_options, &error) ||
        !xvfb_.Start(*host_ns_, KeptScreen(640, 360), &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    std::optional<ScopedEnv> pulse(std::in_place, "PULSE_SERVER", host_pulse_.server());
    host_ = &StartDriver(*host_ns_, "host",
                         {"--role", "host", "--identity", kHostIdentity, "--real-devices", "--display",
                          xvfb_.display(), "--sound", "--shared-tmp"});
    if (!HasLine(*host_, "signal 1", 20s)) {
      ADD_FAILURE() << host_->Tail() << server_->Output();
      return false;
    }
    pulse.emplace("PULSE_SERVER", speakers_.server());
    controller_ = &StartController("controller", "hostpw", {"--play-sound", "--shared-tmp"});
    pulse.reset();
    ExpectConnected(*controller_, *host_);
    const bool capturing =
        HasLine(*controller_, "sound asked", 20s) &&
        host_->WaitForLine(
            [](const std::string& line) { return line.find("System audio capture started") != std::string::npos; },
            20s);
    EXPECT_TRUE(capturing) << "controller:\n" << controller_->Tail() << "host:\n" << host_->Tail();
    return capturing && !HasFailure();
  }

  // What the host's capture records (its private sink's monitor) and what
  // the controller's speakers play.
  bool StartRecordings(testing::TimedRecording& said, testing::TimedRecording& heard) {
    return said.Start(host_pulse_.server(), std::string(MutedAudioTap::kSinkName) + ".monitor") &&
           heard.Start(speakers_.server(), "controller_speakers.monitor");
  }

  void StopDrivers() {
    StopDrained(*controller_, "controller");
    StopDrained(*host_, "host");
  }

  testing::PulseAudioServer host_pulse_;
  testing::PulseAudioServer speakers_;
  NamespacedXvfb xvfb_;
  PeerDriverProcess* host_ = nullptr;
  PeerDriverProcess* controller_ = nullptr;
};

// The host's speakers to the controller's, on a busy machine.
TEST_F(SessionSoundTest, TheHostsToneIsHeardWholeAndOnTimeOnTheControllersSpeakersOnABusyMachine) {
  ToneThroughSession tone;
  ASSERT_TRUE(tone.Burning());
  ASSERT_TRUE(StartSpeakerSession());
  testing::TimedRecording said;
  testing::TimedRecording heard;
  ASSERT_TRUE(StartRecordings(said, heard));
  ASSERT_TRUE(tone.Play(host_pulse_, "host_speakers"));
  tone.ExpectHeardWhole(said, heard, "the host's tone on the controller's speakers", *controller_, *host_);
  StopDrivers();
}

// The host stops for half a second (as a process does on a machine that
// swaps) between the tone and the mark: what its capture could not hand on
// meanwhile is not kept as delay, and the mark comes as soon after it was
// played as the tone did.
TEST_F(SessionSoundTest, AHostThatStalledKeepsNoBacklogOfItsSound) {
  ToneThroughSession tone(2, 2, false);
  ASSERT_TRUE(StartSpeakerSession());
  const pid_t application = DriverPid(dir_ / "home-host");
  ASSERT_GT(application, 0);
  testing::TimedRecording said;
  testing::TimedRecording heard;
  ASSERT_TRUE(StartRecordings(said, heard));
  ASSERT_TRUE(tone.Play(host_pulse_, "host_speakers", [&] {
    // 300 ms after the host's capture heard the tone end.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          const std::vector<int16_t> so_far = said.Samples();
          const std::optional<testing::HeardTone> played =
              testing::FindHeardTone(so_far, ToneThroughSession::kHz, ToneThroughSession::kAmplitude);
          return played && played->offset + 14400 <= so_far.size();
        },
        20s));
    ASSERT_EQ(::kill(application, SIGSTOP), 0);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(application, SIGCONT), 0);
  }));
  tone.ExpectHeardWhole(said, heard, "the tone before a stall of the host and the mark after it", *controller_,
                        *host_);
  StopDrivers();
}

// The controller's microphone to the host's "Brennvale Microphone", which
// another application on the host records.
TEST_F(SessionSoundTest, TheControllersMicrophoneIsHeardWholeAndOnTimeOnTheHostsVirtualMicrophoneOnABusyMachine) {
  ToneThroughSession tone;
  ASSERT_TRUE(tone.Burning());
  testing::PulseAudioServer::Options host_options;
  host_options.null_sinks = {{"host_speakers", "Host speakers"}};
  host_options.modules = {"module-null-sink " + VirtualMicrophoneSinkArguments(),
                          "module-remap-source " + VirtualMicrophoneSourceArguments()};
  testing::PulseAudioServer host_pulse;
  std::string error;
  ASSERT_TRUE(host_pulse.Start(host_options, &error)) << error;
  ASSERT_EQ(host_pulse.Pactl({"set-default-sink", "host_speakers"}), 0);
  testing::PulseAudioServer::Options controller_options;
  controller_options.null_sinks = {{"controller_speakers", "Controller speakers"},
                                   {"mic_feed", "Controller microphone feed"}};
  testing::PulseAudioServer controller_pulse;
  ASSERT_TRUE(controller_pulse.Start(controller_options, &error)) << error;
  ASSERT_EQ(controller_pulse.Pactl({"set-default-sink", "controller_speakers"}), 0);
  ASSERT_EQ(controller_pulse.Pactl({"set-default-source", "mic_feed.monitor"}), 0);
  std::optional<ScopedEnv> pulse(std::in_place, "PULSE_SERVER", host_pulse.server());
  PeerDriverProcess& host =
      StartDriver(*host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--microphone", "--shared-tmp"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  pulse.emplace("PULSE_SERVER", controller_pulse.server());
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--microphone", "--shared-tmp"});
  pulse.reset();
  ExpectConnected(controller, host);
  ASSERT_TRUE(controller.WaitForLine([](const std::string& l) { return l == "microphone state 2"; }, 30s))
      << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  ASSERT_TRUE(HasLine(host, std::string("microphone holder ") + kControllerKey, 10s)) << host.Tail();

  testing::TimedRecording said;
  testing::TimedRecording heard;
  ASSERT_TRUE(said.Start(controller_pulse.server(), "mic_feed.monitor"));
  ASSERT_TRUE(heard.Start(host_pulse.server(), kVirtualMicrophoneSourceName));
  ASSERT_TRUE(tone.Play(controller_pulse, "mic_feed"));
  tone.ExpectHeardWhole(said, heard, "the controller's microphone on the host's virtual microphone", controller, host);
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// What a controller's microphone hears: one-second chirps, repeated for a
// minute, played into the default source of a PulseAudio that also has the
// host's virtual microphone loaded; the drivers reach it through the shared
// /tmp.
class MicrophoneFeed {
 public:
  // A driver's lines without its frame counts and log.
  static std::string Reports(const PeerDriverProcess& driver) {
    std::string text;
    for (const std::string& line : driver.Lines()) {
      if (!StartsWith(line, "frames ") && !StartsWith(line, "[")) text += line + "\n";
    }
    return text;
  }

  void Start() {
    testing::PulseAudioServer::Options options;
    options.null_sinks = {{"speakers", "Speakers"}, {"mic_feed", "Controller microphone feed"}};
    std::string error;
    ASSERT_TRUE(pulse_.Start(options, &error)) << error;
    env_.emplace("PULSE_SERVER", pulse_.server());
    ASSERT_EQ(pulse_.Pactl({"set-default-sink", "speakers"}), 0);
    ASSERT_EQ(pulse_.Pactl({"set-default-source", "mic_feed.monitor"}), 0);
    ASSERT_EQ(pulse_.Pactl({"load-module", "module-null-sink", VirtualMicrophoneSinkArguments()}), 0);
    ASSERT_EQ(pulse_.Pactl({"load-module", "module-remap-source", VirtualMicrophoneSourceArguments()}), 0);
    chirp_.resize(48000);
    for (size_t i = 0; i < chirp_.size(); ++i) {
      const double t = static_cast<double>(i) / 48000;
      chirp_[i] = static_cast<int16_t>(12000 * std::sin(2 * 3.14159265358979 * (300 * t + 900 * t * t)));
    }
    const std::filesystem::path feed = pulse_.directory() / "chirps.raw";
    {
      std::ofstream out(feed, std::ios::binary);
      for (int i = 0; i < 60; ++i) out.write(reinterpret_cast<const char*>(chirp_.data()), 96000);
    }
    ASSERT_TRUE(player_.Start({"paplay", "--server=" + pulse_.server(), "--raw", "--format=s16le", "--rate=48000",
                               "--channels=1", "--device=mic_feed", feed.string()}));
  }

  // Another application records the host's "Brennvale Microphone" while the
  // controller lends it, then, once `take_back` makes the controller toggle
  // it off, finds the host freed and the device quiet.
  void ExpectHeardUntilTakenBack(PeerDriverProcess& controller, PeerDriverProcess& host,
                                 const std::filesystem::path& take_back, const std::string& holder) {
    ASSERT_TRUE(controller.WaitForLine([](const std::string& l) { return l == "microphone state 2"; }, 30s))
        << "controller:\n" << Reports(controller) << "host:\n" << Reports(host);
    EXPECT_TRUE(host.WaitForLine([&](const std::string& l) { return l.rfind("microphone holder " + holder, 0) == 0; },
                                 10s))
        << host.Tail();
    // The first second, while the path settles, is left out.
    const std::vector<int16_t> heard = testing::RecordFrom(kVirtualMicrophoneSourceName, 3.0, 1.0);
    ASSERT_FALSE(heard.empty()) << "parec recorded the virtual microphone";
    // 50 ms pieces across the chirp, each of its own pitch, found in what the
    // host's application recorded. The coded, real-time path loses a frame
    // now and then and colours the rest, so a piece counts as found well
    // above chance (about 0.1 against noise) rather than near 1, and most
    // pieces must be found rather than every one.
    int found = 0;
    std::string correlations;
    for (size_t start = 4800; start < 48000; start += 9600) {
      const std::vector<int16_t> piece(chirp_.begin() + start, chirp_.begin() + start + 2400);
      const double c = testing::BestCorrelation(piece, heard, heard.size() - piece.size());
      correlations += std::to_string(c) + " ";
      if (c > 0.5) ++found;
    }
    EXPECT_GE(found, 4) << "correlations " << correlations;

    std::ofstream(take_back) << "now\n";
    for (const char* line : {"microphone toggled off", "microphone state 0"}) {
      EXPECT_TRUE(controller.WaitForLine([&](const std::string& l) { return l == line; }, 10s)) << controller.Tail();
    }
    EXPECT_TRUE(host.WaitForLine([](const std::string& l) { return l == "microphone holder -"; }, 10s))
        << host.Tail();
    const std::vector<int16_t> after = testing::RecordFrom(kVirtualMicrophoneSourceName, 1.0, 0.3);
    ASSERT_FALSE(after.empty());
    EXPECT_LT(testing::Rms(after), 0.01) << "nothing plays into the freed virtual microphone";
    EXPECT_TRUE(player_.Running()) << "the chirps played throughout";
  }

 private:
  testing::PulseAudioServer pulse_;
  std::optional<ScopedEnv> env_;
  testing::ChildProcess player_;
  std::vector<int16_t> chirp_;
};

// A controller lends its microphone to its host: the chirps fed into the
// controller's default source are recorded from the host's "Brennvale
// Microphone", and toggling again takes it back.
TEST_F(SessionRuntimeNetnsTest, AControllersLentMicrophoneIsRecordedFromTheHostsVirtualMicrophone) {
  MicrophoneFeed feed;
  ASSERT_NO_FATAL_FAILURE(feed.Start());
  PeerDriverProcess& host =
      StartDriver(*host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--microphone", "--shared-tmp"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  const std::filesystem::path take_back = dir_ / "microphone-off";
  PeerDriverProcess& controller = StartController(
      "controller", "hostpw", {"--microphone", "--shared-tmp", "--microphone-off-on-file", take_back.string()});
  ExpectConnected(controller, host);
  feed.ExpectHeardUntilTakenBack(controller, host, take_back, kControllerKey);
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// The same over a LAN connection, whose controller the host knows by its
// LAN session.
TEST_F(SessionRuntimeNetnsTest, ALanControllersLentMicrophoneIsRecordedFromTheHostsVirtualMicrophone) {
  MicrophoneFeed feed;
  ASSERT_NO_FATAL_FAILURE(feed.Start());
  PeerDriverProcess& host = StartDriver(
      *host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--lan", "--microphone", "--shared-tmp"});
  const std::string password = LanPassword(host);
  ASSERT_FALSE(password.empty()) << host.Tail();
  const std::filesystem::path take_back = dir_ / "microphone-off";
  PeerDriverProcess& controller =
      StartDriver(*controller_ns_, "controller",
                  {"--role", "controller", "--identity", kControllerIdentity, "--lan", "--connect-lan",
                   testing::kRigHostAddress, "--password", password, "--microphone", "--shared-tmp",
                   "--microphone-off-on-file", take_back.string()});
  ASSERT_TRUE(HasLine(controller, "status 1", 30s)) << "controller:\n" << controller.Tail() << "host:\n"
                                                    << host.Tail();
  feed.ExpectHeardUntilTakenBack(controller, host, take_back, "lan/");
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

}  // namespace
}  // namespace brennvale

namespace brennvale {
namespace {

// What a client of `display` inside `ns` pastes from the CLIPBOARD
// selection, as text or as another target.
std::string PasteIn(const NetworkNamespace& ns, const std::string& display, const std::string& target = "") {
  std::string text;
  int status = -1;
  ns.Run([&] {
    ScopedEnv env("DISPLAY", display);
    std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    status = testing::RunCommand(argv, &text, 5s);
  });
  return status == 0 ? text : std::string();
}

bool WaitForPaste(const NetworkNamespace& ns, const std::string& display, const std::string& expected,
                  std::chrono::milliseconds timeout) {
  return PollUntil(timeout, [&] { return PasteIn(ns, display) == expected; });
}

// The file a file list on the clipboard of `display` names once it names
// exactly one beginning with `prefix`; empty when none does in time.
std::filesystem::path WaitForClipboardFile(const NetworkNamespace& ns, const std::string& display,
                                           const std::string& prefix, std::chrono::milliseconds timeout) {
  const std::string scheme = "file://";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string list = PasteIn(ns, display, "text/uri-list");
    while (!list.empty() && (list.back() == '\n' || list.back() == '\r')) list.pop_back();
    if (list.rfind(scheme, 0) == 0 && list.find('\n') == std::string::npos) {
      const std::filesystem::path path = list.substr(scheme.size());
      if (path.filename().string().rfind(prefix, 0) == 0) return path;
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until each (name, content) is in `folder`.
bool WaitForFiles(const std::filesystem::path& folder, const std::vector<std::pair<std::string, std::string>>& files,
                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    for (const auto& [name, content] : files) all = all && FileText(folder / name) == content;
    if (all) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Another application of `display` inside `ns` copies the text of `path`
// and owns the selection until stopped. Started through `ip netns exec` from
// this thread: a child started on a namespace thread would die with it.
bool CopyIn(const NetworkNamespace& ns, const std::string& display, const std::filesystem::path& path,
            const std::string& text, testing::ChildProcess* xclip, const std::string& target = "") {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  testing::ChildProcess::Options options;
  options.env = {"DISPLAY=" + display};
  std::vector<std::string> argv = {"ip", "netns", "exec", ns.name(), "xclip", "-quiet", "-i", "-selection", "clipboard"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  argv.push_back(path.string());
  return xclip->Start(argv, options);
}

std::string UriList(const std::vector<std::filesystem::path>& paths) {
  std::string list;
  for (const std::filesystem::path& path : paths) list += "file://" + path.string() + "\r\n";
  return list;
}

TEST_F(SessionRuntimeNetnsTest, TextAndFilesCopiedOnOneSideArePastedOnTheOther) {
  // The folders files are pasted into, inside each home.
  for (const char* home : {"home-host", "home-controller"}) std::filesystem::create_directories(dir_ / home / "Pasted");
  // One X server per side, each reachable only from its own namespace.
  NamespacedXvfb host_x;
  NamespacedXvfb controller_x;
  std::string error;
  ASSERT_TRUE(host_x.Start(*host_ns_, {}, &error)) << error;
  ASSERT_TRUE(controller_x.Start(*controller_ns_, {}, &error)) << error;

  PeerDriverProcess& host = StartDriver(
      *host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--display", host_x.display(), "--clipboard"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller =
      StartController("controller", "hostpw", {"--display", controller_x.display(), "--clipboard"});
  ExpectConnected(controller, host);
  // The controller's window takes the keyboard with its first input.
  ASSERT_TRUE(HasLine(host, "input ", 20s)) << host.Tail();

  struct Copy {
    const char* name;
    bool on_host;
    std::string text;
  };
  const std::vector<Copy> copies = {
      {"host to controller", true, "copied on the host \xE2\x9C\x93"},
      {"controller to host", false, "copied on the controller \xC3\xA5"},
  };
  std::vector<std::unique_ptr<testing::ChildProcess>> owners;
  for (size_t i = 0; i < copies.size(); ++i) {
    const Copy& c = copies[i];
    const NetworkNamespace& from = c.on_host ? *host_ns_ : *controller_ns_;
    const NetworkNamespace& to = c.on_host ? *controller_ns_ : *host_ns_;
    const std::string& from_display = c.on_host ? host_x.display() : controller_x.display();
    const std::string& to_display = c.on_host ? controller_x.display() : host_x.display();
    owners.push_back(std::make_unique<testing::ChildProcess>());
    ASSERT_TRUE(CopyIn(from, from_display, dir_ / ("copy-" + std::to_string(i)), c.text, owners.back().get()))
        << c.name;
    EXPECT_TRUE(WaitForPaste(to, to_display, c.text, 20s))
        << c.name << "\nhost:\n" << host.Tail() << "controller:\n" << controller.Tail();
    // The copying side keeps its own text: nothing came back over it.
    EXPECT_EQ(PasteIn(from, from_display), c.text) << c.name;
  }

  // Files: the copy offers them, the other side's clipboard holds the
  // placeholder, and pasting it (a file manager copies it into a folder of
  // the home) brings the files there, a taken name counted up.
  struct FileCopy {
    const char* name;
    bool on_host;
    std::vector<std::pair<std::string, std::string>> files;
  };
  const std::vector<FileCopy> file_copies = {
      {"files host to controller", true, {{"report.pdf", "the host's report"}, {"notes", "host notes"}}},
      {"files controller to host", false, {{"photo.jpg", std::string(300'000, 'p')}}},
  };
  for (size_t i = 0; i < file_copies.size(); ++i) {
    const FileCopy& c = file_copies[i];
    const NetworkNamespace& from = c.on_host ? *host_ns_ : *controller_ns_;
    const NetworkNamespace& to = c.on_host ? *controller_ns_ : *host_ns_;
    const std::string& from_display = c.on_host ? host_x.display() : controller_x.display();
    const std::string& to_display = c.on_host ? controller_x.display() : host_x.display();
    const std::filesystem::path outbox = dir_ / ("files-" + std::to_string(i));
    const std::filesystem::path target = dir_ / (c.on_host ? "home-controller" : "home-host") / "Pasted";
    std::filesystem::create_directories(outbox);
    std::vector<std::filesystem::path> paths;
    for (const auto& [name, content] : c.files) {
      std::ofstream(outbox / name, std::ios::binary) << content;
      paths.push_back(outbox / name);
    }
    // The first file's name is taken in the target folder already.
    std::ofstream(target / c.files[0].first, std::ios::binary) << "already here";
    owners.push_back(std::make_unique<testing::ChildProcess>());
    ASSERT_TRUE(CopyIn(from, from_display, dir_ / ("list-" + std::to_string(i)), UriList(paths),
                       owners.back().get(), "text/uri-list"))
        << c.name;
    const std::filesystem::path placeholder = WaitForClipboardFile(to, to_display, ".brennvale-paste-", 20s);
    ASSERT_FALSE(placeholder.empty()) << c.name << "\nhost:\n" << host.Tail() << "controller:\n" << controller.Tail();
    std::error_code copy_error;
    std::filesystem::copy_file(placeholder, target / placeholder.filename(), copy_error);
    ASSERT_FALSE(copy_error) << c.name << ": " << copy_error.message() << "\nhost:\n" << host.Tail()
                             << "controller:\n" << controller.Tail();
    std::vector<std::pair<std::string, std::string>> expected = c.files;
    const std::filesystem::path first(expected[0].first);
    expected[0].first = first.stem().string() + " (1)" + first.extension().string();
    EXPECT_TRUE(WaitForFiles(target, expected, 30s))
        << c.name << "\nhost:\n" << host.Tail() << "controller:\n" << controller.Tail();
    EXPECT_EQ(FileText(target / c.files[0].first), "already here") << c.name;
    EXPECT_FALSE(std::filesystem::exists(target / placeholder.filename())) << c.name;
  }
  owners.clear();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// The folders created in `folder` whose names begin with `prefix`, from the
// events an inotify descriptor queued so far.
size_t CreatedFolders(int inotify, const std::string& prefix) {
  size_t count = 0;
  alignas(inotify_event) char buffer[8192];
  ssize_t n = 0;
  while ((n = read(inotify, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_ISDIR) != 0 && event->len > 0 && std::string(event->name).rfind(prefix, 0) == 0) ++count;
    }
  }
  return count;
}

TEST_F(SessionRuntimeNetnsTest, WithTheClipboardSettingOffNothingIsSharedUntilItIsSwitchedOn) {
  // Each placeholder the controller puts on its clipboard gets a folder of
  // its own in the controller's temporary folder: they are counted.
  const std::filesystem::path controller_tmp = dir_ / "home-controller" / ".tmp";
  std::filesystem::create_directories(controller_tmp);
  const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(inotify_add_watch(inotify, controller_tmp.c_str(), IN_CREATE), 0);

  NamespacedXvfb host_x;
  NamespacedXvfb controller_x;
  std::string error;
  ASSERT_TRUE(host_x.Start(*host_ns_, {}, &error)) << error;
  ASSERT_TRUE(controller_x.Start(*controller_ns_, {}, &error)) << error;
  const std::filesystem::path switch_on = dir_ / "switch-on";
  PeerDriverProcess& host =
      StartDriver(*host_ns_, "host",
                  {"--role", "host", "--identity", kHostIdentity, "--display", host_x.display(), "--clipboard",
                   "--clipboard-off", "--clipboard-on-file", switch_on.string()});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller =
      StartController("controller", "hostpw", {"--display", controller_x.display(), "--clipboard"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(host, "input ", 20s)) << host.Tail();

  const std::filesystem::path outbox = dir_ / "outbox";
  std::filesystem::create_directories(outbox);
  std::ofstream(outbox / "while-off.txt") << "not shared";
  std::ofstream(outbox / "once-on.txt") << "shared";
  std::vector<std::unique_ptr<testing::ChildProcess>> owners;
  // Copied while the host's setting is off: the host's clipboard holds the
  // files, but they are not offered.
  owners.push_back(std::make_unique<testing::ChildProcess>());
  ASSERT_TRUE(CopyIn(*host_ns_, host_x.display(), dir_ / "copy-off", UriList({outbox / "while-off.txt"}),
                     owners.back().get(), "text/uri-list"));
  ASSERT_FALSE(WaitForClipboardFile(*host_ns_, host_x.display(), "while-off", 10s).empty());
  std::ofstream(switch_on) << "on";
  ASSERT_TRUE(HasLine(host, "clipboard_sync 1", 20s)) << host.Tail();
  // The control: files copied once the setting is on reach the controller,
  // after anything copied before would have.
  owners.push_back(std::make_unique<testing::ChildProcess>());
  ASSERT_TRUE(CopyIn(*host_ns_, host_x.display(), dir_ / "copy-on", UriList({outbox / "once-on.txt"}),
                     owners.back().get(), "text/uri-list"));
  const std::filesystem::path placeholder =
      WaitForClipboardFile(*controller_ns_, controller_x.display(), ".brennvale-paste-", 20s);
  ASSERT_FALSE(placeholder.empty()) << "host:\n" << host.Tail() << "controller:\n" << controller.Tail();
  EXPECT_EQ(CreatedFolders(inotify, "brennvale-paste-"), 1u);
  EXPECT_EQ(placeholder.parent_path().parent_path(), controller_tmp);
  close(inotify);
  owners.clear();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

}  // namespace
// A controller's automation requests reach the host's handlers: the cheap
// ones answered at once, the desktop and system steps one per host tick in
// arrival order, the input answered once applied; a request of another
// version gets nothing. The controller that connected is in the host's
// incoming history, written and listed, and listed again by a host that
// starts over the same store. The host's session lock is the production
// one, asking a stand-in logind on a bus of the test's own.
TEST_F(SessionRuntimeNetnsTest, AutomationRequestsReachTheHostAndTheControllerIsRemembered) {
  // The bus listens in the host's home, which its private /tmp keeps in view.
  const std::filesystem::path host_home = dir_ / "home-host";
  std::filesystem::create_directories(host_home);
  std::string error;
  brennvale::testing::SessionBus system_bus;
  {
    const ScopedEnv bus_folder("TMPDIR", host_home.string());
    ASSERT_TRUE(system_bus.Start(&error)) << error;
  }
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  brennvale::testing::ChildProcess logind;
  brennvale::testing::ChildProcess::Options logind_options;
  logind_options.stdout_fd = fds[1];
  logind_options.env = {"DBUS_SESSION_BUS_ADDRESS=" + system_bus.address()};
  const bool logind_started = logind.Start({BV_SYSTEM_PYTHON, BV_FAKE_LOGIND}, logind_options);
  close(fds[1]);
  std::string logind_output;
  ASSERT_TRUE(logind_started && OutputSays(fds[0], &logind_output, "ready", 15s)) << logind_output;

  const std::vector<std::string> host_args = {"--role", "host", "--identity", kHostIdentity, "--recent-store"};
  PeerDriverProcess& host = [&]() -> PeerDriverProcess& {
    const ScopedEnv lock_bus("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address());
    return StartDriver(*host_ns_, "host", host_args);
  }();
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--automation"});
  ExpectConnected(controller, host);

  auto reply = [](int id, const std::string& body) {
    return "automation_result {" + body + (body.empty() ? "" : ",") + "\"id\":" + std::to_string(id) + ",";
  };
  const std::string tail = R"("type":"automation_result","version":1})";
  const std::vector<std::string> expected = {
      R"(automation_result {"id":2,"ok":true,"result":{"clipboard":true,"desktop":true,"files":true,"input_ack":true,"system":true},)" + tail,
      R"(automation_result {"id":3,"ok":true,"result":{"lock_state":"unlocked","send_sas_available":false},)" + tail,
      R"(automation_result {"id":4,"ok":true,"result":{"accepted":true},)" + tail,
      R"(automation_result {"id":5,"ok":true,"result":{"lock_state":"locked","send_sas_available":false},)" + tail,
      reply(6, R"("error":"STALE_UI_SNAPSHOT")") + R"("ok":false,)" + tail,
      reply(7, R"("error":"UI_AUTOMATION_FAILED")") + R"("ok":false,)" + tail,
      reply(8, R"("error":"INVALID_ARGUMENT")") + R"("ok":false,)" + tail,
      R"(automation_result {"id":9,"ok":true,"result":{"state":"applied"},)" + tail,
  };
  for (const std::string& line : expected) {
    EXPECT_TRUE(controller.WaitForLine([&](const std::string& seen) { return seen == line; }, 20s))
        << line << "\ncontroller:\n" << controller.Tail() << "host:\n" << host.Tail();
  }
  EXPECT_TRUE(HasLine(host, "input text " + std::string(kControllerKey), 10s)) << host.Tail();
  // The lock request reached logind, which locked the session.
  EXPECT_TRUE(OutputSays(fds[0], &logind_output, "locked", 10s)) << logind_output;

  // Every request was answered once; the queued steps in the order sent,
  // and never more than one per host tick.
  std::vector<int> queued_order;
  std::map<int, int> answers;
  for (const std::string& line : controller.Lines()) {
    const size_t at = line.find("\"id\":");
    if (!StartsWith(line, "automation_result ") || at == std::string::npos) continue;
    const int id = std::atoi(line.c_str() + at + 5);
    ++answers[id];
    if (id >= 3 && id <= 7) queued_order.push_back(id);
  }
  EXPECT_EQ(answers.count(1), 0u) << "a request of version 2 is dropped";
  for (int id = 2; id <= 9; ++id) EXPECT_EQ(answers[id], 1) << id;
  EXPECT_EQ(queued_order, (std::vector<int>{3, 4, 5, 6, 7}));
  // The steps arrive together: several wait while each tick runs one.
  size_t most_waiting = 0;
  for (const std::string& line : host.Lines()) {
    size_t before = 0;
    size_t after = 0;
    if (std::sscanf(line.c_str(), "automation_tick before=%zu after=%zu", &before, &after) != 2) continue;
    most_waiting = std::max(most_waiting, before);
    EXPECT_LE(before, after + 1) << line;
  }
  EXPECT_GE(most_waiting, 2u) << host.Tail();

  // The host wrote the controller into its incoming history and listed it.
  const std::string remembered = std::string("controller=") + (kControllerKey + 2) + " connected=1";
  auto lists_controller = [&](const PeerDriverProcess& driver) {
    return driver.WaitForLine(
        [&](const std::string& line) {
          return StartsWith(line, "recent incoming-") && line.find(remembered) != std::string::npos;
        },
        10s);
  };
  EXPECT_TRUE(lists_controller(host)) << host.Tail();
  StopDrained(controller, "controller");
  StopDrained(host, "host");

  PeerDriverProcess& restarted = StartDriver(*host_ns_, "host", host_args);
  EXPECT_TRUE(lists_controller(restarted)) << restarted.Tail();
  StopDrained(restarted, "restarted host");
  logind.Stop();
  close(fds[0]);
}

// Desktop steps of a controller act on a real application of the host
// through AT-SPI: the window list, the window's tree and a press of its
// button, which the application reports.
TEST_F(SessionRuntimeNetnsTest, DesktopStepsOfAControllerPressAButtonOfAHostApplication) {
  std::string error;
  brennvale::testing::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.Start(&error)) << error;
  brennvale::testing::SessionBus bus;
  ASSERT_TRUE(bus.Start(&error)) << error;
  const ScopedEnv display("DISPLAY", xvfb.display());
  const ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  brennvale::testing::ChildProcess app;
  brennvale::testing::ChildProcess::Options app_options;
  app_options.stdout_fd = fds[1];
  const bool app_started = app.Start({BV_SYSTEM_PYTHON, BV_ATSPI_PROBE_APP, "unused-secret"}, app_options);
  close(fds[1]);
  std::string app_output;
  auto app_says = [&](const std::string& want, std::chrono::milliseconds timeout) {
    return OutputSays(fds[0], &app_output, want, timeout);
  };
  ASSERT_TRUE(app_started && app_says("ready", 20s)) << app_output;

  PeerDriverProcess& host =
      StartDriver(*host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--shared-tmp"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--automation-desktop"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "desktop_press_sent id=", 40s)) << "controller:\n" << controller.Tail() << "host:\n"
                                                                 << host.Tail();
  EXPECT_TRUE(app_says("pressed", 20s)) << app_output << "\ncontroller:\n" << controller.Tail();
  std::string press_id;
  for (const std::string& line : controller.Lines()) {
    if (StartsWith(line, "desktop_press_sent id=")) press_id = line.substr(22);
  }
  EXPECT_TRUE(HasLine(controller, "automation_result {\"id\":" + press_id + ",\"ok\":true,", 20s)) << controller.Tail();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
  app.Stop();
  close(fds[0]);
}

}  // namespace brennvale

namespace brennvale {
namespace {

struct SharedCursor {
  bool visible = false;
  unsigned shape = 0;
  double x = 0;
  double y = 0;
  unsigned mode = 0;
  unsigned long long image = 0;
};

std::optional<SharedCursor> ParseCursor(const std::string& line) {
  SharedCursor c;
  int visible = 0;
  if (std::sscanf(line.c_str(), "cursor visible=%d shape=%u x=%lf y=%lf mode=%u image=%llu", &visible, &c.shape, &c.x,
                  &c.y, &c.mode, &c.image) != 6) {
    return std::nullopt;
  }
  c.visible = visible != 0;
  return c;
}

// The controller subscribes to the presence of the hosts it connected to:
// the service tells it when the host goes offline and comes back.
TEST_F(SessionRuntimeNetnsTest, TheControllerFollowsThePresenceOfItsRecentHost) {
  PeerDriverProcess* host = &StartHost();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--recent-store"});
  ExpectConnected(controller, *host);
  ASSERT_TRUE(HasLine(controller, std::string("presence ") + kHostId + " online=1", 20s)) << controller.Tail();
  StopDrained(*host, "host");
  ASSERT_TRUE(HasLine(controller, std::string("presence ") + kHostId + " online=0", 20s)) << controller.Tail();
  // Its own home again: the service knows its device key.
  host = &StartDriver(*host_ns_, "host", {"--role", "host", "--identity", kHostIdentity});
  EXPECT_TRUE(PollUntil(20s, [&] {
    const std::vector<std::string> lines = controller.Lines();
    return std::count(lines.begin(), lines.end(), std::string("presence ") + kHostId + " online=1") == 2;
  })) << controller.Tail();
  StopDrained(controller, "controller");
  StopDrained(*host, "host");
}

// The size and first pixel of the X cursor a server shows now.
std::pair<int, uint32_t> CurrentCursorPicture(const std::string& display_name) {
  std::pair<int, uint32_t> shown{0, 0};
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return shown;
  if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
    shown = {image->width, uint32_t(image->pixels[0] & 0xFFFFFFFFul)};
    XFree(image);
  }
  XCloseDisplay(display);
  return shown;
}

// The host's screen with a window of the test's own whose cursor (24 x 24,
// hotspot 3,5, left half red) is under the pointer, and a host sharing it.
class HostCursorScreen {
  // Declared first: the server outlives the window's connection.
  NamespacedXvfb xvfb_;
  std::unique_ptr<ScopedEnv> display_;

 public:
  std::string Start(const NetworkNamespace& ns) {
    std::string error;
    if (!xvfb_.Start(ns, KeptScreen(640, 360), &error)) return error;
    display_ = std::make_unique<ScopedEnv>("DISPLAY", xvfb_.display());
    bool shown = false;
    ns.Run([&] { shown = window.Start(xvfb_.display(), 320, 40, 200, 150) && window.SetCursor(24, 3, 5, ""); });
    if (!shown) return "no cursor window";
    window.MovePointer(400, 100);
    return "";
  }
  std::vector<std::string> HostArgs() const {
    return {"--role", "host", "--identity", kHostIdentity, "--real-devices", "--display", xvfb_.display()};
  }
  testing::X11CursorWindow window;
};

// The host's real X cursor, as a window of the test's own on its screen
// shapes it, is drawn by the controller: position, shape and picture.
TEST_F(SessionRuntimeNetnsTest, TheHostsRealCursorIsSharedWithTheController) {
  HostCursorScreen screen;
  const std::string problem = screen.Start(*host_ns_);
  ASSERT_EQ(problem, "");
  testing::X11CursorWindow& window = screen.window;
  PeerDriverProcess& host = StartDriver(*host_ns_, "host", screen.HostArgs());
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--cursor"});
  ExpectConnected(controller, host);

  const auto shows = [&](const std::function<bool(const SharedCursor&)>& wanted) {
    return controller.WaitForLine(
        [&](const std::string& line) {
          const std::optional<SharedCursor> c = ParseCursor(line);
          return c && wanted(*c);
        },
        20s);
  };
  const auto at = [](const SharedCursor& c, int x, int y) {
    return std::abs(c.x - x / 640.0) < 0.002 && std::abs(c.y - y / 360.0) < 0.002;
  };
  // The window's picture (left half red, right half blue) under the pointer.
  unsigned long long picture = 0;
  ASSERT_TRUE(shows([&](const SharedCursor& c) {
    picture = c.image;
    return c.visible && c.shape == 0 && c.mode == 1 && c.image != 0 && at(c, 400, 100);
  })) << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  EXPECT_TRUE(HasLine(controller, "cursor_image id=" + std::to_string(picture) + " 24x24 hotspot=3,5 first=ff0000ff",
                      10s))
      << controller.Tail();

  // The pointer moves off the window: the root's cursor, another picture.
  window.MovePointer(100, 300);
  ASSERT_TRUE(shows([&](const SharedCursor& c) { return c.visible && at(c, 100, 300) && c.image != picture; }))
      << controller.Tail();

  // Back over the window, which now shows a named hand, then hides the cursor.
  ASSERT_TRUE(window.SetCursor(16, 8, 0, "hand2"));
  window.MovePointer(350, 60);
  ASSERT_TRUE(shows([&](const SharedCursor& c) { return c.visible && c.shape == 3 && at(c, 350, 60); }))
      << controller.Tail();
  ASSERT_TRUE(window.SetHiddenCursor());
  ASSERT_TRUE(shows([](const SharedCursor& c) { return !c.visible && c.shape == 1 && c.mode == 3 && c.image == 0; }))
      << controller.Tail();

  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// The host's cursor becomes the controller's own pointer over its stream
// window: the picture the host shares is the X cursor on the controller's
// screen, and a hidden host cursor hides it there too.
TEST_F(SessionRuntimeNetnsTest, TheHostsCursorBecomesTheControllersNativePointer) {
  HostCursorScreen screen;
  const std::string problem = screen.Start(*host_ns_);
  ASSERT_EQ(problem, "");
  NamespacedXvfb controller_x;
  std::string error;
  ASSERT_TRUE(controller_x.Start(*controller_ns_, KeptScreen(640, 360), &error)) << error;
  PeerDriverProcess& host = StartDriver(*host_ns_, "host", screen.HostArgs());
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller =
      StartController("controller", "hostpw", {"--cursor", "--native-cursor", controller_x.display()});
  ExpectConnected(controller, host);

  // The X cursor the controller's screen shows now: its size and first pixel.
  const auto controller_cursor = [&] {
    std::pair<int, uint32_t> shown{0, 0};
    controller_ns_->Run([&] { shown = CurrentCursorPicture(controller_x.display()); });
    return shown;
  };
  ASSERT_TRUE(HasLine(controller, "native_cursor mode=2", 20s)) << controller.Tail() << host.Tail();
  EXPECT_TRUE(PollUntil(10s, [&] { return controller_cursor() == std::make_pair(24, 0xFFFF0000u); }))
      << controller_cursor().first;

  ASSERT_TRUE(screen.window.SetHiddenCursor());
  ASSERT_TRUE(HasLine(controller, "native_cursor mode=0", 20s)) << controller.Tail();
  EXPECT_TRUE(PollUntil(10s, [&] { return controller_cursor().first != 24; }));
  // The statistics panel's record has the media library's traffic report.
  EXPECT_TRUE(HasLine(controller, "traffic total_in=", 20s)) << controller.Tail();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// A top-level window of a server as a person sees it: its title and where
// it lies; empty when no viewable window has that title.
struct ShownWindow {
  int x = 0, y = 0, width = 0, height = 0;
  Window window = 0;
};

std::optional<ShownWindow> WindowTitled(const std::string& display_name, const std::string& title) {
  std::optional<ShownWindow> shown;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return shown;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !shown; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(display, children[i], &name) && name && title == name &&
          XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable) {
        shown = ShownWindow{a.x, a.y, a.width, a.height, children[i]};
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return shown;
}

// The controller's screen: an Xvfb in its namespace, reached from there.
class ControllerScreen {
 public:
  std::string Start(const NetworkNamespace& ns, int width, int height) {
    ns_ = &ns;
    std::string error;
    return xvfb_.Start(ns, KeptScreen(width, height), &error) ? "" : error;
  }
  const std::string& display() const { return xvfb_.display(); }
  std::optional<ShownWindow> Window(const std::string& title) const {
    std::optional<ShownWindow> shown;
    ns_->Run([&] { shown = WindowTitled(display(), title); });
    return shown;
  }
  // Runs `act` with a connection of its own to the screen.
  void With(const std::function<void(Display*)>& act) const {
    ns_->Run([&] {
      if (Display* d = XOpenDisplay(display().c_str())) {
        act(d);
        XCloseDisplay(d);
      }
    });
  }

 private:
  const NetworkNamespace* ns_ = nullptr;
  NamespacedXvfb xvfb_;
};

constexpr char kStreamTitle[] = "Tolvaren \u2014 host-machine (123456789)";

// The stream window is titled after the target until the host names itself,
// then after the host, and is centred on the controller's screen.
TEST_F(SessionRuntimeNetnsTest, TheStreamWindowsTitleAndPlacementFollowTheSession) {
  ControllerScreen screen;
  ASSERT_EQ(screen.Start(*controller_ns_, 1920, 1080), "");
  PeerDriverProcess& host = StartHost();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--stream-window", screen.display(), "--keyboard-focus"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, std::string("stream_window title=") + kStreamTitle + " x=320 y=180 size=1280x720 shown=1",
                      20s))
      << controller.Tail();
  EXPECT_TRUE(HasLine(controller, "stream_window title=Tolvaren \u2014 123456789 x=320 y=180", 1s)) << controller.Tail();
  std::optional<ShownWindow> shown;
  EXPECT_TRUE(PollUntil(10s, [&] { return (shown = screen.Window(kStreamTitle)).has_value(); }));
  if (shown) {
    EXPECT_EQ(std::make_pair(shown->x, shown->y), std::make_pair(320, 180));
    EXPECT_EQ(std::make_pair(shown->width, shown->height), std::make_pair(1280, 720));
  }
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// Two RandR monitors on the host give the stream window two tabs; the second
// detached from its tab gets a window of its own on the controller's screen
// that the host streams that display to.
TEST_F(SessionRuntimeNetnsTest, ASecondHostMonitorGivesATabAndADetachedDisplayWindow) {
  NamespacedXvfb host_x;
  std::string error;
  ASSERT_TRUE(host_x.Start(*host_ns_, KeptScreen(1280, 360), &error)) << error;
  std::unique_ptr<testing::RandrMonitors> monitors;
  bool set = false;
  host_ns_->Run([&] {
    monitors = std::make_unique<testing::RandrMonitors>(host_x.display());
    set = monitors->Set("left", 0, 0, 640, 360, true, true) && monitors->Set("right", 640, 0, 640, 360);
  });
  ASSERT_TRUE(set);
  ScopedEnv host_display("DISPLAY", host_x.display());
  ControllerScreen screen;
  ASSERT_EQ(screen.Start(*controller_ns_, 1920, 1080), "");
  PeerDriverProcess& host = StartRealHost(host_x.display());
  PeerDriverProcess& controller =
      StartController("controller", "hostpw", {"--stream-window", screen.display(), "--detach-display", "1"});
  ASSERT_TRUE(HasLine(controller, "host_info host=host-machine platform=3 displays=2", 30s))
      << controller.Tail() << host.Tail();
  ASSERT_TRUE(HasLine(controller, "display_tabs 2 ", 20s)) << controller.Tail();
  // Detached: one tab left, which shows no strip.
  ASSERT_TRUE(HasLine(controller, "display_tabs 0", 20s)) << controller.Tail();
  EXPECT_TRUE(HasLine(controller, "display_request 1", 20s)) << controller.Tail();
  std::string title;
  ASSERT_TRUE(controller.WaitForLine(
      [&](const std::string& line) {
        unsigned long long frames = 0;
        char rest[256] = {0};
        if (std::sscanf(line.c_str(), "display_window 1 frames=%llu 640x360 title=%255[^\n]", &frames, rest) != 2 ||
            frames < 1) {
          return false;
        }
        title = rest;
        return true;
      },
      40s))
      << controller.Tail() << host.Tail();
  EXPECT_NE(title.find(std::string(" \u2014 ") + kStreamTitle), std::string::npos) << title;
  EXPECT_TRUE(PollUntil(10s, [&] { return screen.Window(title).has_value(); })) << title;
  StopDrained(controller, "controller");
  StopDrained(host, "host");
  host_ns_->Run([&] { monitors.reset(); });
}

// The pointer of the host's screen, read from its namespace.
std::pair<int, int> HostPointer(const NetworkNamespace& ns, const std::string& display_name) {
  std::pair<int, int> at{-1, -1};
  ns.Run([&] {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return;
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask)) at = {x, y};
    XCloseDisplay(d);
  });
  return at;
}

// The game mouse holds the controller's pointer and sends its relative
// motion, which moves the host's pointer by as much; Escape releases it.
TEST_F(SessionRuntimeNetnsTest, TheGameMouseSendsRelativeMotionUntilItsReleaseKey) {
  NamespacedXvfb host_x;
  std::string error;
  ASSERT_TRUE(host_x.Start(*host_ns_, KeptScreen(640, 360), &error)) << error;
  ScopedEnv host_display("DISPLAY", host_x.display());
  ControllerScreen screen;
  ASSERT_EQ(screen.Start(*controller_ns_, 1920, 1080), "");
  PeerDriverProcess& host = StartRealHost(host_x.display());
  PeerDriverProcess& controller =
      StartController("controller", "hostpw", {"--stream-window", screen.display(), "--game-mouse"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "game_mouse captured=1", 20s)) << controller.Tail();
  const auto grab_taken = [&] {
    int result = -1;
    screen.With([&](Display* d) {
      result = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                            CurrentTime);
      if (result == GrabSuccess) XUngrabPointer(d, CurrentTime);
    });
    return result == AlreadyGrabbed;
  };
  EXPECT_TRUE(grab_taken());

  const std::pair<int, int> before = HostPointer(*host_ns_, host_x.display());
  ASSERT_GE(before.first, 0);
  screen.With([](Display* d) {
    XTestFakeRelativeMotionEvent(d, 30, 20, CurrentTime);
    XSync(d, False);
  });
  EXPECT_TRUE(PollUntil(10s, [&] {
    return HostPointer(*host_ns_, host_x.display()) == std::make_pair(before.first + 30, before.second + 20);
  })) << HostPointer(*host_ns_, host_x.display()).first << "," << HostPointer(*host_ns_, host_x.display()).second
      << "\n" << controller.Tail() << host.Tail();

  screen.With([](Display* d) {
    const KeyCode escape = XKeysymToKeycode(d, XK_Escape);
    XTestFakeKeyEvent(d, escape, True, CurrentTime);
    XTestFakeKeyEvent(d, escape, False, CurrentTime);
    XSync(d, False);
  });
  ASSERT_TRUE(HasLine(controller, "game_mouse captured=0", 20s)) << controller.Tail();
  EXPECT_TRUE(PollUntil(10s, [&] { return !grab_taken(); }));
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// Presses and releases a key on a screen, as its keyboard would.
void TypeOn(const ControllerScreen& screen, KeySym key) {
  screen.With([key](Display* d) {
    const KeyCode code = XKeysymToKeycode(d, key);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
  });
}

// Keys typed on the controller reach the host while its stream window has
// the focus, and stay with the controller's other window while that has it.
TEST_F(SessionRuntimeNetnsTest, KeysGoToTheHostOnlyWhileTheStreamWindowIsTheKeyboardTarget) {
  NamespacedXvfb host_x;
  std::string error;
  ASSERT_TRUE(host_x.Start(*host_ns_, KeptScreen(640, 360), &error)) << error;
  ScopedEnv host_display("DISPLAY", host_x.display());
  testing::X11ProbeWindow host_probe;
  bool probing = false;
  host_ns_->Run([&] { probing = host_probe.Start(40, 200, 240, 140); });
  ASSERT_TRUE(probing);
  PeerDriverProcess& host = StartRealHost(host_x.display());

  // The controller's screen, with a window of its own beside the stream window.
  ControllerScreen screen;
  ASSERT_EQ(screen.Start(*controller_ns_, 1920, 1080), "");
  ScopedEnv controller_display("DISPLAY", screen.display());
  testing::X11ProbeWindow local;
  controller_ns_->Run([&] { probing = local.Start(40, 40, 200, 100); });
  ASSERT_TRUE(probing);
  // The other window takes keys before any capture.
  TypeOn(screen, XK_z);
  EXPECT_TRUE(PollUntil(10s, [&] { return local.Text() == "z"; })) << local.Text();
  PeerDriverProcess& controller =
      StartController("controller", "hostpw", {"--stream-window", screen.display(), "--keyboard-focus"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "keyboard_target 1", 20s)) << controller.Tail();
  TypeOn(screen, XK_k);
  EXPECT_TRUE(PollUntil(10s, [&] { return host_probe.Text() == "k"; })) << host_probe.Text() << host.Tail();

  // The other window takes the focus: the stream window lets the keyboard go.
  // (Through a connection of the test's: the probe's own is its thread's.)
  const auto focus = [&](Window window) {
    screen.With([&](Display* d) {
      XSetInputFocus(d, window, RevertToParent, CurrentTime);
      XSync(d, False);
    });
  };
  focus(local.window());
  ASSERT_TRUE(HasLine(controller, "keyboard_target 0", 20s)) << controller.Tail();
  TypeOn(screen, XK_m);
  EXPECT_TRUE(PollUntil(10s, [&] { return local.Text() == "zm"; })) << local.Text();

  // Back to the stream window: keys go to the host again, and the one typed
  // in between never went (it would have arrived first).
  const std::optional<ShownWindow> stream = screen.Window(kStreamTitle);
  ASSERT_TRUE(stream);
  focus(stream->window);
  ASSERT_TRUE(PollUntil(20s, [&] {
    const std::vector<std::string> lines = controller.Lines();
    return std::count(lines.begin(), lines.end(), std::string("keyboard_target 1")) == 2;
  })) << controller.Tail();
  TypeOn(screen, XK_n);
  EXPECT_TRUE(PollUntil(10s, [&] { return host_probe.Text().size() >= 2; })) << host_probe.Text();
  EXPECT_EQ(host_probe.Text(), "kn");
  EXPECT_EQ(local.Text(), "zm");
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

// A gibibyte each way through one session: up to the host on a clean link,
// then down to the controller while the host's namespace drops 5 % of the
// session's packets each way at random (from the download's first
// milliseconds on). Each lands whole, checked by the receiver's digest; the
// rates are printed.
TEST_F(SessionRuntimeNetnsTest, AGibibyteCrossesTheSessionWholeAndAnotherOneUnderFivePercentLoss) {
  constexpr uint64_t kBytes = uint64_t{1} << 30;
  const std::filesystem::path up = dir_ / "outbox-controller" / "up.bin";
  const std::filesystem::path down = dir_ / "outbox-host" / "down.bin";
  const std::string up_sha = WriteRandomFile(up, kBytes);
  const std::string down_sha = WriteRandomFile(down, kBytes);
  ASSERT_FALSE(up_sha.empty());
  ASSERT_FALSE(down_sha.empty());

  PeerDriverProcess& host =
      StartDriver(*host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--seconds", "280"});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller =
      StartController("controller", "hostpw", {"--send-file", up.string(), "--fetch-file", down.string(), "--seconds", "280"});
  ExpectConnected(controller, host);
  ASSERT_TRUE(HasLine(controller, "file_queued up.bin 1", 20s)) << controller.Tail();

  const std::string size = " bytes=" + std::to_string(kBytes);
  ASSERT_TRUE(HasLine(host, "file_done in up.bin completed" + size + " sha256=" + up_sha, 120s))
      << "host:\n" << host.Tail() << "controller:\n" << controller.Tail();
  ASSERT_TRUE(HasLine(controller, "fetch_asked 1", 20s)) << controller.Tail();
  ASSERT_TRUE(host_ns_->Nft("table inet bv_loss {\n"
                            "  counter seen {}\n"
                            "  counter dropped {}\n"
                            "  chain in { type filter hook input priority 0; policy accept;\n"
                            "    meta l4proto udp counter name \"seen\";\n"
                            "    meta l4proto udp numgen random mod 100 < 5 counter name \"dropped\" drop; }\n"
                            "  chain out { type filter hook output priority 0; policy accept;\n"
                            "    meta l4proto udp counter name \"seen\";\n"
                            "    meta l4proto udp numgen random mod 100 < 5 counter name \"dropped\" drop; }\n"
                            "}\n"));
  EXPECT_TRUE(HasLine(controller, "file_done in down.bin completed" + size + " sha256=" + down_sha, 200s))
      << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();
  const long seen = host_ns_->NftCounterPackets("bv_loss", "seen");
  const long dropped = host_ns_->NftCounterPackets("bv_loss", "dropped");
  ASSERT_GT(seen, 10000);
  EXPECT_NEAR(100.0 * double(dropped) / double(seen), 5.0, 1.0) << dropped << " of " << seen;

  // The receivers' times, from the record's first sighting to its end.
  const auto mb_per_second = [](const PeerDriverProcess& driver, const std::string& prefix) {
    for (const std::string& line : driver.Lines()) {
      const size_t at = line.find(" ms=");
      if (StartsWith(line, prefix) && at != std::string::npos) {
        const double ms = std::atof(line.c_str() + at + 4);
        return ms > 0 ? double(kBytes) / 1e6 / (ms / 1000) : 0.0;
      }
    }
    return 0.0;
  };
  std::printf("1 GiB up (clean) %.1f MB/s, down (5 %% loss: %ld of %ld packets dropped) %.1f MB/s\n",
              mb_per_second(host, "file_done in up.bin completed"), dropped, seen,
              mb_per_second(controller, "file_done in down.bin completed"));
  EXPECT_EQ(FileSha256(dir_ / "home-host" / "Desktop" / "up.bin"), up_sha);
  EXPECT_EQ(FileSha256(dir_ / "home-controller" / "Desktop" / "down.bin"), down_sha);
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

}  // namespace
}  // namespace brennvale
