// The built program as a screen reader finds it on a controller's session,
// whichever way the session's accessibility was switched on: before the
// program started, or afterwards (a screen reader can be started at any
// time). The application is on the accessibility bus under the program's
// name (and so is its process in ps), with its main window, the ID field and the Connect button, and the
// stream window's control bar has a name on every button. Each case has a
// host and a controller installation of its own, each in a box with its own
// session bus, accessibility bus and registry.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "testing/network_namespace.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

constexpr char kHostId[] = "371937193";
constexpr char kHostPassword[] = "a11ypw";
constexpr char kStreamTitlePrefix[] = "Tolvaren \u2014 ";

struct StartOrder {
  const char* name;
  std::vector<std::string> before;  // status flags set before the program starts
  std::vector<std::string> after;   // and once its stream window shows the host
};

const StartOrder kStartOrders[] = {
    {"ScreenReaderRunningAtTheStart", {"IsEnabled", "ScreenReaderEnabled"}, {}},
    {"ScreenReaderStartedLater", {"IsEnabled"}, {"ScreenReaderEnabled"}},
    {"AccessibilityTurnedOnLater", {}, {"IsEnabled", "ScreenReaderEnabled"}},
};

struct Line {
  std::string role, name;
};

// Every element of the applications on the box's accessibility bus, the
// unnamed ones too, in tree order.
std::vector<Line> ElementsOf(testing::InstallationBox& box) {
  std::vector<Line> lines;
  for (const std::string& line : box.Run(std::string("/usr/bin/python3 ") + BV_ATSPI_LABELS + " --unnamed").lines) {
    // An unnamed element's line may come without its tab.
    const size_t tab = line.find('\t');
    lines.push_back(tab == std::string::npos ? Line{line, ""} : Line{line.substr(0, tab), line.substr(tab + 1)});
  }
  return lines;
}

std::string Text(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& l : lines) text += l.role + "\t" + l.name + "\n";
  return text;
}

bool Has(const std::vector<Line>& lines, const std::string& role, const std::string& name) {
  for (const Line& l : lines) {
    if (l.role == role && l.name == name) return true;
  }
  return false;
}

// The elements of the stream window: from its frame to the next frame.
std::vector<Line> StreamWindowOf(const std::vector<Line>& lines) {
  std::vector<Line> window;
  bool inside = false;
  for (const Line& l : lines) {
    if (l.role == "frame") inside = l.name.rfind(kStreamTitlePrefix, 0) == 0;
    if (inside) window.push_back(l);
  }
  return window;
}

class AccessibilityProgramTest : public ::testing::TestWithParam<StartOrder> {
 protected:
  void TearDown() override { pair_.Stop(); }

  testing::StreamWindowPair pair_;
};

TEST_P(AccessibilityProgramTest, AScreenReaderFindsBrennvaleItsConnectFormAndTheControlBar) {
  if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
  const StartOrder& order = GetParam();
  testing::StreamWindowPair::Options o;
  o.program = BRENNVALE_EXE;
  o.host_id = kHostId;
  o.host_password = kHostPassword;
  o.host_instance = std::string("BvA11yHost") + order.name;
  o.controller_instance = std::string("BvA11yController") + order.name;
  o.controller_accessibility = order.before;
  ASSERT_EQ(pair_.Start(o), "") << pair_.Logs();
  testing::InstallationBox& box = pair_.controller_box;
  for (const std::string& flag : order.after) {
    ASSERT_EQ(box.Run("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                      "org.freedesktop.DBus.Properties.Set org.a11y.Status " + flag + " <true>")
                  .status,
              0)
        << flag;
  }

  const std::string remote_id = LocalizeText("remote_id", kLanguageEnglish);
  const std::string connect = LocalizeText("connect", kLanguageEnglish);
  std::vector<Line> lines;
  const bool found = pair_.controller.WaitWhileTicking([&] {
    lines = ElementsOf(box);
    return Has(lines, "application", "Brennvale") && Has(lines, "frame", "Tolvaren") &&
           Has(lines, "entry", remote_id) && Has(lines, "push button", connect);
  }, 60s);
  EXPECT_TRUE(found) << Text(lines) << pair_.Logs();
  EXPECT_FALSE(Has(lines, "application", "node")) << Text(lines);
  // ps and top, and the journal, name the process after the program too.
  std::ifstream comm("/proc/" + std::to_string(box.program_pid()) + "/comm");
  std::string process_name;
  std::getline(comm, process_name);
  EXPECT_EQ(process_name, "Brennvale");

  // The user opens the stream window's control bar at its handle.
  testing::StreamWindowPair::UseDisplay(box);
  const int handle_x = pair_.stream.x + 10, handle_y = pair_.stream.y + testing::kStreamTitleBar + 19;
  const bool opened = pair_.controller.WaitWhileTicking([&] {
    if (pair_.DisconnectFace().found()) return true;
    ui::testing::MovePointer(handle_x + 20, handle_y);
    ui::testing::MovePointer(handle_x, handle_y);
    ui::testing::ClickAt(handle_x, handle_y);
    return pair_.controller.WaitWhileTicking([&] { return pair_.DisconnectFace().found(); }, 3s);
  }, 30s);
  ASSERT_TRUE(opened) << pair_.Logs();
  const std::string disconnect = LocalizeText("disconnect", kLanguageEnglish);
  std::vector<Line> stream;
  EXPECT_TRUE(pair_.controller.WaitWhileTicking([&] {
    stream = StreamWindowOf(ElementsOf(box));
    return Has(stream, "push button", disconnect);
  }, 30s)) << Text(stream);

  // Every button of the stream window says what it does.
  int buttons = 0;
  for (const Line& l : stream) {
    if (l.role != "push button" && l.role != "toggle button") continue;
    ++buttons;
    EXPECT_NE(l.name, "") << "a " << l.role << " without a name in\n" << Text(stream);
  }
  EXPECT_GE(buttons, 3) << Text(stream);
}

INSTANTIATE_TEST_SUITE_P(StartOrders, AccessibilityProgramTest, ::testing::ValuesIn(kStartOrders),
                         [](const ::testing::TestParamInfo<StartOrder>& info) { return info.param.name; });

}  // namespace
}  // namespace brennvale
