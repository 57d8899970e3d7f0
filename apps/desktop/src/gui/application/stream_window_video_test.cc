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

#include "api/testing/synthetic_picture.h"
#include "gui/application/testing/program_session.h"
#include "gui/ui_runtime/testing/pointer_moves.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::kPictureHeight;
using sorvane::testing::kPictureWidth;
using testing::ProgramSessionTest;
using ShownWindow = ProgramSessionTest::ShownWindow;

// The picture's background (luma 40, limited range) as the screen shows it.
constexpr uint32_t kPictureDark = 0x1c1c1c;

// The synthetic picture as a stream window shows it: found by its dark
// background inside the window, read back at the picture's own scale (the
// green channel stands in for luma; the picture has no colour).
ui::testing::Box PictureBox(const ui::Image& shot, const ShownWindow& window) {
  return ui::testing::FindColour(shot, window.x, window.y, window.x + window.width, window.y + window.height,
                                 kPictureDark, 6, 24);
}
sorvane::testing::PictureCheck ReadPicture(const ui::Image& shot, const ShownWindow& window) {
  const ui::testing::Box box = PictureBox(shot, window);
  if (!box.found()) return {};
  const double sx = double(box.right - box.left + 1) / kPictureWidth;
  const double sy = double(box.bottom - box.top + 1) / kPictureHeight;
  std::vector<uint8_t> plane(sorvane::testing::SyntheticPictureSize(kPictureWidth, kPictureHeight), 128);
  for (uint32_t y = 0; y < kPictureHeight; ++y) {
    for (uint32_t x = 0; x < kPictureWidth; ++x) {
      const uint32_t rgb = ui::testing::PixelAt(shot, box.left + int((x + 0.5) * sx), box.top + int((y + 0.5) * sy));
      plane[size_t(y) * kPictureWidth + x] = uint8_t((rgb >> 8) & 0xff);
    }
  }
  return sorvane::testing::CheckSyntheticPicture(plane.data(), plane.size(), kPictureWidth, kPictureHeight);
}

class StreamWindowVideoTest : public ProgramSessionTest {
 protected:
  // One synthetic picture to every active controller, about 30 a second;
  // none once the rig is being torn down (its teardown still ticks).
  void SendPicture() {
    if (!rig_ || Clock::now() < next_frame_) return;
    next_frame_ = Clock::now() + 33ms;
    sorvane::testing::DrawSyntheticPicture(frame_number_++, kPictureWidth, kPictureHeight, picture_.data());
    for (const std::string& id : rig_->host().ActiveControllers()) {
      rig_->host().WithControllerPeer(
          id,
          [&](SorvanePeer* peer, const std::string& remote) {
            SorvaneVideoFrame frame{};
            frame.data = picture_.data();
            frame.size = picture_.size();
            frame.width = kPictureWidth;
            frame.height = kPictureHeight;
            frame.timestamp_us = SorvaneGetSystemTimeMicros(peer);
            return SorvaneSendVideoFrameToPeer(peer, &frame, "Display1", remote.c_str(), remote.size());
          },
          false);
    }
  }

  std::vector<uint8_t> picture_ =
      std::vector<uint8_t>(sorvane::testing::SyntheticPictureSize(kPictureWidth, kPictureHeight));
  int frame_number_ = 0;
  Clock::time_point next_frame_{};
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
    first = ReadPicture(shot, stream);
    return first.ok;
  }, 40s)) << "frame " << first.frame_number << "\n" << Log();
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(ui::testing::WritePng(shot, std::string(dir) + "/stream_window_live_video.png"));
  }
  EXPECT_TRUE(WaitWhileTicking([&] {
    later = ReadPicture(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
    return later.ok && later.frame_number > first.frame_number;
  }, 30s)) << first.frame_number << " then " << later.frame_number;

  // A click at the picture's centre and two typed keys, in order at the host.
  const ui::testing::Box picture = PictureBox(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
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
