/*
 * Checks the process logger through what it leaves on disk: a test picks a folder under its own
 * temporary root, triggers creation with GetLogger or a BV_LOG_INFO, then reads the log back or
 * looks at file names and permissions. Reading straight after a log call works because the logger
 * flushes at info level. The order of InitLogger and the first log call is what many of the tests
 * vary, and since creation happens once per process they rely on not sharing one. The path
 * normalisation is also checked alone, from a table.
 */
#include "logging/app_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
// Mode 0600. It is compared for equality after masking with perms::all, so a missing owner bit
// fails a test just as an extra group bit does.
constexpr fs::perms kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;
using ::testing::Not;

// Each test runs in its own process (CTest), so the process logger starts
// fresh in every test.
class AppLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.Path();
  }

  // A file that cannot be opened gives an empty vector, so tests that index the result assert its
  // size first.
  static std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::TempDir temp_{"bv-logger"};
  fs::path root_;
};

TEST_F(AppLoggerTest, FirstRecordsAreInitializedThenBuildIdentity) {
  InitLogger((root_ / "logs").string(), "brennvale");
  BV_LOG_INFO("hello {}", 42);
  auto lines = Lines(root_ / "logs" / "brennvale.log");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("Logger initialized"));
  EXPECT_THAT(lines[0], HasSubstr("[brennvale]"));
  EXPECT_THAT(lines[0], HasSubstr("[info]"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                            ".*Build identity: Brennvale=[0-9a-f]{40} \\([a-z]+\\) Sorvane=[0-9a-f]{40} \\([a-z]+\\)$"));
  // A record with a source location names the file and line.
  EXPECT_THAT(lines[2], HasSubstr("[app_logger_test.cc:"));
  EXPECT_THAT(lines[2], HasSubstr("hello 42"));
}

TEST_F(AppLoggerTest, LaterInitBeforeCreationReplacesSilently) {
  InitLogger((root_ / "first").string(), "first");
  // InitLogger only stores values and the folder is made at creation, so the first choice must
  // leave nothing on disk.
  InitLogger((root_ / "second").string(), "second");
  GetLogger();
  EXPECT_FALSE(fs::exists(root_ / "first"));
  auto lines = Lines(root_ / "second" / "second.log");
  ASSERT_GE(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("InitLogger called")));
}

TEST_F(AppLoggerTest, SameValuesAfterCreationGiveNoWarning) {
  InitLogger((root_ / "logs").string(), "brennvale");
  GetLogger();
  // Normalises to the stored folder: "x/.." cancels out and the empty last part adds a trailing
  // slash that is stripped. The folder x need not exist, as the work is done on the text of the
  // path.
  InitLogger((root_ / "x" / ".." / "logs" / "").string(), "brennvale");
  for (const auto& line : Lines(root_ / "logs" / "brennvale.log")) EXPECT_THAT(line, Not(HasSubstr("InitLogger")));
}

TEST_F(AppLoggerTest, DifferentNameAfterCreationWarnsOnceAndKeepsFile) {
  InitLogger((root_ / "logs").string(), "brennvale");
  GetLogger();
  // This call differs in the name alone and the next in the folder alone, so each half of the
  // comparison must cause a refusal by itself.
  InitLogger((root_ / "logs").string(), "other");
  InitLogger((root_ / "elsewhere").string(), "brennvale");
  BV_LOG_INFO("still here");
  EXPECT_FALSE(fs::exists(root_ / "logs" / "other.log"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  int warnings = 0;
  for (const auto& line : Lines(root_ / "logs" / "brennvale.log")) {
    if (line.find("InitLogger called after logger initialized. Keeping existing logger") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("[warning]"));
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);  // one per refused call
  EXPECT_EQ(LogBaseName(), "brennvale");
}

TEST_F(AppLoggerTest, RelativeDirectoryIsStoredAbsoluteAndNormal) {
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  // No logger is created here: InitLogger itself already stores the normalised path, with "a/.."
  // cancelled and "." dropped.
  InitLogger("a/../b/./c", "brennvale");
  EXPECT_EQ(LogDirectory(), (root_ / "b" / "c").string());
  fs::current_path(cwd);
}

TEST(NormalizeLogDirectoryTest, Table) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Row {
    std::string input, expected;
  } rows[] = {
      {"", cwd + "/logs"},
      {"/var/log/../tmp//x/", "/var/tmp/x"},
      {"/a/./b", "/a/b"},
      {"rel", cwd + "/rel"},
  };
  for (const auto& row : rows) EXPECT_EQ(NormalizeLogDirectory(row.input), row.expected) << "input '" << row.input << "'";
}

TEST_F(AppLoggerTest, DefaultsWithoutInit) {
  const fs::path cwd = fs::current_path();
  // Must come before the first log call, because the default folder "logs" is resolved against the
  // working directory when the logger is created.
  fs::current_path(root_);
  BV_LOG_INFO("early");
  EXPECT_TRUE(fs::exists(root_ / "logs" / "brennvale.log"));
  fs::current_path(cwd);
}

TEST_F(AppLoggerTest, ConcurrentFirstCallsCreateOneLogger) {
  InitLogger(root_.string(), "brennvale");
  // Sized before the threads start, so each thread writes its own slot and the vector never
  // reallocates under them.
  std::vector<std::shared_ptr<spdlog::logger>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = GetLogger(); });
  for (auto& t : threads) t.join();
  for (const auto& l : got) EXPECT_EQ(l.get(), got[0].get());
  int inits = 0;
  for (const auto& line : Lines(root_ / "brennvale.log"))
    if (line.find("Logger initialized") != std::string::npos) ++inits;
  // Equal pointers alone would not show a second creation whose result was replaced; a second
  // opening line in the file would.
  EXPECT_EQ(inits, 1);
}

