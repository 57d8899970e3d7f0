// The built program opens the host's files from its stream window: a host
// runtime whose home holds a folder and a file of unique names serves the
// session; a click on the control bar's files button opens the file browser
// window, whose remote pane lists the host's home. Its filter field narrows
// that listing to the rows whose names match, which shows the names are
// the host's. A tool button's tooltip shows whole, over the window's other
// parts. Closing the window removes it, and the button brings it back
// with its listing. Its transfer button copies files both ways.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "remote_files/testing/file_browser_geometry.h"
#include "runtime/testing/file_digest.h"
#include "shell/testing/temp_dir.h"
#include "tests/program/testing/file_browser_window.h"
#include "tests/program/testing/host_driver.h"
#include "tests/program/testing/program_session_test.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSessionTest;
using ShownWindow = ProgramSessionTest::ShownWindow;
namespace fb = testing::file_browser;

constexpr char kHostId[] = "135792468";
// The stream window's own title bar; the control bar starts folded at the
// top left of the video area below it, its handle 38 px across. The open
// bar's buttons are 30 px faces 4 px below its top.
constexpr int kTitleBar = 32;
constexpr int kBarFaceY = 4 + 15;
// The disconnect button's red face, 168 px right of the files button's.
constexpr uint32_t kDisconnectFace = 0xd92d20;
constexpr int kFilesBeforeDisconnect = 168;
constexpr uint32_t kFolderIcon = testing::FileBrowserOnScreen::kFolderIcon;
constexpr uint32_t kFileIcon = testing::FileBrowserOnScreen::kFileIcon;
constexpr int kFullTaskList = testing::FileBrowserOnScreen::kFullTaskList;
// A tool button's tooltip: white text on a dark bubble.
constexpr uint32_t kTooltipBubble = 0x24324a;

// Asks the window manager to close the window, as its close button and
// pagers do (_NET_CLOSE_WINDOW to the root); it asks the window in turn.
bool CloseThroughTheWindowManager(const std::string& id) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(id);
  event.xclient.message_type = XInternAtom(x, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // a pager's request
  const bool sent = XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
                               &event) != 0;
  XCloseDisplay(x);
  return sent;
}

class FileBrowserProgramTest : public ProgramSessionTest {
 protected:
  void TearDown() override {
    host_.Stop();
    second_host_.Stop();
    ProgramSessionTest::TearDown();
    window_manager_.Stop();
  }

  // The host runtime with its home, logged in to the rig's signalling server.
  std::string StartHost() { return StartHost(host_, host_home_, kHostId); }
  std::string StartHost(testing::HostDriver& host, testing::TempDir& host_home, const std::string& id) {
    std::filesystem::create_directories(host_home.Path() / folder_);
    std::ofstream(host_home.Path() / file_) << "what the host keeps\n";
    if (!host.Start({BV_SESSION_RUNTIME_DRIVER, "--signal", rig_->ServerUrl(), "--home", host_home.Path().string(),
                     "--seconds", "280", "--role", "host", "--identity", id + "@hostpw"},
                    home() / (id + ".out"))) {
      return "starting the host driver";
    }
    if (!WaitWhileTicking([&] { return host.Log().find("signal 1") != std::string::npos; }, 30s)) {
      return "host not logged in\n" + host.Log();
    }
    return {};
  }

