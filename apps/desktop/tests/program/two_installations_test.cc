// Two installations of the built program, as two people have them: each in
// a mount namespace of its own (private /tmp, own home and config.ini
// pointing at our signalling server) on its own Xvfb and session bus. The
// host's screen runs a probe client that paints its frame number and
// records input. The controller's user types the host's ID into the connect
// page, is refused for a wrong password, gets in with the right one and
// sees the host's screen live in a stream window; pointer and keys there
// reach the probe in order, and the host's cursor is the pointer over the
// picture; closing the window ends the session on both.
// Through a long stretch of full-screen motion, the memory of the host and
// of a controller on either presentation path stays flat.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "testing/network_namespace.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/probe_input.h"
#include "tests/program/testing/program_session.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProbeInput;
using testing::ProbeInputs;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;

constexpr char kHostId[] = "123456789";
constexpr char kHostPassword[] = "hostpw";
constexpr int kHostWidth = 1280, kHostHeight = 720;
// The prompt's message in its error colour.
constexpr uint32_t kErrorText = 0xdc2626;

class TwoInstallationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(signalling_.Start(), "");
    server_ = signalling_.server.get();
  }

  void TearDown() override {
    controller_box_.Stop();
    host_box_.Stop();
    signalling_.Stop();
  }

  // Starts one installation and adopts its program into `session`.
  void StartInstallation(ProgramSession& session, InstallationBox& box, const std::string& identity,
                         const std::string& instance, int height, InstallationBox::Options options = {}) {
    ASSERT_EQ(session.WriteConfig(server_->LocalhostUrl()), "");
    options.home = session.home().string();
    options.program = BRENNVALE_EXE;
    options.identity = identity;
    options.shared = {signalling_.pki->dir()};  // the trust store the test installed
    options.instance = instance;
    options.width = kHostWidth;
    options.height = height;
    ASSERT_EQ(box.Start(options), "");
    session.AdoptProgram(box.program_pid());
  }

  static void UseDisplay(const InstallationBox& box) { setenv("DISPLAY", box.display().c_str(), 1); }

  // The box's X server is killed: the program says so in its log and ends
  // through its shutdown with status 0 instead of being ended by Xlib.
  static void EndsCleanlyWhenItsDisplayGoes(InstallationBox& box, ProgramSession& session, const char* who) {
    constexpr char kLossLine[] = "The display's X server went away; shutting down";
    ASSERT_TRUE(box.Send("kill_display"));
    ASSERT_TRUE(box.WaitForLine("display killed", 10s)) << who << "\n" << box.Output();
    ASSERT_TRUE(box.WaitForLine("program_exit ", 60s)) << who << "\n" << box.Output() << session.Log();
    EXPECT_TRUE(box.WaitForLine("program_exit 0", 1s)) << who << "\n" << box.Output() << session.Err();
    const std::string log = session.Log();
    EXPECT_NE(log.find(kLossLine), std::string::npos) << who << "\n" << log;
    EXPECT_NE(log.find("Shutdown complete", log.find(kLossLine)), std::string::npos) << who << "\n" << log;
  }

  void StartHost() {
    ASSERT_NO_FATAL_FAILURE(StartInstallation(host_, host_box_, std::string(kHostId) + "@" + kHostPassword, "BvHost",
                                              kHostHeight, options_));
    // The host signs in with its stored ID; its probe client then covers
    // the screen above the program's main window.
    UseDisplay(host_box_);
    ShownWindow host_main;
    ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
    ASSERT_TRUE(host_.WaitWhileTicking([&] {
      return host_.Log().find("Connected to signal server") != std::string::npos &&
             server_->Output().find(std::string("User ") + kHostId + " logged in") != std::string::npos;
    }, 30s)) << host_.Log() << host_.Err() << server_->Output();
    ASSERT_TRUE(host_box_.Send("probe"));
    ASSERT_TRUE(host_box_.WaitForLine("probe ready", 20s)) << host_box_.Output();
  }

  // The controller's user types the host's ID and its password; the stream
  // window then shows the probe's frame number.
  void Connect(ProgramSession& controller, InstallationBox& box, ShownWindow* stream, testing::ProbePicture* picture) {
    UseDisplay(box);
    ShownWindow main;
    ASSERT_EQ(controller.WaitForMainWindow(&main), "");
    ASSERT_EQ(controller.RequestConnection(main, kHostId), "");
    ui::testing::Box card;
    ASSERT_EQ(controller.WaitForPromptCard(main, &card), "");
    ASSERT_EQ(ProgramSession::EnterPassword(main, card, kHostPassword), "");
    ASSERT_EQ(controller.WaitForStreamWindow(main, stream), "");
    EXPECT_TRUE(controller.WaitWhileTicking([&] { return ReadFrame(controller, stream, picture) >= 0; }, 40s))
        << controller.Log() << host_.Log();
  }

  // The probe's frame number in the stream window on this display, -1 when
  // it cannot be read; finds the picture first.
  static int ReadFrame(ProgramSession& controller, ShownWindow* stream, testing::ProbePicture* picture) {
    for (const ShownWindow& w : controller.WindowsOf()) {
      if (w.id == stream->id) *stream = w;
    }
    const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    *picture = testing::FindProbePicture(shot, stream->x, stream->y, stream->x + stream->width,
                                         stream->y + stream->height, kHostWidth, kHostHeight);
    return testing::ReadProbeFrame(shot, *picture);
  }

  // The frame number where the picture was found before.
  static int ReadFrameAt(const testing::ProbePicture& picture) {
    return testing::ReadProbeFrame(
        ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight), picture);
  }

  // Options every installation of the test starts with.
  InstallationBox::Options options_;

  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  ProgramSession host_, controller_;
  InstallationBox host_box_, controller_box_;
};

