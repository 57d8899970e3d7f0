// The built program's stream window shows a live session's video: a host
// runtime sends synthetic pictures whose frame number is stamped as bit
// blocks, and the program's screen, read back at the blocks' centres, shows
// the picture of a frame and then of a later one. A click and typed keys in
// that window reach the host in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/application/testing/program_session_test.h"
#include "gui/application/testing/stream_pictures.h"
#include "gui/ui_runtime/testing/pointer_moves.h"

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

  // A click at the picture's centre and two typed keys, in order at the host.
  const ui::testing::Box picture =
      testing::StreamPictureBox(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
  ASSERT_TRUE(picture.found());
  const int cx = picture.cx(), cy = picture.cy();
  ASSERT_TRUE(ui::testing::MovePointer(cx - 20, cy - 20));
  ASSERT_TRUE(ui::testing::MovePointer(cx, cy));
  ASSERT_TRUE(ui::testing::ClickAt(cx, cy));
  ASSERT_TRUE(ui::testing::TypeText("ab"));
  // The key lines name the program's own session ID, which the server gave it.
  const auto typed_keys = [&] {
    std::vector<std::string> typed;
    for (const std::string& line : rig_->host_key_log().Lines()) {
      if (line.rfind("key ", 0) == 0) typed.push_back(line.substr(line.find(" value=") + 1));
    }
    return typed;
  };
  const std::vector<std::string> keys = {"value=65 flag=0", "value=65 flag=1", "value=66 flag=0", "value=66 flag=1"};
  EXPECT_TRUE(WaitWhileTicking([&] { return typed_keys().size() >= keys.size(); }, 20s))
      << ::testing::PrintToString(rig_->host_key_log().Lines()) << "\n" << Log();
  EXPECT_EQ(typed_keys(), keys);
  // Moves, then the button's press and release at the centre.
  std::vector<std::string> flags;
  std::string press;
  for (const std::string& line : rig_->host_pointer_log().Lines()) {
    if (line.rfind("mouse flag=", 0) != 0) continue;
    const std::string flag = line.substr(0, line.find(' ', 6));
    if (flags.empty() || flags.back() != flag) flags.push_back(flag);
    if (flag == "mouse flag=1") press = line;
  }
  // Moves may follow the release (the focus change reports the pointer again).
  flags.resize(std::min<size_t>(flags.size(), 3));
  EXPECT_EQ(flags, (std::vector<std::string>{"mouse flag=0", "mouse flag=1", "mouse flag=2"}))
      << ::testing::PrintToString(rig_->host_pointer_log().Lines());
  float x = 0, y = 0;
  ASSERT_EQ(std::sscanf(press.c_str(), "mouse flag=1 x=%f y=%f", &x, &y), 2) << press;
  EXPECT_NEAR(x, 0.5, 0.02);
  EXPECT_NEAR(y, 0.5, 0.02);

  ASSERT_NO_FATAL_FAILURE(QuitProgram());
}

}  // namespace
}  // namespace brennvale
