/*
 * Runs the server as a child process and follows it through its printed text. Start spawns it with
 * stdout and stderr on one pipe, and a reader thread appends what arrives to output_ and wakes
 * waiters through cv_. Start itself waits on that text to learn the port, and Stop and Kill reap
 * the child before joining the reader, which ends when the pipe does. Only output_ and eof_ are
 * guarded by mutex_; pid_, port_ and reader_ are not, so control calls belong on one thread.
 */
#include "testing/signal_server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace brennvale::testing {
namespace {

constexpr char kListeningMarker[] = "Listening on wss://";
constexpr char kFingerprintMarker[] = "Certificate SHA-256 fingerprint: ";

std::string FindAfter(const std::string& text, const std::string& marker) {
  size_t pos = text.rfind(marker);
  if (pos == std::string::npos) return {};
  size_t start = pos + marker.size();
  size_t end = text.find('\n', start);
  if (end == std::string::npos) return {};
  return text.substr(start, end - start);
}

}  // namespace

SignalServerProcess::SignalServerProcess(SignalServerOptions options)
    : options_(std::move(options)), port_(options_.port) {}

SignalServerProcess::~SignalServerProcess() { Stop(); }

std::string SignalServerProcess::ExecutablePath() {
  if (const char* env = ::getenv("BV_SIGNAL_SERVER_BIN"); env && *env) return env;
#ifdef BV_SIGNAL_SERVER_PATH
  return BV_SIGNAL_SERVER_PATH;
#else
  return "brennvale_signal_server";
#endif
}

bool SignalServerProcess::Start(std::string* error) {
  // Output() locks mutex_, so this must not be called while that lock is held.
  auto fail = [&](const std::string& why) {
    if (error) *error = why + "\n--- server output ---\n" + Output();
    return false;
  };
  // pid_ stays set when the child exits by itself, so a new Start needs Stop or Kill first.
  if (pid_ > 0) return fail("already running");
  {
    // Text left from an earlier run would satisfy the wait below at once, with the old port.
    std::lock_guard<std::mutex> lock(mutex_);
    output_.clear();
    eof_ = false;
  }
  std::vector<std::string> args = {ExecutablePath(), "--listen", options_.host, "--port",
                                   std::to_string(port_), "--heartbeat-seconds",
                                   std::to_string(options_.heartbeat_seconds)};
  if (!options_.cert_path.empty()) {
    args.insert(args.end(), {"--cert", options_.cert_path, "--key", options_.key_path});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both original ends out of the child; the dup2 copies on 1 and 2 survive.
  // The parent closes its write end after the spawn, or the reader would never see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(fds[0]);
    return fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
  reader_ = std::thread([this, fd = fds[0]] { ReadOutput(fd); });

  std::string listening;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // eof_ ends the wait early when the server exits during start-up, instead of using up
    // start_timeout.
    cv_.wait_for(lock, options_.start_timeout, [&] {
      listening = FindAfter(output_, kListeningMarker);
      return !listening.empty() || eof_;
    });
  }
  // The last colon also works for IPv6: "[::1]:8443" gives "8443". An empty string gives no digits
  // and so fails; at most five digits keep std::stoi in range.
  size_t colon = listening.rfind(':');
  std::string digits = colon == std::string::npos ? "" : listening.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    // Stop joins the reader first, so the error text holds all the output that was read.
    Stop();
    return fail("server did not start listening in time");
  }
  // The next Start passes this as --port, which is how Restart keeps the address.
  port_ = std::stoi(digits);
  return true;
}

void SignalServerProcess::ReadOutput(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked per append and not during read, so Output() never waits for the server to print.
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  eof_ = true;
  cv_.notify_all();
}

int SignalServerProcess::Stop() {
  int result = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + options_.stop_timeout;
    int status = 0;
    bool reaped = false;
    // waitpid has no timeout, so it is polled; it returns 0 while the child still runs.
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped = r == pid_;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    } else if (WIFEXITED(status)) {
      // Death by a signal is not an exit, so it leaves the result at -1.
      result = WEXITSTATUS(status);
    }
    pid_ = -1;
  }
  // Joining before the child is gone could block, as the reader waits for the pipe to end.
  if (reader_.joinable()) reader_.join();
  return result;
}

bool SignalServerProcess::Restart(std::string* error) {
  Stop();
  return Start(error);
}

void SignalServerProcess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

// The pid_ check matters: kill with -1 would signal every process the caller may signal.
bool SignalServerProcess::CloseAllConnections() { return pid_ > 0 && ::kill(pid_, SIGUSR1) == 0; }

std::string SignalServerProcess::Url() const {
  bool v6 = options_.host.find(':') != std::string::npos;
  return "wss://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

std::string SignalServerProcess::LocalhostUrl() const {
  return "wss://localhost:" + std::to_string(port_);
}

std::string SignalServerProcess::Output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool SignalServerProcess::WaitForOutput(const std::string& text,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait also ends at eof_, so the text is looked up again, under the same lock, to tell the
  // two apart.
  return cv_.wait_for(lock, timeout,
                      [&] { return output_.find(text) != std::string::npos || eof_; }) &&
         output_.find(text) != std::string::npos;
}

std::string SignalServerProcess::Fingerprint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindAfter(output_, kFingerprintMarker);
}

}  // namespace brennvale::testing
