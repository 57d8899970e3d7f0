// The built program's clipboard notice as a controller's user meets it: a
// host installation streams its probe picture, the stream window holds the
// keyboard under a window manager (openbox) on the controller's screen, and
// another application (xclip) copies 5 MiB of text there. The text is over
// the 4 MiB the clipboard shares, so the notice says so at the bottom right
// of the screen (read over the controller's accessibility bus) while the
// stream window keeps the keyboard: the active window stays and a key typed
// afterwards reaches the host. Files the host copies become a placeholder on
// the controller's clipboard; pasting it (copying it into a folder, as a
// file manager does) receives them over a rate-limited link, and the notice
// shows the receive's progress and cancels it. Each installation in a box of
// its own, both on the test's private loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "platform/linux/clipboard/x11_clipboard.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/stream_window_pair.h"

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

struct Pair : testing::SuitePair {
  testing::OpenboxWindowManager window_manager;

  std::string Start() {
    if (Skipped()) return {};
    if (std::string e = StreamWindowPair::Start(ProgramOptions(kHostId, kHostPassword, "BvClipNotice")); !e.empty()) {
      return e;
    }
    // The window manager takes the screen with both windows on it.
    std::string error;
    if (!window_manager.Start(controller_box.display(), kOpenboxConfig, &error)) return "the window manager: " + error;
    return {};
  }

  void Stop() {
    window_manager.Stop();
    StreamWindowPair::Stop();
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

class ClipboardNoticeProgramTest : public testing::PairSuite<Pair> {
 protected:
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
  testing::ChildProcess CopyWithXclip(const std::string& text, const std::string& target = "") {
    char path[] = "/tmp/bv_clip_notice_XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
    paths_.push_back(path);
    testing::ChildProcess writer;
    std::vector<std::string> argv = {"xclip", "-quiet", "-i", "-selection", "clipboard"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    argv.push_back(path);
    EXPECT_TRUE(writer.Start(argv));
    return writer;
  }

  std::vector<std::string> paths_;
};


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


TEST_F(ClipboardNoticeProgramTest, ClipboardFilesReceivedOverASlowLinkShowTheirProgressAndTheNoticeCancelsThem) {
  namespace fs = std::filesystem;
  constexpr size_t kFileBytes = 48 * 1024 * 1024;
  const fs::path outbox = pair_->host.home() / "outbox";
  fs::create_directories(outbox);
  {
    std::mt19937 random(11);
    std::string bytes(kFileBytes, '\0');
    for (char& c : bytes) c = char(random());
    std::ofstream(outbox / "archive.bin", std::ios::binary) << bytes;
  }
  // The controller's desktop folder, where the person will paste.
  const fs::path desktop = controller().home() / "Desktop";
  fs::create_directories(desktop);
  // The link is slower than the file is large: seconds of receive.
  testing::SlowLoopback link;
  ASSERT_TRUE(link.Apply("24mbit")) << "tc qdisc on the private loopback";

  // The person works on the host through the stream window, and copies the
  // file there (a file manager offers a uri list).
  ASSERT_NO_FATAL_FAILURE(HoldKeyboardInStreamWindow());
  Pair::UseDisplay(pair_->host_box);
  testing::ChildProcess writer = CopyWithXclip(FileUri((outbox / "archive.bin").string()) + "\r\n", "text/uri-list");
  Pair::UseDisplay(pair_->controller_box);
  // The controller's clipboard then holds a placeholder of its own making.
  std::string placeholder;
  ASSERT_TRUE(controller().WaitWhileTicking([&] {
    const testing::InstallationBox::RunResult r =
        pair_->controller_box.Run("xclip -o -selection clipboard -t text/uri-list", 5s);
    for (std::string line : r.lines) {
      // The box hands its output over by lines, each still with the list's \r.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::vector<std::string> files = ParseFileUriList(line + "\r\n");
      if (files.size() == 1 && files[0].find(".brennvale-paste-") != std::string::npos) placeholder = files[0];
    }
    return !placeholder.empty();
  }, 60s)) << Logs();

  // The person pastes into their desktop folder.
  // (The box splits its command at spaces; neither path has one.)
  ASSERT_EQ(pair_->controller_box.Run("cp " + placeholder + " " + desktop.string() + "/").status, 0);

  // The notice tells of the receive, and its byte count advances.
  const std::string receiving = English("正在接收剪贴板文件");
  std::string files_part = English("{0} / {1} 个文件");
  files_part.replace(files_part.find("{1}"), 3, "1");
  files_part.replace(files_part.find("{0}"), 3, "0");
  std::vector<ScreenElement> elements;
  ScreenElement title, progress, cancel;
  const auto read_progress = [&] {
    elements = Elements();
    progress = ScreenElement{};
    for (const ScreenElement& e : elements) {
      if (e.name.rfind(files_part + " · ", 0) == 0) progress = e;
    }
    return testing::FindScreenElement(elements, "", receiving, &title) && progress.width > 0;
  };
  ASSERT_TRUE(controller().WaitWhileTicking(read_progress, 60s)) << testing::ScreenElementsText(elements) << Logs();
  const std::string first = progress.name;
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return read_progress() && progress.name != first; }, 30s))
      << first << "\n" << testing::ScreenElementsText(elements);
  std::printf("receive progress: \"%s\" then \"%s\"\n", first.c_str(), progress.name.c_str());

  // Its button cancels: the notice says so and no file is left.
  const std::string cancel_text = LocalizeText("cancel", kLanguageEnglish);
  ASSERT_TRUE(testing::FindScreenElement(elements, "push button", cancel_text, &cancel))
      << testing::ScreenElementsText(elements);
  ASSERT_TRUE(ui::testing::ClickAt(cancel.cx(), cancel.cy()));
  const std::string cancelled = English("已取消文件接收");
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    elements = Elements();
    return testing::FindScreenElement(elements, "", cancelled, &title);
  }, 30s)) << testing::ScreenElementsText(elements) << Logs();
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    return !fs::exists(desktop / "archive.bin") && !fs::exists(desktop / fs::path(placeholder).filename());
  }, 30s)) << "left in the desktop folder";
  writer.Stop();
}

}  // namespace
}  // namespace brennvale
