/*
 * Puts other WebRTC stacks to work through shell commands and returns their output and exit code.
 * The availability checks and the peer runs all go through Run, and script path, mode and argument
 * pass through Quote first, so the shell sees each as one word. Each command starts with timeout,
 * which bounds a run that hangs.
 */
#include "datachannel/testing/peer_judges.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace rtc_testing {
namespace {

JudgeResult Run(const std::string& command) {
  JudgeResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  // A shell killed by a signal gives -1, the same value as when popen fails.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and reopens
  // it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool AiortcAvailable() { return Run("timeout 30 /usr/bin/python3 -c 'import aiortc'").exit_code == 0; }

JudgeResult RunAiortcPeer(const std::string& mode, const std::string& argument) {
  return Run("timeout 60 /usr/bin/python3 " + Quote(BV_AIORTC_PEER_SCRIPT) + " " + Quote(mode) + " " +
             Quote(argument));
}

bool ChromiumAvailable() {
  auto modules = std::filesystem::path(BV_BROWSER_SDP_CHECK).parent_path() / "node_modules" / "playwright-core";
  return std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists(modules) &&
         Run("timeout 10 node --version").exit_code == 0;
}

JudgeResult RunChromium(const std::string& mode, const std::string& argument) {
  return Run("timeout 90 node " + Quote(BV_BROWSER_SDP_CHECK) + " " + Quote(mode) + " " + Quote(argument));
}

TempFile::TempFile(const std::string& name, const std::string& contents)
    : path_((std::filesystem::temp_directory_path() / ("rtc_" + std::to_string(::getpid()) + "_" + name)).string()) {
  std::ofstream(path_, std::ios::binary) << contents;
}

TempFile::~TempFile() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace rtc_testing
