// The built program's clipboard notice as a controller's user meets it: a
// host installation streams its probe picture, the stream window holds the
// keyboard under a window manager (openbox) on the controller's screen, and
// another application (xclip) copies 5 MiB of text there. The text is over
// the 4 MiB the clipboard shares, so the notice says so at the bottom right
// of the screen (read over the controller's accessibility bus) while the
// stream window keeps the keyboard: the active window stays and a key typed
// afterwards reaches the host. Each installation in a box of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui/application/testing/screen_elements.h"
#include "gui/application/testing/stream_window_pair.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using testing::ScreenElement;

constexpr char kHostId[] = "468024680";
constexpr char kHostPassword[] = "clippw";
constexpr size_t kCopiedBytes = 5 * 1024 * 1024;
constexpr unsigned long kLetterK = 'k';
// The notice's logical size and its margins to the screen's corner.
constexpr int kNoticeWidth = 344, kNoticeHeight = 112, kNoticeRight = 16, kNoticeBottom = 16;

constexpr char kOpenboxConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
</openbox_config>
)";

struct Pair : testing::StreamWindowPair {
  std::string skip, error;
  testing::ChildProcess window_manager;
  std::filesystem::path config_dir;

  std::string Start() {
    if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) {
      skip = why;
      return {};
    }
    Options o;
    o.program = BRENNVALE_EXE;
    o.host_id = kHostId;
    o.host_password = kHostPassword;
    o.host_instance = "BvClipNoticeHost";
    o.controller_instance = "BvClipNoticeController";
    o.controller_screen_reader = true;
    if (std::string e = StreamWindowPair::Start(o); !e.empty()) return e;
    // The window manager takes the screen with both windows on it.
    config_dir = controller.home() / "openbox-test";
    std::filesystem::create_directories(config_dir);
    const std::filesystem::path rc = config_dir / "rc.xml";
    std::ofstream(rc) << kOpenboxConfig;
    if (!window_manager.Start({"openbox", "--sm-disable", "--config-file", rc.string()})) return "openbox";
    if (!testing::WaitUntil(20s, [] {
          return testing::RunCommand({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"}) == 0;
        }, 50ms)) {
      return "the window manager did not take the screen";
    }
    return {};
  }

  void Stop() {
    window_manager.Stop();
    StreamWindowPair::Stop();
    std::error_code ignored;
    if (!config_dir.empty()) std::filesystem::remove_all(config_dir, ignored);
  }

  size_t HostPresses(unsigned long keysym) {
    size_t presses = 0;
    for (const std::string& line : host_box.Lines()) {
      char what[16] = {};
      unsigned long detail = 0;
      int x = 0, y = 0;
      if (std::sscanf(line.c_str(), "input %15s %lu %d %d", what, &detail, &x, &y) != 4) continue;
      if (std::string(what) == "key_down" && detail == keysym) ++presses;
    }
    return presses;
  }
};

std::string RootProperty(const std::string& name) {
  std::string out;
  testing::RunCommand({"xprop", "-root", name}, &out);
  return out;
}

std::string English(const char* source) { return LookupTranslation(source, kLanguageEnglish); }

class ClipboardNoticeProgramTest : public ::testing::Test {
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
  }
  void TearDown() override {
    for (const std::string& path : paths_) unlink(path.c_str());
  }

  ProgramSession& controller() { return pair_->controller; }
  std::string Logs() { return pair_->controller.Log() + pair_->host.Log() + pair_->host_box.Output(); }
  std::vector<ScreenElement> Elements() { return testing::ScreenElementsOf(pair_->controller_box, BV_ATSPI_LABELS); }
  bool Capturing() {
    const std::string log = controller().Log();
    const size_t start = log.rfind("Start keyboard capturer with native input");
    const size_t stop = log.rfind("Stop keyboard capturer");
    return start != std::string::npos && (stop == std::string::npos || stop < start);
  }

