// The installed program, from a prefix (cmake --install) and from the
// Debian packages (cpack, unpacked with dpkg-deb -x into a root of the
// test's own): it starts with its main window on an X server of the test's
// own, from a folder outside the tree with a HOME of its own, and opens
// nothing of the source tree, the build tree or the dependency cache (every
// file system call it makes is traced); its desktop files validate; the
// signalling server's unit verifies and the installed server, with the
// installed configuration and a certificate filled in, answers a login.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packaging/testing/package_test_support.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/private_tmp.h"
#include "testing/raw_ws_peer.h"
#include "testing/signal_server_process.h"
#include "testing/spawn_process.h"
#include "testing/test_pki.h"
#include "testing/ws_test_client.h"

extern char** environ;

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using testing::Login;
using testing::ReadFile;
using testing::RunSaying;
using testing::WriteFile;

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The value of a key of a desktop entry's main group.
std::string DesktopKey(const std::string& entry, const std::string& key) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// The programs log in to the signalling server of a fresh configuration:
// the test and everything it starts live in a network namespace of their
// own with only loopback.
class LoopbackOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a private network namespace: " << strerror(errno);
    ASSERT_EQ(testing::RunCommand({"ip", "link", "set", "lo", "up"}), 0);
  }
};
[[maybe_unused]] const auto* const kLoopback = ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

// An installed program run the way a desktop runs it, under strace.
class InstalledProgram {
 public:
  explicit InstalledProgram(fs::path scratch) : scratch_(std::move(scratch)) {}
  ~InstalledProgram() { Stop(); }

