// A host runtime and a controller runtime, each in its own process with its
// own home and /tmp, meet on our signalling server inside network
// namespaces made here (the ICE agent ignores loopback). The controller
// connects by ID: a wrong password gives the join failure, the right one a
// connection over which host information, video and input travel; then the
// ways a session ends, each drained within the runtime's deadline. The last
// case runs the host on its real devices: an Xvfb in the host's namespace
// is captured and sent, and the controller's input reaches it through XTest.
// Files cross the session both ways through the real transfer manager.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <regex>
#include <optional>
#include <string>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "runtime/testing/file_digest.h"
#include "runtime/testing/session_netns_rig.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "testing/signal_server_process.h"

// Last: Xlib's macros clash with names above.
#include <X11/extensions/XInput2.h>

#include "platform/linux/input/testing/x11_probe_window.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using brennvale::testing::FileSha256;
using brennvale::testing::NetworkNamespace;
using brennvale::testing::ScopedEnv;
using brennvale::testing::SessionNetnsRig;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::WriteRandomFile;
using sorvane::testing::PeerDriverProcess;

constexpr char kHostId[] = "123456789";
constexpr char kHostIdentity[] = "123456789@hostpw";
constexpr char kControllerIdentity[] = "987654321@ctrlpw";
constexpr char kControllerKey[] = "C-987654321";

bool StartsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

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

  PeerDriverProcess& StartController(const std::string& name, const std::string& password,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--role",    "controller", "--identity", kControllerIdentity,
                                      "--connect", kHostId,      "--password", password};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartDriver(*controller_ns_, name, args);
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

TEST_F(SessionRuntimeNetnsTest, TheHostsRealDevicesSendItsDesktopAndApplyTheControllersInput) {
  // The host's X server, reachable from the host's network namespace (its
  // private /tmp hides the socket file; the abstract socket stays).
  NamespacedXvfb xvfb;
  testing::XvfbServer::Options x;
  x.width = 640;
  x.height = 360;
  // The root's colour must outlive xsetroot, the server's only client then.
  x.extra_args = {"-noreset"};
  std::string error;
  ASSERT_TRUE(xvfb.Start(*host_ns_, x, &error)) << error;
  // Every client of the test connects from inside the namespace too: the
  // display number is only unique among the servers this /tmp can see.
  ScopedEnv display("DISPLAY", xvfb.display());
  int painted = -1;
  host_ns_->Run([&] { painted = testing::RunCommand({"xsetroot", "-solid", "#ff0000"}); });
  ASSERT_EQ(painted, 0);
  // A window of the test's own catches the injected clicks and keys; it
  // leaves the sampled middle of the top half showing the red root.
  testing::X11ProbeWindow probe;
  bool probing = false;
  host_ns_->Run([&] { probing = probe.Start(40, 200, 240, 140); });
  ASSERT_TRUE(probing);

  PeerDriverProcess& host = StartDriver(
      *host_ns_, "host", {"--role", "host", "--identity", kHostIdentity, "--real-devices", "--display", xvfb.display()});
  ASSERT_TRUE(HasLine(host, "signal 1", 20s)) << host.Tail() << server_->Output();
  PeerDriverProcess& controller = StartController("controller", "hostpw", {"--close-after-frames", "1"});
  ExpectConnected(controller, host);

  // The captured desktop arrives: red, BT.601 (81, 90, 240) or full range (76, 85, 255).
  const std::regex colour_line(R"(colour y=(\d+) u=(\d+) v=(\d+))");
  EXPECT_TRUE(controller.WaitForLine(
      [&](const std::string& line) {
        std::smatch m;
        if (!std::regex_match(line, m, colour_line)) return false;
        return NearColour(std::stoi(m[1]), 81, 76) && NearColour(std::stoi(m[2]), 90, 85) &&
               NearColour(std::stoi(m[3]), 240, 255);
      },
      40s))
      << "controller:\n" << controller.Tail() << "host:\n" << host.Tail();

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

}  // namespace
}  // namespace brennvale

namespace brennvale {
namespace {

// What a client of `display` inside `ns` pastes from the CLIPBOARD selection.
std::string PasteIn(const NetworkNamespace& ns, const std::string& display) {
  std::string text;
  int status = -1;
  ns.Run([&] {
    ScopedEnv env("DISPLAY", display);
    status = testing::RunCommand({"xclip", "-o", "-selection", "clipboard"}, &text, 5s);
  });
  return status == 0 ? text : std::string();
}

bool WaitForPaste(const NetworkNamespace& ns, const std::string& display, const std::string& expected,
                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PasteIn(ns, display) == expected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Another application of `display` inside `ns` copies the text of `path`
// and owns the selection until stopped. Started through `ip netns exec` from
// this thread: a child started on a namespace thread would die with it.
bool CopyIn(const NetworkNamespace& ns, const std::string& display, const std::filesystem::path& path,
            const std::string& text, testing::ChildProcess* xclip) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  testing::ChildProcess::Options options;
  options.env = {"DISPLAY=" + display};
  return xclip->Start({"ip", "netns", "exec", ns.name(), "xclip", "-quiet", "-i", "-selection", "clipboard",
                       path.string()},
                      options);
}

TEST_F(SessionRuntimeNetnsTest, TextCopiedOnTheHostReachesTheControllersClipboardAndBack) {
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
  owners.clear();
  StopDrained(controller, "controller");
  StopDrained(host, "host");
}

}  // namespace
}  // namespace brennvale
