#pragma once

// The test's handle on an installation box (installation_box.cc): starts
// it, gathers the lines it prints and sends it its commands. Closing its
// stdin, as the destructor does, stops everything in the box.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/desktop_services.h"
#include "tests/program/testing/glass_stamp.h"

namespace brennvale::testing {

class InstallationBox {
 public:
  struct Options {
    std::string home;
    std::string program;
    std::string identity;  // ID@PASSWORD to store first, or empty
    std::vector<std::string> shared;  // folders of this /tmp the box sees too
    std::string instance;
    int width = 1280;
    int height = 720;
    bool compositor = false;        // xcompmgr on the box's display
    std::vector<std::string> env;  // NAME=VALUE for the program
    std::vector<std::string> args;  // the program's command-line arguments
    bool keyring = true;  // false: no Secret Service on the box's bus
    bool xtest = true;    // false: the box's X server has no XTEST
    bool screen_reader = false;  // true: the program registers on the accessibility bus
    bool tray = false;  // true: a panel's StatusNotifierWatcher on the box's bus
    std::vector<std::string> accessibility;  // status flags of the accessibility bus set before the start
    std::string netns;  // a network namespace (by name) for all but the X server
    std::string install_as;  // run the program as installed here, with `helper`
    std::string helper;      // beside it as the update helper
    // A PulseAudio of the box's own with these null sinks (NAME=DESCRIPTION,
    // the first the default sink), more module lines and a default source;
    // none without sinks.
    std::vector<std::string> pulse_sinks;
    std::vector<std::string> pulse_modules;
    std::string pulse_source;
  };

  InstallationBox() = default;
  ~InstallationBox() { Stop(); }
  InstallationBox(const InstallationBox&) = delete;
  InstallationBox& operator=(const InstallationBox&) = delete;

