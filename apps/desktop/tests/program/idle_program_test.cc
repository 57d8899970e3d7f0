// The built program doing nothing with its main window shown under a
// window manager, logged in to the signalling server: its ticks ask the X
// server nothing. Every request of every X connection of the program (the
// UI toolkit's, SDL's and the program's own watches, and any it opens
// later) is counted with the server's RECORD extension over a few seconds;
// the connections of the test's own host runtime are told apart by their
// process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/program/testing/program_session_test.h"
#include "tests/program/testing/x_request_recorder.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSessionTest;

class IdleProgramTest : public ProgramSessionTest {};

TEST_F(IdleProgramTest, AnIdleMainWindowsTicksAskTheXServerNothing) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartRigAndDesktop(), "");
  testing::OpenboxWindowManager window_manager;
  std::string error;
  ASSERT_TRUE(window_manager.Start(std::getenv("DISPLAY"), "", &error)) << error;
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvIdle"));
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
  // Logged in, with its connect page drawn: what starting up asks of the
  // server is done.
  ASSERT_EQ(WaitForConnectPage(main), "");

  testing::XRequestRecorder recorder;
  ASSERT_EQ(recorder.Open(), "");
  // Over `window`, every request of the program's: the rig's host runtime in
  // this process has connections of its own.
  const auto record = [&](std::chrono::seconds window) {
    recorder.Clear();
    const auto end = Clock::now() + window;
    WaitWhileTicking(
        [&] {
          recorder.Drain(5ms);
          return Clock::now() >= end;
        },
        window + 10s);
    recorder.Drain(50ms);
    recorder.KeepProcess(gui_);
  };
  // Nothing is asked on a tick (16 ms while the main window shows, some 190
  // ticks in 3 s): what is left comes at most once a second from each
  // connection — the list of displays and their modes the host side keeps
  // current, the compositing manager's selection behind the renderer label
  // (every 2 s), the pointer devices. A request sent on every tick, or every
  // few, exceeds that at once.
  const auto within = [&](std::chrono::seconds window) {
    for (const auto& [key, count] : recorder.Counts())
      if (count > window.count() + 1) return false;
    return true;
  };
  // Start-up ends once its windows and their first placement are done.
  for (int i = 0; i < 30; ++i) {
    record(1s);
    if (within(1s)) break;
  }
  constexpr auto kWindow = 3s;
  record(kWindow);
  EXPECT_TRUE(within(kWindow)) << "requests the idle program (pid " << gui_ << ") sent in " << kWindow.count()
                               << " s:\n"
                               << recorder.Describe();
  EXPECT_LE(recorder.Total(), 10 * static_cast<int>(kWindow.count())) << recorder.Describe();
  EXPECT_EQ(Ended(), "") << Err();
}

}  // namespace
}  // namespace brennvale
