// Connections whose X server goes away: ours record the loss and the
// process goes on; someone else's reach the loss handler before Xlib ends
// the process, so that the program can end in its own way.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/screen_capturer/x11_connection.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

// An X server of our own, killed as a crashing server goes.
struct DoomedServer {
  testing::XvfbServer server;
  bool Start() { return server.Start(); }
  void Kill() {
    kill(server.pid(), SIGKILL);
    server.Stop();  // reaps it
  }
};

TEST(X11ConnectionTest, OurConnectionOutlivesItsServerAndSaysSo) {
  DoomedServer doomed;
  ASSERT_TRUE(doomed.Start());
  std::unique_ptr<X11Connection> connection = X11Connection::Open(doomed.server.display());
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->alive());
  doomed.Kill();
  XSync(connection->display(), False);
  EXPECT_FALSE(connection->alive());
  // Calls on the dead connection return at once.
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  EXPECT_FALSE(XQueryPointer(connection->display(), DefaultRootWindow(connection->display()), &root, &child, &x, &y,
                             &wx, &wy, &mask));
  EXPECT_EQ(XPending(connection->display()), 0);
}

// Connections opened, given their first XInput question and closed on
// several threads at once, as the program's input, privacy and capture
// threads do: the close of one never pulls the extensions' shared list
// from under another's first question.
TEST(X11ConnectionTest, ConnectionsOpenedAndClosedOnSeveralThreadsAtOnceKeepTheirExtensions) {
  testing::XvfbServer server;
  ASSERT_TRUE(server.Start());
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<X11Connection> connection = X11Connection::Open(server.display());
        if (!connection) return;
        int major = 2;
        int minor = 2;
        if (XIQueryVersion(connection->display(), &major, &minor) == Success) answered.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kRounds);
}

// One thread meets the loss (a reader's XPending), another then uses and
// closes the connection: it does not wait for the first thread.
TEST(X11ConnectionTest, ALossMetOnOneThreadLeavesTheConnectionToTheOthers) {
  DoomedServer doomed;
  ASSERT_TRUE(doomed.Start());
  std::unique_ptr<X11Connection> connection = X11Connection::Open(doomed.server.display());
  ASSERT_NE(connection, nullptr);
  doomed.Kill();
  std::promise<void> met, release;
  std::thread reader([&, go_on = release.get_future()] {
    pollfd fd{ConnectionNumber(connection->display()), POLLIN, 0};
    poll(&fd, 1, 5000);
    XPending(connection->display());
    met.set_value();
    // Still running while the other thread goes on, as a reader would.
    go_on.wait();
  });
  met.get_future().wait();
  EXPECT_FALSE(connection->alive());

  // Left behind, with the thread that waits on it, if a call never returns.
  X11Connection* lost = connection.release();
  std::promise<void> closed;
  std::future<void> result = closed.get_future();
  std::thread([lost, done = std::move(closed)]() mutable {
    XSync(lost->display(), False);
    delete lost;
    done.set_value();
  }).detach();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the connection waits for the thread that met its loss";
  release.set_value();
  reader.join();
}

// What happens to a library's own connection (Xlib's exit status 1, or
// what the handler chose), in a child process of the test.
void LoseAForeignConnection(ForeignX11LossHandler handler) {
  DoomedServer doomed;
  if (!doomed.Start()) _exit(3);
  InstallX11ErrorHandlers();
  SetForeignX11LossHandler(handler);
  std::unique_ptr<X11Connection> ours = X11Connection::Open(doomed.server.display());
  Display* theirs = XOpenDisplay(doomed.server.display().c_str());
  if (!ours || !theirs) _exit(4);
  doomed.Kill();
  XSync(theirs, False);
  _exit(5);  // not reached: Xlib or the handler ends the process
}

TEST(X11ConnectionDeathTest, AForeignConnectionsLossReachesTheHandlerFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoseAForeignConnection([] { _exit(7); }), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(LoseAForeignConnection(nullptr), ::testing::ExitedWithCode(1), "") << "Xlib ends the process";
}

// The program's display watched while it lives and after its server went,
// probed alone (as before a pump) or inside a tick's look.
void LoseTheProgramDisplay(bool in_look) {
  DoomedServer doomed;
  if (!doomed.Start()) _exit(3);
  setenv("DISPLAY", doomed.server.display().c_str(), 1);
  SetForeignX11LossHandler([] { _exit(8); });
  WatchProgramDisplay();
  const auto probe = [in_look] {
    std::optional<X11TickLook> look;
    if (in_look) look.emplace();
    return ProgramDisplayGone();
  };
  if (probe()) _exit(4);
  doomed.Kill();
  // The handler ends the process from inside a probe, before it answers.
  if (brennvale::testing::WaitUntil(std::chrono::seconds(10), probe)) _exit(5);
  _exit(6);
}

TEST(X11ConnectionDeathTest, TheProgramsDisplayGoingAwayRunsTheHandlerAtTheNextProbe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool in_look : {false, true}) {
    SCOPED_TRACE(in_look ? "inside a look" : "alone");
    EXPECT_EXIT(LoseTheProgramDisplay(in_look), ::testing::ExitedWithCode(8), "");
  }
}

TEST(X11ConnectionTest, TheIoErrorHandlerIsTakenBackFromALibraryThatReplacedIt) {
  InstallX11ErrorHandlers();
  EXPECT_FALSE(ReclaimX11IoErrorHandler()) << "ours already";
  XSetIOErrorHandler([](Display*) { return 0; });
  EXPECT_TRUE(ReclaimX11IoErrorHandler());
  EXPECT_FALSE(ReclaimX11IoErrorHandler());
}

