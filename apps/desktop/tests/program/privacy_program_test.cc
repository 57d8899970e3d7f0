// The built program's privacy screen as a controller's user turns it on
// and off: a host installation streams to a controller installation (each
// in a box of its own), the user opens the stream window's control bar,
// finds the privacy button (read over the controller's accessibility bus)
// and clicks it; the host covers its screen with the privacy windows of its
// X11 backend and answers, and the button says the screen is on. A second
// click takes the cover away again.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/screen_texts.h"
#include "tests/program/testing/stream_window_pair.h"

// Last: its macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using testing::FindButton;
using testing::ScreenElement;

constexpr char kHostId[] = "246813591";
constexpr char kHostPassword[] = "privpw";
// The window name the host's cover windows carry.
constexpr char kCoverName[] = "Brennvale privacy cover";

struct Pair : testing::SuitePair {
  std::string Start() {
    return Skipped() ? "" : StreamWindowPair::Start(ProgramOptions(kHostId, kHostPassword, "BvPrivacy"));
  }
};

struct Covers {
  int mapped = 0;    // cover windows viewable on the host's screen
  int covering = 0;  // of them, those as large as the screen
};

class PrivacyProgramTest : public testing::PairSuite<Pair> {
 protected:
  std::vector<ScreenElement> Elements() { return testing::ScreenElementsOf(pair_->controller_box, BV_ATSPI_LABELS); }

  // The host's own X display, as a person in front of it sees it.
  Covers HostCovers() {
    Covers covers;
    Display* d = XOpenDisplay(pair_->host_box.display().c_str());
    if (!d) return covers;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    const int screen_w = DisplayWidth(d, DefaultScreen(d)), screen_h = DisplayHeight(d, DefaultScreen(d));
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (!XFetchName(d, children[i], &name) || !name) continue;
        const bool cover = std::string(name) == kCoverName;
        XFree(name);
        XWindowAttributes a;
        if (!cover || !XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        ++covers.mapped;
        if (a.x <= 0 && a.y <= 0 && a.x + a.width >= screen_w && a.y + a.height >= screen_h) ++covers.covering;
      }
      if (children) XFree(children);
    }
    XCloseDisplay(d);
    return covers;
  }
  // A spot of the host's screen away from the cover's texts: the desktop's
  // grey probe picture there, or the black cover.
  uint32_t HostScreenSpot() {
    Pair::UseDisplay(pair_->host_box);
    const ui::Image shot = ui::testing::GrabScreen(pair_->options.host_width, pair_->options.host_height);
    Pair::UseDisplay(pair_->controller_box);
    return ui::testing::PixelAt(shot, pair_->options.host_width * 3 / 4, pair_->options.host_height * 3 / 4);
  }
  bool HostShowsDesktop() { return ui::testing::Near(HostScreenSpot(), uint32_t(testing::kProbeGrey), 8); }
  // Waits for the privacy button labelled with the text of `key`.
  bool WaitForButton(const char* key, ScreenElement* button, std::vector<ScreenElement>* elements) {
    return pair_->controller.WaitWhileTicking(
        [&] {
          *elements = Elements();
          return FindButton(*elements, key, button);
        },
        30s);
  }
  bool Click(const ScreenElement& e) { return pair_->ClickInStream(e, 10); }
};

TEST_F(PrivacyProgramTest, TheButtonCoversTheHostsScreenAndASecondClickUncoversIt) {
  Pair& p = *pair_;
  ASSERT_EQ(p.OpenControlBar(), "");
  // The host offered the privacy screen and said it is off.
  ScreenElement button;
  std::vector<ScreenElement> elements;
  ASSERT_TRUE(WaitForButton("privacy_off", &button, &elements)) << testing::ScreenElementsText(elements) << p.Logs();
  EXPECT_EQ(HostCovers().mapped, 0);
  EXPECT_TRUE(HostShowsDesktop());

  ASSERT_TRUE(Click(button));
  // The host's screen is covered: its backend's window over the whole
  // screen, and the picture there is gone.
  Covers covers;
  const bool covered = p.controller.WaitWhileTicking(
      [&] {
        covers = HostCovers();
        return covers.covering > 0;
      },
      30s);
  ASSERT_TRUE(covered) << "mapped covers: " << covers.mapped << "\n" << p.Logs();
  EXPECT_NE(p.host.Log().find("Privacy: queued controller command, flag=1"), std::string::npos) << p.host.Log();
  EXPECT_TRUE(p.controller.WaitWhileTicking([&] { return ui::testing::Near(HostScreenSpot(), 0x000000, 8); }, 10s))
      << "the host's screen still shows its desktop";
  // The answer reached the controller: the button says the screen is on.
  ASSERT_EQ(p.OpenControlBar(), "");
  ASSERT_TRUE(WaitForButton("privacy_on", &button, &elements)) << testing::ScreenElementsText(elements) << p.Logs();

  ASSERT_TRUE(Click(button));
  EXPECT_TRUE(p.controller.WaitWhileTicking([&] { return HostCovers().mapped == 0; }, 30s)) << p.Logs();
  EXPECT_NE(p.host.Log().find("Privacy: queued controller command, flag=2"), std::string::npos) << p.host.Log();
  ASSERT_EQ(p.OpenControlBar(), "");
  EXPECT_TRUE(WaitForButton("privacy_off", &button, &elements)) << testing::ScreenElementsText(elements) << p.Logs();
  EXPECT_TRUE(p.controller.WaitWhileTicking([&] { return HostShowsDesktop(); }, 10s))
      << "the host's desktop did not come back";
}

}  // namespace
}  // namespace brennvale
