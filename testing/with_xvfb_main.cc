// bv_with_xvfb WxHxD [XVFB_ARG]... -- COMMAND [ARG]...
// Runs COMMAND on an Xvfb of its own (DISPLAY set) with that screen and
// those extra arguments (e.g. +extension Composite). Xvfb picks its display
// number itself, so any number of these run side by side; exits as COMMAND
// does.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/desktop_services.h"

int main(int argc, char** argv) {
  brennvale::testing::XvfbServer::Options screen;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) screen.extra_args.push_back(argv[i]);
  if (argc < 2 || std::sscanf(argv[1], "%dx%dx%d", &screen.width, &screen.height, &screen.depth) != 3 ||
      ++i >= argc) {
    std::fprintf(stderr, "usage: %s WxHxD [XVFB_ARG]... -- COMMAND [ARG]...\n", argv[0]);
    return 2;
  }
  brennvale::testing::XvfbServer xvfb;
  std::string error;
  if (!xvfb.Start(screen, &error)) {
    std::fprintf(stderr, "%s: Xvfb: %s\n", argv[0], error.c_str());
    return 1;
  }
  xvfb.Export();
  brennvale::testing::ChildProcess command;
  brennvale::testing::ChildProcess::Options options;
  options.stdin_fd = STDIN_FILENO;
  options.stdout_fd = STDOUT_FILENO;
  options.stderr_fd = STDERR_FILENO;
  if (!command.Start(std::vector<std::string>(argv + i, argv + argc), options)) {
    std::fprintf(stderr, "%s: cannot start %s\n", argv[0], argv[i]);
    return 127;
  }
  int status = -1;
  while ((status = command.Wait(std::chrono::hours(1))) == -1 && command.Running()) {
  }
  xvfb.Stop();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}
