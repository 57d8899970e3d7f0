#include "platform/linux/privacy/display_guard_process.h"

#include <X11/Xatom.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "logging/app_logger.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/screen_capturer/x11_connection.h"

extern char** environ;

namespace brennvale {

namespace {

constexpr int kGuardSocket = 3;
constexpr int kStartWaitMs = 2000;
constexpr int kAnswerWaitMs = 6000;
constexpr int64_t kHeartbeatIntervalMs = 250;
constexpr int kWatchSliceMs = 250;
constexpr char kHeartbeat = 'H';
constexpr int kStopWaitMs = 6000;
constexpr int kSettleMs = 2000;
constexpr int kSliceMs = 25;

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string OwnExecutable() {
  char buffer[4096];
  uint32_t size = sizeof(buffer);
  if (platform::GetExecutablePath(buffer, &size) != 0) return {};
  return buffer;
}

// Any readiness of the parent's descriptor, the socket (data, end of file,
// error) or a stop signal ends the guard's wait, and so does losing the X
// server; X events themselves are only drained.
bool SomethingHappened(std::span<pollfd> fds, X11Connection& connection, int timeout_ms, bool& failed) {
  for (;;) {
    for (pollfd& fd : fds) fd.revents = 0;
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failed = true;
      return true;
    }
    if (ready == 0) return false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents != 0) return true;
    }
    Display* display = connection.display();
    while (connection.alive() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (!connection.alive()) return true;
    if (timeout_ms >= 0) return false;
  }
}

}  // namespace

DisplayGuardProcess::DisplayGuardProcess(std::string executable) : executable_(std::move(executable)) {}

DisplayGuardProcess::~DisplayGuardProcess() { Stop(); }

