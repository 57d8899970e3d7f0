// Files dropped onto the built program's stream window, with a host
// installation beside it (each in a box of its own: mount namespace, home,
// Xvfb, session bus); one pair serves every check here. The drag comes
// from a small XDND source of the test's own on the controller's display,
// which offers the files as text/uri-list through the XdndSelection. Files
// and folders dropped where the host shows its bare desktop land in the
// host's desktop folder; a drop with a link in it, or of more paths than
// one copy takes, sends nothing and the window shows its toast.

#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gui/application/testing/stream_window_pair.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "platform/linux/clipboard/x11_clipboard.h"
#include "testing/network_namespace.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramSession;
using ui::testing::Box;

constexpr char kHostId[] = "357913579";
constexpr char kHostPassword[] = "droppw";
constexpr int kHostWidth = 1280, kHostHeight = 720;
constexpr uint32_t kToastFace = 0xfff4d6;

// The dragging side of XDND on DISPLAY, as a file manager would speak it.
class XdndSource {
 public:
  XdndSource() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    for (auto [atom, name] : {std::pair{&aware_, "XdndAware"}, {&proxy_, "XdndProxy"}, {&enter_, "XdndEnter"},
                              {&position_, "XdndPosition"}, {&status_, "XdndStatus"}, {&drop_, "XdndDrop"},
                              {&finished_, "XdndFinished"}, {&selection_, "XdndSelection"},
                              {&copy_, "XdndActionCopy"}, {&uri_list_, "text/uri-list"}}) {
      *atom = XInternAtom(d_, name, False);
    }
  }
  ~XdndSource() {
    if (d_) XCloseDisplay(d_);
  }

  // Drags the list over the window to a point of the screen and drops it
  // there. Empty once the target finished the drop; `accepted` is its word.
  std::string Drop(Window target, int x, int y, const std::string& uri_list, bool* accepted) {
    if (!d_) return "no display";
    if (Property(target, aware_, XA_ATOM) < 5) return "the window is not XDND aware (version 5)";
    Window to = Window(Property(target, proxy_, XA_WINDOW));
    if (to == None || Window(Property(to, proxy_, XA_WINDOW)) != to) to = target;
    XSetSelectionOwner(d_, selection_, window_, CurrentTime);
    if (XGetSelectionOwner(d_, selection_) != window_) return "the drop selection was not ours";
    Send(to, target, enter_, {long(window_), 5L << 24, long(uri_list_), 0, 0});
    Send(to, target, position_, {long(window_), 0, long((x << 16) | y), long(CurrentTime), long(copy_)});
    bool status = false, served = false, dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (XPending(d_) == 0) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == status_) {
        status = true;
        if (!(e.xclient.data.l[1] & 1)) return "the target does not take the files here";
        if (!dropped) {
          Send(to, target, drop_, {long(window_), 0, long(CurrentTime), 0, 0});
          dropped = true;
        }
      } else if (e.type == SelectionRequest && e.xselectionrequest.selection == selection_) {
        XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == uri_list_ && r.property != None) {
          XChangeProperty(d_, r.requestor, r.property, uri_list_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri_list.data()), int(uri_list.size()));
          reply.xselection.property = r.property;
          served = true;
        }
        XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
        XFlush(d_);
      } else if (e.type == ClientMessage && e.xclient.message_type == finished_) {
        *accepted = (e.xclient.data.l[1] & 1) != 0;
        if (Window(e.xclient.data.l[0]) != target) return "Finished names another window";
        if (*accepted && !served) return "accepted without reading the list";
        return {};
      }
    }
    return status ? "no Finished" : "no Status";
  }

 private:
  long Property(Window w, Atom name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long value = 0;
    if (XGetWindowProperty(d_, w, name, 0, 1, False, type, &actual, &format, &items, &after, &data) == Success &&
        data && items == 1 && format == 32) {
      value = reinterpret_cast<long*>(data)[0];
    }
    if (data) XFree(data);
    return value;
  }
  void Send(Window to, Window target, Atom type, std::array<long, 5> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[size_t(i)];
    XSendEvent(d_, to, False, NoEventMask, &e);
    XFlush(d_);
  }

  Display* d_;
  Window window_ = None;
  Atom aware_, proxy_, enter_, position_, status_, drop_, finished_, selection_, copy_, uri_list_;
};

