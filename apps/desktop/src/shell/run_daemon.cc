#include "shell/run_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/peer_credentials.h"
#include "platform/linux/power_off_watch.h"
#include "platform/linux/process_exit_watch.h"
#include "shell/daemon_client.h"

namespace brennvale {
namespace {

constexpr int kChannelFd = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kRelaunchDelay = std::chrono::seconds(1);

bool ChannelIsOurs() {
  int type = 0;
  socklen_t length = sizeof(type);
  if (::getsockopt(kChannelFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  uid_t euid;
  gid_t egid;
  return platform::GetPeerEid(kChannelFd, &euid, &egid) == 0 && euid == ::geteuid();
}

enum class Handshake { kClosed, kStatus };

// Runs until the channel closes (returns kClosed) or the daemon must end
// (kStatus with status set).
Handshake RunHandshake(const platform::PowerOffWatch& power, bool& acknowledged, int& status) {
  for (;;) {
    if (!power.ShouldContinue()) {
      status = 0;
      return Handshake::kStatus;
    }
    pollfd p{kChannelFd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(kPollInterval.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    if (rc < 0) {
      status = 1;
      return Handshake::kStatus;
    }
    char byte = 0;
    const ssize_t n = ::recv(kChannelFd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return Handshake::kClosed;
    if (n < 0) {
      status = 1;
      return Handshake::kStatus;
    }
    if (byte == kDaemonStop) {
      status = 0;
      return Handshake::kStatus;
    }
    if (byte == kDaemonAck && !acknowledged) {
      if (!SendDaemonByte(kChannelFd, kDaemonAck)) {
        status = 1;
        return Handshake::kStatus;
      }
      acknowledged = true;
      continue;
    }
    status = 1;
    return Handshake::kStatus;
  }
}

int Watch(int argc, char** argv) {
  if (::getppid() < 2 || !ChannelIsOurs()) return 1;
  const int flags = ::fcntl(kChannelFd, F_GETFD);
  if (flags < 0 || ::fcntl(kChannelFd, F_SETFD, flags | FD_CLOEXEC) != 0) return 1;
  platform::ProcessExitWatch parent(::getppid());
  if (!parent.Valid()) return 1;
  platform::PowerOffWatch power;
  if (!power.ShouldContinue() || !SendDaemonByte(kChannelFd, kDaemonRunning)) return 1;

  bool acknowledged = false;
  int status = 0;
  if (RunHandshake(power, acknowledged, status) == Handshake::kStatus) return status;
  if (!acknowledged) return 0;

  for (;;) {
    if (!power.ShouldContinue()) return 0;
    const auto wait = parent.WaitFor(kPollInterval);
    if (wait == platform::ProcessExitWatch::Wait::kExited) break;
    if (wait == platform::ProcessExitWatch::Wait::kError) return 1;
  }

  const auto exited_at = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - exited_at < kRelaunchDelay) {
    if (!power.ShouldContinue()) return 0;
    std::this_thread::sleep_for(kPollInterval);
  }
  if (!power.ShouldContinue()) return 0;

  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(argv[0], args.data());
  return 1;
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kDaemonOption) != 0 || argv[0] == nullptr || argv[0][0] != '/') return 1;
  const int status = Watch(argc, argv);
  ::close(kChannelFd);
  return status;
}

}  // namespace brennvale