TEST_F(TwoInstallationsTest, AControllerTypesTheHostsIdAndControlsItsDesktop) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "", "BvController",
                                            ProgramSession::kScreenHeight));

  // The controller's user types the ID and a wrong password first.
  UseDisplay(controller_box_);
  ShownWindow main;
  ASSERT_EQ(controller_.WaitForMainWindow(&main), "");
  ASSERT_EQ(controller_.RequestConnection(main, kHostId), "");
  ui::testing::Box card;
  ASSERT_EQ(controller_.WaitForPromptCard(main, &card), "");
  ASSERT_EQ(ProgramSession::EnterPassword(main, card, "wrong1"), "");
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    if (!controller_.FindPromptCard(shot, main, &card)) return false;
    return ui::testing::FindColour(shot, card.left, card.top, card.right + 1, card.bottom + 1, kErrorText, 24, 3)
        .found();
  })) << controller_.Log();
  EXPECT_EQ(controller_.WindowsOf().size(), 1u) << "no stream window for a refused password";
  ASSERT_EQ(ProgramSession::EnterPassword(main, card, kHostPassword), "");
  ShownWindow stream;
  ASSERT_EQ(controller_.WaitForStreamWindow(main, &stream), "");

  // The host's screen, live: the probe's frame number read back, then a
  // later one. The window may still move as the session settles.
  ui::Image shot;
  testing::ProbePicture picture;
  int first = -1, later = -1;
  const auto read_frame = [&] {
    for (const ShownWindow& w : controller_.WindowsOf()) {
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
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return (first = read_frame()) >= 0; }, 40s))
      << controller_.Log() << host_.Log();
  save_shot("two_installations_stream_window");
  const bool advanced = controller_.WaitWhileTicking([&] { return (later = read_frame()) > first; }, 30s);
  if (!advanced) save_shot("two_installations_no_later_frame");
  EXPECT_TRUE(advanced) << first << " then " << later << "\n" << host_box_.Output() << controller_.Log() << host_.Log();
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
  EXPECT_TRUE(host_box_.WaitFor(
      [&](const std::vector<std::string>& lines) { return presses(lines).size() >= expected.size(); }, 20s))
      << host_box_.Output() << controller_.Log() << host_.Log();
  EXPECT_EQ(presses(host_box_.Lines()), expected) << host_box_.Output();
  // Motion came before the press, and the press is where the user clicked
  // (within the picture's scaling of a few host pixels).
  const std::vector<ProbeInput> inputs = ProbeInputs(host_box_.Lines());
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.front().what, "motion") << host_box_.Output();
  for (const ProbeInput& input : inputs) {
    if (input.what != "press") continue;
    const double tolerance = 2.0 / picture.scale_x + 2;
    EXPECT_NEAR(input.x, kTargetX, tolerance);
    EXPECT_NEAR(input.y, kTargetY, tolerance);
  }

  // The host's pointer takes the probe's own cursor (left half red); the
  // controller's own pointer takes that picture where the user points (a
  // window manager would give the pointed-at window the focus; here the
  // test does).
  ASSERT_TRUE(host_box_.Send("probe_cursor"));
  ASSERT_TRUE(host_box_.WaitForLine("probe cursor ready", 10s)) << host_box_.Output();
  const int px = cx + 8, py = cy + 8;
  ASSERT_TRUE(ui::testing::MovePointer(px, py));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  const auto red_pointer = [] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    bool red = false;
    if (XFixesCursorImage* c = XFixesGetCursorImage(d)) {
      red = c->width > 4 && (c->pixels[size_t(c->height / 2) * c->width + c->width / 4] & 0xFFFFFFul) == 0xFF0000;
      XFree(c);
    }
    XCloseDisplay(d);
    return red;
  };
  EXPECT_TRUE(controller_.WaitWhileTicking(red_pointer, 20s)) << controller_.Log();

  // The user closes the stream window: both sides end the session.
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(stream.id)));
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return controller_.WindowsOf().size() == 1; }, 20s))
      << controller_.Log();
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    return host_.Log().find("Remote controller left") != std::string::npos;
  }, 20s)) << host_.Log();

  // Both programs end cleanly.
  for (auto [box, session] : {std::pair{&controller_box_, &controller_}, std::pair{&host_box_, &host_}}) {
    ASSERT_TRUE(box->Send("quit"));
    ASSERT_TRUE(box->WaitForLine("program_exit ", 30s)) << box->Output();
    EXPECT_TRUE(box->WaitForLine("program_exit 0", 1s)) << box->Output() << session->Err();
    EXPECT_NE(session->Log().find("Shutdown complete"), std::string::npos) << session->Log();
  }
}