  // Starts `command` (an installed program and its arguments) on an Xvfb and
  // session bus of its own, in a folder outside the tree, with its own HOME
  // and XDG folders and nothing else of this process's environment; false
  // with `error` when a part does not start.
  bool Start(const std::vector<std::string>& command, std::string* error) {
    if (!xvfb_.Start(testing::XvfbServer::Screen(800, 600), error)) return false;
    if (!bus_.Start(error)) return false;
    home_ = scratch_ / "home";
    const fs::path work = scratch_ / "work";
    const fs::path runtime = scratch_ / "run";
    for (const fs::path& dir : {home_, work, runtime}) fs::create_directories(dir);
    fs::permissions(runtime, fs::perms::owner_all);
    instance_ = "BvInstall" + std::to_string(getpid()) + "x" +
                std::to_string(Clock::now().time_since_epoch().count() % 1000000);
    trace_ = scratch_ / "trace.txt";
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
        "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
        "XDG_DATA_HOME=" + (home_ / ".local" / "share").string(),
        "XDG_STATE_HOME=" + (home_ / ".local" / "state").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "DISPLAY=" + xvfb_.display(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
        "LANG=C.UTF-8",
        // Locks and the activation socket of its own, apart from any other run.
        "BRENNVALE_TEST_INSTANCE_NAME=" + instance_,
    };
    std::vector<std::string> argv = {"/usr/bin/env", "-C", work.string(), "/usr/bin/strace", "-f", "-qq",
                                     "-e",           "trace=file",        "-o",              trace_.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    err_ = scratch_ / "program.err";
    tracer_ = testing::SpawnWithStderrFile(std::move(argv), std::move(env), err_.string());
    if (tracer_ <= 0) {
      *error = "cannot start strace";
      return false;
    }
    return true;
  }

  // The visible main window's X id; empty when none showed within `limit`.
  std::string WaitForMainWindow(std::chrono::milliseconds limit) {
    std::string id;
    WaitUntil(limit, [&] {
      std::string ids;
      testing::RunCommand({"env", "DISPLAY=" + xvfb_.display(), "xdotool", "search", "--onlyvisible", "--name",
                           "^Tolvaren$"},
                          &ids, 10s);
      std::istringstream in(ids);
      in >> id;
      return !id.empty() || Exited();
    });
    return id;
  }

  // SIGTERM to the program (the window's owner), then whatever of this run
  // is left; true when the program stopped by itself with status 0.
  bool Stop() {
    if (tracer_ <= 0) return true;
    bool clean = false;
    if (program_ > 0) {
      kill(program_, SIGTERM);
      clean = WaitUntil(20s, [&] { return Exited(); }) && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    for (pid_t pid : Processes()) kill(pid, SIGKILL);
    if (!Exited()) {
      kill(tracer_, SIGKILL);
      waitpid(tracer_, &status_, 0);
    }
    tracer_ = -1;
    bus_.Stop();
    xvfb_.Stop();
    // Each run's instance name is new, so its lock files would pile up in /tmp.
    if (!instance_.empty()) {
      std::error_code ec;
      for (const char* role : {"launcher", "client"}) {
        fs::remove(fs::path("/tmp") / (instance_ + "-" + std::to_string(geteuid()) + "-" + role + ".lock"), ec);
      }
    }
    return clean;
  }

  void set_program(pid_t pid) { program_ = pid; }
  // A client's command line on the program's display and session bus.
  std::vector<std::string> OnDisplay(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + xvfb_.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
    return argv;
  }
  std::string Err() const { return ReadFile(err_); }
  std::string Log() const { return ReadFile(home_ / ".local" / "state" / "Tolvaren" / "brennvale.log"); }
  std::string Trace() const { return ReadFile(trace_); }

 private:
  // strace exits with the program's status.
  bool Exited() {
    if (tracer_ <= 0) return true;
    if (exited_) return true;
    if (waitpid(tracer_, &status_, WNOHANG) == tracer_) exited_ = true;
    return exited_;
  }

  // The processes of this run, found by their instance name.
  std::vector<pid_t> Processes() const {
    std::vector<pid_t> out;
    const std::string marker = "BRENNVALE_TEST_INSTANCE_NAME=" + instance_ + std::string(1, '\0');
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ReadFile(entry.path() / "environ").find(marker) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
  }

  fs::path scratch_;
  fs::path home_;
  fs::path trace_;
  fs::path err_;
  std::string instance_;
  testing::XvfbServer xvfb_;
  testing::SessionBus bus_;
  pid_t tracer_ = -1;
  pid_t program_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// The traced lines that name a path of the checkout, the build tree or the
// dependency cache.
std::string TreePathsIn(const std::string& trace) {
  std::string found;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    for (const std::string& tree : testing::BuildPaths()) {
      if (line.find(tree) != std::string::npos) {
        found += line + "\n";
        break;
      }
    }
  }
  return found;
}

// Starts `command`, waits for the main window, checks it and what the
// program touched, and stops it.
void ExpectMainWindowTouchingNothingOfTheTree(const fs::path& scratch, const std::vector<std::string>& command,
                                              const std::string& window_class) {
  InstalledProgram program(scratch);
  std::string error;
  ASSERT_TRUE(program.Start(command, &error)) << error;
  // The UI toolkit under the sanitizers, and every call traced: slow.
  const std::string window = program.WaitForMainWindow(120s);
  ASSERT_FALSE(window.empty()) << "no main window\n" << program.Err() << program.Log();
  std::string owner;
  ASSERT_EQ(testing::RunCommand(program.OnDisplay({"xdotool", "getwindowpid", window}), &owner, 10s), 0);
  program.set_program(std::atoi(owner.c_str()));
  std::string wm_class;
  testing::RunCommand(program.OnDisplay({"xprop", "-id", window, "WM_CLASS"}), &wm_class, 10s);
  // The class the menu entry's StartupWMClass names, so a dock groups them.
  EXPECT_THAT(wm_class, HasSubstr("\"" + window_class + "\"")) << wm_class;
  EXPECT_TRUE(WaitUntil(30s, [&] { return program.Log().find("Main window shown") != std::string::npos; }))
      << program.Log();
  EXPECT_TRUE(program.Stop()) << "the program did not stop cleanly on SIGTERM\n" << program.Err();
  const std::string trace = program.Trace();
  ASSERT_THAT(trace, HasSubstr("execve(\"" + command.front() + "\"")) << "nothing was traced";
  ASSERT_THAT(trace, HasSubstr("brennvale_gui.node")) << "the traced program never loaded its addon";
  EXPECT_EQ(TreePathsIn(trace), "") << "the installed program touched the tree";
}

// The installed program as people and tools see it: its process is named
// Brennvale in ps and top (and so in the journal), and a screen reader finds
// the application Brennvale, not node, once accessibility is switched on.
void ExpectNamedBrennvale(const fs::path& scratch, const fs::path& program_file) {
  InstalledProgram program(scratch);
  std::string error;
  ASSERT_TRUE(program.Start({program_file.string()}, &error)) << error;
  const std::string window = program.WaitForMainWindow(120s);
  ASSERT_FALSE(window.empty()) << "no main window\n" << program.Err() << program.Log();
  std::string owner;
  ASSERT_EQ(testing::RunCommand(program.OnDisplay({"xdotool", "getwindowpid", window}), &owner, 10s), 0);
  const pid_t pid = std::atoi(owner.c_str());
  program.set_program(pid);
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/comm"), "Brennvale\n");
  for (const char* flag : {"IsEnabled", "ScreenReaderEnabled"}) {
    ASSERT_EQ(testing::RunCommand(program.OnDisplay({"gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                                                     "--object-path", "/org/a11y/bus", "--method",
                                                     "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", flag,
                                                     "<true>"}),
                                  nullptr, 20s),
              0)
        << flag;
  }
  std::string elements;
  EXPECT_TRUE(WaitUntil(60s, [&] {
    testing::RunCommand(program.OnDisplay({"/usr/bin/python3", BV_ATSPI_LABELS, "--unnamed"}), &elements, 20s);
    return elements.find("application\tBrennvale\n") != std::string::npos;
  })) << elements;
  EXPECT_THAT(elements, ::testing::Not(HasSubstr("application\tnode"))) << elements;
  EXPECT_TRUE(program.Stop()) << program.Err();
}

// Whether a hard link from `folder` to the system's Node can be made there.
bool NodeLinkable(const fs::path& folder) {
  struct stat here {}, node {};
  return stat(folder.c_str(), &here) == 0 && stat("/usr/bin/node", &node) == 0 && here.st_dev == node.st_dev;
}

// The installed server started with its installed configuration, the
// certificate lines filled in as an administrator would, answers a login
// with a new ID over TLS with that certificate.
void ExpectServerAnswersALogin(const fs::path& server, const fs::path& installed_config, const fs::path& scratch) {
  testing::TestPki pki;
  std::string config = ReadFile(installed_config);
  const auto fill = [&config](const std::string& line, const std::string& value) {
    const size_t at = config.find("#" + line);
    ASSERT_NE(at, std::string::npos) << "no line " << line << " in the configuration";
    const size_t end = config.find('\n', at);
    config.replace(at, end - at, line.substr(0, line.find('=') + 1) + " " + value);
  };
  fill("cert = /etc/brennvale/tls/server.pem", pki.valid().cert_path);
  fill("key = /etc/brennvale/tls/server.key", pki.valid().key_path);
  const fs::path filled = scratch / "signal-server.conf";
  WriteFile(filled, config);

  ::setenv("BV_SIGNAL_SERVER_BIN", server.c_str(), 1);
  testing::SignalServerOptions options;
  options.extra_args = {"--config", filled.string()};
  testing::SignalServerProcess process(options);
  std::string error;
  const bool started = process.Start(&error);
  ::unsetenv("BV_SIGNAL_SERVER_BIN");
  ASSERT_TRUE(started) << error;
  EXPECT_EQ(process.Fingerprint(), pki.valid().sha256_fingerprint) << "the configured certificate is served";
  testing::WsTestClient client(pki.ca_cert_path());
  ASSERT_TRUE(client.Connect(process.LocalhostUrl(), &error)) << error;
  ASSERT_TRUE(client.SendJson(Login()));
  const std::optional<nlohmann::json> reply = client.ReceiveType("login", 10s);
  ASSERT_TRUE(reply.has_value()) << process.Output();
  EXPECT_EQ(reply->value("status", ""), "success") << reply->dump();
  client.Close();
  // On the same port, the web client installed beside it.
  const fs::path page = server.parent_path().parent_path() / "share" / "brennvale-signal-server" / "web_client";
  for (const char* name : {"index.html", "app.js", "text_table.js", "icon.svg"}) {
    const std::string file = ReadFile(page / name);
    EXPECT_FALSE(file.empty()) << "no " << name << " in " << page;
    testing::RawWsPeer peer;
    ASSERT_TRUE(peer.ConnectTcp("127.0.0.1", static_cast<uint16_t>(process.port())) && peer.Tls());
    ASSERT_TRUE(peer.SendRaw(std::string("GET /") + name + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string head;
    EXPECT_EQ(peer.ReadResponseHead(&head), 200) << name << "\n" << head << process.Output();
    EXPECT_EQ(peer.ReadBytes(file.size()).value_or(""), file) << name;
  }
  EXPECT_THAT(process.Output(), HasSubstr("Serving the web client from " + page.string()));
  EXPECT_EQ(process.Stop(), 0) << process.Output();
}

// systemd-analyze verify on a unit; empty when it passes without a word.
std::string VerifyUnit(const fs::path& unit) {
  std::string said;
  const int status = RunSaying({"systemd-analyze", "verify", unit.string()}, &said, 60s);
  return status == 0 ? said : "status " + std::to_string(status) + ": " + said;
}

// Width and height from a PNG's header; {0, 0} when it is no PNG.
std::pair<int, int> PngSize(const fs::path& png) {
  const std::string data = ReadFile(png);
  if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || data.compare(12, 4, "IHDR") != 0) return {0, 0};
  const auto be32 = [&data](size_t at) {
    int value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
    return value;
  };
  return {be32(16), be32(20)};
}

// A prefix as cmake --install lays it out, shared by the suite.
class InstallPrefixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<testing::TempDir>("bv-install");
    prefix_ = scratch_->Path() / "prefix with space";
    for (const char* component : {"desktop", "signal_server"}) {
      std::string said;
      const int status = RunSaying({BV_CMAKE_COMMAND, "--install", BV_BUILD_DIR, "--prefix", prefix_.string(), "--strip",
                              "--component", component},
                             &said, 120s);
      ASSERT_EQ(status, 0) << said;
    }
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  fs::path Scratch(const std::string& name) const {
    const fs::path dir = scratch_->Path() / name;
    fs::create_directories(dir);
    return dir;
  }

  static std::unique_ptr<testing::TempDir> scratch_;
  static fs::path prefix_;
};
std::unique_ptr<testing::TempDir> InstallPrefixTest::scratch_;
fs::path InstallPrefixTest::prefix_;

// Started as the menu starts it: the entry's own command.
TEST_F(InstallPrefixTest, TheMenuEntryStartsTheProgramWithItsMainWindowTouchingNothingOfTheTree) {
  const std::string entry = ReadFile(prefix_ / "share" / "applications" / "net.brennvale.Brennvale.desktop");
  const std::string exec = DesktopKey(entry, "Exec");
  // The entry names the installed program; its path holds a space, which
  // the entry quotes.
  ASSERT_EQ(exec, "\"" + (prefix_ / "bin" / "brennvale").string() + "\"");
  ExpectMainWindowTouchingNothingOfTheTree(Scratch("run"), {(prefix_ / "bin" / "brennvale").string()},
                                           DesktopKey(entry, "StartupWMClass"));
}

// cmake --install links the system's Node under the program's name beside
// the addon, which the program runs while it is PATH's Node.
TEST_F(InstallPrefixTest, TheProgramIsBrennvaleOnTheAccessibilityBusAndInPs) {
  if (!NodeLinkable(prefix_)) GTEST_SKIP() << prefix_ << " is on another file system than /usr/bin/node";
  EXPECT_TRUE(fs::equivalent(prefix_ / "lib" / "brennvale" / "Brennvale", "/usr/bin/node"));
  ExpectNamedBrennvale(Scratch("named"), prefix_ / "bin" / "brennvale");
}

TEST_F(InstallPrefixTest, TheDesktopEntryTheIconsAndTheMetadataValidate) {
  const fs::path desktop = prefix_ / "share" / "applications" / "net.brennvale.Brennvale.desktop";
  std::string said;
  EXPECT_EQ(RunSaying({"desktop-file-validate", desktop.string()}, &said), 0) << said;
  EXPECT_EQ(said, "") << "no warning either";
  const std::string entry = ReadFile(desktop);
  EXPECT_EQ(DesktopKey(entry, "GenericName"), "Remote Desktop");
  EXPECT_EQ(DesktopKey(entry, "Categories"), "Network;RemoteAccess;");
  EXPECT_EQ(DesktopKey(entry, "StartupWMClass"), "brennvale");
  const std::string icon = DesktopKey(entry, "Icon");
  ASSERT_EQ(icon, "net.brennvale.Brennvale");
  const fs::path hicolor = prefix_ / "share" / "icons" / "hicolor";
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(PngSize(hicolor / folder / "apps" / (icon + ".png")), std::make_pair(size, size)) << folder;
  }
  EXPECT_THAT(ReadFile(hicolor / "scalable" / "apps" / (icon + ".svg")), HasSubstr("<svg"));

  const fs::path metainfo = prefix_ / "share" / "metainfo" / "net.brennvale.Brennvale.metainfo.xml";
  EXPECT_EQ(RunSaying({"appstreamcli", "validate", "--no-net", metainfo.string()}, &said), 0) << said;
  EXPECT_THAT(ReadFile(metainfo), HasSubstr("<launchable type=\"desktop-id\">net.brennvale.Brennvale.desktop<"));
}

TEST_F(InstallPrefixTest, HelpAndVersionPrintAndExitWithoutADisplay) {
  const std::string program = (prefix_ / "bin" / "brennvale").string();
  for (const char* option : {"--help", "--version"}) {
    std::string said;
    EXPECT_EQ(RunSaying({"env", "-i", "HOME=" + Scratch("help").string(), program, option}, &said, 20s), 0) << option;
    EXPECT_THAT(said, HasSubstr(option == std::string("--help") ? "Usage: brennvale" : "Brennvale " BV_VERSION)) << said;
    EXPECT_THAT(said, ::testing::Not(HasSubstr("cannot start"))) << said;
  }
  EXPECT_FALSE(fs::exists(Scratch("help") / ".local")) << "no log, no state";
  for (const char* server : {"brennvale-signal-server", "brennvale_signal_server"}) {
    std::string said;
    EXPECT_EQ(RunSaying({(prefix_ / "bin" / server).string(), "--help"}, &said, 20s), 0) << server;
    EXPECT_THAT(said, HasSubstr("--config FILE")) << server;
  }
}

// A piece the program needs, missing: one line naming it, status 1.
TEST_F(InstallPrefixTest, AMissingPieceOrAnOldNodeStopsTheStartWithOneLine) {
  const std::string program = (prefix_ / "bin" / "brennvale").string();
  const fs::path host = prefix_ / "lib" / "brennvale" / "ui_host.js";
  const fs::path moved = prefix_ / "lib" / "brennvale" / "ui_host.js.away";
  const std::string display = std::string("DISPLAY=") + ":0";
  std::string said;
  fs::rename(host, moved);
  EXPECT_EQ(RunSaying({"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + Scratch("missing").string(), display, program}, &said,
                20s),
            1);
  fs::rename(moved, host);
  EXPECT_EQ(said, "Brennvale: cannot start the user interface: " + host.string() + " is missing\n");

  EXPECT_EQ(RunSaying({"env", "-i", "PATH=/nonexistent", "HOME=" + Scratch("missing").string(), display, program}, &said, 20s),
            1);
  EXPECT_EQ(said, "Brennvale: cannot start the user interface: Node.js (node) is not installed: it is not in PATH\n");

  // A Node that says it is 16: the system's with its version changed.
  const fs::path old = Scratch("old-node");
  WriteFile(old / "pretend.js",
            "Object.defineProperty(process, 'version', { value: 'v16.20.2' });\n"
            "Object.defineProperty(process, 'versions', { value: { ...process.versions, node: '16.20.2' } });\n");
  WriteFile(old / "node", "#!/bin/sh\nexec /usr/bin/node --require " + (old / "pretend.js").string() + " \"$@\"\n");
  fs::permissions(old / "node", fs::perms::owner_all);
  EXPECT_EQ(RunSaying({"env", "-i", "PATH=" + old.string() + ":/usr/bin:/bin", "HOME=" + Scratch("missing").string(),
                 display, program},
                &said, 20s),
            1);
  // Named by the Node binary the wrapper runs.
  EXPECT_EQ(said, "Brennvale: cannot start the user interface: it needs Node.js 18 or newer, and /usr/bin/node is "
                  "v16.20.2\n");
}

TEST_F(InstallPrefixTest, TheServersUnitVerifiesAndTheInstalledServerAnswersALogin) {
  const fs::path unit = prefix_ / "lib" / "systemd" / "system" / "brennvale-signal-server.service";
  const std::string text = ReadFile(unit);
  // Quoted: the prefix holds a space.
  EXPECT_THAT(text, HasSubstr("\nExecStart=\"" + (prefix_ / "bin" / "brennvale-signal-server").string() + "\" --config \"" +
                              (prefix_ / "etc" / "brennvale" / "signal-server.conf").string() + "\"\n"));
  for (const char* setting : {"ProtectSystem=strict", "NoNewPrivileges=yes", "PrivateTmp=yes",
                              "StateDirectory=brennvale-signal-server", "User=brennvale-signal"}) {
    EXPECT_THAT(text, HasSubstr(std::string("\n") + setting + "\n"));
  }
  EXPECT_EQ(VerifyUnit(unit), "");
  EXPECT_THAT(ReadFile(prefix_ / "lib" / "sysusers.d" / "brennvale-signal-server.conf"),
              HasSubstr("\nu brennvale-signal "));
  ExpectServerAnswersALogin(prefix_ / "bin" / "brennvale-signal-server",
                            prefix_ / "etc" / "brennvale" / "signal-server.conf", Scratch("server"));
}

// The Debian packages, built once for the suite and unpacked.
class DebianPackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<testing::TempDir>("bv-deb");
    const fs::path out = scratch_->Path() / "packages";
    std::string said;
    ASSERT_EQ(RunSaying({BV_CPACK_COMMAND, "-G", "DEB", "--config", std::string(BV_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                   out.string()},
                  &said, 150s),
              0)
        << said;
    std::string arch;
    ASSERT_EQ(testing::RunCommand({"dpkg", "--print-architecture"}, &arch), 0);
    arch = arch.substr(0, arch.find('\n'));
    app_deb_ = out / ("brennvale_" BV_VERSION "_" + arch + ".deb");
    server_deb_ = out / ("brennvale-signal-server_" BV_VERSION "_" + arch + ".deb");
    ASSERT_TRUE(fs::is_regular_file(app_deb_)) << said;
    ASSERT_TRUE(fs::is_regular_file(server_deb_)) << said;
    root_ = scratch_->Path() / "root";
    for (const fs::path& deb : {app_deb_, server_deb_}) {
      ASSERT_EQ(RunSaying({"dpkg-deb", "-x", deb.string(), root_.string()}, &said), 0) << said;
    }
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static std::string Field(const fs::path& deb, const std::string& field) {
    std::string value;
    testing::RunCommand({"dpkg-deb", "-f", deb.string(), field}, &value);
    return value;
  }
  fs::path Scratch(const std::string& name) const {
    const fs::path dir = scratch_->Path() / name;
    fs::create_directories(dir);
    return dir;
  }

  static std::unique_ptr<testing::TempDir> scratch_;
  static fs::path app_deb_;
  static fs::path server_deb_;
  static fs::path root_;
};
std::unique_ptr<testing::TempDir> DebianPackageTest::scratch_;
fs::path DebianPackageTest::app_deb_;
fs::path DebianPackageTest::server_deb_;
fs::path DebianPackageTest::root_;

TEST_F(DebianPackageTest, ThePackagesDependOnNodeAndWhatTheirBinariesLink) {
  const std::string depends = Field(app_deb_, "Depends");
  EXPECT_THAT(depends, HasSubstr("nodejs (>= 18)"));
  // From dpkg-shlibdeps: the libraries of the program and its addon.
  for (const char* library : {"libc6", "libssl3", "libx11-6", "libpulse0", "libopus0"}) {
    EXPECT_THAT(depends, HasSubstr(library)) << depends;
  }
  EXPECT_THAT(Field(server_deb_, "Depends"), HasSubstr("libssl3"));
  // The private libraries ship with the program, found through its RUNPATH.
  EXPECT_TRUE(fs::is_regular_file(root_ / "usr" / "lib" / "brennvale" / "libsorvane.so"));
  std::string dynamic;
  testing::RunCommand({"readelf", "-d", (root_ / "usr" / "bin" / "brennvale").string()}, &dynamic);
  EXPECT_THAT(dynamic, HasSubstr("[$ORIGIN/../lib/brennvale]"));
  std::string conffiles;
  testing::RunCommand({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$0\" | tar -xO ./conffiles", server_deb_.string()},
                      &conffiles);
  EXPECT_EQ(conffiles, "/etc/brennvale/signal-server.conf\n");
}

// A package's copyright file as Debian's own parser reads it, strictly: its
// header's licence, and each Files paragraph's patterns, licence and comment
// (lines joined); the licence names it defines. Fails on a file that is not
// machine-readable or names a licence it does not define.
nlohmann::json ParsedCopyright(const fs::path& file) {
  static constexpr char kParse[] = R"(
import json, re, sys, warnings
warnings.simplefilter("error")
from debian import copyright
with open(sys.argv[1], encoding="utf-8") as f:
    c = copyright.Copyright(f, strict=True)
defined = [p.license.synopsis for p in c.all_license_paragraphs()]
files = [{"files": list(p.files), "license": p.license.synopsis, "comment": " ".join((p.comment or "").split())}
         for p in c.all_files_paragraphs()]
for name in [c.header.license.synopsis] + [n for p in files for n in re.split(r",?\s+(?:and|or)\s+", p["license"])]:
    if name not in defined:
        sys.exit("no text of the licence " + name)
print(json.dumps({"license": c.header.license.synopsis, "paragraphs": files, "defined": defined}))
)";
  std::string out;
  const int status = RunSaying({"/usr/bin/python3", "-c", kParse, file.string()}, &out);
  EXPECT_EQ(status, 0) << file << ": " << out;
  return nlohmann::json::parse(out, nullptr, false);
}

// Each package's copyright file names every component the records say it
// carries, in the Files paragraph of each installed file that carries it,
// with the version the about page shows: the two are made from the same
// records.
TEST_F(DebianPackageTest, TheCopyrightFilesAreMachineReadableAndNameWhatEachPackageCarries) {
  const nlohmann::json records = nlohmann::json::parse(ReadFile(BV_COMPONENT_RECORDS_JSON));
  const nlohmann::json about = nlohmann::json::parse(ReadFile(BV_ABOUT_DOCUMENT_JSON));
  const struct {
    const char* package;
    const char* license;  // of the package as a whole
  } packages[] = {{"brennvale", "GPL-3.0-only"}, {"brennvale-signal-server", "GPL-3.0-or-later"}};
  for (const auto& package : packages) {
    SCOPED_TRACE(package.package);
    const nlohmann::json parsed = ParsedCopyright(root_ / "usr" / "share" / "doc" / package.package / "copyright");
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["license"], package.license);
    int carried = 0;
    for (const nlohmann::json& record : records["components"]) {
      if (!record.contains("in") || !record["in"].contains(package.package)) continue;
      ++carried;
      std::string version;
      for (const nlohmann::json& shown : about["components"]) {
        if (shown["id"] == record["id"]) version = shown["version"];
      }
      ASSERT_FALSE(version.empty()) << record["id"] << " is not on the about page";
      const std::string named = record["name"].get<std::string>() + " " + version + " (";
      for (const std::string pattern : record["in"][package.package]) {
        bool found = false;
        for (const nlohmann::json& paragraph : parsed["paragraphs"]) {
          const auto& files = paragraph["files"];
          if (std::find(files.begin(), files.end(), pattern) == files.end()) continue;
          found = pattern == "*" || paragraph["comment"].get<std::string>().find(named) != std::string::npos;
        }
        EXPECT_TRUE(found) << named << " in " << pattern << "\n" << parsed.dump(1);
      }
    }
    EXPECT_GE(carried, 5);
  }
}

