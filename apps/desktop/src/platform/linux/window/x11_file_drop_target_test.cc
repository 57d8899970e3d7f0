/*
 * Runs real XDND drags against X11FileDropTarget on one Xvfb server shared by the suite, with a
 * new connection and window for each test. DragOnto starts an XdndSource whose blocking Drop polls
 * the target through the pump callback, so both ends advance on one thread. The tests check the
 * paths and points reported, the source's accepted flag and the proxy's life.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/desktop_services.h"

// Last: Xlib's macros clash with gtest's names.
#include <X11/Xatom.h>

#include "platform/linux/window/testing/xdnd_source.h"
#include "platform/linux/window/x11_file_drop_target.h"

namespace brennvale {
namespace {

// A window standing in for the toolkit's on an X screen of the test's own,
// and a source dragging onto it from another connection.
class X11FileDropTargetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new brennvale::testing::XvfbServer;
    std::string error;
    // Kept for SetUp, which fails each test with this text.
    if (!xvfb_->Start(brennvale::testing::XvfbServer::Screen(640, 480), &error)) start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    d_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(d_, nullptr);
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 400, 300, 0, 0, 0);
    XMapWindow(d_, window_);
    // The target and the source use other connections, and requests on different connections have
    // no order among them; the window has to exist on the server before they name it.
    XSync(d_, False);
  }
  void TearDown() override {
    // Closing the connection destroys window_ as well.
    if (d_) XCloseDisplay(d_);
  }

  // Read over the test's own connection, so it shows what the server holds; None when the property
  // is absent.
  Window ProxyOf(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Window proxy = None;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "XdndProxy", False), 0, 1, False, XA_WINDOW, &type, &format, &items,
                           &after, &data) == Success &&
        data && items == 1) {
      proxy = Window(reinterpret_cast<long*>(data)[0]);
    }
    if (data) XFree(data);
    return proxy;
  }

  // One drag from the source; the drops the target reported meanwhile.
  std::vector<X11FileDropTarget::Drop> DragOnto(X11FileDropTarget& target, int x, int y, const std::string& list,
                                                bool* accepted, brennvale::testing::XdndSource::Options options = {}) {
    std::vector<X11FileDropTarget::Drop> drops;
    // Runs only inside Drop below, so the captured references stay valid. `options` is a copy, and
    // the caller's stays without a pump.
    options.pump = [&] {
      for (X11FileDropTarget::Drop& d : target.Poll()) drops.push_back(std::move(d));
    };
    brennvale::testing::XdndSource source(xvfb_->display());
    const std::string error = source.Drop(window_, x, y, list, accepted, options);
    // Holds for refused drags too: a refusal is still a finished exchange, told apart only by
    // `accepted`.
    EXPECT_EQ(error, "");
    return drops;
  }

  static brennvale::testing::XvfbServer* xvfb_;
  static std::string start_error_;
  Display* d_ = nullptr;
  Window window_ = None;
};

brennvale::testing::XvfbServer* X11FileDropTargetTest::xvfb_ = nullptr;
std::string X11FileDropTargetTest::start_error_;

TEST_F(X11FileDropTargetTest, TheWindowsProxyTakesTheListAtThePointAndGoesWithTheTarget) {
  {
    X11FileDropTarget target(xvfb_->display(), window_);
    ASSERT_TRUE(target.ready());
    const Window proxy = ProxyOf(window_);
    ASSERT_NE(proxy, None);
    EXPECT_NE(proxy, window_);
    EXPECT_EQ(ProxyOf(proxy), proxy);

    bool accepted = false;
    std::vector<X11FileDropTarget::Drop> drops =
        DragOnto(target, 150, 170, "file:///srv/a%20b.txt\r\nfile:///srv/folder\r\n", &accepted);
    EXPECT_TRUE(accepted);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].paths, (std::vector<std::string>{"/srv/a b.txt", "/srv/folder"}));
    // The window's corner is at 100, 100, so 150, 170 on the screen is 50, 70 in it.
    EXPECT_EQ(drops[0].x, 50);
    EXPECT_EQ(drops[0].y, 70);

    // More than three types come in the source's type list.
    brennvale::testing::XdndSource::Options many;
    // With text/uri-list these make four. It comes last, so Enter's three slots miss it and the
    // target can learn of it only from the type list.
    many.other_types = {"text/plain", "UTF8_STRING", "application/x-kde4-urilist"};
    // The window's last pixel: 100 + 400 - 1 and 100 + 300 - 1. This list also ends its line with
    // a bare newline.
    drops = DragOnto(target, 499, 399, "file:///srv/c\n", &accepted, many);
    EXPECT_TRUE(accepted);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].paths, std::vector<std::string>{"/srv/c"});
    EXPECT_EQ(drops[0].x, 399);
    EXPECT_EQ(drops[0].y, 299);
  }
  // The target's destructor has already synced its own connection, so the link's removal has
  // reached the server.
  XSync(d_, False);
  EXPECT_EQ(ProxyOf(window_), Window(None));
}

TEST_F(X11FileDropTargetTest, DragsWithoutLocalFilesFinishRefused) {
  // One target serves all the cases, so a refused drag must leave it able to answer the next.
  X11FileDropTarget target(xvfb_->display(), window_);
  ASSERT_TRUE(target.ready());
  struct Case {
    const char* name;
    bool offer_uri_list;
    std::string list;
  };
  // The first case never offers the list, the second offers one naming only a remote file, and the
  // third hands over an empty property.
  const Case cases[] = {
      {"text only", false, "file:///srv/a\n"},
      {"no local file", true, "https://example.invalid/a\n"},
      {"empty list", true, ""},
  };
  for (const Case& c : cases) {
    brennvale::testing::XdndSource::Options options;
    options.offer_uri_list = c.offer_uri_list;
    options.other_types = {"text/plain"};
    // Starts true, so the false expected below must come from the target's Finished.
    bool accepted = true;
    EXPECT_TRUE(DragOnto(target, 200, 200, c.list, &accepted, options).empty()) << c.name;
    EXPECT_FALSE(accepted) << c.name;
  }
}

}  // namespace
}  // namespace brennvale
