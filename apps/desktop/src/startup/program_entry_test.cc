// Runs the built executable as real processes in a private HOME, each test
// with an instance name of its own so parallel runs never share a lock.

#include <atspi/atspi.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/ui_runtime/testing/atspi_tree.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "config_center/config_center.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/property_list.h"
#include "settings/settings_manager.h"
#include "trust/credential_store.h"
#include "shell/activation_endpoint.h"
#include "updates/maintenance_status.h"

extern char** environ;

#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/spawn_process.h"
#include "testing/text_pattern.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// GUI starts need a display and a session bus: the test process runs a
// private Xvfb and bus for the programs it starts, stopped at the end.
// Without a bus, D-Bus clients in the GUI would autolaunch one of their own
// on the display, which outlives the test and shows up among its processes.
// A started GUI logs in to the signalling server of a fresh config, so the
// test and everything it starts live in a network namespace of their own
// with only loopback.
class PrivateDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a private network namespace: " << strerror(errno);
    ASSERT_EQ(brennvale::testing::RunCommand({"ip", "link", "set", "lo", "up"}), 0);
    brennvale::testing::XvfbServer::Options options;
    options.width = 640;
    options.height = 480;
    std::string error;
    ASSERT_TRUE(xvfb_.Start(options, &error)) << error;
    xvfb_.Export();
    ASSERT_TRUE(bus_.Start(&error)) << error;
    bus_.Export();
  }
  void TearDown() override {
    bus_.Stop();
    xvfb_.Stop();
  }

 private:
  brennvale::testing::XvfbServer xvfb_;
  brennvale::testing::SessionBus bus_;
};
[[maybe_unused]] const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

class ProgramEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.Path();
    name_ = "BvTest" + std::to_string(getpid()) + "x" + std::to_string(Clock::now().time_since_epoch().count() % 100000);
    exe_ = BRENNVALE_EXE;
    log_ = home_ / ".local" / "state" / "Tolvaren" / "brennvale.log";
    entry_ = home_ / ".config" / "autostart" / "Brennvale.desktop";
    config_ = home_ / ".cache" / "Tolvaren" / "config.ini";
  }

  void TearDown() override {
    // End whatever this test started (found by its instance name), then clean up.
    for (pid_t pid : OurProcesses()) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    std::error_code ec;
    for (const char* role : {"launcher", "client"})
      fs::remove_all("/tmp/" + name_ + "-" + std::to_string(geteuid()) + "-" + role + ".lock", ec);
  }

  std::vector<pid_t> OurProcesses() const {
    std::vector<pid_t> out;
    const std::string marker = "BRENNVALE_TEST_INSTANCE_NAME=" + name_;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid_text = entry.path().filename().string();
      if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string env = ReadFile(entry.path() / "environ");
      if (env.find(marker + std::string(1, '\0')) == std::string::npos) continue;
      const pid_t pid = std::stoi(pid_text);
      if (!ProcessGone(pid)) out.push_back(pid);
    }
    return out;
  }

  // The command lines of OurProcesses(), for failure messages.
  std::string DescribeOurProcesses() const {
    std::string out;
    for (const pid_t pid : OurProcesses()) {
      std::string line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      out += std::to_string(pid) + ": " + line + "\n";
    }
    return out;
  }

  // Starts the executable; stderr goes to a file named after the run.
  pid_t Start(const std::vector<std::string>& args, const std::string& tag, const std::string& exe = "") {
    std::vector<std::string> argv_text = {exe.empty() ? exe_ : exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("BRENNVALE_TEST_", 0) == 0) continue;
      bool dropped = false;
      for (const std::string& name : drop_env_) dropped = dropped || v.rfind(name + "=", 0) == 0;
      if (!dropped) env_text.push_back(v);
    }
    env_text.insert(env_text.end(), extra_env_.begin(), extra_env_.end());
    env_text.push_back("HOME=" + home_.string());
    env_text.push_back("BRENNVALE_TEST_INSTANCE_NAME=" + name_);
    const std::string err_path = (home_ / (tag + ".err")).string();
    const pid_t pid = brennvale::testing::SpawnWithStderrFile(std::move(argv_text), std::move(env_text), err_path);
    children_.push_back(pid);
    return pid;
  }

  // Runs to the end (bounded); returns the exit status or -1.
  int RunToEnd(const std::vector<std::string>& args, const std::string& tag, std::chrono::seconds limit = 20s,
               const std::string& exe = "") {
    const pid_t pid = Start(args, tag, exe);
    const auto end = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  std::string Err(const std::string& tag) { return ReadFile(home_ / (tag + ".err")); }
  std::string Log() { return ReadFile(log_); }

  // The pid the GUI logs when its main loop starts, waiting for the count-th such line.
  // A GUI start loads the UI toolkit under the sanitizers first, which takes
  // many seconds when the whole test suite shares the machine.
  pid_t WaitForMainLoop(size_t count = 1, std::chrono::milliseconds limit = 45s) {
    pid_t found = -1;
    WaitUntil(limit, [&] {
      const std::string log = Log();
      const std::string key = "Entering the main loop (pid ";
      size_t n = 0;
      for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        if (++n == count) found = std::atoi(log.c_str() + at + key.size());
      }
      return n >= count;
    });
    return found;
  }

  void StopGui(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    const bool ok = WaitUntil(10s, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    ASSERT_TRUE(ok) << "GUI did not stop on SIGTERM\n" << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  void WriteConfig(const std::string& body) {
    fs::create_directories(config_.parent_path());
    std::ofstream(config_) << "[Settings]\n" << body;
  }

  // The arguments the autostart entry starts; empty when there is none.
  std::vector<std::string> AutostartArguments() const {
    const std::optional<platform::DesktopEntry> entry = platform::ReadDesktopEntry(entry_);
    if (!entry) return {};
    return platform::ParseExecArguments(entry->Get("Exec").value_or("")).value_or(std::vector<std::string>{});
  }
  // What desktop-file-validate says against the file; empty when it takes it
  // without a word.
  static std::string Validate(const fs::path& file) {
    std::string said;
    const int status = testing::RunCommand({"sh", "-c", "desktop-file-validate \"$0\" 2>&1", file.string()}, &said);
    return status == 0 ? said : "status " + std::to_string(status) + ": " + said;
  }

  testing::TempDir temp_{"bv-entry"};
  fs::path home_;
  std::string name_;
  std::string exe_;
  fs::path log_;
  fs::path entry_;  // the autostart entry
  fs::path config_;
  std::vector<pid_t> children_;
  std::vector<std::string> drop_env_;  // variables the started processes do not get
  std::vector<std::string> extra_env_;  // "NAME=value" the started processes get
};

TEST_F(ProgramEntryTest, SecondStartPrintsMessageActivatesAndExits) {
  // Secrets in the settings must never reach a log line.
  WriteConfig("signaling_proxy = http://alice:S3cretPw0rd@127.0.0.1:3128\n"
              "signaling_proxy_bad = socks9://bob:An0therSecret@\n");
  const pid_t first = Start({}, "first");
  ASSERT_EQ(WaitForMainLoop(), first) << Err("first");
  // The executable handed its GUI start to Node, in the same process, run
  // under the program's name.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/exe").filename().string(), "Brennvale");
  EXPECT_THAT(Log(), HasSubstr("Logger initialized"));
  EXPECT_THAT(Log(), HasSubstr("Build identity: Brennvale="));
  EXPECT_TRUE(fs::exists(config_));
  // The log is the user's own state, where XDG keeps it, for nobody else.
  EXPECT_EQ(fs::status(log_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(log_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& file : fs::directory_iterator(log_.parent_path())) {
    EXPECT_EQ(file.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file.path();
  }
  EXPECT_FALSE(fs::exists(home_ / "Library"));

  EXPECT_EQ(RunToEnd({}, "second"), 0);
  EXPECT_EQ(Err("second"), "Brennvale is already running for this user.\n");
  EXPECT_TRUE(WaitUntil(3s, [&] { return testing::CountOf(Log(), "Activation received") == 1; }));

  EXPECT_EQ(RunToEnd({"--autostart"}, "autostart"), 0);
  EXPECT_EQ(Err("autostart"), "Brennvale is already running for this user.\n");
  EXPECT_EQ(RunToEnd({"--child"}, "child"), 0);
  EXPECT_EQ(Err("child"), "Brennvale is already running for this user.\n");
  std::this_thread::sleep_for(400ms);  // a few ticks
  EXPECT_EQ(testing::CountOf(Log(), "Activation received"), 1u) << "--autostart and --child never activate";
  EXPECT_EQ(testing::CountOf(Log(), "Logger initialized"), 1u) << "second starts never touch the log";
  // A plain second start behind them does activate, and is the second one.
  EXPECT_EQ(RunToEnd({}, "third"), 0);
  EXPECT_TRUE(WaitUntil(3s, [&] { return testing::CountOf(Log(), "Activation received") == 2; }));

  StopGui(first);
  EXPECT_THAT(Log(), HasSubstr("Shutdown complete"));
  EXPECT_EQ(testing::CountOf(Log(), "Activation received"), 2u) << "--autostart and --child never activate";
  EXPECT_THAT(Log(), Not(HasSubstr("S3cretPw0rd")));
  EXPECT_THAT(Log(), Not(HasSubstr("An0therSecret")));
}

// Settings the store corrects and warns about on every load: a second start
// leaves them to the running instance, and writes no log of its own in the
// folder it was started from. The running instance reports them in its log.
TEST_F(ProgramEntryTest, SecondStartLeavesTheConfigurationAndTheLogAlone) {
  const std::string settings = "signaling_proxy = socks9://x@\ndirect_start_bitrate_bps = 5\n";
  WriteConfig(settings);
  drop_env_ = {"SLINT_BACKEND"};
  const fs::path cwd = home_ / "elsewhere";
  fs::create_directories(cwd);
  const std::vector<std::string> from_cwd = {"-c", "cd \"$0\" && exec \"$1\"", cwd.string(), exe_};
  const pid_t first = Start(from_cwd, "first", "/bin/sh");
  ASSERT_EQ(WaitForMainLoop(), first) << Err("first");
  EXPECT_THAT(Log(), HasSubstr("Invalid direct_start_bitrate_bps configuration"));
  EXPECT_THAT(Log(), HasSubstr("Using Slint backend: winit-skia"));
  EXPECT_NE(ReadFile(config_).find("direct_start_bitrate_bps = 2500000"), std::string::npos) << ReadFile(config_);

  // Edited by hand again while the first instance runs.
  WriteConfig(settings);
  const std::string before = ReadFile(config_);
  struct stat old_file {};
  ASSERT_EQ(stat(config_.c_str(), &old_file), 0);
  EXPECT_EQ(RunToEnd(from_cwd, "second", 20s, "/bin/sh"), 0);
  EXPECT_EQ(Err("second"), "Brennvale is already running for this user.\n");
  struct stat new_file {};
  ASSERT_EQ(stat(config_.c_str(), &new_file), 0);
  EXPECT_EQ(ReadFile(config_), before);
  EXPECT_EQ(new_file.st_ino, old_file.st_ino) << "config.ini was replaced";
  EXPECT_FALSE(fs::exists(cwd / "logs")) << "a log written before the logger existed";
  EXPECT_EQ(testing::CountOf(Log(), "Logger initialized"), 1u);
  EXPECT_EQ(testing::CountOf(Log(), "Invalid direct_start_bitrate_bps configuration"), 1u);
  StopGui(first);
}

// The started program keeps its credential cache enciphered under a key in
// the Secret Service, and finds it again after a restart.
TEST_F(ProgramEntryTest, TheCredentialCacheIsKeptUnderAKeyInTheSecretServiceAndReadBackOnRestart) {
  testing::SessionBus keyring;
  testing::SessionBus::Options options;
  options.secret_service = true;
  std::string error;
  ASSERT_TRUE(keyring.Start(options, &error)) << error;
  drop_env_ = {"DBUS_SESSION_BUS_ADDRESS"};
  extra_env_ = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.address()};
  const fs::path cache = config_.parent_path() / kCacheV3File;

  const pid_t first = Start({}, "first");
  ASSERT_EQ(WaitForMainLoop(), first) << Err("first");
  ASSERT_TRUE(WaitUntil(20s, [&] { return fs::exists(cache); })) << Log();
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string vault;
  ASSERT_EQ(testing::RunCommand({"env", "DBUS_SESSION_BUS_ADDRESS=" + keyring.address(), "secret-tool", "lookup",
                                 "service", credential_store::kVaultService, "account",
                                 credential_store::kVaultAccount},
                                &vault),
            0);
  EXPECT_THAT(vault, HasSubstr(std::string("connection/") + kCacheKeyAccount));
  StopGui(first);

  const pid_t second = Start({}, "second");
  const pid_t looped = WaitForMainLoop(2);
  if (looped != second) {
    std::string stacks;
    testing::RunCommand({"gdb", "-p", std::to_string(second), "-batch", "-ex", "thread apply all bt"}, &stacks, 30s);
    std::string listing, rotated;
    testing::RunCommand({"ls", "-la", log_.parent_path().string()}, &listing);
    testing::RunCommand({"sh", "-c", "cut -c 1-160 '" + (log_.parent_path() / "brennvale.1.log").string() + "' 2>/dev/null | sed 's/^.\\{34\\}//' | sort | uniq -c | sort -rn | head -20"}, &rotated);
    ADD_FAILURE() << stacks << "\nLOG:\n" << Log() << "\nDIR:\n" << DescribeOurProcesses() << listing << rotated;
  }
  ASSERT_EQ(looped, second) << Err("second");
  EXPECT_TRUE(WaitUntil(20s, [&] { return testing::CountOf(Log(), "Load settings from v3 cache file") == 1; })) << Log();
  StopGui(second);
  EXPECT_EQ(testing::CountOf(Log(), "Credential cache not written"), 0u);
  EXPECT_EQ(testing::CountOf(Log(), "Credential cache kept unread"), 0u);
}

// Without a Secret Service the program runs, says why it keeps its
// identity for this run only, and writes no cache.
TEST_F(ProgramEntryTest, WithoutASecretServiceNoCredentialCacheIsWritten) {
  const pid_t first = Start({}, "first");
  ASSERT_EQ(WaitForMainLoop(), first) << Err("first");
  EXPECT_TRUE(WaitUntil(20s, [&] {
    return Log().find("No credential store (Secret Service): the device identity is kept for this run only") !=
           std::string::npos;
  })) << Log();
  StopGui(first);
  for (const char* name : {kCacheV3File, kCacheV2File, kCacheV1File})
    EXPECT_FALSE(fs::exists(config_.parent_path() / name)) << name;
}

TEST_F(ProgramEntryTest, BadActivationDatagramsAreLoggedNotFatal) {
  const pid_t first = Start({}, "first");
  ASSERT_EQ(WaitForMainLoop(), first);
  EXPECT_TRUE(fs::exists(config_)) << "config.ini written on a fresh account";
  std::string error;
  const std::string path = ActivationSocketPath(name_, error);
  ASSERT_FALSE(path.empty()) << error;
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  for (const std::string& junk : {std::string("hello"), std::string("Tolvaren.Activate.v1x"), std::string(4118, 'a')})
    sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  close(fd);
  EXPECT_TRUE(WaitUntil(10s, [&] { return Log().find("invalid activation datagram") != std::string::npos; }));
  EXPECT_FALSE(ProcessGone(first));
  EXPECT_EQ(RunToEnd({}, "second"), 0);
  EXPECT_TRUE(WaitUntil(3s, [&] { return testing::CountOf(Log(), "Activation received") == 1; }));
  StopGui(first);
}

// The user's first view: the started program maps a top-level window
// titled as the main window on the display (the hub window stays
// unmapped); asked to quit, it takes the window down and exits cleanly.
TEST_F(ProgramEntryTest, TheMainWindowIsMappedAndQuittingEndsTheProgramCleanly) {
  // A desktop's Secret Service: without one a notice covers the window.
  testing::SessionBus keyring;
  testing::SessionBus::Options options;
  options.secret_service = true;
  std::string error;
  ASSERT_TRUE(keyring.Start(options, &error)) << error;
  drop_env_ = {"DBUS_SESSION_BUS_ADDRESS"};
  extra_env_ = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.address()};
  const pid_t gui = Start({}, "gui");
  ASSERT_EQ(WaitForMainLoop(), gui) << Err("gui");
  const auto visible_windows = [](const std::string& title) {
    std::string ids;
    testing::RunCommand({"xdotool", "search", "--onlyvisible", "--name", title}, &ids, 10s);
    std::vector<std::string> out;
    std::istringstream in(ids);
    for (std::string id; in >> id;) out.push_back(id);
    return out;
  };
  std::vector<std::string> mains;
  ASSERT_TRUE(WaitUntil(30s, [&] { return !(mains = visible_windows("^Tolvaren$")).empty(); }))
      << Err("gui") << Log();
  ASSERT_EQ(mains.size(), 1u);
  std::string info;
  ASSERT_EQ(testing::RunCommand({"xwininfo", "-id", mains[0]}, &info, 10s), 0);
  EXPECT_THAT(info, HasSubstr("Map State: IsViewable"));
  std::string owner;
  testing::RunCommand({"xdotool", "getwindowpid", mains[0]}, &owner, 10s);
  EXPECT_EQ(std::atoi(owner.c_str()), gui) << "the window belongs to the started program";
  EXPECT_TRUE(visible_windows("^Tolvaren .").empty()) << "the hub window opens only on request";
  EXPECT_THAT(Log(), HasSubstr("Main window shown"));
  // The window paints the main window: its empty main panel between the
  // sidebar and the cards, with text and controls around it.
  std::string geometry;
  testing::RunCommand({"xdotool", "getwindowgeometry", "--shell", mains[0]}, &geometry, 10s);
  const auto field = [&](const std::string& key) {
    const size_t at = geometry.find(key + "=");
    return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + key.size() + 1);
  };
  const int left = field("X"), top = field("Y");
  ui::Image shot;
  const bool painted = WaitUntil(20s, [&] {
    shot = ui::testing::GrabScreen(640, 480);
    return ui::testing::Near(ui::testing::PixelAt(shot, left + 225, top + 300), 0xf5f6f8, 2) &&
           ui::testing::DistinctColours(shot) > 20;
  });
  EXPECT_TRUE(painted) << "panel pixel " << std::hex << ui::testing::PixelAt(shot, left + 225, top + 300) << std::dec
                       << ", " << ui::testing::DistinctColours(shot) << " colours";

  StopGui(gui);
  EXPECT_THAT(Log(), HasSubstr("Shutdown complete"));
  EXPECT_TRUE(visible_windows("^Tolvaren").empty());
}

// The UI backend comes from SLINT_BACKEND when it is set and not empty,
// otherwise from the configuration ("auto" is "winit-skia", which draws
// with Skia's own raster on the test's X server: it has no direct
// rendering); the program picks it before the UI host starts any thread.
TEST_F(ProgramEntryTest, TheUiBackendIsTheRequestedOneOrTheConfiguredOne) {
  struct Row {
    const char* name;
    const char* config;  // the slint_backend line, or none
    const char* variable;  // SLINT_BACKEND, or unset
    const char* expected;
  } rows[] = {
      {"fresh account", nullptr, nullptr, "Using Slint backend: winit-skia-software"},
      {"configured auto", "auto", nullptr, "Using Slint backend: winit-skia-software"},
      {"configured Skia", "winit-skia", nullptr, "Using Slint backend: winit-skia-software"},
      {"configured software", "winit-software", nullptr, "Using Slint backend: winit-software"},
      {"empty variable", "winit-software", "", "Using Slint backend: winit-software"},
      {"requested", "winit-skia", "winit-software", "Using requested Slint backend: winit-software"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(home_ / ".cache", ec);
    fs::remove(log_, ec);
    if (row.config) WriteConfig(std::string("slint_backend = ") + row.config + "\n");
    drop_env_ = {"SLINT_BACKEND"};
    extra_env_.clear();
    if (row.variable) extra_env_.push_back(std::string("SLINT_BACKEND=") + row.variable);
    const pid_t gui = Start({}, row.name);
    ASSERT_EQ(WaitForMainLoop(), gui) << Err(row.name);
    EXPECT_THAT(Log(), HasSubstr(row.expected));
    EXPECT_EQ(testing::CountOf(Log(), "Slint backend: "), 1u) << Log();
    StopGui(gui);
  }
}

// The toolkit's software GL gets two rasteriser threads, the allocator two
// arenas and GTK no GL, unless a value was set before the start.
TEST_F(ProgramEntryTest, TheGuiProcessGetsItsVariableDefaultsUnlessAValueWasSet) {
  struct Row {
    const char* name;
    const char* variable;  // the variable whose start value the row sets
    const char* value;     // its value at the start, or unset
    const char* expected;
  } rows[] = {
      {"threads unset", "LP_NUM_THREADS", nullptr, "LP_NUM_THREADS=2"},
      {"threads empty", "LP_NUM_THREADS", "", "LP_NUM_THREADS=2"},
      {"threads set", "LP_NUM_THREADS", "6", "LP_NUM_THREADS=6"},
      {"arenas unset", "MALLOC_ARENA_MAX", nullptr, "MALLOC_ARENA_MAX=2"},
      {"arenas empty", "MALLOC_ARENA_MAX", "", "MALLOC_ARENA_MAX=2"},
      {"arenas set", "MALLOC_ARENA_MAX", "8", "MALLOC_ARENA_MAX=8"},
      {"gtk's gl unset", "GDK_GL", nullptr, "GDK_GL=disable"},
      {"gtk's gl set", "GDK_GL", "gles", "GDK_GL=gles"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(log_, ec);
    drop_env_ = {"LP_NUM_THREADS", "MALLOC_ARENA_MAX", "GDK_GL"};
    extra_env_.clear();
    if (row.value) extra_env_.push_back(std::string(row.variable) + "=" + row.value);
    const pid_t gui = Start({}, row.name);
    ASSERT_EQ(WaitForMainLoop(), gui) << Err(row.name);
    std::string environment = ReadFile("/proc/" + std::to_string(gui) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    EXPECT_THAT("\n" + environment, HasSubstr(std::string("\n") + row.expected + "\n"));
    EXPECT_EQ(testing::CountOf(environment, std::string(row.variable) + "="), 1u) << environment;
    StopGui(gui);
  }
}

TEST_F(ProgramEntryTest, NoDisplaySaysSoInOneLineAndExits) {
  int unused = 900;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  struct Row {
    const char* tag;
    std::string display;  // empty: no display variable at all
    std::string expected_prefix;
  } rows[] = {
      {"none", "", "Brennvale: cannot start the user interface: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n"},
      {"dead", ":" + std::to_string(unused),
       "Brennvale: cannot start the user interface: cannot open the display :" + std::to_string(unused) + " ("},
  };
  const std::string own_display = std::getenv("DISPLAY");
  for (const Row& row : rows) {
    drop_env_ = {"WAYLAND_DISPLAY", "SLINT_BACKEND", "DISPLAY"};
    if (!row.display.empty()) {
      setenv("DISPLAY", row.display.c_str(), 1);
      drop_env_.pop_back();
    }
    EXPECT_EQ(RunToEnd({}, row.tag), 1) << row.tag;
    const std::string err = Err(row.tag);
    EXPECT_THAT(err, ::testing::StartsWith(row.expected_prefix)) << row.tag;
    EXPECT_EQ(testing::CountOf(err, "\n"), 1u) << "one line: " << err;
  }
  setenv("DISPLAY", own_display.c_str(), 1);
  EXPECT_FALSE(fs::exists(log_)) << "nothing runs without the UI";
  EXPECT_TRUE(OurProcesses().empty()) << "no daemon is left behind";
  // The locks went with the failed starts: the next one runs.
  drop_env_.clear();
  const pid_t gui = Start({}, "gui");
  EXPECT_EQ(WaitForMainLoop(), gui);
  StopGui(gui);
}

TEST_F(ProgramEntryTest, UnwritableLockGivesCannotStart) {
  // A directory where the lock file belongs: refused even for root.
  const std::string lock = "/tmp/" + name_ + "-" + std::to_string(geteuid()) + "-launcher.lock";
  fs::create_directory(lock);
  EXPECT_EQ(RunToEnd({}, "blocked"), 1);
  EXPECT_THAT(Err("blocked"), ::testing::StartsWith("Brennvale cannot start: Cannot open single-instance lock: "));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(ProgramEntryTest, AutostartMigrateWithoutConfigMovesTheOldEntryOnceAndLogsNothing) {
  EXPECT_EQ(RunToEnd({"--autostart-migrate"}, "none"), 0);
  EXPECT_FALSE(fs::exists(home_ / ".local" / "state"));
  EXPECT_FALSE(fs::exists(entry_.parent_path()));

  // An older version's LaunchAgent (executable alone) becomes the autostart
  // entry with "--autostart", and is gone.
  const fs::path plist = home_ / "Library" / "LaunchAgents" / "Brennvale.plist";
  fs::create_directories(plist.parent_path());
  platform::PlistValue d = platform::PlistValue::Dict();
  d.Set("Label", platform::PlistValue::String("Brennvale"));
  d.Set("ProgramArguments", platform::PlistValue::Array({platform::PlistValue::String(fs::canonical(exe_))}));
  ASSERT_TRUE(platform::WritePropertyListAtomically(plist, d));
  EXPECT_EQ(RunToEnd({"--autostart-migrate"}, "legacy"), 0);
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(AutostartArguments(), (std::vector<std::string>{fs::canonical(exe_), "--autostart"}));
  EXPECT_EQ(Validate(entry_), "");
  EXPECT_FALSE(fs::exists(home_ / ".local" / "state"));
  // Once: switched off afterwards, it stays off.
  fs::remove(entry_);
  EXPECT_EQ(RunToEnd({"--autostart-migrate"}, "again"), 0);
  EXPECT_FALSE(fs::exists(entry_));
}

TEST_F(ProgramEntryTest, AutostartMigrateWithConfigEnsuresEntryAndMarksConfig) {
  WriteConfig("enable_autostart = true\n");
  EXPECT_EQ(RunToEnd({"--autostart-migrate"}, "migrate"), 0);
  EXPECT_EQ(AutostartArguments(), (std::vector<std::string>{fs::canonical(exe_), "--autostart"}));
  EXPECT_EQ(Validate(entry_), "");
  EXPECT_THAT(ReadFile(config_), HasSubstr("autostart_tray_migrated = true"));
  EXPECT_FALSE(fs::exists(log_)) << "the migration never writes the GUI's log";
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  // As a sole argument only: with more arguments it is a GUI start.
  const pid_t gui = Start({"--autostart-migrate", "extra"}, "gui");
  EXPECT_EQ(WaitForMainLoop(), gui);
  StopGui(gui);
}

// The program installed under a folder with a space: its user switches
// "Start with system" on in the settings page and saves, which writes an
// entry that passes desktop-file-validate, and a session's autostart (dex)
// starts the program from it hidden, as at login; switched off the same way,
// the entry goes. The page is read as a screen reader reads it (AT-SPI) and
// clicked where it says its elements are.
class AutostartSettingsTest : public ProgramEntryTest {
 protected:
  void SetUp() override {
    ProgramEntryTest::SetUp();
    // A screen the main window and its settings page fit on whole, for the
    // programs started here and the clicks.
    std::string error;
    ASSERT_TRUE(screen_.Start(testing::XvfbServer::Screen(1280, 800), &error)) << error;
    if (const char* display = std::getenv("DISPLAY")) shared_display_ = display;
    setenv("DISPLAY", screen_.display().c_str(), 1);
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus && *bus);
    bus_ = bus;
    // A screen reader is said to run, so the toolkit registers its windows.
    ASSERT_EQ(ui::testing::SetAccessibilityStatus(bus_, "IsEnabled", true), "");
    ASSERT_EQ(ui::testing::SetAccessibilityStatus(bus_, "ScreenReaderEnabled", true), "");
    ASSERT_EQ(atspi_init(), 0);
    atspi_set_timeout(2000, 10000);
  }
  void TearDown() override {
    atspi_exit();
    ui::testing::SetAccessibilityStatus(bus_, "ScreenReaderEnabled", false);
    ui::testing::SetAccessibilityStatus(bus_, "IsEnabled", false);
    ProgramEntryTest::TearDown();
    setenv("DISPLAY", shared_display_.c_str(), 1);
    screen_.Stop();
  }

  // The element named `name` (of `role` when given) once the program shows
  // it with a place on the screen (the tree read last in *tree).
  std::optional<ui::testing::AtspiNode> WaitForShown(pid_t gui, const std::string& name,
                                                     ui::testing::AtspiTree* tree, const std::string& role = "") {
    std::optional<ui::testing::AtspiNode> found;
    WaitUntil(45s, [&] {
      *tree = ui::testing::ReadAtspiWindowTree(gui, "");
      for (const ui::testing::AtspiNode& n : tree->nodes) {
        if (n.name == name && (role.empty() || n.role == role) && n.width > 0 && n.height > 0) {
          found = n;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Opens the settings page from the sidebar, clicks the "Start with
  // system" switch (at the right end of its row, which reaches 64 px past
  // its label; the switch is the row's last 52 to 12 px) and presses Save.
  void FlipAutostartInSettings(pid_t gui) {
    ui::testing::AtspiTree tree;
    // No Secret Service runs on this bus: the start says so in a notice,
    // which its user acknowledges first.
    const auto ok = WaitForShown(gui, "Confirm", &tree);
    ASSERT_TRUE(ok) << tree.Dump() << Err("settings");
    ASSERT_TRUE(ui::testing::ClickAt(ok->x + ok->width / 2, ok->y + ok->height / 2));
    ASSERT_TRUE(WaitUntil(20s, [&] {
      tree = ui::testing::ReadAtspiWindowTree(gui, "");
      const ui::testing::AtspiNode* notice = tree.FindName("Confirm");
      return !notice || notice->width == 0;
    })) << "the notice stayed\n" << tree.Dump();
    const auto settings = WaitForShown(gui, "Settings", &tree);
    ASSERT_TRUE(settings) << tree.Dump() << Err("settings");
    ASSERT_TRUE(ui::testing::ClickAt(settings->x + settings->width / 2, settings->y + settings->height / 2));
    const auto save = WaitForShown(gui, "Save", &tree, "push button");
    ASSERT_TRUE(save) << "the settings page did not open\n" << tree.Dump();
    // The page's title heads the card; the list starts below it.
    int settings_top = 0;
    for (const ui::testing::AtspiNode& n : tree.nodes) {
      if (n.name == "Settings" && n.width > 0 && n.y < save->y) settings_top = std::max(settings_top, n.y + n.height);
    }
    // The section is the page's last: the wheel over the list brings its
    // row above the footer (and cannot take it past: the list stops at its
    // end), several steps a reading.
    const auto row_in_view = [&](std::optional<ui::testing::AtspiNode>* row) {
      tree = ui::testing::ReadAtspiWindowTree(gui, "");
      const ui::testing::AtspiNode* n = tree.FindName("Start with system");
      *row = n ? std::optional<ui::testing::AtspiNode>(*n) : std::nullopt;
      return n && n->width > 0 && n->height > 0 && n->y > settings_top && n->y + n->height <= save->y - 20;
    };
    std::optional<ui::testing::AtspiNode> row;
    for (int turns = 0; !row_in_view(&row) && turns < 60; ++turns) {
      ASSERT_TRUE(ui::testing::RunXdotool(
          {"mousemove", std::to_string(save->x - 100), std::to_string(save->y - 150), "click", "--repeat", "8",
           "--delay", "20", "5"}));
    }
    ASSERT_TRUE(row_in_view(&row)) << "the switch stays out of view\n" << tree.Dump();
    ASSERT_TRUE(ui::testing::ClickAt(row->x + row->width + 20, row->y + row->height / 2));
    ASSERT_TRUE(ui::testing::ClickAt(save->x + save->width / 2, save->y + save->height / 2));
    // Save closes the page once the settings are stored.
    EXPECT_TRUE(WaitUntil(20s, [&] {
      tree = ui::testing::ReadAtspiWindowTree(gui, "");
      const ui::testing::AtspiNode* button = tree.Find("push button", "Save");
      return !button || button->width == 0;
    })) << "the settings page stayed open\n" << tree.Dump() << Log();
  }

  std::string bus_;
  testing::XvfbServer screen_;
  std::string shared_display_;
};

TEST_F(AutostartSettingsTest, TheSettingsPageSwitchStartsTheProgramHiddenAtLogin) {
  const fs::path installed = home_ / "My Apps" / "brennvale";
  fs::create_directories(installed.parent_path());
  // A second name of the built program (no copy of it on the disk).
  std::error_code linked;
  fs::create_hard_link(exe_, installed, linked);
  if (linked) fs::copy_file(exe_, installed);
  WriteConfig("");
  const fs::path no_system = home_ / "no-system-entries";
  fs::create_directories(no_system);
  extra_env_ = {"XDG_CONFIG_HOME=" + (home_ / ".config").string(), "XDG_CONFIG_DIRS=" + no_system.string()};

  // Switched on in the page of the program started by hand.
  size_t starts = 0;
  const pid_t by_hand = Start({}, "settings", installed.string());
  ASSERT_EQ(WaitForMainLoop(++starts), by_hand) << Err("settings");
  ASSERT_NO_FATAL_FAILURE(FlipAutostartInSettings(by_hand));
  ASSERT_TRUE(WaitUntil(10s, [&] { return fs::exists(entry_); })) << Log();
  EXPECT_THAT(ReadFile(entry_), HasSubstr("\nExec=\"" + installed.string() + "\" --autostart\n"));
  EXPECT_EQ(Validate(entry_), "");
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  EXPECT_THAT(ReadFile(config_), HasSubstr("enable_autostart = true"));
  StopGui(by_hand);

  // A session starts what its autostart folders hold, the user's alone here.
  EXPECT_EQ(RunToEnd({"-a"}, "dex", 20s, "/usr/bin/dex"), 0) << Err("dex");
  const pid_t at_login = WaitForMainLoop(++starts);
  ASSERT_GT(at_login, 0) << Err("dex") << Log();
  EXPECT_EQ(testing::CountOf(Log(), "Starting the user interface (autostart=true)"), 1u);
  std::string cmdline = ReadFile("/proc/" + std::to_string(at_login) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_THAT(cmdline, HasSubstr("--program " + installed.string() + " -- --autostart")) << cmdline;
  // Not this test's child (dex started it): it is watched, not reaped.
  kill(at_login, SIGTERM);
  ASSERT_TRUE(WaitUntil(10s, [&] { return ProcessGone(at_login); }));
  ASSERT_TRUE(WaitUntil(10s, [&] { return testing::CountOf(Log(), "Shutdown complete") == 2; })) << Log();

  // Switched off the same way.
  const pid_t again = Start({}, "settings", installed.string());
  ASSERT_EQ(WaitForMainLoop(++starts), again) << Err("settings");
  ASSERT_NO_FATAL_FAILURE(FlipAutostartInSettings(again));
  EXPECT_TRUE(WaitUntil(10s, [&] { return !fs::exists(entry_); })) << Log();
  EXPECT_THAT(ReadFile(config_), HasSubstr("enable_autostart = false"));
  std::string listed;
  EXPECT_EQ(testing::RunCommand({"env", "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                 "XDG_CONFIG_DIRS=" + no_system.string(), "dex", "-a", "-d"},
                                &listed),
            0);
  EXPECT_EQ(listed, "") << "nothing to start any more";
  StopGui(again);
  EXPECT_THAT(Log(), HasSubstr("Shutdown complete"));
}

TEST_F(ProgramEntryTest, DaemonModeByHandFails) {
  EXPECT_EQ(RunToEnd({"--macos-daemon"}, "daemon"), 1);
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(RunToEnd({"--mac-privacy-display-guard"}, "guard"), 1);
  EXPECT_TRUE(fs::exists(log_.parent_path() / "brennvale-display-guard.log"));
}

TEST_F(ProgramEntryTest, WatchdogRelaunchesKilledGuiWithSameArgumentsAndStopsOnS) {
  WriteConfig("enable_daemon = true\n");
  drop_env_ = {"SLINT_BACKEND"};
  const pid_t first = Start({"--autostart"}, "first");
  ASSERT_EQ(WaitForMainLoop(), first);
  EXPECT_THAT(Log(), Not(HasSubstr("Could not start daemon")));
  EXPECT_THAT(Log(), HasSubstr("Using Slint backend: winit-skia"));
  ASSERT_EQ(OurProcesses().size(), 2u) << "GUI and its daemon:\n" << DescribeOurProcesses();

  // The backend is chosen again from the settings, not inherited from the
  // run that was killed.
  WriteConfig("enable_daemon = true\nslint_backend = winit-software\n");
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  const auto killed_at = Clock::now();
  const pid_t second = WaitForMainLoop(2);
  ASSERT_GT(second, 0) << Log();
  EXPECT_NE(second, first);
  EXPECT_GE(Clock::now() - killed_at, 1000ms);
  EXPECT_EQ(testing::CountOf(Log(), "Starting the user interface (autostart=true)"), 2u) << "same arguments";
  EXPECT_THAT(Log(), HasSubstr("Using Slint backend: winit-software"));
  EXPECT_THAT(Log(), Not(HasSubstr("Using requested Slint backend")));

  // The relaunched GUI has a daemon of its own; a normal end stops it with 'S'.
  ASSERT_TRUE(WaitUntil(5s, [&] { return OurProcesses().size() == 2; }));
  kill(second, SIGTERM);
  EXPECT_TRUE(WaitUntil(10s, [&] { return OurProcesses().empty(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(OurProcesses().empty()) << "no relaunch after a normal end";
  EXPECT_EQ(WaitForMainLoop(3, 0ms), -1);
}

TEST_F(ProgramEntryTest, MaintenanceActiveExitsSilently) {
  if (geteuid() != 0 || access("/var/run", W_OK) != 0) GTEST_SKIP() << "needs root for the status FIFO";
  // A copy of its own, so the status file names only this test's executable.
  const fs::path copy = home_ / "brennvale";
  fs::copy_file(exe_, copy);
  fs::permissions(copy, fs::perms::owner_all);
  const std::string status = updater::MaintenanceStatusPath(fs::canonical(copy)) + ".active";
  ASSERT_EQ(mkfifo(status.c_str(), 0600), 0);
  const int reader = open(status.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(RunToEnd({}, "maint", 20s, copy.string()), 0);
  EXPECT_EQ(Err("maint"), "");
  EXPECT_FALSE(fs::exists(log_));
  close(reader);
  // A regular file there cannot be a status: start refused with status 1.
  fs::remove(status);
  std::ofstream(status) << "x";
  EXPECT_EQ(RunToEnd({}, "invalid", 20s, copy.string()), 1);
  EXPECT_EQ(Err("invalid"), "Cannot check update maintenance: Invalid update maintenance status\n");
  fs::remove(status);
}

TEST_F(ProgramEntryTest, ChildStartsGuiWithoutDaemonEvenWithDaemonOptionBehind) {
  WriteConfig("enable_daemon = true\n");
  // Our processes whose first argument selects the daemon mode.
  auto daemons = [&] {
    size_t n = 0;
    for (pid_t pid : OurProcesses()) {
      std::istringstream cmdline(ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
      std::string program, first;
      if (std::getline(cmdline, program, '\0') && std::getline(cmdline, first, '\0') && first == "--macos-daemon") ++n;
    }
    return n;
  };
  const std::vector<std::string> runs[] = {{"--child"}, {"--child", "--macos-daemon"}};
  size_t main_loops = 0;
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    const pid_t gui = Start(args, "child" + std::to_string(main_loops));
    ASSERT_EQ(WaitForMainLoop(++main_loops), gui)
        << "a GUI process, not the daemon mode\n" << Err("child" + std::to_string(main_loops - 1)) << Log();
    // A non-child start has its daemon before the main loop begins.
    EXPECT_EQ(daemons(), 0u) << "no daemon for a --child run";
    StopGui(gui);
  }
  EXPECT_THAT(Log(), Not(HasSubstr("Could not start daemon")));
}

TEST_F(ProgramEntryTest, AutostartMigrateRefusesUnusableConfigAndLogsWhy) {
  // A NUL would end the INI reader's view of the file; a rewrite would lose the rest.
  const std::string body = "[Settings]\nenable_autostart = true\n" + std::string(1, '\0') + "mute_local_audio = true\n";
  fs::create_directories(config_.parent_path());
  std::ofstream(config_, std::ios::binary) << body;
  EXPECT_EQ(RunToEnd({"--autostart-migrate"}, "nul"), 1);
  EXPECT_EQ(ReadFile(config_), body);
  EXPECT_THAT(ReadFile(log_.parent_path() / "brennvale-autostart-cli.log"),
              HasSubstr("Autostart migration cannot use configuration " + config_.string() +
                        " (holds binary data); it is left untouched"));
  EXPECT_FALSE(fs::exists(entry_));
}

}  // namespace
}  // namespace brennvale
