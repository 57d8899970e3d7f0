// Two installations of the built program, each in its box and network
// namespace, on our signalling server on the router between them, and the
// link between them as a person has it: clean first, then "wifi",
// "mobile" and "bad" in turn (one session through all four), text typed in
// the stream window reaches the host exactly, with no key lost, doubled or
// left held; a copy made on either side is pasted on the other; a few MB
// through the file browser each way arrive whole; the host's picture keeps
// moving.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "tests/program/testing/link_pair.h"
#include "tests/program/testing/pair_suite.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fb = testing::file_browser;

constexpr char kHostId[] = "314159265";
constexpr char kHostPassword[] = "linkpw";
constexpr uint64_t kFileSize = 2u << 20;
// 60 characters, shifted and not.
constexpr char kTyped[] = "On a real link: The Quick Brown Fox (42) jumps; [over] @dogs";

// The files of every profile are there before the browser first opens: a
// browser opened again shows the listing it had when it was closed.
struct Pair : testing::LinkPair {
  std::string Start() {
    if (std::string e = LinkPair::Start("bvlkp", 122, kHostId, kHostPassword); !e.empty() || !skip.empty()) return e;
    for (const testing::LinkProfile& profile : testing::NamedLinkProfiles()) {
      const std::string down = testing::WriteRandomFile(host.home() / (profile.name + "-down.bin"), kFileSize);
      const std::string up = testing::WriteRandomFile(controller.home() / (profile.name + "-up.bin"), kFileSize);
      if (down.empty() || up.empty()) return "writing the files";
      sha[profile.name] = {down, up};
    }
    return {};
  }
  std::map<std::string, std::pair<std::string, std::string>> sha;  // download's, upload's
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class LinkProfileProgramTest : public testing::PairSuite<Pair>, public ::testing::WithParamInterface<const char*> {
 protected:
  // A browser a failed case left open would cover the next case's picture.
  void TearDown() override {
    pair_->copies.Clear();
    testing::ShownWindow browser;
    if (!testing::FindFileBrowser(pair_->controller, {pair_->main.id, pair_->stream.id}, &browser)) return;
    ui::testing::SendCloseRequest(std::stoul(browser.id));
    pair_->controller.WaitWhileTicking([&] { return !pair_->Shown(browser.id); }, 20s);
  }
};

TEST_P(LinkProfileProgramTest, TypingTheClipboardAndFilesArriveExactly) {
  Pair& p = *pair_;
  const testing::LinkProfile profile = *testing::FindLinkProfile(GetParam());
  ASSERT_EQ(p.rig.Apply(profile), "");
  std::printf("link %s\n", profile.Describe().c_str());
  const std::string token = std::string(GetParam()) + std::to_string(getpid());

  {
    SCOPED_TRACE("step: the picture moves on the link");
    const int frame = p.ReadFrame();
    const auto took = p.PictureMovesFrom(frame, 10s);
    EXPECT_GE(took.count(), 0) << "the picture stays at frame " << frame << p.ControllerScreen("link_still_" + token)
                               << p.AllLogs();
    // The probe paints 30 frames a second; the screen is read more slowly.
    const testing::LinkPair::Motion motion = p.Watch(3s);
    std::printf("%s: in 3 s %d readings of the stream window, %d of them new frames; still for %.0f ms at most\n",
                GetParam(), motion.reads, motion.new_frames, motion.longest_still_ms);
  }
  {
    SCOPED_TRACE("step: typing reaches the host exactly");
    ASSERT_EQ(p.FocusStream(), "") << p.AllLogs();
    const size_t from = p.host_box.Lines().size();
    const auto start = Clock::now();
    const std::string got = p.Type(kTyped, 30s);
    const auto [down, up] = p.KeyPresses(from);
    std::printf("%s: %zu characters typed, %d keys down and %d up on the host after %.2f s\n", GetParam(),
                got.size(), down, up, Seconds(Clock::now() - start));
    EXPECT_EQ(got, kTyped) << p.host_box.Output();
    EXPECT_EQ(down, up) << "a key was left held";
  }
  {
    SCOPED_TRACE("step: a copy on either side is pasted on the other");
    for (const bool from_host : {true, false}) {
      testing::InstallationBox& from = from_host ? p.host_box : p.controller_box;
      testing::InstallationBox& to = from_host ? p.controller_box : p.host_box;
      const std::string text = std::string("copied on the ") + (from_host ? "host " : "controller ") + token;
      const auto start = Clock::now();
      ASSERT_TRUE(p.copies.Copy(from, text));
      std::string pasted;
      EXPECT_TRUE(p.controller.WaitWhileTicking([&] { return (pasted = testing::PasteOn(to)) == text; }, 30s))
          << "pasted \"" << pasted << "\"" << p.AllLogs();
      std::printf("%s: the %s's copy pasted after %.2f s\n", GetParam(), from_host ? "host" : "controller",
                  Seconds(Clock::now() - start));
      p.copies.Clear();
    }
  }
  {
    SCOPED_TRACE("step: the file browser copies a file each way, whole");
    const std::string down = profile.name + "-down.bin", up = profile.name + "-up.bin";
    const auto& [down_sha, up_sha] = p.sha[profile.name];
    testing::FileBrowserOnScreen browser;
    ASSERT_EQ(p.OpenFileBrowser(&browser), "") << p.AllLogs();
    for (const bool download : {true, false}) {
      const std::string& name = download ? down : up;
      ASSERT_EQ(p.SendWithBrowser(browser, download ? fb::kRemoteX : fb::kLocalX, name), "") << p.AllLogs();
      const auto start = Clock::now();  // the copy started
      const std::filesystem::path at = (download ? p.controller.home() : p.host.home()) / name;
      EXPECT_TRUE(testing::FileArrives(p.controller, at, download ? down_sha : up_sha, 45s))
          << name << " did not arrive whole" << p.AllLogs();
      const double seconds = Seconds(Clock::now() - start);
      // A copy may end before the log that says it started is read.
      std::printf("%s: %s, %llu MB, whole %.2f s after its start showed (%.2f MB/s at least)\n", GetParam(),
                  download ? "download" : "upload", static_cast<unsigned long long>(kFileSize >> 20), seconds,
                  (kFileSize >> 20) / std::max(seconds, 0.1));
    }
    ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(browser.window.id)));
    EXPECT_TRUE(p.controller.WaitWhileTicking([&] { return !p.Shown(browser.window.id); }, 20s))
        << "the file browser stays after its close";
  }
  if (const testing::AppliedLinkProfile* applied = p.rig.applied()) {
    std::printf("%s: the link dropped %ld at random and %ld in bursts\n", GetParam(), applied->RandomDrops(),
                applied->BurstDrops());
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, LinkProfileProgramTest, ::testing::Values("clean", "wifi", "mobile", "bad"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace brennvale
