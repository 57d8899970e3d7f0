// Files dropped onto the built program's stream window, with a host
// installation beside it (each in a box of its own: mount namespace, home,
// Xvfb, session bus); one pair serves every check here. The drag comes
// from a small XDND source of the test's own on the controller's display,
// which offers the files as text/uri-list through the XdndSelection. Files
// and folders dropped where the host shows its bare desktop land in the
// host's desktop folder; a drop with a link in it, or of more paths than
// one copy takes, sends nothing and the window shows its toast. The sending
// side's transfer notice shows at the bottom right while a drop goes over.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

}  // namespace
}  // namespace brennvale