// One server, a client whose window's map and unmap the other watches.
struct LookRig {
  testing::XvfbServer server;
  std::unique_ptr<X11Connection> watcher, actor;
  Window window = 0;

  bool Start() {
    if (!server.Start()) return false;
    watcher = X11Connection::Open(server.display());
    actor = X11Connection::Open(server.display());
    if (!watcher || !actor) return false;
    Display* a = actor->display();
    window = XCreateSimpleWindow(a, DefaultRootWindow(a), 0, 0, 64, 64, 0, 0, 0);
    XSync(a, False);
    XSelectInput(watcher->display(), window, StructureNotifyMask);
    XSync(watcher->display(), False);
    return true;
  }
  // The watcher's socket holds the notice once this returns.
  bool Toggle(bool map) {
    map ? XMapWindow(actor->display(), window) : XUnmapWindow(actor->display(), window);
    XSync(actor->display(), False);
    pollfd fd{ConnectionNumber(watcher->display()), POLLIN, 0};
    return poll(&fd, 1, 5000) == 1;
  }
  int Drain() {
    int taken = 0;
    while (XQLength(watcher->display()) > 0 || XPending(watcher->display()) > 0) {
      XEvent event;
      XNextEvent(watcher->display(), &event);
      ++taken;
    }
    return taken;
  }
};

TEST(X11TickLookTest, AConnectionQuietAtTheLookOrDrainedSinceWaitsForTheNextLook) {
  LookRig rig;
  ASSERT_TRUE(rig.Start());
  X11Connection& watcher = *rig.watcher;
  {
    const X11TickLook look;
    EXPECT_EQ(watcher.Pending(), 0);
    ASSERT_TRUE(rig.Toggle(true));
    // Came after the look: not asked for again in it.
    EXPECT_EQ(watcher.Pending(), 0);
  }
  {
    const X11TickLook look;
    EXPECT_GT(watcher.Pending(), 0);
    EXPECT_GT(rig.Drain(), 0);
    EXPECT_EQ(watcher.Pending(), 0);
    ASSERT_TRUE(rig.Toggle(false));
    // Drained in this look already.
    EXPECT_EQ(watcher.Pending(), 0);
    {
      const X11TickLook inner;
      EXPECT_EQ(watcher.Pending(), 0);
    }
    EXPECT_EQ(watcher.Pending(), 0);
  }
  // Outside a look the server is asked, as XPending does.
  EXPECT_GT(watcher.Pending(), 0);
  EXPECT_GT(rig.Drain(), 0);
  // Another thread's look is not this thread's.
  std::promise<void> looking, done;
  std::thread other([&] {
    const X11TickLook look;
    looking.set_value();
    done.get_future().wait();
  });
  looking.get_future().wait();
  EXPECT_TRUE(rig.Toggle(true));
  EXPECT_GT(watcher.Pending(), 0);
  done.set_value();
  other.join();
}

TEST(X11TickLookTest, AConnectionReadAtItsFirstQuestionTakesWhatCameAfterTheLook) {
  LookRig rig;
  ASSERT_TRUE(rig.Start());
  X11Connection& watcher = *rig.watcher;
  watcher.ReadAtFirstQuestion();
  const X11TickLook look;
  ASSERT_TRUE(rig.Toggle(true));
  EXPECT_GT(watcher.Pending(), 0);
  EXPECT_GT(rig.Drain(), 0);
  EXPECT_EQ(watcher.Pending(), 0);
  // Drained in this look and not used since.
  ASSERT_TRUE(rig.Toggle(false));
  EXPECT_EQ(watcher.Pending(), 0);
}

TEST(X11TickLookTest, EventsTakenInAndAConnectionUsedSinceItWasDrainedAreNotHeldBack) {
  LookRig rig;
  ASSERT_TRUE(rig.Start());
  X11Connection& watcher = *rig.watcher;
  Display* w = watcher.display();
  const Window own = XCreateSimpleWindow(w, DefaultRootWindow(w), 0, 0, 32, 32, 0, 0, 0);
  XSync(w, False);
  const X11TickLook look;
  ASSERT_EQ(watcher.Pending(), 0);
  // A round trip takes in the notice that came meanwhile.
  ASSERT_TRUE(rig.Toggle(true));
  XSync(w, False);
  EXPECT_GT(watcher.Pending(), 0);
  EXPECT_GT(rig.Drain(), 0);
  EXPECT_EQ(watcher.Pending(), 0);
  // A connection used since it was drained is asked again: a request
  // waiting in the buffer goes out, and what came after the look is read.
  ASSERT_TRUE(rig.Toggle(false));
  XMapWindow(w, own);
  EXPECT_GT(watcher.Pending(), 0);
  EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(rig.actor->display(), own, &attributes) && attributes.map_state == IsViewable;
  }));
}

// The program's own socket in the look: a read is skipped only inside a
// look that found nothing on it, which needs no X server.
TEST(X11TickLookTest, ASocketInTheLookIsReadOnlyWhenTheLookFoundSomethingOnIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  {
    const TickLookSocket socket(pair[0]);
    EXPECT_TRUE(socket.MayRead()) << "outside a look";
    {
      const X11TickLook look;
      EXPECT_FALSE(socket.MayRead());
      ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
      // Came after the look: read at the next one.
      EXPECT_FALSE(socket.MayRead());
    }
    {
      const X11TickLook look;
      EXPECT_TRUE(socket.MayRead());
      char byte = 0;
      EXPECT_EQ(::recv(pair[0], &byte, 1, 0), 1);
    }
    {
      const X11TickLook look;
      EXPECT_FALSE(socket.MayRead());
      // Another thread's look is not this thread's.
      bool other = false;
      std::thread([&] { other = socket.MayRead(); }).join();
      EXPECT_TRUE(other);
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace brennvale
