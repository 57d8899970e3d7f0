// The built program's stream window shows a live session's video: a host
// runtime sends synthetic pictures whose frame number is stamped as bit
// blocks, and the program's screen, read back at the blocks' centres, shows
// the picture of a frame and then of a later one, and, after the host's
// desktop stood still for a while, the picture of the next frame sent. A
// click and typed keys in that window reach the host in order. Without a
// compositing manager the video is drawn into a window of its own above the
// toolkit's, and the control bar still shows over it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "testing/desktop_services.h"
#include "tests/program/testing/program_session_test.h"
#include "tests/program/testing/stream_pictures.h"

#include <X11/Xlib.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSessionTest;
using testing::ReadStreamPicture;
using ShownWindow = ProgramSessionTest::ShownWindow;

class StreamWindowVideoTest : public ProgramSessionTest {
 protected:
  // About 30 pictures a second; none while the host's desktop stands still
  // or once the rig is being torn down (its teardown still ticks).
  void SendPicture() {
    if (rig_ && !still_) sender_.Send(*rig_);
  }
  // The program started, the host's ID and password typed on its connect
  // page, until its stream window shows.
  void ConnectToTheHost(const char* name, ShownWindow* stream) {
    ASSERT_NO_FATAL_FAILURE(StartProgram(name));
    ShownWindow main;
    ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
    ASSERT_NO_FATAL_FAILURE(RequestConnection(main, "123456789"));
    ui::testing::Box card;
    ASSERT_NO_FATAL_FAILURE(WaitForPromptCard(main, &card));
    ASSERT_NO_FATAL_FAILURE(EnterPassword(main, card, "hostpw"));
    ASSERT_NO_FATAL_FAILURE(WaitForStreamWindow(main, stream));
  }
  testing::StampedPictureSender sender_;
  bool still_ = false;
};

// The stream window's title strip and the face of the control bar's
// disconnect button (as the paired tests find them).
constexpr int kTitleStrip = 32;
constexpr uint32_t kDisconnectFace = 0xd92d20;

bool CompositorRuns() {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  const bool owned = XGetSelectionOwner(x, XInternAtom(x, "_NET_WM_CM_S0", False)) != None;
  XCloseDisplay(x);
  return owned;
}

