// The built program as a host, with a browser as its controller: headless
// Chromium runs our web client, joins with the host's password and speaks
// the "web-clipboard" protocol. Text the browser writes lands on the host's
// X clipboard, text copied on the host is pushed to the browser, and a read
// returns the host's clipboard.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "testing/desktop_services.h"
#include "tests/program/testing/host_in_box.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::PeerDriverProcess;
using testing::InstallationBox;
using testing::ProgramSession;

constexpr char kHostId[] = "123456789";
constexpr char kHostPassword[] = "hostpw";
constexpr char kWebId[] = "web-clip-1";

class BrowserClipboardProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(signalling_.Start(), "");
    server_ = signalling_.server.get();
  }

  void TearDown() override {
    browser_.Stop(15s);
    box_.Stop();
    signalling_.Stop();
    for (const std::string& path : paths_) unlink(path.c_str());
  }

  // Another application on the host's display copies `text` and keeps the
  // selection until the returned process is stopped.
  std::unique_ptr<testing::ChildProcess> CopyOnHost(const std::string& text) {
    char path[] = "/tmp/bv_web_clip_XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
    paths_.push_back(path);
    auto writer = std::make_unique<testing::ChildProcess>();
    EXPECT_TRUE(writer->Start({"xclip", "-quiet", "-i", "-selection", "clipboard", path}));
    return writer;
  }

  // What another application on the host's display pastes.
  static std::string PasteOnHost() {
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
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    return reader.Wait(5s) == 0 ? text : "<failed>";
  }

  bool BrowserSays(const std::string& line, std::chrono::milliseconds timeout = 15s) {
    return browser_.WaitForLine([&](const std::string& seen) { return seen == line; }, timeout);
  }

  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  ProgramSession host_;
  InstallationBox box_;
  PeerDriverProcess browser_;
  std::vector<std::string> paths_;
};

TEST_F(BrowserClipboardProgramTest, TextGoesBothWaysBetweenTheBrowserAndTheHostsClipboard) {
  InstallationBox::Options options;
  options.instance = "BvWebClipHost";
  options.width = 1280;
  options.height = 720;
  ASSERT_EQ(testing::StartHostInBox(host_, box_, signalling_, kHostId, kHostPassword, options), "");

  ASSERT_TRUE(browser_.StartProgram("", {"node", SORVANE_WEB_CLIENT_SCRIPT, "--browser-kit", SORVANE_BROWSER_KIT_DIR,
                                         "--url", server_->LocalhostUrl(), "--user-id", kWebId, "--join",
                                         std::string(kHostId) + "@" + kHostPassword}));
  ASSERT_TRUE(BrowserSays("state connected", 60s)) << browser_.Tail() << host_.Log();
  ASSERT_TRUE(BrowserSays("channel-open web-clipboard")) << browser_.Tail();

  // The hello opens the session; the host answers it.
  browser_.Send("clip-hello");
  ASSERT_TRUE(BrowserSays("clip 5 0 1 0")) << browser_.Tail() << host_.Log();

  // A write lands on the host's clipboard, where any application pastes it.
  const std::string from_browser = "from the browser \xE2\x9C\x93";
  browser_.Send("clip-write 7 " + from_browser);
  ASSERT_TRUE(BrowserSays("clip 2 7 0 0")) << browser_.Tail() << host_.Log();
  std::string pasted;
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return (pasted = PasteOnHost()) == from_browser; }, 10s)) << pasted;

  // Text copied on the host is pushed to the browser (request id 0), and a
  // read returns it under the read's id.
  const std::string from_host = "copied on the host";
  const auto writer = CopyOnHost(from_host);
  ASSERT_TRUE(BrowserSays("clip-text 0 " + from_host, 20s)) << browser_.Tail() << host_.Log();
  browser_.Send("clip-read 9");
  EXPECT_TRUE(BrowserSays("clip-text 9 " + from_host)) << browser_.Tail();

  ASSERT_TRUE(box_.Send("quit"));
  ASSERT_TRUE(box_.WaitForLine("program_exit ", 30s)) << box_.Output();
  EXPECT_TRUE(box_.WaitForLine("program_exit 0", 1s)) << box_.Output() << host_.Err();
}

}  // namespace
}  // namespace brennvale
