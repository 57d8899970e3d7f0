// Files dropped onto the built program's stream window, with a host
// installation beside it (each in a box of its own: mount namespace, home,
// Xvfb, session bus); one pair serves every check here. The drag comes
// from a small XDND source of the test's own on the controller's display,
// which offers the files as text/uri-list through the XdndSelection. Files
// and folders dropped where the host shows its bare desktop land in the
// host's desktop folder; a drop with a link in it, or of more paths than
// one copy takes, sends nothing and the window shows its toast. The sending
// side's transfer notice shows at the bottom right while a drop goes over;
// over a slow link it shows the drop's name, counts and rate (read as a
// screen reader reads them), its close button takes it away, and a click on
// it opens the host's files. Files dropped where the host shows a file
// manager's window (pcmanfm, on the host's session and accessibility bus)
// land in the folder that window shows; a drop on a window of no file
// manager is refused with the toast.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "platform/linux/clipboard/x11_clipboard.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/stream_window_pair.h"

// Last: Xlib's macros clash with names above.
#include "platform/linux/window/testing/xdnd_source.h"
#include <X11/Xatom.h>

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

std::string UriList(const std::vector<fs::path>& paths) {
  std::string text;
  for (const fs::path& p : paths) text += FileUri(p.string()) + "\r\n";
  return text;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Pair : testing::SuitePair {
  // Where the host shows its bare desktop, and that point in the stream window.
  int host_x = -1, host_y = -1, drop_x = -1, drop_y = -1;

  std::string Start() {
    if (Skipped()) return {};
    Options o = ProgramOptions(kHostId, kHostPassword, "BvDrop");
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

class FileDropProgramTest : public testing::PairSuite<Pair> {
 protected:
  void SetUp() override {
    PairSuite::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    outbox_ = pair_->controller.home() / ("outbox-" + test);
    fs::create_directories(outbox_);
  }
  void TearDown() override { StopFileManager(); }

  fs::path Desktop() { return pair_->host.home() / "Desktop"; }
  // A shown window of the controller's other than its main and stream windows.
  ProgramSession::ShownWindow TransferNotice() {
    for (const ProgramSession::ShownWindow& w : controller().WindowsOf()) {
      if (w.id != pair_->main.id && w.id != pair_->stream.id) return w;
    }
    return {};
  }
  ProgramSession& controller() { return pair_->controller; }

  // Drops the files at the point over the host's bare desktop, or at a
  // point of the host's screen; empty once the program answered the drag.
  std::string DropAtDesktop(const std::vector<fs::path>& paths) { return DropAt(pair_->drop_x, pair_->drop_y, paths); }
  std::string DropAtHost(int host_x, int host_y, const std::vector<fs::path>& paths) {
    return DropAt(pair_->picture.X(host_x), pair_->picture.Y(host_y), paths);
  }
  std::string DropAt(int x, int y, const std::vector<fs::path>& paths) {
    testing::XdndSource source;
    bool accepted = false;
    std::string e = source.Drop(Window(std::stoul(pair_->stream.id)), x, y, UriList(paths), &accepted);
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
    ExpectRefusedAt(pair_->drop_x, pair_->drop_y, paths, names, {Desktop()});
  }
  void ExpectRefusedAt(int x, int y, const std::vector<fs::path>& paths, const std::vector<std::string>& names,
                       const std::vector<fs::path>& folders) {
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return !Toast().found(); }, 20s)) << "a toast before the drop";
    ASSERT_EQ(DropAt(x, y, paths), "");
    EXPECT_TRUE(controller().WaitWhileTicking([&] { return Toast().found(); }, 20s)) << pair_->Logs();
    for (const fs::path& folder : folders) {
      for (const std::string& name : names) EXPECT_FALSE(fs::exists(folder / name)) << folder / name;
    }
  }

  std::vector<testing::ScreenElement> Elements() {
    return testing::ScreenElementsOf(pair_->controller_box, BV_ATSPI_LABELS);
  }
  // What a screen reader finds in the transfer notice (the elements after
  // its frame, up to the next frame), and where its frame's origin is on the
  // screen: the reader gives a frameless window's elements relative to it.
  struct NoticeElements {
    std::vector<testing::ScreenElement> elements;
    int dx = 0, dy = 0;
  };
  NoticeElements ReadNotice(const ProgramSession::ShownWindow& notice) {
    NoticeElements found;
    bool inside = false;
    for (const testing::ScreenElement& e : Elements()) {
      if (e.role == "frame") {
        inside = e.width == notice.width && e.height == notice.height;
        if (inside) found.dx = notice.x - e.x, found.dy = notice.y - e.y;
        continue;
      }
      if (inside) found.elements.push_back(e);
    }
    return found;
  }
  static void WriteRandom(const fs::path& path, size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (char& c : data) c = char(random());
    std::ofstream(path, std::ios::binary) << data;
  }

  // The host's refusal leaves a failed transfer's notice: a person closes it.
  void CloseFailedNotice() {
    ProgramSession::ShownWindow notice;
    if (controller().WaitWhileTicking([&] { return !(notice = TransferNotice()).id.empty(); }, 10s)) {
      ASSERT_TRUE(ui::testing::ClickAt(notice.x + notice.width - 26, notice.y + 22));
      EXPECT_TRUE(controller().WaitWhileTicking([&] { return TransferNotice().id.empty(); }, 10s)) << pair_->Logs();
    }
  }

  // pcmanfm in the host's box, open on `folder`, its window moved to
  // (x, y) of the host's screen: empty once it shows there.
  std::string StartFileManager(const fs::path& folder, int x, int y) {
    const fs::path script = pair_->host.home() / "start-pcmanfm.sh";
    // Its toolkit reaches the accessibility bus through the bridge module.
    std::ofstream(script) << "cd / && GTK_MODULES=gail:atk-bridge exec pcmanfm '" << folder.string() << "' </dev/null >'"
                          << (pair_->host.home() / "pcmanfm.log").string() << "' 2>&1 &\necho $!\n";
    const testing::InstallationBox::RunResult started = pair_->host_box.Run("sh " + script.string());
    if (started.status != 0 || started.lines.empty()) return "starting pcmanfm\n" + pair_->host_box.Output();
    file_manager_pid_ = std::atoi(started.lines.back().c_str());
    Pair::UseDisplay(pair_->host_box);
    testing::ShownWindow shown;
    const bool up = pair_->host.WaitWhileTicking([&] {
      for (const testing::ShownWindow& w : FileManagerWindows()) {
        if (w.width > 200 && w.height > 200) shown = w;
      }
      return !shown.id.empty();
    }, 30s);
    if (!up) {
      Pair::UseDisplay(pair_->controller_box);
      return "no pcmanfm window\n" + Read(pair_->host.home() / "pcmanfm.log");
    }
    pair_->host_box.Run("xdotool windowmove " + shown.id + " " + std::to_string(x) + " " + std::to_string(y));
    pair_->host_box.Run("xdotool windowraise " + shown.id);
    const bool moved = pair_->host.WaitWhileTicking([&] {
      for (const testing::ShownWindow& w : FileManagerWindows()) {
        if (w.id == shown.id && w.x == x && w.y == y) return (file_manager_ = w), true;
      }
      return false;
    }, 20s);
    Pair::UseDisplay(pair_->controller_box);
    return moved ? std::string() : "pcmanfm's window did not move";
  }
  // pcmanfm's shown windows on the host's display, by their class.
  static std::vector<testing::ShownWindow> FileManagerWindows() {
    std::string ids;
    testing::RunCommand({"xdotool", "search", "--onlyvisible", "--class", "pcmanfm"}, &ids, 10s);
    std::vector<testing::ShownWindow> out;
    std::istringstream in(ids);
    for (std::string id; in >> id;) {
      std::string text;
      testing::RunCommand({"xwininfo", "-id", id}, &text, 10s);
      const auto field = [&](const std::string& key) {
        const size_t at = text.find(key + ":");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size() + 1);
      };
      out.push_back(
          {id, field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")});
    }
    return out;
  }
  void StopFileManager() {
    if (file_manager_pid_ > 0) pair_->host_box.Run("kill " + std::to_string(file_manager_pid_));
    file_manager_pid_ = -1;
  }
  // Where on the host's screen a window of that size stays clear of the
  // bare desktop's point.
  std::pair<int, int> PlaceAwayFromDesktop(int width) const {
    return {pair_->host_x < kHostWidth / 2 ? kHostWidth - width - 20 : 20, 100};
  }

  fs::path outbox_;
  int file_manager_pid_ = -1;
  testing::ShownWindow file_manager_;
};


TEST_F(FileDropProgramTest, FilesAndAFolderDroppedOnTheBareDesktopLandInTheHostsDesktopFolder) {
  WriteRandom(outbox_ / "report.bin", 300 * 1024, 7);
  std::ofstream(outbox_ / "note with space.txt") << "dropped from the controller\n";
  fs::create_directories(outbox_ / "album" / "inner");
  std::ofstream(outbox_ / "album" / "one.txt") << "one";
  std::ofstream(outbox_ / "album" / "inner" / "two.txt") << "two two";

  ASSERT_EQ(DropAtDesktop({outbox_ / "report.bin", outbox_ / "note with space.txt", outbox_ / "album"}), "");
  // The sending side's transfer notice shows at the bottom right of the
  // controller's screen while the drop goes over.
  ProgramSession::ShownWindow notice;
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return !(notice = TransferNotice()).id.empty(); }, 30s))
      << pair_->Logs();
  EXPECT_NEAR(notice.x + notice.width, ProgramSession::kScreenWidth - 16, 2);
  EXPECT_NEAR(notice.y + notice.height, ProgramSession::kScreenHeight - 16, 2);
  const std::string log = controller().Log();
  const size_t shown = log.find("File transfer notice: ");
  ASSERT_NE(shown, std::string::npos) << log;
  const std::string line = log.substr(shown, log.find('\n', shown) - shown);
  EXPECT_TRUE(line.find("report.bin") != std::string::npos || line.find("note with space.txt") != std::string::npos ||
              line.find("album") != std::string::npos)
      << line;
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
  // A finished transfer's notice leaves on its own a few seconds later.
  const auto landed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return TransferNotice().id.empty(); }, 10s)) << pair_->Logs();
  std::printf("transfer notice gone %.1f s after the files landed\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - landed_at).count());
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


TEST_F(FileDropProgramTest, FilesDroppedOnAFileManagersWindowLandInTheFolderItShows) {
  const fs::path folder = pair_->host.home() / "Shown Folder";
  fs::create_directories(folder);
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return !Toast().found(); }, 20s)) << "a toast before the drop";
  const auto [x, y] = PlaceAwayFromDesktop(640);
  ASSERT_EQ(StartFileManager(folder, x, y), "");
  WriteRandom(outbox_ / "into the folder.bin", 200 * 1024, 11);
  fs::create_directories(outbox_ / "kept" / "deeper");
  std::ofstream(outbox_ / "kept" / "deeper" / "leaf.txt") << "leaf";
  // Over the file list, below the window's tool and location bars.
  const int at_x = file_manager_.x + file_manager_.width * 2 / 3, at_y = file_manager_.y + file_manager_.height * 2 / 3;
  ASSERT_EQ(DropAtHost(at_x, at_y, {outbox_ / "into the folder.bin", outbox_ / "kept"}), "");
  const std::vector<std::string> files = {"into the folder.bin", "kept/deeper/leaf.txt"};
  const bool landed = controller().WaitWhileTicking([&] {
    for (const std::string& f : files) {
      std::error_code error;
      if (fs::file_size(folder / f, error) != fs::file_size(outbox_ / f)) return false;
    }
    return true;
  }, 90s);
  ASSERT_TRUE(landed) << pair_->Logs();
  for (const std::string& f : files) EXPECT_EQ(Read(folder / f), Read(outbox_ / f)) << f;
  EXPECT_FALSE(fs::exists(Desktop() / "into the folder.bin"));
  EXPECT_FALSE(Toast().found());
  EXPECT_NE(pair_->host.Log().find("Drop folder at"), std::string::npos);
  // The finished drop's notice leaves on its own.
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return TransferNotice().id.empty(); }, 20s)) << pair_->Logs();

  // A file manager that does not answer holds a drop up no longer than the
  // lookup's limit: refused with the toast; once it answers again, the next
  // drop lands.
  const std::string pid = std::to_string(file_manager_pid_);
  // The host says why it refused, naming the window's process.
  const std::string refusal = "in the window of process " + pid + ": ";
  ASSERT_EQ(pair_->host.Log().find(refusal), std::string::npos) << pair_->host.Log();
  ASSERT_EQ(pair_->host_box.Run("kill -STOP " + pid).status, 0);
  std::ofstream(outbox_ / "while stopped.txt") << "stopped";
  const auto dropped = std::chrono::steady_clock::now();
  ExpectRefusedAt(pair_->picture.X(at_x), pair_->picture.Y(at_y), {outbox_ / "while stopped.txt"},
                  {"while stopped.txt"}, {folder, Desktop()});
  const double refused_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
  std::printf("a drop on a stopped file manager's window refused after %.1f s\n", refused_after);
  EXPECT_LT(refused_after, 8.0);
  EXPECT_NE(pair_->host.Log().find(refusal), std::string::npos) << pair_->host.Log();
  ASSERT_EQ(pair_->host_box.Run("kill -CONT " + pid).status, 0);
  // It answers again once it has worked off what came while it was
  // stopped: its window shows to the screen reader.
  const auto answers = [&] {
    for (const std::string& line : pair_->host_box.Run(std::string("/usr/bin/python3 ") + BV_ATSPI_LABELS).lines)
      if (line.find(folder.filename().string()) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(controller().WaitWhileTicking(answers, 60s)) << "the file manager never answered again";
  CloseFailedNotice();
  std::ofstream(outbox_ / "after.txt") << "answered again";
  ASSERT_EQ(DropAtHost(at_x, at_y, {outbox_ / "after.txt"}), "");
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return Read(folder / "after.txt") == "answered again"; }, 60s))
      << pair_->Logs();
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return TransferNotice().id.empty(); }, 20s)) << pair_->Logs();
}

