// The built program's stream window shows a live session's video: a host
// runtime sends synthetic pictures whose frame number is stamped as bit
// blocks, and the program's screen, read back at the blocks' centres, shows
// the picture of a frame and then of a later one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/application/testing/program_session_test.h"
#include "gui/application/testing/stream_pictures.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSessionTest;
using testing::ReadStreamPicture;
using ShownWindow = ProgramSessionTest::ShownWindow;

class StreamWindowVideoTest : public ProgramSessionTest {
 protected:
  // About 30 pictures a second; none once the rig is being torn down (its
  // teardown still ticks).
  void SendPicture() {
    if (rig_) sender_.Send(*rig_);
  }
  testing::StampedPictureSender sender_;
};

TEST_F(StreamWindowVideoTest, TheStreamWindowShowsTheHostsPicturesAndKeepsPresentingNewerOnes) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartRigAndDesktop([this] { SendPicture(); }), "");
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvStreamVideo"));
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
  ASSERT_NO_FATAL_FAILURE(RequestConnection(main, "123456789"));
  ui::testing::Box card;
  ASSERT_NO_FATAL_FAILURE(WaitForPromptCard(main, &card));
  ASSERT_NO_FATAL_FAILURE(EnterPassword(main, card, "hostpw"));
  ShownWindow stream;
  ASSERT_NO_FATAL_FAILURE(WaitForStreamWindow(main, &stream));

  // A picture read back intact, then one of a later frame.
  ui::Image shot;
  sorvane::testing::PictureCheck first, later;
  EXPECT_TRUE(WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    first = ReadStreamPicture(shot, stream);
    return first.ok;
  }, 40s)) << "frame " << first.frame_number << "\n" << Log();
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(ui::testing::WritePng(shot, std::string(dir) + "/stream_window_live_video.png"));
  }
  EXPECT_TRUE(WaitWhileTicking([&] {
    later = ReadStreamPicture(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
    return later.ok && later.frame_number > first.frame_number;
  }, 30s)) << first.frame_number << " then " << later.frame_number;

  ASSERT_NO_FATAL_FAILURE(QuitProgram());
}

}  // namespace
}  // namespace brennvale
