#pragma once

// Starts a program with exactly the given environment, its stdout thrown
// away and its stderr written to a file a test can read when it fails.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brennvale::testing {

// The child's pid, or -1 when fork failed; exit status 127 when the program
// could not be run.
inline pid_t SpawnWithStderrFile(std::vector<std::string> argv_text, std::vector<std::string> env_text,
                                 const std::string& err_path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int out = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace brennvale::testing