std::string UriList(const std::vector<fs::path>& paths) {
  std::string text;
  for (const fs::path& p : paths) text += FileUri(p.string()) + "\r\n";
  return text;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Pair : testing::StreamWindowPair {
  std::string skip, error;
  // Where the host shows its bare desktop, and that point in the stream window.
  int host_x = -1, host_y = -1, drop_x = -1, drop_y = -1;

  std::string Start() {
    if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) {
      skip = why;
      return {};
    }
    Options o;
    o.program = BRENNVALE_EXE;
    o.host_id = kHostId;
    o.host_password = kHostPassword;
    o.host_instance = "BvDropHost";
    o.controller_instance = "BvDropController";
    o.host_width = kHostWidth;
    o.host_height = kHostHeight;
    if (std::string e = StreamWindowPair::Start(o); !e.empty()) return e;
    // The probe covers the host's screen: without it the desktop shows.
    if (!host_box.Send("probe_off") || !host_box.WaitForLine("probe off", 20s)) {
      return "probe off\n" + host_box.Output();
    }
    UseDisplay(host_box);
    const std::vector<ProgramSession::ShownWindow> windows = host.WindowsOf();
    UseDisplay(controller_box);
    const std::pair<int, int> corners[] = {
        {40, 40}, {kHostWidth - 40, 40}, {40, kHostHeight - 40}, {kHostWidth - 40, kHostHeight - 40}};
    for (auto [x, y] : corners) {
      bool covered = false;
      for (const ProgramSession::ShownWindow& w : windows) {
        covered = covered || (x >= w.x && y >= w.y && x < w.x + w.width && y < w.y + w.height);
      }
      if (!covered) {
        host_x = x, host_y = y;
        break;
      }
    }
    if (host_x < 0) return "the host's windows cover its whole desktop";
    drop_x = picture.X(host_x);
    drop_y = picture.Y(host_y);
    fs::create_directories(host.home() / "Desktop");
    return {};
  }
};

class FileDropProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new Pair;
    pair_->error = pair_->Start();
  }
  static void TearDownTestSuite() {
    pair_->Stop();
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    if (!pair_->skip.empty()) GTEST_SKIP() << pair_->skip;
    ASSERT_EQ(pair_->error, "");
    Pair::UseDisplay(pair_->controller_box);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    outbox_ = pair_->controller.home() / ("outbox-" + test);
    fs::create_directories(outbox_);
  }

  fs::path Desktop() { return pair_->host.home() / "Desktop"; }
  ProgramSession& controller() { return pair_->controller; }

  // Drops the files at the point over the host's bare desktop; empty once
  // the program answered the drag.
  std::string DropAtDesktop(const std::vector<fs::path>& paths) {
    XdndSource source;
    bool accepted = false;
    std::string e = source.Drop(Window(std::stoul(pair_->stream.id)), pair_->drop_x, pair_->drop_y, UriList(paths),
                                &accepted);
    if (e.empty() && !accepted) e = "the program refused the drag";
    return e;
  }

  Box Toast() {
    const testing::ShownWindow& s = pair_->stream;
    return ui::testing::FindColour(pair_->Shot(), s.x, s.y + testing::kStreamTitleBar, s.x + s.width,
                                   s.y + testing::kStreamTitleBar + 80, kToastFace, 2, 40);
  }

  // The refused drop's toast shows, and nothing of the drop reaches the host.
  void ExpectRefused(const std::vector<fs::path>& paths, const std::vector<std::string>& names) {
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return !Toast().found(); }, 20s)) << "a toast before the drop";
    ASSERT_EQ(DropAtDesktop(paths), "");
    EXPECT_TRUE(controller().WaitWhileTicking([&] { return Toast().found(); }, 20s)) << pair_->Logs();
    for (const std::string& name : names) EXPECT_FALSE(fs::exists(Desktop() / name)) << name;
  }

  fs::path outbox_;
  static Pair* pair_;
};

Pair* FileDropProgramTest::pair_ = nullptr;

TEST_F(FileDropProgramTest, FilesAndAFolderDroppedOnTheBareDesktopLandInTheHostsDesktopFolder) {
  std::mt19937 random(7);
  std::string big(300 * 1024, '\0');
  for (char& c : big) c = char(random());
  std::ofstream(outbox_ / "report.bin", std::ios::binary) << big;
  std::ofstream(outbox_ / "note with space.txt") << "dropped from the controller\n";
  fs::create_directories(outbox_ / "album" / "inner");
  std::ofstream(outbox_ / "album" / "one.txt") << "one";
  std::ofstream(outbox_ / "album" / "inner" / "two.txt") << "two two";

  ASSERT_EQ(DropAtDesktop({outbox_ / "report.bin", outbox_ / "note with space.txt", outbox_ / "album"}), "");
  const std::vector<std::string> files = {"report.bin", "note with space.txt", "album/one.txt", "album/inner/two.txt"};
  const bool landed = controller().WaitWhileTicking([&] {
    for (const std::string& f : files) {
      std::error_code error;
      if (!fs::exists(Desktop() / f) || fs::file_size(Desktop() / f, error) != fs::file_size(outbox_ / f)) return false;
    }
    return true;
  }, 90s);
  ASSERT_TRUE(landed) << pair_->Logs();
  for (const std::string& f : files) EXPECT_EQ(Read(Desktop() / f), Read(outbox_ / f)) << f;
  EXPECT_FALSE(Toast().found());
}

TEST_F(FileDropProgramTest, ADropWithALinkInItSendsNothingAndShowsTheToast) {
  std::ofstream(outbox_ / "plain.txt") << "plain";
  fs::create_symlink(outbox_ / "plain.txt", outbox_ / "link.txt");
  ExpectRefused({outbox_ / "plain.txt", outbox_ / "link.txt"}, {"plain.txt", "link.txt"});
}

TEST_F(FileDropProgramTest, MorePathsThanOneCopyTakesSendNothingAndShowTheToast) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 257; ++i) {
    paths.push_back(outbox_ / ("many-" + std::to_string(i) + ".txt"));
    std::ofstream(paths.back()) << i;
  }
  ExpectRefused(paths, {"many-0.txt", "many-256.txt"});
}

}  // namespace
}  // namespace brennvale