// Neither errors nor warnings; what packaging/debian/lintian-overrides
// hides says why beside each line.
TEST_F(DebianPackageTest, LintianFindsNoErrorsOrWarnings) {
  std::string said;
  EXPECT_EQ(RunSaying({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", app_deb_.string(),
                       server_deb_.string()},
                      &said, 150s),
            0)
      << said;
  EXPECT_THAT(said, ::testing::Not(::testing::ContainsRegex("(^|\n)[EW]: "))) << said;
}

// The application package's scripts, run on the unpacked root as dpkg runs
// them (DPKG_ROOT): the postinst links Node's file under the program's name,
// the trigger on /usr/bin/node links it again once Node's package replaced
// that file, and prerm (or postrm, when another package took every file)
// takes the link away before dpkg removes its folder.
TEST_F(DebianPackageTest, ItsScriptsKeepNodeUnderTheProgramsNameAndTheProgramIsBrennvale) {
  if (!NodeLinkable(root_)) GTEST_SKIP() << root_ << " is on another file system than /usr/bin/node";
  const fs::path control = Scratch("control");
  std::string said;
  ASSERT_EQ(RunSaying({"dpkg-deb", "-e", app_deb_.string(), control.string()}, &said), 0) << said;
  EXPECT_EQ(ReadFile(control / "triggers"), "interest-noawait /usr/bin/node\n");
  const fs::path node = root_ / "usr" / "bin" / "node";  // as nodejs installs it, here the system's own
  const fs::path named = root_ / "usr" / "lib" / "brennvale" / "Brennvale";
  fs::create_hard_link("/usr/bin/node", node);
  const auto run = [&](const std::string& script, const std::string& action, const std::string& argument = "") {
    std::vector<std::string> argv = {"env", "DPKG_ROOT=" + root_.string(), (control / script).string(), action};
    if (!argument.empty()) argv.push_back(argument);
    std::string out;
    EXPECT_EQ(RunSaying(argv, &out), 0) << script << " " << action << ": " << out;
  };
  run("postinst", "configure");
  EXPECT_TRUE(fs::equivalent(named, node));
  ExpectNamedBrennvale(Scratch("named"), root_ / "usr" / "bin" / "brennvale");

  // An upgrade of Node: a new file at /usr/bin/node, then the trigger.
  const fs::path upgraded = root_ / "usr" / "bin" / "node.new";
  ASSERT_TRUE(fs::copy_file("/usr/bin/node", upgraded));
  fs::rename(upgraded, node);
  EXPECT_FALSE(fs::equivalent(named, node));
  run("postinst", "triggered", "/usr/bin/node");
  EXPECT_TRUE(fs::equivalent(named, node));

  const struct {
    const char* script;
    const char* action;
  } removals[] = {{"prerm", "remove"}, {"prerm", "upgrade"}, {"postrm", "disappear"}};
  for (const auto& removal : removals) {
    run("postinst", "configure");
    ASSERT_TRUE(fs::exists(named));
    run(removal.script, removal.action);
    EXPECT_FALSE(fs::exists(named)) << removal.script << " " << removal.action;
  }
  fs::remove(node);
  run("postinst", "configure");
  EXPECT_FALSE(fs::exists(named)) << "no Node, no link";
}

