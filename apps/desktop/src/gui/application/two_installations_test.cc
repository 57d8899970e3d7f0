// Two installations of the built program, as two people have them: each in
// a mount namespace of its own (private /tmp, own home and config.ini
// pointing at our signalling server) on its own Xvfb and session bus. The
// host's screen runs a probe client that paints its frame number and
// records input. The controller's user types the host's ID into the connect
// page, is refused for a wrong password, gets in with the right one and
// sees the host's screen live in a stream window; pointer and keys there
// reach the probe in order; closing the window ends the session on both.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gui/application/testing/desktop_probe_pattern.h"
#include "gui/application/testing/installation_box.h"
#include "gui/application/testing/installation_pair.h"
#include "gui/application/testing/program_session.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;

constexpr char kHostId[] = "123456789";
constexpr char kHostPassword[] = "hostpw";
constexpr int kHostWidth = 1280, kHostHeight = 720;
// The prompt's message in its error colour.
constexpr uint32_t kErrorText = 0xdc2626;

// One probe input line: "input <what> <detail> <x> <y>".
struct ProbeInput {
  std::string what;
  unsigned long detail = 0;
  int x = 0, y = 0;
};

std::vector<ProbeInput> ProbeInputs(const std::vector<std::string>& lines) {
  std::vector<ProbeInput> inputs;
  for (const std::string& line : lines) {
    char what[16] = {};
    ProbeInput input;
    if (std::sscanf(line.c_str(), "input %15s %lu %d %d", what, &input.detail, &input.x, &input.y) != 4) continue;
    input.what = what;
    inputs.push_back(input);
  }
  return inputs;
}

// The host's screen is 1280 x 720, the controller's the default one.
class TwoInstallationsTest : public testing::InstallationPairTest {
 protected:
  static void SetUpTestSuite() {
    Options options;
    options.host_identity = std::string(kHostId) + "@" + kHostPassword;
    options.host_width = kHostWidth;
    options.host_height = kHostHeight;
    StartPair(options);
  }
};

