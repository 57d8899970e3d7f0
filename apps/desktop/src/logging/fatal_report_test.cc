/*
 * Forks a child that logs, hands its stderr to CaptureFatalReports and prints a panic in Rust's
 * form; the parent then inspects what the child left behind. A child is needed because one of the
 * two endings is an abort and because the takeover happens once per process. The wait status, the
 * log file and the file behind stderr are checked together, so the panic has to arrive in both
 * outputs.
 */
#include "logging/fatal_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/app_logger.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using ::testing::HasSubstr;

// The place ends one printed line and the message stands on the next, so finding both in a single
// log line shows that they were joined.
constexpr char kPanic[] =
    "\nthread 'main' panicked at src/backends/winit/winitwindowadapter.rs:812:18:\n"
    "called `Result::unwrap()` on an `Err` value: X11Error { error_kind: Window, request_name: "
    "Some(\"TranslateCoordinates\") }\n";
constexpr char kNote[] = "note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace\n";

// A file that cannot be opened gives an empty string, so a missing log fails an expectation
// instead of throwing.
std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// A process that logs, takes over its stderr, says a panic the way Rust
// does, and then aborts at once or goes on to exit.
TEST(FatalReportTest, APanicOnStderrReachesTheLogAsOneLineAndStderrStill) {
  const struct {
    const char* name;
    bool aborts;
  } endings[] = {{"aborts", true}, {"exits", false}};
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    testing::TempDir dir("bv-fatal-report");
    const std::filesystem::path err = dir.Path() / "stderr.txt";
    const std::filesystem::path log = dir.Path() / "crash.log";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Stderr becomes a plain file before the takeover, so this file is the real stderr that must
      // still receive everything.
      dup2(fd, STDERR_FILENO);
      InitLogger(dir.Path().string(), "crash");
      BV_LOG_INFO("started");
      // Status 3 matches neither ending, so a refused takeover fails the status checks below.
      if (!CaptureFatalReports(log.string())) _exit(3);
      std::fputs(kPanic, stderr);
      std::fflush(stderr);
      if (e.aborts) std::abort();
      std::fputs(kNote, stderr);
      std::fflush(stderr);
      std::exit(0);
    }
    int status = 0;
    // Both files are read only after the child has ended, when it can add nothing more.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (e.aborts) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGABRT);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const std::string text = Read(log);
    EXPECT_THAT(text, HasSubstr("started"));
    // The place and the message on one line, whichever wrote it.
    const std::vector<std::string> lines = LinesWith(text, "winitwindowadapter.rs:812:18");
    ASSERT_FALSE(lines.empty()) << text;
    EXPECT_THAT(lines.back(), HasSubstr("TranslateCoordinates"));
    const std::vector<std::string> fatal = LinesWith(text, "Fatal signal");
    if (e.aborts) {
      ASSERT_EQ(fatal.size(), 1u) << text;
      EXPECT_THAT(fatal[0], HasSubstr("(ABRT)"));
      EXPECT_THAT(fatal[0], HasSubstr("stack: "));
    } else {
      EXPECT_TRUE(fatal.empty()) << text;
      EXPECT_THAT(text, HasSubstr("UI toolkit panic: thread 'main' panicked at"));
    }
    // The real stderr got every byte.
    EXPECT_EQ(Read(err), std::string(kPanic) + (e.aborts ? "" : kNote));
  }
}

}  // namespace
}  // namespace brennvale