// A window's markup is compiled when its first window is made, and let go
// of once a session's memory is given back: the controller compiles the
// stream window's for each of two sessions, apart by more than that quiet
// moment, and both show the host's picture. The host, which shows no stream
// window, never compiles it.
TEST_F(TwoInstallationsTest, TheStreamWindowsMarkupIsCompiledForEachSessionAndOnlyWhereItShows) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(
      StartInstallation(controller_, controller_box_, "", "BvController", ProgramSession::kScreenHeight, options_));
  constexpr char kCompiled[] = "compiled the UI markup stream_window.slint";
  constexpr char kReleased[] = "Memory of the ended sessions given back";
  for (size_t session = 1; session <= 2; ++session) {
    ShownWindow stream;
    testing::ProbePicture picture;
    ASSERT_NO_FATAL_FAILURE(Connect(controller_, controller_box_, &stream, &picture));
    ASSERT_TRUE(picture.found()) << "session " << session;
    EXPECT_EQ(testing::CountOf(controller_.Err(), kCompiled), session) << controller_.Err();
    const size_t released = testing::CountOf(controller_.Log(), kReleased);
    ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(stream.id)));
    ASSERT_TRUE(controller_.WaitWhileTicking([&] { return testing::CountOf(controller_.Log(), kReleased) > released; },
                                             30s))
        << controller_.Log();
  }
  EXPECT_EQ(host_.Err().find(kCompiled), std::string::npos) << host_.Err();
  EXPECT_NE(host_.Log().find("Memory of the start-up given back"), std::string::npos) << host_.Log();
}