bool DisplayGuardProcess::Start(Mode mode, Window client, std::string& error) {
  const bool displays_off = mode == Mode::kDisplaysOff;
  if (displays_off) {
    connection_ = X11Connection::Open();
    if (!connection_ || !ListActiveDisplays(connection_->display(), displays_to_restore_)) {
      connection_.reset();
      error = "Cannot enumerate X11 displays before privacy";
      return false;
    }
  }
  const std::string executable = executable_.empty() ? OwnExecutable() : executable_;
  int pair[2];
  if (executable.empty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    displays_to_restore_.clear();
    connection_.reset();
    error = "Cannot prepare X11 display guard";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // dup2 clears close-on-exec on descriptor 3; everything above it closes.
  posix_spawn_file_actions_adddup2(&actions, pair[1], kGuardSocket);
  posix_spawn_file_actions_addclosefrom_np(&actions, kGuardSocket + 1);
  // A group of its own: a stop or a kill of the application's group leaves
  // the guard running.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string option = kDisplayGuardOption;
  std::string program = executable;
  char* argv[] = {program.data(), option.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pair[1]);
  socket_ = pair[0];
  bool ready = false;
  if (spawned == 0) {
    pid_ = pid;
    pidfd_ = PidfdOpen(pid);
    const uint32_t start[2] = {static_cast<uint32_t>(mode), static_cast<uint32_t>(client)};
    pollfd readable{socket_.load(), POLLIN, 0};
    int answered = -1;
    if (::send(socket_.load(), start, sizeof(start), MSG_NOSIGNAL) == sizeof(start)) {
      do {
        answered = ::poll(&readable, 1, kAnswerWaitMs);
      } while (answered < 0 && errno == EINTR);
    }
    uint32_t display_id = 0;
    if (answered == 1 && ::recv(socket_.load(), &display_id, sizeof(display_id), MSG_WAITALL) == sizeof(display_id)) {
      isolated_display_ = displays_off ? display_id : 0;
      ready = displays_off ? display_id != 0 && IsIsolated() : display_id == 0 && IsWatching();
    }
  }
  if (!ready) {
    error = displays_off ? "X11 could not isolate the desktop on a virtual display"
                         : "X11 privacy guard did not start; local input stays unlocked";
    Stop();
    return false;
  }
  last_heartbeat_ms_ = NowMs();
  return true;
}

void DisplayGuardProcess::Stop() {
  const int socket = socket_.exchange(-1);
  if (socket >= 0) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
  }
  if (pid_ > 0) {
    bool exited = false;
    if (pidfd_ >= 0) {
      pollfd gone{pidfd_, POLLIN, 0};
      const int64_t deadline = NowMs() + kStopWaitMs;
      for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;
        const int ready = ::poll(&gone, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        exited = ready > 0;
        break;
      }
    }
    if (!exited) ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
  if (connection_ && connection_->alive()) {
    Display* display = connection_->display();
    // A guard that died without restoring leaves its displays off.
    std::vector<X11DisplayConfig> active;
    if (ListActiveDisplays(display, active)) {
      std::vector<X11DisplayConfig> off;
      for (const X11DisplayConfig& config : displays_to_restore_) {
        bool back = false;
        for (const X11DisplayConfig& now : active) back = back || now.crtc == config.crtc;
        if (!back) off.push_back(config);
      }
      RestoreDisplays(display, off);
    }
    DeletePrivacyVirtualMonitor(display, isolated_display_);
  }
  displays_to_restore_.clear();
  isolated_display_ = 0;
  connection_.reset();
}

bool DisplayGuardProcess::IsIsolated() {
  if (!connection_ || !connection_->alive() || !IsWatching()) return false;
  return IsVirtualDisplayIsolated(connection_->display(), isolated_display_);
}

bool DisplayGuardProcess::IsWatching() {
  if (socket_ < 0) return false;
  pollfd readable{socket_.load(), POLLIN, 0};
  return ::poll(&readable, 1, 0) == 0;
}

void DisplayGuardProcess::Heartbeat() {
  const int socket = socket_.load();
  if (socket < 0) return;
  const int64_t now = NowMs();
  if (now - last_heartbeat_ms_ < kHeartbeatIntervalMs) return;
  last_heartbeat_ms_ = now;
  // A guard that is gone shows in IsWatching; a full socket only means the
  // guard is slow to read.
  ::send(socket, &kHeartbeat, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void DisplayGuardProcess::ReleaseFromWatchdog() {
  const int socket = socket_.load();
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

namespace {

// How the guard's watch ended.
enum class WatchEnd { kOrdered, kSilent };

// The start record: mode and the application's marker window.
bool ReadStart(uint32_t (&start)[2]) {
  pollfd readable{kGuardSocket, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&readable, 1, kStartWaitMs);
  } while (ready < 0 && errno == EINTR);
  return ready == 1 && ::recv(kGuardSocket, start, sizeof(start), MSG_WAITALL) == sizeof(start);
}

// Waits for the order to restore (the parent's exit, a closed socket, a
// stop signal, a lost X server) while heartbeats keep coming; a silence of
// kGuardHeartbeatTimeoutMs ends the wait as well.
WatchEnd WatchHeartbeat(std::span<pollfd> fds, X11Connection& connection) {
  int64_t last = NowMs();
  for (;;) {
    const int64_t left = kGuardHeartbeatTimeoutMs - (NowMs() - last);
    if (left <= 0) return WatchEnd::kSilent;
    for (pollfd& fd : fds) fd.revents = 0;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, kWatchSliceMs)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WatchEnd::kOrdered;
    for (const pollfd& fd : fds) {
      if (fd.revents == 0) continue;
      if (fd.fd == kGuardSocket) {
        char beats[64];
        const ssize_t n = ::recv(kGuardSocket, beats, sizeof(beats), MSG_DONTWAIT);
        if (n > 0) {
          last = NowMs();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          return WatchEnd::kOrdered;
        }
      } else if (fd.fd == ConnectionNumber(connection.display())) {
        Display* display = connection.display();
        while (connection.alive() && XPending(display) > 0) {
          XEvent event;
          XNextEvent(display, &event);
        }
        if (!connection.alive()) return WatchEnd::kOrdered;
      } else {
        return WatchEnd::kOrdered;
      }
    }
  }
}

// Ends the X client that owns `client` when it is still the parent's: a
// hung or stopped application cannot give up its grabs and covers itself.
void EndApplicationClient(Display* display, Window client, pid_t parent) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, client, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                       &after, &data) == Success &&
                    data != nullptr && type == XA_CARDINAL && format == 32 && count == 1;
  const bool ours = read && *reinterpret_cast<const unsigned long*>(data) == static_cast<unsigned long>(parent);
  if (data) XFree(data);
  if (!read) {
    BV_LOG_WARN("Privacy display guard: the application's X client is gone already");
    return;
  }
  if (!ours) {
    BV_LOG_WARN("Privacy display guard: the marked X client is not the application's; it is left alone");
    return;
  }
  BV_LOG_WARN("Privacy display guard: the application stopped responding; ending its X client so local input "
              "and the displays come back");
  XKillClient(display, client);
  XSync(display, False);
}

}  // namespace

