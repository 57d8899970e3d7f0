// The stream window as the program sets it up when it opens (the same
// set-up call the program makes), on the real window root under Xvfb:
// with the pointer speed changed, passing over the picture gives it the
// keyboard; the control bar's handle shows the hand cursor a person can
// click. The window sits at the screen's origin, 800 x 482 with a 32 px
// title bar, so window and screen coordinates agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui/stream/view/testing/stream_window_node_fixture.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/video/stream_view.h"
#include "gui/video/testing/stream_window_behaviour.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace brennvale::app {
namespace {

using ui::testing::PumpUntil;
using ui::testing::RunXdotool;

constexpr int kWidth = 800, kHeight = 482, kTop = 32;

// The pointer's cursor on the screen now, as the X server shows it.
std::vector<unsigned long> ShownCursor() {
  std::vector<unsigned long> pixels;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return pixels;
  if (XFixesCursorImage* image = XFixesGetCursorImage(d)) {
    pixels.assign(image->pixels, image->pixels + size_t(image->width) * image->height);
    XFree(image);
  }
  XCloseDisplay(d);
  return pixels;
}

class StreamWindowSetupNodeTest : public testing::StreamWindowNodeTest {
 protected:
  StreamWindowSetupNodeTest() : StreamWindowNodeTest(kWidth, kHeight) {}
  void SetUp() override {
    StreamWindowNodeTest::SetUp();
    if (HasFatalFailure()) return;
    InitializeStreamWindow(view_->core, {&view_->core}, behaviour_);
    window().window().set_size(kWidth, kHeight);
    ASSERT_TRUE(PumpUntil([&] { return window().get_video_area_width() == kWidth; }));
    // A grey picture, as the presenter hands one over.
    ui::Image frame;
    frame.width = 640;
    frame.height = 360;
    frame.rgba.assign(size_t(frame.width) * frame.height * 4, 0x80);
    window().set_remote_frame_width(int(frame.width));
    window().set_remote_frame_height(int(frame.height));
    window().set_video_frame(frame);
    window().set_video_active(true);
    ASSERT_TRUE(PumpUntil([&] { return window().get_video_frame().width == frame.width; }));
  }
  bool FocusWanted() const {
    return std::count(host_.calls.begin(), host_.calls.end(), "update focus want -1") > 0;
  }

  brennvale::testing::RecordingStreamWindowBehaviour behaviour_;
};

TEST_F(StreamWindowSetupNodeTest, WithThePointerSpeedChangedPassingOverThePictureGivesItTheKeyboard) {
  ASSERT_FALSE(window().get_video_focused()) << "nothing was clicked yet";
  // What the settings' slider sets.
  window().set_mouse_sensitivity_percent(200);
  ASSERT_TRUE(RunXdotool({"mousemove", "400", "300"}));
  ASSERT_TRUE(RunXdotool({"mousemove", "420", "310"}));
  EXPECT_TRUE(PumpUntil([&] { return window().get_video_focused(); })) << "no keyboard from passing over";
  EXPECT_TRUE(PumpUntil([&] { return FocusWanted(); })) << "the program was not asked to take the keys";
}

TEST_F(StreamWindowSetupNodeTest, TheControlBarsHandleShowsTheHandCursor) {
  // The handle of the folded bar, docked left at the top of the picture,
  // has a cursor of its own, which the picture does not keep and which
  // comes back whenever the pointer returns to the handle.
  const std::vector<unsigned long> before = ShownCursor();
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(window().get_control_bar_handle_enabled());
  const std::string handle_y = std::to_string(kTop + 19);
  ASSERT_TRUE(RunXdotool({"mousemove", "10", handle_y}));
  std::vector<unsigned long> hand;
  ASSERT_TRUE(PumpUntil([&] { return (hand = ShownCursor()) != before; })) << "no cursor of the handle's own";
  ASSERT_TRUE(RunXdotool({"mousemove", "400", "300"}));
  std::vector<unsigned long> over_picture;
  EXPECT_TRUE(PumpUntil([&] { return (over_picture = ShownCursor()) != hand; })) << "the picture keeps the hand";
  ASSERT_TRUE(RunXdotool({"mousemove", "400", "16"}));
  EXPECT_TRUE(PumpUntil([&] { return ShownCursor() == over_picture; })) << "the title bar's arrow is the picture's";
  ASSERT_TRUE(RunXdotool({"mousemove", "10", handle_y}));
  EXPECT_TRUE(PumpUntil([&] { return ShownCursor() == hand; }));
}

}  // namespace
}  // namespace brennvale::app
