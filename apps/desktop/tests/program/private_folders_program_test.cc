// The built program on a private Xvfb, in a home where an older version
// or a umask of 022 left its folders readable to others: by the time its
// main window shows, its configuration, cache and log folders are the
// user's alone (folders 0700, files 0600), and so is what it writes on
// its way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config_center/config_center.h"
#include "shell/testing/instance_locks.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/spawn_process.h"
#include "testing/wait_until.h"
#include "tests/program/testing/private_loopback.h"
#include "tests/program/testing/shown_windows.h"

extern char** environ;

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brennvale::testing::WaitUntil;

[[maybe_unused]] const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new testing::PrivateLoopback);

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary) << text;
  ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
}

// Every folder and file of the tree that others could read or enter,
// with its mode; empty when the tree is the owner's alone.
std::string LooseEntries(const fs::path& top, int* files) {
  std::ostringstream out;
  if (ModeOf(top) != 0700) out << top << " " << std::oct << ModeOf(top) << "\n";
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
    const mode_t mode = ModeOf(e.path());
    if (e.is_directory() && !e.is_symlink() ? mode != 0700 : (e.is_regular_file() && (mode & 077) != 0))
      out << e.path() << " " << std::oct << mode << "\n";
    if (e.is_regular_file()) ++*files;
  }
  return out.str();
}

class PrivateFoldersProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brennvale::testing::XvfbServer::Options options;
    options.width = 1280;
    options.height = 800;
    std::string error;
    ASSERT_TRUE(xvfb_.Start(options, &error)) << error;
    xvfb_.Export();
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    runtime_env_ = std::make_unique<brennvale::testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir_.string());
    ASSERT_TRUE(bus_.Start(&error)) << error;
    bus_.Export();
  }
  void TearDown() override {
    if (gui_ > 0) {
      kill(gui_, SIGKILL);
      waitpid(gui_, nullptr, 0);
    }
    brennvale::testing::RemoveInstanceLocks("BvPrivate" + std::to_string(getpid()));
    bus_.Stop();
    xvfb_.Stop();
  }

  void StartProgram() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("BRENNVALE_TEST_", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_CONFIG_HOME=" + config_home_.string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir_.string());
    env.push_back("BRENNVALE_TEST_INSTANCE_NAME=BvPrivate" + std::to_string(getpid()));
    gui_ = brennvale::testing::SpawnWithStderrFile({BRENNVALE_EXE}, std::move(env), (home_ / "gui.err").string());
    ASSERT_GT(gui_, 0);
  }

  bool MainWindowShown() {
    bool ended = false;
    const bool shown = WaitUntil(
        60s,
        [&] {
          if (waitpid(gui_, nullptr, WNOHANG) == gui_) {
            ended = true;
            gui_ = -1;
            return true;
          }
          return !brennvale::testing::ShownWindowsOf(gui_).empty();
        },
        200ms);
    return shown && !ended;
  }

  std::string Err() const { return ReadFile(home_ / "gui.err"); }

  brennvale::testing::TempDir temp_{"bv-private-folders"};
  const fs::path home_ = temp_.Path() / "home";
  const fs::path config_home_ = home_ / "settings-elsewhere";
  const fs::path cache_ = home_ / ".cache" / "Tolvaren";
  const fs::path logs_ = home_ / ".local" / "state" / "Tolvaren";
  const fs::path runtime_dir_ = temp_.Path() / "runtime";
  brennvale::testing::XvfbServer xvfb_;
  std::unique_ptr<brennvale::testing::ScopedEnv> runtime_env_;
  brennvale::testing::SessionBus bus_;
  pid_t gui_ = -1;
};

TEST_F(PrivateFoldersProgramTest, ItsFoldersAreTheUsersAloneOnceTheMainWindowShows) {
  // The cache and log folders as a umask of 022 leaves them; no
  // configuration folder yet, as on a first start.
  for (const fs::path& folder : {cache_ / "recent_servers", logs_}) fs::create_directories(folder);
  for (const fs::path& folder :
       {home_ / ".cache", cache_, cache_ / "recent_servers", home_ / ".local", home_ / ".local" / "state", logs_})
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  {
    ConfigCenter config(cache_ / "config.ini");
    config.Load();
    // Nothing to log in to and no LAN listener: the test stays on loopback.
    ASSERT_EQ(config.SetSignalServer("wss://127.0.0.1:9", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config.SetEnableSelfHosted(true), 0);
    ASSERT_EQ(config.SetIpDirect(false, false), 0);
  }
  ASSERT_EQ(chmod((cache_ / "config.ini").c_str(), 0644), 0);
  WriteFile(logs_ / "brennvale.log", "an older run\n", 0644);
  WriteFile(logs_ / "brennvale.1.log", "an older run\n", 0664);

  StartProgram();
  ASSERT_TRUE(MainWindowShown()) << "no main window; stderr:\n" << Err();
  int files = 0;
  for (const fs::path& top : {config_home_ / "Tolvaren", cache_, logs_})
    EXPECT_EQ(LooseEntries(top, &files), "") << "readable to others after the main window showed";
  EXPECT_GE(files, 3);
  // The folders above the program's own keep what the user gave them.
  EXPECT_EQ(ModeOf(home_ / ".cache"), 0755);

  // SIGTERM ends the run like the tray's exit item, writing on the way.
  kill(gui_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitUntil(30s, [&] { return waitpid(gui_, &status, WNOHANG) == gui_; })) << "no exit on SIGTERM";
  gui_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Err();
  files = 0;
  for (const fs::path& top : {config_home_ / "Tolvaren", cache_, logs_})
    EXPECT_EQ(LooseEntries(top, &files), "") << "readable to others after the program ended";
  EXPECT_NE(ReadFile(logs_ / "brennvale.log").find("Entering the main loop"), std::string::npos);
}

}  // namespace
}  // namespace brennvale
