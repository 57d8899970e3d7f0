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
// it opens the host's files.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gui/application/testing/screen_elements.h"
#include "gui/application/testing/stream_window_pair.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "platform/linux/clipboard/x11_clipboard.h"
#include "testing/network_namespace.h"

// Last: Xlib's macros clash with names above.
#include "platform/linux/window/testing/xdnd_source.h"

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
    o.controller_screen_reader = true;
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
  // A shown window of the controller's other than its main and stream windows.
  ProgramSession::ShownWindow TransferNotice() {
    for (const ProgramSession::ShownWindow& w : controller().WindowsOf()) {
      if (w.id != pair_->main.id && w.id != pair_->stream.id) return w;
    }
    return {};
  }
  ProgramSession& controller() { return pair_->controller; }

  // Drops the files at the point over the host's bare desktop; empty once
  // the program answered the drag.
  std::string DropAtDesktop(const std::vector<fs::path>& paths) {
    testing::XdndSource source;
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

  fs::path outbox_;
  static Pair* pair_;
};

Pair* FileDropProgramTest::pair_ = nullptr;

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
