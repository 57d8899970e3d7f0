// A small change on the host's otherwise still desktop reaches the
// controller's stream window at once, the first one right after the picture
// appeared too. A host installation shows the glass-to-glass meter's stamp
// probe, which paints one new stamp (frame number and paint time) on each
// "change"; the controller's screen is read about a millisecond apart until
// it shows that stamp. The changes come at spacings that catch a sender
// still busy with the last one, one just done, and an idle one; a frame the
// sender could not take then must still go out, though the desktop stays
// still afterwards. The host's log stays clear of feedback that outran its
// packet's sent record.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testing/network_namespace.h"
#include "testing/text_pattern.h"
#include "tests/program/testing/glass_stamp.h"
#include "tests/program/testing/stream_window_pair.h"

// Brings Xlib, whose macros (Bool, None) clash with the program's own names: last.
#include "tests/program/testing/stamp_reader.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using testing::Stamp;
using Clock = std::chrono::steady_clock;

constexpr char kHostId[] = "375926140";
constexpr char kHostPassword[] = "chgpw";

TEST(SmallChangeProgramTest, EachSmallChangeIsShownAtOnce) {
  if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
  testing::StreamWindowPair pair;
  testing::StreamWindowPair::Options o;
  o.program = BRENNVALE_EXE;
  o.host_id = kHostId;
  o.host_password = kHostPassword;
  o.host_instance = "BvChangeHost";
  o.controller_instance = "BvChangeController";
  o.stamp_fps = 60;
  // The glass benchmark's screen size.
  o.host_width = 1920;
  o.host_height = 1080;
  ASSERT_EQ(pair.Start(o), "");
  testing::StreamWindowPair::UseDisplay(pair.controller_box);
  // Closed before the boxes stop: Xlib ends the process when its server goes.
  auto reader = std::make_unique<testing::StampReader>(o.host_width, o.host_height, ProgramSession::kScreenWidth,
                                                       ProgramSession::kScreenHeight);
  ASSERT_TRUE(reader->Open(pair.controller_box.display()));
  const auto& s = pair.stream;
  ASSERT_TRUE(reader->Find(s.x, s.y, s.x + s.width, s.y + s.height));

  // Time from the moment the previous change was seen to the next change:
  // the first comes at once after the picture appeared.
  const std::vector<std::chrono::milliseconds> spacings = {0ms,    0ms,    10ms,   40ms,   150ms, 600ms,
                                                               2000ms, 2000ms, 2000ms, 5000ms, 2000ms, 0ms};
  std::vector<double> ages;
  std::string figures;
  unsigned last_seen = 0;
  for (const auto spacing : spacings) {
    // The desktop stays still for `spacing`, as a person pauses; all that
    // while the controller keeps showing the last change.
    for (const auto still_until = Clock::now() + spacing; Clock::now() < still_until;) {
      const auto stamp = reader->Read(false);
      ASSERT_TRUE(ages.empty() || !stamp || stamp->frame == last_seen)
          << "a still desktop showed frame " << stamp->frame << " after " << last_seen;
    }
    const std::optional<Stamp> painted = pair.host_box.PaintChange();
    ASSERT_TRUE(painted) << pair.host_box.Output();
    const std::optional<double> age = reader->AgeWhenShown(*painted, 5s);
    ASSERT_TRUE(age) << "change " << ages.size() + 1 << " (frame " << painted->frame << ") never shown\n"
                     << pair.Logs();
    last_seen = painted->frame;
    ages.push_back(*age);
    figures += " " + std::to_string(int(*age));
  }
  std::vector<double> sorted = ages;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf("paint -> seen (ms), first right after connecting:%s; median %.0f, max %.0f\n", figures.c_str(), median,
              sorted.back());
  std::fflush(stdout);
  EXPECT_LT(ages.front(), 1000) << "the first change after connecting";
  EXPECT_LT(median, 300);
  for (size_t i = 0; i < ages.size(); ++i) EXPECT_LT(ages[i], 1000) << "change " << i + 1;

  const std::string host_log = pair.host.Log();
  EXPECT_EQ(testing::CountOf(host_log, "Received feedback before packet was indicated as sent"), 0u);
  EXPECT_EQ(testing::CountOf(host_log, "Failed to lookup send time"), 0u);
  reader.reset();
  pair.Stop();
}

}  // namespace
}  // namespace brennvale