  void ConnectToTheHost(ShownWindow* main, ShownWindow* stream) {
    ASSERT_NO_FATAL_FAILURE(StartProgram("BvFileBrowser"));
    ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(main));
    ASSERT_NO_FATAL_FAILURE(ConnectTo(*main, kHostId, stream));
  }
  void ConnectTo(const ShownWindow& main, const std::string& id, ShownWindow* stream) {
    ASSERT_NO_FATAL_FAILURE(RequestConnection(main, id));
    ui::testing::Box card;
    ASSERT_NO_FATAL_FAILURE(WaitForPromptCard(main, &card));
    ASSERT_NO_FATAL_FAILURE(EnterPassword(main, card, "hostpw"));
  }

  // The red face of the open control bar's disconnect button.
  static ui::testing::Box DisconnectFace(const ShownWindow& stream) {
    const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    const int top = stream.y + kTitleBar;
    return ui::testing::FindColour(shot, stream.x, top + 6, stream.x + stream.width, top + 32, kDisconnectFace, 16, 8);
  }

  // Opens the control bar with a click on its handle unless it is open,
  // and clicks its files button. The buttons left of the files button
  // depend on what the session offers; the ones right of it do not.
  void ClickFilesButton(const ShownWindow& stream) {
    const int handle_x = stream.x + 10, handle_y = stream.y + kTitleBar + 19;
    ui::testing::Box face = DisconnectFace(stream);
    for (int attempt = 0; attempt < 5 && !face.found(); ++attempt) {
      ASSERT_TRUE(ui::testing::MovePointer(handle_x + 20, handle_y));
      ASSERT_TRUE(ui::testing::MovePointer(handle_x, handle_y));
      ASSERT_TRUE(ui::testing::ClickAt(handle_x, handle_y));
      WaitWhileTicking([&] { return (face = DisconnectFace(stream)).found(); }, 5s);
    }
    ASSERT_TRUE(face.found()) << "the control bar never opened\n" << Log();
    const int files_x = face.right - 14 - kFilesBeforeDisconnect, files_y = stream.y + kTitleBar + kBarFaceY;
    ASSERT_TRUE(ui::testing::MovePointer(files_x - 20, files_y));
    ASSERT_TRUE(ui::testing::MovePointer(files_x, files_y));
    ASSERT_TRUE(ui::testing::ClickAt(files_x, files_y));
  }

  // Connects to the host and opens its file browser from the stream window.
  void OpenTheBrowser(ShownWindow* main, ShownWindow* stream, ShownWindow* browser) {
    ASSERT_NO_FATAL_FAILURE(ConnectToTheHost(main, stream));
    ASSERT_NO_FATAL_FAILURE(WaitForStreamWindow(*main, stream));
    ASSERT_NO_FATAL_FAILURE(ClickFilesButton(*stream));
    ASSERT_TRUE(WaitWhileTicking([&] { return FindOtherWindow({main->id, stream->id}, browser); }, 20s))
        << Log() << host_.LogTail();
  }

  // The program's window that is neither the main nor the stream window.
  bool FindOtherWindow(const std::vector<std::string>& known, ShownWindow* found) const {
    for (const ShownWindow& w : WindowsOf()) {
      if (std::find(known.begin(), known.end(), w.id) == known.end()) {
        *found = w;
        return true;
      }
    }
    return false;
  }
  bool Shown(const std::string& id) const {
    for (const ShownWindow& w : WindowsOf()) {
      if (w.id == id) return true;
    }
    return false;
  }

  // The program's log line of a listing of the host in the remote pane.
  bool LoggedRemoteListing() const {
    const std::string log = Log(), listed = std::string("File browser of ") + kHostId + " listed ";
    for (size_t at = log.find(listed); at != std::string::npos; at = log.find(listed, at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.ends_with(" entries in its remote pane")) return true;
    }
    return false;
  }

  // How often the program logged a listing of one pane ("local" or "remote").
  size_t Listings(const std::string& pane) const {
    const std::string log = Log(), listed = std::string("File browser of ") + kHostId + " listed ";
    size_t count = 0;
    for (size_t at = log.find(listed); at != std::string::npos; at = log.find(listed, at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      count += line.ends_with(" entries in its " + pane + " pane") ? 1 : 0;
    }
    return count;
  }
  // A finished transfer lists both panes again; their filter fields take
  // no typing while they load, so the next step waits for both.
  struct ListingCounts {
    size_t local = 0, remote = 0;
  };
  ListingCounts CountListings() const { return {Listings("local"), Listings("remote")}; }
  bool ListedAgainSince(const ListingCounts& before) const {
    return Listings("local") > before.local && Listings("remote") > before.remote;
  }

  // What a pane shows in its first rows: the icon of each, up to the
  // first row without one.
  static std::vector<uint32_t> RemoteRows(const ShownWindow& browser, size_t limit) {
    return PaneRows(browser, fb::kRemoteX, limit);
  }
  static testing::FileBrowserOnScreen OnScreen(const ShownWindow& browser) {
    return {browser, kScreenWidth, kScreenHeight};
  }
  static std::vector<uint32_t> PaneRows(const ShownWindow& browser, int pane_x, size_t limit) {
    return OnScreen(browser).Rows(pane_x, limit);
  }
  // The remote pane shows exactly these rows.
  bool ShowsRemoteRows(const ShownWindow& browser, const std::vector<uint32_t>& icons) const {
    return RemoteRows(browser, icons.size()) == icons;
  }

  // Types a pane's filter, which leaves the rows whose names hold it.
  void Filter(const ShownWindow& browser, int pane_x, const std::string& text) {
    ASSERT_TRUE(ui::testing::ClickAt(browser.x + fb::FilterX(pane_x), browser.y + fb::kHeadingY));
    ASSERT_TRUE(ui::testing::PressKey("ctrl+a"));
    ASSERT_TRUE(ui::testing::TypeText(text));
  }


  // Selects the one row a pane shows and clicks the transfer button.
  void SendTheRow(const ShownWindow& browser, int pane_x) {
    const testing::FileBrowserOnScreen screen = OnScreen(browser);
    ASSERT_TRUE(WaitWhileTicking([&] { return screen.ShowsOneFile(pane_x); }, 10s))
        << PaneRows(browser, pane_x, 64).size() << " rows\n" << Log();
    ASSERT_TRUE(screen.ClickFirstRow(pane_x));
    int x = 0, y = 0;
    ASSERT_TRUE(WaitWhileTicking([&] { return screen.FindTransferButton(&x, &y); }, 10s)) << Log();
    ASSERT_TRUE(screen.ClickTransfer(x, y));
  }

  // The dark bubble of a tool button's tooltip on the screen.
  static ui::testing::Box TooltipBubble(const ShownWindow& browser) {
    const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    return ui::testing::FindColour(shot, std::max(browser.x - 200, 0), std::max(browser.y - 100, 0),
                                   std::min(browser.x + browser.width + 200, kScreenWidth),
                                   std::min(browser.y + browser.height + 100, kScreenHeight), kTooltipBubble, 6, 8);
  }

  void SaveShot(const std::string& name) const {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      EXPECT_TRUE(ui::testing::WritePng(ui::testing::GrabScreen(kScreenWidth, kScreenHeight),
                                        std::string(dir) + "/" + name + ".png"));
    }
  }

  testing::HostDriver host_, second_host_;
  testing::TempDir host_home_{"bv-file-browser-host"}, second_host_home_{"bv-file-browser-second-host"};
  testing::OpenboxWindowManager window_manager_;
  const std::string token_ = "bvfiles" + std::to_string(getpid());
  const std::string folder_ = token_ + "-folder";
  const std::string file_ = token_ + "-notes.txt";
};