int RunX11DisplayGuard() {
  int type = 0;
  socklen_t length = sizeof(type);
  if (::getsockopt(kGuardSocket, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    BV_LOG_ERROR("Privacy display guard: descriptor 3 is not a stream socket");
    return 1;
  }
  const pid_t parent = ::getppid();
  if (parent <= 1) {
    BV_LOG_ERROR("Privacy display guard: the parent is gone");
    return 1;
  }
  Fd parent_fd(PidfdOpen(parent));
  if (parent_fd.get() < 0 || ::getppid() != parent) {
    BV_LOG_ERROR("Privacy display guard: cannot watch the parent");
    return 1;
  }
  // A stop signal restores the displays like the parent's exit does.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  Fd signals(::signalfd(-1, &stops, SFD_CLOEXEC));
  uint32_t start[2] = {};
  if (!ReadStart(start) ||
      (start[0] != static_cast<uint32_t>(DisplayGuardProcess::Mode::kWatch) &&
       start[0] != static_cast<uint32_t>(DisplayGuardProcess::Mode::kDisplaysOff))) {
    BV_LOG_ERROR("Privacy display guard: no start record from the application");
    return 1;
  }
  const bool displays_off = start[0] == static_cast<uint32_t>(DisplayGuardProcess::Mode::kDisplaysOff);
  const Window client = start[1];
  std::unique_ptr<X11Connection> connection = X11Connection::Open();
  if (!connection || signals.get() < 0 || (displays_off && !HasRandrMonitors(connection->display()))) {
    BV_LOG_ERROR("Privacy display guard: no X display{}", displays_off ? " with RandR 1.5" : "");
    return 1;
  }
  Display* display = connection->display();
  pollfd watched[] = {{parent_fd.get(), POLLIN, 0},
                      {kGuardSocket, POLLIN, 0},
                      {signals.get(), POLLIN, 0},
                      {ConnectionNumber(display), POLLIN, 0}};
  auto watch = [&] {
    if (WatchHeartbeat(watched, *connection) == WatchEnd::kSilent && connection->alive()) {
      EndApplicationClient(display, client, parent);
    }
  };
  if (!displays_off) {
    const uint32_t none = 0;
    if (::send(kGuardSocket, &none, sizeof(none), MSG_NOSIGNAL) == sizeof(none)) watch();
    BV_LOG_INFO("Privacy display guard: done");
    return 0;
  }

  std::vector<X11DisplayConfig> displays;
  if (!ListActiveDisplays(display, displays)) {
    BV_LOG_ERROR("Privacy display guard: cannot list the displays");
    return 1;
  }
  const uint32_t display_id = CreatePrivacyVirtualMonitor(display, displays);
  if (display_id == 0 || connection->TakeError() != 0) {
    BV_LOG_ERROR("Privacy display guard: cannot create the virtual display");
    return 1;
  }
  bool failed = false;
  auto finish = [&](const std::vector<X11DisplayConfig>& changed) {
    if (connection->alive()) {
      RestoreDisplays(display, changed);
      DeletePrivacyVirtualMonitor(display, display_id);
    }
    BV_LOG_INFO("Privacy display guard: displays restored");
    return 0;
  };

  const int64_t created = NowMs();
  while (!IsMonitorListed(display, display_id)) {
    if (NowMs() - created > kSettleMs || SomethingHappened(watched, *connection, kSliceMs, failed)) return finish({});
  }
  if (!connection->alive()) return 0;
  const int disabled = SetDisplaysEnabled(display, displays, false);
  if (disabled != 0) {
    BV_LOG_ERROR("Privacy display guard: cannot switch the displays off: {}", disabled);
    return finish(displays);
  }
  const int64_t switched = NowMs();
  bool isolated = false;
  while (!failed) {
    if (IsVirtualDisplayIsolated(display, display_id)) {
      isolated = true;
      break;
    }
    if (NowMs() - switched > kSettleMs || SomethingHappened(watched, *connection, kSliceMs, failed)) break;
  }
  if (isolated && ::send(kGuardSocket, &display_id, sizeof(display_id), MSG_NOSIGNAL) == sizeof(display_id)) {
    BV_LOG_INFO("Privacy display guard: desktop isolated on {}", display_id);
    watch();
  }
  return finish(displays);
}

}  // namespace brennvale
