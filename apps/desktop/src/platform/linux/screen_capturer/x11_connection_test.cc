// Connections whose X server goes away: ours record the loss and the
// process goes on; someone else's reach the loss handler before Xlib ends
// the process, so that the program can end in its own way.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <string>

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

// The program's display watched while it lives and after its server went.
void LoseTheProgramDisplay() {
  DoomedServer doomed;
  if (!doomed.Start()) _exit(3);
  setenv("DISPLAY", doomed.server.display().c_str(), 1);
  SetForeignX11LossHandler([] { _exit(8); });
  WatchProgramDisplay();
  if (ProgramDisplayGone()) _exit(4);
  doomed.Kill();
  // The handler ends the process from inside a probe, before it answers.
  if (brennvale::testing::WaitUntil(std::chrono::seconds(10), [] { return ProgramDisplayGone(); })) _exit(5);
  _exit(6);
}

TEST(X11ConnectionDeathTest, TheProgramsDisplayGoingAwayRunsTheHandlerAtTheNextProbe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoseTheProgramDisplay(), ::testing::ExitedWithCode(8), "");
}

TEST(X11ConnectionTest, TheIoErrorHandlerIsTakenBackFromALibraryThatReplacedIt) {
  InstallX11ErrorHandlers();
  EXPECT_FALSE(ReclaimX11IoErrorHandler()) << "ours already";
  XSetIOErrorHandler([](Display*) { return 0; });
  EXPECT_TRUE(ReclaimX11IoErrorHandler());
  EXPECT_FALSE(ReclaimX11IoErrorHandler());
}

}  // namespace
}  // namespace brennvale
