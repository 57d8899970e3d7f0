// The built program's live video settings as a controller's user changes
// them: a host installation streams to a controller installation (each in
// a box of its own), the user opens the stream window's settings panel,
// finds the quality row offered (read over the controller's accessibility
// bus) and clicks "Low"; the host applies it to its video encoder and
// answers, and the panel shows "Low" chosen. Then "30 fps": the host's
// encoder takes that rate, and the network status panel's frame-rate card
// gives it as the stream's target.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "i18n/translation.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/screen_texts.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using testing::FindText;
using testing::ScreenElement;

constexpr char kHostId[] = "246813581";
constexpr char kHostPassword[] = "vidpw";
// A chosen chip's face, and the same under the pointer.
constexpr uint32_t kChosen = 0x2563EB, kChosenHovered = 0x1D4ED8;

struct Pair : testing::SuitePair {
  std::string Start() {
    return Skipped() ? "" : StreamWindowPair::Start(ProgramOptions(kHostId, kHostPassword, "BvVideo"));
  }
};

// Lines of a log holding every one of the parts.
bool HasLine(const std::string& log, const std::vector<std::string>& parts) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

class VideoSettingsProgramTest : public testing::PairSuite<Pair> {
 protected:

  std::vector<ScreenElement> Elements() { return testing::ScreenElementsOf(pair_->controller_box, BV_ATSPI_LABELS); }
  // The media library's own log of the host.
  std::string HostLibraryLog() {
    return ProgramSession::ReadFile(pair_->host.home() / ".local" / "state" / "Tolvaren" / "sorvane.log");
  }
  // A chip's face just inside its left edge: the label's box is the chip's
  // own, and the text is centred on it.
  // The accessibility bus places elements in the window; the screen has the
  // window where the window system put it.
  int ScreenX(const ScreenElement& e) { return pair_->stream.x + e.cx(); }
  int ScreenY(const ScreenElement& e) { return pair_->stream.y + e.cy(); }
  uint32_t ChipFace(const ScreenElement& label) {
    return ui::testing::PixelAt(pair_->Shot(), pair_->stream.x + label.x + 4, ScreenY(label));
  }
  bool ChipChosen(const ScreenElement& label) {
    const uint32_t face = ChipFace(label);
    return ui::testing::Near(face, kChosen, 8) || ui::testing::Near(face, kChosenHovered, 8);
  }
  // An element showing `source` (a text the program translates when shown)
  // in any of the program's languages.
  static bool FindTranslated(const std::vector<ScreenElement>& elements, const char* source, ScreenElement* found) {
    for (const ScreenElement& e : elements) {
      for (int32_t language = 0; language < kLanguageCount; ++language) {
        if (!e.name.empty() && e.name == LookupTranslation(source, language)) {
          *found = e;
          return true;
        }
      }
    }
    return false;
  }
  // The nearest text right of `label` on its line, in the same window
  // (the elements come window by window, each after its frame).
  static std::string ValueBeside(const std::vector<ScreenElement>& elements, const ScreenElement& label) {
    size_t first = 0, end = elements.size();
    for (size_t i = 0; i < elements.size(); ++i) {
      const bool is_label = elements[i].name == label.name && elements[i].x == label.x && elements[i].y == label.y;
      if (elements[i].role == "frame") {
        if (end != elements.size()) break;
        first = i;
      } else if (is_label) {
        end = i;
      }
    }
    if (end == elements.size()) return {};
    size_t last = first + 1;
    while (last < elements.size() && elements[last].role != "frame") ++last;
    const ScreenElement* nearest = nullptr;
    for (size_t i = first; i < last; ++i) {
      const ScreenElement& value = elements[i];
      if (value.x <= label.x + label.width || std::abs(value.cy() - label.cy()) > 6) continue;
      if (!nearest || value.x < nearest->x) nearest = &value;
    }
    return nearest ? nearest->name : std::string();
  }
  std::string Faces(const ScreenElement& low, const ScreenElement& high) {
    char text[64];
    std::snprintf(text, sizeof text, "chip faces: Low %06X, High %06X\n", ChipFace(low), ChipFace(high));
    return text;
  }

};


