// The X11 clipboard layer against a private Xvfb the test starts, with
// xclip as the other application.
#include "platform/linux/clipboard/x11_clipboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testing/desktop_services.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(xvfb_.Start(&error)) << error;
    xvfb_.Export();
    ASSERT_TRUE(clipboard_.Open(&error)) << error;
  }

  // Polls (so SDL serves requests) until `done` holds or 10 s pass.
  bool PollUntil(const std::function<bool()>& done, X11Clipboard::Changes* seen = nullptr) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const X11Clipboard::Changes changes = clipboard_.Poll();
      if (seen) {
        seen->own |= changes.own;
        seen->other |= changes.other;
      }
      if (done()) return true;
      usleep(10'000);
    }
    return false;
  }

  // Another application copies `text` and keeps the selection until the
  // returned process is stopped.
  testing::ChildProcess CopyWithXclip(const std::string& text) {
    char path[] = "/tmp/bv_x11_clip_XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
    testing::ChildProcess writer;
    EXPECT_TRUE(writer.Start({"xclip", "-quiet", "-i", "-selection", "clipboard", path}));
    paths_.push_back(path);
    return writer;
  }

  // What another application pastes, read while SDL serves the request.
  std::string PasteWithXclip() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "<pipe>";
    testing::ChildProcess reader;
    testing::ChildProcess::Options options;
    options.stdout_fd = out[1];
    const bool started = reader.Start({"xclip", "-o", "-selection", "clipboard"}, options);
    close(out[1]);
    if (!started) {
      close(out[0]);
      return "<xclip>";
    }
    int status = -1;
    PollUntil([&] { return (status = reader.Wait(5ms)) != -1; });
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    return status == 0 ? text : "<failed>";
  }

  void TearDown() override {
    for (const std::string& path : paths_) unlink(path.c_str());
  }

  testing::XvfbServer xvfb_;
  X11Clipboard clipboard_;
  std::vector<std::string> paths_;
};

TEST_F(X11ClipboardTest, CountsOwnerChangesAndTellsOursFromOthers) {
  EXPECT_EQ(clipboard_.ChangeCount(), 1);
  struct Step {
    const char* name;
    bool ours;
    std::string text;
  };
  const std::vector<Step> steps = {
      {"xclip copies", false, "copied by xclip \xE2\x9C\x93"},
      {"we write", true, "written by us \xC3\xA5"},
      {"xclip copies again", false, "xclip again"},
      {"we write again", true, "ours again"},
  };
  std::vector<testing::ChildProcess> writers;
  for (const Step& step : steps) {
    const int64_t before = clipboard_.ChangeCount();
    if (step.ours) {
      ASSERT_TRUE(clipboard_.SetText(step.text)) << step.name << ": " << clipboard_.LastError();
    } else {
      writers.push_back(CopyWithXclip(step.text));
    }
    X11Clipboard::Changes seen;
    ASSERT_TRUE(PollUntil([&] { return clipboard_.ChangeCount() > before; }, &seen)) << step.name;
    EXPECT_EQ(seen.own, step.ours) << step.name;
    EXPECT_EQ(seen.other, !step.ours) << step.name;
    if (step.ours) {
      EXPECT_EQ(PasteWithXclip(), step.text) << step.name;
    } else {
      std::optional<std::string> text;
      EXPECT_TRUE(PollUntil([&] { return (text = clipboard_.GetText()) == step.text; })) << step.name;
    }
    EXPECT_TRUE(clipboard_.HasText()) << step.name;
  }
  // Nothing happens: the counter stands still.
  const int64_t settled = clipboard_.ChangeCount();
  for (int i = 0; i < 5; ++i) clipboard_.Poll();
  EXPECT_EQ(clipboard_.ChangeCount(), settled);
  for (testing::ChildProcess& writer : writers) writer.Stop();
}

}  // namespace
}  // namespace brennvale
