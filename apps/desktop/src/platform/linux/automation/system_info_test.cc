#include "platform/linux/automation/system_info.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testing/desktop_services.h"
#include "trust/testing/log_capture.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// Reads one line from `fd` within `timeout`.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

TEST(SystemInfoTest, HostNameIsTheKernels) {
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
  EXPECT_EQ(GetHostName(), expected);
  EXPECT_FALSE(GetHostName().empty());
}

// Nothing else can lock the screen: without logind the state is unknown and
// each lock is refused and logged.
TEST(SystemInfoTest, WithoutLogindTheLockIsUnavailable) {
  testing::LogCapture log;
  ScreenLock lock("unix:path=/nonexistent/bus");
  EXPECT_EQ(lock.IsScreenLocked(), 0);
  const std::string unavailable = "warning|Screen lock is unavailable: no logind session";
  for (int call = 1; call <= 2; ++call) {
    EXPECT_FALSE(lock.LockScreen()) << call;
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.rfind(unavailable, 0) == 0; }),
              call)
        << call;
  }
  EXPECT_FALSE(lock.UsesLogind());
  EXPECT_EQ(lock.IsScreenLocked(), 0);
}

// Unlocked is answered only for the seat's active session: with another
// user's in front the state is unknown until the screen is locked.
TEST(SystemInfoTest, LogindLocksTheSessionWhereItRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int before_lock;
  };
  const Case cases[] = {
      {"the active session", {}, 1},
      {"a session switched away from", {"--inactive"}, 0},
  };
  for (const Case& c : cases) {
    testing::SessionBus bus;
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << c.name << ": " << error;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    testing::ChildProcess logind;
    testing::ChildProcess::Options options;
    options.stdout_fd = fds[1];
    options.env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    std::vector<std::string> argv = {BV_SYSTEM_PYTHON, BV_FAKE_LOGIND};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(logind.Start(argv, options)) << c.name;
    close(fds[1]);
    ASSERT_EQ(ReadLine(fds[0], 15s), "ready") << c.name;

    ScreenLock lock(bus.address());
    EXPECT_EQ(lock.IsScreenLocked(), c.before_lock) << c.name;
    EXPECT_TRUE(lock.UsesLogind()) << c.name;
    EXPECT_TRUE(lock.LockScreen()) << c.name;
    EXPECT_EQ(ReadLine(fds[0], 5s), "locked") << c.name;
    EXPECT_EQ(lock.IsScreenLocked(), 2) << c.name;
    close(fds[0]);
  }
}

}  // namespace
}  // namespace brennvale