  // The user brings the stream window forward and clicks the picture: the
  // window takes the keyboard and the native capture starts.
  void HoldKeyboardInStreamWindow() {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", pair_->stream.id}));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return pair_->ReadFrame() >= 0; }, 20s)) << Logs();
    const testing::ProbePicture& p = pair_->picture;
    ASSERT_TRUE(ui::testing::ClickAt(p.X(pair_->options.host_width / 2), p.Y(pair_->options.host_height / 2)));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return Capturing(); }, 10s)) << Logs();
  }

  // Another application copies `text` and keeps the selection until the
  // returned process is stopped.
  testing::ChildProcess CopyWithXclip(const std::string& text) {
    char path[] = "/tmp/bv_clip_notice_XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
    paths_.push_back(path);
    testing::ChildProcess writer;
    EXPECT_TRUE(writer.Start({"xclip", "-quiet", "-i", "-selection", "clipboard", path}));
    return writer;
  }

  static Pair* pair_;
  std::vector<std::string> paths_;
};

Pair* ClipboardNoticeProgramTest::pair_ = nullptr;

TEST_F(ClipboardNoticeProgramTest, FiveMebibytesCopiedWhileStreamingShowTheLimitNoticeAndKeepTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(HoldKeyboardInStreamWindow());
  const std::string active = RootProperty("_NET_ACTIVE_WINDOW");
  ASSERT_NE(active.find("window id"), std::string::npos) << active;

  std::string text(kCopiedBytes, 'c');
  for (size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
  testing::ChildProcess writer = CopyWithXclip(text);

  // The refusal is logged once with the text's size and the limit.
  const std::string refused = "Clipboard text not sent: bytes=" + std::to_string(kCopiedBytes) + ", limit=4194304";
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return controller().Log().find(refused) != std::string::npos; }, 60s))
      << Logs();

  // What a screen reader reads on the notice.
  const std::string title = English("剪贴板文本未同步");
  const std::string detail = English("文本超过 4 MiB 的同步上限。");
  std::string bytes = English("{0} 字节");
  bytes.replace(bytes.find("{0}"), 3, std::to_string(kCopiedBytes));
  ASSERT_FALSE(title.empty());
  ASSERT_FALSE(detail.empty());
  std::vector<ScreenElement> elements;
  ScreenElement title_seen, detail_seen, bytes_seen;
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    elements = Elements();
    return testing::FindScreenElement(elements, "", title, &title_seen) &&
           testing::FindScreenElement(elements, "", detail, &detail_seen) &&
           testing::FindScreenElement(elements, "", bytes, &bytes_seen);
  }, 30s)) << testing::ScreenElementsText(elements) << Logs();

  // The notice's window sits in the screen's bottom-right corner.
  const int want_x = ProgramSession::kScreenWidth - kNoticeWidth - kNoticeRight;
  const int want_y = ProgramSession::kScreenHeight - kNoticeHeight - kNoticeBottom;
  std::vector<ProgramSession::ShownWindow> windows;
  ProgramSession::ShownWindow notice;
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    windows = controller().WindowsOf();
    for (const ProgramSession::ShownWindow& w : windows) {
      if (w.width == kNoticeWidth && w.height == kNoticeHeight) notice = w;
    }
    return std::abs(notice.x - want_x) <= 1 && std::abs(notice.y - want_y) <= 1;
  }, 20s)) << "notice at " << notice.x << "," << notice.y << " " << notice.width << "x" << notice.height << " of "
           << windows.size() << " windows";
  // Its texts lie inside it.
  for (const ScreenElement* e : {&title_seen, &detail_seen, &bytes_seen}) {
    EXPECT_GE(e->x, want_x) << e->name;
    EXPECT_GE(e->y, want_y) << e->name;
    EXPECT_LE(e->x + e->width, want_x + kNoticeWidth) << e->name;
    EXPECT_LE(e->y + e->height, want_y + kNoticeHeight) << e->name;
  }

  // The stream window kept the keyboard: a key typed now reaches the host.
  EXPECT_EQ(RootProperty("_NET_ACTIVE_WINDOW"), active);
  EXPECT_TRUE(Capturing()) << Logs();
  const size_t before = pair_->HostPresses(kLetterK);
  ASSERT_TRUE(ui::testing::RunXdotool({"key", "k"}));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return pair_->HostPresses(kLetterK) > before; }, 15s)) << Logs();
  EXPECT_EQ(RootProperty("_NET_ACTIVE_WINDOW"), active);
  writer.Stop();
}

}  // namespace
}  // namespace brennvale
