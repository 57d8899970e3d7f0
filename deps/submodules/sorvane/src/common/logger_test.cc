#include "common/logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

namespace fs = std::filesystem;

// Each test runs in its own process (CTest runs one test per invocation), so
// the process-wide logger starts fresh every time.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sorvane_logger_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Lines are written by the logger's worker; wait until `needle` shows up.
  static bool WaitFor(const fs::path& p, const std::string& needle) {
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(p) && ReadAll(p).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path root_;
};

TEST_F(LoggerTest, NormalizesFolders) {
  EXPECT_EQ(NormalizeLogFolder("/a/./b//c/../d"), "/a/b/d");
  EXPECT_EQ(NormalizeLogFolder("/a/b/"), "/a/b");
  EXPECT_EQ(NormalizeLogFolder(""), (fs::current_path() / "logs").string());
  EXPECT_EQ(NormalizeLogFolder("x"), (fs::current_path() / "x").string());
}

TEST_F(LoggerTest, LastFolderBeforeCreationWins) {
  InitLogger((root_ / "a").string());
  InitLogger((root_ / "b").string());
  SV_LOG_INFO("hello {}", 42);
  EXPECT_TRUE(WaitFor(root_ / "b" / "sorvane.log", "hello 42"));
  EXPECT_FALSE(fs::exists(root_ / "a" / "sorvane.log"));
  EXPECT_TRUE(WaitFor(root_ / "b" / "sorvane.log", "Logger initialized"));
}

TEST_F(LoggerTest, LaterFolderIsRefusedWithOneWarning) {
  InitLogger((root_ / "a").string());
  GetLogger();
  InitLogger((root_ / "a" / "." / ".." / "a").string());  // same folder: no warning
  InitLogger((root_ / "b").string());
  SV_LOG_INFO("after");
  const fs::path log = root_ / "a" / "sorvane.log";
  ASSERT_TRUE(WaitFor(log, "after"));
  const std::string text = ReadAll(log);
  const std::string warning = "InitLogger called after logger initialized. Keeping existing log directory";
  const size_t first = text.find(warning);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "b"));
  EXPECT_EQ(LoggerFolder(), (root_ / "a").string());
}

// The log names peers and addresses: only its owner reads it, as the
// application's logs beside it.
TEST_F(LoggerTest, TheFolderAndTheFileAreTheOwnersOnly) {
  InitLogger((root_ / "state" / "logs").string());
  SV_LOG_INFO("private");
  const fs::path log = root_ / "state" / "logs" / "sorvane.log";
  ASSERT_TRUE(WaitFor(log, "private"));
  EXPECT_EQ(fs::status(root_ / "state" / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LoggerTest, LinesCarryTheSourceLocationAndDebugIsDropped) {
  InitLogger(root_.string());
  SV_LOG(spdlog::level::debug, "debug line");
  SV_LOG_ERROR("error line");
  const fs::path log = root_ / "sorvane.log";
  ASSERT_TRUE(WaitFor(log, "error line"));
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("logger_test.cc"), std::string::npos);
  EXPECT_EQ(text.find("debug line"), std::string::npos);
}

TEST_F(LoggerTest, UnusableFolderKeepsTheConsoleAndNeverThrows) {
  // A regular file where the folder should be: sorvane.log cannot be created.
  const fs::path blocker = root_ / "not_a_folder";
  std::ofstream(blocker) << "x";
  InitLogger((blocker / "logs").string());
  EXPECT_NO_THROW(SV_LOG_INFO("first line"));
  EXPECT_NO_THROW(SV_LOG_INFO("second line"));
  EXPECT_NE(GetLogger(), nullptr);
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

TEST_F(LoggerTest, ConcurrentFirstCallsShareOneLoggerAndFloodsNeverBlock) {
  InitLogger(root_.string());
  std::vector<std::thread> threads;
  std::vector<spdlog::logger*> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      seen[t] = GetLogger().get();
      for (int i = 0; i < 5000; ++i) SV_LOG_INFO("flood {} {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  SV_LOG_INFO("end of flood");
  EXPECT_TRUE(WaitFor(root_ / "sorvane.log", "end of flood"));
}

// Holds the logger's worker inside its first line until opened, and keeps
// the text of every line it is given.
class HoldingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool WaitHeld() {
    std::unique_lock lock(state_mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_; });
  }
  // False when the worker gave up waiting before the test let it go.
  bool Release() {
    std::lock_guard lock(state_mutex_);
    open_ = true;
    changed_.notify_all();
    return !gave_up_;
  }
  bool WaitForLine(const std::string& text) {
    std::unique_lock lock(state_mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(state_mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(state_mutex_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    if (!held_) {
      held_ = true;
      changed_.notify_all();
      gave_up_ = !changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex state_mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false;
  bool open_ = false;
  bool gave_up_ = false;
};

TEST_F(LoggerTest, OverflowDropsTheOldestQueuedLinesWithoutBlocking) {
  InitLogger(root_.string());
  // Nothing else may sit in the queue when the worker is stopped.
  SV_LOG_INFO("ready");
  ASSERT_TRUE(WaitFor(root_ / "sorvane.log", "ready"));
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out;
  for (const auto& sink : GetLogger()->sinks()) {
    if (auto d = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sink)) fan_out = d;
  }
  ASSERT_TRUE(fan_out);
  auto holder = std::make_shared<HoldingSink>();
  fan_out->add_sink(holder);
  SV_LOG_INFO("hold");
  ASSERT_TRUE(holder->WaitHeld());

  // The worker is stuck; 9000 lines and a last marker go into a queue of
  // 8192 entries.
  constexpr int kLines = 9000;
  constexpr int kQueue = 8192;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) SV_LOG_INFO("queued {}", i);
  SV_LOG_INFO("after overflow");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(holder->Release()) << "a log call waited for the worker";
  EXPECT_LT(elapsed, std::chrono::seconds(5));

  ASSERT_TRUE(holder->WaitForLine("after overflow"));
  fan_out->remove_sink(holder);
  std::vector<int> seen;
  for (const std::string& line : holder->lines()) {
    if (line.rfind("queued ", 0) == 0) seen.push_back(std::stoi(line.substr(7)));
  }
  // Exactly the newest 8192 lines survive, in order: the marker and the
  // 8191 queued before it.
  constexpr int kSurvivors = kQueue - 1;
  ASSERT_EQ(seen.size(), static_cast<size_t>(kSurvivors));
  for (int i = 0; i < kSurvivors; ++i) ASSERT_EQ(seen[i], kLines - kSurvivors + i) << i;
}

}  // namespace
}  // namespace sorvane
