#include "gui/stream/view/stream_file_drop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_browser/file_browser.h"
#include "gui/stream/view/testing/stream_view_fixture.h"
#include "i18n/translation.h"

namespace brennvale::app {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class DroppedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bv-dropped-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "file") << "x";
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "file", dir_ / "file_link");
    fs::create_directory_symlink(dir_ / "folder", dir_ / "folder_link");
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(DroppedPathsTest, OnlyRegularFilesAndFoldersUpToTheCopyLimitPass) {
  const Strings many_files(kMaxCopyPaths, P("file"));
  Strings too_many = many_files;
  too_many.push_back(P("folder"));
  struct Case {
    const char* name;
    Strings paths;
    DroppedPaths expected;
  };
  const Case cases[] = {
      {"a file and a folder", {P("file"), P("folder")}, DroppedPaths::kAccepted},
      {"as many as a copy takes", many_files, DroppedPaths::kAccepted},
      {"one more", too_many, DroppedPaths::kTooMany},
      {"a link to a file", {P("file"), P("file_link")}, DroppedPaths::kNotFileOrFolder},
      {"a link to a folder", {P("folder_link")}, DroppedPaths::kNotFileOrFolder},
      {"a dangling link", {P("dangling")}, DroppedPaths::kNotFileOrFolder},
      {"a fifo", {P("fifo")}, DroppedPaths::kNotFileOrFolder},
      {"gone meanwhile", {P("missing")}, DroppedPaths::kNotFileOrFolder},
      {"an empty path", {""}, DroppedPaths::kNotFileOrFolder},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckDroppedPaths(c.paths), c.expected) << c.name;
}

// The fixture's 800x450 picture at (0, 25) of the video area, which starts
// 32 pixels down the window; the host has two displays side by side.
class StreamFileDropTest : public testing::StreamViewFixture {
 public:
  static constexpr double kTop = 32 + 25;