// The stream windows a screen reader on the box's session reads: frames
// titled after a remote device.
std::vector<std::string> StreamFrames(InstallationBox& box) {
  std::vector<std::string> frames;
  for (const std::string& line : box.Run(std::string("/usr/bin/python3 ") + BV_ATSPI_LABELS).lines) {
    if (line.rfind("frame\tTolvaren \u2014 ", 0) == 0) frames.push_back(line);
  }
  return frames;
}

// The X server under a program goes away (it crashed, or the user's
// session ended): the program says so in its log and ends through its
// shutdown with status 0 instead of being ended by Xlib. The host's server
// goes first: the controller's screen reader then reads no stream window
// any more, the session ended. Then the controller's own server goes, and
// the controller ends the same way.
TEST_F(TwoInstallationsTest, AProgramWhoseXServerGoesAwayEndsCleanlyAndItsSessionWithIt) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  InstallationBox::Options controller_options = options_;
  controller_options.screen_reader = true;
  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "", "BvController",
                                            ProgramSession::kScreenHeight, controller_options));
  ShownWindow stream;
  testing::ProbePicture picture;
  ASSERT_NO_FATAL_FAILURE(Connect(controller_, controller_box_, &stream, &picture));
  ASSERT_TRUE(picture.found());
  std::vector<std::string> frames;
  ASSERT_TRUE(controller_.WaitWhileTicking([&] { return !(frames = StreamFrames(controller_box_)).empty(); }, 30s))
      << "the screen reader reads the stream window";
  // The main window's renderer pill names what the stream window's video is
  // drawn with, now that a renderer was made.
  std::vector<std::string> labels;
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    labels = controller_box_.Run(std::string("/usr/bin/python3 ") + BV_ATSPI_LABELS).lines;
    return std::any_of(labels.begin(), labels.end(), [](const std::string& line) {
      return line.ends_with("\tX11 \u00b7 XShm") || line.ends_with("\tX11 \u00b7 OpenGL");
    });
  }, 20s)) << [&] {
    std::string text;
    for (const std::string& line : labels) text += line + "\n";
    return text;
  }();

  ASSERT_NO_FATAL_FAILURE(EndsCleanlyWhenItsDisplayGoes(host_box_, host_, "host"));
  UseDisplay(controller_box_);
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return StreamFrames(controller_box_).empty(); }, 40s))
      << "the stream window stays after the host ended:\n"
      << frames.front() << "\n"
      << controller_.Log() << "\nthe host's log:\n"
      << host_.Log();
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return controller_.WindowsOf().size() == 1; }, 10s))
      << controller_.Log();
  // The session the host ended keeps nothing: the controller gives its
  // memory back as after one the user ended.
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    return controller_.Log().find("Memory of the ended sessions given back") != std::string::npos;
  }, 20s)) << controller_.Log();

  ASSERT_NO_FATAL_FAILURE(EndsCleanlyWhenItsDisplayGoes(controller_box_, controller_, "controller"));
}

// The controller's X server goes away in a session, while its stream window
// holds the keyboard: the program lets go of the capture on its way out
// and ends the same way, and the host's side of the session ends with it.
TEST_F(TwoInstallationsTest, AControllerWhoseXServerGoesAwayWhileItHoldsTheKeyboardEndsCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "", "BvController",
                                            ProgramSession::kScreenHeight));
  ShownWindow stream;
  testing::ProbePicture picture;
  ASSERT_NO_FATAL_FAILURE(Connect(controller_, controller_box_, &stream, &picture));
  ASSERT_TRUE(picture.found());
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    return controller_.Log().find("Start keyboard capturer with native input") != std::string::npos;
  }, 20s)) << controller_.Log();
  ASSERT_NO_FATAL_FAILURE(EndsCleanlyWhenItsDisplayGoes(controller_box_, controller_, "controller"));
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    return host_.Log().find("Remote controller left") != std::string::npos;
  }, 30s)) << host_.Log();
}

