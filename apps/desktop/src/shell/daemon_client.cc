#include "shell/daemon_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/linux/executable_path.h"

extern char** environ;

namespace brennvale {
namespace {

constexpr auto kHandshakeTimeout = std::chrono::milliseconds(3000);
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kReapInterval = std::chrono::milliseconds(10);
constexpr int kDaemonChannelFd = 3;

std::string DaemonExecutable() {
  uint32_t size = 0;
  platform::GetExecutablePath(nullptr, &size);
  if (size == 0) return {};
  std::string raw(size, '\0');
  if (platform::GetExecutablePath(raw.data(), &size) != 0) return {};
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) return {};
  return resolved;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  // 0 or an error number.
  int Prepare(int child_fd) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    int rc = ::posix_spawn_file_actions_adddup2(&actions_, child_fd, kDaemonChannelFd);
    for (int fd = 0; rc == 0 && fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0)
        rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_RDWR, 0);
    }
    // Nothing else of this process reaches the daemon, whatever its flags.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, kDaemonChannelFd + 1);
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    return rc;
  }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace

bool PrepareDaemonSocket(int fds[2], std::string& error) {
  int raw[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, raw) != 0) {
    error = std::strerror(errno);
    return false;
  }
  const int a = ::fcntl(raw[0], F_DUPFD_CLOEXEC, kDaemonChannelFd + 1);
  const int a_errno = errno;
  const int b = a < 0 ? -1 : ::fcntl(raw[1], F_DUPFD_CLOEXEC, kDaemonChannelFd + 1);
  const int b_errno = errno;
  ::close(raw[0]);
  ::close(raw[1]);
  if (a < 0 || b < 0) {
    error = std::strerror(a < 0 ? a_errno : b_errno);
    if (a >= 0) ::close(a);
    return false;
  }
  // Linux has no SO_NOSIGPIPE: every send on these sockets uses MSG_NOSIGNAL.
  fds[0] = a;
  fds[1] = b;
  return true;
}

bool ExpectDaemonByte(int fd, char expected, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    break;
  }
  char byte = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && byte == expected;
}

bool SendDaemonByte(int fd, char byte) {
  ssize_t n;
  do {
    n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

DaemonClient& DaemonClient::Instance() {
  static DaemonClient client;
  return client;
}

DaemonClient::~DaemonClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  Stop();
}

void DaemonClient::Configure(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stop();
  configured_ = true;
  arguments_.clear();
  const std::string executable = DaemonExecutable();
  if (executable.empty()) return;
  arguments_.push_back(executable);
  arguments_.push_back(kDaemonOption);
  for (int i = 1; i < argc; ++i) arguments_.push_back(argv[i]);
}

bool DaemonClient::Start(bool enabled, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!configured_) return true;
  if (!enabled) {
    Stop();
    return true;
  }
  if (socket_fd_ >= 0) {
    pollfd p{socket_fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, 0);
    if (rc == 0) return true;
    Stop();
  }
  return Spawn(error);
}

bool DaemonClient::Spawn(std::string& error) {
  if (arguments_.empty()) {
    error = "Cannot resolve the executable for the daemon";
    return false;
  }
  int fds[2];
  if (!PrepareDaemonSocket(fds, error)) return false;
  const int gui_fd = fds[0];
  const int child_fd = fds[1];
  std::vector<char*> argv;
  for (auto& a : arguments_) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup;
    rc = setup.Prepare(child_fd);
    if (rc == 0) rc = ::posix_spawn(&pid, argv[0], setup.Actions(), setup.Attr(), argv.data(), environ);
  }
  ::close(child_fd);
  if (rc != 0) {
    ::close(gui_fd);
    error = std::string("Cannot start daemon: ") + std::strerror(rc);
    return false;
  }
  socket_fd_ = gui_fd;
  pid_ = pid;
  if (!ExpectDaemonByte(socket_fd_, kDaemonRunning, kHandshakeTimeout) || !SendDaemonByte(socket_fd_, kDaemonAck) ||
      !ExpectDaemonByte(socket_fd_, kDaemonAck, kHandshakeTimeout)) {
    error = "Daemon did not acknowledge startup";
    Stop();
    return false;
  }
  return true;
}

void DaemonClient::Stop() {
  if (socket_fd_ >= 0) {
    SendDaemonByte(socket_fd_, kDaemonStop);
    ::close(socket_fd_);
    socket_fd_ = -1;
  }
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(kReapInterval);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_ = -1;
}

void DaemonClient::Finish(bool run_failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_failed) {
    Stop();
    return;
  }
  if (socket_fd_ >= 0) ::close(socket_fd_);
  socket_fd_ = -1;
  pid_ = -1;
}

std::vector<std::string> DaemonClient::Arguments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arguments_;
}

pid_t DaemonClient::DaemonPid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pid_;
}

}  // namespace brennvale
