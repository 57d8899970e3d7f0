// The transition delegate over a real X window on an Xvfb the test starts
// (no window manager: the layer's own fullscreen state counts).
#include <gtest/gtest.h>

#include "platform/linux/window/x11_transition_window.h"

#include "gui/main_loop/testing/fake_main_loop.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// Keeps the options in a plain field, so the delegate has a host to read and set without a desktop
// shell behind it.
class NoPresentation : public PresentationHost {
 public:
  uint64_t Options() override { return options; }
  void SetOptions(uint64_t o) override { options = o; }
  uint64_t options = 0;
};

TEST(X11TransitionWindowTest, EnterAnimationMovesTheRealWindowToTheScreen) {
  testing::XvfbServer x;
  std::string error;
  ASSERT_TRUE(x.Start(testing::XvfbServer::Screen(1280, 720), &error)) << error;
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  // Placed off the origin, so a frame taken in the parent's or the view's own coordinates could
  // not pass for the root position checked below.
  const Window top = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 80, 640, 360, 0, 0, 0);
  const Window view = XCreateSimpleWindow(d, top, 0, 0, 640, 360, 0, 0, 0);
  XMapWindow(d, view);
  XMapWindow(d, top);
  XSync(d, False);
  // The view must be viewable by now: X answers a focus request for an unmapped window with
  // BadMatch.
  XSetInputFocus(d, view, RevertToNone, CurrentTime);
  XSync(d, False);

  bool reduced = false;
  // The flag is captured by reference, so the test can switch reduced motion on later for the same
  // window object.
  X11TransitionWindow window(d, view, [&] { return reduced; });
  EXPECT_EQ(window.top_level(), top);
  EXPECT_TRUE(window.IsKey());
  EXPECT_TRUE(window.IsVisible());
  EXPECT_EQ(window.Frame(), (WindowRect{100, 80, 640, 360}));
  EXPECT_FALSE(window.HasFullscreenStyle());

  FullscreenPresentationState shared;
  NoPresentation host;
  testing::FakeMainLoop loop;
  // Time is whatever the test writes into loop.now, so the animation moves only when the clock is
  // set and AnimationTick is called.
  StreamTransitionDelegate delegate(window, shared, host, loop, [&] { return loop.now; }, [] { return true; });
  delegate.WillToggleFullscreen(true);
  delegate.StartEnterAnimation(400ms);
  EXPECT_TRUE(window.HasFullscreenStyle());
  EXPECT_TRUE(delegate.animating_video());
  // Half of the 400 ms: the width has to lie strictly between 640 and 1280, which leaves the
  // easing curve open.
  loop.now = 200ms;
  delegate.AnimationTick();
  XSync(d, False);
  const WindowRect mid = window.Frame();
  EXPECT_GT(mid.width, 640);
  EXPECT_LT(mid.width, 1280);
  loop.now = 400ms;
  delegate.AnimationTick();
  XSync(d, False);
  EXPECT_EQ(window.Frame(), (WindowRect{0, 0, 1280, 720}));
  delegate.DidToggleFullscreen(true);

  // Leaving: back to the windowed frame, at once under reduced motion.
  reduced = true;
  delegate.WillToggleFullscreen(false);
  ASSERT_TRUE(delegate.UsesCustomExit());
  // No tick follows and the clock stays at 400 ms, so the windowed frame must be back from this
  // call alone.
  delegate.StartExitAnimation(400ms);
  XSync(d, False);
  EXPECT_EQ(window.Frame(), (WindowRect{100, 80, 640, 360}));
  window.ToggleFullscreen();
  EXPECT_FALSE(window.HasFullscreenStyle());
  delegate.DidToggleFullscreen(false);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace brennvale