// The resident memory of a process in megabytes; -1 once it is gone.
double ResidentMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return -1;
}

// A user watches a moving host desktop for a long while, on a controller
// whose video window lies beneath its drawing (under a compositing manager)
// and on one whose video window lies above it (without one). Nothing that a presented frame needs may
// stay behind it: after a warm-up, the later peak of each process's memory
// stays near its earlier one. The sanitizer's quarantine of freed memory is
// capped, or it alone would grow by its default 256 MB.
TEST_F(TwoInstallationsTest, MemoryStaysFlatThroughFullScreenMotionOnBothPresentationPaths) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  options_.env = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=16"};
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ProgramSession gl_controller;
  InstallationBox gl_box;
  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "", "BvCpuController",
                                            ProgramSession::kScreenHeight, options_));
  InstallationBox::Options gl_options = options_;
  gl_options.compositor = true;
  ASSERT_NO_FATAL_FAILURE(StartInstallation(gl_controller, gl_box, "", "BvGlController", ProgramSession::kScreenHeight,
                                            gl_options));

  struct Watched {
    const char* name;
    ProgramSession* session;
    InstallationBox* box;
    ShownWindow stream;
    testing::ProbePicture picture;
    int last_frame = -1;
  };
  Watched controllers[] = {{"without a compositor", &controller_, &controller_box_, {}, {}},
                           {"under a compositor", &gl_controller, &gl_box, {}, {}}};
  for (Watched& c : controllers) {
    ASSERT_NO_FATAL_FAILURE(Connect(*c.session, *c.box, &c.stream, &c.picture)) << c.name;
    ASSERT_TRUE(c.picture.found()) << c.name;
  }
  EXPECT_NE(gl_controller.Log().find("draws its video in its own window, beneath"), std::string::npos)
      << gl_controller.Log();
  EXPECT_NE(controller_.Log().find("draws its video in its own window, above"), std::string::npos) << controller_.Log();

  ASSERT_TRUE(host_box_.Send("motion"));
  ASSERT_TRUE(host_box_.WaitForLine("motion ready", 10s)) << host_box_.Output();
  using Clock = std::chrono::steady_clock;
  constexpr auto kWarmUp = 10s, kMeasured = 40s, kEarly = 10s, kLate = 25s, kSample = 2s;
  const pid_t pids[] = {host_box_.program_pid(), controller_box_.program_pid(), gl_box.program_pid()};
  const char* names[] = {"host", controllers[0].name, controllers[1].name};
  double early_peak[3] = {0, 0, 0}, late_peak[3] = {0, 0, 0};
  std::string samples;
  const auto start = Clock::now() + kWarmUp;
  for (auto at = start; at <= start + kMeasured; at += kSample) {
    std::this_thread::sleep_until(at);  // the sampling period, not a wait for an effect
    const auto since = at - start;
    for (int i = 0; i < 3; ++i) {
      const double mb = ResidentMegabytes(pids[i]);
      ASSERT_GT(mb, 0) << names[i] << " ended\n" << samples;
      samples += std::string(names[i]) + " " + std::to_string(int(mb)) + " MB" + (i == 2 ? "\n" : ", ");
      if (since >= kEarly && since <= kLate) early_peak[i] = std::max(early_peak[i], mb);
      if (since > kLate) late_peak[i] = std::max(late_peak[i], mb);
    }
    // Both controllers keep showing new frames.
    for (Watched& c : controllers) {
      UseDisplay(*c.box);
      const int frame = ReadFrameAt(c.picture);
      if (frame >= 0) {
        EXPECT_GT(frame, c.last_frame) << c.name << " shows no new frame\n" << samples;
        c.last_frame = frame;
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(late_peak[i] - early_peak[i], 50) << names[i] << "\n" << samples;
  }
  for (const Watched& c : controllers) EXPECT_GT(c.last_frame, 0) << c.name << "\n" << samples;
  std::printf("%s", samples.c_str());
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