TEST_F(FileBrowserProgramTest, TheFilesButtonOpensTheHostsFilesAndClosingTheWindowRemovesIt) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartRigAndDesktop(), "");
  ASSERT_EQ(StartHost(), "");
  ShownWindow main, stream, browser;
  ASSERT_NO_FATAL_FAILURE(OpenTheBrowser(&main, &stream, &browser));
  EXPECT_EQ(browser.width, fb::kWidth);
  EXPECT_EQ(browser.height, fb::kHeight);
  EXPECT_TRUE(WaitWhileTicking([&] { return LoggedRemoteListing(); }, 20s)) << Log() << host_.LogTail();
  // The host's home holds more than the two: the folder shows among them.
  std::vector<uint32_t> rows;
  EXPECT_TRUE(WaitWhileTicking([&] { return (rows = RemoteRows(browser, 64)).size() >= 2; }, 20s))
      << rows.size() << " rows\n" << Log();
  SaveShot("file_browser_program_listing");

  // The local pane's go-up button, hovered, shows its tooltip whole: the
  // bubble lies inside the window, drawn over the listing's header, with
  // its text centred in it and nothing painted across it.
  const int up_x = browser.x + fb::UpButtonX(fb::kLocalX), up_y = browser.y + fb::kPathRowY;
  ASSERT_TRUE(ui::testing::MovePointer(up_x + 20, up_y));
  ASSERT_TRUE(ui::testing::MovePointer(up_x, up_y));
  ui::testing::Box bubble;
  EXPECT_TRUE(WaitWhileTicking([&] { return (bubble = TooltipBubble(browser)).found(); }, 10s)) << "no tooltip";
  SaveShot("file_browser_program_tooltip");
  if (bubble.found()) {
    EXPECT_GE(bubble.left, browser.x);
    EXPECT_LT(bubble.right, browser.x + browser.width);
    EXPECT_GT(bubble.top, up_y) << "under the button";
    EXPECT_GE(bubble.bottom - bubble.top + 1, 28);
    EXPECT_LT(bubble.bottom, browser.y + browser.height);
    // Inside the rounded corners: bubble colour, or the text's white.
    const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    int dark = 0, other = 0, text_left = bubble.right, text_right = bubble.left;
    for (int y = bubble.top + 3; y <= bubble.bottom - 3; ++y) {
      for (int x = bubble.left + 8; x <= bubble.right - 8; ++x) {
        const uint32_t pixel = ui::testing::PixelAt(shot, x, y);
        if (ui::testing::Near(pixel, kTooltipBubble, 6)) {
          ++dark;
          continue;
        }
        ++other;
        if (ui::testing::Near(pixel, 0xffffff, 60)) {
          text_left = std::min(text_left, x);
          text_right = std::max(text_right, x);
        }
      }
    }
    EXPECT_GT(dark, 2 * other) << "something is drawn across the bubble";
    ASSERT_LT(text_left, text_right) << "no text in the bubble";
    // "Open parent folder" sits 10 px in from both ends: none of it is cut.
    EXPECT_NEAR(text_left - bubble.left, bubble.right - text_right, 4);
    EXPECT_LE(text_left - bubble.left, 14);
  }
  ASSERT_TRUE(ui::testing::MovePointer(browser.x + browser.width / 2, browser.y + fb::RowY(8)));
  EXPECT_TRUE(WaitWhileTicking([&] { return !TooltipBubble(browser).found(); }, 10s)) << "the tooltip stays";

  // The filter keeps the rows whose names hold its text, folders first.
  const struct {
    std::string filter;
    std::vector<uint32_t> rows;
  } cases[] = {
      {file_, {kFileIcon}},
      {"no-such-" + token_, {}},
      {folder_, {kFolderIcon}},
      {token_, {kFolderIcon, kFileIcon}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ASSERT_TRUE(ui::testing::ClickAt(browser.x + fb::FilterX(fb::kRemoteX), browser.y + fb::kHeadingY));
    ASSERT_TRUE(ui::testing::PressKey("ctrl+a"));
    ASSERT_TRUE(ui::testing::TypeText(c.filter));
    EXPECT_TRUE(WaitWhileTicking([&] { return ShowsRemoteRows(browser, c.rows); }, 10s))
        << RemoteRows(browser, 64).size() << " rows";
  }
  SaveShot("file_browser_program_filtered");

  // A close request of the window system removes the window; the button
  // shows it again with what it listed.
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(browser.id)));
  EXPECT_TRUE(WaitWhileTicking([&] { return !Shown(browser.id); }, 10s));
  ASSERT_NO_FATAL_FAILURE(ClickFilesButton(stream));
  ShownWindow again;
  ASSERT_TRUE(WaitWhileTicking([&] { return FindOtherWindow({main.id, stream.id}, &again); }, 20s)) << Log();
  EXPECT_TRUE(WaitWhileTicking([&] { return ShowsRemoteRows(again, {kFolderIcon, kFileIcon}); }, 10s))
      << RemoteRows(again, 64).size() << " rows";

  ASSERT_NO_FATAL_FAILURE(QuitProgram());
}

