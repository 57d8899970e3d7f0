// The built program's statistics panel as a controller's user opens it: a
// host installation streams its probe picture, the user opens the stream
// window's control bar and presses its network status button, and the
// panel shows how old the picture is in milliseconds (read over the
// controller's accessibility bus). Each installation in a box of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/screen_texts.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using testing::ScreenElement;

constexpr char kHostId[] = "246813580";
constexpr char kHostPassword[] = "statpw";

struct Pair : testing::SuitePair {
  std::string Start() {
    return Skipped() ? "" : StreamWindowPair::Start(ProgramOptions(kHostId, kHostPassword, "BvStats"));
  }
};

// "<digits> ms", the way the panel writes a latency.
bool IsMilliseconds(const std::string& text) {
  const size_t space = text.find(' ');
  if (space == 0 || space == std::string::npos || text.substr(space) != " ms") return false;
  return text.find_first_not_of("0123456789") == space;
}

class StreamStatisticsProgramTest : public testing::PairSuite<Pair> {
 protected:

  std::vector<ScreenElement> Elements() { return testing::ScreenElementsOf(pair_->controller_box, BV_ATSPI_LABELS); }

  // The value beside the panel's video latency label, in whatever language
  // the controller shows; empty while there is none.
  std::string LatencyShown(std::string* label_seen) {
    const std::vector<ScreenElement> elements = Elements();
    for (const ScreenElement& label : elements) {
      if (!testing::IsText(label.name, "video_latency")) continue;
      *label_seen = label.name;
      for (const ScreenElement& value : elements) {
        if (value.x > label.x && std::abs(value.cy() - label.cy()) <= 6 && IsMilliseconds(value.name)) {
          return value.name;
        }
      }
    }
    return {};
  }

};


TEST_F(StreamStatisticsProgramTest, TheNetworkStatusPanelShowsThePicturesLatency) {
  Pair& p = *pair_;
  ProgramSession& controller = p.controller;
  std::string label, latency;
  for (int attempt = 0; attempt < 5 && latency.empty(); ++attempt) {
    // An open panel is not pressed again (that closes it): its figure is
    // still to come.
    if (!label.empty()) {
      controller.WaitWhileTicking([&] { return !(latency = LatencyShown(&label)).empty(); }, 20s);
      continue;
    }
    const std::string clicked = p.ClickNetworkStatusButton();
    ASSERT_NE(clicked, "xdotool");
    if (!clicked.empty()) continue;
    controller.WaitWhileTicking([&] { return !(latency = LatencyShown(&label)).empty(); }, 20s);
  }
  ASSERT_FALSE(latency.empty()) << "label \"" << label << "\"\n"
                                << testing::ScreenElementsText(Elements()) << p.Logs();
  const int ms = std::atoi(latency.c_str());
  EXPECT_LT(ms, 5000) << latency;
  std::printf("video latency in the panel: %s\n", latency.c_str());
}

}  // namespace
}  // namespace brennvale