  // Empty once the box's display is up and the program started.
  std::string Start(const Options& options) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipes";
    ChildProcess::Options spawn;
    spawn.stdin_fd = in[0];
    spawn.stdout_fd = out[1];
    spawn.stderr_fd = STDERR_FILENO;
    std::vector<std::string> argv = {BRENNVALE_INSTALLATION_BOX, "--home",     options.home,
                                     "--program",                options.program, "--width",
                                     std::to_string(options.width), "--height", std::to_string(options.height)};
    if (!options.identity.empty()) argv.insert(argv.end(), {"--identity", options.identity});
    for (const std::string& dir : options.shared) argv.insert(argv.end(), {"--share", dir});
    if (!options.instance.empty()) argv.insert(argv.end(), {"--instance", options.instance});
    if (options.compositor) argv.insert(argv.end(), {"--compositor", "on"});
    for (const std::string& e : options.env) argv.insert(argv.end(), {"--env", e});
    for (const std::string& a : options.args) argv.insert(argv.end(), {"--arg", a});
    if (!options.keyring) argv.push_back("--no-keyring");
    if (!options.xtest) argv.push_back("--no-xtest");
    if (options.screen_reader) argv.push_back("--screen-reader");
    if (options.tray) argv.push_back("--tray");
    for (const std::string& flag : options.accessibility) argv.insert(argv.end(), {"--accessibility", flag});
    if (!options.netns.empty()) argv.insert(argv.end(), {"--netns", options.netns});
    if (!options.install_as.empty())
      argv.insert(argv.end(), {"--install-as", options.install_as, "--helper", options.helper});
    for (const std::string& sink : options.pulse_sinks) argv.insert(argv.end(), {"--pulse-sink", sink});
    for (const std::string& module : options.pulse_modules) argv.insert(argv.end(), {"--pulse-module", module});
    if (!options.pulse_source.empty()) argv.insert(argv.end(), {"--pulse-source", options.pulse_source});
    const bool started = process_.Start(argv, spawn);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (!started) {
      close(out[0]);
      return "starting the box";
    }
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
    if (!WaitForLine("program ", std::chrono::seconds(60))) return "the box did not start: " + Output();
    for (const std::string& line : Lines()) {
      if (line.rfind("display ", 0) == 0) display_ = line.substr(8);
      if (line.rfind("program ", 0) == 0) program_pid_ = std::atoi(line.c_str() + 8);
      if (line.rfind("pulse ", 0) == 0) pulse_server_ = line.substr(6);
    }
    return display_.empty() || program_pid_ <= 0 ? "the box said: " + Output() : std::string();
  }

  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (process_.pid() > 0 && process_.Wait(std::chrono::seconds(30)) == -1) process_.Stop();
    if (reader_.joinable()) reader_.join();
  }

  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return stdin_ >= 0 && write(stdin_, line.data(), line.size()) == ssize_t(line.size());
  }

  // Has the stamp painter paint one new stamp; the stamp it painted, or
  // nothing when it did not say so within `timeout`.
  std::optional<Stamp> PaintChange(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const size_t seen = Lines().size();
    if (!Send("change")) return std::nullopt;
    std::optional<Stamp> painted;
    WaitFor([&](const std::vector<std::string>& lines) {
      for (size_t i = seen; i < lines.size() && !painted; ++i) {
        unsigned frame = 0, ms = 0;
        if (std::sscanf(lines[i].c_str(), "changed %u %u", &frame, &ms) == 2) painted = Stamp{frame, ms};
      }
      return painted.has_value();
    }, timeout);
    return painted;
  }

  // Sends `command` and returns the first line after it that starts with
  // one of `answers` (empty when none came within `timeout`).
  std::string Ask(const std::string& command, const std::vector<std::string>& answers,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const size_t seen = Lines().size();
    if (!Send(command)) return {};
    std::string answer;
    WaitFor([&](const std::vector<std::string>& lines) {
      for (size_t i = seen; i < lines.size() && answer.empty(); ++i) {
        for (const std::string& start : answers) {
          if (lines[i].rfind(start, 0) == 0) answer = lines[i];
        }
      }
      return !answer.empty();
    }, timeout);
    return answer;
  }

  // A command run in the box (its bus and display): what it printed, and
  // its waitpid status (-1 when it did not run or end in time).
  struct RunResult {
    std::vector<std::string> lines;
    int status = -1;
  };
  RunResult Run(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const size_t seen = Lines().size();
    RunResult result;
    if (!Send("run " + command)) return result;
    WaitFor([&](const std::vector<std::string>& lines) {
      for (size_t i = seen; i < lines.size(); ++i) {
        if (lines[i].rfind("run_exit ", 0) == 0) return true;
      }
      return false;
    }, timeout);
    const std::vector<std::string> lines = Lines();
    for (size_t i = seen; i < lines.size(); ++i) {
      if (lines[i].rfind("run_out ", 0) == 0) result.lines.push_back(lines[i].substr(8));
      if (lines[i].rfind("run_exit ", 0) == 0) {
        result.status = std::atoi(lines[i].c_str() + 9);
        break;
      }
    }
    return result;
  }
  // Quits the program and starts it again in the same home; its new pid,
  // or -1. StartAgain starts it again after "quit" the same way.
  pid_t Restart(std::chrono::milliseconds timeout = std::chrono::seconds(60)) { return StartAgain("restart", timeout); }
  pid_t StartAgain(const std::string& command = "start", std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const size_t seen = Lines().size();
    if (!Send(command)) return -1;
    pid_t pid = -1;
    WaitFor([&](const std::vector<std::string>& lines) {
      for (size_t i = seen; i < lines.size(); ++i) {
        if (lines[i].rfind("program ", 0) == 0) pid = std::atoi(lines[i].c_str() + 8);
        if (lines[i].rfind("error ", 0) == 0) return true;
      }
      return pid > 0;
    }, timeout);
    if (pid > 0) program_pid_ = pid;
    return pid;
  }

  const std::string& display() const { return display_; }
  // The box's own PulseAudio ("unix:<socket>", reachable from outside the
  // box too); empty without one.
  const std::string& pulse_server() const { return pulse_server_; }
  pid_t program_pid() const { return program_pid_; }
  // The program's waitpid status once the box saw it end, else -1 (for
  // ProgramSession::AdoptProgram); after a restart, the new program's.
  int ProgramExitStatus() {
    int status = -1;
    for (const std::string& line : Lines()) {
      if (line.rfind("program ", 0) == 0) status = -1;
      if (line.rfind("program_exit ", 0) == 0) status = std::atoi(line.c_str() + 13);
    }
    return status;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string Output() {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
  }
  // The first line that starts with `prefix`, once there is one.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    return WaitFor([&](const std::vector<std::string>& lines) {
      for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0 || line.rfind("error ", 0) == 0) return true;
      }
      return closed_;
    }, timeout) && HasLine(prefix);
  }
  // `done` sees the lines under the box's lock: it must not call back in.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(lines_) || closed_; }) && done(lines_);
  }

 private:
  bool HasLine(const std::string& prefix) {
    for (const std::string& line : Lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  void Read(int fd) {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, size_t(n));
      std::lock_guard lock(mutex_);
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        lines_.push_back(pending.substr(0, end));
      }
      changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  ChildProcess process_;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::string display_;
  std::string pulse_server_;
  pid_t program_pid_ = -1;
};

}  // namespace brennvale::testing
