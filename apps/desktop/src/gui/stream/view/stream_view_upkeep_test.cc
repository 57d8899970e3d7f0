// The tick's stream-view upkeep against recording sessions, and the frame
// presentation pass with its published wake-up.
#include "gui/stream/view/stream_view_upkeep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "gui/main_loop/testing/fake_main_loop.h"
#include "gui/stream/view/testing/stream_view_fixture.h"
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale::app {
namespace {

using testing::ConnectedSession;
using testing::StreamViewFixture;
using Strings = std::vector<std::string>;

class StreamViewUpkeepTest : public StreamViewFixture {
 public:
  // The fixture's host plays both the upkeep host and the view host, so calls.made through either
  // end up in one ordered list.
  void Sync() { SyncStreamViews(views, host, host, platform, factory); }
};

TEST_F(StreamViewUpkeepTest, ShowsExactlyTheSessionsThatWantAWindow) {
  struct Row {
    const char* name;
    std::function<void(gui_detail::RemoteSession&)> set;
    bool shown;
  } rows[] = {
      {"joined", [](gui_detail::RemoteSession&) {}, true},
      {"closing", [](gui_detail::RemoteSession& s) { s.closing.store(true); }, false},
      {"no window wanted", [](gui_detail::RemoteSession& s) { s.window_wanted.store(false); }, false},
      {"no video", [](gui_detail::RemoteSession& s) { s.video_wanted.store(false); }, false},
      {"not joined yet", [](gui_detail::RemoteSession& s) { s.ever_connected.store(false); }, false},
  };
  for (const Row& r : rows) {
    auto s = ConnectedSession("123456789");
    r.set(*s);
    host.sessions = {s};
    Sync();
    EXPECT_EQ(views.count("123456789"), r.shown ? 1u : 0u) << r.name;
    // Without this a view left by one row would still be there for the next, and the teardown of
    // the old view would mix with the result being tested.
    views.clear();
  }
}

TEST_F(StreamViewUpkeepTest, ANewViewIsInitialisedOnceAndSyncedEveryTick) {
  host.sessions = {ConnectedSession("123456789")};
  Sync();
  // The second tick finds the same session object, so the view is kept and only synced.
  Sync();
  EXPECT_EQ(host.calls, (Strings{"initialize 123456789", "sync 123456789", "sync 123456789"}));
}

TEST_F(StreamViewUpkeepTest, AReplacedSessionGetsAFreshViewAfterTheOldSizeIsSaved) {
  host.sessions = {ConnectedSession("123456789")};
  Sync();
  // Holding the old window also keeps its address in use, so the new window cannot be given the
  // same one and the comparison below means something.
  std::shared_ptr<ui::StreamWindow> old_window = views.at("123456789").window();
  old_window->window().show();
  host.calls.clear();
  // The same id but another session object, which is enough for the view to be rebuilt. The size
  // is saved before the new window is initialised.
  host.sessions = {ConnectedSession("123456789")};
  Sync();
  EXPECT_EQ(host.calls, (Strings{"save size 123456789", "initialize 123456789", "sync 123456789"}));
  EXPECT_NE(views.at("123456789").window(), old_window);
  EXPECT_EQ(views.at("123456789").core.session, host.sessions[0]);
  EXPECT_FALSE(old_window->window().is_visible());
}

TEST_F(StreamViewUpkeepTest, ClosingTheWindowEndsTheSessionAndReleasesItsKeyboard) {
  host.sessions = {ConnectedSession("123456789")};
  // Set before the first tick, so that the window's callbacks reach the host from the start.
  host.BindStreamCallbacksHook = [this](StreamView& v) { BindStreamCallbacks(v, host); };
  Sync();
  StreamView& view = views.at("123456789");
  // The picture starts 25 below the top and is 800x450, so the pointer at 200,250 lands at 200 /
  // 800 = 0.25 across and (250 - 25) / 450 = 0.5 down, as the expected mouse event says.
  SetVideoGeometry(view, {0, 25, 800, 450}, 800, 500);
  std::shared_ptr<ui::StreamWindow> window = view.window();
  window->window().show();
  view.session().text_input_enabled.store(true);
  window->invoke_pointer_event(1, 1, 200, 250);
  window->invoke_key_event("\x10", true, false, false, true, false);  // Shift, held
  host.calls.clear();
  // The presses were already sent, so what is recorded from here on is what closing sends for the
  // button and the key that are still held.
  host.sent.clear();
  window->invoke_close_requested();
  // The close request only ends the session; it is this tick that finds the session unwanted and
  // removes the view.
  Sync();
  EXPECT_EQ(host.calls, (Strings{"end session 123456789", "release focus", "save size 123456789"}));
  EXPECT_EQ(host.sent, (Strings{"mouse flag=2 x=0.25 y=0.5 display=-1", "key 160 up"}));
  EXPECT_TRUE(views.empty());
  EXPECT_FALSE(window->window().is_visible());
}

TEST_F(StreamViewUpkeepTest, ViewsWithDisplayWindowsHideThemAndSyncThemOnceMore) {
  host.sessions = {ConnectedSession("123456789")};
  Sync();
  // The entry gets a window but no presenter, which the teardown has to accept.
  StreamView::DisplayWindow& d = views.at("123456789").display_windows[1];
  d.window = ui::DisplayWindow::create(factory);
  d.window->window().show();
  std::shared_ptr<ui::DisplayWindow> display_window = d.window;
  host.calls.clear();
  host.sessions.clear();
  Sync();
  // The display windows are synced while the view still exists, and the size is saved after them.
  EXPECT_EQ(host.calls, (Strings{"sync displays 123456789", "save size 123456789"}));
  EXPECT_FALSE(display_window->window().is_visible());
}

std::shared_ptr<std::vector<uint8_t>> Grey(int w, int h) {
  return std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 3 / 2, 128);
}

class FramePresentationTest : public StreamViewFixture {
 public:
  void RunPosted() {
    while (!loop.posted.empty()) {
      // Taken off the queue before it runs, so that a callback may post another; the loop then
      // goes on until nothing is left.
      auto f = std::move(loop.posted.front());
      loop.posted.pop_front();
      f();
    }
  }
  StreamView& Shown(const std::string& id) {
    StreamView& v = AddView(id);
    v.core.presenter.Bind(v.window(), [] {});
    v.window()->window().show();
    // Lowered so that no frame is waiting, although a picture is there: a window is presented only
    // once its test asks for it.
    v.session().view_refresh.store(false);
    std::lock_guard lock(v.session().video_mutex);
    v.session().latest_frame = Grey(64, 32);
    v.session().latest_frame_size[0] = 64;
    v.session().latest_frame_size[1] = 32;
    v.session().frames_received = 1;
    return v;
  }
  // Presenting writes the picture's width of 64 to the window, which makes it a sign that a pass
  // reached this view.
  static bool Presented(StreamView& v) { return v.window()->get_remote_frame_width() == 64; }

  brennvale::testing::FakeMainLoop loop;
  VideoFrameScheduler scheduler{&loop};
  FramePresentation presentation;
  int passes = 0;
};

TEST_F(FramePresentationTest, ABurstFromSeveralThreadsMakesOnePassOverEveryWaitingWindow) {
  StreamView& a = Shown("111111111");
  StreamView& b = Shown("222222222");
  StreamView& idle = Shown("333333333");
  StreamView& minimised = Shown("444444444");
  minimised.window()->window().set_minimized(true);
  presentation.Install(scheduler, [this] {
    ++passes;
    PresentPendingFrames(views);
  });
  // Enables the scheduler before the producers start. No flag is up yet, so this queues no pass of
  // its own.
  SyncFrameScheduling(views, scheduler);
  std::vector<std::thread> producers;
  for (StreamView* v : {&a, &b, &minimised}) {
    gui_detail::RemoteSession* s = &v->session();
    producers.emplace_back([this, s] {
      // Three threads with 50 requests each make 150 wake-ups, which have to merge into a single
      // posted pass.
      for (int i = 0; i < 50; ++i) presentation.RequestStreamRedraw(*s);
    });
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(loop.posted.size(), 1u);
  RunPosted();
  EXPECT_EQ(passes, 1);
  EXPECT_TRUE(Presented(a));
  EXPECT_TRUE(Presented(b));
  EXPECT_FALSE(Presented(idle));
  EXPECT_FALSE(Presented(minimised));
  EXPECT_FALSE(a.session().view_refresh.load());
  EXPECT_TRUE(minimised.session().view_refresh.load()) << "its frame waits until it is restored";
}

TEST_F(FramePresentationTest, AfterShutdownAnOldNotifierCausesNoPass) {
  Shown("111111111");
  presentation.Install(scheduler, [this] { ++passes; });
  SyncFrameScheduling(views, scheduler);
  // Stands for a producer that fetched the notifier just before the shutdown and calls it
  // afterwards.
  const FramePresentation::Notifier old = presentation.CurrentNotifier();
  ASSERT_TRUE(old);
  presentation.Shutdown(scheduler);
  EXPECT_FALSE(presentation.CurrentNotifier());
  (*old)();
  presentation.RequestStreamRedraw(views.begin()->second.session());
  RunPosted();
  EXPECT_EQ(passes, 0);
}

TEST_F(FramePresentationTest, SchedulingFollowsTheVisiblePictures) {
  StreamView& v = Shown("111111111");
  presentation.Install(scheduler, [this] { ++passes; });
  v.window()->window().set_minimized(true);
  SyncFrameScheduling(views, scheduler);
  // The wake-up is lost on the disabled scheduler, but the flag it raised stays up, and the pass
  // further down is asked for because of it.
  presentation.RequestStreamRedraw(v.session());
  EXPECT_TRUE(loop.posted.empty()) << "a minimised window alone disables the scheduler";
  // A live display window is enough to count as shown, even with its stream window minimised and
  // with no frame or window of its own.
  v.display_windows[0].alive.store(true);
  SyncFrameScheduling(views, scheduler);
  RunPosted();
  EXPECT_EQ(passes, 1) << "an active display window keeps it enabled; the waiting frame asks for a pass";
}

// A still remote desktop: once its picture is shown, ticks ask for no pass
// and the window's image is not written again; the next frame is presented
// on the pass its arrival asks for, without waiting for a tick.
TEST_F(FramePresentationTest, AStillPictureCostsNoPassesAndTheNextFrameIsShownAtOnce) {
  StreamView& v = Shown("111111111");
  presentation.Install(scheduler, [this] {
    ++passes;
    PresentPendingFrames(views);
  });
  ui::MemoryBackend& backend = Backend(v);
  // Counts the writes of the window's image property, which is how the test sees a redraw that
  // passes alone would not show.
  const auto images = [&] { return backend.ChangeCount("", "video_frame"); };
  int ticks = 0;
  // Stands for the main loop's regular tick, which is all that syncs the scheduler here.
  loop.StartTimer(std::chrono::milliseconds(16), [&] {
    ++ticks;
    SyncFrameScheduling(views, scheduler);
  });
  // Runs the loop until n more ticks have fired; the target is worked out from the running total,
  // so calls can follow one another.
  const auto run_ticks = [&](int n) {
    const int until = ticks + n;
    loop.before_step = [&, until](int) {
      if (ticks >= until) loop.Quit();
    };
    loop.Run();
  };
  presentation.RequestStreamRedraw(v.session());
  run_ticks(1);
  ASSERT_EQ(passes, 1);
  ASSERT_EQ(images(), 1) << "the first picture is shown";

  // Two seconds of ticks with nothing new: no pass, no image, no timer of
  // the presentation's own.
  run_ticks(125);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(images(), 1);
  EXPECT_EQ(loop.timers.size(), 1u) << "only the tick runs";
  EXPECT_TRUE(loop.posted.empty());

  // The decode thread's next frame queues one pass, which shows it.
  {
    std::lock_guard lock(v.session().video_mutex);
    auto brighter = Grey(64, 32);
    // Only the 2048 luma bytes change; the chroma stays neutral. A new buffer is filled instead of
    // the old one, so the picture already shown is not altered and the new one has its own
    // identity.
    std::fill(brighter->begin(), brighter->begin() + 64 * 32, uint8_t(200));
    v.session().latest_frame = brighter;
    ++v.session().frames_received;
  }
  std::thread decode([&] { presentation.RequestStreamRedraw(v.session()); });
  // Joined before the queue is read, so the count of posted passes does not depend on thread
  // timing.
  decode.join();
  ASSERT_EQ(loop.posted.size(), 1u);
  // Runs the queued pass with the timer standing still, which proves that no tick was needed to
  // show the frame.
  RunPosted();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(images(), 2);
  // Sixty more ticks show that the pass lowered the flag; had it stayed up, each tick would have
  // asked for another pass.
  run_ticks(60);
  EXPECT_EQ(passes, 2) << "and then it is quiet again";
  EXPECT_EQ(images(), 2);
}

}  // namespace
}  // namespace brennvale::app