// Under a window manager, the user has the file browser windows of two
// hosts open and closes each through the window manager: the window closed
// goes and its controller hears of it, the other stays shown until it is
// closed itself.
TEST_F(FileBrowserProgramTest, AWindowManagersCloseEndsTheBrowserWindowItClosedAndNoOther) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartRigAndDesktop(), "");
  constexpr char kSecondHostId[] = "246813579";
  ASSERT_EQ(StartHost(), "");
  ASSERT_EQ(StartHost(second_host_, second_host_home_, kSecondHostId), "");

  // A stream window for each host.
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvFileBrowsers"));
  ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
  std::vector<std::string> known = {main.id};
  struct Opened {
    std::string host;
    const testing::HostDriver* driver;
    ShownWindow stream, browser;
  } opened[] = {{kHostId, &host_, {}, {}}, {kSecondHostId, &second_host_, {}, {}}};
  for (Opened& o : opened) {
    SCOPED_TRACE(o.host);
    ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", main.id}));
    ASSERT_NO_FATAL_FAILURE(ConnectTo(main, o.host, &o.stream));
    ASSERT_TRUE(WaitWhileTicking([&] { return FindOtherWindow(known, &o.stream); }, 40s))
        << Log() << o.driver->LogTail();
    // The program gives a new stream window the keyboard a little after it
    // shows; the next click on the main window comes after that.
    ASSERT_TRUE(WaitWhileTicking([&] { return ui::testing::HoldsKeyboardFocus(std::stoul(o.stream.id)); }, 20s))
        << Log();
    known.push_back(o.stream.id);
  }

  // The window manager takes the screen; each stream window's files button
  // opens that host's file browser window.
  std::string error;
  ASSERT_TRUE(window_manager_.Start(xvfb_.display(), "", &error)) << error;
  for (Opened& o : opened) {
    SCOPED_TRACE(o.host);
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", o.stream.id}));
    for (const ShownWindow& w : WindowsOf()) {
      if (w.id == o.stream.id) o.stream = w;
    }
    ASSERT_NO_FATAL_FAILURE(ClickFilesButton(o.stream));
    ASSERT_TRUE(WaitWhileTicking([&] { return FindOtherWindow(known, &o.browser); }, 20s))
        << Log() << o.driver->LogTail();
    known.push_back(o.browser.id);
  }
  // What the window system holds of a window, for a failure's message.
  const auto describe = [](const std::string& id) {
    std::string text, tree;
    testing::RunCommand({"xprop", "-id", id, "WM_STATE", "_NET_WM_NAME", "_NET_WM_PID"}, &text);
    testing::RunCommand({"sh", "-c", "xwininfo -root -tree | grep -i -B2 'File transfer'"}, &tree);
    return text + tree;
  };
  const auto closed_line = [&](const std::string& host) {
    return Log().find("File browser window of " + host + " closed by the window system") != std::string::npos;
  };

  // The first host's browser closes; the second's stays.
  ASSERT_TRUE(CloseThroughTheWindowManager(opened[0].browser.id));
  EXPECT_TRUE(WaitWhileTicking([&] { return !Shown(opened[0].browser.id) && closed_line(kHostId); }, 20s))
      << "shown " << Shown(opened[0].browser.id) << "\n" << describe(opened[0].browser.id) << Log();
  EXPECT_TRUE(Shown(opened[1].browser.id));
  EXPECT_FALSE(closed_line(kSecondHostId)) << Log();

  // Then the second one's.
  ASSERT_TRUE(CloseThroughTheWindowManager(opened[1].browser.id));
  EXPECT_TRUE(WaitWhileTicking([&] { return !Shown(opened[1].browser.id) && closed_line(kSecondHostId); }, 20s))
      << Log();
  for (const Opened& o : opened) EXPECT_TRUE(Shown(o.stream.id)) << "the stream window of " << o.host << " stays";

  ASSERT_NO_FATAL_FAILURE(QuitProgram());
}

