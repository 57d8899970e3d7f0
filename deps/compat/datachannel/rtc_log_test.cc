/*
 * Checks the log hook's level filter, replacement, silencing and behaviour when a callback throws
 * or installs another. The hook is process-wide and the callbacks capture test locals by
 * reference, so each test ends by installing a hook without a callback.
 */
#include "datachannel/rtc_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rtc {
namespace {

struct Line {
  LogLevel level;
  std::string text;
  bool operator==(const Line&) const = default;
};

TEST(RtcLogTest, HookGetsLinesUpToItsLevelAndTheLastInstallWins) {
  std::vector<Line> first, second;
  InitLogger(LogLevel::Info, [&](LogLevel level, std::string text) { first.push_back({level, std::move(text)}); });
  // Debug (5) is above the installed Info (4), so this line must not reach the callback.
  impl::Log(LogLevel::Debug, "Initializing ICE transport (libnice)");
  impl::Log(LogLevel::Info, "info");
  impl::Log(LogLevel::Fatal, "fatal");
  EXPECT_FALSE(impl::LogEnabled(LogLevel::Verbose));
  EXPECT_TRUE(impl::LogEnabled(LogLevel::Warning));

  InitLogger(LogLevel::Debug, [&](LogLevel level, std::string text) { second.push_back({level, std::move(text)}); });
  impl::Log(LogLevel::Debug, "debug");
  EXPECT_EQ(first, (std::vector<Line>{{LogLevel::Info, "info"}, {LogLevel::Fatal, "fatal"}}));
  EXPECT_EQ(second, (std::vector<Line>{{LogLevel::Debug, "debug"}}));

  InitLogger(LogLevel::Info, nullptr);
  impl::Log(LogLevel::Error, "nobody hears this");
  EXPECT_FALSE(impl::LogEnabled(LogLevel::Error));
  EXPECT_EQ(second.size(), 1u);
}

TEST(RtcLogTest, ThrowingHookDoesNotUnwindAndMayReinstallItself) {
  int calls = 0;
  InitLogger(LogLevel::Warning, [&](LogLevel, std::string) {
    ++calls;
    // A hook that logs or reinstalls from inside must not deadlock.
    InitLogger(LogLevel::Warning, [&](LogLevel, std::string) { ++calls; });
    // The hook has already been replaced at this point; the copy held by Log keeps the running
    // callback alive until it unwinds.
    throw std::runtime_error("hook failed");
  });
  EXPECT_NO_THROW(impl::Log(LogLevel::Error, "one"));
  // Reaches the replacement hook, which takes calls from 1 to 2.
  std::thread other([] { impl::Log(LogLevel::Warning, "two"); });
  other.join();
  EXPECT_EQ(calls, 2);
  InitLogger(LogLevel::None);
}

}  // namespace
}  // namespace rtc