TEST_F(FileDropProgramTest, ADropOnAWindowOfNoFileManagerIsRefusedWithTheToast) {
  // A plain window of the test's own on the host's screen, saying whose it is.
  Display* d = XOpenDisplay(pair_->host_box.display().c_str());
  ASSERT_NE(d, nullptr);
  const auto [x, y] = PlaceAwayFromDesktop(400);
  const Window plain = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, 400, 300, 0, 0, 0x336699);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, plain, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(d, plain);
  XSync(d, False);
  std::ofstream(outbox_ / "nowhere.txt") << "no folder under this window";
  ExpectRefusedAt(pair_->picture.X(x + 200), pair_->picture.Y(y + 150), {outbox_ / "nowhere.txt"}, {"nowhere.txt"},
                  {Desktop(), pair_->host.home()});
  EXPECT_NE(pair_->host.Log().find("in the window of process " + std::to_string(pid) + ": "), std::string::npos)
      << pair_->host.Log();
  XDestroyWindow(d, plain);
  XCloseDisplay(d);
  CloseFailedNotice();
}

// In the order a person meets them: a slow drop's notice shows what goes
// over and how fast, its close button takes it away while the drop goes on,
// and a click on a later drop's notice opens the host's files.
TEST_F(FileDropProgramTest, ADropOverASlowLinkShowsItsRateAndItsNoticeClosesAndOpensTheHostsFiles) {
  const std::string english_files = LookupTranslation("{0} / {1} 个文件", kLanguageEnglish);
  const auto counts = [&](int done, int total) {
    std::string text = english_files;
    text.replace(text.find("{0}"), 3, std::to_string(done));
    text.replace(text.find("{1}"), 3, std::to_string(total));
    return text;
  };
  WriteRandom(outbox_ / "slow-one.bin", 32u << 20, 21);
  WriteRandom(outbox_ / "slow-two.bin", 12u << 20, 22);
  testing::SlowLoopback link;
  ASSERT_TRUE(link.Apply("24mbit")) << "tc qdisc on the private loopback";

  ASSERT_EQ(DropAtDesktop({outbox_ / "slow-one.bin"}), "");
  ProgramSession::ShownWindow notice;
  std::vector<testing::ScreenElement> in;
  testing::ScreenElement caption, count, rate;
  double mbps = 0;
  // The name, the counts, the share done with the rate, and the bytes so far.
  const bool read = controller().WaitWhileTicking([&] {
    notice = TransferNotice();
    if (notice.id.empty()) return false;
    in = ReadNotice(notice).elements;
    rate = testing::ScreenElement{};
    for (const testing::ScreenElement& e : in) {
      const size_t unit = e.name.rfind(" Mbps");
      if (unit == std::string::npos || unit + 5 != e.name.size()) continue;
      rate = e;
      mbps = std::atof(e.name.substr(e.name.rfind(' ', unit - 1) + 1).c_str());
    }
    return testing::FindScreenElement(in, "", "slow-one.bin", &caption) &&
           testing::FindScreenElement(in, "", counts(0, 1), &count) && rate.width > 0;
  }, 60s);
  ASSERT_TRUE(read) << testing::ScreenElementsText(in) << pair_->Logs();
  std::printf("transfer notice over a 24 Mbit/s link: %s | %s | %s\n", caption.name.c_str(), count.name.c_str(),
              rate.name.c_str());
  // The rate is the drop's own: more than nothing, no more than the link carries.
  EXPECT_GT(mbps, 0.5) << rate.name;
  EXPECT_LE(mbps, 25.0) << rate.name;

  // The close button at its top right takes the notice away; the drop goes on.
  ASSERT_TRUE(ui::testing::ClickAt(notice.x + notice.width - 26, notice.y + 22));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return TransferNotice().id.empty(); }, 10s)) << pair_->Logs();
  const auto whole = [&](const char* name) {
    std::error_code e;
    return fs::file_size(Desktop() / name, e) == fs::file_size(outbox_ / name);
  };
  EXPECT_FALSE(whole("slow-one.bin")) << "closed only once the drop had landed: the link is not slow";
  const auto landed = [&](const char* name) {
    return controller().WaitWhileTicking([&] { return whole(name); }, 90s);
  };
  ASSERT_TRUE(landed("slow-one.bin")) << pair_->Logs();
  EXPECT_EQ(Read(Desktop() / "slow-one.bin"), Read(outbox_ / "slow-one.bin"));
  EXPECT_TRUE(TransferNotice().id.empty()) << "a closed notice came back";

  // A click on the next drop's notice opens the host's files.
  const std::vector<ProgramSession::ShownWindow> before = controller().WindowsOf();
  ASSERT_EQ(DropAtDesktop({outbox_ / "slow-two.bin"}), "");
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return !(notice = TransferNotice()).id.empty(); }, 30s))
      << pair_->Logs();
  ASSERT_TRUE(ui::testing::ClickAt(notice.x + 40, notice.y + 22));
  ProgramSession::ShownWindow browser;
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    for (const ProgramSession::ShownWindow& w : controller().WindowsOf()) {
      bool known = w.id == notice.id;
      for (const ProgramSession::ShownWindow& b : before) known = known || b.id == w.id;
      if (!known) browser = w;
    }
    return !browser.id.empty();
  }, 30s)) << pair_->Logs();
  std::printf("the notice's click opened window %s (%dx%d)\n", browser.id.c_str(), browser.width, browser.height);
  ASSERT_TRUE(landed("slow-two.bin")) << pair_->Logs();
  EXPECT_EQ(Read(Desktop() / "slow-two.bin"), Read(outbox_ / "slow-two.bin"));
}

}  // namespace
}  // namespace brennvale