TEST_F(TwoInstallationsTest, AControllerTypesTheHostsIdAndControlsItsDesktop) {
  ProgramSession& host_program = host().session;
  ProgramSession& controller_program = controller().session;
  InstallationBox& host_box = host().box;

  // The host signs in with its stored ID; its probe client then covers the
  // screen above the program's main window.
  UseDisplay(host());
  ShownWindow host_main;
  ASSERT_EQ(host_program.WaitForMainWindow(&host_main), "");
  ASSERT_TRUE(host_program.WaitWhileTicking([&] {
    return host_program.Log().find("Connected to signal server") != std::string::npos &&
           server().Output().find(std::string("User ") + kHostId + " logged in") != std::string::npos;
  }, 30s)) << host_program.Log() << host_program.Err() << server().Output();
  ASSERT_TRUE(host_box.Send("probe"));
  ASSERT_TRUE(host_box.WaitForLine("probe ready", 20s)) << host_box.Output();

  // The controller's user types the ID and a wrong password first.
  UseDisplay(controller());
  ShownWindow main;
  ASSERT_EQ(controller_program.WaitForMainWindow(&main), "");
  ASSERT_EQ(controller_program.RequestConnection(main, kHostId), "");
  ui::testing::Box card;
  ASSERT_EQ(controller_program.WaitForPromptCard(main, &card), "");
  ASSERT_EQ(ProgramSession::EnterPassword(main, card, "wrong1"), "");
  ASSERT_TRUE(controller_program.WaitWhileTicking([&] {
    const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    if (!controller_program.FindPromptCard(shot, main, &card)) return false;
    return ui::testing::FindColour(shot, card.left, card.top, card.right + 1, card.bottom + 1, kErrorText, 24, 3)
        .found();
  })) << controller_program.Log();
  EXPECT_EQ(controller_program.WindowsOf().size(), 1u) << "no stream window for a refused password";
  ASSERT_EQ(ProgramSession::EnterPassword(main, card, kHostPassword), "");
  ShownWindow stream;
  ASSERT_EQ(controller_program.WaitForStreamWindow(main, &stream), "");

  // The host's screen, live: the probe's frame number read back, then a
  // later one. The window may still move as the session settles.
  ui::Image shot;
  testing::ProbePicture picture;
  int first = -1, later = -1;
  const auto read_frame = [&] {
    for (const ShownWindow& w : controller_program.WindowsOf()) {
      if (w.id == stream.id) stream = w;
    }
    shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    picture = testing::FindProbePicture(shot, stream.x, stream.y, stream.x + stream.width, stream.y + stream.height,
                                        kHostWidth, kHostHeight);
    return testing::ReadProbeFrame(shot, picture);
  };
  const auto save_shot = [&](const char* name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      EXPECT_TRUE(ui::testing::WritePng(shot, std::string(dir) + "/" + name + ".png"));
    }
  };
  EXPECT_TRUE(controller_program.WaitWhileTicking([&] { return (first = read_frame()) >= 0; }, 40s))
      << controller_program.Log() << host_program.Log();
  save_shot("two_installations_stream_window");
  const bool advanced = controller_program.WaitWhileTicking([&] { return (later = read_frame()) > first; }, 30s);
  if (!advanced) save_shot("two_installations_no_later_frame");
  EXPECT_TRUE(advanced) << first << " then " << later << "\n" << host_box.Output() << controller_program.Log() << host_program.Log();
  ASSERT_TRUE(picture.found());
  EXPECT_NEAR(picture.scale_x, picture.scale_y, 0.02) << "the host's screen keeps its shape";

  // Pointer moves, a click and two keys in the stream window reach the
  // probe on the host's screen in order, at the place pointed at.
  constexpr int kTargetX = 640, kTargetY = 480;
  const int cx = picture.X(kTargetX), cy = picture.Y(kTargetY);
  ASSERT_TRUE(ui::testing::MovePointer(cx - 40, cy - 40));
  ASSERT_TRUE(ui::testing::MovePointer(cx, cy));
  ASSERT_TRUE(ui::testing::ClickAt(cx, cy));
  ASSERT_TRUE(ui::testing::TypeText("ab"));
  const auto presses = [](const std::vector<std::string>& lines) {
    std::vector<std::string> order;
    for (const ProbeInput& input : ProbeInputs(lines)) {
      if (input.what != "motion") order.push_back(input.what + " " + std::to_string(input.detail));
    }
    return order;
  };
  const std::vector<std::string> expected = {"press 1",      "release 1",     "key_down 97", "key_up 97",
                                             "key_down 98", "key_up 98"};
  EXPECT_TRUE(host_box.WaitFor(
      [&](const std::vector<std::string>& lines) { return presses(lines).size() >= expected.size(); }, 20s))
      << host_box.Output() << controller_program.Log() << host_program.Log();
  EXPECT_EQ(presses(host_box.Lines()), expected) << host_box.Output();
  // Motion came before the press, and the press is where the user clicked
  // (within the picture's scaling of a few host pixels).
  const std::vector<ProbeInput> inputs = ProbeInputs(host_box.Lines());
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.front().what, "motion") << host_box.Output();
  for (const ProbeInput& input : inputs) {
    if (input.what != "press") continue;
    const double tolerance = 2.0 / picture.scale_x + 2;
    EXPECT_NEAR(input.x, kTargetX, tolerance);
    EXPECT_NEAR(input.y, kTargetY, tolerance);
  }

  // The host's pointer takes the probe's own cursor (left half red); the
  // stream window draws that picture where the user points, in place of the
  // local pointer.
  ASSERT_TRUE(host_box.Send("probe_cursor"));
  ASSERT_TRUE(host_box.WaitForLine("probe cursor ready", 10s)) << host_box.Output();
  const int px = cx + 8, py = cy + 8;
  ASSERT_TRUE(ui::testing::MovePointer(px, py));
  const auto red_at_pointer = [&] {
    shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    return ui::testing::FindColour(shot, px - 40, py - 40, px + 40, py + 40, 0xFF0000, 40, 5).found();
  };
  const bool drawn = controller_program.WaitWhileTicking(red_at_pointer, 20s);
  if (!drawn) save_shot("two_installations_no_remote_cursor");
  EXPECT_TRUE(drawn) << controller_program.Log();

  // The user closes the stream window: both sides end the session.
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(stream.id)));
  EXPECT_TRUE(controller_program.WaitWhileTicking([&] { return controller_program.WindowsOf().size() == 1; }, 20s))
      << controller_program.Log();
  EXPECT_TRUE(host_program.WaitWhileTicking([&] {
    return host_program.Log().find("Remote controller left") != std::string::npos;
  }, 20s)) << host_program.Log();

  // Both programs ending cleanly is checked as the suite ends.
}

// A program that cannot start in its box fails the test with what it
// printed and how it ended, not with a bare "no main window".
TEST(InstallationBoxTest, AProgramThatEndsAtOnceShowsItsErrorsAndExitStatus) {
  if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "no namespaces on this kernel";
  ProgramSession session;
  InstallationBox box;
  const std::filesystem::path program = session.home() / "broken-program";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\necho 'cannot find ui_host.js' >&2\nexit 3\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  InstallationBox::Options options;
  options.home = session.home().string();
  options.program = program.string();
  ASSERT_EQ(box.Start(options), "");
  session.AdoptProgram(box.program_pid(), [&] { return box.ProgramExitStatus(); });
  setenv("DISPLAY", box.display().c_str(), 1);
  ShownWindow main;
  const auto started = std::chrono::steady_clock::now();
  const std::string failure = session.WaitForMainWindow(&main);
  EXPECT_NE(failure.find("exit code 3"), std::string::npos) << failure;
  EXPECT_NE(failure.find("cannot find ui_host.js"), std::string::npos) << failure;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "it did not wait out the window's bound";
}

}  // namespace
}  // namespace brennvale