TEST_F(VideoSettingsProgramTest, ALowerQualityChosenInTheWindowReachesTheHostsEncoder) {
  Pair& p = *pair_;
  ProgramSession& controller = p.controller;
  ui::testing::Box game_switch;
  ASSERT_EQ(p.OpenSettings(&game_switch), "");

  // The host offers live settings: the quality row takes clicks and the
  // panel does not say the host cannot.
  ScreenElement low, high, title;
  std::vector<ScreenElement> elements;
  const bool offered = controller.WaitWhileTicking(
      [&] {
        elements = Elements();
        ScreenElement unavailable;
        return FindText(elements, "video_quality_low", &low) && FindText(elements, "video_quality_high", &high) &&
               FindText(elements, "video_quality", &title) &&
               !FindText(elements, "video_settings_unavailable", &unavailable) && ChipChosen(high);
      },
      30s);
  ASSERT_TRUE(offered) << Faces(low, high) << testing::ScreenElementsText(elements) << p.Logs();
  EXPECT_FALSE(ChipChosen(low));

  ASSERT_TRUE(p.ClickInStream(low, 10));
  // The host's runtime took the request and the media library rebuilt the
  // encoder with it.
  const bool applied = controller.WaitWhileTicking(
      [&] {
        return HasLine(p.host.Log(), {"Video settings: source=control_data", "quality=0 fps=60 preference=1",
                                      "accepted=true"}) &&
               HostLibraryLog().find("Live video settings: quality=0, fps=60, preference=1") != std::string::npos;
      },
      30s);
  ASSERT_TRUE(applied) << p.Logs() << HostLibraryLog();

  // The answer reached the controller: "Low" is the chosen chip, and no
  // status line says it failed.
  ASSERT_TRUE(ui::testing::MovePointer(ScreenX(title), ScreenY(title)));
  EXPECT_TRUE(controller.WaitWhileTicking([&] { return ChipChosen(low) && !ChipChosen(high); }, 10s))
      << Faces(low, high) << p.Logs();
  ScreenElement failed;
  EXPECT_FALSE(FindText(Elements(), "video_settings_failed", &failed)) << failed.name;
}

// The frame rate lowered in the same panel: the host's encoder runs at it,
// and the statistics give it as the stream's target frame rate.
TEST_F(VideoSettingsProgramTest, ALowerFrameRateChosenInTheWindowIsTheTargetTheStatisticsShow) {
  Pair& p = *pair_;
  ProgramSession& controller = p.controller;
  ui::testing::Box game_switch;
  ASSERT_EQ(p.OpenSettings(&game_switch), "");
  ScreenElement thirty;
  std::vector<ScreenElement> elements;
  ASSERT_TRUE(controller.WaitWhileTicking([&] {
    elements = Elements();
    for (const ScreenElement& e : elements) {
      if (e.name == "30 fps") thirty = e;
    }
    return !thirty.name.empty();
  }, 20s)) << testing::ScreenElementsText(elements) << p.Logs();
  ASSERT_TRUE(p.ClickInStream(thirty, 10));
  const bool applied = controller.WaitWhileTicking(
      [&] {
        return HasLine(p.host.Log(), {"Video settings: source=control_data", "fps=30", "accepted=true"}) &&
               HostLibraryLog().find("Live video settings: quality=0, fps=30") != std::string::npos;
      },
      30s);
  ASSERT_TRUE(applied) << p.Logs() << HostLibraryLog();

  // The network status panel; the pointer rests on its display frame rate,
  // whose card gives the target.
  ASSERT_EQ(p.ClickNetworkStatusButton(), "");
  ScreenElement display_fps;
  ASSERT_TRUE(controller.WaitWhileTicking([&] {
    elements = Elements();
    return FindTranslated(elements, "显示帧率", &display_fps);
  }, 20s)) << testing::ScreenElementsText(elements) << p.Logs();
  ASSERT_TRUE(ui::testing::MovePointer(p.stream.x + display_fps.cx() - 4, p.stream.y + display_fps.cy()));
  ASSERT_TRUE(ui::testing::MovePointer(p.stream.x + display_fps.cx(), p.stream.y + display_fps.cy()));
  ScreenElement target;
  std::string shown;
  const bool targeted = controller.WaitWhileTicking(
      [&] {
        elements = Elements();
        if (!FindTranslated(elements, "目标帧率", &target)) return false;
        shown = ValueBeside(elements, target);
        return shown == "30";
      },
      20s);
  EXPECT_TRUE(targeted) << "the target frame rate reads \"" << shown << "\"\n"
                        << testing::ScreenElementsText(elements) << p.Logs();
}

}  // namespace
}  // namespace brennvale