TEST_F(DebianPackageTest, TheUnpackedProgramShowsItsMainWindowTouchingNothingOfTheTree) {
  const std::string entry = ReadFile(root_ / "usr" / "share" / "applications" / "net.brennvale.Brennvale.desktop");
  EXPECT_EQ(DesktopKey(entry, "Exec"), "/usr/bin/brennvale");
  ExpectMainWindowTouchingNothingOfTheTree(Scratch("run"), {(root_ / "usr" / "bin" / "brennvale").string()},
                                           DesktopKey(entry, "StartupWMClass"));
}

// The unit names /usr/bin and /etc; verified with those paths moved into
// the unpacked root, where the program and its configuration are.
TEST_F(DebianPackageTest, TheUnpackedServersUnitVerifiesAndTheServerAnswersALogin) {
  const fs::path unit = root_ / "lib" / "systemd" / "system" / "brennvale-signal-server.service";
  std::string text = ReadFile(unit);
  const std::string exec = "ExecStart=/usr/bin/brennvale-signal-server --config /etc/brennvale/signal-server.conf\n";
  ASSERT_THAT(text, HasSubstr("\n" + exec));
  text.replace(text.find(exec), exec.size(),
               "ExecStart=" + (root_ / "usr" / "bin" / "brennvale-signal-server").string() + " --config " +
                   (root_ / "etc" / "brennvale" / "signal-server.conf").string() + "\n");
  const fs::path moved = Scratch("unit") / "brennvale-signal-server.service";
  WriteFile(moved, text);
  EXPECT_EQ(VerifyUnit(moved), "");
  EXPECT_TRUE(fs::is_symlink(root_ / "usr" / "bin" / "brennvale_signal_server"));
  ExpectServerAnswersALogin(root_ / "usr" / "bin" / "brennvale-signal-server",
                            root_ / "etc" / "brennvale" / "signal-server.conf", Scratch("server"));
}

}  // namespace
}  // namespace brennvale