TEST_F(AppLoggerTest, RotatesAtFiveMebibytesKeepingThreeFiles) {
  InitLogger(root_.string(), "brennvale");
  // Sixteen chunks make 1 MiB. Eighty would fill 5 MiB exactly, but each record also has a prefix
  // and a newline, so 79 fit in a file. The 322 records below therefore rotate four times, and the
  // fourth rotation discards the oldest file.
  const std::string chunk(64 * 1024, 'x');
  // Keep 20 MiB of console copies out of the test output.
  fflush(stdout);
  // Keeps the real stdout open under another descriptor, so it can be put back after fd 1 points
  // to /dev/null.
  const int saved = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  // 5 MiB per file: about 4 files' worth forces rotation past ".3".
  for (int i = 0; i < 4 * 5 * 16 + 2; ++i) BV_LOG_INFO("{}", chunk);
  // Flushes while fd 1 is still /dev/null; text left in the stdio buffer would otherwise reach the
  // real stdout after the switch.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null_fd);
  EXPECT_TRUE(fs::exists(root_ / "brennvale.log"));
  EXPECT_TRUE(fs::exists(root_ / "brennvale.1.log"));
  EXPECT_TRUE(fs::exists(root_ / "brennvale.2.log"));
  EXPECT_TRUE(fs::exists(root_ / "brennvale.3.log"));
  EXPECT_FALSE(fs::exists(root_ / "brennvale.4.log"));
  for (const char* name : {"brennvale.1.log", "brennvale.2.log", "brennvale.3.log"})
    EXPECT_LE(fs::file_size(root_ / name), 5u * 1024 * 1024) << name;
  // A rotated file keeps the mode it got when opened as brennvale.log, so this also covers the
  // files opened anew after a rotation.
  for (const char* name : {"brennvale.log", "brennvale.1.log", "brennvale.2.log", "brennvale.3.log"})
    EXPECT_EQ(fs::status(root_ / name).permissions() & fs::perms::all, kOwnerFile) << name;
}

// Logs name peers, addresses and paths: only their owner reads them, also
// the folders made on the way and what an older version left readable.
TEST_F(AppLoggerTest, TheLogFolderAndFilesAreTheOwnersOnly) {
  // Neither folder exists yet, so both the parent and the log folder are made by the logger and
  // must come out as 0700.
  const fs::path state = root_ / "state";
  const fs::path folder = state / "Tolvaren";
  InitLogger(folder.string(), "brennvale");
  BV_LOG_INFO("first");
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "brennvale.log").permissions() & fs::perms::all, kOwnerFile);
}

TEST_F(AppLoggerTest, AnOlderVersionsReadableLogsAreTightened) {
  fs::create_directories(root_ / "logs");
  fs::permissions(root_ / "logs", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // logger opens the file. Folder and file start as 0755 and 0644.
  std::ofstream(root_ / "logs" / "brennvale.log") << "old line\n";
  fs::permissions(root_ / "logs" / "brennvale.log",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  InitLogger((root_ / "logs").string(), "brennvale");
  BV_LOG_INFO("new line");
  EXPECT_EQ(fs::status(root_ / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ / "logs" / "brennvale.log").permissions() & fs::perms::all, kOwnerFile);
  const std::vector<std::string> lines = Lines(root_ / "logs" / "brennvale.log");
  ASSERT_FALSE(lines.empty());
  // Tightening must not truncate: the sink does not rotate on opening, so new records follow the
  // old line in the same file.
  EXPECT_EQ(lines.front(), "old line") << "kept";
}

TEST_F(AppLoggerTest, UnwritableDirectoryFallsBackToConsole) {
  // A regular file where the folder should be (works as root too).
  std::ofstream(root_ / "blocker") << "x";
  InitLogger((root_ / "blocker").string(), "brennvale");
  ASSERT_NE(GetLogger(), nullptr);
  BV_LOG_INFO("console only");
  // Preparing the folder must not replace or remove a file that stands in its place.
  EXPECT_TRUE(fs::is_regular_file(root_ / "blocker"));
}

}  // namespace
}  // namespace brennvale
