#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/daemon_client.h"
#include "shell/run_daemon.h"

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the stand-in GUI does with the channel after spawning the daemon.
enum class Gui { kStop, kCloseBeforeAck, kDieAfterHandshake, kStrayByte };

struct Outcome {
  int daemon_status = -1;  // -1: the daemon did not exit on its own (relaunched)
  pid_t daemon_pid = -1;
};

// Runs as the first process of a PID namespace: a parent process spawns the
// daemon on a channel whose other end stays here, so an orphaned daemon is
// adopted by this process (PID 1) and not by some subreaper. Returns the
// daemon's exit status, or 90 and up when the scenario itself failed.
int RunDaemonUnderParent(bool orphaned, bool foreign_peer) {
  int fds[2];
  std::string error;
  // The channel's peer credentials are those of the moment it is created.
  if (foreign_peer && seteuid(65534) != 0) return 90;
  const bool made = PrepareDaemonSocket(fds, error);
  if (foreign_peer && seteuid(0) != 0) return 90;
  if (!made) return 90;
  const pid_t parent = fork();
  if (parent == 0) {
    const pid_t daemon = fork();
    if (daemon == 0) {
      dup2(fds[1], 3);
      close(fds[0]);
      close(fds[1]);
      for (int i = 0; orphaned && getppid() != 1 && i < 200; ++i) usleep(10000);
      if (orphaned && getppid() != 1) _exit(91);
      char a0[] = "/bin/true";
      char a1[] = "--macos-daemon";
      char* argv[] = {a0, a1, nullptr};
      _exit(RunDaemon(2, argv));
    }
    close(fds[0]);
    close(fds[1]);
    if (orphaned) _exit(0);
    int ws = 0;
    if (waitpid(daemon, &ws, 0) != daemon || !WIFEXITED(ws)) _exit(92);
    _exit(WEXITSTATUS(ws));
  }
  close(fds[1]);
  // A daemon that passed its checks says 'R'; closing then ends it with 0.
  // One that refused has closed the channel, so this returns at once.
  ExpectDaemonByte(fds[0], kDaemonRunning, 3000ms);
  close(fds[0]);
  int status = 93;
  for (;;) {
    int ws = 0;
    const pid_t done = waitpid(-1, &ws, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) break;
    const int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 92;
    if (done != parent || !orphaned) status = code;  // the parent reports the daemon's status unless it left
  }
  return status;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.Path();
    marker_ = dir_ / "relaunched";
  }

  // Forks a stand-in GUI which forks the daemon on a socket pair; the daemon
  // relaunches "/bin/sh -c 'echo $0 $* > marker' extra" when it decides to.
  Outcome RunScenario(Gui gui) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    const pid_t gui_pid = fork();
    if (gui_pid == 0) {
      close(report[0]);
      int fds[2];
      std::string error;
      if (!PrepareDaemonSocket(fds, error)) _exit(90);
      const pid_t daemon = fork();
      if (daemon == 0) {
        // Only descriptor 3 may keep the channel (and nothing the pipe) open.
        close(report[1]);
        dup2(fds[1], 3);
        close(fds[0]);
        close(fds[1]);
        const std::string script = "echo \"$@\" > " + marker_.string();
        std::vector<std::string> args = {"/bin/sh", kDaemonOption, "-c", script, "sh", "--autostart"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        _exit(RunDaemon(static_cast<int>(args.size()), argv.data()));
      }
      close(fds[1]);
      int32_t status = -1;
      const bool ready = ExpectDaemonByte(fds[0], kDaemonRunning, 3000ms);
      if (gui == Gui::kCloseBeforeAck) {
        close(fds[0]);
      } else if (ready && SendDaemonByte(fds[0], kDaemonAck) && ExpectDaemonByte(fds[0], kDaemonAck, 3000ms)) {
        if (gui == Gui::kStop) SendDaemonByte(fds[0], kDaemonStop);
        if (gui == Gui::kStrayByte) SendDaemonByte(fds[0], 'x');
        if (gui == Gui::kDieAfterHandshake) {
          (void)!write(report[1], &daemon, sizeof(daemon));
          _exit(0);  // the daemon watches for this exit
        }
      }
      int ws = 0;
      if (waitpid(daemon, &ws, 0) == daemon && WIFEXITED(ws)) status = WEXITSTATUS(ws);
      (void)!write(report[1], &daemon, sizeof(daemon));
      (void)!write(report[1], &status, sizeof(status));
      _exit(0);
    }
    close(report[1]);
    Outcome out;
    (void)!read(report[0], &out.daemon_pid, sizeof(out.daemon_pid));
    int32_t status = -1;
    if (read(report[0], &status, sizeof(status)) == sizeof(status)) out.daemon_status = status;
    close(report[0]);
    waitpid(gui_pid, nullptr, 0);
    return out;
  }

  bool WaitForMarker(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (fs::exists(marker_) && fs::file_size(marker_) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until `pid` sleeps between its checks in the second before a
  // relaunch: the only place the daemon sleeps (it polls everywhere else).
  static bool WaitForRelaunchDelay(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    while (Clock::now() < end) {
      std::ifstream in(path);
      long number = -1;
      if (in >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  testing::TempDir temp_{"bv-daemon"};
  fs::path dir_;
  fs::path marker_;
};

TEST_F(DaemonTest, StopByteEndsDaemonWithoutRelaunch) {
  const Outcome out = RunScenario(Gui::kStop);
  EXPECT_EQ(out.daemon_status, 0);
  // It has exited: a relaunched program would have written the marker by now.
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(DaemonTest, ChannelClosedBeforeAckEndsQuietly) {
  const Outcome out = RunScenario(Gui::kCloseBeforeAck);
  EXPECT_EQ(out.daemon_status, 0);
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(DaemonTest, StrayByteIsAnError) {
  const Outcome out = RunScenario(Gui::kStrayByte);
  EXPECT_EQ(out.daemon_status, 1);
}

TEST_F(DaemonTest, ParentDeathRelaunchesAboutOneSecondLaterWithSameArguments) {
  const auto start = Clock::now();
  const Outcome out = RunScenario(Gui::kDieAfterHandshake);
  ASSERT_GT(out.daemon_pid, 0);
  ASSERT_TRUE(WaitForMarker(5000ms));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 1000ms);
  std::ifstream in(marker_);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "--autostart");  // "--macos-daemon" dropped, the rest kept
}

TEST_F(DaemonTest, PowerOffDuringWaitPreventsRelaunch) {
  // The daemon outlives its stand-in GUI; as subreaper this process adopts
  // it and sees how it ends.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const Outcome out = RunScenario(Gui::kDieAfterHandshake);
  ASSERT_GT(out.daemon_pid, 0);
  const bool waiting = WaitForRelaunchDelay(out.daemon_pid, 5000ms);
  ASSERT_EQ(kill(out.daemon_pid, SIGTERM), 0);
  int ws = 0;
  const pid_t reaped = waitpid(out.daemon_pid, &ws, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(waiting) << "the daemon never began its relaunch delay";
  ASSERT_EQ(reaped, out.daemon_pid);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "power-off ends the daemon with status 0";
  // A relaunched program would have written the marker before it exited.
  EXPECT_FALSE(fs::exists(marker_)) << "nothing was relaunched";
}

TEST_F(DaemonTest, StartedByHandIsRefused) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    bool channel_is_socket;
  } rows[] = {
      {"relative program", {"brennvale", kDaemonOption}, true},
      {"option missing", {"/bin/true", "--child"}, true},
      {"too few arguments", {"/bin/true"}, true},
      {"no socket on 3", {"/bin/true", kDaemonOption}, false},
  };
  for (const Row& row : rows) {
    const pid_t child = fork();
    if (child == 0) {
      int fds[2];
      if (row.channel_is_socket) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        dup2(fds[1], 3);
      } else {
        dup2(open("/dev/null", O_RDWR), 3);
      }
      std::vector<char*> argv;
      std::vector<std::string> args = row.args;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      _exit(RunDaemon(static_cast<int>(args.size()), argv.data()));
    }
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    ASSERT_TRUE(WIFEXITED(ws)) << row.label;
    EXPECT_EQ(WEXITSTATUS(ws), 1) << row.label;
  }
}

TEST_F(DaemonTest, RefusesOrphanedProcessAndPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and another user";
  struct Row {
    const char* label;
    bool orphaned;
    bool foreign_peer;
    int status;
  } rows[] = {
      {"living parent, same user (channel closed before the handshake)", false, false, 0},
      {"orphaned", true, false, 1},
      {"peer of another user", false, true, 1},
  };
  for (const Row& row : rows) {
    const pid_t outer = fork();
    if (outer == 0) {
      // Only children of this process enter the new namespace.
      if (unshare(CLONE_NEWPID) != 0) _exit(94);
      const pid_t first = fork();
      if (first == 0) _exit(RunDaemonUnderParent(row.orphaned, row.foreign_peer));
      int ws = 0;
      _exit(waitpid(first, &ws, 0) == first && WIFEXITED(ws) ? WEXITSTATUS(ws) : 95);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(outer, &ws, 0), outer);
    ASSERT_TRUE(WIFEXITED(ws)) << row.label;
    EXPECT_EQ(WEXITSTATUS(ws), row.status) << row.label;
  }
}

TEST_F(DaemonTest, UnconfiguredClientDoesNothing) {
  DaemonClient client;
  std::string error;
  EXPECT_TRUE(client.Start(true, error));
  EXPECT_EQ(client.DaemonPid(), -1);
  EXPECT_TRUE(client.Start(false, error));
}

TEST_F(DaemonTest, ConfigureBuildsDaemonCommandLine) {
  DaemonClient client;
  char a0[] = "whatever";
  char a1[] = "--autostart";
  char a2[] = "x y";
  char* argv[] = {a0, a1, a2, nullptr};
  client.Configure(3, argv);
  const std::vector<std::string> expected = {fs::canonical("/proc/self/exe").string(), kDaemonOption, "--autostart",
                                             "x y"};
  EXPECT_EQ(client.Arguments(), expected);
  std::string error;
  EXPECT_TRUE(client.Start(false, error));  // disabled: nothing to stop
}

}  // namespace
}  // namespace brennvale
