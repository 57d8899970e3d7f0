// The first usable application end to end: the built program, started as
// the user would on a private display and HOME, connects by ID from its main
// window to a host runtime through our signalling server, shows the
// prompt's error for a wrong password, takes the right one, opens a stream
// window for the session, and ends the session on both sides when the
// window system closes that window.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "logging/app_logger.h"
#include "tests/program/testing/program_session_test.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramSessionTest;

// The prompt's message in its error colour.
constexpr uint32_t kErrorText = 0xdc2626;

class FirstSessionTest : public ProgramSessionTest {};

TEST_F(FirstSessionTest, ConnectingByIdFromTheMainWindowOpensAStreamWindow) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  // The host runtime lives in this process: its log is read from here.
  const fs::path host_logs = home_.Path() / "host-logs";
  InitLogger(host_logs.string(), "host");
  const auto host_log = [&] { return ReadFile(host_logs / "host.log"); };
  ASSERT_EQ(StartRigAndDesktop(), "");
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvFirstSession"));
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
  ASSERT_NO_FATAL_FAILURE(RequestConnection(main, "123456789"));

  ui::testing::Box card;
  ASSERT_NO_FATAL_FAILURE(WaitForPromptCard(main, &card));
  ASSERT_NO_FATAL_FAILURE(EnterPassword(main, card, "wrong1"));
  // The host refuses it: the prompt asks again with its message in red.
  ASSERT_TRUE(WaitWhileTicking([&] {
    const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    if (!FindPromptCard(shot, main, &card)) return false;
    return ui::testing::FindColour(shot, card.left, card.top, card.right + 1, card.bottom + 1, kErrorText, 24, 3)
        .found();
  })) << Log();
  EXPECT_EQ(WindowsOf().size(), 1u) << "no stream window for a refused password";
  ASSERT_NO_FATAL_FAILURE(EnterPassword(main, card, "hostpw"));

  ShownWindow stream;
  ASSERT_NO_FATAL_FAILURE(WaitForStreamWindow(main, &stream));
  EXPECT_NE(Log().find("Stream window opened for 123456789"), std::string::npos);
  EXPECT_TRUE(WaitWhileTicking([&] { return !rig_->host().ActiveControllers().empty(); }))
      << "the host sees the controller";

  // The user closes the stream window through the window system: the
  // session ends on both sides.
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(stream.id)));
  EXPECT_TRUE(WaitWhileTicking([&] { return WindowsOf().size() == 1; }, 20s)) << Log();
  EXPECT_TRUE(WaitWhileTicking([&] {
    return Log().find("Stream window of 123456789 closed; ending the session") != std::string::npos;
  }, 20s)) << Log();
  EXPECT_TRUE(WaitWhileTicking([&] { return rig_->host().ActiveControllers().empty(); }, 20s))
      << "the host lost its controller";
  EXPECT_TRUE(WaitWhileTicking([&] { return host_log().find("Remote controller left") != std::string::npos; }))
      << host_log();

  ASSERT_NO_FATAL_FAILURE(QuitProgram());
}

}  // namespace
}  // namespace brennvale
