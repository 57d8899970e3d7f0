#pragma once

// The session runtime driver as the host of a program test: a process of
// its own that runs while its standard input stays open and writes what it
// prints, and its errors, to one file.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/desktop_services.h"

namespace brennvale::testing {

class HostDriver {
 public:
  HostDriver() = default;
  ~HostDriver() { Stop(); }
  HostDriver(const HostDriver&) = delete;
  HostDriver& operator=(const HostDriver&) = delete;

  // argv[0] is the driver's path.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    stdin_ = in[1];
    log_ = log;
    const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ChildProcess::Options options;
    options.stdin_fd = in[0];
    options.stdout_fd = out;
    options.stderr_fd = out;
    const bool started = out >= 0 && process_.Start(argv, options);
    close(in[0]);
    if (out >= 0) close(out);
    return started;
  }
  // Closing its standard input asks it to quit.
  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    process_.Stop();
  }

  std::string Log() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The end of the log, short enough to survive a cut test log.
  std::string LogTail() const {
    const std::string log = Log();
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

 private:
  ChildProcess process_;
  int stdin_ = -1;
  std::filesystem::path log_;
};

}  // namespace brennvale::testing
