#include "shell/activation_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ActivationEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.Path().string();
  }

  void SendRaw(const std::string& path, const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  std::string Magic() const { return std::string(kActivationMagic, kActivationMagicBytes); }
  testing::TempDir temp_{"bv-act"};
  std::string root_;
};

TEST_F(ActivationEndpointTest, SocketPathUsesFnvHashOfNameZeroAndMacos) {
  std::string error;
  // FNV-1a 64 of "Tolvaren\0macos", computed independently.
  uint64_t h = 0xcbf29ce484222325ULL;
  const char bytes[] = "Tolvaren\0macos";
  for (size_t i = 0; i < sizeof(bytes) - 1; ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 0x100000001b3ULL;
  }
  EXPECT_EQ(ActivationSocketPath("Tolvaren", error),
            "/tmp/tolvaren-activation-" + std::to_string(geteuid()) + "/" + std::to_string(h) + ".sock");
  EXPECT_EQ(ActivationSocketPath("bad.name", error), "");
  EXPECT_EQ(error, "Invalid activation application name");
}

TEST_F(ActivationEndpointTest, NotifyReachesListenerAndDestructorRemovesSocket) {
  std::string path;
  {
    ActivationEndpoint endpoint("App", root_);
    std::string error;
    ASSERT_TRUE(endpoint.Listen(error)) << error;
    ASSERT_TRUE(endpoint.Listen(error));  // already listening
    path = endpoint.SocketPath();
    struct stat st {};
    ASSERT_EQ(stat(ActivationDirectory(root_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700);
    EXPECT_FALSE(endpoint.Poll());
    ASSERT_TRUE(NotifyRunningInstance(error, "App", root_, 1s)) << error;
    EXPECT_TRUE(endpoint.Poll());
    EXPECT_FALSE(endpoint.Poll());
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ActivationEndpointTest, DatagramTable) {
  ActivationEndpoint endpoint("App", root_);
  std::string error;
  ASSERT_TRUE(endpoint.Listen(error)) << error;
  struct Row {
    const char* label;
    std::string datagram;
    bool activates;
    std::string payload;
  } rows[] = {
      {"magic", Magic(), true, ""},
      {"magic and zero", Magic() + std::string(1, '\0'), true, ""},
      {"with payload", Magic() + std::string(1, '\0') + "hello", true, "hello"},
      {"largest payload", Magic() + std::string(1, '\0') + std::string(4096, 'p'), true, std::string(4096, 'p')},
      {"payload too big", Magic() + std::string(1, '\0') + std::string(4097, 'p'), false, ""},
      {"payload with zero", Magic() + std::string(1, '\0') + std::string("a\0b", 3), false, ""},
      {"no separator", Magic() + "x", false, ""},
      {"short", Magic().substr(0, 19), false, ""},
      {"wrong magic", "Tolvaren.Activate.v2", false, ""},
      {"empty", "", false, ""},
  };
  for (const Row& row : rows) {
    SendRaw(endpoint.SocketPath(), row.datagram);
    std::string payload = "stale";
    EXPECT_EQ(endpoint.Poll(payload), row.activates) << row.label;
    EXPECT_EQ(payload, row.payload) << row.label;
    EXPECT_EQ(endpoint.LastDroppedCount(), row.activates ? 0 : 1) << row.label;
  }
}

TEST_F(ActivationEndpointTest, PollDrainsJunkAndStillSeesActivation) {
  ActivationEndpoint endpoint("App", root_);
  std::string error;
  ASSERT_TRUE(endpoint.Listen(error)) << error;
  // The kernel queues only a few datagrams per socket (max_dgram_qlen).
  for (int i = 0; i < 8; ++i) SendRaw(endpoint.SocketPath(), "junk");
  SendRaw(endpoint.SocketPath(), Magic());
  EXPECT_TRUE(endpoint.Poll());
  EXPECT_EQ(endpoint.LastDroppedCount(), 8);
  EXPECT_FALSE(endpoint.Poll());
  EXPECT_EQ(endpoint.LastDroppedCount(), 0);
}

// Queues 32 junk datagrams and then an activation: the first Poll may read
// only the junk, the activation waits for the next one. The kernel's default
// queue of 10 datagrams is too short for that, so a child raises it in a
// network namespace of its own.
TEST_F(ActivationEndpointTest, PollReadsAtMost32Datagrams) {
  struct Report {
    int setup = 0;  // 0 ok, 1 no namespace, 2 failed
    int first = -1, first_dropped = -1, second = -1, second_dropped = -1, third = -1;
  };
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    Report r;
    auto finish = [&](int setup) {
      r.setup = setup;
      (void)!write(pipe_fds[1], &r, sizeof(r));
      _exit(0);
    };
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) finish(1);
    if (!(std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "64\n")) finish(1);
    ActivationEndpoint endpoint("App", root_);
    std::string error;
    if (!endpoint.Listen(error)) finish(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, endpoint.SocketPath().c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    for (int i = 0; i <= 32; ++i) {
      const std::string datagram = i < 32 ? "junk" : Magic();
      if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) !=
          static_cast<ssize_t>(datagram.size()))
        finish(2);
    }
    close(fd);
    r.first = endpoint.Poll();
    r.first_dropped = endpoint.LastDroppedCount();
    r.second = endpoint.Poll();
    r.second_dropped = endpoint.LastDroppedCount();
    r.third = endpoint.Poll();
    finish(0);
  }
  close(pipe_fds[1]);
  Report r;
  const bool got = read(pipe_fds[0], &r, sizeof(r)) == sizeof(r);
  close(pipe_fds[0]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(got);
  if (r.setup == 1) GTEST_SKIP() << "no network namespace to raise the datagram queue in";
  ASSERT_EQ(r.setup, 0);
  EXPECT_EQ(r.first, 0) << "the activation is the 33rd datagram";
  EXPECT_EQ(r.first_dropped, 32);
  EXPECT_EQ(r.second, 1);
  EXPECT_EQ(r.second_dropped, 0);
  EXPECT_EQ(r.third, 0);
}

TEST_F(ActivationEndpointTest, NotListeningPollsFalse) {
  ActivationEndpoint endpoint("App", root_);
  std::string payload;
  EXPECT_FALSE(endpoint.Poll(payload));
}

TEST_F(ActivationEndpointTest, StaleSocketReplacedRegularFileRefused) {
  std::string error;
  std::string path;
  {
    ActivationEndpoint first("App", root_);
    ASSERT_TRUE(first.Listen(error)) << error;
    path = first.SocketPath();
    // Simulate a crash: keep the file by giving the endpoint a different one.
    fs::rename(path, path + ".keep");
  }
  fs::rename(path + ".keep", path);
  ASSERT_TRUE(fs::is_socket(path));
  ActivationEndpoint second("App", root_);
  ASSERT_TRUE(second.Listen(error)) << error;
  ASSERT_TRUE(NotifyRunningInstance(error, "App", root_, 1s)) << error;
  EXPECT_TRUE(second.Poll());

  ActivationEndpoint other("Other", root_);
  std::string other_path = ActivationSocketPath("Other", error, root_);
  std::ofstream(other_path) << "x";
  EXPECT_FALSE(other.Listen(error));
  EXPECT_EQ(error, "Activation endpoint is not a socket owned by this user");
}

TEST_F(ActivationEndpointTest, DestructorLeavesNewerInstanceSocket) {
  std::string error;
  auto first = std::make_unique<ActivationEndpoint>("App", root_);
  ASSERT_TRUE(first->Listen(error)) << error;
  ActivationEndpoint second("App", root_);
  ASSERT_TRUE(second.Listen(error)) << error;  // removes and replaces first's file
  first.reset();
  EXPECT_TRUE(fs::is_socket(second.SocketPath()));
  ASSERT_TRUE(NotifyRunningInstance(error, "App", root_, 1s)) << error;
  EXPECT_TRUE(second.Poll());
}

TEST_F(ActivationEndpointTest, LooseDirectoryRefusedByListenAndNotifier) {
  const std::string dir = ActivationDirectory(root_);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  chmod(dir.c_str(), 0755);
  ActivationEndpoint endpoint("App", root_);
  std::string error;
  EXPECT_FALSE(endpoint.Listen(error));
  EXPECT_EQ(error, "Activation directory must be private and owned by this user");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(NotifyRunningInstance(error, "App", root_, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // at once, no retry
  EXPECT_EQ(error, "Activation directory must be private and owned by this user");
}

TEST_F(ActivationEndpointTest, NotifierGivesUpAfterTimeout) {
  struct Row {
    const char* label;
    bool stale_socket;
    std::string reason;
  } rows[] = {
      {"no socket file", false, std::strerror(ENOENT)},
      {"nobody bound", true, std::strerror(ECONNREFUSED)},
  };
  for (const Row& row : rows) {
    fs::remove_all(ActivationDirectory(root_));
    if (row.stale_socket) {
      std::string keep;
      {
        ActivationEndpoint gone("App", root_);
        std::string e;
        ASSERT_TRUE(gone.Listen(e)) << e;
        keep = gone.SocketPath();
        fs::rename(keep, keep + ".keep");  // survives the endpoint's clean-up
      }
      fs::rename(keep + ".keep", keep);
    } else {
      ASSERT_EQ(mkdir(ActivationDirectory(root_).c_str(), 0700), 0);
    }
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(NotifyRunningInstance(error, "App", root_, 300ms)) << row.label;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << row.label;
    EXPECT_EQ(error, "Cannot notify the existing Brennvale window in this graphical session: " + row.reason)
        << row.label;
  }
}

}  // namespace
}  // namespace brennvale
