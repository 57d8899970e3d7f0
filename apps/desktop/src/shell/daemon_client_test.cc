// DaemonClient against a real daemon: this test binary itself, which runs
// the daemon mode when started with "--macos-daemon" (checked before the
// test runner's main).

#include "shell/daemon_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/run_daemon.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// A daemon that completes the handshake and then sends one byte too many.
constexpr const char* kStrayByteDaemonOption = "--stray-byte-daemon";
int StrayByteDaemon() {
  constexpr int kChannel = 3;
  if (!SendDaemonByte(kChannel, kDaemonRunning) || !ExpectDaemonByte(kChannel, kDaemonAck, 3000ms)) return 1;
  // One write, so the stray byte is already queued when the client sees 'A'.
  const char reply[] = {kDaemonAck, 'x'};
  if (send(kChannel, reply, sizeof(reply), MSG_NOSIGNAL) != sizeof(reply)) return 1;
  char byte = 0;
  while (recv(kChannel, &byte, 1, 0) == 1 && byte != kDaemonStop) {
  }
  return 0;
}

// Run from a copy of this binary: deletes the copy before or after
// configuring a client, then starts it and prints the error. The steps
// come as "unlink" and "configure" arguments, in order.
constexpr const char* kStartAfterUnlinkOption = "--start-after-unlink";
int StartAfterUnlink(int argc, char** argv) {
  DaemonClient client;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "unlink") == 0) {
      char self[4096] = {};
      if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0 || unlink(self) != 0) return 2;
    }
    if (std::strcmp(argv[i], "configure") == 0) client.Configure(argc, argv);
  }
  std::string error;
  const bool started = client.Start(true, error);
  std::cout << error << std::flush;
  return started ? 1 : 0;
}

const bool kRanAsDaemon = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end == std::string::npos ? all.size() : end + 1;
  }
  if (args.size() < 2) return false;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  if (args[1] == kStartAfterUnlinkOption) _exit(StartAfterUnlink(argc, argv.data()));
  if (args[1] != kDaemonOption) return false;
  if (args.size() > 2 && args[2] == kStrayByteDaemonOption) _exit(StrayByteDaemon());
  _exit(RunDaemon(argc, argv.data()));
}();

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kRanAsDaemon);
    char a0[] = "test";
    char a1[] = "--child-of-test";
    char* argv[] = {a0, a1, nullptr};
    client_.Configure(2, argv);
  }
  DaemonClient client_;
};

TEST_F(DaemonClientTest, SecondStartOnHealthyDaemonKeepsIt) {
  std::string error;
  ASSERT_TRUE(client_.Start(true, error)) << error;
  const pid_t first = client_.DaemonPid();
  EXPECT_TRUE(Alive(first));
  ASSERT_TRUE(client_.Start(true, error)) << error;
  EXPECT_EQ(client_.DaemonPid(), first);
  ASSERT_TRUE(client_.Start(false, error));
  EXPECT_EQ(client_.DaemonPid(), -1);
  EXPECT_FALSE(Alive(first)) << "stopped and reaped";
}

TEST_F(DaemonClientTest, DeadDaemonIsReplacedOnNextStart) {
  std::string error;
  ASSERT_TRUE(client_.Start(true, error)) << error;
  const pid_t first = client_.DaemonPid();
  kill(first, SIGKILL);
  // Its end of the channel closes with it; the next Start notices.
  for (int i = 0; i < 200 && waitpid(first, nullptr, WNOHANG | __WNOTHREAD) == 0; ++i) usleep(10000);
  ASSERT_TRUE(client_.Start(true, error)) << error;
  const pid_t second = client_.DaemonPid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(Alive(second));
  client_.Finish(false);
  EXPECT_FALSE(Alive(second));
}

TEST_F(DaemonClientTest, FailedRunLeavesDaemonWatching) {
  std::string error;
  ASSERT_TRUE(client_.Start(true, error)) << error;
  const pid_t daemon = client_.DaemonPid();
  client_.Finish(true);
  EXPECT_EQ(client_.DaemonPid(), -1);
  usleep(300000);
  // Not exited (a zombie would still pass kill 0).
  EXPECT_EQ(waitpid(daemon, nullptr, WNOHANG), 0) << "waits for this process to exit";
  // Still watching, not stuck: a power-off ends it with status 0.
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  int ws = 0;
  ASSERT_EQ(waitpid(daemon, &ws, 0), daemon);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

TEST_F(DaemonClientTest, ConfigureWithoutArgumentsStillNamesDaemonMode) {
  DaemonClient empty;
  char* argv[] = {nullptr};
  empty.Configure(0, argv);
  ASSERT_FALSE(empty.Arguments().empty());  // /proc/self/exe resolves here
  EXPECT_EQ(empty.Arguments()[1], kDaemonOption);
}

TEST_F(DaemonClientTest, DaemonThatSentAStrayByteIsReplacedOnNextStart) {
  DaemonClient client;
  char a0[] = "test";
  char a1[] = "--stray-byte-daemon";
  char* argv[] = {a0, a1, nullptr};
  client.Configure(2, argv);
  std::string error;
  ASSERT_TRUE(client.Start(true, error)) << error;
  const pid_t first = client.DaemonPid();
  ASSERT_TRUE(Alive(first));
  ASSERT_TRUE(client.Start(true, error)) << error;
  const pid_t second = client.DaemonPid();
  EXPECT_NE(second, first);
  EXPECT_FALSE(Alive(first)) << "stopped and reaped";
  EXPECT_TRUE(Alive(second));
  client.Finish(false);
  EXPECT_FALSE(Alive(second));
}

// The executable disappears before Configure (nothing to resolve) or between
// Configure and Start (nothing to spawn).
TEST_F(DaemonClientTest, StartFailsWhenTheExecutableIsGone) {
  struct Row {
    std::vector<std::string> steps;
    std::string error;
  } rows[] = {
      {{"unlink", "configure"}, "Cannot resolve the executable for the daemon"},
      {{"configure", "unlink"}, std::string("Cannot start daemon: ") + std::strerror(ENOENT)},
  };
  testing::TempDir dir("bv-daemon-exe");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    const std::filesystem::path copy = dir.Path() / "daemon-client-copy";
    std::filesystem::copy_file("/proc/self/exe", copy, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> args = {copy.string(), kStartAfterUnlinkOption};
    args.insert(args.end(), row.steps.begin(), row.steps.end());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) printed.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "Start reported success or the copy could not delete itself";
    EXPECT_EQ(printed, row.error);
    EXPECT_FALSE(std::filesystem::exists(copy));
  }
}

}  // namespace
}  // namespace brennvale