  void SetUp() override {
    StreamViewFixture::SetUp();
    if (dir_.empty()) {
      char pattern[] = "/tmp/bv-stream-drop-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir_ = pattern;
      for (const char* name : {"a", "b", "c", "d", "e"}) std::ofstream(dir_ / name) << name;
    }
    view = &AddView("100200300");
    ui::MemoryBackend& b = Backend(*view);
    b.SetProperty("", "video_top_offset", ui::ToValue(32.0f));
    b.SetHandler("", "is_over_controls", [this](std::span<const ui::Value> args) {
      return ui::ToValue(ui::As<float>(args[1]) < controls_below);
    });
    b.SetHandler("", "show_toast", [this](std::span<const ui::Value> args) {
      toasts.push_back(ui::As<ui::SharedString>(args[0]));
      return ui::Value{};
    });
    view->window()->window().set_size(800, 532);
    view->window()->set_remote_frame_width(1920);
    view->window()->set_remote_frame_height(1080);
    gui_detail::RemoteSession& s = view->session();
    std::lock_guard lock(s.host_info_lock);
    s.remote_displays = {{0, "one", 0, 0, 0, 1920, 1080, 1920, 1080}, {1, "two", 0, 1920, 0, 3200, 720, 1280, 720}};
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string F(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;

  // A fresh view and session, nothing recorded.
  void Reset() {
    views.clear();
    host.sessions.clear();
    host.posted.clear();
    host.point_sends.clear();
    toasts.clear();
    controls_below = -1;
    SetUp();
  }
  gui_detail::RemoteSession& session() { return view->session(); }
  const std::string& Toast() { return LookupTranslation(kDropRefusedText, host.language); }

  StreamView* view = nullptr;
  float controls_below = -1;  // the window's controls above this y of the video area
  Strings toasts;
};

TEST_F(StreamFileDropTest, FilesOfOnePointGoInOneRequestAndAnotherPointInAnother) {
  OnStreamFileDropped(*view, host, F("a"), 400, kTop + 225);
  OnStreamFileDropped(*view, host, F("b"), 400, kTop + 225);
  OnStreamFileDropped(*view, host, F("c"), 400, kTop + 225);
  OnStreamFileDropped(*view, host, F("d"), 0, kTop);
  EXPECT_TRUE(host.point_sends.empty());  // only once the loop turns
  host.RunPosted();
  ASSERT_EQ(host.point_sends.size(), 2u);
  EXPECT_EQ(host.point_sends[0].remote_id, "100200300");
  EXPECT_EQ(host.point_sends[0].paths, (Strings{F("a"), F("b"), F("c")}));
  EXPECT_EQ(host.point_sends[0].x, 960);
  EXPECT_EQ(host.point_sends[0].y, 540);
  EXPECT_EQ(host.point_sends[1].paths, Strings{F("d")});
  EXPECT_EQ(host.point_sends[1].x, 0);
  EXPECT_EQ(host.point_sends[1].y, 0);
  // The next drop at the first point is a new batch.
  OnStreamFileDropped(*view, host, F("e"), 400, kTop + 225);
  host.RunPosted();
  ASSERT_EQ(host.point_sends.size(), 3u);
  EXPECT_EQ(host.point_sends[2].paths, Strings{F("e")});
  EXPECT_TRUE(toasts.empty());
}

TEST_F(StreamFileDropTest, TheLastPixelOfTheSecondDisplayStaysOnIt) {
  session().selected_display.store(1);
  OnStreamFileDropped(*view, host, F("a"), 799.9, kTop + 449.9);
  host.RunPosted();
  ASSERT_EQ(host.point_sends.size(), 1u);
  EXPECT_EQ(host.point_sends[0].x, 1920 + 1279);
  EXPECT_EQ(host.point_sends[0].y, 719);
}

TEST_F(StreamFileDropTest, DropsWhereNothingCanTakeThemAreIgnoredSilently) {
  struct Case {
    const char* name;
    std::function<void(StreamFileDropTest&)> set;
    double x, y;
  };
  const Case cases[] = {
      {"letterbox bar above", [](StreamFileDropTest&) {}, 400, kTop - 5},
      {"letterbox bar below", [](StreamFileDropTest&) {}, 400, kTop + 452},
      {"title bar", [](StreamFileDropTest&) {}, 400, 10},
      {"outside the window", [](StreamFileDropTest&) {}, 900, kTop + 10},
      {"on the controls", [](StreamFileDropTest& t) { t.controls_below = 200; }, 400, kTop + 100},
      {"fullscreen transition", [](StreamFileDropTest& t) { t.view->window()->set_window_transitioning(true); }, 400,
       kTop + 100},
      {"view only", [](StreamFileDropTest& t) { t.session().view_only.store(true); }, 400, kTop + 100},
      {"closing", [](StreamFileDropTest& t) { t.session().closing.store(true); }, 400, kTop + 100},
      {"not connected", [](StreamFileDropTest& t) { t.session().connected.store(false); }, 400, kTop + 100},
      {"in the gallery", [](StreamFileDropTest& t) { t.session().window_wanted.store(false); }, 400, kTop + 100},
      {"no picture size", [](StreamFileDropTest& t) { t.view->window()->set_remote_frame_width(0); }, 400,
       kTop + 100},
  };
  for (const Case& c : cases) {
    Reset();
    c.set(*this);
    OnStreamFileDropped(*view, host, F("a"), c.x, c.y);
    host.RunPosted();
    EXPECT_TRUE(host.point_sends.empty()) << c.name;
    EXPECT_TRUE(toasts.empty()) << c.name;
  }
}

TEST_F(StreamFileDropTest, ADisplayNotKnownShowsTheToastAtOnce) {
  for (int32_t index : {-1, 2}) {
    session().selected_display.store(index);
    OnStreamFileDropped(*view, host, F("a"), 400, kTop + 100);
    EXPECT_EQ(toasts, Strings{Toast()}) << index;
    host.RunPosted();
    EXPECT_TRUE(host.point_sends.empty()) << index;
    toasts.clear();
  }
}

TEST_F(StreamFileDropTest, AWindowOrSessionGoneBeforeTheSubmissionSendsNothing) {
  OnStreamFileDropped(*view, host, F("a"), 400, kTop + 100);
  host.sessions.clear();  // replaced: the lookup no longer finds this one
  host.RunPosted();
  EXPECT_TRUE(host.point_sends.empty());

  Reset();
  OnStreamFileDropped(*view, host, F("a"), 400, kTop + 100);
  views.clear();  // the window went
  host.RunPosted();
  EXPECT_TRUE(host.point_sends.empty());
  EXPECT_TRUE(toasts.empty());
}

TEST_F(StreamFileDropTest, RefusedSendsAndLaterFailuresShowTheToast) {
  char pattern[] = "/tmp/bv-drop-refused-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");

  // A link among the files: nothing goes, the toast shows.
  OnStreamFileDropped(*view, host, (dir / "file").string(), 400, kTop + 100);
  OnStreamFileDropped(*view, host, (dir / "link").string(), 400, kTop + 100);
  host.RunPosted();
  EXPECT_TRUE(host.point_sends.empty());
  EXPECT_EQ(toasts, Strings{Toast()});

  // More files than one copy takes.
  toasts.clear();
  for (size_t i = 0; i <= kMaxCopyPaths; ++i) OnStreamFileDropped(*view, host, (dir / "file").string(), 10, kTop + 5);
  host.RunPosted();
  EXPECT_TRUE(host.point_sends.empty());
  EXPECT_EQ(toasts, Strings{Toast()});

  // The file transfer refuses at once, or the host later finds no folder.
  toasts.clear();
  host.point_send_result = false;
  OnStreamFileDropped(*view, host, (dir / "file").string(), 400, kTop + 100);
  host.RunPosted();
  ASSERT_EQ(host.point_sends.size(), 1u);
  EXPECT_EQ(toasts, Strings{Toast()});
  toasts.clear();
  host.point_sends[0].failure();
  EXPECT_TRUE(toasts.empty());  // from a later turn of the loop
  host.RunPosted();
  EXPECT_EQ(toasts, Strings{Toast()});
  // Once the window is gone the failure shows nothing.
  toasts.clear();
  std::function<void()> failure = host.point_sends[0].failure;
  views.clear();
  failure();
  host.RunPosted();
  EXPECT_TRUE(toasts.empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brennvale::app
