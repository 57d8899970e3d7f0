// DaemonClient against a real daemon: this test binary itself, which runs
// the daemon mode when started with "--macos-daemon" (checked before the
// test runner's main).

#include "shell/daemon_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/run_daemon.h"

namespace brennvale {
namespace {

const bool kRanAsDaemon = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end == std::string::npos ? all.size() : end + 1;
  }
  if (args.size() < 2 || args[1] != kDaemonOption) return false;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  _exit(RunDaemon(static_cast<int>(args.size()), argv.data()));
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
  EXPECT_TRUE(Alive(daemon)) << "waits for this process to exit";
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
}

TEST_F(DaemonClientTest, ConfigureWithoutArgumentsStillNamesDaemonMode) {
  DaemonClient empty;
  char* argv[] = {nullptr};
  empty.Configure(0, argv);
  ASSERT_FALSE(empty.Arguments().empty());  // /proc/self/exe resolves here
  EXPECT_EQ(empty.Arguments()[1], kDaemonOption);
}

}  // namespace
}  // namespace brennvale
