#include "api/testing/sorvane_peer_driver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace sorvane::testing {

PeerDriverProcess::~PeerDriverProcess() { Stop(); }

std::string PeerDriverProcess::ExecutablePath() {
  if (const char* path = std::getenv("SORVANE_PEER_DRIVER_BIN")) return path;
#ifdef SORVANE_PEER_DRIVER_PATH
  return SORVANE_PEER_DRIVER_PATH;
#else
  return "sorvane_peer_driver";
#endif
}

bool PeerDriverProcess::Start(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> program = {ExecutablePath()};
  program.insert(program.end(), args.begin(), args.end());
  return StartProgram(ns, program);
}

bool PeerDriverProcess::Send(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  // A child that ended must fail the write, not end the test.
  static const bool ignore_sigpipe = (signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PeerDriverProcess::StartProgram(const std::string& ns, const std::vector<std::string>& program) {
  if (pid_ > 0 || program.empty()) return false;
  std::vector<std::string> command;
  if (!ns.empty()) command = {"ip", "netns", "exec", ns};
  command.insert(command.end(), program.begin(), program.end());
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return false;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  if (rc != 0) {
    close(input[1]);
    close(output[0]);
    return false;
  }
  pid_ = pid;
  stdin_fd_ = input[1];
  {
    std::lock_guard lock(mutex_);
    lines_.clear();
    eof_ = false;
  }
  reader_ = std::thread([this, fd = output[0]] { Read(fd); });
  return true;
}

int PeerDriverProcess::Stop(std::chrono::milliseconds timeout) {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  int result = -1;
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || done < 0) {
        exited = done == pid_;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (exited) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return result;
}

void PeerDriverProcess::Read(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    size_t end = 0;
    std::vector<std::string> complete;
    while ((end = partial.find('\n', start)) != std::string::npos) {
      complete.push_back(partial.substr(start, end - start));
      start = end + 1;
    }
    partial.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard lock(mutex_);
      for (std::string& line : complete) lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  close(fd);
  {
    std::lock_guard lock(mutex_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
  }
  cv_.notify_all();
}

bool PeerDriverProcess::WaitForLine(const std::function<bool(const std::string&)>& match,
                                    std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
          if (match(line)) return true;
        }
        return false;
      },
      timeout);
}

bool PeerDriverProcess::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return done(lines_) || eof_; }) && done(lines_);
}

std::vector<std::string> PeerDriverProcess::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string PeerDriverProcess::Tail(size_t count) const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (size_t i = lines_.size() > count ? lines_.size() - count : 0; i < lines_.size(); ++i) {
    out += lines_[i];
    out += '\n';
  }
  return out;
}

}  // namespace sorvane::testing