// With a compositing manager the stream window draws its video on the GL
// surface beneath it, and the pictures still show, newer ones after older.
TEST_F(StreamWindowVideoTest, UnderACompositingManagerThePicturesAreDrawnOnTheGlSurface) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartRigAndDesktop([this] { SendPicture(); }), "");
  testing::ChildProcess compositor;
  ASSERT_TRUE(compositor.Start({"xcompmgr"})) << "xcompmgr";
  ASSERT_TRUE(WaitWhileTicking(CompositorRuns, 10s)) << "the compositing manager never took the screen";
  ShownWindow stream;
  ASSERT_NO_FATAL_FAILURE(ConnectToTheHost("BvStreamVideoGl", &stream));
  EXPECT_TRUE(WaitWhileTicking(
      [&] { return Log().find("draws its video in its own window, beneath") != std::string::npos; }, 20s))
      << Log();
  sorvane::testing::PictureCheck first, later;
  EXPECT_TRUE(WaitWhileTicking([&] {
    first = ReadStreamPicture(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
    return first.ok;
  }, 40s)) << "frame " << first.frame_number << "\n" << Log();
  EXPECT_TRUE(WaitWhileTicking([&] {
    later = ReadStreamPicture(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
    return later.ok && later.frame_number > first.frame_number;
  }, 30s)) << first.frame_number << " then " << later.frame_number;
  EXPECT_EQ(Log().find("using CPU rendering"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(QuitProgram());
  compositor.Stop();
}

// No compositing manager, a window manager framing the window: the video
// goes to a window of its own above the toolkit's, shaped around the
// overlays. Newer pictures read back from the screen, a video window
// destroyed by another client is made again, and the control bar's
// disconnect button shows over the video with the picture around it.
TEST_F(StreamWindowVideoTest, WithoutACompositorTheVideoWindowIsAboveAndTheControlBarShowsOverIt) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartRigAndDesktop([this] { SendPicture(); }), "");
  ASSERT_FALSE(CompositorRuns());
  ShownWindow stream;
  ASSERT_NO_FATAL_FAILURE(ConnectToTheHost("BvStreamVideoShaped", &stream));
  // The window manager comes once the windows show (the connect page is
  // found where no frame shifts it) and frames the stream window.
  testing::ChildProcess window_manager;
  ASSERT_TRUE(window_manager.Start({"openbox"})) << "openbox";
  const Window stream_id = Window(std::stoul(stream.id));
  ASSERT_TRUE(WaitWhileTicking([&] {
    Display* x = XOpenDisplay(nullptr);
    if (!x) return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    const bool framed = XQueryTree(x, stream_id, &root, &parent, &children, &n) && parent != root;
    if (children) XFree(children);
    XCloseDisplay(x);
    return framed;
  }, 20s)) << "the window manager never framed the stream window";
  // Where the frame put it.
  {
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    XWindowAttributes a;
    Window child = 0;
    ASSERT_TRUE(XGetWindowAttributes(x, stream_id, &a));
    XTranslateCoordinates(x, stream_id, DefaultRootWindow(x), 0, 0, &stream.x, &stream.y, &child);
    stream.width = a.width;
    stream.height = a.height;
    XCloseDisplay(x);
  }
  EXPECT_TRUE(WaitWhileTicking(
      [&] { return Log().find("draws its video in its own window, above") != std::string::npos; }, 20s))
      << Log();
  EXPECT_NE(Log().find("Video output: XShm"), std::string::npos) << Log();
  const auto read_newer = [&](int than, sorvane::testing::PictureCheck* shown) {
    return WaitWhileTicking([&] {
      *shown = ReadStreamPicture(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
      return shown->ok && shown->frame_number > than;
    }, 30s);
  };
  sorvane::testing::PictureCheck first, later;
  ASSERT_TRUE(read_newer(-1, &first)) << "frame " << first.frame_number << "\n" << Log();
  EXPECT_TRUE(read_newer(first.frame_number, &later)) << first.frame_number << " then " << later.frame_number;

  // Another client destroys the video window: a new one shows newer pictures.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  // The stream window's only child.
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  ASSERT_TRUE(XQueryTree(x, stream_id, &root, &parent, &children, &n));
  const Window video = n == 1 ? children[0] : 0;
  if (children) XFree(children);
  ASSERT_NE(video, 0u);
  XDestroyWindow(x, video);
  XSync(x, False);
  XCloseDisplay(x);
  EXPECT_TRUE(WaitWhileTicking([&] { return Log().find("a new one is made") != std::string::npos; }, 10s)) << Log();
  sorvane::testing::PictureCheck remade;
  EXPECT_TRUE(read_newer(later.frame_number, &remade)) << later.frame_number << " then " << remade.frame_number;
  // The control bar opened by a click on its handle: its disconnect
  // button's face is on the screen where the video window lies.
  const int handle_x = stream.x + 10, handle_y = stream.y + kTitleStrip + 19;
  const auto disconnect_face = [&] {
    const int top = stream.y + kTitleStrip;
    return ui::testing::FindColour(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream.x, top + 6,
                                   stream.x + stream.width, top + 32, kDisconnectFace, 16, 8);
  };
  ASSERT_FALSE(disconnect_face().found());
  ui::testing::Box face;
  for (int attempt = 0; attempt < 5 && !face.found(); ++attempt) {
    ASSERT_TRUE(ui::testing::MovePointer(handle_x + 20, handle_y));
    ASSERT_TRUE(ui::testing::MovePointer(handle_x, handle_y));
    ASSERT_TRUE(ui::testing::ClickAt(handle_x, handle_y));
    WaitWhileTicking([&] { return (face = disconnect_face()).found(); }, 5s);
  }
  ASSERT_TRUE(face.found()) << "the control bar never showed over the video\n" << Log();
  // The picture still shows around the bar, and the bar stays over it.
  const ui::Image with_bar = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(ui::testing::WritePng(with_bar, std::string(dir) + "/stream_window_shaped_video_bar.png"));
  }
  EXPECT_TRUE(testing::StreamPictureBox(with_bar, stream).found());
  EXPECT_TRUE(WaitWhileTicking([&] { return disconnect_face().found(); }, 2s)) << "the video covered the control bar";

  EXPECT_EQ(Log().find("toolkit's image path"), std::string::npos) << Log();
  ASSERT_NO_FATAL_FAILURE(QuitProgram());
  window_manager.Stop();
}

TEST_F(StreamWindowVideoTest, TheStreamWindowShowsTheHostsPicturesAndKeepsPresentingNewerOnes) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartRigAndDesktop([this] { SendPicture(); }), "");
  ShownWindow stream;
  ASSERT_NO_FATAL_FAILURE(ConnectToTheHost("BvStreamVideo", &stream));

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

  // The desktop stands still: the window settles on the last picture sent
  // and keeps it for two seconds; the first picture sent after that is shown.
  still_ = true;
  const int last_sent = sender_.FramesSent() - 1;
  sorvane::testing::PictureCheck still;
  EXPECT_TRUE(WaitWhileTicking([&] {
    still = ReadStreamPicture(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
    return still.ok && still.frame_number == last_sent;
  }, 20s)) << "frame " << still.frame_number << ", last sent " << last_sent;
  const auto still_since = std::chrono::steady_clock::now();
  int changed = -1;
  WaitWhileTicking([&] {
    still = ReadStreamPicture(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
    if (still.ok && still.frame_number != last_sent) changed = still.frame_number;
    return std::chrono::steady_clock::now() - still_since >= 2s;
  }, 10s);
  EXPECT_EQ(changed, -1) << "the picture changed while nothing was sent";
  still_ = false;
  sorvane::testing::PictureCheck resumed;
  EXPECT_TRUE(WaitWhileTicking([&] {
    resumed = ReadStreamPicture(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
    return resumed.ok && resumed.frame_number > last_sent;
  }, 20s)) << last_sent << " then " << resumed.frame_number << "\n" << Log();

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