// 50 MB each way through the browser window's transfer button: the host's
// file ticked in the remote pane comes down into the controller's folder,
// and the controller's file ticked in the local pane goes up into the
// host's, each whole; the host's pane then lists what it received. A
// third download, cancelled from its row halfway, leaves nothing behind.
TEST_F(FileBrowserProgramTest, TheTransferButtonCopiesFilesBothWaysWholeAndACancelLeavesNothing) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  constexpr uint64_t kSize = 50ull << 20;
  const std::string down = token_ + "-down.bin", up = token_ + "-up.bin";
  const std::string down_sha = testing::WriteRandomFile(host_home_.Path() / down, kSize);
  ASSERT_FALSE(down_sha.empty());
  // 2 GB that take no disk on the host (a sparse file), for the cancel.
  const std::string big = token_ + "-big.bin";
  std::ofstream(host_home_.Path() / big).put('x');
  std::filesystem::resize_file(host_home_.Path() / big, 2ull << 30);
  ASSERT_EQ(StartRigAndDesktop(), "");
  const std::string up_sha = testing::WriteRandomFile(home() / up, kSize);
  ASSERT_FALSE(up_sha.empty());
  ASSERT_EQ(StartHost(), "");
  ShownWindow main, stream, browser;
  ASSERT_NO_FATAL_FAILURE(OpenTheBrowser(&main, &stream, &browser));
  ASSERT_TRUE(WaitWhileTicking([&] { return LoggedRemoteListing(); }, 20s)) << Log() << host_.LogTail();

  // Host to controller: the file lands under its name once it is whole.
  ASSERT_NO_FATAL_FAILURE(Filter(browser, fb::kRemoteX, down));
  ListingCounts before = CountListings();
  ASSERT_NO_FATAL_FAILURE(SendTheRow(browser, fb::kRemoteX));
  EXPECT_TRUE(WaitWhileTicking([&] { return std::filesystem::exists(home() / down); }, 90s))
      << Log() << host_.LogTail();
  EXPECT_EQ(testing::FileSha256(home() / down), down_sha);
  ASSERT_TRUE(WaitWhileTicking([&] { return ListedAgainSince(before); }, 20s)) << Log();
  // The local pane lists the file once whole: one listing can also come
  // between the request and its end, so the next row is picked once the
  // file shows.
  ASSERT_NO_FATAL_FAILURE(Filter(browser, fb::kLocalX, down));
  EXPECT_TRUE(WaitWhileTicking([&] { return OnScreen(browser).ShowsOneFile(fb::kLocalX); }, 20s))
      << PaneRows(browser, fb::kLocalX, 64).size() << " rows\n" << Log();
  SaveShot("file_browser_program_download");

  // Controller to host.
  ASSERT_NO_FATAL_FAILURE(Filter(browser, fb::kLocalX, up));
  before = CountListings();
  ASSERT_NO_FATAL_FAILURE(SendTheRow(browser, fb::kLocalX));
  EXPECT_TRUE(WaitWhileTicking([&] { return std::filesystem::exists(host_home_.Path() / up); }, 90s))
      << Log() << host_.LogTail();
  EXPECT_EQ(testing::FileSha256(host_home_.Path() / up), up_sha);
  // The host's pane was listed again after the upload: its filter finds
  // the new file.
  ASSERT_TRUE(WaitWhileTicking([&] { return ListedAgainSince(before); }, 20s)) << Log();
  ASSERT_NO_FATAL_FAILURE(Filter(browser, fb::kRemoteX, up));
  EXPECT_TRUE(WaitWhileTicking([&] { return ShowsRemoteRows(browser, {kFileIcon}); }, 20s))
      << RemoteRows(browser, 64).size() << " rows\n" << Log();
  SaveShot("file_browser_program_upload");

  // A download cancelled halfway leaves nothing under its name and no
  // partial file behind. The list now holds three requests, the newest
  // first, so it stands at its full height.
  ASSERT_NO_FATAL_FAILURE(Filter(browser, fb::kRemoteX, big));
  ASSERT_NO_FATAL_FAILURE(SendTheRow(browser, fb::kRemoteX));
  ASSERT_TRUE(WaitWhileTicking([&] { return testing::StagedBytes(home()) >= (32ull << 20); }, 60s))
      << "the download never got going\n" << Log() << host_.LogTail();
  const int row0 = browser.y + fb::TaskListRowY(kFullTaskList, 0), row1 = browser.y + fb::TaskListRowY(kFullTaskList, 1);
  ASSERT_TRUE(ui::testing::ClickAt(browser.x + fb::kTaskExpandX, row0 - 8));
  // The request's file row shows under it with its cancel button.
  const int cancel_x = browser.x + fb::kTaskCancelX;
  EXPECT_TRUE(WaitWhileTicking([&] {
    return OnScreen(browser).DrawnPixels(cancel_x - 24, row1 - 7, cancel_x + 24, row1 + 7) > 8;
  }, 10s)) << "no cancel button on the file's row";
  SaveShot("file_browser_program_cancel");
  ASSERT_TRUE(ui::testing::ClickAt(cancel_x, row1));
  EXPECT_TRUE(WaitWhileTicking([&] { return !testing::HasStaging(home()); }, 30s))
      << testing::StagedBytes(home()) << " bytes still staged\n" << Log() << host_.LogTail();
  EXPECT_FALSE(std::filesystem::exists(home() / big)) << "the cancel came too late, or left the file";

  ASSERT_NO_FATAL_FAILURE(QuitProgram());
}

}  // namespace
}  // namespace brennvale
